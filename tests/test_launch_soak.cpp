// Soak of launches under killed engines: callers by event and on demand, one
// of each pair killed with SIGKILL at a point the scripts' own marks show,
// tasks renamed back and forth and one deleted meanwhile. Every script's
// marks are then checked against the results: one result per run, none open
// after the next engine, no run of the deleted task after its delete
// returned, no overlap of runs of a task that may not run twice.
//
// EVS_LAUNCH_SOAK_KILLS changes the number of killed engines (default 50).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <utility>
#include <set>
#include <sstream>

#include "frame/sqlite_holders.h"
#include "support/sandbox.h"

using evstest::forkHost;
using evstest::parseJson;
using evstest::readFile;
using evstest::waitFor;
using evstest::writeFile;

namespace {


// One mark of a script: "S|E <literal name> <helper pid> <ns>".
struct Mark {
    std::string strName;
    long long llPid = 0;
    long long llStart = -1;
    long long llEnd = -1;
};

class LaunchSoak : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        addVolume(root + "/vol");
        openStore();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        marks = root + "/marks";
        writeFile(marks, "", 0666);
        // Literal names stay in the scripts whatever the task is renamed to.
        for (const char* szName : {"Serial1", "Serial2", "Renamed", "Deleted"}) {
            storeTask(marking(szName, false));
        }
        storeTask(marking("Parallel", true));
    }
    void TearDown() override
    {
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        Sandbox::TearDown();
    }
    Json::Value marking(const std::string& name, bool blParallel) const
    {
        Json::Value jTask = task(name, "ev", "",
                                 "echo \"S " + name + " $PPID $(date +%s%N)\" >> '" + marks + "'\n" +
                                     "sleep 0.2\n"
                                     "echo \"E " + name + " $PPID $(date +%s%N)\" >> '" + marks + "'\n");
        jTask["run_the_same_time"] = blParallel;
        return jTask;
    }
    pid_t engine(int i)
    {
        static const char* const kNames[] = {"Serial1", "Serial2", "Renamed", "RenamedNew", "Deleted", "Parallel"};
        const Json::Value jCopy = storedTask(kNames[i % 6]);
        return forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            if (i % 2 == 0 || jCopy.isNull()) {
                Json::Value jIn(Json::objectValue);
                jIn["event"] = "ev";
                runByEvent(pApi2, pApiResult2, jIn, pDb2);
            } else {
                Json::Value jTask = jCopy;
                runTaskOne(jTask, pApi2, pApiResult2, pDb2);
            }
        });
    }
    size_t markCount() const
    {
        const std::string text = readFile(marks);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
    // The runs by their helper's pid and, as a busy machine reuses pids
    // (pid_max may be 32768), by how many runs that pid had before.
    using RunKey = std::pair<long long, int>;
    std::map<RunKey, Mark> readMarks() const
    {
        std::map<RunKey, Mark> out;
        std::map<long long, int> generation;
        std::istringstream in(readFile(marks));
        std::string kind, name;
        long long llPid = 0, llNs = 0;
        while (in >> kind >> name >> llPid >> llNs) {
            // A run's start and end lines follow each other; a pid's next
            // start comes after its helper ended, so after its end line.
            auto found = generation.find(llPid);
            if (kind == "S" && found != generation.end() && out[{llPid, found->second}].llEnd >= 0) {
                ++found->second;
            }
            Mark& m = out[{llPid, generation[llPid]}];
            m.strName = name;
            m.llPid = llPid;
            (kind == "S" ? m.llStart : m.llEnd) = llNs;
        }
        return out;
    }
    void rename(const std::string& from, const std::string& to)
    {
        Json::Value jRename(Json::objectValue);
        jRename["old_task_name"] = from;
        jRename["task_name"] = to;
        recUpdate(pApi, jRename, pDb);
    }

    std::string marks;
};

}  // namespace

TEST_F(LaunchSoak, KilledEnginesLeaveOneTrueResultPerRun)
{
    const char* szKills = getenv("EVS_LAUNCH_SOAK_KILLS");
    const int nKills = szKills != nullptr && atoi(szKills) > 0 ? atoi(szKills) : 50;
    // The newest result id as of the deletion, read inside the deletion's
    // own transaction: a launch the engine committed before it has an id up
    // to that, any later one a higher id. (A script's own start time cannot
    // tell: a launch committed just before the deletion may start its script
    // just after.)
    ASSERT_EQ(sqlite3_exec(pDb,
                           "CREATE TEMP TABLE deleted_at (max_result_id INTEGER);"
                           "CREATE TEMP TRIGGER deleted_at_mark AFTER DELETE ON main.task "
                           "WHEN old.task_name = 'Deleted' BEGIN "
                           "INSERT INTO deleted_at SELECT max(result_id) FROM main.task_result; END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << sqlite3_errmsg(pDb);
    bool blRenamed = false;
    for (int i = 0; i < nKills; ++i) {
        const size_t nBefore = markCount();
        const pid_t killed = engine(i);
        const pid_t spared = engine(i + 1);
        // Killed at a point the marks show: as soon as a script started, or
        // once one ended, or when the engine is done anyway.
        waitFor([&] {
            return markCount() >= nBefore + 1 + static_cast<size_t>(i % 3) || waitpid(killed, nullptr, WNOHANG) != 0;
        }, 20);
        kill(killed, SIGKILL);
        waitpid(killed, nullptr, 0);
        rename(blRenamed ? "RenamedNew" : "Renamed", blRenamed ? "Renamed" : "RenamedNew");
        blRenamed = !blRenamed;
        if (i == nKills / 2) {
            Json::Value jDelete(Json::objectValue);
            jDelete["task_name"] = "Deleted";
            ASSERT_GE(recDelete(pApi, jDelete, pDb), 0);
        }
        waitpid(spared, nullptr, 0);
    }
    // Every script ends on its own; its helper comes back to this process.
    ASSERT_TRUE(waitFor([&] {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        for (const auto& entry : readMarks()) {
            if (entry.second.llEnd < 0) {
                return false;
            }
        }
        return waitpid(-1, nullptr, WNOHANG) < 0;
    }, 60));
    // The next engine, by a call that starts nothing.
    Json::Value jIn(Json::objectValue);
    jIn["event"] = "nothing";
    ASSERT_EQ(runByEvent(pApi, pApiResult, jIn, pDb), 0);

    Json::Value jAll(Json::arrayValue);
    Json::Value jAny(Json::objectValue);
    ASSERT_GE(pApiResult->recList(jAny, jAll), 0);
    std::map<long long, int> resultsByPid;
    int nOpen = 0;
    for (const Json::Value& jResult : jAll) {
        ++resultsByPid[jResult["pid"].asInt64()];
        nOpen += jResult["stop_time"].isIntegral() ? 0 : 1;
        EXPECT_EQ(jResult["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << jResult;
    }
    const std::map<RunKey, Mark> runs = readMarks();
    std::map<long long, int> runsByPid;
    for (const auto& entry : runs) {
        ++runsByPid[entry.first.first];
    }
    long long llMaxIdAtDelete = -1;
    sqlite3_stmt* pRaw = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "SELECT max_result_id FROM deleted_at;", -1, &pRaw, nullptr), SQLITE_OK);
    const evs::Statement stmt(pRaw);
    if (sqlite3_step(pRaw) == SQLITE_ROW) {
        llMaxIdAtDelete = sqlite3_column_int64(pRaw, 0);
    }
    ASSERT_GE(llMaxIdAtDelete, 0) << "the deletion was seen";
    for (const Json::Value& jResult : jAll) {
        if (jResult["task_name"].asString() == "Deleted") {
            EXPECT_LE(jResult["result_id"].asInt64(), llMaxIdAtDelete) << "launched after its deletion: " << jResult;
        }
    }
    EXPECT_EQ(nOpen, 0);
    EXPECT_EQ(jAll.size(), runs.size()) << "results and scripts that ran";
    std::map<std::string, std::vector<Mark>> byName;
    for (const auto& entry : runs) {
        // One result per run: as many as the runs its pid had.
        EXPECT_EQ(resultsByPid[entry.first.first], runsByPid[entry.first.first])
            << entry.second.strName << " pid " << entry.first.first;
        byName[entry.second.strName].push_back(entry.second);
    }
    for (auto& entry : byName) {
        if (entry.first == "Parallel") {
            continue;
        }
        std::sort(entry.second.begin(), entry.second.end(),
                  [](const Mark& a, const Mark& b) { return a.llStart < b.llStart; });
        for (size_t k = 1; k < entry.second.size(); ++k) {
            EXPECT_GE(entry.second[k].llStart, entry.second[k - 1].llEnd) << entry.first << " runs overlap";
        }
    }
    std::cout << "launch soak: " << nKills << " engines killed, " << runs.size() << " runs, " << jAll.size()
              << " results" << std::endl;
}
