// The order an import of tasks is stored in: every task after the tasks it
// waits for, so that each one's checks find its dependencies stored.
#ifndef EVS_HOST_TRANSFER_H
#define EVS_HOST_TRANSFER_H

#include <string>
#include <vector>

#include "evs_host/checks.h"
#include "evs_host/store.h"

namespace evs_host {

struct ImportOrder {
    // The file's tasks, each after the stored or imported tasks it waits for;
    // those that cannot be placed (they wait for a task that is neither
    // stored nor imported, or for one in a loop) come last, in file order, for
    // their checks to name.
    std::vector<Json::Value> vecTasks;
    // A loop among them, named as the check of a single task would: a
    // task's own check would call a task of the file missing instead.
    bool blLoop = false;
    std::string strLoopTask;
    Problem loop;
};

// jTasks: the import's array of task documents.
ImportOrder importOrder(const Store& store, const Json::Value& jTasks);

}  // namespace evs_host

#endif
