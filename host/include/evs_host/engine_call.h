// What both hosts set up around one call of the engine: its stop pipe, its
// report pipe, and the run window the report fills in. Each host keeps only
// how it starts the engine's process (a fork, a worker program).
#ifndef EVS_HOST_ENGINE_CALL_H
#define EVS_HOST_ENGINE_CALL_H

#include <string>

#include "evs_host/outcome.h"

namespace evs_host {

// The two pipes of a call. The engine's ends are made without close-on-exec
// cleared: the host that starts the engine hands them on (handToEngine in a
// forked engine, or its own numbering for a worker it execs).
class EngineCall {
public:
    EngineCall();  // throws HostError when a pipe cannot be made
    ~EngineCall();
    EngineCall(const EngineCall&) = delete;
    EngineCall& operator=(const EngineCall&) = delete;

    int engineStopFd() const { return m_afdStop[0]; }
    int engineReportFd() const { return m_afdReport[1]; }
    // In the engine's process, before the call: names its ends in the
    // variables the library reads and closes the host's ends.
    void handToEngine();
    // In the host, once the engine's process runs: closes the engine's ends.
    void engineStarted();
    // Closed, the engine starts nothing more.
    void closeStop();
    // Hands the stop pipe's write end to the caller, who closes it to stop.
    int releaseStopWrite();
    // Hands the report pipe's read end (non-blocking) to the caller, who
    // then reads it (readReport, takeReportLines) and closes it.
    int releaseReportRead();
    int reportRead() const { return m_afdReport[0]; }

private:
    int m_afdStop[2] = {-1, -1};
    int m_afdReport[2] = {-1, -1};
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
