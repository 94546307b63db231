// A call's report pipe for tests that call the engine in their own process:
// the library is pointed at it while the object lives, and what it reported
// is read into a run window.
#ifndef EVS_TEST_CALL_REPORT_H
#define EVS_TEST_CALL_REPORT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "evornscheduler.h"
#include "evs_host/engine_call.h"

namespace evstest {

class CallReport {
public:
    CallReport()
    {
        if (pipe2(m_afd, O_CLOEXEC) == 0) {
            setenv(EVORNSCHEDULER_REPORT_FD_VARIABLE, std::to_string(m_afd[1]).c_str(), 1);
        }
    }
    ~CallReport()
    {
        unsetenv(EVORNSCHEDULER_REPORT_FD_VARIABLE);
        for (int fd : m_afd) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    CallReport(const CallReport&) = delete;
    CallReport& operator=(const CallReport&) = delete;

    // After the call: every line it reported, in the window. False when the
    // report did not end with the call (a writer kept it open).
    bool takeInto(evs_host::RunWindow& window)
    {
        unsetenv(EVORNSCHEDULER_REPORT_FD_VARIABLE);
        close(m_afd[1]);
        m_afd[1] = -1;
        window.blReported = true;
        evs_host::LineSplitter splitter(evs_host::kLinePieceBytes);
        return !evs_host::readReport(m_afd[0], splitter, window);
    }

private:
    int m_afd[2] = {-1, -1};
};

}  // namespace evstest

#endif
