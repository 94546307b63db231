// End reasons of results: a host's (a person's stop, written before its
// signal) wins over the engine's (the time limit, a lost engine).
#include "engine/end_reason.h"

#include <sys/wait.h>

#include "engine/runner.h"
#include "frame/log.h"
#include "frame/sqlite_holders.h"

// The first reason stored for a result wins: the update touches a row only while its end_reason is
// NULL, and the read after it fetches whatever the row then holds. A caller that passes its own
// reason may therefore find a host's earlier one in the result document. Both statements run
// through one helper that binds the id as ?1 and the optional text as ?2.
static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace evs {

const char* const kEndTimeLimit = "time_limit";
const char* const kEndEngineLost = "engine_lost";
const char* const kEndNotRun = "not_run";

bool helperRanNothing(bool blHaveStatus, int iWaitStatus)
{
    // The exit code means something only after a normal exit, so WIFEXITED must hold first; a
    // helper killed by a signal gives false.
    return blHaveStatus && WIFEXITED(iWaitStatus) && WEXITSTATUS(iWaitStatus) == runner::kNotRun;
}

namespace {

// One statement with a result id and an optional text, bound.
bool stepBound(sqlite3* pDb, const char* szSql, int64_t llResultId, const std::string* pText, std::string* pOut)
{
    const StatementUse use(pDb, szSql);
    sqlite3_stmt* pRaw = use.get();
    if (pRaw == nullptr) {
        return false;
    }
    sqlite3_bind_int64(pRaw, 1, llResultId);
    if (pText != nullptr) {
        sqlite3_bind_text(pRaw, 2, pText->c_str(), -1, SQLITE_TRANSIENT);
    }
    int iRc = sqlite3_step(pRaw);
    if (iRc == SQLITE_ROW && pOut != nullptr) {
        // Copied at once, because SQLite owns this text only until the statement is stepped again,
        // reset or finalized.
        const unsigned char* szText = sqlite3_column_text(pRaw, 0);
        *pOut = szText != nullptr ? reinterpret_cast<const char*>(szText) : "";
        iRc = SQLITE_DONE;
    }
    return iRc == SQLITE_DONE;
}

}  // namespace

void keepEndReason(sqlite3* pDb, Json::Value& jResult, const std::string& strReason)
{
    // The const view reads a missing id as null, where the non-const operator[] would add a null
    // member to jResult.
    const Json::Value& jId = static_cast<const Json::Value&>(jResult)["result_id"];
    if (pDb == nullptr || !jId.isIntegral()) {
        return;
    }
    const int64_t llId = jId.asInt64();
    // An UPDATE that matches no row still ends in SQLITE_DONE, so an already stored reason is not
    // logged as a failure.
    if (!strReason.empty() &&
        !stepBound(pDb, "UPDATE task_result SET end_reason = ?2 WHERE result_id = ?1 AND end_reason IS NULL;", llId,
                   &strReason, nullptr)) {
        EVS_ERROR("result_id=%lld: its end reason %s could not be stored: %s", static_cast<long long>(llId),
                  strReason.c_str(), sqlite3_errmsg(pDb));
    }
    std::string strStored;
    if (stepBound(pDb, "SELECT end_reason FROM task_result WHERE result_id = ?1 AND end_reason IS NOT NULL;", llId,
                  nullptr, &strStored) &&
        !strStored.empty()) {
        jResult["end_reason"] = strStored;
    }
}

}  // namespace evs
