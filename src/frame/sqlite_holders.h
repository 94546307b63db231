// Holders of the store's SQLite resources: texts, statements, and the one
// helper for transactions (a read snapshot, a write transaction).
#ifndef EVS_FRAME_SQLITE_HOLDERS_H
#define EVS_FRAME_SQLITE_HOLDERS_H

#include <sqlite3.h>

#include <memory>

namespace evs {

// Text from sqlite3_mprintf or an SQLite error message.
struct SqliteFree {
    void operator()(char* p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

// A prepared statement, finalized on every way out.
struct StatementFinalize {
    void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Holds a read transaction for the lifetime of the object, so that several
// reads see one snapshot of the database; does nothing when the connection
// is already inside a transaction (the caller's transaction covers it).
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite3* pDb);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite3* m_pDb;
    bool m_blOwn = false;
};

// A write transaction that holds the write lock from its start (waiting for a
// busy database as the connection's busy timeout allows). When the caller
// already holds a transaction on the connection nothing is begun, and
// nothing is committed or rolled back here. Rolled back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* pDb);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool ok() const { return m_blOk; }  // begun, or not needed
    bool commit();

private:
    sqlite3* m_pDb;
    bool m_blOwn = false;
    bool m_blOk = false;
};

}  // namespace evs

#endif
