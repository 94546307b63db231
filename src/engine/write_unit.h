// Units of writes for the run loop's hot paths.
//
// A launch (admission, result record, running list) and the recording of a
// run's end each stand or are undone as a whole. The run loop holds one
// write transaction over a whole start pass, and over the recordings of a
// poll pass, so that a pass costs one durable commit instead of one per run;
// inside it each unit is a savepoint, so that a unit that fails undoes only
// its own writes and the units before it in the pass stay. A unit is the one
// write transaction helper with Nested::Savepoint (frame/sqlite_holders.h).
#ifndef EVS_ENGINE_WRITE_UNIT_H
#define EVS_ENGINE_WRITE_UNIT_H

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "frame/sqlite_holders.h"

namespace evs {

// The write transaction of one pass of the run loop: begun before the
// pass's first unit, committed once the pass ends, or earlier once it has
// held the write lock for kMaxHoldMs (other engines wait for that lock, and
// what a dying engine has not committed is lost).
class PassTransaction {
public:
    static constexpr int64_t kMaxHoldMs = 200;

    // nMaxUnits: units after which the transaction is due as well (0: no
    // such bound); what the loop keeps of each unit until the commit stays
    // small that way.
    explicit PassTransaction(sqlite3* pDb, size_t nMaxUnits = 0) : m_pDb(pDb), m_nMaxUnits(nMaxUnits) {}
    ~PassTransaction();
    PassTransaction(const PassTransaction&) = delete;
    PassTransaction& operator=(const PassTransaction&) = delete;

    // Begins the transaction unless one is open, without waiting for a busy
    // database; false when it cannot be begun now (each unit then is a
    // transaction of its own, waiting as the connection allows).
    bool begin();
    bool open() const { return m_blOpen; }
    // Whether the store has undone the open transaction by itself (SQLite
    // does on I/O errors and some full-disk errors): its units are lost.
    bool lost() const;
    // Whether the transaction has held the lock long enough (or taken
    // enough units) to commit.
    bool due() const;
    void noteUnit() { ++m_nUnits; }
    // Commits; false when the commit failed (everything of the transaction
    // is undone then). True when nothing was open.
    bool commit();
    // The store's words for why the last commit failed.
    const std::string& failure() const { return m_strFailure; }

private:
    sqlite3* m_pDb;
    std::string m_strFailure;
    bool m_blOpen = false;
    int64_t m_llBegunMs = 0;
    size_t m_nMaxUnits;
    size_t m_nUnits = 0;
    // The connection's busy timeout, read at the pass's first begin.
    bool m_blTimeoutKnown = false;
    int m_iTimeoutMs = -1;
};

}  // namespace evs

#endif
