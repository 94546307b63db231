// Output retrieval: the script and the captured output of one past run, read
// back from the run directory on the configured share.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "engine/run_dir.h"
#include "engine/run_files.h"
#include "frame/safe_dir.h"

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/descriptor.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// The most of one run file an answer holds: its beginning and its end, with a
// line between them saying how much was left out. An owner can make his
// output (or the script in his run directory) as large as he likes.
constexpr size_t kAnswerCap = 16 * 1024 * 1024;

// One member of the answer from one file of the held run directory: "" when
// there is no such file; -1 when something other than a regular file of one
// name stands there, or it cannot be read.
int answerFile(int fdDir, const std::string& strPath, const char* szName, Json::Value& jOut, const char* szMember)
{
    std::string strText;
    struct stat st;
    evs::FileDescriptor fd(evs::openRegularAt(fdDir, szName, st));
    if (!fd.valid() && errno != ENOENT) {
        EVS_LOCATED("load ouput failed, path=%s", strPath.c_str());
        return -1;
    }
    if (fd.valid() && !evs::readCapped(fd.get(), st, kAnswerCap, true, strText)) {
        EVS_LOCATED("load ouput failed, path=%s", strPath.c_str());
        return -1;
    }
    jOut[szMember] = strText;
    return 0;
}

void answerEmpty(Json::Value& jOut)
{
    jOut["script_out"] = "";
    jOut["script_in"] = "";
}

}  // namespace

int evs::op::recResultGetFile(VornJsonDbApi* pApiResult, Json::Value& jIn, Json::Value& jOut)
{
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("result_id"), -1);
    EVS_CHECK(!jIn.isMember("task_name"), -1);
    EVS_CHECK(!jIn["task_name"].isString(), -1);
    EVS_CHECK(jOut.type() != Json::objectValue && jOut.type() != Json::nullValue, -1);

    // Only the two identifying members reach the store: a raw SQL condition
    // or any other member of the request never becomes part of the lookup.
    Json::Value jFilter(Json::objectValue);
    jFilter["result_id"] = jIn["result_id"];
    jFilter["task_name"] = jIn["task_name"];
    Json::Value jResult;
    EVS_CHECK_AS(0 > pApiResult->recGetOne(jFilter, jResult), "0 > pApiResult->recGetOne(jIn, jResult)", -1);
    if (jResult.isNull() || jResult.empty()) {
        EVS_LOCATED("no result record found!");
        return 0;
    }

    Json::Value jConfigFilter(Json::objectValue);
    jConfigFilter["type"] = "evornscheduler";
    Json::Value jConfig;
    int err = 0;
    EVS_CHECK(0 > (err = configGet(jConfigFilter, jConfig)), -1);
    if (err == 0) {
        answerEmpty(jOut);
        return 0;
    }

    // A section that is not an object has no output_path either; asking it
    // would make the JSON library throw.
    EVS_CHECK_AS(jConfig.type() != Json::objectValue || !jConfig.isMember("output_path"),
                 "!jConfig.isMember(\"output_path\")", -1);
    EVS_CHECK(!jConfig["output_path"].isString(), -1);
    const std::string strOutputPath = jConfig["output_path"].asString();
    EVS_CHECK(strOutputPath.empty(), -1);
    EVS_CHECK(!jResult.isMember("start_time"), -1);
    EVS_CHECK(!jResult["start_time"].isInt64(), -1);

    const std::string strTaskName = jIn["task_name"].asString();
    const std::string strRunName = evs::runDirNameOf(jResult);
    // Found by the walk from the share, making nothing: the run directory
    // belongs to whoever the launch gave it to, every directory above it must
    // be root's and closed to others.
    evs::RunPlace place;
    const int iWhere =
        evs::locateRunDirectory(jConfig, strTaskName, strRunName, false, evs::WalkRule::kAnyOwner, place);
    EVS_CHECK_AS(0 > iWhere,
                 "0 > getOutputPath(jConfig, jIn[\"task_name\"].asString(), jResult[\"start_time\"].asInt64(), "
                 "&strOut, &strScript)",
                 -1);
    // Files in the fallback location are removed when the run ends, and a run
    // directory that is gone has nothing to show: both give empty texts.
    if (iWhere != 0) {
        EVS_DIAG("no run files kept, task=%s, run_dir=%s", strTaskName.c_str(), strRunName.c_str());
        answerEmpty(jOut);
        return 0;
    }
    const std::string strOut = place.strDir + "output.log";
    const std::string strScript = place.strDir + "script.log";
    EVS_DIAG("strOut=%s", strOut.c_str());
    EVS_DIAG("strScript=%s", strScript.c_str());

    if (0 > answerFile(place.dir.get(), strOut, "output.log", jOut, "script_out") ||
        0 > answerFile(place.dir.get(), strScript, "script.log", jOut, "script_in")) {
        return -1;
    }
    return 0;
}
