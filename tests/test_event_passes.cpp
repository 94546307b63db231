// An event's start pass and poll passes write their launches and recordings
// in shared transactions. Two engines firing the same event at once must
// still never both run a task that may not run twice, and lose no pid: every
// run ends recorded, every running list empty.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/sandbox.h"

using evstest::parseJson;

namespace {

class EventPasses : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        addShare("logs", root + "/shares/logs");
        Json::Value jSettings = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
        ASSERT_EQ(configSet(jSettings), 0);
    }

    // Fires the event in n processes released at once; answers their exit
    // statuses (runByEvent's answer).
    std::vector<int> fireInProcesses(int n, const std::string& strEvent)
    {
        return runInProcesses(n, [&](int, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
            Json::Value jIn(Json::objectValue);
            jIn["event"] = strEvent;
            return runByEvent(pMyApi, pMyResult, jIn, pMyDb) == 0 ? 0 : 102;
        });
    }
};

}  // namespace

TEST_F(EventPasses, TwoEnginesOfOneEventNeverRunATaskTwiceAtOnceAndLoseNoPid)
{
    const int kTasks = 40;
    for (int i = 0; i < kTasks; ++i) {
        // run_the_same_time false; long enough that the engines' passes meet.
        storeTask(task("t" + std::to_string(i), "ev", "", "sleep 1\n"));
    }
    const std::vector<int> statuses = fireInProcesses(2, "ev");
    for (int iStatus : statuses) {
        EXPECT_EQ(iStatus, 0);
    }
    const Json::Value kOk = parseJson(R"({"exit_type":"normal","exit_code":0})");
    size_t nRuns = 0;
    for (int i = 0; i < kTasks; ++i) {
        const std::string name = "t" + std::to_string(i);
        const Json::Value jResults = results(name);
        ASSERT_GE(jResults.size(), 1u) << name;
        ASSERT_LE(jResults.size(), 2u) << name;
        nRuns += jResults.size();
        for (const Json::Value& jResult : jResults) {
            EXPECT_TRUE(jResult["stop_time"].isIntegral()) << jResult;
            EXPECT_EQ(jResult["exit_info"], kOk) << jResult;
        }
        if (jResults.size() == 2) {
            // The second engine admitted the task only once the first run had
            // ended: it did not start before that run's end was seen.
            const Json::Value& jFirst =
                jResults[0]["start_time"].asInt64() <= jResults[1]["start_time"].asInt64() ? jResults[0] : jResults[1];
            const Json::Value& jSecond = &jFirst == &jResults[0] ? jResults[1] : jResults[0];
            EXPECT_GE(jSecond["start_time"].asInt64(), jFirst["stop_time"].asInt64()) << jResults;
        }
        const Json::Value jTask = storedTask(name);
        EXPECT_EQ(jTask["status"]["running"], Json::Value(Json::arrayValue)) << name;
        EXPECT_TRUE(jTask["last_exit_info"] == kOk) << jTask;
    }
    EXPECT_GE(nRuns, static_cast<size_t>(kTasks));
}
