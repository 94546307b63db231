// The execution engine's entry points: an event's root tasks or one task on
// demand, each handed to the run loop (engine/run_loop.h) under an event
// document of its own.
#include <ctime>
#include <utility>

#include "engine/run.h"
#include "engine/run_loop.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/sqlite_holders.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// The check line of an event run the loop could not complete names the
// call the loop once was.
constexpr const char* kRunEventCheck = "0 > runTaskArray(jOutArray, jEvent, pApi, pApiResult, pDb, true)";

Json::Value eventDocument(const std::string& strTrigger)
{
    Json::Value jEvent(Json::objectValue);
    jEvent["event_fire_time"] = Json::Int64(time(nullptr));
    jEvent["trigger_event"] = strTrigger;
    jEvent["run_time_env"] = Json::Value(Json::objectValue);
    return jEvent;
}

}  // namespace

int runTaskArray(Json::Value& jTaskList, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                 sqlite3* pDb, bool blRunDependents)
{
    return evs::runLoop(jTaskList, jEvent, pApi, pApiResult, pDb, blRunDependents);
}

int evs::op::runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn, sqlite3* pDb)
{
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("event"), -1);
    EVS_CHECK(!jIn["event"].isString(), -1);
    std::string strEvent = jIn["event"].asString();
    EVS_CHECK(strEvent.empty(), -1);

    // Runs whose engine died before it could record them are completed
    // first, so that their tasks do not count as running for ever.
    evs::recoverOrphanedRuns(pApi, pApiResult, pDb);

    Json::Value jFilter(Json::objectValue);
    jFilter["event"] = jIn["event"];
    jFilter["depend_on_task"] = "";
    jFilter["enable"] = true;
    Json::Value jOutArray(Json::arrayValue);
    {
        // The copies and their working keys from one snapshot.
        evs::ReadSnapshot snapshot(pDb);
        EVS_CHECK(0 > pApi->recList(jFilter, jOutArray), -1);
        evs::keyTaskCopies(pDb, pApi->tableName(), jOutArray);
    }
    if (jOutArray.empty()) {
        EVS_DIAG("no task only base on event=[%s]", strEvent.c_str());
        return 0;
    }

    Json::Value jEvent = eventDocument(strEvent);
    // The listed tasks are handed to the loop, not copied (see RunLoop::run).
    EVS_CHECK_AS(0 > evs::runLoop(std::move(jOutArray), jEvent, pApi, pApiResult, pDb, true), kRunEventCheck, -1);
    return 0;
}

int evs::op::runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);

    evs::recoverOrphanedRuns(pApi, pApiResult, pDb);

    Json::Value jEvent = eventDocument("on_demand");
    Json::Value jTaskList(Json::arrayValue);
    jTaskList.append(jTask);
    evs::keyTaskCopies(pDb, pApi->tableName(), jTaskList);
    EVS_CHECK(0 > runTaskArray(jTaskList, jEvent, pApi, pApiResult, pDb, false), -1);
    return 0;
}
