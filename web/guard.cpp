// The guard every request passes before its route: the Host it names, the
// origin it comes from and, for the API, its session.
#include "routes.h"

namespace web {

using http::Request;
using http::Response;

// The lock every request passes once its head is in, before any body is
// read. The Host must name this server: a page of another site that reaches
// it through a rebound name names that site. An API call comes from no other
// origin and is never a preflight (only one could add the Authorization
// header across origins), and carries a live session, the login excepted.
bool refusedByGuard(App& app, const Request& req, Response& res)
{
    if (!app.listen.named(req.get_header_value("Host"), app.blTls)) {
        sendError(res, 421, "the Host header must be " + app.listen.allowedText(app.blTls));
        return true;
    }
    if (req.strMethod == "OPTIONS") {
        sendError(res, 403, "cross-origin requests are refused");
        return true;
    }
    if (req.strPath.compare(0, 5, "/api/") != 0) {
        return false;  // the page's files hold no secret
    }
    const std::string strOrigin = req.get_header_value("Origin");
    if (!strOrigin.empty() && !app.listen.isOrigin(strOrigin, app.blTls)) {
        sendError(res, 403, "request from another origin (" + strOrigin + ") refused");
        return true;
    }
    if (req.strPath != "/api/login" &&
        !app.sessions.use(Sessions::fromAuthorization(req.get_header_value("Authorization")))) {
        sendError(res, 401, "no session: open the login URL that evornscheduler-web printed at start");
        return true;
    }
    return false;
}

}  // namespace web
