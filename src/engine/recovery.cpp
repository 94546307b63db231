// Runs whose launching engine ended before it recorded them (a host killed
// with SIGKILL, a power cut of the host process): the next engine to start
// completes their records and removes what they left in /tmp.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "engine/end_reason.h"
#include "engine/run.h"
#include "engine/run_files.h"
#include "frame/json_get.h"
#include "frame/log.h"
#include "frame/paths.h"
#include "frame/proc_stat.h"
#include "frame/safe_dir.h"
#include "frame/descriptor.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace {

constexpr uint64_t kMinTmpOutputFree = 5242880;  // as the launch asks

bool processExists(int64_t llPid)
{
    return llPid > 0 && llPid <= INT32_MAX && (kill(static_cast<pid_t>(llPid), 0) == 0 || errno == EPERM);
}

// Whether the run's helper may still live: a process holds its pid and is
// not known to be another one. Pids wrap on a busy machine; the start the
// launch recorded (start_ticks) tells a later process at that pid from the
// helper. Without it (a result of an older version) any process counts.
bool helperMayLive(const Json::Value& jOpen, int64_t llPid)
{
    if (!processExists(llPid)) {
        return false;
    }
    const Json::Value& jTicks = evs::memberOf(jOpen, "start_ticks");
    const long long llTicks = evs::processStartTicks(llPid);
    return !jTicks.isIntegral() || llTicks < 0 || llTicks == jTicks.asInt64();
}

// A regular file with one name, of that owner: what a launch made itself.
// The directories are shared: a link, a FIFO, a second name of a file or
// another user's file is nobody's leftover of ours.
bool isOwnedFile(const struct stat& st, uid_t owner)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == owner;
}

// Removes the file only when it is such a file of that owner.
void removeOwnedFile(const std::string& strPath, uid_t owner)
{
    struct stat st;
    if (lstat(strPath.c_str(), &st) == 0 && isOwnedFile(st, owner)) {
        EVS_DIAG("unlink %s", strPath.c_str());
        unlink(strPath.c_str());
    }
}

// The fallback script files of engines that no longer live
// (evornscheduler.script.HOSTPID.N, or HOSTPID.N-LETTERS when that was taken).
void removeDeadEnginesScripts()
{
    const std::string strDir = VORNRootedPath("/tmp");
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strDir.c_str()), closedir);
    if (!dir) {
        return;
    }
    const std::string strPrefix = "evornscheduler.script.";
    while (struct dirent* pEntry = readdir(dir.get())) {
        const std::string strName = pEntry->d_name;
        if (strName.compare(0, strPrefix.size(), strPrefix) != 0) {
            continue;
        }
        char* pEnd = nullptr;
        const long long llHost = strtoll(strName.c_str() + strPrefix.size(), &pEnd, 10);
        if (pEnd == nullptr || *pEnd != '.' || llHost <= 0 || processExists(llHost)) {
            continue;
        }
        removeOwnedFile(strDir + "/" + strName, geteuid());
    }
}

// The files a launch made for the run of that id in one directory: the
// usual name (strPrefix + id) and the fresh ones it settles on when that is
// taken (strPrefix + id + "-" + letters, child.cpp), each only when it is
// the owner's own (isOwnedFile). Anyone may put something at these names;
// what another user put there is passed over, never read, waited for or
// removed. The usual name comes first.
class RunLeftovers {
public:
    struct File {
        std::string strPath;
        struct stat st;
    };

    RunLeftovers(const std::string& strDir, const std::string& strPrefix, const std::string& strPid, uid_t owner)
    {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strDir.c_str()), closedir);
        if (!dir) {
            return;
        }
        const std::string strUsual = strPrefix + strPid;
        const std::string strFresh = strUsual + "-";
        while (struct dirent* pEntry = readdir(dir.get())) {
            const std::string strName = pEntry->d_name;
            const bool blUsual = strName == strUsual;
            if (!blUsual && (strName.size() <= strFresh.size() || strName.compare(0, strFresh.size(), strFresh) != 0)) {
                continue;
            }
            File file;
            if (fstatat(dirfd(dir.get()), strName.c_str(), &file.st, AT_SYMLINK_NOFOLLOW) != 0 ||
                !isOwnedFile(file.st, owner)) {
                EVS_DIAG("passed over %s/%s, it is not a file the launch made", strDir.c_str(), strName.c_str());
                continue;
            }
            file.strPath = strDir + (strDir.back() == '/' ? "" : "/") + strName;
            m_files.insert(blUsual ? m_files.begin() : m_files.end(), std::move(file));
        }
        m_owner = owner;
    }

    const std::vector<File>& files() const { return m_files; }

    // Whether a live engine still answers for the run: it holds a lock on
    // the exit-code file until it has recorded the end (or gives up on it),
    // and a dead engine's lock is gone with it. Neither the clock nor the
    // file's age enters into it.
    bool anyHeld() const
    {
        for (const File& file : m_files) {
            const evs::FileDescriptor fd(
                open(file.strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
            struct stat st;
            if (fd.valid() && fstat(fd.get(), &st) == 0 && st.st_ino == file.st.st_ino &&
                st.st_dev == file.st.st_dev && evs::runExitHeld(fd.get())) {
                return true;
            }
        }
        return false;
    }

    void removeAll() const
    {
        for (const File& file : m_files) {
            removeOwnedFile(file.strPath, m_owner);
        }
    }

private:
    std::vector<File> m_files;
    uid_t m_owner = 0;
};

std::string volumeTmpDir()
{
    VORN_VOLUME volume;
    memset(&volume, 0, sizeof volume);
    void* pReserved = nullptr;
    if (VolumeAvailGet(kMinTmpOutputFree, &volume, &pReserved, 0) < 1) {
        return std::string();
    }
    char szTmpPath[4096];
    memset(szTmpPath, 0, sizeof szTmpPath);
    if (VORNShareTmpPathGet(volume.szPath, szTmpPath, 4095) < 0) {
        return std::string();
    }
    return szTmpPath;
}

// 1 recovered, 0 left alone (its process or its engine may live), -1 failed.
int recoverOne(const Json::Value& jOpen, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb,
               std::string& strVolumeTmp, bool& blVolumeTmpKnown)
{
    const int64_t llPid = evs::int64Of(jOpen, "pid");
    if (llPid <= 0 || helperMayLive(jOpen, llPid)) {
        return 0;
    }
    const std::string strPid = std::to_string(llPid);
    // The exit-code file is the launching engine's (root's), as the run loop
    // takes it (evs::loadExitInfo).
    std::string strExitDir;
    std::string strExitPrefix;
    evs::splitPath(VORNRootedPath(EVS_EXIT_CODE_PREFIX), strExitDir, strExitPrefix);
    const RunLeftovers exitFiles(strExitDir, strExitPrefix, strPid, geteuid());
    if (exitFiles.anyHeld()) {
        return 0;
    }
    // The end as the helper wrote it, when it wrote it (the file's last
    // change), not when this engine came along.
    Json::Value jExit(Json::objectValue);
    int64_t llStopTime = -1;
    for (const RunLeftovers::File& file : exitFiles.files()) {
        if (evs::loadExitInfo(file.strPath, jExit)) {
            llStopTime = static_cast<int64_t>(file.st.st_mtime);
            break;
        }
        // As the launch made it (empty) when the run died with its engine.
        EVS_ERROR("load exit code failed, path=%s", file.strPath.c_str());
    }
    if (llStopTime < 0) {
        EVS_ERROR("task=%s, pid=%s, died with its engine and left no exit information; closed without it",
                  evs::textOf(jOpen, "task_name").c_str(), strPid.c_str());
        llStopTime = static_cast<int64_t>(time(nullptr));
    }

    Json::Value jTask(Json::objectValue);
    jTask["task_name"] = evs::memberOf(jOpen, "task_name");
    Json::Value jResult = jOpen;
    evs::RecordOptions options;
    options.blOnlyIfOpen = true;
    options.blLastOnlyIfLatest = true;
    options.strEndReason = evs::kEndEngineLost;
    bool blRetry = false;
    const int iRet = evs::recordRunEnd(jTask, jResult, jExit, llStopTime, pApi, pApiResult, pDb, &blRetry, options);
    if (iRet < 0) {
        return -1;
    }
    exitFiles.removeAll();
    if (iRet == 0) {
        EVS_ERROR("recorded the end of task=%s, pid=%s, whose engine ended before it did",
                  evs::textOf(jOpen, "task_name").c_str(), strPid.c_str());
        // The temporary output is the owner's: the task tells who that is.
        const Json::Value& jOwner = evs::memberOf(jTask, "owner");
        if (jOwner.isUInt()) {
            if (!blVolumeTmpKnown) {
                strVolumeTmp = volumeTmpDir();
                blVolumeTmpKnown = true;
            }
            if (!strVolumeTmp.empty()) {
                RunLeftovers(strVolumeTmp, "evornscheduler.output.", strPid, jOwner.asUInt()).removeAll();
            }
        }
    }
    return 1;
}

// The run id an exit-code file's name carries (the prefix, then the id
// alone or the id, "-" and letters, as the launch in child.cpp makes
// them); -1 for any other name.
int64_t exitFileRunId(const std::string& strName, const std::string& strPrefix)
{
    if (strName.size() <= strPrefix.size() || strName.compare(0, strPrefix.size(), strPrefix) != 0 ||
        !isdigit(static_cast<unsigned char>(strName[strPrefix.size()]))) {
        return -1;
    }
    char* pEnd = nullptr;
    errno = 0;
    const long long llId = strtoll(strName.c_str() + strPrefix.size(), &pEnd, 10);
    if (errno != 0 || pEnd == nullptr || (*pEnd != '\0' && *pEnd != '-') || llId <= 0 || llId > INT32_MAX) {
        return -1;
    }
    return llId;
}

// Whether a result still open names that run id (read now, not from the
// list recovery began with: a launch may have committed since).
bool openResultNames(VornJsonDbApi* pApiResult, int64_t llPid)
{
    Json::Value jFilter(Json::objectValue);
    jFilter["pid"] = Json::Int64(llPid);
    jFilter[VORN_SQL_WHERE_FILTER] = "stop_time IS NULL";
    Json::Value jFound;
    // A failed read counts as one: the file is then left alone.
    return pApiResult->recGetOne(jFilter, jFound) != 0;
}

// Exit-code files of launches whose records were never committed (the
// engine died in its launch step after the fork, and its helper ended
// without running anything): no result names them, so nothing above finds
// them. Removed only at the names launches make, only when the file is this
// user's own (isOwnedFile: what another user planted is passed over), its
// helper is gone, no live engine holds its lock and no open result names
// its run.
void removeUnrecordedExitFiles(VornJsonDbApi* pApiResult)
{
    std::string strDir;
    std::string strPrefix;
    evs::splitPath(VORNRootedPath(EVS_EXIT_CODE_PREFIX), strDir, strPrefix);
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(strDir.c_str()), closedir);
    if (!dir) {
        return;
    }
    while (struct dirent* pEntry = readdir(dir.get())) {
        const std::string strName = pEntry->d_name;
        const int64_t llPid = exitFileRunId(strName, strPrefix);
        struct stat st;
        if (llPid < 0 || fstatat(dirfd(dir.get()), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !isOwnedFile(st, geteuid()) || processExists(llPid)) {
            continue;
        }
        const std::string strPath = strDir + (strDir.back() == '/' ? "" : "/") + strName;
        const evs::FileDescriptor fd(open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        struct stat stOpen;
        if (!fd.valid() || fstat(fd.get(), &stOpen) != 0 || stOpen.st_ino != st.st_ino || stOpen.st_dev != st.st_dev ||
            evs::runExitHeld(fd.get()) || openResultNames(pApiResult, llPid)) {
            continue;
        }
        EVS_DIAG("removed %s, left by a launch that was never recorded", strPath.c_str());
        removeOwnedFile(strPath, geteuid());
    }
}

}  // namespace

namespace evs {

void recoverOrphanedRuns(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb)
{
    if (pApi == nullptr || pApiResult == nullptr || pDb == nullptr) {
        return;
    }
    try {
        Json::Value jFilter(Json::objectValue);
        jFilter[VORN_SQL_WHERE_FILTER] = "stop_time IS NULL";
        Json::Value jOpen;
        if (EVS_FAILED_AS(0 > pApiResult->recList(jFilter, jOpen), "0 > pApiResult->recList(jFilter, jOpen)") ||
            !jOpen.isArray()) {
            return;
        }
        std::string strVolumeTmp;
        bool blVolumeTmpKnown = false;
        int iRecovered = 0;
        for (const Json::Value& jResult : jOpen) {
            if (recoverOne(jResult, pApi, pApiResult, pDb, strVolumeTmp, blVolumeTmpKnown) > 0) {
                ++iRecovered;
            }
        }
        if (iRecovered > 0) {
            removeDeadEnginesScripts();
        }
        removeUnrecordedExitFiles(pApiResult);
    } catch (const std::exception& e) {
        EVS_ERROR("recovering unrecorded runs failed: %s", e.what());
    } catch (...) {
        EVS_ERROR("recovering unrecorded runs failed");
    }
}

}  // namespace evs
