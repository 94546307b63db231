// A launch records before it runs: every script that ran has its result, and
// none runs whose records were not committed, whatever dies or fails when;
// a launch from a copy of a task that was edited meanwhile does not happen.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/launch_gate.h"
#include "evs_host/control.h"
#include "evs_host/outcome.h"
#include "evs_host/store.h"
#include "support/call_report.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::forkHost;
using evstest::parseJson;
using evstest::readFile;
using evstest::sh;
using evstest::StdoutCapture;
using evstest::waitFor;
using evstest::writeFile;

namespace {


// The run helpers whose parent is that engine.
std::vector<pid_t> helpersOf(pid_t engine)
{
    std::vector<pid_t> out;
    DIR* pDir = opendir("/proc");
    while (pDir != nullptr) {
        struct dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) {
            break;
        }
        const std::string name = pEntry->d_name;
        if (name.empty() || !isdigit(static_cast<unsigned char>(name[0]))) {
            continue;
        }
        const std::string stat = readFile("/proc/" + name + "/stat");
        const size_t at = stat.rfind(')');
        if (at == std::string::npos || stat.find("(evornscheduler-") == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(at + 2));
        std::string state;
        long long parent = 0;
        fields >> state >> parent;
        if (parent == engine && state != "Z") {
            out.push_back(static_cast<pid_t>(std::stol(name)));
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return out;
}

// A second connection on the database, for the locks a test holds.
class OtherConnection {
public:
    explicit OtherConnection(const std::string& path)
    {
        sqlite3_open(path.c_str(), &m_pDb);
        sqlite3_busy_timeout(m_pDb, 30000);
    }
    ~OtherConnection() { sqlite3_close(m_pDb); }
    int exec(const char* sql) { return sqlite3_exec(m_pDb, sql, nullptr, nullptr, nullptr); }
    void release() { exec("COMMIT;"); }

private:
    sqlite3* m_pDb = nullptr;
};

// Mounts made from here on belong to a mount namespace of this test process
// alone: they vanish with it.
bool privateMounts()
{
    static bool blPrivate = false;
    if (!blPrivate) {
        blPrivate = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }
    return blPrivate;
}

int lineCount(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        out.push_back(line);
    }
    return out;
}

class LaunchRecord : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        marks = root + "/marks";
        writeFile(marks, "", 0666);
        gate = root + "/go";
    }
    void TearDown() override
    {
        writeFile(gate, "");
        while (waitpid(-1, nullptr, WNOHANG) > 0 || waitpid(-1, nullptr, 0) > 0) {
        }
        Sandbox::TearDown();
    }
    std::string dbPath() const { return path(EVORN_SCHEDULER_DB_PATH); }
    // A task whose every run leaves a line in the marks file, then waits for
    // the test's go file when bWait.
    Json::Value marking(const std::string& name, bool blWait, bool blParallel = false) const
    {
        Json::Value jTask = task(name, "ev", "",
                                 "echo " + name + " >> '" + marks + "'\n" +
                                     (blWait ? "while [ ! -e '" + gate + "' ]; do sleep 0.05; done\n" : ""));
        jTask["run_the_same_time"] = blParallel;
        jTask["event"] = name;  // an event of its own
        return jTask;
    }
    int event(const std::string& name)
    {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = name;
        return runByEvent(pApi, pApiResult, jIn, pDb);
    }
    // Stores the task and starts its first run, in an engine of its own
    // (*pFirst), which lives until the gate is made; false when it did not
    // start (its mark never came).
    bool firstRunLives(const std::string& name, bool blParallel, pid_t* pFirst)
    {
        unlink(gate.c_str());
        writeFile(marks, "", 0666);
        storeTask(marking(name, true, blParallel));
        *pFirst = startEngine(false, name);
        return waitFor([&] { return readFile(marks) == name + "\n"; }, 30);
    }
    void endFirstRun(pid_t first)
    {
        writeFile(gate, "");
        waitpid(first, nullptr, 0);
    }
    // Fires the event (its name is the task's) in an engine of its own
    // while this connection holds the write lock (BEGIN IMMEDIATE), and
    // makes the edit (?1: the name) inside that transaction once the engine
    // has read its tasks and waits for the lock; the engine's log.
    std::string eventAfterEdit(const std::string& name, const std::string& sql)
    {
        const std::string waiting = root + "/waiting";
        const std::string locked = root + "/locked";
        unlink(waiting.c_str());
        unlink(locked.c_str());
        StdoutCapture capture;
        const pid_t engine = forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            // The engine's first wait for the write lock says it has read
            // its tasks: the sign for the edit.
            sqlite3_busy_handler(
                pDb2,
                [](void* pSign, int iCalls) {
                    if (iCalls == 0) {
                        writeFile(*static_cast<const std::string*>(pSign), "");
                    }
                    usleep(10000);
                    return 1;
                },
                const_cast<std::string*>(&waiting));
            waitFor([&] { return exists(locked); }, 60);
            Json::Value jIn(Json::objectValue);
            jIn["event"] = name;
            runByEvent(pApi2, pApiResult2, jIn, pDb2);
            fflush(stdout);  // its lines, before the host process ends
        });
        // Taken once the engine is forked: a connection that holds a lock
        // across a fork leaves the child's SQLite believing it its own.
        EXPECT_EQ(sqlite3_exec(pDb, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
        writeFile(locked, "");
        EXPECT_TRUE(waitFor([&] { return exists(waiting); }, 30));
        // The edit as the catalogue makes it, inside the transaction
        // (recUpdate and recDelete would begin one of their own).
        sqlite3_stmt* pEdit = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(pDb, sql.c_str(), -1, &pEdit, nullptr), SQLITE_OK);
        sqlite3_bind_text(pEdit, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(pEdit), SQLITE_DONE);
        sqlite3_finalize(pEdit);
        EXPECT_EQ(sqlite3_exec(pDb, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
        waitpid(engine, nullptr, 0);
        return capture.take();
    }
    pid_t startEngine(bool blEvent, const std::string& name)
    {
        Json::Value jTask = storedTask(name);
        return forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            Json::Value jCopy = jTask;
            if (blEvent) {
                Json::Value jIn(Json::objectValue);
                jIn["event"] = name;
                runByEvent(pApi2, pApiResult2, jIn, pDb2);
            } else {
                runTaskOne(jCopy, pApi2, pApiResult2, pDb2);
            }
        });
    }
    // An engine inside the launch step of the task, its records written
    // and not yet committed (a transaction of the start pass still open),
    // the helper started; it stays there until killed.
    pid_t engineStoppedBeforeCommit(bool blEvent, const std::string& name)
    {
        unlink((root + "/launched").c_str());
        Json::Value jTask = storedTask(name);
        const std::string launched = root + "/launched";
        return forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            Json::Value jCopy = jTask;
            Json::Value jEvent(Json::objectValue);
            jEvent["event_fire_time"] = Json::Int64(time(nullptr));
            jEvent["trigger_event"] = blEvent ? name : "on_demand";
            jEvent["run_time_env"] = Json::Value(Json::objectValue);
            Json::Value jConfig0(Json::objectValue);
            Json::Value jResult(Json::objectValue);
            evs::LaunchGate pass;
            sqlite3_exec(pDb2, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
            if (runTask(jCopy, jEvent, pApi2, pApiResult2, pDb2, jConfig0, jResult) > 0) {
                writeFile(launched, "");
            }
            for (;;) {
                pause();
            }
        });
    }
    static void reapUntilGone(pid_t pid)
    {
        EXPECT_TRUE(waitFor([&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return kill(pid, 0) != 0;
        }, 30));
    }
    int openResults() const
    {
        int n = 0;
        Json::Value jAll(Json::arrayValue);
        Json::Value jFilter(Json::objectValue);
        pApiResult->recList(jFilter, jAll);
        for (const Json::Value& j : jAll) {
            n += j["stop_time"].isIntegral() ? 0 : 1;
        }
        return n;
    }

    // The exit-code files in the temporary directory.
    int exitCodeFiles() const
    {
        int n = 0;
        DIR* pDir = opendir(path("/tmp").c_str());
        while (pDir != nullptr) {
            const struct dirent* pEntry = readdir(pDir);
            if (pEntry == nullptr) {
                break;
            }
            n += std::string(pEntry->d_name).rfind("evornscheduler_exit_code.", 0) == 0 ? 1 : 0;
        }
        if (pDir != nullptr) {
            closedir(pDir);
        }
        return n;
    }

    std::string marks;
    std::string gate;
};

}  // namespace

// An engine killed at each point of a run's life; the next engine's call,
// one that starts nothing, leaves as many results as scripts ran, none open,
// each with the end its script had.
TEST_F(LaunchRecord, KillPoints)
{
    enum class Point { BeforeCommit, AfterCommit, WhileRecordingEnd };
    const struct {
        const char* name;
        Point point;
    } points[] = {
        {"BeforeCommit", Point::BeforeCommit},
        {"AfterCommit", Point::AfterCommit},
        {"WhileRecordingEnd", Point::WhileRecordingEnd},
    };
    for (const auto& p : points) {
        for (const bool blEvent : {true, false}) {
            const std::string name = std::string(p.name) + (blEvent ? "Event" : "OnDemand");
            SCOPED_TRACE(name);
            unlink(gate.c_str());
            writeFile(marks, "", 0666);
            storeTask(marking(name, p.point != Point::BeforeCommit));
            OtherConnection other(dbPath());
            const pid_t engine =
                p.point == Point::BeforeCommit ? engineStoppedBeforeCommit(blEvent, name) : startEngine(blEvent, name);
            std::vector<pid_t> helpers;
            if (p.point == Point::BeforeCommit) {
                ASSERT_TRUE(waitFor([&] { return !(helpers = helpersOf(engine)).empty(); }, 30));
                ASSERT_TRUE(waitFor([&] { return exists(root + "/launched"); }, 30));
                EXPECT_EQ(results(name).size(), 0u);
            } else {
                ASSERT_TRUE(waitFor([&] { return readFile(marks) == name + "\n"; }, 30));
                helpers = {static_cast<pid_t>(results(name)[0]["pid"].asInt64())};
            }
            if (p.point == Point::WhileRecordingEnd) {
                // The engine's recording waits for the write lock.
                ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_OK);
                writeFile(gate, "");
                // Reaped by its engine, which is recording the end.
                ASSERT_TRUE(waitFor([&] { return kill(helpers[0], 0) != 0; }, 30));
            }
            kill(engine, SIGKILL);
            waitpid(engine, nullptr, 0);
            other.release();
            writeFile(gate, "");
            for (pid_t helper : helpers) {
                reapUntilGone(helper);
            }

            StdoutCapture capture;
            EXPECT_EQ(event("nothing"), 0);
            const std::string log = capture.take();
            const Json::Value jResults = results(name);
            const int ran = lineCount(readFile(marks));
            EXPECT_EQ(static_cast<int>(jResults.size()), ran) << log;
            EXPECT_EQ(openResults(), 0) << log;
            EXPECT_EQ(ran, p.point == Point::BeforeCommit ? 0 : 1);
            for (const Json::Value& jResult : jResults) {
                EXPECT_EQ(jResult["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << log;
                EXPECT_GE(jResult["stop_time"].asInt64(), jResult["start_time"].asInt64());
                EXPECT_TRUE(jResult["start_ticks"].isIntegral());
            }
            EXPECT_EQ(storedTask(name)["status"]["running"].size(), 0u);
        }
    }
}

// A launch in a transaction of its own (the start pass could not take one)
// has committed and let its helper go when it returns. The engine stops
// right there; its host reaps its children itself (as one that ignores
// SIGCHLD has them reaped): the script has ended, its helper is gone, and
// another engine's recovery still leaves the run open, since the launch
// already holds the run's exit-code file. Once the engine is gone, recovery
// records the run's end from that file.
TEST_F(LaunchRecord, ALaunchThatReturnsHoldsItsRunAgainstRecovery)
{
    const std::string name = "HeldAtReturn";
    storeTask(marking(name, false));
    const Json::Value jTask = storedTask(name);
    const std::string launched = root + "/launched";
    const pid_t engine = forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
        Json::Value jCopy = jTask;
        Json::Value jEvent(Json::objectValue);
        jEvent["event_fire_time"] = Json::Int64(time(nullptr));
        jEvent["trigger_event"] = "on_demand";
        jEvent["run_time_env"] = Json::Value(Json::objectValue);
        Json::Value jConfig0(Json::objectValue);
        Json::Value jResult(Json::objectValue);
        evs::FileDescriptor fdHold;
        const int pid = runTask(jCopy, jEvent, pApi2, pApiResult2, pDb2, jConfig0, jResult, &fdHold);
        if (pid > 0 && waitpid(pid, nullptr, 0) == pid) {
            writeFile(launched, "");
        }
        for (;;) {
            pause();
        }
    });
    const bool blLaunched = waitFor([&] { return exists(launched); }, 30);
    if (!blLaunched) {
        kill(engine, SIGKILL);
    }
    ASSERT_TRUE(blLaunched);
    EXPECT_EQ(readFile(marks), name + "\n");

    EXPECT_EQ(event("nothing"), 0);
    EXPECT_EQ(openResults(), 1);
    EXPECT_EQ(storedTask(name)["status"]["running"].size(), 1u);

    kill(engine, SIGKILL);
    waitpid(engine, nullptr, 0);
    EXPECT_EQ(event("nothing"), 0);
    EXPECT_EQ(openResults(), 0);
    const Json::Value jResults = results(name);
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask(name)["status"]["running"].size(), 0u);
}

// A launch that cannot hold its run's exit-code file (no descriptor is left
// for the lock) does not start: no script runs, no result is stored, and the
// call's report says why. Hosts with room for ever more descriptors are
// tried until one has just too few for the lock.
TEST_F(LaunchRecord, ALaunchThatCannotHoldItsExitCodeFileDoesNotStart)
{
    const std::string name = "Unheld";
    storeTask(marking(name, false));
    const Json::Value jTask = storedTask(name);
    const std::string reasons = root + "/reasons";
    const std::string started = root + "/started";
    const std::string needle = "its exit-code file cannot be held: ";
    std::string seen;
    for (int room = 0; room < 64 && seen.find(needle) == std::string::npos; ++room) {
        writeFile(marks, "", 0666);
        unlink(reasons.c_str());
        const pid_t host = forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            evs_host::RunWindow window;
            bool blTaken = false;
            {
                evstest::CallReport report;
                int nOpen = -1;  // the listing's own descriptor aside
                DIR* pDir = opendir("/proc/self/fd");
                while (pDir != nullptr && readdir(pDir) != nullptr) {
                    ++nOpen;
                }
                if (pDir != nullptr) {
                    closedir(pDir);
                }
                nOpen -= 2;  // "." and ".."
                const rlim_t limit = static_cast<rlim_t>(nOpen + room);
                const struct rlimit rl = {limit, limit};
                setrlimit(RLIMIT_NOFILE, &rl);
                Json::Value jCopy = jTask;
                runTaskOne(jCopy, pApi2, pApiResult2, pDb2);
                const struct rlimit rlBack = {limit + 64, limit + 64};
                setrlimit(RLIMIT_NOFILE, &rlBack);
                blTaken = report.takeInto(window);
            }
            writeFile(started, std::to_string(window.vecResultIds.size()));
            writeFile(reasons, std::string(blTaken ? "" : "report not taken\n") + window.mapReasons[name]);
        });
        waitpid(host, nullptr, 0);
        seen = readFile(reasons);
        if (seen.find(needle) != std::string::npos) {
            EXPECT_EQ(seen.rfind("launch failed: " + needle, 0), 0u) << seen;
            EXPECT_EQ(readFile(started), "0");
            EXPECT_EQ(readFile(marks), "");
            EXPECT_EQ(results(name).size(), 0u);
            EXPECT_EQ(storedTask(name)["status"]["running"], jTask["status"]["running"]);
            // Nor is an exit-code file left behind by the helper that ended unstarted.
            EXPECT_EQ(exitCodeFiles(), 0) << seen;
        }
    }
    EXPECT_NE(seen.find(needle), std::string::npos) << seen;
}

// The store refuses the launch's writes: no script runs, and the call's
// report says the task did not start, for the store's reason.
TEST_F(LaunchRecord, StoreFaultsAtLaunch)
{
    ASSERT_TRUE(privateMounts());
    const std::string dir = path("/usr/vorn/etc/evornscheduler");
    struct Case {
        const char* name;
        const char* reason;
        std::function<void()> fault;
        std::function<void()> undo;
    };
    OtherConnection other(dbPath());
    const std::string saved = root + "/saved-db";
    const std::string filler = dir + "/filler";
    Case cases[] = {
        {"LockedPastTheWait", "database is locked", [&] { ASSERT_EQ(other.exec("BEGIN IMMEDIATE;"), SQLITE_OK); },
         [&] { other.release(); }},
        {"ReadOnly", "readonly database",
         [&] {
             ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
             ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
         },
         [&] { umount2(dir.c_str(), MNT_DETACH); }},
        {"FullDiskAnotherConnectionOpen", "full",
         [&] {
             closeStore();
             ASSERT_EQ(sh("cp -a '" + dir + "' '" + saved + "'"), 0);
             ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=2m,mode=0755"), 0);
             ASSERT_EQ(sh("cp -a '" + saved + "'/. '" + dir + "'/"), 0);
             openStore();
             sh("dd if=/dev/zero of='" + filler + "' bs=4k 2>/dev/null; sync");
         },
         [&] {
             closeStore();
             umount2(dir.c_str(), MNT_DETACH);
             sh("rm -rf '" + saved + "'");
             openStore();
         }},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(marks, "", 0666);
        storeTask(marking(c.name, false));
        const Json::Value jTask = storedTask(c.name);
        // The test's store stays open beside the engine's connection (on the
        // full disk too: reopened there).
        c.fault();
        std::string log;
        evs_host::RunWindow window;
        {
            StdoutCapture capture;
            evstest::CallReport report;
            sqlite3* pDb2 = nullptr;
            VornJsonDbApi* pApi2 = nullptr;
            VornJsonDbApi* pApiResult2 = nullptr;
            Json::Value jConfig2;
            ASSERT_EQ(initConfig("task", jConfig2, &pDb2, &pApi2), 0);
            ASSERT_EQ(initConfig("task_result", jConfig2, &pDb2, &pApiResult2), 0);
            Json::Value jCopy = jTask;
            runTaskOne(jCopy, pApi2, pApiResult2, pDb2);
            freeConfig(&pDb2, &pApi2, &pApiResult2);
            EXPECT_TRUE(report.takeInto(window));
            log = capture.take();
        }
        c.undo();
        // Nothing said to have started: no result of it was stored.
        EXPECT_TRUE(window.vecResultIds.empty()) << log;
        EXPECT_EQ(readFile(marks), "") << log;
        EXPECT_EQ(results(c.name).size(), 0u) << log;
        EXPECT_EQ(storedTask(c.name)["status"]["running"], jTask["status"]["running"]) << log;
        const std::string reason = window.mapReasons[c.name];
        EXPECT_EQ(reason.rfind("launch failed: ", 0), 0u) << reason << "\n" << log;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason << "\n" << log;
    }
}

// An edit made while an engine's copy of the task waited, the line the
// refused launch gives.
enum class Edit { Rename, Delete, MadeNotParallel };
struct StaleCase {
    const char* name;
    Edit edit;
    bool blParallel;  // as the copy has it
    const char* line;
};

// The first run of the case's task alone ran (no run of a deleted task, none
// beside the live run of one that may not run twice), and the line says why.
void expectOnlyTheFirstRun(const StaleCase& c, const std::string& marksText, size_t nResults, const std::string& log)
{
    EXPECT_EQ(marksText, std::string(c.name) + "\n") << log;
    EXPECT_EQ(nResults, 1u) << log;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
}

// The engine's copy of a task is older than the store's: renamed, deleted or
// made not-parallel meanwhile. No run of a task stored under no such name,
// and none beside a live run of a task that may no longer run twice.
TEST_F(LaunchRecord, StaleCopies)
{
    const StaleCase cases[] = {
        {"RenamedParallel", Edit::Rename, true, "deleted or renamed meanwhile"},
        {"RenamedSerial", Edit::Rename, false, "deleted or renamed meanwhile"},
        {"DeletedParallel", Edit::Delete, true, "deleted or renamed meanwhile"},
        {"DeletedSerial", Edit::Delete, false, "deleted or renamed meanwhile"},
        {"MadeSerialWhileARunLives", Edit::MadeNotParallel, true, "made not-parallel meanwhile"},
        {"SerialWhileARunLives", Edit::MadeNotParallel, false, "cannot run now, same task running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A run of the task lives (under its new name, where renamed).
        pid_t first = -1;
        ASSERT_TRUE(firstRunLives(c.name, c.blParallel, &first));
        Json::Value jCopy = storedTask(c.name);
        jCopy["run_the_same_time"] = c.blParallel;
        if (c.edit == Edit::Rename) {
            Json::Value jRename(Json::objectValue);
            jRename["old_task_name"] = c.name;
            jRename["task_name"] = std::string(c.name) + "New";
            ASSERT_EQ(recUpdate(pApi, jRename, pDb), 0);
        } else if (c.edit == Edit::Delete) {
            Json::Value jDelete(Json::objectValue);
            jDelete["task_name"] = c.name;
            ASSERT_GE(recDelete(pApi, jDelete, pDb), 0);
        } else {
            Json::Value jUpdate(Json::objectValue);
            jUpdate["old_task_name"] = c.name;
            jUpdate["task_name"] = c.name;
            jUpdate["run_the_same_time"] = false;
            ASSERT_EQ(recUpdate(pApi, jUpdate, pDb), 0);
        }
        std::string log;
        {
            StdoutCapture capture;
            EXPECT_EQ(runTaskOne(jCopy, pApi, pApiResult, pDb), 0);
            log = capture.take();
        }
        expectOnlyTheFirstRun(c, readFile(marks), results(c.name).size(), log);
        endFirstRun(first);
    }
}

// The same for an event's engine: it reads its tasks while another
// connection holds the write lock, the edit is made meanwhile, and the
// engine's launch reads each task again once it is committed. A rename is
// told from a delete by the record's rowid the engine read with its copy.
TEST_F(LaunchRecord, StaleCopiesOfAnEventRun)
{
    const StaleCase cases[] = {
        {"EvRenamedParallel", Edit::Rename, true, "not started: renamed to EvRenamedParallelNew meanwhile"},
        {"EvRenamedSerial", Edit::Rename, false, "not started: renamed to EvRenamedSerialNew meanwhile"},
        {"EvDeletedParallel", Edit::Delete, true, "not started: deleted meanwhile"},
        {"EvDeletedSerial", Edit::Delete, false, "not started: deleted meanwhile"},
        {"EvMadeSerial", Edit::MadeNotParallel, true, "not started: made not-parallel meanwhile"},
        {"EvSerial", Edit::MadeNotParallel, false, "cannot run now, same task running"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pid_t first = -1;
        ASSERT_TRUE(firstRunLives(c.name, c.blParallel, &first));
        const std::string sql =
            c.edit == Edit::Rename   ? "UPDATE task SET task_name = task_name || 'New' WHERE task_name = ?1;"
            : c.edit == Edit::Delete ? "DELETE FROM task WHERE task_name = ?1;"
                                     : "UPDATE task SET run_the_same_time = 0 WHERE task_name = ?1;";
        const std::string log = eventAfterEdit(c.name, sql);
        expectOnlyTheFirstRun(c, readFile(marks), results(c.name).size(), log);
        endFirstRun(first);
    }
}

// The script changed after the event's engine read its tasks: the run is
// of the script as stored at its launch.
TEST_F(LaunchRecord, AnEventRunsTheScriptAsStoredAtTheLaunch)
{
    writeFile(marks, "", 0666);
    storeTask(marking("EvEdited", false));
    const std::string log = eventAfterEdit(
        "EvEdited", "UPDATE task SET operation = replace(operation, 'echo ' || ?1, 'echo edited') WHERE task_name = ?1;");
    EXPECT_EQ(readFile(marks), "edited\n") << log;
    EXPECT_EQ(results("EvEdited").size(), 1u) << log;
}

// More runs live at once than the engine's soft limit of open files allows
// descriptors (each live run holds one): the engine takes room up to the
// hard limit for the call, every run starts and is recorded, each script
// has the limit the host had, and the host has it back after the call.
TEST_F(LaunchRecord, AnEventOfMoreRunsThanTheSoftLimitOfOpenFilesRunsThemAll)
{
    constexpr int kTasks = 100;
    constexpr rlim_t kSoft = 64;
    const std::string held = root + "/held";
    const std::string after = root + "/limit-after";
    writeFile(held, "", 0644);
    for (int i = 0; i < kTasks; ++i) {
        storeTask(task("Many" + std::to_string(i), "many", "",
                       "echo $(ulimit -n) >> '" + marks + "'\nflock -s '" + held + "' true\n"));
    }
    // The scripts wait for this lock, so that all of them live at once.
    const int fdHeld = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fdHeld, 0);
    ASSERT_EQ(flock(fdHeld, LOCK_EX), 0);
    const pid_t engine = forkHost([=](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
        struct rlimit rl {};
        getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = kSoft;
        setrlimit(RLIMIT_NOFILE, &rl);
        Json::Value jIn(Json::objectValue);
        jIn["event"] = "many";
        runByEvent(pApi2, pApiResult2, jIn, pDb2);
        getrlimit(RLIMIT_NOFILE, &rl);
        writeFile(after, std::to_string(rl.rlim_cur));
    });
    const bool blAllLive = waitFor([&] { return lineCount(readFile(marks)) == kTasks; }, 120);
    flock(fdHeld, LOCK_UN);
    close(fdHeld);
    waitpid(engine, nullptr, 0);
    ASSERT_TRUE(blAllLive) << readFile(marks);
    for (const std::string& line : linesOf(readFile(marks))) {
        EXPECT_EQ(line, std::to_string(kSoft));
    }
    for (int i = 0; i < kTasks; ++i) {
        const Json::Value jResults = results("Many" + std::to_string(i));
        ASSERT_EQ(jResults.size(), 1u) << i;
        EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << i;
    }
    EXPECT_EQ(readFile(after), std::to_string(kSoft));
}

// A freed rowid taken by a task created later is not read as a rename: the
// record there holds another script.
TEST_F(LaunchRecord, AReusedRowidIsNoRename)
{
    storeTask(marking("Gone", false));
    Json::Value jCopies(Json::arrayValue);
    jCopies.append(storedTask("Gone"));
    evs::keyTaskCopies(pDb, "task", jCopies);
    Json::Value jDelete(Json::objectValue);
    jDelete["task_name"] = "Gone";
    ASSERT_GE(recDelete(pApi, jDelete, pDb), 0);
    Json::Value jOther = task("Newcomer", "ev", "", "echo other\n");
    storeTask(jOther);
    sqlite3_stmt* pStmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "SELECT rowid FROM task WHERE task_name = 'Newcomer';", -1, &pStmt, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int64(pStmt, 0), jCopies[0]["llTaskRowid_tmp"].asInt64());
    sqlite3_finalize(pStmt);
    std::string log;
    {
        StdoutCapture capture;
        Json::Value jEvent(Json::objectValue);
        jEvent["trigger_event"] = "on_demand";
        Json::Value jConfig0(Json::objectValue);
        Json::Value jResult(Json::objectValue);
        EXPECT_EQ(runTask(jCopies[0], jEvent, pApi, pApiResult, pDb, jConfig0, jResult), 0);
        log = capture.take();
    }
    EXPECT_NE(log.find("task=Gone not started: deleted or renamed meanwhile"), std::string::npos) << log;
    EXPECT_EQ(readFile(marks), "");
}

// The wall clock said something else at the launch than it says now (stepped
// forward an hour since): a stop still finds the run's process by the start
// ticks its result recorded. A result without them keeps the wall-clock
// rule, which then refuses the pid.
TEST_F(LaunchRecord, StopFindsTheRunByItsStartTicks)
{
    storeTask(marking("Clock", true));
    const pid_t engine = startEngine(false, "Clock");
    ASSERT_TRUE(waitFor([&] { return readFile(marks) == "Clock\n"; }, 30));
    ASSERT_TRUE(results("Clock")[0]["start_ticks"].isIntegral());
    ASSERT_EQ(sqlite3_exec(pDb, "UPDATE task_result SET start_time = start_time - 3600;", nullptr, nullptr, nullptr),
              SQLITE_OK);
    {
        evs_host::Store store;
        std::vector<std::string> refused;
        EXPECT_EQ(evs_host::liveRuns(store, "Clock", &refused).size(), 1u) << ::testing::PrintToString(refused);
    }
    ASSERT_EQ(sqlite3_exec(pDb, "UPDATE task_result SET start_ticks = NULL;", nullptr, nullptr, nullptr), SQLITE_OK);
    {
        evs_host::Store store;
        std::vector<std::string> refused;
        EXPECT_EQ(evs_host::liveRuns(store, "Clock", &refused).size(), 0u);
        EXPECT_EQ(refused.size(), 1u);
    }
    writeFile(gate, "");
    waitpid(engine, nullptr, 0);
}

// What a launch killed before its commit leaves in /tmp (its helper's empty
// exit-code file, which no result names) goes with the next engine's call;
// what is not such a file of the engine's user, or may still be in use,
// stays.
TEST_F(LaunchRecord, UnrecordedLaunchesExitFilesGo)
{
    const pid_t dead = fork();
    if (dead == 0) {
        _exit(0);
    }
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string prefix = path("/tmp/evornscheduler_exit_code.");
    const std::string id = std::to_string(dead);
    const std::string live = std::to_string(getpid());
    const struct {
        std::string file;
        std::function<void(const std::string&)> make;
        bool blGoes;
    } cases[] = {
        {prefix + id, [](const std::string& f) { writeFile(f, "", 0600); }, true},
        {prefix + id + "-Qx3", [](const std::string& f) { writeFile(f, "", 0600); }, true},
        {prefix + live, [](const std::string& f) { writeFile(f, "", 0600); }, false},
        {prefix + id + "0", [](const std::string& f) {
             writeFile(f, "", 0600);
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);  // nobody's
         }, false},
        {prefix + id + "1", [&](const std::string& f) {
             writeFile(f, "", 0600);
             ASSERT_EQ(link(f.c_str(), (root + "/second-name").c_str()), 0);
         }, false},
        {prefix + id + "2", [&](const std::string& f) {
             writeFile(root + "/target", "", 0600);
             ASSERT_EQ(symlink((root + "/target").c_str(), f.c_str()), 0);
         }, false},
        {prefix + "x" + id, [](const std::string& f) { writeFile(f, "", 0600); }, false},
    };
    for (const auto& c : cases) {
        c.make(c.file);
    }
    EXPECT_EQ(event("NoSuchEvent"), 0);
    for (const auto& c : cases) {
        struct stat st;
        EXPECT_EQ(lstat(c.file.c_str(), &st) != 0, c.blGoes) << c.file;
    }
    EXPECT_TRUE(exists(root + "/target"));
}
