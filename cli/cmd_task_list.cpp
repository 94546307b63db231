// evornscheduler task list: the catalogue as a table or a JSON array, with
// each task's next run.

#include <utility>

#include "task_parts.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"

namespace cli {
namespace {

// Lists the catalogue, narrowed to one event if asked, as a table or as JSON. listTasks reads the
// tasks and the event views once and hands both to one of two printers, which apply the same
// filter and work out each next run from those shared views. The JSON printer uses up the records
// as it goes, while the table printer gathers its rows first.
std::vector<std::string> tableRow(const Json::Value& jTask, long long llNext)
{
    std::string strLast = jTask["last_start_time"].isIntegral() && jTask["last_start_time"].asInt64() > 0
                              ? evs_host::localTime(jTask["last_start_time"].asInt64())
                              : "-";
    std::string strExit = evs_host::exitWords(jTask["last_exit_info"]);
    // Exit words win over live processes: "running" appears when there are pids and no exit text
    // to show.
    if (!evs_host::runningPids(jTask).empty() && strExit.empty()) {
        strExit = "running";
    }
    return {jTask["task_name"].asString(), jTask["event"].isString() ? jTask["event"].asString() : "",
            jTask["enable"].isBool() && !jTask["enable"].asBool() ? "no" : "yes",
            jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty()
                ? jTask["depend_on_task"].asString()
                : "-",
            ownerText(jTask["owner"]), strLast, strExit.empty() ? "-" : strExit,
            llNext > 0 ? evs_host::localTime(llNext) : "-"};
}
void printJsonList(Json::Value& jTasks, const std::vector<evs_host::EventView>& vecEvents, const std::string& strEvent)
{
    JsonArrayPrinter out;
    for (Json::Value& jTask : jTasks) {
        // An empty filter lets each task through. Otherwise the whole name must match, and a null
        // event reads as "" and so matches no given name.
        if (strEvent.empty() || jTask["event"].asString() == strEvent) {
            // Has to come before the next statement, which moves the record away; jTask must not
            // be read after that.
            const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
            Json::Value jShown = presentTask(std::move(jTask));
            // Without a coming run the member is left out, so readers of the JSON never see a zero
            // time.
            if (llNext > 0) {
                jShown["next_run"] = static_cast<Json::Int64>(llNext);
            }
            out.add(jShown);
        }
    }
    out.finish();
}

void printTableList(const Json::Value& jTasks, const std::vector<evs_host::EventView>& vecEvents, const std::string& strEvent)
{
    std::vector<std::vector<std::string>> vecRows;
    for (const Json::Value& jTask : jTasks) {
        if (strEvent.empty() || jTask["event"].asString() == strEvent) {
            vecRows.push_back(tableRow(jTask, evs_host::nextRunOfTask(jTask, vecEvents)));
        }
    }
    // The headings must keep the order and number of the cells that tableRow returns.
    printTable({"NAME", "EVENT", "ENABLED", "WAITS FOR", "OWNER", "LAST START", "LAST EXIT", "NEXT"}, vecRows);
}

int listTasks(const std::string& strEvent)
{
    evs_host::Store store;
    Json::Value jTasks = store.allTasks();
    const std::vector<evs_host::EventView> vecEvents = eventsForNext();
    if (globals().blJson) {
        printJsonList(jTasks, vecEvents, strEvent);
    } else {
        printTableList(jTasks, vecEvents, strEvent);
    }
    return kExitOk;
}

}  // namespace

void addTaskList(CLI::App* pTask)
{
    auto pEventFilter = std::make_shared<std::string>();
    CLI::App* pList = addCommand(pTask, "list", "List tasks",
                                 {"evornscheduler task list", "evornscheduler task list --event daily --json"},
                                 [pEventFilter] { return listTasks(*pEventFilter); });
    pList->add_option("--event", *pEventFilter, "Only the tasks of this event");
}

}  // namespace cli
