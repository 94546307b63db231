// The shared parts of the "task" subcommands: options of add and edit
// applied to a record, documents checked by the host library's rules, and
// the tasks that wait for one.

#include "task_parts.h"

#include <unistd.h>

#include <algorithm>

#include "evs_host/checks.h"
#include "evs_host/relatives.h"
#include "evs_host/task_document.h"

namespace cli {

using evs_host::Fault;

namespace {

// Splits at commas, strips spaces and tabs from each piece and drops the blank ones, so "a , ,b"
// becomes "a,b". Text with nothing but commas and blanks gives "", which applyOptions takes as no
// mail.
std::string trimmedMail(const std::string& strList)
{
    std::string strOut;
    size_t pos = 0;
    for (;;) {
        size_t posEnd = strList.find(',', pos);
        std::string str = strList.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        // For a blank piece find_first_not_of gives npos, so this erase empties the string. The
        // next one then finds npos as well, and npos + 1 wraps to 0, which is a valid position
        // even in an empty string.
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

// Returns only for an owner that could be resolved; otherwise fail ends the command, so the
// initial 0 (root) never reaches a caller as an answer.
uid_t ownerUid(const std::string& strOwner)
{
    uid_t uid = 0;
    std::string strProblem;
    if (!evs_host::ownerFromText(strOwner, uid, strProblem)) {
        fail(Fault::Invalid, strProblem);
    }
    return uid;
}

std::string nameList(const std::vector<std::string>& vecNames)
{
    std::string strOut;
    for (size_t i = 0; i < vecNames.size(); ++i) {
        // The first name is tested before the last, so a single name, which is both, gets no " and
        // ". A, B, C reads "A, B and C".
        strOut += (i == 0 ? "" : i + 1 == vecNames.size() ? " and " : ", ") + vecNames[i];
    }
    return strOut;
}

}  // namespace

// Tells an option that was typed from one that holds its default, so --mail "" still counts as
// given. A key that was never registered, such as "enabled" on add, is simply not given; find
// keeps the lookup from inserting a null pointer.
bool TaskOptions::given(const std::string& strKey) const
{
    auto it = mapOptions.find(strKey);
    return it != mapOptions.end() && it->second->count() > 0;
}

void addNameArgument(CLI::App* pCmd, std::string& strName) { pCmd->add_option("name", strName, "Task name")->required(); }

// CLI11 keeps references to the fields of o and fills them while parsing, so o must outlive the
// parse. The pointers in mapOptions belong to pCmd.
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
    // The opposite flags exist only for edit, where leaving a flag out means "unchanged" and
    // switching a setting back needs a word of its own. Each excludes its counterpart, so
    // applyOptions never sees both.
    if (blEdit) {
        m["enabled"] = pCmd->add_flag("--enabled", o.blEnabled, "Started by its event again")->excludes(m["disabled"]);
        m["no-parallel"] =
            pCmd->add_flag("--no-parallel", o.blNoParallel, "Refuse a second run while one is live")->excludes(m["parallel"]);
        m["every-run"] =
            pCmd->add_flag("--every-run", o.blEveryRun, "Mail after every run")->excludes(m["errors-only"]);
    }
}

// With blNew a missing option gets a starting value or ends the command; without it the stored
// member stays untouched. Members are written as the options are read, so a failure can leave
// jTask half changed, but fail does not return to go on with it.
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
            // Only spaces are trimmed here, so a tab stays part of the name and goes to
            // nameProblem with it.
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
        // Names are checked one by one before they are joined into dependency text, so the message
        // can point to --after and the name at fault.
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
        // Address list and switch change together: giving addresses turns mail on, and an empty
        // list turns it off.
        jTask["notify_enable"] = !strMail.empty();
    } else if (blNew) {
        jTask["notify_mail"] = "";
        jTask["notify_enable"] = false;
    }
    // One assignment serves both directions: --every-run leaves blErrorsOnly false, so false is
    // stored. The two settings below work the same way with --enabled and --no-parallel.
    if (o.given("errors-only") || o.given("every-run") || blNew) {
        jTask["notify_if_error"] = o.blErrorsOnly;
    }
    if (o.given("disabled") || o.given("enabled") || blNew) {
        jTask["enable"] = !o.blDisabled;
    }
    if (o.given("parallel") || o.given("no-parallel") || blNew) {
        jTask["run_the_same_time"] = o.blParallel;
    }
    // Unlike the settings above, the time limit and run_if get no value here for a new task;
    // without the option the member is left as it was.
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

Json::Value definitionOf(const Json::Value& jTask)
{
    Json::Value j = evs_host::taskDefinition(jTask);
    // The test comes first because operator[] on a non-const value would add a null owner to a
    // definition that has none.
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
    // The reference writes straight into jTask. A string may be a name or a uid in digits; a
    // number is left as it is.
    if (jOwner.isString()) {
        jOwner = static_cast<Json::UInt>(ownerUid(jOwner.asString()));
    } else if (jOwner.isObject()) {
        if (taskPreAction(jTask) != 0) {
            fail(Fault::Invalid, "owner must be a user name, a uid, or {\"UID\": \"NAME\"}");
        }
    }
}

// getuid gives the real user, so a task without an owner goes to whoever ran the command.
void addDefaults(Json::Value& jTask) { evs_host::addNewTaskDefaults(jTask, getuid()); }

void refuseUnknownMembers(const Json::Value& jTask, const std::vector<std::string>& vecAlsoAccepted)
{
    const std::string strProblem = evs_host::taskDocumentProblem(jTask, vecAlsoAccepted);
    if (!strProblem.empty()) {
        fail(Fault::Invalid, strProblem);
    }
}

std::vector<evs_host::EventView> eventsForNext()
{
    try {
        return evs_host::allEvents(true);
    } catch (const evs_host::HostError&) {
        return {};
    }
}

Json::Value createTask(const evs_host::Store& store, Json::Value jTask, bool blAnyEvent)
{
    evs_host::CheckOptions options;
    options.blAnyEvent = blAnyEvent;
    // Must come before recCreate: a problem ends the command here, with nothing stored.
    requireNoProblems(evs_host::checkTask(store, jTask, "", options));
    Json::Value jOut;
    if (recCreate(store.tasks(), jTask, jOut) < 0) {
        failWrite("the task could not be stored");
    }
    return jOut;
}

// Runs no checks of its own. jChange must carry task_name, since a missing one reads as "" and
// would pass for a rename.
void updateTask(const evs_host::Store& store, Json::Value jChange, const std::string& strCurrent)
{
    const std::string strNew = jChange["task_name"].asString();
    // old_task_name is added only when the name changes, to tell recUpdate which stored task is
    // meant.
    if (strNew != strCurrent) {
        jChange["old_task_name"] = strCurrent;
    }
    if (recUpdate(store.tasks(), jChange, store.db()) != 0) {
        failWrite("the task " + evs_host::quoted(strCurrent) + " could not be changed");
    }
}

std::vector<std::string> waitersOf(const evs_host::Store& store, const std::string& strName)
{
    std::vector<std::string> vecOut;
    for (const evs_host::Dependant& d : evs_host::dependantsOf(store, strName)) {
        vecOut.push_back(d.strName);
    }
    return vecOut;
}

Json::Value jsonNames(const std::vector<std::string>& vecNames)
{
    // Starting as an array makes an empty list print as [] and not null.
    Json::Value jOut(Json::arrayValue);
    for (const std::string& str : vecNames) {
        jOut.append(str);
    }
    return jOut;
}

// With "removed it from" and the waiters A and B this gives "; removed it from what A and B wait
// for"; with A alone, "what A waits for".
std::string waitersText(const std::vector<std::string>& vecWaiters, const std::string& strDone)
{
    return vecWaiters.empty() ? "" : "; " + strDone + " what " + nameList(vecWaiters) + (vecWaiters.size() == 1 ? " waits" : " wait") + " for";
}

bool anyOptionGiven(const TaskOptions& o)
{
    // --any-event does not count because applyOptions writes nothing for it: alone, it would leave
    // an edit with no change to make.
    return std::any_of(o.mapOptions.begin(), o.mapOptions.end(),
                       [&](const auto& kv) { return kv.first != "any-event" && kv.second->count() > 0; });
}

}  // namespace cli
