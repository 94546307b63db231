// The run loop's units of writes and the transaction of a pass.
#include "engine/write_unit.h"

#include <ctime>

#include "engine/run.h"

namespace evs {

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
    // Asked once per pass: the pragma's statement is prepared anew at every
    // use, and nothing but this pass changes the timeout while it runs.
    if (!m_blTimeoutKnown) {
        const StatementUse use(m_pDb, "PRAGMA busy_timeout;");
        if (use.get() != nullptr && sqlite3_step(use.get()) == SQLITE_ROW) {
            m_iTimeoutMs = sqlite3_column_int(use.get(), 0);
        }
        m_blTimeoutKnown = true;
    }
    const int iTimeoutMs = m_iTimeoutMs;
    // 0: no timeout, or a busy handler of the host's own, which setting a
    // timeout would replace; the units then keep their own transactions.
    if (iTimeoutMs <= 0) {
        return false;
    }
    sqlite3_busy_timeout(m_pDb, 0);
    const bool blBegun = execStatement(m_pDb, "BEGIN IMMEDIATE;");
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
    if (execStatement(m_pDb, "COMMIT;", &m_strFailure)) {
        return true;
    }
    execStatement(m_pDb, "ROLLBACK;");
    return false;
}

}  // namespace evs
