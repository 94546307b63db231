// The one test fixture: every test gets its own sandbox root laid out by
// scripts/make-root, and EVORNSCHEDULER_ROOT pointing at it.
#ifndef EVS_TESTS_SANDBOX_H
#define EVS_TESTS_SANDBOX_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "evornscheduler.h"
#include "internal.h"

namespace evstest {

// Captures what the process writes to standard output (fd 1) between its
// construction and take().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    std::string take();
    // The file it writes to (another process may read it meanwhile).
    const std::string& file() const { return m_path; }

private:
    int m_savedFd = -1;
    std::string m_path;
    bool m_taken = false;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, int mode = 0644);
bool exists(const std::string& path);
// A script's line that waits until the sign (a file the test makes) exists.
// It also ends once the sign's directory is gone, so that the runs of a test
// that failed before making the sign do not outlive its sandbox.
std::string holdUntil(const std::string& sign);
// The permission bits of what the path leads to (followed), or -1.
int modeOf(const std::string& path);
Json::Value parseJson(const std::string& text);
// From here on every change of a file's mode fails with EPERM in this
// process and its children, as on a file system that refuses it (or as if
// the process were killed before it changed one). False when the filter
// cannot be set.
bool refuseModeChanges();
// Runs a shell command, returning its exit status (as system() gives it).
int sh(const std::string& command);
// An array nested iDepth levels deep around a 1 (built without recursion).
Json::Value nestedArrays(int iDepth);
// Polls fnDone every 50 ms for up to that many seconds; answers its last answer.
bool waitFor(const std::function<bool()>& fnDone, double seconds);
// Runs fn in a process of its own with its own store handles on the
// sandbox's database, as another host would; the process never returns into
// the test (it exits 0 after fn, 2 when its store would not open).
pid_t forkHost(const std::function<void(sqlite3*, VornJsonDbApi*, VornJsonDbApi*)>& fn);

// Makes this process the reaper of every orphan below it from now on (a
// detached mail hand-over, a script left running), so that
// waitDescendants() sees them end.
void adoptOrphans();
// Waits up to that many seconds until every process started below this one
// (orphans included, once adopted) has ended, reaping them: afterwards none
// of them can still do anything. False when one still runs.
bool waitDescendants(double seconds);

// The id before a run of n process ids well ahead of the last one handed
// out and below pid_max (near it, low ids): names planted for those ids are
// met by the processes started once NextPids chose that id.
long pidsAhead(long n);

// Makes lLast the last process id handed out, so that the processes started
// next get the ids after it, and holds a machine-wide lock while it lives:
// tests that choose ids do so one at a time, and none moves the ids another
// is about to get. set(): whether the id could be chosen here.
class NextPids {
public:
    explicit NextPids(long lLast);
    ~NextPids();
    NextPids(const NextPids&) = delete;
    NextPids& operator=(const NextPids&) = delete;
    bool set() const { return m_blSet; }

private:
    int m_fdLock = -1;
    bool m_blSet = false;
};

class Sandbox : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Root + fixed path.
    std::string path(const std::string& fixed) const { return root + fixed; }

    // Opens both stores on one connection (initConfig twice).
    void openStore();
    void closeStore();

    // Stand-in configuration.
    void addShare(const std::string& name, const std::string& dir);  // creates dir
    void addVolume(const std::string& dir);                           // creates dir
    // Installs a fake sendmail that appends "ARGS:<args>\n<stdin>\n----\n" per
    // call to mailLog() (whole records, under a lock), and points mail.conf at
    // it. Hand-overs are detached: records arrive in any order.
    void installFakeSendmail();
    std::string mailLog() const { return root + "/mail.log"; }
    // Runs fn(i, its task store, its result store, its connection) in n
    // processes released at the same moment, each with its own store on the
    // same database file (the test's store is closed meanwhile and opened
    // again). Answers each process's exit status: fn's answer, 100 when its
    // store would not open, 101 when the release never came, -1 when it did
    // not exit.
    std::vector<int> runInProcesses(int n,
                                    const std::function<int(int, VornJsonDbApi*, VornJsonDbApi*, sqlite3*)>& fn);
    // Lines of the stand-in's system log file.
    std::vector<std::string> systemLog() const;

    // A minimal task record (owner root, enabled, run_the_same_time false).
    Json::Value task(const std::string& name, const std::string& event = "ev",
                     const std::string& dependOn = "", const std::string& script = "true\n") const;
    void storeTask(const Json::Value& task);
    // The stored task of that name (null when there is none), and the stored
    // results of runs of that name in store order.
    Json::Value storedTask(const std::string& name) const;
    Json::Value results(const std::string& name) const;

    std::string root;
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
    Json::Value jConfig;
};

}  // namespace evstest

#endif
