// The results routes: the list of past runs, one run with its script and
// output as the page shows them, and pruning.
#include "routes.h"

#include <evs_host/prune.h>
#include <evs_host/results.h>

#include <time.h>

#include <algorithm>

namespace web {

using http::Request;
using http::Response;

namespace {

// "1700000000", "2026-12-23", "2026-12-23 10:00" or "2026-12-23T10:00:00" (local time).
Json::Int64 parseSince(const std::string& strText)
{
    if (!strText.empty() && strText.find_first_not_of("0123456789") == std::string::npos && strText.size() < 12) {
        return std::stoll(strText);
    }
    struct tm tm = {};
    std::string strNorm = strText;
    std::replace(strNorm.begin(), strNorm.end(), 'T', ' ');
    const char* szEnd = nullptr;
    for (const char* szFormat : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d"}) {
        tm = {};
        szEnd = strptime(strNorm.c_str(), szFormat, &tm);
        if (szEnd != nullptr && *szEnd == '\0') {
            break;
        }
        szEnd = nullptr;
    }
    if (szEnd == nullptr) {
        throw HttpError(400, "since must be a time like 2026-12-23 10:00 or seconds since the epoch, not \"" +
                                 strText + "\"");
    }
    tm.tm_isdst = -1;
    return static_cast<Json::Int64>(mktime(&tm));
}

// The bytes the library's answer already left out between the parts it
// kept, from its line "[output cut: N bytes left out]" when that lies within
// [posFrom, posTo); 0 and no line otherwise. *pcbLine: that line's own length.
unsigned long long cutBefore(const std::string& strText, size_t posFrom, size_t posTo, size_t* pcbLine)
{
    static const std::string kMark = "\n[output cut: ";
    *pcbLine = 0;
    const size_t posMark = strText.find(kMark, posFrom);
    if (posMark == std::string::npos || posMark >= posTo) {
        return 0;
    }
    const size_t posDigits = posMark + kMark.size();
    const size_t posEnd = strText.find_first_not_of("0123456789", posDigits);
    const size_t posEol = strText.find('\n', posDigits);
    if (posEnd == posDigits || posEnd == std::string::npos || posEnd - posDigits > 18 || posEol == std::string::npos ||
        strText.compare(posEnd, 17, " bytes left out]\n") != 0) {
        return 0;
    }
    *pcbLine = posEol + 1 - posMark;  // with the line end before it, which the library added
    return std::stoull(strText.substr(posDigits, posEnd - posDigits));
}

// What the page shows of a run's script or output: its beginning and its
// end, 1 MiB in all, with a line between them saying how many bytes of the
// file are not shown (those the library's answer left out included).
std::string truncated(const std::string& strText, const char* szWhat)
{
    constexpr size_t kHalf = 512 * 1024;
    if (strText.size() <= 2 * kHalf) {
        return strText;
    }
    const size_t posTailFrom = strText.size() - kHalf;
    size_t cbLine = 0;
    const unsigned long long ullCut = cutBefore(strText, kHalf > 0 ? kHalf - 1 : 0, posTailFrom, &cbLine);
    const unsigned long long ullLeftOut = (posTailFrom - kHalf) - cbLine + ullCut;
    std::string strOut = strText.substr(0, kHalf);
    strOut += "\n[" + std::to_string(ullLeftOut) + " bytes of the " + szWhat + " are not shown here]\n";
    strOut.append(strText, posTailFrom, std::string::npos);
    return strOut;
}

void listResults(App& app, const Request& req, Response& res)
{
    evs_host::ResultQuery query;
    query.strTask = req.get_param_value("task");
    query.blFailed = req.get_param_value("failed") == "1" || req.get_param_value("failed") == "true";
    if (req.has_param("since") && !req.get_param_value("since").empty()) {
        query.blSince = true;
        query.llSince = parseSince(req.get_param_value("since"));
    }
    query.nLimit = static_cast<size_t>(intParam(req, "limit", 200, 1, 1000));
    query.llBefore = intParam(req, "before", 0, 0, 999999999);
    const evs_host::ResultList list = evs_host::listResults(app.store.host(), query);
    std::vector<long long> vecIds;
    for (const evs_host::ResultLine& line : list.lines) {
        vecIds.push_back(line.llId);
    }
    Json::Value jOut(Json::objectValue);
    jOut["results"] = Json::Value(Json::arrayValue);
    for (const Json::Value& jResult : evs_host::resultRecords(app.store.host(), vecIds)) {
        jOut["results"].append(presentResult(jResult));
    }
    jOut["matching"] = static_cast<Json::UInt64>(list.nMatching);
    if (list.blMoreMatching) {
        jOut["matching_more"] = true;  // more than "matching" match: the count stops there
    }
    jOut["limit"] = static_cast<Json::UInt64>(query.nLimit);
    sendJson(res, jOut);
}

// The stored result the route names; HttpError 404 when there is none.
Json::Value storedResult(App& app, const std::string& strId)
{
    Json::Value jFilter(Json::objectValue), jStored;
    jFilter["result_id"] = static_cast<Json::Int64>(std::stoll(strId));
    int iFound = app.store.results()->recGetOne(jFilter, jStored);
    if (iFound < 0) {
        throw HttpError(500, "cannot read the result from the store");
    }
    if (iFound == 0) {
        throw HttpError(404, "no result with id " + strId);
    }
    return jStored;
}

void showResult(App& app, const Request& req, Response& res)
{
    const Json::Value jStored = storedResult(app, req.vecMatches[1]);
    Json::Value jIn(Json::objectValue), jFiles(Json::objectValue);
    jIn["result_id"] = jStored["result_id"];
    jIn["task_name"] = jStored["task_name"];
    if (recResultGetFile(app.store.results(), jIn, jFiles) < 0) {
        throw HttpError(500, "cannot read the script and output of result " + std::string(req.vecMatches[1]));
    }
    Json::Value jOut(Json::objectValue);
    jOut["result"] = presentResult(jStored);
    jOut["script_in"] = truncated(jFiles["script_in"].asString(), "script");
    jOut["script_out"] = truncated(jFiles["script_out"].asString(), "output");
    sendJson(res, jOut);
}

// A count member of a prune's body: 0 when absent, HttpError 400 unless a
// whole number of 0 or more.
long long pruneCount(const Json::Value& jBody, const char* szKey)
{
    if (!jBody.isMember(szKey)) {
        return 0;
    }
    if (!jBody[szKey].isIntegral() || jBody[szKey].asInt64() < 0) {
        throw HttpError(400, std::string(szKey) + " must be a whole number, 0 or more");
    }
    return jBody[szKey].asInt64();
}

void pruneStored(App& app, const Request& req, Response& res)
{
    const Json::Value jBody = bodyObject(req);
    const long long llKeep = pruneCount(jBody, "keep"), llDays = pruneCount(jBody, "days");
    if (jBody.isMember("task") && !jBody["task"].isString()) {
        throw HttpError(400, "task must be a task name");
    }
    if (jBody.isMember("dry_run") && !jBody["dry_run"].isBool()) {
        throw HttpError(400, "dry_run must be true or false");
    }
    if (llKeep == 0 && llDays == 0) {
        throw HttpError(400, "give keep N or days D (or both)");
    }
    const bool blDryRun = jBody.isMember("dry_run") && jBody["dry_run"].asBool();
    const evs_host::PruneOutcome outcome = evs_host::pruneResults(
        app.store.host(), jBody.isMember("task") ? jBody["task"].asString() : std::string(), llKeep, llDays, blDryRun);
    sendJson(res, evs_host::pruneJson(outcome, blDryRun));
}

}  // namespace

void installResultRoutes(http::Server& server, App& app)
{
    addRoutes(server, app,
              {
                  {Method::Get, "/api/results", listResults},
                  {Method::Get, R"(/api/results/(\d{1,18}))", showResult},
                  {Method::Post, "/api/results/prune", pruneStored},
              });
}

}  // namespace web
