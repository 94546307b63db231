// evornscheduler task create and task update: a task from a JSON record,
// checked by the same document rules as the page's.

#include "task_parts.h"
#include "evs_host/checks.h"

namespace cli {
namespace {

using evs_host::Fault;

// Creates or changes a task from a JSON document. Both paths demand an object, refuse unknown
// members and treat the owner before anything is written. Create then fills in defaults and hands
// over the whole record, while update lays the given members over the stored task for the check
// and writes just the given members.
struct RecordArguments {
    std::string strDocument;
    bool blAnyEvent = false;
};

int createFromRecord(const RecordArguments& args)
{
    evs_host::Store store;
    Json::Value jTask = documentArgument(args.strDocument);
    if (!jTask.isObject()) {
        fail(Fault::Invalid, "a task record must be a JSON object");
    }
    // Comes before addDefaults, so it judges the members the caller wrote and not the ones filled
    // in here.
    refuseUnknownMembers(jTask);
    ownerFromDocument(jTask);
    addDefaults(jTask);
    const Json::Value jOut = createTask(store, jTask, args.blAnyEvent);
    printJson(presentTask(jOut));
    return kExitOk;
}

// The stored task strCurrent with the members of jChange over it.
Json::Value mergedTask(const evs_host::Store& store, const Json::Value& jChange, const std::string& strCurrent)
{
    Json::Value jMerged = store.task(strCurrent);
    for (const std::string& strKey : jChange.getMemberNames()) {
        // old_task_name says which record to change and is not a field of the task, so it stays
        // out of the merged record.
        if (strKey != "old_task_name") {
            jMerged[strKey] = jChange[strKey];
        }
    }
    return jMerged;
}

int updateFromRecord(const RecordArguments& args)
{
    evs_host::Store store;
    Json::Value jChange = documentArgument(args.strDocument);
    // The object test must come first: JsonCpp does not allow a lookup by name on an array, string
    // or number.
    if (!jChange.isObject() || !jChange["task_name"].isString()) {
        fail(Fault::Invalid, "a change must be a JSON object with task_name");
    }
    refuseUnknownMembers(jChange, {"old_task_name"});
    ownerFromDocument(jChange);
    // With old_task_name "Fetch" and task_name "Get", the stored task is Fetch and strNew below is
    // Get. Looking up a missing old_task_name adds it as null, which mergedTask skips and
    // removeMember drops before the write.
    const std::string strCurrent =
        jChange["old_task_name"].isString() ? jChange["old_task_name"].asString() : jChange["task_name"].asString();
    evs_host::CheckOptions options;
    // Asks with isMember because indexing would add a null event to the change. A change without
    // an event keeps the stored one, which is not held against the event list.
    options.blAnyEvent = args.blAnyEvent || !jChange.isMember("event");
    requireNoProblems(evs_host::checkTask(store, mergedTask(store, jChange, strCurrent), strCurrent, options));
    jChange.removeMember("old_task_name");
    const std::string strNew = jChange["task_name"].asString();
    // Gathered before the write, while the other tasks still name the old name. Without a rename
    // there is nothing to rewrite and the list stays empty.
    const std::vector<std::string> vecWaiters = strNew == strCurrent ? std::vector<std::string>() : waitersOf(store, strCurrent);
    updateTask(store, jChange, strCurrent);
    changeDone((strNew == strCurrent ? "changed task " + strNew : "renamed task " + strCurrent + " to " + strNew) +
                   waitersText(vecWaiters, "rewrote"),
               presentTask(store.task(strNew)));
    return kExitOk;
}

void addRecordArguments(CLI::App* pCmd, RecordArguments& args)
{
    pCmd->add_option("record", args.strDocument, "JSON text, @FILE, or - for standard input")->required();
    pCmd->add_flag("--any-event", args.blAnyEvent, "Accept an event that is not in the event list");
}

}  // namespace

void addTaskRecords(CLI::App* pTask)
{
    auto pCreateArgs = std::make_shared<RecordArguments>();
    addRecordArguments(addCommand(pTask, "create", "Create a task from a JSON record",
                                  {"evornscheduler task create '{\"task_name\":\"Fetch\",\"event\":\"daily\","
                                   "\"operation\":\"echo hi\",\"owner\":\"nobody\"}'"},
                                  [pCreateArgs] { return createFromRecord(*pCreateArgs); }),
                       *pCreateArgs);
    auto pUpdateArgs = std::make_shared<RecordArguments>();
    addRecordArguments(addCommand(pTask, "update", "Change a task from a JSON record with task_name (and old_task_name to rename)",
                                  {"evornscheduler task update '{\"task_name\":\"Fetch\",\"enable\":false}'",
                                   "evornscheduler task update '{\"old_task_name\":\"Fetch\",\"task_name\":\"Get\"}'"},
                                  [pUpdateArgs] { return updateFromRecord(*pUpdateArgs); }),
                       *pUpdateArgs);
}

}  // namespace cli
