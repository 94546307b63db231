// One engine call as both hosts make it: the engine's process and its
// descriptors, the engine's side of the call, and the loop that watches it.
#include "evs_host/engine_call.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <vector>

#include "evornscheduler.h"
#include "evs_host/store.h"
#include "frame/descriptor.h"
#include "frame/json_get.h"

namespace evs_host {
namespace {

// Without a pidfd the loop looks for the engine's end this often.
constexpr int kReapTickMs = 200;
// Room for the lines of a large event while the host is busy: a full report
// pipe loses lines (the engine never waits on it).
constexpr int kReportPipeBytes = 1 << 20;

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

struct Pipe {
    evs::FileDescriptor fdRead, fdWrite;
};

Pipe makePipe(const char* szWhat)
{
    int afd[2];
    if (pipe2(afd, O_CLOEXEC) != 0) {
        throw HostError(Fault::Failed, std::string("cannot start the engine process: no ") + szWhat +
                                           " pipe: " + strerror(errno));
    }
    Pipe pipeMade;
    pipeMade.fdRead.reset(afd[0]);
    pipeMade.fdWrite.reset(afd[1]);
    return pipeMade;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// In the child, async-signal-safe from here on: the three descriptors of the
// call at their numbers, /dev/null and the output at 0 and 1, and nothing
// else above standard error. Each is first moved above the numbers it may
// land on, so that placing one never closes another (a host started with
// standard input closed has a pipe there).
bool placeDescriptors(int fdStart, int fdStop, int fdReport, int fdOutput)
{
    const int kFirstFree = kEngineReportFd + 1;
    const int afdAbove[3] = {fcntl(fdStart, F_DUPFD, kFirstFree), fcntl(fdStop, F_DUPFD, kFirstFree),
                             fcntl(fdReport, F_DUPFD, kFirstFree)};
    const int fdOutputAbove = fdOutput >= 0 ? fcntl(fdOutput, F_DUPFD, kFirstFree) : -1;
    if (afdAbove[0] < 0 || afdAbove[1] < 0 || afdAbove[2] < 0 || (fdOutput >= 0 && fdOutputAbove < 0)) {
        return false;
    }
    const int fdNull = ::open("/dev/null", O_RDWR);
    if (fdNull < 0 || dup2(fdNull, STDIN_FILENO) < 0 || (fdOutputAbove >= 0 && dup2(fdOutputAbove, STDOUT_FILENO) < 0)) {
        return false;
    }
    const int afdPlace[3] = {kEngineStartFd, kEngineStopFd, kEngineReportFd};
    for (int i = 0; i < 3; ++i) {
        if (dup2(afdAbove[i], afdPlace[i]) < 0) {
            return false;
        }
    }
    if (syscall(SYS_close_range, static_cast<unsigned>(kFirstFree), ~0U, 0U) != 0) {
        const long lMax = sysconf(_SC_OPEN_MAX);
        for (int fd = kFirstFree; fd < (lMax > 0 ? lMax : 1024); ++fd) {
            ::close(fd);
        }
    }
    return true;
}

// In the child: the signals that stop runs reach the host alone, and a host
// that is gone costs the engine its lines, never its records.
void holdSignals(const sigset_t& setBlocked)
{
    sigprocmask(SIG_SETMASK, &setBlocked, nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &action, nullptr);
}

// The engine's side of a descriptor the host handed it: close-on-exec, so
// that no run inherits it; false when it is not open.
bool keepFromRuns(int fd) { return fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Names the descriptor in the variable the library reads; a descriptor that
// is not open names nothing, not even what the environment said before.
void handToLibrary(const char* szVariable, int fd)
{
    if (keepFromRuns(fd)) {
        setenv(szVariable, std::to_string(fd).c_str(), 1);
    } else {
        unsetenv(szVariable);
    }
}

// The time, written just before the call: the engine stamps the call's
// results with its own clock from then on.
void sayStarted()
{
    const std::string strNow = std::to_string(time(nullptr)) + "\n";
    evs::writeAll(kEngineStartFd, strNow);  // lost: the host tries the seconds after the start
    ::close(kEngineStartFd);
}

int callEngine(const EngineRequest& request)
{
    Store store;
    if (request.strKind == kEngineEvent) {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = request.strName;
        sayStarted();
        return runByEvent(store.tasks(), store.results(), jIn, store.db()) == 0 ? kEngineOk : kEngineFailed;
    }
    if (request.strKind == kEngineTask) {
        Json::Value jTask = store.task(request.strName);
        sayStarted();
        return runTaskOne(jTask, store.tasks(), store.results(), store.db()) == 0 ? kEngineOk : kEngineFailed;
    }
    throw HostError(Fault::Usage, "unknown kind of engine call " + quoted(request.strKind));
}

// The worker's argument list, made before the fork: between the fork and
// the exec the child of a threaded host may only call what is
// async-signal-safe.
class WorkerArguments {
public:
    explicit WorkerArguments(const EngineRequest& request)
        : m_vecArgs{program_invocation_short_name, kEngineWorkerArgument, request.strKind, request.strName,
                    blDebugOutput ? "1" : "0"}
    {
        for (std::string& strArg : m_vecArgs) {
            m_vecArgv.push_back(&strArg[0]);
        }
        m_vecArgv.push_back(nullptr);
    }
    char** argv() { return m_vecArgv.data(); }

private:
    std::vector<std::string> m_vecArgs;
    std::vector<char*> m_vecArgv;
};
constexpr int kWorkerArgc = 5;

}  // namespace

sigset_t stopSignals()
{
    sigset_t setSignals;
    sigemptyset(&setSignals);
    sigaddset(&setSignals, SIGINT);
    sigaddset(&setSignals, SIGTERM);
    sigaddset(&setSignals, SIGHUP);
    return setSignals;
}

bool isEngineWorker(int argc, char** argv)
{
    return argc == kWorkerArgc && strcmp(argv[1], kEngineWorkerArgument) == 0;
}

int engineWorkerMain(int argc, char** argv)
{
    if (!isEngineWorker(argc, argv)) {
        return kEngineNoCall;
    }
    // Executed as /proc/self/exe, the process would be listed as "exe".
    prctl(PR_SET_NAME, program_invocation_short_name);
    blLogToStdout = true;
    blDebugOutput = strcmp(argv[4], "1") == 0;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    handToLibrary(EVORNSCHEDULER_STOP_FD_VARIABLE, kEngineStopFd);
    handToLibrary(EVORNSCHEDULER_REPORT_FD_VARIABLE, kEngineReportFd);
    keepFromRuns(kEngineStartFd);
    try {
        return callEngine({argv[2], argv[3]});
    } catch (const std::exception& e) {
        std::cerr << argv[0] << ": engine: " << e.what() << std::endl;
    }
    return kEngineNoCall;
}

namespace {

// A host that ignores SIGCHLD (as whatever started it may have left it)
// would have its engine's process reaped by the kernel, and would never see
// the call end: its children are waited for.
void waitForChildren()
{
    struct sigaction action {};
    if (sigaction(SIGCHLD, nullptr, &action) == 0 &&
        (action.sa_handler == SIG_IGN || (action.sa_flags & SA_NOCLDWAIT) != 0)) {
        struct sigaction defaults {};
        defaults.sa_handler = SIG_DFL;
        sigemptyset(&defaults.sa_mask);
        sigaction(SIGCHLD, &defaults, nullptr);
    }
}

}  // namespace

EngineProcess::EngineProcess(const EngineRequest& request, int fdOutput)
{
    waitForChildren();
    WorkerArguments args(request);
    const sigset_t setBlocked = stopSignals();
    Pipe pipeStart = makePipe("start");
    Pipe pipeStop = makePipe("stop");
    Pipe pipeReport = makePipe("report");
    fcntl(pipeReport.fdWrite.get(), F_SETPIPE_SZ, kReportPipeBytes);
    fflush(nullptr);  // what the host buffered is not written again by the child
    m_pid = fork();
    if (m_pid < 0) {
        throw HostError(Fault::Failed, std::string("cannot start the engine process: ") + strerror(errno));
    }
    if (m_pid == 0) {
        setsid();
        if (placeDescriptors(pipeStart.fdWrite.get(), pipeStop.fdRead.get(), pipeReport.fdWrite.get(), fdOutput)) {
            holdSignals(setBlocked);
            execv("/proc/self/exe", args.argv());
        }
        _exit(127);
    }
    m_fdPid = static_cast<int>(syscall(SYS_pidfd_open, m_pid, 0));
    m_fdStart = pipeStart.fdRead.release();
    m_fdReport = pipeReport.fdRead.release();
    m_fdStopWrite = pipeStop.fdWrite.release();
    setNonBlocking(m_fdStart);
    setNonBlocking(m_fdReport);
}

EngineProcess::~EngineProcess()
{
    for (int* pFd : {&m_fdPid, &m_fdStart, &m_fdReport}) {
        closeFd(*pFd);
    }
    stopStarting();
}

void EngineProcess::bindWindow(RunWindow& window) const
{
    window.llEnginePid = m_pid;
    window.blReported = true;
}

void EngineProcess::stopStarting()
{
    const int fd = m_fdStopWrite.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

void EngineProcess::takeStart(const EngineWatch& watch)
{
    char acBuf[32] = {0};
    ssize_t n;
    while ((n = ::read(m_fdStart, acBuf, sizeof acBuf - 1)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN) {
        return;
    }
    closeFd(m_fdStart);  // said once, or the engine ended before its call
    const long long llStart = n > 0 ? atoll(acBuf) : 0;
    if (llStart > 0) {
        watch.fnWindow([llStart](RunWindow& window) {
            if (window.llFireTime == 0) {
                window.llFrom = llStart;
            }
        });
    }
}

bool EngineProcess::reap(EngineEnd& end)
{
    pid_t pidDone;
    while ((pidDone = waitpid(m_pid, &end.iStatus, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (pidDone < 0 && errno == ECHILD) {
        // Reaped by someone else: ended, how is not known, so not as a success.
        end.blEnded = true;
        end.iStatus = W_EXITCODE(kEngineFailed, 0);
        return true;
    }
    end.blEnded = pidDone == m_pid;
    return end.blEnded;
}

EngineEnd EngineProcess::watch(const EngineWatch& watch)
{
    LineSplitter splitter(kLinePieceBytes);
    EngineEnd end;
    while (!end.blEnded) {
        std::vector<struct pollfd> vecPoll;
        for (int fd : {m_fdStart, m_fdPid, watch.fdWake, m_fdReport}) {
            if (fd >= 0) {
                vecPoll.push_back({fd, POLLIN, 0});
            }
        }
        int iTimeout = watch.iTickMs;
        if (m_fdPid < 0 && (iTimeout < 0 || iTimeout > kReapTickMs)) {
            iTimeout = kReapTickMs;
        }
        // An interrupted or failed wait only makes this pass come sooner.
        poll(vecPoll.data(), static_cast<nfds_t>(vecPoll.size()), iTimeout);
        for (const struct pollfd& entry : vecPoll) {
            if (entry.revents == 0) {
                continue;
            }
            if (entry.fd == m_fdStart) {
                takeStart(watch);
            } else if (entry.fd == watch.fdWake && !watch.fnWake()) {
                return end;
            }
        }
        reap(end);
        // Read after the engine's end is known: what it reported is all there.
        if (m_fdReport >= 0) {
            watch.fnWindow([&](RunWindow& window) {
                if (!readReport(m_fdReport, splitter, window)) {
                    closeFd(m_fdReport);
                }
            });
        }
        if (watch.fnTick) {
            watch.fnTick(end.blEnded);
        }
    }
    stopStarting();  // nothing is left to stop
    return end;
}

void takeReportLine(RunWindow& window, const std::string& strLine)
{
    Json::Value jLine;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string strErrors;
    if (!reader->parse(strLine.data(), strLine.data() + strLine.size(), &jLine, &strErrors) || !jLine.isObject()) {
        return;
    }
    const std::string strEvent = evs::textOf(jLine, "event");
    const std::string strTask = evs::textOf(jLine, "task");
    if (strEvent == "started") {
        window.vecResultIds.push_back(evs::int64Of(jLine, "result_id"));
    } else if (strEvent == "refused") {
        window.mapReasons.emplace(strTask, "refused: " + evs::textOf(jLine, "reason"));
    } else if (strEvent == "not_started") {
        window.mapReasons.emplace(strTask, "launch failed: " + evs::textOf(jLine, "reason"));
    }
}

bool readReport(int fd, LineSplitter& splitter, RunWindow& window)
{
    const LineSplitter::Fn fn = [&window](const std::string& strLine, bool) { takeReportLine(window, strLine); };
    char acBuf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, acBuf, sizeof acBuf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            splitter.finish(fn);
            return false;
        }
        splitter.feed(acBuf, static_cast<size_t>(n), fn);
    }
}

}  // namespace evs_host
