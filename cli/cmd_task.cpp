// evornscheduler task ...: the catalogue. Every change is checked by the host
// library before anything is written.

#include <algorithm>
#include <csignal>
#include <ctime>
#include <iostream>
#include <map>
#include <set>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/end_reason.h"
#include "evs_host/task_document.h"
#include "evs_host/control.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "evs_host/relatives.h"
#include "evs_host/results.h"
#include "evs_host/schedules.h"

namespace cli {
namespace {

using evs_host::Fault;

// The options of add and edit; for edit only what was given changes.
struct TaskOptions {
    std::string strName, strEvent, strScript, strScriptFile, strDepends, strAfter, strOwner, strMail;
    std::string strTimeLimit, strRunIf;
    bool blDisabled = false, blEnabled = false, blParallel = false, blNoParallel = false;
    bool blErrorsOnly = false, blEveryRun = false, blAnyEvent = false;
    std::map<std::string, CLI::Option*> mapOptions;
    bool given(const std::string& strKey) const
    {
        auto it = mapOptions.find(strKey);
        return it != mapOptions.end() && it->second->count() > 0;
    }
};

void addTaskOptions(CLI::App* pCmd, TaskOptions& o, bool blEdit)
{
    auto& m = o.mapOptions;
    m["event"] = pCmd->add_option("--event", o.strEvent, "Event that starts it (see: evornscheduler events)");
    if (!blEdit) {
        m["event"]->required();
    }
    m["script"] = pCmd->add_option("--script", o.strScript, "Script text, run by the shell as the owner");
    m["script-file"] = pCmd->add_option("--script-file", o.strScriptFile, "Script read from a file, - for standard input")
                           ->excludes(m["script"]);
    m["depends"] = pCmd->add_option("--depends", o.strDepends, "Tasks to wait for, as [A][B]");
    m["after"] = pCmd->add_option("--after", o.strAfter, "Tasks to wait for, as A,B")->excludes(m["depends"]);
    m["owner"] = pCmd->add_option("--owner", o.strOwner, "User (name or uid) it runs as; default: you");
    m["mail"] = pCmd->add_option("--mail", o.strMail, "Mail addresses (comma separated) told when a run ends; \"\": none");
    m["errors-only"] = pCmd->add_flag("--errors-only", o.blErrorsOnly, "Mail only when a run did not end normal 0");
    m["time-limit"] = pCmd->add_option("--time-limit", o.strTimeLimit, "Stop a run after this long: 90s, 30m, 2h; 0: none");
    m["run-if"] = pCmd->add_option("--run-if", o.strRunIf, "Start when its dependencies have: finished (default) or succeeded")
                      ->check(CLI::IsMember({"finished", "succeeded"}));
    m["disabled"] = pCmd->add_flag("--disabled", o.blDisabled, "Not started by its event");
    m["parallel"] = pCmd->add_flag("--parallel", o.blParallel, "A second run may start while one is live");
    m["any-event"] = pCmd->add_flag("--any-event", o.blAnyEvent, "Accept an event that is not in the event list");
    if (blEdit) {
        m["enabled"] = pCmd->add_flag("--enabled", o.blEnabled, "Started by its event again")->excludes(m["disabled"]);
        m["no-parallel"] =
            pCmd->add_flag("--no-parallel", o.blNoParallel, "Refuse a second run while one is live")->excludes(m["parallel"]);
        m["every-run"] =
            pCmd->add_flag("--every-run", o.blEveryRun, "Mail after every run")->excludes(m["errors-only"]);
    }
}

std::string trimmedMail(const std::string& strList)
{
    std::string strOut;
    size_t pos = 0;
    for (;;) {
        size_t posEnd = strList.find(',', pos);
        std::string str = strList.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        str.erase(0, str.find_first_not_of(" \t"));
        str.erase(str.find_last_not_of(" \t") + 1);
        if (!str.empty()) {
            strOut += (strOut.empty() ? "" : ",") + str;
        }
        if (posEnd == std::string::npos) {
            return strOut;
        }
        pos = posEnd + 1;
    }
}

uid_t ownerUid(const std::string& strOwner)
{
    uid_t uid = 0;
    std::string strProblem;
    if (!evs_host::ownerFromText(strOwner, uid, strProblem)) {
        fail(Fault::Invalid, strProblem);
    }
    return uid;
}

// Applies the given options to jTask (a new record, or the stored one).
void applyOptions(const TaskOptions& o, Json::Value& jTask, bool blNew)
{
    if (blNew || o.given("event")) {
        jTask["event"] = o.strEvent;
    }
    if (o.given("script")) {
        jTask["operation"] = o.strScript;
    } else if (o.given("script-file")) {
        jTask["operation"] = readInput(o.strScriptFile);
    } else if (blNew) {
        fail(Fault::Usage, "give the script with --script TEXT or --script-file FILE (- for standard input)");
    }
    if (blNew) {
        jTask["operation_type"] = "script";
    }
    if (o.given("depends")) {
        jTask["depend_on_task"] = o.strDepends;
    } else if (o.given("after")) {
        std::vector<std::string> vecNames;
        size_t pos = 0;
        for (;;) {
            size_t posEnd = o.strAfter.find(',', pos);
            std::string str = o.strAfter.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
            str.erase(0, str.find_first_not_of(' '));
            str.erase(str.find_last_not_of(' ') + 1);
            if (!str.empty()) {
                vecNames.push_back(str);
            }
            if (posEnd == std::string::npos) {
                break;
            }
            pos = posEnd + 1;
        }
        for (const std::string& str : vecNames) {
            const std::string strProblem = evs_host::nameProblem(str);
            if (!strProblem.empty()) {
                fail(Fault::Invalid, "--after: " + strProblem);
            }
        }
        jTask["depend_on_task"] = evs_host::dependencyText(vecNames);
    } else if (blNew) {
        jTask["depend_on_task"] = "";
    }
    if (o.given("owner")) {
        jTask["owner"] = static_cast<Json::UInt>(ownerUid(o.strOwner));
    } else if (blNew) {
        jTask["owner"] = static_cast<Json::UInt>(getuid());
    }
    if (o.given("mail")) {
        const std::string strMail = trimmedMail(o.strMail);
        jTask["notify_mail"] = strMail;
        jTask["notify_enable"] = !strMail.empty();
    } else if (blNew) {
        jTask["notify_mail"] = "";
        jTask["notify_enable"] = false;
    }
    if (o.given("errors-only") || o.given("every-run") || blNew) {
        jTask["notify_if_error"] = o.blErrorsOnly;
    }
    if (o.given("disabled") || o.given("enabled") || blNew) {
        jTask["enable"] = !o.blDisabled;
    }
    if (o.given("parallel") || o.given("no-parallel") || blNew) {
        jTask["run_the_same_time"] = o.blParallel;
    }
    if (o.given("time-limit")) {
        long long llSeconds = 0;
        if (!evs_host::parseDuration(o.strTimeLimit, llSeconds)) {
            fail(Fault::Invalid, "--time-limit: " + evs_host::quoted(o.strTimeLimit) + " is not a duration (90s, 30m, 2h, 1h30m; 0: none)");
        }
        jTask["time_limit"] = static_cast<Json::Int64>(llSeconds);
    }
    if (o.given("run-if")) {
        jTask["run_if"] = o.strRunIf;
    }
}

// Only the members that define a task (what export writes).
Json::Value definitionOf(const Json::Value& jTask)
{
    Json::Value j = evs_host::taskDefinition(jTask);
    if (j.isMember("owner")) {
        j["owner"] = ownerText(j["owner"]);
    }
    return j;
}

// An owner given in a document: a uid, a user name, or the presentation form
// {"UID": "NAME"}.
void ownerFromDocument(Json::Value& jTask)
{
    if (!jTask.isMember("owner")) {
        return;
    }
    Json::Value& jOwner = jTask["owner"];
    if (jOwner.isString()) {
        jOwner = static_cast<Json::UInt>(ownerUid(jOwner.asString()));
    } else if (jOwner.isObject()) {
        if (taskPreAction(jTask) != 0) {
            fail(Fault::Invalid, "owner must be a user name, a uid, or {\"UID\": \"NAME\"}");
        }
    }
}

// What a record may leave out gets the defaults of a new task.
void addDefaults(Json::Value& jTask) { evs_host::addNewTaskDefaults(jTask, getuid()); }

// A member that is run state or no column a person sets ends the command.
void refuseUnknownMembers(const Json::Value& jTask, const std::vector<std::string>& vecAlsoAccepted = {})
{
    const std::string strProblem = evs_host::taskDocumentProblem(jTask, vecAlsoAccepted);
    if (!strProblem.empty()) {
        fail(Fault::Invalid, strProblem);
    }
}

std::string yesNo(const Json::Value& j) { return j.isBool() && j.asBool() ? "yes" : "no"; }

// The events with their next fires, for the next runs of tasks; none when
// the lists cannot be read (the tasks are shown all the same).
std::vector<evs_host::EventView> eventsForNext()
{
    try {
        return evs_host::allEvents(true);
    } catch (const evs_host::HostError&) {
        return {};
    }
}

// "Fri 2026-12-25 03:00 (in 3h 54min)", or why the task has no next run of
// its event's schedule; "" when its event has none.
std::string nextRunLine(const Json::Value& jTask, const std::vector<evs_host::EventView>& vecEvents)
{
    const auto it = std::find_if(vecEvents.begin(), vecEvents.end(), [&](const evs_host::EventView& view) {
        return jTask["event"].isString() && view.strName == jTask["event"].asString();
    });
    if (it == vecEvents.end() || it->vecCalendars.empty()) {
        return std::string();
    }
    if (jTask["enable"].isBool() && !jTask["enable"].asBool()) {
        return "none: the task is disabled";
    }
    if (jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty()) {
        return "after the tasks it waits for, in their event's run";
    }
    const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
    return llNext > 0 ? evs_host::nextRunText(llNext, time(nullptr)) : "never: the schedule does not elapse again";
}

std::vector<std::string> tableRow(const Json::Value& jTask, long long llNext)
{
    std::string strLast = jTask["last_start_time"].isIntegral() && jTask["last_start_time"].asInt64() > 0
                              ? evs_host::localTime(jTask["last_start_time"].asInt64())
                              : "-";
    std::string strExit = evs_host::exitWords(jTask["last_exit_info"]);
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

void showTask(const Json::Value& jTask)
{
    if (globals().blJson) {
        printJson(presentTask(jTask));
        return;
    }
    auto line = [](const std::string& strKey, const std::string& strValue) {
        std::cout << strKey << ":" << std::string(strKey.size() < 14 ? 14 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
    };
    line("name", jTask["task_name"].asString());
    line("event", jTask["event"].isString() ? jTask["event"].asString() : "");
    line("enabled", jTask["enable"].isBool() && !jTask["enable"].asBool() ? "no" : "yes");
    line("waits for", jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty()
                          ? jTask["depend_on_task"].asString()
                          : "-");
    line("run if", evs_host::runIfOf(jTask));
    line("owner", ownerText(jTask["owner"]));
    line("parallel", yesNo(jTask["run_the_same_time"]));
    line("time limit", jTask["time_limit"].isIntegral() && jTask["time_limit"].asInt64() > 0
                           ? evs_host::durationText(jTask["time_limit"].asInt64())
                           : "none");
    line("mail", jTask["notify_enable"].isBool() && jTask["notify_enable"].asBool()
                     ? jTask["notify_mail"].asString() + (yesNo(jTask["notify_if_error"]) == "yes" ? " (errors only)" : "")
                     : "-");
    line("last start", jTask["last_start_time"].isIntegral() && jTask["last_start_time"].asInt64() > 0
                           ? evs_host::localTime(jTask["last_start_time"].asInt64())
                           : "-");
    line("last exit", evs_host::exitWords(jTask["last_exit_info"]).empty() ? "-" : evs_host::exitWords(jTask["last_exit_info"]));
    std::cout << "script:\n" << forTerminal(jTask["operation"].asString());
    if (!jTask["operation"].asString().empty() && jTask["operation"].asString().back() != '\n') {
        std::cout << "\n";
    }
    std::cout.flush();
}

// Writes a task record as a change of the stored task strCurrent.
void updateTask(const evs_host::Store& store, Json::Value jChange, const std::string& strCurrent)
{
    const std::string strNew = jChange["task_name"].asString();
    if (strNew != strCurrent) {
        jChange["old_task_name"] = strCurrent;
    }
    if (recUpdate(store.tasks(), jChange, store.db()) != 0) {
        failWrite("the task " + evs_host::quoted(strCurrent) + " could not be changed");
    }
}

// The names of the tasks that wait for strName, in store order.
std::vector<std::string> waitersOf(const evs_host::Store& store, const std::string& strName)
{
    std::vector<std::string> vecOut;
    for (const evs_host::Dependant& d : evs_host::dependantsOf(store, strName)) {
        vecOut.push_back(d.strName);
    }
    return vecOut;
}

std::string nameList(const std::vector<std::string>& vecNames)
{
    std::string strOut;
    for (size_t i = 0; i < vecNames.size(); ++i) {
        strOut += (i == 0 ? "" : i + 1 == vecNames.size() ? " and " : ", ") + vecNames[i];
    }
    return strOut;
}

Json::Value jsonNames(const std::vector<std::string>& vecNames)
{
    Json::Value jOut(Json::arrayValue);
    for (const std::string& str : vecNames) {
        jOut.append(str);
    }
    return jOut;
}

// "; removed it from what A and B wait for" (or the rename's words); "" for no waiter.
std::string waitersText(const std::vector<std::string>& vecWaiters, const std::string& strDone)
{
    return vecWaiters.empty() ? "" : "; " + strDone + " what " + nameList(vecWaiters) + (vecWaiters.size() == 1 ? " waits" : " wait") + " for";
}

bool anyOptionGiven(const TaskOptions& o)
{
    return std::any_of(o.mapOptions.begin(), o.mapOptions.end(),
                       [&](const auto& kv) { return kv.first != "any-event" && kv.second->count() > 0; });
}

}  // namespace

void addTaskCommands(CLI::App& app)
{
    CLI::App* pTask = app.add_subcommand("task", "Manage the task catalogue")->require_subcommand(1);
    pTask->footer(examples({"evornscheduler task list",
                            "evornscheduler task add Backup --event daily --owner backup --script-file backup.sh",
                            "evornscheduler task edit Backup --time-limit 2h --run-if succeeded",
                            "evornscheduler task status Backup"}));

    // list
    auto pEventFilter = std::make_shared<std::string>();
    CLI::App* pList = pTask->add_subcommand("list", "List tasks");
    pList->add_option("--event", *pEventFilter, "Only the tasks of this event");
    pList->footer(examples({"evornscheduler task list", "evornscheduler task list --event daily --json"}));
    pList->callback([pEventFilter] {
        setCommandPath("task list");
        setAction([pEventFilter] {
            evs_host::Store store;
            Json::Value jTasks = store.allTasks();
            const std::vector<evs_host::EventView> vecEvents = eventsForNext();
            auto shown = [&](const Json::Value& jTask) {
                return pEventFilter->empty() || jTask["event"].asString() == *pEventFilter;
            };
            if (globals().blJson) {
                JsonArrayPrinter out;
                for (Json::Value& jTask : jTasks) {
                    if (shown(jTask)) {
                        const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
                        Json::Value jShown = presentTask(std::move(jTask));
                        if (llNext > 0) {
                            jShown["next_run"] = static_cast<Json::Int64>(llNext);
                        }
                        out.add(jShown);
                    }
                }
                out.finish();
            } else {
                std::vector<std::vector<std::string>> vecRows;
                for (const Json::Value& jTask : jTasks) {
                    if (shown(jTask)) {
                        vecRows.push_back(tableRow(jTask, evs_host::nextRunOfTask(jTask, vecEvents)));
                    }
                }
                printTable({"NAME", "EVENT", "ENABLED", "WAITS FOR", "OWNER", "LAST START", "LAST EXIT", "NEXT"}, vecRows);
            }
            return kExitOk;
        });
    });

    auto pName = std::make_shared<std::string>();
    // show
    CLI::App* pShow = pTask->add_subcommand("show", "Show one task");
    pShow->add_option("name", *pName, "Task name")->required();
    pShow->footer(examples({"evornscheduler task show Backup", "evornscheduler task show Backup --json"}));
    pShow->callback([pName] {
        setCommandPath("task show");
        setAction([pName] {
            evs_host::Store store;
            showTask(store.task(*pName));
            return kExitOk;
        });
    });

    // add
    auto pAdd = std::make_shared<TaskOptions>();
    CLI::App* pAddCmd = pTask->add_subcommand("add", "Create a task");
    pAddCmd->add_option("name", pAdd->strName, "Task name")->required();
    addTaskOptions(pAddCmd, *pAdd, false);
    pAddCmd->footer(examples({"evornscheduler task add Fetch --event backup_finished --script 'rsync -a /src /dst'",
                              "evornscheduler task add Build --event backup_finished --after Fetch --owner nobody "
                              "--script-file build.sh",
                              "echo 'df -h' | evornscheduler task add Report --event daily --script-file - "
                              "--mail ops@example.com"}));
    pAddCmd->callback([pAdd] {
        setCommandPath("task add");
        setAction([pAdd] {
            evs_host::Store store;
            Json::Value jTask(Json::objectValue);
            jTask["task_name"] = pAdd->strName;
            applyOptions(*pAdd, jTask, true);
            evs_host::CheckOptions options;
            options.blAnyEvent = pAdd->blAnyEvent;
            requireNoProblems(evs_host::checkTask(store, jTask, "", options));
            Json::Value jOut;
            if (recCreate(store.tasks(), jTask, jOut) < 0) {
                failWrite("the task could not be stored");
            }
            if (globals().blJson) {
                printJson(presentTask(jOut));
            } else {
                std::cout << "added task " << pAdd->strName << "\n";
            }
            return kExitOk;
        });
    });

    // edit
    auto pEdit = std::make_shared<TaskOptions>();
    CLI::App* pEditCmd = pTask->add_subcommand("edit", "Change a task: only what is given changes");
    pEditCmd->add_option("name", pEdit->strName, "Task name")->required();
    addTaskOptions(pEditCmd, *pEdit, true);
    pEditCmd->footer(examples({"evornscheduler task edit Backup --time-limit 30m",
                               "evornscheduler task edit Report --after Backup,Index --run-if succeeded",
                               "evornscheduler task edit Report --mail ''"}));
    pEditCmd->callback([pEdit] {
        setCommandPath("task edit");
        setAction([pEdit] {
            if (!anyOptionGiven(*pEdit)) {
                fail(Fault::Usage, "nothing to change: give what changes (see task edit --help)");
            }
            evs_host::Store store;
            Json::Value jTask = store.task(pEdit->strName);
            applyOptions(*pEdit, jTask, false);
            evs_host::CheckOptions options;
            options.blAnyEvent = pEdit->blAnyEvent || !pEdit->given("event");
            requireNoProblems(evs_host::checkTask(store, jTask, pEdit->strName, options));
            Json::Value jChange = jTask;
            for (const char* sz : {"status", "last_start_time", "last_stop_time", "last_exit_info"}) {
                jChange.removeMember(sz);  // the run state belongs to the engines
            }
            updateTask(store, jChange, pEdit->strName);
            changeDone("changed task " + pEdit->strName, presentTask(store.task(pEdit->strName)));
            return kExitOk;
        });
    });

    // enable, disable
    for (bool blEnable : {true, false}) {
        CLI::App* pCmd = pTask->add_subcommand(blEnable ? "enable" : "disable",
                                               blEnable ? "Let its event start a task again" : "Keep its event from starting a task");
        auto pTaskName = std::make_shared<std::string>();
        pCmd->add_option("name", *pTaskName, "Task name")->required();
        pCmd->footer(examples({std::string("evornscheduler task ") + (blEnable ? "enable" : "disable") + " Backup"}));
        pCmd->callback([pTaskName, blEnable] {
            setCommandPath(blEnable ? "task enable" : "task disable");
            setAction([pTaskName, blEnable] {
                evs_host::Store store;
                store.task(*pTaskName);
                Json::Value jChange(Json::objectValue);
                jChange["task_name"] = *pTaskName;
                jChange["enable"] = blEnable;
                updateTask(store, jChange, *pTaskName);
                changeDone(std::string(blEnable ? "enabled" : "disabled") + " task " + *pTaskName,
                           presentTask(store.task(*pTaskName)));
                return kExitOk;
            });
        });
    }

    // create, update: JSON records
    auto pDocument = std::make_shared<std::string>();
    auto pAnyEvent = std::make_shared<bool>(false);
    CLI::App* pCreate = pTask->add_subcommand("create", "Create a task from a JSON record");
    pCreate->add_option("record", *pDocument, "JSON text, @FILE, or - for standard input")->required();
    pCreate->add_flag("--any-event", *pAnyEvent, "Accept an event that is not in the event list");
    pCreate->footer(examples({"evornscheduler task create '{\"task_name\":\"Fetch\",\"event\":\"daily\","
                              "\"operation\":\"echo hi\",\"owner\":\"nobody\"}'"}));
    pCreate->callback([pDocument, pAnyEvent] {
        setCommandPath("task create");
        setAction([pDocument, pAnyEvent] {
            evs_host::Store store;
            Json::Value jTask = documentArgument(*pDocument);
            if (!jTask.isObject()) {
                fail(Fault::Invalid, "a task record must be a JSON object");
            }
            refuseUnknownMembers(jTask);
            ownerFromDocument(jTask);
            addDefaults(jTask);
            evs_host::CheckOptions options;
            options.blAnyEvent = *pAnyEvent;
            requireNoProblems(evs_host::checkTask(store, jTask, "", options));
            Json::Value jOut;
            if (recCreate(store.tasks(), jTask, jOut) < 0) {
                failWrite("the task could not be stored");
            }
            printJson(presentTask(jOut));
            return kExitOk;
        });
    });
    CLI::App* pUpdate = pTask->add_subcommand(
        "update", "Change a task from a JSON record with task_name (and old_task_name to rename)");
    pUpdate->add_option("record", *pDocument, "JSON text, @FILE, or - for standard input")->required();
    pUpdate->add_flag("--any-event", *pAnyEvent, "Accept an event that is not in the event list");
    pUpdate->footer(examples({"evornscheduler task update '{\"task_name\":\"Fetch\",\"enable\":false}'",
                              "evornscheduler task update '{\"old_task_name\":\"Fetch\",\"task_name\":\"Get\"}'"}));
    pUpdate->callback([pDocument, pAnyEvent] {
        setCommandPath("task update");
        setAction([pDocument, pAnyEvent] {
            evs_host::Store store;
            Json::Value jChange = documentArgument(*pDocument);
            if (!jChange.isObject() || !jChange["task_name"].isString()) {
                fail(Fault::Invalid, "a change must be a JSON object with task_name");
            }
            refuseUnknownMembers(jChange, {"old_task_name"});
            ownerFromDocument(jChange);
            const std::string strCurrent =
                jChange["old_task_name"].isString() ? jChange["old_task_name"].asString() : jChange["task_name"].asString();
            Json::Value jMerged = store.task(strCurrent);
            for (const std::string& strKey : jChange.getMemberNames()) {
                if (strKey != "old_task_name") {
                    jMerged[strKey] = jChange[strKey];
                }
            }
            evs_host::CheckOptions options;
            options.blAnyEvent = *pAnyEvent || !jChange.isMember("event");
            requireNoProblems(evs_host::checkTask(store, jMerged, strCurrent, options));
            jChange.removeMember("old_task_name");
            const std::string strNew = jChange["task_name"].asString();
            const std::vector<std::string> vecWaiters = strNew == strCurrent ? std::vector<std::string>() : waitersOf(store, strCurrent);
            updateTask(store, jChange, strCurrent);
            changeDone((strNew == strCurrent ? "changed task " + strNew : "renamed task " + strCurrent + " to " + strNew) +
                           waitersText(vecWaiters, "rewrote"),
                       presentTask(store.task(strNew)));
            return kExitOk;
        });
    });

    // rename
    auto pNewName = std::make_shared<std::string>();
    CLI::App* pRename = pTask->add_subcommand("rename", "Rename a task; the tasks that wait for it follow");
    pRename->add_option("name", *pName, "Task name")->required();
    pRename->add_option("new-name", *pNewName, "New name")->required();
    pRename->footer(examples({"evornscheduler task rename Fetch Get"}));
    pRename->callback([pName, pNewName] {
        setCommandPath("task rename");
        setAction([pName, pNewName] {
            evs_host::Store store;
            Json::Value jTask = store.task(*pName);
            jTask["task_name"] = *pNewName;
            evs_host::CheckOptions options;
            options.blAnyEvent = true;
            requireNoProblems(evs_host::checkTask(store, jTask, *pName, options));
            Json::Value jChange(Json::objectValue);
            jChange["task_name"] = *pNewName;
            const std::vector<std::string> vecWaiters = waitersOf(store, *pName);
            updateTask(store, jChange, *pName);
            Json::Value jDone(Json::objectValue);
            jDone["renamed"] = *pName;
            jDone["task_name"] = *pNewName;
            jDone["rewrote_dependencies_of"] = jsonNames(vecWaiters);
            changeDone("renamed task " + *pName + " to " + *pNewName + waitersText(vecWaiters, "rewrote"), jDone);
            return kExitOk;
        });
    });

    // delete
    CLI::App* pDelete = pTask->add_subcommand("delete", "Delete a task; the tasks that waited for it stop waiting");
    pDelete->add_option("name", *pName, "Task name")->required();
    pDelete->footer(examples({"evornscheduler task delete Fetch"}));
    pDelete->callback([pName] {
        setCommandPath("task delete");
        setAction([pName] {
            evs_host::Store store;
            store.task(*pName);
            Json::Value jIn(Json::objectValue);
            jIn["task_name"] = *pName;
            const std::vector<std::string> vecWaiters = waitersOf(store, *pName);
            if (recDelete(store.tasks(), jIn, store.db()) < 0) {
                failWrite("the task " + evs_host::quoted(*pName) + " could not be deleted");
            }
            Json::Value jDone(Json::objectValue);
            jDone["deleted"] = *pName;
            jDone["removed_from_dependencies_of"] = jsonNames(vecWaiters);
            changeDone("deleted task " + *pName + waitersText(vecWaiters, "removed it from"), jDone);
            return kExitOk;
        });
    });

    // relate
    auto pRelation = std::make_shared<std::string>("descendants");
    CLI::App* pRelate = pTask->add_subcommand("relate", "List a task's relatives");
    pRelate->add_option("name", *pName, "Task name")->required();
    pRelate->add_option("relation", *pRelation, "ancestors, descendants (default) or candidates")
        ->check(CLI::IsMember({"ancestors", "descendants", "candidates"}));
    pRelate->footer(examples({"evornscheduler task relate Fetch descendants", "evornscheduler task relate Ship ancestors",
                              "evornscheduler task relate Audit candidates"}));
    pRelate->callback([pName, pRelation] {
        setCommandPath("task relate");
        setAction([pName, pRelation] {
            evs_host::Store store;
            store.task(*pName);
            const int iType = *pRelation == "ancestors" ? RTYPE_BOTTM_UP
                              : *pRelation == "descendants" ? RTYPE_TOP_DOWN
                                                            : RTYPE_CANDIDATE;
            std::vector<std::string> vecNames;
            if (!evs_host::relativesOf(store, *pName, iType, vecNames)) {
                fail(Fault::Invalid, "the relatives of " + evs_host::quoted(*pName) +
                                         " cannot be listed: its dependencies loop or are malformed");
            }
            const Json::Value jNames = jsonNames(vecNames);
            if (globals().blJson) {
                printJson(jNames);
            } else {
                for (const Json::Value& j : jNames) {
                    std::cout << j.asString() << "\n";
                }
            }
            return kExitOk;
        });
    });

    // status
    CLI::App* pStatus = pTask->add_subcommand("status", "Where a task stands: live runs, last result, why it did not run");
    pStatus->add_option("name", *pName, "Task name")->required();
    pStatus->footer(examples({"evornscheduler task status Report"}));
    pStatus->callback([pName] {
        setCommandPath("task status");
        setAction([pName] {
            evs_host::Store store;
            const Json::Value jTask = store.task(*pName);
            const std::string strEvent = jTask["event"].isString() ? jTask["event"].asString() : "";
            Json::Value jOut(Json::objectValue);
            jOut["task"] = *pName;
            jOut["enabled"] = !(jTask["enable"].isBool() && !jTask["enable"].asBool());
            jOut["event"] = strEvent;
            const std::vector<evs_host::EventView> vecEvents = eventsForNext();
            const std::string strNextRun = nextRunLine(jTask, vecEvents);
            if (!strNextRun.empty()) {
                const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
                jOut["next_run"] = llNext > 0 ? Json::Value(static_cast<Json::Int64>(llNext)) : Json::Value();
            }
            std::vector<std::string> vecWaits;
            std::string strProblem;
            evs_host::parseDependencies(jTask["depend_on_task"].asString(), vecWaits, strProblem);
            Json::Value jWaits(Json::arrayValue), jWaiters(Json::arrayValue);
            for (const std::string& s : vecWaits) jWaits.append(s);
            for (const Json::Value& jOther : store.allTasks()) {
                if (jOther["depend_on_task"].isString() &&
                    jOther["depend_on_task"].asString().find("[" + *pName + "]") != std::string::npos) {
                    jWaiters.append(jOther["task_name"]);
                }
            }
            jOut["waits_for"] = jWaits;
            jOut["waited_for_by"] = jWaiters;
            Json::Value jLive(Json::arrayValue);
            for (const evs_host::LiveRun& run : evs_host::liveRuns(store, *pName)) {
                Json::Value j(Json::objectValue);
                j["pid"] = static_cast<Json::Int64>(run.llPid);
                j["since"] = evs_host::localTime(run.llStart);
                j["result_id"] = static_cast<Json::Int64>(run.llResultId);
                jLive.append(j);
            }
            jOut["live_runs"] = jLive;
            // The newest ended run, read as one record.
            evs_host::ResultQuery lastEnded;
            lastEnded.strTask = *pName;
            lastEnded.blEnded = true;
            lastEnded.nLimit = 1;
            lastEnded.blCount = false;
            Json::Value jLast;
            for (const evs_host::ResultLine& line : evs_host::listResults(store, lastEnded).lines) {
                for (const Json::Value& j : evs_host::resultRecords(store, {line.llId})) {
                    jLast = j;
                }
            }
            if (!jLast.isNull()) {
                Json::Value j(Json::objectValue);
                j["result_id"] = jLast["result_id"];
                j["trigger"] = jLast["trigger_event"];
                j["start"] = evs_host::localTime(jLast["start_time"].asInt64());
                j["duration"] = static_cast<Json::Int64>(evs_host::runSeconds(jLast));
                j["exit"] = evs_host::exitWords(jLast["exit_info"]);
                jOut["last_run"] = j;
            }
            // The last run of its event: did it start this task, and if not, why.
            if (!strEvent.empty()) {
                long long llFire = 0;
                if (evs_host::lastFireTime(store, strEvent, llFire)) {
                    Json::Value jCall(Json::objectValue);
                    jCall["task_name"] = *pName;
                    jCall["trigger_event"] = strEvent;
                    jCall["event_fire_time"] = static_cast<Json::Int64>(llFire);
                    const bool blRan = store.results(jCall).size() != 0;
                    Json::Value jEventRun(Json::objectValue);
                    jEventRun["fired"] = evs_host::localTime(llFire);
                    jEventRun["started_it"] = blRan;
                    if (!blRan) {
                        std::string strWhy;
                        if (!jOut["enabled"].asBool()) {
                            strWhy = "disabled";
                        } else {
                            evs_host::Plan plan = evs_host::planEvent(store, strEvent);
                            const auto itSkipped = std::find_if(
                                plan.vecSkipped.begin(), plan.vecSkipped.end(),
                                [&](const std::pair<std::string, std::string>& s) { return s.first == *pName; });
                            if (itSkipped != plan.vecSkipped.end()) {
                                strWhy = itSkipped->second;
                            } else if (plan.find(*pName) == nullptr) {
                                strWhy = vecWaits.empty() ? "not part of the run" : "none of the tasks it waits for ran in it";
                            } else {
                                strWhy = evs_host::pastCallReason(store, plan, llFire, *pName);
                            }
                        }
                        jEventRun["why_not"] = strWhy;
                    }
                    jOut["last_event_run"] = jEventRun;
                }
            }
            if (globals().blJson) {
                printJson(jOut);
                return kExitOk;
            }
            auto join = [](const Json::Value& jArray) {
                std::string s;
                for (const Json::Value& j : jArray) s += (s.empty() ? "" : ", ") + j.asString();
                return s.empty() ? std::string("-") : s;
            };
            auto line = [](const std::string& strKey, const std::string& strValue) {
                std::cout << strKey << ":" << std::string(strKey.size() < 15 ? 15 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
            };
            line("task", *pName);
            line("enabled", jOut["enabled"].asBool() ? "yes" : "no");
            line("event", strEvent);
            if (!strNextRun.empty()) {
                line("next run", strNextRun);
            }
            line("waits for", join(jWaits));
            line("waited for by", join(jWaiters));
            if (jLive.size() == 0) {
                line("live run", "none");
            }
            for (const Json::Value& j : jLive) {
                line("live run", "pid " + std::to_string(j["pid"].asInt64()) + " since " + j["since"].asString());
            }
            line("last run", jLast.isNull() ? "none"
                                            : "#" + std::to_string(jLast["result_id"].asInt64()) + " " +
                                                  jOut["last_run"]["exit"].asString() + ", " +
                                                  jOut["last_run"]["start"].asString() + ", " +
                                                  evs_host::durationText(jOut["last_run"]["duration"].asInt64()) +
                                                  " (" + jLast["trigger_event"].asString() + ")");
            if (jOut.isMember("last_event_run")) {
                const Json::Value& j = jOut["last_event_run"];
                line("last " + strEvent, j["fired"].asString() + (j["started_it"].asBool()
                                                                     ? ": started it"
                                                                     : ": did not start it: " + j["why_not"].asString()));
            }
            std::cout.flush();
            return kExitOk;
        });
    });

    // stop
    auto pSignal = std::make_shared<std::string>("TERM");
    auto pGrace = std::make_shared<std::string>("10s");
    CLI::App* pStop = pTask->add_subcommand("stop", "Stop the live runs of a task: a signal, then SIGKILL after the grace");
    pStop->add_option("name", *pName, "Task name")->required();
    pStop->add_option("--signal", *pSignal, "First signal (default TERM)");
    pStop->add_option("--grace", *pGrace, "Wait this long before SIGKILL (default 10s)");
    pStop->footer(examples({"evornscheduler task stop Backup", "evornscheduler task stop Backup --signal INT --grace 30s"}));
    pStop->callback([pName, pSignal, pGrace] {
        setCommandPath("task stop");
        setAction([pName, pSignal, pGrace] {
            const int iSignal = evs_host::signalNumber(*pSignal);
            if (iSignal < 0) {
                fail(Fault::Usage, "--signal: unknown signal " + evs_host::quoted(*pSignal));
            }
            long long llGrace = 0;
            if (!evs_host::parseDuration(*pGrace, llGrace)) {
                fail(Fault::Usage, "--grace: " + evs_host::quoted(*pGrace) + " is not a duration (10s, 1m)");
            }
            evs_host::Store store;
            std::vector<std::string> vecRefused;
            const auto vecRuns = evs_host::liveRuns(store, *pName, &vecRefused);
            for (const std::string& str : vecRefused) {
                noteLine(str);
            }
            if (vecRuns.empty()) {
                fail(Fault::NotFound, "task " + evs_host::quoted(*pName) + " has no live run");
            }
            for (const evs_host::LiveRun& run : vecRuns) {
                evs_host::markEndReason(store, run.llResultId, evs_host::kStoppedByCommand);
            }
            const auto vecReports = evs_host::stopRuns(vecRuns, iSignal, static_cast<int>(llGrace));
            const auto vecRecorded = evs_host::waitRecorded(store, vecRuns, 5);
            Json::Value jOut(Json::arrayValue);
            bool blAllGone = true;
            for (size_t i = 0; i < vecReports.size(); ++i) {
                const auto& r = vecReports[i];
                Json::Value j = evs_host::stopReportJson(r);
                j["ended"] = r.blGone;
                j["recorded"] = vecRecorded[i]["stop_time"].isIntegral();
                j["exit"] = evs_host::exitWords(vecRecorded[i]["exit_info"]);
                blAllGone = blAllGone && r.blGone;
                jOut.append(j);
            }
            if (globals().blJson) {
                printJson(jOut);
            } else {
                for (const Json::Value& j : jOut) {
                    std::cout << *pName << " pid " << j["pid"].asInt64() << ": "
                              << (j["ended"].asBool() ? (j["killed"].asBool() ? "killed after the grace" : "stopped")
                                                      : "still running")
                              << (j["recorded"].asBool() ? ", recorded as " + (j["exit"].asString().empty() ? std::string("ended without exit information") : j["exit"].asString())
                                                         : ", its end not recorded yet")
                              << "\n";
                }
            }
            if (!blAllGone) {
                fail(Fault::Failed, "some processes of the run did not end");
            }
            return kExitOk;
        });
    });

    // export, import
    auto pNames = std::make_shared<std::vector<std::string>>();
    CLI::App* pExport = pTask->add_subcommand("export", "Write tasks as JSON that task import reads back");
    pExport->add_option("names", *pNames, "Tasks to export (default: all)");
    pExport->footer(examples({"evornscheduler task export > tasks.json", "evornscheduler task export Backup Report"}));
    pExport->callback([pNames] {
        setCommandPath("task export");
        setAction([pNames] {
            evs_host::Store store;
            Json::Value jOut(Json::objectValue);
            jOut["tasks"] = Json::Value(Json::arrayValue);
            if (pNames->empty()) {
                for (const Json::Value& jTask : store.allTasks()) {
                    jOut["tasks"].append(definitionOf(jTask));
                }
            }
            for (const std::string& strName : *pNames) {
                jOut["tasks"].append(definitionOf(store.task(strName)));
            }
            printJson(jOut);
            return kExitOk;
        });
    });
    auto pFile = std::make_shared<std::string>();
    CLI::App* pImport = pTask->add_subcommand("import", "Create the tasks of an export (all or none)");
    pImport->add_option("file", *pFile, "The export, - for standard input")->required();
    pImport->add_flag("--any-event", *pAnyEvent, "Accept events that are not in the event list");
    pImport->footer(examples({"evornscheduler task import tasks.json", "ssh old-box evornscheduler task export | evornscheduler task import -"}));
    pImport->callback([pFile, pAnyEvent] {
        setCommandPath("task import");
        setAction([pFile, pAnyEvent] {
            Json::Value jDoc = documentArgument(*pFile == "-" ? "-" : "@" + *pFile);
            const Json::Value jTasks = jDoc.isObject() ? jDoc["tasks"] : jDoc;
            if (!jTasks.isArray()) {
                fail(Fault::Invalid, "an import holds {\"tasks\": [...]} as task export writes it");
            }
            evs_host::Store store;
            // Tasks before the tasks that wait for them.
            std::vector<Json::Value> vecPending(jTasks.begin(), jTasks.end()), vecOrdered;
            std::set<std::string> setKnown;
            for (const Json::Value& j : store.allTasks()) setKnown.insert(j["task_name"].asString());
            while (!vecPending.empty()) {
                bool blMoved = false;
                for (auto it = vecPending.begin(); it != vecPending.end();) {
                    std::vector<std::string> vecDeps;
                    std::string strProblem;
                    const Json::Value& jDeps = static_cast<const Json::Value&>(*it)["depend_on_task"];
                    evs_host::parseDependencies(jDeps.isString() ? jDeps.asString() : "", vecDeps, strProblem);
                    if (std::all_of(vecDeps.begin(), vecDeps.end(), [&](const std::string& s) { return setKnown.count(s) != 0; })) {
                        setKnown.insert(static_cast<const Json::Value&>(*it)["task_name"].asString());
                        vecOrdered.push_back(*it);
                        it = vecPending.erase(it);
                        blMoved = true;
                    } else {
                        ++it;
                    }
                }
                if (!blMoved) {
                    // What is left waits for a task that is neither stored
                    // nor in the file (the checks below name it), or for one
                    // in a loop: the check of one task alone would call a
                    // task of the file missing, so the loop is named here.
                    std::string strLoopTask;
                    evs_host::Problem loop;
                    if (evs_host::importLoop(store, vecPending, strLoopTask, loop)) {
                        requireNoProblems({loop}, " (task " + evs_host::quoted(strLoopTask) + "; nothing imported)");
                    }
                    vecOrdered.insert(vecOrdered.end(), vecPending.begin(), vecPending.end());
                    break;
                }
            }
            const evs_host::Store::WriteEnd end = store.writeAtOnce([&] {
                for (Json::Value jTask : vecOrdered) {
                    if (!jTask.isObject()) {
                        fail(Fault::Invalid, "each imported task must be a JSON object");
                    }
                    refuseUnknownMembers(jTask);
                    ownerFromDocument(jTask);
                    addDefaults(jTask);
                    evs_host::CheckOptions options;
                    options.blAnyEvent = *pAnyEvent;
                    auto vecProblems = evs_host::checkTask(store, jTask, "", options);
                    if (!vecProblems.empty()) {
                        requireNoProblems(vecProblems, " (task " + evs_host::quoted(jTask["task_name"].asString()) + "; nothing imported)");
                    }
                    Json::Value jOut;
                    if (recCreate(store.tasks(), jTask, jOut) < 0) {
                        failWrite("task " + evs_host::quoted(jTask["task_name"].asString()) + " could not be stored", "; nothing imported");
                    }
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
            changeDone("imported " + std::to_string(vecNames.size()) + " task" + (vecNames.size() == 1 ? "" : "s"), jDone);
            return kExitOk;
        });
    });
}

}  // namespace cli
