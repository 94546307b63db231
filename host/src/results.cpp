#include "evs_host/results.h"

#include <memory>
#include <unordered_map>

#include "evs_host/outcome.h"
#include "frame/util.h"

namespace evs_host {

namespace {

// The store's own text of a run that ended normal 0.
const std::string kSucceeded = R"({"exit_code":0,"exit_type":"normal"})";

// Ended and not "normal" 0: the same rule as the outcome words' success,
// written over the stored JSON text of exit_info (the store's own text of a
// success, ?4, is compared first; any other text is read as JSON).
constexpr const char* kSelect =
    "SELECT result_id, task_name, trigger_event, start_time, stop_time, exit_info, duration_ms FROM task_result"
    " WHERE (?1 IS NULL OR task_name = ?1)"
    " AND (?2 IS NULL OR start_time >= ?2)"
    " AND (?3 = 0 OR (typeof(stop_time) = 'integer' AND exit_info IS NOT ?4 AND NOT (json_valid(exit_info)"
    "      AND json_extract(exit_info, '$.exit_type') IS 'normal'"
    "      AND json_type(exit_info, '$.exit_code') IS 'integer'"
    "      AND json_extract(exit_info, '$.exit_code') = 0)))"
    " ORDER BY result_id DESC";

[[noreturn]] void unreadable(sqlite3* pDb)
{
    throw HostError(Fault::Store, std::string("cannot list the results: ") + sqlite3_errmsg(pDb));
}

std::string columnText(sqlite3_stmt* pStmt, int iColumn)
{
    const unsigned char* psz = sqlite3_column_text(pStmt, iColumn);
    return psz ? std::string(reinterpret_cast<const char*>(psz), sqlite3_column_bytes(pStmt, iColumn)) : std::string();
}

// The exit words of a stored exit_info text; the common text of a success
// is known without reading it as JSON.
class ExitWords {
public:
    ExitWords() : m_reader(Json::CharReaderBuilder().newCharReader()) {}
    std::string of(const std::string& strText)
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

private:
    std::unique_ptr<Json::CharReader> m_reader;
};

}  // namespace

ResultList listResults(const Store& store, const ResultQuery& query)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(), kSelect, -1, &pRaw, nullptr) != SQLITE_OK) {
        unreadable(store.db());
    }
    const evs::Statement stmt(pRaw);
    if (query.strTask.empty()) {
        sqlite3_bind_null(pRaw, 1);
    } else {
        sqlite3_bind_text(pRaw, 1, query.strTask.data(), static_cast<int>(query.strTask.size()), SQLITE_TRANSIENT);
    }
    if (query.blSince) {
        sqlite3_bind_int64(pRaw, 2, query.llSince);
    } else {
        sqlite3_bind_null(pRaw, 2);
    }
    sqlite3_bind_int(pRaw, 3, query.blFailed ? 1 : 0);
    sqlite3_bind_text(pRaw, 4, kSucceeded.data(), static_cast<int>(kSucceeded.size()), SQLITE_STATIC);

    ResultList list;
    ExitWords words;
    int iStep;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        ++list.nMatching;
        const long long llId = sqlite3_column_int64(pRaw, 0);
        if ((query.llBefore != 0 && llId >= query.llBefore) ||
            (query.nLimit != 0 && list.lines.size() >= query.nLimit)) {
            continue;
        }
        ResultLine line;
        line.llId = llId;
        line.strTask = columnText(pRaw, 1);
        line.strTrigger = columnText(pRaw, 2);
        line.llStart = sqlite3_column_int64(pRaw, 3);
        line.blEnded = sqlite3_column_type(pRaw, 4) == SQLITE_INTEGER;
        line.llStop = line.blEnded ? sqlite3_column_int64(pRaw, 4) : 0;
        line.strExit = words.of(columnText(pRaw, 5));
        line.llSeconds = evs_host::runSeconds(
            line.llStart, line.llStop, sqlite3_column_type(pRaw, 6) == SQLITE_INTEGER ? sqlite3_column_int64(pRaw, 6) : -1);
        list.lines.push_back(std::move(line));
    }
    if (iStep != SQLITE_DONE) {
        unreadable(store.db());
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
