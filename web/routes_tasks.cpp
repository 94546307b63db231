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
#include <set>

namespace web {

using http::Request;
using http::Response;

namespace {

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

// The stored record a request describes, over the stored one when changing.
Json::Value taskFromRequest(const Json::Value& jBody, Json::Value jTask)
{
    // The page's own spellings of depend_on_task and operation.
    const std::string strProblem = evs_host::taskDocumentProblem(jBody, {"depends", "script"});
    if (!strProblem.empty()) {
        throw HttpError(400, strProblem);
    }
    auto text = [&](const char* szKey, const char* szStored) {
        if (jBody.isMember(szKey)) {
            if (!jBody[szKey].isString()) {
                throw HttpError(400, std::string(szKey) + " must be a string");
            }
            jTask[szStored] = jBody[szKey];
        }
    };
    auto flag = [&](const char* szKey) {
        if (jBody.isMember(szKey)) {
            if (!jBody[szKey].isBool()) {
                throw HttpError(400, std::string(szKey) + " must be true or false");
            }
            jTask[szKey] = jBody[szKey];
        }
    };
    text("task_name", "task_name");
    text("event", "event");
    text("script", "operation");
    text("operation", "operation");
    text("notify_mail", "notify_mail");
    text("depend_on_task", "depend_on_task");
    text("run_if", "run_if");
    flag("enable");
    flag("run_the_same_time");
    flag("notify_if_error");
    flag("notify_enable");
    if (jBody.isMember("operation_type") && jBody["operation_type"] != Json::Value("script")) {
        throw HttpError(400, "operation_type must be \"script\"");
    }
    if (jBody.isMember("depends")) {
        if (!jBody["depends"].isArray()) {
            throw HttpError(400, "depends must be a list of task names");
        }
        std::string strText;
        std::set<std::string> seen;
        for (const Json::Value& jName : jBody["depends"]) {
            if (!jName.isString()) {
                throw HttpError(400, "depends must be a list of task names");
            }
            checks::taskName(jName.asString());
            if (seen.insert(jName.asString()).second) {
                strText += "[" + jName.asString() + "]";
            }
        }
        jTask["depend_on_task"] = strText;
    }
    if (jBody.isMember("owner")) {
        jTask["owner"] = checks::ownerId(jBody["owner"]);
    }
    if (jBody.isMember("time_limit")) {
        if (!jBody["time_limit"].isIntegral() || jBody["time_limit"].asInt64() < 0) {
            throw HttpError(400, "the time limit must be a whole number of seconds, 0 for none");
        }
        jTask["time_limit"] = jBody["time_limit"].asInt64();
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
    for (const evs_host::Dependant& d : evs_host::dependantsOf(store.host(), strName, strNew)) {
        Json::Value jDep(Json::objectValue);
        jDep["task_name"] = d.strName;
        jDep["depend_on_task"] = d.strDependsOn;
        jDep["after"] = d.strAfter;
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

// The tasks strTask (an existing task or a new name) may wait for within
// strEvent without closing a loop.
Json::Value candidates(Store& store, const std::string& strEvent, const std::string& strTask)
{
    Json::Value jStored = strTask.empty() ? Json::Value() : store.findTask(strTask);
    if (!jStored.isNull() && jStored["event"].asString() == strEvent) {
        // The library's list (neither ancestor nor descendant) plus what the
        // task already waits for directly.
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

}  // namespace

void installTaskRoutes(http::Server& server, App& app)
{
    server.Get("/api/tasks", guarded(app, [&app](const Request& req, Response& res) {
        std::string strQuery = lower(req.get_param_value("q"));
        std::string strEvent = req.get_param_value("event");
        App::TaskList& cache = app.taskList;
        const std::string strStoreStamp = app.store.changeStamp();
        const std::string strStamp = strStoreStamp.empty() ? std::string() : strStoreStamp + eventsStamp();
        const auto tpNow = std::chrono::steady_clock::now();
        OwnerNames names;
        if (strStamp.empty() || strStamp != cache.strStamp || tpNow - cache.tpMade > std::chrono::seconds(5)) {
            cache.jTasks = app.store.allTasks();
            cache.vecEvents = nextFires();
            cache.strJson = "[";
            for (Json::ArrayIndex i = 0; i < cache.jTasks.size(); ++i) {
                cache.strJson += i == 0 ? "" : ",";
                appendTask(cache.strJson, cache.jTasks[i], names, &cache.vecEvents);
            }
            cache.strJson += "]";
            cache.strStamp = strStamp;
            cache.tpMade = tpNow;
        }
        if (strQuery.empty() && strEvent.empty()) {
            res.set_content(cache.strJson, "application/json; charset=utf-8");
            return;
        }
        std::string strOut = "[";
        for (const Json::Value& jTask : cache.jTasks) {
            if (!strEvent.empty() && jTask["event"].asString() != strEvent) {
                continue;
            }
            if (!strQuery.empty() && !contains(jTask["task_name"].asString(), strQuery) &&
                !contains(jTask["event"].asString(), strQuery) &&
                !contains(names(jTask["owner"].isIntegral() ? jTask["owner"].asInt64() : -1), strQuery)) {
                continue;
            }
            strOut += strOut.size() == 1 ? "" : ",";
            appendTask(strOut, jTask, names, &cache.vecEvents);
        }
        res.set_content(strOut + "]", "application/json; charset=utf-8");
    }));
    server.Post("/api/tasks", guarded(app, [&app](const Request& req, Response& res) {
        Json::Value jTask = taskFromRequest(bodyObject(req), evs_host::newTaskDefaults(0));
        if (!jTask.isMember("task_name")) {
            throw HttpError(400, "invalid task name \"\": it is empty", "task_name");
        }
        if (!jTask.isMember("event")) {
            throw HttpError(400, "the event is empty", "event");
        }
        checks::taskRecord(app.store, jTask, std::string());
        Json::Value jOut;
        if (recCreate(app.store.tasks(), jTask, jOut) < 0) {
            throw HttpError(500, "the store refused the task " + jTask["task_name"].asString());
        }
        sendTask(res, app.store.task(jTask["task_name"].asString()), 201);
    }));
    server.Get(R"(/api/tasks/([^/]+))", guarded(app, [&app](const Request& req, Response& res) {
        sendTask(res, app.store.task(req.vecMatches[1]));
    }));
    server.Put(R"(/api/tasks/([^/]+))", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.vecMatches[1];
        Json::Value jStored = app.store.task(strName);
        Json::Value jBody = bodyObject(req);
        if (jBody.isMember("task_name") && jBody["task_name"] != Json::Value(strName)) {
            throw HttpError(400, "a change keeps the name: rename the task with POST /api/tasks/NAME/rename");
        }
        Json::Value jTask = taskFromRequest(jBody, jStored);
        checks::taskRecord(app.store, jTask, strName);
        // Only the members the request names are written: the run state the
        // engines keep in the record is never written back from this copy.
        Json::Value jChange(Json::objectValue);
        jChange["task_name"] = strName;
        for (const std::string& strKey : evs_host::taskDocumentMembers()) {
            if (jTask.isMember(strKey) && jTask[strKey] != jStored[strKey]) {
                jChange[strKey] = jTask[strKey];
            }
        }
        if (jChange.size() > 1 && recUpdate(app.store.tasks(), jChange, app.store.db()) < 0) {
            throw HttpError(500, "the store refused the change of " + strName);
        }
        sendTask(res, app.store.task(strName));
    }));
    server.Delete(R"(/api/tasks/([^/]+))", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.vecMatches[1];
        app.store.task(strName);
        Json::Value jDependants = dependants(app.store, strName, "");
        Json::Value jIn(Json::objectValue);
        jIn["task_name"] = strName;
        if (recDelete(app.store.tasks(), jIn, app.store.db()) < 0) {
            throw HttpError(500, "the store refused to delete " + strName);
        }
        Json::Value jOut(Json::objectValue);
        jOut["deleted"] = strName;
        jOut["dependants"] = jDependants;
        sendJson(res, jOut);
    }));
    server.Get(R"(/api/tasks/([^/]+)/dependants)", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.vecMatches[1];
        app.store.task(strName);
        std::string strNew = req.get_param_value("new_name");
        if (!strNew.empty()) {
            checks::taskName(strNew);
        }
        sendJson(res, dependants(app.store, strName, strNew));
    }));
    server.Post(R"(/api/tasks/([^/]+)/rename)", guarded(app, [&app](const Request& req, Response& res) {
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
        if (recUpdate(app.store.tasks(), jIn, app.store.db()) < 0) {
            throw HttpError(500, "the store refused to rename " + strName);
        }
        Json::Value jOut(Json::objectValue);
        jOut["task_name"] = strNew;
        jOut["old_task_name"] = strName;
        jOut["dependants"] = jDependants;
        sendJson(res, jOut);
    }));
    server.Get(R"(/api/tasks/([^/]+)/relatives)", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.vecMatches[1];
        app.store.task(strName);
        Json::Value jOut(Json::objectValue);
        jOut["ancestors"] = relatives(app.store, strName, RTYPE_BOTTM_UP);
        jOut["descendants"] = relatives(app.store, strName, RTYPE_TOP_DOWN);
        jOut["candidates"] = relatives(app.store, strName, RTYPE_CANDIDATE);
        sendJson(res, jOut);
    }));
    server.Get(R"(/api/tasks/([^/]+)/candidates)", guarded(app, [&app](const Request& req, Response& res) {
        Json::Value jTask = app.store.task(req.vecMatches[1]);
        sendJson(res, candidates(app.store, jTask["event"].asString(), req.vecMatches[1]));
    }));
    server.Get("/api/candidates", guarded(app, [&app](const Request& req, Response& res) {
        std::string strEvent = req.get_param_value("event");
        checks::eventName(strEvent);
        std::string strTask = req.get_param_value("task");
        if (!strTask.empty()) {
            checks::taskName(strTask);
        }
        sendJson(res, candidates(app.store, strEvent, strTask));
    }));
    server.Post(R"(/api/tasks/([^/]+)/stop)", guarded(app, [&app](const Request& req, Response& res) {
        sendJson(res, stopTask(app, req.vecMatches[1]));
    }, false));
}

}  // namespace web
