// What every route of the API shares: its JSON answers, the request's body
// as an object, and the guard that runs a handler under the store lock and
// turns its failures into answers. The route tables of the API's parts
// (api.cpp and the routes_*.cpp files) are built from these.
#ifndef EVS_WEB_ROUTES_H
#define EVS_WEB_ROUTES_H

#include "api.h"
#include "common.h"
#include "present.h"

#include <evs_host/control.h>
#include <evs_host/outcome.h>

#include <iostream>
#include <mutex>

namespace web {

void sendJson(http::Response& res, const Json::Value& jBody, int iStatus = 200);
// {"error": strMessage}, with "field": the member it concerns when known.
void sendError(http::Response& res, int iStatus, const std::string& strMessage,
               const std::string& strField = std::string());
// The body as a JSON object; HttpError 400 when it is none or nests too deep.
Json::Value bodyObject(const http::Request& req);

// Runs a handler under the store lock and turns its failures into answers.
template <class F>
http::Handler guarded(App& app, F fn, bool blLock = true)
{
    return [&app, fn, blLock](const http::Request& req, http::Response& res) {
        try {
            std::unique_lock<std::mutex> lock(app.store.mutex(), std::defer_lock);
            if (blLock) {
                lock.lock();
            }
            if (req.strMethod != "GET") {
                app.store.noteWrite();  // before and after: a failed change may have written part
            }
            fn(req, res);
            if (req.strMethod != "GET") {
                app.store.noteWrite();
            }
        } catch (const HttpError& e) {
            sendError(res, e.status(), e.what(), e.field());
        } catch (const evs_host::HostError& e) {
            sendError(res, statusOf(e), e.what());
        } catch (const std::exception& e) {
            std::cerr << "evornscheduler-web: " << req.strMethod << " " << req.strPath << ": " << e.what() << std::endl;
            sendError(res, 500, std::string("internal error: ") + e.what());
        }
    };
}

enum class Method { Get, Post, Put, Delete };

// How a route's handler runs: guarded under the store lock; guarded without
// it, the handler taking it itself for what needs it so that a long wait
// holds up no other request; or plain, for a handler that reads no store
// and cannot fail.
enum class Guarding { Locked, Unlocked, Plain };

// A handler with the application it serves.
using AppHandler = void (*)(App& app, const http::Request& req, http::Response& res);

// One line of a route table.
struct AppRoute {
    Method method;
    const char* szPattern;
    AppHandler fn;
    Guarding guarding = Guarding::Locked;
};

// Adds the table's routes in its order: of the routes whose method and
// pattern match a request, the first answers it.
void addRoutes(http::Server& server, App& app, const std::vector<AppRoute>& vecRoutes);

// A whole-number query parameter, within [iMin, iMax]; iDefault when it is
// absent (HttpError 400 when it is no whole number).
int intParam(const http::Request& req, const char* szName, int iDefault, int iMin, int iMax);

// The guard before every route: false when the request may go on, else
// true with the refusal answered (guard.cpp).
bool refusedByGuard(App& app, const http::Request& req, http::Response& res);

// The route files by resource: routes_tasks.cpp, routes_settings.cpp, routes_results.cpp,
// routes_graph.cpp.
void installTaskRoutes(http::Server& server, App& app);
void installSettingsRoutes(http::Server& server, App& app);
void installResultRoutes(http::Server& server, App& app);
void installGraphRoutes(http::Server& server, App& app);
// A person's stop, written on each open result before the signal so that
// the engine that records the end keeps it (the caller holds the store).
void markStopped(App& app, const std::vector<evs_host::LiveRun>& vecLive);
// Stops live runs (the host library checks each pid is still its run's
// session leader before it signals the group): SIGTERM, then SIGKILL after
// the grace; HttpError 409 with strNothing (or the first refusal) when there
// is none. Only the lookup, done by the caller, holds the store lock; the
// grace does not keep other requests waiting.
Json::Value stopLive(const std::vector<evs_host::LiveRun>& vecLive, const std::vector<std::string>& vecRefused,
                     const std::string& strNothing);

// The routes of runs and calls (routes_runs.cpp).
void installRunRoutes(http::Server& server, App& app);
// The events API (routes_events.cpp).
void installEventRoutes(http::Server& server, App& app);

}  // namespace web

#endif
