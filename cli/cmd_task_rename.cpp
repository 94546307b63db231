// evornscheduler task rename and task delete: the tasks that wait for the
// task follow it, or stop waiting.

#include "task_parts.h"
#include "evs_host/checks.h"

namespace cli {
namespace {

// Renames or deletes a task and reports the tasks that waited for it. Both handlers look the task
// up, note its waiters, write, and then name those waiters in the text and the JSON outcome.
// Rename checks the record under its new name first; delete passes just the name to recDelete.
int renameTask(const std::string& strName, const std::string& strNewName)
{
    evs_host::Store store;
    Json::Value jTask = store.task(strName);
    jTask["task_name"] = strNewName;
    evs_host::CheckOptions options;
    // A rename leaves the event as it was, so an event that is not in the event list must not
    // block it.
    options.blAnyEvent = true;
    requireNoProblems(evs_host::checkTask(store, jTask, strName, options));
    // Just the new name is written; the full record above serves the check alone, so its run state
    // is not sent back.
    Json::Value jChange(Json::objectValue);
    jChange["task_name"] = strNewName;
    // Must be read before the update, because the waiters are found by the old name.
    const std::vector<std::string> vecWaiters = waitersOf(store, strName);
    updateTask(store, jChange, strName);
    Json::Value jDone(Json::objectValue);
    jDone["renamed"] = strName;
    jDone["task_name"] = strNewName;
    jDone["rewrote_dependencies_of"] = jsonNames(vecWaiters);
    changeDone("renamed task " + strName + " to " + strNewName + waitersText(vecWaiters, "rewrote"), jDone);
    return kExitOk;
}

int deleteTask(const std::string& strName)
{
    evs_host::Store store;
    store.task(strName);
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = strName;
    // Collected while the dependencies still name the task; after the delete there would be no
    // name left to find them by.
    const std::vector<std::string> vecWaiters = waitersOf(store, strName);
    if (recDelete(store.tasks(), jIn, store.db()) < 0) {
        failWrite("the task " + evs_host::quoted(strName) + " could not be deleted");
    }
    Json::Value jDone(Json::objectValue);
    jDone["deleted"] = strName;
    jDone["removed_from_dependencies_of"] = jsonNames(vecWaiters);
    changeDone("deleted task " + strName + waitersText(vecWaiters, "removed it from"), jDone);
    return kExitOk;
}

}  // namespace

void addTaskRename(CLI::App* pTask)
{
    auto pName = std::make_shared<std::string>();
    auto pNewName = std::make_shared<std::string>();
    CLI::App* pCmd = addCommand(pTask, "rename", "Rename a task; the tasks that wait for it follow",
                                {"evornscheduler task rename Fetch Get"},
                                [pName, pNewName] { return renameTask(*pName, *pNewName); });
    addNameArgument(pCmd, *pName);
    pCmd->add_option("new-name", *pNewName, "New name")->required();
}

void addTaskDelete(CLI::App* pTask)
{
    auto pName = std::make_shared<std::string>();
    CLI::App* pCmd = addCommand(pTask, "delete", "Delete a task; the tasks that waited for it stop waiting",
                                {"evornscheduler task delete Fetch"}, [pName] { return deleteTask(*pName); });
    addNameArgument(pCmd, *pName);
}

}  // namespace cli
