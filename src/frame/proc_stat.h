// A process's start as the kernel counts it: clock ticks after boot (field
// 22 of /proc/PID/stat). Unlike a wall-clock time it names one process for
// good, whatever the clock does; the launch records it and whoever later
// signals a run by its pid compares it first.
#ifndef EVS_FRAME_PROC_STAT_H
#define EVS_FRAME_PROC_STAT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace evs {

// The start ticks of that process, or -1 when it does not exist.
inline long long processStartTicks(long long llPid)
{
    if (llPid <= 0 || llPid > 0x7fffffff) {
        return -1;
    }
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%lld/stat", llPid);
    const int fd = open(szPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    char buf[1024];
    const ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) {
        return -1;
    }
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: fields count from
    // after its last ')', where field 3 begins.
    const char* p = strrchr(buf, ')');
    if (p == nullptr) {
        return -1;
    }
    ++p;
    for (int iField = 3; iField < 22; ++iField) {
        p = strchr(p + 1, ' ');
        if (p == nullptr) {
            return -1;
        }
    }
    char* pEnd = nullptr;
    const long long llTicks = strtoll(p + 1, &pEnd, 10);
    return pEnd != p + 1 ? llTicks : -1;
}

}  // namespace evs

#endif
