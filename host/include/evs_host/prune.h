// Pruning old run history on demand: the engine's retention code (the same
// that runs after each recorded run when the settings bound the history),
// compiled into this library when the tree has it.
#ifndef EVS_HOST_PRUNE_H
#define EVS_HOST_PRUNE_H

#include <string>
#include <vector>

#include "evs_host/store.h"

namespace evs_host {

struct PruneItem {
    long long llResultId = 0;
    std::string strTask;
    long long llStart = 0;
    std::string strRunDir;  // "" when the run kept no directory
};

struct PruneOutcome {
    std::vector<PruneItem> vecRemoved;   // removed, or that would be with a dry run
    std::vector<std::string> vecProblems;  // results kept because their directory is not safely removable
};

// The bounds the settings give the history (members keep_results and
// keep_days of the section "evornscheduler"; 0 where absent or not a whole
// number), those the run loop prunes by after each recorded run. Throws
// HostError when the settings cannot be read.
void settingsPruneBounds(long long& llKeep, long long& llDays);

// The completed results of strTask (every task when "") beyond llKeep per task
// (0: no bound) or older than llDays days (0: no bound). Throws HostError.
PruneOutcome pruneResults(const Store& store, const std::string& strTask, long long llKeep, long long llDays,
                          bool blDryRun);

// The outcome for machines: {"removed" (or "would_remove" with a dry run):
// [{result_id, task, start (local time), run_dir}], "kept_with_problems": [..]}.
Json::Value pruneJson(const PruneOutcome& outcome, bool blDryRun);

}  // namespace evs_host

#endif
