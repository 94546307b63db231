/*
 * Gives the tests a temporary root directory, names it in EVORNSCHEDULER_ROOT, and removes it
 * again on teardown. openStore() fills the fixture's database handles, and the helpers that store
 * and read tasks and results need them, so it must run first. Helpers that start processes flush
 * stdio before the fork, so that buffered text is not written out twice. runInProcesses() closes
 * the fixture's store before it forks and opens it anew afterwards, so handles a test copied
 * earlier are stale by then. The free functions around the fixture cover output capture, files,
 * polling and the choice of process ids.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <sys/file.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace evstest {

StdoutCapture::StdoutCapture()
{
    fflush(stdout);
    char tmpl[] = "/tmp/evs-stdout-XXXXXX";
    int fd = mkstemp(tmpl);
    m_path = tmpl;
    // The swap is made on descriptor 1 itself, so children that inherit it write into the file
    // too; the duplicate kept here is what take() restores.
    m_savedFd = dup(1);
    dup2(fd, 1);
    close(fd);
}

StdoutCapture::~StdoutCapture()
{
    take();
}

std::string StdoutCapture::take()
{
    // The destructor calls take() as well, so a second call must not touch the saved descriptor,
    // closed by then; it gets an empty text.
    if (m_taken) {
        return std::string();
    }
    m_taken = true;
    fflush(stdout);
    dup2(m_savedFd, 1);
    close(m_savedFd);
    std::string text = readFile(m_path);
    unlink(m_path.c_str());
    return text;
}

std::string holdUntil(const std::string& sign)
{
    // The sign needs a directory part and no single quote: without a '/', rfind() gives npos, dir
    // becomes the whole sign, and the loop ends at once.
    const std::string dir = sign.substr(0, sign.rfind('/'));
    return "until [ -e '" + sign + "' ] || [ ! -d '" + dir + "' ]; do sleep 0.05; done\n";
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeFile(const std::string& path, const std::string& content, int mode)
{
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    // The stream creates its file under the umask and leaves an existing file's mode alone, so the
    // mode is set explicitly.
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

bool refuseModeChanges()
{
    std::vector<sock_filter> filter = {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
    std::vector<unsigned> calls = {__NR_fchmod, __NR_fchmodat};
#ifdef __NR_chmod
    calls.push_back(__NR_chmod);
#endif
    // With three calls, the first test jumps 3 on a match: over two tests and the allowing return,
    // onto the EPERM return. The last test jumps 1. The order of the two returns below therefore
    // matters.
    for (size_t i = 0; i < calls.size(); ++i) {
        // Matched: jump over the remaining tests and the allowing return.
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, calls[i], static_cast<unsigned char>(calls.size() - i), 0));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM));
    sock_fprog prog = {static_cast<unsigned short>(filter.size()), filter.data()};
    // The kernel takes a filter from an unprivileged process only after no_new_privs is set, hence
    // this order. A filter cannot be taken off again, so call this in a process that ends with the
    // check.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

Json::Value parseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << "bad JSON: " << errors << " in " << text;
    }
    return value;
}

int sh(const std::string& command)
{
    fflush(nullptr);
    return system(command.c_str());
}

Json::Value nestedArrays(int iDepth)
{
    Json::Value jValue = 1;
    for (int i = 0; i < iDepth; ++i) {
        Json::Value jOuter(Json::arrayValue);
        // Moving keeps a level from copying the ones below it, which JsonCpp would do recursively.
        // Depth 2 gives [[1]], depth 0 a plain 1.
        jOuter.append(std::move(jValue));
        jValue = std::move(jOuter);
    }
    return jValue;
}

namespace {

const char* const kLastPid = "/proc/sys/kernel/ns_last_pid";

long lastPid()
{
    long l = 0;
    std::ifstream(kLastPid) >> l;
    return l;
}

}  // namespace

void adoptOrphans()
{
    EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
}

bool waitDescendants(double seconds)
{
    return waitFor(
        [] {
            // Reaps whatever has ended. The loop stops on 0 (a child still runs) or -1, and the
            // call after it tells the two apart: ECHILD means no child is left.
            while (waitpid(-1, nullptr, WNOHANG) > 0) {
            }
            return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
        },
        seconds);
}

long pidsAhead(long n)
{
    long lPidMax = 32768;
    std::ifstream("/proc/sys/kernel/pid_max") >> lPidMax;
    // With pid_max 32768, n 50 and a last id of 1000, the base is 1500; with a last id of 32500 it
    // would be 33000, so 300 is answered instead.
    const long lBase = lastPid() + 500;
    return lBase + n + 100 <= lPidMax ? lBase : 300;
}

NextPids::NextPids(long lLast)
{
    // flock() waits until the other holder closes its descriptor. The lock is kept until the
    // destructor, even when the id cannot be set.
    m_fdLock = open("/tmp/evs-test-next-pids.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (m_fdLock < 0 || flock(m_fdLock, LOCK_EX) != 0) {
        return;
    }
    const int fd = open(kLastPid, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    const std::string text = std::to_string(lLast);
    m_blSet = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
}

NextPids::~NextPids()
{
    if (m_fdLock >= 0) {
        close(m_fdLock);
    }
}

bool waitFor(const std::function<bool()>& fnDone, double seconds)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        if (fnDone()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more look after the deadline, so a condition met during the last sleep still counts and
    // a bound of 0 asks once.
    return fnDone();
}

void Sandbox::SetUp()
{
    char tmpl[] = "/tmp/evs-root-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set before make-root runs, so that TearDown() removes the directory even when that fails.
    root = tmpl;
    ASSERT_EQ(sh("EVORNSCHEDULER_RUN_HELPER='" EVS_RUN_HELPER "' " EVS_SOURCE_DIR "/scripts/make-root '" + root + "'"),
              0);
    setenv("EVORNSCHEDULER_ROOT", root.c_str(), 1);
    blDebugOutput = false;
    blLogToStdout = true;
}

void Sandbox::TearDown()
{
    closeStore();
    unsetenv("EVORNSCHEDULER_ROOT");
    if (!root.empty() && getenv("EVS_KEEP_ROOT") == nullptr) {
        sh("rm -rf '" + root + "'");
    }
}

void Sandbox::openStore()
{
    ASSERT_EQ(initConfig("task", jConfig, &pDb, &pApi), 0);
    ASSERT_EQ(initConfig("task_result", jConfig, &pDb, &pApiResult), 0);
}

void Sandbox::closeStore()
{
    if (pDb != nullptr || pApi != nullptr || pApiResult != nullptr) {
        freeConfig(&pDb, &pApi, &pApiResult);
    }
}

void Sandbox::addShare(const std::string& name, const std::string& dir)
{
    sh("mkdir -p '" + dir + "'");
    std::ofstream(path("/usr/vorn/etc/shares.conf"), std::ios::app) << name << "=" << dir << "\n";
}

void Sandbox::addVolume(const std::string& dir)
{
    sh("mkdir -p '" + dir + "'");
    std::ofstream(path("/usr/vorn/etc/volumes.conf"), std::ios::app) << dir << "\n";
}

void Sandbox::installFakeSendmail()
{
    std::string fake = root + "/fake-sendmail";
    writeFile(fake,
              "#!/bin/sh\n"
              "# Hand-overs run at once: each record is appended whole, under a lock.\n"
              "exec 9>>'" + mailLog() + ".lock'\n"
              "flock 9\n"
              "{ printf 'ARGS:%s\\n' \"$*\"; cat; printf '\\n----\\n'; } >> '" + mailLog() + "'\n",
              0755);
    writeFile(path("/usr/vorn/etc/mail.conf"), "sendmail=" + fake + "\nfrom=scheduler@test.local\n");
}

pid_t forkHost(const std::function<void(sqlite3*, VornJsonDbApi*, VornJsonDbApi*)>& fn)
{
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        sqlite3* pDb = nullptr;
        VornJsonDbApi* pApi = nullptr;
        VornJsonDbApi* pApiResult = nullptr;
        Json::Value jConfig;
        if (initConfig("task", jConfig, &pDb, &pApi) < 0 || initConfig("task_result", jConfig, &pDb, &pApiResult) < 0) {
            _exit(2);
        }
        fn(pDb, pApi, pApiResult);
        _exit(0);
    }
    return pid;
}

std::vector<int> Sandbox::runInProcesses(int n,
                                         const std::function<int(int, VornJsonDbApi*, VornJsonDbApi*, sqlite3*)>& fn)
{
    // An SQLite connection must not be carried over a fork, so the parent holds none while the
    // children start.
    closeStore();
    int go[2];
    EXPECT_EQ(pipe(go), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            // If the child kept its own copy of the write end, its read below would not see the
            // end of the pipe when the parent goes away without writing.
            close(go[1]);
            sqlite3* pMyDb = nullptr;
            VornJsonDbApi* pMyApi = nullptr;
            VornJsonDbApi* pMyResult = nullptr;
            Json::Value jMyConfig;
            if (initConfig("task", jMyConfig, &pMyDb, &pMyApi) != 0 ||
                initConfig("task_result", jMyConfig, &pMyDb, &pMyResult) != 0) {
                _exit(100);
            }
            char c;
            if (read(go[0], &c, 1) != 1) {
                _exit(101);
            }
            const int iExit = fn(i, pMyApi, pMyResult, pMyDb);
            freeConfig(&pMyDb, &pMyApi, &pMyResult);
            fflush(nullptr);
            _exit(iExit);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    usleep(200000);  // every process has its store open
    // One byte for each process: each reads exactly one, so none takes another's release.
    EXPECT_EQ(write(go[1], std::string(static_cast<size_t>(n), 'g').data(), static_cast<size_t>(n)), n);
    close(go[1]);
    std::vector<int> statuses;
    // Waited for in the order of the forks, so that statuses[i] is the answer of fn(i, ...).
    for (pid_t pid : pids) {
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    openStore();
    return statuses;
}

std::vector<std::string> Sandbox::systemLog() const
{
    std::vector<std::string> lines;
    std::istringstream in(readFile(path("/usr/vorn/var/log/systemlog")));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

Json::Value Sandbox::task(const std::string& name, const std::string& event, const std::string& dependOn,
                          const std::string& script) const
{
    Json::Value t(Json::objectValue);
    t["task_name"] = name;
    t["event"] = event;
    t["enable"] = true;
    t["depend_on_task"] = dependOn;
    t["operation_type"] = "script";
    t["operation"] = script;
    t["owner"] = 0;
    t["run_the_same_time"] = false;
    return t;
}

void Sandbox::storeTask(const Json::Value& t)
{
    ASSERT_NE(pApi, nullptr) << "openStore() first";
    Json::Value in = t;
    Json::Value out;
    ASSERT_GE(pApi->recCreate(in, out), 0) << t.toStyledString();
}

Json::Value Sandbox::storedTask(const std::string& name) const
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = name;
    Json::Value jOut;
    EXPECT_GE(pApi->recGetOne(jFilter, jOut), 0);
    return jOut;
}

Json::Value Sandbox::results(const std::string& name) const
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = name;
    Json::Value jOut;
    EXPECT_GE(pApiResult->recList(jFilter, jOut), 0);
    return jOut;
}

}  // namespace evstest
