// The engine's process as both hosts start it: this program again, as the
// worker; what it holds while it runs, the start and report it gives, and
// a stop of further starts.
#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <set>
#include <sstream>

#include "evs_host/engine_call.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "evs_host/store.h"
#include "support/sandbox.h"

using evstest::readFile;
using evstest::writeFile;

namespace {

class EngineCall : public evstest::Sandbox {
protected:
    // Watches the engine to its end, calling fnTick at every pass.
    evs_host::EngineEnd watch(evs_host::EngineProcess& engine, evs_host::RunWindow& window,
                              const std::function<void()>& fnTick = nullptr)
    {
        evs_host::EngineWatch hooks;
        hooks.fnWindow = [&window](const std::function<void(evs_host::RunWindow&)>& fnChange) { fnChange(window); };
        hooks.iTickMs = 50;
        hooks.fnTick = [&fnTick](bool) {
            if (fnTick) {
                fnTick();
            }
        };
        return engine.watch(hooks);
    }
};

// The value of one "Name:\t..." line of /proc/PID/status, as a number.
unsigned long long statusMask(pid_t pid, const std::string& name)
{
    std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        }
    }
    return ~0ULL;
}

std::set<int> openDescriptors(pid_t pid)
{
    std::set<int> fds;
    DIR* pDir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    while (pDir != nullptr) {
        struct dirent* pEntry = readdir(pDir);
        if (pEntry == nullptr) {
            break;
        }
        if (pEntry->d_name[0] != '.') {
            fds.insert(std::stoi(pEntry->d_name));
        }
    }
    if (pDir != nullptr) {
        closedir(pDir);
    }
    return fds;
}

std::string linkOf(const std::string& path)
{
    char acBuf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), acBuf, sizeof acBuf - 1);
    return n > 0 ? std::string(acBuf, static_cast<size_t>(n)) : std::string();
}

unsigned long long bit(int iSignal) { return 1ULL << (iSignal - 1); }

// An event's call: every start is reported, the start time is said, and the
// engine's process is reaped with the call's answer.
TEST_F(EngineCall, AnEventsCallReportsEveryStartAndEnds)
{
    openStore();
    storeTask(task("Fetch", "backup_finished"));
    storeTask(task("Build", "backup_finished", "[Fetch]"));
    closeStore();
    evs_host::Store store;
    const evs_host::Plan plan = evs_host::planEvent(store, "backup_finished");
    evs_host::RunWindow window = evs_host::openRunWindow(store, plan.strTrigger);
    const long long llBefore = time(nullptr);
    window.llFrom = 0;

    evs_host::EngineProcess engine({evs_host::kEngineEvent, "backup_finished"});
    engine.bindWindow(window);
    const evs_host::EngineEnd end = watch(engine, window);

    ASSERT_TRUE(end.blEnded);
    EXPECT_TRUE(WIFEXITED(end.iStatus) && WEXITSTATUS(end.iStatus) == evs_host::kEngineOk) << end.iStatus;
    EXPECT_GE(window.llFrom, llBefore) << "the engine's process says when it calls the engine";
    EXPECT_EQ(window.vecResultIds.size(), 2u);
    for (const evs_host::Outcome& o : evs_host::readOutcomes(store, plan, window, true, "")) {
        EXPECT_EQ(o.state, evs_host::RunState::Succeeded) << o.strName << ": " << o.strReason;
    }
}

// While its run goes on, the engine's process goes by the host's name,
// leads a session of its own, reads /dev/null, holds none of the host's
// descriptors, blocks the signals that stop runs and ignores SIGPIPE. Stopped from starting, it
// starts nothing more, and a call of a task that is not there is no call.
TEST_F(EngineCall, TheEnginesProcessHoldsOnlyItsOwnAndStopsStarting)
{
    const std::string gate = root + "/go";
    const std::string started = root + "/started";
    openStore();
    storeTask(task("Hold", "backup_finished", "",
                   "touch '" + started + "'\nwhile [ ! -e '" + gate + "' ]; do sleep 0.05; done\n"));
    storeTask(task("After", "backup_finished", "[Hold]"));
    closeStore();
    evs_host::Store store;
    const evs_host::Plan plan = evs_host::planEvent(store, "backup_finished");
    evs_host::RunWindow window = evs_host::openRunWindow(store, plan.strTrigger);

    // A descriptor of the host's without close-on-exec, as a host may hold.
    const std::string inherited = root + "/held";
    writeFile(inherited, "");
    const int fdHeld = open(inherited.c_str(), O_RDONLY);
    ASSERT_GE(fdHeld, 0);
    evs_host::EngineProcess engine({evs_host::kEngineEvent, "backup_finished"});
    close(fdHeld);
    engine.bindWindow(window);
    const pid_t pid = engine.pid();
    bool blLooked = false;
    const evs_host::EngineEnd end = watch(engine, window, [&] {
        if (blLooked || window.vecResultIds.empty() || !evstest::exists(started)) {
            return;
        }
        blLooked = true;
        EXPECT_EQ(getsid(pid), pid);
        // Listed under the host's name, not as the "exe" it was executed by.
        EXPECT_EQ(readFile("/proc/" + std::to_string(pid) + "/comm"),
                  std::string(program_invocation_short_name).substr(0, 15) + "\n");
        EXPECT_EQ(linkOf("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
        const std::set<int> fds = openDescriptors(pid);
        for (int fd : fds) {
            EXPECT_NE(linkOf("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), inherited)
                << "fd " << fd << " is the test's own";
        }
        for (int fd : {evs_host::kEngineStopFd, evs_host::kEngineReportFd}) {
            EXPECT_EQ(fds.count(fd), 1u) << fd;
        }
        EXPECT_EQ(statusMask(pid, "SigBlk") & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)),
                  bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP));
        EXPECT_NE(statusMask(pid, "SigIgn") & bit(SIGPIPE), 0u);
        engine.stopStarting();
        writeFile(gate, "");
    });
    ASSERT_TRUE(end.blEnded);
    EXPECT_TRUE(blLooked);
    EXPECT_EQ(window.vecResultIds.size(), 1u) << "After does not start once the call is stopped";
    openStore();
    EXPECT_EQ(results("After").size(), 0u);
    closeStore();

    evs_host::RunWindow windowNone;
    evs_host::EngineProcess engineNone({evs_host::kEngineTask, "NoSuchTask"});
    const evs_host::EngineEnd endNone = watch(engineNone, windowNone);
    ASSERT_TRUE(endNone.blEnded);
    EXPECT_TRUE(WIFEXITED(endNone.iStatus) && WEXITSTATUS(endNone.iStatus) == evs_host::kEngineNoCall)
        << endNone.iStatus;
}

// A host started with SIGCHLD ignored still sees its call end: its engine's
// process is waited for, not reaped by the kernel. The host runs in a child
// of the test; its alarm only ends a host that would wait for ever.
TEST_F(EngineCall, AHostThatIgnoresChildSignalsSeesTheCallEnd)
{
    openStore();
    storeTask(task("Fetch", "backup_finished"));
    closeStore();
    const pid_t pidHost = fork();
    ASSERT_GE(pidHost, 0);
    if (pidHost == 0) {
        signal(SIGCHLD, SIG_IGN);
        alarm(120);
        int iCode = 3;
        {
            evs_host::Store store;
            evs_host::RunWindow window = evs_host::openRunWindow(store, "backup_finished");
            evs_host::EngineProcess engine({evs_host::kEngineEvent, "backup_finished"});
            engine.bindWindow(window);
            const evs_host::EngineEnd end = watch(engine, window);
            const bool blOk = end.blEnded && WIFEXITED(end.iStatus) && WEXITSTATUS(end.iStatus) == evs_host::kEngineOk;
            iCode = blOk && window.vecResultIds.size() == 1 ? 0 : 1;
        }
        _exit(iCode);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pidHost, &iStatus, 0), pidHost);
    EXPECT_TRUE(WIFEXITED(iStatus)) << "the host did not end by itself: " << iStatus;
    EXPECT_EQ(WEXITSTATUS(iStatus), 0) << "the call's end or its report was wrong";
    openStore();
    EXPECT_EQ(results("Fetch").size(), 1u);
}

}  // namespace

// This program is also the engine's worker, as a host's main is.
int main(int argc, char** argv)
{
    if (evs_host::isEngineWorker(argc, argv)) {
        return evs_host::engineWorkerMain(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
