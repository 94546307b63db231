// The scheduler store the server holds open for its whole life.
#include "store.h"

#include "common.h"

namespace web {

// A missing task is an ordinary answer here, given as a null value; task() is the variant that
// throws.
Json::Value Store::findTask(const std::string& strName) const
{
    Json::Value jTask;
    return m_host.findTask(strName, jTask) ? jTask : Json::Value();
}

// Turns the host library's failure into an HttpError with the status statusOf() picks, keeping its
// message.
Json::Value Store::task(const std::string& strName) const
{
    try {
        return m_host.task(strName);
    } catch (const evs_host::HostError& e) {
        throw HttpError(statusOf(e), e.what());
    }
}

Json::Value Store::allTasks() const { return m_host.allTasks(); }

// data_version doesn't move for commits made on this same connection, so the server's own write
// count is added: version 7 after 3 noted writes gives "7/3".
std::string Store::changeStamp() const
{
    sqlite3_stmt* pStmt = nullptr;
    long long llVersion = -1;
    if (sqlite3_prepare_v2(db(), "PRAGMA data_version", -1, &pStmt, nullptr) == SQLITE_OK &&
        sqlite3_step(pStmt) == SQLITE_ROW) {
        llVersion = sqlite3_column_int64(pStmt, 0);
    }
    // Reached on failure too; finalizing a null statement does nothing.
    sqlite3_finalize(pStmt);
    if (llVersion < 0) {
        return std::string();  // unknown: never equal to a stamp taken before
    }
    return std::to_string(llVersion) + "/" + std::to_string(m_llWrites.load());
}

int statusOf(const evs_host::HostError& e)
{
    switch (e.fault()) {
        case evs_host::Fault::Usage:
        case evs_host::Fault::Invalid: return 400;
        case evs_host::Fault::NotFound: return 404;
        case evs_host::Fault::Store:
        case evs_host::Fault::Failed: return 500;
    }
    // Reached only by a value outside the cases above.
    return 500;
}

}  // namespace web
