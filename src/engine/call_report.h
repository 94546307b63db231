// What a call tells its host about each launch, as data: one JSON line per
// started, refused or not started task on the descriptor the host named in
// EVORNSCHEDULER_REPORT_FD_VARIABLE.
#ifndef EVS_ENGINE_CALL_REPORT_H
#define EVS_ENGINE_CALL_REPORT_H

#include <string>

namespace evs {

// A launch that started: its result record and its process.
void reportStarted(const std::string& strTask, long long llResultId, long long llPid);
// A launch the admission checks turned down (the task runs already, it
// changed meanwhile), and one that failed: the reason in the store's words.
void reportRefused(const std::string& strTask, const std::string& strReason);
void reportNotStarted(const std::string& strTask, const std::string& strReason);

// Why the launch under way fails, in words a person can act on, noted where
// the library finds it out (a run directory it cannot make): reported when
// the launch gives no reason of its own. Taking it clears it.
void noteLaunchFailure(const std::string& strWhy);
std::string takeLaunchFailure();

}  // namespace evs

#endif
