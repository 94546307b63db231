// Run plans: what an event (or a run on demand) would start, level by level,
// and what each task waits for; read from the catalogue without running
// anything. The plan follows the run loop's rules: the enabled tasks of the
// event without dependencies start first; a task that waits for others starts
// once all of them have finished in the same run (under run_if "succeeded",
// once all of them succeeded).
#ifndef EVS_HOST_PLAN_H
#define EVS_HOST_PLAN_H

#include <string>
#include <vector>

#include "evs_host/store.h"

namespace evs_host {

struct PlannedTask {
    std::string strName;
    int iLevel = 0;                      // 0: started by the event itself
    std::vector<std::string> vecWaitsFor;  // its dependencies, in its order
    std::string strRunIf;                // "finished" or "succeeded"
    long long llTimeLimit = 0;           // seconds, 0: none
    std::vector<long long> vecLivePids;  // runs of it live before this one
    bool blParallel = false;             // run_the_same_time
    std::string strBlocked;              // why it would be refused at once ("" none)
};

struct Plan {
    std::string strTrigger;  // the event, or "on_demand"
    std::vector<PlannedTask> vecTasks;  // by level, in start order within one
    // Tasks the run reaches but will not start, with the reason: "disabled",
    // or, for those that wait for one of them, "waits for A, which is
    // disabled" ("..., which is skipped" further down); each after what it
    // waits for.
    std::vector<std::pair<std::string, std::string>> vecSkipped;
    const PlannedTask* find(const std::string& strName) const;
};

// The plan of an event: its root tasks, then their waiting tasks by level.
Plan planEvent(const Store& store, const std::string& strEvent);
// The plan of one task run on demand (no waiting task is started).
Plan planTask(const Store& store, const Json::Value& jTask);

// Stored run-state helpers used by plans and outcomes.
std::vector<long long> runningPids(const Json::Value& jTask);
bool processAlive(long long llPid);
std::string runIfOf(const Json::Value& jTask);

}  // namespace evs_host

#endif
