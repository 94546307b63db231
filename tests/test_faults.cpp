// Store-level and whole-system faults: a database that cannot be written, one
// locked by another connection for longer than a call waits, and settings,
// table definitions, SQL create script and event list that are missing or
// cannot be read. Each failing operation answers -1 with a line saying why,
// nothing crashes, nothing is left half-written, and no script runs whose
// run cannot be recorded.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "engine/retention.h"
#include "support/lock_holder.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::LockHolder;
using evstest::LockPlan;
using evstest::parseJson;
using evstest::readFile;
using evstest::sh;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

// Mounts made from here on belong to a mount namespace of this test process
// alone: they vanish with it, whatever way it ends.
bool privateMounts()
{
    static bool blPrivate = false;
    if (!blPrivate) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            ADD_FAILURE() << "no private mount namespace: " << strerror(errno);
            return false;
        }
        blPrivate = true;
    }
    return true;
}

// A read-only bind mount over a file or directory.
class ReadOnlyMount {
public:
    explicit ReadOnlyMount(const std::string& strPath) : m_strPath(strPath)
    {
        if (!privateMounts()) {
            return;
        }
        m_blMounted = mount(strPath.c_str(), strPath.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                      mount(nullptr, strPath.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        EXPECT_TRUE(m_blMounted) << strPath << ": " << strerror(errno);
    }
    ~ReadOnlyMount() { release(); }
    void release()
    {
        if (m_blMounted) {
            umount2(m_strPath.c_str(), MNT_DETACH);
            m_blMounted = false;
        }
    }

private:
    std::string m_strPath;
    bool m_blMounted = false;
};

// Every row of both tables as text, read on a connection of its own.
std::string dumpDatabase(const std::string& strPath)
{
    sqlite3* pDb = nullptr;
    if (sqlite3_open_v2(strPath.c_str(), &pDb, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(pDb);
        return "cannot open";
    }
    std::string strOut;
    for (const char* szSql : {"SELECT * FROM task ORDER BY rowid;", "SELECT * FROM task_result ORDER BY rowid;",
                              "PRAGMA integrity_check;"}) {
        sqlite3_stmt* pStmt = nullptr;
        if (sqlite3_prepare_v2(pDb, szSql, -1, &pStmt, nullptr) != SQLITE_OK) {
            strOut += std::string("error: ") + sqlite3_errmsg(pDb) + "\n";
            continue;
        }
        while (sqlite3_step(pStmt) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(pStmt); ++i) {
                const unsigned char* sz = sqlite3_column_text(pStmt, i);
                strOut += sz != nullptr ? reinterpret_cast<const char*>(sz) : "NULL";
                strOut += "|";
            }
            strOut += "\n";
        }
        sqlite3_finalize(pStmt);
    }
    sqlite3_close(pDb);
    return strOut;
}

bool hasFailureLine(const std::string& strLog)
{
    return strLog.find("Failed [") != std::string::npos;
}

class Faults : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        marks = root + "/marks";
        writeFile(marks, "", 0666);
        dbPath = path(EVORN_SCHEDULER_DB_PATH);
        settingsPath = path(EVORN_SCHEDULER_CONFIG_PATH);
    }
    // A task of event "ev" whose every run leaves one line in the marks file.
    Json::Value marking(const std::string& strName, const std::string& strExtra = "")
    {
        return task(strName, "ev", "", strExtra + "echo '" + strName + "' >> '" + marks + "'\n");
    }
    // The start of a script that holds its run until a fault is in place:
    // once its run's start is committed it makes the sign
    // "<root>/started", then waits for strFault to exist.
    std::string holdUntil(const std::string& strFault) const
    {
        return "until [ \"$(sqlite3 -cmd '.timeout 1000' '" + dbPath +
               "' 'SELECT count(*) FROM task_result;')\" = 1 ]; do sleep 0.05; done\n"
               "touch '" + started() + "'\n" + evstest::holdUntil(strFault);
    }
    std::string started() const { return root + "/started"; }
    int fire(const std::string& strEvent = "ev")
    {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = strEvent;
        return runByEvent(pApi, pApiResult, jIn, pDb);
    }
    std::string dump() { return dumpDatabase(dbPath); }
    // The database's directory moved onto a 4 MiB file system of its own
    // (gone with this test's mount namespace): its path, "" when it failed.
    std::string databaseOnASmallDisk()
    {
        const std::string strDir = path("/usr/vorn/etc/evornscheduler");
        const std::string strSaved = root + "/saved-db";
        const bool blMoved = sh("cp -a '" + strDir + "' '" + strSaved + "'") == 0 && privateMounts() &&
                             mount("tmpfs", strDir.c_str(), "tmpfs", 0, "size=4m,mode=0755") == 0 &&
                             sh("cp -a '" + strSaved + "'/. '" + strDir + "'/") == 0;
        EXPECT_TRUE(blMoved) << strerror(errno);
        return blMoved ? strDir : std::string();
    }
    void readOnly(bool blWholeDirectory, bool blRun);

    std::string marks;
    std::string dbPath;
    std::string settingsPath;
};

}  // namespace

// A database whose file, or whose whole directory, cannot be written: no
// change is taken, no script runs, the database is as it was.
void Faults::readOnly(bool blWholeDirectory, bool blRun)
{
    writeFile(marks, "", 0666);
    {
        sh("rm -f '" + dbPath + "'*");
        openStore();
        storeTask(marking("Keep"));
        closeStore();
        const std::string strBefore = dump();
        ASSERT_NE(strBefore.find("Keep|"), std::string::npos) << strBefore;
        const std::string strSettingsBefore = readFile(settingsPath);

        {
            ReadOnlyMount ro(blWholeDirectory ? path("/usr/vorn/etc/evornscheduler") : dbPath);
            StdoutCapture out;
            int iOpen = initConfig("task", jConfig, &pDb, &pApi);
            if (iOpen == 0) {
                iOpen = initConfig("task_result", jConfig, &pDb, &pApiResult);
            }
            std::string strLog = out.take();
            if (iOpen != 0) {
                // Refused at opening: that is a failure with its line too.
                EXPECT_EQ(iOpen, -1);
                EXPECT_TRUE(hasFailureLine(strLog)) << strLog;
            } else {
                struct Op {
                    const char* szName;
                    std::function<int()> fn;
                };
                Json::Value jNew = marking("New");
                Json::Value jOut;
                Json::Value jRename = parseJson(R"({"old_task_name":"Keep","task_name":"Moved"})");
                Json::Value jEdit = parseJson(R"({"task_name":"Keep","operation":"false\n"})");
                Json::Value jGone = parseJson(R"({"task_name":"Keep"})");
                Json::Value jSettings = parseJson(R"({"type":"evornscheduler","enable_output":false})");
                const Op ops[] = {
                    {"recCreate", [&] { return recCreate(pApi, jNew, jOut); }},
                    {"recUpdate rename", [&] { return recUpdate(pApi, jRename, pDb); }},
                    {"recUpdate edit", [&] { return recUpdate(pApi, jEdit, pDb); }},
                    {"recDelete", [&] { return recDelete(pApi, jGone, pDb); }},
                };
                for (const Op& op : ops) {
                    StdoutCapture capture;
                    EXPECT_EQ(op.fn(), -1) << op.szName;
                    const std::string strLine = capture.take();
                    // recCreate hands the store's failure on without a line
                    // of its own; the store writes its reason to the system log.
                    if (std::string(op.szName) != "recCreate") {
                        EXPECT_TRUE(hasFailureLine(strLine)) << op.szName << ": no line says why";
                    }
                }
                if (blWholeDirectory) {
                    StdoutCapture capture;
                    EXPECT_EQ(configSet(jSettings), -1);
                    EXPECT_TRUE(hasFailureLine(capture.take()));
                }
                if (blRun) {
                    // The run cannot be recorded, so it is not started.
                    evstest::adoptOrphans();
                    StdoutCapture capture;
                    fire();
                    const std::string strRun = capture.take();
                    // A script started without its record would run on
                    // untracked, detached: once every process below this one
                    // has ended, none can still mark.
                    EXPECT_TRUE(evstest::waitDescendants(60)) << strRun;
                    EXPECT_EQ(readFile(marks), "") << strRun;
                    EXPECT_TRUE(hasFailureLine(strRun)) << strRun;
                }
            }
            closeStore();
        }
        EXPECT_EQ(dump(), strBefore);
        EXPECT_EQ(readFile(settingsPath), strSettingsBefore);
        EXPECT_EQ(readFile(marks), "");
    }
}

TEST_F(Faults, ReadOnlyDatabaseFile)
{
    readOnly(false, false);
}

TEST_F(Faults, ReadOnlyDatabaseDirectory)
{
    readOnly(true, false);
}

// An event run over a database that cannot be written starts no script: its
// run could not be recorded.
TEST_F(Faults, ReadOnlyDatabaseStartsNoScript)
{
    readOnly(false, true);
    readOnly(true, true);
}

// Another connection holds the write lock for longer than a call waits:
// changes fail with their line and leave nothing behind, the event starts no
// script, and once the lock is gone all of it works.
TEST_F(Faults, DatabaseLockedLongerThanACallWaits)
{
    openStore();
    storeTask(marking("Job"));
    const std::string strBefore = dump();
    {
        LockHolder lock(dbPath, LockPlan());
        ASSERT_TRUE(lock.locked());
        Json::Value jNew = marking("New");
        Json::Value jOut;
        {
            StdoutCapture capture;
            EXPECT_EQ(recCreate(pApi, jNew, jOut), -1);
            Json::Value jRename = parseJson(R"({"old_task_name":"Job","task_name":"Moved"})");
            EXPECT_EQ(recUpdate(pApi, jRename, pDb), -1);
            const std::string strLog = capture.take();
            EXPECT_TRUE(hasFailureLine(strLog)) << strLog;
        }
        StdoutCapture capture;
        fire();
        const std::string strRun = capture.take();
        EXPECT_EQ(readFile(marks), "") << strRun;
        EXPECT_TRUE(hasFailureLine(strRun)) << strRun;
        lock.release();
    }
    EXPECT_EQ(dump(), strBefore);

    // The same connection works on once the lock is gone.
    Json::Value jNew = marking("New");
    Json::Value jOut;
    EXPECT_GE(recCreate(pApi, jNew, jOut), 0);
    ASSERT_EQ(fire(), 0);
    // Both scripts ran once; they run at the same time, so either may mark first.
    const std::string strMarks = readFile(marks);
    EXPECT_TRUE(strMarks == "Job\nNew\n" || strMarks == "New\nJob\n") << strMarks;
    EXPECT_EQ(results("Job")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
}

// The lock comes while a run is going and stays past one busy wait: the
// run's end is still recorded once the store is back.
TEST_F(Faults, DatabaseLockedWhileARunEnds)
{
    openStore();
    // Locked once the run has started; the run ends once the lock is held,
    // and the lock goes once the engine has met it at the end and said it
    // will try again.
    const std::string strLocked = root + "/locked";
    storeTask(marking("Slow", holdUntil(strLocked)));
    Json::Value jTask = storedTask("Slow");
    // A short busy wait, so that the engine meets the lock soon.
    sqlite3_busy_timeout(pDb, 200);
    StdoutCapture capture;
    LockPlan plan;
    plan.strSign = started();
    plan.strSignLocked = strLocked;
    plan.strReleaseFile = capture.file();
    plan.strReleaseText = "cannot record the end of task=Slow yet";
    LockHolder lock(dbPath, plan);
    EXPECT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    lock.waitLocked();
    lock.release();
    const std::string strLog = capture.take();
    EXPECT_TRUE(lock.releasedOnSign()) << "the run's end never met the lock\n" << strLog;
    Json::Value jResults = results("Slow");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_TRUE(jResults[0]["stop_time"].isIntegral()) << jResults;
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask("Slow")["status"]["running"], Json::Value(Json::arrayValue));
}

// The database's file system fills up: changes fail with their line and
// leave the database whole; a run whose end meets the full disk is recorded
// once there is room again.
TEST_F(Faults, DatabaseOnAFullDisk)
{
    openStore();
    const std::string strFull = root + "/full";
    storeTask(marking("Slow", holdUntil(strFull)));
    closeStore();
    const std::string strDir = databaseOnASmallDisk();
    ASSERT_FALSE(strDir.empty());
    const std::string strFiller = strDir + "/filler";
    const std::string strFill = "dd if=/dev/zero of='" + strFiller + "' bs=64k 2>/dev/null; sync";
    openStore();
    const std::string strBefore = dump();

    // Full: changes fail and change nothing.
    sh(strFill);
    {
        StdoutCapture capture;
        Json::Value jNew = marking("New");
        Json::Value jOut;
        EXPECT_LT(recCreate(pApi, jNew, jOut), 0);
        Json::Value jRename = parseJson(R"({"old_task_name":"Slow","task_name":"Moved"})");
        EXPECT_EQ(recUpdate(pApi, jRename, pDb), -1);
        EXPECT_TRUE(hasFailureLine(capture.take()));
    }
    unlink(strFiller.c_str());
    EXPECT_EQ(dump(), strBefore);

    // Full once the run has started; the run ends then, and there is room
    // again once the engine has met the full disk (its line saying it will
    // try again, written out line by line).
    fflush(stdout);
    setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    StdoutCapture capture;
    fflush(nullptr);
    const pid_t filler = fork();
    if (filler == 0) {
        const bool blStarted = evstest::waitFor([&] { return exists(started()); }, 60);
        evstest::sh(strFill);
        writeFile(strFull, "");
        const std::string strRetry = "cannot record the end of task=Slow yet";
        const bool blMet = blStarted && evstest::waitFor([&] {
            return readFile(capture.file()).find(strRetry) != std::string::npos;
        }, 60);
        unlink(strFiller.c_str());
        _exit(blMet ? 0 : 1);
    }
    Json::Value jTask = storedTask("Slow");
    EXPECT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    int iFiller = 0;
    waitpid(filler, &iFiller, 0);
    const std::string strLog = capture.take();
    EXPECT_TRUE(WIFEXITED(iFiller) && WEXITSTATUS(iFiller) == 0) << "the run's end never met the full disk\n" << strLog;
    unlink(strFiller.c_str());
    Json::Value jResults = results("Slow");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_TRUE(jResults[0]["stop_time"].isIntegral()) << jResults;
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask("Slow")["status"]["running"], Json::Value(Json::arrayValue));
    EXPECT_EQ(readFile(marks), "Slow\n");
    closeStore();
    EXPECT_NE(dump().find("ok|"), std::string::npos);
    umount2(strDir.c_str(), MNT_DETACH);
}

// Retention on a full disk: what it answers and reports is what it removed
// (every result either gone and listed, or kept), the database stays whole,
// and once there is room the rest goes.
TEST_F(Faults, PruneOnAFullDisk)
{
    openStore();
    closeStore();
    const std::string strDir = databaseOnASmallDisk();
    ASSERT_FALSE(strDir.empty());
    // 300 completed runs of one task, each with a few KiB of environment.
    ASSERT_EQ(sh("sqlite3 '" + dbPath + "' \"WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                 " WHERE i < 300) INSERT INTO task_result (task_name, start_time, stop_time, exit_info, pid,"
                 " run_time_env) SELECT 'Old', 1000 + i, 1001 + i, '{\\\"exit_type\\\":\\\"normal\\\"}', 1,"
                 " '\\\"' || hex(zeroblob(3000)) || '\\\"' FROM n;\""),
              0);
    openStore();
    const std::string strFiller = strDir + "/filler";
    sh("dd if=/dev/zero of='" + strFiller + "' bs=4k 2>/dev/null; sync");
    const Json::Value jSection(Json::objectValue);
    evs::PruneBounds bounds;
    bounds.llKeepResults = 1;
    size_t nGone = 0;
    for (int iRound = 0; iRound < 2; ++iRound) {
        SCOPED_TRACE(iRound == 0 ? "full" : "room again");
        evs::PruneReport report;
        const int iAnswer = evs::pruneResults(pApiResult, pDb, jSection, "Old", bounds, time(nullptr), false, report);
        const size_t nLeft = results("Old").size();
        EXPECT_EQ(iAnswer, static_cast<int>(report.vecPruned.size()));
        EXPECT_EQ(nLeft, 300 - nGone - report.vecPruned.size());
        nGone += report.vecPruned.size();
        // Full, the batches' commits fail; with room, none does.
        EXPECT_EQ(report.vecProblems.empty(), iRound == 1);
        EXPECT_NE(dump().find("\nok|\n"), std::string::npos);
        unlink(strFiller.c_str());
    }
    EXPECT_EQ(results("Old").size(), 1u);
    closeStore();
    umount2(strDir.c_str(), MNT_DETACH);
}

// Settings that cannot be read: reading and writing them fail with their
// line and leave the file as it was, an event run starts nothing; missing
// settings are no fault (runs use the fallback location).
TEST_F(Faults, SettingsMissingOrUnreadable)
{
    openStore();
    storeTask(marking("Job"));
    struct Case {
        const char* szName;
        const char* szContent;  // null: a directory at the path
    };
    const Case cases[] = {
        {"truncated", "{\"evornscheduler\": {"},
        {"empty", ""},
        {"not JSON", "output_path=pub\n"},
        {"an array", "[1, 2]"},
        {"a directory", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        sh("rm -rf '" + settingsPath + "' '" + path(EVORN_SCHEDULER_TMP_CONFIG_PATH) + "'");
        if (c.szContent != nullptr) {
            writeFile(settingsPath, c.szContent);
        } else {
            ASSERT_EQ(mkdir(settingsPath.c_str(), 0755), 0);
        }
        StdoutCapture capture;
        Json::Value jFilter = parseJson(R"({"type":"evornscheduler"})");
        Json::Value jOut(Json::objectValue);
        EXPECT_EQ(configGet(jFilter, jOut), -1);
        Json::Value jSet = parseJson(R"({"type":"evornscheduler","output_path":"pub"})");
        EXPECT_EQ(configSet(jSet), -1);
        EXPECT_EQ(fire(), -1);
        // Opening the store does not depend on the settings' content.
        sqlite3* pOtherDb = nullptr;
        VornJsonDbApi* pOtherApi = nullptr;
        VornJsonDbApi* pNone = nullptr;
        Json::Value jOpened;
        initConfig("task", jOpened, &pOtherDb, &pOtherApi);
        freeConfig(&pOtherDb, &pOtherApi, &pNone);
        const std::string strLog = capture.take();
        EXPECT_TRUE(hasFailureLine(strLog)) << strLog;
        if (c.szContent != nullptr) {
            EXPECT_EQ(readFile(settingsPath), c.szContent);
        }
        EXPECT_FALSE(exists(path(EVORN_SCHEDULER_TMP_CONFIG_PATH)));
        EXPECT_EQ(readFile(marks), "");
        EXPECT_EQ(results("Job").size(), 0u);
    }

    // A section that is not an object: every launch fails, nothing runs.
    sh("rm -rf '" + settingsPath + "'");
    writeFile(settingsPath, R"({"evornscheduler": 5})");
    {
        StdoutCapture capture;
        EXPECT_EQ(fire(), 0);
        EXPECT_TRUE(hasFailureLine(capture.take()));
    }
    EXPECT_EQ(readFile(marks), "");
    EXPECT_EQ(results("Job").size(), 0u);

    // No settings at all: the run goes to the fallback location.
    sh("rm -rf '" + settingsPath + "'");
    ASSERT_EQ(fire(), 0);
    EXPECT_EQ(readFile(marks), "Job\n");
    EXPECT_EQ(results("Job")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
}

// Table definitions that are missing or malformed: opening fails with its
// line before any database file is made.
TEST_F(Faults, TableDefinitionsMissingOrMalformed)
{
    const std::string strDefs = path(EVORN_SCHEDULER_TABLE_DEFINE_PATH);
    const std::string strGood = readFile(strDefs);
    struct Case {
        const char* szName;
        const char* szContent;  // null: no file
    };
    const Case cases[] = {
        {"missing", nullptr},
        {"truncated", "{\"task\": {"},
        {"empty", ""},
        {"an array", "[]"},
        {"without task_result", R"({"task": {"key": "task_name", "columns": {"task_name": "string"}}})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        sh("rm -f '" + dbPath + "'* '" + strDefs + "'");
        if (c.szContent != nullptr) {
            writeFile(strDefs, c.szContent);
        }
        StdoutCapture capture;
        EXPECT_EQ(initConfig("task", jConfig, &pDb, &pApi), -1);
        EXPECT_EQ(pDb, nullptr);
        EXPECT_EQ(pApi, nullptr);
        EXPECT_TRUE(hasFailureLine(capture.take()));
        EXPECT_FALSE(exists(dbPath));
    }
    writeFile(strDefs, strGood);
    openStore();
    storeTask(marking("Job"));
}

// Definitions the store cannot use, and a create script that is missing or
// does not parse on a new database: opening fails with its line rather than
// handing out a store that fails every later call.
TEST_F(Faults, TableDefinitionsOrCreateScriptTheStoreCannotUse)
{
    const std::string strDefs = path(EVORN_SCHEDULER_TABLE_DEFINE_PATH);
    const std::string strSql = path(EVORN_SCHEDULER_TABLE_CREATE_PATH);
    const std::string strGoodDefs = readFile(strDefs);
    const std::string strGoodSql = readFile(strSql);
    struct Case {
        const char* szName;
        const char* szDefs;  // null: the good definitions
        const char* szSql;   // null: no create script; "" the good one
    };
    const Case cases[] = {
        {"columns not an object", R"({"task": {"key": "task_name", "columns": 5}, "task_result": {}})", ""},
        {"unknown column type", nullptr, ""},
        {"no create script", nullptr, nullptr},
        {"create script that does not parse", nullptr, "CREATE TABLE task (;"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        sh("rm -f '" + dbPath + "'*");
        std::string strDefText = c.szDefs != nullptr ? c.szDefs : strGoodDefs;
        if (std::string(c.szName) == "unknown column type") {
            strDefText.replace(strDefText.find("\"owner\": \"integer\""), 18, "\"owner\": \"float\"");
        }
        writeFile(strDefs, strDefText);
        if (c.szSql == nullptr) {
            unlink(strSql.c_str());
        } else {
            writeFile(strSql, *c.szSql != '\0' ? c.szSql : strGoodSql);
        }
        StdoutCapture capture;
        int iTask = initConfig("task", jConfig, &pDb, &pApi);
        int iResult = iTask == 0 ? initConfig("task_result", jConfig, &pDb, &pApiResult) : -1;
        EXPECT_TRUE(iTask == -1 || iResult == -1) << "opened a store that cannot work";
        EXPECT_TRUE(hasFailureLine(capture.take()));
        closeStore();
    }
}

// An event list that is missing or cannot be read: the listing fails with its
// line.
TEST_F(Faults, EventListMissingOrUnreadable)
{
    const std::string strEvents = path(EVORN_SCHEDULER_EVENT_PATH);
    struct Case {
        const char* szName;
        int iKind;  // 0 no file, 1 content, 2 directory
        const char* szContent;
    };
    const Case cases[] = {
        {"missing", 0, nullptr}, {"truncated", 1, "{\"event_list\": ["}, {"empty", 1, ""}, {"a directory", 2, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        sh("rm -rf '" + strEvents + "'");
        if (c.iKind == 1) {
            writeFile(strEvents, c.szContent);
        } else if (c.iKind == 2) {
            ASSERT_EQ(mkdir(strEvents.c_str(), 0755), 0);
        }
        StdoutCapture capture;
        Json::Value jEvents;
        EXPECT_EQ(eventList(jEvents), -1);
        EXPECT_TRUE(hasFailureLine(capture.take()));
    }
}

// A script that ignores SIGTERM past its time limit is ended all the same,
// and its run recorded.
TEST_F(Faults, ScriptIgnoringSigtermPastItsTimeLimit)
{
    openStore();
    Json::Value jTask = marking("Stubborn", "trap '' TERM\necho $$ > '" + root + "/stubborn.pid'\nsleep 60\n");
    jTask["time_limit"] = 2;
    storeTask(jTask);
    jTask = storedTask("Stubborn");
    EXPECT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    Json::Value jResults = results("Stubborn");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_TRUE(jResults[0]["stop_time"].isIntegral());
    EXPECT_EQ(jResults[0]["exit_info"]["exit_type"], "by_signal") << jResults;
    const pid_t shell = static_cast<pid_t>(std::stol("0" + readFile(root + "/stubborn.pid")));
    ASSERT_GT(shell, 0);
    // Dead, or a zombie nobody has reaped yet (the run's own child is gone).
    const std::string strStat = readFile("/proc/" + std::to_string(shell) + "/stat");
    const size_t uParen = strStat.rfind(')');
    const char cState = uParen != std::string::npos && uParen + 2 < strStat.size() ? strStat[uParen + 2] : 'X';
    EXPECT_TRUE(cState == 'X' || cState == 'Z') << "the script still lives: " << strStat;
    EXPECT_EQ(storedTask("Stubborn")["status"]["running"], Json::Value(Json::arrayValue));
}

// A run whose script never ran (its owner does not exist, so the child ends
// before the script) is not recorded as a success.
TEST_F(Faults, RunWhoseScriptNeverRanIsNoSuccess)
{
    openStore();
    Json::Value jTask = marking("Orphan");
    jTask["owner"] = 3999999;  // no such user
    storeTask(jTask);
    jTask = storedTask("Orphan");
    StdoutCapture capture;
    EXPECT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    const std::string strLog = capture.take();
    EXPECT_EQ(readFile(marks), "");
    Json::Value jResults = results("Orphan");
    ASSERT_EQ(jResults.size(), 1u) << strLog;
    EXPECT_TRUE(jResults[0]["stop_time"].isIntegral());
    EXPECT_NE(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << strLog;
    EXPECT_EQ(jResults[0]["end_reason"], Json::Value("not_run")) << strLog;
}
