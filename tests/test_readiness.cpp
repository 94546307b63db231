// Which waiting tasks may start once a run has ended: over real task
// records, with the run loop's list of runs finished in this call.
#include "support/sandbox.h"

using evstest::StdoutCapture;

namespace {

class Readiness : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
    }

    void add(const std::string& name, const std::string& dependOn, const std::string& event = "ev")
    {
        storeTask(task(name, event, dependOn));
    }

    // getNextReadyTask after `ended` finished, with `earlier` finished before
    // it in the same call; the names appended to a start list that already
    // held `already` entries, and the answer.
    int ready(const std::string& ended, const std::vector<std::string>& earlier, std::vector<std::string>& names,
              std::string* log = nullptr, int already = 0)
    {
        std::vector<Json::Value> qComplete;
        for (const std::string& name : earlier) {
            Json::Value entry(Json::objectValue);
            entry["task_name"] = name;
            qComplete.push_back(entry);
        }
        Json::Value jEnded(Json::objectValue);
        jEnded["task_name"] = ended;
        Json::Value jStart(Json::arrayValue);
        for (int i = 0; i < already; ++i) {
            jStart.append(task("queued" + std::to_string(i)));
        }
        blDebugOutput = true;
        StdoutCapture capture;
        int iRet = getNextReadyTask(qComplete, jEnded, pApi, pApiResult, pDb, jStart);
        blDebugOutput = false;
        if (log != nullptr) {
            *log = capture.take();
        }
        names.clear();
        for (Json::ArrayIndex i = static_cast<Json::ArrayIndex>(already); i < jStart.size(); ++i) {
            names.push_back(jStart[i]["task_name"].asString());
        }
        return iRet;
    }
};

using Names = std::vector<std::string>;

TEST_F(Readiness, DirectDependantIsReadyAndTheAnswerIsTheListsSize)
{
    add("Backup", "");
    add("Verify", "[Backup]");
    Names names;
    EXPECT_EQ(ready("Backup", {}, names, nullptr, 2), 3);
    EXPECT_EQ(names, Names{"Verify"});
    EXPECT_EQ(ready("Verify", {"Backup"}, names), 0);  // nothing waits for Verify
    EXPECT_EQ(names, Names{});
}

TEST_F(Readiness, ChainStartsOneLevelPerEndedRun)
{
    add("Backup", "");
    add("Verify", "[Backup]");
    add("Report", "[Verify]");
    Names names;
    std::string log;
    EXPECT_EQ(ready("Backup", {}, names, &log), 1);
    EXPECT_EQ(names, Names{"Verify"});
    EXPECT_NE(log.find("task=Verify is ready to run\n"), std::string::npos) << log;
    EXPECT_NE(log.find("task[Report] wait for task[Verify]\n"), std::string::npos) << log;
    EXPECT_NE(log.find("task=Report is not ready to run\n"), std::string::npos) << log;
    EXPECT_EQ(ready("Verify", {"Backup"}, names), 1);
    EXPECT_EQ(names, Names{"Report"});
}

TEST_F(Readiness, DependencyTextsTable)
{
    struct Case {
        const char* depend;
        Names earlier;  // finished before Backup in this call
        bool ready;
    } cases[] = {
        {"[Backup][Scan]", {"Scan"}, true},
        {"[Backup][Scan]", {}, false},              // Scan ran in another call, or not at all
        {"after [Backup] and [Scan]", {"Scan"}, true},  // text outside brackets is ignored
        {"[Scan][Backup]", {"Other", "Scan"}, true},
        {"[Backup][]", {"Scan"}, false},            // the empty name never finished
        {"[Backup][backup]", {"Scan"}, false},      // names compare exactly
        {"[Backup][Backup]", {}, true},
    };
    add("Backup", "");
    int i = 0;
    for (const Case& c : cases) {
        const std::string name = "T" + std::to_string(i++);
        add(name, c.depend);
        Names names;
        EXPECT_EQ(ready("Backup", c.earlier, names), c.ready ? 1 : 0) << c.depend;
        EXPECT_EQ(names, c.ready ? Names{name} : Names{}) << c.depend;
        Json::Value jFilter(Json::objectValue), jUpdate(Json::objectValue);
        jFilter["task_name"] = name;
        jUpdate["enable"] = false;  // out of the way of the next case
        ASSERT_GE(pApi->recUpdateByFilter(jFilter, jUpdate), 0);
    }
}

TEST_F(Readiness, DisabledCandidatesAreSkippedOthersStillExamined)
{
    add("Backup", "");
    add("Off", "[Backup]");
    Json::Value jFilter(Json::objectValue), jUpdate(Json::objectValue);
    jFilter["task_name"] = "Off";
    jUpdate["enable"] = false;
    ASSERT_GE(pApi->recUpdateByFilter(jFilter, jUpdate), 0);
    Json::Value jNoEnable = task("NoEnable", "ev", "[Backup]");
    jNoEnable.removeMember("enable");
    storeTask(jNoEnable);
    add("Elsewhere", "[Backup]", "other event");  // runs with the current event
    Names names;
    EXPECT_EQ(ready("Backup", {}, names), 2);
    EXPECT_EQ(names, (Names{"NoEnable", "Elsewhere"}));
}

TEST_F(Readiness, UnterminatedBracketStopsTheExamination)
{
    add("Backup", "");
    add("Broken", "[Backup][Scan");
    add("Fine", "[Backup]");
    Names names;
    std::string log;
    // Nothing appended before the malformed text: the answer is -1.
    EXPECT_EQ(ready("Backup", {}, names, &log), -1);
    EXPECT_EQ(names, Names{});
    EXPECT_NE(log.find("Failed [string::npos == (posEnd = strTaskDepend.find(\"]\", posStart))]"),
              std::string::npos)
        << log;

    // Appended before it: that stays, and its count is the answer.
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = "Broken";
    ASSERT_GE(pApi->recDelete(jFilter, false), 1);
    add("Broken", "[Backup][Scan");
    EXPECT_EQ(ready("Backup", {}, names), 1);
    EXPECT_EQ(names, Names{"Fine"});
}

TEST_F(Readiness, BadArgumentsAndAFailingQueryAppendNothing)
{
    add("Backup", "");
    add("Self", "[Self][Backup]");  // a loop through Self: the query for Self fails
    std::vector<Json::Value> none;
    Json::Value jEnded(Json::objectValue);
    jEnded["task_name"] = "Self";
    Json::Value jStart(Json::arrayValue);
    StdoutCapture capture;
    EXPECT_EQ(getNextReadyTask(none, jEnded, pApi, pApiResult, pDb, jStart), -1);
    Json::Value jNotArray(Json::objectValue);
    jEnded["task_name"] = "Backup";
    EXPECT_EQ(getNextReadyTask(none, jEnded, pApi, pApiResult, pDb, jNotArray), -1);
    EXPECT_EQ(getNextReadyTask(none, jEnded, pApi, nullptr, pDb, jStart), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [0 > recListRelateEx(pApi, jFilter, jArray, pDb, false, string(\"\") , false)]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Failed [jTaskArrayOut.type() != Json::arrayValue]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [!pApiResult]"), std::string::npos) << log;
    EXPECT_EQ(jStart.size(), 0u);
}

}  // namespace
