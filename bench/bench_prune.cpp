// bench_prune ROOT KEEP: prunes the results of the store under the sandbox
// root ROOT (filled by bench/prune_timing.js) to the newest KEEP per task
// while a recorder process writes one result after another, as runs record
// their ends, on a connection set up as the store's. Prints how long the
// prune held the write lock (per batch, per reclaim step) and how long its
// checkpoints took, and for the recorder each recording's wait for the lock,
// its commit, and the checkpoints its own commits ran: the causes of a
// recording's wait, measured apart.
#include <evornscheduler.h>

#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/retention.h"

bool blDebugOutput = false;
bool blLogToStdout = false;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string databasePath(const char* szRoot)
{
    return std::string(szRoot) + "/usr/vorn/etc/evornscheduler/evornscheduler.db";
}

// One recording: its wait for the write lock (BEGIN IMMEDIATE), then its
// insert and commit, of which the checkpoint its commit ran (when the log
// had grown past SQLite's 1,000 pages).
struct Recording {
    double dWait = 0, dCommit = 0, dCheckpoint = 0;
    double total() const { return dWait + dCommit; }
};

// The time the automatic checkpoints of the recorder's commits took since
// its last recording.
double g_dCheckpoint = 0;

// SQLite's automatic checkpoint, timed.
int timedAutoCheckpoint(void*, sqlite3* pDb, const char* szDb, int nFrames)
{
    if (nFrames >= 1000) {
        const auto t0 = Clock::now();
        sqlite3_wal_checkpoint_v2(pDb, szDb, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
        g_dCheckpoint += msSince(t0);
    }
    return SQLITE_OK;
}

bool exec(sqlite3* pDb, const char* szSql)
{
    return sqlite3_exec(pDb, szSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// The recorder: records until its stop pipe closes, a few milliseconds
// apart; says "ready" after its first recording, and writes its
// recordings to pipe out at the end.
int recorder(const std::string& strDb, int fdStop, int fdOut)
{
    sqlite3* pDb = nullptr;
    if (sqlite3_open(strDb.c_str(), &pDb) != SQLITE_OK) {
        return 1;
    }
    sqlite3_busy_timeout(pDb, 15000);  // as the store's connection
    exec(pDb, "PRAGMA synchronous = FULL;");
    sqlite3_wal_hook(pDb, timedAutoCheckpoint, nullptr);
    std::vector<Recording> vecRec;
    for (int i = 0;; ++i) {
        Recording rec;
        g_dCheckpoint = 0;
        const auto t0 = Clock::now();
        if (!exec(pDb, "BEGIN IMMEDIATE;")) {
            fprintf(stderr, "recorder: %s\n", sqlite3_errmsg(pDb));
            return 1;
        }
        rec.dWait = msSince(t0);
        const auto t1 = Clock::now();
        const std::string strInsert =
            "INSERT INTO task_result (task_name, start_time, stop_time, exit_info, pid) VALUES ('recorder', " +
            std::to_string(2000000000 + i) + ", " + std::to_string(2000000000 + i) +
            ", '{\"exit_code\":0,\"exit_type\":\"normal\"}', 1);";
        if (!exec(pDb, strInsert.c_str()) || !exec(pDb, "COMMIT;")) {
            fprintf(stderr, "recorder: %s\n", sqlite3_errmsg(pDb));
            return 1;
        }
        rec.dCommit = msSince(t1);
        rec.dCheckpoint = g_dCheckpoint;
        vecRec.push_back(rec);
        if (i == 0 && write(fdOut, "r", 1) != 1) {
            return 1;
        }
        struct pollfd pfd = {fdStop, POLLIN, 0};
        if (poll(&pfd, 1, 5) != 0) {
            break;  // the stop pipe closed
        }
    }
    sqlite3_close(pDb);
    const char* p = reinterpret_cast<const char*>(vecRec.data());
    size_t cb = vecRec.size() * sizeof(Recording);
    while (cb > 0) {
        const ssize_t n = write(fdOut, p, cb);
        if (n <= 0) {
            return 1;
        }
        p += n;
        cb -= static_cast<size_t>(n);
    }
    return 0;
}

void printSteps(const char* szWhat, const evs::StepTimes& times)
{
    printf("%-22s %6zu  longest %7.1f ms  mean %6.1f ms  total %7.1f s\n", szWhat, times.nCount,
           times.llLongestUs / 1000.0, times.nCount ? times.llTotalUs / 1000.0 / times.nCount : 0.0,
           times.llTotalUs / 1e6);
}

double quantile(std::vector<double> vec, double q)
{
    if (vec.empty()) {
        return 0;
    }
    std::sort(vec.begin(), vec.end());
    return vec[std::min(vec.size() - 1, static_cast<size_t>(q * static_cast<double>(vec.size())))];
}

void printRecordings(std::vector<Recording> vecRec)
{
    std::vector<double> vecTotal, vecWait, vecCommit;
    size_t nCheckpoints = 0;
    double dLongestCheckpoint = 0;
    for (const Recording& rec : vecRec) {
        vecTotal.push_back(rec.total());
        vecWait.push_back(rec.dWait);
        vecCommit.push_back(rec.dCommit);
        nCheckpoints += rec.dCheckpoint > 0;
        dLongestCheckpoint = std::max(dLongestCheckpoint, rec.dCheckpoint);
    }
    printf("recordings %zu: whole  longest %.1f ms, 99%% %.1f ms, median %.1f ms\n", vecRec.size(),
           quantile(vecTotal, 1), quantile(vecTotal, 0.99), quantile(vecTotal, 0.5));
    printf("  wait for the lock    longest %.1f ms, 99%% %.1f ms, median %.1f ms\n", quantile(vecWait, 1),
           quantile(vecWait, 0.99), quantile(vecWait, 0.5));
    printf("  insert and commit    longest %.1f ms, 99%% %.1f ms, median %.1f ms\n", quantile(vecCommit, 1),
           quantile(vecCommit, 0.99), quantile(vecCommit, 0.5));
    printf("  checkpoints of its own commits %zu, longest %.1f ms\n", nCheckpoints, dLongestCheckpoint);
    std::sort(vecRec.begin(), vecRec.end(), [](const Recording& a, const Recording& b) { return a.total() > b.total(); });
    printf("  the five longest (wait + commit, checkpoint within):");
    for (size_t i = 0; i < std::min<size_t>(5, vecRec.size()); ++i) {
        printf(" %.1f+%.1f (%.1f)", vecRec[i].dWait, vecRec[i].dCommit, vecRec[i].dCheckpoint);
    }
    printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: bench_prune ROOT KEEP\n");
        return 2;
    }
    setenv("EVORNSCHEDULER_ROOT", argv[1], 1);
    int fdsStop[2], fdsOut[2];
    if (pipe(fdsStop) != 0 || pipe(fdsOut) != 0) {
        return 1;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        close(fdsStop[1]);
        close(fdsOut[0]);
        _exit(recorder(databasePath(argv[1]), fdsStop[0], fdsOut[1]));
    }
    close(fdsStop[0]);
    close(fdsOut[1]);
    char c = 0;
    if (read(fdsOut[0], &c, 1) != 1) {
        fprintf(stderr, "bench_prune: the recorder did not start\n");
        return 1;
    }

    sqlite3* pDb = nullptr;
    VornJsonDbApi *pApi = nullptr, *pApiResult = nullptr;
    Json::Value jConfig, jFilter(Json::objectValue), jSettings;
    jFilter["type"] = "evornscheduler";
    if (initConfig("task", jConfig, &pDb, &pApi) != 0 || initConfig("task_result", jConfig, &pDb, &pApiResult) != 0 ||
        configGet(jFilter, jSettings) < 0) {
        fprintf(stderr, "bench_prune: cannot open the store\n");
        return 1;
    }
    evs::PruneBounds bounds;
    bounds.llKeepResults = atoll(argv[2]);
    evs::PruneReport report;
    const auto t0 = Clock::now();
    const int iPruned = evs::pruneResults(pApiResult, pDb, jSettings, "", bounds, time(nullptr), false, report);
    const double dPrune = msSince(t0) / 1000;
    freeConfig(&pDb, &pApi, &pApiResult);

    close(fdsStop[1]);
    // The recordings as the recorder wrote them, read to the end (a read
    // may end within one).
    std::string strBytes;
    char buf[65536];
    ssize_t n;
    while ((n = read(fdsOut[0], buf, sizeof buf)) > 0) {
        strBytes.append(buf, static_cast<size_t>(n));
    }
    std::vector<Recording> vecRec(strBytes.size() / sizeof(Recording));
    memcpy(vecRec.data(), strBytes.data(), vecRec.size() * sizeof(Recording));
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    printf("pruned %d results in %.1f s, %zu problems\n", iPruned, dPrune, report.vecProblems.size());
    printSteps("batch holds", report.batchHolds);
    printSteps("reclaim step holds", report.reclaimHolds);
    printSteps("checkpoints (unlocked)", report.checkpoints);
    printRecordings(vecRec);
    return iPruned >= 0 && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : 1;
}
