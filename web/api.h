// The server's routes: the login, the page's files and the JSON API, each
// behind the Host, origin and session checks.
#ifndef EVS_WEB_API_H
#define EVS_WEB_API_H

#include "runs.h"
#include "security.h"
#include "store.h"

#include "http.h"

#include <evs_host/schedules.h>

#include <chrono>
#include <iostream>
#include <mutex>
#include <map>
#include <string>
#include <vector>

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
        std::vector<evs_host::EventView> vecEvents;  // with their next fires, for next_run
        std::string strJson;
    } taskList;
    // The page's files by request path, read once at start.
    std::map<std::string, std::pair<std::string, std::string>> mapFiles;  // path -> (type, body)

    App(std::string strToken, ListenAddress addr, bool blTlsIn)
        : sessions(std::move(strToken)), listen(std::move(addr)), blTls(blTlsIn)
    {
    }
};

// Reads index.html, app.js, events.js, style.css and favicon.svg from strDir; throws when one is missing.
void loadPage(App& app, const std::string& strDir);
void installRoutes(http::Server& server, App& app);

}  // namespace web

#endif
