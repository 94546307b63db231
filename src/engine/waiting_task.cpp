// Compact waiting tasks of the run loop, and the copy each launch is handed.
#include "engine/waiting_task.h"

#include <functional>
#include <string_view>

#include "frame/json_get.h"
#include "frame/json_file.h"

namespace evs {

namespace {

// One member's value, told apart by its type, mixed into the print.
void mixMember(size_t& seed, const Json::Value& jValue)
{
    std::string strText;
    if (jValue.isString()) {
        // The leading letter keeps values of different types apart: the string "5" is hashed as
        // "s5", the number 5 as "i5".
        strText = "s" + jValue.asString();
    } else if (jValue.isInt64()) {
        strText = "i" + std::to_string(jValue.asInt64());
    } else if (jValue.isNull()) {
        strText = "n";
    } else {
        strText = "j" + jsonToString(jValue);
    }
    const size_t hash = std::hash<std::string_view>()(strText);
    // The shifts of the running seed make the order count, so the same values swapped between two
    // members normally give another print.
    seed ^= hash + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

// std::hash promises equal results only within one execution of a program, so prints may be
// compared in this process but not kept for a later one.
uint64_t taskPrintOf(const Json::Value& jDoc)
{
    size_t seed = 0;
    for (const char* szMember : {"owner", "operation_type", "operation"}) {
        mixMember(seed, memberOf(jDoc, szMember));
    }
    return static_cast<uint64_t>(seed);
}

WaitingTask givenOf(Json::Value&& jCopy)
{
    WaitingTask task;
    task.blAsGiven = true;
    task.jAsGiven = std::move(jCopy);
    return task;
}

WaitingTask waitingOf(Json::Value&& jCopy)
{
    const Json::Value& jName = memberOf(jCopy, "task_name");
    if (!jCopy.isObject() || !jName.isString()) {
        return givenOf(std::move(jCopy));
    }
    WaitingTask task;
    task.strName = jName.asString();
    const Json::Value& jRowid = memberOf(jCopy, kTaskRowidKey);
    if (jRowid.isInt64()) {
        task.blKeyed = true;
        task.llRowid = jRowid.asInt64();
    }
    task.ullPrint = taskPrintOf(jCopy);
    const Json::Value& jParallel = memberOf(jCopy, "run_the_same_time");
    // Anything but a boolean leaves iParallel at -1, and launchCopyOf then omits the member
    // instead of writing false.
    if (jParallel.isBool()) {
        task.iParallel = jParallel.asBool() ? 1 : 0;
    }
    return task;
}

Json::Value launchCopyOf(WaitingTask&& task)
{
    if (task.blAsGiven) {
        // The parameter has a name, so without std::move this would copy the whole document.
        return std::move(task.jAsGiven);
    }
    Json::Value jCopy(Json::objectValue);
    jCopy["task_name"] = task.strName;
    if (task.blKeyed) {
        jCopy[kTaskRowidKey] = Json::Int64(task.llRowid);
    }
    // Written for each compact task, even one without a rowid, since the key's presence is what
    // the launch goes by.
    jCopy[kTaskPrintKey] = Json::UInt64(task.ullPrint);
    if (task.iParallel >= 0) {
        jCopy["run_the_same_time"] = task.iParallel == 1;
    }
    return jCopy;
}

}  // namespace evs
