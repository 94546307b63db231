// The run_if rule of a dependant: "finished" (or absent) starts it once
// every dependency has finished in this run-loop call, "succeeded" only when
// every dependency's run in this call ended normal with code 0.
//
// Header-only and free of the library's logging: the run loop decides with
// it, and a host (the command's progress and summary) repeats the same
// decision over the results of one call (those sharing event_fire_time and
// trigger_event) to learn which dependants were skipped and why, without
// anything being added to the stored documents.
#ifndef EVS_ENGINE_RUN_IF_H
#define EVS_ENGINE_RUN_IF_H

#include <json/json.h>

#include <string>
#include <string_view>

#include "frame/depends.h"

namespace evs {

enum class RunIf { Finished, Succeeded, Unknown };

inline RunIf runIfOf(const Json::Value& jTask)
{
    const Json::Value* pValue = jTask.isObject() ? jTask.find("run_if", "run_if" + 6) : nullptr;
    if (pValue == nullptr || pValue->isNull()) {
        return RunIf::Finished;
    }
    if (!pValue->isString()) {
        return RunIf::Unknown;
    }
    const std::string strRule = pValue->asString();
    return strRule == "finished" ? RunIf::Finished : strRule == "succeeded" ? RunIf::Succeeded : RunIf::Unknown;
}

inline bool endedSuccessfully(const Json::Value& jExit)
{
    return jExit.isObject() && jExit["exit_type"] == "normal" && jExit["exit_code"].isIntegral() &&
           jExit["exit_code"].asInt64() == 0;
}

// How a run ended, in words: "normal 3", "by_signal 15", "with an unknown end".
inline std::string describeEnd(const Json::Value* pExit)
{
    if (pExit == nullptr || !pExit->isObject() || !(*pExit)["exit_type"].isString()) {
        return "with an unknown end";
    }
    std::string strText = (*pExit)["exit_type"].asString();
    if ((*pExit)["exit_code"].isIntegral()) {
        strText += " " + std::to_string((*pExit)["exit_code"].asInt64());
    }
    return strText;
}

// Why a dependant whose every dependency has finished does not start under
// its run_if, or an empty text when it starts. fnExitOf(std::string_view
// name) answers the exit_info of that dependency's run in this call (a
// const Json::Value*, nullptr when it has none).
template <class ExitOf>
std::string runIfRefusal(const Json::Value& jCandidate, ExitOf&& fnExitOf)
{
    if (runIfOf(jCandidate) != RunIf::Succeeded) {
        return std::string();
    }
    const Json::Value* pDepend = jCandidate.find("depend_on_task", "depend_on_task" + 14);
    if (pDepend == nullptr || !pDepend->isString()) {
        return std::string();
    }
    std::string strWhy;
    walkDependNames(pDepend->asString(), [&](std::string_view strName) {
        const Json::Value* pExit = fnExitOf(strName);
        if (pExit != nullptr && endedSuccessfully(*pExit)) {
            return true;
        }
        strWhy = "run_if=succeeded and task=" + std::string(strName) + " ended " + describeEnd(pExit);
        return false;
    });
    return strWhy;
}

}  // namespace evs

#endif
