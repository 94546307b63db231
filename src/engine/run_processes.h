// Process inspection for the run loop: a run's process group, signalled and
// looked for in /proc.
#ifndef EVS_ENGINE_RUN_PROCESSES_H
#define EVS_ENGINE_RUN_PROCESSES_H

#include "engine/run.h"

namespace evs {

// Signals the run's whole process group (the child itself while it leads
// none and is not reaped).
void signalRun(const Run& run, int iSignal);
// Whether a process of the run's group still lives, ended ones waiting for
// their reaper not counted.
bool groupLives(const Run& run);

}  // namespace evs

#endif
