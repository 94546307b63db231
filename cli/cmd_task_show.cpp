// evornscheduler task show: one task, as lines for people or as JSON.

#include <iostream>

#include "task_parts.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"

namespace cli {
namespace {

// Prints one task, either as its JSON record or as labelled lines followed by the script. Absent
// or wrongly typed optional fields mostly turn into a dash, "none" or a default word. yesNo takes
// everything but a boolean true as "no", which fits flags that are off unless set.
std::string yesNo(const Json::Value& j) { return j.isBool() && j.asBool() ? "yes" : "no"; }

void showTask(const Json::Value& jTask)
{
    if (globals().blJson) {
        printJson(presentTask(jTask));
        return;
    }
    auto line = [](const std::string& strKey, const std::string& strValue) {
        // Lines up the values: "name" has 4 characters, so 10 spaces follow its colon, and "last
        // start" has 10 and gets 4. A label of 14 or more still gets one space.
        std::cout << strKey << ":" << std::string(strKey.size() < 14 ? 14 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
    };
    line("name", jTask["task_name"].asString());
    line("event", jTask["event"].isString() ? jTask["event"].asString() : "");
    // yesNo would be wrong here, since a task without an enable member counts as enabled.
    line("enabled", jTask["enable"].isBool() && !jTask["enable"].asBool() ? "no" : "yes");
    line("waits for", jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty()
                          ? jTask["depend_on_task"].asString()
                          : "-");
    line("run if", evs_host::runIfOf(jTask));
    line("owner", ownerText(jTask["owner"]));
    line("parallel", yesNo(jTask["run_the_same_time"]));
    // A limit that is missing, zero or negative is shown as no limit.
    line("time limit", jTask["time_limit"].isIntegral() && jTask["time_limit"].asInt64() > 0
                           ? evs_host::durationText(jTask["time_limit"].asInt64())
                           : "none");
    // With notification off the line shows a dash, even if an address is stored.
    line("mail", jTask["notify_enable"].isBool() && jTask["notify_enable"].asBool()
                     ? jTask["notify_mail"].asString() + (yesNo(jTask["notify_if_error"]) == "yes" ? " (errors only)" : "")
                     : "-");
    line("last start", jTask["last_start_time"].isIntegral() && jTask["last_start_time"].asInt64() > 0
                           ? evs_host::localTime(jTask["last_start_time"].asInt64())
                           : "-");
    line("last exit", evs_host::exitWords(jTask["last_exit_info"]).empty() ? "-" : evs_host::exitWords(jTask["last_exit_info"]));
    std::cout << "script:\n" << forTerminal(jTask["operation"].asString());
    // Adds the closing newline when the script lacks one. The empty test must stay first, since
    // back() on an empty string is undefined.
    if (!jTask["operation"].asString().empty() && jTask["operation"].asString().back() != '\n') {
        std::cout << "\n";
    }
    std::cout.flush();
}
}  // namespace

void addTaskShow(CLI::App* pTask)
{
    auto pName = std::make_shared<std::string>();
    CLI::App* pShow = addCommand(pTask, "show", "Show one task",
                                 {"evornscheduler task show Backup", "evornscheduler task show Backup --json"}, [pName] {
                                     // Opened inside the callback, so registering the command does
                                     // not touch the store.
                                     evs_host::Store store;
                                     showTask(store.task(*pName));
                                     return kExitOk;
                                 });
    addNameArgument(pShow, *pName);
}

}  // namespace cli
