// One run of a task: what the launching side does.
//
// It does everything a run needs before its child starts: it looks the owner
// up and builds the run's environment, finds or makes the run directory by a
// safe walk, writes the script, makes the output file itself, exclusively and
// relative to held directories, and gives the output file (and the run
// directory) to the task's owner; the exit-code file is made by the child
// before its exec, at the name the child's id gives it. The child is the run
// helper (engine/runner.h), started with vfork and exec as the leader of a
// session of its own (so a script has no controlling terminal, and
// signalling -pid reaches the whole run), with the run's descriptors at fixed
// numbers and nothing else of the host. The shell runs the script through
// its descriptor ("/dev/fd/3"), never by its path: a share is writable by
// its users, and a path through it can be redirected between the script's
// writing and its run.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/call_report.h"
#include "engine/launch_gate.h"
#include "engine/launch_places.h"
#include "engine/run.h"
#include "engine/run_files.h"
#include "engine/runner.h"
#include "engine/shell_quote.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/safe_dir.h"
#include "frame/descriptor.h"
#include "frame/handles.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

constexpr uid_t UID_ROOT = 0;
constexpr uint64_t kMinTmpOutputFree = 5242880;  // 5 MiB

// What a login (or cron) gives: a fixed system path, the owner's entry, the
// host's language; nothing of the host's own environment.
const char* const kSystemPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The task's owner as the run takes it on, looked up by the launch.
struct Owner {
    bool blFound = false;
    bool blChange = false;  // the owner is not the launching process's user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string strName;
    std::string strHome;
    std::string strShell;
    std::vector<gid_t> groups;
};

// One launch, prepared before its child starts.
struct Launch {
    std::string strTaskName;
    std::string strOp;    // the script
    int iStartTime = 0;   // the result's start_time
    Owner owner;
    uid_t euid = 0;
    uid_t uidFiles = 0;   // to whom the run's files are given
    gid_t gidFiles = 0;
    bool blGiveAway = false;     // the files are given to the owner
    bool blRunsNothing = false;  // the owner cannot be looked up
    evs::FileDescriptor fdScript;  // read-only: the script the shell runs
    evs::FileDescriptor fdOut;     // the output file, or none
    bool blExit = false;           // the child makes an exit-code file (ExitFileMaking)
    int fdNull = -1;               // the call's /dev/null, or fdNullOwn
    evs::FileDescriptor fdNullOwn;
    evs::FileDescriptor fdGoRead;   // the helper's end of the go socket, or none
    evs::FileDescriptor fdGoWrite;  // the engine's end, held at the current gate
    std::string strOutPath;  // for the log lines
    std::string strCmd;      // what runs, for the diagnostic line
    std::vector<std::string> env;
    std::vector<char*> envp;
};

// A temporary file made in a shared directory and its later name.
struct TempFile {
    int fdDir = -1;
    std::string strDir;  // ends in "/"
    std::string strPrefix;
    std::string strName;  // the name it was made with
    struct stat st {};
};

// Our descriptors never take the numbers the run helper's are placed at.
using evs::aboveRunnerSlots;

// The owner's entry and, when the run changes identity, groups. False only
// when the groups cannot be read (the entry of an unknown owner is simply
// not found).
bool lookUpOwner(uid_t euid, Owner& owner)
{
    owner.blChange = euid != getuid();
    evs::UserHandle user;
    if (VORNUserGetByUID(euid, user.address()) < 0 || user.get() == nullptr) {
        return true;
    }
    VORN_USER* pUser = user.get();
    owner.blFound = true;
    owner.uid = pUser->pw_uid;
    owner.gid = pUser->pw_gid;
    owner.strName = pUser->szName;
    owner.strHome = pUser->szHome;
    owner.strShell = pUser->szShell;
    if (!owner.blChange) {
        return true;
    }
    // getgrouplist answers how many there are when they do not fit; the
    // membership may grow between two calls.
    int nGroups = 32;
    for (int iTry = 0; iTry < 4; ++iTry) {
        owner.groups.resize(static_cast<size_t>(nGroups));
        if (getgrouplist(pUser->szName, pUser->pw_gid, owner.groups.data(), &nGroups) >= 0) {
            owner.groups.resize(static_cast<size_t>(nGroups));
            return true;
        }
    }
    return false;
}

void buildEnvironment(Launch& run)
{
    run.env.emplace_back(kSystemPath);
    if (run.owner.blFound) {
        run.env.push_back("HOME=" + run.owner.strHome);
        run.env.push_back("USER=" + run.owner.strName);
        run.env.push_back("LOGNAME=" + run.owner.strName);
        run.env.push_back("SHELL=" + run.owner.strShell);
    }
    if (const char* szLang = getenv("LANG")) {
        run.env.push_back(std::string("LANG=") + szLang);
    }
    for (std::string& strVar : run.env) {
        run.envp.push_back(&strVar[0]);
    }
    run.envp.push_back(nullptr);
}

// The script file just made (fdMade) in the held directory: written whole,
// mode 0755, and opened again read-only (the shell cannot run a file open
// for writing). 0, or -1 after its lines, the file removed.
int writeScript(int fdDir, int fdMade, const std::string& strName, const std::string& strPath,
                const std::string& strOp, evs::FileDescriptor& fdRead)
{
    evs::FileDescriptor fdWrite(aboveRunnerSlots(fdMade));
    if (!fdWrite.valid()) {
        EVS_FAILED_AS(true, "!scriptFile.is_open()");
        EVS_ERROR("cannot create the script, path=%s: %s", strPath.c_str(), strerror(errno));
        return -1;
    }
    evs::OnFailure removeScript([&] { unlinkat(fdDir, strName.c_str(), 0); });
    EVS_DIAG("run script=%s", strOp.c_str());
    // A script cut short by a failed write (a full share, say) is not run.
    if (EVS_FAILED(!evs::writeAll(fdWrite.get(), strOp))) {
        EVS_ERROR("cannot write the script, path=%s: %s", strPath.c_str(), strerror(errno));
        return -1;
    }
    EVS_CHECK_AS(0 > fchmod(fdWrite.get(), 0755), "0 > chmod(strScriptPath.c_str(), 0755)", -1);
    struct stat stWritten;
    struct stat stRead;
    fdRead.reset(aboveRunnerSlots(openat(fdDir, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)));
    EVS_CHECK(!fdRead.valid(), -1);
    EVS_CHECK(fstat(fdWrite.get(), &stWritten) != 0 || fstat(fdRead.get(), &stRead) != 0 ||
                  stWritten.st_ino != stRead.st_ino || stWritten.st_dev != stRead.st_dev,
              -1);
    removeScript.dismiss();
    return 0;
}

// A new name for the file in its directory that cannot replace what stands
// there. False (errno set) when the name is taken or the move failed.
bool moveNoReplace(TempFile& file, const std::string& strTo)
{
    if (renameat2(file.fdDir, file.strName.c_str(), file.fdDir, strTo.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // A file system without the flag: a second name fails where one stands.
    if (linkat(file.fdDir, file.strName.c_str(), file.fdDir, strTo.c_str(), 0) != 0) {
        return false;
    }
    unlinkat(file.fdDir, file.strName.c_str(), 0);
    return true;
}

// Moves a temporary file made before the fork to its usual name (prefix and
// the child's id); answers the name it has. Where something stands at the
// usual name, the file takes a fresh one that still carries the id
// (prefix, id, "-", letters): an engine that finds the run without its
// launcher (recovery.cpp) looks for these names only. The fresh name is
// held first by an empty file of this user made exclusively, which only this
// user can remove from the sticky directory, and then replaced by the move.
std::string settleName(TempFile& file, const std::string& strPid)
{
    const std::string strUsual = file.strPrefix + strPid;
    if (moveNoReplace(file, strUsual)) {
        return file.strDir + strUsual;
    }
    if (errno == EEXIST) {
        std::string strFresh;
        const evs::FileDescriptor fdHeld(
            evs::createFreshFileAt(file.fdDir, strUsual + "-", "", 0600, false, strFresh));
        if (fdHeld.valid()) {
            if (renameat(file.fdDir, file.strName.c_str(), file.fdDir, strFresh.c_str()) == 0) {
                EVS_DIAG("usual name taken, path=%s%s", file.strDir.c_str(), strFresh.c_str());
                return file.strDir + strFresh;
            }
            unlinkat(file.fdDir, strFresh.c_str(), 0);
        }
    }
    EVS_DIAG("usual name taken, keeping path=%s%s", file.strDir.c_str(), file.strName.c_str());
    return file.strDir + file.strName;
}


// The lines, and the administrators' notification, of a run whose owner
// cannot be looked up (as the identity change reports it).
void reportUnknownOwner(uid_t euid)
{
    EVS_ERROR("VORNUserGetByUID failed, uid=%u", static_cast<unsigned>(euid));
    errorNotify();
    EVS_ERROR("ChangeUserCtx failed, current uid=%u, target euid=%u", static_cast<unsigned>(getuid()),
              static_cast<unsigned>(euid));
}

std::string groupList(const std::vector<gid_t>& groups)
{
    std::string strList;
    for (gid_t gid : groups) {
        strList += (strList.empty() ? "" : ",") + std::to_string(gid);
    }
    return strList;
}

// The descriptors the helper starts with, in the order of their numbers
// (see engine/runner.h); -1 where it has none.
struct RunnerFds {
    int aiFrom[evs::runner::kFirstFreeFd];
};

// The lowest number above every descriptor the helper is given.
int aboveGiven(const RunnerFds& fds)
{
    int fdAbove = evs::runner::kFirstFreeFd;
    for (int fdFrom : fds.aiFrom) {
        fdAbove = fdFrom >= fdAbove ? fdFrom + 1 : fdAbove;
    }
    return fdAbove;
}

// The exit-code file, made by the child itself at the name its own id
// gives it (the exit-code prefix, then the id): made before the clone it
// would need a temporary name and a rename once the id is known. The launch
// fills in where; the child, which shares the launch's memory until its
// exec, what it made. The file is made exclusively, never through a link,
// mode 0600, by the engine's user (the child has not changed identity yet),
// and opened while the child still shares the launch's table of open files,
// so the launch holds the very file afterwards. Where something stands at
// the usual name (a leftover, or what another user put there) it stays, and
// the file takes a free name that still carries the id ("ID-LETTERS", the
// names recovery looks for).
struct ExitFileMaking {
    int fdDir = -1;              // the temporary directory; -1: no file wanted
    char szName[256] = {};       // the prefix, then the name made
    size_t cchPrefix = 0;
    char* pcExitFlag = nullptr;  // the helper's "--exit" value: '0' when none was made
    int fdMade = -1;             // the made file, in the launch's table
    int iErrno = 0;              // why none was made
};

// Room for the id and "-LETTERS" after the prefix.
constexpr size_t kExitNameRoom = 24;

// Raw system calls only (see execRunner); the digits of the id end at the
// answer.
__attribute__((no_sanitize("address"))) char* putNumber(char* p, unsigned long ul)
{
    char acDigits[24];
    int n = 0;
    do {
        acDigits[n++] = static_cast<char>('0' + ul % 10);
        ul /= 10;
    } while (ul != 0);
    while (n > 0) {
        *p++ = acDigits[--n];
    }
    *p = '\0';
    return p;
}

__attribute__((no_sanitize("address"))) void makeExitFile(ExitFileMaking& making)
{
    if (making.fdDir < 0) {
        return;
    }
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
    char* pEnd = putNumber(making.szName + making.cchPrefix, static_cast<unsigned long>(syscall(SYS_getpid)));
    long fd = syscall(SYS_openat, making.fdDir, making.szName, kFlags, 0600);
    for (int iTry = 0; fd < 0 && errno == EEXIST && iTry < 16; ++iTry) {
        unsigned char abRandom[8] = {};
        syscall(SYS_getrandom, abRandom, sizeof abRandom, GRND_NONBLOCK);
        pEnd[0] = '-';
        for (size_t i = 0; i < sizeof abRandom; ++i) {
            // Without randomness the tries still differ from one another.
            const unsigned uPick = abRandom[i] + static_cast<unsigned>(iTry) * 7U + static_cast<unsigned>(i);
            pEnd[1 + i] = evs::kFreshNameLetters[uPick % (sizeof evs::kFreshNameLetters - 1)];
        }
        pEnd[1 + sizeof abRandom] = '\0';
        fd = syscall(SYS_openat, making.fdDir, making.szName, kFlags, 0600);
    }
    if (fd >= 0 && fd < evs::runner::kFirstFreeFd) {
        // Off the slots the placement below fills.
        const long fdMoved = syscall(SYS_fcntl, fd, F_DUPFD_CLOEXEC, evs::runner::kFirstFreeFd);
        const int iErr = errno;
        syscall(SYS_close, fd);
        if (fdMoved < 0) {
            syscall(SYS_unlinkat, making.fdDir, making.szName, 0);
            errno = iErr;
        }
        fd = fdMoved;
    }
    if (fd < 0) {
        making.iErrno = errno;
        *making.pcExitFlag = '0';
        return;
    }
    making.fdMade = static_cast<int>(fd);
}

// The child's side of spawnRunner, between vfork and exec: the parent is
// suspended and its memory shared, so only system calls happen here, on
// descriptors and values prepared before, and signals stay blocked (the
// kernel resets caught ones at exec; the helper resets the rest and
// unblocks them). An exec that fails leaves its errno in *piExecErrno.
//
// The child starts on the host's table of open files: it takes a copy of
// only the numbers below the highest one it is given, so that what the
// host keeps open above them (the locks of thousands of runs in a large
// event, see parkAboveLaunches) is neither copied nor closed by each launch.
// Not instrumented: it runs on the child's own stack (RunnerStack), which
// the address sanitizer does not know.
[[noreturn]] __attribute__((no_sanitize("address"))) void execRunner(const char* szRunner, char* const* argv, char* const* envp, const RunnerFds& given,
                             ExitFileMaking& making, const struct rlimit* pFileLimit, volatile int* piExecErrno)
{
    // Made while the table is still the launch's (see ExitFileMaking).
    makeExitFile(making);
    RunnerFds fds = given;
    fds.aiFrom[evs::runner::kExitFd] = making.fdMade;
    if (syscall(SYS_close_range, static_cast<unsigned>(aboveGiven(fds)), ~0U, CLOSE_RANGE_UNSHARE) != 0 &&
        unshare(CLONE_FILES) != 0) {
        *piExecErrno = errno;
        _exit(127);
    }
    if (setsid() < 0) {
        *piExecErrno = errno;
        _exit(127);
    }
    for (int fd = 0; fd < evs::runner::kFirstFreeFd; ++fd) {
        const int fdFrom = fds.aiFrom[fd];
        if (fdFrom < 0) {
            close(fd);  // nothing of the host in a slot the run has no file for
            continue;
        }
        // dup2 onto the same number leaves close-on-exec as it was.
        if ((fdFrom == fd ? fcntl(fd, F_SETFD, 0) : dup2(fdFrom, fd)) < 0) {
            *piExecErrno = errno;
            _exit(127);
        }
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(evs::runner::kFirstFreeFd), ~0U, 0U) != 0) {
        const long lMax = sysconf(_SC_OPEN_MAX);
        for (long fd = evs::runner::kFirstFreeFd; fd < (lMax > 0 ? lMax : 1024); ++fd) {
            close(static_cast<int>(fd));
        }
    }
    // The run gets the limit of open files the host had before its engine
    // raised its own (see OpenFileRoom); lowering a soft limit never fails.
    if (pFileLimit != nullptr) {
        setrlimit(RLIMIT_NOFILE, pFileLimit);
    }
    execve(szRunner, argv, envp);
    *piExecErrno = errno;
    _exit(127);
}

// What the child of spawnRunner is given.
struct RunnerStart {
    const char* szRunner;
    char* const* argv;
    char* const* envp;
    const RunnerFds* pFds;
    ExitFileMaking* pMaking;
    const struct rlimit* pFileLimit;  // null: the host's own
    volatile int iExecErrno;
};

__attribute__((no_sanitize("address"))) int startRunner(void* pvStart)
{
    RunnerStart* pStart = static_cast<RunnerStart*>(pvStart);
    execRunner(pStart->szRunner, pStart->argv, pStart->envp, *pStart->pFds, *pStart->pMaking, pStart->pFileLimit,
               &pStart->iExecErrno);
}

// The stack the child of spawnRunner runs on until its exec, one per thread
// (the thread is suspended meanwhile, as under vfork).
class RunnerStack {
public:
    char* top()
    {
        if (m_pBase == nullptr) {
            m_pBase = std::make_unique<Slot[]>(kSlots);
        }
        return reinterpret_cast<char*>(m_pBase.get() + kSlots);
    }

private:
    struct alignas(64) Slot {
        char ac[64];
    };
    static constexpr size_t kSlots = 64 * 1024 / sizeof(Slot);
    std::unique_ptr<Slot[]> m_pBase;
};
thread_local RunnerStack g_runnerStack;

// Starts the run helper with the launch: a session of its own, the run's
// environment, and the descriptors at the numbers it expects. vfork, not
// posix_spawn: the helper does the signal work itself, so the host waits
// only for the exec. The helper's id, or -1 (errno set) when it could not
// be started; either way making says what the child made.
pid_t spawnRunner(const Launch& run, bool blRun, ExitFileMaking& making)
{
    using namespace evs::runner;
    const std::string strRunner = VORNRootedPath(EVS_RUNNER_PATH);
    std::vector<std::string> args = {
        "evornscheduler-run",
        kArgIdent, program_invocation_short_name,
        kArgDebug, blDebugOutput ? "1" : "0",
        kArgStdout, blLogToStdout ? "1" : "0",
        kArgTask, run.strTaskName,
        kArgRun, blRun ? "1" : "0",
        kArgChange, run.owner.blChange ? "1" : "0",
        kArgUid, std::to_string(run.owner.uid),
        kArgGid, std::to_string(run.owner.gid),
        kArgGroups, groupList(run.owner.groups),
        kArgHome, run.owner.blFound ? run.owner.strHome : std::string(),
        kArgCommand, run.strCmd,
        kArgOutput, run.fdOut.valid() ? "1" : "0",
        kArgOutPath, run.strOutPath,
        kArgExit, run.blExit ? "1" : "0",
        kArgHold, run.fdGoRead.valid() ? "1" : "0",
    };
    std::vector<char*> argv;
    for (std::string& strArg : args) {
        argv.push_back(&strArg[0]);
    }
    argv.push_back(nullptr);
    making.pcExitFlag = &(*(std::find(args.begin(), args.end(), std::string(kArgExit)) + 1))[0];

    // A host without standard output or error gives the run /dev/null there.
    const int fdNull = run.fdNull;
    const RunnerFds fds = {{fdNull, fcntl(STDOUT_FILENO, F_GETFD) >= 0 ? STDOUT_FILENO : fdNull,
                            fcntl(STDERR_FILENO, F_GETFD) >= 0 ? STDERR_FILENO : fdNull,
                            run.fdScript.valid() ? run.fdScript.get() : fdNull, run.fdOut.get(), -1,
                            run.fdGoRead.get()}};

    // What this process has buffered is written before the helper's lines.
    fflush(nullptr);
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    struct rlimit rlChild {};
    const bool blOwnLimit = evs::childFileLimit(rlChild);
    RunnerStart start{strRunner.c_str(), argv.data(), run.envp.data(), &fds, &making, blOwnLimit ? &rlChild : nullptr, 0};
    const int iErrnoBefore = errno;
    // As vfork, but on the host's table of open files (see execRunner).
    const pid_t pid = clone(startRunner, g_runnerStack.top(), CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, &start);
    const int iErr = pid < 0 ? errno : start.iExecErrno;
    // The child's failed calls (a close of a slot never open) set this
    // thread's errno: they share its memory.
    errno = iErrnoBefore;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid > 0 && iErr != 0) {
        // Ended at once; nothing of it is left to wait for.
        waitpid(pid, nullptr, 0);
    }
    if (iErr != 0) {
        EVS_ERROR("cannot start the run helper, path=%s: %s", strRunner.c_str(), strerror(iErr));
        errno = iErr;
        return -1;
    }
    return pid;
}
// Check texts of the launch's lines that name the calls it once made; the
// lines are read by administrators and their tools, so they stay as they are.
constexpr const char* kOwnerCheck = "0 > getgrouplist(pUser->szName, pUser->pw_gid)";
constexpr const char* kLocateCheck =
    "0 > (err = getOutputPath(jConfig, strTaskName, jResult[\"start_time\"].asInt64(), &strOutPath, "
    "&strScriptPath))";
constexpr const char* kTmpDirCheck = "0 > open(strTmpDir.c_str(), O_RDONLY | O_DIRECTORY)";
constexpr const char* kGiveOutputCheck = "0 > fchown(fdOut, pw_uid, pw_gid)";
constexpr const char* kGiveRunDirCheck = "0 > fchown(fd, euid, (gid_t)-1)";
constexpr const char* kNullCheck = "0 > open(\"/dev/null\", O_RDWR)";

// The files of one launch while they are made: where they lie, and those
// made so far, which go again when the launch fails before its child starts.
struct LaunchFiles {
    evs::RunPlace place;
    bool blOnShare = false;  // in the run directory on a share; else the fallback files
    std::string strScriptPath;
    std::string strOutPath;
    std::string strTmpDir;
    std::string strExitPrefix;
    int fdTmp = -1;  // the call's temporary directory, or fdTmpOwn
    evs::FileDescriptor fdTmpOwn;
    evs::FileDescriptor fdOutDir;
    TempFile script;
    TempFile output;
    TempFile exitFile;
    int iExitErrno = 0;  // why the child made no exit-code file
    std::vector<std::pair<int, std::string>> made;
};

// Checks the documents a launch is given and reads the task's owner from
// them; false after the check's line.
bool readLaunchTask(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult, Launch& run)
{
    EVS_CHECK(jTask.type() != Json::objectValue, false);
    EVS_CHECK(jConfig.type() != Json::objectValue, false);
    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(jTask.type() != Json::objectValue, false);
    EVS_CHECK(!jTask.isMember("operation_type"), false);
    EVS_CHECK(!jTask["operation_type"].isString(), false);
    std::string strOpType = jTask["operation_type"].asString();
    EVS_CHECK_AS(strOpType != std::string("script"), "strOpType != string(\"script\")", false);
    EVS_CHECK(!jTask.isMember("operation"), false);
    EVS_CHECK(!jTask["operation"].isString(), false);

    // Read through const views: operator[] of a non-const document would add
    // a null member to the caller's task (or result) before it is checked.
    const Json::Value& jTaskIn = jTask;
    const Json::Value& jResultIn = jResult;
    const Json::Value& jName = jTaskIn["task_name"];
    EVS_DIAG("task=%s, strOp=%s", jName.isString() ? jName.asCString() : "",
             jTask["operation"].asCString());

    EVS_CHECK(!jTask.isMember("task_name"), false);
    EVS_CHECK(!jTask["task_name"].isString(), false);
    EVS_CHECK(jTask.type() != Json::objectValue, false);
    EVS_CHECK(!jTask.isMember("owner"), false);
    // A user id is a non-negative 32-bit number; anything else cannot be read as one.
    EVS_CHECK(!jTask["owner"].isUInt(), false);
    const Json::Value& jStartTime = jResultIn["start_time"];
    EVS_CHECK_AS(!jStartTime.isIntegral(), "!jResult[\"start_time\"].isIntegral()", false);
    run.euid = jTask["owner"].asUInt();
    run.strTaskName = jTask["task_name"].asString();
    run.strOp = jTaskIn["operation"].asString();
    run.iStartTime = static_cast<int>(jStartTime.asInt64());
    return true;
}

// The owner the run takes on, the environment it gets, and to whom the
// run's files are given.
bool takeOwner(Launch& run)
{
    const uid_t euid = run.euid;
    EVS_CHECK_AS(!lookUpOwner(euid, run.owner), kOwnerCheck, false);
    buildEnvironment(run);
    run.uidFiles = run.owner.blFound ? run.owner.uid : euid;
    run.gidFiles = run.owner.blFound ? run.owner.gid : static_cast<gid_t>(-1);
    run.blGiveAway = euid != geteuid();
    // An owner that cannot be looked up runs nothing: no output file.
    run.blRunsNothing = run.owner.blChange && !run.owner.blFound;
    return true;
}

// Where the run's files go: the run directory on a share when there is
// one, else the fallback files; and the temporary directory, held.
bool locateLaunchFiles(Json::Value& jConfig, Json::Value& jResult, const Launch& run, LaunchFiles& files)
{
    int err = 0;
    EVS_CHECK_AS(0 > (err = evs::locateRunFiles(jConfig, run.strTaskName, run.iStartTime, &files.place,
                                                &files.strOutPath, &files.strScriptPath)),
                 kLocateCheck, false);
    files.blOnShare = err == 0;
    if (files.blOnShare) {
        jResult["run_dir"] = files.place.strName;  // readers find the run by it
    }
    evs::exitCodePlace(files.strTmpDir, files.strExitPrefix);
    const evs::LaunchPlaces* pPlaces = evs::LaunchPlaces::current();
    files.fdTmp = pPlaces != nullptr ? pPlaces->tmpDirFd() : -1;
    if (files.fdTmp < 0) {
        files.fdTmpOwn.reset(evs::LaunchPlaces::openTmpDir(files.strTmpDir));
        files.fdTmp = files.fdTmpOwn.get();
    }
    EVS_CHECK_AS(files.fdTmp < 0, kTmpDirCheck, false);
    return true;
}

// The script and the output file in the run directory on the share; the
// directory is the owner's from then on.
bool prepareShareFiles(Launch& run, LaunchFiles& files)
{
    const int fdDir = files.place.dir.get();
    EVS_CHECK_AS(files.strOutPath.empty(), "strOutPath.empty()", false);
    EVS_CHECK(0 > writeScript(fdDir, evs::createFileAt(fdDir, "script.log", 0700), "script.log",
                              files.strScriptPath, run.strOp, run.fdScript),
              false);
    files.made.emplace_back(fdDir, "script.log");
    // Made here, never by the shell through its path, and then given to
    // the owner; a name the launch cannot safely take leaves the run
    // without an output file.
    if (!run.blRunsNothing) {
        run.fdOut.reset(aboveRunnerSlots(evs::createFileAt(fdDir, "output.log", 0644, true)));
    }
    if (run.blRunsNothing) {
        files.strOutPath.clear();
    } else if (!run.fdOut.valid()) {
        EVS_ERROR("cannot create output file, path=%s: %s", files.strOutPath.c_str(), strerror(errno));
        files.strOutPath.clear();
    } else {
        files.made.emplace_back(fdDir, "output.log");
        EVS_CHECK_AS(run.blGiveAway && 0 > fchown(run.fdOut.get(), run.uidFiles, run.gidFiles), kGiveOutputCheck,
                     false);
    }
    // The owner writes in the run directory from now on; root's own
    // files in it are made.
    EVS_CHECK_AS(run.blGiveAway && 0 > fchown(fdDir, run.euid, static_cast<gid_t>(-1)), kGiveRunDirCheck, false);
    return true;
}

// The fallback script: the usual name, or when that is occupied a free one
// that still starts with it (so that it still names this engine, whose
// scripts the next engine removes should this one be killed); written in
// /tmp, where no other user can replace a file of this one.
bool prepareFallbackScript(Launch& run, LaunchFiles& files)
{
    std::string strScriptDir;
    std::string strScriptName;
    evs::splitPath(files.strScriptPath, strScriptDir, strScriptName);
    std::string strUsed = strScriptName;
    const int fdTmp = files.fdTmp;
    int fdMade = evs::createFileAt(fdTmp, strScriptName, 0700);
    if (fdMade < 0 && errno == EEXIST) {
        fdMade = evs::createFreshFileAt(fdTmp, strScriptName + "-", "", 0700, false, strUsed);
    }
    EVS_CHECK(0 > writeScript(fdTmp, fdMade, strUsed, files.strScriptPath, run.strOp, run.fdScript), false);
    files.made.emplace_back(fdTmp, strUsed);
    files.strScriptPath = files.strTmpDir + strUsed;
    files.script.fdDir = fdTmp;
    files.script.strDir = files.strTmpDir;
    files.script.strName = strUsed;
    fstat(run.fdScript.get(), &files.script.st);
    return true;
}

// The fallback output file, in the temporary area of a volume with room
// for it; a run without one still runs.
bool prepareFallbackOutput(Launch& run, LaunchFiles& files)
{
    VORN_VOLUME volume;
    memset(&volume, 0, sizeof volume);
    void* pReserved = nullptr;
    if (run.blRunsNothing) {
        return true;  // nothing runs; the child reports the owner
    }
    if (VolumeAvailGet(kMinTmpOutputFree, &volume, &pReserved, 0) < 1) {
        EVS_ERROR("no available volume > 5MB exist, cannot record output");
        errorNotify();
        return true;
    }
    char szTmpPath[4096];
    memset(szTmpPath, 0, sizeof szTmpPath);
    if (VORNShareTmpPathGet(volume.szPath, szTmpPath, 4095) < 0) {
        EVS_ERROR("Fail to get share temp path from [%s]", volume.szPath);
        return false;
    }
    const std::string strBase = std::string(szTmpPath) + "/evornscheduler.output";
    EVS_DIAG("strOutPath=%s", strBase.c_str());
    files.fdOutDir.reset(aboveRunnerSlots(open(szTmpPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    std::string strMade;
    if (files.fdOutDir.valid()) {
        run.fdOut.reset(aboveRunnerSlots(
            evs::createFreshFileAt(files.fdOutDir.get(), "evornscheduler.output.", "", 0644, true, strMade)));
    }
    if (!run.fdOut.valid()) {
        EVS_ERROR("cannot create output file, path=%s.: %s", strBase.c_str(), strerror(errno));
        return true;
    }
    files.made.emplace_back(files.fdOutDir.get(), strMade);
    EVS_CHECK_AS(run.blGiveAway && 0 > fchown(run.fdOut.get(), run.uidFiles, run.gidFiles), kGiveOutputCheck, false);
    TempFile& output = files.output;
    output.fdDir = files.fdOutDir.get();
    output.strDir = std::string(szTmpPath) + "/";
    output.strPrefix = "evornscheduler.output.";
    output.strName = strMade;
    fstat(run.fdOut.get(), &output.st);
    files.strOutPath = output.strDir + strMade;
    return true;
}

// The exit-code file is root's, out of the script's reach, and readable by
// no one else: a user who could open it could lock it, and a lock taken
// first refuses the launch, one held keeps recovery from closing the run.
// The child makes it (ExitFileMaking); here is where. An owner that cannot
// be looked up runs nothing and so gets none.
void prepareExitCodeFile(Launch& run, const LaunchFiles& files, ExitFileMaking& making)
{
    const std::string& strPrefix = files.strExitPrefix;
    if (run.blRunsNothing || strPrefix.size() + kExitNameRoom > sizeof making.szName) {
        return;
    }
    run.blExit = true;
    making.fdDir = files.fdTmp;
    memcpy(making.szName, strPrefix.c_str(), strPrefix.size() + 1);
    making.cchPrefix = strPrefix.size();
}

// What the child made of the exit-code file: the launch's descriptor of it
// (fdMade, closed once the lock is taken) and its identity, or the line on
// why there is none (the run goes on without).
void takeExitCodeFile(const Launch& run, LaunchFiles& files, const ExitFileMaking& making, evs::FileDescriptor& fdMade)
{
    if (!run.blExit) {
        return;
    }
    if (making.fdMade < 0) {
        EVS_ERROR("cannot create the exit-code file in %s: %s", files.strTmpDir.c_str(), strerror(making.iErrno));
        files.iExitErrno = making.iErrno;
        return;
    }
    fdMade.reset(making.fdMade);
    files.made.emplace_back(files.fdTmp, making.szName);
    TempFile& exitFile = files.exitFile;
    exitFile.fdDir = files.fdTmp;
    exitFile.strDir = files.strTmpDir;
    exitFile.strPrefix = files.strExitPrefix;
    exitFile.strName = making.szName;
    fstat(fdMade.get(), &exitFile.st);
}

// The engine's lock on the exit-code file (see holdRunExit), taken while
// the helper waits for its go, before the launch's records are written:
// from then on there is no moment at which the run's result is visible and
// the helper lives, or has ended and been reaped, with no engine answering
// for its record. A launch that cannot hold it does not start: recovery
// would take such a run for one whose engine is gone, and so would it one
// whose file could not be made (descriptors used up, say). A launch that
// wants no file (its owner cannot be looked up) has nothing to hold.
bool holdExitCodeFile(const Launch& run, const LaunchFiles& files, evs::FileDescriptor& fdHold)
{
    if (!run.blExit) {
        return true;
    }
    int iErr = files.iExitErrno;
    if (files.exitFile.fdDir >= 0) {
        fdHold = evs::holdRunExit(files.exitFile.fdDir, files.exitFile.strName);
        iErr = errno;
    }
    struct stat st;
    if (fdHold.valid() && (fstat(fdHold.get(), &st) != 0 || st.st_ino != files.exitFile.st.st_ino ||
                           st.st_dev != files.exitFile.st.st_dev)) {
        fdHold.reset();  // not the file the child made
        iErr = ESTALE;
    }
    fdHold.reset(aboveRunnerSlots(fdHold.release()));
    if (fdHold.valid()) {
        return true;
    }
    const std::string strWhy = std::string("its exit-code file cannot be held: ") + strerror(iErr);
    EVS_ERROR("task=%s not started: %s, path=%s%s", run.strTaskName.c_str(), strWhy.c_str(), files.strTmpDir.c_str(),
              files.exitFile.fdDir >= 0 ? files.exitFile.strName.c_str() : files.strExitPrefix.c_str());
    evs::noteLaunchFailure(strWhy);
    return false;
}

// What the helper gets beside the run's files: /dev/null, the command for
// the log lines and, inside a launch whose records are not yet committed,
// its end of the go socket (the gate sends the go after the commit).
bool prepareHelperStart(Launch& run, const LaunchFiles& files, evs::LaunchGate* pGate)
{
    const evs::LaunchPlaces* pPlaces = evs::LaunchPlaces::current();
    run.fdNull = pPlaces != nullptr ? pPlaces->nullFd() : -1;
    if (run.fdNull < 0) {
        run.fdNullOwn.reset(evs::LaunchPlaces::openNull());
        run.fdNull = run.fdNullOwn.get();
    }
    EVS_CHECK_AS(run.fdNull < 0, kNullCheck, false);
    // What runs, in the shell's own words, for the log lines.
    run.strCmd = "sh -c /dev/fd/3 3< " + evs::shellQuote(files.strScriptPath) + " < /dev/null";
    if (!files.strOutPath.empty()) {
        run.strCmd += " > " + evs::shellQuote(files.strOutPath) + " 2>&1";
    }

    if (run.blRunsNothing) {
        // Nothing runs; the helper ends as a run that could not start.
        reportUnknownOwner(run.euid);
        EVS_ERROR("Failed [%s]", "0 > ChangeUserCtx(euid)");
    }
    if (pGate != nullptr) {
        int afdGo[2] = {-1, -1};
        EVS_CHECK_AS(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, afdGo) != 0, "0 > socketpair(go)", false);
        run.fdGoRead.reset(aboveRunnerSlots(afdGo[0]));
        run.fdGoWrite.reset(aboveRunnerSlots(afdGo[1]));
        EVS_CHECK(!run.fdGoRead.valid() || !run.fdGoWrite.valid(), false);
    }
    return true;
}

// The run's temporary files, by the names the started helper's pid gives
// them, in the task document for the run loop.
void recordTempFiles(Json::Value& jTask, LaunchFiles& files, pid_t pid)
{
    const std::string strPid = std::to_string(pid);
    if (files.script.fdDir >= 0) {
        jTask["strScriptName_tmp"] = files.strScriptPath;
        evs::recordRunFile(jTask, "strScriptName_tmp", files.script.st);
    }
    if (files.output.fdDir >= 0) {
        jTask["strOutputPath_tmp"] = settleName(files.output, strPid);
        evs::recordRunFile(jTask, "strOutputPath_tmp", files.output.st);
    }
    if (files.exitFile.fdDir >= 0) {
        jTask["strExitCode_tmp"] = files.strTmpDir + files.exitFile.strName;
        evs::recordRunFile(jTask, "strExitCode_tmp", files.exitFile.st);
    } else {
        jTask["strExitCode_tmp"] = files.strTmpDir + files.strExitPrefix + strPid;
    }
}

// A helper whose launch fails before its go ends without running the script
// (its go socket closed: see launch_gate.h; a helper started without one is
// killed) and is waited for, so that its files can go.
void endUnstarted(Launch& run, pid_t pid)
{
    if (!run.fdGoWrite.valid()) {
        kill(pid, SIGKILL);
    }
    run.fdGoRead.reset();
    run.fdGoWrite.reset();
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

int ChangeUserCtx(uid_t euid)
{
    if (getuid() == euid) {
        return 0;
    }
    evs::OnFailure failed([&] {
        EVS_ERROR("ChangeUserCtx failed, current uid=%u, target euid=%u", static_cast<unsigned>(getuid()),
                  static_cast<unsigned>(euid));
    });
    evs::UserHandle user;
    if (VORNUserGetByUID(euid, user.address()) < 0 || user.get() == nullptr) {
        failed.dismiss();
        reportUnknownOwner(euid);
        return -1;
    }
    VORN_USER* pUser = user.get();
    EVS_CHECK(0 > seteuid(UID_ROOT), -1);
    EVS_CHECK(0 > setgid(pUser->pw_gid), -1);
    EVS_CHECK(0 > initgroups(pUser->szName, pUser->pw_gid), -1);
    EVS_CHECK(0 > setuid(pUser->pw_uid), -1);
    failed.dismiss();
    return 0;
}

int startRunHelper(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult, evs::FileDescriptor* pHold)
{
    Launch run;
    if (!readLaunchTask(jTask, jConfig, jResult, run) || !takeOwner(run)) {
        return -1;
    }
    LaunchFiles files;
    if (!locateLaunchFiles(jConfig, jResult, run, files)) {
        return -1;
    }
    // Files made here and not yet handed to a child go again on a failure
    // (declared after the directories they were made in, so that those are
    // still open then).
    evs::OnFailure unmake([&] {
        for (const auto& entry : files.made) {
            unlinkat(entry.first, entry.second.c_str(), 0);
        }
    });
    const bool blPrepared = files.blOnShare ? prepareShareFiles(run, files)
                                            : prepareFallbackScript(run, files) && prepareFallbackOutput(run, files);
    if (!blPrepared) {
        return -1;
    }
    run.strOutPath = files.strOutPath;
    ExitFileMaking making;
    prepareExitCodeFile(run, files, making);
    evs::LaunchGate* pGate = evs::LaunchGate::current();
    if (!prepareHelperStart(run, files, pGate)) {
        return -1;
    }

    const pid_t pid = spawnRunner(run, !run.blRunsNothing, making);
    evs::FileDescriptor fdMade;
    takeExitCodeFile(run, files, making, fdMade);
    EVS_CHECK_AS(0 > pid, "0 > pid", -1);
    evs::FileDescriptor fdHold;
    if (pHold != nullptr && !holdExitCodeFile(run, files, fdHold)) {
        endUnstarted(run, pid);
        return -1;
    }
    unmake.dismiss();
    if (pGate != nullptr) {
        run.fdGoRead.reset();
        pGate->hold(pid, std::move(run.fdGoWrite));
    }
    if (pHold != nullptr) {
        // Held while the run lasts, beside thousands of others in a large event.
        *pHold = evs::parkAboveLaunches(std::move(fdHold));
    }
    recordTempFiles(jTask, files, pid);
    return pid;
}

int forkRunCmd(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult)
{
    return startRunHelper(jTask, jConfig, jResult);
}
