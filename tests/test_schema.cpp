// The database against the table definitions: the create script and the
// definitions agree, older databases gain new columns, what cannot be
// adapted fails the opening.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <map>

#include "frame/util.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

// Column name -> declared type of a table.
std::map<std::string, std::string> columnsOf(sqlite3* pDb, const std::string& table)
{
    std::map<std::string, std::string> columns;
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(pDb, ("PRAGMA table_info(" + table + ");").c_str(), -1, &pStmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        columns[reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1))] =
            reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 2));
    }
    sqlite3_finalize(pStmt);
    return columns;
}

void execSql(const std::string& file, const std::string& sql)
{
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &pDb), SQLITE_OK);
    char* szErr = nullptr;
    EXPECT_EQ(sqlite3_exec(pDb, sql.c_str(), nullptr, nullptr, &szErr), SQLITE_OK) << (szErr ? szErr : "");
    sqlite3_free(szErr);
    sqlite3_close(pDb);
}

}  // namespace

class Schema : public evstest::Sandbox {
protected:
    std::string createScript() const { return readFile(path(EVORN_SCHEDULER_TABLE_CREATE_PATH)); }
    // The create script as it was before the optional task columns.
    std::string oldCreateScript() const
    {
        std::string sql = createScript();
        const std::string added = "  notify_mail       TEXT,\n  time_limit        INTEGER,\n  run_if            TEXT\n";
        size_t at = sql.find(added);
        EXPECT_NE(at, std::string::npos);
        return at == std::string::npos ? sql : sql.replace(at, added.size(), "  notify_mail       TEXT\n");
    }
    std::string dbPath() const { return path(EVORN_SCHEDULER_DB_PATH); }
    // initConfig("task") on what lies at the database path: its answer, and
    // the check lines it wrote in *pLog.
    int openTask(std::string* pLog)
    {
        Json::Value jConfig;
        StdoutCapture capture;
        int iRet = initConfig("task", jConfig, &pDb, &pApi);
        *pLog = capture.take();
        return iRet;
    }
};

// Every table of the definitions is made by the create script with exactly
// the defined columns, each of the type the store writes for it.
TEST_F(Schema, CreateScriptAndDefinitionsAgree)
{
    execSql(dbPath(), createScript());
    sqlite3* pDbRaw = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
    Json::Value jDef = evstest::parseJson(readFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH)));
    for (const std::string& table : jDef.getMemberNames()) {
        std::map<std::string, std::string> columns = columnsOf(pDbRaw, table);
        const Json::Value& jColumns = jDef[table]["columns"];
        EXPECT_EQ(columns.size(), jColumns.size()) << table;
        for (const std::string& name : jColumns.getMemberNames()) {
            const std::string type = jColumns[name].asString();
            const std::string want = (type == "integer" || type == "boolean") ? "INTEGER" : "TEXT";
            EXPECT_EQ(columns[name], want) << table << "." << name << " (" << type << ")";
        }
    }
    sqlite3_close(pDbRaw);
}

TEST_F(Schema, OlderDatabaseGainsTheNewColumnsAndRunsAsBefore)
{
    execSql(dbPath(), oldCreateScript() +
                          "INSERT INTO task (task_name, event, enable, depend_on_task, operation_type, operation,"
                          " owner, run_the_same_time, status) VALUES"
                          " ('Old', 'ev', 1, '', 'script', 'echo old', 0, 0, '{\"running\":[]}');");
    std::map<std::string, std::string> before;
    {
        sqlite3* pDbRaw = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
        before = columnsOf(pDbRaw, "task");
        sqlite3_close(pDbRaw);
    }
    ASSERT_EQ(before.count("time_limit"), 0u);

    openStore();
    std::map<std::string, std::string> after = columnsOf(pDb, "task");
    EXPECT_EQ(after["time_limit"], "INTEGER");
    EXPECT_EQ(after["run_if"], "TEXT");
    EXPECT_EQ(after.size(), before.size() + 2);
    // Absent stays absent: the old record has no value in the new columns.
    Json::Value jOld = storedTask("Old");
    EXPECT_FALSE(jOld.isMember("time_limit"));
    EXPECT_FALSE(jOld.isMember("run_if"));

    Json::Value jIn(Json::objectValue);
    jIn["event"] = "ev";
    ASSERT_EQ(runByEvent(pApi, pApiResult, jIn, pDb), 0);
    Json::Value jResults = results("Old");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0]["exit_info"], evstest::parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask("Old")["last_exit_info"], jResults[0]["exit_info"]);

    // A second opening finds nothing more to add.
    closeStore();
    openStore();
    EXPECT_EQ(columnsOf(pDb, "task"), after);
}

TEST_F(Schema, WhatCannotBeAdaptedFailsTheOpening)
{
    struct Case {
        const char* szName;
        std::string strDatabase;  // SQL run on a new file, or the file's bytes
        bool blSql;
        const char* szCondition;
    };
    std::string strOwnerAsText = oldCreateScript();
    strOwnerAsText.replace(strOwnerAsText.find("owner             INTEGER"), 25, "owner             TEXT   ");
    const std::vector<Case> cases = {
        {"a column of another type", strOwnerAsText, true, "a column's type differs from its definition"},
        {"no key column", "CREATE TABLE task (event TEXT);", true, "the database lacks the key column"},
        {"not a database", std::string(8192, 'x'), false, "strAnswer != \"ok\""},
    };
    for (const Case& c : cases) {
        unlink(dbPath().c_str());
        if (c.blSql) {
            execSql(dbPath(), c.strDatabase);
        } else {
            writeFile(dbPath(), c.strDatabase, 0700);
        }
        std::string log;
        EXPECT_EQ(openTask(&log), -1) << c.szName;
        EXPECT_NE(log.find(std::string("Failed [") + c.szCondition + "]"), std::string::npos) << c.szName << log;
        EXPECT_EQ(pDb, nullptr) << c.szName;
        EXPECT_EQ(pApi, nullptr) << c.szName;
    }
}

TEST_F(Schema, DamagedDatabaseFailsTheOpening)
{
    openStore();
    for (int i = 0; i < 200; ++i) {
        storeTask(task("T" + std::to_string(i), "ev", "", std::string(300, 'x')));
    }
    closeStore();
    // The last connection closed has moved the log into the file: overwrite
    // a page past the header with garbage.
    struct stat st;
    ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
    ASSERT_GT(st.st_size, 3 * 4096);
    int fd = open(dbPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(4096, '\xa5');
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), 4096), 4096);
    close(fd);
    std::string log;
    EXPECT_EQ(openTask(&log), -1);
    EXPECT_NE(log.find("Failed [0 > evs::checkDatabaseIntact(pDb)]"), std::string::npos) << log;
}

TEST_F(Schema, UnknownTableFailsBeforeTheDatabaseIsOpened)
{
    Json::Value jConfig;
    StdoutCapture capture;
    EXPECT_EQ(initConfig("no_such_table", jConfig, &pDb, &pApi), -1);
    EXPECT_NE(capture.take().find("Failed [!jTableDef[strTableName].isObject()]"), std::string::npos);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_FALSE(exists(dbPath()));
}

// Double quotes name columns only: one the table lacks is an error, never
// the text of its name.
TEST_F(Schema, DoubleQuotedNamesAreNeverTexts)
{
    openStore();
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_NE(sqlite3_prepare_v2(pDb, "SELECT \"no_such_column\" FROM task;", -1, &pStmt, nullptr), SQLITE_OK);
    sqlite3_finalize(pStmt);
    EXPECT_EQ(sqlite3_prepare_v2(pDb, "SELECT \"task_name\" FROM task;", -1, &pStmt, nullptr), SQLITE_OK);
    sqlite3_finalize(pStmt);
}

// Several hosts opening the same older database at once: each opens, and
// the new columns are there once.
TEST_F(Schema, HostsOpeningAnOlderDatabaseTogetherAllSucceed)
{
    execSql(dbPath(), oldCreateScript());
    fflush(nullptr);
    std::vector<pid_t> vecPids;
    for (int i = 0; i < 6; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Json::Value jConfig;
            sqlite3* pDbChild = nullptr;
            VornJsonDbApi* pTasks = nullptr;
            VornJsonDbApi* pResults = nullptr;
            const bool blOk = initConfig("task", jConfig, &pDbChild, &pTasks) == 0 &&
                              initConfig("task_result", jConfig, &pDbChild, &pResults) == 0;
            freeConfig(&pDbChild, &pTasks, &pResults);
            _exit(blOk ? 0 : 1);
        }
        vecPids.push_back(pid);
    }
    for (pid_t pid : vecPids) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    }
    openStore();
    std::map<std::string, std::string> columns = columnsOf(pDb, "task");
    EXPECT_EQ(columns["time_limit"], "INTEGER");
    EXPECT_EQ(columns["run_if"], "TEXT");
}
