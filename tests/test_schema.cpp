// The database against the table definitions: the create script and the
// definitions agree, older databases gain new columns, what cannot be
// adapted fails the opening.
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>

#include "frame/schema.h"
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

// The names of a table's indexes.
std::set<std::string> indexesOf(sqlite3* pDb, const std::string& table)
{
    std::set<std::string> indexes;
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(pDb, ("PRAGMA index_list(" + table + ");").c_str(), -1, &pStmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        indexes.insert(reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1)));
    }
    sqlite3_finalize(pStmt);
    return indexes;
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
    // The create script as it was before the optional task and result columns
    // and the relation queries' index.
    std::string oldCreateScript() const
    {
        std::string sql = createScript();
        const std::pair<std::string, std::string> added[] = {
            {"  notify_mail       TEXT,\n  time_limit        INTEGER,\n  run_if            TEXT\n",
             "  notify_mail       TEXT\n"},
            {"  pid             INTEGER,\n  run_dir         TEXT,\n  duration_ms     INTEGER,\n"
             "  -- The run helper's start in clock ticks after boot: it names the process\n"
             "  -- whatever the wall clock does.\n"
             "  start_ticks     INTEGER,\n"
             "  -- Why the run ended when not on its own: stopped:command, stopped:page,\n"
             "  -- time_limit, interrupted, engine_lost, not_run; NULL for an ordinary end.\n"
             "  end_reason      TEXT,\n"
             "  -- Why the completion mail could not be handed over; NULL when none was\n"
             "  -- due or it was.\n"
             "  mail_failure    TEXT\n",
             "  pid             INTEGER\n"},
            {"CREATE INDEX IF NOT EXISTS task_relations ON task (task_name, event, depend_on_task);\n", ""},
        };
        for (const auto& cut : added) {
            size_t at = sql.find(cut.first);
            EXPECT_NE(at, std::string::npos) << cut.first;
            if (at != std::string::npos) {
                sql.replace(at, cut.first.size(), cut.second);
            }
        }
        return sql;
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
                          " ('Old', 'ev', 1, '', 'script', 'echo old', 0, 0, '{\"running\":[]}');"
                          "INSERT INTO task_result (task_name, start_time, stop_time, exit_info, pid) VALUES"
                          " ('Old', 1700000000, 1700000001, '{\"exit_type\":\"normal\",\"exit_code\":0}', 1);");
    // Its run directory on the share, as launches before run_dir laid it out.
    addShare("logs", root + "/shares/logs");
    ASSERT_EQ(evstest::sh("mkdir -p '" + root + "/shares/logs/Old/1700000000'"), 0);
    writeFile(root + "/shares/logs/Old/1700000000/output.log", "old output\n");
    Json::Value jSettings(Json::objectValue);
    jSettings["type"] = "evornscheduler";
    jSettings["output_path"] = "logs";
    ASSERT_EQ(configSet(jSettings), 0);
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> beforeResults;
    {
        sqlite3* pDbRaw = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
        before = columnsOf(pDbRaw, "task");
        beforeResults = columnsOf(pDbRaw, "task_result");
        sqlite3_close(pDbRaw);
    }
    ASSERT_EQ(before.count("time_limit"), 0u);
    ASSERT_EQ(beforeResults.count("run_dir"), 0u);
    {
        sqlite3* pDbRaw = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
        EXPECT_EQ(indexesOf(pDbRaw, "task").count("task_relations"), 0u);
        sqlite3_close(pDbRaw);
    }

    openStore();
    std::map<std::string, std::string> after = columnsOf(pDb, "task");
    EXPECT_EQ(after["time_limit"], "INTEGER");
    EXPECT_EQ(after["run_if"], "TEXT");
    EXPECT_EQ(after.size(), before.size() + 2);
    std::map<std::string, std::string> afterResults = columnsOf(pDb, "task_result");
    EXPECT_EQ(afterResults["run_dir"], "TEXT");
    EXPECT_EQ(afterResults["duration_ms"], "INTEGER");
    EXPECT_EQ(afterResults["start_ticks"], "INTEGER");
    EXPECT_EQ(afterResults["end_reason"], "TEXT");
    EXPECT_EQ(afterResults["mail_failure"], "TEXT");
    EXPECT_EQ(afterResults.size(), beforeResults.size() + 5);
    EXPECT_EQ(indexesOf(pDb, "task").count("task_relations"), 1u);
    // Absent stays absent: the old records have no value in the new columns.
    Json::Value jOld = storedTask("Old");
    EXPECT_FALSE(jOld.isMember("time_limit"));
    EXPECT_FALSE(jOld.isMember("run_if"));
    Json::Value jResults = results("Old");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_FALSE(jResults[0].isMember("run_dir"));
    EXPECT_FALSE(jResults[0].isMember("end_reason"));
    // The old run's files are found where its start time put them.
    Json::Value jAsk(Json::objectValue);
    jAsk["result_id"] = jResults[0]["result_id"];
    jAsk["task_name"] = "Old";
    Json::Value jFiles(Json::objectValue);
    ASSERT_EQ(recResultGetFile(pApiResult, jAsk, jFiles), 0);
    EXPECT_EQ(jFiles["script_out"], "old output\n");

    Json::Value jIn(Json::objectValue);
    jIn["event"] = "ev";
    ASSERT_EQ(runByEvent(pApi, pApiResult, jIn, pDb), 0);
    jResults = results("Old");
    ASSERT_EQ(jResults.size(), 2u);
    EXPECT_EQ(jResults[1]["exit_info"], evstest::parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask("Old")["last_exit_info"], jResults[1]["exit_info"]);
    EXPECT_TRUE(jResults[1]["duration_ms"].isIntegral()) << jResults[1];
    EXPECT_EQ(readFile(root + "/shares/logs/Old/" + jResults[1]["run_dir"].asString() + "/output.log"), "old\n");

    // A second opening finds nothing more to add.
    closeStore();
    openStore();
    EXPECT_EQ(columnsOf(pDb, "task"), after);
    EXPECT_EQ(columnsOf(pDb, "task_result"), afterResults);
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
    // The check runs at the first opening after a boot: the mark of the
    // check passed in this boot names another boot after a restart.
    const std::string strMark = dbPath() + "-checked";
    std::string mark = readFile(strMark);
    ASSERT_EQ(mark.size(), 36 + 1 + mark.substr(37).size()) << mark;
    mark.replace(0, 8, "00000000");
    writeFile(strMark, mark, 0600);
    std::string log;
    EXPECT_EQ(openTask(&log), -1);
    EXPECT_NE(log.find("Failed [0 > evs::checkDatabaseIntact(pDb)]"), std::string::npos) << log;
}

// A check passed in this boot is not repeated by later connections (it reads
// the whole database); another database file in the same place is checked.
TEST_F(Schema, IntegrityIsCheckedOncePerBootAndDatabaseFile)
{
    openStore();
    closeStore();
    const std::string strMark = dbPath() + "-checked";
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string strBoot;
    ASSERT_TRUE(std::getline(boot, strBoot));
    EXPECT_EQ(readFile(strMark).rfind(strBoot + " ", 0), 0u) << readFile(strMark);
    EXPECT_FALSE(evs::integrityCheckDue(dbPath()));
    // Restored from a copy: a new file under the database's name.
    const std::string strCopy = dbPath() + ".copy";
    ASSERT_EQ(link(dbPath().c_str(), strCopy.c_str()), 0);
    ASSERT_EQ(unlink(dbPath().c_str()), 0);
    writeFile(dbPath(), readFile(strCopy), 0700);
    unlink(strCopy.c_str());
    EXPECT_TRUE(evs::integrityCheckDue(dbPath()));
    // A link in place of the mark is not read.
    unlink(strMark.c_str());
    openStore();
    closeStore();
    const std::string strMoved = strMark + ".moved";
    ASSERT_EQ(rename(strMark.c_str(), strMoved.c_str()), 0);
    ASSERT_EQ(symlink(strMoved.c_str(), strMark.c_str()), 0);
    EXPECT_TRUE(evs::integrityCheckDue(dbPath()));
}

// A process killed while it wrote the mark leaves its file under the mark's
// name and its pid; a later process of that pid still marks its check, and
// the leftover goes.
TEST_F(Schema, MarkLeftHalfWrittenByAKilledProcessIsReplaced)
{
    openStore();
    closeStore();
    const std::string strMark = dbPath() + "-checked";
    const std::string strLeft = strMark + "." + std::to_string(getpid());
    ASSERT_EQ(unlink(strMark.c_str()), 0);
    writeFile(strLeft, "half a mar", 0600);
    ASSERT_TRUE(evs::integrityCheckDue(dbPath()));
    openStore();
    closeStore();
    EXPECT_FALSE(evs::integrityCheckDue(dbPath()));
    EXPECT_FALSE(exists(strLeft));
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
