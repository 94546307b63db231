// A task waiting in the run loop for its launch, kept compact: an event of
// ten thousand tasks would otherwise hold ten thousand task documents until
// the last of them starts. The launch reads the document as stored then,
// in the read it makes anyway to refuse stale copies.
#ifndef EVS_ENGINE_WAITING_TASK_H
#define EVS_ENGINE_WAITING_TASK_H

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

namespace evs {

// Working keys of an in-memory task copy (never stored). The rowid its
// record had when the copy was read (keyTaskCopies); the fingerprint of the
// copy's owner and script, whose presence asks the launch to take the
// document as stored in place of the copy.
constexpr const char* kTaskRowidKey = "llTaskRowid_tmp";
constexpr const char* kTaskPrintKey = "llTaskPrint_tmp";

struct WaitingTask {
    std::string strName;
    int64_t llRowid = 0;
    bool blKeyed = false;          // llRowid was read with the copy
    uint64_t ullPrint = 0;         // taskPrintOf the copy
    int8_t iParallel = -1;         // the copy's run_the_same_time; -1: not a flag
    bool blAsGiven = false;        // launched as jAsGiven, not read at launch
    Json::Value jAsGiven;
};

// Owner, operation_type and operation, the members a rename keeps, as one
// number: two documents with the same three have the same print.
uint64_t taskPrintOf(const Json::Value& jDoc);

// A copy read by the engine for an event: compact, the document read again
// at its launch. A copy without a name (or not a task at all) is kept as it
// is, for the start pass to judge.
WaitingTask waitingOf(Json::Value&& jCopy);
// A copy handed in by the host: launched as it is.
WaitingTask givenOf(Json::Value&& jCopy);

// What the launch is handed for it: the given copy, or the compact form
// (name, working keys, the copy's run_the_same_time).
Json::Value launchCopyOf(WaitingTask&& task);

}  // namespace evs

#endif
