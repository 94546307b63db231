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

#include "engine/call_report.h"
#include "engine/run_dir.h"
#include "engine/run_files.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/descriptor.h"
#include "internal.h"
#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

// Counts the fallback script names this process handed out, so that two
// runs launched by one process never share a script file.
unsigned long nextScriptSerial()
{
    static unsigned long ulSerial = 0;
    return ++ulSerial;
}

// The share lookup failed: the line, and the administrators' notification
// for a volume that cannot be used.
void reportShareFailure(const evs::RunDirBase& base)
{
    EVS_ERROR("VORNSharePathGet failed, share=%s", base.strShare.c_str());
    if (base.iShareErrno == VORN_ERR_VOLUME_NOT_USABLE) {
        errorNotify();
    }
}

// Runs of one task that a second can hold (START, START.1, ...).
constexpr unsigned kRunDirTries = 100000;

}  // namespace

int evs::locateRunDirectory(Json::Value& jConfig, const std::string& strTaskName, const std::string& strRunName,
                            bool blMake, long long llRunOwner, RunPlace& place)
{
    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    EVS_CHECK(strTaskName.empty(), -1);

    evs::RunDirBase base;
    const evs::RunDirRule rule = evs::composeRunDirBase(jConfig, base);
    if (rule == evs::RunDirRule::NotKept) {
        EVS_DIAG(jConfig.isMember("output_path") ? "not enable output" : "not set output path");
        return 1;
    }
    EVS_CHECK_AS(rule == evs::RunDirRule::BadSettings, "!jConfig[\"output_path\"].isString()", -1);
    if (rule == evs::RunDirRule::NoShare) {
        if (base.strOutputPath.empty()) {
            EVS_FAILED_AS(true, "strShare.empty()");
        } else {
            reportShareFailure(base);
        }
        EVS_CHECK_AS(true, "0 > sharePath2VolumePath(strSharePathBase, strOutBase)", -1);
    }
    if (!evs::isRunDirTaskName(strTaskName)) {
        EVS_ERROR("task name cannot name a directory, task=%s", strTaskName.c_str());
        return -1;
    }
    if (rule == evs::RunDirRule::LeavesShare) {
        EVS_ERROR("output path leaves the share, output_path=%s", base.strOutputPath.c_str());
        return -1;
    }
    // The name comes from a result record: only a name the launch gives is walked to.
    if (!evs::isRunDirName(strRunName)) {
        EVS_ERROR("not a run directory's name, task=%s, run_dir=%s", strTaskName.c_str(), strRunName.c_str());
        return -1;
    }

    evs::WalkRule walk;
    walk.blCreate = blMake;
    walk.llLastOwner = blMake ? -1 : llRunOwner;
    std::vector<std::string> vecNames = evs::runDirNames(base, strTaskName, strRunName);
    if (blMake) {
        vecNames.pop_back();  // the run directory itself is made new, below
    }
    std::string strError;
    const int iWalk = evs::walkDirectories(base.strShareDir, vecNames, walk, place.dir, strError);
    if (iWalk == 1) {
        return 2;
    }
    std::string strMade = strRunName;
    if (iWalk == 0 && blMake) {
        evs::FileDescriptor taskDir(place.dir.release());
        // Left without a held directory when it fails.
        evs::makeNewDirectoryAt(
            taskDir.get(), base.strBase + "/" + strTaskName,
            [&](unsigned uTry) { return uTry == 0 ? strRunName : evs::nextRunDirName(strRunName, uTry); },
            kRunDirTries, place.dir, strMade, strError);
    }
    const std::string strRunDir = evs::runDirPath(base, strTaskName, strMade);
    if (iWalk < 0 || !place.dir.valid()) {
        EVS_ERROR("%s (for the run directory %s)", strError.c_str(), strRunDir.c_str());
        evs::noteLaunchFailure(strError + " (for the run directory " + strRunDir + ")");
        if (blMake) {
            EVS_FAILED_AS(true, "0 > VORNFSMkdirP(strOutBase.c_str(), NULL, TRUE, UID_ERR, GID_ERR, 0777)");
        }
        return -1;
    }
    place.strDir = strRunDir;
    place.strName = strMade;
    return 0;
}

int evs::locateRunFiles(Json::Value& jConfig, const std::string& strTaskName, int iStartTime, RunPlace* pPlace,
                        std::string* pstrOutPath, std::string* pstrScriptPath)
{
    RunPlace place;
    const int iWhere = locateRunDirectory(jConfig, strTaskName, std::to_string(iStartTime), true, -1, place);
    if (iWhere < 0) {
        return -1;
    }
    if (iWhere == 1) {
        if (pstrScriptPath != nullptr) {
            *pstrScriptPath = VORNRootedPath(EVS_SCRIPT_FALLBACK_PREFIX) + std::to_string(getpid()) +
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
    evs::RunDirBase base;
    if (evs::composeShareBase(strShare, base) == evs::RunDirRule::NoShare) {
        reportShareFailure(base);
        return -1;
    }
    strOut = base.strBase;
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
