// evornscheduler-run: the child of one run (see engine/runner.h for what the
// library hands it). It takes on the task owner's identity, starts the shell
// with standard input /dev/null, standard output and error the run's output
// file (or a pipe it copies to its own standard output when there is no
// output file), the script on descriptor 3 and nothing else, waits for it,
// writes the exit information as soon as the shell has ended, and only then
// copies the captured output to its standard output; a closed standard
// output (a pipe whose reader went away) ends that copy, never the run.
//
// Linked statically and without the JSON library: it is started once per run,
// and what its start costs is paid by every run of an event.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "engine/runner.h"
#include "engine/wait_status.h"
#include "frame/descriptor.h"
#include "frame/log.h"
#include "frame/safe_dir.h"

bool blDebugOutput = false;
bool blLogToStdout = false;

static constexpr const char* kLogUnit = "evornscheduler_lib";

extern char** environ;

namespace {

using namespace evs::runner;

constexpr uid_t UID_ROOT = 0;
const char* const kShell = "/bin/sh";

// The launch as given on the command line.
struct Launch {
    std::string strIdent = "evornscheduler";
    std::string strTask;
    bool blRun = true;
    bool blChange = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    std::string strHome;
    std::string strCommand;
    bool blOutput = false;
    std::string strOutPath;
    bool blExit = false;
    bool blHold = false;
};

bool readNumber(const char* sz, unsigned long& ul)
{
    char* pEnd = nullptr;
    errno = 0;
    ul = strtoul(sz, &pEnd, 10);
    return errno == 0 && pEnd != sz && *pEnd == '\0' && sz[0] != '-' && ul <= 0xffffffffUL;
}

bool readGroups(const char* sz, std::vector<gid_t>& groups)
{
    std::string strAll = sz;
    size_t iFrom = 0;
    while (iFrom < strAll.size()) {
        size_t iComma = strAll.find(',', iFrom);
        if (iComma == std::string::npos) {
            iComma = strAll.size();
        }
        unsigned long ul = 0;
        if (!readNumber(strAll.substr(iFrom, iComma - iFrom).c_str(), ul)) {
            return false;
        }
        groups.push_back(static_cast<gid_t>(ul));
        iFrom = iComma + 1;
    }
    return true;
}

// What every launch of the library names: without them the helper was not
// started by the library (by hand, with no arguments at all) and would run
// the shell on whatever descriptor 3 happens to be.
const char* const kRequiredArgs[] = {kArgTask, kArgRun, kArgChange, kArgCommand, kArgOutput, kArgExit};

// False on anything the library does not write: the helper is not meant to
// be started by hand.
bool readLaunch(int argc, char** argv, Launch& run)
{
    if (argc % 2 != 1) {
        return false;
    }
    std::set<std::string> seen;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strKey = argv[i];
        if (!seen.insert(strKey).second) {
            return false;
        }
        const char* szValue = argv[i + 1];
        const bool blFlag = strcmp(szValue, "1") == 0;
        unsigned long ul = 0;
        if (strKey == kArgIdent) {
            run.strIdent = szValue;
        } else if (strKey == kArgDebug) {
            blDebugOutput = blFlag;
        } else if (strKey == kArgStdout) {
            blLogToStdout = blFlag;
        } else if (strKey == kArgTask) {
            run.strTask = szValue;
        } else if (strKey == kArgRun) {
            run.blRun = blFlag;
        } else if (strKey == kArgChange) {
            run.blChange = blFlag;
        } else if (strKey == kArgUid && readNumber(szValue, ul)) {
            run.uid = static_cast<uid_t>(ul);
        } else if (strKey == kArgGid && readNumber(szValue, ul)) {
            run.gid = static_cast<gid_t>(ul);
        } else if (strKey == kArgGroups && readGroups(szValue, run.groups)) {
        } else if (strKey == kArgHome) {
            run.strHome = szValue;
        } else if (strKey == kArgCommand) {
            run.strCommand = szValue;
        } else if (strKey == kArgOutput) {
            run.blOutput = blFlag;
        } else if (strKey == kArgOutPath) {
            run.strOutPath = szValue;
        } else if (strKey == kArgExit) {
            run.blExit = blFlag;
        } else if (strKey == kArgHold) {
            run.blHold = blFlag;
        } else {
            return false;
        }
    }
    for (const char* szRequired : kRequiredArgs) {
        if (seen.count(szRequired) == 0) {
            return false;
        }
    }
    return true;
}

// A closed reader ends the copy (blOpen false from then on), not the run.
void writeOut(int fd, const char* p, size_t n, bool& blOpen)
{
    blOpen = blOpen && evs::writeAll(fd, p, n);
}

using evs::writeAll;

// The output of a run without an output file, from its pipe to this
// process's standard output, until the shell has ended (processes it left
// behind may hold the pipe open much longer).
void relayPipe(int fdPipe, pid_t shell)
{
    bool blOpen = true;
    char buf[65536];
    const evs::FileDescriptor fdShell(static_cast<int>(syscall(SYS_pidfd_open, shell, 0)));
    bool blEnded = false;
    for (;;) {
        if (fdShell.valid() && !blEnded) {
            struct pollfd fds[2] = {{fdPipe, POLLIN, 0}, {fdShell.get(), POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                break;
            }
            if (fds[1].revents != 0 && fds[0].revents == 0) {
                // Ended: what is in the pipe now is the rest.
                blEnded = true;
                fcntl(fdPipe, F_SETFL, fcntl(fdPipe, F_GETFL) | O_NONBLOCK);
            }
        }
        const ssize_t n = read(fdPipe, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        writeOut(STDOUT_FILENO, buf, static_cast<size_t>(n), blOpen);
    }
}

// The captured output, copied to standard output as `cat` would.
void copyOutput(int fdOut)
{
    bool blOpen = true;
    char buf[65536];
    off_t iOffset = 0;
    while (blOpen) {
        const ssize_t n = pread(fdOut, buf, sizeof buf, iOffset);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        iOffset += n;
        writeOut(STDOUT_FILENO, buf, static_cast<size_t>(n), blOpen);
    }
}

// The check lines of the identity change name the calls that once looked
// the owner up here.
const char* const kSetGidCheck = "0 > setgid(pUser->pw_gid)";
const char* const kSetGroupsCheck = "0 > initgroups(pUser->szName, pUser->pw_gid)";
const char* const kSetUidCheck = "0 > setuid(pUser->pw_uid)";

// The identity change with what the library looked up.
int takeOwner(const Launch& run)
{
    evs::OnFailure failed([&] {
        EVS_ERROR("ChangeUserCtx failed, current uid=%u, target euid=%u", static_cast<unsigned>(getuid()),
                  static_cast<unsigned>(run.uid));
    });
    EVS_CHECK(0 > seteuid(UID_ROOT), -1);
    EVS_CHECK_AS(0 > setgid(run.gid), kSetGidCheck, -1);
    EVS_CHECK_AS(0 > setgroups(run.groups.size(), run.groups.data()), kSetGroupsCheck, -1);
    EVS_CHECK_AS(0 > setuid(run.uid), kSetUidCheck, -1);
    failed.dismiss();
    return 0;
}

// How the script is started. The first shell of a run ("sh -c /dev/fd/3")
// only forks and executes the script as a command, and reports its end, so
// where the outcome is known beforehand that shell is saved:
// - Plain: not starting with "#!" or a binary's byte, on a file system that
//   allows executing, with no extra binary formats registered; the kernel
//   would refuse it (ENOEXEC) and the first shell would then run it with a
//   second shell, "/bin/sh /dev/fd/3": that second shell is started directly.
// - Interpreter: starting with "#!" on a file system that allows executing;
//   the script is executed as the first shell would (the kernel starts the
//   interpreter its line names), and should that fail the first shell is
//   started after all, so that its message and status stay as they were.
// - Command: anything else, through "sh -c" as it always was.
enum class ScriptStart { Command, Plain, Interpreter };

// Whether formats registered with binfmt_misc could claim any file.
bool extraBinaryFormats()
{
    DIR* pDir = opendir("/proc/sys/fs/binfmt_misc");
    if (pDir == nullptr) {
        return false;
    }
    bool blExtraFormats = false;
    while (struct dirent* pEntry = readdir(pDir)) {
        const char* szName = pEntry->d_name;
        if (strcmp(szName, ".") != 0 && strcmp(szName, "..") != 0 && strcmp(szName, "register") != 0 &&
            strcmp(szName, "status") != 0) {
            blExtraFormats = true;
            break;
        }
    }
    closedir(pDir);
    return blExtraFormats;
}

ScriptStart howScriptStarts()
{
    struct statvfs vfs;
    if (fstatvfs(kScriptFd, &vfs) != 0 || (vfs.f_flag & ST_NOEXEC) != 0) {
        return ScriptStart::Command;
    }
    unsigned char head[2] = {0, 0};
    const ssize_t n = pread(kScriptFd, head, sizeof head, 0);
    if (n < 0) {
        return ScriptStart::Command;
    }
    if (n == 2 && head[0] == '#' && head[1] == '!') {
        return ScriptStart::Interpreter;
    }
    const bool blText = n == 0 || head[0] >= 0x80 || (head[0] >= 0x20 && head[0] < 0x7f) || head[0] == '\t' ||
                        head[0] == '\n' || head[0] == '\r';
    return blText && !extraBinaryFormats() ? ScriptStart::Plain : ScriptStart::Command;
}

// The working directory in the environment as the first shell exports it
// to what it executes: PWD kept where it names the working directory,
// else set to it.
void exportWorkingDirectory()
{
    const char* szPwd = getenv("PWD");
    struct stat stPwd;
    struct stat stHere;
    if (szPwd != nullptr && szPwd[0] == '/' && stat(szPwd, &stPwd) == 0 && stat(".", &stHere) == 0 &&
        stPwd.st_dev == stHere.st_dev && stPwd.st_ino == stHere.st_ino) {
        return;
    }
    char szHere[PATH_MAX];
    if (getcwd(szHere, sizeof szHere) != nullptr) {
        setenv("PWD", szHere, 1);
    }
}

// The end of a script started without the first shell, as that shell reports
// it: a shell killed by a signal other than SIGINT and SIGPIPE has the
// signal's name written to the run's output, "(core dumped)" after it where
// a core was dumped, and the run ends with 128 plus the signal's number.
int reportAsFirstShell(int iStatus, int fdOut)
{
    if (!WIFSIGNALED(iStatus)) {
        return iStatus;
    }
    const int iSignal = WTERMSIG(iStatus);
    if (iSignal != SIGINT && iSignal != SIGPIPE) {
        std::string strLine = strsignal(iSignal);
        if (WCOREDUMP(iStatus)) {
            strLine += " (core dumped)";
        }
        writeAll(fdOut, strLine + "\n");
    }
    return W_EXITCODE(128 + iSignal, 0);
}

// The lowest signal pending for this process whose default would have
// ended it (a stop of the run's group); 0 when none is. SIGPIPE, which this
// process ignores, comes from its own writes to a reader that has gone
// (blocked, an ignored signal is kept pending too).
int pendingStop()
{
    sigset_t pending;
    if (sigpending(&pending) != 0) {
        return 0;
    }
    for (int iSignal = 1; iSignal < NSIG; ++iSignal) {
        const bool blEndsByDefault = iSignal != SIGCHLD && iSignal != SIGCONT && iSignal != SIGURG &&
                                     iSignal != SIGWINCH && iSignal != SIGSTOP && iSignal != SIGTSTP &&
                                     iSignal != SIGTTIN && iSignal != SIGTTOU && iSignal != SIGPIPE;
        if (blEndsByDefault && sigismember(&pending, iSignal) == 1) {
            return iSignal;
        }
    }
    return 0;
}

// Starts the shell: standard input /dev/null, output and error fdOut, the
// script on descriptor 3, nothing else; this process's environment (the
// run's); every signal at its default and none blocked. vfork: the shell
// shares this small process's memory until its exec, and this process has
// no handler of its own that could run in between. The shell's id, or -1
// when it could not be made; an exec that fails gives the status a child
// that cannot exec ends with (127), with nothing left to wait for.
pid_t spawnShell(int fdOut, ScriptStart start, int& iStatus, bool& blFirstShell)
{
    // From here on this process takes no signal but SIGKILL: a stop sent to
    // the run's group stays pending here while the shell gets it, and is
    // read once the shell has ended. One that came before the shell is
    // taken as the run's end at once.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    if (const int iStop = pendingStop()) {
        iStatus = W_EXITCODE(0, iStop);
        return 0;
    }
    char szSh[] = "sh";
    char szDashC[] = "-c";
    char szBinSh[] = "/bin/sh";
    char szScript[] = "/dev/fd/3";
    char* argvCommand[] = {szSh, szDashC, szScript, nullptr};
    char* argvPlain[] = {szBinSh, szScript, nullptr};
    char* argvDirect[] = {szScript, nullptr};
    char* const* argv = start == ScriptStart::Plain ? argvPlain : argvCommand;
    if (start == ScriptStart::Interpreter) {
        exportWorkingDirectory();
    }
    volatile int iExecErrno = 0;
    volatile bool blFellBack = false;
    const pid_t shell = vfork();
    if (shell == 0) {
        // dup2 onto the same number would leave close-on-exec set.
        const bool blPlaced = dup2(fdOut, STDOUT_FILENO) >= 0 && dup2(fdOut, STDERR_FILENO) >= 0 &&
                              fcntl(kScriptFd, F_SETFD, 0) == 0 &&
                              syscall(SYS_close_range, static_cast<unsigned>(kScriptFd + 1), ~0U, 0U) == 0;
        if (blPlaced) {
            signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            if (start == ScriptStart::Interpreter) {
                execve(szScript, argvDirect, environ);
                blFellBack = true;
            }
            execve(kShell, argv, environ);
        }
        iExecErrno = errno;
        _exit(127);
    }
    if (shell < 0) {
        return -1;
    }
    blFirstShell = start == ScriptStart::Command || blFellBack;
    if (iExecErrno != 0) {
        waitpid(shell, nullptr, 0);
        iStatus = W_EXITCODE(127, 0);
        return 0;
    }
    return shell;
}

// The exit information as the library's reader takes it (the JSON of the
// exit information operation).
std::string exitText(int iStatus)
{
    const evs::WaitEnd end = evs::readWaitStatus(iStatus);
    if (end.szType == nullptr) {
        EVS_LOCATED("error exit type, iStatus=%d", iStatus);
        EVS_ERROR("get exit status failed, iStatus=%d", iStatus);
        EVS_ERROR("get exit code failed, iStatus=%d, jExit=null", iStatus);
        return "null";
    }
    if (!end.blHasCode) {
        EVS_ERROR("get exit code failed, iStatus=%d, jExit={\"exit_type\":\"%s\"}", iStatus, end.szType);
        return std::string("{\"exit_type\":\"") + end.szType + "\"}";
    }
    return "{\"exit_code\":" + std::to_string(end.iCode) + ",\"exit_type\":\"" + end.szType + "\"}";
}

[[noreturn]] void endRun(int iCode)
{
    fflush(nullptr);
    _exit(iCode);
}

// Waits for the engine's go (its records of the launch are committed).
// False when the socket closed without it: the engine undid the launch or
// died before its commit, and the script must not run.
bool awaitGo()
{
    char c = 0;
    ssize_t n;
    do {
        n = read(kGoFd, &c, 1);
    } while (n < 0 && errno == EINTR);
    close(kGoFd);
    return n == 1 && c == kGoByte;
}

// The end of a launch that was not committed: the exit information of a
// run that ran nothing, so that an engine that finds the record after all
// (one committed just before its engine died) closes it as not run.
[[noreturn]] void endNotStarted(const Launch& run)
{
    EVS_ERROR("task=%s not started: its launch was not recorded", run.strTask.c_str());
    if (run.blExit) {
        writeAll(kExitFd, exitText(W_EXITCODE(kNotRun, 0)) + "\n");
        close(kExitFd);
    }
    endRun(kNotRun);
}

// Started with every signal blocked and what the host ignores still
// ignored: the run begins with every disposition at its default and nothing
// blocked (a signal sent to the run meanwhile arrives now).
void resetSignals()
{
    for (int iSignal = 1; iSignal < NSIG; ++iSignal) {
        if (iSignal != SIGKILL && iSignal != SIGSTOP) {
            signal(iSignal, SIG_DFL);
        }
    }
    // A closed standard output must not end the run before the exit
    // information is written; the shell gets the default back.
    signal(SIGPIPE, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The launch the library wrote, with the log opened under its name; a
// launch it did not write ends the helper with nothing run.
Launch launchOrEnd(int argc, char** argv)
{
    Launch run;
    const bool blRead = readLaunch(argc, argv, run);
    if (!blLogToStdout) {
        openlog(run.strIdent.c_str(), 0, LOG_USER);
    }
    if (!blRead) {
        // Said on standard error too: a person who starts the helper by hand
        // does not look in the system log.
        fprintf(stderr, "evornscheduler-run: started by the library only (with the arguments of a launch); nothing run\n");
        EVS_ERROR("run helper: unreadable launch, not run");
        endRun(kNotRun);
    }
    return run;
}

// The line of a failed identity change names the call that once made it.
const char* const kChangeOwnerCheck = "0 > ChangeUserCtx(euid)";

// Everything before the shell: the engine's go, the owner's identity and
// the owner's home as the working directory (else /); ends the helper where
// the run must not go on.
void enterRun(const Launch& run)
{
    if (run.blHold && !awaitGo()) {
        endNotStarted(run);
    }
    EVS_DIAG("fork and run task=%s", run.strTask.c_str());
    if (!run.blRun) {
        // The library has said why (an owner that cannot be looked up).
        endRun(kNotRun);
    }
    if (run.blChange && 0 > takeOwner(run)) {
        EVS_ERROR("Failed [%s]", kChangeOwnerCheck);
        endRun(kNotRun);
    }
    if (run.strHome.empty() || chdir(run.strHome.c_str()) != 0) {
        if (chdir("/") != 0) {
            EVS_ERROR("chdir failed, task=%s", run.strTask.c_str());
        }
    }
}

// Where the shell writes. Without an output file the run's output still
// reaches this process's standard output, through a pipe made for the run.
struct ShellOutput {
    evs::FileDescriptor fdPipeRead;
    evs::FileDescriptor fdPipeWrite;
    int fdShell = STDIN_FILENO;
    // Where what the shell writes ends up once it has ended.
    int fdEnd = STDIN_FILENO;

    explicit ShellOutput(bool blOutputFile)
    {
        int afdPipe[2] = {-1, -1};
        if (!blOutputFile && pipe2(afdPipe, O_CLOEXEC) != 0) {
            afdPipe[0] = afdPipe[1] = -1;
        }
        fdPipeRead.reset(afdPipe[0]);
        fdPipeWrite.reset(afdPipe[1]);
        fdShell = blOutputFile ? kOutputFd : (fdPipeWrite.valid() ? fdPipeWrite.get() : STDIN_FILENO);
        fdEnd = blOutputFile ? kOutputFd : (fdPipeWrite.valid() ? STDOUT_FILENO : STDIN_FILENO);
    }
};

// The shell's status once it has ended, its output relayed meanwhile where
// it goes through the pipe. A stopped run ends by the signal that stopped
// it, whatever its script made of it (one that traps SIGTERM and exits 0
// included), so that what waits for its success does not start; a first
// shell would have ended by it too, without a word.
int awaitShell(const Launch& run, ShellOutput& output, pid_t shell, bool blFirstShell)
{
    if (output.fdPipeRead.valid()) {
        relayPipe(output.fdPipeRead.get(), shell);
    }
    int iStatus = -1;
    while (waitpid(shell, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            iStatus = -1;
            EVS_ERROR("run command failed, command=%s", run.strCommand.c_str());
            break;
        }
    }
    const int iStop = iStatus != -1 ? pendingStop() : 0;
    if (iStop != 0 && !WIFSIGNALED(iStatus)) {
        iStatus = W_EXITCODE(0, iStop);
    } else if (iStop == 0 && !blFirstShell && iStatus != -1) {
        iStatus = reportAsFirstShell(iStatus, output.fdEnd);
    }
    return iStatus;
}

// Starts the script's shell and waits for it: the status the run keeps.
int runScript(const Launch& run, ShellOutput& output)
{
    EVS_DIAG("running strCmd=%s", run.strCommand.c_str());
    int iStatus = -1;
    fflush(nullptr);
    bool blFirstShell = true;
    const pid_t shell = spawnShell(output.fdShell, howScriptStarts(), iStatus, blFirstShell);
    output.fdPipeWrite.reset();
    if (shell < 0) {
        EVS_ERROR("run command failed, command=%s", run.strCommand.c_str());
    } else if (shell > 0) {
        iStatus = awaitShell(run, output, shell, blFirstShell);
    }
    EVS_DIAG("system return iStatus=%d", iStatus);
    return iStatus;
}

// The first reading of the shell's status is what the run keeps, written
// before anything else can fail. Read only after this process has ended,
// so it need not appear whole at once.
void writeExit(const Launch& run, int iStatus)
{
    const std::string strExit = exitText(iStatus);
    if (run.blExit) {
        const bool blWritten = writeAll(kExitFd, strExit + "\n");
        if (close(kExitFd) != 0 || !blWritten) {
            EVS_ERROR("write exit status failed");
        }
    } else {
        EVS_ERROR("write exit status failed");
    }
    EVS_DIAG("jExit=%s", strExit.c_str());
}

// The output file's content, copied to standard output after the exit
// information, with a word where the file system it is on is full.
void copyOutputFile(const Launch& run)
{
    struct statvfs vfs;
    if (fstatvfs(kOutputFd, &vfs) == 0 && vfs.f_bavail == 0) {
        EVS_ERROR("no space left where the output is kept, the output may be cut, path=%s", run.strOutPath.c_str());
    }
    EVS_DIAG("output=");
    fflush(nullptr);
    copyOutput(kOutputFd);
}

}  // namespace

int main(int argc, char** argv)
{
    resetSignals();
    const Launch run = launchOrEnd(argc, argv);
    enterRun(run);
    // Open until the helper ends, as processes the script left behind may
    // still write to the pipe.
    ShellOutput output(run.blOutput);
    writeExit(run, runScript(run, output));
    if (run.blOutput) {
        copyOutputFile(run);
    }
    endRun(0);
}
