// Holders of the store's SQLite resources: texts, statements, and the one
// helper for transactions (a read snapshot, a write transaction).
#ifndef EVS_FRAME_SQLITE_HOLDERS_H
#define EVS_FRAME_SQLITE_HOLDERS_H

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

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

// Holds the connection's own mutex (there is none in SQLite's single-thread
// modes) while a loop of many calls on one statement runs: each call then
// re-enters a mutex its thread owns, where it would take a free one each
// time. Other threads of the connection wait the loop out.
class ConnectionHold {
public:
    explicit ConnectionHold(sqlite3* pDb) : m_pMutex(sqlite3_db_mutex(pDb)) { sqlite3_mutex_enter(m_pMutex); }
    ~ConnectionHold() { sqlite3_mutex_leave(m_pMutex); }
    ConnectionHold(const ConnectionHold&) = delete;
    ConnectionHold& operator=(const ConnectionHold&) = delete;

private:
    sqlite3_mutex* m_pMutex;
};

// Statements kept prepared on one connection while the object lives, so
// that a statement run again and again (a savepoint per launch and per
// recording of the run loop) is parsed once. Looked up by connection on the
// thread that made the object; the innermost one for the connection serves.
// Ends before its maker's call returns, so that the host can close the
// connection afterwards.
class KeptStatements {
public:
    explicit KeptStatements(sqlite3* pDb);
    ~KeptStatements();
    KeptStatements(const KeptStatements&) = delete;
    KeptStatements& operator=(const KeptStatements&) = delete;

    // The kept statement of that text on the connection, prepared at its
    // first use; null when nothing keeps statements for the connection here
    // or the text does not prepare.
    static sqlite3_stmt* find(sqlite3* pDb, const char* szSql);

private:
    sqlite3* m_pDb;
    KeptStatements* m_pOuter;
    std::map<std::string, Statement> m_mapStatements;
};

// One use of a statement text: the kept one when there is one (reset and
// unbound afterwards, so it holds no lock), else prepared for this use and
// finalized after it.
class StatementUse {
public:
    StatementUse(sqlite3* pDb, const char* szSql);
    ~StatementUse();
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

    sqlite3_stmt* get() const { return m_pStmt; }  // null when it did not prepare

private:
    sqlite3_stmt* m_pStmt = nullptr;
    bool m_blKept = false;
};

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

// The one helper for a write: a transaction that holds the write lock from
// its start (waiting for a busy database as the connection's busy timeout
// allows), undone unless committed. When the caller already holds a
// transaction on the connection, Nested::Join begins nothing and leaves the
// commit or rollback to the caller; Nested::Savepoint makes the write a
// savepoint in it, which a failure undoes alone (the units of the run loop's
// passes, engine/write_unit.h); Nested::Refuse does not begin (with the
// store's words), so that the change is a transaction of its own or none.
class WriteTransaction {
public:
    enum class Nested { Join, Savepoint, Refuse };

    explicit WriteTransaction(sqlite3* pDb, Nested nested = Nested::Join);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool ok() const { return m_blOk; }  // begun, or not needed
    // Whether it is a transaction of its own, whose commit makes its writes
    // durable (a savepoint's, or a joined one's, last until the surrounding
    // commit).
    bool ownTransaction() const { return m_blTop; }
    // Commits the transaction of its own, or releases the savepoint into
    // the surrounding transaction; rolled back when the commit fails.
    bool commit();
    // The store's words for why it could not begin or commit.
    const std::string& failure() const { return m_strFailure; }

private:
    sqlite3* m_pDb;
    std::string m_strFailure;
    bool m_blTop = false;
    bool m_blOwn = false;        // a transaction of its own, open
    bool m_blSavepoint = false;  // a savepoint in the caller's transaction, open
    bool m_blOk = false;
};

// Runs one statement without results; false with the store's words in
// strFailure, when given.
bool execStatement(sqlite3* pDb, const char* szSql, std::string* pstrFailure = nullptr);

}  // namespace evs

#endif
