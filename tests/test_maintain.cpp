// Task record maintenance: create, change, rename, delete, and the rewrite of
// the dependants in one transaction.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/sandbox.h"

namespace {

using evstest::StdoutCapture;
using std::string;
using Lines = std::vector<string>;

// An empty strPart counts as found in every text, so callers must pass the words they really
// expect.
bool contains(const string& strText, const string& strPart)
{
    return strText.find(strPart) != string::npos;
}

// Counts commits and records the statements run on a connection; at the
// first statement after a BEGIN it asks a second connection, which does not
// wait, for the write lock.
class ConnectionWatch {
public:
    // SQLite keeps one commit hook and one trace callback per connection, so a second watch on the
    // same connection would replace the first. Both callbacks receive this object's address, so it
    // has to stay where it is while it is registered.
    ConnectionWatch(sqlite3* pDb, string strDbPath) : m_pDb(pDb), m_strDbPath(std::move(strDbPath))
    {
        sqlite3_commit_hook(m_pDb, &ConnectionWatch::onCommit, this);
        sqlite3_trace_v2(m_pDb, SQLITE_TRACE_STMT, &ConnectionWatch::onStatement, this);
    }
    ~ConnectionWatch()
    {
        // The hooks are cleared while the connection is still open. Otherwise its next statement
        // would call into a watch that has already left its scope.
        sqlite3_commit_hook(m_pDb, nullptr, nullptr);
        sqlite3_trace_v2(m_pDb, 0, nullptr, nullptr);
    }

    // SQLite calls the hook for a write outside BEGIN as well, so a count of 1 after several
    // writes shows that they shared one transaction.
    int commits = 0;
    // In the order in which the statements started. onStatement compares the last entry with the
    // statement now starting.
    Lines statements;
    int probe = -1;  // SQLite's answer to the second connection's BEGIN IMMEDIATE

private:
    static int onCommit(void* pSelf)
    {
        static_cast<ConnectionWatch*>(pSelf)->commits++;
        // Zero lets the commit proceed; any other value would make SQLite turn it into a rollback.
        return 0;
    }
    static int onStatement(unsigned, void* pSelf, void*, void* pText)
    {
        auto* self = static_cast<ConnectionWatch*>(pSelf);
        string text = static_cast<const char*>(pText);
        // The trace callback runs before the statement does its work. If the last recorded text
        // starts with BEGIN, the current statement is the first one inside the transaction and has
        // not taken any lock yet, so a lock seen here was taken by the BEGIN itself. The test on
        // probe keeps this to one attempt per watch.
        if (self->probe == -1 && !self->statements.empty() && self->statements.back().rfind("BEGIN", 0) == 0) {
            sqlite3* pOther = nullptr;
            sqlite3_open(self->m_strDbPath.c_str(), &pOther);
            // A newly opened connection has no busy timeout, so a held lock gives SQLITE_BUSY at
            // once instead of a wait.
            self->probe = sqlite3_exec(pOther, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr);
            // If the probe did get the lock, it has to give it back, or the watched connection
            // could not write. If it did not, this statement merely fails and its result is
            // ignored.
            sqlite3_exec(pOther, "ROLLBACK;", nullptr, nullptr, nullptr);
            sqlite3_close(pOther);
        }
        self->statements.push_back(text);
        return 0;
    }

    sqlite3* m_pDb;
    string m_strDbPath;
};

// Every test starts with an open store and a temporary trigger on pDb. Temporary objects belong to
// one connection, so the trigger notes only updates made through pDb. Inserts and deletes are not
// noted, and a rename is noted under the old name because the trigger stores old.task_name.
class Maintain : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        // The temporary table and trigger are created through pDb, so the store has to be open
        // before the statement below.
        openStore();
        // Which task records get written.
        ASSERT_EQ(sqlite3_exec(pDb,
                               "CREATE TEMP TABLE written (name TEXT);"
                               "CREATE TEMP TRIGGER note_write AFTER UPDATE ON main.task "
                               "BEGIN INSERT INTO written VALUES (old.task_name); END;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }

    // Lets a test open a second connection to the same database file.
    string dbPath() const { return path(EVORN_SCHEDULER_DB_PATH); }

    // All tasks get the event "ev" unless a test builds its own record, so dependencies alone
    // decide which of them start directly with the event.
    void add(const string& name, const string& dependOn = "") { storeTask(task(name, "ev", dependOn)); }

    // The stored record, null when there is none.
    Json::Value record(const string& name)
    {
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = name;
        Json::Value jOut;
        EXPECT_GE(pApi->recGetOne(jFilter, jOut), 0);
        return jOut;
    }
    // A missing task also gives "", because a null JSON value reads as an empty string. Where the
    // difference matters, a test has to check record() for null too.
    string dependOf(const string& name) { return record(name)["depend_on_task"].asString(); }

    // Returns the names in the order of the writes and then empties the table, so each call
    // reports just the updates since the previous one. Tests also call it without using the
    // result, to drop the notes left by their own preparation.
    Lines written()
    {
        Lines names;
        sqlite3_exec(
            pDb, "SELECT name FROM written ORDER BY rowid;",
            [](void* p, int, char** values, char**) {
                static_cast<Lines*>(p)->push_back(values[0]);
                return 0;
            },
            &names, nullptr);
        sqlite3_exec(pDb, "DELETE FROM written;", nullptr, nullptr, nullptr);
        return names;
    }

    // The system log entries without their time.
    Lines entries() const
    {
        Lines out;
        for (const string& line : systemLog()) {
            // Cuts everything up to and including the first tab. For a line without a tab, find
            // gives npos, npos + 1 wraps to 0, and the whole line is kept.
            out.push_back(line.substr(line.find('\t') + 1));
        }
        return out;
    }

    // Starts from the complete stored record, so the request carries every field and not just the
    // two names. The record is read now; later changes in the store do not reach the request.
    Json::Value rename(const string& oldName, const string& newName)
    {
        Json::Value jIn = record(oldName);
        jIn["old_task_name"] = oldName;
        jIn["task_name"] = newName;
        return jIn;
    }

    // Fetch with Build, Ship and the indirect Deploy below it.
    void addChain()
    {
        add("Fetch");
        add("Build", "[Fetch]");
        // Ship names Fetch directly and also reaches it through Build. Removing Fetch must
        // therefore leave "[Build]" here, while Deploy, which knows Fetch only through Ship, must
        // keep its text.
        add("Ship", "[Build][Fetch]");
        add("Deploy", "[Ship]");
    }
};

TEST_F(Maintain, CreateStoresTheRecordAndLogsIt)
{
    Json::Value jIn = task("Fetch");
    Json::Value jOut;
    EXPECT_GE(recCreate(pApi, jIn, jOut), 0);
    EXPECT_EQ(jOut["task_name"], "Fetch");
    EXPECT_EQ(record("Fetch")["operation"], "true\n");
    // After the time has been cut off, the entry holds the event code, the task name and three
    // empty fields.
    EXPECT_EQ(entries(), Lines{"0x14400004\tFetch\t\t\t"});

    // Nothing is examined: unknown dependencies and loops are stored as given.
    Json::Value jLoop = task("Loop", "ev", "[Loop][Nobody]");
    EXPECT_GE(recCreate(pApi, jLoop, jOut), 0);
    EXPECT_EQ(dependOf("Loop"), "[Loop][Nobody]");
}

TEST_F(Maintain, CreateOfATakenNameFailsWithoutLogEntry)
{
    add("Fetch");
    Json::Value jIn = task("Fetch");
    Json::Value jOut;
    StdoutCapture capture;
    EXPECT_LT(recCreate(pApi, jIn, jOut), 0);
    // The store's refusal is named by the boundary's one check line.
    EXPECT_NE(capture.take().find("Failed [0 > recCreate(pApi, jIn, jOut)]"), std::string::npos);
    EXPECT_EQ(entries(), Lines{});
    // A null store is refused before anything is created, with exactly -1.
    EXPECT_EQ(recCreate(nullptr, jIn, jOut), -1);
}

TEST_F(Maintain, DeleteStripsTheNameFromDirectDependantsInOneTransaction)
{
    addChain();
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Fetch";
    ConnectionWatch watch(pDb, dbPath());
    EXPECT_EQ(recDelete(pApi, jIn, pDb), 0);
    // Checked before written() is called, since that runs a DELETE of its own on the watched
    // connection.
    EXPECT_EQ(watch.commits, 1);
    // Nonzero means that no transaction is open, so recDelete has ended the one it began.
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));
    EXPECT_TRUE(record("Fetch").isNull());
    EXPECT_EQ(dependOf("Build"), "");
    EXPECT_EQ(dependOf("Ship"), "[Build]");
    EXPECT_EQ(dependOf("Deploy"), "[Ship]");
    // Deploy is visited, not written.
    EXPECT_EQ(written(), (Lines{"Build", "Ship"}));
    EXPECT_EQ(entries(), Lines{"0x14400005\tFetch\t\t\t"});

    // Build now starts directly with its event.
    Json::Value jFilter(Json::objectValue);
    // Selects enabled tasks of the event that have no dependency. Ship still holds "[Build]" and
    // Deploy "[Ship]", so one task is left.
    jFilter["event"] = "ev";
    jFilter["depend_on_task"] = "";
    jFilter["enable"] = true;
    Json::Value jStarters;
    ASSERT_GE(pApi->recList(jFilter, jStarters), 0);
    ASSERT_EQ(jStarters.size(), 1u);
    EXPECT_EQ(jStarters[0]["task_name"], "Build");
}

TEST_F(Maintain, RenameRewritesDependantsAndWritesTheWholeRequest)
{
    addChain();
    Json::Value jIn = rename("Fetch", "Get");
    // Changes a second field along with the name, to show that the rename also stores the rest of
    // the request.
    jIn["operation"] = "echo get\n";
    ConnectionWatch watch(pDb, dbPath());
    EXPECT_EQ(recUpdate(pApi, jIn, pDb), 0);
    EXPECT_EQ(watch.commits, 1);
    // recUpdate works on the caller's object and takes the helper field out of it, so a request
    // cannot be sent again as a rename without setting the field anew.
    EXPECT_FALSE(jIn.isMember("old_task_name"));
    EXPECT_TRUE(record("Fetch").isNull());
    EXPECT_EQ(record("Get")["operation"], "echo get\n");
    EXPECT_EQ(dependOf("Build"), "[Get]");
    EXPECT_EQ(dependOf("Ship"), "[Build][Get]");
    EXPECT_EQ(dependOf("Deploy"), "[Ship]");
    // The renamed task comes first, under its old name, and the direct dependants follow. Deploy
    // is absent because its text does not name Fetch.
    EXPECT_EQ(written(), (Lines{"Fetch", "Build", "Ship"}));
    EXPECT_EQ(entries(), Lines{"0x14400006\tFetch\tGet\t\t"});
}

TEST_F(Maintain, EveryOccurrenceOfTheNameIsRemovedOrRenamed)
{
    add("Fetch");
    add("Twice", "[Fetch][Other][Fetch]");
    add("Other");
    Json::Value jIn = rename("Fetch", "Fetch2");
    EXPECT_EQ(recUpdate(pApi, jIn, pDb), 0);
    EXPECT_EQ(dependOf("Twice"), "[Fetch2][Other][Fetch2]");
    // A new name holding the old mark is not rewritten again.
    Json::Value jBack = rename("Fetch2", "[Fetch2]");
    EXPECT_EQ(recUpdate(pApi, jBack, pDb), 0);
    // The mark "[Fetch2]" becomes "[[Fetch2]]", which contains the old mark again. A replacement
    // that searched its own output would never finish or would add more brackets.
    EXPECT_EQ(dependOf("Twice"), "[[Fetch2]][Other][[Fetch2]]");
    Json::Value jDel(Json::objectValue);
    jDel["task_name"] = "Other";
    EXPECT_EQ(recDelete(pApi, jDel, pDb), 0);
    // Taking "[Other]" out of the middle joins its neighbours without leaving a separator or an
    // empty mark.
    EXPECT_EQ(dependOf("Twice"), "[[Fetch2]][[Fetch2]]");
}

TEST_F(Maintain, RenameOntoATakenNameChangesNothing)
{
    addChain();
    Json::Value jBefore = record("Fetch");
    Json::Value jIn = rename("Fetch", "Build");
    StdoutCapture capture;
    EXPECT_EQ(recUpdate(pApi, jIn, pDb), -1);
    string strLog = capture.take();
    // Two lines are expected: one from the store call that was refused and one from recUpdate,
    // which reports that recUpdateSubtree failed for type 1, the rename.
    EXPECT_TRUE(contains(strLog, "Failed [0 > pApi->recUpdateByFilter(jFilter, jIn)]")) << strLog;
    EXPECT_TRUE(contains(strLog, "Failed [0 > recUpdateSubtree(pApi, jIn, pDb, 1)]")) << strLog;
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));
    // Compares the complete record, so a partly written request would be noticed as well as a
    // changed name.
    EXPECT_EQ(record("Fetch"), jBefore);
    EXPECT_EQ(dependOf("Build"), "[Fetch]");
    EXPECT_EQ(dependOf("Ship"), "[Build][Fetch]");
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, FailureInADependantsRewriteRollsBackTheWholeChange)
{
    addChain();
    // RAISE(ABORT) undoes just the failing statement and leaves the transaction open. Build comes
    // before Ship in the rewrite, so its change is already made at that point and disappears only
    // if the code under test rolls back.
    ASSERT_EQ(sqlite3_exec(pDb,
                           "CREATE TEMP TRIGGER refuse_ship BEFORE UPDATE ON main.task "
                           "WHEN old.task_name = 'Ship' BEGIN SELECT RAISE(ABORT, 'ship is locked'); END;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // 0 is the deletion and 1 the rename, the same values recUpdateSubtree takes. The second pass
    // needs the untouched chain, so it also depends on the first one having been rolled back.
    for (int iType : {0, 1}) {
        Json::Value jIn = iType == 0 ? record("Fetch") : rename("Fetch", "Get");
        StdoutCapture capture;
        EXPECT_EQ(iType == 0 ? recDelete(pApi, jIn, pDb) : recUpdate(pApi, jIn, pDb), -1) << iType;
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, "Failed [0 > pApi->recUpdateByFilter(jFilter, jOut)]")) << strLog;
        EXPECT_TRUE(sqlite3_get_autocommit(pDb)) << iType;
        EXPECT_FALSE(record("Fetch").isNull()) << iType;
        EXPECT_TRUE(record("Get").isNull()) << iType;
        EXPECT_EQ(dependOf("Build"), "[Fetch]") << iType;
        EXPECT_EQ(dependOf("Ship"), "[Build][Fetch]") << iType;
    }
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, TransactionHoldsTheWriteLockFromItsStart)
{
    addChain();
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Fetch";
    ConnectionWatch watch(pDb, dbPath());
    ASSERT_EQ(recDelete(pApi, jIn, pDb), 0);
    // A transaction that took the write lock only at its first write would let the second
    // connection in here, and the probe would be SQLITE_OK.
    EXPECT_EQ(watch.probe, SQLITE_BUSY);
}

TEST_F(Maintain, TransactionWaitsForAnotherWriter)
{
    addChain();
    sqlite3* pOther = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pOther), SQLITE_OK);
    // Takes the write lock before recDelete is called, so that recDelete meets a busy database.
    ASSERT_EQ(sqlite3_exec(pOther, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
    // The other writer adds a dependency and commits while recDelete waits.
    std::thread other([pOther] {
        // Holds the lock long enough for recDelete on the main thread to run into it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        sqlite3_exec(pOther, "UPDATE task SET depend_on_task = '[Fetch][Ship]' WHERE task_name = 'Deploy';"
                             "COMMIT;",
                     nullptr, nullptr, nullptr);
    });
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Fetch";
    int iRet = recDelete(pApi, jIn, pDb);
    // The thread uses pOther until its COMMIT, so it has to finish before the connection is
    // closed.
    other.join();
    sqlite3_close(pOther);
    EXPECT_EQ(iRet, 0);
    // The other writer left "[Fetch][Ship]" here. Getting "[Ship]" shows that the dependants were
    // read after the wait; a list read before it would have missed Deploy and left "[Fetch]"
    // behind.
    EXPECT_EQ(dependOf("Deploy"), "[Ship]");
    EXPECT_EQ(dependOf("Ship"), "[Build]");
}

TEST_F(Maintain, DeleteTakesNoRawConditionFromTheRequest)
{
    // The plain condition alone, one that would widen the store's WHERE text,
    // and one the store would refuse: each deletes X and nothing else.
    const Json::Value conditions[] = {Json::Value("1=1"), Json::Value("1=1) OR (1=1"), Json::Value(5)};
    for (const Json::Value& jCondition : conditions) {
        add("X");
        add("Y", "[X]");
        add("Z");
        Json::Value jIn(Json::objectValue);
        jIn["task_name"] = "X";
        // The field travels in the same object as the task name, so recDelete has to keep it away
        // from the store's filter.
        jIn["vornSqlWhereFilter"] = jCondition;
        EXPECT_EQ(recDelete(pApi, jIn, pDb), 0) << jCondition;
        EXPECT_TRUE(record("X").isNull()) << jCondition;
        EXPECT_FALSE(record("Y").isNull()) << jCondition;
        EXPECT_FALSE(record("Z").isNull()) << jCondition;
        EXPECT_EQ(dependOf("Y"), "") << jCondition;

        // With a name that no task holds, the condition would be the only thing able to select
        // rows. The call returns 0 and both remaining tasks stay.
        Json::Value jNone(Json::objectValue);
        jNone["task_name"] = "Nobody";
        jNone["vornSqlWhereFilter"] = jCondition;
        EXPECT_EQ(recDelete(pApi, jNone, pDb), 0) << jCondition;
        EXPECT_FALSE(record("Y").isNull()) << jCondition;
        EXPECT_FALSE(record("Z").isNull()) << jCondition;
        // The next condition adds X, Y and Z again, so the table has to be empty.
        sqlite3_exec(pDb, "DELETE FROM task;", nullptr, nullptr, nullptr);
    }
}

TEST_F(Maintain, AwkwardNamesAreMatchedExactly)
{
    // As a LIKE pattern "Back_p" would also match "Backup", "Back%" would match both of them, and
    // LIKE ignores the case of "backup". The quote in "O'Brien" would end an SQL string if it were
    // pasted into the statement.
    const Lines names = {"Backup", "Back_p", "backup", "Back%", "O'Brien"};
    for (const string& name : names) {
        add(name);
    }
    add("Waits", "[Backup][Back_p][backup][Back%][O'Brien]");
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Back_p";
    EXPECT_EQ(recDelete(pApi, jIn, pDb), 0);
    // Just "[Back_p]" is gone; "[Backup]", which differs from it in one letter, is still there.
    EXPECT_EQ(dependOf("Waits"), "[Backup][backup][Back%][O'Brien]");
    Json::Value jRename = rename("O'Brien", "O'Neil");
    EXPECT_EQ(recUpdate(pApi, jRename, pDb), 0);
    EXPECT_EQ(dependOf("Waits"), "[Backup][backup][Back%][O'Neil]");
    // The new name is a wildcard too, so the replacement text has to be taken literally as well as
    // the search text.
    Json::Value jPercent = rename("Back%", "Back_");
    EXPECT_EQ(recUpdate(pApi, jPercent, pDb), 0);
    EXPECT_EQ(dependOf("Waits"), "[Backup][backup][Back_][O'Neil]");
    jIn["task_name"] = "backup";
    EXPECT_EQ(recDelete(pApi, jIn, pDb), 0);
    EXPECT_EQ(dependOf("Waits"), "[Backup][Back_][O'Neil]");
}

TEST_F(Maintain, PlainUpdateWritesOneRecordWithoutTransactionOrLogEntry)
{
    add("Fetch");
    add("Build", "[Fetch]");
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Fetch";
    jIn["operation"] = "echo changed\n";
    // If this condition reached the store, the update would apply to Build as well; the check of
    // Build's operation below would show it.
    jIn["vornSqlWhereFilter"] = "1=1";
    ConnectionWatch watch(pDb, dbPath());
    EXPECT_EQ(recUpdate(pApi, jIn, pDb), 0);
    for (const string& statement : watch.statements) {
        // rfind with position 0 looks only at the start of the text, so 0 means that the statement
        // begins with BEGIN.
        EXPECT_NE(statement.rfind("BEGIN", 0), 0u) << statement;
    }
    EXPECT_EQ(record("Fetch")["operation"], "echo changed\n");
    EXPECT_EQ(record("Build")["operation"], "true\n");
    EXPECT_EQ(written(), Lines{"Fetch"});
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, UpdateOfAMissingTaskChangesNothing)
{
    add("Fetch");
    blDebugOutput = true;
    // The first pass is a plain update of a missing task. The second renames that missing task to
    // the taken name Fetch and still returns 0, so the missing record is noticed before the name
    // clash can matter.
    for (bool blRename : {false, true}) {
        Json::Value jIn = task("Nobody");
        if (blRename) {
            jIn["old_task_name"] = "Nobody";
            jIn["task_name"] = "Fetch";
        }
        StdoutCapture capture;
        EXPECT_EQ(recUpdate(pApi, jIn, pDb), 0);
        EXPECT_TRUE(contains(capture.take(), "nothing to be save, ignore\n"));
    }
    blDebugOutput = false;
    EXPECT_EQ(written(), Lines{});
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, RenameToTheSameNameRewritesDirectDependants)
{
    addChain();
    Json::Value jIn = rename("Fetch", "Fetch");
    EXPECT_EQ(recUpdate(pApi, jIn, pDb), 0);
    // The mark is replaced by itself and the texts stay equal, yet the rows are written. Equal
    // names do not turn the request into a plain update.
    EXPECT_EQ(written(), (Lines{"Fetch", "Build", "Ship"}));
    EXPECT_EQ(dependOf("Ship"), "[Build][Fetch]");
    EXPECT_EQ(entries(), Lines{"0x14400006\tFetch\tFetch\t\t"});
}

TEST_F(Maintain, ArgumentChecksComeBeforeAnyTransaction)
{
    add("Fetch");
    Json::Value jName(Json::objectValue);
    jName["task_name"] = "Fetch";
    Json::Value jEmpty(Json::objectValue);
    jEmpty["task_name"] = "";
    // A valid name without an old one is enough for a deletion, so this request is refused only as
    // type 1.
    Json::Value jNoOld = jName;
    Json::Value jEmptyOld = jName;
    jEmptyOld["old_task_name"] = "";
    // One call of recUpdateSubtree that must be refused. szCheck is the source text of the failing
    // condition as the log prints it, so rewording a check in the code means changing it here too.
    struct Case {
        const char* szWhat;
        VornJsonDbApi* pStore;
        Json::Value jIn;
        sqlite3* pConn;
        int iType;
        const char* szCheck;
    };
    const Case cases[] = {
        {"store", nullptr, jName, pDb, 0, "!pApi"},
        {"connection", pApi, jName, nullptr, 0, "!pDb"},
        {"request", pApi, Json::Value("Fetch"), pDb, 0, "jIn.type() != Json::objectValue"},
        {"name", pApi, Json::Value(Json::objectValue), pDb, 0, "!jIn.isMember(\"task_name\")"},
        {"empty name", pApi, jEmpty, pDb, 0, "jIn[\"task_name\"].asString().empty()"},
        {"object name", pApi, evstest::parseJson("{\"task_name\":{}}"), pDb, 0,
         "jIn[\"task_name\"].asString().empty()"},
        {"type 2", pApi, jName, pDb, 2, "iType < 0 || iType > 1"},
        {"type -1", pApi, jName, pDb, -1, "iType < 0 || iType > 1"},
        {"no old name", pApi, jNoOld, pDb, 1, "!jIn.isMember(\"old_task_name\")"},
        {"empty old name", pApi, jEmptyOld, pDb, 1, "jIn[\"old_task_name\"].asString().empty()"},
    };
    for (const Case& c : cases) {
        // The cases are const, while recUpdateSubtree takes a request it may change.
        Json::Value jIn = c.jIn;
        ConnectionWatch watch(pDb, dbPath());
        StdoutCapture capture;
        EXPECT_EQ(recUpdateSubtree(c.pStore, jIn, c.pConn, c.iType), -1) << c.szWhat;
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, string("Failed [") + c.szCheck + "]")) << c.szWhat << ": " << strLog;
        // Not even BEGIN has run, so a refused call leaves no transaction to undo.
        EXPECT_TRUE(watch.statements.empty()) << c.szWhat;
    }
    EXPECT_FALSE(record("Fetch").isNull());

    Json::Value jUpdate = task("Fetch");
    // The same kinds of bad argument given to recUpdate and recDelete, which callers use instead
    // of recUpdateSubtree.
    EXPECT_EQ(recUpdate(nullptr, jUpdate, pDb), -1);
    EXPECT_EQ(recUpdate(pApi, jUpdate, nullptr), -1);
    Json::Value jNotObject(Json::arrayValue);
    EXPECT_EQ(recUpdate(pApi, jNotObject, pDb), -1);
    Json::Value jNoName(Json::objectValue);
    EXPECT_EQ(recUpdate(pApi, jNoName, pDb), -1);
    EXPECT_EQ(recDelete(pApi, jNoName, pDb), -1);
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, FailedBeginLogsTheReasonAndLeavesTheCallersTransaction)
{
    add("Fetch");
    // SQLite does not nest transactions, so the BEGIN inside recDelete fails while this one is
    // open.
    ASSERT_EQ(sqlite3_exec(pDb, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "Fetch";
    StdoutCapture capture;
    EXPECT_EQ(recDelete(pApi, jIn, pDb), -1);
    string strLog = capture.take();
    EXPECT_TRUE(contains(strLog, "Failed [SQLITE_OK != sqlite3_exec(pDb, \"BEGIN;\", NULL, NULL, &szErrMsg)]"))
        << strLog;
    EXPECT_TRUE(contains(strLog, "szErrMsg=cannot start a transaction within a transaction\n")) << strLog;
    // Zero means that a transaction is still open. recDelete did not start it, so it must not roll
    // it back; the caller might have work in it.
    EXPECT_FALSE(sqlite3_get_autocommit(pDb));
    ASSERT_EQ(sqlite3_exec(pDb, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    EXPECT_FALSE(record("Fetch").isNull());
    EXPECT_EQ(entries(), Lines{});
}

TEST_F(Maintain, DeletingATaskOnALoopEnds)
{
    // Each task names the other, so a walk that kept following the marks would come back to A
    // without end. The call has to return, with B's text emptied.
    add("A", "[B]");
    add("B", "[A]");
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = "A";
    EXPECT_EQ(recDelete(pApi, jIn, pDb), 0);
    EXPECT_EQ(dependOf("B"), "");
}

}  // namespace

namespace {

// The record the interface showed, deleted after its run state changed in the
// store; and a name no task holds.
TEST_F(Maintain, DeleteThatDeletesNothingChangesNothing)
{
    // First through recDelete, then straight through recUpdateSubtree with type 0; both have to
    // behave alike.
    for (bool blSubtree : {false, true}) {
        add("Fetch");
        add("Build", "[Fetch]");
        add("Waits", "[Gone]");
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = "Fetch";
        Json::Value jIdle = evstest::parseJson("{\"status\":{\"running\":[]}}");
        ASSERT_EQ(pApi->recUpdateByFilter(jFilter, jIdle), 1);
        // Taken between the two status updates, so this copy says that nothing is running while
        // the store soon says 4242. The request's fields take part in the match, so the old copy
        // fits no row although the name exists.
        Json::Value jShown = record("Fetch");
        Json::Value jRunning = evstest::parseJson("{\"status\":{\"running\":[4242]}}");
        ASSERT_EQ(pApi->recUpdateByFilter(jFilter, jRunning), 1);
        // Drops the notes of the two status updates, which would otherwise show up in the checks
        // below.
        written();

        ConnectionWatch watch(pDb, dbPath());
        StdoutCapture capture;
        EXPECT_EQ(blSubtree ? recUpdateSubtree(pApi, jShown, pDb, 0) : recDelete(pApi, jShown, pDb), -1);
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, "Failed [0 == pApi->recDelete(jIn, false)]")) << strLog;
        // The deletion that hit no row was undone, not committed as an empty change.
        EXPECT_EQ(watch.commits, 0);
        EXPECT_TRUE(sqlite3_get_autocommit(pDb));
        EXPECT_FALSE(record("Fetch").isNull());
        EXPECT_EQ(dependOf("Build"), "[Fetch]");
        EXPECT_EQ(written(), Lines{});

        // No task of that name: nothing to delete, nothing rewritten.
        Json::Value jGone(Json::objectValue);
        // Unlike the outdated record, a name that does not exist is no error: the call returns 0.
        // Waits still names Gone and must keep that mark, since no task was removed.
        jGone["task_name"] = "Gone";
        EXPECT_EQ(blSubtree ? recUpdateSubtree(pApi, jGone, pDb, 0) : recDelete(pApi, jGone, pDb), 0);
        EXPECT_EQ(capture.take(), "");
        EXPECT_EQ(dependOf("Waits"), "[Gone]");
        EXPECT_EQ(written(), Lines{});
        EXPECT_EQ(entries(), Lines{});

        // The record as stored now is deleted as before.
        Json::Value jStored = record("Fetch");
        EXPECT_EQ(recDelete(pApi, jStored, pDb), 0);
        EXPECT_TRUE(record("Fetch").isNull());
        EXPECT_EQ(dependOf("Build"), "");
        EXPECT_EQ(entries(), Lines{"0x14400005\tFetch\t\t\t"});
        sqlite3_exec(pDb, "DELETE FROM task;", nullptr, nullptr, nullptr);
        // entries() is compared with the complete log, so the entry of this pass has to go before
        // the next one.
        evstest::writeFile(path("/usr/vorn/var/log/systemlog"), "");
        written();
    }
}

}  // namespace

namespace {

// The rewrite of the dependants matches the old mark byte for byte and
// replaces each of its occurrences; texts that only look alike stay as they
// are, and only the rows holding the mark are written.
TEST_F(Maintain, RewriteMatchesTheExactMarkEverywhere)
{
    using namespace std::string_literals;
    struct Case {
        const char* szWhat;
        string strName;     // the task deleted, or renamed to strNewName
        string strNewName;  // empty: a deletion
        string strDepend;   // the dependant's text
        string strAfter;    // and what it holds afterwards
        string strAlike;    // a text that names no such task
    };
    // The mark is the name in brackets, searched from left to right without overlap. For the name
    // "a][a" the mark is "[a][a]": in "[a][a][a]" it takes the first two parts and leaves "[a]".
    // For "[x" it is "[[x]", so "[[x][x]" becomes "[y][x]". The texts with a NUL carry the s
    // suffix because a plain literal would end at the NUL when made into a string.
    const Case cases[] = {
        {"underscore", "Back_p", "", "[Backup][Back_p]", "[Backup]", "[Backup][BackXp]"},
        {"percent", "Back%", "Back_", "[Back%][Backup][Back%]", "[Back_][Backup][Back_]", "[Backup][Back]"},
        {"letter case", "Fetch", "", "[fetch][Fetch][FETCH]", "[fetch][FETCH]", "[fetch][FETCH]"},
        {"quotes", "O'Brien", "it's \"it\"", "[O'Brien][O\"Neil]", "[it's \"it\"][O\"Neil]", "[O''Brien]"},
        {"closing bracket", "a]b", "", "[x][a]b][a]", "[x][a]", "[a]b"},
        {"opening bracket", "[x", "y", "[[x][x]", "[y][x]", "[x]"},
        {"marks back to back", "a][a", "", "[a][a][a]", "[a]", "[a][a"},
        {"several", "T", "T2", "[T][U][T][T]", "[T2][U][T2][T2]", "[TT][U]"},
        {"last one", "T", "", "[T]", "", "[T ]"},
        {"new name holds the old mark", "T", "[T]", "[T][U]", "[[T]][U]", "[U]"},
        {"multibyte", "Größe", "", "[Größe][Grösse]", "[Grösse]", "[GRÖSSE][Gr\xc3\xb6sse]"},
        {"embedded NUL", "a\0b"s, "", "[a\0b][a]"s, "[a]", "[a]"},
    };
    for (const Case& c : cases) {
        add(c.strName);
        add("Dep", c.strDepend);
        add("Alike", c.strAlike);
        // Drops notes from the preparation, so the comparison below sees the rewrite alone.
        written();
        int iRet;
        if (c.strNewName.empty()) {
            Json::Value jIn(Json::objectValue);
            jIn["task_name"] = c.strName;
            iRet = recDelete(pApi, jIn, pDb);
        } else {
            Json::Value jIn = rename(c.strName, c.strNewName);
            iRet = recUpdate(pApi, jIn, pDb);
        }
        EXPECT_EQ(iRet, 0) << c.szWhat;
        EXPECT_EQ(dependOf("Dep"), c.strAfter) << c.szWhat;
        EXPECT_EQ(dependOf("Alike"), c.strAlike) << c.szWhat;
        // A deletion updates only the dependant, while a rename first updates the task itself.
        // Alike is in neither list, so its row was not written even with an unchanged text.
        Lines expected = c.strNewName.empty() ? Lines{"Dep"} : Lines{c.strName, "Dep"};
        EXPECT_EQ(written(), expected) << c.szWhat;
        EXPECT_TRUE(record(c.strName).isNull()) << c.szWhat;
        sqlite3_exec(pDb, "DELETE FROM task;", nullptr, nullptr, nullptr);
    }
}

}  // namespace

namespace {

// A rename under the task's own name walks its descendants and fails on a
// loop through it, as before; under a new name the loop is rewritten.
TEST_F(Maintain, RenameOfATaskOnALoop)
{
    add("A", "[B]");
    add("B", "[A]");
    // With equal names, A still leads to B and B back to A during the walk, which recListRelateEx
    // reports as a failure. The rename is then rolled back.
    Json::Value jSame = rename("A", "A");
    StdoutCapture capture;
    EXPECT_EQ(recUpdate(pApi, jSame, pDb), -1);
    string strLog = capture.take();
    EXPECT_TRUE(contains(strLog, "Failed [0 > recListRelateEx(pApi, jFilter, jOutArray, pDb, false, string(\"\"), true)]"))
        << strLog;
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));
    EXPECT_EQ(dependOf("B"), "[A]");
    EXPECT_EQ(entries(), Lines{});

    // The failed attempt left the loop as it was. Now A becomes C, B's "[A]" turns into "[C]", and
    // C keeps its own "[B]", so the loop exists under the new name.
    Json::Value jNew = rename("A", "C");
    EXPECT_EQ(recUpdate(pApi, jNew, pDb), 0);
    EXPECT_EQ(dependOf("B"), "[C]");
    EXPECT_EQ(dependOf("C"), "[B]");
    EXPECT_EQ(entries(), Lines{"0x14400006\tA\tC\t\t"});
}

}  // namespace

// A rename whose task another host deleted after the caller looked renames
// nothing: the dependants keep the old name, the transaction is undone.
TEST_F(Maintain, RenameOfATaskThatIsGoneChangesNothing)
{
    add("Waits", "[Gone]");
    Json::Value jRename(Json::objectValue);
    jRename["old_task_name"] = "Gone";
    jRename["task_name"] = "New";
    StdoutCapture capture;
    // Called directly because recUpdate answers 0 for a missing task and would not get this far.
    // Here the old name vanishes between that look and the transaction.
    EXPECT_EQ(recUpdateSubtree(pApi, jRename, pDb, 1), -1);
    const string strLog = capture.take();
    // An update that matched no row counts as a failure, which stops the rename before Waits is
    // pointed at a task that does not exist.
    EXPECT_TRUE(contains(strLog, "Failed [0 == pApi->recUpdateByFilter(jFilter, jIn)]")) << strLog;
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));
    EXPECT_EQ(dependOf("Waits"), "[Gone]");
    EXPECT_TRUE(record("New").isNull());
}
