/*
 * Sets up a temporary root directory and an in-memory SQLite database for the fuzz targets. The
 * root is built by a script, published through the environment and remembered for the life of the
 * process. A store makes sure of that root first, then reads its table definitions from the source
 * tree and gives one connection to both record interfaces.
 */
#include "support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

bool blDebugOutput = false;
bool blLogToStdout = true;

namespace evsfuzz {
namespace {

std::string g_strRoot;

std::string readAll(const std::string& strPath)
{
    std::ifstream in(strPath, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

void init()
{
    // The path doubles as the done flag, so later calls return here.
    if (!g_strRoot.empty()) {
        return;
    }
    // A writable array, because mkdtemp replaces the X characters in place.
    char szTmpl[] = "/tmp/evs-fuzz-XXXXXX";
    if (mkdtemp(szTmpl) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_strRoot = szTmpl;
    const std::string strCmd = std::string(EVS_SOURCE_DIR) + "/scripts/make-root '" + g_strRoot + "' >/dev/null";
    if (system(strCmd.c_str()) != 0) {
        fprintf(stderr, "make-root failed\n");
        abort();
    }
    // The 1 overwrites a value inherited from the caller's environment.
    setenv("EVORNSCHEDULER_ROOT", g_strRoot.c_str(), 1);
    // The library's lines would drown libFuzzer's (which go to stderr).
    const int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) {
        dup2(fd, 1);
        close(fd);
    }
}

const std::string& root()
{
    return g_strRoot;
}

MemoryStore::MemoryStore()
{
    init();
    if (sqlite3_open(":memory:", &pDb) != SQLITE_OK) {
        abort();
    }
    Json::Value jDef;
    Json::CharReaderBuilder builder;
    std::string strErrors;
    std::istringstream in(readAll(std::string(EVS_SOURCE_DIR) + "/data/evornscheduler-table-def.json"));
    if (!Json::parseFromStream(builder, in, &jDef, &strErrors)) {
        abort();
    }
    std::string strSql = readAll(std::string(EVS_SOURCE_DIR) + "/data/evornscheduler-table-create.sql");
    std::string strTask = "task";
    std::string strResult = "task_result";
    pApi = new VornJsonDbApi(pDb, strTask, jDef, strSql);
    pApiResult = new VornJsonDbApi(pDb, strResult, jDef, strSql);
}

MemoryStore::~MemoryStore()
{
    // With sqlite3_close_v2 the connection outlives this call while prepared statements remain, so
    // they can still be finalized afterwards.
    sqlite3_close_v2(pDb);
    delete pApi;
    delete pApiResult;
}

void MemoryStore::clear()
{
    // Only rows go; the tables stay for the next input.
    sqlite3_exec(pDb, "DELETE FROM task; DELETE FROM task_result;", nullptr, nullptr, nullptr);
}

}  // namespace evsfuzz
