// The settings routes: the settings' sections, and the shares and users a
// task may name.
#include "checks.h"
#include "routes.h"

#include <evs_host/checks.h>
#include <evs_host/task_document.h>

#include <vorn/vornroot.h>

#include <pwd.h>

#include <map>

namespace web {

using http::Request;
using http::Response;

namespace {

// The sign of configGet's result picks the answer: negative gives 500, zero means nothing was
// found, and above zero sends what it put in jOut.
void showSettings(App&, const Request& req, Response& res)
{
    Json::Value jIn(Json::objectValue), jOut(Json::objectValue);
    if (req.has_param("type")) {
        jIn["type"] = req.get_param_value("type");
    }
    int iFound = configGet(jIn, jOut);
    if (iFound < 0) {
        throw HttpError(500, "the settings file " + evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)) +
                                 " cannot be read or is not a JSON object");
    }
    // Finding nothing is an error only when a section was named; without a type the answer is an
    // empty object.
    if (iFound == 0 && req.has_param("type")) {
        throw HttpError(404, "no settings section " + evs_host::quoted(req.get_param_value("type")) +
                                 " (see: evornscheduler config get)");
    }
    sendJson(res, iFound == 0 ? Json::Value(Json::objectValue) : jOut);
}

void changeSettings(App&, const Request& req, Response& res)
{
    // A change names only what it changes; the rest of the stored section stays.
    const Json::Value jChange = bodyObject(req);
    Json::Value jSection = jChange;
    // A missing or non-string type names no stored section to merge with, so the body goes to the
    // check as it came.
    if (jChange["type"].isString()) {
        jSection = evs_host::changedSettings(evs_host::storedSettings(jChange["type"].asString()), jChange);
    }
    // Checks the merged section, so new values are judged together with the stored ones, and
    // before configSet, so a throw here leaves the settings unwritten.
    checks::settingsSection(jSection);
    if (configSet(jSection) < 0) {
        throw HttpError(500, "the settings could not be written to " +
                                 evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)));
    }
    sendJson(res, jSection);
}

void listShares(App&, const Request&, Response& res)
{
    // Starts as an array so that no shares gives [] and not null.
    Json::Value jOut(Json::arrayValue);
    for (const std::string& strShare : checks::shareNames()) {
        jOut.append(strShare);
    }
    sendJson(res, jOut);
}

void listUsers(App&, const Request&, Response& res)
{
    std::map<uid_t, std::string> mapUsers;
    setpwent();  // the store lock serialises the users of this iteration
    while (struct passwd* pw = getpwent()) {
        // The name is copied because the next getpwent may overwrite its buffer. The map sorts by
        // uid, and emplace keeps the first name: with root and then toor at uid 0, only root is
        // listed.
        mapUsers.emplace(pw->pw_uid, pw->pw_name);
    }
    endpwent();
    Json::Value jOut(Json::arrayValue);
    for (const auto& user : mapUsers) {
        Json::Value jUser(Json::objectValue);
        // Int64 holds the whole range of the unsigned uid_t, so 4294967294 stays positive.
        jUser["uid"] = static_cast<Json::Int64>(user.first);
        jUser["name"] = user.second;
        jOut.append(jUser);
    }
    sendJson(res, jOut);
}

}  // namespace

void installSettingsRoutes(http::Server& server, App& app)
{
    // No route here asks for Guarding::Unlocked; listUsers needs the lock, since getpwent's
    // position is shared by the whole process.
    addRoutes(server, app,
              {
                  {Method::Get, "/api/settings", showSettings},
                  {Method::Put, "/api/settings", changeSettings},
                  {Method::Get, "/api/shares", listShares},
                  {Method::Get, "/api/users", listUsers},
              });
}

}  // namespace web
