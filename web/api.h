// The server's routes: the login, the page's files and the JSON API, each
// behind the Host, origin and session checks.
#ifndef EVS_WEB_API_H
#define EVS_WEB_API_H

#include "runs.h"
#include "security.h"
#include "store.h"

#include "http.h"

#include <chrono>
#include <iostream>
#include <mutex>
#include <map>
#include <string>

namespace web {

struct App {
    Store store;
    Runs runs;
    Sessions sessions;
    ListenAddress listen;
    bool blTls = false;
    // The task list as last answered, kept while the database is unchanged
    // (and for a few seconds at most: owner names come from the user
    // database, which tells nobody when it changes).
    struct TaskList {
        std::string strStamp;
        std::chrono::steady_clock::time_point tpMade;
        Json::Value jTasks;  // stored form, store order
        std::string strJson;
    } taskList;
    // The page's files by request path, read once at start.
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (type, body)

    App(std::string strToken, ListenAddress addr, bool blTlsIn)
        : sessions(std::move(strToken)), listen(std::move(addr)), blTls(blTlsIn)
    {
    }
};

// The answer's body as JSON with its status; an {"error": message} answer.
void sendJson(http::Response& res, const Json::Value& jBody, int iStatus = 200);
void sendError(http::Response& res, int iStatus, const std::string& strMessage,
               const std::string& strField = std::string());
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
            if (req.method != "GET") {
                app.store.noteWrite();  // before and after: a failed change may have written part
            }
            fn(req, res);
            if (req.method != "GET") {
                app.store.noteWrite();
            }
        } catch (const HttpError& e) {
            sendError(res, e.status(), e.what(), e.field());
        } catch (const evs_host::HostError& e) {
            sendError(res, statusOf(e), e.what());
        } catch (const std::exception& e) {
            std::cerr << "evornscheduler-web: " << req.method << " " << req.path << ": " << e.what() << std::endl;
            sendError(res, 500, std::string("internal error: ") + e.what());
        }
    };
}

// A whole-number query parameter, within [iMin, iMax]; iDefault when it is
// absent (HttpError 400 when it is no whole number).
int intParam(const http::Request& req, const char* szName, int iDefault, int iMin, int iMax);
// A stored result as the API shows it: times in words, exit and outcome.
Json::Value presentResult(const Json::Value& jStored);

// The routes of runs and calls (routes_runs.cpp).
void installRunRoutes(http::Server& server, App& app);

// Reads index.html, app.js, style.css and favicon.svg from strDir; throws when one is missing.
void loadPage(App& app, const std::string& strDir);
void installRoutes(http::Server& server, App& app);

}  // namespace web

#endif
