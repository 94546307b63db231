// The words of end reasons, shared by the library's completion mail and the
// hosts.
#include "engine/end_words.h"

namespace evs {

// Turns stored reason codes into wording by exact, case-sensitive comparison, and tells which
// phrases may be followed by a duration. For "time_limit" the two answers are "ended by its time
// limit" and true, so a caller can add " after" and the length.
std::string endReasonPhrase(const std::string& strReason)
{
    if (strReason.empty()) {
        return "";
    }
    if (strReason == "stopped:command") {
        return "stopped by the administrator (command)";
    }
    if (strReason == "stopped:page") {
        return "stopped by the administrator (page)";
    }
    if (strReason == "time_limit") {
        return "ended by its time limit";
    }
    if (strReason == "interrupted") {
        return "interrupted: the call was stopped";
    }
    if (strReason == "engine_lost") {
        return "its engine died; recorded by a later one";
    }
    if (strReason == "not_run") {
        return "not run: its helper ran no script (an owner that cannot be taken on, or a launch it could not read)";
    }
    return strReason;
}

bool endReasonTakesLength(const std::string& strReason)
{
    // "engine_lost" and "not_run" give false, as do an empty reason and an unknown one that is
    // shown as stored.
    return strReason == "stopped:command" || strReason == "stopped:page" || strReason == "time_limit" ||
           strReason == "interrupted";
}

}  // namespace evs
