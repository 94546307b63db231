// Launches held until their records are committed.
//
// A run helper started while a gate is current waits on a socket for one
// byte before it runs anything: the gate sends it once the transaction that
// holds the launch's result record and running mark has committed, and
// closes the socket without it when that transaction is undone. A helper
// whose engine dies before then sees the socket close too, and ends without
// running the script, so that no script ever runs without its record.
#ifndef EVS_ENGINE_LAUNCH_GATE_H
#define EVS_ENGINE_LAUNCH_GATE_H

#include <sys/resource.h>
#include <sys/types.h>

#include <utility>
#include <vector>

#include "frame/safe_dir.h"

namespace evs {

class LaunchGate {
public:
    // Becomes the current gate of this thread until it goes.
    LaunchGate();
    // Whatever is still held ends without running.
    ~LaunchGate();
    LaunchGate(const LaunchGate&) = delete;
    LaunchGate& operator=(const LaunchGate&) = delete;

    // The gate the launches of this thread are held at now, or none (a
    // launch then runs at once).
    static LaunchGate* current();
    // The gate that was current before this one, or none.
    LaunchGate* outer() const { return m_pOuter; }

    void hold(pid_t pid, FileDescriptor fdGo);
    bool empty() const { return m_held.empty(); }
    // Lets every held launch run.
    void open();
    // Ends every held launch without running it.
    void shut();
    // Hands what is held to the gate of the surrounding transaction.
    void handTo(LaunchGate& outer);

private:
    LaunchGate* m_pOuter;
    std::vector<std::pair<pid_t, FileDescriptor>> m_held;
};

// The descriptor moved to a number above those a launch hands its helper
// (or left where it is when there is no room): a descriptor the engine keeps
// while runs go on (a held go socket, a run's exit-code lock) then costs a
// later launch nothing, since the child copies only the numbers below the
// highest one it is given (see spawnRunner).
FileDescriptor parkAboveLaunches(FileDescriptor fd);

// While one lives, the process may open as many files as its hard limit
// allows (its soft limit raised to it): an event keeps a descriptor per
// live run, and the usual soft limit of 1024 would fail launches past about
// a thousand runs at once. The last one to go puts the soft limit back.
class OpenFileRoom {
public:
    OpenFileRoom();
    ~OpenFileRoom();
    OpenFileRoom(const OpenFileRoom&) = delete;
    OpenFileRoom& operator=(const OpenFileRoom&) = delete;
};

// The limit of open files a run's helper gets while an OpenFileRoom has
// raised the process's: the one the process had before. false: none raised,
// the helper keeps the process's.
bool childFileLimit(struct rlimit& rlOut);

}  // namespace evs

#endif
