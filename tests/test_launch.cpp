// Admission and launch: the running rule, the result record of a new run,
// the running mark, and admission by two engines in two processes at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "support/sandbox.h"
#include "vorn/vlibc.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;

namespace {

// A process that lives until the test ends it.
class LiveProcess {
public:
    LiveProcess()
    {
        // The child replaces itself with sleep, so the pid held here belongs to a plain process
        // with no other effect. The 60 seconds bound how long it stays behind if the test process
        // dies without running the destructor.
        m_pid = fork();
        if (m_pid == 0) {
            execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit leaves without running the exit handlers or
            // flushing the stdio buffers copied from the test process.
            _exit(127);
        }
    }
    ~LiveProcess()
    {
        // SIGKILL cannot be caught or ignored, so the waitpid that follows does not hang. Reaping
        // matters beyond tidiness: tests here use waitpid(-1) to prove that nothing was forked,
        // and a leftover child would spoil that answer.
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// The id of a process that cannot be alive: one above the largest the
// kernel hands out (the id of a reaped child may be taken again at once
// while many processes start around the test).
pid_t deadPid()
{
    // Stays 0 when the file cannot be read, which the expectation below reports.
    long lMax = 0;
    std::ifstream("/proc/sys/kernel/pid_max") >> lMax;
    EXPECT_GT(lMax, 0);
    return static_cast<pid_t>(lMax + 1);
}

// Polls instead of calling waitpid because the pids may belong to children of another process. It
// gives up silently after 200 rounds of 50 ms, about 10 seconds, so a caller must not take its
// return as proof that the processes ended.
void waitUntilEnded(const std::vector<int>& pids)
{
    for (int i = 0; i < 200; ++i) {
        bool blAny = false;
        for (int pid : pids) {
            // Only an answer of 1 counts as alive. Once one live pid is found, the rest are not
            // probed in that round.
            blAny = blAny || VLIBCProcAlive(pid) == 1;
        }
        if (!blAny) {
            return;
        }
        usleep(50000);
    }
}

// Fixture for the launch tests: a fresh sandbox with an open store, one event and an empty
// configuration that tests hand to runTask, and a helper that runs code in several processes
// against the same database.
class Launch : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        jEvent = parseJson(R"({"event_fire_time":1700000000,"trigger_event":"ev","run_time_env":{"k":"v"}})");
    }
    // Runs fn in n processes released at the same moment; each opens its own
    // store on the same database file. Answers each process's text.
    std::vector<std::string> inProcesses(int n, const std::function<std::string(int, VornJsonDbApi*, VornJsonDbApi*,
                                                                                sqlite3*)>& fn)
    {
        const std::vector<int> statuses =
            runInProcesses(n, [&](int i, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
                // The callback runs in another process, so its string cannot come back through
                // memory. It goes through a file named by the process index, and the exit status 0
                // only says that the callback returned.
                std::string out = fn(i, pMyApi, pMyResult, pMyDb);
                evstest::writeFile(root + "/proc." + std::to_string(i), out);
                return 0;
            });
        std::vector<std::string> outs;
        for (int i = 0; i < n; ++i) {
            // An EXPECT, since the ASSERT macros need a function returning void. The vector
            // returned has n entries, in process order.
            EXPECT_EQ(statuses[static_cast<size_t>(i)], 0);
            outs.push_back(readFile(root + "/proc." + std::to_string(i)));
        }
        return outs;
    }
    Json::Value jEvent;
    // Has no output_path, so runs launched with it get no run_dir in their result.
    Json::Value jConfig0 = Json::Value(Json::objectValue);
};

}  // namespace

// Walks a table of stored states through checkRunTheSameTime. The expected answers are 0 for
// admitted, -2 for busy and -1 for a status or running value of the wrong kind. Pruning is checked
// apart from the answer: a list of one dead and one live pid shrinks to the live one whether the
// task is refused or, with the flag true, admitted.
TEST_F(Launch, AdmissionRule)
{
    LiveProcess live;
    const std::string strLive = std::to_string(live.pid());
    const std::string strDead = std::to_string(deadPid());
    struct Case {
        std::string status;  // stored status, "" for none
        bool blSameTime;
        int iExpected;
        // Also empty for the malformed cases, where the stored status has to stay as it was.
        std::string storedRunning;  // stored status afterwards ("" : no status stored)
        bool blBusyLine;
    };
    const Case cases[] = {
        {"", false, 0, "", false},
        {R"({"running":[)" + strDead + "," + strLive + "]}", false, -2, "[" + strLive + "]", true},
        {R"({"running":[)" + strDead + "," + strLive + "]}", true, 0, "[" + strLive + "]", false},
        {R"({"running":[)" + strLive + "]}", false, -2, "[" + strLive + "]", true},
        {R"({"running":[-5]})", false, 0, "[]", false},
        {R"({"other":1})", false, 0, "", false},
        {R"([1,2])", false, 0, "", false},
        {R"({"running":5})", false, -1, "", false},
        {R"("busy")", false, -1, "", false},
    };
    for (const Case& c : cases) {
        Json::Value jFilter = parseJson(R"({"task_name":"T"})");
        // Removes the document of the previous case, so that storeTask starts from no task named
        // T.
        pApi->recDelete(jFilter, false);
        Json::Value jTask = task("T");
        jTask["run_the_same_time"] = c.blSameTime;
        if (!c.status.empty()) {
            jTask["status"] = parseJson(c.status);
        }
        // Two documents from here on: jTask keeps the odd status and goes to the check, while
        // jStore is what the store receives.
        Json::Value jStore = jTask;
        if (jStore["status"].isString() || jStore["status"].isArray()) {
            jStore.removeMember("status");  // the status column holds objects
        }
        storeTask(jStore);
        // Starts after the storing, so the captured log holds the output of the check alone.
        StdoutCapture capture;
        int iRet = checkRunTheSameTime(jTask, pApi);
        std::string log = capture.take();
        EXPECT_EQ(iRet, c.iExpected) << c.status << log;
        Json::Value jStored = storedTask("T");
        if (c.storedRunning.empty() || c.iExpected == -1) {
            // Reading a missing member with [] yields null, and the default given to get is null
            // too. A task stored without a status therefore compares equal as null on both sides.
            EXPECT_EQ(jStored["status"], jStore.get("status", Json::Value())) << c.status;
        } else {
            EXPECT_EQ(jStored["status"]["running"], parseJson(c.storedRunning)) << c.status;
        }
        // Compares two booleans, so the busy line must appear in the cases marked for it and be
        // absent from the others. The pid in the text is the live one, not the dead one listed
        // before it.
        EXPECT_EQ(log.find("cannot run now, same task running pid=" + strLive) != std::string::npos, c.blBusyLine)
            << c.status << log;
        // The task is dumped to the log exactly when the answer is -1.
        EXPECT_EQ(log.find("jTask={") != std::string::npos, c.iExpected == -1) << log;
        if (c.status == R"({"running":[-5]})") {
            EXPECT_NE(log.find(" 0 > pid\n"), std::string::npos) << log;
        }
    }
}

TEST_F(Launch, SameTimeFlagMustBeABoolean)
{
    // Three ways to miss a boolean: no flag, the number 1 and a text. The number shows that a
    // value that would convert to true is still refused.
    Json::Value jMissing = task("T");
    jMissing.removeMember("run_the_same_time");
    Json::Value jNumber = task("T");
    jNumber["run_the_same_time"] = 1;
    Json::Value jText = task("T");
    jText["run_the_same_time"] = "no";
    // Stored as it should be: the copy's flag is what is checked.
    storeTask(task("T"));
    for (Json::Value* pTask : {&jMissing, &jNumber, &jText}) {
        Json::Value jResult(Json::objectValue);
        StdoutCapture capture;
        EXPECT_EQ(runTask(*pTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), -1);
        EXPECT_NE(capture.take().find("Failed [-1 == (ret = checkRunTheSameTime(jTask, pApi))]"), std::string::npos);
    }
    // With no children at all waitpid answers -1. A child still running would give 0, and one
    // already ended would give its pid.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing forked
}

TEST_F(Launch, StartRecordsTheRunAndMarksTheTask)
{
    storeTask(task("Backup"));
    Json::Value jTask = storedTask("Backup");
    Json::Value jResult(Json::objectValue);
    int pid = runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult);
    ASSERT_GT(pid, 0);
    // The run has ended here, but nobody has recorded its end. That is why the checks below still
    // find the pid in the running list, a stop time of 0 and empty exit information.
    ASSERT_EQ(waitpid(pid, nullptr, 0), pid);

    Json::Value jStored = storedTask("Backup");
    EXPECT_EQ(jStored["status"], parseJson("{\"running\":[" + std::to_string(pid) + "]}"));
    EXPECT_EQ(jStored["last_stop_time"], 0);
    EXPECT_EQ(jStored["last_exit_info"], Json::Value(Json::objectValue));
    Json::Value jResults = results("Backup");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0], jResult);
    EXPECT_EQ(jResult["pid"], pid);
    EXPECT_EQ(jResult["event_fire_time"], 1700000000);
    EXPECT_EQ(jResult["trigger_event"], "ev");
    EXPECT_EQ(jResult["run_time_env"], parseJson(R"({"k":"v"})"));
    EXPECT_EQ(jResult["exit_info"], Json::Value(Json::objectValue));
    EXPECT_EQ(jResult["extra"], Json::Value(Json::objectValue));
    EXPECT_EQ(jResult["start_time"], jStored["last_start_time"]);
    EXPECT_TRUE(jResult.isMember("result_id"));
    EXPECT_TRUE(jTask.isMember("strExitCode_tmp"));
    // Working keys never reach the store.
    EXPECT_FALSE(jStored.isMember("strExitCode_tmp"));
}

// The launch keeps its result as the store holds it, whatever the event
// carries and wherever the run's files lie: what is later written back and
// mailed is the stored record.
TEST_F(Launch, TheLaunchsResultIsItsStoredRecord)
{
    // The last case writes its output below this share; the first three run without an output
    // path.
    addShare("logs", root + "/shares/logs");
    Json::Value jOnShare = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    const std::pair<const char*, Json::Value> kCases[] = {
        {R"({"event_fire_time":1700000000,"trigger_event":"ev","run_time_env":{"k":[1,2.5,"x"]}})", jConfig0},
        {R"({"trigger_event":"ev","run_time_env":"text"})", jConfig0},
        {R"({"event_fire_time":null,"trigger_event":null,"run_time_env":null})", jConfig0},
        {R"({"event_fire_time":1700000001,"trigger_event":"ev"})", jOnShare},
    };
    int i = 0;
    for (const auto& c : kCases) {
        // A name of its own for each case, Run1 to Run4, so that results(name) finds one record
        // and not those of earlier cases.
        const std::string name = "Run" + std::to_string(++i);
        storeTask(task(name));
        Json::Value jTask = storedTask(name);
        Json::Value jThisEvent = parseJson(c.first);
        Json::Value jConfig = c.second;
        Json::Value jResult(Json::objectValue);
        const int pid = runTask(jTask, jThisEvent, pApi, pApiResult, pDb, jConfig, jResult);
        ASSERT_GT(pid, 0) << c.first;
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        const Json::Value jResults = results(name);
        ASSERT_EQ(jResults.size(), 1u) << c.first;
        // Compares whole documents. Json values of different types are unequal, so a number or
        // null that the store hands back as another type would fail here even if it prints alike.
        EXPECT_EQ(jResults[0], jResult) << c.first;
        EXPECT_EQ(jResult.isMember("run_dir"), c.second.isMember("output_path")) << c.first;
    }
}

TEST_F(Launch, BusyTaskIsRefusedWithoutAResult)
{
    LiveProcess live;
    Json::Value jTask = task("Busy");
    // Indexing a missing member creates it, so this builds the status object and its list in one
    // step.
    jTask["status"]["running"].append(live.pid());
    storeTask(jTask);
    Json::Value jResult(Json::objectValue);
    // Switched on for this one launch and off again right after, since the flag outlives the test.
    blDebugOutput = true;
    StdoutCapture capture;
    // runTask answers 0 for a busy task, where checkRunTheSameTime answers -2. Callers can thus
    // tell a refusal from a failure, which is -1.
    EXPECT_EQ(runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), 0);
    blDebugOutput = false;
    EXPECT_NE(capture.take().find("task=Busy is running, should run the same"), std::string::npos);
    EXPECT_EQ(results("Busy").size(), 0u);
}

TEST_F(Launch, PruningStoresOnlyTheRunningList)
{
    // The stored run state is newer than the document handed in: another
    // engine recorded a run's end meanwhile.
    LiveProcess live;
    Json::Value jStoredTask = task("Pruned");
    jStoredTask["status"]["running"] = parseJson("[" + std::to_string(deadPid()) + "," +
                                                 std::to_string(live.pid()) + "]");
    jStoredTask["last_start_time"] = 200;
    jStoredTask["last_stop_time"] = 300;
    jStoredTask["last_exit_info"] = parseJson(R"({"exit_type":"normal","exit_code":7})");
    storeTask(jStoredTask);
    Json::Value jTask = jStoredTask;
    // The handed-in copy now says 100, 0 and an empty object where the store says 200, 300 and
    // exit code 7. Writing the whole document back while pruning would bring the old values into
    // the store, and the loop at the end would catch it.
    jTask["last_start_time"] = 100;
    jTask["last_stop_time"] = 0;
    jTask["last_exit_info"] = Json::Value(Json::objectValue);
    Json::Value jResult(Json::objectValue);
    StdoutCapture capture;
    EXPECT_EQ(runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), 0);  // busy
    Json::Value jStored = storedTask("Pruned");
    EXPECT_EQ(jStored["status"], parseJson("{\"running\":[" + std::to_string(live.pid()) + "]}"));
    for (const char* szMember : {"last_start_time", "last_stop_time", "last_exit_info"}) {
        EXPECT_EQ(jStored[szMember], jStoredTask[szMember]) << szMember;
    }
}

TEST_F(Launch, TaskWithoutANameIsReportedAsSuchAndLeftAlone)
{
    Json::Value jTask = task("Nameless");
    jTask["status"]["running"] = Json::Value(Json::arrayValue);
    jTask.removeMember("task_name");
    // Looking up the missing name with [] would add a null member to the document. Comparing with
    // this copy afterwards shows that the check leaves no such trace.
    const Json::Value jBefore = jTask;
    Json::Value jResult(Json::objectValue);
    StdoutCapture capture;
    EXPECT_EQ(runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jTask.isMember(\"task_name\")]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed [!jTask[\"task_name\"].isString()]"), std::string::npos) << log;
    EXPECT_EQ(jTask, jBefore);
    EXPECT_FALSE(jResult.isMember("task_name"));
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // nothing forked
}

TEST_F(Launch, StaleDocumentStillSeesTheStoredRunningList)
{
    // The document was read before another engine started the task.
    LiveProcess live;
    storeTask(task("Stale"));
    Json::Value jStale = storedTask("Stale");
    Json::Value jFilter = parseJson(R"({"task_name":"Stale"})");
    // Holds the status alone and updates the store behind the back of jStale, which still has no
    // running pid.
    Json::Value jUpdate;
    jUpdate["status"]["running"].append(live.pid());
    ASSERT_GE(pApi->recUpdateByFilter(jFilter, jUpdate), 0);
    Json::Value jResult(Json::objectValue);
    StdoutCapture capture;
    // The answer 0 can only come from the stored list, as the document handed in names no running
    // process.
    EXPECT_EQ(runTask(jStale, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), 0);
}

TEST_F(Launch, FailedLaunchLeavesNoResult)
{
    Json::Value jTask = task("Py");
    // An operation type for which forkRunCmd yields no pid. By then the task has passed admission,
    // so the checks below show that neither a result record nor a running mark stays behind.
    jTask["operation_type"] = "python";
    storeTask(jTask);
    Json::Value jResult(Json::objectValue);
    StdoutCapture capture;
    EXPECT_EQ(runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig0, jResult), -1);
    EXPECT_NE(capture.take().find("Failed [0 >= (pid = forkRunCmd(jTask, jConfig, jResult))]"), std::string::npos);
    EXPECT_EQ(results("Py").size(), 0u);
    EXPECT_FALSE(storedTask("Py").isMember("status"));
}

TEST_F(Launch, RunsInOneSecondGetTheirOwnRunDirectories)
{
    addShare("logs", root + "/shares/logs");
    Json::Value jConfig = parseJson(R"({"type":"evornscheduler","output_path":"logs"})");
    // The script prints the pid of its own shell, which makes the output of the three runs differ.
    Json::Value jTask = task("Twice", "ev", "", "echo $$\n");
    jTask["run_the_same_time"] = true;
    storeTask(jTask);
    std::vector<Json::Value> launched;
    const int64_t llBefore = time(nullptr);
    for (int i = 0; i < 3; ++i) {
        Json::Value jCurr = storedTask("Twice");
        Json::Value jResult(Json::objectValue);
        int pid = runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult);
        ASSERT_GT(pid, 0);
        ASSERT_EQ(waitpid(pid, nullptr, 0), pid);
        launched.push_back(jResult);
    }
    const int64_t llAfter = time(nullptr);
    std::set<std::string> outputs;
    std::set<std::string> dirs;
    for (const Json::Value& jLaunched : launched) {
        // The start is the second of the launch, never one moved on.
        EXPECT_GE(jLaunched["start_time"].asInt64(), llBefore);
        EXPECT_LE(jLaunched["start_time"].asInt64(), llAfter);
        // What a reader finds by the stored record.
        const Json::Value jStored = results("Twice")[static_cast<Json::ArrayIndex>(dirs.size())];
        EXPECT_EQ(jStored["run_dir"], jLaunched["run_dir"]);
        dirs.insert(jStored["run_dir"].asString());
        outputs.insert(readFile(root + "/shares/logs/Twice/" + jStored["run_dir"].asString() + "/output.log"));
    }
    EXPECT_EQ(dirs.size(), 3u);
    // Two runs sharing a directory would leave fewer than three different texts. The next check
    // rules out an empty one counting as the third.
    EXPECT_EQ(outputs.size(), 3u);
    EXPECT_EQ(outputs.count(""), 0u);
}

TEST_F(Launch, TwoProcessesAdmitATaskThatMayNotRunTwiceOnce)
{
    // The two seconds keep the first run alive while the other process asks for admission.
    storeTask(task("Once", "ev", "", "sleep 2\n"));
    Json::Value jEventCopy = jEvent;
    auto outs = inProcesses(2, [&](int, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
        Json::Value jFilter = parseJson(R"({"task_name":"Once"})");
        Json::Value jTask;
        pMyApi->recGetOne(jFilter, jTask);  // both read before either admits
        // Gives the other process time to finish its own read, so that both go into runTask with a
        // document showing no run.
        usleep(100000);
        Json::Value jResult(Json::objectValue);
        Json::Value jConfig(Json::objectValue);
        return std::to_string(runTask(jTask, jEventCopy, pMyApi, pMyResult, pMyDb, jConfig, jResult));
    });
    int started = 0, refused = 0, pid = 0;
    for (const std::string& out : outs) {
        // The text is the return value of runTask. A failure, -1, counts as neither started nor
        // refused and so breaks the expectations below.
        int iRet = std::stoi(out);
        started += iRet > 0;
        refused += iRet == 0;
        pid = iRet > 0 ? iRet : pid;
    }
    EXPECT_EQ(started, 1);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(storedTask("Once")["status"]["running"], parseJson("[" + std::to_string(pid) + "]"));
    EXPECT_EQ(results("Once").size(), 1u);
    // The run is not a child of this process and may outlast the one that started it, so its end
    // is awaited before the sandbox goes away.
    waitUntilEnded({pid});
}

TEST_F(Launch, TwoProcessesNeverLoseEachOthersPids)
{
    // Every run lives until both processes have read the stored list: a run
    // ending sooner would be pruned by the next admission, however slow the
    // launches (a sanitized build under load).
    Json::Value jTask = task("Many", "ev", "", "while [ ! -e '" + root + "/read.0' ] || [ ! -e '" + root +
                                                   "/read.1' ]; do sleep 0.05; done\n");
    jTask["run_the_same_time"] = true;
    storeTask(jTask);
    Json::Value jEventCopy = jEvent;
    const int kRuns = 12;
    auto outs = inProcesses(2, [&](int i, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
        std::vector<std::pair<Json::Value, Json::Value>> runs;
        Json::Value jFilter = parseJson(R"({"task_name":"Many"})");
        Json::Value jConfig(Json::objectValue);
        // This i hides the process index of the lambda inside the loop. The file names after the
        // loop use the process index again.
        for (int i = 0; i < kRuns; ++i) {
            Json::Value jCurr;
            pMyApi->recGetOne(jFilter, jCurr);
            Json::Value jResult(Json::objectValue);
            if (runTask(jCurr, jEventCopy, pMyApi, pMyResult, pMyDb, jConfig, jResult) <= 0) {
                return std::string("launch failed");
            }
            // Keeps the task document together with its result, as both are needed later to record
            // the end of this run.
            runs.emplace_back(jCurr, jResult);
            usleep(3000);  // lets the other process's admissions fall in between
        }
        // Every append of both processes is stored while all runs live.
        evstest::writeFile(root + "/appended." + std::to_string(i), "");
        // First meeting point: neither process reads the list before both have stored their 12
        // pids. Reading earlier could give a count below 24 without any pid being lost.
        while (!exists(root + "/appended.0") || !exists(root + "/appended.1")) {
            usleep(10000);
        }
        Json::Value jStored;
        pMyApi->recGetOne(jFilter, jStored);
        std::string out = "ok " + std::to_string(jStored["status"]["running"].size());
        // Second meeting point, written only after the count is taken. The scripts loop until both
        // read files exist, so no run can end before both counts are done.
        evstest::writeFile(root + "/read." + std::to_string(i), "");
        for (auto& run : runs) {
            // Only the process that launched a run can reap it, so each one handles its own 12.
            // The status is dropped here; the update call gets the task and result documents to
            // work from.
            waitpid(run.second["pid"].asInt(), nullptr, 0);
            if (updateTaskResultByExitStatus(run.first, pMyApi, pMyResult, pMyDb, run.second) != 0) {
                return std::string("update failed");
            }
            usleep(3000);
        }
        return out;
    });
    // 2 * 12 = 24, and both processes must have counted it. A lower number would mean that one
    // process wrote its list over a pid the other had just added.
    const std::string strAll = "ok " + std::to_string(2 * kRuns);
    EXPECT_EQ(outs, (std::vector<std::string>{strAll, strAll}));
    // Both processes took their pids out while the other did the same. An update made from an
    // outdated list would bring back a removed pid and leave the list non-empty.
    EXPECT_EQ(storedTask("Many")["status"], parseJson(R"({"running":[]})"));
    Json::Value jResults = results("Many");
    ASSERT_EQ(jResults.size(), 2u * kRuns);
    for (const Json::Value& jResult : jResults) {
        EXPECT_EQ(jResult["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    }
}
