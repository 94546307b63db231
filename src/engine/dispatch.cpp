// Entry to the execution engine: an event's root tasks or one task on
// demand, handed to the run loop, which starts each as a child, polls its
// children once a second, records each ended run, mails, removes the run's
// temporary files and, for event runs, starts the tasks that waited for it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>

#include "engine/run_files.h"
#include "engine/run_state.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

Json::Value eventDocument(const std::string& strTrigger)
{
    Json::Value jEvent(Json::objectValue);
    jEvent["event_fire_time"] = Json::Int64(time(nullptr));
    jEvent["trigger_event"] = strTrigger;
    jEvent["run_time_env"] = Json::Value(Json::objectValue);
    return jEvent;
}

// What readiness reads of an ended run: its name. Entries stay this small so
// that the copy of the whole list for every readiness search stays cheap.
Json::Value completedEntry(const Json::Value& jTask)
{
    Json::Value jEntry(Json::objectValue);
    jEntry["task_name"] = jTask["task_name"];
    return jEntry;
}

// The run loop over its own start list (runTaskArray's copy, or the list
// runByEvent hands over whole: every copy of the tasks the process holds is
// paid again by each fork).
int runTaskLoop(Json::Value jTaskArray, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                sqlite3* pDb, bool blRunDependents)
{
    EVS_CHECK_AS(jTaskArray.type() != Json::arrayValue, "jTaskList.type() != Json::arrayValue", -1);
    Json::Value jFilter(Json::objectValue);
    jFilter["type"] = "evornscheduler";
    Json::Value jConfig(Json::objectValue);
    EVS_CHECK(0 > configGet(jFilter, jConfig), -1);
    EVS_DIAG("jTaskArray size=%d", static_cast<int>(jTaskArray.size()));

    std::map<int32_t, Json::Value> children;
    std::vector<Json::Value> qComplete;
    Json::Value jResult;
    Json::Value jCurr;
    // Set when the task list held something other than a task: nothing more
    // is started, the children already started are still seen to the end.
    bool blStopped = false;

    for (;;) {
        for (Json::ArrayIndex i = 0; !blStopped && i < jTaskArray.size(); ++i) {
            jResult = Json::Value(Json::objectValue);
            // Taken rather than copied: the start list is emptied after the
            // pass, and each copy would leave long-lived scraps between the
            // short-lived ones of the launch, which every later fork pays for.
            jCurr = Json::Value();
            jCurr.swap(jTaskArray[i]);
            if (EVS_FAILED(jCurr.type() != Json::objectValue)) {
                blStopped = true;
                break;
            }
            int pid = runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult);
            if (pid < 0) {
                EVS_ERROR("0 > (pid=runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult))");
                continue;
            }
            jCurr["result"].swap(jResult);
            if (pid == 0) {
                continue;
            }
            EVS_DIAG("insert task[%s], pid=%u", jCurr["task_name"].asCString(), static_cast<unsigned>(pid));
            children[pid] = std::move(jCurr);
        }
        jTaskArray = Json::Value(Json::arrayValue);

        if (children.empty()) {
            return blStopped ? -1 : 0;
        }

        std::vector<int32_t> pids;
        pids.reserve(children.size());
        for (const auto& child : children) {
            pids.push_back(child.first);
        }
        for (int32_t pid : pids) {
            int iStatus = 0;
            pid_t ret = waitpid(pid, &iStatus, WNOHANG);
            if (ret < 0) {
                EVS_ERROR("0 > ret");
                // A child that can no longer be waited for (the host ignores
                // SIGCHLD, say) has ended as far as this loop can know.
                if (errno != ECHILD) {
                    continue;
                }
            } else if (ret == 0) {
                continue;
            }

            jResult = Json::Value(Json::objectValue);
            EVS_DIAG("wait child pid=%u return", static_cast<unsigned>(pid));
            auto it = children.find(pid);
            Json::Value jLaunched = std::move(it->second);
            children.erase(it);
            qComplete.push_back(completedEntry(jLaunched));
            jCurr = jLaunched;
            jResult = jCurr["result"];

            int iUpdated = updateTaskResultByExitStatus(jCurr, pApi, pApiResult, pDb, jResult);
            // The re-read task record lacks the run's working keys.
            evs::copyWorkingKeys(jLaunched, jCurr);
            if (iUpdated < 0) {
                EVS_ERROR("0 > updateTaskResultByExitStatus(jCurr, pApi, pApiResult, pDb, jResult)");
                continue;
            }
            if (notifyTaskComplete(jCurr, jResult, jConfig) < 0) {
                const Json::Value& jName = jCurr["task_name"];
                EVS_ERROR("notify failed, task=%s", jName.isString() ? jName.asCString() : "");
            }
            evs::removeRunTempFiles(jCurr);

            if (blRunDependents && !blStopped) {
                if (0 > getNextReadyTask(qComplete, jLaunched, pApi, pApiResult, pDb, jTaskArray)) {
                    EVS_ERROR("0 > getNextReadyTask(qComplete, it->second, pApi, pApiResult, pDb, jTaskArray)");
                }
            }
        }
        sleep(1);
    }
}

}  // namespace

int runTaskArray(Json::Value& jTaskList, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                 sqlite3* pDb, bool blRunDependents)
{
    return runTaskLoop(jTaskList, jEvent, pApi, pApiResult, pDb, blRunDependents);
}

int evs::op::runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn, sqlite3* pDb)
{
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("event"), -1);
    EVS_CHECK(!jIn["event"].isString(), -1);
    std::string strEvent = jIn["event"].asString();
    EVS_CHECK(strEvent.empty(), -1);

    Json::Value jFilter(Json::objectValue);
    jFilter["event"] = jIn["event"];
    jFilter["depend_on_task"] = "";
    jFilter["enable"] = true;
    Json::Value jOutArray(Json::arrayValue);
    EVS_CHECK(0 > pApi->recList(jFilter, jOutArray), -1);
    if (jOutArray.empty()) {
        EVS_DIAG("no task only base on event=[%s]", strEvent.c_str());
        return 0;
    }

    Json::Value jEvent = eventDocument(strEvent);
    // The listed tasks are handed to the loop, not copied (see runTaskLoop).
    EVS_CHECK_AS(0 > runTaskLoop(std::move(jOutArray), jEvent, pApi, pApiResult, pDb, true),
                 "0 > runTaskArray(jOutArray, jEvent, pApi, pApiResult, pDb, true)", -1);
    return 0;
}

int evs::op::runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);

    Json::Value jEvent = eventDocument("on_demand");
    Json::Value jTaskList(Json::arrayValue);
    jTaskList.append(jTask);
    EVS_CHECK(0 > runTaskArray(jTaskList, jEvent, pApi, pApiResult, pDb, false), -1);
    return 0;
}
