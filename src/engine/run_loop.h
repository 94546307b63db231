// The run loop, as the engine's entry points hand it their start list.
#ifndef EVS_ENGINE_RUN_LOOP_H
#define EVS_ENGINE_RUN_LOOP_H

#include <sqlite3.h>

#include <json/json.h>

#include "evornscheduler.h"

namespace evs {

// Runs the tasks of jTaskArray (and, with blRunDependents, the tasks that
// wait for them) to their recorded ends under the event jEvent; the list is
// taken over, not copied. 0 done, -1 failure.
int runLoop(Json::Value jTaskArray, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
            sqlite3* pDb, bool blRunDependents);

}  // namespace evs

#endif
