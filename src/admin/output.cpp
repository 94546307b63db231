// Output retrieval: the script and the captured output of one past run, read
// back from the run directory on the configured share.
#include <sys/stat.h>

#include <string>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/util.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// The run directory on the share, composed as the launch composes it but
// without creating anything: reading a past run has no side effects.
// 0 and the directory, 1 when output is not kept on the share, -1.
int runDirectoryOf(const Json::Value& jConfig, const std::string& strTaskName, int iStartTime, std::string& strDir)
{
    const Json::Value& jEnable = jConfig["enable_output"];
    if (jConfig.isMember("enable_output") && jEnable.isConvertibleTo(Json::booleanValue) && !jEnable.asBool()) {
        return 1;
    }
    std::string strSharePathBase = jConfig["output_path"].asString();
    std::string strOutBase;
    EVS_CHECK(0 > sharePath2VolumePath(strSharePathBase, strOutBase), -1);
    EVS_CHECK(strOutBase.empty(), -1);
    // The task name serves as one directory name.
    EVS_CHECK(strTaskName.empty() || strTaskName == "." || strTaskName == ".." ||
                  strTaskName.find('/') != std::string::npos,
              -1);
    strDir = strOutBase + "/" + strTaskName + "/" + myto_string(iStartTime) + "/";
    return 0;
}

bool isDirectory(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One member of the answer from one run file: "" without a path or a file.
int answerFile(const std::string& strPath, Json::Value& jOut, const char* szMember)
{
    std::string strText;
    if (!strPath.empty() && 0 > evs::readOwnedFile(strPath, strText)) {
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
    const int iStartTime = static_cast<int>(jResult["start_time"].asInt64());
    std::string strRunDir;
    const int iWhere = runDirectoryOf(jConfig, strTaskName, iStartTime, strRunDir);
    EVS_CHECK_AS(0 > iWhere,
                 "0 > getOutputPath(jConfig, jIn[\"task_name\"].asString(), jResult[\"start_time\"].asInt64(), "
                 "&strOut, &strScript)",
                 -1);
    // Files in the fallback location are removed when the run ends, and a run
    // directory that is gone has nothing to show: both give empty texts.
    if (iWhere == 1 || !isDirectory(strRunDir)) {
        EVS_DIAG("no run files kept, path=%s", strRunDir.c_str());
        answerEmpty(jOut);
        return 0;
    }

    // The directory exists, so asking the launch's own rule for the file
    // names creates nothing.
    std::string strOut;
    std::string strScript;
    EVS_CHECK_AS(0 > getOutputPath(jConfig, strTaskName, iStartTime, &strOut, &strScript),
                 "0 > getOutputPath(jConfig, jIn[\"task_name\"].asString(), jResult[\"start_time\"].asInt64(), "
                 "&strOut, &strScript)",
                 -1);
    EVS_DIAG("strOut=%s", strOut.c_str());
    EVS_DIAG("strScript=%s", strScript.c_str());

    if (0 > answerFile(strOut, jOut, "script_out") || 0 > answerFile(strScript, jOut, "script_in")) {
        return -1;
    }
    return 0;
}
