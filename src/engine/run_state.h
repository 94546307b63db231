// The members of a task record that runs change. Engines write back only
// these, so that a task document read earlier (or handed in by the host)
// never reverts catalogue changes made meanwhile.
#ifndef EVS_ENGINE_RUN_STATE_H
#define EVS_ENGINE_RUN_STATE_H

#include <json/json.h>

namespace evs {

inline Json::Value runStateOf(const Json::Value& jTask)
{
    static const char* const kMembers[] = {"status", "last_start_time", "last_stop_time", "last_exit_info"};
    Json::Value jState(Json::objectValue);
    for (const char* szMember : kMembers) {
        if (jTask.isMember(szMember)) {
            jState[szMember] = jTask[szMember];
        }
    }
    return jState;
}

// The working keys of a run's in-memory task document.
inline void copyWorkingKeys(const Json::Value& jFrom, Json::Value& jTo)
{
    static const char* const kKeys[] = {"strScriptName_tmp", "strOutputPath_tmp", "strExitCode_tmp",
                                        "jRunFiles_tmp"};
    if (!jTo.isObject() && !jTo.isNull()) {
        return;
    }
    for (const char* szKey : kKeys) {
        if (jFrom.isMember(szKey)) {
            jTo[szKey] = jFrom[szKey];
        }
    }
}

}  // namespace evs

#endif
