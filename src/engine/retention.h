// Retention of run history: the completed results of a task beyond a count
// or an age, removed with the run directories the library made for them.
// The one implementation, used by the run loop after each recorded run and
// by the command's `result prune`; it depends on JsonCpp, SQLite's quoting,
// the record store and the platform's share lookup only, and logs nothing
// itself (the caller reports what it answers). The host library compiles
// it with frame/safe_dir.cpp.
#ifndef EVS_ENGINE_RETENTION_H
#define EVS_ENGINE_RETENTION_H

#include <json/json.h>
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vorn/vornjsondb.h"

namespace evs {

struct PruneBounds {
    int64_t llKeepResults = 0;  // completed results kept per task, newest first; 0: no bound
    int64_t llKeepDays = 0;     // results that started longer ago are removed; 0: no bound
};

struct PrunedResult {
    int64_t llResultId = 0;
    std::string strTaskName;
    int64_t llStartTime = 0;
    std::string strRunDir;  // the run directory removed (or to remove); empty: there was none
};

// Durations of one kind of step of a prune, in microseconds.
struct StepTimes {
    size_t nCount = 0;
    int64_t llTotalUs = 0;
    int64_t llLongestUs = 0;
    void add(int64_t llUs);
};

struct PruneReport {
    std::vector<PrunedResult> vecPruned;  // in result_id order
    // One line per result kept because its run directory could not be
    // removed safely, or per failure of the store.
    std::vector<std::string> vecProblems;
    // How long the prune held the write lock: each batch's delete with its
    // commit, each step of the reclaim; and its checkpoints of the
    // write-ahead log, which it runs between them outside the lock.
    StepTimes batchHolds;
    StepTimes reclaimHolds;
    StepTimes checkpoints;
};

// Removes the completed results (those with stop_time) of the task named
// strTask (every task when empty) that lie beyond either bound, each with
// its run directory below the settings' output_path (jConfig: the settings
// section "evornscheduler"). A live run's result is never touched. The run
// directory is removed whole by the safe walks of frame/safe_dir.h; a result
// whose run directory cannot be reached or removed safely (a directory on
// the way that is not root's or that others can write, a link or a file in
// the run directory's place) is kept, with a problem line naming the path. With blDryRun nothing is removed and
// the report says what would be. llNow: the current time in seconds.
// Answers the number of results removed (or that would be), -1 when the
// results cannot be listed.
// The results are removed in batches, each in a write transaction of its
// own (or within a caller's), and the pages they freed are given
// back to the file system a step at a time afterwards (pDb: the results'
// connection). In transactions of its own, each batch and step holds the
// write lock for about 20 ms (their sizes follow the time the last one
// took), the lock is left free for a while after each, and the prune
// checkpoints the write-ahead log itself between them.
int pruneResults(VornJsonDbApi* pApiResult, sqlite3* pDb, const Json::Value& jConfig, const std::string& strTask,
                 const PruneBounds& bounds, int64_t llNow, bool blDryRun, PruneReport& report);

}  // namespace evs

#endif
