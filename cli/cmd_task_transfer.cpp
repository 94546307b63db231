// evornscheduler task export and task import: tasks as a JSON document that
// another catalogue reads back, all of it or none.

#include "task_parts.h"
#include "evs_host/checks.h"
#include "evs_host/transfer.h"

namespace cli {
namespace {

using evs_host::Fault;

// Writes task definitions under a "tasks" array, and reads such a document back into the store. An
// import is parsed and put in order first, and a dependency loop is refused before writing begins.
// Each task is then checked and created inside one writeAtOnce call, where any fault is thrown out
// of the callback so that the import ends as a whole. The success line is printed only after the
// commit.
int exportTasks(const std::vector<std::string>& vecNames)
{
    evs_host::Store store;
    Json::Value jOut(Json::objectValue);
    // Set to an array up front: an empty catalogue then exports "tasks": [], which importTasks
    // accepts, where a null would be refused.
    jOut["tasks"] = Json::Value(Json::arrayValue);
    // No names means all tasks, and the loop below then has nothing to do. A name given twice is
    // exported twice.
    if (vecNames.empty()) {
        for (const Json::Value& jTask : store.allTasks()) {
            jOut["tasks"].append(definitionOf(jTask));
        }
    }
    for (const std::string& strName : vecNames) {
        jOut["tasks"].append(definitionOf(store.task(strName)));
    }
    printJson(jOut);
    return kExitOk;
}

// One task of the import, checked and stored; any fault ends the import.
void importOne(const evs_host::Store& store, Json::Value jTask, bool blAnyEvent)
{
    // Comes first because the steps below look up members by name, which a JSON value such as a
    // number or a string does not have.
    if (!jTask.isObject()) {
        fail(Fault::Invalid, "each imported task must be a JSON object");
    }
    // Unknown members are refused while jTask holds only what the document wrote; the defaults go
    // in before checkTask, so it judges the task that will be stored.
    refuseUnknownMembers(jTask);
    ownerFromDocument(jTask);
    addDefaults(jTask);
    evs_host::CheckOptions options;
    options.blAnyEvent = blAnyEvent;
    auto vecProblems = evs_host::checkTask(store, jTask, "", options);
    if (!vecProblems.empty()) {
        requireNoProblems(vecProblems, " (task " + evs_host::quoted(jTask["task_name"].asString()) + "; nothing imported)");
    }
    Json::Value jOut;
    // A negative result means the task was not stored. failWrite throws, which leaves the loop in
    // importTasks at this task.
    if (recCreate(store.tasks(), jTask, jOut) < 0) {
        failWrite("task " + evs_host::quoted(jTask["task_name"].asString()) + " could not be stored", "; nothing imported");
    }
}

int importTasks(const std::string& strFile, bool blAnyEvent)
{
    // documentArgument takes plain text as JSON itself, so tasks.json is passed as @tasks.json to
    // be read as a file; - stays as it is for standard input.
    Json::Value jDoc = documentArgument(strFile == "-" ? "-" : "@" + strFile);
    // A bare array of tasks is accepted too. An object without "tasks" yields null here and is
    // refused below.
    const Json::Value jTasks = jDoc.isObject() ? jDoc["tasks"] : jDoc;
    if (!jTasks.isArray()) {
        fail(Fault::Invalid, "an import holds {\"tasks\": [...]} as task export writes it");
    }
    evs_host::Store store;
    const evs_host::ImportOrder order = evs_host::importOrder(store, jTasks);
    if (order.blLoop) {
        requireNoProblems({order.loop}, " (task " + evs_host::quoted(order.strLoopTask) + "; nothing imported)");
    }
    const std::vector<Json::Value>& vecOrdered = order.vecTasks;
    // The tasks are created in the order importOrder gave, not the document's. A fault in one of
    // them leaves as an exception, so the two results tested below concern only the begin and the
    // commit.
    const evs_host::Store::WriteEnd end = store.writeAtOnce([&] {
        for (const Json::Value& jTask : vecOrdered) {
            importOne(store, jTask, blAnyEvent);
        }
    });
    if (end == evs_host::Store::WriteEnd::NotBegun) {
        failWrite("the import could not begin", "; nothing imported");
    }
    if (end == evs_host::Store::WriteEnd::NotCommitted) {
        failWrite("the import could not be committed", "; nothing imported");
    }
    std::vector<std::string> vecNames;
    for (const Json::Value& jTask : vecOrdered) {
        vecNames.push_back(jTask["task_name"].asString());
    }
    Json::Value jDone(Json::objectValue);
    jDone["imported"] = jsonNames(vecNames);
    // One name gives "imported 1 task", none gives "imported 0 tasks"; with --json only jDone is
    // printed.
    changeDone("imported " + std::to_string(vecNames.size()) + " task" + (vecNames.size() == 1 ? "" : "s"), jDone);
    return kExitOk;
}

}  // namespace

void addTaskTransfer(CLI::App* pTask)
{
    // Stays empty when no name is given, which exportTasks takes as all tasks.
    auto pNames = std::make_shared<std::vector<std::string>>();
    CLI::App* pExport = addCommand(pTask, "export", "Write tasks as JSON that task import reads back",
                                   {"evornscheduler task export > tasks.json", "evornscheduler task export Backup Report"},
                                   [pNames] { return exportTasks(*pNames); });
    pExport->add_option("names", *pNames, "Tasks to export (default: all)");
    auto pFile = std::make_shared<std::string>();
    auto pAnyEvent = std::make_shared<bool>(false);
    CLI::App* pImport = addCommand(pTask, "import", "Create the tasks of an export (all or none)",
                                   {"evornscheduler task import tasks.json",
                                    "ssh old-box evornscheduler task export | evornscheduler task import -"},
                                   [pFile, pAnyEvent] { return importTasks(*pFile, *pAnyEvent); });
    pImport->add_option("file", *pFile, "The export, - for standard input")->required();
    pImport->add_flag("--any-event", *pAnyEvent, "Accept events that are not in the event list");
}

}  // namespace cli
