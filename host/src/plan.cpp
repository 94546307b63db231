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
    PlannedTask task;
    task.strName = nameOf(jTask);
    task.iLevel = iLevel;
    const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
    if (jDeps.isString()) {
        task.vecWaitsFor = looseDependencies(jDeps.asString());
    }
    task.strRunIf = runIfOf(jTask);
    const Json::Value& jLimit = evs::memberOf(jTask, "time_limit");
    task.llTimeLimit = jLimit.isIntegral() ? jLimit.asInt64() : 0;
    task.blParallel = evs::memberOf(jTask, "run_the_same_time").isBool() && jTask["run_the_same_time"].asBool();
    for (long long llPid : runningPids(jTask)) {
        if (processAlive(llPid)) {
            task.vecLivePids.push_back(llPid);
        }
    }
    if (!task.vecLivePids.empty() && !task.blParallel) {
        task.strBlocked = "already running (pid " + std::to_string(task.vecLivePids.front()) + ")";
    }
    return task;
}

bool enabled(const Json::Value& jTask)
{
    const Json::Value& jEnable = evs::memberOf(jTask, "enable");
    return jEnable.isNull() || (jEnable.isBool() && jEnable.asBool());
}

// Whether the task's dependency text names strName, as the run loop reads it
// (holding the mark "[NAME]" inside a longer one is not enough).
bool waitsFor(const Json::Value& jTask, const std::string& strName)
{
    const std::vector<std::string> vecDeps = looseDependencies(jTask["depend_on_task"].asString());
    return std::find(vecDeps.begin(), vecDeps.end(), strName) != vecDeps.end();
}

// The tasks that hold each name's mark, in store order.
using MarkHolders = std::unordered_map<std::string, std::vector<const Json::Value*>>;

// For each name, the tasks whose dependency text holds its mark "[NAME]"
// anywhere, in store order: every text between a '[' and a later ']' is a
// mark the text holds (none longer than the longest name need be tried).
MarkHolders markHolders(const Json::Value& jTasks)
{
    size_t nLongest = 0;
    for (const Json::Value& jTask : jTasks) {
        nLongest = std::max(nLongest, nameOf(jTask).size());
    }
    MarkHolders mapOut;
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

// The tasks the event starts itself: its enabled tasks that wait for
// nothing; its disabled ones are skipped.
std::vector<const Json::Value*> rootTasks(const Json::Value& jTasks, const std::string& strEvent, Plan& plan)
{
    std::vector<const Json::Value*> vecRoots;
    for (const Json::Value& jTask : jTasks) {
        if (evs::memberOf(jTask, "event").isString() && jTask["event"].asString() == strEvent &&
            evs::memberOf(jTask, "depend_on_task").isString() && jTask["depend_on_task"].asString().empty() &&
            evs::memberOf(jTask, "enable").isBool()) {
            if (jTask["enable"].asBool()) {
                vecRoots.push_back(&jTask);
            } else {
                plan.vecSkipped.emplace_back(nameOf(jTask), "disabled");
            }
        }
    }
    return vecRoots;
}

// The tasks waiting for strEnded, and those waiting for them, breadth first.
std::vector<const Json::Value*> waitingTasks(const MarkHolders& mapHolders, const std::string& strEnded)
{
    std::vector<std::string> vecQueue{strEnded};
    std::set<std::string> setSeen;
    std::vector<const Json::Value*> vecWaiting;
    for (size_t i = 0; i < vecQueue.size(); ++i) {
        const auto it = mapHolders.find(vecQueue[i]);
        if (it == mapHolders.end()) {
            continue;
        }
        for (const Json::Value* pHolder : it->second) {
            const std::string strName = nameOf(*pHolder);
            if (strName != strEnded && setSeen.insert(strName).second) {
                vecQueue.push_back(strName);
                vecWaiting.push_back(pHolder);
            }
        }
    }
    return vecWaiting;
}

// The walk the run loop makes, assuming the runs of one level end together,
// in start order: each ended run offers its waiting tasks, and those whose
// every dependency has ended start next.
class LevelWalk {
public:
    LevelWalk(const MarkHolders& mapHolders, Plan& plan) : m_mapHolders(mapHolders), m_plan(plan) {}

    void run(std::vector<const Json::Value*> vecLevel)
    {
        for (int iLevel = 0; !vecLevel.empty() && iLevel < kMaxLevels; ++iLevel) {
            planLevel(vecLevel, iLevel);
            std::vector<const Json::Value*> vecNext = nextLevel(vecLevel);
            vecLevel.swap(vecNext);
        }
    }

    const std::set<std::string>& plannedNames() const { return m_setPlanned; }

private:
    // A bound on the walk, far beyond any real chain of tasks.
    static constexpr int kMaxLevels = 10000;

    void planLevel(const std::vector<const Json::Value*>& vecLevel, int iLevel)
    {
        for (const Json::Value* pTask : vecLevel) {
            if (m_setPlanned.insert(nameOf(*pTask)).second) {
                m_plan.vecTasks.push_back(planned(*pTask, iLevel));
            }
        }
    }

    // The tasks that start once the runs of vecLevel have ended.
    std::vector<const Json::Value*> nextLevel(const std::vector<const Json::Value*>& vecLevel)
    {
        std::vector<const Json::Value*> vecNext;
        for (const Json::Value* pTask : vecLevel) {
            const std::string strEnded = nameOf(*pTask);
            m_setFinished.insert(strEnded);
            for (const Json::Value* pWaiting : waitingTasks(m_mapHolders, strEnded)) {
                offer(pWaiting, vecNext);
            }
        }
        return vecNext;
    }

    // A waiting task reached by an ended run: skipped when disabled, started
    // next once everything it waits for has ended.
    void offer(const Json::Value* pWaiting, std::vector<const Json::Value*>& vecNext)
    {
        const std::string strName = nameOf(*pWaiting);
        if (!enabled(*pWaiting)) {
            skipDisabled(strName);
            return;
        }
        if (m_setPlanned.count(strName) != 0 || !allEnded(*pWaiting) ||
            std::find(vecNext.begin(), vecNext.end(), pWaiting) != vecNext.end()) {
            return;
        }
        vecNext.push_back(pWaiting);
    }

    bool allEnded(const Json::Value& jTask) const
    {
        const std::vector<std::string> vecDeps = looseDependencies(jTask["depend_on_task"].asString());
        return !vecDeps.empty() && std::all_of(vecDeps.begin(), vecDeps.end(), [&](const std::string& strDep) {
            return m_setFinished.count(strDep) != 0;
        });
    }

    void skipDisabled(const std::string& strName)
    {
        std::vector<std::pair<std::string, std::string>>& vecSkipped = m_plan.vecSkipped;
        if (std::none_of(vecSkipped.begin(), vecSkipped.end(),
                         [&](const std::pair<std::string, std::string>& skipped) { return skipped.first == strName; })) {
            vecSkipped.emplace_back(strName, "disabled");
        }
    }

    const MarkHolders& m_mapHolders;
    Plan& m_plan;
    std::set<std::string> m_setFinished, m_setPlanned;
};

// What waits for a task that will not start does not start either: the
// tasks that wait for a skipped one, and theirs in turn, are skipped with
// the reason, after it.
void skipWaitersOfSkipped(const MarkHolders& mapHolders, const std::set<std::string>& setPlanned, Plan& plan)
{
    std::set<std::string> setSkipped;
    for (const auto& skipped : plan.vecSkipped) {
        setSkipped.insert(skipped.first);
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
            if (setPlanned.count(strName) != 0 || setSkipped.count(strName) != 0 || !waitsFor(*pHolder, strSkipped)) {
                continue;
            }
            setSkipped.insert(strName);
            plan.vecSkipped.emplace_back(strName, !enabled(*pHolder) ? std::string("disabled")
                                                  : "waits for " + strSkipped +
                                                        (blDisabled ? ", which is disabled" : ", which is skipped"));
        }
    }
}

}  // namespace

const PlannedTask* Plan::find(const std::string& strName) const
{
    for (const PlannedTask& task : vecTasks) {
        if (task.strName == strName) {
            return &task;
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
    const MarkHolders mapHolders = markHolders(jTasks);
    LevelWalk walk(mapHolders, plan);
    walk.run(rootTasks(jTasks, strEvent, plan));
    skipWaitersOfSkipped(mapHolders, walk.plannedNames(), plan);
    return plan;
}

Plan planTask(const Store& store, const Json::Value& jTask)
{
    (void)store;
    Plan plan;
    plan.strTrigger = "on_demand";
    PlannedTask task = planned(jTask, 0);
    task.vecWaitsFor.clear();  // a run on demand waits for nothing
    plan.vecTasks.push_back(task);
    return plan;
}

}  // namespace evs_host
