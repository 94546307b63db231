// A run's end reason (the result's optional end_reason column): kept when a
// host wrote one before it signalled the run, else the engine's own.
#ifndef EVS_ENGINE_END_REASON_H
#define EVS_ENGINE_END_REASON_H

#include <sqlite3.h>

#include <string>

#include <json/json.h>

namespace evs {

// The reasons the engine itself gives.
extern const char* const kEndTimeLimit;   // "time_limit": its time limit stopped it
extern const char* const kEndEngineLost;  // "engine_lost": recorded by an engine not its own
extern const char* const kEndNotRun;      // "not_run": its helper ran no script

// Whether a helper that left no exit information ran no script (an owner
// that cannot be taken on, an unreadable launch): it ends with its own code.
bool helperRanNothing(bool blHaveStatus, int iWaitStatus);

// Stores strReason as the end reason of jResult's record unless it has one
// (a person's stop), and puts the stored one into jResult. Nothing is
// written for an empty strReason. A failure is logged: the end stays
// recorded without its reason.
void keepEndReason(sqlite3* pDb, Json::Value& jResult, const std::string& strReason);

}  // namespace evs

#endif
