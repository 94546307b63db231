// Run plans read from the catalogue: what a call would start, level by level,
// and what each task waits for.
#include "evs_host/plan.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "evs_host/checks.h"
#include "frame/depends.h"
#include "vorn/vlibc.h"
#include "frame/json_get.h"

namespace evs_host {
namespace {

std::string nameOf(const Json::Value& jTask)
{
    return evs::memberOf(jTask, "task_name").isString() ? jTask["task_name"].asString() : std::string();
}

// The names as the run loop reads them.
std::vector<std::string> looseDependencies(const std::string& strText)
{
    std::vector<std::string> vecOut;
    evs::dependNames(strText, vecOut);
    return vecOut;
}

PlannedTask planned(const Json::Value& jTask, int iLevel)
{
    PlannedTask p;
    p.strName = nameOf(jTask);
    p.iLevel = iLevel;
    const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
    if (jDeps.isString()) {
        p.vecWaitsFor = looseDependencies(jDeps.asString());
    }
    p.strRunIf = runIfOf(jTask);
    const Json::Value& jLimit = evs::memberOf(jTask, "time_limit");
    p.llTimeLimit = jLimit.isIntegral() ? jLimit.asInt64() : 0;
    p.blParallel = evs::memberOf(jTask, "run_the_same_time").isBool() && jTask["run_the_same_time"].asBool();
    for (long long llPid : runningPids(jTask)) {
        if (processAlive(llPid)) {
            p.vecLivePids.push_back(llPid);
        }
    }
    if (!p.vecLivePids.empty() && !p.blParallel) {
        p.strBlocked = "already running (pid " + std::to_string(p.vecLivePids.front()) + ")";
    }
    return p;
}

bool enabled(const Json::Value& jTask)
{
    const Json::Value& jEnable = evs::memberOf(jTask, "enable");
    return jEnable.isNull() || (jEnable.isBool() && jEnable.asBool());
}

// For each name, the tasks whose dependency text holds its mark "[NAME]"
// anywhere, in store order: every text between a '[' and a later ']' is a
// mark the text holds (none longer than the longest name need be tried).
std::unordered_map<std::string, std::vector<const Json::Value*>> markHolders(const Json::Value& jTasks)
{
    size_t nLongest = 0;
    for (const Json::Value& jTask : jTasks) {
        nLongest = std::max(nLongest, nameOf(jTask).size());
    }
    std::unordered_map<std::string, std::vector<const Json::Value*>> mapOut;
    for (const Json::Value& jTask : jTasks) {
        const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
        if (!jDeps.isString()) {
            continue;
        }
        const std::string strDeps = jDeps.asString();
        std::set<std::string> setHeld;
        for (size_t i = strDeps.find('['); i != std::string::npos; i = strDeps.find('[', i + 1)) {
            for (size_t j = strDeps.find(']', i + 1); j != std::string::npos && j - i - 1 <= nLongest;
                 j = strDeps.find(']', j + 1)) {
                std::string strMark = strDeps.substr(i + 1, j - i - 1);
                if (setHeld.insert(strMark).second) {
                    mapOut[std::move(strMark)].push_back(&jTask);
                }
            }
        }
    }
    return mapOut;
}

}  // namespace

const PlannedTask* Plan::find(const std::string& strName) const
{
    for (const PlannedTask& p : vecTasks) {
        if (p.strName == strName) {
            return &p;
        }
    }
    return nullptr;
}

std::vector<long long> runningPids(const Json::Value& jTask)
{
    std::vector<long long> vecOut;
    const Json::Value& jStatus = evs::memberOf(jTask, "status");
    const Json::Value& jRunning = evs::memberOf(jStatus, "running");
    for (const Json::Value& jPid : jRunning) {
        if (jPid.isIntegral() && jPid.asInt64() > 0) {
            vecOut.push_back(jPid.asInt64());
        }
    }
    return vecOut;
}

bool processAlive(long long llPid)
{
    return llPid > 0 && llPid < 0x7fffffff && VLIBCProcAlive(static_cast<pid_t>(llPid)) == 1;
}

std::string runIfOf(const Json::Value& jTask)
{
    const Json::Value& jRunIf = evs::memberOf(jTask, "run_if");
    return jRunIf.isString() && jRunIf.asString() == "succeeded" ? "succeeded" : "finished";
}

Plan planEvent(const Store& store, const std::string& strEvent)
{
    Plan plan;
    plan.strTrigger = strEvent;
    const Json::Value jTasks = store.allTasks();

    // The walk the run loop makes, assuming the runs of one level end
    // together, in start order: each ended run offers its waiting tasks
    // (those holding its mark, and theirs, breadth first), and those whose
    // every dependency has ended start next.
    std::vector<const Json::Value*> vecLevel;
    for (const Json::Value& jTask : jTasks) {
        if (evs::memberOf(jTask, "event").isString() && jTask["event"].asString() == strEvent &&
            evs::memberOf(jTask, "depend_on_task").isString() && jTask["depend_on_task"].asString().empty() &&
            evs::memberOf(jTask, "enable").isBool()) {
            if (jTask["enable"].asBool()) {
                vecLevel.push_back(&jTask);
            } else {
                plan.vecSkipped.emplace_back(nameOf(jTask), "disabled");
            }
        }
    }
    const std::unordered_map<std::string, std::vector<const Json::Value*>> mapHolders = markHolders(jTasks);
    std::set<std::string> setFinished, setPlanned;
    for (int iLevel = 0; !vecLevel.empty() && iLevel < 10000; ++iLevel) {
        std::vector<const Json::Value*> vecNext;
        for (const Json::Value* pTask : vecLevel) {
            if (setPlanned.insert(nameOf(*pTask)).second) {
                plan.vecTasks.push_back(planned(*pTask, iLevel));
            }
        }
        for (const Json::Value* pTask : vecLevel) {
            const std::string strEnded = nameOf(*pTask);
            // Its waiting tasks, breadth first.
            std::vector<std::string> vecQueue{strEnded};
            std::set<std::string> setSeen;
            std::vector<const Json::Value*> vecCandidates;
            for (size_t i = 0; i < vecQueue.size(); ++i) {
                const auto it = mapHolders.find(vecQueue[i]);
                if (it == mapHolders.end()) {
                    continue;
                }
                for (const Json::Value* pHolder : it->second) {
                    const std::string strName = nameOf(*pHolder);
                    if (strName != strEnded && setSeen.insert(strName).second) {
                        vecQueue.push_back(strName);
                        vecCandidates.push_back(pHolder);
                    }
                }
            }
            setFinished.insert(strEnded);
            for (const Json::Value* pCandidate : vecCandidates) {
                if (!enabled(*pCandidate)) {
                    if (std::none_of(plan.vecSkipped.begin(), plan.vecSkipped.end(),
                                     [&](const std::pair<std::string, std::string>& s) {
                                         return s.first == nameOf(*pCandidate);
                                     })) {
                        plan.vecSkipped.emplace_back(nameOf(*pCandidate), "disabled");
                    }
                    continue;
                }
                if (setPlanned.count(nameOf(*pCandidate)) != 0) {
                    continue;
                }
                const std::vector<std::string> vecDeps = looseDependencies((*pCandidate)["depend_on_task"].asString());
                if (!vecDeps.empty() && std::all_of(vecDeps.begin(), vecDeps.end(), [&](const std::string& s) {
                        return setFinished.count(s) != 0;
                    }) &&
                    std::find(vecNext.begin(), vecNext.end(), pCandidate) == vecNext.end()) {
                    vecNext.push_back(pCandidate);
                }
            }
        }
        vecLevel.swap(vecNext);
    }
    // What waits for a task that will not start does not start either: the
    // tasks that wait for a skipped one (and theirs in turn) are skipped
    // with the reason, after it.
    std::set<std::string> setSkipped;
    for (const auto& s : plan.vecSkipped) {
        setSkipped.insert(s.first);
    }
    for (size_t i = 0; i < plan.vecSkipped.size(); ++i) {
        // Copies: the list grows below.
        const std::string strSkipped = plan.vecSkipped[i].first;
        const bool blDisabled = plan.vecSkipped[i].second == "disabled";
        const auto it = mapHolders.find(strSkipped);
        if (it == mapHolders.end()) {
            continue;
        }
        for (const Json::Value* pHolder : it->second) {
            const std::string strName = nameOf(*pHolder);
            if (setPlanned.count(strName) != 0 || setSkipped.count(strName) != 0) {
                continue;
            }
            const std::vector<std::string> vecDeps = looseDependencies((*pHolder)["depend_on_task"].asString());
            if (std::find(vecDeps.begin(), vecDeps.end(), strSkipped) == vecDeps.end()) {
                continue;
            }
            setSkipped.insert(strName);
            plan.vecSkipped.emplace_back(strName, !enabled(*pHolder) ? std::string("disabled")
                                                  : "waits for " + strSkipped +
                                                        (blDisabled ? ", which is disabled" : ", which is skipped"));
        }
    }
    return plan;
}

Plan planTask(const Store& store, const Json::Value& jTask)
{
    (void)store;
    Plan plan;
    plan.strTrigger = "on_demand";
    PlannedTask p = planned(jTask, 0);
    p.vecWaitsFor.clear();  // a run on demand waits for nothing
    plan.vecTasks.push_back(p);
    return plan;
}

}  // namespace evs_host
