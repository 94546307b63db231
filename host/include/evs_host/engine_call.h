// One call of the engine as both hosts make it: the engine's own process,
// the descriptors it is handed, the start it reports, and the one loop that
// reads its report into the call's run window until it has ended.
#ifndef EVS_HOST_ENGINE_CALL_H
#define EVS_HOST_ENGINE_CALL_H

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>

#include "evs_host/outcome.h"

namespace evs_host {

// What an engine's process is asked to do: fire the event strName
// (kEngineEvent) or run the task strName on demand (kEngineTask).
constexpr const char* kEngineEvent = "event";
constexpr const char* kEngineTask = "task";
struct EngineRequest {
    std::string strKind;
    std::string strName;
};

// The descriptors an engine's process finds beside standard input (/dev/null),
// output and error: where it says it calls the engine, the read end of the
// stop pipe, the write end of the report pipe. Nothing else is open above them.
constexpr int kEngineStartFd = 3;
constexpr int kEngineStopFd = 4;
constexpr int kEngineReportFd = 5;

// How an engine's process exits.
constexpr int kEngineOk = 0;
constexpr int kEngineFailed = 1;   // the engine call answered a failure
constexpr int kEngineNoCall = 2;   // no call was made: no store, no such task, an unknown kind

// The engine's process is the host's own program again, started with
// kEngineWorkerArgument KIND NAME: each host's main first asks
// isEngineWorker and then answers engineWorkerMain. A fresh program, it holds
// no lock another thread of the host held at the fork.
constexpr const char* kEngineWorkerArgument = "--engine-worker";
bool isEngineWorker(int argc, char** argv);
// Writes the library's lines to standard output (the diagnostic ones too
// when the host wrote them), names the stop and report pipes to the library,
// opens the store, writes the time to the start descriptor just before the
// call and makes it. Answers how the process exits; why no call was made
// goes to standard error.
int engineWorkerMain(int argc, char** argv);

// What the loop does besides reading the report and reaping the engine.
struct EngineWatch {
    // Applies a change to the call's window; a host whose other threads read
    // the window takes its lock around it.
    std::function<void(const std::function<void(RunWindow&)>&)> fnWindow;
    // A descriptor of the host's own that wakes the loop (the command's
    // signals), and what it does then; false leaves the loop at once.
    int fdWake = -1;
    std::function<bool()> fnWake;
    // Called after every wake and at least every iTickMs (when not -1), with
    // whether the engine has ended; once more after its end.
    int iTickMs = -1;
    std::function<void(bool blEnded)> fnTick;
};

struct EngineEnd {
    bool blEnded = false;  // false: the host left before the engine's end
    int iStatus = 0;       // waitpid's status once ended
};

// SIGINT, SIGTERM and SIGHUP: the signals by which a host is told to stop
// the runs of its call, which the engine's process blocks.
sigset_t stopSignals();

// The engine's process of one call. It runs in a session of its own, with
// SIGINT, SIGTERM and SIGHUP blocked (its runs unblock them) and SIGPIPE
// ignored, so that it records every run that was stopped whatever happens
// to its host.
class EngineProcess {
public:
    // Starts the process for the request; fdOutput, when not -1, becomes its
    // standard output. Throws HostError when it cannot be started.
    explicit EngineProcess(const EngineRequest& request, int fdOutput = -1);
    ~EngineProcess();
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return m_pid; }
    // Names this process in a call's window, whose results are then exactly
    // the ones it reports.
    void bindWindow(RunWindow& window) const;
    // The engine starts nothing more. Safe from any thread.
    void stopStarting();
    // The one loop: until the engine has ended (or fnWake says to leave),
    // takes its start time and its report into the window, reaps it, and
    // calls the host's hooks. Called once, by one thread.
    EngineEnd watch(const EngineWatch& watch);

private:
    bool reap(EngineEnd& end);
    void takeStart(const EngineWatch& watch);

    pid_t m_pid = -1;
    int m_fdPid = -1;  // a pidfd: readable once the process has ended (-1 where none is to be had)
    int m_fdStart = -1;
    int m_fdReport = -1;
    std::atomic<int> m_fdStopWrite{-1};
};

// One line of a call's report into its window: a started launch's result id,
// a refused or not started task's reason (the first one given). Lines that
// are not a report's are ignored.
void takeReportLine(RunWindow& window, const std::string& strLine);
// Reads what the report pipe holds now (fd non-blocking) into the window;
// false once the pipe ended (every writer closed it).
bool readReport(int fd, LineSplitter& splitter, RunWindow& window);

}  // namespace evs_host

#endif
