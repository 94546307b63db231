// The store's transaction holders (declared in frame/sqlite_holders.h): a
// read snapshot and the one write transaction helper.
#include "frame/sqlite_holders.h"

namespace evs {

ReadSnapshot::ReadSnapshot(sqlite3* pDb) : m_pDb(pDb)
{
    if (m_pDb != nullptr && sqlite3_get_autocommit(m_pDb)) {
        m_blOwn = sqlite3_exec(m_pDb, "BEGIN;", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
}

ReadSnapshot::~ReadSnapshot()
{
    // Nothing was written: ending the snapshot cannot lose anything.
    if (m_blOwn && !sqlite3_get_autocommit(m_pDb)) {
        sqlite3_exec(m_pDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

WriteTransaction::WriteTransaction(sqlite3* pDb) : m_pDb(pDb)
{
    if (m_pDb == nullptr) {
        return;
    }
    if (!sqlite3_get_autocommit(m_pDb)) {
        m_blOk = true;  // the caller's transaction covers us
        return;
    }
    m_blOwn = sqlite3_exec(m_pDb, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    m_blOk = m_blOwn;
}

WriteTransaction::~WriteTransaction()
{
    if (m_blOwn) {
        sqlite3_exec(m_pDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    }
}

bool WriteTransaction::commit()
{
    if (!m_blOwn) {
        return m_blOk;
    }
    m_blOwn = false;
    if (sqlite3_exec(m_pDb, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        return true;
    }
    sqlite3_exec(m_pDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    return false;
}

}  // namespace evs
