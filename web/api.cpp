// The login, the page's files and the JSON API: what each route answers,
// behind the checks of host, origin and session.
#include "api.h"

#include "checks.h"
#include "common.h"
#include "routes.h"

#include <evs_host/checks.h>
#include <evs_host/end_reason.h>
#include <evs_host/control.h>
#include <evs_host/outcome.h>
#include <evs_host/relatives.h>
#include <evs_host/results.h>
#include <evs_host/schedules.h>
#include <evs_host/task_document.h>

#include <vorn/vornroot.h>

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace web {

namespace {

constexpr int kStopGraceSeconds = 5;
// Seconds a session may go unused (web_session_idle).
constexpr long long kDefaultSessionIdle = 12 * 3600;
// Page runs going at once (web_max_runs).
constexpr long long kDefaultMaxRuns = 4;

using http::Request;
using http::Response;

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
        std::set<std::string> have;
        for (const Json::Value& jName : jNames) {
            have.insert(jName.asString());
        }
        for (const std::string& strDep : checks::dependencyNames(jStored["depend_on_task"].asString())) {
            if (have.insert(strDep).second && !store.findTask(strDep).isNull()) {
                jNames.append(strDep);
            }
        }
        return jNames;
    }
    std::set<std::string> below;
    if (!strTask.empty()) {
        for (const Json::Value& jName : relatives(store, strTask, RTYPE_TOP_DOWN)) {
            below.insert(jName.asString());
        }
    }
    Json::Value jNames(Json::arrayValue);
    for (const Json::Value& jTask : store.allTasks()) {
        const std::string strName = jTask["task_name"].asString();
        if (jTask["event"].asString() == strEvent && strName != strTask && below.count(strName) == 0) {
            jNames.append(strName);
        }
    }
    return jNames;
}

}  // namespace

int intParam(const Request& req, const char* szName, int iDefault, int iMin, int iMax)
{
    if (!req.has_param(szName)) {
        return iDefault;
    }
    std::string strValue = req.get_param_value(szName);
    if (strValue.empty() || strValue.size() > 9 || strValue.find_first_not_of("0123456789") != std::string::npos) {
        throw HttpError(400, std::string(szName) + " must be a whole number");
    }
    return std::min(iMax, std::max(iMin, std::stoi(strValue)));
}

namespace {

// Stops live runs (the host library checks each pid is still its run's
// session leader before it signals the group): SIGTERM, then SIGKILL after
// the grace. Only the lookup, done by the caller, holds the store lock; the
// grace does not keep other requests waiting.
// A person's stop, written on each open result before the signal so that
// the engine that records the end keeps it (the caller holds the store).
void markStopped(App& app, const std::vector<evs_host::LiveRun>& live)
{
    for (const evs_host::LiveRun& run : live) {
        evs_host::markEndReason(app.store.host(), run.llResultId, evs_host::kStoppedByPage);
    }
}

Json::Value stopLive(const std::vector<evs_host::LiveRun>& live, const std::vector<std::string>& refused,
                     const std::string& strNothing)
{
    if (live.empty() && !refused.empty()) {
        throw HttpError(409, "nothing was stopped: " + refused.front());
    }
    if (live.empty()) {
        throw HttpError(409, strNothing);
    }
    Json::Value jOut(Json::objectValue);
    jOut["stopped"] = Json::Value(Json::arrayValue);
    for (const evs_host::StopReport& r : evs_host::stopRuns(live, SIGTERM, kStopGraceSeconds)) {
        Json::Value jRun = evs_host::stopReportJson(r);
        jRun["gone"] = r.blGone;
        jOut["stopped"].append(jRun);
    }
    jOut["refused"] = Json::Value(Json::arrayValue);
    for (const std::string& strWhy : refused) {
        jOut["refused"].append(strWhy);
    }
    return jOut;
}

// Every live run of the task, whoever started it.
Json::Value stopTask(App& app, const std::string& strTask)
{
    std::vector<evs_host::LiveRun> live;
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(app.store.mutex());
        app.store.task(strTask);
        live = evs_host::liveRuns(app.store.host(), strTask, &refused);
        markStopped(app, live);
    }
    return stopLive(live, refused, "task " + evs_host::quoted(strTask) + " has no live run to stop");
}

// The live runs of one run started from the page: the running results its
// board shows, and no other run of the same tasks (the command's, another
// page run's, a timer's).
Json::Value stopRun(App& app, int iId)
{
    std::vector<evs_host::LiveRun> live;
    std::vector<std::string> refused;
    {
        std::lock_guard<std::mutex> lock(app.store.mutex());
        const auto vecRunning = app.runs.runningResults(app.store, iId);  // 404 for an unknown run
        app.runs.stopStarting(iId);
        for (const auto& running : vecRunning) {
            const std::string& strTask = running.first;
            bool blFound = false;
            try {
                for (const evs_host::LiveRun& run : evs_host::liveRuns(app.store.host(), strTask)) {
                    if (run.llResultId == running.second) {
                        live.push_back(run);
                        blFound = true;
                    }
                }
            } catch (const evs_host::HostError& e) {
                refused.push_back("task " + evs_host::quoted(strTask) + ": " + e.what());
                continue;
            }
            if (!blFound) {
                refused.push_back("task " + evs_host::quoted(strTask) + ", result " + std::to_string(running.second) +
                                  ": its process is not the run's any more (left alone)");
            }
        }
        markStopped(app, live);
    }
    return stopLive(live, refused, "no task of this run is running");
}

// A whole number of the settings' "evornscheduler" section; iDefault when
// it is not there or not a positive whole number.
long long settingNumber(const char* szMember, long long llDefault)
{
    Json::Value jFilter(Json::objectValue), jConfig;
    jFilter["type"] = "evornscheduler";
    if (configGet(jFilter, jConfig) <= 0 || !jConfig.isObject()) {
        return llDefault;
    }
    const Json::Value& jValue = jConfig[szMember];
    return jValue.isIntegral() && jValue.asInt64() > 0 ? jValue.asInt64() : llDefault;
}

}  // namespace

void loadPage(App& app, const std::string& strDir)
{
    static const std::pair<const char*, const char*> kFiles[] = {
        {"index.html", "text/html; charset=utf-8"},
        {"app.js", "text/javascript; charset=utf-8"},
        {"events.js", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"favicon.svg", "image/svg+xml"},
    };
    for (const auto& file : kFiles) {
        std::ifstream in(strDir + "/" + file.first, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot read the page's file " + strDir + "/" + file.first +
                                     " (install it with cmake --install, or give --web-dir SOURCE/data/web)");
        }
        std::stringstream ss;
        ss << in.rdbuf();
        app.files[std::string("/") + file.first] = {file.second, ss.str()};
    }
    app.files["/"] = app.files["/index.html"];
}

void installRoutes(http::Server& server, App& app)
{
    server.setDefaultHeaders({
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    });
    server.setGate([&app](const Request& req, Response& res) { return refusedByGuard(app, req, res); });
    server.setNotFound([](const Request&, Response& res) { sendError(res, 404, "no such page or API call"); });

    // The login page is the page itself: it trades the token in its URL (or
    // one typed in) for a session with POST /api/login.
    server.Get("/login", [&app](const Request&, Response& res) {
        const auto& f = app.files.at("/index.html");
        res.set_content(f.second, f.first);
    });
    for (const auto& file : app.files) {
        const std::string strPath = file.first;
        server.Get(strPath, [&app, strPath](const Request&, Response& res) {
            const auto& f = app.files.at(strPath);
            res.set_content(f.second, f.first);
        });
    }
    server.Post("/api/login", guarded(app, [&app](const Request& req, Response& res) {
        const Json::Value jBody = bodyObject(req);
        const long long llIdle = settingNumber("web_session_idle", kDefaultSessionIdle);
        const std::string strSession = app.sessions.login(jBody["token"].isString() ? jBody["token"].asString() : "",
                                                          std::chrono::seconds(llIdle));
        if (strSession.empty()) {
            throw HttpError(401, "wrong login token: use the login URL the running evornscheduler-web printed (each "
                                 "start makes a new one), or the token in its file beside the settings");
        }
        Json::Value jOut(Json::objectValue);
        jOut["session"] = strSession;
        jOut["idle_seconds"] = static_cast<Json::Int64>(llIdle);
        sendJson(res, jOut);
    }, false));
    server.Get("/api/session", [](const Request&, Response& res) {
        Json::Value jOut(Json::objectValue);
        jOut["live"] = true;  // the gate let the request through
        sendJson(res, jOut);
    });
    server.Post("/api/logout", [&app](const Request& req, Response& res) {
        app.sessions.logout(Sessions::fromAuthorization(req.get_header_value("Authorization")));
        sendJson(res, Json::Value(Json::objectValue));
    });

    // Tasks.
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
        sendTask(res, app.store.task(req.matches[1]));
    }));
    server.Put(R"(/api/tasks/([^/]+))", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.matches[1];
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
        const std::string strName = req.matches[1];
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
        const std::string strName = req.matches[1];
        app.store.task(strName);
        std::string strNew = req.get_param_value("new_name");
        if (!strNew.empty()) {
            checks::taskName(strNew);
        }
        sendJson(res, dependants(app.store, strName, strNew));
    }));
    server.Post(R"(/api/tasks/([^/]+)/rename)", guarded(app, [&app](const Request& req, Response& res) {
        const std::string strName = req.matches[1];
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
        const std::string strName = req.matches[1];
        app.store.task(strName);
        Json::Value jOut(Json::objectValue);
        jOut["ancestors"] = relatives(app.store, strName, RTYPE_BOTTM_UP);
        jOut["descendants"] = relatives(app.store, strName, RTYPE_TOP_DOWN);
        jOut["candidates"] = relatives(app.store, strName, RTYPE_CANDIDATE);
        sendJson(res, jOut);
    }));
    server.Get(R"(/api/tasks/([^/]+)/candidates)", guarded(app, [&app](const Request& req, Response& res) {
        Json::Value jTask = app.store.task(req.matches[1]);
        sendJson(res, candidates(app.store, jTask["event"].asString(), req.matches[1]));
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
        sendJson(res, stopTask(app, req.matches[1]));
    }, false));

    // Events, settings, shares, users.
    installEventRoutes(server, app);
    installSettingsRoutes(server, app);

    // Runs.
    server.Post("/api/runs", guarded(app, [&app](const Request& req, Response& res) {
        const Json::Value jBody = bodyObject(req);
        const long long llMax = settingNumber("web_max_runs", kDefaultMaxRuns);
        if (static_cast<long long>(app.runs.liveCount()) >= llMax) {
            throw HttpError(429, std::to_string(llMax) + " runs started from the page are going already, the most "
                                 "at once (web_max_runs in the settings): wait for one to end, then start again");
        }
        int iId = 0;
        if (jBody["event"].isString() && !jBody.isMember("task")) {
            iId = app.runs.startEvent(app.store, jBody["event"].asString());
        } else if (jBody["task"].isString() && !jBody.isMember("event")) {
            iId = app.runs.startTask(app.store, jBody["task"].asString());
        } else {
            throw HttpError(400, "name either an event ({\"event\": NAME}) or a task ({\"task\": NAME})");
        }
        sendJson(res, app.runs.board(app.store, iId), 202);
    }));
    installRunRoutes(server, app);
    server.Get(R"(/api/runs/(\d{1,9}))", guarded(app, [&app](const Request& req, Response& res) {
        sendJson(res, app.runs.board(app.store, std::stoi(req.matches[1])));
    }));
    server.Post(R"(/api/runs/(\d{1,9})/stop)", guarded(app, [&app](const Request& req, Response& res) {
        sendJson(res, stopRun(app, std::stoi(req.matches[1])));
    }, false));

    installResultRoutes(server, app);
    installGraphRoutes(server, app);
}

}  // namespace web
