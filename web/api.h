// The server's routes: the login, the page's files and the JSON API, each
// behind the session, CSRF and Host checks.
#ifndef EVS_WEB_API_H
#define EVS_WEB_API_H

#include "runs.h"
#include "security.h"
#include "store.h"

#include <httplib.h>

#include <map>
#include <string>

namespace web {

struct App {
    Store store;
    Runs runs;
    Sessions sessions;
    ListenAddress listen;
    bool blTls = false;
    // The page's files by request path, read once at start.
    std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (type, body)

    App(std::string strToken, ListenAddress addr, bool blTlsIn)
        : sessions(std::move(strToken)), listen(std::move(addr)), blTls(blTlsIn)
    {
    }
};

// Largest request body the server reads.
constexpr size_t kMaxBody = 256 * 1024;

// Reads index.html, app.js and style.css from strDir; throws when one is missing.
void loadPage(App& app, const std::string& strDir);
void installRoutes(httplib::Server& server, App& app);

}  // namespace web

#endif
