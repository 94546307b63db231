// Run control with real scripts: runs stopped by a signal to their process
// group from outside, time limits with the grace before SIGKILL, run_if
// "succeeded" in a diamond.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "engine/run_if.h"
#include "support/sandbox.h"
#include "vorn/vlibc.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::waitFor;

namespace {

// Whether any process of the group still exists, once the orphans that
// came back to this process are reaped.
bool groupGone(pid_t group)
{
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    return kill(-group, 0) != 0;
}

long readPid(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return pid;
}

class RunControl : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        // Orphans of killed runs come back to this process, which reaps
        // them, so that "no longer alive" is seen at once.
        prctl(PR_SET_CHILD_SUBREAPER, 1);
        order = root + "/order.log";
    }
    void TearDown() override
    {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        Sandbox::TearDown();
    }
    Json::Value logging(const std::string& name, const std::string& dependOn = "", const std::string& script = "")
    {
        return task(name, "ev", dependOn, script + "echo '" + name + "' >> '" + order + "'\n");
    }
    int event()
    {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = "ev";
        return runByEvent(pApi, pApiResult, jIn, pDb);
    }
    void settings(const std::string& json)
    {
        Json::Value jSettings = parseJson(json);
        ASSERT_EQ(configSet(jSettings), 0);
    }
    std::string ran() const { return exists(order) ? readFile(order) : std::string(); }
    std::string order;
};

const Json::Value kTerm = parseJson(R"({"exit_type":"by_signal","exit_code":15})");
const Json::Value kKill = parseJson(R"({"exit_type":"by_signal","exit_code":9})");

}  // namespace

// The stop a host makes from outside: SIGTERM to the run's process group.
// The whole tree ends (the shell, the script's background sleep), the run
// is recorded by_signal 15, and only the dependant that asks for finished
// dependencies starts.
TEST_F(RunControl, StopOfTheProcessGroupEndsTheTreeAndRecordsTheSignal)
{
    const std::string shPid = root + "/sh.pid";
    const std::string bgPid = root + "/bg.pid";
    storeTask(task("Slow", "ev", "", "sleep 60 &\necho $! > '" + bgPid + "'\necho $$ > '" + shPid + "'\nwait\n"));
    Json::Value jSucceeded = logging("IfSucceeded", "[Slow]");
    jSucceeded["run_if"] = "succeeded";
    Json::Value jFinished = logging("IfFinished", "[Slow]");
    jFinished["run_if"] = "finished";
    storeTask(jSucceeded);
    storeTask(jFinished);
    storeTask(logging("Plain", "[Slow]"));

    long group = 0;
    long sleeper = 0;
    std::thread stopper([&] {
        if (!waitFor([&] { return readPid(shPid) > 0 && readPid(bgPid) > 0; }, 20)) {
            return;
        }
        sleeper = readPid(bgPid);
        group = getpgid(static_cast<pid_t>(readPid(shPid)));
        kill(-static_cast<pid_t>(group), SIGTERM);
    });
    blDebugOutput = true;
    StdoutCapture capture;
    const int iRet = event();
    stopper.join();
    blDebugOutput = false;
    const std::string log = capture.take();

    ASSERT_EQ(iRet, 0);
    ASSERT_GT(group, 0);
    Json::Value jResults = results("Slow");
    ASSERT_EQ(jResults.size(), 1u);
    // The group is the run's own: its leader is the child the loop forked.
    EXPECT_EQ(group, jResults[0]["pid"].asInt64());
    EXPECT_EQ(jResults[0]["exit_info"], kTerm);
    EXPECT_EQ(storedTask("Slow")["last_exit_info"], kTerm);
    EXPECT_EQ(storedTask("Slow")["status"]["running"], Json::Value(Json::arrayValue));
    // Bounds under the background sleep's 60 s: gone by the stop, not by its end.
    EXPECT_TRUE(waitFor([&] { return VLIBCProcAlive(static_cast<pid_t>(sleeper)) != 1; }, 30)) << "background sleep";
    EXPECT_TRUE(waitFor([&] { return groupGone(static_cast<pid_t>(group)); }, 30)) << "process group";

    EXPECT_EQ(results("IfSucceeded").size(), 0u);
    EXPECT_NE(log.find("task=IfSucceeded is not started: run_if=succeeded and task=Slow ended by_signal 15"),
              std::string::npos)
        << log;
    EXPECT_EQ(results("IfFinished").size(), 1u);
    EXPECT_EQ(results("Plain").size(), 1u);
    EXPECT_EQ(ran().find("IfSucceeded"), std::string::npos);
}

// A stopped run is recorded by the signal that stopped it whatever its script
// made of it: one that traps SIGTERM, cleans up and exits 0 within the grace
// is by_signal 15 (not 9, not normal 0), keeps what its trap wrote, and holds
// back what waits for its success; one that was killed is by_signal 9.
TEST_F(RunControl, AStoppedRunEndsByTheStopSignalWhateverItsScriptDoes)
{
    settings(R"({"type":"evornscheduler","stop_grace":3})");
    const std::string shPid = root + "/sh.pid";
    storeTask(task("Tidy", "ev", "",
                   "trap 'echo cleaning; exit 0' TERM\necho $$ > '" + shPid + "'\nsleep 60 &\nwait\n"));
    Json::Value jSucceeded = logging("AfterTidy", "[Tidy]");
    jSucceeded["run_if"] = "succeeded";
    storeTask(jSucceeded);
    std::thread stopper([&] {
        if (waitFor([&] { return readPid(shPid) > 0; }, 20)) {
            kill(-getpgid(static_cast<pid_t>(readPid(shPid))), SIGTERM);
        }
    });
    StdoutCapture capture;
    ASSERT_EQ(event(), 0);
    stopper.join();
    const std::string log = capture.take();
    Json::Value jResults = results("Tidy");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0]["exit_info"], kTerm) << log;
    EXPECT_EQ(results("AfterTidy").size(), 0u);
    EXPECT_EQ(ran().find("AfterTidy"), std::string::npos);
}

// A host's request to start nothing more (the write end of the pipe the
// variable names, closed): the runs started go on to their end and are
// recorded, nothing that waits for them starts. A variable that names no
// pipe is no request.
TEST_F(RunControl, AHostsStopRequestStartsNothingMore)
{
    const std::string shPid = root + "/sh.pid";
    storeTask(task("First", "ev", "", "echo $$ > '" + shPid + "'\nsleep 60\n"));
    storeTask(logging("Second", "[First]"));
    struct Case {
        const char* szWhat;
        bool blPipe;
        size_t nSecond;
    } cases[] = {{"a pipe, closed", true, 0}, {"a regular file", false, 1}};
    for (const Case& c : cases) {
        unlink(shPid.c_str());
        int afd[2] = {-1, -1};
        if (c.blPipe) {
            ASSERT_EQ(pipe2(afd, O_CLOEXEC), 0);
        } else {
            afd[0] = open((root + "/order.log").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(afd[0], 0);
        }
        setenv(EVORNSCHEDULER_STOP_FD_VARIABLE, std::to_string(afd[0]).c_str(), 1);
        std::thread stopper([&] {
            if (!waitFor([&] { return readPid(shPid) > 0; }, 20)) {
                return;
            }
            if (afd[1] >= 0) {
                close(afd[1]);
            }
            kill(-getpgid(static_cast<pid_t>(readPid(shPid))), SIGTERM);
        });
        StdoutCapture capture;
        EXPECT_EQ(event(), 0) << c.szWhat;
        stopper.join();
        capture.take();
        unsetenv(EVORNSCHEDULER_STOP_FD_VARIABLE);
        close(afd[0]);
        const Json::Value jFirst = results("First");
        ASSERT_FALSE(jFirst.empty()) << c.szWhat;
        EXPECT_EQ(jFirst[jFirst.size() - 1]["exit_info"], kTerm) << c.szWhat;
        EXPECT_EQ(results("Second").size(), c.nSecond) << c.szWhat;
    }
}

// A time limit stops a run the way a stop does; a script that ignores
// SIGTERM gets SIGKILL after the grace (stop_grace, shortened here).
TEST_F(RunControl, TimeLimitsStopRunsAndSigkillFollowsTheGrace)
{
    settings(R"({"type":"evornscheduler","stop_grace":2})");
    struct Case {
        const char* name;
        const char* script;
        int limit;
        Json::Value exit;
        bool killed;
    } cases[] = {
        {"Sleeper", "sleep 60\n", 2, kTerm, false},
        {"Stubborn", "trap '' TERM\nsleep 60\n", 1, kKill, true},
        {"Quick", "exit 0\n", 30, parseJson(R"({"exit_type":"normal","exit_code":0})"), false},
    };
    for (Case& c : cases) {
        Json::Value t = task(c.name, "ev", "", c.script);
        t["time_limit"] = c.limit;
        storeTask(t);
    }
    StdoutCapture capture;
    ASSERT_EQ(event(), 0);
    const std::string log = capture.take();

    // The scripts would sleep 60 s and end normal 0: their signals and the
    // limit's lines show that the limit ended them.
    for (const Case& c : cases) {
        Json::Value jResults = results(c.name);
        ASSERT_EQ(jResults.size(), 1u) << c.name;
        EXPECT_EQ(jResults[0]["exit_info"], c.exit) << c.name << "\n" << log;
        const std::string limitLine =
            "task=" + std::string(c.name) + " passed its time limit of " + std::to_string(c.limit) + " s";
        EXPECT_EQ(log.find(limitLine) != std::string::npos, c.exit != cases[2].exit) << c.name << "\n" << log;
        const std::string killLine = "task=" + std::string(c.name) + " did not end within 2 s of SIGTERM";
        EXPECT_EQ(log.find(killLine) != std::string::npos, c.killed) << c.name << "\n" << log;
        const pid_t group = static_cast<pid_t>(jResults[0]["pid"].asInt64());
        EXPECT_TRUE(waitFor([&] { return groupGone(group); }, 30)) << c.name << ": its script would sleep 60 s";
    }
}

// run_if "succeeded" in two diamonds (Top, Left, Right, Bottom): a failed
// top holds back both sides and so the bottom; a failed side holds back
// the bottom alone. "finished" and absent start as before.
TEST_F(RunControl, RunIfSucceededSkipsTheDependantsOfAFailedTaskInADiamond)
{
    auto diamond = [&](const std::string& p, const std::string& topScript, const std::string& leftScript) {
        Json::Value jTop = logging(p + "Top", "", topScript);
        Json::Value jLeft = logging(p + "Left", "[" + p + "Top]", leftScript);
        Json::Value jRight = logging(p + "Right", "[" + p + "Top]");
        Json::Value jBottom = logging(p + "Bottom", "[" + p + "Left][" + p + "Right]");
        for (Json::Value* pTask : {&jLeft, &jRight, &jBottom}) {
            (*pTask)["run_if"] = "succeeded";
        }
        for (const Json::Value& t : {jTop, jLeft, jRight, jBottom}) {
            storeTask(t);
        }
    };
    diamond("A", "exit 1\n", "");
    diamond("B", "", "echo BLeft >> '" + order + "'\nexit 2\n");
    // The same shape with the default rule runs whole despite the failure.
    storeTask(logging("CTop", "", "exit 1\n"));
    storeTask(logging("CLeft", "[CTop]"));
    Json::Value jRight = logging("CRight", "[CTop]");
    jRight["run_if"] = "finished";
    storeTask(jRight);
    storeTask(logging("CBottom", "[CLeft][CRight]"));

    blDebugOutput = true;
    StdoutCapture capture;
    ASSERT_EQ(event(), 0);
    blDebugOutput = false;
    const std::string log = capture.take();

    const std::pair<const char*, size_t> expected[] = {
        {"ATop", 1},  {"ALeft", 0},  {"ARight", 0},  {"ABottom", 0}, {"BTop", 1},    {"BLeft", 1},
        {"BRight", 1}, {"BBottom", 0}, {"CTop", 1},   {"CLeft", 1},   {"CRight", 1}, {"CBottom", 1},
    };
    for (const auto& e : expected) {
        EXPECT_EQ(results(e.first).size(), e.second) << e.first;
    }
    for (const char* line : {"task=ALeft is not started: run_if=succeeded and task=ATop ended normal 1",
                             "task=ARight is not started: run_if=succeeded and task=ATop ended normal 1",
                             "task=BBottom is not started: run_if=succeeded and task=BLeft ended normal 2"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
}

// The decision a host repeats over the results of one call to tell which
// dependants were skipped and why.
TEST(RunIfRule, RefusalTable)
{
    const Json::Value jOk = parseJson(R"({"exit_type":"normal","exit_code":0})");
    const Json::Value jThree = parseJson(R"({"exit_type":"normal","exit_code":3})");
    const Json::Value jSignal = parseJson(R"({"exit_type":"by_signal","exit_code":9})");
    const Json::Value jEmpty(Json::objectValue);
    struct Case {
        const char* candidate;
        const char* why;
    } cases[] = {
        {R"({"depend_on_task":"[Ok][Three]","run_if":"succeeded"})", "run_if=succeeded and task=Three ended normal 3"},
        {R"({"depend_on_task":"[Ok][Signal]","run_if":"succeeded"})",
         "run_if=succeeded and task=Signal ended by_signal 9"},
        {R"({"depend_on_task":"[Empty]","run_if":"succeeded"})", "run_if=succeeded and task=Empty ended with an unknown end"},
        {R"({"depend_on_task":"[Missing]","run_if":"succeeded"})",
         "run_if=succeeded and task=Missing ended with an unknown end"},
        {R"({"depend_on_task":"[Ok]","run_if":"succeeded"})", ""},
        {R"({"depend_on_task":"[Three]","run_if":"finished"})", ""},
        {R"({"depend_on_task":"[Three]"})", ""},
        {R"({"depend_on_task":"[Three]","run_if":"other"})", ""},
    };
    auto exitOf = [&](std::string_view name) -> const Json::Value* {
        if (name == "Ok") {
            return &jOk;
        }
        if (name == "Three") {
            return &jThree;
        }
        if (name == "Signal") {
            return &jSignal;
        }
        if (name == "Empty") {
            return &jEmpty;
        }
        return nullptr;
    };
    for (const Case& c : cases) {
        EXPECT_EQ(evs::runIfRefusal(parseJson(c.candidate), exitOf), c.why) << c.candidate;
    }
}
