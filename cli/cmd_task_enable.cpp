// evornscheduler task enable and task disable: whether its event starts a task.

#include "task_parts.h"

namespace cli {
namespace {

// Switches whether a task's event may start it. The change holds just the name and the flag, so no
// other field is sent back to the store; the outcome is reported from a fresh read.
int setEnabled(const std::string& strName, bool blEnable)
{
    evs_host::Store store;
    store.task(strName);
    Json::Value jChange(Json::objectValue);
    jChange["task_name"] = strName;
    jChange["enable"] = blEnable;
    updateTask(store, jChange, strName);
    changeDone(std::string(blEnable ? "enabled" : "disabled") + " task " + strName, presentTask(store.task(strName)));
    return kExitOk;
}

}  // namespace

void addTaskEnable(CLI::App* pTask)
{
    // Each pass makes its own name string, so the two subcommands share no parsed input. The
    // callback copies blEnable because the loop variable is gone when it runs.
    for (bool blEnable : {true, false}) {
        const std::string strName = blEnable ? "enable" : "disable";
        auto pTaskName = std::make_shared<std::string>();
        CLI::App* pCmd = addCommand(pTask, strName,
                                    blEnable ? "Let its event start a task again" : "Keep its event from starting a task",
                                    {"evornscheduler task " + strName + " Backup"},
                                    [pTaskName, blEnable] { return setEnabled(*pTaskName, blEnable); });
        addNameArgument(pCmd, *pTaskName);
    }
}

}  // namespace cli
