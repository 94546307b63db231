// Concurrency soak: several host processes work on one sandbox root and one
// database at once for a bounded time (event runs over overlapping task
// sets, on-demand runs of the same tasks with their files read back, a
// process editing the catalogue and rewriting the settings),
// then the records are checked against what the scripts themselves marked.
//
// EVS_SOAK_SECONDS and EVS_SOAK_PROCESSES change the load (defaults 20 s,
// 8 processes); the figures of a soak are printed at its end.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/sandbox.h"

using evstest::readFile;
using evstest::writeFile;

namespace {

int envInt(const char* szName, int iDefault)
{
    const char* sz = getenv(szName);
    return sz != nullptr && atoi(sz) > 0 ? atoi(sz) : iDefault;
}

// What each run's script leaves behind, and the marks it makes in one shared
// file: "S|E <task> <start_time> <ns>". The run directory the output goes to
// (.../<task>/<start_time>/output.log) names the result the run belongs to.
std::string markingScript(const std::string& strMarks, const std::string& strEdit = "")
{
    return "#!/bin/sh\n"
           "# " + strEdit + "\n"
           "o=$(readlink /proc/$$/fd/1); d=${o%/*}; s=${d##*/}; n=${d%/*}; n=${n##*/}\n"
           "echo \"S $n $s $(date +%s%N)\" >> '" + strMarks + "'\n"
           "sleep 0.2\n"
           "echo \"E $n $s $(date +%s%N)\" >> '" + strMarks + "'\n";
}

struct Mark {
    long long llStart = -1;  // ns
    long long llEnd = -1;
};

class Soak : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        share = root + "/share";
        addShare("pub", share);
        marks = root + "/marks";
        writeFile(marks, "", 0666);
        openStore();
        Json::Value jSettings(Json::objectValue);
        jSettings["type"] = "evornscheduler";
        jSettings["output_path"] = "pub/runs";
        ASSERT_EQ(configSet(jSettings), 0);

        // Two events; the same tasks are also run on demand; root's and
        // nobody's; some may run twice at once, most may not.
        struct Def {
            const char* szName;
            const char* szEvent;
            const char* szDepend;
            unsigned uOwner;
            bool blTwice;
        };
        const Def defs[] = {
            {"A1", "evA", "", 0, false},       {"A2", "evA", "", 65534, false},
            {"A3", "evA", "", 0, true},        {"AB", "evA", "[A1][A2]", 0, false},
            {"AC", "evA", "[AB]", 65534, true}, {"AD", "evA", "[A3][AB]", 65534, false},
            {"B1", "evB", "", 0, false},       {"B2", "evB", "", 65534, false},
            {"BX", "evB", "[B1]", 0, false},   {"BY", "evB", "[BX][B2]", 65534, true},
        };
        for (const Def& d : defs) {
            Json::Value t = task(d.szName, d.szEvent, d.szDepend, markingScript(marks));
            t["owner"] = d.uOwner;
            t["run_the_same_time"] = d.blTwice;
            storeTask(t);
            onDemand.push_back(d.szName);
        }
        closeStore();
    }

    // One host process: opens its own store, works until the deadline,
    // writes each call's answer to rc.N and its log lines to log.N.
    template <class Work>
    pid_t worker(int iIndex, Work work)
    {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid != 0) {
            return pid;
        }
        const std::string strLog = root + "/log." + std::to_string(iIndex);
        FILE* fp = freopen(strLog.c_str(), "w", stdout);
        if (fp == nullptr) {
            _exit(3);
        }
        setvbuf(stdout, nullptr, _IOLBF, 0);
        blLogToStdout = true;
        std::ofstream rc(root + "/rc." + std::to_string(iIndex));
        sqlite3* db = nullptr;
        VornJsonDbApi* api = nullptr;
        VornJsonDbApi* apiResult = nullptr;
        Json::Value jConfig;
        if (initConfig("task", jConfig, &db, &api) != 0 || initConfig("task_result", jConfig, &db, &apiResult) != 0) {
            rc << "initConfig -1\n";
            _exit(4);
        }
        unsigned uSeed = static_cast<unsigned>(iIndex * 7919 + getpid());
        while (time(nullptr) < deadline) {
            work(api, apiResult, db, uSeed, rc);
            rc.flush();
        }
        freeConfig(&db, &apiResult, &api);
        rc.close();
        fflush(nullptr);
        _exit(0);
    }

    static void runOne(const std::string& strName, VornJsonDbApi* api, VornJsonDbApi* apiResult, sqlite3* db,
                       std::ofstream& rc)
    {
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = strName;
        Json::Value jTask;
        int iFound = api->recGetOne(jFilter, jTask);
        rc << "recGetOne " << (iFound < 0 ? -1 : 0) << "\n";
        if (iFound == 1) {
            rc << "runTaskOne " << runTaskOne(jTask, api, apiResult, db) << " " << strName << "\n";
        }
    }

    // Runs the soak with the catalogue editor either leaving the tasks the
    // engines run alone except for plain edits, or also renaming and
    // deleting them while they run.
    void soak(bool blRenameRunning)
    {
        const int iSeconds = envInt("EVS_SOAK_SECONDS", 20);
        const int iProcesses = std::max(4, envInt("EVS_SOAK_PROCESSES", 8));
        deadline = time(nullptr) + iSeconds;
        const std::string strMarks = marks;
        const std::vector<std::string> names = onDemand;

        std::vector<pid_t> pids;
        // The editor: new tasks the engines then run, plain edits of tasks
        // that run, and tasks created, renamed, edited and deleted.
        pids.push_back(worker(0, [&, iStep = 0](VornJsonDbApi* api, VornJsonDbApi*, sqlite3* db, unsigned& uSeed,
                                                std::ofstream& rc) mutable {
            ++iStep;
            const std::string strN = std::to_string(iStep);
            Json::Value jOut;
            if (iStep <= 12) {
                Json::Value t = task("E" + strN, "evA", "[A3]", markingScript(strMarks));
                t["owner"] = (iStep % 2) ? 0 : 65534;
                rc << "recCreate " << recCreate(api, t, jOut) << "\n";
            }
            Json::Value jEdit(Json::objectValue);
            jEdit["task_name"] = names[rand_r(&uSeed) % names.size()];
            jEdit["operation"] = markingScript(strMarks, "edit " + strN);
            // Mail only on errors: none is due, the decision is still made.
            jEdit["notify_enable"] = (iStep % 2) == 0;
            jEdit["notify_if_error"] = true;
            jEdit["notify_mail"] = "ops@test.local";
            rc << "recUpdate " << recUpdate(api, jEdit, db) << "\n";

            Json::Value jIdle = task("I" + strN, "evIdle", "", "true\n");
            rc << "recCreate " << recCreate(api, jIdle, jOut) << "\n";
            Json::Value jChild = task("K" + strN, "evIdle", "[I" + strN + "]", "true\n");
            rc << "recCreate " << recCreate(api, jChild, jOut) << "\n";
            Json::Value jRename(Json::objectValue);
            jRename["old_task_name"] = "I" + strN;
            jRename["task_name"] = "J" + strN;
            rc << "recUpdate " << recUpdate(api, jRename, db) << "\n";
            Json::Value jChange(Json::objectValue);
            jChange["task_name"] = "J" + strN;
            jChange["operation"] = "false\n";
            rc << "recUpdate " << recUpdate(api, jChange, db) << "\n";
            Json::Value jGone(Json::objectValue);
            jGone["task_name"] = "J" + strN;
            rc << "recDelete " << recDelete(api, jGone, db) << "\n";
            jGone["task_name"] = "K" + strN;
            rc << "recDelete " << recDelete(api, jGone, db) << "\n";

            if (blRenameRunning && iStep > 2 && iStep <= 14) {
                // E<n> while an engine may be running it: renamed to F<n>,
                // and the F made two steps earlier deleted.
                Json::Value jMove(Json::objectValue);
                jMove["old_task_name"] = "E" + std::to_string(iStep - 2);
                jMove["task_name"] = "F" + std::to_string(iStep - 2);
                rc << "recUpdate " << recUpdate(api, jMove, db) << "\n";
                if (iStep > 4) {
                    Json::Value jDel(Json::objectValue);
                    jDel["task_name"] = "F" + std::to_string(iStep - 4);
                    rc << "recDelete " << recDelete(api, jDel, db) << "\n";
                }
            }
            // The settings rewritten whole while engines read them.
            Json::Value jSettings(Json::objectValue);
            jSettings["type"] = "evornscheduler";
            jSettings["output_path"] = "pub/runs";
            rc << "configSet " << configSet(jSettings) << "\n";
            usleep(200000);
        }));
        // Event runs: the same two events fired by several processes at once.
        for (int i = 1; i < iProcesses - 3; ++i) {
            pids.push_back(worker(i, [i](VornJsonDbApi* api, VornJsonDbApi* apiResult, sqlite3* db, unsigned& uSeed,
                                         std::ofstream& rc) {
                Json::Value jIn(Json::objectValue);
                const bool blA = (i % 3 == 0) ? (rand_r(&uSeed) % 2 == 0) : (i % 3 == 1);
                jIn["event"] = blA ? "evA" : "evB";
                rc << "runByEvent " << runByEvent(api, apiResult, jIn, db) << " " << jIn["event"].asString() << "\n";
            }));
        }
        // On-demand runs of the same tasks.
        for (int i = std::max(1, iProcesses - 3); i < iProcesses; ++i) {
            pids.push_back(worker(i, [&names](VornJsonDbApi* api, VornJsonDbApi* apiResult, sqlite3* db,
                                              unsigned& uSeed, std::ofstream& rc) {
                runOne(names[rand_r(&uSeed) % names.size()], api, apiResult, db, rc);
                // The files of some earlier run read back, as the interface does.
                Json::Value jNone(Json::objectValue);
                Json::Value jAll;
                const int iCount = apiResult->recList(jNone, jAll);
                rc << "recList " << (iCount < 0 ? -1 : 0) << "\n";
                if (iCount > 0) {
                    const Json::Value& jPick = jAll[rand_r(&uSeed) % jAll.size()];
                    Json::Value jIn(Json::objectValue);
                    jIn["result_id"] = jPick["result_id"];
                    jIn["task_name"] = jPick["task_name"];
                    Json::Value jOut(Json::objectValue);
                    rc << "recResultGetFile " << recResultGetFile(apiResult, jIn, jOut) << "\n";
                }
            }));
        }

        // Every worker stops starting work at the deadline; the runs it has
        // started then end within seconds.
        const time_t hardEnd = deadline + 120;
        size_t uLeft = pids.size();
        while (uLeft > 0 && time(nullptr) < hardEnd) {
            uLeft = 0;
            for (pid_t& pid : pids) {
                if (pid <= 0) {
                    continue;
                }
                int iStatus = 0;
                if (waitpid(pid, &iStatus, WNOHANG) == pid) {
                    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << "worker status " << iStatus;
                    pid = 0;
                } else {
                    ++uLeft;
                }
            }
            usleep(100000);
        }
        for (pid_t pid : pids) {
            if (pid > 0) {
                ADD_FAILURE() << "worker " << pid << " still running two minutes after the deadline";
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        check(iProcesses, iSeconds, blRenameRunning);
    }

    void check(int iProcesses, int iSeconds, bool blRenameRunning)
    {
        // No caller got a failure, no busy database reached a log line.
        int iCalls = 0;
        std::map<std::string, int> calls;
        for (int i = 0; i < iProcesses; ++i) {
            std::istringstream rc(readFile(root + "/rc." + std::to_string(i)));
            for (std::string strLine; std::getline(rc, strLine);) {
                ++iCalls;
                std::istringstream words(strLine);
                std::string strOp;
                int iAnswer = 0;
                words >> strOp >> iAnswer;
                ++calls[strOp];
                EXPECT_GE(iAnswer, 0) << "process " << i << ": " << strLine;
            }
            const std::string strLog = readFile(root + "/log." + std::to_string(i));
            static const std::regex busy("database is locked|database table is locked|busy|SQLITE_BUSY",
                                         std::regex::icase);
            std::istringstream log(strLog);
            for (std::string strLine; std::getline(log, strLine);) {
                EXPECT_FALSE(std::regex_search(strLine, busy)) << "process " << i << ": " << strLine;
                // A refused second run of a task that may not run twice is the
                // one failure line a soak may show.
                if (strLine.find("Failed [") != std::string::npos || strLine.find(" failed") != std::string::npos) {
                    ADD_FAILURE() << "process " << i << ": " << strLine;
                }
            }
        }

        openStore();
        Json::Value jAll;
        Json::Value jNone(Json::objectValue);
        ASSERT_GE(pApiResult->recList(jNone, jAll), 0);
        Json::Value jTasks;
        ASSERT_GE(pApi->recList(jNone, jTasks), 0);

        // The scripts' own marks, by task name and run directory.
        std::map<std::pair<std::string, std::string>, Mark> runs;
        int iMarkLines = 0;
        std::istringstream in(readFile(marks));
        for (std::string strLine; std::getline(in, strLine);) {
            ++iMarkLines;
            std::istringstream words(strLine);
            std::string strKind, strName, strRunDir;
            long long llNs = 0;
            words >> strKind >> strName >> strRunDir >> llNs;
            ASSERT_TRUE(words && (strKind == "S" || strKind == "E")) << "mark: " << strLine;
            Mark& m = runs[{strName, strRunDir}];
            long long& llAt = strKind == "S" ? m.llStart : m.llEnd;
            EXPECT_EQ(llAt, -1) << "two " << strKind << " marks for " << strName << " " << strRunDir;
            llAt = llNs;
        }

        // Script executions equal result records, one to one, and every
        // result is complete.
        EXPECT_EQ(runs.size(), jAll.size()) << "executions vs results";
        std::map<std::string, std::vector<std::pair<long long, long long>>> byTask;  // name -> runs (ns)
        std::set<std::pair<std::string, std::string>> seen;
        int iStartAfterStop = 0;
        int iOnDemandRuns = 0;
        for (const Json::Value& jResult : jAll) {
            const std::string strName = jResult["task_name"].asString();
            const long long llStart = jResult["start_time"].asInt64();
            EXPECT_TRUE(jResult.isMember("stop_time") && jResult["stop_time"].isIntegral()) << jResult;
            EXPECT_EQ(jResult["exit_info"], evstest::parseJson(R"({"exit_type":"normal","exit_code":0})")) << jResult;
            // The run directory a reader takes from the record.
            const std::string strRunDir =
                jResult["run_dir"].isString() ? jResult["run_dir"].asString() : std::to_string(llStart);
            EXPECT_TRUE(seen.insert({strName, strRunDir}).second) << "two results for one run directory: " << jResult;
            auto it = runs.find({strName, strRunDir});
            if (it == runs.end()) {
                ADD_FAILURE() << "a result without an execution: " << jResult;
                continue;
            }
            const Mark& m = it->second;
            EXPECT_GE(m.llStart, 0) << jResult;
            EXPECT_GE(m.llEnd, m.llStart) << jResult;
            // The records hold the run: it started no earlier than its start
            // time and ended no later than its stop time.
            EXPECT_LE(llStart, m.llStart / 1000000000LL) << jResult;
            EXPECT_GE(jResult["stop_time"].asInt64(), m.llEnd / 1000000000LL) << jResult;
            if (jResult["trigger_event"] == "on_demand") {
                ++iOnDemandRuns;
            }
            if (llStart > jResult["stop_time"].asInt64()) {
                ++iStartAfterStop;
            }
            EXPECT_LE(llStart, jResult["stop_time"].asInt64()) << "a start after its stop: " << jResult;
            // A renamed task is the same task under its new name.
            std::string strTask = strName;
            if (!strTask.empty() && strTask[0] == 'F') {
                strTask[0] = 'E';
            }
            byTask[strTask].push_back({m.llStart, m.llEnd});
        }

        // Every running list is empty, and no run of a task that may not run
        // twice overlapped another.
        for (const Json::Value& jTask : jTasks) {
            const std::string strName = jTask["task_name"].asString();
            if (jTask.isMember("status") && jTask["status"].isObject()) {
                EXPECT_EQ(jTask["status"]["running"], Json::Value(Json::arrayValue)) << strName;
            }
            if (jTask["run_the_same_time"].asBool()) {
                continue;
            }
            std::string strKey = strName;
            if (!strKey.empty() && strKey[0] == 'F') {
                strKey[0] = 'E';
            }
            std::vector<std::pair<long long, long long>>& v = byTask[strKey];
            std::sort(v.begin(), v.end());
            for (size_t i = 1; i < v.size(); ++i) {
                EXPECT_GE(v[i].first, v[i - 1].second) << strName << ": run " << i << " started before run "
                                                       << i - 1 << " ended";
            }
        }

        // The database is whole.
        sqlite3_stmt* pStmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(pDb, "PRAGMA integrity_check;", -1, &pStmt, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
        EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 0)), "ok");
        sqlite3_finalize(pStmt);

        int iEvents = calls["runByEvent"];
        int iOnDemand = calls["runTaskOne"];
        EXPECT_GT(iEvents, iProcesses / 2) << "the soak ran too few event runs to show anything";
        EXPECT_GT(iOnDemand, 3) << "the soak ran too few on-demand runs to show anything";
        std::printf("soak%s: %d processes, %d s, %d calls (%d runByEvent, %d runTaskOne, %d catalogue edits), "
                    "%u script runs (%d on demand), %d marks, %d results whose start time lies after their stop "
                    "time\n",
                    blRenameRunning ? " with renames of running tasks" : "", iProcesses, iSeconds, iCalls, iEvents,
                    iOnDemand, calls["recCreate"] + calls["recUpdate"] + calls["recDelete"], jAll.size(),
                    iOnDemandRuns, iMarkLines, iStartAfterStop);
    }

    std::string share;
    std::string marks;
    std::vector<std::string> onDemand;
    time_t deadline = 0;
};

}  // namespace

TEST_F(Soak, EventsOnDemandRunsAndCatalogueEditsAgreeWithTheScripts)
{
    soak(false);
}

TEST_F(Soak, TasksRenamedAndDeletedWhileTheyRun)
{
    soak(true);
}

// Runs of a task that may run twice, started by several hosts in the same
// second: each result's start time is no later than its stop time, both
// within the calls' wall window.
TEST_F(Soak, StartTimesNeverLieAfterStopTimes)
{
    openStore();
    Json::Value t = task("Quick", "evQ", "", "true\n");
    t["run_the_same_time"] = true;
    storeTask(t);
    closeStore();
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < 6; ++i) {
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            char c;
            // All start together once the gate closes.
            if (read(gate[0], &c, 1) != 0) {
                _exit(2);
            }
            sqlite3* db = nullptr;
            VornJsonDbApi* api = nullptr;
            VornJsonDbApi* apiResult = nullptr;
            Json::Value jConfig;
            if (initConfig("task", jConfig, &db, &api) != 0 || initConfig("task_result", jConfig, &db, &apiResult)) {
                _exit(3);
            }
            Json::Value jFilter(Json::objectValue);
            jFilter["task_name"] = "Quick";
            Json::Value jTask;
            api->recGetOne(jFilter, jTask);
            const int iRc = runTaskOne(jTask, api, apiResult, db);
            freeConfig(&db, &api, &apiResult);
            _exit(iRc == 0 ? 0 : 4);
        }
        pids.push_back(pid);
    }
    const int64_t llFrom = time(nullptr);
    close(gate[0]);
    close(gate[1]);
    for (pid_t pid : pids) {
        int iStatus = 0;
        waitpid(pid, &iStatus, 0);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    }
    const int64_t llTo = time(nullptr);
    openStore();
    Json::Value jResults = results("Quick");
    ASSERT_EQ(jResults.size(), 6u);
    std::set<std::string> setDirs;
    for (const Json::Value& jResult : jResults) {
        // Each its own run directory, holding its own run's output.
        const std::string strDir = share + "/runs/Quick/" + jResult["run_dir"].asString();
        EXPECT_TRUE(setDirs.insert(jResult["run_dir"].asString()).second) << jResult;
        EXPECT_EQ(readFile(strDir + "/script.log"), "true\n") << jResult;
        EXPECT_GE(jResult["start_time"].asInt64(), llFrom) << jResult;
        EXPECT_LE(jResult["start_time"].asInt64(), jResult["stop_time"].asInt64()) << jResult;
        EXPECT_LE(jResult["stop_time"].asInt64(), llTo) << jResult;
        EXPECT_TRUE(jResult["duration_ms"].isIntegral()) << jResult;
    }
}
