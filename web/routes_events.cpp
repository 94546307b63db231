// The events API: both lists with their schedules, one event with its next
// times and tasks, the administrator's events added, changed and deleted,
// and a preview of calendar times, all through the host's schedules module
// (systemd's own tool checks and steps every calendar expression).
#include "routes.h"

#include <evs_host/checks.h>
#include <evs_host/schedules.h>

#include <algorithm>

namespace web {
namespace {

using http::Request;
using http::Response;

// A refusal about one member of the request (and, for a list, one of its
// entries): the page marks that field.
class MemberError : public HttpError {
public:
    MemberError(int iStatus, const std::string& strMessage, std::string strMember, int iIndex = -1)
        : HttpError(iStatus, strMessage), m_strMember(std::move(strMember)), m_iIndex(iIndex)
    {
    }
    Json::Value answer() const
    {
        Json::Value j(Json::objectValue);
        j["error"] = what();
        j["member"] = m_strMember;
        if (m_iIndex >= 0) {
            j["index"] = m_iIndex;
        }
        if (!m_jExtra.isNull()) {
            for (const std::string& strKey : m_jExtra.getMemberNames()) {
                j[strKey] = m_jExtra[strKey];
            }
        }
        return j;
    }
    Json::Value m_jExtra;  // more members of the answer (the tasks of a refused delete)

private:
    std::string m_strMember;
    int m_iIndex;
};

// A handler whose MemberError answers name the member.
template <AppHandler fn>
void namingMembers(App& app, const Request& req, Response& res)
{
    try {
        fn(app, req, res);
    } catch (const MemberError& e) {
        sendJson(res, e.answer(), e.status());
    }
}

// A host refusal of a member's value as the answer naming that member.
template <class F>
auto forMember(const char* szMember, F fn, int iIndex = -1)
{
    try {
        return fn();
    } catch (const evs_host::HostError& e) {
        throw MemberError(statusOf(e), e.what(), szMember, iIndex);
    }
}

const std::vector<std::string> kMembers = {"event", "text", "calendar", "random_delay", "catch_up"};

void checkMembers(const Json::Value& jBody)
{
    for (const std::string& strKey : jBody.getMemberNames()) {
        if (std::find(kMembers.begin(), kMembers.end(), strKey) == kMembers.end()) {
            throw MemberError(400, "unknown member " + evs_host::quoted(strKey) +
                                       " (an event has event, text, calendar, random_delay and catch_up)",
                              strKey);
        }
    }
}

// The calendar expressions of a body, normalised by systemd (each once).
std::vector<std::string> calendarsOf(const Json::Value& jCalendar)
{
    std::vector<std::string> vecExpressions;
    if (jCalendar.isString()) {
        vecExpressions.push_back(jCalendar.asString());
    } else if (jCalendar.isArray()) {
        for (Json::ArrayIndex i = 0; i < jCalendar.size(); ++i) {
            if (!jCalendar[i].isString()) {
                throw MemberError(400, "calendar must be a list of calendar expressions (texts)", "calendar",
                                  static_cast<int>(i));
            }
            vecExpressions.push_back(jCalendar[i].asString());
        }
    } else {
        throw MemberError(400, "calendar must be a list of calendar expressions (texts)", "calendar");
    }
    size_t nRefused = 0;
    try {
        return evs_host::normaliseCalendars(vecExpressions, &nRefused);
    } catch (const evs_host::HostError& e) {
        throw MemberError(400, e.what(), "calendar", static_cast<int>(nRefused));
    }
}

// A random delay given as seconds or in systemd's time span syntax.
long long randomDelayOf(const Json::Value& jDelay)
{
    if (jDelay.isIntegral() && jDelay.asInt64() >= 0) {
        return jDelay.asInt64();
    }
    if (!jDelay.isString()) {
        throw MemberError(400, "random_delay must be seconds (0 or more) or a time span such as \"10min\"",
                          "random_delay");
    }
    return forMember("random_delay", [&] { return evs_host::timespanSeconds(jDelay.asString()); });
}

// The members a body gives, applied to an event (a new one or the stored one).
void applyBody(const Json::Value& jBody, evs_host::UserEvent& event)
{
    checkMembers(jBody);
    if (jBody.isMember("text")) {
        if (!jBody["text"].isString() || jBody["text"].asString().find_first_of("\r\n") != std::string::npos) {
            throw MemberError(400, "the description is one line of text", "text");
        }
        event.strText = jBody["text"].asString();
    }
    if (jBody.isMember("calendar")) {
        event.vecCalendars = calendarsOf(jBody["calendar"]);
    }
    if (jBody.isMember("random_delay")) {
        event.llRandomDelay = randomDelayOf(jBody["random_delay"]);
    }
    if (jBody.isMember("catch_up")) {
        if (!jBody["catch_up"].isBool()) {
            throw MemberError(400, "catch_up must be true or false", "catch_up");
        }
        event.blCatchUp = jBody["catch_up"].asBool();
    }
}

// The event of either list as GET /api/events/NAME shows it.
Json::Value shownEvent(const Store& store, const std::string& strName)
{
    for (const evs_host::EventView& view : evs_host::allEvents(true)) {
        if (view.strName == strName) {
            return evs_host::eventShowDocument(view, evs_host::tasksOfEvent(store.host(), strName));
        }
    }
    throw HttpError(404, "no event " + evs_host::quoted(strName));
}

// The stored event of the administrator's, or the refusal that says why not.
evs_host::UserEvent& storedEvent(std::vector<evs_host::UserEvent>& vecEvents, const std::string& strName,
                                 const std::string& strVerb)
{
    for (evs_host::UserEvent& event : vecEvents) {
        if (event.strName == strName) {
            return event;
        }
    }
    const std::vector<std::string> vecSystem = evs_host::eventNames();
    if (std::find(vecSystem.begin(), vecSystem.end(), strName) != vecSystem.end()) {
        throw MemberError(400, evs_host::quoted(strName) + " is an event of the system's list and cannot be " + strVerb,
                          "event");
    }
    throw HttpError(404, "no event " + evs_host::quoted(strName));
}

// The answer to a change: the event as shown, and how its timer stands. A
// timer that could not be put in line is said with the event kept.
void sendChange(const Store& store, Response& res, const evs_host::UserEvent& event, bool blDeleted, int iStatus)
{
    evs_host::TimerChange change;
    try {
        change = blDeleted ? evs_host::removeTimer(event.strName) : evs_host::applyTimer(event);
    } catch (const evs_host::HostError& e) {
        throw HttpError(500, std::string(e.what()) + (blDeleted ? " (the event is still stored: delete it again)"
                                                                : " (the event is stored: save it again to retry)"));
    }
    Json::Value j = blDeleted ? Json::Value(Json::objectValue) : shownEvent(store, event.strName);
    j["done"] = std::string(blDeleted ? "deleted" : iStatus == 201 ? "added" : "changed") + " event " + event.strName;
    j["timer"] = change.strNote;
    j["timer_loaded"] = change.blApplied;
    sendJson(res, j, iStatus);
}

void addEvent(App& app, const Request& req, Response& res)
{
    const Json::Value jBody = bodyObject(req);
    if (!jBody["event"].isString()) {
        throw MemberError(400, "event must be the new event's name", "event");
    }
    const std::string strName = jBody["event"].asString();
    const evs_host::UserEventsLock lock;
    const std::string strProblem = evs_host::userEventNameProblem(strName);
    if (!strProblem.empty()) {
        throw MemberError(400, strProblem, "event");
    }
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    if (evs_host::findUserEvent(vecEvents, strName) != nullptr) {
        throw MemberError(409, "an event named " + evs_host::quoted(strName) + " exists already", "event");
    }
    evs_host::UserEvent event;
    event.strName = strName;
    applyBody(jBody, event);
    vecEvents.push_back(event);
    evs_host::saveUserEvents(vecEvents);
    sendChange(app.store, res, event, false, 201);
}

void editEvent(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    const Json::Value jBody = bodyObject(req);
    if (jBody.isMember("event") && jBody["event"] != Json::Value(strName)) {
        throw MemberError(400, "a change keeps the event's name", "event");
    }
    const evs_host::UserEventsLock lock;
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    evs_host::UserEvent& stored = storedEvent(vecEvents, strName, "changed");
    applyBody(jBody, stored);
    const evs_host::UserEvent event = stored;
    evs_host::saveUserEvents(vecEvents);
    sendChange(app.store, res, event, false, 200);
}

void deleteEvent(App& app, const Request& req, Response& res)
{
    const std::string strName = req.vecMatches[1];
    const evs_host::UserEventsLock lock;
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    const evs_host::UserEvent event = storedEvent(vecEvents, strName, "deleted");
    const std::vector<std::string> vecTasks = evs_host::tasksOfEvent(app.store.host(), strName);
    if (!vecTasks.empty()) {
        std::string strList;
        for (const std::string& str : vecTasks) {
            strList += (strList.empty() ? "" : ", ") + str;
        }
        MemberError refusal(409, "event " + evs_host::quoted(strName) + " is used by " +
                                     (vecTasks.size() == 1 ? "the task " : "the tasks ") + strList +
                                     ": move them to another event first",
                            "event");
        refusal.m_jExtra["tasks"] = Json::Value(Json::arrayValue);
        for (const std::string& str : vecTasks) {
            refusal.m_jExtra["tasks"].append(str);
        }
        throw refusal;
    }
    vecEvents.erase(std::remove_if(vecEvents.begin(), vecEvents.end(),
                                   [&](const evs_host::UserEvent& stored) { return stored.strName == strName; }),
                    vecEvents.end());
    // The timer goes first: a timer left behind would fire a name the lists no longer know.
    sendChange(app.store, res, event, true, 200);
    evs_host::saveUserEvents(vecEvents);
}

// systemd's normal forms and next five times of calendar expressions (and a
// random delay in seconds), for an editor to show before anything is saved.
void previewEvent(App&, const Request& req, Response& res)
{
    const Json::Value jBody = bodyObject(req);
    checkMembers(jBody);
    const std::vector<std::string> vecCalendars =
        jBody.isMember("calendar") ? calendarsOf(jBody["calendar"]) : std::vector<std::string>();
    Json::Value j(Json::objectValue);
    j["calendar"] = Json::Value(Json::arrayValue);
    for (const std::string& str : vecCalendars) {
        j["calendar"].append(str);
    }
    j["next_times"] = Json::Value(Json::arrayValue);
    for (long long ll : evs_host::nextElapses(vecCalendars, 5)) {
        j["next_times"].append(static_cast<Json::Int64>(ll));
    }
    if (jBody.isMember("random_delay")) {
        j["random_delay"] = static_cast<Json::Int64>(randomDelayOf(jBody["random_delay"]));
    }
    sendJson(res, j);
}

// Both lists together: each entry with its kind, schedule and next fire.
void listEvents(App&, const Request&, Response& res)
{
    try {
        sendJson(res, evs_host::eventListDocument(evs_host::allEvents(true)));
    } catch (const evs_host::HostError& e) {
        throw HttpError(500, std::string("cannot read the event list: ") + e.what());
    }
}

void showEvent(App& app, const Request& req, Response& res)
{
    sendJson(res, shownEvent(app.store, req.vecMatches[1]));
}

}  // namespace

void installEventRoutes(http::Server& server, App& app)
{
    addRoutes(server, app,
              {
                  {Method::Get, "/api/events", listEvents},
                  // Touches nothing of the store: no lock, other requests go on meanwhile.
                  {Method::Post, "/api/events/preview", namingMembers<previewEvent>, Guarding::Unlocked},
                  {Method::Post, "/api/events", namingMembers<addEvent>},
                  {Method::Get, R"(/api/events/([^/]+))", showEvent},
                  {Method::Put, R"(/api/events/([^/]+))", namingMembers<editEvent>},
                  {Method::Delete, R"(/api/events/([^/]+))", namingMembers<deleteEvent>},
              });
}

}  // namespace web
