// The run loop, as the engine's entry points hand it their start list.
#ifndef EVS_ENGINE_RUN_LOOP_H
#define EVS_ENGINE_RUN_LOOP_H

#include <sqlite3.h>

#include <vector>

#include <json/json.h>

#include "engine/waiting_task.h"
#include "evornscheduler.h"

namespace evs {

// Runs the tasks of vecTasks (and, with blRunDependents, the tasks that
// wait for them) to their recorded ends under the event jEvent. 0 done, -1
// failure.
int runLoop(std::vector<WaitingTask> vecTasks, Json::Value& jEvent, VornJsonDbApi* pApi,
            VornJsonDbApi* pApiResult, sqlite3* pDb, bool blRunDependents);

}  // namespace evs

#endif
