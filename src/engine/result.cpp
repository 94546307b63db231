// Recording the end of a run: the result record gets its stop time and exit
// information (from the exit-code file the child left, or what the loop
// learnt of the end), the task record that lists the run its last stop time
// and exit information and a running list without the pid.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>

#include "engine/end_reason.h"
#include "engine/run.h"
#include "engine/run_state.h"
#include "engine/write_unit.h"
#include "frame/json_get.h"
#include "frame/log.h"
#include "frame/descriptor.h"
#include "frame/json_file.h"
#include "frame/sqlite_holders.h"
#include "frame/staged_file.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// Check texts of the recording's lines that name the variables and calls it
// once had; the lines are read by administrators and their tools, so they
// stay as they are.
constexpr const char* kResultUpdateCheck = "0 > pApiResult->recUpdateByFilter(jFilter, jUpdate)";
constexpr const char* kCopyEndCheck = "0 > jsonCopyMember(jResult, jUpdate, true)";
constexpr const char* kBegunCheck = "!txn.ok()";
// Both reads of a task, the launched name's and the renamed one's.
constexpr const char* kTaskReadCheck = "0 > pApi->recGetOne(jFilter, jTask)";
constexpr const char* kRenamedSearchCheck =
    "0 > (iRenamed = renamedTaskOfRun(pDb, pApi->tableName(), strName, llPid, evs::int64Of(jResult, \"start_time\"), "
    "strRenamed))";
constexpr const char* kTaskUpdateCheck = "0 > pApi->recUpdateByFilter(jFilter, jTask)";
constexpr const char* kCommitCheck = "!txn.commit()";

// The task other than strName whose running list holds the pid: the task was
// renamed while it ran. One whose last start is this run's comes first (an
// old entry of a reused pid elsewhere is stale). 1 found (its name in
// strFound), 0 none, -1 the store failed.
int renamedTaskOfRun(sqlite3* pDb, const std::string& strTable, const std::string& strName, int64_t llPid,
                     int64_t llStartTime, std::string& strFound)
{
    evs::SqliteText szSql(sqlite3_mprintf(
        "SELECT task_name FROM \"%w\" WHERE task_name IS NOT ?1 AND json_valid(status) AND "
        "json_type(status, '$.running') = 'array' AND "
        "EXISTS (SELECT 1 FROM json_each(status, '$.running') WHERE value = ?2) "
        "ORDER BY (last_start_time IS ?3) DESC, rowid LIMIT 1;",
        strTable.c_str()));
    EVS_CHECK(!szSql, -1);
    sqlite3_stmt* pRaw = nullptr;
    const int iPrepared = sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr);
    evs::Statement stmt(pRaw);
    EVS_CHECK(iPrepared != SQLITE_OK, -1);
    EVS_CHECK(sqlite3_bind_text(pRaw, 1, strName.data(), static_cast<int>(strName.size()), SQLITE_STATIC) != SQLITE_OK,
              -1);
    EVS_CHECK(sqlite3_bind_int64(pRaw, 2, llPid) != SQLITE_OK, -1);
    EVS_CHECK(sqlite3_bind_int64(pRaw, 3, llStartTime) != SQLITE_OK, -1);
    const int iStep = sqlite3_step(pRaw);
    EVS_CHECK(iStep != SQLITE_ROW && iStep != SQLITE_DONE, -1);
    if (iStep == SQLITE_DONE || sqlite3_column_type(pRaw, 0) != SQLITE_TEXT) {
        return 0;
    }
    strFound.assign(reinterpret_cast<const char*>(sqlite3_column_text(pRaw, 0)),
                    static_cast<size_t>(sqlite3_column_bytes(pRaw, 0)));
    return 1;
}

bool runningHolds(const Json::Value& jTask, int64_t llPid)
{
    const Json::Value& jRunning = evs::memberOf(evs::memberOf(jTask, "status"), "running");
    if (!jRunning.isArray()) {
        return false;
    }
    for (const Json::Value& jEntry : jRunning) {
        if (jEntry.isIntegral() && jEntry.isInt64() && jEntry.asInt64() == llPid) {
            return true;
        }
    }
    return false;
}

// Which result record the end completes: the run's, and with
// blOnlyIfOpen only while it is still open.
bool resultFilter(const Json::Value& jResult, const evs::RecordOptions& options, Json::Value& jFilter)
{
    if (options.blOnlyIfOpen) {
        evs::SqliteText szWhere(
            sqlite3_mprintf("result_id = %lld AND stop_time IS NULL", static_cast<long long>(jResult["result_id"].asInt64())));
        EVS_CHECK(!szWhere, false);
        jFilter[VORN_SQL_WHERE_FILTER] = szWhere.get();
    } else {
        jFilter["result_id"] = jResult["result_id"].asInt64();
    }
    return true;
}

// The run's end on its task, unless a newer run of the task has started.
void putRunEnd(Json::Value& jTask, const Json::Value& jResult, const evs::RecordOptions& options)
{
    // A late completion leaves the state of a newer run of the task alone.
    if (!options.blLastOnlyIfLatest || evs::int64Of(jTask, "last_start_time", -1) == evs::int64Of(jResult, "start_time")) {
        jTask["last_stop_time"] = jResult["stop_time"];
        jTask["last_exit_info"] = jResult["exit_info"];
    }
}

// The task's running list without the run's pid; false after the check's
// line when the task or the result is not what a recording needs.
bool dropFromRunning(Json::Value& jTask, Json::Value& jResult, int64_t llPid)
{
    EVS_CHECK(jTask.type() != Json::objectValue, false);
    EVS_CHECK(!jTask.isMember("status"), false);
    EVS_CHECK(jTask["status"].type() != Json::objectValue && jTask["status"].type() != Json::arrayValue &&
                  jTask["status"].type() != Json::nullValue,
              false);
    // A status that is not an object counts as one without a running list.
    Json::Value jStatus = jTask["status"].isObject() ? jTask["status"] : Json::Value(Json::objectValue);
    if (!jStatus.isMember("running")) {
        jStatus["running"] = Json::Value(Json::arrayValue);
    }
    EVS_CHECK(jStatus["running"].type() != Json::arrayValue, false);

    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(!jResult.isMember("pid"), false);
    EVS_CHECK(!jResult["pid"].isIntegral(), false);

    Json::Value jRunning(Json::arrayValue);
    for (const Json::Value& jEntry : jStatus["running"]) {
        if (jEntry.isIntegral() && jEntry.isInt64() && jEntry.asInt64() == llPid) {
            EVS_DIAG("remove status, pid=%u", static_cast<unsigned>(llPid));
            continue;
        }
        jRunning.append(jEntry);
    }
    Json::Value jNewStatus(Json::objectValue);
    jNewStatus["running"] = jRunning;
    jTask["status"] = jNewStatus;
    return true;
}

// The end as the result record stores it. A wall clock stepped back since
// the start records the start as stop; the true length is duration_ms, by
// the monotonic clock.
Json::Value endUpdateOf(const Json::Value& jResult, const Json::Value& jExit, int64_t llStopTime,
                        const evs::RecordOptions& options)
{
    Json::Value jUpdate(Json::objectValue);
    const Json::Value& jStart = evs::memberOf(jResult, "start_time");
    jUpdate["stop_time"] = Json::Int64(jStart.isInt64() ? std::max(llStopTime, jStart.asInt64()) : llStopTime);
    if (options.llDurationMs >= 0) {
        jUpdate["duration_ms"] = Json::Int64(options.llDurationMs);
    }
    jUpdate["exit_info"] = jExit;
    return jUpdate;
}

// The run's pid as its result holds it; none when it is not an integer.
std::optional<int64_t> pidOfRun(const Json::Value& jResult)
{
    const Json::Value& jPid = evs::memberOf(jResult, "pid");
    if (!jPid.isIntegral() || !jPid.isInt64()) {
        return std::nullopt;
    }
    return jPid.asInt64();
}

// True, after its check line, when the store failed a step: such a failure
// is worth another try (blRetry).
bool storeFailed(bool blFailed, bool& blRetry)
{
    if (blFailed) {
        blRetry = true;
    }
    return blFailed;
}

// The recording's commit: its own, or the savepoint's release into the
// poll pass's transaction.
bool commitRecording(evs::WriteTransaction& txn, bool& blRetry)
{
    return !storeFailed(EVS_FAILED_AS(!txn.commit(), kCommitCheck), blRetry);
}

// The stop time and exit information on the result record; iChanged says
// whether it was still there to complete.
bool completeResult(VornJsonDbApi* pApiResult, Json::Value& jFilter, Json::Value& jUpdate, int& iChanged,
                    bool& blRetry)
{
    return !storeFailed(EVS_FAILED_AS(0 > (iChanged = pApiResult->recUpdateByFilter(jFilter, jUpdate)),
                                      kResultUpdateCheck),
                        blRetry);
}

// The stored end on the in-memory result too.
bool takeEnd(Json::Value& jResult, Json::Value& jUpdate)
{
    EVS_CHECK_AS(0 > VORN_JSON_DB::jsonCopyMember(jResult, jUpdate, true), kCopyEndCheck, false);
    return true;
}

// When the run's pid is listed by a task of another name, the task was
// renamed while it ran: jTask becomes that task. Answers how many tasks the
// reading found (iFound, as the read of the launched name answered, when no
// other task lists the pid), -1 when the store failed.
int readRenamedTask(VornJsonDbApi* pApi, sqlite3* pDb, const std::string& strName, int64_t llPid,
                    const Json::Value& jResult, int iFound, Json::Value& jTask, bool& blRetry)
{
    std::string strRenamed;
    int iRenamed = 0;
    if (storeFailed(EVS_FAILED_AS(0 > (iRenamed = renamedTaskOfRun(pDb, pApi->tableName(), strName, llPid,
                                                                   evs::int64Of(jResult, "start_time"), strRenamed)),
                                  kRenamedSearchCheck),
                    blRetry)) {
        return -1;
    }
    if (iRenamed == 0) {
        return iFound;
    }
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = strRenamed;
    Json::Value jRenamed;
    int iRead = 0;
    if (storeFailed(EVS_FAILED_AS(0 > (iRead = pApi->recGetOne(jFilter, jRenamed)), kTaskReadCheck), blRetry)) {
        return -1;
    }
    if (iRead > 0) {
        EVS_DIAG("task=%s was renamed to %s while it ran, pid=%u", strName.c_str(), strRenamed.c_str(),
                 static_cast<unsigned>(llPid));
        jTask.swap(jRenamed);
    }
    return iRead;
}

enum class TaskOfRun { Failed, Deleted, Read };

// The task the run is recorded on, into jTask: the one whose running list
// holds its pid (the task of the launched name, or the one it was renamed to
// meanwhile). When neither lists it, the task of that name if there is one
// (its list was pruned by another admission), else none: the task was
// deleted.
TaskOfRun readTaskOfRun(VornJsonDbApi* pApi, sqlite3* pDb, const Json::Value& jLaunched, const Json::Value& jResult,
                        std::optional<int64_t> pid, Json::Value& jTask, bool& blRetry)
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = evs::memberOf(jLaunched, "task_name");
    int iFound = 0;
    if (storeFailed(EVS_FAILED_AS(0 > (iFound = pApi->recGetOne(jFilter, jTask)), kTaskReadCheck), blRetry)) {
        return TaskOfRun::Failed;
    }
    if (pid && (iFound == 0 || !runningHolds(jTask, *pid))) {
        const std::string strName = evs::textOf(jLaunched, "task_name");
        iFound = readRenamedTask(pApi, pDb, strName, *pid, jResult, iFound, jTask, blRetry);
        if (iFound < 0) {
            return TaskOfRun::Failed;
        }
        if (iFound == 0) {
            EVS_DIAG("task=%s was deleted while it ran, pid=%u", strName.c_str(), static_cast<unsigned>(*pid));
            return TaskOfRun::Deleted;
        }
    }
    if (iFound > 0 && jTask.isObject() && !jTask.isMember("status")) {
        // The store answers a null column as an absent member.
        jTask["status"] = Json::Value(Json::nullValue);
    }
    return TaskOfRun::Read;
}

// The task's run state as it now stands, written by one statement.
bool storeRunState(VornJsonDbApi* pApi, const Json::Value& jTask, bool& blRetry)
{
    Json::Value jTaskFilter(Json::objectValue);
    jTaskFilter["task_name"] = evs::memberOf(jTask, "task_name");
    Json::Value jTaskUpdate = evs::runStateOf(jTask);
    return !storeFailed(EVS_FAILED_AS(0 > pApi->recUpdateByFilter(jTaskFilter, jTaskUpdate), kTaskUpdateCheck),
                        blRetry);
}

// The core shared by the loop and updateTaskResultByExitStatus: jExit is the
// end as it will be stored.
//
// One write transaction takes the result's completion and the task record's
// re-read and write-back (so that no other engine's change of the running
// list is lost): one commit per ended run, not two (in the run loop a
// savepoint of the poll pass's transaction, which commits the pass's
// recordings together). Should it not begin, the result is stored on its own
// and the task is not touched.
int recordEnd(Json::Value& jTask, Json::Value& jResult, const Json::Value& jExit, int64_t llStopTime,
              VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb, bool& blRetry,
              const evs::RecordOptions& options = evs::RecordOptions())
{
    blRetry = false;
    Json::Value jFilter(Json::objectValue);
    if (!resultFilter(jResult, options, jFilter)) {
        return -1;
    }
    Json::Value jUpdate = endUpdateOf(jResult, jExit, llStopTime, options);
    evs::WriteTransaction txn(pDb, evs::WriteTransaction::Nested::Savepoint);
    // Not begun (another connection held the write lock past the wait):
    // nothing is written, so that the lock is waited for once, and no record
    // is changed outside the recording's transaction.
    if (storeFailed(EVS_FAILED_AS(!txn.ok(), kBegunCheck), blRetry)) {
        return -1;
    }
    int iChanged = 0;
    if (!completeResult(pApiResult, jFilter, jUpdate, iChanged, blRetry)) {
        return -1;
    }
    if (options.blOnlyIfOpen && iChanged == 0) {
        // Its own engine recorded it meanwhile.
        jTask = Json::Value();
        return commitRecording(txn, blRetry) ? 1 : -1;
    }
    // From here on a failure keeps the completed result record: the task
    // record is written last, by one statement, so nothing half-done stays.
    evs::OnFailure keepResult([&] {
        if (!txn.commit()) {
            blRetry = true;
        }
    });
    if (!takeEnd(jResult, jUpdate)) {
        return -1;
    }
    evs::keepEndReason(pDb, jResult, options.strEndReason);

    // Taken, not copied: jTask receives the stored record.
    Json::Value jLaunched;
    jLaunched.swap(jTask);
    evs::OnFailure restore([&] {
        if (jTask.isNull()) {
            jTask.swap(jLaunched);
        }
    });
    const std::optional<int64_t> pid = pidOfRun(jResult);
    const TaskOfRun found = readTaskOfRun(pApi, pDb, jLaunched, jResult, pid, jTask, blRetry);
    if (found == TaskOfRun::Failed) {
        return -1;
    }
    if (found == TaskOfRun::Deleted) {
        jTask.swap(jLaunched);
        keepResult.dismiss();
        return commitRecording(txn, blRetry) ? 0 : -1;
    }

    putRunEnd(jTask, jResult, options);
    if (!dropFromRunning(jTask, jResult, pid.value_or(0)) || !storeRunState(pApi, jTask, blRetry)) {
        return -1;
    }
    keepResult.dismiss();
    return commitRecording(txn, blRetry) ? 0 : -1;
}

// What both ways of recording a run's end take: a task, both stores, the
// connection and a result that has its id. A check line for the first that
// is missing.
bool endArgumentsValid(const Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb,
                       const Json::Value& jResult)
{
    EVS_CHECK(jTask.type() != Json::objectValue, false);
    EVS_CHECK(!pApi, false);
    EVS_CHECK(!pApiResult, false);
    EVS_CHECK(!pDb, false);
    EVS_CHECK(jResult.type() != Json::objectValue, false);
    EVS_CHECK(!jResult.isMember("result_id"), false);
    EVS_CHECK(!jResult["result_id"].isIntegral(), false);
    return true;
}

}  // namespace

namespace evs {

// The exit-code file lies in /tmp, where anyone may put something at its
// predictable name: the launch takes the file it has just made, by its name
// in the directory it made it in, read without blocking and without
// following a link. errno tells why when no lock is held.
FileDescriptor holdRunExit(int fdDir, const std::string& strName)
{
    FileDescriptor fd(openat(fdDir, strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.valid() && flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        const int iErr = errno;
        fd.reset();
        errno = iErr;
    }
    return fd;
}

bool runExitHeld(int fdExit)
{
    if (flock(fdExit, LOCK_EX | LOCK_NB) == 0) {
        flock(fdExit, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

bool loadExitInfo(const std::string& strPath, Json::Value& jExit)
{
    std::string strText;
    struct stat st;
    Json::Value jRead;
    if (evs::readOwnedFile(strPath, strText, 65536, &st) != 0 || st.st_uid != geteuid() ||
        !evs::jsonFromText(jRead, strText) || !jRead.isObject()) {
        return false;
    }
    jExit.swap(jRead);
    return true;
}

int recordRunEnd(Json::Value& jTask, Json::Value& jResult, const Json::Value& jExit, int64_t llStopTime,
                 VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb, bool* pblRetry,
                 const RecordOptions& options)
{
    bool blRetry = false;
    evs::OnFailure trailer([&] { EVS_ERROR("error! jTask=%s", evs::jsonToString(jTask).c_str()); });
    if (pblRetry != nullptr) {
        *pblRetry = false;
    }
    if (!endArgumentsValid(jTask, pApi, pApiResult, pDb, jResult)) {
        return -1;
    }
    const int iRet = recordEnd(jTask, jResult, jExit, llStopTime, pApi, pApiResult, pDb, blRetry, options);
    if (pblRetry != nullptr) {
        *pblRetry = blRetry;
    }
    if (iRet >= 0) {
        trailer.dismiss();
    }
    return iRet;
}

}  // namespace evs

int updateTaskResultByExitStatus(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb,
                                 Json::Value& jResult)
{
    evs::OnFailure trailer([&] { EVS_ERROR("error! jTask=%s", evs::jsonToString(jTask).c_str()); });
    if (!endArgumentsValid(jTask, pApi, pApiResult, pDb, jResult)) {
        return -1;
    }
    const int64_t llStopTime = time(nullptr);

    EVS_CHECK(!jTask.isMember("strExitCode_tmp"), -1);
    EVS_CHECK(!jTask["strExitCode_tmp"].isString(), -1);
    const std::string strExitCodePath = jTask["strExitCode_tmp"].asString();

    Json::Value jExit(Json::objectValue);
    if (!evs::loadExitInfo(strExitCodePath, jExit)) {
        EVS_ERROR("load exit code failed, path=%s", strExitCodePath.c_str());
    }
    unlink(strExitCodePath.c_str());

    bool blRetry = false;
    if (recordEnd(jTask, jResult, jExit, llStopTime, pApi, pApiResult, pDb, blRetry) < 0) {
        return -1;
    }
    trailer.dismiss();
    return 0;
}
