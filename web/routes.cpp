// The answers, body reading and route tables every route of the API shares.
#include "routes.h"

#include <evs_host/task_document.h>

namespace web {

void sendJson(http::Response& res, const Json::Value& jBody, int iStatus)
{
    res.iStatus = iStatus;
    res.set_content(toJson(jBody), "application/json; charset=utf-8");
}

// An empty strField leaves "field" out of the answer altogether, so a client can test for the
// member's presence.
void sendError(http::Response& res, int iStatus, const std::string& strMessage, const std::string& strField)
{
    Json::Value jError(Json::objectValue);
    jError["error"] = strMessage;
    if (!strField.empty()) {
        jError["field"] = strField;
    }
    sendJson(res, jError, iStatus);
}

Json::Value bodyObject(const http::Request& req)
{
    Json::Value jBody = parseBody(req.strBody);
    // The type is settled before the depth, so an array or a bare number gets the first message
    // however deep it nests.
    if (!jBody.isObject()) {
        throw HttpError(400, "the request body must be a JSON object");
    }
    if (evs_host::nestedDeeperThan(jBody)) {
        throw HttpError(400, "the request body nests deeper than " + std::to_string(evs_host::kMaxDocumentDepth) +
                                 " levels");
    }
    return jBody;
}

namespace {

http::Handler handlerOf(App& app, const AppRoute& route)
{
    // Copied out of the route because the closure outlives the table: the install functions pass a
    // temporary vector. The application is held by reference and must outlive the server.
    const AppHandler fn = route.fn;
    auto call = [&app, fn](const http::Request& req, http::Response& res) { fn(app, req, res); };
    switch (route.guarding) {
    case Guarding::Locked:
        return guarded(app, call);
    case Guarding::Unlocked:
        // False skips only the mutex; failures still become answers, and requests other than GET
        // still call noteWrite before and after.
        return guarded(app, call, false);
    case Guarding::Plain:
        break;
    }
    // Plain handlers arrive here unwrapped, so an HttpError from bodyObject would not become a 400
    // answer.
    return call;
}

}  // namespace

void addRoutes(http::Server& server, App& app, const std::vector<AppRoute>& vecRoutes)
{
    for (const AppRoute& route : vecRoutes) {
        http::Handler fn = handlerOf(app, route);
        // There is no default case: a Method value added without one here would register nothing.
        switch (route.method) {
        case Method::Get:
            server.Get(route.szPattern, std::move(fn));
            break;
        case Method::Post:
            server.Post(route.szPattern, std::move(fn));
            break;
        case Method::Put:
            server.Put(route.szPattern, std::move(fn));
            break;
        case Method::Delete:
            server.Delete(route.szPattern, std::move(fn));
            break;
        }
    }
}

}  // namespace web
