// Runs started from the page, each in an engine's process of its own, and
// the boards read back for them.
#include "runs.h"

#include "checks.h"
#include "common.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace web {
namespace {

// Ended runs beyond this many are forgotten, oldest first.
constexpr size_t kRunsKept = 100;

}  // namespace

Runs::Runs() : m_pState(std::make_shared<State>()) {}

// Drains the worker's standard output until every writer closed it (the
// worker, and runs that kept it): the library's lines are not read for
// outcomes (the call's report gives them), and the runs' output is kept with
// each run's result.
void Runs::drainWorkerOutput(int fdRead)
{
    Fd fd(fdRead);
    evs_host::readLines(fd.get(), [](const std::string&) {}, evs_host::kLinePieceBytes);  // a run's output without line ends
}

void Runs::watchWorker(std::shared_ptr<State> pState, int iId, std::shared_ptr<evs_host::EngineProcess> pEngine)
{
    evs_host::EngineWatch watch;
    watch.fnWindow = [&pState, iId](const std::function<void(evs_host::RunWindow&)>& fnChange) {
        std::lock_guard<std::mutex> lock(pState->mutex);
        auto it = pState->mapRuns.find(iId);
        evs_host::RunWindow windowDropped;  // a run never dropped while live; its report is still read
        fnChange(it != pState->mapRuns.end() ? it->second.window : windowDropped);
    };
    const evs_host::EngineEnd end = pEngine->watch(watch);
    std::lock_guard<std::mutex> lock(pState->mutex);
    auto it = pState->mapRuns.find(iId);
    if (it != pState->mapRuns.end()) {
        it->second.blEnded = true;
        it->second.iStatus = end.iStatus;
    }
}

int Runs::startEvent(Store& store, const std::string& strEvent)
{
    checks::eventName(strEvent);
    evs_host::Plan plan = evs_host::planEvent(store.host(), strEvent);
    const evs_host::RunWindow window = evs_host::openRunWindow(store.host(), plan.strTrigger);
    return start({evs_host::kEngineEvent, strEvent}, std::move(plan), window);
}

int Runs::startTask(Store& store, const std::string& strTask)
{
    evs_host::Plan plan = evs_host::planTask(store.host(), store.task(strTask));
    const evs_host::RunWindow window = evs_host::openRunWindow(store.host(), plan.strTrigger);
    return start({evs_host::kEngineTask, strTask}, std::move(plan), window);
}

int Runs::start(const evs_host::EngineRequest& request, evs_host::Plan plan, const evs_host::RunWindow& window)
{
    // The worker's standard output: the library's lines, and the runs'
    // output that the engine copies there; drained, never put into the
    // server's own output (a run's output is kept with its result).
    int afdLog[2];
    if (pipe2(afdLog, O_CLOEXEC) != 0) {
        throw HttpError(500, std::string("cannot start a worker: ") + strerror(errno));
    }
    Fd fdLogRead(afdLog[0]), fdLogWrite(afdLog[1]);
    std::shared_ptr<evs_host::EngineProcess> pEngine;
    try {
        pEngine = std::make_shared<evs_host::EngineProcess>(request, fdLogWrite.get());
    } catch (const evs_host::HostError& e) {
        throw HttpError(500, e.what());
    }
    fdLogWrite.reset();
    std::thread(drainWorkerOutput, fdLogRead.release()).detach();

    Run run;
    run.strKind = request.strKind;
    run.strName = request.strName;
    run.plan = std::move(plan);
    run.window = window;
    pEngine->bindWindow(run.window);
    run.pEngine = pEngine;
    int iId = 0;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        iId = run.iId = m_pState->iNextId++;
        m_pState->mapRuns[iId] = std::move(run);
        while (m_pState->mapRuns.size() > kRunsKept && m_pState->mapRuns.begin()->second.blEnded) {
            m_pState->mapRuns.erase(m_pState->mapRuns.begin());
        }
    }
    // The worker is reaped by a thread of its own, waiting for that pid only
    // (the server's other children, Graphviz, are waited for where they run).
    std::thread(watchWorker, m_pState, iId, pEngine).detach();
    return iId;
}

Json::Value Runs::describe(const Run& run)
{
    Json::Value jRun(Json::objectValue);
    jRun["id"] = run.iId;
    jRun["kind"] = run.strKind;
    jRun["name"] = run.strName;
    jRun["started"] = static_cast<Json::Int64>(run.window.llFrom);
    jRun["started_text"] = evs_host::localTime(run.window.llFrom);
    jRun["worker_pid"] = run.pEngine->pid();
    jRun["ended"] = run.blEnded;
    if (run.blEnded) {
        jRun["worker_exit"] = WIFEXITED(run.iStatus) ? WEXITSTATUS(run.iStatus) : 128 + WTERMSIG(run.iStatus);
    }
    return jRun;
}

Json::Value Runs::list()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    Json::Value jRuns(Json::arrayValue);
    for (auto it = m_pState->mapRuns.rbegin(); it != m_pState->mapRuns.rend(); ++it) {
        jRuns.append(describe(it->second));
    }
    return jRuns;
}

std::vector<Runs::PageCall> Runs::pageCalls(Store& store)
{
    std::vector<Run> vecRuns;
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        for (auto it = m_pState->mapRuns.rbegin(); it != m_pState->mapRuns.rend(); ++it) {
            vecRuns.push_back(it->second);
        }
    }
    std::vector<PageCall> vecOut;
    for (Run& run : vecRuns) {
        // A live run's fire time is learnt from its results while they run
        // (the board of the store matches the others by their start).
        if (!run.blEnded && run.window.llFireTime == 0) {
            try {
                outcomes(store, run.iId, run);
            } catch (const HttpError&) {
                continue;  // dropped meanwhile
            }
        }
        PageCall call;
        call.iId = run.iId;
        call.strKind = run.strKind;
        call.strName = run.strName;
        call.strTrigger = run.window.strTrigger;
        call.llFrom = run.window.llFrom;
        call.llFireTime = run.window.llFireTime;
        call.llAfterResultId = run.window.llAfterResultId;
        call.blEnded = run.blEnded;
        call.nPlanned = run.plan.vecTasks.size();
        vecOut.push_back(std::move(call));
    }
    return vecOut;
}

size_t Runs::liveCount()
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    return static_cast<size_t>(std::count_if(m_pState->mapRuns.begin(), m_pState->mapRuns.end(),
                                             [](const auto& entry) { return !entry.second.blEnded; }));
}

std::vector<evs_host::Outcome> Runs::outcomes(Store& store, int iId, Run& run)
{
    {
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        auto it = m_pState->mapRuns.find(iId);
        if (it == m_pState->mapRuns.end()) {
            throw HttpError(404, "no run " + std::to_string(iId) + " started by this server");
        }
        run = it->second;
    }
    std::vector<evs_host::Outcome> vecOut =
        evs_host::readOutcomes(store.host(), run.plan, run.window, run.blEnded, "");
    if (run.blEnded && run.blStopAsked) {
        evs_host::markStoppedBeforeStart(vecOut);
    }
    {
        // What was learnt about the run's results (its fire time) is kept.
        std::lock_guard<std::mutex> lock(m_pState->mutex);
        auto it = m_pState->mapRuns.find(iId);
        if (it != m_pState->mapRuns.end() && run.window.llFireTime != 0) {
            it->second.window.llFireTime = run.window.llFireTime;
        }
    }
    return vecOut;
}

void Runs::stopStarting(int iId)
{
    std::lock_guard<std::mutex> lock(m_pState->mutex);
    auto it = m_pState->mapRuns.find(iId);
    if (it != m_pState->mapRuns.end()) {
        it->second.blStopAsked = true;
        it->second.pEngine->stopStarting();
    }
}

std::vector<std::pair<std::string, long long>> Runs::runningResults(Store& store, int iId)
{
    Run run;
    std::vector<std::pair<std::string, long long>> vecOut;
    for (const evs_host::Outcome& outcome : outcomes(store, iId, run)) {
        if (outcome.state == evs_host::RunState::Running && outcome.jResult["result_id"].isIntegral()) {
            vecOut.emplace_back(outcome.strName, outcome.jResult["result_id"].asInt64());
        }
    }
    return vecOut;
}

Json::Value Runs::board(Store& store, int iId)
{
    Run run;
    const std::vector<evs_host::Outcome> vecOutcomes = outcomes(store, iId, run);
    const long long llNow = time(nullptr);
    Json::Value jBoard = describe(run);
    jBoard["tasks"] = Json::Value(Json::arrayValue);
    bool blLive = !run.blEnded;
    for (size_t i = 0; i < vecOutcomes.size(); ++i) {
        const evs_host::Outcome& outcome = vecOutcomes[i];
        Json::Value jRow = evs_host::outcomeJson(outcome);
        jRow["text"] = evs_host::progressText(outcome, llNow);
        jRow["waits_for"] = Json::Value(Json::arrayValue);
        for (const std::string& strDep : run.plan.vecTasks[i].vecWaitsFor) {
            jRow["waits_for"].append(strDep);
        }
        if (outcome.state == evs_host::RunState::Running) {
            jRow["seconds"] = static_cast<Json::Int64>(llNow > outcome.llStart ? llNow - outcome.llStart : 0);
            blLive = true;
        }
        jBoard["tasks"].append(jRow);
    }
    for (const auto& skipped : run.plan.vecSkipped) {
        Json::Value jRow = evs_host::skippedJson(skipped);
        jRow["text"] = "skipped: " + skipped.second;
        jBoard["tasks"].append(jRow);
    }
    jBoard["live"] = blLive;
    return jBoard;
}

}  // namespace web
