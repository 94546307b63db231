// Process inspection for the run loop: signalling a run's process group and
// telling whether any process of it still lives, from /proc.
#include "engine/run_processes.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "frame/proc_stat.h"

namespace evs {

// Signals the run's whole process group. Before the child is reaped its pid
// cannot name another process, so a child that leads no group of its own
// (it has not reached setsid yet) is signalled itself; after the reap only
// the group, which keeps the id while any of its processes lives.
void signalRun(const Run& run, int iSignal)
{
    if (kill(-run.pgid, iSignal) == 0) {
        return;
    }
    if (errno == ESRCH && !run.blReaped) {
        kill(run.pid, iSignal);
    }
}

// Whether a process of the run's group still lives. Ended processes that
// nobody has reaped yet (orphans wait for init) do not count, so the /proc
// table is read when the group exists at all (only for a run that a signal
// ended).
bool groupLives(const Run& run)
{
    if (kill(-run.pgid, 0) != 0 && errno != EPERM) {
        return false;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
    if (!proc) {
        return true;
    }
    while (struct dirent* pEntry = readdir(proc.get())) {
        if (pEntry->d_name[0] < '0' || pEntry->d_name[0] > '9') {
            continue;
        }
        ProcStat stat;
        if (readProcStat(strtoll(pEntry->d_name, nullptr, 10), stat) && stat.llPgrp == run.pgid &&
            stat.cState != 'Z' && stat.cState != 'X') {
            return true;
        }
    }
    return false;
}

}  // namespace evs
