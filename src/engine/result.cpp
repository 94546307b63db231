// Recording the end of a run: the result record gets its stop time and exit
// information from the exit-code file the child left, the task record its
// last stop time and exit information and a running list without the pid.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "engine/run_state.h"
#include "frame/log.h"
#include "frame/util.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// The exit-code file lies in /tmp, where anyone may put something at its
// predictable name: only a regular file of this process's user (the child
// made it before it took on the owner's identity) is taken, read without
// blocking and without following a link.
bool loadExitInfo(const std::string& strPath, Json::Value& jExit)
{
    std::string strText;
    struct stat st;
    return evs::readOwnedFile(strPath, strText, 65536, &st) == 0 && st.st_uid == geteuid() &&
           evs::jsonFromText(jExit, strText);
}

}  // namespace

int updateTaskResultByExitStatus(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb,
                                 Json::Value& jResult)
{
    evs::OnFailure trailer([&] { EVS_ERROR("error! jTask=%s", evs::jsonToString(jTask).c_str()); });
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jResult.type() != Json::objectValue, -1);
    EVS_CHECK(!jResult.isMember("result_id"), -1);
    EVS_CHECK(!jResult["result_id"].isIntegral(), -1);

    Json::Value jFilter(Json::objectValue);
    jFilter["result_id"] = jResult["result_id"].asInt64();
    Json::Value jUpdate(Json::objectValue);
    jUpdate["stop_time"] = Json::Int64(time(nullptr));

    EVS_CHECK(!jTask.isMember("strExitCode_tmp"), -1);
    EVS_CHECK(!jTask["strExitCode_tmp"].isString(), -1);
    const std::string strExitCodePath = jTask["strExitCode_tmp"].asString();

    Json::Value jExit(Json::objectValue);
    if (!loadExitInfo(strExitCodePath, jExit)) {
        EVS_ERROR("load exit code failed, path=%s", strExitCodePath.c_str());
    }
    unlink(strExitCodePath.c_str());

    // One write transaction takes the result's completion and the task
    // record's re-read and write-back (so that no other engine's change of
    // the running list is lost): one commit per ended run, not two. Should it
    // not begin, the result is stored on its own and the task is not touched.
    evs::WriteTransaction txn(pDb);
    jUpdate["exit_info"] = jExit;
    EVS_CHECK(0 > pApiResult->recUpdateByFilter(jFilter, jUpdate), -1);
    // From here on a failure keeps the completed result record: the task
    // record is written last, by one statement, so nothing half-done stays.
    evs::OnFailure keepResult([&] { txn.commit(); });
    EVS_CHECK_AS(0 > VORN_JSON_DB::jsonCopyMember(jResult, jUpdate, true), "0 > jsonCopyMember(jResult, jUpdate, true)",
                 -1);
    EVS_CHECK(!txn.ok(), -1);
    Json::Value jTaskName = jTask["task_name"];
    jFilter.clear();
    jFilter["task_name"] = jTaskName;
    int iFound = 0;
    EVS_CHECK_AS(0 > (iFound = pApi->recGetOne(jFilter, jTask)), "0 > pApi->recGetOne(jFilter, jTask)", -1);
    if (iFound > 0 && jTask.isObject() && !jTask.isMember("status")) {
        // The store answers a null column as an absent member.
        jTask["status"] = Json::Value(Json::nullValue);
    }

    jTask["last_stop_time"] = jResult["stop_time"];
    jTask["last_exit_info"] = jResult["exit_info"];

    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!jTask.isMember("status"), -1);
    EVS_CHECK(jTask["status"].type() != Json::objectValue && jTask["status"].type() != Json::arrayValue &&
                  jTask["status"].type() != Json::nullValue,
              -1);
    // A status that is not an object counts as one without a running list.
    Json::Value jStatus = jTask["status"].isObject() ? jTask["status"] : Json::Value(Json::objectValue);
    if (!jStatus.isMember("running")) {
        jStatus["running"] = Json::Value(Json::arrayValue);
    }
    EVS_CHECK(jStatus["running"].type() != Json::arrayValue, -1);

    EVS_CHECK(jResult.type() != Json::objectValue, -1);
    EVS_CHECK(!jResult.isMember("pid"), -1);
    EVS_CHECK(!jResult["pid"].isIntegral(), -1);
    const Json::Int64 llPid = jResult["pid"].asInt64();

    Json::Value jRunning(Json::arrayValue);
    for (const Json::Value& jEntry : jStatus["running"]) {
        if (jEntry.isIntegral() && jEntry.asInt64() == llPid) {
            EVS_DIAG("remove status, pid=%u", static_cast<unsigned>(llPid));
            continue;
        }
        jRunning.append(jEntry);
    }
    Json::Value jNewStatus(Json::objectValue);
    jNewStatus["running"] = jRunning;
    jTask["status"] = jNewStatus;

    Json::Value jTaskUpdate = evs::runStateOf(jTask);
    EVS_CHECK_AS(0 > pApi->recUpdateByFilter(jFilter, jTaskUpdate), "0 > pApi->recUpdateByFilter(jFilter, jTask)", -1);
    keepResult.dismiss();
    EVS_CHECK(!txn.commit(), -1);
    trailer.dismiss();
    return 0;
}
