// One run of a task as the run loop keeps it, from its start to the moment
// its end is recorded. JSON stays at the boundaries: the task document as
// launched (for the completion mail and the readiness search) and the
// stored result record are kept as the documents they are; everything the
// loop decides on is a typed member.
#ifndef EVS_ENGINE_RUN_H
#define EVS_ENGINE_RUN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "evornscheduler.h"
#include "frame/safe_dir.h"

namespace evs {

// Seconds of a clock that no change of the system time moves.
int64_t monotonicSeconds();
// Its milliseconds.
int64_t monotonicMs();

enum class StopState {
    None,     // running as it likes
    Terming,  // SIGTERM sent to its process group, SIGKILL due at llKillAt
    Killed,   // SIGKILL sent to its process group
};

struct Run {
    pid_t pid = 0;   // the child the loop forked and waits for
    pid_t pgid = 0;  // its process group: the child leads its own session
    std::string strTaskName;
    uid_t owner = 0;
    int64_t llStartTime = 0;     // the result's start_time
    int64_t llStartedMono = 0;   // monotonicSeconds() at the launch
    int64_t llStartedMonoMs = 0; // monotonicMs() at the launch
    int64_t llTimeLimit = 0;     // seconds; 0: none
    int64_t llDeadline = 0;      // monotonic; 0: none

    StopState stop = StopState::None;
    bool blTimeLimited = false;  // its time limit began the stop
    bool blNotRun = false;       // its helper ran no script
    int64_t llKillAt = 0;        // monotonic; when SIGKILL follows SIGTERM
    int64_t llSettleUntil = 0;   // monotonic; how long its ended processes may wait for their reaper

    // Working keys of the launch, as typed paths (taken out of jTask).
    std::string strExitCodePath;
    std::string strScriptTmp;
    std::string strOutputTmp;

    // The stored result record (result_id, pid, ...) and the task document
    // as launched, as compact JSON texts until the run ends: an event's runs
    // are all kept at once, and a record as a JsonCpp tree costs four times
    // its text.
    std::string strResult;
    std::string strTask;
    Json::Value jTaskName;  // the launched document's task_name

    // The end, once seen.
    bool blReaped = false;
    bool blHaveStatus = false;  // false: the child could not be waited for
    int iWaitStatus = 0;
    bool blOutlived = false;    // its group lived on after a signal ended the child
    bool blExitKnown = false;   // jExit holds the end as it will be recorded
    Json::Value jExit;
    int64_t llStopTime = 0;     // the result's stop_time, taken when the end was seen
    int64_t llDurationMs = -1;  // its duration_ms, by the monotonic clock; -1: unknown

    // Forked by a launch that then failed to store its result: its helper
    // ran nothing, is waited for and its files removed; nothing is recorded.
    bool blUnrecorded = false;

    // The exit-code file, open and locked (shared) for as long as this
    // engine answers for the run's record: an engine that finds the lock
    // free knows that no live engine will record the run (holdRunExit).
    FileDescriptor fdHold;

    // Recording that failed on the store is tried again until this moment
    // (monotonic); 0: not tried yet.
    int64_t llRecordUntil = 0;
};

// How the loop treats runs, from the settings section "evornscheduler".
struct RunPolicy {
    int64_t llStopGrace = 10;     // seconds between SIGTERM and SIGKILL
    int64_t llRecordRetry = 120;  // seconds a store that fails is tried again
    int64_t llKeepResults = 0;    // results kept per task; 0: all
    int64_t llKeepDays = 0;       // days a result is kept; 0: for ever
};
RunPolicy runPolicyOf(const Json::Value& jConfig);

struct RecordOptions {
    // Only a result still without stop_time is completed (1 is answered,
    // and nothing else changed, when it has one meanwhile).
    bool blOnlyIfOpen = false;
    // The task's last_stop_time and last_exit_info are set only when its
    // last_start_time is this run's (no newer run has started since).
    bool blLastOnlyIfLatest = false;
    // The run's duration by the monotonic clock, stored as duration_ms;
    // -1: not known (nothing stored).
    int64_t llDurationMs = -1;
    // Stored as end_reason unless the result has one already; "": none.
    std::string strEndReason;
};

// Records the end of a run whose exit information is known: the result
// record gets stop_time (never before its start_time: a wall clock stepped
// back records the start) and exit_info, the task record that lists the run
// (the task of that name, or the one it was renamed to) its last stop time,
// last exit information and a running list without the pid. jTask: in, the
// launched document; out, the task record as stored, or the launched
// document when no task lists the run any more (it was deleted). 0 done, -1
// failed; *pblRetry tells whether the store failed (busy, full, I/O), so
// that trying again later may succeed.
int recordRunEnd(Json::Value& jTask, Json::Value& jResult, const Json::Value& jExit, int64_t llStopTime,
                 VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb, bool* pblRetry,
                 const RecordOptions& options = RecordOptions());

// The lock by which an engine says it will record the run whose exit-code
// file that is (shared, so it never stands in another's way), taken on the
// file strName in the directory fdDir; none (errno says why) when the file
// cannot be opened or locked.
FileDescriptor holdRunExit(int fdDir, const std::string& strName);
// Whether a live engine holds that lock on the open exit-code file.
bool runExitHeld(int fdExit);

// The exit information the child left in its exit-code file; false when
// there is no usable file (a link, a FIFO, another user's file, no JSON).
bool loadExitInfo(const std::string& strPath, Json::Value& jExit);

// The dependency texts of the catalogue that name some task, read at one
// moment. A task that no text names ("[NAME]", matched exactly as the
// relation queries match it) has no dependants, so the search for the tasks
// that waited for its run can be answered without its relation query, which
// reads the whole catalogue.
// Read again only once another connection has committed since (the store's
// data_version): this engine writes nothing but run state, so an unchanged
// catalogue is not read again, and another host's change is seen at once.
class DependTexts {
public:
    // false when the texts could not be read (every name may be named then).
    bool refresh(sqlite3* pDb, const std::string& strTable);
    bool mayBeNamed(const std::string& strName) const;

private:
    bool read(sqlite3* pDb, const std::string& strTable);

    bool m_blRead = false;
    int64_t m_llVersion = -1;  // the store's data_version at the read; -1 unknown
    std::vector<std::string> m_vecTexts;
};

// Completes the records of runs whose launching engine died (killed with
// SIGKILL, say): results without stop_time whose process no longer exists
// get their exit information from the exit-code file when one is there
// (else stop_time alone), their pid leaves the running lists, and their
// leftover temporary files are removed. Failures are logged and skipped.
void recoverOrphanedRuns(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb);

}  // namespace evs

#endif
