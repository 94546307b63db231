// Launches held until their records are committed (see launch_gate.h).
#include "engine/launch_gate.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "engine/runner.h"
#include "frame/log.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace evs {

namespace {

// Per thread: hosts may run engines in several threads at once.
thread_local LaunchGate* t_pCurrent = nullptr;

// The lowest number a parked descriptor takes: half the process's limit,
// at most 4096 (the table grows to the highest number open), or 0 where the
// limit leaves no room above what launches use.
int parkingFloor()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        return 0;
    }
    const rlim_t half = rl.rlim_cur == RLIM_INFINITY ? 4096 : rl.rlim_cur / 2;
    return half < 256 ? 0 : static_cast<int>(half < 4096 ? half : 4096);
}

// The rooms of the process, and the limit they raised (per process, not per
// thread: the limit is the process's).
std::mutex g_roomMutex;
int g_iRooms = 0;
bool g_blRaised = false;
struct rlimit g_rlBefore {};

}  // namespace

OpenFileRoom::OpenFileRoom()
{
    const std::lock_guard<std::mutex> lock(g_roomMutex);
    if (g_iRooms++ > 0) {
        return;
    }
    if (getrlimit(RLIMIT_NOFILE, &g_rlBefore) != 0 || g_rlBefore.rlim_cur >= g_rlBefore.rlim_max) {
        return;
    }
    struct rlimit rlRaised = g_rlBefore;
    rlRaised.rlim_cur = g_rlBefore.rlim_max;
    // A hard limit above what the kernel allows (unlimited) is no room.
    g_blRaised = setrlimit(RLIMIT_NOFILE, &rlRaised) == 0;
}

OpenFileRoom::~OpenFileRoom()
{
    const std::lock_guard<std::mutex> lock(g_roomMutex);
    if (--g_iRooms > 0 || !g_blRaised) {
        return;
    }
    setrlimit(RLIMIT_NOFILE, &g_rlBefore);
    g_blRaised = false;
}

bool childFileLimit(struct rlimit& rlOut)
{
    const std::lock_guard<std::mutex> lock(g_roomMutex);
    if (!g_blRaised) {
        return false;
    }
    rlOut = g_rlBefore;
    return true;
}

FileDescriptor parkAboveLaunches(FileDescriptor fd)
{
    // Taken at each call: a room may have raised the limit since the last.
    const int iFloor = parkingFloor();
    if (!fd.valid() || iFloor == 0 || fd.get() >= iFloor) {
        return fd;
    }
    const int iParked = fcntl(fd.get(), F_DUPFD_CLOEXEC, iFloor);
    return iParked < 0 ? std::move(fd) : FileDescriptor(iParked);
}

LaunchGate::LaunchGate() : m_pOuter(t_pCurrent)
{
    t_pCurrent = this;
}

LaunchGate::~LaunchGate()
{
    shut();
    t_pCurrent = m_pOuter;
}

LaunchGate* LaunchGate::current()
{
    return t_pCurrent;
}

void LaunchGate::hold(pid_t pid, FileDescriptor fdGo)
{
    m_held.emplace_back(pid, parkAboveLaunches(std::move(fdGo)));
}

void LaunchGate::open()
{
    for (auto& held : m_held) {
        // A socket, not a pipe: a helper already gone must not end this
        // process with SIGPIPE.
        const char cGo = runner::kGoByte;
        ssize_t n;
        do {
            n = send(held.second.get(), &cGo, 1, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        if (n != 1) {
            EVS_ERROR("cannot let the run of pid=%u start: %s", static_cast<unsigned>(held.first), strerror(errno));
        }
    }
    m_held.clear();
}

void LaunchGate::shut()
{
    if (!m_held.empty()) {
        // The lines that say why go out before the helpers' own.
        fflush(nullptr);
    }
    m_held.clear();
}

void LaunchGate::handTo(LaunchGate& outer)
{
    for (auto& held : m_held) {
        outer.m_held.push_back(std::move(held));
    }
    m_held.clear();
}

}  // namespace evs
