// Retention: after a recorded run the task's results beyond keep_results or
// older than keep_days go with their run directories, and nothing else does:
// not other tasks' results, not a live run's, not a directory the library
// did not make or that holds files it did not make.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>
#include <set>

#include "engine/retention.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::parseJson;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

class Retention : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        addShare("logs", root + "/shares/logs");
        base = root + "/shares/logs/tasks";
    }
    void settings(const std::string& extra)
    {
        Json::Value jSettings = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks")" + extra + "}");
        ASSERT_EQ(configSet(jSettings), 0);
    }
    // The settings section of a share without bounds, as stored.
    Json::Value storedSection()
    {
        settings("");
        Json::Value jConfig;
        Json::Value jFilter = parseJson(R"({"type":"evornscheduler"})");
        EXPECT_GE(configGet(jFilter, jConfig), 0);
        return jConfig;
    }
    std::string runDir(const std::string& name, long long start) const
    {
        return base + "/" + name + "/" + std::to_string(start);
    }
    // A past run as the library leaves it: a completed result and its run
    // directory (root's, 0755) with the script and its output.
    void pastRun(const std::string& name, long long start, bool completed = true)
    {
        Json::Value jIn(Json::objectValue);
        jIn["task_name"] = name;
        jIn["start_time"] = Json::Int64(start);
        jIn["exit_info"] = parseJson(R"({"exit_type":"normal","exit_code":0})");
        // A live run: this process stands for it.
        jIn["pid"] = completed ? 4242 : static_cast<int>(getpid());
        if (completed) {
            jIn["stop_time"] = Json::Int64(start + 1);
        }
        Json::Value jOut;
        ASSERT_GE(pApiResult->recCreate(jIn, jOut), 0);
        ASSERT_EQ(evstest::sh("mkdir -p -m 0755 '" + base + "' '" + base + "/" + name + "' '" + runDir(name, start) +
                              "'"),
                  0);
        writeFile(runDir(name, start) + "/script.log", "true\n", 0755);
        writeFile(runDir(name, start) + "/output.log", "");
    }
    std::vector<long long> startTimes(const std::string& name) const
    {
        std::vector<long long> out;
        for (const Json::Value& jResult : results(name)) {
            out.push_back(jResult["start_time"].asInt64());
        }
        return out;
    }
    std::string base;
};

}  // namespace

// After a real run: the bounds of the settings apply to that task alone.
TEST_F(Retention, RecordedRunPrunesItsTaskBeyondTheBounds)
{
    const long long now = time(nullptr);
    const long long day = 86400;
    struct Case {
        const char* name;
        const char* settings;
        std::vector<long long> past;
        std::vector<long long> kept;  // of the past runs
    } cases[] = {
        {"ByCount", R"(,"keep_results":2)", {1000, 1001, 1002}, {1002}},
        {"ByAge", R"(,"keep_days":7)", {now - 10 * day, now - 8 * day, now - 3 * day}, {now - 3 * day}},
        {"Both", R"(,"keep_results":3,"keep_days":7)", {now - 9 * day, now - 3 * day, now - 2 * day, now - day},
         {now - 2 * day, now - day}},
        {"Unbounded", "", {1000, 1001}, {1000, 1001}},
        // Ages beyond any history (what one may write for "for ever")
        // remove nothing, however far they lie beyond it.
        {"AgeBeyondAnyHistory", R"(,"keep_days":200000000000000)", {1000, now - 10 * day}, {1000, now - 10 * day}},
        {"LargestAge", R"(,"keep_days":9223372036854775807)", {1000, now - 10 * day}, {1000, now - 10 * day}},
    };
    for (const Case& c : cases) {
        settings(c.settings);
        storeTask(task(c.name));
        for (long long start : c.past) {
            pastRun(c.name, start);
        }
        // Neither another task's results nor a live run's are touched.
        pastRun(std::string(c.name) + "Other", 1000);
        pastRun(c.name, 500, false);

        Json::Value jTask = storedTask(c.name);
        StdoutCapture capture;
        ASSERT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0) << c.name;
        const std::string log = capture.take();

        std::vector<long long> expected = c.kept;
        expected.push_back(500);
        std::vector<long long> got = startTimes(c.name);
        ASSERT_EQ(got.size(), expected.size() + 1) << c.name << "\n" << log;
        const long long latest = got.back();
        got.pop_back();
        EXPECT_EQ(got, expected) << c.name;
        for (long long start : c.past) {
            const bool kept = std::find(c.kept.begin(), c.kept.end(), start) != c.kept.end();
            EXPECT_EQ(exists(runDir(c.name, start)), kept) << c.name << " " << start;
        }
        EXPECT_TRUE(exists(runDir(c.name, latest) + "/output.log")) << c.name;
        EXPECT_TRUE(exists(runDir(c.name, 500))) << c.name;
        EXPECT_EQ(results(std::string(c.name) + "Other").size(), 1u) << c.name;
        EXPECT_TRUE(exists(runDir(std::string(c.name) + "Other", 1000))) << c.name;
    }
}

// The removal walks only directories the library made: a run directory is
// removed whole (what the owner's script left in it too, links as entries);
// below a directory others can write, or with a link in a run directory's
// place, the result is kept with a problem line and the link's target is
// untouched; a dry run removes nothing.
TEST_F(Retention, OnlyWhatTheLibraryMadeIsRemoved)
{
    const Json::Value jConfig = storedSection();
    for (long long start : {1000, 1001, 1002, 1003, 1004}) {
        pastRun("Mixed", start);
    }
    // Left by the owner's script: a file, a directory, and a link to a file
    // of root's that must survive.
    const std::string precious = root + "/precious.txt";
    writeFile(precious, "root's\n");
    ASSERT_EQ(evstest::sh("mkdir '" + runDir("Mixed", 1001) + "/sub' && echo x > '" + runDir("Mixed", 1001) +
                          "/sub/left' && ln -s '" + precious + "' '" + runDir("Mixed", 1001) + "/link'"),
              0);
    // A link where a run directory should be: its target stays whole.
    const std::string outside = root + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/keep.txt", "precious\n");
    ASSERT_EQ(evstest::sh("rm -rf '" + runDir("Mixed", 1002) + "' && ln -s '" + outside + "' '" +
                          runDir("Mixed", 1002) + "'"),
              0);
    pastRun("Open", 1000);
    pastRun("Open", 1001);
    ASSERT_EQ(chmod((base + "/Open").c_str(), 0777), 0);

    evs::PruneBounds bounds;
    bounds.llKeepResults = 1;
    evs::PruneReport dry;
    EXPECT_EQ(evs::pruneResults(pApiResult, pDb, jConfig, "", bounds, time(nullptr), true, dry), 5);
    EXPECT_EQ(dry.vecPruned.size(), 5u);
    EXPECT_EQ(startTimes("Mixed").size(), 5u);
    EXPECT_TRUE(exists(runDir("Mixed", 1000)));

    evs::PruneReport report;
    EXPECT_EQ(evs::pruneResults(pApiResult, pDb, jConfig, "", bounds, time(nullptr), false, report), 3);
    EXPECT_EQ(startTimes("Mixed"), (std::vector<long long>{1002, 1004}));
    EXPECT_EQ(startTimes("Open"), (std::vector<long long>{1000, 1001}));
    for (long long start : {1000, 1001, 1003}) {
        EXPECT_FALSE(exists(runDir("Mixed", start))) << start;
    }
    EXPECT_TRUE(exists(runDir("Mixed", 1004) + "/script.log"));
    EXPECT_EQ(evstest::readFile(precious), "root's\n");
    EXPECT_TRUE(exists(outside + "/keep.txt"));
    EXPECT_TRUE(exists(runDir("Open", 1000) + "/script.log"));
    ASSERT_EQ(report.vecProblems.size(), 2u);
    EXPECT_NE(report.vecProblems[0].find(runDir("Mixed", 1002) + ": not a directory"), std::string::npos)
        << report.vecProblems[0];
    EXPECT_NE(report.vecProblems[1].find("result_id="), std::string::npos) << report.vecProblems[1];
    EXPECT_NE(report.vecProblems[1].find("Open"), std::string::npos) << report.vecProblems[1];

    // Runs kept in the fallback location have no directory: records only.
    Json::Value jFallback = parseJson(R"({"type":"evornscheduler"})");
    evs::PruneReport plain;
    bounds.llKeepResults = 1;
    EXPECT_EQ(evs::pruneResults(pApiResult, pDb, jFallback, "Mixed", bounds, time(nullptr), false, plain), 1);
    EXPECT_EQ(plain.vecPruned[0].strRunDir, "");
    EXPECT_EQ(startTimes("Mixed"), (std::vector<long long>{1004}));
    EXPECT_TRUE(exists(outside + "/keep.txt"));
}

// Another connection holds the write lock past the store's wait: the prune
// meets it once, at the begin of its first batch, and stops there with a
// line saying so; it deletes nothing outside a transaction of its own and
// does not wait again for each result. Once the lock is free, the same
// prune removes them.
TEST_F(Retention, WriteLockHeldPastTheWaitIsMetOnce)
{
    const Json::Value jConfig = storedSection();
    for (long long start : {1000, 1001, 1002, 1003, 1004}) {
        pastRun("Held", start);
    }
    evs::PruneBounds bounds;
    bounds.llKeepResults = 1;
    {
        evstest::LockHolder lock(path(EVORN_SCHEDULER_DB_PATH), evstest::LockPlan());
        ASSERT_TRUE(lock.locked());
        // Each wait for the lock, given up at once as the store's would be
        // after its time.
        int iWaits = 0;
        sqlite3_busy_handler(
            pDb,
            [](void* pWaits, int iTry) {
                if (iTry == 0) {
                    ++*static_cast<int*>(pWaits);
                }
                return 0;
            },
            &iWaits);
        evs::PruneReport report;
        EXPECT_EQ(evs::pruneResults(pApiResult, pDb, jConfig, "Held", bounds, time(nullptr), false, report), 0);
        sqlite3_busy_timeout(pDb, 15000);
        EXPECT_EQ(iWaits, 1);
        EXPECT_TRUE(report.vecPruned.empty());
        ASSERT_EQ(report.vecProblems.size(), 1u);
        EXPECT_NE(report.vecProblems[0].find("database is locked"), std::string::npos) << report.vecProblems[0];
        EXPECT_EQ(startTimes("Held").size(), 5u);
    }
    evs::PruneReport report;
    EXPECT_EQ(evs::pruneResults(pApiResult, pDb, jConfig, "Held", bounds, time(nullptr), false, report), 4);
    EXPECT_EQ(startTimes("Held"), (std::vector<long long>{1004}));
    EXPECT_TRUE(report.vecProblems.empty());
}

// Runs of one task in one second: each result takes the run directory its
// run_dir names, and only that; a run_dir that names no run directory keeps
// its result and touches nothing.
TEST_F(Retention, RunsOfOneSecondGoWithTheirOwnDirectories)
{
    const std::string strTask = base + "/Same/";
    const char* const dirs[] = {"../Other", "1000", "1000.1", "1000.2"};
    ASSERT_EQ(evstest::sh("mkdir -p -m 0755 '" + strTask + "1000' '" + strTask + "1000.1' '" + strTask +
                          "1000.2' '" + base + "/Other'"),
              0);
    for (const char* szDir : dirs) {
        Json::Value jIn = parseJson(R"({"task_name":"Same","start_time":1000,"stop_time":1001,"pid":4242,
                                        "exit_info":{"exit_type":"normal","exit_code":0}})");
        jIn["run_dir"] = szDir;
        Json::Value jOut;
        ASSERT_GE(pApiResult->recCreate(jIn, jOut), 0);
        writeFile(strTask + szDir + "/output.log", std::string(szDir) + "\n");
    }
    Json::Value jConfig = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    evs::PruneBounds bounds;
    bounds.llKeepResults = 1;
    evs::PruneReport report;
    evs::pruneResults(pApiResult, pDb, jConfig, "Same", bounds, time(nullptr), false, report);
    std::set<std::string> kept;
    for (const Json::Value& jResult : results("Same")) {
        kept.insert(jResult["run_dir"].asString());
    }
    ASSERT_EQ(report.vecProblems.size(), 1u);
    EXPECT_NE(report.vecProblems[0].find("no run directory's name"), std::string::npos) << report.vecProblems[0];
    EXPECT_EQ(kept.count("../Other"), 1u);
    EXPECT_TRUE(exists(base + "/Other/output.log"));
    for (const char* szDir : {"1000", "1000.1", "1000.2"}) {
        EXPECT_EQ(exists(strTask + szDir), kept.count(szDir) == 1) << szDir;
    }
    EXPECT_EQ(kept.size(), 2u);
}

// A task's owner nesting directories deep in its run directory (links at
// every level) does not keep the run's result forever: the tree goes
// whatever its depth, and nothing a link points at.
TEST_F(Retention, RunDirectoryNestedAtAnyDepthIsRemoved)
{
    settings(R"(,"keep_results":1)");
    Json::Value jTask = task("Deep");
    jTask["owner"] = 65534;
    storeTask(jTask);
    const std::string victim = root + "/victim";
    ASSERT_EQ(evstest::sh("mkdir -p '" + victim + "' && echo keep > '" + victim + "/file'"), 0);
    for (long long start : {1000LL, 1001LL}) {
        pastRun("Deep", start);
        // Made as the owner, 300 levels, a link to the victim at each.
        ASSERT_EQ(evstest::sh("chown nobody '" + runDir("Deep", start) + "' && runuser -u nobody -- sh -c 'cd \"" +
                              runDir("Deep", start) + "\" && i=0 && while [ $i -lt 300 ]; do mkdir d && ln -s \"" +
                              victim + "\" link && echo x > f && cd d && i=$((i + 1)); done'"),
                  0);
    }
    Json::Value jStored = storedTask("Deep");
    StdoutCapture capture;
    ASSERT_EQ(runTaskOne(jStored, pApi, pApiResult, pDb), 0);
    const std::string log = capture.take();
    EXPECT_EQ(startTimes("Deep").size(), 1u) << log;
    EXPECT_FALSE(exists(runDir("Deep", 1000))) << log;
    EXPECT_FALSE(exists(runDir("Deep", 1001))) << log;
    EXPECT_EQ(evstest::readFile(victim + "/file"), "keep\n");
}

// A long history goes in several batches: per task the newest are kept
// (across batches, with the other task's results between them), a live
// run's result stays, and the freed pages go back to the file system.
TEST_F(Retention, LongHistoryGoesInBatchesAndGivesItsSpaceBack)
{
    settings("");
    ASSERT_EQ(sqlite3_exec(pDb,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
                           " INSERT INTO task_result (task_name, start_time, stop_time, exit_info, extra, pid)"
                           " SELECT CASE WHEN i % 3 = 0 THEN 'Few' ELSE 'Many' END, 1000 + i, 1001 + i,"
                           " '{\"exit_code\":0,\"exit_type\":\"normal\"}', printf('%.2000c', 'x'), 4242 FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    pastRun("Many", 500, false);
    auto pragma = [&](const char* szSql) {
        sqlite3_stmt* pStmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(pDb, szSql, -1, &pStmt, nullptr), SQLITE_OK);
        EXPECT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
        const long long llValue = sqlite3_column_int64(pStmt, 0);
        sqlite3_finalize(pStmt);
        return llValue;
    };
    const long long llPagesBefore = pragma("PRAGMA page_count;");
    // The prune checkpoints the log itself meanwhile; the connection's own
    // setting is back afterwards (a web server's connection lives on).
    ASSERT_EQ(sqlite3_exec(pDb, "PRAGMA wal_autocheckpoint = 500;", nullptr, nullptr, nullptr), SQLITE_OK);

    evs::PruneBounds bounds;
    bounds.llKeepResults = 10;
    evs::PruneReport report;
    EXPECT_EQ(evs::pruneResults(pApiResult, pDb, parseJson(R"({"type":"evornscheduler"})"), "", bounds,
                                time(nullptr), false, report),
              1480);
    EXPECT_TRUE(report.vecProblems.empty());
    EXPECT_EQ(pragma("PRAGMA wal_autocheckpoint;"), 500);
    // In result_id order: the ten newest of each, and the live run, recorded last.
    const std::vector<long long> many = startTimes("Many");
    EXPECT_EQ(many, (std::vector<long long>{2486, 2487, 2489, 2490, 2492, 2493, 2495, 2496, 2498, 2499, 500}));
    const std::vector<long long> few = startTimes("Few");
    ASSERT_EQ(few.size(), 10u);
    EXPECT_EQ(few.front(), 2473);
    EXPECT_EQ(few.back(), 2500);
    EXPECT_EQ(pragma("PRAGMA auto_vacuum;"), 2);
    EXPECT_EQ(pragma("PRAGMA freelist_count;"), 0);
    EXPECT_LT(pragma("PRAGMA page_count;") * 10, llPagesBefore);
}

// Runs that record their ends while a prune gives the freed pages back do
// not stop it: each reclaim step reads its count afresh, so a recording
// committed between the count and the step leaves it nothing to refuse.
TEST_F(Retention, RecordingsDuringThePruneLeaveItsSpaceReturned)
{
    settings("");
    ASSERT_EQ(sqlite3_exec(pDb,
                           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000)"
                           " INSERT INTO task_result (task_name, start_time, stop_time, exit_info, extra, pid)"
                           " SELECT 'Long', 1000 + i, 1001 + i, '{\"exit_code\":0,\"exit_type\":\"normal\"}',"
                           " printf('%.2000c', 'x'), 4242 FROM n;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    std::atomic<bool> blPruned{false};
    std::atomic<int> nRecorded{0};
    std::thread recorder([&] {
        sqlite3* pOther = nullptr;
        ASSERT_EQ(sqlite3_open(sqlite3_db_filename(pDb, "main"), &pOther), SQLITE_OK);
        sqlite3_busy_timeout(pOther, 60000);
        while (!blPruned) {
            EXPECT_EQ(sqlite3_exec(pOther,
                                   "INSERT INTO task_result (task_name, start_time, stop_time, exit_info, extra, pid)"
                                   " VALUES ('Recorder', 1, 2, '{}', '{}', 4243);",
                                   nullptr, nullptr, nullptr),
                      SQLITE_OK);
            ++nRecorded;
        }
        sqlite3_close(pOther);
    });
    evs::PruneBounds bounds;
    bounds.llKeepResults = 10;
    evs::PruneReport report;
    const int iPruned =
        evs::pruneResults(pApiResult, pDb, parseJson(R"({"type":"evornscheduler"})"), "Long", bounds, time(nullptr),
                          false, report);
    blPruned = true;
    recorder.join();
    EXPECT_EQ(iPruned, 2990);
    EXPECT_TRUE(report.vecProblems.empty());
    EXPECT_GT(nRecorded, 0);
    sqlite3_stmt* pStmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "PRAGMA freelist_count;", -1, &pStmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(pStmt, 0), 0);
    sqlite3_finalize(pStmt);
}
