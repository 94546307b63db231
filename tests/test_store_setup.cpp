// Store setup and teardown: both tables on one connection, what a missing or
// damaged definition does, the settings read at open, durable commits.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/sandbox.h"

using evstest::exists;
using evstest::readFile;
using evstest::refuseModeChanges;
using evstest::StdoutCapture;
using evstest::writeFile;

class StoreSetup : public evstest::Sandbox {};

TEST_F(StoreSetup, OpensBothTablesOnOneConnection)
{
    ASSERT_FALSE(exists(path(EVORN_SCHEDULER_DB_PATH)));
    Json::Value jConfig;
    ASSERT_EQ(initConfig("task", jConfig, &pDb, &pApi), 0);
    ASSERT_NE(pDb, nullptr);
    sqlite3* pFirst = pDb;
    ASSERT_EQ(initConfig("task_result", jConfig, &pDb, &pApiResult), 0);
    EXPECT_EQ(pDb, pFirst);
    EXPECT_EQ(jConfig, Json::Value(Json::objectValue));  // no settings file

    struct stat st;
    ASSERT_EQ(stat(path(EVORN_SCHEDULER_DB_PATH).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);

    Json::Value rec = task("T1"), out;
    ASSERT_EQ(pApi->recCreate(rec, out), 0);
    Json::Value result(Json::objectValue);
    result["task_name"] = "T1";
    ASSERT_EQ(pApiResult->recCreate(result, out), 0);
    EXPECT_TRUE(out["result_id"].isIntegral());

    EXPECT_EQ(freeConfig(&pDb, &pApi, &pApiResult), 0);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(pApi, nullptr);
    EXPECT_EQ(pApiResult, nullptr);
    // Nothing left open: every handle already null is fine.
    EXPECT_EQ(freeConfig(&pDb, &pApi, &pApiResult), 0);
}

TEST_F(StoreSetup, TableDefinitionsWithoutResultTableFail)
{
    std::string def = R"({"task":{"key":"task_name","columns":{"task_name":"string"}}})";
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), def);
    Json::Value jConfig;
    StdoutCapture capture;
    EXPECT_EQ(initConfig("task", jConfig, &pDb, &pApi), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jTableDef.isMember(\"task_result\")]"), std::string::npos) << log;
    EXPECT_NE(log.find("jTableDef={\"task\":{"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [0 > loadTableDef(jTableDef)]"), std::string::npos) << log;
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(pApi, nullptr);
    EXPECT_FALSE(exists(path(EVORN_SCHEDULER_DB_PATH)));
}

TEST_F(StoreSetup, UnreadableTableDefinitionsFail)
{
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), "[1, 2");
    Json::Value jTableDef;
    StdoutCapture capture;
    EXPECT_EQ(loadTableDef(jTableDef), -1);
    EXPECT_NE(capture.take().find("Failed [!jTableDef.fromFile(string(EVORN_SCHEDULER_TABLE_DEFINE_PATH))]"),
              std::string::npos);
}

TEST_F(StoreSetup, MissingSqlScriptIsNoFailure)
{
    std::string script = path(EVORN_SCHEDULER_TABLE_CREATE_PATH);
    std::string sql = readFile(script);
    unlink(script.c_str());
    std::string text = "as it was";
    EXPECT_EQ(loadSqlCreate(text), 1);
    EXPECT_EQ(text, "as it was");

    // Tables made beforehand serve a store opened without the script.
    sqlite3* pRaw = openDb(path(EVORN_SCHEDULER_DB_PATH), true);
    ASSERT_NE(pRaw, nullptr);
    ASSERT_EQ(sqlite3_exec(pRaw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pRaw);
    openStore();
    storeTask(task("T1"));
}

TEST_F(StoreSetup, OpenDbCases)
{
    EXPECT_EQ(openDb("", true), nullptr);
    StdoutCapture capture;
    EXPECT_EQ(openDb(root + "/no/such/dir/x.db", false), nullptr);
    EXPECT_NE(capture.take().find("Failed [NULL == (fp = fopen(strPath.c_str(), \"w\"))]"), std::string::npos);
    EXPECT_EQ(geteuid(), 0u);
}

// The database file is closed to other users from its making: an opening
// that ends before the mode is set (here a mode change refused, in life a
// kill at that point) leaves no file others could open, and the next
// opening keeps it closed.
TEST_F(StoreSetup, DatabaseFileIsClosedToOthersFromItsMaking)
{
    const std::string strDb = path(EVORN_SCHEDULER_DB_PATH);
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        umask(022);
        StdoutCapture capture;
        _exit(refuseModeChanges() && openDb(strDb, true) == nullptr ? 0 : 1);
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    ASSERT_TRUE(exists(strDb));
    EXPECT_EQ(evstest::modeOf(strDb) & 077, 0) << std::oct << evstest::modeOf(strDb);
    openStore();
    storeTask(task("T1"));
    EXPECT_EQ(evstest::modeOf(strDb), 0700);
}

TEST_F(StoreSetup, FreeConfigWithoutResultHandleFails)
{
    StdoutCapture capture;
    EXPECT_EQ(freeConfig(&pDb, &pApi, nullptr), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!ppApiResult]"), std::string::npos);
    EXPECT_NE(log.find("freeConfig failed"), std::string::npos);
}

TEST_F(StoreSetup, SettingsReadAtOpen)
{
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), R"({"evornscheduler":{"type":"evornscheduler"}})");
    Json::Value jConfig;
    EXPECT_EQ(recConfigGet(jConfig), 0);
    EXPECT_EQ(jConfig["evornscheduler"]["type"], "evornscheduler");

    // An unreadable file is only a diagnostic.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "{ broken");
    blDebugOutput = true;
    StdoutCapture capture;
    EXPECT_EQ(recConfigGet(jConfig), 0);
    EXPECT_NE(capture.take().find("failed to load config file="), std::string::npos);
    blDebugOutput = false;
}

// Commits reach the disk before they are reported (the write-ahead log alone
// may lose the last ones on power loss).
TEST_F(StoreSetup, CommitsAreDurable)
{
    openStore();
    sqlite3_stmt* pStmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "PRAGMA synchronous;", -1, &pStmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(pStmt, 0), 2);  // FULL
    sqlite3_finalize(pStmt);
}
