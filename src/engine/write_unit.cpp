#include "engine/write_unit.h"

#include <ctime>

#include "engine/run.h"

namespace evs {

namespace {

bool exec(sqlite3* pDb, const char* szSql)
{
    return sqlite3_exec(pDb, szSql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// exec, keeping the store's words of a failure (before a rollback replaces
// them).
bool exec(sqlite3* pDb, const char* szSql, std::string& strFailure)
{
    if (exec(pDb, szSql)) {
        return true;
    }
    strFailure = sqlite3_errmsg(pDb);
    return false;
}

}  // namespace

WriteUnit::WriteUnit(sqlite3* pDb) : m_pDb(pDb)
{
    if (m_pDb == nullptr) {
        return;
    }
    if (sqlite3_get_autocommit(m_pDb)) {
        m_blOwn = exec(m_pDb, "BEGIN IMMEDIATE;", m_strFailure);
        m_blOk = m_blOwn;
        m_blTop = true;
    } else {
        m_blSavepoint = exec(m_pDb, "SAVEPOINT evs_unit;", m_strFailure);
        m_blOk = m_blSavepoint;
    }
}

WriteUnit::~WriteUnit()
{
    if (m_blOwn) {
        exec(m_pDb, "ROLLBACK;");
    } else if (m_blSavepoint && !sqlite3_get_autocommit(m_pDb)) {
        exec(m_pDb, "ROLLBACK TO evs_unit;");
        exec(m_pDb, "RELEASE evs_unit;");
    }
}

bool WriteUnit::commit()
{
    if (m_blOwn) {
        m_blOwn = false;
        if (exec(m_pDb, "COMMIT;", m_strFailure)) {
            return true;
        }
        exec(m_pDb, "ROLLBACK;");
        return false;
    }
    if (m_blSavepoint) {
        m_blSavepoint = false;
        // The surrounding transaction is gone when the store undid it.
        if (sqlite3_get_autocommit(m_pDb)) {
            m_strFailure = "the store undid the transaction";
            return false;
        }
        return exec(m_pDb, "RELEASE evs_unit;", m_strFailure);
    }
    return m_blOk;
}

PassTransaction::~PassTransaction()
{
    commit();
}

bool PassTransaction::begin()
{
    if (m_blOpen) {
        return true;
    }
    if (m_pDb == nullptr || !sqlite3_get_autocommit(m_pDb)) {
        return false;
    }
    // Without waiting: while another engine holds the lock, each unit
    // begins (and waits) on its own, exactly as without a pass.
    int iTimeoutMs = -1;
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(m_pDb, "PRAGMA busy_timeout;", -1, &pRaw, nullptr) == SQLITE_OK &&
        sqlite3_step(pRaw) == SQLITE_ROW) {
        iTimeoutMs = sqlite3_column_int(pRaw, 0);
    }
    sqlite3_finalize(pRaw);
    // 0: no timeout, or a busy handler of the host's own, which setting a
    // timeout would replace; the units then keep their own transactions.
    if (iTimeoutMs <= 0) {
        return false;
    }
    sqlite3_busy_timeout(m_pDb, 0);
    const bool blBegun = exec(m_pDb, "BEGIN IMMEDIATE;");
    sqlite3_busy_timeout(m_pDb, iTimeoutMs);
    if (!blBegun) {
        return false;
    }
    m_blOpen = true;
    m_llBegunMs = monotonicMs();
    m_nUnits = 0;
    return true;
}

bool PassTransaction::lost() const
{
    return m_blOpen && sqlite3_get_autocommit(m_pDb);
}

bool PassTransaction::due() const
{
    return m_blOpen && ((m_nMaxUnits > 0 && m_nUnits >= m_nMaxUnits) || monotonicMs() - m_llBegunMs >= kMaxHoldMs);
}

bool PassTransaction::commit()
{
    if (!m_blOpen) {
        return true;
    }
    m_blOpen = false;
    if (sqlite3_get_autocommit(m_pDb)) {
        m_strFailure = "the store undid the transaction";
        return false;
    }
    if (exec(m_pDb, "COMMIT;", m_strFailure)) {
        return true;
    }
    exec(m_pDb, "ROLLBACK;");
    return false;
}

}  // namespace evs
