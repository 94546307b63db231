// Opening and closing the store: table definitions, SQL create script,
// database connection and the record stores over it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <memory>

#include "frame/descriptor.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/schema.h"
#include "frame/json_file.h"
#include "frame/sqlite_holders.h"
#include "internal.h"

static constexpr const char* kLogUnit = "util";

namespace {

// Several hosts share the database (web interface, event runs, on-demand
// runs): a busy database is waited for, not failed at once.
constexpr int kBusyTimeoutMs = 15000;

}  // namespace

int evs::op::initConfig(std::string strTableName, Json::Value& jConfigOut, sqlite3** ppDb, VornJsonDbApi** ppApi)
{
    EVS_CHECK(!ppDb, -1);
    EVS_CHECK(!ppApi, -1);
    EVS_CHECK(strTableName.empty(), -1);

    Json::Value jTableDef;
    std::string strSqlCreate;
    EVS_CHECK(0 > loadTableDef(jTableDef), -1);
    EVS_CHECK(0 > loadSqlCreate(strSqlCreate), -1);
    EVS_CHECK(0 > recConfigGet(jConfigOut), -1);

    EVS_CHECK(!jTableDef[strTableName].isObject(), -1);

    sqlite3* pDb = *ppDb;
    // A connection opened here and not handed out is closed on every way out.
    sqlite3* pOpened = nullptr;
    evs::AtScopeExit closeOpened([&] {
        if (pOpened != nullptr) {
            sqlite3_close_v2(pOpened);
        }
    });
    if (pDb == nullptr) {
        const std::string strDbPath = VORNRootedPath(EVORN_SCHEDULER_DB_PATH);
        EVS_CHECK_AS(NULL == (pDb = openDb(strDbPath, true)), "NULL == (pDb = openDb(EVORN_SCHEDULER_DB_PATH, true))",
                     -1);
        pOpened = pDb;
        // At the first opening after a boot: a file damaged by the power
        // loss or crash before it fails here, not in a later call.
        if (evs::integrityCheckDue(strDbPath)) {
            EVS_CHECK(0 > evs::checkDatabaseIntact(pDb), -1);
            evs::markIntegrityChecked(strDbPath);
        }
    }
    std::unique_ptr<VornJsonDbApi> pApi(new VornJsonDbApi(pDb, strTableName, jTableDef, strSqlCreate));
    EVS_CHECK(0 > evs::adaptTableToDefinition(pDb, strTableName, jTableDef), -1);
    *ppApi = pApi.release();
    *ppDb = pDb;
    pOpened = nullptr;
    return 0;
}

namespace {

// The pages of the database file; -1 when they cannot be read.
long long pageCount(sqlite3* pDb)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, "PRAGMA page_count;", -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return -1;
    }
    const evs::Statement stmt(pRaw);
    return sqlite3_step(pRaw) == SQLITE_ROW ? sqlite3_column_int64(pRaw, 0) : -1;
}

}  // namespace

sqlite3* evs::op::openDb(std::string strPath, bool blAsRoot)
{
    EVS_CHECK(strPath.empty(), nullptr);

    // Released in reverse order on every way out: the created file is closed,
    // the effective user restored, then SQLite's message logged and freed.
    char* szErrMsg = nullptr;
    evs::AtScopeExit errMsg([&] {
        if (szErrMsg != nullptr) {
            EVS_ERROR("szErrMsg=%s", szErrMsg);
            sqlite3_free(szErrMsg);
        }
    });
    uid_t uidSaved = geteuid();
    bool blSwitched = false;
    evs::AtScopeExit restoreEuid([&] {
        if (blSwitched && seteuid(uidSaved) != 0) {
            EVS_ERROR("seteuid(%u) failed", static_cast<unsigned>(uidSaved));
        }
    });
    evs::FileDescriptor made;

    if (blAsRoot) {
        EVS_CHECK(0 > seteuid(0), nullptr);
        blSwitched = true;
    }
    if (access(strPath.c_str(), F_OK) != 0) {
        // Made closed to others from the start: made by the umask and
        // narrowed afterwards, it was open to them meanwhile, and for good
        // after a kill in between. Made by another host meanwhile, it is
        // theirs to fill, not emptied here.
        made.reset(open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
        EVS_CHECK_AS(!made.valid() && errno != EEXIST, "NULL == (fp = fopen(strPath.c_str(), \"w\"))", nullptr);
        EVS_CHECK_AS(made.valid() && -1 == fchmod(made.get(), 0700), "-1 == chmod(strPath.c_str(), 0700)", nullptr);
    }

    sqlite3* pDb = nullptr;
    int iRc = sqlite3_open(strPath.c_str(), &pDb);
    if (iRc != SQLITE_OK) {
        EVS_LOCATED("open sqlite failed, path=%s, errno=%d", strPath.c_str(), iRc);
        sqlite3_close(pDb);
        return nullptr;
    }
    EVS_CHECK(!pDb, nullptr);
    sqlite3_busy_timeout(pDb, kBusyTimeoutMs);
    // A double-quoted name of a column the table lacks would otherwise be read
    // as a text literal holding that name.
    sqlite3_db_config(pDb, SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(pDb, SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // Every commit reaches the disk before it is reported: appliances lose
    // power, and with the write-ahead log NORMAL may lose the last committed
    // results and task changes then.
    sqlite3_exec(pDb, "PRAGMA synchronous = FULL;", NULL, NULL, NULL);
    // Pages freed by retention go back to the file system in small steps.
    // Set only on a file without pages yet (the mode cannot change once it
    // has them, and setting it writes the header: every opening would take
    // the write lock and fail on a full disk).
    if (pageCount(pDb) == 0) {
        sqlite3_exec(pDb, "PRAGMA auto_vacuum = INCREMENTAL;", NULL, NULL, NULL);
    }
    EVS_FAILED(SQLITE_OK != sqlite3_exec(pDb, "PRAGMA foreign_keys = ON;", NULL, NULL, &szErrMsg));
    return pDb;
}

int evs::op::loadTableDef(Json::Value& jTableDef)
{
    evs::OnFailure trailer([&] { EVS_ERROR("jTableDef=%s", evs::jsonToString(jTableDef).c_str()); });
    EVS_CHECK_AS(!evs::jsonFromFile(jTableDef, VORNRootedPath(EVORN_SCHEDULER_TABLE_DEFINE_PATH)),
                 "!jTableDef.fromFile(string(EVORN_SCHEDULER_TABLE_DEFINE_PATH))", -1);
    EVS_CHECK(jTableDef.type() != Json::objectValue, -1);
    EVS_CHECK(!jTableDef.isMember("task"), -1);
    EVS_CHECK(!jTableDef.isMember("task_result"), -1);
    trailer.dismiss();
    return 0;
}

int evs::op::loadSqlCreate(std::string& strSqlCreate)
{
    return loadFile(VORNRootedPath(EVORN_SCHEDULER_TABLE_CREATE_PATH), strSqlCreate);
}

int evs::op::freeConfig(sqlite3** ppDb, VornJsonDbApi** ppApi, VornJsonDbApi** ppApiResult)
{
    evs::OnFailure trailer([] { EVS_ERROR("freeConfig failed"); });
    EVS_CHECK(!ppDb, -1);
    EVS_CHECK(!ppApi, -1);
    EVS_CHECK(!ppApiResult, -1);
    trailer.dismiss();

    // The stores keep prepared statements until they are deleted, just
    // below; sqlite3_close_v2 closes the connection once they are finalized.
    if (*ppDb != nullptr) {
        if (sqlite3_close_v2(*ppDb) != SQLITE_OK) {
            EVS_ERROR("close db failed");
        }
        *ppDb = nullptr;
    }
    delete *ppApi;
    *ppApi = nullptr;
    delete *ppApiResult;
    *ppApiResult = nullptr;
    return 0;
}
