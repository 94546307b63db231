#include "runs.h"

#include "checks.h"
#include "common.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <thread>

namespace web {

int workerMain(const std::string& strKind, const std::string& strName)
{
    try {
        Store store;
        if (strKind == "event") {
            Json::Value jIn(Json::objectValue);
            jIn["event"] = strName;
            return runByEvent(store.tasks(), store.results(), jIn, store.db()) == 0 ? 0 : 1;
        }
        if (strKind == "task") {
            Json::Value jTask = store.task(strName);
            return runTaskOne(jTask, store.tasks(), store.results(), store.db()) == 0 ? 0 : 1;
        }
        std::cerr << "evornscheduler-web: unknown worker kind " << strKind << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: worker: " << e.what() << std::endl;
    }
    return 2;
}

std::vector<Runs::PlannedTask> eventPlan(const Json::Value& jTasks, const std::string& strEvent)
{
    std::vector<Runs::PlannedTask> plan;
    std::map<std::string, size_t> index;
    std::vector<Runs::PlannedTask> all;
    for (const Json::Value& jTask : jTasks) {
        Runs::PlannedTask t;
        t.strName = jTask["task_name"].asString();
        t.blEnabled = jTask["enable"].asBool();
        t.blRunIfSucceeded = jTask["run_if"].isString() && jTask["run_if"].asString() == "succeeded";
        try {
            t.deps = checks::dependencyNames(jTask["depend_on_task"].asString());
        } catch (const HttpError&) {
            continue;  // never started by an event: readers refuse the text
        }
        if (jTask["event"].asString() == strEvent && jTask["depend_on_task"].isString() &&
            jTask["depend_on_task"].asString().empty() && t.blEnabled) {
            index[t.strName] = plan.size();
            plan.push_back(t);
        } else {
            all.push_back(t);
        }
    }
    // Add the tasks that wait for a planned one until nothing more joins; a
    // level is one more than the deepest planned dependency.
    bool blGrew = true;
    while (blGrew) {
        blGrew = false;
        for (Runs::PlannedTask& t : all) {
            if (t.strName.empty() || index.count(t.strName) != 0) {
                continue;
            }
            for (const std::string& strDep : t.deps) {
                if (index.count(strDep) != 0) {
                    index[t.strName] = plan.size();
                    plan.push_back(t);
                    t.strName.clear();
                    blGrew = true;
                    break;
                }
            }
        }
    }
    for (size_t iPass = 0; iPass < plan.size(); ++iPass) {
        bool blChanged = false;
        for (Runs::PlannedTask& t : plan) {
            for (const std::string& strDep : t.deps) {
                auto it = index.find(strDep);
                if (it != index.end() && plan[it->second].iLevel + 1 > t.iLevel) {
                    t.iLevel = plan[it->second].iLevel + 1;
                    blChanged = true;
                }
            }
        }
        if (!blChanged) {
            break;
        }
    }
    std::stable_sort(plan.begin(), plan.end(),
                     [](const Runs::PlannedTask& a, const Runs::PlannedTask& b) { return a.iLevel < b.iLevel; });
    return plan;
}

Runs::Runs() : m_state(std::make_shared<State>()) {}

int Runs::startEvent(Store& store, const std::string& strEvent)
{
    checks::eventName(strEvent);
    return start("event", strEvent, eventPlan(store.allTasks(), strEvent));
}

int Runs::startTask(Store& store, const std::string& strTask)
{
    Json::Value jTask = store.task(strTask);
    PlannedTask t;
    t.strName = strTask;
    t.blEnabled = true;  // a task run on demand runs whether enabled or not
    return start("task", strTask, {t});
}

int Runs::start(const std::string& strKind, const std::string& strName, std::vector<PlannedTask> plan)
{
    // Everything the child needs is made before fork: between fork and exec
    // it only calls what is safe in a child of a threaded process.
    std::vector<std::string> args = {"evornscheduler-web", "--worker", strKind, strName};
    std::vector<char*> argv;
    for (std::string& strArg : args) {
        argv.push_back(&strArg[0]);
    }
    argv.push_back(nullptr);
    Run run;
    run.strKind = strKind;
    run.strName = strName;
    run.plan = std::move(plan);
    run.tStart = time(nullptr);

    std::lock_guard<std::mutex> lock(m_state->mutex);
    pid_t pid = fork();
    if (pid < 0) {
        throw HttpError(500, std::string("cannot start a worker: ") + strerror(errno));
    }
    if (pid == 0) {
        // Its own session: a signal for the server's terminal does not cut a
        // run short, and the run's records are completed.
        setsid();
        int fdNull = ::open("/dev/null", O_RDWR);
        if (fdNull >= 0) {
            dup2(fdNull, 0);
        }
        prepareChildForExec();
        execv("/proc/self/exe", argv.data());
        _exit(127);
    }
    run.pid = pid;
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
    std::thread([state, pid, iId] {
        int iStatus = 0;
        while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard<std::mutex> lock(state->mutex);
        auto it = state->runs.find(iId);
        if (it != state->runs.end()) {
            it->second.blEnded = true;
            it->second.iStatus = iStatus;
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
    jRun["started"] = static_cast<Json::Int64>(run.tStart);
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

Json::Value Runs::board(Store& store, int iId)
{
    Run run;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_state->runs.find(iId);
        if (it == m_state->runs.end()) {
            throw HttpError(404, "no run " + std::to_string(iId) + " started by this server");
        }
        run = it->second;
    }
    const time_t tNow = time(nullptr);
    const std::string strTrigger = run.strKind == "event" ? run.strName : "on_demand";
    struct Row {
        Json::Value jRow{Json::objectValue};
        std::string strState;
        bool blFailed = false;
    };
    std::map<std::string, Row> rows;
    for (const PlannedTask& t : run.plan) {
        Json::Value jFilter(Json::objectValue), jResults;
        jFilter["task_name"] = t.strName;
        jFilter["trigger_event"] = strTrigger;
        if (store.results()->recList(jFilter, jResults) < 0) {
            throw HttpError(500, "cannot read the results of " + t.strName);
        }
        Row row;
        row.jRow["task_name"] = t.strName;
        row.jRow["level"] = t.iLevel;
        row.jRow["waits_for"] = Json::Value(Json::arrayValue);
        for (const std::string& strDep : t.deps) {
            row.jRow["waits_for"].append(strDep);
        }
        for (Json::ArrayIndex i = jResults.size(); i-- > 0;) {
            const Json::Value& jResult = jResults[i];
            const char* szTime = run.strKind == "event" ? "event_fire_time" : "start_time";
            if (jResult[szTime].asInt64() < run.tStart) {
                continue;
            }
            row.jRow["result_id"] = jResult["result_id"];
            if (jResult["stop_time"].isIntegral()) {
                row.strState = "done";
                row.blFailed = checks::failed(jResult["exit_info"]);
                row.jRow["exit"] = checks::exitInWords(jResult["exit_info"]);
                row.jRow["failed"] = row.blFailed;
                row.jRow["seconds"] = jResult["stop_time"].asInt64() - jResult["start_time"].asInt64();
            } else {
                row.strState = "running";
                row.jRow["pid"] = jResult["pid"];
                row.jRow["seconds"] = static_cast<Json::Int64>(tNow - jResult["start_time"].asInt64());
            }
            break;
        }
        rows[t.strName] = row;
    }
    Json::Value jBoard = describe(run);
    jBoard["tasks"] = Json::Value(Json::arrayValue);
    bool blLive = false;
    for (const PlannedTask& t : run.plan) {
        Row& row = rows[t.strName];
        if (row.strState.empty()) {
            std::string strWhy;
            std::vector<std::string> waiting;
            for (const std::string& strDep : t.deps) {
                auto it = rows.find(strDep);
                if (it == rows.end()) {
                    continue;  // a dependency outside the run: never finished in it
                }
                if (it->second.strState == "skipped") {
                    strWhy = "waiting for " + strDep + ", which did not run";
                } else if (it->second.strState == "done" && it->second.blFailed && t.blRunIfSucceeded) {
                    strWhy = strDep + " did not succeed";
                } else if (it->second.strState != "done") {
                    waiting.push_back(strDep);
                }
            }
            if (!t.blEnabled) {
                strWhy = "disabled";
            }
            if (strWhy.empty() && run.blEnded) {
                strWhy = waiting.empty() ? "did not start (already running, or its launch failed: see the system log)"
                                         : "waiting for " + waiting.front() + ", which did not end in this run";
            }
            if (!strWhy.empty()) {
                row.strState = "skipped";
                row.jRow["reason"] = strWhy;
            } else {
                row.strState = "waiting";
                row.jRow["waiting_for"] = Json::Value(Json::arrayValue);
                for (const std::string& strDep : waiting) {
                    row.jRow["waiting_for"].append(strDep);
                }
            }
        }
        if (row.strState == "running" || row.strState == "waiting") {
            blLive = true;
        }
        row.jRow["state"] = row.strState;
        jBoard["tasks"].append(row.jRow);
    }
    jBoard["live"] = !run.blEnded || blLive;
    return jBoard;
}

}  // namespace web
