// What every launch of one engine call opens alike (see launch_places.h).
#include "engine/launch_places.h"

#include <fcntl.h>
#include <unistd.h>

#include "engine/run_files.h"
#include "engine/runner.h"
#include "frame/paths.h"

namespace evs {

namespace {

// Per thread: hosts may run engines in several threads at once.
thread_local const LaunchPlaces* t_pCurrent = nullptr;

}  // namespace

int aboveRunnerSlots(int fd)
{
    if (fd >= 0 && fd < runner::kFirstFreeFd) {
        // Takes the lowest free number from kFirstFreeFd up; a duplicate does not inherit
        // close-on-exec, so it is asked for here.
        const int iMoved = fcntl(fd, F_DUPFD_CLOEXEC, runner::kFirstFreeFd);
        // Closed even when the duplication failed: the caller then gets -1 and has nothing left to
        // close.
        close(fd);
        return iMoved;
    }
    return fd;
}

void exitCodePlace(std::string& strTmpDir, std::string& strPrefix)
{
    splitPath(VORNRootedPath(EVS_EXIT_CODE_PREFIX), strTmpDir, strPrefix);
}

int LaunchPlaces::openNull()
{
    return aboveRunnerSlots(open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
}

int LaunchPlaces::openTmpDir(const std::string& strTmpDir)
{
    return aboveRunnerSlots(open(strTmpDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

LaunchPlaces::LaunchPlaces() : m_pOuter(t_pCurrent)
{
    std::string strTmpDir;
    std::string strPrefix;
    exitCodePlace(strTmpDir, strPrefix);
    m_fdNull.reset(openNull());
    m_fdTmp.reset(openTmpDir(strTmpDir));
    // Set last: if a string above threw, the destructor would not run and the thread would keep a
    // pointer to a dead object.
    t_pCurrent = this;
}

LaunchPlaces::~LaunchPlaces()
{
    // Nested objects must go in reverse order of their making, on the thread that made them.
    t_pCurrent = m_pOuter;
}

const LaunchPlaces* LaunchPlaces::current()
{
    return t_pCurrent;
}

}  // namespace evs
