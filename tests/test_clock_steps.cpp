// Steps of the wall clock while a run goes on, seen by the engine alone
// (libfaketime preloaded into its process; the script and the run helper get
// the clean environment every run gets): the recorded stop is never before
// the start, and the run's true length is kept from the monotonic clock.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "evs_host/outcome.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::writeFile;

namespace {

class ClockSteps : public evstest::Sandbox {
protected:
    // The engine for one on-demand run of the task, its wall clock read from
    // the offset file (re-read at every call, so a step shows at once).
    pid_t startEngine(const std::string& strTask)
    {
        const std::string strOffsets = root + "/clock-offset";
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv("LD_PRELOAD", EVS_LIBFAKETIME, 1);
            setenv("FAKETIME_TIMESTAMP_FILE", strOffsets.c_str(), 1);
            setenv("FAKETIME_NO_CACHE", "1", 1);
            setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
            // A sanitized engine accepts the preload ahead of its runtime.
            const char* szAsan = getenv("ASAN_OPTIONS");
            const std::string strAsan = std::string(szAsan != nullptr ? szAsan : "") + ":verify_asan_link_order=0";
            setenv("ASAN_OPTIONS", strAsan.c_str(), 1);
            execl(EVS_RUN_ENGINE, EVS_RUN_ENGINE, strTask.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
};

}  // namespace

TEST_F(ClockSteps, StopIsNeverBeforeStartAndTheDurationIsTheRunsOwn)
{
    struct Case {
        const char* szTask;
        const char* szStep;  // the engine's clock from the script's start on
        bool blBack;
    };
    const Case cases[] = {{"Back", "-1h", true}, {"Forward", "+1h", false}};
    openStore();
    for (const Case& c : cases) {
        const std::string strTask = c.szTask;
        const std::string strStarted = root + "/started." + strTask;
        const std::string strGo = root + "/go." + strTask;
        ASSERT_EQ(mkfifo(strGo.c_str(), 0600), 0);
        storeTask(task(strTask, "ev", "", "echo started > '" + strStarted + "'\nread go < '" + strGo + "'\n"));
        writeFile(root + "/clock-offset", "+0\n");

        const int64_t llFrom = time(nullptr);
        const pid_t engine = startEngine(strTask);
        ASSERT_GT(engine, 0);
        if (!evstest::waitFor([&] { return exists(strStarted); }, 60)) {
            kill(engine, SIGKILL);
            waitpid(engine, nullptr, 0);
            FAIL() << c.szTask << ": the script never started";
        }
        const int64_t llStarted = time(nullptr);
        writeFile(root + "/clock-offset", std::string(c.szStep) + "\n");
        {
            const int fd = open(strGo.c_str(), O_WRONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "go\n", 3), 3);
            close(fd);
        }
        int iStatus = -1;
        ASSERT_EQ(waitpid(engine, &iStatus, 0), engine);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << c.szTask << " " << iStatus;

        const Json::Value jResults = results(strTask);
        ASSERT_EQ(jResults.size(), 1u) << c.szTask;
        const Json::Value& jResult = jResults[0];
        const int64_t llStart = jResult["start_time"].asInt64();
        const int64_t llStop = jResult["stop_time"].asInt64();
        // Started before the step: the true second.
        EXPECT_GE(llStart, llFrom) << jResult;
        EXPECT_LE(llStart, llStarted) << jResult;
        EXPECT_LE(llStart, llStop) << jResult;
        if (c.blBack) {
            EXPECT_EQ(llStop, llStart) << "the clock went back: the start is recorded as stop " << jResult;
        } else {
            EXPECT_GE(llStop, llStart + 3600) << "the wall clock's own stop " << jResult;
        }
        // The run lasted moments, whichever way the clock stepped.
        ASSERT_TRUE(jResult["duration_ms"].isIntegral()) << jResult;
        EXPECT_GE(jResult["duration_ms"].asInt64(), 0) << jResult;
        EXPECT_LT(jResult["duration_ms"].asInt64(), 3600 * 1000) << jResult;
        EXPECT_LT(evs_host::runSeconds(jResult), 3600) << jResult;
        EXPECT_EQ(storedTask(strTask)["last_stop_time"].asInt64(), llStop);
    }
}
