// A host that knows only the public header and the shared library: opens the
// store for both tables, reads the settings, closes it, and shows a failed
// check's line on standard output. Exit status 0 when all holds.
#include <evornscheduler.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

bool blDebugOutput = false;
bool blLogToStdout = true;

static int fail(const char* szWhat)
{
    fprintf(stderr, "public_host: %s\n", szWhat);
    return 1;
}

int main()
{
    const char* szRoot = getenv("EVORNSCHEDULER_ROOT");
    if (szRoot == nullptr) {
        return fail("EVORNSCHEDULER_ROOT not set");
    }
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
    Json::Value jConfig;
    if (initConfig("task", jConfig, &pDb, &pApi) != 0 || pDb == nullptr || pApi == nullptr) {
        return fail("initConfig(task)");
    }
    sqlite3* pFirst = pDb;
    if (initConfig("task_result", jConfig, &pDb, &pApiResult) != 0 || pDb != pFirst) {
        return fail("initConfig(task_result)");
    }
    if (!jConfig.isObject()) {
        return fail("settings are not an object");
    }
    Json::Value jSettings;
    if (recConfigGet(jSettings) != 0) {
        return fail("recConfigGet");
    }

    sqlite3_stmt* pStmt = nullptr;
    int iForeignKeys = -1;
    if (sqlite3_prepare_v2(pDb, "PRAGMA foreign_keys;", -1, &pStmt, nullptr) == SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        iForeignKeys = sqlite3_column_int(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    if (iForeignKeys != 1) {
        return fail("foreign keys are not on");
    }
    if (freeConfig(&pDb, &pApi, &pApiResult) != 0 || pDb || pApi || pApiResult) {
        return fail("freeConfig");
    }

    struct stat st;
    std::string strDb = std::string(szRoot) + EVORN_SCHEDULER_DB_PATH;
    if (stat(strDb.c_str(), &st) != 0 || (st.st_mode & 07777) != 0700) {
        return fail("database file missing or not mode 0700");
    }

    // A failed check: its line goes to standard output.
    Json::Value jBad("not an object");
    Json::Value jOut;
    if (configGet(jBad, jOut) != -1) {
        return fail("configGet accepted a string");
    }
    fflush(stdout);
    return 0;
}
