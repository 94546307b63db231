// The record store's filters and records: a JSON document {"record": ...,
// "filter": ..., "result": bool} drives a create, the reads, an update and a
// delete on one table; the input's bytes are also stored as the text of an
// object column and read back.
#include "frame/json_file.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    static evsfuzz::MemoryStore* pStore = new evsfuzz::MemoryStore();
    pStore->clear();

    // Whatever text a column holds is read without failing the store.
    {
        sqlite3_stmt* pStmt = nullptr;
        sqlite3_prepare_v2(pStore->pDb, "INSERT INTO task (task_name, status, last_exit_info) VALUES ('raw', ?1, ?1);",
                           -1, &pStmt, nullptr);
        sqlite3_bind_text(pStmt, 1, reinterpret_cast<const char*>(pData), static_cast<int>(cbData), SQLITE_STATIC);
        sqlite3_step(pStmt);
        sqlite3_finalize(pStmt);
        Json::Value jAll, jFilter(Json::objectValue);
        if (pStore->pApi->recList(jFilter, jAll) != 1) {
            abort();
        }
        pStore->clear();
    }

    Json::Value jDoc;
    if (!evs::jsonFromText(jDoc, evsfuzz::text(pData, cbData)) || !jDoc.isObject()) {
        return 0;
    }
    VornJsonDbApi* pApi = jDoc["result"].isBool() && jDoc["result"].asBool() ? pStore->pApiResult : pStore->pApi;
    Json::Value jRecord = jDoc["record"];
    Json::Value jFilter = jDoc["filter"];
    // A raw condition is the one member only trusted code builds.
    if (jFilter.isObject()) {
        jFilter.removeMember(VORN_SQL_WHERE_FILTER);
    }

    Json::Value jOut;
    if (pApi->recCreate(jRecord, jOut) == 0) {
        // The stored record answers a lookup by its key.
        const char* szKey = pApi == pStore->pApiResult ? "result_id" : "task_name";
        Json::Value jByKey(Json::objectValue);
        jByKey[szKey] = jOut[szKey];
        Json::Value jAgain;
        if (pApi->recGetOne(jByKey, jAgain) != 1 || !(jAgain == jOut)) {
            abort();
        }
    }
    Json::Value jList;
    pApi->recList(jFilter, jList);
    Json::Value jOne;
    pApi->recGetOne(jFilter, jOne);
    Json::Value jUpdate = jRecord;
    pApi->recUpdateByFilter(jFilter, jUpdate);
    pApi->recDelete(jFilter, false);
    return 0;
}
