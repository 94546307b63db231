// The login, the page's files and runs started from the page; the other
// resources have their route files (routes.h), all behind the guard.
#include "api.h"

#include "checks.h"
#include "common.h"
#include "routes.h"

#include <evs_host/checks.h>
#include <evs_host/end_reason.h>
#include <evs_host/control.h>
#include <evs_host/outcome.h>

#include <vorn/vornroot.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace web {

namespace {

// Passed to evs_host::stopRuns along with SIGTERM. stopRun reaches that call only after its lock
// scope has closed, so raising this value lengthens the stop request and not the time the store is
// locked.
constexpr int kStopGraceSeconds = 5;
// Seconds a session may go unused (web_session_idle).
constexpr long long kDefaultSessionIdle = 12 * 3600;
// Page runs going at once (web_max_runs).
constexpr long long kDefaultMaxRuns = 4;

using http::Request;
using http::Response;

}  // namespace

// An absent parameter gives iDefault as it stands, without holding it to the range; a given one
// must be all digits and is then pulled into iMin..iMax. With a range of 1 to 500, "0" gives 1 and
// "9999" gives 500, while "-3" and "12a" are answered with 400.
int intParam(const Request& req, const char* szName, int iDefault, int iMin, int iMax)
{
    if (!req.has_param(szName)) {
        return iDefault;
    }
    std::string strValue = req.get_param_value(szName);
    // Nine digits reach 999999999 at most, which fits an int, so std::stoi below cannot overflow;
    // the empty and non-digit tests keep it from throwing or stopping halfway. The limit counts
    // characters, so "0000000001" is refused too.
    if (strValue.empty() || strValue.size() > 9 || strValue.find_first_not_of("0123456789") != std::string::npos) {
        throw HttpError(400, std::string(szName) + " must be a whole number");
    }
    return std::min(iMax, std::max(iMin, std::stoi(strValue)));
}

void markStopped(App& app, const std::vector<evs_host::LiveRun>& vecLive)
{
    for (const evs_host::LiveRun& run : vecLive) {
        evs_host::markEndReason(app.store.host(), run.llResultId, evs_host::kStoppedByPage);
    }
}

// Refuses with 409 when there is no run to stop. When some can be stopped and others not, the
// answer is a normal one listing both under "stopped" and "refused". It takes no App and touches
// no store, so it can be called without the store's lock.
Json::Value stopLive(const std::vector<evs_host::LiveRun>& vecLive, const std::vector<std::string>& vecRefused,
                     const std::string& strNothing)
{
    // Tested before the plain empty case, so that a caller with nothing to stop learns the first
    // actual reason instead of the general strNothing.
    if (vecLive.empty() && !vecRefused.empty()) {
        throw HttpError(409, "nothing was stopped: " + vecRefused.front());
    }
    if (vecLive.empty()) {
        throw HttpError(409, strNothing);
    }
    Json::Value jOut(Json::objectValue);
    jOut["stopped"] = Json::Value(Json::arrayValue);
    for (const evs_host::StopReport& r : evs_host::stopRuns(vecLive, SIGTERM, kStopGraceSeconds)) {
        Json::Value jRun = evs_host::stopReportJson(r);
        jRun["gone"] = r.blGone;
        jOut["stopped"].append(jRun);
    }
    jOut["refused"] = Json::Value(Json::arrayValue);
    for (const std::string& strWhy : vecRefused) {
        jOut["refused"].append(strWhy);
    }
    return jOut;
}

namespace {

// The live runs of one run started from the page: the running results its
// board shows, and no other run of the same tasks (the command's, another
// page run's, a timer's).
Json::Value stopRun(App& app, int iId)
{
    std::vector<evs_host::LiveRun> vecLive;
    std::vector<std::string> vecRefused;
    {
        // The route is Unlocked, so the lock is taken here. A caller must not hold it already: one
        // thread cannot lock a std::mutex twice.
        std::lock_guard<std::mutex> lock(app.store.mutex());
        const auto vecRunning = app.runs.runningResults(app.store, iId);  // 404 for an unknown run
        // Comes after runningResults, whose 404 for an unknown id leaves the function first, and
        // under the same lock, so the results listed above and this call belong to one state of
        // the run.
        app.runs.stopStarting(iId);
        for (const auto& running : vecRunning) {
            const std::string& strTask = running.first;
            bool blFound = false;
            try {
                for (const evs_host::LiveRun& run : evs_host::liveRuns(app.store.host(), strTask)) {
                    // A task can have several live runs at once, so the result id decides. If T1
                    // is live with results 41 and 42 and this page run shows 42, only 42 is
                    // collected and 41 goes on.
                    if (run.llResultId == running.second) {
                        vecLive.push_back(run);
                        blFound = true;
                    }
                }
            } catch (const evs_host::HostError& e) {
                // A lookup that fails for one task becomes a refusal and the others are still
                // handled. The continue skips the blFound test below, which would otherwise add a
                // second refusal for the same task.
                vecRefused.push_back("task " + evs_host::quoted(strTask) + ": " + e.what());
                continue;
            }
            if (!blFound) {
                vecRefused.push_back("task " + evs_host::quoted(strTask) + ", result " + std::to_string(running.second) +
                                  ": its process is not the run's any more (left alone)");
            }
        }
        // The end reason is written before stopLive sends SIGTERM, so it is already recorded when
        // the process ends, and inside the lock because it goes through the store's host.
        markStopped(app, vecLive);
    }
    return stopLive(vecLive, vecRefused, "no task of this run is running");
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
    // A member that is not there reads as null, which is not integral, and so falls to the default
    // like any other unusable value: 3600 is taken, while 0, -5 and "60" give llDefault.
    return jValue.isIntegral() && jValue.asInt64() > 0 ? jValue.asInt64() : llDefault;
}

}  // namespace

// Must run before installRoutes, because installPageFiles makes one route for each path found in
// mapFiles at that moment. The first file that cannot be opened ends the loading with an
// exception.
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
        app.mapFiles[std::string("/") + file.first] = {file.second, ss.str()};
    }
    // Copies the entry just loaded, so it has to follow the loop; "/" and "/index.html" then
    // answer with the same type and body.
    app.mapFiles["/"] = app.mapFiles["/index.html"];
}

namespace {

// The headers of every answer: the page runs only its own files, no other
// site frames it, and no answer is kept in a cache.
std::vector<std::pair<std::string, std::string>> securityHeaders()
{
    // With default-src 'none', a kind of resource without its own directive is blocked, so a web
    // font, for example, would need a font-src here. Inline scripts and styles are blocked as
    // well, as 'unsafe-inline' is not given. Because of nosniff, browsers refuse a script or style
    // sheet sent with the wrong type, so the types in loadPage must be right.
    return {
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
         "base-uri 'none'; form-action 'self'; frame-ancestors 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Cache-Control", "no-store"},
    };
}

void sendFile(App& app, const std::string& strPath, Response& res)
{
    const auto& file = app.mapFiles.at(strPath);
    // The pair holds (type, body), but set_content takes the body first, hence second before
    // first. The at() above throws for a path that was not loaded.
    res.set_content(file.second, file.first);
}

// The login page is the page itself: it trades the token in its URL, or one
// typed in, for a session with POST /api/login.
void installPageFiles(http::Server& server, App& app)
{
    server.Get("/login", [&app](const Request&, Response& res) { sendFile(app, "/index.html", res); });
    for (const auto& file : app.mapFiles) {
        const std::string strPath = file.first;
        // strPath is captured by value because the handler outlives the loop turn; app is captured
        // by reference and so must outlive the server.
        server.Get(strPath, [&app, strPath](const Request&, Response& res) { sendFile(app, strPath, res); });
    }
}

void login(App& app, const Request& req, Response& res)
{
    const Json::Value jBody = bodyObject(req);
    const long long llIdle = settingNumber("web_session_idle", kDefaultSessionIdle);
    // A token that is missing or not a string is handed on as empty text instead of failing on the
    // conversion. An empty session coming back means the login was refused.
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
}

void showSession(App&, const Request&, Response& res)
{
    Json::Value jOut(Json::objectValue);
    jOut["live"] = true;  // the gate let the request through
    sendJson(res, jOut);
}

void logout(App& app, const Request& req, Response& res)
{
    // The session to end is the one named in the request's own Authorization header, not one from
    // the body. The answer is an empty object whatever logout found.
    app.sessions.logout(Sessions::fromAuthorization(req.get_header_value("Authorization")));
    sendJson(res, Json::Value(Json::objectValue));
}

void startPageRun(App& app, const Request& req, Response& res)
{
    const Json::Value jBody = bodyObject(req);
    const long long llMax = settingNumber("web_max_runs", kDefaultMaxRuns);
    // The limit holds only if no other start comes between this count and the start below, so this
    // route must not become Guarding::Unlocked. With the default of 4, a request is let through at
    // 3 live runs and gets 429 at 4.
    if (static_cast<long long>(app.runs.liveCount()) >= llMax) {
        throw HttpError(429, std::to_string(llMax) + " runs started from the page are going already, the most "
                             "at once (web_max_runs in the settings): wait for one to end, then start again");
    }
    int iId = 0;
    // Exactly one of the two members may be present. isMember looks at presence and not at the
    // value, so {"event": "E", "task": null} ends in the 400 as well.
    if (jBody["event"].isString() && !jBody.isMember("task")) {
        iId = app.runs.startEvent(app.store, jBody["event"].asString());
    } else if (jBody["task"].isString() && !jBody.isMember("event")) {
        iId = app.runs.startTask(app.store, jBody["task"].asString());
    } else {
        throw HttpError(400, "name either an event ({\"event\": NAME}) or a task ({\"task\": NAME})");
    }
    sendJson(res, app.runs.board(app.store, iId), 202);
}

void showPageRun(App& app, const Request& req, Response& res)
{
    // The route's pattern lets through one to nine digits only, so std::stoi can neither fail nor
    // overflow here or in stopPageRun. Widening the pattern would need a check in both.
    sendJson(res, app.runs.board(app.store, std::stoi(req.vecMatches[1])));
}

void stopPageRun(App& app, const Request& req, Response& res)
{
    sendJson(res, stopRun(app, std::stoi(req.vecMatches[1])));
}

}  // namespace

// Call it once loadPage has filled app.mapFiles. The gate and the page handlers keep a reference
// to app, which must live as long as the server does.
void installRoutes(http::Server& server, App& app)
{
    server.setDefaultHeaders(securityHeaders());
    server.setGate([&app](const Request& req, Response& res) { return refusedByGuard(app, req, res); });
    server.setNotFound([](const Request&, Response& res) { sendError(res, 404, "no such page or API call"); });
    installPageFiles(server, app);
    addRoutes(server, app,
              {
                  // Sessions keep their own lock.
                  {Method::Post, "/api/login", login, Guarding::Unlocked},
                  {Method::Get, "/api/session", showSession, Guarding::Plain},
                  {Method::Post, "/api/logout", logout, Guarding::Plain},
              });
    installTaskRoutes(server, app);
    installEventRoutes(server, app);
    installSettingsRoutes(server, app);
    addRoutes(server, app,
              {
                  {Method::Post, "/api/runs", startPageRun},
                  {Method::Get, R"(/api/runs/(\d{1,9}))", showPageRun},
                  // Takes the lock for the lookup only: the stop's grace holds up no other request.
                  {Method::Post, R"(/api/runs/(\d{1,9})/stop)", stopPageRun, Guarding::Unlocked},
              });
    installRunRoutes(server, app);
    installResultRoutes(server, app);
    installGraphRoutes(server, app);
}

}  // namespace web
