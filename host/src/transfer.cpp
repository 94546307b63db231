// The order an import of tasks is stored in.
#include "evs_host/transfer.h"

#include <algorithm>
#include <set>

namespace evs_host {
namespace {

std::vector<std::string> dependenciesOf(const Json::Value& jTask)
{
    std::vector<std::string> vecDeps;
    std::string strIgnored;
    const Json::Value& jDeps = jTask["depend_on_task"];
    parseDependencies(jDeps.isString() ? jDeps.asString() : "", vecDeps, strIgnored);
    return vecDeps;
}

}  // namespace

ImportOrder importOrder(const Store& store, const Json::Value& jTasks)
{
    ImportOrder order;
    std::vector<Json::Value> vecPending(jTasks.begin(), jTasks.end());
    std::set<std::string> setKnown;
    for (const Json::Value& jTask : store.allTasks()) {
        setKnown.insert(jTask["task_name"].asString());
    }
    // A pass places every task whose dependencies are known; a pass that
    // places none leaves the rest unplaceable.
    bool blMoved = true;
    while (!vecPending.empty() && blMoved) {
        blMoved = false;
        for (auto it = vecPending.begin(); it != vecPending.end();) {
            const Json::Value& jTask = *it;  // read only: no member is added
            const std::vector<std::string> vecDeps = dependenciesOf(jTask);
            if (std::all_of(vecDeps.begin(), vecDeps.end(),
                            [&](const std::string& strDep) { return setKnown.count(strDep) != 0; })) {
                setKnown.insert(jTask["task_name"].asString());
                order.vecTasks.push_back(*it);
                it = vecPending.erase(it);
                blMoved = true;
            } else {
                ++it;
            }
        }
    }
    if (!vecPending.empty()) {
        order.blLoop = importLoop(store, vecPending, order.strLoopTask, order.loop);
        order.vecTasks.insert(order.vecTasks.end(), vecPending.begin(), vecPending.end());
    }
    return order;
}

}  // namespace evs_host
