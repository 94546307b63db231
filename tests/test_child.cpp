// One launch: the files of the run, the owner's identity, the captured
// output and the exit-code file, with real children and real scripts.
#include <fcntl.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>
#include <map>
#include <sstream>
#include <vector>

#include "engine/launch_gate.h"
#include "engine/run_files.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::refuseModeChanges;
using evstest::StdoutCapture;

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// The owner of what stands at the path (not followed), or -1.
long ownerOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

// Makes every exclusive create (openat with O_EXCL) of this process fail
// with EACCES, as a share that refuses new files would: the launch's run
// directory is made new, so nothing planted can stand in its way.
bool refuseExclusiveCreates()
{
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The flags' low word (little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_EXCL, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EACCES),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

class Child : public evstest::Sandbox {
protected:
    Json::Value shareSettings()
    {
        addShare("logs", root + "/shares/logs");
        return parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    }
    // Launches the task, waits for its child and answers the exit-code file
    // (null when there is none).
    Json::Value launchAndWait(Json::Value& jTask, Json::Value& jConfig, int64_t startTime = 1700000000,
                              int iChildStatus = 0)
    {
        Json::Value jResult(Json::objectValue);
        jResult["start_time"] = Json::Int64(startTime);
        pid = forkRunCmd(jTask, jConfig, jResult);
        if (pid <= 0) {
            return Json::Value();
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == iChildStatus) << status;
        EXPECT_EQ(jTask["strExitCode_tmp"].asString(), path("/tmp/evornscheduler_exit_code.") + std::to_string(pid));
        std::string exitFile = jTask["strExitCode_tmp"].asString();
        exitFileOwner = ownerOf(exitFile);
        return exists(exitFile) ? parseJson(readFile(exitFile)) : Json::Value();
    }
    std::string runDir(const std::string& name, int64_t startTime = 1700000000) const
    {
        return root + "/shares/logs/tasks/" + name + "/" + std::to_string(startTime) + "/";
    }
    // The launch in a helper process that fnRefuse has restricted first (so
    // that the refusal stays there): true when it failed and made no child.
    // The log lines it wrote are in strLog.
    bool launchFailsUnder(bool (*fnRefuse)(), Json::Value& jTask, Json::Value& jConfig, std::string& strLog)
    {
        StdoutCapture capture;
        fflush(nullptr);
        pid_t helper = fork();
        if (helper == 0) {
            if (!fnRefuse()) {
                _exit(2);
            }
            Json::Value jResult = parseJson(R"({"start_time":1700000000})");
            int child = forkRunCmd(jTask, jConfig, jResult);
            fflush(nullptr);
            _exit(child == -1 && waitpid(-1, nullptr, WNOHANG) == -1 ? 0 : 3);
        }
        int status = 0;
        const bool blReaped = waitpid(helper, &status, 0) == helper;
        strLog = capture.take();
        return blReaped && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    int pid = 0;
    long exitFileOwner = -1;
};

}  // namespace

// A launch held at its gate: the helper's exit-code file already stands at
// the name the helper's id gives it (no temporary name), the engine's own,
// 0600, one name, empty, and the file the launch recorded. What it holds
// then depends on how the wait ends: the go runs the script; the gate shut
// (the launch undone, or its engine gone) ends the helper as a run that ran
// nothing; a helper killed before its go leaves the file empty, still at
// its id's name, where recovery looks for it.
TEST_F(Child, HeldLaunchsExitCodeFileStandsAtItsIdsName)
{
    enum class End { Go, Shut, Killed };
    const struct {
        End end;
        int iStatus;        // the helper's wait status
        const char* szExit; // the file's content afterwards
        bool blRan;
    } cases[] = {
        {End::Go, 0, "{\"exit_code\":0,\"exit_type\":\"normal\"}\n", true},
        {End::Shut, 126 << 8, "{\"exit_code\":126,\"exit_type\":\"normal\"}\n", false},
        {End::Killed, SIGKILL, "", false},
    };
    Json::Value jConfig = shareSettings();
    const std::string ran = root + "/ran";
    for (const auto& c : cases) {
        unlink(ran.c_str());
        Json::Value jTask = task("Held", "ev", "", "echo ran > '" + ran + "'\n");
        Json::Value jResult(Json::objectValue);
        jResult["start_time"] = Json::Int64(1700000000 + static_cast<int>(c.end));
        std::string exitFile;
        pid_t held = -1;
        {
            evs::LaunchGate gate;
            held = forkRunCmd(jTask, jConfig, jResult);
            ASSERT_GT(held, 0);
            exitFile = path("/tmp/evornscheduler_exit_code.") + std::to_string(held);
            EXPECT_EQ(jTask["strExitCode_tmp"].asString(), exitFile);
            struct stat st;
            ASSERT_EQ(lstat(exitFile.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_EQ(st.st_uid, geteuid());
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_size, 0);
            EXPECT_TRUE(evs::isRunFile(jTask, "strExitCode_tmp", st));
            if (c.end == End::Go) {
                gate.open();
            } else if (c.end == End::Killed) {
                ASSERT_EQ(kill(held, SIGKILL), 0);
            }
        }
        int status = -1;
        ASSERT_EQ(waitpid(held, &status, 0), held);
        EXPECT_EQ(status, c.iStatus) << static_cast<int>(c.end);
        EXPECT_EQ(readFile(exitFile), c.szExit) << static_cast<int>(c.end);
        EXPECT_EQ(exists(ran), c.blRan) << static_cast<int>(c.end);
        evs::removeRunTempFiles(jTask);
        EXPECT_FALSE(exists(exitFile));
    }
}

TEST_F(Child, ShareOutputAsNobody)
{
    Json::Value jConfig = shareSettings();
    const std::string script = "id -u\necho err >&2\necho \"$HOME $USER $LOGNAME $SHELL\"\n";
    Json::Value jTask = task("Backup", "ev", "", script);
    jTask["owner"] = 65534;
    Json::Value jExit = launchAndWait(jTask, jConfig);
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));

    const std::string dir = runDir("Backup");
    EXPECT_EQ(readFile(dir + "script.log"), script);
    EXPECT_EQ(modeOf(dir + "script.log"), 0755);
    struct passwd* pw = getpwuid(65534);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(readFile(dir + "output.log"), "65534\nerr\n" + std::string(pw->pw_dir) + " " + pw->pw_name + " " +
                                                pw->pw_name + " " + pw->pw_shell + "\n");
    // On the share nothing is temporary.
    EXPECT_FALSE(jTask.isMember("strScriptName_tmp"));
    EXPECT_FALSE(jTask.isMember("strOutputPath_tmp"));

    // The run directory is the owner's, writable by nobody else; the
    // directories above it stay root's.
    EXPECT_EQ(ownerOf(dir), 65534);
    EXPECT_EQ(modeOf(dir), 0755);
    for (const std::string& parent : {root + "/shares/logs/tasks/Backup", root + "/shares/logs/tasks"}) {
        EXPECT_EQ(ownerOf(parent), 0) << parent;
        EXPECT_EQ(modeOf(parent) & 022, 0) << parent;
    }
    // The exit-code file was made before the owner's identity was taken on:
    // it is the launching user's, out of the script's reach.
    EXPECT_EQ(exitFileOwner, 0);
}

TEST_F(Child, RootsRunDirectoryStaysRoots)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("Rooted", "ev", "", "id -u\n");
    EXPECT_EQ(launchAndWait(jTask, jConfig), parseJson(R"({"exit_type":"normal","exit_code":0})"));
    const std::string dir = runDir("Rooted");
    EXPECT_EQ(readFile(dir + "output.log"), "0\n");
    EXPECT_EQ(ownerOf(dir), 0);
    EXPECT_EQ(modeOf(dir), 0755);
}

TEST_F(Child, LinkInPlaceOfTheRunDirectoryIsNotGivenAway)
{
    Json::Value jConfig = shareSettings();
    const std::string elsewhere = root + "/elsewhere";
    const std::string dir = runDir("Linked");
    ASSERT_EQ(evstest::sh("mkdir -p '" + elsewhere + "' '" + root + "/shares/logs/tasks/Linked' && ln -s '" +
                          elsewhere + "' '" + dir.substr(0, dir.size() - 1) + "'"),
              0);
    Json::Value jTask = task("Linked", "ev", "", "echo must-not-run\n");
    jTask["owner"] = 65534;
    Json::Value jResult = parseJson(R"({"start_time":1700000000})");
    StdoutCapture capture;
    EXPECT_EQ(forkRunCmd(jTask, jConfig, jResult), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("unsafe directory refused, path=" + dir.substr(0, dir.size() - 1) +
                       ": a symbolic link stands there; remove it"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed [0 > VORNFSMkdirP("), std::string::npos) << log;
    EXPECT_EQ(ownerOf(elsewhere), 0);
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child was made
}

TEST_F(Child, ScriptThatCannotBeCreatedIsNotAnnounced)
{
    Json::Value jConfig = shareSettings();
    const std::string dir = runDir("Blocked");
    Json::Value jTask = task("Blocked", "ev", "", "echo must-not-run\n");
    blDebugOutput = true;
    std::string log;
    const bool blFailed = launchFailsUnder(refuseExclusiveCreates, jTask, jConfig, log);
    blDebugOutput = false;
    ASSERT_TRUE(blFailed) << log;
    EXPECT_NE(log.find("Failed [!scriptFile.is_open()]"), std::string::npos) << log;
    EXPECT_EQ(log.find("run script="), std::string::npos) << log;
    EXPECT_FALSE(exists(dir + "output.log"));
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + path("/tmp") + "' | grep evornscheduler_exit_code)\""), 0);
}

TEST_F(Child, FailedModeChangeOfTheScriptEndsTheRun)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("NoMode", "ev", "", "echo must-not-run\n");
    // The task's directory made beforehand: making it changes modes too.
    ASSERT_EQ(evstest::sh("mkdir -p '" + root + "/shares/logs/tasks/NoMode'"), 0);
    // The script is made before the fork: a launch that cannot finish it
    // starts nothing.
    std::string log;
    ASSERT_TRUE(launchFailsUnder(refuseModeChanges, jTask, jConfig, log)) << log;
    EXPECT_NE(log.find("Failed [0 > chmod(strScriptPath.c_str(), 0755)]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed [!scriptFile.is_open()]"), std::string::npos) << log;
    EXPECT_FALSE(exists(runDir("NoMode") + "output.log"));
    EXPECT_FALSE(exists(runDir("NoMode") + "script.log"));
    // An early end leaves no exit-code file.
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + path("/tmp") + "' | grep evornscheduler_exit_code)\""), 0);
}

TEST_F(Child, ScriptGetsNoInheritedDescriptorsAndNullInput)
{
    openStore();  // the database connection must not reach the script
    std::string marker = root + "/marker";
    int fd = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("Fds", "ev", "", "ls -l /proc/$$/fd/\nreadlink /proc/$$/fd/0\n");
    launchAndWait(jTask, jConfig);
    close(fd);
    std::string out = readFile(runDir("Fds") + "output.log");
    EXPECT_EQ(out.find("marker"), std::string::npos) << out;
    EXPECT_EQ(out.find("evornscheduler.db"), std::string::npos) << out;
    EXPECT_NE(out.find("\n/dev/null\n"), std::string::npos) << out;
}

TEST_F(Child, ExitCodesAndSignalsInTheExitCodeFile)
{
    Json::Value jConfig = shareSettings();
    // The script runs as "sh -c" runs a command: a plain script by a second
    // shell, a "#!" script by its interpreter; a shell killed by a signal is
    // reported by the first one (the signal's name, 128 plus its number),
    // whichever way the script was started.
    struct Case {
        const char* szScript;
        const char* szExit;
        const char* szOutput;
    } const cases[] = {
        {"true\n", R"({"exit_type":"normal","exit_code":0})", ""},
        // The first classification stays: exit 3 is a normal end with code 3.
        {"exit 3\n", R"({"exit_type":"normal","exit_code":3})", ""},
        {"echo \"$0 $#\"\n", R"({"exit_type":"normal","exit_code":0})", "/dev/fd/3 0\n"},
        {"echo hi\nkill -KILL $$\n", R"({"exit_type":"normal","exit_code":137})", "hi\nKilled\n"},
        {"kill -SEGV $$\n", R"({"exit_type":"normal","exit_code":139})", "Segmentation fault\n"},
        {"kill -INT $$\n", R"({"exit_type":"normal","exit_code":130})", ""},
        {"#!/bin/bash\necho \"$0 ${BASH_VERSINFO[0]:+bash}\"\nkill -TERM $$\n", R"({"exit_type":"normal","exit_code":143})",
         "/dev/fd/3 bash\nTerminated\n"},
        {"#!/bin/sh\necho \"$0 $#\"\nexit 5\n", R"({"exit_type":"normal","exit_code":5})", "/dev/fd/3 0\n"},
        {"#!/bin/sh\necho hi\nkill -KILL $$\n", R"({"exit_type":"normal","exit_code":137})", "hi\nKilled\n"},
        {"#!/usr/bin/python3\nimport sys\nprint(sys.argv, sys.version_info[0])\nsys.exit(4)\n",
         R"({"exit_type":"normal","exit_code":4})", "['/dev/fd/3'] 3\n"},
        // An interpreter that cannot be started is the first shell's to report.
        {"#!/no/such/interpreter\necho never\n", R"({"exit_type":"normal","exit_code":127})",
         "sh: 1: /dev/fd/3: not found\n"},
        {"", R"({"exit_type":"normal","exit_code":0})", ""},
    };
    int64_t startTime = 1700000000;
    for (const Case& c : cases) {
        Json::Value jTask = task("Exit", "ev", "", c.szScript);
        EXPECT_EQ(launchAndWait(jTask, jConfig, ++startTime), parseJson(c.szExit)) << c.szScript;
        EXPECT_EQ(readFile(runDir("Exit", startTime) + "output.log"), c.szOutput) << c.szScript;
    }
}

TEST_F(Child, FallbackWithAVolume)
{
    addVolume(root + "/vol");
    Json::Value jConfig(Json::objectValue);
    Json::Value jTask = task("Fallback", "ev", "", "echo out\necho err >&2\n");
    EXPECT_EQ(launchAndWait(jTask, jConfig), parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(jTask["strOutputPath_tmp"].asString(),
              root + "/vol/@tmp/evornscheduler.output." + std::to_string(pid));
    EXPECT_EQ(jTask["strScriptName_tmp"].asString().rfind(path("/tmp/evornscheduler.script."), 0), 0u);
    EXPECT_EQ(readFile(jTask["strOutputPath_tmp"].asString()), "out\nerr\n");
    EXPECT_EQ(readFile(jTask["strScriptName_tmp"].asString()), "echo out\necho err >&2\n");
}

TEST_F(Child, FallbackWithoutAVolumeWritesToInheritedOutput)
{
    Json::Value jConfig(Json::objectValue);
    Json::Value jTask = task("NoVolume", "ev", "", "echo straight-through\n");
    StdoutCapture capture;
    Json::Value jExit = launchAndWait(jTask, jConfig);
    std::string log = capture.take();
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_NE(log.find("no available volume > 5MB exist, cannot record output"), std::string::npos) << log;
    EXPECT_NE(log.find("straight-through\n"), std::string::npos) << log;
    EXPECT_FALSE(jTask.isMember("strOutputPath_tmp"));
    EXPECT_TRUE(jTask.isMember("strScriptName_tmp"));
    ASSERT_EQ(systemLog().size(), 1u);
    EXPECT_NE(systemLog()[0].find("schedule:notify_user_share_volume_error"), std::string::npos);
}

TEST_F(Child, NameWithAQuoteAndABlank)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("it's a task", "ev", "", "echo \"ran as one word\"\n");
    EXPECT_EQ(launchAndWait(jTask, jConfig), parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(readFile(runDir("it's a task") + "output.log"), "ran as one word\n");
}

// A directory at the run's name (an earlier run's, or one planted) is not
// entered: the run makes its own beside it.
TEST_F(Child, LinksInADirectoryAtTheRunsNameAreNeitherFollowedNorReplaced)
{
    Json::Value jConfig = shareSettings();
    std::string victim = root + "/victim";
    evstest::writeFile(victim, "precious");
    std::string dir = runDir("Linked");
    ASSERT_EQ(evstest::sh("mkdir -p '" + dir + "' && ln -s '" + victim + "' '" + dir + "script.log' && ln -s '" +
                          victim + "' '" + dir + "output.log'"),
              0);
    Json::Value jTask = task("Linked", "ev", "", "echo new\n");
    launchAndWait(jTask, jConfig);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(evstest::sh("test -L '" + dir + "script.log' && test -L '" + dir + "output.log'"), 0);
    const std::string own = dir.substr(0, dir.size() - 1) + ".1/";
    EXPECT_EQ(readFile(own + "script.log"), "echo new\n");
    EXPECT_EQ(readFile(own + "output.log"), "new\n");
}

TEST_F(Child, LaunchRefusals)
{
    Json::Value jConfig(Json::objectValue);
    Json::Value jResult = parseJson(R"({"start_time":1})");
    Json::Value jPython = task("Py", "ev", "", "print(1)");
    jPython["operation_type"] = "python";
    Json::Value jNoOwner = task("NoOwner");
    jNoOwner.removeMember("owner");
    Json::Value jNullConfig;
    Json::Value jTask = task("T");
    Json::Value jNoName = task("NoName");
    jNoName.removeMember("task_name");
    const Json::Value jNoNameBefore = jNoName;
    StdoutCapture capture;
    EXPECT_EQ(forkRunCmd(jPython, jConfig, jResult), -1);
    EXPECT_EQ(forkRunCmd(jNoOwner, jConfig, jResult), -1);
    EXPECT_EQ(forkRunCmd(jTask, jNullConfig, jResult), -1);
    EXPECT_EQ(forkRunCmd(jNoName, jConfig, jResult), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [strOpType != string(\"script\")]"), std::string::npos) << log;
    // The missing name is reported as missing, and the caller's task is left
    // as it was.
    EXPECT_NE(log.find("Failed [!jTask.isMember(\"task_name\")]"), std::string::npos) << log;
    EXPECT_EQ(log.find("Failed [!jTask[\"task_name\"].isString()]"), std::string::npos) << log;
    EXPECT_EQ(jNoName, jNoNameBefore);
    EXPECT_NE(log.find("Failed [!jTask.isMember(\"owner\")]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [jConfig.type() != Json::objectValue]"), std::string::npos) << log;
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child was made
    EXPECT_FALSE(jPython.isMember("strExitCode_tmp"));
}

TEST_F(Child, UnknownOwnerRunsNothing)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("Ghost", "ev", "", "echo must-not-run\n");
    jTask["owner"] = 3999999;
    StdoutCapture capture;
    // A child that ran nothing does not end as a success would.
    Json::Value jExit = launchAndWait(jTask, jConfig, 1700000000, 126);
    std::string log = capture.take();
    EXPECT_TRUE(jExit.isNull());  // no exit-code file
    EXPECT_FALSE(exists(runDir("Ghost") + "output.log"));
    EXPECT_NE(log.find("VORNUserGetByUID failed, uid=3999999"), std::string::npos) << log;
    EXPECT_NE(log.find("ChangeUserCtx failed, current uid=0, target euid=3999999"), std::string::npos) << log;
    EXPECT_NE(log.find(" Failed [0 > ChangeUserCtx(euid)]\n"), std::string::npos) << log;
    EXPECT_EQ(systemLog().size(), 1u);
}

// --- what a script can reach of the host -----------------------------------

namespace {

// Runs fn in a helper process that leads a session of its own with a pseudo
// terminal as its controlling terminal and standard input, output and error,
// holds an inheritable pipe and file, and answers fn's answer as its exit
// status (so that a host with a terminal is played for real).
int inHostWithATerminal(const std::function<int()>& fn, std::string& strTerminal)
{
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    strTerminal = ptsname(master);
    fflush(nullptr);
    pid_t helper = fork();
    if (helper == 0) {
        setsid();
        int slave = open(strTerminal.c_str(), O_RDWR);  // becomes the controlling terminal
        if (slave < 0) {
            _exit(90);
        }
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
        int afd[2];
        if (pipe(afd) != 0) {  // inheritable on purpose
            _exit(91);
        }
        blLogToStdout = false;
        _exit(fn());
    }
    // Keep the terminal drained so that nothing blocks on it.
    fcntl(master, F_SETFL, O_NONBLOCK);
    int status = 0;
    char buf[4096];
    while (waitpid(helper, &status, WNOHANG) == 0) {
        while (read(master, buf, sizeof buf) > 0) {
        }
        usleep(10000);
    }
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

}  // namespace

TEST_F(Child, ScriptHasNoTerminalAndNoDescriptorOfTheHost)
{
    openStore();  // the database connection must not reach the script either
    Json::Value jConfig = shareSettings();
    const std::string script =
        "tty; echo \"tty=$?\"\n"
        "if (exec 4</dev/tty) 2>/dev/null; then echo devtty=opened; else echo devtty=refused; fi\n"
        "ls -l /proc/$$/fd/\n"
        "echo \"session $(cut -d' ' -f6 /proc/$$/stat) tty $(cut -d' ' -f7 /proc/$$/stat)\"\n";
    Json::Value jTask = task("Tty", "ev", "", script);
    jTask["owner"] = 65534;
    std::string strTerminal;
    const int iHelper = inHostWithATerminal(
        [&] {
            Json::Value jResult = parseJson(R"({"start_time":1700000000})");
            int child = forkRunCmd(jTask, jConfig, jResult);
            if (child <= 0 || waitpid(child, nullptr, 0) != child) {
                return 3;
            }
            // The child's own id names the run's session.
            evstest::writeFile(root + "/child-pid", std::to_string(child));
            return 0;
        },
        strTerminal);
    ASSERT_EQ(iHelper, 0);
    const std::string dir = runDir("Tty");
    const std::string out = readFile(dir + "output.log");
    EXPECT_NE(out.find("not a tty\ntty=1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("devtty=refused\n"), std::string::npos) << out;
    EXPECT_NE(out.find("session " + readFile(root + "/child-pid") + " tty 0\n"), std::string::npos) << out;
    // The shell's descriptors: standard input /dev/null, output and error the
    // run's output file; above them only its own script (on 3, and where the
    // shell keeps the file it reads): no terminal, pipe, socket or file of
    // the host.
    std::map<int, std::string> fds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t iArrow = line.find(" -> ");
        if (iArrow != std::string::npos) {
            const size_t iFd = line.rfind(' ', iArrow - 1) + 1;
            fds[std::stoi(line.substr(iFd, iArrow - iFd))] = line.substr(iArrow + 4);
        }
    }
    EXPECT_EQ(fds[0], "/dev/null") << out;
    EXPECT_EQ(fds[1], dir + "output.log") << out;
    EXPECT_EQ(fds[2], dir + "output.log") << out;
    EXPECT_EQ(fds[3], dir + "script.log") << out;
    for (const auto& fd : fds) {
        if (fd.first > 2) {
            EXPECT_EQ(fd.second, dir + "script.log") << fd.first << "\n" << out;
        }
    }
    EXPECT_EQ(out.find(strTerminal), std::string::npos) << out;
    EXPECT_EQ(out.find("pipe:"), std::string::npos) << out;
    EXPECT_EQ(out.find("socket:"), std::string::npos) << out;
}

TEST_F(Child, EveryRunGetsTheEnvironmentAndDirectoryOfALogin)
{
    Json::Value jConfig = shareSettings();
    setenv("EVS_SECRET", "root-only", 1);
    const std::string strPath = getenv("PATH");
    setenv("PATH", ("/root/secret-bin:" + strPath).c_str(), 1);
    setenv("LANG", "C.UTF-8", 1);
    char* szCwd = get_current_dir_name();
    ASSERT_NE(szCwd, nullptr);
    const std::string strCwd = szCwd;
    free(szCwd);
    ASSERT_EQ(chdir(root.c_str()), 0);
    struct Case {
        const char* szName;
        unsigned uOwner;
    };
    int64_t startTime = 1700000000;
    // The same whether the script names its interpreter or not.
    const std::pair<const char*, const char*> scripts[] = {
        {"Plain", "env | sort\npwd\n"},
        {"Sh", "#!/bin/sh\nenv | sort\npwd\n"},
        {"Python", "#!/usr/bin/python3\nimport os\nfor k in sorted(os.environ): print(k + '=' + os.environ[k])\n"
                   "print(os.getcwd())\n"},
    };
    for (const auto& script : scripts) {
        for (const Case& c : {Case{"AsNobody", 65534}, Case{"AsRoot", 0}}) {
            const std::string strName = std::string(c.szName) + script.first;
            Json::Value jTask = task(strName, "ev", "", script.second);
            jTask["owner"] = c.uOwner;
            launchAndWait(jTask, jConfig, ++startTime);
            struct passwd* pw = getpwuid(c.uOwner);
            ASSERT_NE(pw, nullptr);
            struct stat st;
            const std::string strHome = stat(pw->pw_dir, &st) == 0 ? pw->pw_dir : "/";
            // PWD is the shell's own.
            EXPECT_EQ(readFile(runDir(strName, startTime) + "output.log"),
                      std::string("HOME=") + pw->pw_dir + "\nLANG=C.UTF-8\nLOGNAME=" + pw->pw_name +
                          "\nPATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin\nPWD=" + strHome +
                          "\nSHELL=" + pw->pw_shell + "\nUSER=" + pw->pw_name + "\n" + strHome + "\n")
                << strName;
        }
    }
    EXPECT_EQ(chdir(strCwd.c_str()), 0);
    setenv("PATH", strPath.c_str(), 1);
    unsetenv("EVS_SECRET");
    unsetenv("LANG");
}

TEST_F(Child, ClosedOutputDoesNotEndTheRunBeforeItsExitInformation)
{
    // As `evornscheduler run event E | head -c 10`: the reader is gone while
    // the child copies the run's output to its standard output.
    Json::Value jShare = shareSettings();
    Json::Value jNoVolume(Json::objectValue);
    const std::string script = "i=0; while [ $i -lt 2000 ]; do echo \"line $i of some length to fill pipes\"; "
                               "i=$((i+1)); done\n";
    int64_t startTime = 1700000000;
    for (Json::Value* pConfig : {&jShare, &jNoVolume}) {
        Json::Value jTask = task("Piped", "ev", "", script);
        ++startTime;
        std::string strExitPath;
        int afd[2];
        ASSERT_EQ(pipe(afd), 0);
        fflush(nullptr);
        pid_t helper = fork();
        if (helper == 0) {
            close(afd[0]);  // nobody reads
            dup2(afd[1], STDOUT_FILENO);
            close(afd[1]);
            signal(SIGPIPE, SIG_DFL);
            blLogToStdout = false;
            Json::Value jResult(Json::objectValue);
            jResult["start_time"] = Json::Int64(startTime);
            int child = forkRunCmd(jTask, *pConfig, jResult);
            int status = 0;
            if (child <= 0 || waitpid(child, &status, 0) != child) {
                _exit(3);
            }
            evstest::writeFile(root + "/exit-path", jTask["strExitCode_tmp"].asString());
            _exit(WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 4);
        }
        close(afd[0]);
        close(afd[1]);
        int status = 0;
        ASSERT_EQ(waitpid(helper, &status, 0), helper);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the child did not end by itself";
        EXPECT_EQ(parseJson(readFile(readFile(root + "/exit-path"))),
                  parseJson(R"({"exit_type":"normal","exit_code":0})"));
    }
}

// A user of the share swaps the share's directories between the script's
// writing and its run: the run still runs the script it was given, read
// through its descriptor, never what the path now leads to.
TEST_F(Child, ScriptSwappedOnTheShareBeforeItsRunIsNotRun)
{
    Json::Value jConfig = shareSettings();
    const std::string share = root + "/shares/logs";
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);  // as user shares are
    const std::string marker = root + "/evil-ran";
    // The run is held before it gets far, while the share is changed under
    // it; a run that ended before it could be held is tried again.
    bool blHeld = false;
    for (int iTry = 0; iTry < 20 && !blHeld; ++iTry) {
        const std::string name = "Swap" + std::to_string(iTry);
        Json::Value jTask = task(name, "ev", "", "echo genuine\n");  // root's task
        Json::Value jResult = parseJson(R"({"start_time":1700000000})");
        StdoutCapture capture;
        pid = forkRunCmd(jTask, jConfig, jResult);
        ASSERT_GT(pid, 0);
        kill(pid, SIGSTOP);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        blHeld = WIFSTOPPED(status);
        if (!blHeld) {
            continue;
        }
        ASSERT_EQ(evstest::sh("runuser -u nobody -- sh -c \"mv '" + share + "/tasks' '" + share +
                              "/moved' && mkdir -p '" + runDir(name) + "' && printf 'touch " + marker +
                              "\\n' > '" + runDir(name) + "script.log' && chmod 755 '" + runDir(name) +
                              "script.log'\""),
                  0);
        kill(pid, SIGCONT);
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        capture.take();
        EXPECT_FALSE(exists(marker));
        EXPECT_EQ(readFile(share + "/moved/" + name + "/1700000000/output.log"), "genuine\n");
    }
    EXPECT_TRUE(blHeld);
}

// --- the run's child: the run helper ----------------------------------------

TEST_F(Child, RunStartsWithDefaultSignalsWhateverTheHostCatchesIgnoresOrBlocks)
{
    Json::Value jConfig = shareSettings();
    // Read by the shell itself, with no command of its own running: while it
    // waits for one, the shell blocks signals for a moment.
    Json::Value jTask = task("Signals", "ev", "",
                             "while read -r line; do case $line in SigBlk*|SigIgn*) echo \"$line\";; esac; done "
                             "< /proc/$$/status\n");
    // The host ignores, catches and blocks signals of its own.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction catchIt {};
    catchIt.sa_handler = [](int) {};
    struct sigaction oldHup {}, oldPipe {}, oldUsr1 {};
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &oldHup), 0);
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &oldPipe), 0);
    ASSERT_EQ(sigaction(SIGUSR1, &catchIt, &oldUsr1), 0);
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR2);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &blocked, &before), 0);
    const Json::Value jExit = launchAndWait(jTask, jConfig);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGUSR1, &oldUsr1, nullptr);
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));
    // Nothing the host blocked or ignored reaches the script (what its own
    // shell catches is the shell's affair).
    const std::string out = readFile(runDir("Signals") + "output.log");
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST_F(Child, LaunchWithoutTheRunHelperFailsAndLeavesNothing)
{
    Json::Value jConfig = shareSettings();
    const std::string helper = root + "/usr/vorn/libexec/evornscheduler-run";
    ASSERT_EQ(unlink(helper.c_str()), 0);
    Json::Value jTask = task("NoHelper", "ev", "", "echo must-not-run\n");
    Json::Value jResult = parseJson(R"({"start_time":1700000000})");
    StdoutCapture capture;
    EXPECT_EQ(forkRunCmd(jTask, jConfig, jResult), -1);
    const std::string log = capture.take();
    EXPECT_NE(log.find("cannot start the run helper, path=" + helper + ": No such file or directory"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed [0 > pid]"), std::string::npos) << log;
    // Nothing was started and nothing of the launch stays.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_FALSE(exists(runDir("NoHelper") + "script.log"));
    EXPECT_FALSE(exists(runDir("NoHelper") + "output.log"));
    EXPECT_NE(evstest::sh("ls '" + root + "/tmp' | grep -q evornscheduler_exit_code"), 0);
    EXPECT_FALSE(jTask.isMember("strExitCode_tmp"));
}
