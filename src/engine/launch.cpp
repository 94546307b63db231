// Admission and launch: whether a task may start now, the result record of
// the new run, the fork, and the running mark on the task record.
//
// Several engines (other events, on-demand runs, other processes) may admit
// the same task at once. The stored running list is read, checked and
// written back inside one write transaction on the database, so that two
// engines never both start a task that may not run twice, and no engine
// loses another's process id.
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "engine/call_report.h"
#include "engine/launch_gate.h"
#include "engine/run_files.h"
#include "engine/run_state.h"
#include "engine/waiting_task.h"
#include "engine/write_unit.h"
#include "frame/json_get.h"
#include "frame/log.h"
#include "frame/proc_stat.h"
#include "frame/json_file.h"
#include "frame/sqlite_holders.h"
#include "internal.h"
#include "vorn/vlibc.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

// The check line of a run that could not be started names the launch call
// by its older name.
static constexpr const char* kStartCheck = "0 >= (pid = forkRunCmd(jTask, jConfig, jResult))";

namespace {

// The process id an entry of the running list names; -1 for an entry that
// names none (negative, or not a number at all).
long long runningPid(const Json::Value& jEntry)
{
    if (!jEntry.isIntegral()) {
        return -1;
    }
    return jEntry.isInt64() ? static_cast<long long>(jEntry.asInt64()) : -1;
}

// The task name without adding a null one to the document: operator[] of a
// non-const document would, and the check of the name would then quote the
// wrong condition.
const Json::Value& taskNameOf(const Json::Value& jDoc)
{
    return jDoc["task_name"];
}

bool isLive(long long llPid)
{
    // Process ids are positive 32-bit numbers; 0 would name our own group.
    return llPid > 0 && llPid <= INT32_MAX && VLIBCProcAlive(static_cast<pid_t>(llPid)) == 1;
}

// The in-memory working key of a task copy: the rowid its record had when
// the copy was read (keyTaskCopies). A rename is an UPDATE, which keeps it.
const char* const kRowidKey = evs::kTaskRowidKey;

// Whether the stored record holds what the copy held of the members a
// rename keeps: member by member, or by the print of a compact copy.
bool sameAsCopy(const Json::Value& jStored, const Json::Value& jCopy)
{
    const Json::Value& jPrint = evs::memberOf(jCopy, evs::kTaskPrintKey);
    if (jPrint.isUInt64()) {
        return evs::taskPrintOf(jStored) == jPrint.asUInt64();
    }
    for (const char* szSame : {"owner", "operation_type", "operation"}) {
        if (!(evs::memberOf(jStored, szSame) == evs::memberOf(jCopy, szSame))) {
            return false;
        }
    }
    return true;
}

// Why a copy's task is stored under its name no more. The record at the
// copy's rowid names the task it was renamed to. SQLite gives a freed rowid
// to a later insert (the table has no AUTOINCREMENT): after a delete and a
// create that record is another task. So it is taken for the renamed one
// only when it holds the copy's owner and script, which a rename keeps;
// anything else keeps both readings open.
std::string staleWhy(const Json::Value& jTask, VornJsonDbApi* pApi)
{
    const std::string strBoth = "deleted or renamed meanwhile";
    const Json::Value* pRowid = jTask.find(kRowidKey, kRowidKey + strlen(kRowidKey));
    if (pRowid == nullptr || !pRowid->isInt64()) {
        return strBoth;
    }
    Json::Value jFilter(Json::objectValue);
    jFilter[VORN_SQL_WHERE_FILTER] = "rowid = " + std::to_string(pRowid->asInt64());
    Json::Value jNow;
    if (pApi->recList(jFilter, jNow) < 0 || !jNow.isArray()) {
        return strBoth;
    }
    if (jNow.empty()) {
        return "deleted meanwhile";
    }
    const Json::Value& jStored = jNow[0];
    if (!sameAsCopy(jStored, jTask)) {
        return strBoth;
    }
    const Json::Value& jNewName = evs::memberOf(jStored, "task_name");
    return jNewName.isString() ? "renamed to " + jNewName.asString() + " meanwhile" : strBoth;
}

// A compact copy becomes the document as stored; the copy's flag stands
// where the store holds none.
void takeStoredDocument(Json::Value& jTask, Json::Value& jStored)
{
    const Json::Value jCopyParallel = evs::memberOf(jTask, "run_the_same_time");
    if (!evs::memberOf(jStored, "run_the_same_time").isBool() && jCopyParallel.isBool()) {
        jStored["run_the_same_time"] = jCopyParallel;
    }
    jTask.swap(jStored);
}

// Takes the stored task's run state (status) and whether it may run twice
// into jTask, so that admission decides on what the store holds now rather
// than on an earlier read; a compact copy (the run loop's) is replaced by
// the whole stored document. 1: the task is no longer stored under its name
// (strWhy says so), no launch. blMadeSerial: the copy said it may run twice,
// the store says no longer.
int takeStoredStatus(Json::Value& jTask, VornJsonDbApi* pApi, std::string& strWhy, bool& blMadeSerial)
{
    const Json::Value& jName = taskNameOf(jTask);
    if (!jName.isString()) {
        return 0;
    }
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = jName;
    Json::Value jStored;
    int iFound = 0;
    EVS_CHECK(0 > (iFound = pApi->recGetOne(jFilter, jStored)), -1);
    if (iFound == 0 || !jStored.isObject()) {
        strWhy = staleWhy(jTask, pApi);
        return 1;
    }
    if (evs::memberOf(jTask, evs::kTaskPrintKey).isUInt64()) {
        const Json::Value& jStoredParallel = evs::memberOf(jStored, "run_the_same_time");
        const Json::Value& jCopyParallel = evs::memberOf(jTask, "run_the_same_time");
        blMadeSerial = jStoredParallel.isBool() && jCopyParallel.isBool() && !jStoredParallel.asBool() &&
                       jCopyParallel.asBool();
        takeStoredDocument(jTask, jStored);
        return 0;
    }
    if (jStored.isMember("status")) {
        jTask["status"] = jStored["status"];
    } else {
        jTask.removeMember("status");
    }
    // A copy without a readable flag is refused by the admission check.
    const Json::Value& jStoredParallel = jStored["run_the_same_time"];
    const Json::Value& jCopyParallel = static_cast<const Json::Value&>(jTask)["run_the_same_time"];
    if (jStoredParallel.isBool() && jCopyParallel.isBool()) {
        blMadeSerial = !jStoredParallel.asBool() && jCopyParallel.asBool();
        jTask["run_the_same_time"] = jStoredParallel;
    }
    return 0;
}

// The lines of a launch that does not start, with the store's words.
void logNotStarted(const Json::Value& jTask, const char* szWhat, const std::string& strWhy)
{
    const Json::Value& jName = taskNameOf(jTask);
    EVS_ERROR("task=%s not started: %s: %s", jName.isString() ? jName.asCString() : "", szWhat, strWhy.c_str());
    evs::reportNotStarted(jName.isString() ? jName.asString() : "", std::string(szWhat) + ": " + strWhy);
}

}  // namespace

void evs::keyTaskCopies(sqlite3* pDb, const std::string& strTable, Json::Value& jCopies)
{
    evs::SqliteText szSql(sqlite3_mprintf("SELECT rowid FROM \"%w\" WHERE task_name = ?1;", strTable.c_str()));
    sqlite3_stmt* pRaw = nullptr;
    if (szSql == nullptr || sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return;  // without keys a refused launch says "deleted or renamed"
    }
    const evs::Statement stmt(pRaw);
    if (!jCopies.isArray()) {
        return;
    }
    for (Json::Value& jCopy : jCopies) {
        if (!jCopy.isObject()) {
            continue;
        }
        jCopy.removeMember(kRowidKey);
        const Json::Value& jName = taskNameOf(jCopy);
        if (!jName.isString()) {
            continue;
        }
        const std::string strName = jName.asString();
        sqlite3_bind_text(pRaw, 1, strName.c_str(), static_cast<int>(strName.size()), SQLITE_TRANSIENT);
        if (sqlite3_step(pRaw) == SQLITE_ROW) {
            jCopy[kRowidKey] = Json::Int64(sqlite3_column_int64(pRaw, 0));
        }
        sqlite3_reset(pRaw);
    }
}

int checkRunTheSameTime(Json::Value& jTask, VornJsonDbApi* pApi)
{
    evs::OnFailure trailer([&] { EVS_ERROR("jTask=%s", evs::jsonToString(jTask).c_str()); });
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("run_the_same_time"), -1);
    EVS_CHECK(!jTask["run_the_same_time"].isBool(), -1);
    const bool blRunTheSameTime = jTask["run_the_same_time"].asBool();

    if (!jTask.isMember("status")) {
        jTask["status"]["running"] = Json::Value(Json::arrayValue);
        EVS_DIAG("no status, can run");
        trailer.dismiss();
        return 0;
    }
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("status"), -1);
    EVS_CHECK(jTask["status"].type() != Json::objectValue && jTask["status"].type() != Json::arrayValue &&
                  jTask["status"].type() != Json::nullValue,
              -1);

    Json::Value jStatus = jTask["status"];
    if (!jStatus.isObject() || !jStatus.isMember("running")) {
        trailer.dismiss();
        return 0;
    }
    EVS_CHECK(jStatus["running"].type() != Json::arrayValue, -1);

    int iRet = 0;
    const Json::Value& jRunning = jStatus["running"];
    Json::Value jKept(Json::arrayValue);
    for (const Json::Value& jEntry : jRunning) {
        long long pid = runningPid(jEntry);
        if (0 > pid) {
            EVS_ERROR("0 > pid");
            continue;
        }
        if (!isLive(pid)) {
            continue;
        }
        jKept.append(jEntry);
        if (!blRunTheSameTime) {
            EVS_ERROR("cannot run now, same task running pid=%d", static_cast<int>(pid));
            iRet = -2;
        }
    }
    if (jKept.size() == jRunning.size()) {
        trailer.dismiss();
        return iRet;
    }

    jTask["status"]["running"] = jKept;
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = taskNameOf(jTask);
    // Only the running list: the document's last_* members may be older than
    // what another engine has stored meanwhile.
    Json::Value jUpdate(Json::objectValue);
    jUpdate["status"] = jTask["status"];
    if (EVS_FAILED_AS(0 > pApi->recUpdateByFilter(jFilter, jUpdate), "0 > pApi->recUpdateByFilter(jFilter, jTask)")) {
        if (iRet == -2) {
            trailer.dismiss();
            return -2;
        }
        return -1;
    }
    trailer.dismiss();
    return iRet;
}

namespace {

// A run that could not be recorded is not started: over a database this
// connection can only read, the launch fails before anything is forked.
int refuseUnrecordable(const Json::Value& jTask, sqlite3* pDb)
{
    if (sqlite3_db_readonly(pDb, "main") == 1) {
        logNotStarted(jTask, "its launch cannot be recorded", "attempt to write a readonly database");
        EVS_CHECK(sqlite3_db_readonly(pDb, "main") == 1, -1);
    }
    return 0;
}

// The admission, inside the launch's transaction: the task as stored now
// (a stale copy is refused) and its rule on running twice at once. 1
// admitted, 0 refused (reported; a pruned running list is committed), -1
// failed.
int admit(Json::Value& jTask, VornJsonDbApi* pApi, evs::WriteTransaction& txn)
{
    std::string strStale;
    bool blMadeSerial = false;
    int iStored = 0;
    EVS_CHECK(0 > (iStored = takeStoredStatus(jTask, pApi, strStale, blMadeSerial)), -1);
    if (iStored == 1) {
        EVS_ERROR("task=%s not started: %s", taskNameOf(jTask).asCString(), strStale.c_str());
        evs::reportRefused(taskNameOf(jTask).asString(), strStale);
        return 0;
    }

    int ret = 0;
    EVS_CHECK(-1 == (ret = checkRunTheSameTime(jTask, pApi)), -1);
    if (ret == -2) {
        EVS_CHECK(jTask.type() != Json::objectValue, -1);
        EVS_CHECK(!jTask.isMember("task_name"), -1);
        EVS_CHECK(!jTask["task_name"].isString(), -1);
        EVS_DIAG("task=%s is running, should run the same", jTask["task_name"].asCString());
        if (blMadeSerial) {
            EVS_ERROR("task=%s not started: made not-parallel meanwhile", jTask["task_name"].asCString());
        }
        evs::reportRefused(jTask["task_name"].asString(),
                           blMadeSerial ? "made not-parallel meanwhile" : "it is running and does not run twice at once");
        // The pruned running list stays stored.
        EVS_CHECK(!txn.commit(), -1);
        return 0;
    }
    return 1;
}

// The result record of the run about to start, before its pid is known.
void newResultOf(const Json::Value& jTask, const Json::Value& jEvent, Json::Value& jResult)
{
    if (jTask.isMember("task_name")) {
        jResult["task_name"] = taskNameOf(jTask);
    }
    jResult["event_fire_time"] = jEvent.get("event_fire_time", Json::Value());
    // The second the run starts, whatever else started in it: runs of one
    // task in one second differ by their run directory (run_dir), not by a
    // start time moved on.
    jResult["start_time"] = Json::Int64(time(nullptr));
    jResult["exit_info"] = Json::Value(Json::objectValue);
    jResult["trigger_event"] = jEvent.get("trigger_event", Json::Value());
    jResult["run_time_env"] = jEvent.get("run_time_env", Json::Value());
    jResult["extra"] = Json::Value(Json::objectValue);
}

// The task as the started run leaves it: its last start, and the pid on
// its running list.
void markRunning(Json::Value& jTask, const Json::Value& jResult, int pid)
{
    jTask["last_start_time"] = jResult["start_time"];
    jTask["last_stop_time"] = 0;
    jTask["last_exit_info"] = Json::Value(Json::objectValue);
    Json::Value jRunning(Json::arrayValue);
    if (jTask["status"].isObject() && jTask["status"]["running"].isArray()) {
        jRunning = jTask["status"]["running"];
    }
    jRunning.append(pid);
    if (!jTask["status"].isObject()) {
        // A null or array status becomes an object holding the running list.
        jTask["status"] = Json::Value(Json::objectValue);
    }
    jTask["status"]["running"] = jRunning;
}

// The launch's result as the store now holds it, without reading it back:
// every member it has is a column, written as it stands, and a null one is
// left out as the store leaves SQL NULL out; the generated id is added.
void takeStoredForm(Json::Value& jResult, long long llResultId)
{
    for (const std::string& strName : jResult.getMemberNames()) {
        if (jResult[strName].isNull()) {
            jResult.removeMember(strName);
        }
    }
    jResult["result_id"] = Json::Int64(llResultId);
}

// Stores the started run: its result record, with the helper's pid and
// start, and the task's running mark. 0 stored, -1 failed (the caller's
// transaction is then undone).
int storeLaunch(Json::Value& jTask, Json::Value& jResult, int pid, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                sqlite3* pDb)
{
    jResult["pid"] = pid;
    // Names this process for good (see frame/proc_stat.h); the helper waits
    // at the gate, so it is there to be read.
    const long long llTicks = evs::processStartTicks(pid);
    if (llTicks >= 0) {
        jResult["start_ticks"] = Json::Int64(llTicks);
    }
    long long llResultId = 0;
    if (0 > pApiResult->recInsert(jResult, llResultId)) {
        logNotStarted(jTask, "its result could not be stored", sqlite3_errmsg(pDb));
        EVS_CHECK(true, -1);
    }
    takeStoredForm(jResult, llResultId);

    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = taskNameOf(jTask);
    markRunning(jTask, jResult, pid);
    Json::Value jUpdate = evs::runStateOf(jTask);
    if (0 > pApi->recUpdateByFilter(jFilter, jUpdate)) {
        logNotStarted(jTask, "its running mark could not be stored", sqlite3_errmsg(pDb));
        EVS_CHECK_AS(true, "0 > pApi->recUpdateByFilter(jFilter, jTask)", -1);
    }
    return 0;
}

}  // namespace

int runTask(Json::Value& jTask, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb,
            Json::Value& jConfig, Json::Value& jResult, evs::FileDescriptor* pHold)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(jEvent.type() != Json::objectValue, -1);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);
    if (refuseUnrecordable(jTask, pDb) < 0) {
        return -1;
    }

    // Administrators' notifications of this launch run once the transaction
    // below has ended (declared first, so it goes last): an external program
    // must not hold up every other writer of the database.
    evs::NotifyAfterScope notifyAfterCommit;
    // The helper started below runs nothing until the records of its launch
    // are committed: this gate lets it go after the commit, or hands it to
    // the start pass's gate when the commit is the pass's. A launch undone
    // ends its helper without a run.
    evs::LaunchGate gate;
    // Held from the admission check until the running list with the new pid
    // is stored; the fork happens inside it (the child never uses the
    // connection). A failure rolls back whatever was written. Inside the run
    // loop's start pass this is a savepoint of the pass's transaction, which
    // holds the write lock from the pass's first admission to its commit.
    evs::WriteTransaction txn(pDb, evs::WriteTransaction::Nested::Savepoint);
    if (!txn.ok()) {
        logNotStarted(jTask, "cannot begin its launch", txn.failure());
        EVS_CHECK(!txn.ok(), -1);
    }
    const int iAdmitted = admit(jTask, pApi, txn);
    if (iAdmitted <= 0) {
        return iAdmitted;
    }

    newResultOf(jTask, jEvent, jResult);
    int pid = 0;
    EVS_CHECK_AS(0 >= (pid = startRunHelper(jTask, jConfig, jResult, pHold)), kStartCheck, -1);
    if (storeLaunch(jTask, jResult, pid, pApi, pApiResult, pDb) < 0) {
        return -1;
    }
    if (!txn.commit()) {
        logNotStarted(jTask, "its launch could not be committed", txn.failure());
        EVS_CHECK(true, -1);
    }
    if (!txn.ownTransaction() && gate.outer() != nullptr) {
        gate.handTo(*gate.outer());  // goes with the pass's commit
    } else {
        gate.open();
    }
    return pid;
}
