// evornscheduler task ...: the catalogue. Every change is checked by the host
// library before anything is written; each subcommand lives in its own file.

#include "task_parts.h"

namespace cli {

void addTaskCommands(CLI::App& app)
{
    CLI::App* pTask = app.add_subcommand("task", "Manage the task catalogue")->require_subcommand(1);
    pTask->footer(examples({"evornscheduler task list",
                            "evornscheduler task add Backup --event daily --owner backup --script-file backup.sh",
                            "evornscheduler task edit Backup --time-limit 2h --run-if succeeded",
                            "evornscheduler task status Backup"}));
    addTaskList(pTask);
    addTaskShow(pTask);
    addTaskAdd(pTask);
    addTaskEdit(pTask);
    addTaskEnable(pTask);
    addTaskRecords(pTask);
    addTaskRename(pTask);
    addTaskDelete(pTask);
    addTaskRelate(pTask);
    addTaskStatus(pTask);
    addTaskStop(pTask);
    addTaskTransfer(pTask);
}

}  // namespace cli
