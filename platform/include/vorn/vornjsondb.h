// Record store of the host platform: one object serves one SQLite table and
// exchanges rows as Json::Value objects.
//
// Table definitions (one member per table):
//   { "key": "task_name", "generated": false,
//     "columns": { "task_name": "string", "owner": "integer", ... } }
// Column types: "string", "integer", "boolean", "object", "array".
//
// Every operation answers a negative value on failure. Filters are objects
// whose members are column = value conditions (all must hold); the member
// "vornSqlWhereFilter" carries a ready SQL condition, applied unchanged, and
// is only ever built by trusted code. A filter member that names no column
// fails the call. Values are always bound, never spliced into SQL.
//
// Layout the scheduler relies on (its relation queries read the dependency
// graph of a table in one pass and fetch an answer's records by rowid): the
// store of table T keeps its records in the SQLite table T, one column per
// record member under the member's name, strings as TEXT; records are listed
// in rowid order, and a "vornSqlWhereFilter" condition may name rowid.
#ifndef VORN_VORNJSONDB_H
#define VORN_VORNJSONDB_H

#include <json/json.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <unordered_map>
#include <string>
#include <vector>

#define VORN_SQL_WHERE_FILTER "vornSqlWhereFilter"

class VornJsonDbApi {
public:
    // Runs strSqlCreate (idempotent) on the connection. A store whose table is
    // not described by jTableDef, or whose script failed, fails every call.
    VornJsonDbApi(sqlite3* pDb, std::string& strTableName, Json::Value& jTableDef,
                  std::string& strSqlCreate);
    // Finalizes the statements the store kept. The connection may already
    // have been closed with sqlite3_close_v2, which waits for them.
    ~VornJsonDbApi();
    VornJsonDbApi(const VornJsonDbApi&) = delete;
    VornJsonDbApi& operator=(const VornJsonDbApi&) = delete;

    // 1 and the record when one matches (the first in store order),
    // 0 and null when none does.
    int recGetOne(Json::Value& jFilter, Json::Value& jOut);
    // The number of matching records; jOut an array of them in store order
    // (an empty array when none match).
    int recList(Json::Value& jFilter, Json::Value& jOut);
    // Stores the members of jIn that name columns (the generated key is never
    // taken from jIn); jOut is the record as stored, generated key included.
    int recCreate(Json::Value& jIn, Json::Value& jOut);
    // Stores jIn as recCreate does, without reading the record back; llRowid
    // is the new row's rowid (the generated key, when the table has one).
    int recInsert(Json::Value& jIn, long long& llRowid);
    // Writes each member of jUpdate that names a column into every matching
    // row; answers the number of rows changed.
    int recUpdateByFilter(Json::Value& jFilter, Json::Value& jUpdate);
    // Removes the matching rows; answers their number. An empty filter
    // matches every row only when blAll is true, else it fails.
    int recDelete(Json::Value& jFilter, bool blAll);

    const std::string& tableName() const { return m_strTable; }

private:
    enum class ColType { String, Integer, Boolean, Object, Array };
    struct Column {
        std::string strName;
        ColType type;
        // The name as a key that records share instead of copying it (see
        // internedName in jsondb.cpp).
        const char* szKey;
    };

    int buildWhere(const Json::Value& jFilter, std::string& strWhere,
                   std::vector<std::pair<ColType, Json::Value>>& vecBinds) const;
    const Column* findColumn(const std::string& strName) const;
    // A prepared statement for the text, kept for later calls when blCache;
    // blCached tells whether it is kept. Null when it does not prepare.
    sqlite3_stmt* prepare(const std::string& strSql, bool blCache, bool& blCached);
    // The records matching jFilter in store order, at most iLimit of them when
    // iLimit > 0; the number answered, or -1.
    int select(Json::Value& jFilter, Json::Value& jOut, int iLimit);
    // Prepares the statement or takes the kept one, binds the values and
    // hands it to fnStep, whose answer is the call's; the statement is reset
    // or finalized after, whatever fnStep answered.
    int run(const std::string& strSql, const std::vector<std::pair<ColType, Json::Value>>& vecBinds, bool blCache,
            const std::function<int(sqlite3_stmt*)>& fnStep);
    int readRows(const std::string& strSql,
                 const std::vector<std::pair<ColType, Json::Value>>& vecBinds, Json::Value& jOut,
                 int iLimit, bool blCache);
    // Runs a statement that returns no rows; answers the number of rows it
    // changed, or -1.
    int execute(const std::string& strSql,
                const std::vector<std::pair<ColType, Json::Value>>& vecBinds, bool blCache);
    // Binds a value by its column's type; a scalar of the wrong JSON type
    // fails, null binds SQL NULL.
    static bool bindValue(sqlite3_stmt* pStmt, int iIndex, ColType type,
                          const Json::Value& jValue);
    // Binds the values to the parameters 1, 2, ... in order.
    static bool bindAll(sqlite3_stmt* pStmt, const std::vector<std::pair<ColType, Json::Value>>& vecBinds);
    // The current row of a statement over m_strSelectList as a record.
    struct ParsedTexts;
    Json::Value rowToJson(sqlite3_stmt* pStmt, ParsedTexts& parsed) const;

    sqlite3* m_pDb;
    std::string m_strTable;
    std::string m_strKey;
    bool m_blGenerated = false;
    bool m_blUsable = false;
    std::vector<Column> m_vecColumns;
    std::map<std::string, size_t> m_mapColumnIndex;
    std::string m_strSelectList;
    // Every column as a null member, and the column index of each member in
    // the prototype's key order.
    Json::Value m_jPrototype{Json::objectValue};
    std::vector<size_t> m_vecKeyOrder;
    // Statements by their text; texts with a raw condition are never kept.
    static constexpr size_t kMaxCachedStatements = 64;
    std::unordered_map<std::string, sqlite3_stmt*> m_mapStatements;
};

#define VORN_TIME_FORMAT_FOR_MAIL 2
#define VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS 4

namespace VORN_JSON_DB {
// Seconds since the epoch as local-time text. Format 4: "YYYY-MM-DD HH:MM:SS";
// format 2 (mail): "Mon, 02 Jan 2006 15:04:05 +0000" style. 0 or -1.
int convert2ReadableTime(long lTime, std::string& strOut, int iFormat);
// Sets every member of jSrc in jDst (replacing same-named ones). 0 or -1.
int jsonCopyMember(Json::Value& jDst, Json::Value& jSrc, bool blReplace);
}  // namespace VORN_JSON_DB

#endif
