// Whether the host asked a run call to start nothing more: the descriptor
// named by EVORNSCHEDULER_STOP_FD_VARIABLE, the read end of a pipe the host
// holds the write end of, has data or has hung up. Read once per call; once
// asked, asked for the rest of the call.
#ifndef EVS_ENGINE_STOP_REQUEST_H
#define EVS_ENGINE_STOP_REQUEST_H

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "evornscheduler.h"

namespace evs {

class StopRequest {
public:
    StopRequest()
    {
        const char* szFd = getenv(EVORNSCHEDULER_STOP_FD_VARIABLE);
        if (szFd == nullptr || *szFd == '\0') {
            return;
        }
        char* pEnd = nullptr;
        errno = 0;
        const long lFd = strtol(szFd, &pEnd, 10);
        struct stat st {};
        // Anything but a pipe of this process is no request (a stale or
        // stray variable must not stop a call).
        if (errno == 0 && *pEnd == '\0' && lFd >= 0 && lFd < 0x7fffffff &&
            fstat(static_cast<int>(lFd), &st) == 0 && S_ISFIFO(st.st_mode)) {
            m_fd = static_cast<int>(lFd);
        }
    }

    bool asked()
    {
        if (!m_blAsked && m_fd >= 0) {
            struct pollfd pfd = {m_fd, POLLIN, 0};
            m_blAsked = poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }
        return m_blAsked;
    }

private:
    int m_fd = -1;
    bool m_blAsked = false;
};

}  // namespace evs

#endif
