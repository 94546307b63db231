// Where a run's script and output lie: a per-run directory on the configured
// share, or the fallback location in /tmp.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

}  // namespace

int getOutputPath(Json::Value& jConfig, std::string strTaskName, int iStartTime, std::string* pstrOutPath,
                  std::string* pstrScriptPath)
{
    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(strTaskName.empty(), -1);

    bool blFallback = false;
    if (!jConfig.isMember("output_path")) {
        EVS_DIAG("not set output path");
        blFallback = true;
    } else if (jConfig.isMember("enable_output") && jConfig["enable_output"].isConvertibleTo(Json::booleanValue) &&
               !jConfig["enable_output"].asBool()) {
        EVS_DIAG("not enable output");
        blFallback = true;
    }
    if (blFallback) {
        if (pstrScriptPath != nullptr) {
            *pstrScriptPath = VORNRootedPath(EVS_SCRIPT_FALLBACK_PREFIX) + myto_string(static_cast<int>(getpid())) +
                              "." + std::to_string(nextScriptSerial());
            EVS_DIAG("script path=%s", pstrScriptPath->c_str());
        }
        return 1;
    }

    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(!jConfig.isMember("output_path"), -1);
    EVS_CHECK(!jConfig["output_path"].isString(), -1);
    std::string strSharePathBase = jConfig["output_path"].asString();
    std::string strOutBase;
    EVS_CHECK(0 > sharePath2VolumePath(strSharePathBase, strOutBase), -1);
    EVS_CHECK(strOutBase.empty(), -1);

    if (!isUsableDirName(strTaskName)) {
        EVS_ERROR("task name cannot name a directory, task=%s", strTaskName.c_str());
        return -1;
    }
    strOutBase += "/" + strTaskName + "/" + myto_string(iStartTime) + "/";
    // Root's and writable by nobody else, so that no other user can swap a
    // script or a directory between its making and its use; the launch gives
    // the run directory itself to the task's owner.
    EVS_CHECK_AS(0 > VORNFSMkdirP(strOutBase.c_str(), NULL, TRUE, UID_ERR, GID_ERR, 0755),
                 "0 > VORNFSMkdirP(strOutBase.c_str(), NULL, TRUE, UID_ERR, GID_ERR, 0777)", -1);

    if (pstrOutPath != nullptr) {
        *pstrOutPath = strOutBase + "output.log";
        EVS_DIAG("output path=%s", pstrOutPath->c_str());
    }
    if (pstrScriptPath != nullptr) {
        *pstrScriptPath = strOutBase + "script.log";
        EVS_DIAG("script path=%s", pstrScriptPath->c_str());
    }
    return 0;
}

int evs::op::sharePath2VolumePath(std::string& strShare, std::string& strOut)
{
    EVS_CHECK(strShare.empty(), -1);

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

    std::string strPath = szSharePath;
    if (szInner != nullptr) {
        strPath += "/";
        strPath += szInner;
    }
    if (strPath.size() > kPathBuf - 1) {
        strPath.resize(kPathBuf - 1);
    }
    strOut = strPath;
    return 0;
}

int evs::op::errorNotify()
{
    std::string strNotifier = VORNRootedPath(SZCMD_DAR_VORNZELNOTIFY);
    EVS_CHECK_AS(0 != VLIBCExec(strNotifier.c_str(), "@administrators", "schedule:task_scheduler",
                                "schedule:notify_user_share_volume_error", NULL),
                 "0 != VLIBCExec(SZCMD_DAR_VORNZELNOTIFY, \"@administrators\", \"schedule:task_scheduler\", "
                 "\"schedule:notify_user_share_volume_error\", NULL)",
                 -1);
    return 0;
}
