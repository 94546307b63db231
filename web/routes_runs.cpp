// The board of the store (every call recorded, whatever made it), one call
// with its tasks, a run's output as it grows, and the dry run of an event.
#include "api.h"
#include "routes.h"

#include "checks.h"

#include <evs_host/calls.h>
#include <evs_host/outcome.h>
#include <evs_host/plan.h>

#include <algorithm>

namespace web {

namespace {

using http::Request;
using http::Response;

// Bytes of output one answer carries at most; the page asks again from the
// offset it is given.
constexpr size_t kOutputPiece = 256 * 1024;

Json::Value callJson(const evs_host::Call& call)
{
    Json::Value j(Json::objectValue);
    j["call"] = static_cast<Json::Int64>(call.llFirstId);
    j["trigger"] = call.strTrigger;
    j["fire_time"] = static_cast<Json::Int64>(call.llFireTime);
    j["fire_time_text"] = evs_host::localTime(call.llFireTime);
    j["last_result_id"] = static_cast<Json::Int64>(call.llLastId);
    j["results"] = static_cast<Json::UInt64>(call.counts.nResults);
    j["succeeded"] = static_cast<Json::UInt64>(call.counts.nSucceeded);
    j["failed"] = static_cast<Json::UInt64>(call.counts.nFailed);
    j["running"] = static_cast<Json::UInt64>(call.counts.nRunning);
    if (call.counts.nNotStarted >= 0) {
        j["not_started"] = static_cast<Json::Int64>(call.counts.nNotStarted);
    }
    j["state"] = evs_host::callState(call.counts);
    j["text"] = evs_host::callText(call.counts);
    return j;
}

// A run this server started, as a call of the board: what it knows beyond
// the store (its id, what it planned, whether its engine ended).
void addPageRun(Json::Value& jCall, evs_host::Call& call, const Runs::PageCall& run)
{
    jCall["run"] = run.iId;
    jCall["kind"] = run.strKind;
    jCall["name"] = run.strName;
    jCall["live"] = !run.blEnded;
    if (run.blEnded) {
        call.counts.nNotStarted =
            run.nPlanned > call.counts.nResults ? static_cast<long long>(run.nPlanned - call.counts.nResults) : 0;
    }
    jCall["state"] = !run.blEnded && call.counts.nRunning == 0 ? "starting" : evs_host::callState(call.counts);
    jCall["text"] = evs_host::callText(call.counts);
    if (call.counts.nNotStarted >= 0) {
        jCall["not_started"] = static_cast<Json::Int64>(call.counts.nNotStarted);
    }
}

// Whether the call is the one this server's run made: its fire time once
// known, else a fire time within the seconds after the run's start among
// results stored after it (the engine reads its clock once when called).
bool madeBy(const Runs::PageCall& run, const evs_host::Call& call)
{
    if (run.strTrigger != call.strTrigger) {
        return false;
    }
    if (run.llFireTime != 0) {
        return run.llFireTime == call.llFireTime;
    }
    return call.llFireTime >= run.llFrom && call.llFireTime <= run.llFrom + 2 && call.llFirstId > run.llAfterResultId;
}

// Runs of this server that the store holds no result of (going, or ended
// having started nothing), placed among the calls by time.
Json::Value boardOfStore(App& app, long long llBefore, size_t nLimit)
{
    const std::vector<evs_host::Call> vecCalls = evs_host::listCalls(app.store.host(), llBefore, nLimit);
    std::vector<Runs::PageCall> vecRuns = app.runs.pageCalls(app.store);
    std::vector<bool> vecUsed(vecRuns.size(), false);
    std::vector<std::pair<long long, Json::Value>> vecRows;  // (time, call)
    for (evs_host::Call call : vecCalls) {
        Json::Value jCall = callJson(call);
        for (size_t i = 0; i < vecRuns.size(); ++i) {
            if (!vecUsed[i] && madeBy(vecRuns[i], call)) {
                addPageRun(jCall, call, vecRuns[i]);
                vecUsed[i] = true;
            }
        }
        vecRows.emplace_back(call.llFireTime, jCall);
    }
    const bool blLastPage = vecCalls.size() < nLimit;
    const long long llOldest = vecCalls.empty() ? 0 : vecCalls.back().llFireTime;
    for (size_t i = 0; i < vecRuns.size(); ++i) {
        const Runs::PageCall& run = vecRuns[i];
        if (vecUsed[i] || run.llFireTime != 0 || (llBefore > 0 && !blLastPage) ||
            (!blLastPage && run.llFrom < llOldest)) {
            continue;
        }
        evs_host::Call call;
        call.strTrigger = run.strTrigger;
        call.llFireTime = run.llFrom;
        Json::Value jCall = callJson(call);
        jCall["call"] = Json::Value();
        addPageRun(jCall, call, run);
        if (run.blEnded && run.nPlanned == 0) {
            jCall["text"] = "nothing ran: no enabled task of " + run.strName + " starts";
        }
        vecRows.emplace_back(run.llFrom, jCall);
    }
    std::stable_sort(vecRows.begin(), vecRows.end(),
                     [](const auto& rowA, const auto& rowB) { return rowA.first > rowB.first; });
    Json::Value jOut(Json::arrayValue);
    for (auto& row : vecRows) {
        jOut.append(std::move(row.second));
    }
    return jOut;
}

Json::Value oneCall(App& app, long long llResultId)
{
    evs_host::Call call;
    std::vector<evs_host::ResultLine> vecLines;
    if (!evs_host::findCall(app.store.host(), llResultId, call, vecLines)) {
        throw HttpError(404, "no call holds a result with id " + std::to_string(llResultId));
    }
    Json::Value jOut = callJson(call);
    for (const Runs::PageCall& run : app.runs.pageCalls(app.store)) {
        if (madeBy(run, call)) {
            addPageRun(jOut, call, run);
            break;
        }
    }
    std::vector<long long> vecIds;
    for (const evs_host::ResultLine& line : vecLines) {
        vecIds.push_back(line.llId);
    }
    jOut["tasks"] = Json::Value(Json::arrayValue);
    for (const Json::Value& jResult : evs_host::resultRecords(app.store.host(), vecIds)) {
        jOut["tasks"].append(presentResult(jResult));
    }
    return jOut;
}

// How many bytes of the text end on a whole UTF-8 character: a character
// the run has written only in part, or that a piece's bound cut, comes whole
// with the next answer instead of as two replacement marks.
size_t wholeCharacters(const std::string& strText)
{
    const size_t cbText = strText.size();
    for (size_t cbBack = 1; cbBack <= 3 && cbBack <= cbText; ++cbBack) {
        const unsigned char c = static_cast<unsigned char>(strText[cbText - cbBack]);
        if ((c & 0xC0) == 0x80) {
            continue;  // a continuation byte: look further back for its lead
        }
        const size_t cbCharacter = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return cbCharacter > cbBack ? cbText - cbBack : cbText;
    }
    return cbText;
}

long long offsetParam(const Request& req)
{
    const std::string strValue = req.get_param_value("offset");
    if (strValue.empty()) {
        return 0;
    }
    if (strValue.size() > 15 || strValue.find_first_not_of("0123456789") != std::string::npos) {
        throw HttpError(400, "offset must be a whole number, 0 or more");
    }
    return std::stoll(strValue);
}

// The output from the offset on, read where the run writes it, through the
// host's safe reader; for an ended run whose file is gone, from the store's
// copy the library answers.
Json::Value outputFrom(App& app, long long llResultId, long long llOffset)
{
    Json::Value jResult;
    if (!app.store.host().findResult(llResultId, jResult)) {
        throw HttpError(404, "no result with id " + std::to_string(llResultId));
    }
    const bool blEnded = jResult["stop_time"].isIntegral();
    const evs_host::RunOutput output(jResult, app.store.host());
    Json::Value jOut(Json::objectValue);
    jOut["result_id"] = static_cast<Json::Int64>(llResultId);
    jOut["ended"] = blEnded;
    jOut["outcome"] = evs_host::outcomeText(jResult);
    const long long llSize = output.size();
    if (llSize < 0) {
        jOut["kept"] = false;
        jOut["text"] = "";
        jOut["offset"] = static_cast<Json::Int64>(llOffset);
        jOut["note"] = output.problem().empty() ? "the output of this run cannot be read now"
                                                : "the output of this run cannot be followed: " + output.problem();
        return jOut;
    }
    long long llNext = std::min(llOffset, llSize);
    std::string strText = output.readGrowth(&llNext);
    if (strText.size() > kOutputPiece) {
        llNext -= static_cast<long long>(strText.size() - kOutputPiece);
        strText.resize(kOutputPiece);
    }
    if (!blEnded || llNext < llSize) {
        const size_t cbWhole = wholeCharacters(strText);
        llNext -= static_cast<long long>(strText.size() - cbWhole);
        strText.resize(cbWhole);
    }
    jOut["kept"] = true;
    jOut["text"] = strText;
    jOut["offset"] = static_cast<Json::Int64>(llNext);
    jOut["size"] = static_cast<Json::Int64>(llSize);
    jOut["more"] = llNext < llSize;
    return jOut;
}

Json::Value planJson(const evs_host::Plan& plan)
{
    Json::Value jOut(Json::objectValue);
    jOut["trigger"] = plan.strTrigger;
    jOut["starts"] = Json::Value(Json::arrayValue);
    for (const evs_host::PlannedTask& task : plan.vecTasks) {
        Json::Value j(Json::objectValue);
        j["task"] = task.strName;
        j["level"] = task.iLevel;
        j["waits_for"] = Json::Value(Json::arrayValue);
        for (const std::string& strDep : task.vecWaitsFor) {
            j["waits_for"].append(strDep);
        }
        if (!task.strBlocked.empty()) {
            j["blocked"] = task.strBlocked;
        }
        jOut["starts"].append(j);
    }
    jOut["skipped"] = Json::Value(Json::arrayValue);
    for (const auto& skipped : plan.vecSkipped) {
        Json::Value j(Json::objectValue);
        j["task"] = skipped.first;
        j["reason"] = skipped.second;
        jOut["skipped"].append(j);
    }
    return jOut;
}

void listCalls(App& app, const Request& req, Response& res)
{
    const long long llBefore = intParam(req, "before", 0, 0, 999999999);
    const size_t nLimit = static_cast<size_t>(intParam(req, "limit", 25, 1, 100));
    sendJson(res, boardOfStore(app, llBefore, nLimit));
}

void showCall(App& app, const Request& req, Response& res)
{
    sendJson(res, oneCall(app, std::stoll(req.vecMatches[1])));
}

void showOutput(App& app, const Request& req, Response& res)
{
    sendJson(res, outputFrom(app, std::stoll(req.vecMatches[1]), offsetParam(req)));
}

void showPlan(App& app, const Request& req, Response& res)
{
    if (req.has_param("task")) {
        sendJson(res, planJson(evs_host::planTask(app.store.host(), app.store.task(req.get_param_value("task")))));
        return;
    }
    const std::string strEvent = req.get_param_value("event");
    checks::eventName(strEvent);
    sendJson(res, planJson(evs_host::planEvent(app.store.host(), strEvent)));
}

}  // namespace

void installRunRoutes(http::Server& server, App& app)
{
    addRoutes(server, app,
              {
                  {Method::Get, "/api/runs", listCalls},
                  {Method::Get, R"(/api/calls/(\d{1,18}))", showCall},
                  {Method::Get, R"(/api/results/(\d{1,18})/output)", showOutput},
                  {Method::Get, "/api/plan", showPlan},
              });
}

}  // namespace web
