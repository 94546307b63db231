// What every launch of one engine call opens alike, held once for the call.
//
// /dev/null (the helper's standard input) and the temporary directory (the
// fallback scripts and the exit-code files are made in it, relative to it)
// do not change while a call runs; an event of thousands of tasks would
// otherwise open both once per launch. A launch outside any call (a direct
// caller, a test) opens its own, as does one whose call could not open them.
#ifndef EVS_ENGINE_LAUNCH_PLACES_H
#define EVS_ENGINE_LAUNCH_PLACES_H

#include <string>

#include "frame/descriptor.h"

namespace evs {

class LaunchPlaces {
public:
    // Opens both and becomes the current places of this thread until it goes.
    LaunchPlaces();
    ~LaunchPlaces();
    LaunchPlaces(const LaunchPlaces&) = delete;
    LaunchPlaces& operator=(const LaunchPlaces&) = delete;

    // The places the launches of this thread use now, or none.
    static const LaunchPlaces* current();

    // -1 where the call could not open it (the launch then tries itself).
    int nullFd() const { return m_fdNull.get(); }
    int tmpDirFd() const { return m_fdTmp.get(); }

    // Opened as each launch opens them on its own (aboveRunnerSlots).
    static int openNull();
    static int openTmpDir(const std::string& strTmpDir);

private:
    const LaunchPlaces* m_pOuter;
    FileDescriptor m_fdNull;
    FileDescriptor m_fdTmp;
};

// The temporary directory (ending in "/") and the exit-code files' prefix
// in it, composed with the sandbox root.
void exitCodePlace(std::string& strTmpDir, std::string& strPrefix);

// The descriptor moved to a number at or above the run helper's slots (see
// engine/runner.h), the one given closed; a host that closed its standard
// output would otherwise have a run file there, and placing one of the
// helper's descriptors must not overwrite another. -1 stays -1.
int aboveRunnerSlots(int fd);

}  // namespace evs

#endif
