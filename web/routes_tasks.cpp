// The task routes: the list, one task, its changes, rename and delete with
// their dependants, its relatives and candidates, and stopping its runs.
#include "checks.h"
#include "routes.h"

#include <evs_host/checks.h>
#include <evs_host/control.h>
#include <evs_host/relatives.h>
#include <evs_host/schedules.h>
#include <evs_host/task_document.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <set>

namespace web {

using http::Request;
using http::Response;

namespace {

// One write of the catalogue; a refusal says why where that can be told (the
// disk full, the write lock held by another process), as the command does.
void storeWrite(const std::string& strRefusal, const std::function<int()>& fnWrite)
{
    const auto tpStart = std::chrono::steady_clock::now();
    if (fnWrite() >= 0) {
        return;
    }
    const long long llWaited =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - tpStart).count();
    const std::string strTrouble = evs_host::storeTrouble(llWaited);
    throw HttpError(500, strRefusal + (strTrouble.empty() ? "" : ": " + strTrouble));
}

std::string lower(std::string str)
{
    std::transform(str.begin(), str.end(), str.begin(), [](unsigned char c) { return std::tolower(c); });
    return str;
}

bool contains(const std::string& strHay, const std::string& strNeedle)
{
    return lower(strHay).find(strNeedle) != std::string::npos;
}

// The events with their next fires, for the next runs of the task list;
// none when the lists cannot be read (the tasks then show no next run).
std::vector<evs_host::EventView> nextFires()
{
    try {
        return evs_host::allEvents(true);
    } catch (const evs_host::HostError&) {
        return {};
    }
}

// Changes when the administrator's events file does (a schedule changed:
// the task list's next runs with it).
std::string eventsStamp()
{
    struct stat st {};
    if (stat(evs_host::userEventsPath().c_str(), &st) != 0) {
        return "/-";
    }
    return "/" + std::to_string(st.st_ino) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec) + "." + std::to_string(st.st_size);
}

// The text members a request may set, each with the stored member it sets:
// "script" is the page's own spelling of "operation", and read before it so
// that "operation" wins when a request gives both.
struct TextMember {
    const char* szKey;
    const char* szStored;
};
constexpr TextMember kTextMembers[] = {
    {"task_name", "task_name"},
    {"event", "event"},
    {"script", "operation"},
    {"operation", "operation"},
    {"notify_mail", "notify_mail"},
    {"depend_on_task", "depend_on_task"},
    {"run_if", "run_if"},
};
constexpr const char* kFlagMembers[] = {"enable", "run_the_same_time", "notify_if_error", "notify_enable"};

void copyTexts(const Json::Value& jBody, Json::Value& jTask)
{
    for (const TextMember& member : kTextMembers) {
        if (jBody.isMember(member.szKey)) {
            if (!jBody[member.szKey].isString()) {
                throw HttpError(400, std::string(member.szKey) + " must be a string");
            }
            jTask[member.szStored] = jBody[member.szKey];
        }
    }
}

void copyFlags(const Json::Value& jBody, Json::Value& jTask)
{
    for (const char* szKey : kFlagMembers) {
        if (jBody.isMember(szKey)) {
            if (!jBody[szKey].isBool()) {
                throw HttpError(400, std::string(szKey) + " must be true or false");
            }
            jTask[szKey] = jBody[szKey];
        }
    }
}

// The dependency text of the page's list of names, each once.
std::string dependencyText(const Json::Value& jDepends)
{
    if (!jDepends.isArray()) {
        throw HttpError(400, "depends must be a list of task names");
    }
    std::string strText;
    std::set<std::string> setSeen;
    for (const Json::Value& jName : jDepends) {
        if (!jName.isString()) {
            throw HttpError(400, "depends must be a list of task names");
        }
        checks::taskName(jName.asString());
        if (setSeen.insert(jName.asString()).second) {
            strText += "[" + jName.asString() + "]";
        }
    }
    return strText;
}

Json::Int64 timeLimit(const Json::Value& jLimit)
{
    if (!jLimit.isIntegral() || jLimit.asInt64() < 0) {
        throw HttpError(400, "the time limit must be a whole number of seconds, 0 for none");
    }
    return jLimit.asInt64();
}

// The stored record a request describes, over the stored one when changing.
Json::Value taskFromRequest(const Json::Value& jBody, Json::Value jTask)
{
    // The page's own spellings of depend_on_task and operation.
    const std::string strProblem = evs_host::taskDocumentProblem(jBody, {"depends", "script"});
    if (!strProblem.empty()) {
        throw HttpError(400, strProblem);
    }
    copyTexts(jBody, jTask);
    copyFlags(jBody, jTask);
    if (jBody.isMember("operation_type") && jBody["operation_type"] != Json::Value("script")) {
        throw HttpError(400, "operation_type must be \"script\"");
    }
    if (jBody.isMember("depends")) {
        jTask["depend_on_task"] = dependencyText(jBody["depends"]);
    }
    if (jBody.isMember("owner")) {
        jTask["owner"] = checks::ownerId(jBody["owner"]);
    }
    if (jBody.isMember("time_limit")) {
        jTask["time_limit"] = timeLimit(jBody["time_limit"]);
    }
    if (jBody.isMember("notify_mail") && !jBody.isMember("notify_enable")) {
        jTask["notify_enable"] = !jBody["notify_mail"].asString().empty();
    }
    return jTask;
}

// The tasks whose dependency text names strName, with the text each has now
// and the one it gets when strName is deleted (strNew empty) or renamed.
Json::Value dependants(Store& store, const std::string& strName, const std::string& strNew)
{
    Json::Value jOut(Json::arrayValue);
    for (const evs_host::Dependant& dependant : evs_host::dependantsOf(store.host(), strName, strNew)) {
        Json::Value jDep(Json::objectValue);
        jDep["task_name"] = dependant.strName;
        jDep["depend_on_task"] = dependant.strDependsOn;
        jDep["after"] = dependant.strAfter;
        jOut.append(jDep);
    }
    return jOut;
}

Json::Value relatives(Store& store, const std::string& strName, int iType)
{
    std::vector<std::string> vecNames;
    if (!evs_host::relativesOf(store.host(), strName, iType, vecNames)) {
        throw HttpError(409, "task " + strName + " lies on a dependency loop");
    }
    Json::Value jNames(Json::arrayValue);
    for (const std::string& strRelative : vecNames) {
        jNames.append(strRelative);
    }
    return jNames;
}

// The tasks a stored task may wait for within its own event: the library's
// list, neither ancestor nor descendant, plus what it already waits for
// directly.
Json::Value candidatesOfStored(Store& store, const std::string& strTask, const Json::Value& jStored)
{
    Json::Value jNames = relatives(store, strTask, RTYPE_CANDIDATE);
    std::set<std::string> setHave;
    for (const Json::Value& jName : jNames) {
        setHave.insert(jName.asString());
    }
    for (const std::string& strDep : checks::dependencyNames(jStored["depend_on_task"].asString())) {
        if (setHave.insert(strDep).second && !store.findTask(strDep).isNull()) {
            jNames.append(strDep);
        }
    }
    return jNames;
}

// The tasks of strEvent that strTask, a new name or a task moving to that
// event, may wait for: any but itself and what waits for it.
Json::Value candidatesInEvent(Store& store, const std::string& strEvent, const std::string& strTask)
{
    std::set<std::string> setBelow;
    if (!strTask.empty()) {
        for (const Json::Value& jName : relatives(store, strTask, RTYPE_TOP_DOWN)) {
            setBelow.insert(jName.asString());
        }
    }
    Json::Value jNames(Json::arrayValue);
    for (const Json::Value& jTask : store.allTasks()) {
        const std::string strName = jTask["task_name"].asString();
        if (jTask["event"].asString() == strEvent && strName != strTask && setBelow.count(strName) == 0) {
            jNames.append(strName);
        }
    }
    return jNames;
}

// The tasks strTask (an existing task or a new name) may wait for within
// strEvent without closing a loop.
Json::Value candidates(Store& store, const std::string& strEvent, const std::string& strTask)
{
    Json::Value jStored = strTask.empty() ? Json::Value() : store.findTask(strTask);
    if (!jStored.isNull() && jStored["event"].asString() == strEvent) {
        return candidatesOfStored(store, strTask, jStored);
    }
    return candidatesInEvent(store, strEvent, strTask);
}

// Every live run of the task, whoever started it.
Json::Value stopTask(App& app, const std::string& strTask)
{
    std::vector<evs_host::LiveRun> vecLive;
    std::vector<std::string> vecRefused;
    {
        std::lock_guard<std::mutex> lock(app.store.mutex());
        app.store.task(strTask);
        vecLive = evs_host::liveRuns(app.store.host(), strTask, &vecRefused);
        markStopped(app, vecLive);
    }
    return stopLive(vecLive, vecRefused, "task " + evs_host::quoted(strTask) + " has no live run to stop");
}

// The task list as last answered, made again when the store or the
// administrator's events changed since, or after a few seconds: owner
// names come from the user database, which tells nobody when it changes.
const App::TaskList& freshTaskList(App& app, OwnerNames& names)
{
    App::TaskList& list = app.taskList;
    const std::string strStoreStamp = app.store.changeStamp();
    const std::string strStamp = strStoreStamp.empty() ? std::string() : strStoreStamp + eventsStamp();
    const auto tpNow = std::chrono::steady_clock::now();
    if (strStamp.empty() || strStamp != list.strStamp || tpNow - list.tpMade > std::chrono::seconds(5)) {
        list.jTasks = app.store.allTasks();
        list.vecEvents = nextFires();
        list.strJson = "[";
        for (Json::ArrayIndex i = 0; i < list.jTasks.size(); ++i) {
            list.strJson += i == 0 ? "" : ",";
            appendTask(list.strJson, list.jTasks[i], names, &list.vecEvents);
        }
        list.strJson += "]";
        list.strStamp = strStamp;
        list.tpMade = tpNow;
    }
    return list;
}

// Whether the task is of strEvent ("" any) and holds strQuery ("" any, in
// lower case) in its name, its event or its owner's name.
bool listed(const Json::Value& jTask, const std::string& strQuery, const std::string& strEvent, OwnerNames& names)
{
    if (!strEvent.empty() && jTask["event"].asString() != strEvent) {
        return false;
    }
    return strQuery.empty() || contains(jTask["task_name"].asString(), strQuery) ||
           contains(jTask["event"].asString(), strQuery) ||
           contains(names(jTask["owner"].isIntegral() ? jTask["owner"].asInt64() : -1), strQuery);
}

std::string filteredTasks(const App::TaskList& list, const std::string& strQuery, const std::string& strEvent,
                          OwnerNames& names)
{
    std::string strOut = "[";
    for (const Json::Value& jTask : list.jTasks) {
        if (listed(jTask, strQuery, strEvent, names)) {
            strOut += strOut.size() == 1 ? "" : ",";
            appendTask(strOut, jTask, names, &list.vecEvents);
        }
    }
    return strOut + "]";
}

void listTasks(App& app, const Request& req, Response& res)
{
    const std::string strQuery = lower(req.get_param_value("q"));
    const std::string strEvent = req.get_param_value("event");
    OwnerNames names;
    const App::TaskList& list = freshTaskList(app, names);
    if (strQuery.empty() && strEvent.empty()) {
        res.set_content(list.strJson, "application/json; charset=utf-8");
        return;
    }
    res.set_content(filteredTasks(list, strQuery, strEvent, names), "application/json; charset=utf-8");
}

void createTask(App& app, const Request& req, Response& res)
{
    Json::Value jTask = taskFromRequest(bodyObject(req), evs_host::newTaskDefaults(0));
    if (!jTask.isMember("task_name")) {
        throw HttpError(400, "invalid task name \"\": it is empty", "task_name");
    }
    if (!jTask.isMember("event")) {
        throw HttpError(400, "the event is empty", "event");
    }
    checks::taskRecord(app.store, jTask, std::string());
    Json::Value jOut;
    storeWrite("the store refused the task " + jTask["task_name"].asString(),
               [&] { return recCreate(app.store.tasks(), jTask, jOut); });
    sendTask(res, app.store.task(jTask["task_name"].asString()), 201);
}

void showTask(App& app, const Request& req, Response& res)
{
    sendTask(res, app.store.task(req.vecMatches[1]));
}

// Only the members the request names are written: the run state the engines
// keep in the record is never written back from this copy.
Json::Value changedMembers(const std::string& strName, const Json::Value& jTask, const Json::Value& jStored)
{
    Json::Value jChange(Json::objectValue);
    jChange["task_name"] = strName;
    for (const std::string& strKey : evs_host::taskDocumentMembers()) {
        if (jTask.isMember(strKey) && jTask[strKey] != jStored[strKey]) {
            jChange[strKey] = jTask[strKey];
        }
    }
    return jChange;
}

void changeTask(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    Json::Value jStored = app.store.task(strName);
    Json::Value jBody = bodyObject(req);
    if (jBody.isMember("task_name") && jBody["task_name"] != Json::Value(strName)) {
        throw HttpError(400, "a change keeps the name: rename the task with POST /api/tasks/NAME/rename");
    }
    Json::Value jTask = taskFromRequest(jBody, jStored);
    checks::taskRecord(app.store, jTask, strName);
    Json::Value jChange = changedMembers(strName, jTask, jStored);
    if (jChange.size() > 1) {
        storeWrite("the store refused the change of " + strName,
                   [&] { return recUpdate(app.store.tasks(), jChange, app.store.db()); });
    }
    sendTask(res, app.store.task(strName));
}

void deleteTask(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    app.store.task(strName);
    Json::Value jDependants = dependants(app.store, strName, "");
    Json::Value jIn(Json::objectValue);
    jIn["task_name"] = strName;
    storeWrite("the store refused to delete " + strName,
               [&] { return recDelete(app.store.tasks(), jIn, app.store.db()); });
    Json::Value jOut(Json::objectValue);
    jOut["deleted"] = strName;
    jOut["dependants"] = jDependants;
    sendJson(res, jOut);
}

void showDependants(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    app.store.task(strName);
    std::string strNew = req.get_param_value("new_name");
    if (!strNew.empty()) {
        checks::taskName(strNew);
    }
    sendJson(res, dependants(app.store, strName, strNew));
}

void renameTask(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    Json::Value jBody = bodyObject(req);
    if (!jBody["new_name"].isString()) {
        throw HttpError(400, "new_name must be a string");
    }
    const std::string strNew = jBody["new_name"].asString();
    checks::rename(app.store, strName, strNew);
    Json::Value jDependants = dependants(app.store, strName, strNew);
    Json::Value jIn(Json::objectValue);
    jIn["old_task_name"] = strName;
    jIn["task_name"] = strNew;
    storeWrite("the store refused to rename " + strName,
               [&] { return recUpdate(app.store.tasks(), jIn, app.store.db()); });
    Json::Value jOut(Json::objectValue);
    jOut["task_name"] = strNew;
    jOut["old_task_name"] = strName;
    jOut["dependants"] = jDependants;
    sendJson(res, jOut);
}

void showRelatives(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    app.store.task(strName);
    Json::Value jOut(Json::objectValue);
    jOut["ancestors"] = relatives(app.store, strName, RTYPE_BOTTM_UP);
    jOut["descendants"] = relatives(app.store, strName, RTYPE_TOP_DOWN);
    jOut["candidates"] = relatives(app.store, strName, RTYPE_CANDIDATE);
    sendJson(res, jOut);
}

void showTaskCandidates(App& app, const Request& req, Response& res)
{
    Json::Value jTask = app.store.task(req.vecMatches[1]);
    sendJson(res, candidates(app.store, jTask["event"].asString(), req.vecMatches[1]));
}

// For a task being written: its event's tasks it may wait for.
void showCandidates(App& app, const Request& req, Response& res)
{
    std::string strEvent = req.get_param_value("event");
    checks::eventName(strEvent);
    std::string strTask = req.get_param_value("task");
    if (!strTask.empty()) {
        checks::taskName(strTask);
    }
    sendJson(res, candidates(app.store, strEvent, strTask));
}

void stopTaskRuns(App& app, const Request& req, Response& res)
{
    sendJson(res, stopTask(app, req.vecMatches[1]));
}

}  // namespace

void installTaskRoutes(http::Server& server, App& app)
{
    addRoutes(server, app,
              {
                  {Method::Get, "/api/tasks", listTasks},
                  {Method::Post, "/api/tasks", createTask},
                  {Method::Get, R"(/api/tasks/([^/]+))", showTask},
                  {Method::Put, R"(/api/tasks/([^/]+))", changeTask},
                  {Method::Delete, R"(/api/tasks/([^/]+))", deleteTask},
                  {Method::Get, R"(/api/tasks/([^/]+)/dependants)", showDependants},
                  {Method::Post, R"(/api/tasks/([^/]+)/rename)", renameTask},
                  {Method::Get, R"(/api/tasks/([^/]+)/relatives)", showRelatives},
                  {Method::Get, R"(/api/tasks/([^/]+)/candidates)", showTaskCandidates},
                  {Method::Get, "/api/candidates", showCandidates},
                  // Takes the lock for the lookup only: the stop's grace holds up no other request.
                  {Method::Post, R"(/api/tasks/([^/]+)/stop)", stopTaskRuns, Guarding::Unlocked},
              });
}

}  // namespace web
