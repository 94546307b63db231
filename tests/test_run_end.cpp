// A run's end is always recorded: on the task it was renamed to (or on none
// when it was deleted) while it ran, after the store comes back from being
// locked past the busy timeout, and by the next engine when the engine that
// launched it was killed.
#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "evs_host/control.h"
#include "frame/proc_stat.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"
#include "vorn/vornsys.h"

using evstest::exists;
using evstest::forkHost;
using evstest::LockHolder;
using evstest::LockPlan;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::waitFor;
using evstest::writeFile;

namespace {


void waitExit(pid_t pid)
{
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
}

constexpr uid_t kNobody = 65534;

// No engine holds the exit-code file's lock: its engine is gone.
bool unheld(const std::string& exitFile)
{
    const int fd = open(exitFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool blFree = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return blFree;
}

// The exit-code files root made for the run of that pid in dir: at the usual
// name, or at the fresh names a launch settles on beside a taken one.
std::vector<std::string> exitFilesOfRun(const std::string& dir, pid_t run)
{
    std::vector<std::string> files;
    const std::string usual = dir + "/evornscheduler_exit_code." + std::to_string(run);
    for (const std::string& pattern : {usual, usual + "-*"}) {
        glob_t found = {};
        if (glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0) {
            for (size_t i = 0; i < found.gl_pathc; ++i) {
                struct stat st;
                if (lstat(found.gl_pathv[i], &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0) {
                    files.push_back(found.gl_pathv[i]);
                }
            }
        }
        globfree(&found);
    }
    return files;
}

// Runs fn in a process of its own as nobody: another local user's moves.
int asNobody(const std::function<int()>& fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
            _exit(100);
        }
        _exit(fn());
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128;
}

class RunEnd : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        prctl(PR_SET_CHILD_SUBREAPER, 1);
    }
    void TearDown() override
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        Sandbox::TearDown();
    }
    std::string started(const std::string& name) const { return root + "/started." + name; }
    // Made once the run's host has been killed (killHostMidRun).
    std::string hostGone(const std::string& name) const { return root + "/host-gone." + name; }
    // A task that marks its start, then runs on for a while.
    Json::Value marking(const std::string& name, const std::string& rest) const
    {
        return task(name, "ev", "", "touch '" + started(name) + "'\n" + rest);
    }
    int event(const std::string& name = "ev")
    {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = name;
        return runByEvent(pApi, pApiResult, jIn, pDb);
    }
    // Runs the stored task in a host of its own and kills that host with
    // SIGKILL once the run has started and its result is stored, then makes
    // the sign hostGone(name); answers the run's pid (and the host's in
    // *pHost).
    pid_t killHostMidRun(const std::string& name, pid_t* pHost = nullptr)
    {
        Json::Value jTask = storedTask(name);
        const pid_t host = forkHost([&](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi* pApiResult2) {
            runTaskOne(jTask, pApi2, pApiResult2, pDb2);
        });
        EXPECT_TRUE(waitFor([&] { return exists(started(name)); }, 20)) << name;
        EXPECT_TRUE(waitFor([&] { return results(name).size() == 1; }, 20)) << name;
        kill(host, SIGKILL);
        waitExit(host);
        writeFile(hostGone(name), "");
        if (pHost != nullptr) {
            *pHost = host;
        }
        const Json::Value jResults = results(name);
        return jResults.empty() ? -1 : static_cast<pid_t>(jResults[0]["pid"].asInt64());
    }
    // The files of the library left in the sandbox's /tmp.
    std::string tmpLeftovers() const
    {
        std::string out;
        const std::string list = root + "/tmp.list";
        evstest::sh("ls '" + path("/tmp") + "' | grep evornscheduler > '" + list + "'");
        return readFile(list);
    }
    // The library's names in a directory that belong to uid: name, type,
    // size, modification time, link target.
    std::string namesOf(const std::string& dir, uid_t uid) const
    {
        const std::string list = root + "/names.list";
        evstest::sh("find '" + dir + "' -maxdepth 1 -name 'evornscheduler*' -user " + std::to_string(uid) +
                    " -printf '%f %y %s %T@ %l\\n' | sort > '" + list + "'");
        return readFile(list);
    }
};

const Json::Value kOk = parseJson(R"({"exit_type":"normal","exit_code":0})");

}  // namespace

// Renamed while it ran (and a new task took the old name): the end is
// recorded on the renamed task, not on the newcomer. Deleted while it ran:
// the result is completed all the same. Both mail and leave no files.
TEST_F(RunEnd, RenamedOrDeletedTaskWhileItRuns)
{
    installFakeSendmail();
    // The runs last until the editor has made its changes.
    const std::string edited = root + "/edited";
    for (const char* name : {"Moved", "Gone"}) {
        Json::Value t = marking(name, evstest::holdUntil(edited));
        t["notify_enable"] = true;
        t["notify_if_error"] = false;
        t["notify_mail"] = "ops@example.com";
        storeTask(t);
    }
    const pid_t editor = forkHost([&](sqlite3* pDb2, VornJsonDbApi* pApi2, VornJsonDbApi*) {
        const auto edit = [&] {
            if (!waitFor([&] { return exists(started("Moved")) && exists(started("Gone")); }, 60)) {
                return 3;
            }
            Json::Value jRename = parseJson(R"({"task_name":"Renamed","old_task_name":"Moved"})");
            Json::Value jDelete = parseJson(R"({"task_name":"Gone"})");
            Json::Value jNewcomer = task("Moved", "other");
            Json::Value jOut;
            if (recUpdate(pApi2, jRename, pDb2) < 0 || recDelete(pApi2, jDelete, pDb2) < 0 ||
                recCreate(pApi2, jNewcomer, jOut) < 0) {
                return 4;
            }
            return 0;
        };
        const int iEdited = edit();
        // Made whatever came of the changes, so that the runs end.
        writeFile(edited, "");
        _exit(iEdited);
    });
    const int iRet = event();
    int iEditor = 0;
    waitpid(editor, &iEditor, 0);
    ASSERT_EQ(iRet, 0);
    ASSERT_TRUE(WIFEXITED(iEditor) && WEXITSTATUS(iEditor) == 0) << iEditor;

    for (const char* name : {"Moved", "Gone"}) {
        Json::Value jResults = results(name);
        ASSERT_EQ(jResults.size(), 1u) << name;
        EXPECT_TRUE(jResults[0]["stop_time"].isIntegral()) << name;
        EXPECT_EQ(jResults[0]["exit_info"], kOk) << name;
    }
    Json::Value jRenamed = storedTask("Renamed");
    EXPECT_EQ(jRenamed["status"]["running"], Json::Value(Json::arrayValue));
    EXPECT_EQ(jRenamed["last_exit_info"], kOk);
    EXPECT_EQ(jRenamed["last_stop_time"], results("Moved")[0]["stop_time"]);
    Json::Value jNewcomer = storedTask("Moved");
    EXPECT_FALSE(jNewcomer.isMember("last_stop_time") && jNewcomer["last_stop_time"].asInt64() > 0);
    EXPECT_TRUE(storedTask("Gone").isNull());
    EXPECT_EQ(tmpLeftovers(), "");
    EXPECT_TRUE(waitFor([&] { return readFile(mailLog()).find("Gone") != std::string::npos &&
                                     readFile(mailLog()).find("Renamed") != std::string::npos; },
                        10))
        << (exists(mailLog()) ? readFile(mailLog()) : "no mail");
}

// Another connection holds the write lock past the busy timeout while the
// run ends: the loop keeps the run and records it once the lock goes; with
// a retry bound shorter than the lock it gives up with an error line, and
// the next engine completes the result.
TEST_F(RunEnd, StoreLockedPastTheBusyTimeoutAtTheEnd)
{
    // The lock goes once the engine has said what the case shows.
    struct Case {
        const char* name;
        const char* settings;
        const char* releasedOn;
        bool recorded;
    } cases[] = {
        {"Waits", R"({"type":"evornscheduler"})", "cannot record the end of task=Waits yet", true},
        {"GivesUp", R"({"type":"evornscheduler","record_retry":1})", "gave up recording the end of task=GivesUp",
         false},
    };
    sqlite3_busy_timeout(pDb, 200);
    for (const Case& c : cases) {
        Json::Value jSettings = parseJson(c.settings);
        ASSERT_EQ(configSet(jSettings), 0);
        // The run ends once the other connection holds the lock.
        const std::string locked = root + "/locked." + c.name;
        storeTask(marking(c.name, evstest::holdUntil(locked)));
        Json::Value jTask = storedTask(c.name);
        StdoutCapture capture;
        LockPlan plan;
        plan.strSign = started(c.name);
        plan.strSignLocked = locked;
        plan.strReleaseFile = capture.file();
        plan.strReleaseText = c.releasedOn;
        LockHolder lock(path(EVORN_SCHEDULER_DB_PATH), plan);
        const int iRet = runTaskOne(jTask, pApi, pApiResult, pDb);
        lock.waitLocked();
        lock.release();
        const std::string log = capture.take();
        ASSERT_EQ(iRet, 0) << c.name;
        ASSERT_TRUE(lock.releasedOnSign()) << c.name << ": the engine never said so\n" << log;

        const std::string name = c.name;
        EXPECT_NE(log.find("cannot record the end of task=" + name + " yet"), std::string::npos) << log;
        Json::Value jResult = results(c.name)[0];
        EXPECT_EQ(jResult.isMember("stop_time"), c.recorded) << c.name << "\n" << log;
        EXPECT_EQ(log.find("gave up recording the end of task=" + name) != std::string::npos, !c.recorded) << log;
        if (c.recorded) {
            EXPECT_EQ(jResult["exit_info"], kOk);
            EXPECT_EQ(storedTask(c.name)["status"]["running"], Json::Value(Json::arrayValue));
        } else {
            // The next engine to start finds the run's process gone.
            StdoutCapture next;
            EXPECT_EQ(event("nothing"), 0);
            next.take();
            EXPECT_TRUE(results(c.name)[0].isMember("stop_time"));
            EXPECT_EQ(storedTask(c.name)["status"]["running"], Json::Value(Json::arrayValue));
        }
    }
}

// A host killed with SIGKILL mid-run: the next engine completes the result
// from the exit-code file the run left (or sets stop_time alone when there
// is none), takes the pid off the running list and removes the leftover
// temporary files, but no file of another user.
TEST_F(RunEnd, RunsOfAKilledHostAreCompletedByTheNextEngine)
{
    addVolume(root + "/vol");
    const std::string planted = path("/tmp/evornscheduler.script.999999.1");
    writeFile(planted, "not ours\n");
    ASSERT_EQ(chown(planted.c_str(), 65534, 65534), 0);

    struct Case {
        const char* name;
        bool killRun;  // the run dies with its host: no exit information
        Json::Value exit;
    } cases[] = {
        {"Survives", false, parseJson(R"({"exit_type":"normal","exit_code":4})")},
        {"DiesToo", true, Json::Value(Json::objectValue)},
    };
    for (const Case& c : cases) {
        // The run outlives its host.
        storeTask(marking(c.name, "echo some output\n" + evstest::holdUntil(hostGone(c.name)) + "exit 4\n"));
        pid_t host = -1;
        const pid_t run = killHostMidRun(c.name, &host);
        ASSERT_GT(run, 0) << c.name;
        if (c.killRun) {
            kill(-run, SIGKILL);
        }
        // The run's processes come back to this process when they end.
        ASSERT_TRUE(waitFor([&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return kill(run, 0) != 0;
        }, 20)) << c.name;
        const std::string exitFile = path("/tmp/evornscheduler_exit_code.") + std::to_string(run);
        const std::string outputFile = root + "/vol/@tmp/evornscheduler.output." + std::to_string(run);
        // Made at the run's start, written at its end: empty when it died.
        EXPECT_TRUE(exists(exitFile)) << c.name;
        EXPECT_TRUE(exists(outputFile)) << c.name;
        EXPECT_FALSE(results(c.name)[0].isMember("stop_time")) << c.name;
        EXPECT_EQ(storedTask(c.name)["status"]["running"], parseJson("[" + std::to_string(run) + "]")) << c.name;

        // Its engine's lock went with it: the file is no live engine's.
        EXPECT_TRUE(waitFor([&] { return unheld(exitFile); }, 20)) << c.name;
        StdoutCapture capture;
        EXPECT_EQ(event("nothing"), 0);
        const std::string log = capture.take();

        Json::Value jResult = results(c.name)[0];
        EXPECT_TRUE(jResult["stop_time"].isIntegral()) << c.name << "\n" << log;
        EXPECT_EQ(jResult["exit_info"], c.exit) << c.name << "\n" << log;
        // Said on the result: another engine than its own recorded it.
        EXPECT_EQ(jResult["end_reason"], Json::Value("engine_lost")) << c.name;
        Json::Value jStored = storedTask(c.name);
        EXPECT_EQ(jStored["status"]["running"], Json::Value(Json::arrayValue)) << c.name;
        EXPECT_EQ(jStored["last_exit_info"], c.exit) << c.name;
        EXPECT_EQ(jStored["last_stop_time"], jResult["stop_time"]) << c.name;
        EXPECT_FALSE(exists(exitFile)) << c.name;
        EXPECT_FALSE(exists(outputFile)) << c.name;
        EXPECT_FALSE(exists(path("/tmp/evornscheduler.script.") + std::to_string(host) + ".1")) << c.name;
        EXPECT_NE(log.find("recorded the end of task=" + std::string(c.name) + ", pid=" + std::to_string(run) +
                           ", whose engine ended before it did"),
                  std::string::npos)
            << log;
    }
    EXPECT_TRUE(exists(planted));
}

// Another local user (nobody) planted something at the usual names of the
// temporary files of the coming runs, so a launch settled on fresh names for
// them; its host is killed mid-run. The next engine records the run's own
// exit status without waiting on the planted name (kept fresh by touching
// it), removes every file the launch left, and leaves the planted ones as
// they were.
TEST_F(RunEnd, KilledHostsRunFilesBesidePlantedNamesAreFoundAndRemoved)
{
    addVolume(root + "/vol");
    char szVolTmp[4096] = {0};
    ASSERT_EQ(VORNShareTmpPathGet((root + "/vol").c_str(), szVolTmp, sizeof szVolTmp - 1), 0);
    const std::string volTmp = szVolTmp;
    const std::string tmp = path("/tmp");
    const std::string rootOnly = root + "/rootonly";
    ASSERT_EQ(mkdir(rootOnly.c_str(), 0700), 0);
    const std::string claim = R"({"exit_type":"normal","exit_code":0})";
    writeFile(rootOnly + "/exit.json", claim);
    const Json::Value kSeven = parseJson(R"({"exit_type":"normal","exit_code":7})");

    struct Case {
        const char* name;
        // What nobody puts at a usual exit-code name.
        std::function<int(const std::string&)> plant;
    } cases[] = {
        {"PlantedFile",
         [&](const std::string& at) {
             writeFile(at, claim, 0644);
             return exists(at) ? 0 : 1;
         }},
        {"PlantedLink", [&](const std::string& at) { return symlink((rootOnly + "/exit.json").c_str(), at.c_str()); }},
        {"PlantedFifo", [&](const std::string& at) { return mkfifo(at.c_str(), 0666); }},
    };
    for (const Case& c : cases) {
        storeTask(marking(c.name, evstest::holdUntil(hostGone(c.name)) + "exit 7\n"));
        const long kNames = 300;
        const long base = evstest::pidsAhead(kNames);
        ASSERT_EQ(asNobody([&] {
                      // The usual names, and ones in the form of the fresh
                      // names a launch settles on beside them.
                      for (long l = base + 1; l <= base + kNames; ++l) {
                          for (const std::string id : {std::to_string(l), std::to_string(l) + "-x"}) {
                              writeFile(volTmp + "/evornscheduler.output." + id, "another user's\n");
                              if (c.plant(tmp + "/evornscheduler_exit_code." + id) != 0) {
                                  return 1;
                              }
                          }
                          const std::string script = tmp + "/evornscheduler.script." + std::to_string(l) + ".1";
                          writeFile(script, "another user's\n");
                          writeFile(script + "-x", "another user's\n");
                      }
                      return 0;
                  }),
                  0)
            << c.name;
        pid_t host = -1;
        // Held to the case's end: no other test moves the ids back meanwhile,
        // so no later process takes the dead host's id, by which the next
        // engine knows its fallback script for a dead engine's.
        const evstest::NextPids next(base);
        if (!next.set()) {
            GTEST_SKIP() << "process ids cannot be chosen here";
        }
        const pid_t run = killHostMidRun(c.name, &host);
        ASSERT_TRUE(host > base && host <= base + kNames && run > base && run <= base + kNames)
            << c.name << ": host " << host << " and run " << run << " missed the planted names from " << base + 1;
        ASSERT_TRUE(waitFor([&] {
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return kill(run, 0) != 0;
        }, 20)) << c.name;
        EXPECT_NE(namesOf(tmp, 0), "") << c.name << ": the launch left nothing of its own";

        // No live engine holds the run's own exit-code file; the planted
        // name is made fresh just before the next engine looks.
        const std::vector<std::string> ownExit = exitFilesOfRun(tmp, run);
        ASSERT_EQ(ownExit.size(), 1u) << c.name;
        EXPECT_TRUE(waitFor([&] { return unheld(ownExit[0]); }, 20)) << c.name << ": " << ownExit[0];
        const std::string plantedExit = tmp + "/evornscheduler_exit_code." + std::to_string(run);
        ASSERT_EQ(asNobody([&] {
                      return utimensat(AT_FDCWD, plantedExit.c_str(), nullptr, AT_SYMLINK_NOFOLLOW) |
                             utimensat(AT_FDCWD, (plantedExit + "-x").c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
                  }),
                  0)
            << c.name;
        const std::string plantedBefore = namesOf(tmp, kNobody) + namesOf(volTmp, kNobody);
        StdoutCapture capture;
        EXPECT_EQ(event("nothing"), 0);
        const std::string log = capture.take();

        Json::Value jResult = results(c.name)[0];
        EXPECT_TRUE(jResult["stop_time"].isIntegral()) << c.name << "\n" << log;
        EXPECT_EQ(jResult["exit_info"], kSeven) << c.name << "\n" << log;
        Json::Value jStored = storedTask(c.name);
        EXPECT_EQ(jStored["status"]["running"], Json::Value(Json::arrayValue)) << c.name;
        EXPECT_EQ(jStored["last_exit_info"], kSeven) << c.name;
        EXPECT_EQ(namesOf(tmp, 0), "") << c.name << "\n" << log;
        EXPECT_EQ(namesOf(volTmp, 0), "") << c.name << "\n" << log;
        EXPECT_EQ(namesOf(tmp, kNobody) + namesOf(volTmp, kNobody), plantedBefore) << c.name;
        EXPECT_EQ(readFile(rootOnly + "/exit.json"), claim) << c.name;

        evstest::sh("find '" + tmp + "' '" + volTmp + "' -maxdepth 1 -name 'evornscheduler*' -user " +
                    std::to_string(kNobody) + " -delete");
    }
}

// An open result whose pid a later process holds now (pids wrap on a busy
// machine) is a dead engine's run all the same: the start recorded at the
// launch tells the two apart. A result that recorded no start (an older
// version's) is left while any process holds its pid.
TEST_F(RunEnd, AnOpenResultWhosePidAnotherProcessTookIsClosed)
{
    storeTask(task("Wrapped", "ev", "", "exit 0\n"));
    const long long llTicks = evs::processStartTicks(getpid());
    ASSERT_GT(llTicks, 0);
    struct Case {
        const char* szName;
        long long llStartTicks;  // -1: none recorded
        bool blClosed;
    } cases[] = {
        {"another process at the pid", llTicks - 1, true},
        {"the helper's own start", llTicks, false},
        {"no start recorded", -1, false},
    };
    for (const Case& c : cases) {
        Json::Value jResult(Json::objectValue);
        jResult["task_name"] = "Wrapped";
        jResult["pid"] = static_cast<Json::Int64>(getpid());  // a live process: this one
        jResult["start_time"] = static_cast<Json::Int64>(time(nullptr));
        jResult["trigger_event"] = "ev";
        if (c.llStartTicks >= 0) {
            jResult["start_ticks"] = static_cast<Json::Int64>(c.llStartTicks);
        }
        Json::Value jOut;
        ASSERT_GE(pApiResult->recCreate(jResult, jOut), 0) << c.szName;
        // The hosts say what the next engine will do.
        EXPECT_EQ(evs_host::engineGone(getpid(), c.llStartTicks), c.blClosed) << c.szName;
        EXPECT_EQ(event("nothing"), 0) << c.szName;
        const Json::Value jResults = results("Wrapped");
        ASSERT_EQ(jResults.size(), 1u) << c.szName;
        EXPECT_EQ(jResults[0]["stop_time"].isIntegral(), c.blClosed) << c.szName << "\n" << jResults;
        if (c.blClosed) {
            EXPECT_EQ(jResults[0]["end_reason"], Json::Value("engine_lost")) << c.szName;
        }
        Json::Value jAll(Json::objectValue);
        ASSERT_GE(pApiResult->recDelete(jAll, true), 0);
    }
}

// A launch that forked and then could not store the result (a full disk,
// here a trigger that refuses the insert): the child runs nothing, is still
// waited for and its temporary files removed; nothing is recorded for it.
TEST_F(RunEnd, ChildOfALaunchThatCouldNotStoreItsResultIsStillReaped)
{
    storeTask(task("Unstored", "ev", "", "echo out\n"));
    ASSERT_EQ(sqlite3_exec(pDb, "CREATE TRIGGER refuse BEFORE INSERT ON task_result BEGIN SELECT RAISE(ABORT, 'full'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    StdoutCapture capture;
    ASSERT_EQ(event(), 0);
    const std::string log = capture.take();

    EXPECT_EQ(results("Unstored").size(), 0u);
    EXPECT_NE(log.find("task=Unstored not started: its result could not be stored: full"), std::string::npos) << log;
    const std::string mark = "task=Unstored not started: its helper ends without running the script, pid=";
    const size_t at = log.find(mark);
    ASSERT_NE(at, std::string::npos) << log;
    const pid_t child = static_cast<pid_t>(std::stol(log.substr(at + mark.size())));
    EXPECT_NE(log.find("task=Unstored ended {\"exit_code\":126,\"exit_type\":\"normal\"} without running"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("\nout\n"), std::string::npos) << log;
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);  // reaped already
    EXPECT_EQ(tmpLeftovers(), "");
}
