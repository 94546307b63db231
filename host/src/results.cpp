// Result lists filtered by one bound statement over the result table.
#include "evs_host/results.h"

#include "evs_host/control.h"

#include <memory>
#include <unordered_map>
#include <vector>

#include "evs_host/outcome.h"
#include "frame/sqlite_holders.h"

namespace evs_host {

namespace {

// The store's own text of a run that ended normal 0.
constexpr char kSucceeded[] = R"({"exit_code":0,"exit_type":"normal"})";

// Ended and not "normal" 0: the same rule as the outcome words' success,
// written over the stored JSON text of exit_info (the store's own text of a
// success is compared first; any other text is read as JSON). The partial
// indexes task_result_failed and task_result_failed_by_task of the create
// script hold the rows it matches: SQLite uses them only for a condition
// written exactly as theirs, so the two texts must stay the same.
constexpr const char* kFailed =
    "typeof(stop_time) = 'integer' AND exit_info IS NOT '{\"exit_code\":0,\"exit_type\":\"normal\"}'"
    " AND NOT (json_valid(exit_info)"
    " AND json_extract(exit_info, '$.exit_type') IS 'normal'"
    " AND json_type(exit_info, '$.exit_code') IS 'integer'"
    " AND json_extract(exit_info, '$.exit_code') = 0)";

// The conditions of a query, only those it uses: a condition that may hold
// for every row ("?1 IS NULL OR ...") keeps SQLite from its indexes, and
// the newest matches are then found by walking the whole table.
std::string whereClause(const ResultQuery& query, bool blPage)
{
    std::vector<std::string> vecTerms;
    if (!query.strTask.empty()) {
        vecTerms.push_back("task_name = ?1");
    }
    if (query.blSince) {
        vecTerms.push_back("start_time >= ?2");
    }
    if (query.blFailed) {
        vecTerms.push_back(std::string("(") + kFailed + ")");
    }
    if (query.blEnded) {
        vecTerms.push_back("typeof(stop_time) = 'integer'");
    }
    if (blPage && query.llBefore != 0) {
        vecTerms.push_back("result_id < ?5");
    }
    std::string strWhere;
    for (const std::string& strTerm : vecTerms) {
        strWhere += (strWhere.empty() ? " WHERE " : " AND ") + strTerm;
    }
    return strWhere;
}

[[noreturn]] void unreadable(sqlite3* pDb)
{
    throw HostError(Fault::Store, std::string("cannot list the results: ") + sqlite3_errmsg(pDb));
}

std::string columnText(sqlite3_stmt* pStmt, int iColumn)
{
    const unsigned char* psz = sqlite3_column_text(pStmt, iColumn);
    return psz ? std::string(reinterpret_cast<const char*>(psz), sqlite3_column_bytes(pStmt, iColumn)) : std::string();
}

// The query's statement with its values bound.
evs::Statement prepareQuery(const Store& store, const std::string& strSql, const ResultQuery& query)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(), strSql.c_str(), -1, &pRaw, nullptr) != SQLITE_OK) {
        unreadable(store.db());
    }
    evs::Statement stmt(pRaw);
    sqlite3_bind_text(pRaw, 1, query.strTask.data(), static_cast<int>(query.strTask.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(pRaw, 2, query.llSince);
    sqlite3_bind_int64(pRaw, 5, query.llBefore);
    sqlite3_bind_int64(pRaw, 6, query.nLimit == 0 ? -1 : static_cast<sqlite3_int64>(query.nLimit));
    return stmt;
}

// The matches up to one beyond kMatchingBound, newest first: the walk
// stops there, so its cost does not grow with the history (a count of every
// failed result over a million read 140,000 index rows).
size_t countMatching(const Store& store, const ResultQuery& query)
{
    const evs::Statement stmt = prepareQuery(
        store,
        "SELECT count(*) FROM (SELECT 1 FROM task_result" + whereClause(query, false) +
            " ORDER BY result_id DESC LIMIT " + std::to_string(kMatchingBound + 1) + ")",
        query);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) {
        unreadable(store.db());
    }
    return static_cast<size_t>(sqlite3_column_int64(stmt.get(), 0));
}

}  // namespace

const char* const kResultLineColumns =
    "result_id, task_name, trigger_event, start_time, stop_time, exit_info, duration_ms, pid, start_ticks";
const char* const kFailedCondition = kFailed;

ResultLineReader::ResultLineReader() : m_reader(Json::CharReaderBuilder().newCharReader()) {}

std::string ResultLineReader::exit(const std::string& strText)
{
    if (strText == kSucceeded) {
        return "normal 0";
    }
    Json::Value jExit;
    std::string strErrors;
    if (strText.empty() || !m_reader->parse(strText.data(), strText.data() + strText.size(), &jExit, &strErrors)) {
        return std::string();
    }
    return exitWords(jExit);
}

ResultLine ResultLineReader::line(sqlite3_stmt* pRaw)
{
    ResultLine line;
    line.llId = sqlite3_column_int64(pRaw, 0);
    line.strTask = columnText(pRaw, 1);
    line.strTrigger = columnText(pRaw, 2);
    line.llStart = sqlite3_column_int64(pRaw, 3);
    line.blEnded = sqlite3_column_type(pRaw, 4) == SQLITE_INTEGER;
    line.llStop = line.blEnded ? sqlite3_column_int64(pRaw, 4) : 0;
    line.strExit = exit(columnText(pRaw, 5));
    line.llSeconds = evs_host::runSeconds(
        line.llStart, line.llStop, sqlite3_column_type(pRaw, 6) == SQLITE_INTEGER ? sqlite3_column_int64(pRaw, 6) : -1);
    line.blEngineGone =
        !line.blEnded && evs_host::engineGone(sqlite3_column_int64(pRaw, 7), sqlite3_column_type(pRaw, 8) == SQLITE_INTEGER
                                                                                   ? sqlite3_column_int64(pRaw, 8)
                                                                                   : -1);
    return line;
}

ResultList listResults(const Store& store, const ResultQuery& query)
{
    const evs::Statement stmt = prepareQuery(
        store,
        std::string("SELECT ") + kResultLineColumns + " FROM task_result" +
            whereClause(query, true) + " ORDER BY result_id DESC LIMIT ?6",
        query);
    sqlite3_stmt* pRaw = stmt.get();
    ResultList list;
    ResultLineReader reader;
    int iStep;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        list.lines.push_back(reader.line(pRaw));
    }
    if (iStep != SQLITE_DONE) {
        unreadable(store.db());
    }
    list.nMatching = query.blCount ? countMatching(store, query) : list.lines.size();
    if (list.nMatching > kMatchingBound) {
        list.nMatching = kMatchingBound;
        list.blMoreMatching = true;
    }
    return list;
}

bool lastFireTime(const Store& store, const std::string& strEvent, long long& llFireTime)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(),
                           "SELECT event_fire_time FROM task_result WHERE trigger_event = ?1 ORDER BY result_id DESC LIMIT 1",
                           -1, &pRaw, nullptr) != SQLITE_OK) {
        unreadable(store.db());
    }
    const evs::Statement stmt(pRaw);
    sqlite3_bind_text(pRaw, 1, strEvent.data(), static_cast<int>(strEvent.size()), SQLITE_TRANSIENT);
    const int iStep = sqlite3_step(pRaw);
    if (iStep != SQLITE_ROW && iStep != SQLITE_DONE) {
        unreadable(store.db());
    }
    llFireTime = iStep == SQLITE_ROW ? sqlite3_column_int64(pRaw, 0) : 0;
    return iStep == SQLITE_ROW;
}

Json::Value resultRecords(const Store& store, const std::vector<long long>& ids)
{
    Json::Value jOut(Json::arrayValue);
    if (ids.empty()) {
        return jOut;
    }
    // The records themselves come through the record store; the condition
    // holds only ids this host read from the table, never outside text.
    std::string strWhere = "result_id IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
        strWhere += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    strWhere += ")";
    Json::Value jFilter(Json::objectValue), jRecords;
    jFilter[VORN_SQL_WHERE_FILTER] = strWhere;
    if (store.results()->recList(jFilter, jRecords) < 0 || !jRecords.isArray()) {
        throw HostError(Fault::Store, "cannot read the results from the store");
    }
    std::unordered_map<long long, Json::ArrayIndex> mapAt;
    for (Json::ArrayIndex i = 0; i < jRecords.size(); ++i) {
        mapAt[jRecords[i]["result_id"].asInt64()] = i;
    }
    for (long long llId : ids) {
        auto it = mapAt.find(llId);
        if (it != mapAt.end()) {
            jOut.append(std::move(jRecords[it->second]));
        }
    }
    return jOut;
}

}  // namespace evs_host
