// evornscheduler result prune: old results and their run directories go.
#include <iostream>

#include "common.h"
#include "evs_host/outcome.h"
#include "evs_host/prune.h"

namespace cli {
namespace {

// Registers result prune and carries it out. The parsed options reach pruneResults, which settles
// the bounds, lets evs_host do the removal or the dry run, and prints the outcome as JSON or as a
// table with a count. Results that could not be removed are reported one by one and change the
// exit code.
struct PruneOptions {
    long long llKeep = 0, llDays = 0;
    std::string strTask;
    bool blDryRun = false;
};

int pruneResults(const PruneOptions& o)
{
    // Without a bound on the line, the settings' bounds: those the
    // run loop prunes by after each recorded run.
    long long llKeep = o.llKeep, llDays = o.llDays;
    // Zero means that a bound was not given. The settings are used only if both are missing:
    // --keep 5 alone leaves llDays at 0, even if the settings hold a keep_days.
    if (llKeep == 0 && llDays == 0) {
        evs_host::settingsPruneBounds(llKeep, llDays);
        // Still no bound after asking the settings, so nothing says which results are old and the
        // command refuses to go on.
        if (llKeep == 0 && llDays == 0) {
            fail(evs_host::Fault::Usage,
                 "give --keep N or --days D (or both), or bound the history in the settings with keep_results "
                 "or keep_days (see: evornscheduler config get evornscheduler)");
        }
        noteLine("by the settings: keep_results " + std::to_string(llKeep) + ", keep_days " +
                 std::to_string(llDays));
    }
    evs_host::Store store;
    const auto outcome = evs_host::pruneResults(store, o.strTask, llKeep, llDays, o.blDryRun);
    if (globals().blJson) {
        printJson(evs_host::pruneJson(outcome, o.blDryRun));
    } else {
        std::vector<std::vector<std::string>> vecRows;
        for (const auto& item : outcome.vecRemoved) {
            vecRows.push_back({std::to_string(item.llResultId), item.strTask, evs_host::localTime(item.llStart),
                               item.strRunDir.empty() ? "-" : item.strRunDir});
        }
        // The table is skipped when nothing matched, but the count line still appears, as "removed
        // 0 results".
        if (!vecRows.empty()) {
            printTable({"ID", "TASK", "START", "RUN DIRECTORY"}, vecRows);
        }
        std::cout << (o.blDryRun ? "would remove " : "removed ") << outcome.vecRemoved.size() << " result"
                  << (outcome.vecRemoved.size() == 1 ? "" : "s") << "\n";
    }
    // Runs in JSON mode as well, so a result that was kept is named there too.
    for (const auto& s : outcome.vecProblems) {
        errorLine("kept: " + s);
    }
    return outcome.vecProblems.empty() ? static_cast<int>(kExitOk) : static_cast<int>(kExitRunFailed);
}

}  // namespace

void addPruneCommand(CLI::App* pResult)
{
    // Held by the action as well, because CLI11 fills the fields only after this function has
    // returned.
    auto o = std::make_shared<PruneOptions>();
    CLI::App* pPrune = addCommand(pResult, "prune", "Remove old results and their run directories",
                                  {"evornscheduler result prune --keep 10", "evornscheduler result prune --days 30 --dry-run",
                                   "evornscheduler result prune   # by keep_results and keep_days of the settings"},
                                  [o] { return pruneResults(*o); });
    pPrune->add_option("--keep", o->llKeep, "Keep the newest N completed runs of each task")->check(wholeNumber(false));
    pPrune->add_option("--days", o->llDays, "Remove runs that started more than D days ago")->check(wholeNumber(false));
    pPrune->add_option("--task", o->strTask, "Only the runs of this task");
    pPrune->add_flag("--dry-run", o->blDryRun, "Print what would be removed and remove nothing");
}

}  // namespace cli
