// Task record maintenance: create, change, rename and delete tasks, keeping
// the dependency texts of the other tasks consistent. A deletion or a name
// change and the rewrite of its dependants run in one transaction.
#include <string>

#include "frame/log.h"
#include "frame/util.h"
#include "internal.h"
#include "vorn/vornsys.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

using std::string;

namespace {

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

// Replaces every occurrence: a dependant that named the task twice and kept
// one mark would wait for a task that no longer exists and never run again.
bool replaceEvery(string& strText, const string& strOld, const string& strNew)
{
    bool blFound = false;
    for (size_t pos = strText.find(strOld); pos != string::npos; pos = strText.find(strOld, pos + strNew.size())) {
        strText.replace(pos, strOld.size(), strNew);
        blFound = true;
    }
    return blFound;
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
    char* szErrMsg = nullptr;
    evs::AtScopeExit releaseErrMsg([&] {
        evs::SqliteText owned(szErrMsg);
        if (owned) {
            EVS_ERROR("szErrMsg=%s", owned.get());
        }
    });

    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("task_name"), -1);
    EVS_CHECK_AS(textOf(jIn["task_name"]).empty(), "jIn[\"task_name\"].asString().empty()", -1);
    EVS_CHECK(iType < 0 || iType > 1, -1);

    Json::Value jFilter(Json::objectValue);
    string strOldMark;
    string strNewMark;
    if (iType == 0) {
        strOldMark = "[" + textOf(jIn["task_name"]) + "]";
    } else {
        EVS_CHECK(!jIn.isMember("old_task_name"), -1);
        EVS_CHECK_AS(textOf(jIn["old_task_name"]).empty(), "jIn[\"old_task_name\"].asString().empty()", -1);
        strOldMark = "[" + textOf(jIn["old_task_name"]) + "]";
        strNewMark = "[" + textOf(jIn["task_name"]) + "]";
        jFilter["task_name"] = jIn["old_task_name"];
        jIn.removeMember("old_task_name");
    }

    // IMMEDIATE takes the write lock at once (waiting for a busy database as
    // the busy timeout allows), so no other writer can make the transaction
    // fail halfway.
    EVS_CHECK_AS(SQLITE_OK != sqlite3_exec(pDb, "BEGIN IMMEDIATE;", NULL, NULL, &szErrMsg),
                 "SQLITE_OK != sqlite3_exec(pDb, \"BEGIN;\", NULL, NULL, &szErrMsg)", -1);
    // Every failure from here on undoes all of the change and leaves the
    // connection without an open transaction.
    evs::OnFailure rollback([&] {
        if (!sqlite3_get_autocommit(pDb)) {
            sqlite3_exec(pDb, "ROLLBACK;", NULL, NULL, NULL);
        }
    });

    Json::Value jOutArray;
    if (iType == 0) {
        // The request's plain members are the filter; a raw SQL condition in
        // it is caller input and is left out, never put into SQL.
        Json::Value jDeleteFilter = jIn;
        jDeleteFilter.removeMember(VORN_SQL_WHERE_FILTER);
        const int nDeleted = pApi->recDelete(jDeleteFilter, false);
        EVS_CHECK_AS(0 > nDeleted, "0 > pApi->recDelete(jIn, false)", -1);
        if (nDeleted == 0) {
            Json::Value jNamed(Json::objectValue);
            jNamed["task_name"] = jIn["task_name"];
            Json::Value jTask;
            const int iFound = pApi->recGetOne(jNamed, jTask);
            EVS_CHECK_AS(0 > iFound, "0 > pApi->recGetOne(jFilter, jTask)", -1);
            EVS_CHECK_AS(iFound > 0, "0 == pApi->recDelete(jIn, false)", -1);
            EVS_CHECK(SQLITE_OK != sqlite3_exec(pDb, "COMMIT;", NULL, NULL, &szErrMsg), -1);
            rollback.dismiss();
            return 0;
        }
        blDeleted = true;
        EVS_CHECK(0 > recListRelateEx(pApi, jIn, jOutArray, pDb, false, string(""), true), -1);
    } else {
        EVS_CHECK(0 > pApi->recUpdateByFilter(jFilter, jIn), -1);
        // The task is written already; its dependants still carry the old mark.
        EVS_CHECK(0 > recListRelateEx(pApi, jFilter, jOutArray, pDb, false, string(""), true), -1);
    }

    for (Json::ArrayIndex i = 0; i < jOutArray.size(); ++i) {
        Json::Value& jOut = jOutArray[i];
        jFilter = Json::Value(Json::objectValue);
        EVS_CHECK(!jOut.isMember("depend_on_task"), -1);
        EVS_CHECK(!jOut["depend_on_task"].isString(), -1);
        string strDepend = jOut["depend_on_task"].asString();
        // A descendant further down names only the tasks between.
        if (!replaceEvery(strDepend, strOldMark, strNewMark)) {
            continue;
        }
        jOut["depend_on_task"] = strDepend;
        jFilter["task_name"] = jOut["task_name"];
        EVS_CHECK(0 > pApi->recUpdateByFilter(jFilter, jOut), -1);
    }

    EVS_CHECK(SQLITE_OK != sqlite3_exec(pDb, "COMMIT;", NULL, NULL, &szErrMsg), -1);
    rollback.dismiss();
    return 0;
}

}  // namespace

int recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut)
{
    EVS_CHECK(!pApi, -1);
    int iRet = pApi->recCreate(jIn, jOut);
    if (iRet < 0) {
        return iRet;
    }
    VORNLogSet1(1, 1, kLogTaskCreated, memberText(jIn, "task_name").c_str(), "", "", "");
    return iRet;
}

int recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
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

int recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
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
        EVS_CHECK(0 > recUpdateSubtree(pApi, jIn, pDb, 1), -1);
        VORNLogSet1(1, 1, kLogTaskRenamed, strOldName.c_str(), strNewName.c_str(), "", "");
        return 0;
    }
    // A plain change touches one record: no transaction needed.
    EVS_CHECK(0 > pApi->recUpdateByFilter(jFilter, jIn), -1);
    return 0;
}

int recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType)
{
    bool blDeleted = false;
    return updateSubtree(pApi, jIn, pDb, iType, blDeleted);
}
