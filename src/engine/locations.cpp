// Where a run's script and output lie: a per-run directory on the configured
// share, or the fallback location in /tmp.
//
// The run directory is reached by a walk from the share's path (see
// frame/safe_dir.h): shares are writable by their users, so every directory
// below the share must be a real directory of root's (the launch's user)
// that nobody else can write, made by the launch when it is missing; the run
// directory itself is then given to the task's owner by the launch. Readers
// walk the same way without making anything.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "engine/run_files.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/util.h"
#include "internal.h"
#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

constexpr size_t kPathBuf = 4096;

// The task name becomes one directory name of the run directory.
bool isUsableDirName(const std::string& strName)
{
    return !strName.empty() && strName != "." && strName != ".." &&
           strName.find('/') == std::string::npos && strName.find('\0') == std::string::npos;
}

// Counts the fallback script names this process handed out, so that two
// runs launched by one process never share a script file.
unsigned long nextScriptSerial()
{
    static unsigned long ulSerial = 0;
    return ++ulSerial;
}

// The share's own path and the path inside it of a share-relative path
// ("share" or "share/inner"), each cut as the conversion cuts them. 0 or -1
// (logged; administrators notified for an unusable volume).
int resolveShare(const std::string& strShare, std::string& strSharePath, std::string& strInner, bool& blInner)
{
    char szShare[kPathBuf];
    snprintf(szShare, sizeof szShare, "%s", strShare.c_str());
    const char* szInner = nullptr;
    if (char* pSlash = strchr(szShare, '/')) {
        *pSlash = '\0';
        szInner = pSlash + 1;
    }

    char szSharePath[kPathBuf];
    memset(szSharePath, 0, sizeof szSharePath);
    int iRet = VORNSharePathGet(szShare, szSharePath, static_cast<int>(sizeof szSharePath));
    int iErrno = errno;
    if (iRet < 0 || szSharePath[0] == '\0') {
        EVS_ERROR("VORNSharePathGet failed, share=%s", szShare);
        if (iErrno == VORN_ERR_VOLUME_NOT_USABLE) {
            errorNotify();
        }
        return -1;
    }
    strSharePath = szSharePath;
    blInner = szInner != nullptr;
    strInner = blInner ? szInner : "";
    return 0;
}

std::string joinShare(const std::string& strSharePath, const std::string& strInner, bool blInner)
{
    std::string strPath = strSharePath;
    if (blInner) {
        strPath += "/";
        strPath += strInner;
    }
    if (strPath.size() > kPathBuf - 1) {
        strPath.resize(kPathBuf - 1);
    }
    return strPath;
}

}  // namespace

int evs::locateRunDirectory(Json::Value& jConfig, const std::string& strTaskName, int iStartTime, bool blMake,
                            long long llRunOwner, RunPlace& place)
{
    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(strTaskName.empty(), -1);

    if (!jConfig.isMember("output_path")) {
        EVS_DIAG("not set output path");
        return 1;
    }
    if (jConfig.isMember("enable_output") && jConfig["enable_output"].isConvertibleTo(Json::booleanValue) &&
        !jConfig["enable_output"].asBool()) {
        EVS_DIAG("not enable output");
        return 1;
    }

    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(!jConfig.isMember("output_path"), -1);
    EVS_CHECK(!jConfig["output_path"].isString(), -1);
    std::string strSharePathBase = jConfig["output_path"].asString();
    std::string strSharePath;
    std::string strInner;
    bool blInner = false;
    EVS_CHECK_AS(EVS_FAILED_AS(strSharePathBase.empty(), "strShare.empty()") ||
                     0 > resolveShare(strSharePathBase, strSharePath, strInner, blInner),
                 "0 > sharePath2VolumePath(strSharePathBase, strOutBase)", -1);
    const std::string strOutBase = joinShare(strSharePath, strInner, blInner);
    EVS_CHECK(strOutBase.empty(), -1);

    if (!isUsableDirName(strTaskName)) {
        EVS_ERROR("task name cannot name a directory, task=%s", strTaskName.c_str());
        return -1;
    }
    std::vector<std::string> names;
    // The path inside the share as it was composed (and cut) above.
    const std::string strBelow =
        strOutBase.size() > strSharePath.size() ? strOutBase.substr(strSharePath.size()) : std::string();
    if (!evs::splitRelativePath(strBelow, names)) {
        EVS_ERROR("output path leaves the share, output_path=%s", strSharePathBase.c_str());
        return -1;
    }
    names.push_back(strTaskName);
    names.push_back(myto_string(iStartTime));

    evs::WalkRule rule;
    rule.blCreate = blMake;
    rule.llLastOwner = blMake ? -1 : llRunOwner;
    std::string strError;
    const int iWalk = evs::walkDirectories(strSharePath, names, rule, place.dir, strError);
    if (iWalk == 1) {
        return 2;
    }
    const std::string strRunDir = strOutBase + "/" + strTaskName + "/" + myto_string(iStartTime) + "/";
    if (iWalk < 0) {
        EVS_ERROR("%s (for the run directory %s)", strError.c_str(), strRunDir.c_str());
        if (blMake) {
            EVS_FAILED_AS(true, "0 > VORNFSMkdirP(strOutBase.c_str(), NULL, TRUE, UID_ERR, GID_ERR, 0777)");
        }
        return -1;
    }
    place.strDir = strRunDir;
    return 0;
}

int evs::locateRunFiles(Json::Value& jConfig, const std::string& strTaskName, int iStartTime, RunPlace* pPlace,
                        std::string* pstrOutPath, std::string* pstrScriptPath)
{
    RunPlace place;
    const int iWhere = locateRunDirectory(jConfig, strTaskName, iStartTime, true, -1, place);
    if (iWhere < 0) {
        return -1;
    }
    if (iWhere == 1) {
        if (pstrScriptPath != nullptr) {
            *pstrScriptPath = VORNRootedPath(EVS_SCRIPT_FALLBACK_PREFIX) + myto_string(static_cast<int>(getpid())) +
                              "." + std::to_string(nextScriptSerial());
            EVS_DIAG("script path=%s", pstrScriptPath->c_str());
        }
        return 1;
    }
    if (pstrOutPath != nullptr) {
        *pstrOutPath = place.strDir + "output.log";
        EVS_DIAG("output path=%s", pstrOutPath->c_str());
    }
    if (pstrScriptPath != nullptr) {
        *pstrScriptPath = place.strDir + "script.log";
        EVS_DIAG("script path=%s", pstrScriptPath->c_str());
    }
    if (pPlace != nullptr) {
        *pPlace = std::move(place);
    }
    return 0;
}

int getOutputPath(Json::Value& jConfig, std::string strTaskName, int iStartTime, std::string* pstrOutPath,
                  std::string* pstrScriptPath)
{
    return evs::locateRunFiles(jConfig, strTaskName, iStartTime, nullptr, pstrOutPath, pstrScriptPath);
}

int evs::op::sharePath2VolumePath(std::string& strShare, std::string& strOut)
{
    EVS_CHECK(strShare.empty(), -1);
    std::string strSharePath;
    std::string strInner;
    bool blInner = false;
    if (resolveShare(strShare, strSharePath, strInner, blInner) < 0) {
        return -1;
    }
    strOut = joinShare(strSharePath, strInner, blInner);
    return 0;
}

int evs::op::errorNotify()
{
    // Inside a launch's write transaction the notifier runs after it.
    if (evs::deferNotification()) {
        return 0;
    }
    std::string strNotifier = VORNRootedPath(SZCMD_DAR_VORNZELNOTIFY);
    EVS_CHECK_AS(0 != VLIBCExec(strNotifier.c_str(), "@administrators", "schedule:task_scheduler",
                                "schedule:notify_user_share_volume_error", NULL),
                 "0 != VLIBCExec(SZCMD_DAR_VORNZELNOTIFY, \"@administrators\", \"schedule:task_scheduler\", "
                 "\"schedule:notify_user_share_volume_error\", NULL)",
                 -1);
    return 0;
}
