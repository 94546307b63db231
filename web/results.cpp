#include "results.h"

#include "common.h"

#include <algorithm>
#include <memory>
#include <vector>

namespace web {

namespace {

struct Finalize {
    void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};

// Ended and not "normal" 0: the same rule as the outcome words' success,
// written over the stored JSON text of exit_info (the store's own text of a
// success, ?4, is compared first; any other text is read as JSON).
constexpr const char* kSelect =
    "SELECT result_id FROM task_result"
    " WHERE (?1 IS NULL OR task_name = ?1)"
    " AND (?2 IS NULL OR start_time >= ?2)"
    " AND (?3 = 0 OR (typeof(stop_time) = 'integer' AND exit_info IS NOT ?4 AND NOT (json_valid(exit_info)"
    "      AND json_extract(exit_info, '$.exit_type') IS 'normal'"
    "      AND json_type(exit_info, '$.exit_code') IS 'integer'"
    "      AND json_extract(exit_info, '$.exit_code') = 0)))"
    " ORDER BY result_id DESC";

}  // namespace

Json::Value findResults(Store& store, const ResultQuery& query, int& iMatching)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(store.db(), kSelect, -1, &pRaw, nullptr) != SQLITE_OK) {
        throw HttpError(500, std::string("cannot list the results: ") + sqlite3_errmsg(store.db()));
    }
    std::unique_ptr<sqlite3_stmt, Finalize> stmt(pRaw);
    if (query.strTask.empty()) {
        sqlite3_bind_null(pRaw, 1);
    } else {
        sqlite3_bind_text(pRaw, 1, query.strTask.data(), static_cast<int>(query.strTask.size()), SQLITE_TRANSIENT);
    }
    if (query.blSince) {
        sqlite3_bind_int64(pRaw, 2, query.iSince);
    } else {
        sqlite3_bind_null(pRaw, 2);
    }
    sqlite3_bind_int(pRaw, 3, query.blFailed ? 1 : 0);
    static const std::string kSucceeded = R"({"exit_code":0,"exit_type":"normal"})";
    sqlite3_bind_text(pRaw, 4, kSucceeded.data(), static_cast<int>(kSucceeded.size()), SQLITE_STATIC);
    std::vector<long long> ids;
    int iStep;
    iMatching = 0;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        ++iMatching;
        long long llId = sqlite3_column_int64(pRaw, 0);
        if ((query.iBefore == 0 || llId < query.iBefore) && ids.size() < static_cast<size_t>(query.iLimit)) {
            ids.push_back(llId);
        }
    }
    if (iStep != SQLITE_DONE) {
        throw HttpError(500, std::string("cannot list the results: ") + sqlite3_errmsg(store.db()));
    }

    Json::Value jOut(Json::arrayValue);
    if (ids.empty()) {
        return jOut;
    }
    // The records themselves come through the record store; the condition
    // holds only the ids this query answered.
    std::string strWhere = "result_id IN (";
    for (size_t i = 0; i < ids.size(); ++i) {
        strWhere += (i == 0 ? "" : ",") + std::to_string(ids[i]);
    }
    strWhere += ")";
    Json::Value jFilter(Json::objectValue), jRecords;
    jFilter[VORN_SQL_WHERE_FILTER] = strWhere;
    if (store.results()->recList(jFilter, jRecords) < 0) {
        throw HttpError(500, "cannot read the results from the store");
    }
    for (Json::ArrayIndex i = jRecords.size(); i-- > 0;) {
        jOut.append(jRecords[i]);
    }
    return jOut;
}

}  // namespace web
