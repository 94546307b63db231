// The scheduler store a host holds: both record stores on one connection.
#include "evs_host/store.h"

#include <sqlite3.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <memory>

#include "frame/sqlite_holders.h"
#include "vorn/vornroot.h"

namespace evs_host {

// Opens the scheduler database and answers reads of tasks and results, turning failed calls into
// HostError. Both initConfig calls get the same m_pDb, so the two record APIs share a connection
// and writes through either can fall inside the one transaction of writeAtOnce. A constructor that
// throws never reaches the destructor, so it frees what was opened itself, and does so before
// storeTrouble probes the file for a lock. The find methods report a missing record as false,
// while the free functions explain a store that cannot be written or fails its check.
Store::Store()
{
    Json::Value jConfig;
    if (initConfig("task", jConfig, &m_pDb, &m_pApi) != 0 ||
        initConfig("task_result", jConfig, &m_pDb, &m_pApiResult) != 0) {
        freeConfig(&m_pDb, &m_pApi, &m_pApiResult);
        const std::string strTrouble = storeTrouble(0);
        throw HostError(Fault::Store, "cannot open the scheduler store " +
                                          quoted(VORNRootedPath(EVORN_SCHEDULER_DB_PATH)) +
                                          (strTrouble.empty() ? " (is EVORNSCHEDULER_ROOT right, and are you root?)"
                                                              : ": " + strTrouble));
    }
}

Store::~Store() { freeConfig(&m_pDb, &m_pApi, &m_pApiResult); }

// Keeps "absent" apart from "unreadable": a negative count throws, zero gives false. jOut is
// assigned just before returning true, so a caller's value survives a miss.
bool Store::findTask(const std::string& strName, Json::Value& jOut) const
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = strName;
    Json::Value jTask;
    int iFound = m_pApi->recGetOne(jFilter, jTask);
    if (iFound < 0) {
        throw HostError(Fault::Store, "cannot read the task " + quoted(strName) + " from the store");
    }
    if (iFound == 0 || !jTask.isObject()) {
        return false;
    }
    jOut = jTask;
    return true;
}

// For callers that need the task to exist: a miss becomes Fault::NotFound, while a read failure
// keeps the Fault::Store thrown by findTask.
Json::Value Store::task(const std::string& strName) const
{
    Json::Value jTask;
    if (!findTask(strName, jTask)) {
        throw HostError(Fault::NotFound, "no task named " + quoted(strName));
    }
    return jTask;
}

Json::Value Store::allTasks() const
{
    Json::Value jFilter(Json::objectValue), jOut;
    if (m_pApi->recList(jFilter, jOut) < 0 || !jOut.isArray()) {
        throw HostError(Fault::Store, "cannot list the tasks of the store");
    }
    return jOut;
}

Json::Value Store::results(const Json::Value& jFilterIn) const
{
    // The filter is copied, so the caller's object stays as it was whatever recList does with its
    // argument.
    Json::Value jFilter = jFilterIn, jOut;
    if (m_pApiResult->recList(jFilter, jOut) < 0 || !jOut.isArray()) {
        throw HostError(Fault::Store, "cannot list the results of the store");
    }
    return jOut;
}

bool Store::findResult(long long llResultId, Json::Value& jOut) const
{
    Json::Value jFilter(Json::objectValue);
    // long long and Json::Int64 can be distinct types of the same width; without the cast the
    // choice of Json::Value constructor could be ambiguous.
    jFilter["result_id"] = static_cast<Json::Int64>(llResultId);
    Json::Value jResult;
    int iFound = m_pApiResult->recGetOne(jFilter, jResult);
    if (iFound < 0) {
        throw HostError(Fault::Store, "cannot read result " + std::to_string(llResultId) + " from the store");
    }
    if (iFound == 0 || !jResult.isObject()) {
        return false;
    }
    jOut = jResult;
    return true;
}

namespace {

std::string databaseDirectory()
{
    const std::string strDb = VORNRootedPath(EVORN_SCHEDULER_DB_PATH);
    // Cuts at the last slash, so "/a/b/c.db" gives "/a/b".
    return strDb.substr(0, strDb.rfind('/'));
}

// A database file only gets a page when some block is free (root may use
// the blocks kept for root).
bool diskFull(const std::string& strDir)
{
    struct statvfs st {};
    // A failed statvfs counts as not full, so an unreadable directory is not blamed on space.
    return statvfs(strDir.c_str(), &st) == 0 && st.f_bfree == 0;
}

// Whether another connection holds the write lock right now: asked without
// waiting, and given back at once.
bool lockedByAnother()
{
    sqlite3* pRaw = nullptr;
    // Without the create flag, a missing database is an error here and is not created by the
    // probe.
    const int iOpen = sqlite3_open_v2(VORNRootedPath(EVORN_SCHEDULER_DB_PATH).c_str(), &pRaw, SQLITE_OPEN_READWRITE, nullptr);
    // SQLite can hand back a handle even when opening fails, so the holder takes it before the
    // result is looked at.
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> pDb(pRaw, sqlite3_close);
    if (iOpen != SQLITE_OK) {
        return false;
    }
    // IMMEDIATE asks for the write lock now; a plain BEGIN would put that off and succeed under
    // another writer. This new connection has no busy timeout set, so the answer comes without
    // waiting.
    const int iBegin = sqlite3_exec(pDb.get(), "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
    if (iBegin == SQLITE_OK) {
        sqlite3_exec(pDb.get(), "ROLLBACK;", nullptr, nullptr, nullptr);
    }
    return iBegin == SQLITE_BUSY || iBegin == SQLITE_LOCKED;
}

}  // namespace

// The caller must tell the three ends apart: with NotBegun, fnWrites was never called; with
// NotCommitted it ran but the commit failed. An exception from fnWrites passes through and skips
// the commit.
Store::WriteEnd Store::writeAtOnce(const std::function<void()>& fnWrites) const
{
    evs::WriteTransaction transaction(m_pDb);
    if (!transaction.ok()) {
        return WriteEnd::NotBegun;
    }
    fnWrites();
    return transaction.commit() ? WriteEnd::Committed : WriteEnd::NotCommitted;
}

// Empty means neither cause was found, not that the store works. Call it with no write transaction
// open on the store: the probe has its own connection and would take this process's lock for
// another's.
std::string storeTrouble(long long llWaitedSeconds)
{
    const std::string strDir = databaseDirectory();
    if (diskFull(strDir)) {
        return "the disk holding " + quoted(strDir) + " is full; free some space there and try again";
    }
    if (lockedByAnother()) {
        return "the store is locked by another process (waited " + std::to_string(llWaitedSeconds) +
               " s); try again once it is done";
    }
    return "";
}

std::string quoted(const std::string& str)
{
    std::string strOut = "\"";
    // Unsigned matters: as signed char, the bytes of UTF-8 letters could be negative, pass the
    // test for below 0x20 and be escaped. A newline becomes \x0a, four characters plus the
    // terminator in sz.
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char sz[8];
            snprintf(sz, sizeof sz, "\\x%02x", c);
            strOut += sz;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

std::vector<std::string> storeProblems(const Store& store)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(), "PRAGMA integrity_check(100);", -1, &pRaw, nullptr) != SQLITE_OK) {
        return {std::string("cannot check the store: ") + sqlite3_errmsg(store.db())};
    }
    const evs::Statement stmt(pRaw);
    std::vector<std::string> vecProblems;
    int iStep;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        const unsigned char* psz = sqlite3_column_text(pRaw, 0);
        const std::string strLine = psz ? reinterpret_cast<const char*>(psz) : "";
        if (strLine != "ok") {
            vecProblems.push_back(strLine);
        }
    }
    // The loop also ends on an error; without this test a check that stopped halfway would look
    // like a pass.
    if (iStep != SQLITE_DONE) {
        vecProblems.push_back(sqlite3_errmsg(store.db()));
    }
    return vecProblems;
}

}  // namespace evs_host
