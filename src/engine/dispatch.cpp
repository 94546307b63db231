// The execution engine's entry points: an event's root tasks or one task on
// demand, each handed to the run loop (engine/run_loop.h) under an event
// document of its own.
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "engine/run.h"
#include "engine/run_loop.h"
#include "engine/waiting_task.h"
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

// Documents read together while the event's list is made: the list holds
// only compact entries, so its making holds no more documents than this.
constexpr int kListChunk = 256;

// The rowid of every kListChunk-th task the filter of listEventRoots
// matches: the bounds of its chunks. The store's filter decides what is
// listed; these only divide the rowids, so a bound that misses a match
// moves it to the next chunk, never out of the list.
bool chunkBounds(sqlite3* pDb, const std::string& strTable, const std::string& strEvent,
                 std::vector<int64_t>& vecBounds)
{
    evs::SqliteText szSql(sqlite3_mprintf(
        "SELECT rowid FROM \"%w\" WHERE event = ?1 AND depend_on_task = '' AND enable = 1 ORDER BY rowid;",
        strTable.c_str()));
    sqlite3_stmt* pRaw = nullptr;
    if (szSql == nullptr || sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    const evs::Statement stmt(pRaw);
    sqlite3_bind_text(pRaw, 1, strEvent.c_str(), static_cast<int>(strEvent.size()), SQLITE_TRANSIENT);
    int iStep = 0;
    for (int iRow = 1; (iStep = sqlite3_step(pRaw)) == SQLITE_ROW; ++iRow) {
        if (iRow % kListChunk == 0) {
            vecBounds.push_back(sqlite3_column_int64(pRaw, 0));
        }
    }
    return iStep == SQLITE_DONE;
}

// The enabled tasks of the event that wait for nothing, in store order, as
// compact waiting tasks (each document is read again at its launch). The
// documents and their working keys come from one snapshot, a chunk at a time.
int listEventRoots(VornJsonDbApi* pApi, sqlite3* pDb, const Json::Value& jEventName,
                   std::vector<evs::WaitingTask>& vecOut)
{
    evs::ReadSnapshot snapshot(pDb);
    std::vector<int64_t> vecBounds;
    EVS_CHECK(!chunkBounds(pDb, pApi->tableName(), jEventName.asString(), vecBounds), -1);
    for (size_t iChunk = 0; iChunk <= vecBounds.size(); ++iChunk) {
        std::string strRange;
        if (iChunk > 0) {
            strRange = "rowid > " + std::to_string(vecBounds[iChunk - 1]);
        }
        if (iChunk < vecBounds.size()) {
            strRange += (strRange.empty() ? "" : " AND ") + std::string("rowid <= ") +
                        std::to_string(vecBounds[iChunk]);
        }
        Json::Value jFilter(Json::objectValue);
        jFilter["event"] = jEventName;
        jFilter["depend_on_task"] = "";
        jFilter["enable"] = true;
        jFilter[VORN_SQL_WHERE_FILTER] = strRange;
        Json::Value jChunk(Json::arrayValue);
        EVS_CHECK(0 > pApi->recList(jFilter, jChunk), -1);
        evs::keyTaskCopies(pDb, pApi->tableName(), jChunk);
        for (Json::Value& jCopy : jChunk) {
            vecOut.push_back(evs::waitingOf(std::move(jCopy)));
        }
    }
    return 0;
}

}  // namespace

int runTaskArray(Json::Value& jTaskList, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                 sqlite3* pDb, bool blRunDependents)
{
    EVS_CHECK_AS(jTaskList.type() != Json::arrayValue, "jTaskList.type() != Json::arrayValue", -1);
    // The host's copies run as given.
    std::vector<evs::WaitingTask> vecTasks;
    for (Json::Value& jTask : jTaskList) {
        vecTasks.push_back(evs::givenOf(Json::Value(jTask)));
    }
    return evs::runLoop(std::move(vecTasks), jEvent, pApi, pApiResult, pDb, blRunDependents);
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

    std::vector<evs::WaitingTask> vecTasks;
    EVS_CHECK(0 > listEventRoots(pApi, pDb, jIn["event"], vecTasks), -1);
    if (vecTasks.empty()) {
        EVS_DIAG("no task only base on event=[%s]", strEvent.c_str());
        return 0;
    }

    Json::Value jEvent = eventDocument(strEvent);
    EVS_CHECK_AS(0 > evs::runLoop(std::move(vecTasks), jEvent, pApi, pApiResult, pDb, true), kRunEventCheck, -1);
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
