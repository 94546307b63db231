// Runs started from the page, each in a worker process of the server.
#include "runs.h"

#include "checks.h"
#include "common.h"

#include <evs_host/engine_call.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <set>
#include <thread>

namespace web {

int workerMain(const std::string& strKind, const std::string& strName, int fdStart, int fdStop, int fdReport)
{
    if (fdStop >= 0 && fcntl(fdStop, F_SETFD, FD_CLOEXEC) == 0) {
        setenv(EVORNSCHEDULER_STOP_FD_VARIABLE, std::to_string(fdStop).c_str(), 1);
    }
    if (fdReport >= 0 && fcntl(fdReport, F_SETFD, FD_CLOEXEC) == 0) {
        setenv(EVORNSCHEDULER_REPORT_FD_VARIABLE, std::to_string(fdReport).c_str(), 1);
    }
    auto started = [fdStart] {
        if (fdStart >= 0) {
            std::string strNow = std::to_string(time(nullptr)) + "\n";
            ssize_t n = ::write(fdStart, strNow.data(), strNow.size());
            (void)n;  // the server then tries the seconds after the worker's start
            ::close(fdStart);
        }
    };
    blLogToStdout = true;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    try {
        Store store;
        if (strKind == "event") {
            Json::Value jIn(Json::objectValue);
            jIn["event"] = strName;
            started();
            return runByEvent(store.tasks(), store.results(), jIn, store.db()) == 0 ? 0 : 1;
        }
        if (strKind == "task") {
            Json::Value jTask = store.task(strName);
            started();
            return runTaskOne(jTask, store.tasks(), store.results(), store.db()) == 0 ? 0 : 1;
        }
        std::cerr << "evornscheduler-web: unknown worker kind " << strKind << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: worker: " << e.what() << std::endl;
    }
    return 2;
}

Runs::Runs() : m_state(std::make_shared<State>()) {}

// Drains the worker's standard output until every writer closed it (the
// worker, and runs that kept it): the library's lines are not read for
// outcomes (the call's report gives them), and the runs' output is kept with
// each run's result.
void Runs::drainWorkerOutput(int fdRead)
{
    Fd fd(fdRead);
    evs_host::readLines(fd.get(), [](const std::string&) {}, 65536);  // a run's output without line ends
}

void Runs::readReportLines(std::shared_ptr<State> state, int iId, int fdRead)
{
    Fd fd(fdRead);
    evs_host::readLines(
        fd.get(),
        [&](const std::string& strLine) {
            std::lock_guard<std::mutex> lock(state->mutex);
            auto it = state->runs.find(iId);
            if (it != state->runs.end()) {
                evs_host::takeReportLine(it->second.window, strLine);
            }
        },
        evs_host::kLinePieceBytes);
}

int Runs::startEvent(Store& store, const std::string& strEvent)
{
    checks::eventName(strEvent);
    evs_host::Plan plan = evs_host::planEvent(store.host(), strEvent);
    const evs_host::RunWindow window = evs_host::openRunWindow(store.host(), plan.strTrigger);
    return start("event", strEvent, std::move(plan), window);
}

int Runs::startTask(Store& store, const std::string& strTask)
{
    evs_host::Plan plan = evs_host::planTask(store.host(), store.task(strTask));
    const evs_host::RunWindow window = evs_host::openRunWindow(store.host(), plan.strTrigger);
    return start("task", strTask, std::move(plan), window);
}

int Runs::start(const std::string& strKind, const std::string& strName, evs_host::Plan plan,
                const evs_host::RunWindow& window)
{
    // Everything the child needs is made before fork: between fork and exec
    // it only calls what is safe in a child of a threaded process.
    std::vector<std::string> args = {"evornscheduler-web", "--worker-start-fd", "3", "--worker-stop-fd", "4",
                                     "--worker-report-fd", "5", "--worker", strKind, strName};
    std::vector<char*> argv;
    for (std::string& strArg : args) {
        argv.push_back(&strArg[0]);
    }
    argv.push_back(nullptr);
    Run run;
    run.strKind = strKind;
    run.strName = strName;
    run.plan = std::move(plan);
    run.window = window;

    int fdsStart[2];
    if (pipe2(fdsStart, O_CLOEXEC) != 0) {
        throw HttpError(500, std::string("cannot start a worker: ") + strerror(errno));
    }
    Fd startRead(fdsStart[0]), startWrite(fdsStart[1]);
    int fdsLog[2];
    if (pipe2(fdsLog, O_CLOEXEC) != 0) {
        throw HttpError(500, std::string("cannot start a worker: ") + strerror(errno));
    }
    Fd logRead(fdsLog[0]), logWrite(fdsLog[1]);
    std::unique_ptr<evs_host::EngineCall> call;
    try {
        call = std::make_unique<evs_host::EngineCall>();
    } catch (const evs_host::HostError& e) {
        throw HttpError(500, std::string("cannot start a worker: ") + e.what());
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    pid_t pid = fork();
    if (pid < 0) {
        throw HttpError(500, std::string("cannot start a worker: ") + strerror(errno));
    }
    if (pid == 0) {
        // Its own session: a signal for the server's terminal does not cut a
        // run short, and the run's records are completed.
        setsid();
        // Standard output is the log pipe: the library's lines, and the runs'
        // output that the engine copies there (dropped by the server, never
        // put into its own output; a run's output is kept with its result).
        int fdNull = ::open("/dev/null", O_RDWR);
        if (fdNull >= 0) {
            dup2(fdNull, 0);
        }
        dup2(logWrite.get(), 1);
        // Descriptors 3, 4 and 5, without close-on-exec: the worker writes
        // its start to 3 and hands 4, the stop pipe, and 5, the report pipe,
        // to the engine. Moved above these numbers first, so that placing
        // one never closes another.
        const int fdStartAbove = fcntl(startWrite.get(), F_DUPFD, 6);
        const int fdStopAbove = fcntl(call->engineStopFd(), F_DUPFD, 6);
        const int fdReportAbove = fcntl(call->engineReportFd(), F_DUPFD, 6);
        if (fdStartAbove < 0 || fdStopAbove < 0 || fdReportAbove < 0 || dup2(fdStartAbove, 3) < 0 ||
            dup2(fdStopAbove, 4) < 0 || dup2(fdReportAbove, 5) < 0) {
            _exit(127);
        }
        prepareChildForExec(6);
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    run.pid = pid;
    run.window.llEnginePid = pid;
    run.window.blReported = true;
    call->engineStarted();
    run.stopWrite = std::make_shared<Fd>(call->releaseStopWrite());
    run.iId = m_state->iNextId++;
    int iId = run.iId;
    m_state->runs[iId] = std::move(run);
    while (m_state->runs.size() > 100) {
        auto oldest = m_state->runs.begin();
        if (!oldest->second.blEnded) {
            break;
        }
        m_state->runs.erase(oldest);
    }
    // The worker is reaped by a thread of its own, waiting for that pid only
    // (the server's other children, Graphviz, are waited for where they run).
    std::shared_ptr<State> state = m_state;
    startWrite.reset();
    logWrite.reset();
    std::thread(drainWorkerOutput, logRead.release()).detach();
    std::thread(readReportLines, state, iId, call->releaseReportRead()).detach();
    int fdRead = startRead.release();  // the thread owns it now
    std::thread([state, pid, iId, fdRead] {
        // First the time the worker called the engine (nothing when it ended
        // before that), then its end.
        {
            Fd fd(fdRead);
            char buf[32] = {0};
            ssize_t n;
            while ((n = ::read(fd.get(), buf, sizeof buf - 1)) < 0 && errno == EINTR) {
            }
            long long llStart = n > 0 ? atoll(buf) : 0;
            if (llStart > 0) {
                std::lock_guard<std::mutex> lock(state->mutex);
                auto it = state->runs.find(iId);
                if (it != state->runs.end() && it->second.window.llFireTime == 0) {
                    it->second.window.llFrom = llStart;
                }
            }
        }
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = state->runs.find(iId);
        if (it != state->runs.end()) {
            it->second.blEnded = true;
            it->second.iStatus = iStatus;
            it->second.stopWrite->reset();
        }
    }).detach();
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
    jRun["worker_pid"] = run.pid;
    jRun["ended"] = run.blEnded;
    if (run.blEnded) {
        jRun["worker_exit"] = WIFEXITED(run.iStatus) ? WEXITSTATUS(run.iStatus) : 128 + WTERMSIG(run.iStatus);
    }
    return jRun;
}

Json::Value Runs::list()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    Json::Value jRuns(Json::arrayValue);
    for (auto it = m_state->runs.rbegin(); it != m_state->runs.rend(); ++it) {
        jRuns.append(describe(it->second));
    }
    return jRuns;
}

std::vector<Runs::PageCall> Runs::pageCalls(Store& store)
{
    std::vector<Run> vecRuns;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        for (auto it = m_state->runs.rbegin(); it != m_state->runs.rend(); ++it) {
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
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return static_cast<size_t>(std::count_if(m_state->runs.begin(), m_state->runs.end(),
                                             [](const auto& entry) { return !entry.second.blEnded; }));
}

std::vector<evs_host::Outcome> Runs::outcomes(Store& store, int iId, Run& run)
{
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_state->runs.find(iId);
        if (it == m_state->runs.end()) {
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
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_state->runs.find(iId);
        if (it != m_state->runs.end() && run.window.llFireTime != 0) {
            it->second.window.llFireTime = run.window.llFireTime;
        }
    }
    return vecOut;
}

void Runs::stopStarting(int iId)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto it = m_state->runs.find(iId);
    if (it != m_state->runs.end()) {
        it->second.blStopAsked = true;
        it->second.stopWrite->reset();
    }
}

std::vector<std::pair<std::string, long long>> Runs::runningResults(Store& store, int iId)
{
    Run run;
    std::vector<std::pair<std::string, long long>> vecOut;
    for (const evs_host::Outcome& o : outcomes(store, iId, run)) {
        if (o.state == evs_host::RunState::Running && o.jResult["result_id"].isIntegral()) {
            vecOut.emplace_back(o.strName, o.jResult["result_id"].asInt64());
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
        const evs_host::Outcome& o = vecOutcomes[i];
        Json::Value jRow = evs_host::outcomeJson(o);
        jRow["text"] = evs_host::progressText(o, llNow);
        jRow["waits_for"] = Json::Value(Json::arrayValue);
        for (const std::string& strDep : run.plan.vecTasks[i].vecWaitsFor) {
            jRow["waits_for"].append(strDep);
        }
        if (o.state == evs_host::RunState::Running) {
            jRow["seconds"] = static_cast<Json::Int64>(llNow > o.llStart ? llNow - o.llStart : 0);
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
