// The store's transaction holders (declared in frame/sqlite_holders.h): a
// read snapshot, the one write transaction helper, and the statements kept
// prepared that they run.
#include "frame/sqlite_holders.h"

namespace evs {

namespace {

// The innermost kept statements of this thread.
thread_local KeptStatements* t_pInnermost = nullptr;

}  // namespace

KeptStatements::KeptStatements(sqlite3* pDb) : m_pDb(pDb), m_pOuter(t_pInnermost)
{
    t_pInnermost = this;
}

KeptStatements::~KeptStatements()
{
    t_pInnermost = m_pOuter;
}

sqlite3_stmt* KeptStatements::find(sqlite3* pDb, const char* szSql)
{
    KeptStatements* pKept = t_pInnermost;
    while (pKept != nullptr && pKept->m_pDb != pDb) {
        pKept = pKept->m_pOuter;
    }
    if (pKept == nullptr || pDb == nullptr) {
        return nullptr;
    }
    auto it = pKept->m_mapStatements.find(szSql);
    if (it != pKept->m_mapStatements.end()) {
        return it->second.get();
    }
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, szSql, -1, &pRaw, nullptr) != SQLITE_OK || pRaw == nullptr) {
        sqlite3_finalize(pRaw);
        return nullptr;
    }
    pKept->m_mapStatements.emplace(szSql, Statement(pRaw));
    return pRaw;
}

StatementUse::StatementUse(sqlite3* pDb, const char* szSql)
{
    m_pStmt = KeptStatements::find(pDb, szSql);
    // One already in use (a use within a use) is left to it.
    m_blKept = m_pStmt != nullptr && !sqlite3_stmt_busy(m_pStmt);
    if (!m_blKept) {
        m_pStmt = nullptr;
    }
    if (!m_blKept && sqlite3_prepare_v2(pDb, szSql, -1, &m_pStmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_pStmt);
        m_pStmt = nullptr;
    }
}

StatementUse::~StatementUse()
{
    if (m_blKept) {
        sqlite3_reset(m_pStmt);
        sqlite3_clear_bindings(m_pStmt);
    } else {
        sqlite3_finalize(m_pStmt);
    }
}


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
    const StatementUse use(pDb, szSql);
    int iStep = SQLITE_ERROR;
    if (use.get() != nullptr) {
        while ((iStep = sqlite3_step(use.get())) == SQLITE_ROW) {
        }
    }
    if (iStep == SQLITE_DONE) {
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
