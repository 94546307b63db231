// One run of a task: the launching side decides where the script and its
// output go and forks; the child writes the script, becomes the task's
// owner, runs the script through the shell with its output captured, and
// leaves the classified end in the exit-code file.
#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/shell_quote.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/util.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

constexpr uid_t UID_ROOT = 0;
constexpr uint64_t kMinTmpOutputFree = 5242880;  // 5 MiB

// Where one launch puts its files and what the child runs, decided before
// the fork: what the child allocates or looks up itself costs each run
// copy-on-write faults in its copy of a large parent.
struct RunFiles {
    std::string strTaskName;
    std::string strOp;  // the script text
    std::string strScriptPath;
    std::string strOutPath;  // empty: the output is not captured
    std::string strExitCodePath;  // without the child's process id yet
    bool blScriptTemp = false;
    bool blOutTemp = false;
};

// Room for "." and a process id, so that the child appends in place.
constexpr size_t kPidRoom = 16;

// Nothing the host had open (the database, sockets, pipes) may reach a
// script that runs as another user; stdin is /dev/null.
void detachInheritedFiles()
{
    // The log connection is among the descriptors closed below; the next
    // line opens a new one.
    closelog();
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0)
#endif
    {
        long lMax = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (lMax > 0 ? lMax : 1024); ++fd) {
            close(fd);
        }
    }
    int fd = open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) {
        dup2(fd, STDIN_FILENO);
        close(fd);
    }
    // The shell waits for its own children; the host's dispositions must not
    // reach it (an ignored SIGCHLD makes system() fail).
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigprocmask(SIG_SETMASK, &set, nullptr);
}

// The captured output, copied to the child's standard output as `cat`
// would, without two more processes per run; a link put in its place in the
// shared directory is not followed.
void copyToStdout(const std::string& strPath)
{
    int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return;
    }
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        for (ssize_t off = 0; n > 0 && off < n;) {
            ssize_t w = write(STDOUT_FILENO, buf + off, static_cast<size_t>(n - off));
            if (w < 0 && errno == EINTR) {
                continue;
            }
            if (w <= 0) {
                close(fd);
                return;
            }
            off += w;
        }
    }
    close(fd);
}

// The child's last act: no exit handlers of the host run here.
[[noreturn]] void endChild()
{
    fflush(nullptr);
    _exit(0);
}

// An early end leaves no exit-code file: the one made for this run goes.
[[noreturn]] void endChildEarly(int fdExit, const std::string& strExitCodePath)
{
    if (fdExit >= 0) {
        close(fdExit);
        unlink(strExitCodePath.c_str());
    }
    endChild();
}

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

// The run directory on the share (where the script lies) becomes the
// owner's: the shell, running as the owner, writes output.log there, while
// the directories stay root's and writable by nobody else. Only a real
// directory is given away, never what a link points to.
int giveRunDirectoryTo(const std::string& strScriptPath, uid_t euid)
{
    const std::string strRunDir = strScriptPath.substr(0, strScriptPath.rfind('/'));
    FileDescriptor dir(open(strRunDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    EVS_CHECK_AS(0 > dir.get(), "0 > open(strRunDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)", -1);
    EVS_CHECK_AS(0 > fchown(dir.get(), euid, static_cast<gid_t>(-1)), "0 > fchown(fd, euid, (gid_t)-1)", -1);
    return 0;
}

[[noreturn]] void runChild(RunFiles& files, uid_t euid)
{
    setsid();
    detachInheritedFiles();
    const std::string strPid = std::to_string(getpid());
    files.strExitCodePath += strPid;
    EVS_DIAG("fork and run task=%s", files.strTaskName.c_str());

    const int fdScript = evs::createExclusive(files.strScriptPath, 0600);
    if (fdScript < 0) {
        EVS_FAILED_AS(true, "!scriptFile.is_open()");
        endChild();
    }
    EVS_DIAG("run script=%s", files.strOp.c_str());
    // A script cut short by a failed write is not run.
    const bool blWritten = !EVS_FAILED(!evs::writeAll(fdScript, files.strOp));
    const bool blModeSet =
        blWritten && !EVS_FAILED_AS(0 > fchmod(fdScript, 0755), "0 > chmod(strScriptPath.c_str(), 0755)");
    close(fdScript);
    if (!blModeSet) {
        endChild();
    }

    // Made while this process still has the launching identity: the file is
    // that user's, and the script, running as the owner, cannot replace it.
    // The exit information is written through this descriptor at the end.
    const int fdExit = evs::createExclusive(files.strExitCodePath, 0644);

    if (euid != getuid() && 0 > ChangeUserCtx(euid)) {
        EVS_ERROR("Failed [%s]", "0 > ChangeUserCtx(euid)");
        endChildEarly(fdExit, files.strExitCodePath);
    }

    if (files.blOutTemp) {
        files.strOutPath += '.';
        files.strOutPath += strPid;
    }
    if (!files.strOutPath.empty()) {
        // Created anew under the owner's identity, never through a link; the
        // shell's redirection then truncates this very file. Where it cannot
        // be made (another user's file or link in a shared directory), the
        // shell must not open what stands there: the run has no output file.
        const int fdOut = evs::createExclusive(files.strOutPath, 0644);
        if (fdOut < 0) {
            EVS_ERROR("cannot create output file, path=%s", files.strOutPath.c_str());
            files.strOutPath.clear();
        } else {
            close(fdOut);
        }
    }
    std::string strCmd = evs::shellQuote(files.strScriptPath);
    if (!files.strOutPath.empty()) {
        strCmd += " > " + evs::shellQuote(files.strOutPath) + " 2>&1 ";
    }

    EVS_DIAG("running strCmd=%s", strCmd.c_str());
    int iStatus = system(strCmd.c_str());
    if (iStatus == -1) {
        EVS_ERROR("run command failed, command=%s", strCmd.c_str());
    }
    EVS_DIAG("system return iStatus=%d", iStatus);

    if (!files.strOutPath.empty()) {
        EVS_DIAG("output=");
        fflush(nullptr);
        copyToStdout(files.strOutPath);
    }

    // The first classification of the shell's status is what the run keeps.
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
    bool blExitWritten = fdExit >= 0 && evs::writeAll(fdExit, strExit + "\n");
    if (fdExit >= 0 && close(fdExit) != 0) {
        blExitWritten = false;
    }
    if (!blExitWritten) {
        EVS_ERROR("write exit status failed");
    }
    EVS_DIAG("jExit=%s", strExit.c_str());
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
    // What a login would have given the owner.
    setenv("HOME", pUser->szHome, 1);
    setenv("USER", pUser->szName, 1);
    setenv("LOGNAME", pUser->szName, 1);
    setenv("SHELL", pUser->szShell, 1);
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

    RunFiles files;
    std::string strTaskName = jTask["task_name"].asString();
    files.strTaskName = strTaskName;
    files.strOp = jTask["operation"].asString();
    int err = 0;
    EVS_CHECK_AS(0 > (err = getOutputPath(jConfig, strTaskName, static_cast<int>(jStartTime.asInt64()),
                                          &files.strOutPath, &files.strScriptPath)),
                 "0 > (err = getOutputPath(jConfig, strTaskName, jResult[\"start_time\"].asInt64(), &strOutPath, "
                 "&strScriptPath))",
                 -1);
    if (err == 0) {
        EVS_CHECK_AS(files.strOutPath.empty(), "strOutPath.empty()", -1);
        if (euid != geteuid() && 0 > giveRunDirectoryTo(files.strScriptPath, euid)) {
            return -1;
        }
    } else {
        files.blScriptTemp = true;
        VORN_VOLUME volume;
        memset(&volume, 0, sizeof volume);
        void* pReserved = nullptr;
        if (VolumeAvailGet(kMinTmpOutputFree, &volume, &pReserved, 0) < 1) {
            EVS_ERROR("no available volume > 5MB exist, cannot record output");
            errorNotify();
        } else {
            char szTmpPath[4096];
            memset(szTmpPath, 0, sizeof szTmpPath);
            if (VORNShareTmpPathGet(volume.szPath, szTmpPath, 4095) < 0) {
                EVS_ERROR("Fail to get share temp path from [%s]", volume.szPath);
                return -1;
            }
            files.strOutPath = std::string(szTmpPath) + "/evornscheduler.output";
            EVS_DIAG("strOutPath=%s", files.strOutPath.c_str());
            files.blOutTemp = true;
        }
    }

    files.strExitCodePath = VORNRootedPath(EVS_EXIT_CODE_PREFIX);
    files.strExitCodePath.reserve(files.strExitCodePath.size() + kPidRoom);
    files.strOutPath.reserve(files.strOutPath.size() + kPidRoom);

    fflush(nullptr);
    pid_t pid = fork();
    EVS_CHECK_AS(0 > pid, "0 > pid", -1);
    if (pid == 0) {
        runChild(files, euid);
    }

    const std::string strPid = myto_string(static_cast<int>(pid));
    if (files.blScriptTemp) {
        jTask["strScriptName_tmp"] = files.strScriptPath;
    }
    if (files.blOutTemp) {
        jTask["strOutputPath_tmp"] = files.strOutPath + "." + strPid;
    }
    jTask["strExitCode_tmp"] = files.strExitCodePath + strPid;
    return pid;
}
