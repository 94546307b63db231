// One run of a task.
//
// The launching side does all it can before the fork (a fork copies, and
// then faults in, whatever the child touches of a large parent): it looks the
// owner up and builds the run's environment, finds or makes the run
// directory by a safe walk, writes the script, makes the output file and the
// exit-code file itself, exclusively and relative to held directories, and
// gives the output file (and the run directory) to the task's owner. The
// child inherits those descriptors. It starts a session of its own (so a
// script has no controlling terminal, and signalling -pid reaches the whole
// run), takes on the owner's identity, and starts the shell with standard
// input /dev/null, standard output and error the run's output file (or a
// pipe the child copies to its own standard output when there is no output
// file), the script on descriptor 3, and nothing else of the host. The shell
// runs the script through that descriptor ("/dev/fd/3"), never by its path:
// a share is writable by its users, and a path through it can be redirected
// between the script's writing and its run. The child writes the exit
// information through its descriptor as soon as the shell has ended, and
// only then copies the captured output to its standard output; a closed
// standard output (a pipe whose reader went away) ends that copy, never the
// child.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/run_files.h"
#include "engine/shell_quote.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/safe_dir.h"
#include "frame/util.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

constexpr uid_t UID_ROOT = 0;
constexpr uint64_t kMinTmpOutputFree = 5242880;  // 5 MiB

// What a login (or cron) gives: a fixed system path, the owner's entry, the
// host's language; nothing of the host's own environment.
const char* const kSystemPath = "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
const char* const kShell = "/bin/sh";
// The descriptor on which the shell finds the script.
constexpr int kScriptFd = 3;

// The task's owner as the run takes it on, looked up before the fork.
struct Owner {
    bool blFound = false;
    bool blChange = false;  // the owner is not the launching process's user
    uid_t uid = 0;
    gid_t gid = 0;
    std::string strName;
    std::string strHome;
    std::string strShell;
    std::vector<gid_t> groups;
    bool blGroups = false;  // groups looked up; else initgroups in the child
};

// One launch, prepared before the fork.
struct Launch {
    std::string strTaskName;
    Owner owner;
    uid_t euid = 0;
    evs::FileDescriptor fdScript;  // read-only: the script the shell runs
    evs::FileDescriptor fdOut;     // the output file, or none
    evs::FileDescriptor fdExit;    // the exit-code file, or none
    evs::FileDescriptor fdNull;
    std::string strOutPath;  // for the log lines
    std::string strCmd;      // what runs, for the diagnostic line
    std::vector<std::string> env;
    std::vector<char*> envp;
    char szCommand[16] = "/dev/fd/3";
};

// A temporary file made in a shared directory and its later name.
struct TempFile {
    int fdDir = -1;
    std::string strDir;  // ends in "/"
    std::string strPrefix;
    std::string strName;  // the name it was made with
    struct stat st {};
};

// Our descriptors never take the slots of standard input, output and error
// (a host that closed one would otherwise have a run file there).
int aboveStdio(int fd)
{
    if (fd >= 0 && fd <= STDERR_FILENO) {
        const int iMoved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(fd);
        return iMoved;
    }
    return fd;
}

void lookUpOwner(uid_t euid, Owner& owner)
{
    owner.blChange = euid != getuid();
    evs::UserHandle user;
    if (VORNUserGetByUID(euid, user.address()) < 0 || user.get() == nullptr) {
        return;
    }
    VORN_USER* pUser = user.get();
    owner.blFound = true;
    owner.uid = pUser->pw_uid;
    owner.gid = pUser->pw_gid;
    owner.strName = pUser->szName;
    owner.strHome = pUser->szHome;
    owner.strShell = pUser->szShell;
    if (!owner.blChange) {
        return;
    }
    int nGroups = 32;
    owner.groups.resize(static_cast<size_t>(nGroups));
    if (getgrouplist(pUser->szName, pUser->pw_gid, owner.groups.data(), &nGroups) < 0) {
        owner.groups.resize(static_cast<size_t>(nGroups));
        if (getgrouplist(pUser->szName, pUser->pw_gid, owner.groups.data(), &nGroups) < 0) {
            return;
        }
    }
    owner.groups.resize(static_cast<size_t>(nGroups));
    owner.blGroups = true;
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
    evs::FileDescriptor fdWrite(aboveStdio(fdMade));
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
    fdRead.reset(aboveStdio(openat(fdDir, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY)));
    EVS_CHECK(!fdRead.valid(), -1);
    EVS_CHECK(fstat(fdWrite.get(), &stWritten) != 0 || fstat(fdRead.get(), &stRead) != 0 ||
                  stWritten.st_ino != stRead.st_ino || stWritten.st_dev != stRead.st_dev,
              -1);
    removeScript.dismiss();
    return 0;
}

// Moves a temporary file made before the fork to its usual name (prefix and
// the child's id) unless something stands there; answers the name it has.
std::string settleName(TempFile& file, const std::string& strUsual)
{
    const std::string strWanted = file.strPrefix + strUsual;
    if (renameat2(file.fdDir, file.strName.c_str(), file.fdDir, strWanted.c_str(), RENAME_NOREPLACE) == 0) {
        return file.strDir + strWanted;
    }
    if (errno == EINVAL || errno == ENOSYS) {
        // A file system without the flag: a new name that cannot replace.
        if (linkat(file.fdDir, file.strName.c_str(), file.fdDir, strWanted.c_str(), 0) == 0) {
            unlinkat(file.fdDir, file.strName.c_str(), 0);
            return file.strDir + strWanted;
        }
    }
    EVS_DIAG("usual name taken, keeping path=%s%s", file.strDir.c_str(), file.strName.c_str());
    return file.strDir + file.strName;
}

// Splits a fixed path into its directory (ending in "/") and last name.
void splitPath(const std::string& strPath, std::string& strDir, std::string& strName)
{
    const size_t iSlash = strPath.rfind('/');
    strDir = strPath.substr(0, iSlash + 1);
    strName = strPath.substr(iSlash + 1);
}

// --- in the child --------------------------------------------------------

// Closes every descriptor above standard error but the kept ones.
void closeAllBut(const int* pKeep, size_t nKeep)
{
    int aiKeep[8];
    size_t n = 0;
    for (size_t i = 0; i < nKeep && n < 8; ++i) {
        if (pKeep[i] > STDERR_FILENO) {
            aiKeep[n++] = pKeep[i];
        }
    }
    std::sort(aiKeep, aiKeep + n);
    unsigned uFrom = STDERR_FILENO + 1;
    for (size_t i = 0; i <= n; ++i) {
        const unsigned uTo = i < n ? static_cast<unsigned>(aiKeep[i]) : UINT_MAX;
        if (uTo > uFrom) {
            const unsigned uLast = i < n ? uTo - 1 : ~0U;
#ifdef SYS_close_range
            if (syscall(SYS_close_range, uFrom, uLast, 0U) != 0)
#endif
            {
                long lMax = sysconf(_SC_OPEN_MAX);
                const unsigned uMax = static_cast<unsigned>(lMax > 0 ? lMax : 1024);
                for (unsigned fd = uFrom; fd <= std::min(uLast, uMax); ++fd) {
                    close(static_cast<int>(fd));
                }
            }
        }
        if (i < n) {
            uFrom = static_cast<unsigned>(aiKeep[i]) + 1;
        }
    }
}

void writeOut(int fd, const char* p, size_t n, bool& blOpen)
{
    while (blOpen && n > 0) {
        const ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            blOpen = false;  // a closed reader ends the copy, not the run
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

// The output of a run without an output file, from its pipe to this
// process's standard output, until the shell has ended (processes it left
// behind may hold the pipe open much longer).
void relayPipe(int fdPipe, pid_t shell)
{
    bool blOpen = true;
    char buf[65536];
    const int fdShell = static_cast<int>(syscall(SYS_pidfd_open, shell, 0));
    bool blEnded = false;
    for (;;) {
        if (fdShell >= 0 && !blEnded) {
            struct pollfd fds[2] = {{fdPipe, POLLIN, 0}, {fdShell, POLLIN, 0}};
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
    if (fdShell >= 0) {
        close(fdShell);
    }
}

// The captured output, copied to the child's standard output as `cat` would.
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

// The identity change with what was looked up before the fork.
int takeOwner(const Owner& owner)
{
    evs::OnFailure failed([&] {
        EVS_ERROR("ChangeUserCtx failed, current uid=%u, target euid=%u", static_cast<unsigned>(getuid()),
                  static_cast<unsigned>(owner.uid));
    });
    EVS_CHECK(0 > seteuid(UID_ROOT), -1);
    EVS_CHECK_AS(0 > setgid(owner.gid), "0 > setgid(pUser->pw_gid)", -1);
    if (owner.blGroups) {
        EVS_CHECK_AS(0 > setgroups(owner.groups.size(), owner.groups.data()),
                     "0 > initgroups(pUser->szName, pUser->pw_gid)", -1);
    } else {
        EVS_CHECK_AS(0 > initgroups(owner.strName.c_str(), owner.gid), "0 > initgroups(pUser->szName, pUser->pw_gid)",
                     -1);
    }
    EVS_CHECK_AS(0 > setuid(owner.uid), "0 > setuid(pUser->pw_uid)", -1);
    failed.dismiss();
    return 0;
}

// Starts the shell of the run: standard input /dev/null, output and error
// fdOut, the script on descriptor 3, nothing else; the environment of a
// login; SIGPIPE at its default and no signal blocked. Spawned rather than
// forked: the shell shares this process's memory until its exec instead of
// copying (and then tearing down) the host's whole address space. The
// shell's id, or -1 when it could not be made; an exec that fails gives the
// status a child that cannot exec ends with (127).
pid_t spawnShell(Launch& run, int fdOut, int& iStatus)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) {
        return -1;
    }
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    // dup2 onto the same number clears close-on-exec, as the script needs.
    const bool blReady = posix_spawn_file_actions_adddup2(&actions, run.fdNull.get(), STDIN_FILENO) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, fdOut, STDOUT_FILENO) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, fdOut, STDERR_FILENO) == 0 &&
                         posix_spawn_file_actions_adddup2(&actions, run.fdScript.get(), kScriptFd) == 0 &&
                         posix_spawn_file_actions_addclosefrom_np(&actions, kScriptFd + 1) == 0 &&
                         posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                         posix_spawnattr_setsigdefault(&attr, &defaults) == 0 &&
                         posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    pid_t shell = -1;
    if (blReady) {
        char szSh[] = "sh";
        char szDashC[] = "-c";
        char* argv[] = {szSh, szDashC, run.szCommand, nullptr};
        const int iErr = posix_spawn(&shell, kShell, &actions, &attr, argv, run.envp.data());
        if (iErr == EAGAIN || iErr == ENOMEM) {
            shell = -1;
        } else if (iErr != 0) {
            shell = 0;
            iStatus = W_EXITCODE(127, 0);
        }
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return shell;
}

[[noreturn]] void endChild()
{
    fflush(nullptr);
    _exit(0);
}

// A child that ran no script leaves no exit information; the run loop then
// takes the child's own status, which must not read as a success: 126, the
// shell's "could not be run".
constexpr int kNotRun = 126;
[[noreturn]] void endChildUnrun()
{
    fflush(nullptr);
    _exit(kNotRun);
}

[[noreturn]] void runChild(Launch& run)
{
    // A session of its own before anything else: no controlling terminal
    // for anything the run starts.
    const bool blSession = setsid() >= 0;
    signal(SIGCHLD, SIG_DFL);
    // A closed standard output must not end the child before the exit
    // information is written; the shell gets the default back.
    signal(SIGPIPE, SIG_IGN);
    sigset_t set;
    sigemptyset(&set);
    sigprocmask(SIG_SETMASK, &set, nullptr);

    // The log connection is among the descriptors closed here; the next line
    // opens a new one.
    closelog();
    const int aiKeep[] = {run.fdScript.get(), run.fdOut.get(), run.fdExit.get(), run.fdNull.get()};
    closeAllBut(aiKeep, sizeof aiKeep / sizeof aiKeep[0]);
    dup2(run.fdNull.get(), STDIN_FILENO);
    // A host that closed its standard output or error: /dev/null there, so
    // that no descriptor made below takes their places.
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (fcntl(fd, F_GETFD) < 0) {
            dup2(run.fdNull.get(), fd);
        }
    }
    EVS_DIAG("fork and run task=%s", run.strTaskName.c_str());
    if (!blSession) {
        EVS_ERROR("setsid failed, task=%s: %s", run.strTaskName.c_str(), strerror(errno));
        endChildUnrun();
    }

    if (run.owner.blChange) {
        // An owner that could not be looked up fails here, with its lines
        // and the administrators' notification, as the change would.
        if (0 > (run.owner.blFound ? takeOwner(run.owner) : ChangeUserCtx(run.euid))) {
            EVS_ERROR("Failed [%s]", "0 > ChangeUserCtx(euid)");
            endChildUnrun();
        }
    }
    if (!run.owner.blFound || run.owner.strHome.empty() || chdir(run.owner.strHome.c_str()) != 0) {
        if (chdir("/") != 0) {
            EVS_ERROR("chdir failed, task=%s", run.strTaskName.c_str());
        }
    }

    // Without an output file the run's output still reaches this process's
    // standard output, through a pipe made for the run.
    int afdPipe[2] = {-1, -1};
    if (!run.fdOut.valid() && pipe2(afdPipe, O_CLOEXEC) != 0) {
        afdPipe[1] = -1;
    }
    const int fdShellOut = run.fdOut.valid() ? run.fdOut.get() : (afdPipe[1] >= 0 ? afdPipe[1] : run.fdNull.get());

    EVS_DIAG("running strCmd=%s", run.strCmd.c_str());
    int iStatus = -1;
    fflush(nullptr);
    const pid_t shell = spawnShell(run, fdShellOut, iStatus);
    if (afdPipe[1] >= 0) {
        close(afdPipe[1]);
    }
    if (shell < 0) {
        EVS_ERROR("run command failed, command=%s", run.strCmd.c_str());
    } else if (shell > 0) {
        if (afdPipe[0] >= 0) {
            relayPipe(afdPipe[0], shell);
        }
        while (waitpid(shell, &iStatus, 0) < 0) {
            if (errno != EINTR) {
                iStatus = -1;
                EVS_ERROR("run command failed, command=%s", run.strCmd.c_str());
                break;
            }
        }
    }
    if (afdPipe[0] >= 0) {
        close(afdPipe[0]);
    }
    EVS_DIAG("system return iStatus=%d", iStatus);

    // The first classification of the shell's status is what the run keeps,
    // written before anything else can fail.
    Json::Value jExit;
    if (0 > getExitStatus(iStatus, jExit)) {
        EVS_ERROR("get exit status failed, iStatus=%d", iStatus);
    }
    if (!jExit.isMember("exit_code")) {
        EVS_ERROR("get exit code failed, iStatus=%d, jExit=%s", iStatus, evs::jsonToString(jExit).c_str());
    }
    // Read only after this process has ended, so it need not appear whole at
    // once.
    const std::string strExit = evs::jsonToString(jExit);
    bool blExitWritten = run.fdExit.valid() && evs::writeAll(run.fdExit.get(), strExit + "\n");
    if (run.fdExit.valid() && close(run.fdExit.release()) != 0) {
        blExitWritten = false;
    }
    if (!blExitWritten) {
        EVS_ERROR("write exit status failed");
    }
    EVS_DIAG("jExit=%s", strExit.c_str());

    if (run.fdOut.valid()) {
        struct statvfs vfs;
        if (fstatvfs(run.fdOut.get(), &vfs) == 0 && vfs.f_bavail == 0) {
            EVS_ERROR("no space left where the output is kept, the output may be cut, path=%s",
                      run.strOutPath.c_str());
        }
        EVS_DIAG("output=");
        fflush(nullptr);
        copyOutput(run.fdOut.get());
    }
    endChild();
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
        EVS_ERROR("VORNUserGetByUID failed, uid=%u", static_cast<unsigned>(euid));
        errorNotify();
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

int forkRunCmd(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(jResult.type() != Json::objectValue, -1);
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("operation_type"), -1);
    EVS_CHECK(!jTask["operation_type"].isString(), -1);
    std::string strOpType = jTask["operation_type"].asString();
    EVS_CHECK_AS(strOpType != std::string("script"), "strOpType != string(\"script\")", -1);
    EVS_CHECK(!jTask.isMember("operation"), -1);
    EVS_CHECK(!jTask["operation"].isString(), -1);

    // Read through const views: operator[] of a non-const document would add
    // a null member to the caller's task (or result) before it is checked.
    const Json::Value& jTaskIn = jTask;
    const Json::Value& jResultIn = jResult;
    const Json::Value& jName = jTaskIn["task_name"];
    EVS_DIAG("task=%s, strOp=%s", jName.isString() ? jName.asCString() : "",
             jTask["operation"].asCString());

    EVS_CHECK(!jTask.isMember("task_name"), -1);
    EVS_CHECK(!jTask["task_name"].isString(), -1);
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("owner"), -1);
    // A user id is a non-negative 32-bit number; anything else cannot be read as one.
    EVS_CHECK(!jTask["owner"].isUInt(), -1);
    const uid_t euid = jTask["owner"].asUInt();
    const Json::Value& jStartTime = jResultIn["start_time"];
    EVS_CHECK_AS(!jStartTime.isIntegral(), "!jResult[\"start_time\"].isIntegral()", -1);

    Launch run;
    const std::string strTaskName = jTask["task_name"].asString();
    const std::string& strOp = jTaskIn["operation"].asString();
    run.strTaskName = strTaskName;
    run.euid = euid;
    lookUpOwner(euid, run.owner);
    buildEnvironment(run);
    const uid_t uidFiles = run.owner.blFound ? run.owner.uid : euid;
    const gid_t gidFiles = run.owner.blFound ? run.owner.gid : static_cast<gid_t>(-1);
    const bool blGiveAway = euid != geteuid();

    // Files made here and not yet handed to a child go again on a failure.
    std::vector<std::pair<int, std::string>> made;
    evs::OnFailure unmake([&] {
        for (const auto& entry : made) {
            unlinkat(entry.first, entry.second.c_str(), 0);
        }
    });

    evs::RunPlace place;
    std::string strScriptPath;
    std::string strOutPath;
    int err = 0;
    EVS_CHECK_AS(0 > (err = evs::locateRunFiles(jConfig, strTaskName, static_cast<int>(jStartTime.asInt64()), &place,
                                                &strOutPath, &strScriptPath)),
                 "0 > (err = getOutputPath(jConfig, strTaskName, jResult[\"start_time\"].asInt64(), &strOutPath, "
                 "&strScriptPath))",
                 -1);

    // An owner that cannot be looked up runs nothing: no output file.
    const bool blRunsNothing = run.owner.blChange && !run.owner.blFound;
    std::string strTmpDir;
    std::string strExitPrefix;
    splitPath(VORNRootedPath(EVS_EXIT_CODE_PREFIX), strTmpDir, strExitPrefix);
    evs::FileDescriptor fdTmp(aboveStdio(open(strTmpDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    EVS_CHECK_AS(!fdTmp.valid(), "0 > open(strTmpDir.c_str(), O_RDONLY | O_DIRECTORY)", -1);

    TempFile script;
    TempFile output;
    evs::FileDescriptor fdOutDir;
    if (err == 0) {
        EVS_CHECK_AS(strOutPath.empty(), "strOutPath.empty()", -1);
        EVS_CHECK(0 > writeScript(place.dir.get(), evs::createFileAt(place.dir.get(), "script.log", 0700),
                                  "script.log", strScriptPath, strOp, run.fdScript),
                  -1);
        made.emplace_back(place.dir.get(), "script.log");
        // Made here, never by the shell through its path, and then given to
        // the owner; a name the launch cannot safely take leaves the run
        // without an output file.
        if (!blRunsNothing) {
            run.fdOut.reset(aboveStdio(evs::createFileAt(place.dir.get(), "output.log", 0644, true)));
        }
        if (blRunsNothing) {
            strOutPath.clear();
        } else if (!run.fdOut.valid()) {
            EVS_ERROR("cannot create output file, path=%s: %s", strOutPath.c_str(), strerror(errno));
            strOutPath.clear();
        } else {
            made.emplace_back(place.dir.get(), "output.log");
            EVS_CHECK_AS(blGiveAway && 0 > fchown(run.fdOut.get(), uidFiles, gidFiles),
                         "0 > fchown(fdOut, pw_uid, pw_gid)", -1);
        }
        // The owner writes in the run directory from now on; root's own
        // files in it are made.
        EVS_CHECK_AS(blGiveAway && 0 > fchown(place.dir.get(), euid, static_cast<gid_t>(-1)),
                     "0 > fchown(fd, euid, (gid_t)-1)", -1);
    } else {
        std::string strScriptDir;
        std::string strScriptName;
        splitPath(strScriptPath, strScriptDir, strScriptName);
        const std::string strScriptPrefix = "evornscheduler.script.";
        std::string strUsed;
        // The usual name, or another free one when that is occupied; written
        // in /tmp, where no other user can replace a file of this one.
        const int fdMade = evs::createFreshFileAt(fdTmp.get(), strScriptPrefix,
                                                  strScriptName.substr(strScriptPrefix.size()), 0700, false, strUsed);
        EVS_CHECK(0 > writeScript(fdTmp.get(), fdMade, strUsed, strScriptPath, strOp, run.fdScript), -1);
        made.emplace_back(fdTmp.get(), strUsed);
        strScriptPath = strTmpDir + strUsed;
        script.fdDir = fdTmp.get();
        script.strDir = strTmpDir;
        script.strName = strUsed;
        fstat(run.fdScript.get(), &script.st);

        VORN_VOLUME volume;
        memset(&volume, 0, sizeof volume);
        void* pReserved = nullptr;
        if (blRunsNothing) {
            // Nothing runs; the child reports the owner.
        } else if (VolumeAvailGet(kMinTmpOutputFree, &volume, &pReserved, 0) < 1) {
            EVS_ERROR("no available volume > 5MB exist, cannot record output");
            errorNotify();
        } else {
            char szTmpPath[4096];
            memset(szTmpPath, 0, sizeof szTmpPath);
            if (VORNShareTmpPathGet(volume.szPath, szTmpPath, 4095) < 0) {
                EVS_ERROR("Fail to get share temp path from [%s]", volume.szPath);
                return -1;
            }
            const std::string strBase = std::string(szTmpPath) + "/evornscheduler.output";
            EVS_DIAG("strOutPath=%s", strBase.c_str());
            fdOutDir.reset(aboveStdio(open(szTmpPath, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
            std::string strMade;
            if (fdOutDir.valid()) {
                run.fdOut.reset(aboveStdio(
                    evs::createFreshFileAt(fdOutDir.get(), "evornscheduler.output.", "", 0644, true, strMade)));
            }
            if (!run.fdOut.valid()) {
                EVS_ERROR("cannot create output file, path=%s.: %s", strBase.c_str(), strerror(errno));
            } else {
                made.emplace_back(fdOutDir.get(), strMade);
                EVS_CHECK_AS(blGiveAway && 0 > fchown(run.fdOut.get(), uidFiles, gidFiles),
                             "0 > fchown(fdOut, pw_uid, pw_gid)", -1);
                output.fdDir = fdOutDir.get();
                output.strDir = std::string(szTmpPath) + "/";
                output.strPrefix = "evornscheduler.output.";
                output.strName = strMade;
                fstat(run.fdOut.get(), &output.st);
                strOutPath = output.strDir + strMade;
            }
        }
    }
    run.strOutPath = strOutPath;

    // The exit-code file is root's, out of the script's reach; an owner that
    // cannot be looked up runs nothing and so gets none.
    TempFile exitFile;
    if (!blRunsNothing) {
        std::string strMade;
        run.fdExit.reset(aboveStdio(evs::createFreshFileAt(fdTmp.get(), strExitPrefix, "", 0644, false, strMade)));
        if (!run.fdExit.valid()) {
            EVS_ERROR("cannot create the exit-code file in %s: %s", strTmpDir.c_str(), strerror(errno));
        } else {
            made.emplace_back(fdTmp.get(), strMade);
            exitFile.fdDir = fdTmp.get();
            exitFile.strDir = strTmpDir;
            exitFile.strPrefix = strExitPrefix;
            exitFile.strName = strMade;
            fstat(run.fdExit.get(), &exitFile.st);
        }
    }
    run.fdNull.reset(aboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY)));
    EVS_CHECK_AS(!run.fdNull.valid(), "0 > open(\"/dev/null\", O_RDWR)", -1);
    // What runs, in the shell's own words, for the log lines.
    run.strCmd = "sh -c /dev/fd/3 3< " + evs::shellQuote(strScriptPath) + " < /dev/null";
    if (!strOutPath.empty()) {
        run.strCmd += " > " + evs::shellQuote(strOutPath) + " 2>&1";
    }

    fflush(nullptr);
    pid_t pid = fork();
    EVS_CHECK_AS(0 > pid, "0 > pid", -1);
    if (pid == 0) {
        runChild(run);
    }
    unmake.dismiss();

    const std::string strPid = myto_string(static_cast<int>(pid));
    if (script.fdDir >= 0) {
        jTask["strScriptName_tmp"] = strScriptPath;
        evs::recordRunFile(jTask, "strScriptName_tmp", script.st);
    }
    if (output.fdDir >= 0) {
        jTask["strOutputPath_tmp"] = settleName(output, strPid);
        evs::recordRunFile(jTask, "strOutputPath_tmp", output.st);
    }
    if (exitFile.fdDir >= 0) {
        jTask["strExitCode_tmp"] = settleName(exitFile, strPid);
        evs::recordRunFile(jTask, "strExitCode_tmp", exitFile.st);
    } else {
        jTask["strExitCode_tmp"] = strTmpDir + strExitPrefix + strPid;
    }
    return pid;
}
