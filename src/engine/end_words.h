// A run's end reason (the result's optional end_reason column) in words: one
// text for the command, the page and the completion mail.
#ifndef EVS_ENGINE_END_WORDS_H
#define EVS_ENGINE_END_WORDS_H

#include <string>

namespace evs {

// The words of a stored end reason, without the run's length ("stopped by
// the administrator (page)", "ended by its time limit"); "" for none. A
// reason this version does not know is shown as stored.
std::string endReasonPhrase(const std::string& strReason);

// Whether the phrase reads well followed by " after" and the run's length.
bool endReasonTakesLength(const std::string& strReason);

}  // namespace evs

#endif
