// The host library over a real sandbox store: the checks a host makes before
// writing a task, run plans, and the pid test that keeps a stop from
// signalling a process that is not the run's.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include "evs_host/calls.h"
#include "evs_host/checks.h"
#include "evs_host/control.h"
#include "evs_host/engine_call.h"
#include "evs_host/end_reason.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "evs_host/relatives.h"
#include "evs_host/results.h"
#include "evs_host/schedules.h"
#include "evs_host/transfer.h"
#include "frame/proc_stat.h"
#include "support/call_report.h"
#include "support/sandbox.h"
#include "vorn/vornsys.h"

namespace {

// A result query by its first fields, the rest at their defaults.
evs_host::ResultQuery resultQuery(const char* szTask, bool blFailed, bool blSince, long long llSince,
                                  long long llBefore, size_t nLimit)
{
    evs_host::ResultQuery query;
    query.strTask = szTask;
    query.blFailed = blFailed;
    query.blSince = blSince;
    query.llSince = llSince;
    query.llBefore = llBefore;
    query.nLimit = nLimit;
    return query;
}

class HostTest : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        storeTask(task("Fetch", "backup_finished"));
        storeTask(task("Build", "backup_finished", "[Fetch]"));
        storeTask(task("Ship", "backup_finished", "[Build]"));
        closeStore();
    }
    // Writes a change of a stored task straight through the catalogue.
    void updateStored(const char* szChange)
    {
        openStore();
        Json::Value jChange = evstest::parseJson(szChange);
        EXPECT_EQ(recUpdate(pApi, jChange, pDb), 0) << szChange;
        closeStore();
    }
    // The first problem's message, "" when there is none.
    std::string firstProblem(const Json::Value& jTask, const std::string& strCurrent = "",
                             bool blAnyEvent = false)
    {
        evs_host::Store store;
        evs_host::CheckOptions options;
        options.blAnyEvent = blAnyEvent;
        auto vec = evs_host::checkTask(store, jTask, strCurrent, options);
        return vec.empty() ? std::string() : vec.front().strMessage;
    }
};

TEST_F(HostTest, ChecksRefuseWhatCannotWork)
{
    struct Case {
        const char* szWhat;
        std::function<void(Json::Value&)> fnChange;
        const char* szCurrent;
        const char* szMessage;  // a part of the first problem; "" none
    } cases[] = {
        {"a good task", [](Json::Value&) {}, "", ""},
        {"duplicate name", [](Json::Value& j) { j["task_name"] = "Fetch"; }, "", "a task named \"Fetch\" exists already"},
        {"empty name", [](Json::Value& j) { j["task_name"] = ""; }, "", "the task name is empty"},
        {"slash", [](Json::Value& j) { j["task_name"] = "a/b"; }, "", "invalid task name \"a/b\""},
        {"dot dot", [](Json::Value& j) { j["task_name"] = ".."; }, "", "invalid task name \"..\""},
        {"bracket", [](Json::Value& j) { j["task_name"] = "a[1]"; }, "", "invalid task name"},
        {"control", [](Json::Value& j) { j["task_name"] = "a\tb"; }, "", "invalid task name \"a\\x09b\""},
        {"no brackets", [](Json::Value& j) { j["depend_on_task"] = "verify"; }, "", "malformed dependency text \"verify\""},
        {"unterminated", [](Json::Value& j) { j["depend_on_task"] = "[Fetch"; }, "", "is not closed by \"]\""},
        {"nested", [](Json::Value& j) { j["depend_on_task"] = "[a[b]]"; }, "", "is not closed by \"]\""},
        {"missing dependency", [](Json::Value& j) { j["depend_on_task"] = "[Nope]"; }, "", "depends on \"Nope\", which is not a task"},
        {"self", [](Json::Value& j) { j["depend_on_task"] = "[New]"; }, "", "cannot depend on itself"},
        {"loop", [](Json::Value& j) { j["task_name"] = "Fetch"; j["depend_on_task"] = "[Ship]"; }, "Fetch",
         "depending on \"Ship\" would close a loop"},
        {"loop after rename", [](Json::Value& j) { j["task_name"] = "Get"; j["depend_on_task"] = "[Build]"; }, "Fetch",
         "would close a loop"},
        {"unknown uid", [](Json::Value& j) { j["owner"] = 54321; }, "", "no user with id 54321"},
        {"empty script", [](Json::Value& j) { j["operation"] = " \n"; }, "", "the script is empty"},
        {"bad mail", [](Json::Value& j) { j["notify_enable"] = true; j["notify_mail"] = "root@localhost,-x@y"; }, "",
         "bad mail address \"-x@y\""},
        {"mail without address", [](Json::Value& j) { j["notify_enable"] = true; j["notify_mail"] = ""; }, "",
         "no address"},
        {"unknown event", [](Json::Value& j) { j["event"] = "backup_finishd"; }, "", "is not in the event list"},
        {"bad run_if", [](Json::Value& j) { j["run_if"] = "always"; }, "", "run_if must be"},
    };
    for (const Case& c : cases) {
        Json::Value j = task("New", "backup_finished", "[Build]");
        c.fnChange(j);
        const std::string strGot = firstProblem(j, c.szCurrent);
        if (*c.szMessage == '\0') {
            EXPECT_EQ(strGot, "") << c.szWhat;
        } else {
            EXPECT_NE(strGot.find(c.szMessage), std::string::npos) << c.szWhat << ": " << strGot;
        }
    }
    Json::Value j = task("New", "my_own_event");
    EXPECT_EQ(firstProblem(j, "", true), "") << "--any-event";
}

TEST_F(HostTest, AStoredLoopDoesNotBlockItsRepair)
{
    openStore();
    Json::Value jLoop(Json::objectValue);
    jLoop["task_name"] = "Fetch";
    jLoop["depend_on_task"] = "[Ship]";
    ASSERT_EQ(recUpdate(pApi, jLoop, pDb), 0);
    closeStore();
    Json::Value j = task("Fetch", "backup_finished", "");
    EXPECT_EQ(firstProblem(j, "Fetch"), "");
    j["depend_on_task"] = "[Build]";
    EXPECT_NE(firstProblem(j, "Fetch").find("would close a loop"), std::string::npos);
}

// An import is stored in an order in which every task finds what it waits
// for stored: after the stored tasks and the file's tasks it names. What
// cannot be placed comes last in file order, a loop among it named.
TEST_F(HostTest, AnImportIsOrderedAfterWhatItWaitsFor)
{
    struct Case {
        const char* szName;
        std::vector<std::pair<const char*, const char*>> vecFile;  // name, dependency text
        std::vector<std::string> vecOrder;
        const char* szLoopTask;  // nullptr: no loop
    };
    const std::vector<Case> cases = {
        {"file order kept", {{"A", ""}, {"B", "[Ship]"}}, {"A", "B"}, nullptr},
        {"a dependant before its dependency", {{"C", "[B]"}, {"B", "[A]"}, {"A", "[Fetch]"}}, {"A", "B", "C"}, nullptr},
        {"waits for a task neither stored nor imported", {{"X", "[Nowhere]"}, {"Y", ""}}, {"Y", "X"}, nullptr},
        {"a loop in the file", {{"P", "[Q]"}, {"Q", "[P]"}, {"R", ""}}, {"R", "P", "Q"}, "P"},
    };
    evs_host::Store store;
    for (const Case& c : cases) {
        Json::Value jTasks(Json::arrayValue);
        for (const auto& task : c.vecFile) {
            Json::Value jTask(Json::objectValue);
            jTask["task_name"] = task.first;
            jTask["depend_on_task"] = task.second;
            jTasks.append(jTask);
        }
        const evs_host::ImportOrder order = evs_host::importOrder(store, jTasks);
        std::vector<std::string> vecOrder;
        for (const Json::Value& jTask : order.vecTasks) {
            vecOrder.push_back(jTask["task_name"].asString());
            EXPECT_EQ(jTask.size(), 2u) << c.szName << ": the documents are as given";
        }
        EXPECT_EQ(vecOrder, c.vecOrder) << c.szName;
        EXPECT_EQ(order.blLoop, c.szLoopTask != nullptr) << c.szName;
        if (c.szLoopTask != nullptr) {
            EXPECT_EQ(order.strLoopTask, c.szLoopTask) << c.szName;
            EXPECT_NE(order.loop.strMessage.find("would close a loop"), std::string::npos) << order.loop.strMessage;
        }
    }
}

// What a rename shows beforehand is what the catalogue then stores, for a
// text that names the task twice too.
TEST_F(HostTest, DependantsShowTheTextARenameLeaves)
{
    openStore();
    storeTask(task("Twice", "daily", "[Fetch][Build][Fetch]"));
    closeStore();
    std::vector<evs_host::Dependant> vecShown;
    {
        evs_host::Store store;
        vecShown = evs_host::dependantsOf(store, "Fetch", "Get");
        ASSERT_EQ(vecShown.size(), 2u);
        EXPECT_EQ(vecShown[0].strName, "Build");
        EXPECT_EQ(vecShown[1].strAfter, "[Get][Build][Get]");
        EXPECT_EQ(evs_host::dependantsOf(store, "Fetch")[1].strAfter, "[Build]");
        EXPECT_TRUE(evs_host::dependantsOf(store, "Ship").empty());
    }
    updateStored(R"({"task_name":"Get","old_task_name":"Fetch"})");
    evs_host::Store store;
    for (const evs_host::Dependant& d : vecShown) {
        EXPECT_EQ(store.task(d.strName)["depend_on_task"].asString(), d.strAfter) << d.strName;
    }
}

TEST_F(HostTest, RelativesByTheCatalogueWalk)
{
    {
        evs_host::Store store;
        std::vector<std::string> vecNames;
        ASSERT_TRUE(evs_host::relativesOf(store, "Ship", RTYPE_BOTTM_UP, vecNames));
        EXPECT_EQ(std::set<std::string>(vecNames.begin(), vecNames.end()), (std::set<std::string>{"Fetch", "Build"}));
        ASSERT_TRUE(evs_host::relativesOf(store, "Ship", RTYPE_TOP_DOWN, vecNames));
        EXPECT_TRUE(vecNames.empty());
    }
    updateStored(R"({"task_name":"Fetch","depend_on_task":"[Ship]"})");
    evs_host::Store store;
    std::vector<std::string> vecNames;
    EXPECT_FALSE(evs_host::relativesOf(store, "Ship", RTYPE_TOP_DOWN, vecNames));
}

TEST_F(HostTest, PlanLevelsAndWaits)
{
    openStore();
    storeTask(task("Index", "backup_finished", "[Fetch]"));
    storeTask(task("Report", "backup_finished", "[Build][Index]"));
    Json::Value jOff = task("Off", "backup_finished", "[Fetch]");
    jOff["enable"] = false;
    storeTask(jOff);
    // A mark is a whole name: "[Fetc]" is not held by "[Fetch]", and Fetc
    // runs in another event, so what waits for it has no place here.
    storeTask(task("Fetc", "daily"));
    storeTask(task("Tail", "backup_finished", "[Fetc]"));
    storeTask(task("Both", "backup_finished", "[Ship][Fetch]"));
    closeStore();
    evs_host::Store store;
    evs_host::Plan plan = evs_host::planEvent(store, "backup_finished");
    std::vector<std::string> vecGot;
    for (const auto& p : plan.vecTasks) {
        vecGot.push_back(std::to_string(p.iLevel) + p.strName);
    }
    EXPECT_EQ(vecGot, (std::vector<std::string>{"0Fetch", "1Build", "1Index", "2Ship", "2Report", "3Both"}));
    ASSERT_NE(plan.find("Report"), nullptr);
    EXPECT_EQ(plan.find("Report")->vecWaitsFor, (std::vector<std::string>{"Build", "Index"}));
    ASSERT_EQ(plan.vecSkipped.size(), 1u);
    EXPECT_EQ(plan.vecSkipped[0].first, "Off");
}

TEST_F(HostTest, ResultListsFilterInTheStoreAndKeepOnlyWhatTheyShow)
{
    openStore();
    ASSERT_EQ(sqlite3_exec(pDb,
                           "INSERT INTO task_result (result_id, task_name, trigger_event, event_fire_time, start_time,"
                           " stop_time, exit_info) VALUES"
                           " (1, 'Fetch', 'backup_finished', 1000, 1000, 1003, '{\"exit_code\":0,\"exit_type\":\"normal\"}'),"
                           " (2, 'Build', 'backup_finished', 2000, 2000, 2001, '{\"exit_code\":2,\"exit_type\":\"normal\"}'),"
                           " (3, 'Build', 'backup_finished', 3000, 3000, 3005, '{\"exit_type\":\"by_signal\",\"exit_code\":15}'),"
                           " (4, 'Ship', 'backup_finished', 4000, 4000, NULL, '{}'),"
                           " (5, 'Ship', 'backup_finished', 5000, 5000, 5001, 'not json'),"
                           " (6, 'Fetch', 'daily', 6000, 6000, 6001, '{ \"exit_type\" : \"normal\", \"exit_code\" : 0 }')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    closeStore();
    evs_host::Store store;
    struct Case {
        const char* szWhat;
        evs_host::ResultQuery query;
        std::vector<long long> ids;  // newest first
        size_t nMatching;
    } cases[] = {
        {"every result", evs_host::ResultQuery(), {6, 5, 4, 3, 2, 1}, 6},
        {"one task", resultQuery("Build", false, false, 0, 0, 0), {3, 2}, 2},
        {"failed: ended other than normal 0, a running one not", resultQuery("", true, false, 0, 0, 0), {5, 3, 2}, 3},
        {"failed of one task", resultQuery("Ship", true, false, 0, 0, 0), {5}, 1},
        {"since a start time", resultQuery("", false, true, 3000, 0, 0), {6, 5, 4, 3}, 4},
        {"the newest two", resultQuery("", false, false, 0, 0, 2), {6, 5}, 6},
        {"the next page", resultQuery("", false, false, 0, 5, 2), {4, 3}, 6},
    };
    for (const Case& c : cases) {
        const evs_host::ResultList list = evs_host::listResults(store, c.query);
        std::vector<long long> ids;
        for (const evs_host::ResultLine& line : list.lines) {
            ids.push_back(line.llId);
        }
        EXPECT_EQ(ids, c.ids) << c.szWhat;
        EXPECT_EQ(list.nMatching, c.nMatching) << c.szWhat;
    }
    const evs_host::ResultList all = evs_host::listResults(store, {});
    ASSERT_EQ(all.lines.size(), 6u);
    std::vector<std::string> vecWords;
    for (const evs_host::ResultLine& line : all.lines) {
        vecWords.push_back(line.strTask + "/" + line.strTrigger + "/" + (line.blEnded ? std::to_string(line.llStop) : "-") +
                           "/" + line.strExit);
    }
    EXPECT_EQ(vecWords, (std::vector<std::string>{"Fetch/daily/6001/normal 0", "Ship/backup_finished/5001/",
                                                  "Ship/backup_finished/-/", "Build/backup_finished/3005/by_signal 15",
                                                  "Build/backup_finished/2001/normal 2",
                                                  "Fetch/backup_finished/1003/normal 0"}));

    const Json::Value jRecords = evs_host::resultRecords(store, {5, 1, 99});
    ASSERT_EQ(jRecords.size(), 2u) << "in the order asked, none for an id not stored";
    EXPECT_EQ(jRecords[0]["result_id"].asInt64(), 5);
    EXPECT_EQ(jRecords[1]["result_id"].asInt64(), 1);
    EXPECT_EQ(jRecords[1]["exit_info"]["exit_code"].asInt(), 0);

    long long llFire = -1;
    EXPECT_TRUE(evs_host::lastFireTime(store, "backup_finished", llFire));
    EXPECT_EQ(llFire, 5000);
    EXPECT_FALSE(evs_host::lastFireTime(store, "usb_copy_button", llFire));
}

// A count walks at most one match beyond its bound, whatever the history;
// a failure is found by the partial indexes, which SQLite uses only while
// their condition and the hosts' text of a failure stay the same.
TEST_F(HostTest, ResultCountsStopAtTheirBoundAndFailuresComeFromTheirIndexes)
{
    openStore();
    const std::string strFill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(evs_host::kMatchingBound + 1) +
        ") INSERT INTO task_result (task_name, trigger_event, start_time, stop_time, exit_info)"
        " SELECT CASE WHEN i % 2 = 0 THEN 'Even' ELSE 'Odd' END, 'daily', i, i,"
        " CASE WHEN i % 1000 = 0 THEN '{\"exit_code\":1,\"exit_type\":\"normal\"}'"
        " ELSE '{\"exit_code\":0,\"exit_type\":\"normal\"}' END FROM n";
    ASSERT_EQ(sqlite3_exec(pDb, strFill.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    for (const char* szQuery : {"SELECT count(*) FROM task_result WHERE (%s)",
                                "SELECT result_id FROM task_result WHERE task_name = 'Even' AND (%s)"
                                " ORDER BY result_id DESC"}) {
        char* szSql = sqlite3_mprintf((std::string("EXPLAIN QUERY PLAN ") + szQuery).c_str(),
                                      evs_host::kFailedCondition);
        std::string strPlan;
        auto collect = [](void* pOut, int, char** pszValues, char**) {
            *static_cast<std::string*>(pOut) += std::string(pszValues[3] ? pszValues[3] : "") + "\n";
            return 0;
        };
        EXPECT_EQ(sqlite3_exec(pDb, szSql, collect, &strPlan, nullptr), SQLITE_OK);
        sqlite3_free(szSql);
        EXPECT_NE(strPlan.find("USING INDEX task_result_failed"), std::string::npos) << szQuery << ": " << strPlan;
    }
    closeStore();
    evs_host::Store store;
    struct Case {
        const char* szWhat;
        evs_host::ResultQuery query;
        size_t nMatching;
        bool blMore;
    } cases[] = {
        {"every result: one beyond the bound", resultQuery("", false, false, 0, 0, 5), evs_host::kMatchingBound, true},
        {"half of them: within it", resultQuery("Even", false, false, 0, 0, 5), evs_host::kMatchingBound / 2, false},
        {"the failures", resultQuery("", true, false, 0, 0, 5), 10, false},
        {"the next page of every result", resultQuery("", false, false, 0, 100, 5), evs_host::kMatchingBound, true},
    };
    for (const Case& c : cases) {
        const evs_host::ResultList list = evs_host::listResults(store, c.query);
        EXPECT_EQ(list.lines.size(), 5u) << c.szWhat;
        EXPECT_EQ(list.nMatching, c.nMatching) << c.szWhat;
        EXPECT_EQ(list.blMoreMatching, c.blMore) << c.szWhat;
    }
}

// Calls interleave in the store (a long call's results among a later one's):
// each is listed once, ordered by its newest result, and paged by it.
TEST_F(HostTest, CallsAreGroupedCountedAndPagedByTheirNewestResult)
{
    openStore();
    ASSERT_EQ(sqlite3_exec(pDb,
                           "INSERT INTO task_result (result_id, task_name, trigger_event, event_fire_time, start_time,"
                           " stop_time, exit_info) VALUES"
                           " (1, 'Fetch', 'backup_finished', 1000, 1000, 1003, '{\"exit_code\":0,\"exit_type\":\"normal\"}'),"
                           " (2, 'Fetch', 'on_demand', 1500, 1500, 1501, '{\"exit_code\":0,\"exit_type\":\"normal\"}'),"
                           " (3, 'Build', 'backup_finished', 1000, 1004, 1009, '{\"exit_type\":\"by_signal\",\"exit_code\":15}'),"
                           " (4, 'Ship', 'daily', 2000, 2000, NULL, '{}'),"
                           " (5, 'Pack', 'backup_finished', 1000, 1010, 1011, '{\"exit_code\":2,\"exit_type\":\"normal\"}')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    closeStore();
    evs_host::Store store;
    auto listed = [&store](long long llBefore, size_t nLimit) {
        std::vector<std::string> vec;
        for (const evs_host::Call& c : evs_host::listCalls(store, llBefore, nLimit)) {
            vec.push_back(c.strTrigger + "@" + std::to_string(c.llFireTime) + " #" + std::to_string(c.llFirstId) + " " +
                          evs_host::callState(c.counts) + ": " + evs_host::callText(c.counts));
        }
        return vec;
    };
    EXPECT_EQ(listed(0, 10), (std::vector<std::string>{"backup_finished@1000 #1 failed: 1 succeeded, 2 failed",
                                                       "daily@2000 #4 running: 1 running",
                                                       "on_demand@1500 #2 succeeded: 1 succeeded"}));
    EXPECT_EQ(listed(0, 1), (std::vector<std::string>{"backup_finished@1000 #1 failed: 1 succeeded, 2 failed"}));
    EXPECT_EQ(listed(5, 1), (std::vector<std::string>{"daily@2000 #4 running: 1 running"}))
        << "the next page after the call whose newest result is 5 does not show it again";
    EXPECT_EQ(listed(4, 5), (std::vector<std::string>{"on_demand@1500 #2 succeeded: 1 succeeded"}));

    evs_host::Call call;
    std::vector<evs_host::ResultLine> lines;
    ASSERT_TRUE(evs_host::findCall(store, 3, call, lines)) << "any result of a call finds it";
    EXPECT_EQ(call.llFirstId, 1);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].strTask + " " + lines[2].strExit, "Pack normal 2");
    EXPECT_FALSE(evs_host::findCall(store, 99, call, lines));
    EXPECT_EQ(evs_host::callState(evs_host::CallCounts()), "nothing ran");
}

TEST_F(HostTest, OutcomesInWords)
{
    struct Case {
        const char* szResult;
        const char* szWords;
    } cases[] = {
        {R"({"stop_time": 10, "start_time": 6, "exit_info": {"exit_type": "normal", "exit_code": 0}})", "succeeded after 4s"},
        {R"({"stop_time": 10, "start_time": 6, "exit_info": {"exit_type": "normal", "exit_code": 2}})",
         "failed (exit 2) after 4s"},
        {R"({"stop_time": 10, "start_time": 6, "duration_ms": 65000, "exit_info": "{\"exit_type\":\"by_signal\",\"exit_code\":15}"})",
         "stopped by signal 15 after 1m05s"},
        {R"({"stop_time": 10, "start_time": 6, "end_reason": "time_limit", "exit_info": {"exit_type": "by_signal", "exit_code": 15}})",
         "ended by its time limit after 4s"},
        {R"({"stop_time": 10, "start_time": 6, "end_reason": "stopped:page"})", "stopped from the page after 4s"},
        {R"({"start_time": 6, "exit_info": {}})", "running"},
        {R"({"stop_time": 6, "start_time": 6, "exit_info": {}})", "not run"},
    };
    for (const Case& c : cases) {
        Json::Value jResult;
        ASSERT_TRUE(Json::Reader().parse(c.szResult, jResult)) << c.szResult;
        EXPECT_EQ(evs_host::outcomeText(jResult), c.szWords) << c.szResult;
    }
}

TEST_F(HostTest, DurationsAndSignals)
{
    long long ll = 0;
    EXPECT_TRUE(evs_host::parseDuration("30m", ll));
    EXPECT_EQ(ll, 1800);
    EXPECT_TRUE(evs_host::parseDuration("1h30m", ll));
    EXPECT_EQ(ll, 5400);
    EXPECT_TRUE(evs_host::parseDuration("45", ll));
    EXPECT_EQ(ll, 45);
    for (const char* sz : {"", "m", "1h30", "10d", "-5", "1.5h"}) {
        EXPECT_FALSE(evs_host::parseDuration(sz, ll)) << sz;
    }
    EXPECT_EQ(evs_host::signalNumber("TERM"), SIGTERM);
    EXPECT_EQ(evs_host::signalNumber("sigkill"), SIGKILL);
    EXPECT_EQ(evs_host::signalNumber("9"), 9);
    EXPECT_EQ(evs_host::signalNumber("NOPE"), -1);
}

// The end of a run in words: how long it ran once it ended, nothing for an
// older row or an ordinary end, a newer version's reason as stored.
TEST_F(HostTest, EndReasonsInWords)
{
    const struct {
        const char* szResult;
        const char* szWords;
    } cases[] = {
        {R"({"start_time":100,"stop_time":233,"end_reason":"stopped:command"})",
         "stopped by the administrator (command) after 2m13s"},
        {R"({"start_time":100,"stop_time":102,"end_reason":"stopped:page"})", "stopped by the administrator (page) after 2s"},
        {R"({"start_time":100,"stop_time":130,"duration_ms":30400,"end_reason":"time_limit"})",
         "ended by its time limit after 30s"},
        {R"({"start_time":100,"stop_time":101,"end_reason":"interrupted"})", "interrupted: the call was stopped after 1s"},
        {R"({"start_time":100,"end_reason":"interrupted"})", "interrupted: the call was stopped"},
        {R"({"start_time":100,"stop_time":101,"end_reason":"engine_lost"})", "its engine died; recorded by a later one"},
        {R"({"start_time":100,"stop_time":100,"end_reason":"not_run"})",
         "not run: its helper ran no script (an owner that cannot be taken on, or a launch it could not read)"},
        {R"({"start_time":100,"stop_time":101,"end_reason":"drained"})", "drained"},
        {R"({"start_time":100,"stop_time":101})", ""},
        {R"({"start_time":100,"stop_time":101,"end_reason":null})", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evs_host::endReasonWords(evstest::parseJson(c.szResult)), c.szWords) << c.szResult;
    }
    const Json::Value jMailed = evstest::parseJson(R"({"stop_time":1,"mail_failure":"mail to a@b.c not sent: no sendmail at /x"})");
    EXPECT_EQ(evs_host::withEndNotes("", jMailed), "mail to a@b.c not sent: no sendmail at /x");
    EXPECT_EQ(evs_host::withEndNotes("why", jMailed), "why; mail to a@b.c not sent: no sendmail at /x");
    EXPECT_EQ(evs_host::withEndNotes("why", evstest::parseJson("{}")), "why");
}

// An event of the administrator's is kept as stored, counts as listed for
// tasks, and gives tasks that it starts directly their next run.
TEST_F(HostTest, TheAdministratorsEventsCountAsListed)
{
    EXPECT_NE(firstProblem(task("New", "nightly")).find("is not in the event list"), std::string::npos);
    evs_host::UserEvent event;
    event.strName = "nightly";
    event.strText = "Night work";
    event.vecCalendars = {"*-*-* 03:00:00", "Sat *-*-* 10:00:00"};
    event.llRandomDelay = 600;
    event.blCatchUp = false;
    evs_host::saveUserEvents({event});
    const std::vector<evs_host::UserEvent> vecRead = evs_host::loadUserEvents();
    ASSERT_EQ(vecRead.size(), 1u);
    EXPECT_EQ(vecRead[0].strText, "Night work");
    EXPECT_EQ(vecRead[0].vecCalendars, event.vecCalendars);
    EXPECT_EQ(vecRead[0].llRandomDelay, 600);
    EXPECT_FALSE(vecRead[0].blCatchUp);
    EXPECT_EQ(firstProblem(task("New", "nightly")), "");
    EXPECT_EQ(evs_host::eventProblem("nightly"), "");

    std::vector<evs_host::EventView> vecViews(1);
    vecViews[0].strName = "nightly";
    vecViews[0].vecCalendars = event.vecCalendars;
    vecViews[0].llNext = 1798167600;
    Json::Value jTask = task("New", "nightly");
    EXPECT_EQ(evs_host::nextRunOfTask(jTask, vecViews), 1798167600);
    jTask["depend_on_task"] = "[Fetch]";
    EXPECT_EQ(evs_host::nextRunOfTask(jTask, vecViews), 0) << "a waiting task starts with what it waits for";
    jTask["depend_on_task"] = "";
    jTask["enable"] = false;
    EXPECT_EQ(evs_host::nextRunOfTask(jTask, vecViews), 0) << "disabled";
    EXPECT_EQ(evs_host::nextRunOfTask(task("New", "backup_finished"), vecViews), 0) << "not scheduled";
}

TEST_F(HostTest, NextRunsInWords)
{
    setenv("TZ", "UTC", 1);
    tzset();
    const long long llThen = 1798167600;  // Fri 2026-12-25 03:00 UTC
    const struct {
        long long llBefore;
        const char* szIn;
    } cases[] = {
        {0, "due now"},
        {30, "in less than a minute"},
        {12 * 60 + 5, "in 12min"},
        {3 * 3600 + 54 * 60, "in 3h 54min"},
        {3600, "in 1h"},
        {86400 + 2 * 3600 + 5 * 60, "in 1 day 2h"},
        {2 * 86400, "in 2 days"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evs_host::nextRunText(llThen, llThen - c.llBefore), std::string("Fri 2026-12-25 03:00 (") + c.szIn + ")")
            << c.llBefore;
    }
    unsetenv("TZ");
    tzset();
}

// Only the run helper, started for the task by the launch that recorded the
// start, leading its own session, passes; a process that merely leads a
// session (a login shell, a daemon under a reused pid) is never taken for
// the run, whenever it started.
TEST_F(HostTest, OnlyTheRunsOwnProcessPassesThePidTest)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pidLeader = fork();
    if (pidLeader == 0) {
        setsid();
        char c = 0;
        (void)!write(fds[1], &c, 1);
        pause();
        _exit(0);
    }
    char c;
    ASSERT_EQ(read(fds[0], &c, 1), 1);
    close(fds[0]);
    close(fds[1]);
    const long long llNow = time(nullptr);
    EXPECT_FALSE(evs_host::isRunProcess(getpid(), "Fetch", llNow - 5)) << "not a session leader";
    EXPECT_FALSE(evs_host::isRunProcess(pidLeader, "Fetch", llNow - 3600)) << "a session leader, not the helper";
    EXPECT_TRUE(evs_host::groupAlive(pidLeader));

    evs_host::LiveRun run;
    run.strTask = "Fetch";
    run.llPid = pidLeader;
    run.llStart = llNow - 3600;
    auto vec = evs_host::stopRuns({run}, SIGTERM, 0);
    ASSERT_EQ(vec.size(), 1u);
    EXPECT_FALSE(vec[0].blSignalled);
    EXPECT_FALSE(vec[0].blKilled);
    int iStatus = 0;
    EXPECT_EQ(waitpid(pidLeader, &iStatus, WNOHANG), 0) << "left alone";
    kill(pidLeader, SIGKILL);
    waitpid(pidLeader, &iStatus, 0);
}

// A process's start, its parent and its group as /proc tells them: the start
// of a child lies between the clock readings around its fork, and a leader
// that has ended but is not reaped yet no longer counts as a live group.
TEST(ProcessInspection, StartParentAndAnEndedLeader)
{
    int fdsReady[2];
    int fdsEnd[2];
    ASSERT_EQ(pipe(fdsReady), 0);
    ASSERT_EQ(pipe(fdsEnd), 0);
    const long long llBefore = time(nullptr);
    const pid_t pidChild = fork();
    if (pidChild == 0) {
        setsid();
        char c = 0;
        (void)!write(fdsReady[1], &c, 1);
        (void)!read(fdsEnd[0], &c, 1);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(fdsReady[0], &c, 1), 1);
    const long long llAfter = time(nullptr);
    ASSERT_GT(evs::bootTime(), 0);
    // The boot time and the ticks are each cut down to whole seconds.
    const long long llStart = evs_host::processStartTime(pidChild);
    EXPECT_GE(llStart, llBefore - 2);
    EXPECT_LE(llStart, llAfter + 1);
    EXPECT_EQ(evs_host::parentOf(pidChild), getpid());
    EXPECT_TRUE(evs_host::groupAlive(pidChild));

    ASSERT_EQ(write(fdsEnd[1], &c, 1), 1);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pidChild), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(evs_host::groupAlive(pidChild)) << "a zombie is no live member";
    EXPECT_GE(evs_host::processStartTime(pidChild), llBefore - 2) << "the pid is still taken";
    int iStatus = 0;
    waitpid(pidChild, &iStatus, 0);
    for (int fd : {fdsReady[0], fdsReady[1], fdsEnd[0], fdsEnd[1]}) {
        close(fd);
    }
    EXPECT_EQ(evs_host::processStartTime(pidChild), -1);
    EXPECT_EQ(evs_host::parentOf(pidChild), -1);
}

// Runs of a task allowed to overlap, started in the same second, record that
// second as their start: a stop from outside still finds and ends every one
// of them, and nothing of another task or another launch passes for them.
TEST_F(HostTest, StopFindsEveryRunOfATaskStartedManyTimesInOneSecond)
{
    Json::Value jPar = task("Par", "backup_finished", "", "sleep 60\n");
    jPar["run_the_same_time"] = true;
    openStore();
    storeTask(jPar);
    closeStore();
    constexpr int kRuns = 3;
    // The runs start from a process of their own, forked while this one has
    // no other thread: their engines end when the stop has been recorded.
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        const std::vector<int> statuses =
            runInProcesses(kRuns, [&](int, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
                Json::Value jTask = jPar;
                return runTaskOne(jTask, pMyApi, pMyResult, pMyDb) == 0 ? 0 : 1;
            });
        _exit(statuses == std::vector<int>(kRuns, 0) ? 0 : 1);
    }
    evs_host::Store store;
    std::vector<evs_host::LiveRun> vecLive;
    std::vector<std::string> vecRefused;
    evstest::waitFor(
        [&] {
            vecRefused.clear();
            vecLive = evs_host::liveRuns(store, "Par", &vecRefused);
            return vecLive.size() == kRuns;
        },
        20);
    if (vecLive.size() != static_cast<size_t>(kRuns)) {
        kill(launcher, SIGKILL);
        waitpid(launcher, nullptr, 0);
        FAIL() << vecLive.size() << " live runs found" << (vecRefused.empty() ? "" : ": " + vecRefused.front());
    }
    std::set<long long> setPids;
    for (const evs_host::LiveRun& live : vecLive) {
        setPids.insert(live.llPid);
        EXPECT_FALSE(evs_host::isRunProcess(live.llPid, "Fetch", live.llStart)) << "another task's name";
        EXPECT_FALSE(evs_host::isRunProcess(live.llPid, "Par", live.llStart - 3600)) << "a launch long before";
    }
    EXPECT_EQ(setPids.size(), static_cast<size_t>(kRuns)) << "each run found once";

    const std::vector<evs_host::StopReport> vecStopped = evs_host::stopRuns(vecLive, SIGTERM, 10);
    for (const evs_host::StopReport& report : vecStopped) {
        EXPECT_TRUE(report.blSignalled) << report.run.llPid;
        EXPECT_TRUE(report.blGone) << report.run.llPid;
    }
    int iStatus = -1;
    ASSERT_EQ(waitpid(launcher, &iStatus, 0), launcher);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    openStore();
    const Json::Value jResults = results("Par");
    ASSERT_EQ(jResults.size(), static_cast<Json::ArrayIndex>(kRuns));
    for (const Json::Value& jResult : jResults) {
        EXPECT_EQ(jResult["exit_info"]["exit_type"].asString(), "by_signal") << jResult;
        EXPECT_EQ(jResult["exit_info"]["exit_code"].asInt(), SIGTERM) << jResult;
    }
}

// Two calls of one task whose windows opened together, as two page runs
// started in one second: they share trigger, fire time and the results
// stored before them, yet each call's outcome holds the result it started
// and not the other's.
TEST_F(HostTest, EachCallsOutcomeHoldsOnlyTheResultItReported)
{
    Json::Value jPar = task("Par", "backup_finished", "", "exit 0\n");
    jPar["run_the_same_time"] = true;
    openStore();
    storeTask(jPar);
    closeStore();
    evs_host::Store store;
    const evs_host::Plan plan = evs_host::planTask(store, store.task("Par"));
    std::vector<evs_host::RunWindow> vecWindows(2, evs_host::openRunWindow(store, plan.strTrigger));
    for (evs_host::RunWindow& window : vecWindows) {
        evstest::CallReport report;
        Json::Value jTask = store.task("Par");
        EXPECT_EQ(runTaskOne(jTask, store.tasks(), store.results(), store.db()), 0);
        EXPECT_TRUE(report.takeInto(window)) << "the report ends with its call";
        ASSERT_EQ(window.vecResultIds.size(), 1u);
    }
    EXPECT_NE(vecWindows[0].vecResultIds[0], vecWindows[1].vecResultIds[0]);
    for (evs_host::RunWindow& window : vecWindows) {
        const std::vector<evs_host::Outcome> vecOut = evs_host::readOutcomes(store, plan, window, true, "");
        ASSERT_EQ(vecOut.size(), 1u);
        EXPECT_EQ(vecOut[0].state, evs_host::RunState::Succeeded) << vecOut[0].strReason;
        EXPECT_EQ(vecOut[0].jResult["result_id"].asInt64(), window.vecResultIds[0]);
    }
}

// Report lines in, reasons out: a refusal and a failure keep the first
// reason given, and lines that are no report's are ignored.
TEST(CallReport, LinesFillTheWindow)
{
    evs_host::RunWindow window;
    for (const char* szLine :
         {R"({"event":"started","task":"A","result_id":7,"pid":10})",
          R"({"event":"refused","task":"B","reason":"it is running and does not run twice at once"})",
          R"({"event":"not_started","task":"C","reason":"its result could not be stored: disk full"})",
          R"({"event":"not_started","task":"C","reason":"its launch failed"})", "(12) run.cpp:3 no available volume",
          "{not json"}) {
        evs_host::takeReportLine(window, szLine);
    }
    EXPECT_EQ(window.vecResultIds, std::vector<long long>({7}));
    EXPECT_EQ(window.mapReasons["B"], "refused: it is running and does not run twice at once");
    EXPECT_EQ(window.mapReasons["C"], "launch failed: its result could not be stored: disk full");
    EXPECT_EQ(window.mapReasons.size(), 2u);
}

TEST_F(HostTest, PlanSkipsWhatWaitsForADisabledTask)
{
    // A disabled root (Off) and a disabled task of a later level (Mid):
    // what waits for either, directly or through others, does not start and
    // is skipped with the reason, after what it waits for; what also waits
    // for a task that runs is skipped all the same.
    openStore();
    Json::Value jOff = task("Off", "backup_finished");
    jOff["enable"] = false;
    storeTask(jOff);
    storeTask(task("AfterOff", "backup_finished", "[Off]"));
    storeTask(task("AfterAfterOff", "daily", "[AfterOff]"));
    Json::Value jMid = task("Mid", "backup_finished", "[Build]");
    jMid["enable"] = false;
    storeTask(jMid);
    storeTask(task("AfterMid", "backup_finished", "[Fetch][Mid]"));
    Json::Value jOffToo = task("OffToo", "backup_finished", "[Off]");
    jOffToo["enable"] = false;
    storeTask(jOffToo);
    closeStore();
    evs_host::Store store;
    const evs_host::Plan plan = evs_host::planEvent(store, "backup_finished");
    std::vector<std::string> vecPlanned;
    for (const auto& p : plan.vecTasks) {
        vecPlanned.push_back(p.strName);
    }
    EXPECT_EQ(vecPlanned, (std::vector<std::string>{"Fetch", "Build", "Ship"}));
    const std::vector<std::pair<std::string, std::string>> vecWant = {
        {"Off", "disabled"},
        {"Mid", "disabled"},
        {"AfterOff", "waits for Off, which is disabled"},
        {"OffToo", "disabled"},
        {"AfterMid", "waits for Mid, which is disabled"},
        {"AfterAfterOff", "waits for AfterOff, which is skipped"},
    };
    EXPECT_EQ(plan.vecSkipped, vecWant);
}

}  // namespace

namespace {

// Where a host follows a running result's output: where the launch put it,
// by the same reading of the settings (an enable_output that is there and
// reads as false, null too, keeps it in the fallback location).
TEST_F(HostTest, OutputIsFollowedWhereTheLaunchPutsIt)
{
    addShare("logs", root + "/shares/logs");
    addVolume(root + "/vol");
    struct Case {
        const char* szSettings;
        bool blOnShare;
    } cases[] = {
        {R"({"type":"evornscheduler","output_path":"logs/runs"})", true},
        {R"({"type":"evornscheduler","output_path":"logs/runs","enable_output":true})", true},
        {R"({"type":"evornscheduler","output_path":"logs/runs","enable_output":false})", false},
        {R"({"type":"evornscheduler","output_path":"logs/runs","enable_output":null})", false},
        {R"({"type":"evornscheduler"})", false},
    };
    Json::Value jResult(Json::objectValue);
    jResult["task_name"] = "Fetch";
    jResult["start_time"] = 1700000000;
    jResult["pid"] = 4321;
    for (const Case& c : cases) {
        Json::Value jSettings = evstest::parseJson(c.szSettings);
        ASSERT_EQ(configSet(jSettings), 0) << c.szSettings;
        const std::string strPath = evs_host::RunOutput(jResult, evs_host::Store()).path();
        if (c.blOnShare) {
            EXPECT_EQ(strPath, root + "/shares/logs/runs/Fetch/1700000000/output.log") << c.szSettings;
        } else {
            // The fallback file of a run whose process is gone: none is named.
            const evs_host::RunOutput output(jResult, evs_host::Store());
            EXPECT_EQ(strPath, "") << c.szSettings;
            EXPECT_EQ(output.problem().find("its output is not kept on a share"), 0u) << c.szSettings << ": "
                                                                                       << output.problem();
        }
    }
}

// The fallback output lies in the volume's temporary directory, which every
// user writes, under the name the launch settled on: where a file stood at
// the usual name (another user's, or a leftover of root's or of the task's
// owner) the run writes elsewhere. The follower reads the file the run's
// helper holds, whatever its name, to its end after the run, and no file at
// the usual name of a run it cannot find.
TEST_F(HostTest, FallbackOutputIsTheFileTheRunsHelperHolds)
{
    addVolume(root + "/vol");
    Json::Value jSettings = evstest::parseJson(R"({"type":"evornscheduler"})");
    ASSERT_EQ(configSet(jSettings), 0);
    const struct passwd* pNobody = getpwnam("nobody");
    ASSERT_NE(pNobody, nullptr);
    const uid_t uNobody = pNobody->pw_uid;
    const std::string strGo = root + "/tmp/go";
    const std::string strScript = "echo mine\n" + evstest::holdUntil(strGo) + "echo after\n";
    struct Case {
        const char* szTask;
        uid_t uOwner;
    } const cases[] = {{"Mine", 0}, {"Theirs", uNobody}};
    openStore();
    std::vector<Json::Value> vecTasks;
    for (const Case& c : cases) {
        vecTasks.push_back(task(c.szTask, "backup_finished", "", strScript));
        vecTasks.back()["owner"] = static_cast<Json::UInt>(c.uOwner);
        storeTask(vecTasks.back());
    }
    closeStore();
    const pid_t launcher = fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
        const std::vector<int> statuses =
            runInProcesses(2, [&](int i, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
                Json::Value jTask = vecTasks[static_cast<size_t>(i)];
                return runTaskOne(jTask, pMyApi, pMyResult, pMyDb) == 0 ? 0 : 1;
            });
        _exit(statuses == std::vector<int>(2, 0) ? 0 : 1);
    }
    const std::string strTmp = root + "/vol/@tmp/evornscheduler.output.";
    const evs_host::Store store;
    std::vector<Json::Value> vecResults;
    std::vector<std::unique_ptr<evs_host::RunOutput>> vecHeld;
    for (const Case& c : cases) {
        std::vector<evs_host::LiveRun> vecLive;
        evstest::waitFor(
            [&] {
                vecLive = evs_host::liveRuns(store, c.szTask);
                return vecLive.size() == 1 &&
                       evstest::readFile(strTmp + std::to_string(vecLive[0].llPid)) == "mine\n";
            },
            30);
        Json::Value jResult;
        if (vecLive.size() != 1 || !store.findResult(vecLive[0].llResultId, jResult)) {
            evstest::writeFile(strGo, "");
            waitpid(launcher, nullptr, 0);
            FAIL() << c.szTask << " was not seen running";
        }
        // As the launch settles when the usual name is taken: the run's file
        // under another name, a file of someone the follower would trust at
        // the usual one.
        const std::string strUsual = strTmp + std::to_string(jResult["pid"].asInt64());
        ASSERT_EQ(rename(strUsual.c_str(), (strUsual + "-Settled").c_str()), 0);
        evstest::writeFile(strUsual, "LEFTOVER\n", 0644);
        ASSERT_EQ(chown(strUsual.c_str(), c.uOwner, static_cast<gid_t>(-1)), 0);
        vecHeld.push_back(std::make_unique<evs_host::RunOutput>(jResult, store));
        const evs_host::RunOutput& output = *vecHeld.back();
        EXPECT_EQ(output.problem(), "") << c.szTask;
        EXPECT_EQ(output.path(), strUsual + "-Settled") << c.szTask;
        long long llOffset = 0, llSize = -1;
        EXPECT_EQ(output.readGrowth(&llOffset, &llSize), "mine\n") << c.szTask;
        EXPECT_EQ(llSize, 5) << c.szTask;
        vecResults.push_back(jResult);
    }
    // A record whose pid is no run of its task: not even a file of root's
    // at that pid's usual name is taken for its output.
    Json::Value jStranger = vecResults[0];
    jStranger["pid"] = static_cast<Json::Int64>(getpid());
    evstest::writeFile(strTmp + std::to_string(getpid()), "LEFTOVER\n", 0644);
    const evs_host::RunOutput stranger(jStranger, store);
    long long llOffset = 0;
    EXPECT_EQ(stranger.readGrowth(&llOffset), "");
    EXPECT_EQ(stranger.size(), -1);
    EXPECT_NE(stranger.problem().find("its run's process is not to be found"), std::string::npos) << stranger.problem();

    evstest::writeFile(strGo, "");
    int iStatus = -1;
    ASSERT_EQ(waitpid(launcher, &iStatus, 0), launcher);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    for (size_t i = 0; i < vecResults.size(); ++i) {
        const std::string strUsual = strTmp + vecResults[i]["pid"].asString();
        // What was held is read to its end though the file went with the run.
        ASSERT_EQ(unlink((strUsual + "-Settled").c_str()), 0);
        long long llFrom = 5;
        EXPECT_EQ(vecHeld[i]->readGrowth(&llFrom), "after\n") << cases[i].szTask;
        EXPECT_EQ(vecHeld[i]->size(), 11) << cases[i].szTask;
        // Found after the run's end, it is not found at all.
        Json::Value jEnded;
        ASSERT_TRUE(store.findResult(vecResults[i]["result_id"].asInt64(), jEnded));
        const evs_host::RunOutput ended(jEnded, store);
        EXPECT_EQ(ended.size(), -1) << cases[i].szTask;
        EXPECT_NE(ended.problem().find("its file went at the run's end"), std::string::npos) << ended.problem();
        EXPECT_EQ(evstest::readFile(strUsual), "LEFTOVER\n") << "left where it stood";
    }
}

// A run's record names its run directory (run_dir): the follower reads that
// one, and nothing for a run_dir that names no directory the launch makes.
TEST_F(HostTest, OutputIsFollowedInTheRunDirectoryTheResultNames)
{
    addShare("logs", root + "/shares/logs");
    Json::Value jSettings = evstest::parseJson(R"({"type":"evornscheduler","output_path":"logs/runs"})");
    ASSERT_EQ(configSet(jSettings), 0);
    const std::string strTask = root + "/shares/logs/runs/Fetch/";
    evstest::sh("mkdir -p '" + strTask + "1700000000' '" + strTask + "1700000000.2' && echo first > '" + strTask +
                "1700000000/output.log' && echo third > '" + strTask + "1700000000.2/output.log'");
    struct Case {
        const char* szRunDir;  // nullptr: none recorded
        const char* szPath;    // "" when nothing is followed
        const char* szRead;
    } cases[] = {
        {nullptr, "1700000000/output.log", "first\n"},
        {"1700000000.2", "1700000000.2/output.log", "third\n"},
        {"../../runs/Fetch/1700000000", "", ""},
        {"1700000000/../1700000000.2", "", ""},
    };
    for (const Case& c : cases) {
        Json::Value jResult(Json::objectValue);
        jResult["task_name"] = "Fetch";
        jResult["start_time"] = 1700000000;
        jResult["pid"] = 4321;
        if (c.szRunDir != nullptr) {
            jResult["run_dir"] = c.szRunDir;
        }
        const evs_host::RunOutput output(jResult, evs_host::Store());
        EXPECT_EQ(output.path(), *c.szPath ? strTask + c.szPath : "") << c.szPath;
        long long llOffset = 0;
        EXPECT_EQ(output.readGrowth(&llOffset), c.szRead) << c.szPath;
    }
}

// Followed output is read as the library's readers read it: a share's
// directory another user replaced by a link to where root keeps run files
// is not read through, the real run directory is.
TEST_F(HostTest, FollowedOutputIsNeverReadThroughALinkOnTheShare)
{
    const std::string share = root + "/shares/pub";
    addShare("pub", share);
    ASSERT_EQ(chmod(share.c_str(), 01777), 0);
    Json::Value jSettings = evstest::parseJson(R"({"type":"evornscheduler","output_path":"pub/runs"})");
    ASSERT_EQ(configSet(jSettings), 0);
    Json::Value jResult(Json::objectValue);
    jResult["task_name"] = "Fetch";
    jResult["start_time"] = 1700000000;
    jResult["pid"] = 4321;
    // The real run directory, made as the launch makes it: root's all the way.
    evstest::sh("mkdir -p '" + share + "/runs/Fetch/1700000000' && chmod -R 755 '" + share + "/runs' && echo mine > '" +
                share + "/runs/Fetch/1700000000/output.log'");
    long long llOffset = 0;
    EXPECT_EQ(evs_host::RunOutput(jResult, evs_host::Store()).readGrowth(&llOffset), "mine\n");
    // Another user's link in its place, to a root-only tree of the same shape.
    const std::string secret = root + "/secret";
    evstest::sh("mkdir -p '" + secret + "/Fetch/1700000000' && chmod 700 '" + secret + "' && echo secret > '" + secret +
                "/Fetch/1700000000/output.log' && rm -rf '" + share + "/runs' && ln -s '" + secret + "' '" + share +
                "/runs' && chown -h nobody '" + share + "/runs'");
    llOffset = 0;
    EXPECT_EQ(evs_host::RunOutput(jResult, evs_host::Store()).readGrowth(&llOffset), "");
    EXPECT_EQ(llOffset, 0);
}

}  // namespace

namespace {

// Lines and pieces as a splitter with a cap of 4 passes them on, each piece
// marked "+" when its line goes on; whatever the text is cut into on arrival.
std::vector<std::string> splitAt4(const std::string& strText, size_t nArrival)
{
    evs_host::LineSplitter splitter(4);
    std::vector<std::string> vecOut;
    const evs_host::LineSplitter::Fn fn = [&](const std::string& strPiece, bool blEndsLine) {
        vecOut.push_back(strPiece + (blEndsLine ? "" : "+"));
    };
    for (size_t i = 0; i < strText.size(); i += nArrival) {
        splitter.feed(strText.data() + i, std::min(nArrival, strText.size() - i), fn);
    }
    splitter.finish(fn);
    return vecOut;
}

TEST(LineSplitter, LongLinesComeInPiecesOfTheCapAndNothingIsLost)
{
    const struct {
        std::string strText;
        std::vector<std::string> vecWant;
    } kCases[] = {
        {"a\nbc\n", {"a", "bc"}},
        {"\n\n", {"", ""}},
        {"abcd\n", {"abcd"}},
        {"abcdefgh\n", {"abcd+", "efgh"}},
        {"abc\n", {"abc"}},
        {"abcdefghij\nk", {"abcd+", "efgh+", "ij", "k"}},
        {"xyz", {"xyz"}},
        {"", {}},
    };
    for (const auto& c : kCases) {
        for (size_t nArrival : {1, 3, 64}) {
            EXPECT_EQ(splitAt4(c.strText, nArrival), c.vecWant) << c.strText << " arriving by " << nArrival;
        }
    }
}

}  // namespace

// The duration a host shows: the monotonic duration_ms when the result has
// it (rounded to seconds), else stop minus start; never negative (a stop
// recorded before its start by a clock stepped back, by an older engine).
TEST(HostDurations, DurationMsFirstThenTheTimes)
{
    struct Case {
        const char* szResult;
        long long llSeconds;
    };
    const Case cases[] = {
        {R"({"start_time":100,"stop_time":100,"duration_ms":3600400})", 3600},
        {R"({"start_time":100,"stop_time":3700,"duration_ms":1500})", 2},
        {R"({"start_time":100,"stop_time":3700,"duration_ms":0})", 0},
        {R"({"start_time":100,"stop_time":107})", 7},
        {R"({"start_time":3700,"stop_time":100})", 0},
        {R"({"start_time":100,"stop_time":107,"duration_ms":"x"})", 7},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evs_host::runSeconds(evstest::parseJson(c.szResult)), c.llSeconds) << c.szResult;
    }
    // The result list reads the column.
    EXPECT_EQ(evs_host::runSeconds(100, 3700, 2400), 2);
    EXPECT_EQ(evs_host::runSeconds(100, 107, -1), 7);
}

// The lines of a pipe as readLines passes them on: whole lines without their
// end, a line split over reads joined, the text after the last end passed on
// when the pipe closes, a line beyond the bound passed on in pieces of the
// bound: nothing is dropped and nothing held grows past the bound.
TEST(ReadLines, PassesWholeLinesAndLongOnesInPiecesOfTheBound)
{
    struct Case {
        const char* szName;
        std::vector<std::string> vecWrites;
        size_t cbMax;
        std::vector<std::string> vecLines;
    };
    const std::string strLong(100, 'x');
    const std::vector<Case> cases = {
        {"lines in one write", {"a\nbb\n\nccc\n"}, 0, {"a", "bb", "", "ccc"}},
        {"a line split over writes", {"ab", "c\nd", "e\n"}, 0, {"abc", "de"}},
        {"no end after the last line", {"a\nrest"}, 0, {"a", "rest"}},
        {"an overlong line then a short one",
         {strLong, "(1) fake:1 tail\nshort\n"},
         64,
         {std::string(64, 'x'), std::string(36, 'x') + "(1) fake:1 tail", "short"}},
        {"an overlong line in one write",
         {"ok\n" + strLong + "\nnext\n"},
         64,
         {"ok", std::string(64, 'x'), std::string(36, 'x'), "next"}},
        {"unbounded keeps a long line", {strLong, strLong + "\n"}, 0, {strLong + strLong}},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(0, pipe(fds)) << c.szName;
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(fds[0]);
            for (const std::string& strWrite : c.vecWrites) {
                if (write(fds[1], strWrite.data(), strWrite.size()) != static_cast<ssize_t>(strWrite.size())) {
                    _exit(1);
                }
            }
            _exit(0);
        }
        close(fds[1]);
        std::vector<std::string> vecGot;
        evs_host::readLines(fds[0], [&](const std::string& strLine) { vecGot.push_back(strLine); }, c.cbMax);
        close(fds[0]);
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        EXPECT_EQ(c.vecLines, vecGot) << c.szName;
    }
}

namespace {

// The library's lines by their pid; whatever else arrives on the same pipe
// (a run's output) is no line of the library.
TEST(LibraryLines, ALineOfTheLibraryNamesItsPid)
{
    const struct {
        const char* szLine;
        long long llPid;
    } cases[] = {
        {"(1234) dispatch.cpp:88 Failed [x] cannot start", 1234},
        {"(7) a:1", 7},
        {"(1234) no unit and line", -1},
        {"() dispatch.cpp:88 message", -1},
        {"(12a4) dispatch.cpp:88 message", -1},
        {"(1234)dispatch.cpp:88 message", -1},
        {" (1234) dispatch.cpp:88 message", -1},
        {"(12345678901234567890123) dispatch.cpp:88 message", -1},
        {"built: ok", -1},
        {"", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(evs_host::libraryLinePid(c.szLine), c.llPid) << c.szLine;
    }
}

}  // namespace
