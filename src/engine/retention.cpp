// Retention: which results go, and the safe removal of their run
// directories. The directories lie on a share other users can write, so
// every step below the share is opened with O_NOFOLLOW and each removal is
// made relative to a held directory descriptor.
#include "engine/retention.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "engine/run_dir.h"
#include "frame/safe_dir.h"
#include "vorn/vornsys.h"

namespace evs {
namespace {

const Json::Value& memberOf(const Json::Value& jDoc, const char* szKey)
{
    static const Json::Value jNull;
    if (!jDoc.isObject()) {
        return jNull;
    }
    const Json::Value* pFound = jDoc.find(szKey, szKey + strlen(szKey));
    return pFound != nullptr ? *pFound : jNull;
}

int64_t int64Of(const Json::Value& jDoc, const char* szKey)
{
    const Json::Value& jValue = memberOf(jDoc, szKey);
    return jValue.isIntegral() && jValue.isInt64() ? static_cast<int64_t>(jValue.asInt64()) : 0;
}

enum class Removal { Removed, Absent, Refused };

// Removes TASK/RUN (runDirNameOf the result) below the share and output_path, whole. Every directory
// on the way is opened by the safe walk (no link followed, each root's and
// writable by nobody else, so the run directory in it was made by the
// library); the run directory is then removed relative to its held parent,
// its entries as entries (a link in it goes, what it points to stays).
Removal removeRunDirectory(const RunDirBase& base, const std::string& strTask, const std::string& strRun,
                           std::string& strWhy)
{
    if (!isRunDirTaskName(strTask)) {
        strWhy = "the task name is no plain directory name";
        return Removal::Refused;
    }
    if (!isRunDirName(strRun)) {
        strWhy = "the result's run_dir is no run directory's name";
        return Removal::Refused;
    }
    std::vector<std::string> vecNames = runDirNames(base, strTask, strRun);
    vecNames.pop_back();  // walked to the task's directory; the run directory is removed in it
    FileDescriptor dir;
    WalkRule rule;
    const int iWalk = walkDirectories(base.strShareDir, vecNames, rule, dir, strWhy);
    if (iWalk == 1) {
        return Removal::Absent;
    }
    if (iWalk != 0) {
        return Removal::Refused;
    }
    struct stat st;
    if (fstatat(dir.get(), strRun.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) {
            return Removal::Absent;
        }
        strWhy = "cannot look at the run directory (" + std::string(strerror(errno)) + ")";
        return Removal::Refused;
    }
    if (!S_ISDIR(st.st_mode)) {
        strWhy = "not a directory";
        return Removal::Refused;
    }
    if (removeTreeAt(dir.get(), strRun) != 0) {
        strWhy = "could not remove all of the run directory";
        return Removal::Refused;
    }
    return Removal::Removed;
}

}  // namespace

int pruneResults(VornJsonDbApi* pApiResult, const Json::Value& jConfig, const std::string& strTask,
                 const PruneBounds& bounds, int64_t llNow, bool blDryRun, PruneReport& report)
{
    if (pApiResult == nullptr) {
        report.vecProblems.push_back("no result store");
        return -1;
    }
    if (bounds.llKeepResults <= 0 && bounds.llKeepDays <= 0) {
        return 0;
    }
    char* szWhere = strTask.empty() ? sqlite3_mprintf("stop_time IS NOT NULL")
                                    : sqlite3_mprintf("stop_time IS NOT NULL AND task_name = %Q", strTask.c_str());
    if (szWhere == nullptr) {
        report.vecProblems.push_back("out of memory");
        return -1;
    }
    Json::Value jFilter(Json::objectValue);
    jFilter[VORN_SQL_WHERE_FILTER] = szWhere;
    sqlite3_free(szWhere);
    Json::Value jResults;
    if (pApiResult->recList(jFilter, jResults) < 0 || !jResults.isArray()) {
        report.vecProblems.push_back("cannot list the results" + (strTask.empty() ? "" : " of task=" + strTask));
        return -1;
    }

    // Per task, newest first: the store answers in result_id order.
    std::map<std::string, std::vector<Json::ArrayIndex>> byTask;
    for (Json::ArrayIndex i = 0; i < jResults.size(); ++i) {
        const Json::Value& jName = memberOf(jResults[i], "task_name");
        if (jName.isString() && memberOf(jResults[i], "result_id").isIntegral()) {
            byTask[jName.asString()].push_back(i);
        }
    }
    const int64_t llOldest = bounds.llKeepDays > 0 ? llNow - bounds.llKeepDays * 86400 : INT64_MIN;
    std::vector<Json::ArrayIndex> vecVictims;
    for (const auto& entry : byTask) {
        const std::vector<Json::ArrayIndex>& vecRuns = entry.second;
        int64_t llRank = 0;
        for (auto it = vecRuns.rbegin(); it != vecRuns.rend(); ++it, ++llRank) {
            const bool blBeyondCount = bounds.llKeepResults > 0 && llRank >= bounds.llKeepResults;
            const bool blTooOld = int64Of(jResults[*it], "start_time") < llOldest;
            if (blBeyondCount || blTooOld) {
                vecVictims.push_back(*it);
            }
        }
    }
    std::sort(vecVictims.begin(), vecVictims.end());

    RunDirBase base;
    const bool blHasDirs = composeRunDirBase(jConfig, base) == RunDirRule::OnShare;
    int iCount = 0;
    for (Json::ArrayIndex i : vecVictims) {
        PrunedResult pruned;
        pruned.llResultId = int64Of(jResults[i], "result_id");
        pruned.strTaskName = memberOf(jResults[i], "task_name").asString();
        pruned.llStartTime = int64Of(jResults[i], "start_time");
        const std::string strRun = runDirNameOf(jResults[i]);
        std::string strPath = blHasDirs ? runDirPath(base, pruned.strTaskName, strRun) : std::string();
        if (!strPath.empty()) {
            strPath.pop_back();  // shown without its closing "/"
        }
        if (blDryRun) {
            struct stat st;
            if (blHasDirs && lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                pruned.strRunDir = strPath;
            }
            report.vecPruned.push_back(pruned);
            ++iCount;
            continue;
        }
        if (blHasDirs) {
            std::string strWhy;
            const Removal removal = removeRunDirectory(base, pruned.strTaskName, strRun, strWhy);
            if (removal == Removal::Refused) {
                report.vecProblems.push_back("result_id=" + std::to_string(pruned.llResultId) + " of task=" +
                                             pruned.strTaskName + " kept: " + strPath + ": " + strWhy);
                continue;
            }
            if (removal == Removal::Removed) {
                pruned.strRunDir = strPath;
            }
        }
        Json::Value jDelete(Json::objectValue);
        jDelete["result_id"] = Json::Int64(pruned.llResultId);
        if (pApiResult->recDelete(jDelete, false) < 0) {
            report.vecProblems.push_back("cannot delete result_id=" + std::to_string(pruned.llResultId) +
                                         " of task=" + pruned.strTaskName);
            continue;
        }
        report.vecPruned.push_back(pruned);
        ++iCount;
    }
    return iCount;
}

}  // namespace evs
