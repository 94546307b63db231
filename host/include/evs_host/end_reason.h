// Why a run ended when it did not end on its own, and why its completion
// mail was not handed over: the result's optional end_reason and
// mail_failure columns, and their words for a person.
#ifndef EVS_HOST_END_REASON_H
#define EVS_HOST_END_REASON_H

#include <string>

#include <json/json.h>

#include <vector>

#include "evs_host/outcome.h"
#include "evs_host/store.h"

namespace evs_host {

// The end reasons a host writes before it signals a run.
extern const char* const kStoppedByCommand;  // "stopped:command"
extern const char* const kStoppedByPage;     // "stopped:page"
extern const char* const kInterrupted;       // "interrupted"

// Writes strReason on the open result llResultId, before the run is
// signalled, so that the engine that records the end keeps it. A result
// ended meanwhile is left as it is. False when the store refused.
bool markEndReason(const Store& store, long long llResultId, const std::string& strReason);

// The end in words ("stopped by the administrator (command) after 2m13s",
// "ended by its 30 s time limit"); "" for an ordinary end or an open result.
std::string endReasonWords(const Json::Value& jResult);
// "mail to ops@example.com not sent: ..." as stored; "" when none.
std::string mailFailureWords(const Json::Value& jResult);
// Both, each after "; ", for the end of a summary line; "" when neither.
// blReasonGiven: the line gives its own reason already, which for a run
// that did not run says more than "not run".
std::string endNotes(const Json::Value& jResult, bool blReasonGiven = false);
// strReason followed by the end notes, "; " between them.
std::string withEndNotes(const std::string& strReason, const Json::Value& jResult);
// The mail failures of the outcomes, each after "; ", for a summary line.
std::string mailFailureNotes(const std::vector<Outcome>& vecOutcomes);
// "end_reason", "end" (its words) and "mail_failure" into jOut, when there.
void addEndWords(const Json::Value& jResult, Json::Value& jOut);

}  // namespace evs_host

#endif
