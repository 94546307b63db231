// Catalogue benchmark: relation queries, a rename and a deletion on
// catalogues of 100, 1,000 and 10,000 tasks shaped as a chain, a wide fan-out
// and a diamond lattice. Prints the median of several runs in milliseconds.
// Besides the three relation types from the shape's ends and middle, the
// descendants of a task with a few of them (the small walk's case).
//
// Each catalogue of N tasks holds the shape plus a hub with 100 direct
// dependants (N/4 for the smallest), the subject of the rename and the
// deletion. A fourth catalogue of N tasks is half a wide hub: a hub with N/2-1
// direct dependants (4,999 of 10,000) beside a chain of N/2 tasks that each
// dependant also names; it is renamed and deleted. A summary of the figures
// the goals name ends the output. "--only TEXT" runs only the operations
// whose "shape, operation" holds TEXT (for a profile of one of them);
// "--script-bytes N" gives every task a script of N bytes.
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "evornscheduler.h"

// Under callgrind started with --instr-atstart=no only the timed calls are
// instrumented, so that a count at 100,000 tasks does not wait for the
// catalogue's filling at the emulator's full cost; elsewhere these do nothing.
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

bool blDebugOutput = false;
bool blLogToStdout = false;

namespace {

using std::string;

// The --only text; empty runs everything.
string g_strOnly;
// The script of every task: "true" and a line break, or a script of
// --script-bytes bytes (catalogues as people keep them hold scripts of a
// few hundred bytes and more).
string g_strScript = "true\n";

bool wanted(const string& strShape, const string& strOperation)
{
    return (strShape + ", " + strOperation).find(g_strOnly) != string::npos;
}

constexpr int kRuns = 7;
constexpr int kMaxHubDependants = 100;
constexpr int kLatticeWidth = 10;

struct Store {
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
};

void die(const string& strWhat)
{
    fprintf(stderr, "bench_catalogue: %s\n", strWhat.c_str());
    exit(1);
}

Json::Value taskRecord(const string& strName, const string& strDepend)
{
    Json::Value t(Json::objectValue);
    t["task_name"] = strName;
    t["event"] = "ev";
    t["enable"] = true;
    t["depend_on_task"] = strDepend;
    t["operation_type"] = "script";
    t["operation"] = g_strScript;
    t["owner"] = 0;
    t["run_the_same_time"] = false;
    t["status"] = Json::Value(Json::objectValue);
    t["status"]["running"] = Json::Value(Json::arrayValue);
    t["last_exit_info"] = Json::Value(Json::objectValue);
    t["notify_enable"] = false;
    t["notify_if_error"] = false;
    t["notify_mail"] = "";
    return t;
}

string mark(const string& strName)
{
    return "[" + strName + "]";
}

// Names and dependency texts of one shape of n tasks, and the tasks the
// queries start from.
struct Shape {
    const char* szName;
    std::vector<std::pair<string, string>> tasks;
    string strTop;     // descendants from here
    string strBottom;  // ancestors from here
    string strMiddle;  // candidates of this one
    string strNearEnd; // a few descendants (at most three) from here
};

Shape chain(int n)
{
    Shape s{"chain", {}, "c0", "c" + std::to_string(n - 1), "c" + std::to_string(n / 2), "c" + std::to_string(n - 4)};
    for (int i = 0; i < n; ++i) {
        s.tasks.emplace_back("c" + std::to_string(i), i == 0 ? "" : mark("c" + std::to_string(i - 1)));
    }
    return s;
}

Shape fanOut(int n)
{
    Shape s{"fan-out", {}, "root", "leaf" + std::to_string(n - 2), "leaf" + std::to_string(n / 2),
            "leaf" + std::to_string(n / 2)};
    s.tasks.emplace_back("root", "");
    for (int i = 0; i + 1 < n; ++i) {
        s.tasks.emplace_back("leaf" + std::to_string(i), mark("root"));
    }
    return s;
}

// Layers of kLatticeWidth tasks; each waits for two neighbours of the layer
// above, so every pair of layers forms diamonds.
Shape lattice(int n)
{
    auto name = [](int i) { return "d" + std::to_string(i / kLatticeWidth) + "_" + std::to_string(i % kLatticeWidth); };
    int iLast = n - 1;
    int iMiddle = (n / 2 / kLatticeWidth) * kLatticeWidth;
    // In the layer above the last: one or two dependants, both leaves.
    const int iNearEnd = ((n - 1) / kLatticeWidth - 1) * kLatticeWidth;
    Shape s{"lattice", {}, name(0), name(iLast), name(iMiddle), name(iNearEnd)};
    for (int i = 0; i < n; ++i) {
        int iLayer = i / kLatticeWidth;
        int iCol = i % kLatticeWidth;
        string strDepend;
        if (iLayer > 0) {
            int iAbove = (iLayer - 1) * kLatticeWidth;
            strDepend = mark(name(iAbove + iCol)) + mark(name(iAbove + (iCol + 1) % kLatticeWidth));
        }
        s.tasks.emplace_back(name(i), strDepend);
    }
    return s;
}

void exec(sqlite3* pDb, const char* szSql)
{
    if (sqlite3_exec(pDb, szSql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        die(string("sql failed: ") + szSql + ": " + sqlite3_errmsg(pDb));
    }
}

void createTask(Store& store, const string& strName, const string& strDepend)
{
    Json::Value jIn = taskRecord(strName, strDepend);
    Json::Value jOut;
    if (store.pApi->recCreate(jIn, jOut) < 0) {
        die("cannot create " + strName);
    }
}

void fill(Store& store, const Shape& shape, int nHubDependants)
{
    exec(store.pDb, "BEGIN IMMEDIATE;");
    for (const auto& task : shape.tasks) {
        createTask(store, task.first, task.second);
    }
    createTask(store, "hub", "");
    for (int i = 0; i < nHubDependants; ++i) {
        createTask(store, "h" + std::to_string(i), mark("hub") + "[x]");
    }
    exec(store.pDb, "COMMIT;");
}

long minorFaults()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// The median of the last medianMs's runs of the pages the process had to be
// given (minor faults) during the timed call: memory the allocator handed
// back to the system and took again costs a fault per page.
long g_nMedianFaults = 0;
// The median of the last medianMs's runs of the CPU time of the timed call:
// on a shared machine wall time also counts the waits for a processor.
double g_msMedianCpu = 0;

double cpuMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double medianMs(const std::function<void()>& fnRun, const std::function<void()>& fnReset = nullptr)
{
    std::vector<double> times;
    std::vector<double> cpu;
    std::vector<long> faults;
    for (int i = 0; i < kRuns; ++i) {
        const long nFaults = minorFaults();
        const double msCpu = cpuMs();
        CALLGRIND_START_INSTRUMENTATION;
        auto start = std::chrono::steady_clock::now();
        fnRun();
        auto stop = std::chrono::steady_clock::now();
        CALLGRIND_STOP_INSTRUMENTATION;
        cpu.push_back(cpuMs() - msCpu);
        faults.push_back(minorFaults() - nFaults);
        times.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
        if (fnReset) {
            fnReset();
        }
    }
    std::sort(times.begin(), times.end());
    std::sort(faults.begin(), faults.end());
    g_nMedianFaults = faults[faults.size() / 2];
    std::sort(cpu.begin(), cpu.end());
    g_msMedianCpu = cpu[cpu.size() / 2];
    return times[times.size() / 2];
}

// The call alone is timed: the answer is the caller's and released after.
double relateMs(Store& store, int iType, const string& strName, size_t& nAnswer)
{
    Json::Value jOut;
    return medianMs(
        [&] {
            Json::Value jParam(Json::objectValue);
            jParam["task_name"] = strName;
            jParam["relate_type"] = iType;
            if (recListRelate(store.pApi, jParam, jOut, store.pDb) != 0) {
                die("recListRelate failed for " + strName);
            }
            nAnswer = jOut.size();
        },
        [&] { jOut = Json::Value(); });
}

double renameMs(Store& store)
{
    bool blRenamed = false;
    // An even number of renames leaves the hub under its own name.
    return medianMs([&] {
        Json::Value jIn = taskRecord(blRenamed ? "hub" : "hub2", "");
        jIn["old_task_name"] = blRenamed ? "hub2" : "hub";
        if (recUpdate(store.pApi, jIn, store.pDb) != 0) {
            die("rename failed");
        }
        blRenamed = !blRenamed;
    });
}

// The timed step of both delete figures: the task "hub" deleted.
void deleteHub(Store& store)
{
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "hub";
    if (recDelete(store.pApi, jIn, store.pDb) != 0) {
        die("delete failed");
    }
}

double deleteMs(Store& store)
{
    return medianMs(
        [&] { deleteHub(store); },
        [&] {
            // Put the hub and its dependants back, untimed.
            exec(store.pDb, "BEGIN IMMEDIATE;");
            createTask(store, "hub", "");
            exec(store.pDb, "UPDATE task SET depend_on_task = '[hub][x]' WHERE task_name GLOB 'h[0-9]*';");
            exec(store.pDb, "COMMIT;");
        });
}

// The wide hub of n tasks: "hub", its dependants w0.. (each "[hub][oI]") and
// the chain o0.. they also name.
int fillWideHub(Store& store, int n)
{
    const int nDependants = n / 2 - 1;
    const int nChain = n - 1 - nDependants;
    exec(store.pDb, "BEGIN IMMEDIATE;");
    for (int i = 0; i < nChain; ++i) {
        createTask(store, "o" + std::to_string(i), i == 0 ? "" : mark("o" + std::to_string(i - 1)));
    }
    createTask(store, "hub", "");
    for (int i = 0; i < nDependants; ++i) {
        createTask(store, "w" + std::to_string(i), mark("hub") + mark("o" + std::to_string(i % nChain)));
    }
    exec(store.pDb, "COMMIT;");
    return nDependants;
}

double deleteWideHubMs(Store& store, int nDependants)
{
    return medianMs(
        [&] { deleteHub(store); },
        [&] {
            exec(store.pDb, "BEGIN IMMEDIATE;");
            createTask(store, "hub", "");
            exec(store.pDb, "UPDATE task SET depend_on_task = '[hub]' || depend_on_task WHERE task_name GLOB 'w[0-9]*';");
            exec(store.pDb, "COMMIT;");
            // Counted in SQL: an answer freed here would be paid for by the
            // next timed call's allocations.
            sqlite3_stmt* pStmt = nullptr;
            if (sqlite3_prepare_v2(store.pDb, "SELECT count(*) FROM task WHERE instr(depend_on_task, '[hub]') > 0;",
                                   -1, &pStmt, nullptr) != SQLITE_OK ||
                sqlite3_step(pStmt) != SQLITE_ROW || sqlite3_column_int(pStmt, 0) != nDependants) {
                die("wide hub not restored");
            }
            sqlite3_finalize(pStmt);
        });
}

struct Summary {
    int n = 0;
    double msWorstQuery = 0;
    string strWorstQuery;
    double msRenameWide = 0;
    double msDeleteWide = 0;
    int nWide = 0;
};

void openStore(Store& store)
{
    Json::Value jConfig;
    if (initConfig("task", jConfig, &store.pDb, &store.pApi) != 0 ||
        initConfig("task_result", jConfig, &store.pDb, &store.pApiResult) != 0) {
        die("initConfig failed");
    }
}

void closeStore(Store& store)
{
    freeConfig(&store.pDb, &store.pApi, &store.pApiResult);
}

}  // namespace

int main(int argc, char** argv)
{
    // Catalogue sizes to run, by default 100, 1,000 and 10,000.
    // The roots made below run this build's run helper.
    setenv("EVORNSCHEDULER_RUN_HELPER", EVS_RUN_HELPER, 0);
    std::vector<int> vecSizes;
    for (int i = 1; i < argc; ++i) {
        if (string(argv[i]) == "--only" && i + 1 < argc) {
            g_strOnly = argv[++i];
        } else if (string(argv[i]) == "--script-bytes" && i + 1 < argc) {
            const int cbScript = std::max(5, atoi(argv[++i]));
            g_strScript = "true\n" + string(static_cast<size_t>(cbScript - 5), '#');
        } else {
            vecSizes.push_back(atoi(argv[i]));
        }
    }
    if (vecSizes.empty()) {
        vecSizes = {100, 1000, 10000};
    }
    char szRoot[] = "/tmp/evs-bench-XXXXXX";
    if (mkdtemp(szRoot) == nullptr) {
        die("mkdtemp failed");
    }
    string strRoot = szRoot;
    if (system((string(EVS_SOURCE_DIR) + "/scripts/make-root '" + strRoot + "'").c_str()) != 0) {
        die("make-root failed");
    }
    setenv("EVORNSCHEDULER_ROOT", strRoot.c_str(), 1);
    string strDb = strRoot + EVORN_SCHEDULER_DB_PATH;

    printf("%-7s %-8s %-22s %9s %10s %8s %8s\n", "tasks", "shape", "operation", "answer", "median ms", "cpu ms", "faults");
    std::vector<Summary> summaries;
    for (int n : vecSizes) {
        Summary sum;
        sum.n = n;
        const int nHubDependants = std::min(kMaxHubDependants, n / 4);
        const int nShape = n - 1 - nHubDependants;
        std::vector<Shape> shapes = {chain(nShape), fanOut(nShape), lattice(nShape)};
        for (const Shape& shape : shapes) {
            unlink(strDb.c_str());
            unlink((strDb + "-wal").c_str());
            unlink((strDb + "-shm").c_str());
            Store store;
            openStore(store);
            fill(store, shape, nHubDependants);
            struct Query {
                const char* szLabel;
                int iType;
                const string& strName;
            };
            const Query queries[] = {
                {"type 0 (ancestors)", RTYPE_BOTTM_UP, shape.strBottom},
                {"type 1 (descendants)", RTYPE_TOP_DOWN, shape.strTop},
                {"type 2 (candidates)", RTYPE_CANDIDATE, shape.strMiddle},
                {"descendants, few", RTYPE_TOP_DOWN, shape.strNearEnd},
            };
            for (const Query& q : queries) {
                if (!wanted(shape.szName, q.szLabel)) {
                    continue;
                }
                size_t nAnswer = 0;
                double ms = relateMs(store, q.iType, q.strName, nAnswer);
                printf("%-7d %-8s %-22s %9zu %10.2f %8.2f %8ld\n", n, shape.szName, q.szLabel, nAnswer, ms, g_msMedianCpu, g_nMedianFaults);
                if (ms > sum.msWorstQuery) {
                    sum.msWorstQuery = ms;
                    sum.strWorstQuery = string(shape.szName) + ", " + q.szLabel;
                }
            }
            if (wanted(shape.szName, "rename (hub)")) {
                const double msRename = renameMs(store);
                printf("%-7d %-8s %-22s %9d %10.2f %8.2f %8ld\n", n, shape.szName, "rename (hub)", nHubDependants,
                       msRename, g_msMedianCpu, g_nMedianFaults);
            }
            if (wanted(shape.szName, "delete (hub)")) {
                const double msDelete = deleteMs(store);
                printf("%-7d %-8s %-22s %9d %10.2f %8.2f %8ld\n", n, shape.szName, "delete (hub)", nHubDependants,
                       msDelete, g_msMedianCpu, g_nMedianFaults);
            }
            closeStore(store);
        }
        unlink(strDb.c_str());
        unlink((strDb + "-wal").c_str());
        unlink((strDb + "-shm").c_str());
        if (wanted("wide hub", "rename (hub)") || wanted("wide hub", "delete (hub)")) {
            Store store;
            openStore(store);
            sum.nWide = fillWideHub(store, n);
            sum.msRenameWide = renameMs(store);
            printf("%-7d %-8s %-22s %9d %10.2f %8.2f %8ld\n", n, "wide hub", "rename (hub)", sum.nWide,
                   sum.msRenameWide, g_msMedianCpu, g_nMedianFaults);
            sum.msDeleteWide = deleteWideHubMs(store, sum.nWide);
            printf("%-7d %-8s %-22s %9d %10.2f %8.2f %8ld\n", n, "wide hub", "delete (hub)", sum.nWide,
                   sum.msDeleteWide, g_msMedianCpu, g_nMedianFaults);
            closeStore(store);
        }
        summaries.push_back(sum);
    }

    printf("\nSummary (median ms; goal at 10,000 tasks: each at most 50 ms)\n");
    printf("%-7s %-24s %-32s %-24s %-24s\n", "tasks", "slowest relation query", "(which)", "rename, wide hub",
           "delete, wide hub");
    for (const Summary& sum : summaries) {
        char szRename[64];
        char szDelete[64];
        snprintf(szRename, sizeof(szRename), "%.2f (%d dependants)", sum.msRenameWide, sum.nWide);
        snprintf(szDelete, sizeof(szDelete), "%.2f (%d dependants)", sum.msDeleteWide, sum.nWide);
        printf("%-7d %-24.2f %-32s %-24s %-24s\n", sum.n, sum.msWorstQuery, sum.strWorstQuery.c_str(), szRename,
               szDelete);
    }
    unsetenv("EVORNSCHEDULER_ROOT");
    if (getenv("EVS_KEEP_ROOT") == nullptr) {
        if (system(("rm -rf '" + strRoot + "'").c_str()) != 0) {
            die("cannot remove " + strRoot);
        }
    }
    return 0;
}
