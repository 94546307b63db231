// Retention: which results go, and the safe removal of their run
// directories. The directories lie on a share other users can write, so
// every step below the share is opened with O_NOFOLLOW and each removal is
// made relative to a held directory descriptor.
#include "engine/retention.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>

#include "engine/run_dir.h"
#include "frame/descriptor.h"
#include "frame/sqlite_holders.h"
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

namespace {

int64_t microsecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

// Deletes the batch's records in one write transaction (within a caller's
// when it holds one); those that cannot be deleted leave the batch with a problem
// line. llHeldUs: how long it held the write lock (from its begin to its
// commit). False when the transaction could not begin (the lock held
// elsewhere past the store's wait, say): each delete on its own would wait
// that long again, outside any transaction.
bool deleteBatch(VornJsonDbApi* pApiResult, sqlite3* pDb, std::vector<PrunedResult>& vecBatch, PruneReport& report,
                 int64_t& llHeldUs)
{
    WriteTransaction unit(pDb);
    const auto held = std::chrono::steady_clock::now();
    if (!unit.ok()) {
        report.vecProblems.push_back("cannot begin the removal of " + std::to_string(vecBatch.size()) +
                                     " results: " + unit.failure());
        vecBatch.clear();
        llHeldUs = microsecondsSince(held);
        return false;
    }
    std::vector<PrunedResult> vecDeleted;
    for (const PrunedResult& pruned : vecBatch) {
        Json::Value jDelete(Json::objectValue);
        jDelete["result_id"] = Json::Int64(pruned.llResultId);
        if (pApiResult->recDelete(jDelete, false) < 0) {
            report.vecProblems.push_back("cannot delete result_id=" + std::to_string(pruned.llResultId) +
                                         " of task=" + pruned.strTaskName);
            continue;
        }
        vecDeleted.push_back(pruned);
    }
    if (!unit.commit()) {
        report.vecProblems.push_back("cannot commit the removal of " + std::to_string(vecDeleted.size()) +
                                     " results");
        vecDeleted.clear();
    }
    vecBatch.swap(vecDeleted);
    llHeldUs = microsecondsSince(held);
    return true;
}

// What one write transaction of the prune aims to hold the write lock for.
// A recording that finds the lock taken sleeps and tries again, at most
// 25 ms apart during its first 128 ms (SQLite's busy handler), so it waits
// about one hold and one sleep. Fixed sizes held it for a few milliseconds
// (256 results) up to tens (a 1 MiB reclaim step on a busy disk).
constexpr int64_t kHoldTargetUs = 20000;
// Results per batch: the first, and the bounds its size follows the holds
// within (the records of a batch are held at once as JSON).
constexpr size_t kFirstBatch = 256;
constexpr size_t kMinBatch = 32;
constexpr size_t kMaxBatch = 4096;
// Pages given back to the file system per step of the reclaim (4 KiB
// pages): the first step's, and the bounds; a step moves pages and
// rewrites what points at them, so it costs more per page than a batch.
constexpr size_t kFirstVacuumPages = 64;
constexpr size_t kMinVacuumPages = 16;
constexpr size_t kMaxVacuumPages = 384;

// How long the write lock stays free after each of the prune's write
// transactions before the next begins: taken back at once, the lock was
// free between two batches for too short a time for a waiting recording,
// which then waited through many batches (735 ms over a 900,000-result
// prune).
constexpr int64_t kLockFreeMs = 30;

// The size of the next batch or step from how long the last one of `nNow`
// held the lock: towards the target, at most doubled or halved at once.
size_t paced(size_t nNow, int64_t llHeldUs, size_t nMin, size_t nMax)
{
    const int64_t llHeld = std::max<int64_t>(llHeldUs, 1);
    const size_t nAim = static_cast<size_t>(static_cast<double>(nNow) * kHoldTargetUs / static_cast<double>(llHeld));
    return std::max(nMin, std::min(nMax, std::min(std::max(nAim, nNow / 2), nNow * 2)));
}

// The pages of the write-ahead log from which the prune checkpoints it
// after a write. SQLite's automatic checkpoint waits for 1,000, and is run
// by whichever commit reaches them: during a long prune mostly a
// recording's, which then copied the prune's pages back (up to 41-63 ms
// within one recording); a prune of a result or two writes fewer.
constexpr int kCheckpointPages = 128;

// Paces the prune's write transactions when they are its own: keeps the
// pause after each (what the prune does outside the lock meanwhile counts
// towards it), and checkpoints the write-ahead log once it holds
// kCheckpointPages, after the commit and outside the lock (passive: it
// neither waits for nor blocks a writer), in place of the automatic
// checkpoints, which come back at its end. A connection whose automatic
// checkpoints are off gets none.
class LockPacer {
public:
    LockPacer(sqlite3* pDb, PruneReport& report) : m_pDb(pDb), m_report(report)
    {
        m_blOwn = sqlite3_get_autocommit(pDb) != 0;
        if (!m_blOwn) {
            return;
        }
        sqlite3_stmt* pRaw = nullptr;
        if (sqlite3_prepare_v2(pDb, "PRAGMA wal_autocheckpoint;", -1, &pRaw, nullptr) == SQLITE_OK &&
            sqlite3_step(pRaw) == SQLITE_ROW) {
            m_iAutoCheckpoint = sqlite3_column_int(pRaw, 0);
        }
        sqlite3_finalize(pRaw);
        sqlite3_wal_hook(pDb, &LockPacer::noteLogSize, this);  // in place of the automatic checkpoints
    }
    ~LockPacer()
    {
        if (m_blOwn) {
            sqlite3_wal_autocheckpoint(m_pDb, m_iAutoCheckpoint);
        }
    }
    LockPacer(const LockPacer&) = delete;
    LockPacer& operator=(const LockPacer&) = delete;

    bool own() const { return m_blOwn; }
    void beforeWrite()
    {
        if (!m_blOwn || !m_blWritten) {
            return;
        }
        const auto left = m_freedAt + std::chrono::milliseconds(kLockFreeMs) - std::chrono::steady_clock::now();
        if (left.count() > 0) {
            const int64_t llNs = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            const struct timespec ts = {static_cast<time_t>(llNs / 1000000000), static_cast<long>(llNs % 1000000000)};
            nanosleep(&ts, nullptr);
        }
    }
    void afterWrite()
    {
        m_freedAt = std::chrono::steady_clock::now();
        m_blWritten = true;
        if (!m_blOwn || m_iAutoCheckpoint <= 0 || m_iLogFrames < std::min(kCheckpointPages, m_iAutoCheckpoint)) {
            return;
        }
        sqlite3_wal_checkpoint_v2(m_pDb, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        m_iLogFrames = 0;
        m_report.checkpoints.add(microsecondsSince(m_freedAt));
    }

private:
    // Called by each commit with the pages the log holds.
    static int noteLogSize(void* pPacer, sqlite3*, const char*, int iFrames)
    {
        static_cast<LockPacer*>(pPacer)->m_iLogFrames = iFrames;
        return SQLITE_OK;
    }

    sqlite3* m_pDb;
    PruneReport& m_report;
    bool m_blOwn = false;
    int m_iAutoCheckpoint = 1000;  // SQLite's default
    int m_iLogFrames = 0;
    std::chrono::steady_clock::time_point m_freedAt;
    bool m_blWritten = false;
};

// The ids of the completed results beyond either bound, oldest first: per
// task the newest llKeepResults are kept, and those started since
// llOldest. Only ids are held, whatever the history's size.
bool victimIds(sqlite3* pDb, const std::string& strTask, const PruneBounds& bounds, int64_t llOldest,
               std::vector<int64_t>& vecIds)
{
    const std::string strSql =
        std::string("SELECT result_id FROM (SELECT result_id, start_time, row_number() OVER"
                    " (PARTITION BY task_name ORDER BY result_id DESC) AS rank FROM task_result"
                    " WHERE stop_time IS NOT NULL AND typeof(task_name) = 'text'") +
        (strTask.empty() ? "" : " AND task_name = ?1") +
        ") WHERE (?2 > 0 AND rank > ?2) OR (CASE WHEN typeof(start_time) = 'integer' THEN start_time ELSE 0 END)"
        " < ?3 ORDER BY result_id";
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    const Statement stmt(pRaw);
    sqlite3_bind_text(pRaw, 1, strTask.data(), static_cast<int>(strTask.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(pRaw, 2, bounds.llKeepResults);
    sqlite3_bind_int64(pRaw, 3, llOldest);
    int iStep;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        vecIds.push_back(sqlite3_column_int64(pRaw, 0));
    }
    return iStep == SQLITE_DONE;
}

// The whole records of these results, in result_id order.
bool recordsOf(VornJsonDbApi* pApiResult, const int64_t* pIds, size_t nIds, Json::Value& jRecords)
{
    // The condition holds only ids read from the table, never outside text.
    std::string strWhere = "stop_time IS NOT NULL AND result_id IN (";
    for (size_t i = 0; i < nIds; ++i) {
        strWhere += (i == 0 ? "" : ",") + std::to_string(pIds[i]);
    }
    strWhere += ")";
    Json::Value jFilter(Json::objectValue);
    jFilter[VORN_SQL_WHERE_FILTER] = strWhere;
    return pApiResult->recList(jFilter, jRecords) >= 0 && jRecords.isArray();
}

// The database's free pages, in a statement that ends before it answers;
// -1 when they cannot be read.
int64_t freePages(sqlite3* pDb)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, "PRAGMA freelist_count;", -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return -1;
    }
    const Statement stmt(pRaw);
    return sqlite3_step(pRaw) == SQLITE_ROW ? sqlite3_column_int64(pRaw, 0) : -1;
}

bool incrementalVacuum(sqlite3* pDb)
{
    sqlite3_stmt* pMode = nullptr;
    const bool blIncremental = sqlite3_prepare_v2(pDb, "PRAGMA auto_vacuum;", -1, &pMode, nullptr) == SQLITE_OK &&
                               sqlite3_step(pMode) == SQLITE_ROW && sqlite3_column_int(pMode, 0) == 2;
    sqlite3_finalize(pMode);
    return blIncremental;
}

// One step of the reclaim: up to nPages free pages given back, in a write
// transaction of its own; false when none was left (or the step failed).
bool reclaimStep(sqlite3* pDb, size_t nPages, int64_t& llHeldUs)
{
    WriteTransaction unit(pDb);
    const auto held = std::chrono::steady_clock::now();
    if (!unit.ok() || freePages(pDb) <= 0) {
        return false;
    }
    const std::string strStep = "PRAGMA incremental_vacuum(" + std::to_string(nPages) + ");";
    const bool blDone = execStatement(pDb, strStep.c_str()) && unit.commit();
    llHeldUs = microsecondsSince(held);
    return blDone;
}

// Gives the pages the deleted results freed back to the file system, a
// step at a time (a database made before incremental vacuum keeps them for
// later results). Not inside a caller's transaction: its lock is its own.
void reclaimFreedPages(sqlite3* pDb, LockPacer& pacer, PruneReport& report)
{
    if (!pacer.own() || !incrementalVacuum(pDb)) {
        return;
    }
    size_t nPages = kFirstVacuumPages;
    // The count is read first on its own (the read ends before the step's
    // transaction), so that a prune that freed no page does not pause.
    while (freePages(pDb) > 0) {
        pacer.beforeWrite();
        int64_t llHeldUs = 0;
        const bool blStepped = reclaimStep(pDb, nPages, llHeldUs);
        pacer.afterWrite();
        if (!blStepped) {
            return;
        }
        report.reclaimHolds.add(llHeldUs);
        nPages = paced(nPages, llHeldUs, kMinVacuumPages, kMaxVacuumPages);
    }
}

// The earliest start a result may have to stay by the age bound. An age
// reaching past the representable times (as written for "for ever") keeps
// everything; computed plainly it would wrap round and remove every result.
int64_t oldestKeptStart(int64_t llKeepDays, int64_t llNow)
{
    int64_t llSpan = 0;
    int64_t llOldest = 0;
    if (llKeepDays <= 0 || __builtin_mul_overflow(llKeepDays, int64_t{86400}, &llSpan) ||
        __builtin_sub_overflow(llNow, llSpan, &llOldest)) {
        return INT64_MIN;
    }
    return llOldest;
}

}  // namespace

void StepTimes::add(int64_t llUs)
{
    ++nCount;
    llTotalUs += llUs;
    llLongestUs = std::max(llLongestUs, llUs);
}

int pruneResults(VornJsonDbApi* pApiResult, sqlite3* pDb, const Json::Value& jConfig, const std::string& strTask,
                 const PruneBounds& bounds, int64_t llNow, bool blDryRun, PruneReport& report)
{
    if (pApiResult == nullptr || pDb == nullptr) {
        report.vecProblems.push_back("no result store");
        return -1;
    }
    if (bounds.llKeepResults <= 0 && bounds.llKeepDays <= 0) {
        return 0;
    }
    const int64_t llOldest = oldestKeptStart(bounds.llKeepDays, llNow);
    std::vector<int64_t> vecIds;
    if (!victimIds(pDb, strTask, bounds, llOldest, vecIds)) {
        report.vecProblems.push_back("cannot list the results" + (strTask.empty() ? "" : " of task=" + strTask));
        return -1;
    }

    RunDirBase base;
    const bool blHasDirs = composeRunDirBase(jConfig, base) == RunDirRule::OnShare;
    int iCount = 0;
    LockPacer pacer(pDb, report);
    size_t nBatch = kFirstBatch;
    for (size_t iFirst = 0, nThis = 0; iFirst < vecIds.size(); iFirst += nThis) {
        Json::Value jResults;
        nThis = std::min(nBatch, vecIds.size() - iFirst);
        if (!recordsOf(pApiResult, vecIds.data() + iFirst, nThis, jResults)) {
            report.vecProblems.push_back("cannot read the results to remove");
            return iCount;
        }
        // The run directories go first, outside the lock; then the batch's
        // records in one write transaction.
        std::vector<PrunedResult> vecBatch;
        for (const Json::Value& jResult : jResults) {
            PrunedResult pruned;
            pruned.llResultId = int64Of(jResult, "result_id");
            pruned.strTaskName = memberOf(jResult, "task_name").asString();
            pruned.llStartTime = int64Of(jResult, "start_time");
            const std::string strRun = runDirNameOf(jResult);
            std::string strPath = blHasDirs ? runDirPath(base, pruned.strTaskName, strRun) : std::string();
            if (!strPath.empty()) {
                strPath.pop_back();  // shown without its closing "/"
            }
            if (blDryRun) {
                struct stat st;
                if (blHasDirs && lstat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                    pruned.strRunDir = strPath;
                }
                vecBatch.push_back(pruned);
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
            vecBatch.push_back(pruned);
        }
        if (!blDryRun) {
            pacer.beforeWrite();
            int64_t llHeldUs = 0;
            const bool blGoOn = deleteBatch(pApiResult, pDb, vecBatch, report, llHeldUs);
            pacer.afterWrite();
            if (!blGoOn) {
                break;  // the next prune takes up the rest
            }
            if (pacer.own()) {
                // Within a caller's transaction the lock is held throughout:
                // the batches keep their first size.
                report.batchHolds.add(llHeldUs);
                nBatch = paced(nBatch, llHeldUs, kMinBatch, kMaxBatch);
            }
        }
        iCount += static_cast<int>(vecBatch.size());
        report.vecPruned.insert(report.vecPruned.end(), vecBatch.begin(), vecBatch.end());
    }
    if (!blDryRun && iCount > 0) {
        reclaimFreedPages(pDb, pacer, report);
    }
    return iCount;
}

}  // namespace evs
