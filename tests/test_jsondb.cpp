// The record store over a real SQLite file in the sandbox root, with the
// installed table definitions and create script, and a table of every column
// type of its own.
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/sandbox.h"
#include "vorn/vornjsondb.h"

namespace {

using evstest::nestedArrays;
using evstest::parseJson;
using evstest::readFile;

// One column for each type name used here. The key is marked as generated, so records are created
// without an id and SQLite assigns it.
const char* const kKindsDef = R"({
  "kinds": { "key": "id", "generated": true,
             "columns": { "id": "integer", "s": "string", "i": "integer", "b": "boolean",
                          "o": "object", "a": "array" } } })";
// The column names must match the definition above. SQLite keeps booleans as integers and both
// container types as text, so only the definition can tell a reader to turn 0 into false or a text
// into an array.
const char* const kKindsSql =
    "CREATE TABLE IF NOT EXISTS kinds (id INTEGER PRIMARY KEY AUTOINCREMENT, s TEXT, i INTEGER,"
    " b INTEGER, o TEXT, a TEXT);";

// Three stores share one connection, and the helpers wrap the store calls with the check that they
// succeeded. The order in which connection, stores and sandbox are torn down is part of what the
// fixture exercises.
class JsonDb : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        // The assertion leaves SetUp on a failed open, so no store is built over a bad connection.
        // GoogleTest still runs TearDown after that.
        ASSERT_EQ(sqlite3_open(path("/store.db").c_str(), &db), SQLITE_OK);
        jDef = parseJson(readFile(path("/usr/vorn/share/evornscheduler/evornscheduler-table-def.json")));
        strSql = readFile(path("/usr/vorn/share/evornscheduler/evornscheduler-table-create.sql"));
        tasks = makeStore("task", jDef, strSql);
        results = makeStore("task_result", jDef, strSql);
        // This definition is gone once SetUp returns, so the tests only work if the store keeps no
        // reference to it.
        Json::Value jKindsDef = parseJson(kKindsDef);
        kinds = makeStore("kinds", jKindsDef, kKindsSql);
    }

    void TearDown() override
    {
        // Statements the stores keep are reset between calls: none holds a
        // read or write lock. The host closes the connection before it deletes
        // the stores; the connection goes once their statements are finalized.
        if (db != nullptr) {
            // Starting from nullptr yields the connection's first prepared statement. A busy one
            // has been stepped but neither run to its end nor reset.
            for (sqlite3_stmt* p = sqlite3_next_stmt(db, nullptr); p != nullptr; p = sqlite3_next_stmt(db, p)) {
                EXPECT_FALSE(sqlite3_stmt_busy(p)) << sqlite3_sql(p);
            }
            // Plain sqlite3_close would answer SQLITE_BUSY while the stores still hold prepared
            // statements. The v2 call succeeds and defers the real close until the last one is
            // finalized.
            EXPECT_EQ(sqlite3_close_v2(db), SQLITE_OK);
        }
        // Cleared here instead of in the destructor, so that the stores are gone before the base
        // class tears the sandbox down.
        stores.clear();
        Sandbox::TearDown();
    }

    // The returned pointer stays valid when the vector grows, because only the unique_ptr moves
    // and not the store it owns. It must not be deleted by the caller.
    VornJsonDbApi* makeStore(std::string strTable, Json::Value& jTableDef, std::string strCreate)
    {
        stores.push_back(std::make_unique<VornJsonDbApi>(db, strTable, jTableDef, strCreate));
        return stores.back().get();
    }

    // Taking the record by value lets tests pass a temporary and keeps their own copy unchanged.
    // The check is an EXPECT because GoogleTest's ASSERT macros cannot be used in a function that
    // returns a value.
    Json::Value create(VornJsonDbApi* pStore, Json::Value jIn)
    {
        Json::Value jOut;
        EXPECT_EQ(pStore->recCreate(jIn, jOut), 0) << jIn.toStyledString();
        return jOut;
    }

    // An empty object as filter selects every row. The call returns the number of rows, so 0 is
    // still a success and only a negative result fails.
    Json::Value listAll(VornJsonDbApi* pStore)
    {
        Json::Value jFilter(Json::objectValue);
        Json::Value jOut;
        EXPECT_GE(pStore->recList(jFilter, jOut), 0);
        return jOut;
    }

    // The result 1 means a row was found; no match would give 0, which fails the check here.
    Json::Value getOne(VornJsonDbApi* pStore, Json::Value jFilter)
    {
        Json::Value jOut;
        EXPECT_EQ(pStore->recGetOne(jFilter, jOut), 1) << jFilter.toStyledString();
        return jOut;
    }

    // Since task_name is the key of the task table, the same object serves both as a filter for
    // one task and as the smallest record that can be created.
    static Json::Value named(const std::string& strName)
    {
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = strName;
        return jFilter;
    }

    // Stays null until SetUp opens the file, which is how TearDown knows whether there is a
    // connection to close.
    sqlite3* db = nullptr;
    Json::Value jDef;
    std::string strSql;
    // Owns every store a test makes; the three pointers below only borrow from it and dangle once
    // it is cleared.
    std::vector<std::unique_ptr<VornJsonDbApi>> stores;
    VornJsonDbApi* tasks = nullptr;
    VornJsonDbApi* results = nullptr;
    VornJsonDbApi* kinds = nullptr;
};

TEST_F(JsonDb, EveryTypeComesBackAsWritten)
{
    // The integer is -(2^53 + 1), which a double cannot hold. A path through floating point would
    // return -9007199254740992 and fail the comparison.
    Json::Value jIn = parseJson(R"({"s": "text with 'quotes' and \"more\"", "i": -9007199254740993,
        "b": false, "o": {"running": [1, 2], "nested": {"x": null, "t": true}},
        "a": [1, "two", {"three": 3.5}, [], {}]})");
    Json::Value jOut = create(kinds, jIn);
    EXPECT_TRUE(jOut["id"].isIntegral());
    EXPECT_TRUE(jOut["b"].isBool());
    EXPECT_TRUE(jOut["i"].isInt64());
    // The id is the one member the input lacked, so after copying it the whole records can be
    // compared. Json::Value equality also compares types, so a 0 in place of false would not pass.
    jIn["id"] = jOut["id"];
    EXPECT_EQ(jOut, jIn);

    Json::Value jFilter(Json::objectValue);
    jFilter["id"] = jOut["id"];
    EXPECT_EQ(getOne(kinds, jFilter), jIn);

    // Object columns take any JSON value, empty containers included.
    Json::Value jEmpty = parseJson(R"({"o": {}, "a": [], "b": true, "s": ""})");
    // Empty values must stay distinct from NULL: the empty string comes back as a string and not
    // as an absent member.
    Json::Value jEmptyOut = create(kinds, jEmpty);
    EXPECT_TRUE(jEmptyOut["o"].isObject());
    EXPECT_TRUE(jEmptyOut["a"].isArray());
    EXPECT_EQ(jEmptyOut["b"], Json::Value(true));
    EXPECT_EQ(jEmptyOut["s"], Json::Value(""));
}

TEST_F(JsonDb, NullMembersAreStoredAsNullAndReadAbsent)
{
    Json::Value jOut = create(kinds, parseJson(R"({"s": null, "i": 3, "o": null})"));
    EXPECT_FALSE(jOut.isMember("s"));
    EXPECT_FALSE(jOut.isMember("o"));
    // "b" was not given at all, while "s" and "o" were given as null; once stored, the two cases
    // look the same.
    EXPECT_FALSE(jOut.isMember("b"));
    EXPECT_EQ(jOut["i"], Json::Value(3));
}

TEST_F(JsonDb, WrongScalarTypesFailTheCall)
{
    // Nothing is converted: "5" is no integer, 1.5 is not cut to 1, and 1 is no boolean.
    const char* const kCases[] = {
        R"({"s": 5})",   R"({"s": true})", R"({"i": "5"})", R"({"i": true})",
        R"({"i": 1.5})", R"({"b": 1})",    R"({"b": "true"})",
    };
    for (const char* szCase : kCases) {
        Json::Value jIn = parseJson(szCase);
        Json::Value jOut;
        EXPECT_EQ(kinds->recCreate(jIn, jOut), -1) << szCase;
        Json::Value jFilter(Json::objectValue);
        // The filter is empty and so is the table, so a call that skipped the type check would
        // return 0, not -1.
        EXPECT_EQ(kinds->recUpdateByFilter(jFilter, jIn), -1) << szCase;
        // The same wrong value used as a filter is refused too, instead of simply matching
        // nothing.
        EXPECT_EQ(kinds->recList(jIn, jOut), -1) << szCase;
    }
    EXPECT_EQ(listAll(kinds).size(), 0u);
}

TEST_F(JsonDb, FiltersSelectByColumnValue)
{
    create(tasks, parseJson(R"({"task_name": "a", "event": "boot", "enable": true, "depend_on_task": ""})"));
    create(tasks, parseJson(R"({"task_name": "b", "event": "boot", "enable": false, "depend_on_task": ""})"));
    create(tasks, parseJson(R"({"task_name": "c", "event": "boot", "enable": true, "depend_on_task": "[a]"})"));
    // This row has no depend_on_task, so the column is NULL, which the filters below must tell
    // apart from the empty string in "a" and "b".
    create(tasks, parseJson(R"({"task_name": "d", "event": "usb", "enable": true})"));

    // Members of a filter are joined by AND, including the raw condition: "task_name <> 'a'" with
    // event "boot" leaves out "d", whose event is "usb". A null member has to select NULL columns,
    // although in SQL a plain "= NULL" is never true.
    struct Case {
        const char* szFilter;
        std::vector<std::string> names;
    } const kCases[] = {
        {R"({"event": "boot", "depend_on_task": "", "enable": true})", {"a"}},
        {R"({"enable": false})", {"b"}},
        {R"({"enable": true})", {"a", "c", "d"}},
        {R"({"depend_on_task": null})", {"d"}},
        {R"({"vornSqlWhereFilter": "depend_on_task LIKE '%[a]%' OR task_name = 'b'"})", {"b", "c"}},
        {R"({"vornSqlWhereFilter": "task_name <> 'a'", "event": "boot"})", {"b", "c"}},
        {R"({"event": "none"})", {}},
        {R"({})", {"a", "b", "c", "d"}},
    };
    for (const Case& c : kCases) {
        Json::Value jFilter = parseJson(c.szFilter);
        Json::Value jOut;
        // The return value is the row count. On a mismatch the test stops before it reads rows
        // that may not be there.
        ASSERT_EQ(tasks->recList(jFilter, jOut), static_cast<int>(c.names.size())) << c.szFilter;
        ASSERT_TRUE(jOut.isArray()) << c.szFilter;
        std::vector<std::string> names;
        for (const Json::Value& jRow : jOut) {
            names.push_back(jRow["task_name"].asString());
        }
        // The names are compared in order, so each case also checks that rows come in the order
        // they were created.
        EXPECT_EQ(names, c.names) << c.szFilter;
    }
}

TEST_F(JsonDb, FilterMemberNamingNoColumnIsRefused)
{
    create(tasks, parseJson(R"({"task_name": "a"})"));
    // The first member matches the existing row. If the unknown one were just ignored, the update
    // and the delete below would hit that row.
    Json::Value jFilter = parseJson(R"({"task_name": "a", "no_such_column": 1})");
    Json::Value jOut;
    EXPECT_EQ(tasks->recGetOne(jFilter, jOut), -1);
    EXPECT_EQ(tasks->recList(jFilter, jOut), -1);
    Json::Value jUpdate = parseJson(R"({"event": "x"})");
    EXPECT_EQ(tasks->recUpdateByFilter(jFilter, jUpdate), -1);
    EXPECT_EQ(tasks->recDelete(jFilter, false), -1);
    // The raw condition must be a string, and the filter as a whole must be an object; a bare
    // string is refused as well.
    Json::Value jBadRaw = parseJson(R"({"vornSqlWhereFilter": 1})");
    EXPECT_EQ(tasks->recList(jBadRaw, jOut), -1);
    Json::Value jNotObject("task_name");
    EXPECT_EQ(tasks->recList(jNotObject, jOut), -1);
    EXPECT_EQ(listAll(tasks).size(), 1u);
    // Indexing an absent member yields a null value, so this shows that the refused update did not
    // set "event".
    EXPECT_EQ(getOne(tasks, named("a"))["event"], Json::Value());
}

TEST_F(JsonDb, ValuesWithQuotesAreBoundNotSpliced)
{
    const std::string strName = "x' OR '1'='1\"; DROP TABLE task; --";
    create(tasks, parseJson(R"({"task_name": "plain"})"));
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = strName;
    create(tasks, jIn);

    Json::Value jOut;
    Json::Value jFilter = named(strName);
    ASSERT_EQ(tasks->recList(jFilter, jOut), 1);
    EXPECT_EQ(jOut[0]["task_name"].asString(), strName);
    // Spliced between quotes, this name would read task_name = 'x' OR '1'='1', which is true for
    // both rows. Bound as a value it equals neither name, so the count is 0.
    Json::Value jMiss = named("x' OR '1'='1");
    EXPECT_EQ(tasks->recList(jMiss, jOut), 0);
    EXPECT_EQ(listAll(tasks).size(), 2u);
}

TEST_F(JsonDb, GetOneWithoutMatchAnswersZeroAndNull)
{
    // The output starts with old content to show that a miss overwrites it: null from recGetOne,
    // an empty array from recList. Neither counts as an error.
    Json::Value jOut = parseJson(R"({"stale": true})");
    Json::Value jFilter = named("missing");
    EXPECT_EQ(tasks->recGetOne(jFilter, jOut), 0);
    EXPECT_TRUE(jOut.isNull());

    jOut = Json::Value(7);
    EXPECT_EQ(tasks->recList(jFilter, jOut), 0);
    EXPECT_TRUE(jOut.isArray());
    EXPECT_TRUE(jOut.empty());
}

TEST_F(JsonDb, GetOneAnswersTheFirstInStoreOrder)
{
    // "z" is created before "a", so an answer sorted by name would pick the wrong row.
    create(tasks, parseJson(R"({"task_name": "z", "event": "e"})"));
    create(tasks, parseJson(R"({"task_name": "a", "event": "e"})"));
    EXPECT_EQ(getOne(tasks, parseJson(R"({"event": "e"})"))["task_name"], Json::Value("z"));
}

TEST_F(JsonDb, CreateGeneratesTheResultKey)
{
    // The 999 given for the generated key must be dropped, which also lets the same input be
    // created twice without a clash.
    Json::Value jIn = parseJson(R"({"result_id": 999, "task_name": "t", "start_time": 1700000000,
                                   "exit_info": {}, "extra": {}, "run_time_env": {"k": "v"}})");
    Json::Value jFirst = create(results, jIn);
    Json::Value jSecond = create(results, jIn);
    ASSERT_TRUE(jFirst["result_id"].isIntegral());
    ASSERT_TRUE(jSecond["result_id"].isIntegral());
    EXPECT_NE(jFirst["result_id"].asInt64(), 999);
    // Keys grow with each insert, so a later result has the larger id.
    EXPECT_GT(jSecond["result_id"].asInt64(), jFirst["result_id"].asInt64());
    EXPECT_EQ(jFirst["run_time_env"], jIn["run_time_env"]);
    EXPECT_TRUE(jFirst["exit_info"].isObject());

    Json::Value jFilter(Json::objectValue);
    jFilter["result_id"] = jSecond["result_id"];
    EXPECT_EQ(getOne(results, jFilter), jSecond);
}

TEST_F(JsonDb, CreateRefusesADuplicateOrMissingKey)
{
    create(tasks, parseJson(R"({"task_name": "same", "owner": 0})"));
    // The first case repeats an existing key; in the others an empty string, a null and an absent
    // member all count as no key.
    const char* const kCases[] = {
        R"({"task_name": "same", "owner": 1})",
        R"({"task_name": "", "owner": 1})",
        R"({"task_name": null})",
        R"({"owner": 1})",
    };
    for (const char* szCase : kCases) {
        Json::Value jIn = parseJson(szCase);
        Json::Value jOut;
        EXPECT_EQ(tasks->recCreate(jIn, jOut), -1) << szCase;
        // The record goes in as a plain variable that the call might alter, so the case is parsed
        // afresh for the comparison.
        EXPECT_EQ(jIn, parseJson(szCase)) << "the caller's record is left as it was";
    }
    Json::Value jRows = listAll(tasks);
    ASSERT_EQ(jRows.size(), 1u);
    // The owner is still 0 and not 1, so a duplicate create does not replace the row.
    EXPECT_EQ(jRows[0]["owner"], Json::Value(0));
}

TEST_F(JsonDb, MembersNamingNoColumnAreNotStored)
{
    Json::Value jIn = parseJson(R"({"task_name": "t", "strScriptName_tmp": "/tmp/x",
                                   "result": {"pid": 3}, "old_task_name": "o"})");
    Json::Value jOut = create(tasks, jIn);
    // Extra members of a record are dropped without an error, whereas an unknown member in a
    // filter makes the call fail. The returned record shows only what was stored.
    EXPECT_EQ(jOut, parseJson(R"({"task_name": "t"})"));
    EXPECT_EQ(getOne(tasks, named("t")), jOut);
}

TEST_F(JsonDb, UpdateWritesOnlyColumnsOfMatchingRows)
{
    create(tasks, parseJson(R"({"task_name": "a", "event": "e", "owner": 1, "status": {"running": []}})"));
    create(tasks, parseJson(R"({"task_name": "b", "event": "e", "owner": 2})"));

    Json::Value jFilter = named("a");
    Json::Value jUpdate = parseJson(R"({"status": {"running": [42]}, "last_stop_time": 0,
                                       "strOutputPath_tmp": "/x"})");
    // The new status replaces the old one as a whole, the 0 is stored as a value and not taken as
    // absent, and columns the update does not name keep their content.
    EXPECT_EQ(tasks->recUpdateByFilter(jFilter, jUpdate), 1);
    EXPECT_EQ(getOne(tasks, named("a")),
              parseJson(R"({"task_name": "a", "event": "e", "owner": 1, "status": {"running": [42]},
                          "last_stop_time": 0})"));
    EXPECT_EQ(getOne(tasks, named("b"))["owner"], Json::Value(2));

    // Nothing to write: success without touching a row.
    Json::Value jNothing = parseJson(R"({"not_a_column": 1})");
    // The filter does match row "a", so the 0 comes from having no column to write.
    EXPECT_EQ(tasks->recUpdateByFilter(jFilter, jNothing), 0);

    Json::Value jEvent = parseJson(R"({"event": "e"})");
    Json::Value jOwner = parseJson(R"({"owner": 7})");
    EXPECT_EQ(tasks->recUpdateByFilter(jEvent, jOwner), 2);

    // Renaming through the key works; clearing the key does not.
    Json::Value jRename = parseJson(R"({"task_name": "a2"})");
    // From here on jFilter matches nothing, as the row is now named "a2".
    EXPECT_EQ(tasks->recUpdateByFilter(jFilter, jRename), 1);
    Json::Value jClear = parseJson(R"({"task_name": ""})");
    Json::Value jRenamed = named("a2");
    EXPECT_EQ(tasks->recUpdateByFilter(jRenamed, jClear), -1);
    // Row "a2" still exists under its name, with the owner 7 set by the update of both rows.
    EXPECT_EQ(getOne(tasks, named("a2"))["owner"], Json::Value(7));
}

TEST_F(JsonDb, UpdateNeverWritesTheGeneratedKey)
{
    Json::Value jRow = create(results, parseJson(R"({"task_name": "t", "pid": 1})"));
    Json::Value jFilter(Json::objectValue);
    jFilter["result_id"] = jRow["result_id"];
    // The generated key in an update is skipped, not refused: the call still counts 1 row and
    // writes pid.
    Json::Value jUpdate = parseJson(R"({"result_id": 12345, "pid": 2})");
    EXPECT_EQ(results->recUpdateByFilter(jFilter, jUpdate), 1);
    Json::Value jAfter = getOne(results, jFilter);
    EXPECT_EQ(jAfter["pid"], Json::Value(2));
    EXPECT_EQ(jAfter["result_id"], jRow["result_id"]);
}

TEST_F(JsonDb, DeleteRefusesAnEmptyFilterUnlessAllIsAsked)
{
    for (const char* szName : {"a", "b", "c"}) {
        create(tasks, named(szName));
    }
    Json::Value jEmpty(Json::objectValue);
    Json::Value jNull;
    // An empty raw condition restricts nothing, so it must be treated like no filter at all and
    // not as a filter that is present.
    Json::Value jEmptyRaw = parseJson(R"({"vornSqlWhereFilter": ""})");
    EXPECT_EQ(tasks->recDelete(jEmpty, false), -1);
    EXPECT_EQ(tasks->recDelete(jNull, false), -1);
    EXPECT_EQ(tasks->recDelete(jEmptyRaw, false), -1);
    EXPECT_EQ(listAll(tasks).size(), 3u);

    Json::Value jB = named("b");
    EXPECT_EQ(tasks->recDelete(jB, false), 1);
    EXPECT_EQ(tasks->recDelete(jB, false), 0);
    // The flag permits an empty filter. "b" is already gone, so 2 of the 3 rows are left to
    // delete.
    EXPECT_EQ(tasks->recDelete(jEmpty, true), 2);
    EXPECT_EQ(listAll(tasks).size(), 0u);
}

TEST_F(JsonDb, ListKeepsInsertionOrder)
{
    const std::vector<std::string> order = {"m", "b", "z", "a", "k"};
    for (const std::string& strName : order) {
        create(tasks, named(strName));
    }
    Json::Value jFilter = named("b");
    // Updating a row in the middle must not move it. A write done as delete and insert could put
    // "b" at the end of the list.
    Json::Value jUpdate = parseJson(R"({"owner": 5})");
    ASSERT_EQ(tasks->recUpdateByFilter(jFilter, jUpdate), 1);
    Json::Value jRows = listAll(tasks);
    ASSERT_EQ(jRows.size(), order.size());
    for (Json::ArrayIndex i = 0; i < jRows.size(); ++i) {
        EXPECT_EQ(jRows[i]["task_name"].asString(), order[i]);
    }
}

TEST_F(JsonDb, WritesJoinTheCallersTransaction)
{
    // SQLite does not allow BEGIN inside an open transaction, so a store that started its own one
    // would fail in the calls below.
    ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    create(tasks, named("inside"));
    Json::Value jFilter = named("inside");
    Json::Value jUpdate = parseJson(R"({"owner": 1})");
    EXPECT_EQ(tasks->recUpdateByFilter(jFilter, jUpdate), 1);
    // Autocommit is 0 while a transaction is open; a commit made by the store would have turned it
    // back to 1.
    EXPECT_EQ(sqlite3_get_autocommit(db), 0);
    ASSERT_EQ(sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
    // The rollback takes back both the create and the update, as neither was committed on its own.
    EXPECT_EQ(listAll(tasks).size(), 0u);
}

TEST_F(JsonDb, StoreWithoutUsableTableFailsEveryCall)
{
    Json::Value jBrokenDef = parseJson(R"({"odd": {"key": "k", "columns": {"k": "decimal"}}})");
    // A store can be unusable because the definition lacks its table, because its create script is
    // not valid SQL, or because a column has an unknown type. The second one fails even though
    // SetUp already created the task table. Construction itself reports nothing; the calls do.
    VornJsonDbApi* const kBroken[] = {
        makeStore("undescribed", jDef, strSql),
        makeStore("task", jDef, "CREATE TABLE broken ("),
        makeStore("odd", jBrokenDef, ""),
    };
    for (VornJsonDbApi* pStore : kBroken) {
        Json::Value jFilter = named("a");
        Json::Value jOut;
        Json::Value jIn = named("a");
        EXPECT_EQ(pStore->recGetOne(jFilter, jOut), -1);
        EXPECT_EQ(pStore->recList(jFilter, jOut), -1);
        EXPECT_EQ(pStore->recCreate(jIn, jOut), -1);
        EXPECT_EQ(pStore->recUpdateByFilter(jFilter, jIn), -1);
        EXPECT_EQ(pStore->recDelete(jFilter, true), -1);
    }
    // The healthy store on the same connection still works and has gained no row.
    EXPECT_EQ(listAll(tasks).size(), 0u);
}

TEST_F(JsonDb, CopyMemberSetsEverySourceMember)
{
    Json::Value jDst = parseJson(R"({"keep": 1, "both": "old"})");
    Json::Value jSrc = parseJson(R"({"both": "new", "added": {"x": [1]}})");
    // A member found on both sides takes the source's value, and members only the destination has
    // are kept.
    EXPECT_EQ(VORN_JSON_DB::jsonCopyMember(jDst, jSrc, true), 0);
    EXPECT_EQ(jDst, parseJson(R"({"keep": 1, "both": "new", "added": {"x": [1]}})"));

    // A null destination becomes an object holding the source's members, while an array
    // destination or a source that is not an object is refused.
    Json::Value jNull;
    EXPECT_EQ(VORN_JSON_DB::jsonCopyMember(jNull, jSrc, true), 0);
    EXPECT_EQ(jNull, jSrc);

    Json::Value jArray(Json::arrayValue);
    Json::Value jNotObject(3);
    EXPECT_EQ(VORN_JSON_DB::jsonCopyMember(jArray, jSrc, true), -1);
    EXPECT_EQ(VORN_JSON_DB::jsonCopyMember(jDst, jNotObject, true), -1);
}

}  // namespace

TEST_F(JsonDb, WritesRefuseValuesNestedTooDeep)
{
    Json::Value jIn(Json::objectValue);
    // The limit applies to the column's value alone: 64 levels pass although the record around
    // them is one more object.
    jIn["a"] = nestedArrays(64);
    Json::Value jRow = create(kinds, jIn);
    EXPECT_EQ(jRow["a"], nestedArrays(64));

    jIn["a"] = nestedArrays(65);
    Json::Value jOut;
    EXPECT_EQ(kinds->recCreate(jIn, jOut), -1);
    Json::Value jFilter(Json::objectValue);
    jFilter["id"] = jRow["id"];
    Json::Value jUpdate(Json::objectValue);
    jUpdate["o"] = Json::Value(Json::objectValue);
    jUpdate["o"]["deep"] = nestedArrays(64);  // 65 levels with the object
    // The refused update leaves the row as it was, which the last two checks confirm: "a" keeps
    // its 64 levels and "o" is still unset.
    EXPECT_EQ(kinds->recUpdateByFilter(jFilter, jUpdate), -1);
    EXPECT_EQ(listAll(kinds).size(), 1u);
    EXPECT_EQ(getOne(kinds, jFilter)["a"], nestedArrays(64));
    EXPECT_FALSE(getOne(kinds, jFilter).isMember("o"));
}

// Texts stored by other means (an older version wrote any depth) are read
// without throwing: deeper than the reader goes, or with text after the
// value, they come back as the text they are.
TEST_F(JsonDb, StoredTextsTheReaderCannotTakeComeBackAsText)
{
    const std::string strDeep = std::string(5000, '[') + std::string(5000, ']');
    const std::string strExtra = "{\"a\":1} trailing";
    sqlite3_stmt* pStmt = nullptr;
    // The row goes in by plain SQL because recCreate would refuse a value this deep.
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO kinds (o, a) VALUES (?, ?);", -1, &pStmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(pStmt, 1, strExtra.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(pStmt, 2, strDeep.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
    sqlite3_finalize(pStmt);

    Json::Value jRows = listAll(kinds);
    ASSERT_EQ(jRows.size(), 1u);
    // The column is declared as an array, yet the member is a string here, so callers must not
    // assume a container.
    EXPECT_EQ(jRows[0]["a"], Json::Value(strDeep));
    EXPECT_EQ(jRows[0]["o"], Json::Value(strExtra));
}

// Rows whose values repeat, change back, turn NULL and hold what a short
// static text cannot (a NUL, a blob, a long text, text that is not JSON):
// each record of a list reads as the same row read alone, and stays so once
// its store is gone.
TEST_F(JsonDb, RunsOfRepeatedValuesReadAsEachRowAlone)
{
    const std::string strLong(600, 'x');
    const std::string strLongDoc = "{\"t\":\"" + std::string(600, 'y') + "\"}";
    // Each field is pasted into the INSERT as SQL, which makes NULL, blob literals, casts and the
    // parameters ?1 and ?2 possible.
    struct Row {
        const char* szS;  // SQL expressions, NULL included
        const char* szI;
        const char* szO;
        const char* szA;
    };
    const std::vector<Row> rows = {
        {"'ev'", "1", "'{\"k\":1}'", "'[]'"},
        {"'ev'", "1", "'{\"k\":1}'", "'[]'"},
        {"'ev'", "1", "'{\"k\":1}'", "'[]'"},
        {"'other'", "2", "'{\"k\":2}'", "'[1]'"},
        {"'other'", "2", "'{\"k\":2}'", "'[1]'"},
        {"NULL", "NULL", "'{\"k\":2}'", "NULL"},
        {"'other'", "2", "'{\"k\":2}'", "'[1]'"},
        {"'ev'", "1", "'{\"k\":1}'", "'[]'"},
        {"CAST(x'61006200' AS TEXT)", "5", "'not json'", "'[1]'"},
        {"CAST(x'61006200' AS TEXT)", "6", "'not json'", "'[1]'"},
        {"x'6869'", "5", "'\"str\"'", "'[1]'"},
        {"x'6869'", "6", "'\"str\"'", "'[1]'"},
        {"?1", "5", "?2", "'[2]'"},
        {"?1", "5", "?2", "'[2]'"},
        {"''", "5", "'{}'", "'[2]'"},
        {"''", "5", "'{}'", "'[2]'"},
    };
    for (const Row& row : rows) {
        const std::string strInsert = std::string("INSERT INTO kinds (s, i, b, o, a) VALUES (") + row.szS + ", " +
                                      row.szI + ", 1, " + row.szO + ", " + row.szA + ");";
        sqlite3_stmt* pStmt = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, strInsert.c_str(), -1, &pStmt, nullptr), SQLITE_OK) << strInsert;
        // Most rows have no parameters; for those both binds just return an error, which is
        // ignored on purpose of the shared loop.
        sqlite3_bind_text(pStmt, 1, strLong.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(pStmt, 2, strLongDoc.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
        sqlite3_finalize(pStmt);
    }

    Json::Value jKindsDef = parseJson(kKindsDef);
    std::string strTable = "kinds";
    std::string strNoScript;
    // Made outside the fixture's list so that this store alone can be destroyed before the end of
    // the test. It needs no create script, as the table already exists.
    auto pOwn = std::make_unique<VornJsonDbApi>(db, strTable, jKindsDef, strNoScript);
    Json::Value jFilter(Json::objectValue);
    Json::Value jRows;
    ASSERT_EQ(pOwn->recList(jFilter, jRows), static_cast<int>(rows.size()));
    for (Json::ArrayIndex k = 0; k < jRows.size(); ++k) {
        Json::Value jOne(Json::objectValue);
        jOne["id"] = jRows[k]["id"];
        // The single row is read through another store, so nothing pOwn remembers from its list
        // can affect the expected value.
        EXPECT_EQ(jRows[k], getOne(kinds, jOne)) << "row " << k;
    }
    EXPECT_EQ(jRows[1]["s"], Json::Value("ev"));
    EXPECT_FALSE(jRows[5].isMember("s"));
    // The length is given because the text holds a, NUL, b, NUL; built from a plain C string it
    // would end after the "a".
    EXPECT_EQ(jRows[9]["s"], Json::Value(std::string("a\0b\0", 4)));
    EXPECT_EQ(jRows[11]["s"], Json::Value("hi"));
    EXPECT_EQ(jRows[9]["o"], Json::Value("not json"));
    // The stored text is valid JSON for a string, so it is parsed and loses its quotes, while "not
    // json" above comes back as the raw text.
    EXPECT_EQ(jRows[11]["o"], Json::Value("str"));
    EXPECT_EQ(jRows[13]["s"], Json::Value(strLong));
    EXPECT_EQ(jRows[13]["o"]["t"], Json::Value(std::string(600, 'y')));
    EXPECT_EQ(jRows[12]["i"], Json::Value(Json::Int64(5)));
    EXPECT_TRUE(jRows[15]["o"].isObject() && jRows[15]["o"].empty());

    const Json::Value jKept = jRows;
    // Both copies are read after the store is destroyed, so texts that still pointed into its
    // memory would be read here after their release.
    pOwn.reset();
    EXPECT_EQ(jKept, jRows);
    EXPECT_EQ(jKept[3]["s"].asString() + jKept[4]["s"].asString(), "otherother");
}

// Large answers: over tables of random rows (NULLs, blobs, texts with a NUL,
// long texts, repeats, text that is not JSON in object columns, numbers
// stored as text), every record of a list of thousands equals the same row
// read alone, member for member and type for type, in store order.
TEST_F(JsonDb, LargeListsReadAsEachRowAlone)
{
    Json::Value jKindsDef = parseJson(kKindsDef);
    // The definition is held by reference, so jDef and jKindsDef must outlive the list of tables.
    struct Table {
        VornJsonDbApi* pStore;
        const Json::Value& jDef;
        const char* szTable;
    };
    const std::vector<Table> tables = {
        {tasks, jDef["task"], "task"}, {results, jDef["task_result"], "task_result"}, {kinds, jKindsDef["kinds"], "kinds"}};
    // These are running totals, not separate batches: the table grows from 1023 rows to 1025 by
    // adding 2. They must therefore ascend.
    const std::vector<size_t> sizes = {1023, 1025, 5120, 5121, 9000};
    const std::string strLong(700, 'l');
    const std::string strNul("a\0b", 3);
    const std::vector<std::string> texts = {"ev", "other", "", strNul, strLong, "{\"k\":1}", "{}", "[]", "[1,2]",
                                            "{\"k\":2,\"n\":[1,{\"m\":\"x\"}]}", "not json", "\"str\"",
                                            "{\"t\":\"" + strLong + "\"}", "{\"a\":1} trailing"};
    // With a fixed seed and plain modulo draws, each run builds the same rows, so a failure can be
    // repeated.
    std::mt19937 random(20261225);
    for (const Table& table : tables) {
        SCOPED_TRACE(table.szTable);
        const std::string strKey = table.jDef["key"].asString();
        const bool blGenerated = table.jDef["generated"].asBool();
        std::vector<std::string> names;
        std::string strMarks;
        for (const std::string& strName : table.jDef["columns"].getMemberNames()) {
            // A generated key is left out of the INSERT so that SQLite assigns it; a key such as
            // task_name stays in and is filled below.
            if (!(blGenerated && strName == strKey)) {
                names.push_back(strName);
                strMarks += strMarks.empty() ? "?" : ", ?";
            }
        }
        std::string strNames;
        for (const std::string& strName : names) {
            strNames += (strNames.empty() ? "\"" : ", \"") + strName + "\"";
        }
        const std::string strInsert =
            std::string("INSERT INTO ") + table.szTable + " (" + strNames + ") VALUES (" + strMarks + ");";
        std::vector<Json::Value> alone;
        size_t nRows = 0;
        for (size_t nSize : sizes) {
            // One transaction for the whole batch spares a commit for each of the thousands of
            // rows.
            ASSERT_EQ(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_stmt* pStmt = nullptr;
            ASSERT_EQ(sqlite3_prepare_v2(db, strInsert.c_str(), -1, &pStmt, nullptr), SQLITE_OK) << strInsert;
            for (; nRows < nSize; ++nRows) {
                for (size_t c = 0; c < names.size(); ++c) {
                    const int iParam = static_cast<int>(c + 1);
                    const std::string& strText = texts[random() % texts.size()];
                    // Of ten values, 0 and 1 give NULL, 2 to 4 a small number, 5 a large one, 6 a
                    // blob, and 7 to 9 a text.
                    const unsigned uPick = random() % 10;
                    // The key must be unique and not NULL, since the row is looked up by it later;
                    // the running row number gives "t0", "t1" and so on.
                    if (names[c] == strKey) {
                        sqlite3_bind_text(pStmt, iParam, ("t" + std::to_string(nRows)).c_str(), -1, SQLITE_TRANSIENT);
                    } else if (uPick < 2) {
                        sqlite3_bind_null(pStmt, iParam);
                    } else if (uPick < 5) {
                        // Only 0, 1 and 2 occur, so equal values often follow each other.
                        sqlite3_bind_int64(pStmt, iParam, static_cast<sqlite3_int64>(random() % 3));
                    } else if (uPick < 6) {
                        // A 32-bit draw shifted by 20 stays below 2^52, so it cannot overflow but
                        // exceeds the 32-bit range.
                        sqlite3_bind_int64(pStmt, iParam, static_cast<sqlite3_int64>(random()) << 20);
                    } else if (uPick < 7) {
                        sqlite3_bind_blob(pStmt, iParam, strText.data(), static_cast<int>(strText.size()),
                                          SQLITE_TRANSIENT);
                    } else {
                        sqlite3_bind_text(pStmt, iParam, strText.data(), static_cast<int>(strText.size()),
                                          SQLITE_TRANSIENT);
                    }
                }
                ASSERT_EQ(sqlite3_step(pStmt), SQLITE_DONE);
                // A reset keeps the old bindings, which does no harm because the loop binds every
                // parameter again for the next row.
                sqlite3_reset(pStmt);
            }
            sqlite3_finalize(pStmt);
            ASSERT_EQ(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);

            const Json::Value jRows = listAll(table.pStore);
            ASSERT_EQ(jRows.size(), nSize);
            for (Json::ArrayIndex k = 0; k < jRows.size(); ++k) {
                // Each row is read alone only once, when it first appears. At 1025 rows only the 2
                // new ones are fetched, and the first 1023 are compared with what was read
                // earlier.
                if (k == alone.size()) {
                    Json::Value jOne(Json::objectValue);
                    jOne[strKey] = jRows[k][strKey];
                    alone.push_back(getOne(table.pStore, jOne));
                }
                // An assertion, so that one wrong row ends the test instead of printing thousands
                // of failures.
                ASSERT_EQ(jRows[k], alone[k]) << "row " << k << " of " << nSize;
            }
        }
    }
}
