// Event-run benchmark: one event of 1, 10, 100, 500 and 3,000 trivial tasks,
// and a chain of 10, run by the engine with a volume configured and output
// kept on a share on it; beside each,
// the same scripts run by `make -j` from a generated Makefile (output
// redirected to a file per script, dependencies as prerequisites).
//
// Prints wall time, CPU time of the host (and its user-space part) and of its children, and peak
// memory (getrusage RUSAGE_SELF / RUSAGE_CHILDREN, ru_maxrss). Each engine
// run happens in a fresh process (this program, re-executed), so its peak
// memory is the engine's own. The engine polls once a second, so its wall
// time is counted in cycles; CPU time is the figure to compare.
//
// Every scenario has a root of its own, and the roots are removed only once
// all scenarios have run: on an ext4 without a journal the allocation of a
// new inode steps over every inode freed in the last minutes, so removing a
// scenario's files just before the next one made that one pay for them
// (the engine makes five inodes per run, make one).
//
// Arguments (optional): the scenarios to run, by task count ("chain" for the
// chain of 10; 10000 only when named), and the kinds of script: "plain"
// (`echo ok`), "sh" (the same under `#!/bin/sh`), "bash" (under
// `#!/bin/bash`); e.g. `bench_event 500 3000 sh`. Default: every scenario
// but 10000, plain scripts only.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "evornscheduler.h"

bool blDebugOutput = false;
bool blLogToStdout = false;

namespace {

using std::string;

// The kinds of script, as people write them.
struct ScriptKind {
    const char* szName;
    const char* szScript;
};
const ScriptKind kKinds[] = {
    {"plain", "echo ok\n"},
    {"sh", "#!/bin/sh\necho ok\n"},
    {"bash", "#!/bin/bash\necho ok\n"},
};

struct Scenario {
    const char* szName;
    int nTasks;
    bool blChain;
};

struct Usage {
    double dWall = 0;
    double dHostCpu = 0;
    double dHostUser = 0;  // the part of dHostCpu spent in user space
    double dChildCpu = 0;
    long lHostMaxRssKb = 0;
    long lChildMaxRssKb = 0;
};

[[noreturn]] void die(const string& strWhat)
{
    fprintf(stderr, "bench_event: %s\n", strWhat.c_str());
    exit(1);
}

double cpuSeconds(const struct rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

double userSeconds(const struct rusage& ru)
{
    return static_cast<double>(ru.ru_utime.tv_sec) + static_cast<double>(ru.ru_utime.tv_usec) / 1e6;
}

double since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

string taskName(int i)
{
    return "t" + std::to_string(i);
}

// Runs argv and waits; the child's rusage (it and every process it waited
// for) comes back through wait4.
int runAndWait(const std::vector<string>& args, const string& strDir, struct rusage* pRu, int fdOut = -1)
{
    std::vector<char*> argv;
    for (const string& s : args) {
        argv.push_back(const_cast<char*>(s.c_str()));
    }
    argv.push_back(nullptr);
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        die("fork failed");
    }
    if (pid == 0) {
        if (!strDir.empty() && chdir(strDir.c_str()) != 0) {
            _exit(126);
        }
        if (fdOut >= 0) {
            dup2(fdOut, STDOUT_FILENO);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int iStatus = 0;
    struct rusage ru {};
    if (wait4(pid, &iStatus, 0, &ru) != pid) {
        die("wait4 failed");
    }
    if (pRu != nullptr) {
        *pRu = ru;
    }
    return iStatus;
}

// --- the engine side, in its own process --------------------------------

int engineMain(const string& strRoot, int nTasks, bool blChain, const char* szScript)
{
    setenv("EVORNSCHEDULER_ROOT", strRoot.c_str(), 1);
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
    Json::Value jConfig;
    if (initConfig("task", jConfig, &pDb, &pApi) != 0 || initConfig("task_result", jConfig, &pDb, &pApiResult) != 0) {
        die("initConfig failed");
    }
    for (int i = 1; i <= nTasks; ++i) {
        Json::Value t(Json::objectValue);
        t["task_name"] = taskName(i);
        t["event"] = "bench";
        t["enable"] = true;
        t["depend_on_task"] = (blChain && i > 1) ? "[" + taskName(i - 1) + "]" : "";
        t["operation_type"] = "script";
        t["operation"] = szScript;
        t["owner"] = 0;
        t["run_the_same_time"] = false;
        Json::Value out;
        if (pApi->recCreate(t, out) < 0) {
            die("recCreate failed");
        }
    }

    Json::Value jIn(Json::objectValue);
    jIn["event"] = "bench";
    struct rusage ruSelf0 {}, ruChild0 {}, ruSelf1 {}, ruChild1 {};
    getrusage(RUSAGE_SELF, &ruSelf0);
    getrusage(RUSAGE_CHILDREN, &ruChild0);
    auto start = std::chrono::steady_clock::now();
    if (runByEvent(pApi, pApiResult, jIn, pDb) != 0) {
        die("runByEvent failed");
    }
    double dWall = since(start);
    getrusage(RUSAGE_SELF, &ruSelf1);
    getrusage(RUSAGE_CHILDREN, &ruChild1);

    Json::Value jAll;
    Json::Value jFilter(Json::objectValue);
    int nResults = pApiResult->recList(jFilter, jAll);
    freeConfig(&pDb, &pApi, &pApiResult);
    if (nResults != nTasks) {
        die("expected " + std::to_string(nTasks) + " results, found " + std::to_string(nResults));
    }
    // Standard output carries the children's copies of their output.
    FILE* pFigures = fopen((strRoot + "/engine.figures").c_str(), "w");
    if (pFigures == nullptr) {
        die("cannot write the figures");
    }
    fprintf(pFigures, "%.6f %.6f %.6f %ld %ld %.6f\n", dWall, cpuSeconds(ruSelf1) - cpuSeconds(ruSelf0),
            cpuSeconds(ruChild1) - cpuSeconds(ruChild0), ruSelf1.ru_maxrss, ruChild1.ru_maxrss,
            userSeconds(ruSelf1) - userSeconds(ruSelf0));
    fclose(pFigures);
    return 0;
}

// --- the driver ---------------------------------------------------------

string makeRoot()
{
    char szTmpl[] = "/tmp/evs-bench-XXXXXX";
    if (mkdtemp(szTmpl) == nullptr) {
        die("mkdtemp failed");
    }
    string strRoot = szTmpl;
    if (runAndWait({"/bin/bash", string(EVS_SOURCE_DIR) + "/scripts/make-root", strRoot}, "", nullptr) != 0) {
        die("make-root failed");
    }
    // A volume (with room for temporary output) holding the share.
    string strVolume = strRoot + "/volume";
    string strShare = strVolume + "/share";
    if ((mkdir(strVolume.c_str(), 0755) != 0 && errno != EEXIST) || (mkdir(strShare.c_str(), 0755) != 0 && errno != EEXIST)) {
        die("mkdir share failed");
    }
    std::ofstream(strRoot + "/usr/vorn/etc/volumes.conf", std::ios::app) << strVolume << "\n";
    std::ofstream(strRoot + "/usr/vorn/etc/shares.conf", std::ios::app) << "bench=" << strShare << "\n";
    std::ofstream(strRoot + EVORN_SCHEDULER_CONFIG_PATH)
        << R"({"evornscheduler":{"type":"evornscheduler","output_path":"bench/out"}})" << "\n";
    return strRoot;
}

Usage runEngine(const string& strRoot, const Scenario& s, const ScriptKind& kind)
{
    string strOut = strRoot + "/engine.out";
    int fd = open(strOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int iStatus = runAndWait({"/proc/self/exe", "--engine", strRoot, std::to_string(s.nTasks), s.blChain ? "1" : "0", kind.szName},
                             "", nullptr, fd);
    close(fd);
    if (iStatus != 0) {
        die(string("engine run failed: ") + s.szName);
    }
    Usage u;
    std::ifstream in(strRoot + "/engine.figures");
    in >> u.dWall >> u.dHostCpu >> u.dChildCpu >> u.lHostMaxRssKb >> u.lChildMaxRssKb >> u.dHostUser;
    if (!in) {
        die("cannot read the engine's figures");
    }
    return u;
}

Usage runMake(const string& strRoot, const Scenario& s, const ScriptKind& kind)
{
    string strDir = strRoot + "/make";
    if (mkdir(strDir.c_str(), 0755) != 0) {
        die("mkdir make failed");
    }
    std::ofstream mk(strDir + "/Makefile");
    mk << ".PHONY: all";
    for (int i = 1; i <= s.nTasks; ++i) {
        mk << " " << taskName(i);
    }
    mk << "\nall:";
    for (int i = 1; i <= s.nTasks; ++i) {
        mk << " " << taskName(i);
    }
    mk << "\n";
    for (int i = 1; i <= s.nTasks; ++i) {
        string strScript = strDir + "/" + taskName(i) + ".sh";
        std::ofstream(strScript) << kind.szScript;
        chmod(strScript.c_str(), 0755);
        mk << taskName(i) << ":";
        if (s.blChain && i > 1) {
            mk << " " << taskName(i - 1);
        }
        mk << "\n\t@'" << strScript << "' > '" << strDir << "/" << taskName(i) << ".log' 2>&1\n";
    }
    mk.close();

    struct rusage ru {};
    auto start = std::chrono::steady_clock::now();
    if (runAndWait({"/usr/bin/make", "-j", "-s", "-f", "Makefile"}, strDir, &ru) != 0) {
        die(string("make failed: ") + s.szName);
    }
    Usage u;
    u.dWall = since(start);
    u.dChildCpu = cpuSeconds(ru);  // make and every process it ran
    u.lChildMaxRssKb = ru.ru_maxrss;
    return u;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && strcmp(argv[1], "--engine") == 0) {
        for (const ScriptKind& kind : kKinds) {
            if (strcmp(argv[5], kind.szName) == 0) {
                return engineMain(argv[2], atoi(argv[3]), strcmp(argv[4], "1") == 0, kind.szScript);
            }
        }
        die("unknown script kind");
    }
    // The roots made below run this build's run helper.
    setenv("EVORNSCHEDULER_RUN_HELPER", EVS_RUN_HELPER, 0);
    const Scenario all[] = {
        {"1 task", 1, false},      {"10 tasks", 10, false},    {"100 tasks", 100, false},
        {"500 tasks", 500, false}, {"3000 tasks", 3000, false}, {"chain of 10", 10, true},
        {"10000 tasks", 10000, false},
    };
    std::vector<const ScriptKind*> kinds;
    bool blScenarioNamed = false;
    for (int i = 1; i < argc; ++i) {
        bool blKind = false;
        for (const ScriptKind& kind : kKinds) {
            if (strcmp(argv[i], kind.szName) == 0) {
                kinds.push_back(&kind);
                blKind = true;
            }
        }
        blScenarioNamed = blScenarioNamed || !blKind;
    }
    if (kinds.empty()) {
        kinds.push_back(&kKinds[0]);
    }
    std::vector<Scenario> scenarios;
    for (const Scenario& s : all) {
        bool blWanted = !blScenarioNamed && s.nTasks != 10000;
        for (int i = 1; i < argc; ++i) {
            blWanted = blWanted || (s.blChain ? strcmp(argv[i], "chain") == 0 : atoi(argv[i]) == s.nTasks);
        }
        if (blWanted) {
            scenarios.push_back(s);
        }
    }
    std::vector<string> roots;
    printf("%-12s %-6s %-7s %9s %10s %10s %10s %10s %12s %9s\n", "scenario", "script", "runner", "wall s", "host cpu",
           "host user", "child cpu", "total cpu", "peak MiB", "cpu ratio");
    for (const Scenario& s : scenarios) {
        for (const ScriptKind* pKind : kinds) {
            string strRoot = makeRoot();
            Usage e = runEngine(strRoot, s, *pKind);
            Usage m = runMake(strRoot, s, *pKind);
            double dEngineCpu = e.dHostCpu + e.dChildCpu;
            printf("%-12s %-6s %-7s %9.3f %10.3f %10.3f %10.3f %10.3f %5.1f/%-6.1f %9.2f\n", s.szName, pKind->szName,
                   "engine", e.dWall, e.dHostCpu, e.dHostUser, e.dChildCpu, dEngineCpu, e.lHostMaxRssKb / 1024.0,
                   e.lChildMaxRssKb / 1024.0, m.dChildCpu > 0 ? dEngineCpu / m.dChildCpu : 0.0);
            printf("%-12s %-6s %-7s %9.3f %10s %10s %10.3f %10.3f %5s/%-6.1f\n", s.szName, pKind->szName, "make -j",
                   m.dWall, "-", "-", m.dChildCpu, m.dChildCpu, "-", m.lChildMaxRssKb / 1024.0);
            fflush(stdout);
            roots.push_back(strRoot);
        }
    }
    for (const string& strRoot : roots) {
        runAndWait({"/bin/rm", "-rf", strRoot}, "", nullptr);
    }
    printf("host user: the host's cpu in user space; peak MiB: host/children (make: -/largest process); "
           "cpu ratio: engine total / make total\n");
    return 0;
}
