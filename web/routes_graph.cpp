// The graph route: the tasks' dependencies as Graphviz text or as SVG.
#include "checks.h"
#include "graph.h"
#include "routes.h"

#include <evs_host/graph.h>

namespace web {

using http::Request;
using http::Response;

namespace {

void showGraph(App& app, const Request& req, Response& res)
{
    std::string strEvent = req.get_param_value("event");
    if (!strEvent.empty()) {
        checks::eventName(strEvent);  // reads only the installed event list
    }
    std::string strDot;
    {
        std::lock_guard<std::mutex> lock(app.store.mutex());
        strDot = evs_host::graphDot(app.store.allTasks(), strEvent, evs_host::GraphLook::Page);
    }
    if (req.get_param_value("format") == "dot") {
        res.set_content(strDot, "text/vnd.graphviz; charset=utf-8");
        return;
    }
    // Drawn outside the store lock: other requests go on meanwhile.
    res.set_content(renderSvg(strDot), "image/svg+xml");
}

}  // namespace

void installGraphRoutes(http::Server& server, App& app)
{
    addRoutes(server, app, {{Method::Get, "/api/graph", showGraph, Guarding::Unlocked}});
}

}  // namespace web
