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

bool execStatement(sqlite3* pDb, const char* szSql, std::string* pstrFailure)
{
    if (sqlite3_exec(pDb, szSql, nullptr, nullptr, nullptr) == SQLITE_OK) {
        return true;
    }
    // Taken before a rollback replaces them.
    if (pstrFailure != nullptr) {
        *pstrFailure = sqlite3_errmsg(pDb);
    }
    return false;
}

WriteTransaction::WriteTransaction(sqlite3* pDb, Nested nested) : m_pDb(pDb)
{
    if (m_pDb == nullptr) {
        return;
    }
    if (sqlite3_get_autocommit(m_pDb) || nested == Nested::Refuse) {
        m_blOwn = execStatement(m_pDb, "BEGIN IMMEDIATE;", &m_strFailure);
        m_blOk = m_blOwn;
        m_blTop = true;
    } else if (nested == Nested::Savepoint) {
        m_blSavepoint = execStatement(m_pDb, "SAVEPOINT evs_unit;", &m_strFailure);
        m_blOk = m_blSavepoint;
    } else {
        m_blOk = true;  // the caller's transaction covers us
    }
}

WriteTransaction::~WriteTransaction()
{
    if (m_blOwn) {
        execStatement(m_pDb, "ROLLBACK;");
    } else if (m_blSavepoint && !sqlite3_get_autocommit(m_pDb)) {
        execStatement(m_pDb, "ROLLBACK TO evs_unit;");
        execStatement(m_pDb, "RELEASE evs_unit;");
    }
}

bool WriteTransaction::commit()
{
    if (m_blOwn) {
        m_blOwn = false;
        if (execStatement(m_pDb, "COMMIT;", &m_strFailure)) {
            return true;
        }
        execStatement(m_pDb, "ROLLBACK;");
        return false;
    }
    if (m_blSavepoint) {
        m_blSavepoint = false;
        // The surrounding transaction is gone when the store undid it.
        if (sqlite3_get_autocommit(m_pDb)) {
            m_strFailure = "the store undid the transaction";
            return false;
        }
        return execStatement(m_pDb, "RELEASE evs_unit;", &m_strFailure);
    }
    return m_blOk;
}

}  // namespace evs
