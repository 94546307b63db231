// /proc reading: the one parser of /proc/PID/stat, a process's start as
// the kernel counts it, clock ticks after boot (field 22), and the boot time. Unlike a
// wall-clock time the start names one process for good, whatever the clock
// does; the launch records it and whoever later signals a run by its pid
// compares it first.
#ifndef EVS_FRAME_PROC_STAT_H
#define EVS_FRAME_PROC_STAT_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "frame/descriptor.h"

namespace evs {

// The fields of /proc/PID/stat that the engine and the hosts look at.
struct ProcStat {
    char cState = 0;              // field 3: 'Z' and 'X' have ended
    long long llPpid = -1;        // field 4
    long long llPgrp = -1;        // field 5
    long long llSession = -1;     // field 6
    long long llStartTicks = -1;  // field 22: clock ticks after boot
};

// Reads the process's stat line into stat; false when the process does not
// exist or the line does not read as one.
inline bool readProcStat(long long llPid, ProcStat& stat)
{
    if (llPid <= 0 || llPid > 0x7fffffff) {
        return false;
    }
    char szPath[64];
    snprintf(szPath, sizeof szPath, "/proc/%lld/stat", llPid);
    const FileDescriptor fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return false;
    }
    char buf[1024];
    const ssize_t n = read(fd.get(), buf, sizeof buf - 1);
    if (n <= 0) {
        return false;
    }
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: fields count from
    // after its last ')', where field 3 begins.
    const char* p = strrchr(buf, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == '\0') {
        return false;
    }
    ProcStat read;
    read.cState = p[2];
    p += 3;
    long long* const apllFields[] = {&read.llPpid, &read.llPgrp, &read.llSession};
    for (long long* pll : apllFields) {
        char* pEnd = nullptr;
        *pll = strtoll(p, &pEnd, 10);
        if (pEnd == p) {
            return false;
        }
        p = pEnd;
    }
    for (int iField = 6; iField < 21; ++iField) {
        p = strchr(p + 1, ' ');
        if (p == nullptr) {
            return false;
        }
    }
    char* pEnd = nullptr;
    read.llStartTicks = strtoll(p + 1, &pEnd, 10);
    if (pEnd == p + 1) {
        return false;
    }
    stat = read;
    return true;
}

// The start ticks of that process, or -1 when it does not exist.
inline long long processStartTicks(long long llPid)
{
    ProcStat stat;
    return readProcStat(llPid, stat) ? stat.llStartTicks : -1;
}

// The boot time in seconds since the epoch, the btime line of /proc/stat;
// -1 when it cannot be read. The file is read by lines: the interrupt
// counts before it are too long for a fixed buffer.
inline long long bootTime()
{
    std::ifstream in("/proc/stat");
    for (std::string strLine; std::getline(in, strLine);) {
        if (strLine.compare(0, 6, "btime ") != 0) {
            continue;
        }
        const char* szValue = strLine.c_str() + 6;
        char* pEnd = nullptr;
        const long long llBoot = strtoll(szValue, &pEnd, 10);
        return pEnd == szValue ? -1 : llBoot;
    }
    return -1;
}

}  // namespace evs

#endif
