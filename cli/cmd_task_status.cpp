// evornscheduler task status: where a task stands (next run, relatives, live
// runs, the last result) and why its event's last run did not start it.

#include <algorithm>
#include <iostream>

#include "task_parts.h"
#include "evs_host/checks.h"
#include "evs_host/control.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "evs_host/results.h"

namespace cli {
namespace {

// "Fri 2026-12-25 03:00 (in 3h 54min)", or why the task has no next run of
// its event's schedule; "" when its event has none.
std::string nextRunLine(const Json::Value& jTask, const std::vector<evs_host::EventView>& vecEvents)
{
    // The search ends without a match both for a task that has no event text and for an event that
    // is not among the views.
    const auto it = std::find_if(vecEvents.begin(), vecEvents.end(), [&](const evs_host::EventView& view) {
        return jTask["event"].isString() && view.strName == jTask["event"].asString();
    });
    // The empty text is a signal: taskStatus then leaves out next_run, and printStatus leaves out
    // the line.
    if (it == vecEvents.end() || it->vecCalendars.empty()) {
        return std::string();
    }
    // Tested before the dependencies, so a disabled task that also waits for others is reported as
    // disabled.
    if (jTask["enable"].isBool() && !jTask["enable"].asBool()) {
        return "none: the task is disabled";
    }
    // Such a task is started by the progress of its event's run and not by the clock, so no time
    // is given.
    if (jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty()) {
        return "after the tasks it waits for, in their event's run";
    }
    const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
    return llNext > 0 ? evs_host::nextRunText(llNext, time(nullptr)) : "never: the schedule does not elapse again";
}

// The tasks strName waits for (as parsed from its text) and those that name it.
void addRelatives(const evs_host::Store& store, const Json::Value& jTask, const std::string& strName, Json::Value& jOut)
{
    std::vector<std::string> vecWaits;
    std::string strProblem;
    evs_host::parseDependencies(jTask["depend_on_task"].asString(), vecWaits, strProblem);
    Json::Value jWaits(Json::arrayValue), jWaiters(Json::arrayValue);
    for (const std::string& s : vecWaits) jWaits.append(s);
    for (const Json::Value& jOther : store.allTasks()) {
        // The brackets are part of the search, so "[Fetch]" is not found in "[Fetch2]" or
        // "[PreFetch]".
        if (jOther["depend_on_task"].isString() && jOther["depend_on_task"].asString().find("[" + strName + "]") != std::string::npos) {
            jWaiters.append(jOther["task_name"]);
        }
    }
    jOut["waits_for"] = jWaits;
    jOut["waited_for_by"] = jWaiters;
}

// Gives one object per live run, with the start as local time text. Without live runs the result
// is an empty array, not null, and printStatus tests its size.
Json::Value liveRunsJson(const evs_host::Store& store, const std::string& strName)
{
    Json::Value jLive(Json::arrayValue);
    for (const evs_host::LiveRun& run : evs_host::liveRuns(store, strName)) {
        Json::Value j(Json::objectValue);
        j["pid"] = static_cast<Json::Int64>(run.llPid);
        j["since"] = evs_host::localTime(run.llStart);
        j["result_id"] = static_cast<Json::Int64>(run.llResultId);
        jLive.append(j);
    }
    return jLive;
}

// The task's open results whose engine died (its helper gone, its exit-code
// file held by no engine): recorded by the next engine call. Only the
// newest few are looked at, by the task's index.
Json::Value lostRunsJson(const evs_host::Store& store, const std::string& strName)
{
    evs_host::ResultQuery recent;
    recent.strTask = strName;
    // The limit counts all of the task's results and not just the lost ones: the filter below sees
    // at most 20 lines, so a lost run behind 20 newer results is not listed.
    recent.nLimit = 20;
    recent.blCount = false;
    Json::Value jLost(Json::arrayValue);
    for (const evs_host::ResultLine& line : evs_host::listResults(store, recent).lines) {
        if (line.blEngineGone) {
            Json::Value j(Json::objectValue);
            j["result_id"] = static_cast<Json::Int64>(line.llId);
            j["since"] = evs_host::localTime(line.llStart);
            jLost.append(j);
        }
    }
    return jLost;
}

// The newest ended run, read as one record; null when there is none.
Json::Value lastEndedRun(const evs_host::Store& store, const std::string& strName)
{
    evs_host::ResultQuery lastEnded;
    lastEnded.strTask = strName;
    lastEnded.blEnded = true;
    lastEnded.nLimit = 1;
    lastEnded.blCount = false;
    // Starts as null and stays so when no line comes back or its record yields nothing; taskStatus
    // relies on that to leave out last_run.
    Json::Value jLast;
    for (const evs_host::ResultLine& line : evs_host::listResults(store, lastEnded).lines) {
        // The line supplies just the id; the full record holds the trigger_event and exit_info
        // that lastRunJson needs.
        for (const Json::Value& j : evs_host::resultRecords(store, {line.llId})) {
            jLast = j;
        }
    }
    return jLast;
}

// Expects a record that is not null, which the caller tests. The duration stays a number for JSON
// readers, and printStatus turns it into words.
Json::Value lastRunJson(const Json::Value& jLast)
{
    Json::Value j(Json::objectValue);
    j["result_id"] = jLast["result_id"];
    j["trigger"] = jLast["trigger_event"];
    j["start"] = evs_host::localTime(jLast["start_time"].asInt64());
    j["duration"] = static_cast<Json::Int64>(evs_host::runSeconds(jLast));
    j["exit"] = evs_host::exitWords(jLast["exit_info"]);
    return j;
}

// Why the event's run at llFire did not start a task it holds: its skip
// reason, its place outside the run, or the outcome the run read for it.
std::string whyNotStarted(const evs_host::Store& store, const std::string& strName, const std::string& strEvent, long long llFire,
                          bool blWaits)
{
    // The plan is built from the store and the event alone; llFire comes in just at the end, when
    // pastCallReason looks at that one run.
    evs_host::Plan plan = evs_host::planEvent(store, strEvent);
    const auto itSkipped = std::find_if(plan.vecSkipped.begin(), plan.vecSkipped.end(),
                                        [&](const std::pair<std::string, std::string>& s) { return s.first == strName; });
    // Comes before the lookup in the plan, so the specific skip reason wins over the general
    // wording below.
    if (itSkipped != plan.vecSkipped.end()) {
        return itSkipped->second;
    }
    if (plan.find(strName) == nullptr) {
        return blWaits ? "none of the tasks it waits for ran in it" : "not part of the run";
    }
    return evs_host::pastCallReason(store, plan, llFire, strName);
}

// The last run of its event: did it start this task, and if not, why.
void addLastEventRun(const evs_host::Store& store, const std::string& strName, const std::string& strEvent, Json::Value& jOut)
{
    long long llFire = 0;
    // An event that is empty or has no last fire time adds no member, and printStatus then prints
    // no line for it.
    if (strEvent.empty() || !evs_host::lastFireTime(store, strEvent, llFire)) {
        return;
    }
    // Task, event and fire time together pick out one call. A result that matches them counts as
    // started, however the run ended.
    Json::Value jCall(Json::objectValue);
    jCall["task_name"] = strName;
    jCall["trigger_event"] = strEvent;
    jCall["event_fire_time"] = static_cast<Json::Int64>(llFire);
    const bool blRan = store.results(jCall).size() != 0;
    Json::Value jEventRun(Json::objectValue);
    jEventRun["fired"] = evs_host::localTime(llFire);
    jEventRun["started_it"] = blRan;
    if (!blRan) {
        // Reads enabled and waits_for from jOut, so both must be filled in before this function is
        // called. A disabled task is answered here without building a plan.
        jEventRun["why_not"] = !jOut["enabled"].asBool()
                                   ? std::string("disabled")
                                   : whyNotStarted(store, strName, strEvent, llFire, jOut["waits_for"].size() != 0);
    }
    jOut["last_event_run"] = jEventRun;
}

// Gathers the whole status into one object, which is printed as JSON or turned into lines by
// printStatus. The wording of the next run goes back through strNextRun instead, because the JSON
// carries the time as a number. Sections are added in order, since the last one reads members set
// by earlier ones.
Json::Value taskStatus(const evs_host::Store& store, const std::string& strName, std::string& strNextRun)
{
    const Json::Value jTask = store.task(strName);
    const std::string strEvent = jTask["event"].isString() ? jTask["event"].asString() : "";
    Json::Value jOut(Json::objectValue);
    jOut["task"] = strName;
    jOut["enabled"] = !(jTask["enable"].isBool() && !jTask["enable"].asBool());
    jOut["event"] = strEvent;
    const std::vector<evs_host::EventView> vecEvents = eventsForNext();
    strNextRun = nextRunLine(jTask, vecEvents);
    if (!strNextRun.empty()) {
        const long long llNext = evs_host::nextRunOfTask(jTask, vecEvents);
        // next_run has three states: absent when the event has no schedule, null when there is a
        // schedule but no coming time, and a number otherwise.
        jOut["next_run"] = llNext > 0 ? Json::Value(static_cast<Json::Int64>(llNext)) : Json::Value();
    }
    addRelatives(store, jTask, strName, jOut);
    jOut["live_runs"] = liveRunsJson(store, strName);
    jOut["engine_gone_runs"] = lostRunsJson(store, strName);
    const Json::Value jLast = lastEndedRun(store, strName);
    if (!jLast.isNull()) {
        jOut["last_run"] = lastRunJson(jLast);
    }
    // Must stay after addRelatives, which sets waits_for; without it a waiting task would be
    // explained as one that waits for nothing.
    addLastEventRun(store, strName, strEvent, jOut);
    return jOut;
}

// Turns the names Fetch and Build into "Fetch, Build", and an empty array into "-".
std::string joined(const Json::Value& jArray)
{
    std::string s;
    for (const Json::Value& j : jArray) s += (s.empty() ? "" : ", ") + j.asString();
    return s.empty() ? std::string("-") : s;
}

// Works from the gathered status alone and does not go back to the store, so the lines and the
// JSON describe the same reading.
void printStatus(const Json::Value& jOut, const std::string& strNextRun)
{
    auto line = [](const std::string& strKey, const std::string& strValue) {
        // Values start in the same column for labels under 15 characters: "event" gets 10 spaces
        // after its colon and "waited for by" gets 2.
        std::cout << strKey << ":" << std::string(strKey.size() < 15 ? 15 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
    };
    const std::string strEvent = jOut["event"].asString();
    line("task", jOut["task"].asString());
    line("enabled", jOut["enabled"].asBool() ? "yes" : "no");
    line("event", strEvent);
    if (!strNextRun.empty()) {
        line("next run", strNextRun);
    }
    line("waits for", joined(jOut["waits_for"]));
    line("waited for by", joined(jOut["waited_for_by"]));
    if (jOut["live_runs"].size() == 0) {
        line("live run", "none");
    }
    for (const Json::Value& j : jOut["live_runs"]) {
        line("live run", "pid " + std::to_string(j["pid"].asInt64()) + " since " + j["since"].asString());
    }
    for (const Json::Value& j : jOut["engine_gone_runs"]) {
        line("open run", "#" + std::to_string(j["result_id"].asInt64()) + " since " + j["since"].asString() +
                             ": engine gone, recorded at next run");
    }
    // jOut is const, so looking up a missing last_run yields a null value instead of adding a
    // member; that null prints as "none".
    const Json::Value& jLast = jOut["last_run"];
    line("last run", jLast.isNull() ? "none"
                                    : "#" + std::to_string(jLast["result_id"].asInt64()) + " " + jLast["exit"].asString() + ", " +
                                          jLast["start"].asString() + ", " + evs_host::durationText(jLast["duration"].asInt64()) +
                                          " (" + jLast["trigger"].asString() + ")");
    if (jOut.isMember("last_event_run")) {
        const Json::Value& j = jOut["last_event_run"];
        // The label carries the event's name, so "last daily" has 10 characters and gets 5 spaces.
        // A name of 10 or more characters makes a label of at least 15, and its value follows
        // after one space.
        line("last " + strEvent,
             j["fired"].asString() + (j["started_it"].asBool() ? ": started it" : ": did not start it: " + j["why_not"].asString()));
    }
    std::cout.flush();
}

int showStatus(const std::string& strName)
{
    evs_host::Store store;
    std::string strNextRun;
    // strNextRun is filled by this call, so it must be made before printStatus; the JSON branch
    // leaves the text unused.
    const Json::Value jOut = taskStatus(store, strName, strNextRun);
    if (globals().blJson) {
        printJson(jOut);
    } else {
        printStatus(jOut, strNextRun);
    }
    return kExitOk;
}

}  // namespace

void addTaskStatus(CLI::App* pTask)
{
    auto pName = std::make_shared<std::string>();
    CLI::App* pCmd = addCommand(pTask, "status", "Where a task stands: live runs, last result, why it did not run",
                                {"evornscheduler task status Report"}, [pName] { return showStatus(*pName); });
    addNameArgument(pCmd, *pName);
}

}  // namespace cli
