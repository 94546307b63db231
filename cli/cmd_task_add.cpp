// evornscheduler task add and task edit: a task from options; edit changes
// only what is given.

#include <iostream>

#include "task_parts.h"
#include "evs_host/checks.h"

namespace cli {
namespace {

using evs_host::Fault;

// Builds a task record from command-line options and writes it to the store. The add path starts
// from an empty object and creates the task; the edit path loads the stored record, lays the given
// options over it, checks the merged result and then writes it. Each registering function ties its
// parser options and its callback to the same TaskOptions object, which parsing fills before the
// callback reads it.
int addTask(const TaskOptions& o)
{
    evs_host::Store store;
    Json::Value jTask(Json::objectValue);
    jTask["task_name"] = o.strName;
    applyOptions(o, jTask, true);
    const Json::Value jOut = createTask(store, jTask, o.blAnyEvent);
    if (globals().blJson) {
        printJson(presentTask(jOut));
    } else {
        std::cout << "added task " << o.strName << "\n";
    }
    return kExitOk;
}

int editTask(const TaskOptions& o)
{
    if (!anyOptionGiven(o)) {
        fail(Fault::Usage, "nothing to change: give what changes (see task edit --help)");
    }
    evs_host::Store store;
    Json::Value jTask = store.task(o.strName);
    applyOptions(o, jTask, false);
    evs_host::CheckOptions options;
    // Without --event the task keeps its stored event, so that event is not held against the event
    // list. An edit of just --time-limit therefore passes this test whatever event the task has.
    options.blAnyEvent = o.blAnyEvent || !o.given("event");
    requireNoProblems(evs_host::checkTask(store, jTask, o.strName, options));
    Json::Value jChange = jTask;
    for (const char* sz : {"status", "last_start_time", "last_stop_time", "last_exit_info"}) {
        // The record was loaded whole, so these values could be out of date by the time of the
        // write and would replace what an engine recorded in between.
        jChange.removeMember(sz);  // the run state belongs to the engines
    }
    updateTask(store, jChange, o.strName);
    changeDone("changed task " + o.strName, presentTask(store.task(o.strName)));
    return kExitOk;
}

}  // namespace

void addTaskAdd(CLI::App* pTask)
{
    // The callback runs after this function has returned; its captured pointer keeps alive the
    // object that the parser's references point into.
    auto pAdd = std::make_shared<TaskOptions>();
    CLI::App* pCmd = addCommand(pTask, "add", "Create a task",
                                {"evornscheduler task add Fetch --event backup_finished --script 'rsync -a /src /dst'",
                                 "evornscheduler task add Build --event backup_finished --after Fetch --owner nobody "
                                 "--script-file build.sh",
                                 "echo 'df -h' | evornscheduler task add Report --event daily --script-file - "
                                 "--mail ops@example.com"},
                                [pAdd] { return addTask(*pAdd); });
    addNameArgument(pCmd, pAdd->strName);
    addTaskOptions(pCmd, *pAdd, false);
}

void addTaskEdit(CLI::App* pTask)
{
    auto pEdit = std::make_shared<TaskOptions>();
    CLI::App* pCmd = addCommand(pTask, "edit", "Change a task: only what is given changes",
                                {"evornscheduler task edit Backup --time-limit 30m",
                                 "evornscheduler task edit Report --after Backup,Index --run-if succeeded",
                                 "evornscheduler task edit Report --mail ''"},
                                [pEdit] { return editTask(*pEdit); });
    addNameArgument(pCmd, pEdit->strName);
    addTaskOptions(pCmd, *pEdit, true);
}

}  // namespace cli
