// What the subcommands of "task" share: the options of add and edit, the
// rules for a task document given on the command line, and the words about
// the tasks that wait for one.
#ifndef EVS_CLI_TASK_PARTS_H
#define EVS_CLI_TASK_PARTS_H

#include <map>
#include <string>
#include <vector>

#include "common.h"
#include "evs_host/schedules.h"

namespace cli {

// The options of add and edit; for edit only what was given changes.
struct TaskOptions {
    std::string strName, strEvent, strScript, strScriptFile, strDepends, strAfter, strOwner, strMail;
    std::string strTimeLimit, strRunIf;
    bool blDisabled = false, blEnabled = false, blParallel = false, blNoParallel = false;
    bool blErrorsOnly = false, blEveryRun = false, blAnyEvent = false;
    std::map<std::string, CLI::Option*> mapOptions;
    bool given(const std::string& strKey) const;
};
void addTaskOptions(CLI::App* pCmd, TaskOptions& o, bool blEdit);
// Applies the given options to jTask (a new record, or the stored one).
void applyOptions(const TaskOptions& o, Json::Value& jTask, bool blNew);
// Whether any option other than --any-event was given.
bool anyOptionGiven(const TaskOptions& o);

// The "name" argument every subcommand about one task takes.
void addNameArgument(CLI::App* pCmd, std::string& strName);

// Documents: an owner by uid, name or {"UID": "NAME"}; the defaults of a new
// task for what a record leaves out; a member that is run state or no
// column a person sets ends the command.
void ownerFromDocument(Json::Value& jTask);
void addDefaults(Json::Value& jTask);
void refuseUnknownMembers(const Json::Value& jTask, const std::vector<std::string>& vecAlsoAccepted = {});
// Only the members that define a task (what export writes).
Json::Value definitionOf(const Json::Value& jTask);
// Checks a new task and stores it; the stored record, or the command ends.
Json::Value createTask(const evs_host::Store& store, Json::Value jTask, bool blAnyEvent);
// Writes a task record as a change of the stored task strCurrent.
void updateTask(const evs_host::Store& store, Json::Value jChange, const std::string& strCurrent);

// The events with their next fires, for the next runs of tasks; none when
// the lists cannot be read (the tasks are shown all the same).
std::vector<evs_host::EventView> eventsForNext();

// The names of the tasks that wait for strName, in store order.
std::vector<std::string> waitersOf(const evs_host::Store& store, const std::string& strName);
Json::Value jsonNames(const std::vector<std::string>& vecNames);
// "; removed it from what A and B wait for" (or the rename's words); "" for no waiter.
std::string waitersText(const std::vector<std::string>& vecWaiters, const std::string& strDone);

// The subcommands, one file each.
void addTaskList(CLI::App* pTask);
void addTaskShow(CLI::App* pTask);
void addTaskAdd(CLI::App* pTask);
void addTaskEdit(CLI::App* pTask);
void addTaskEnable(CLI::App* pTask);
void addTaskRecords(CLI::App* pTask);
void addTaskRename(CLI::App* pTask);
void addTaskDelete(CLI::App* pTask);
void addTaskRelate(CLI::App* pTask);
void addTaskStatus(CLI::App* pTask);
void addTaskStop(CLI::App* pTask);
void addTaskTransfer(CLI::App* pTask);

}  // namespace cli

#endif
