// Reading back the script and the output of one past run.
#include <unistd.h>

#include <set>
#include <string>

#include "support/sandbox.h"

using evstest::exists;
using evstest::readFile;
using evstest::writeFile;

namespace {

// The stored records carry this as start_time and runDir uses it as the directory name, so both
// must come from one constant for a lookup to land on the files a test has written.
constexpr int kStart = 1700000000;

// Fixture with an open store and one share, "logs". A typical test chooses the settings, stores a
// record, lays files into runDir and compares what getFile brings back with answer.
class OutputTest : public evstest::Sandbox {
protected:
    // The base set-up has to come first, since the store and the share are placed in the sandbox
    // it prepares. The share's path must stay in step with runDir, which spells it out again.
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        addShare("logs", root + "/shares/logs");
    }

    // Writes jMembers as the scheduler's section, adding the type that names it. The ASSERT leaves
    // just this helper: if the write fails, the test is marked failed but its body goes on.
    void setSettings(const Json::Value& jMembers)
    {
        Json::Value jSection = jMembers;
        jSection["type"] = "evornscheduler";
        ASSERT_EQ(configSet(jSection), 0);
    }
    // The first part of output_path is a share name and the rest a path below that share. With
    // "logs" at root/shares/logs, "logs/tasks" becomes root/shares/logs/tasks, the base that
    // runDir builds on.
    void keepOutputOnShare()
    {
        Json::Value j;
        j["output_path"] = "logs/tasks";
        setSettings(j);
    }

    // A stored result record of task strTask started at kStart; its id.
    Json::Value storeResult(const std::string& strTask)
    {
        Json::Value jIn(Json::objectValue);
        jIn["task_name"] = strTask;
        jIn["start_time"] = kStart;
        jIn["stop_time"] = kStart + 3;
        jIn["exit_info"]["exit_type"] = "normal";
        jIn["exit_info"]["exit_code"] = 0;
        Json::Value jOut;
        // EXPECT rather than ASSERT, because a fatal assertion needs a function returning void and
        // this one returns the id.
        EXPECT_GE(pApiResult->recCreate(jIn, jOut), 0);
        return jOut["result_id"];
    }

    // For task "Backup" this gives root/shares/logs/tasks/Backup/1700000000/. The closing slash
    // lets callers append a file name directly; a caller that needs the directory's own name must
    // cut it off.
    std::string runDir(const std::string& strTask) const
    {
        return root + "/shares/logs/tasks/" + strTask + "/" + std::to_string(kStart) + "/";
    }

    // The id stays a JSON value, so it goes back to the lookup in the type the store answered
    // with, while a test can still pass a number of its own.
    static Json::Value request(const Json::Value& jId, const std::string& strTask)
    {
        Json::Value j(Json::objectValue);
        j["result_id"] = jId;
        j["task_name"] = strTask;
        return j;
    }

    // Calls recResultGetFile with the fixture's result store and collects what it prints to
    // standard output, where its log messages arrive. jIn is taken by value, so callers can pass
    // temporaries and constants and their request stays as it was. Without pstrLog the collected
    // text is dropped.
    int getFile(Json::Value jIn, Json::Value& jOut, std::string* pstrLog = nullptr)
    {
        evstest::StdoutCapture capture;
        const int iResult = recResultGetFile(pApiResult, jIn, jOut);
        const std::string strLog = capture.take();
        if (pstrLog != nullptr) {
            *pstrLog = strLog;
        }
        return iResult;
    }

    // The complete expected answer. Tests compare it as a whole object, so an extra or missing
    // member fails them just as a wrong text does.
    static Json::Value answer(const std::string& strScript, const std::string& strOutput)
    {
        Json::Value j(Json::objectValue);
        j["script_in"] = strScript;
        j["script_out"] = strOutput;
        return j;
    }
};

TEST_F(OutputTest, RunKeptOnTheShare)
{
    keepOutputOnShare();
    const Json::Value jId = storeResult("Backup");
    ASSERT_EQ(evstest::sh("mkdir -p '" + runDir("Backup") + "'"), 0);
    writeFile(runDir("Backup") + "script.log", "echo hello\nexit 3\n");
    // The length is given because the literal holds a NUL, at which a plain conversion to
    // std::string would stop after 6 bytes: 6 for "hello" and its newline, 1 for the NUL, 6 for
    // "binary" and 1 for 0xff make 14. The byte 0xff is not valid UTF-8 and still has to come back
    // unchanged.
    writeFile(runDir("Backup") + "output.log", std::string("hello\n\0binary\xff", 14));
    Json::Value jOut;
    ASSERT_EQ(getFile(request(jId, "Backup"), jOut), 0);
    EXPECT_EQ(jOut, answer("echo hello\nexit 3\n", std::string("hello\n\0binary\xff", 14)));
}

// Here the engine itself writes the files and the record, so the test shows that the writing and
// the reading side agree on the place. The start time is not known beforehand, hence the id is
// looked up by task name instead of building a path with runDir.
TEST_F(OutputTest, RunOfTheEngineReadBack)
{
    keepOutputOnShare();
    const std::string strScript = "echo out line\necho err line >&2\n";
    Json::Value jTask = task("Report", "ev", "", strScript);
    storeTask(jTask);
    ASSERT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);

    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = "Report";
    Json::Value jResults;
    ASSERT_EQ(pApiResult->recList(jFilter, jResults), 1);
    Json::Value jOut;
    ASSERT_EQ(getFile(request(jResults[0]["result_id"], "Report"), jOut), 0);
    // Standard output and standard error of the script end up in one text, in the order they were
    // written.
    EXPECT_EQ(jOut, answer(strScript, "out line\nerr line\n"));
}

// Runs of one task started in one second by several engines at once: each
// result reads back its own run's script and output.
TEST_F(OutputTest, RunsOfOneSecondReadBackTheirOwnFiles)
{
    keepOutputOnShare();
    // The shell replaces $$ by its own process id, so runs alive at the same moment print
    // different numbers. The script text is the same for the four runs; the output is what reveals
    // a mix-up.
    Json::Value jTask = task("Twice", "ev", "", "echo $$\n");
    jTask["run_the_same_time"] = true;
    storeTask(jTask);
    // Each run works with the handles passed to it and with its own copy of the task. The outcome
    // travels back as 0 or 1 and is judged here, in the process that runs the test.
    const std::vector<int> statuses =
        runInProcesses(4, [&](int, VornJsonDbApi* pMyApi, VornJsonDbApi* pMyResult, sqlite3* pMyDb) {
            Json::Value jMine = jTask;
            return runTaskOne(jMine, pMyApi, pMyResult, pMyDb) == 0 ? 0 : 1;
        });
    EXPECT_EQ(statuses, std::vector<int>(4, 0));
    const Json::Value jResults = results("Twice");
    ASSERT_EQ(jResults.size(), 4u);
    std::set<std::string> outputs;
    for (const Json::Value& jResult : jResults) {
        Json::Value jOut;
        ASSERT_EQ(getFile(request(jResult["result_id"], "Twice"), jOut), 0);
        EXPECT_EQ(jOut["script_in"], "echo $$\n") << jResult;
        EXPECT_NE(jOut["script_out"], "") << jResult;
        outputs.insert(jOut["script_out"].asString());
    }
    // A set merges equal texts. Had two results read back the same run's output, fewer than 4
    // entries would be left.
    EXPECT_EQ(outputs.size(), 4u) << "each its own output";
}

// Having no files to show is a success, not an error: the call returns 0 and sets both texts to
// empty ones.
TEST_F(OutputTest, AnswersWithoutFiles)
{
    // The order matters. Settings written by one case stay for the next, so the case without a
    // settings file has to come first.
    const struct {
        const char* szName;
        const char* szSettings;  // JSON of the section's members; null: no settings file
    } cases[] = {
        {"no settings file", nullptr},
        {"output disabled", R"({"output_path": "logs/tasks", "enable_output": false})"},
        {"run directory missing", R"({"output_path": "logs/tasks"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        if (c.szSettings != nullptr) {
            setSettings(evstest::parseJson(c.szSettings));
        }
        const Json::Value jId = storeResult("Backup");
        Json::Value jOut(Json::objectValue);
        // A member set beforehand shows that the two texts are added to the caller's object and
        // that the object is not replaced.
        jOut["kept"] = 1;
        ASSERT_EQ(getFile(request(jId, "Backup"), jOut), 0);
        Json::Value jExpected = answer("", "");
        jExpected["kept"] = 1;
        EXPECT_EQ(jOut, jExpected);
        // Reading a past run creates nothing.
        EXPECT_FALSE(exists(root + "/shares/logs/tasks"));
    }
}

TEST_F(OutputTest, NoMatchingRecordLeavesTheAnswerUntouched)
{
    keepOutputOnShare();
    const Json::Value jId = storeResult("Backup");
    ASSERT_EQ(evstest::sh("mkdir -p '" + runDir("Backup") + "'"), 0);
    // With a real output file in place, a lookup that overlooked the mismatch would have something
    // to return and would be noticed.
    writeFile(runDir("Backup") + "output.log", "secret\n");
    // The first request has the right id with another task's name, the second the right name with
    // an id 100 higher than the one stored. Neither finds a record, so id and name must both
    // match.
    for (const Json::Value& jIn : {request(jId, "Other"), request(jId.asInt64() + 100, "Backup")}) {
        Json::Value jOut(Json::objectValue);
        jOut["kept"] = "as given";
        const Json::Value jBefore = jOut;
        std::string strLog;
        EXPECT_EQ(getFile(jIn, jOut, &strLog), 0);
        EXPECT_EQ(jOut, jBefore);
        // The call returns 0 here as well, so the return value alone does not tell a missing
        // record from a run that was read; the log message does.
        EXPECT_NE(strLog.find("no result record found!"), std::string::npos) << strLog;
    }
}

TEST_F(OutputTest, OnlyResultIdAndTaskNameReachTheLookup)
{
    keepOutputOnShare();
    const Json::Value jId = storeResult("Backup");
    ASSERT_EQ(evstest::sh("mkdir -p '" + runDir("Backup") + "'"), 0);
    writeFile(runDir("Backup") + "output.log", "the run\n");

    // A raw condition that would hide the record, and one that would widen
    // the lookup to every record, both ignored; so is an unknown member.
    for (const char* szWhere : {"0", "1) OR (1"}) {
        Json::Value jIn = request(jId, "Backup");
        jIn["vornSqlWhereFilter"] = szWhere;
        jIn["no_such_column"] = 1;
        Json::Value jOut;
        EXPECT_EQ(getFile(jIn, jOut), 0) << szWhere;
        // If "0" took effect as a condition, no record would be found and jOut would stay null. As
        // script.log was not written, this also shows that one missing file does not fail the
        // call.
        EXPECT_EQ(jOut, answer("", "the run\n")) << szWhere;

        // The opposite direction: no record joins this id with the task "Other", so an answer
        // could come only from a widened lookup. jUntouched starts as null, and writing a single
        // member would turn it into an object.
        Json::Value jOther = request(jId, "Other");
        jOther["vornSqlWhereFilter"] = szWhere;
        Json::Value jUntouched;
        EXPECT_EQ(getFile(jOther, jUntouched), 0) << szWhere;
        EXPECT_TRUE(jUntouched.isNull()) << szWhere;
    }
}

TEST_F(OutputTest, FailedChecks)
{
    const Json::Value jId = storeResult("Backup");
    // The cases share the return value -1, so szLogged, the text of the condition that failed, is
    // what proves which check stopped the call. Rewording a condition in the code changes the text
    // expected here.
    const struct {
        const char* szName;
        Json::Value jIn;
        const char* szLogged;
    } cases[] = {
        {"not an object", Json::Value(Json::arrayValue), "Failed [jIn.type() != Json::objectValue]"},
        {"no result_id", evstest::parseJson(R"({"task_name": "Backup"})"), "Failed [!jIn.isMember(\"result_id\")]"},
        {"no task_name", evstest::parseJson(R"({"result_id": 1})"), "Failed [!jIn.isMember(\"task_name\")]"},
        {"task_name not a string", evstest::parseJson(R"({"result_id": 1, "task_name": 7})"),
         "Failed [!jIn[\"task_name\"].isString()]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        Json::Value jOut;
        std::string strLog;
        EXPECT_EQ(getFile(c.jIn, jOut, &strLog), -1);
        EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
    }
    Json::Value jIn = request(jId, "Backup");
    Json::Value jOut;
    // getFile passes the fixture's store, so the null store needs a direct call with a capture of
    // its own.
    evstest::StdoutCapture capture;
    EXPECT_EQ(recResultGetFile(nullptr, jIn, jOut), -1);
    EXPECT_NE(capture.take().find("Failed [!pApiResult]"), std::string::npos);
}

TEST_F(OutputTest, SettingsWithoutUsableOutputPathFail)
{
    // A matching record is stored first, so that the settings are the sole reason left for the
    // call to fail.
    const Json::Value jId = storeResult("Backup");
    const struct {
        const char* szSettings;
        const char* szLogged;
    } cases[] = {
        {R"({"enable_output": true})", "Failed [!jConfig.isMember(\"output_path\")]"},
        {R"({"output_path": 5})", "Failed [!jConfig[\"output_path\"].isString()]"},
        {R"({"output_path": ""})", "Failed [strOutputPath.empty()]"},
        {R"({"output_path": "nosuchshare/x"})", "Failed [0 > getOutputPath("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szSettings);
        setSettings(evstest::parseJson(c.szSettings));
        Json::Value jOut;
        std::string strLog;
        EXPECT_EQ(getFile(request(jId, "Backup"), jOut, &strLog), -1);
        EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
    }
    // A section that is not an object at all.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), R"({"evornscheduler": "x"})");
    // The string in place of the section ends at the same check as an object without output_path,
    // so it is reported as a missing member.
    Json::Value jOut;
    std::string strLog;
    EXPECT_EQ(getFile(request(jId, "Backup"), jOut, &strLog), -1);
    EXPECT_NE(strLog.find("Failed [!jConfig.isMember(\"output_path\")]"), std::string::npos) << strLog;
}

TEST_F(OutputTest, RunFileThroughALinkIsNotShown)
{
    keepOutputOnShare();
    const Json::Value jId = storeResult("Backup");
    const std::string strSecret = root + "/secret";
    writeFile(strSecret, "root only\n", 0600);
    ASSERT_EQ(evstest::sh("mkdir -p '" + runDir("Backup") + "'"), 0);
    ASSERT_EQ(symlink(strSecret.c_str(), (runDir("Backup") + "output.log").c_str()), 0);
    Json::Value jOut;
    std::string strLog;
    // The run directory is an ordinary one and just the last part of the path is a link. Unlike a
    // missing file, which reads as empty text, this fails the whole call.
    EXPECT_EQ(getFile(request(jId, "Backup"), jOut, &strLog), -1);
    EXPECT_NE(strLog.find("load ouput failed, path=" + runDir("Backup") + "output.log"), std::string::npos)
        << strLog;
    // The return value is not enough: a caller might still look at jOut, so the target's content
    // must not have reached it either.
    EXPECT_EQ(jOut.toStyledString().find("root only"), std::string::npos);
}

TEST_F(OutputTest, LargeRunFilesAreAnsweredByTheirBeginningAndEnd)
{
    // Sparse files of 3 GiB, as an owner can make them in his run directory.
    keepOutputOnShare();
    const Json::Value jId = storeResult("Backup");
    const std::string dir = runDir("Backup");
    ASSERT_EQ(evstest::sh("mkdir -p '" + dir + "'"), 0);
    // The order of the steps builds the shape: the first line is written, truncate stretches the
    // file to exactly 3 GiB with a hole that takes hardly any disk space, and the last line is
    // appended behind it.
    for (const char* szName : {"output.log", "script.log"}) {
        const std::string file = dir + szName;
        ASSERT_EQ(evstest::sh("printf 'HEAD-OF-%s\\n' " + std::string(szName) + " > '" + file + "' && truncate -s 3G '" +
                              file + "' && printf 'END-OF-%s\\n' " + szName + " >> '" + file + "'"),
                  0);
    }
    Json::Value jOut;
    std::string strLog;
    ASSERT_EQ(getFile(request(jId, "Backup"), jOut, &strLog), 0) << strLog;
    // 16 MiB, or 16777216 bytes. The limit holds for the whole text, with the line that reports
    // the cut included.
    const size_t cbCap = 16 * 1024 * 1024;
    for (const char* szMember : {"script_out", "script_in"}) {
        const std::string text = jOut[szMember].asString();
        const std::string name = std::string(szMember) == "script_out" ? "output.log" : "script.log";
        EXPECT_LE(text.size(), cbCap) << szMember;
        // Searching backwards from position 0 tries that one position, which makes this a test for
        // the beginning without a scan of the long text.
        EXPECT_EQ(text.rfind("HEAD-OF-" + name + "\n", 0), 0u) << szMember;
        const std::string end = "END-OF-" + name + "\n";
        EXPECT_EQ(text.substr(text.size() - end.size()), end) << szMember;
        // The line between the two parts says exactly how much is missing.
        const size_t iLine = text.find("\n[output cut: ");
        ASSERT_NE(iLine, std::string::npos) << szMember;
        // The searched text is 14 characters long, counting its newline, so the number starts
        // right behind it. stoull stops at the first character that is not a digit.
        const unsigned long long ullLeftOut = std::stoull(text.substr(iLine + 14));
        // Length of the inserted line from the newline that opens it to the one that closes it,
        // both counted. The search starts one further on so that it does not find the opening
        // newline again.
        const size_t cbLine = text.find('\n', iLine + 1) + 1 - iLine;
        // The last line lies behind the 3 GiB: 3221225472 bytes and the 18 of "END-OF-output.log"
        // with its newline make 3221225490. The bytes kept, without the inserted line, and the
        // bytes left out must add up to just that.
        const unsigned long long ullSize = 3ULL * 1024 * 1024 * 1024 + end.size();
        EXPECT_EQ(ullLeftOut + text.size() - cbLine, ullSize) << szMember;
        EXPECT_NE(text.find(" bytes left out]\n", iLine), std::string::npos) << szMember;
    }
}

TEST_F(OutputTest, RunFilesAreReadOnlyThroughDirectoriesNoOtherUserControls)
{
    keepOutputOnShare();
    const std::string share = root + "/shares/logs";
    // Set by chmod because a mode given at creation would be reduced by the umask. From here on,
    // other users can create entries in the share.
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);  // as user shares are
    const Json::Value jId = storeResult("Backup");
    const std::string dir = runDir("Backup");
    const std::string secretDir = root + "/root-only";
    ASSERT_EQ(evstest::sh("mkdir -m 0700 '" + secretDir + "' && echo secret > '" + secretDir + "/output.log'"), 0);
    struct Case {
        std::string strSetUp;
        int iResult;
        const char* szLogged;
    };
    const std::string tasks = share + "/tasks";
    // Who owns the directories above the run directory decides. In the first case they belong to
    // nobody from tasks downwards, and the file is refused. In the last, tasks and Backup belong
    // to the user running the test and just the run directory and its file to 65534, and the file
    // is read. The link case cuts the closing slash off dir, since ln needs the name itself.
    const Case cases[] = {
        // The task's directory made by a user of the share.
        {"runuser -u nobody -- mkdir -p '" + dir + "' && runuser -u nobody -- sh -c 'echo forged > " + dir +
             "output.log'",
         -1, "unsafe directory refused, path="},
        // A link in place of the run directory.
        {"mkdir -p '" + tasks + "/Backup' && ln -s '" + secretDir + "' '" + dir.substr(0, dir.size() - 1) + "'", -1,
         "a symbolic link stands there"},
        // The run directory as the launch leaves it for the owner: read.
        {"mkdir -p '" + dir + "' && echo owners > '" + dir + "output.log' && chown -R 65534 '" + dir + "'", 0, ""},
    };
    for (const Case& c : cases) {
        // Removing the whole tree first keeps one case's directories and owners out of the next.
        ASSERT_EQ(evstest::sh("rm -rf '" + tasks + "' && " + c.strSetUp), 0) << c.strSetUp;
        Json::Value jOut;
        std::string strLog;
        EXPECT_EQ(getFile(request(jId, "Backup"), jOut, &strLog), c.iResult) << c.strSetUp << strLog;
        EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
        EXPECT_EQ(jOut.toStyledString().find("secret"), std::string::npos);
        EXPECT_EQ(jOut.toStyledString().find("forged"), std::string::npos);
        if (c.iResult == 0) {
            EXPECT_EQ(jOut, answer("", "owners\n"));
        }
    }
}

}  // namespace
