// Pruning run history on demand through the engine's retention code.
#include "evs_host/prune.h"

#include <ctime>

#include "evs_host/outcome.h"
#include "evs_host/task_document.h"

#include "engine/retention.h"

namespace evs_host {
namespace {

// A bound as the run loop takes it: a whole number, 0 or more; else none.
long long settingsBound(const Json::Value& jConfig, const char* szKey)
{
    const Json::Value& jValue = jConfig[szKey];  // null when absent
    // A JSON number such as 7.0 passes as integral, and the isInt64 test keeps asInt64 from
    // throwing on a number out of range. So 30 gives 30, while 2.5, -3, the text "30" and a
    // missing key give 0.
    return jValue.isIntegral() && jValue.isInt64() && jValue.asInt64() > 0 ? jValue.asInt64() : 0;
}

}  // namespace

// Both outputs are overwritten, with 0 where a setting gives no bound, and both come from one
// reading of the settings.
void settingsPruneBounds(long long& llKeep, long long& llDays)
{
    const Json::Value jConfig = storedSettings();
    llKeep = settingsBound(jConfig, "keep_results");
    llDays = settingsBound(jConfig, "keep_days");
}

// The engine works from the bounds passed in, not from those of settingsPruneBounds; the settings
// are still read here because the engine's call takes them as well.
PruneOutcome pruneResults(const Store& store, const std::string& strTask, long long llKeep, long long llDays,
                          bool blDryRun)
{
    PruneOutcome outcome;
    const Json::Value jConfig = storedSettings();
    evs::PruneBounds bounds;
    bounds.llKeepResults = llKeep;
    bounds.llKeepDays = llDays;
    evs::PruneReport report;
    // A negative return is the one outcome that throws. Problems the engine lists in the report
    // come back in vecProblems beside the removed results, so a caller has to look at both.
    if (evs::pruneResults(store.results(), store.db(), jConfig, strTask, bounds, static_cast<int64_t>(time(nullptr)), blDryRun,
                          report) < 0) {
        throw HostError(Fault::Store, "the results cannot be listed");
    }
    for (const evs::PrunedResult& r : report.vecPruned) {
        outcome.vecRemoved.push_back({r.llResultId, r.strTaskName, r.llStartTime, r.strRunDir});
    }
    outcome.vecProblems = report.vecProblems;
    return outcome;
}

Json::Value pruneJson(const PruneOutcome& outcome, bool blDryRun)
{
    Json::Value jOut(Json::objectValue), jRemoved(Json::arrayValue), jProblems(Json::arrayValue);
    for (const PruneItem& item : outcome.vecRemoved) {
        Json::Value jItem(Json::objectValue);
        jItem["result_id"] = static_cast<Json::Int64>(item.llResultId);
        jItem["task"] = item.strTask;
        jItem["start"] = localTime(item.llStart);
        jItem["run_dir"] = item.strRunDir;
        jRemoved.append(jItem);
    }
    for (const std::string& strProblem : outcome.vecProblems) {
        jProblems.append(strProblem);
    }
    // The flag must be the one pruneResults was given, since the outcome itself does not record
    // whether it was a dry run.
    jOut[blDryRun ? "would_remove" : "removed"] = jRemoved;
    jOut["kept_with_problems"] = jProblems;
    return jOut;
}

}  // namespace evs_host
