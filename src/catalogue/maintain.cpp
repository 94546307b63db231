// Task record maintenance: create, change, rename and delete tasks, keeping
// the dependency texts of the other tasks consistent. A deletion or a name
// change and the rewrite of its dependants run in one transaction.
#include <string>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/sqlite_holders.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

using std::string;

namespace {

// The check lines of a change whose transaction did not begin or commit
// name the calls that once wrote it out by hand.
constexpr const char* kBeginCheck = "SQLITE_OK != sqlite3_exec(pDb, \"BEGIN;\", NULL, NULL, &szErrMsg)";
constexpr const char* kCommitCheck = "SQLITE_OK != sqlite3_exec(pDb, \"COMMIT;\", NULL, NULL, &szErrMsg)";
// The check lines of a deletion and of the rewrite of the dependants name
// the calls that once did them.
constexpr const char* kDeleteCheck = "0 > pApi->recDelete(jIn, false)";
constexpr const char* kLookUpCheck = "0 > pApi->recGetOne(jFilter, jTask)";
constexpr const char* kNotMatchedCheck = "0 == pApi->recDelete(jIn, false)";
constexpr const char* kRewriteCheck = "0 > pApi->recUpdateByFilter(jFilter, jOut)";

constexpr unsigned int kLogTaskCreated = 0x14400004;
constexpr unsigned int kLogTaskDeleted = 0x14400005;
constexpr unsigned int kLogTaskRenamed = 0x14400006;

// The member as asString reads it; arrays and objects, which asString would
// refuse by throwing, read as "".
string textOf(const Json::Value& jValue)
{
    return jValue.isConvertibleTo(Json::stringValue) ? jValue.asString() : string();
}

string memberText(const Json::Value& jObject, const char* szKey)
{
    return jObject.isObject() && jObject.isMember(szKey) ? textOf(jObject[szKey]) : string();
}

// Replaces every occurrence of the old mark by the new one in every
// dependency text of the table, in one statement: a dependant that named the
// task twice and kept one mark would wait for a task that no longer exists
// and never run again. instr and replace compare the exact bytes (LIKE would
// take "_" and "%" as wildcards and ignore letter case), and replace goes on
// after each replaced mark, so a new mark that holds the old one is not
// rewritten again. Rows are visited in store order (NOT INDEXED: a scan of
// the dependency index would reorder them). SQLITE_DONE, or SQLite's error.
int rewriteDependants(sqlite3* pDb, const string& strTable, const string& strOldMark, const string& strNewMark)
{
    evs::SqliteText szSql(sqlite3_mprintf("UPDATE \"%w\" NOT INDEXED SET depend_on_task = "
                                          "replace(depend_on_task, ?1, ?2) WHERE instr(depend_on_task, ?1) > 0;",
                                          strTable.c_str()));
    if (!szSql) {
        return SQLITE_NOMEM;
    }
    sqlite3_stmt* pRaw = nullptr;
    int iRc = sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr);
    evs::Statement stmt(pRaw);
    if (iRc != SQLITE_OK) {
        return iRc;
    }
    iRc = sqlite3_bind_text(pRaw, 1, strOldMark.data(), static_cast<int>(strOldMark.size()), SQLITE_STATIC);
    if (iRc == SQLITE_OK) {
        iRc = sqlite3_bind_text(pRaw, 2, strNewMark.data(), static_cast<int>(strNewMark.size()), SQLITE_STATIC);
    }
    return iRc == SQLITE_OK ? sqlite3_step(pRaw) : iRc;
}

// What a deletion or name change needs before it touches the store.
int checkRequest(VornJsonDbApi* pApi, const Json::Value& jIn, sqlite3* pDb, int iType)
{
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("task_name"), -1);
    EVS_CHECK_AS(textOf(jIn["task_name"]).empty(), "jIn[\"task_name\"].asString().empty()", -1);
    EVS_CHECK(iType < 0 || iType > 1, -1);
    return 0;
}

// The mark the dependants' texts hold of the task and, for a name change,
// the mark they get instead, with jFilter naming the stored task (the old
// name leaves the request, which then holds the change).
int readMarks(Json::Value& jIn, int iType, string& strOldMark, string& strNewMark, Json::Value& jFilter)
{
    if (iType == 0) {
        strOldMark = "[" + textOf(jIn["task_name"]) + "]";
        return 0;
    }
    EVS_CHECK(!jIn.isMember("old_task_name"), -1);
    EVS_CHECK_AS(textOf(jIn["old_task_name"]).empty(), "jIn[\"old_task_name\"].asString().empty()", -1);
    strOldMark = "[" + textOf(jIn["old_task_name"]) + "]";
    strNewMark = "[" + textOf(jIn["task_name"]) + "]";
    jFilter["task_name"] = jIn["old_task_name"];
    jIn.removeMember("old_task_name");
    return 0;
}

// Deletes the record the request matches: 1 when deleted, 0 when no task
// has that name, -1 on failure or when a task of that name no longer
// matches the request.
int removeRecord(VornJsonDbApi* pApi, const Json::Value& jIn)
{
    // The request's plain members are the filter; a raw SQL condition in it
    // is caller input and is left out, never put into SQL.
    Json::Value jDeleteFilter = jIn;
    jDeleteFilter.removeMember(VORN_SQL_WHERE_FILTER);
    const int nDeleted = pApi->recDelete(jDeleteFilter, false);
    EVS_CHECK_AS(0 > nDeleted, kDeleteCheck, -1);
    if (nDeleted > 0) {
        return 1;
    }
    Json::Value jNamed(Json::objectValue);
    jNamed["task_name"] = jIn["task_name"];
    Json::Value jTask;
    const int iFound = pApi->recGetOne(jNamed, jTask);
    EVS_CHECK_AS(0 > iFound, kLookUpCheck, -1);
    EVS_CHECK_AS(iFound > 0, kNotMatchedCheck, -1);
    return 0;
}

// Changes the record jFilter names as the request says. 0, or -1.
int changeRecord(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jFilter, sqlite3* pDb)
{
    const int iChangesBefore = sqlite3_total_changes(pDb);
    EVS_CHECK(0 > pApi->recUpdateByFilter(jFilter, jIn), -1);
    // A task that is gone (deleted by another host since the caller looked)
    // is not renamed: its dependants keep their texts.
    EVS_CHECK_AS(sqlite3_total_changes(pDb) == iChangesBefore, "0 == pApi->recUpdateByFilter(jFilter, jIn)", -1);
    // Under its own name the task may lie on a dependency loop, which fails
    // a name change as it fails the walk to its descendants. Under another
    // name no task keeps the old one, and no walk can fail on it.
    if (textOf(jIn["task_name"]) == textOf(jFilter["task_name"])) {
        Json::Value jOutArray;
        EVS_CHECK_AS(0 > ::recListRelateEx(pApi, jFilter, jOutArray, pDb, false, string(""), true),
                     "0 > recListRelateEx(pApi, jFilter, jOutArray, pDb, false, string(\"\"), true)", -1);
    }
    return 0;
}

// Commits the change: 0, or -1 with the store's words in strErrMsg.
int commitChange(evs::WriteTransaction& txn, std::string& strErrMsg)
{
    if (EVS_FAILED_AS(!txn.commit(), kCommitCheck)) {
        strErrMsg = txn.failure();
        return -1;
    }
    return 0;
}

// recUpdateSubtree's work. blDeleted tells a deletion (iType 0) that removed
// the record from one that found no task of that name, which changes nothing
// and answers 0. A request that names a stored task but no longer matches it
// (another member changed in the store since it was read) deletes nothing
// and fails: stripping the name from the dependants would start them on the
// event while the task stays.
int updateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType, bool& blDeleted)
{
    blDeleted = false;
    // The store's words for a transaction that did not begin or commit,
    // logged after the check's line.
    std::string strErrMsg;
    evs::AtScopeExit logErrMsg([&] {
        if (!strErrMsg.empty()) {
            EVS_ERROR("szErrMsg=%s", strErrMsg.c_str());
        }
    });
    Json::Value jFilter(Json::objectValue);
    string strOldMark;
    string strNewMark;
    if (0 > checkRequest(pApi, jIn, pDb, iType) || 0 > readMarks(jIn, iType, strOldMark, strNewMark, jFilter)) {
        return -1;
    }

    // IMMEDIATE takes the write lock at once (waiting for a busy database as
    // the busy timeout allows), so no other writer can make the transaction
    // fail halfway. Inside a caller's transaction it does not begin, and
    // leaves that transaction as it was. Every failure from here on undoes
    // all of the change.
    evs::WriteTransaction txn(pDb, evs::WriteTransaction::Nested::Refuse);
    if (EVS_FAILED_AS(!txn.ok(), kBeginCheck)) {
        strErrMsg = txn.failure();
        return -1;
    }
    if (iType == 0) {
        const int iRemoved = removeRecord(pApi, jIn);
        if (iRemoved <= 0) {
            return iRemoved < 0 ? -1 : commitChange(txn, strErrMsg);
        }
        blDeleted = true;
    } else if (0 > changeRecord(pApi, jIn, jFilter, pDb)) {
        return -1;
    }

    // The direct dependants are the rows holding the mark; a descendant
    // further down names only the tasks between.
    EVS_CHECK_AS(SQLITE_DONE != rewriteDependants(pDb, pApi->tableName(), strOldMark, strNewMark), kRewriteCheck, -1);
    return commitChange(txn, strErrMsg);
}

}  // namespace

int evs::op::recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut)
{
    EVS_CHECK(!pApi, -1);
    int iRet = pApi->recCreate(jIn, jOut);
    if (iRet < 0) {
        return iRet;
    }
    VORNLogSet1(1, 1, kLogTaskCreated, memberText(jIn, "task_name").c_str(), "", "", "");
    return iRet;
}

int evs::op::recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
{
    bool blDeleted = false;
    int iRet = updateSubtree(pApi, jIn, pDb, 0, blDeleted);
    if (iRet < 0) {
        return iRet;
    }
    // A request that names no task deleted nothing: no deletion to log.
    if (blDeleted) {
        VORNLogSet1(1, 1, kLogTaskDeleted, memberText(jIn, "task_name").c_str(), "", "", "");
    }
    return iRet;
}

int evs::op::recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
{
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("task_name"), -1);

    Json::Value jFilter(Json::objectValue);
    const bool blRename = jIn.isMember("old_task_name");
    string strOldName;
    string strNewName;
    if (blRename) {
        jFilter["task_name"] = jIn["old_task_name"];
        strOldName = textOf(jIn["old_task_name"]);
        strNewName = textOf(jIn["task_name"]);
    } else {
        jFilter["task_name"] = jIn["task_name"];
    }

    Json::Value jOut;
    EVS_CHECK(0 > pApi->recList(jFilter, jOut), -1);
    if (jOut.isNull() || jOut.empty()) {
        EVS_DIAG("nothing to be save, ignore");
        return 0;
    }

    if (blRename) {
        EVS_CHECK_AS(0 > ::recUpdateSubtree(pApi, jIn, pDb, 1), "0 > recUpdateSubtree(pApi, jIn, pDb, 1)", -1);
        VORNLogSet1(1, 1, kLogTaskRenamed, strOldName.c_str(), strNewName.c_str(), "", "");
        return 0;
    }
    // A plain change touches one record: no transaction needed.
    EVS_CHECK(0 > pApi->recUpdateByFilter(jFilter, jIn), -1);
    return 0;
}

int evs::op::recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType)
{
    bool blDeleted = false;
    return updateSubtree(pApi, jIn, pDb, iType, blDeleted);
}
