// The run loop: starts each task of its list as a child, polls its children
// once a second, records each ended run, mails, removes the run's temporary
// files and, for event runs, starts the tasks that waited for it.
//
// The loop keeps each live run as an evs::Run. Beyond the plain loop it
// stops runs past their time limit (SIGTERM to the run's process group,
// SIGKILL after the grace), lets a run that a signal ended finish when its
// whole process group has, tries a recording that the store refused again
// in the following cycles, and prunes old results after a recorded run.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <map>
#include <memory>

#include "engine/call_report.h"
#include "engine/end_reason.h"
#include "engine/launch_gate.h"
#include "engine/launch_places.h"
#include "engine/mail_failure.h"
#include "engine/retention.h"
#include "engine/run_if.h"
#include "engine/run.h"
#include "engine/run_files.h"
#include "engine/run_loop.h"
#include "engine/run_processes.h"
#include "engine/run_state.h"
#include "engine/stop_request.h"
#include "engine/waiting_task.h"
#include "engine/write_unit.h"
#include "frame/json_get.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/json_file.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace evs {

int64_t monotonicSeconds()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec);
}

int64_t monotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

RunPolicy runPolicyOf(const Json::Value& jConfig)
{
    RunPolicy policy;
    // Members that are not whole non-negative numbers keep the defaults.
    auto take = [&](const char* szKey, int64_t& llOut) {
        const int64_t llValue = int64Of(jConfig, szKey, -1);
        if (llValue >= 0) {
            llOut = llValue;
        }
    };
    take("stop_grace", policy.llStopGrace);
    take("record_retry", policy.llRecordRetry);
    take("keep_results", policy.llKeepResults);
    take("keep_days", policy.llKeepDays);
    return policy;
}

}  // namespace evs

namespace {

// What readiness reads of an ended run: its name, and how it ended when
// that was not normal 0 (the end run_if "succeeded" asks for). Entries stay
// this small so that the copy of the whole list for every readiness search
// stays cheap.
Json::Value completedEntry(const evs::Run& run)
{
    Json::Value jEntry(Json::objectValue);
    jEntry["task_name"] = run.jTaskName;
    if (!evs::endedSuccessfully(run.jExit)) {
        jEntry["exit_info"] = run.jExit;
    }
    return jEntry;
}

// A document kept as its text, back as the document.
Json::Value fromKeptText(const std::string& strText)
{
    Json::Value jDoc;
    if (!evs::jsonFromText(jDoc, strText)) {
        jDoc = Json::Value();
    }
    return jDoc;
}

// What the loop kept of the task document as launched (launchedKept).
Json::Value launchedTaskOf(const evs::Run& run)
{
    return fromKeptText(run.strTask);
}

// The run's result record as stored at its launch.
Json::Value launchedResultOf(const evs::Run& run)
{
    return fromKeptText(run.strResult);
}

// The run's working keys, back in a task document (the completion mail
// reads the temporary output through strOutputPath_tmp, the removal checks
// each file against the identities the launch kept under jRunFiles_tmp);
// jLaunched is launchedTaskOf(run), parsed once by the caller.
void putWorkingKeys(const evs::Run& run, const Json::Value& jLaunched, Json::Value& jDoc)
{
    if (!jDoc.isObject() && !jDoc.isNull()) {
        return;
    }
    evs::copyWorkingKeys(jLaunched, jDoc);
    if (!run.strScriptTmp.empty()) {
        jDoc["strScriptName_tmp"] = run.strScriptTmp;
    }
    if (!run.strOutputTmp.empty()) {
        jDoc["strOutputPath_tmp"] = run.strOutputTmp;
    }
    if (!run.strExitCodePath.empty()) {
        jDoc["strExitCode_tmp"] = run.strExitCodePath;
    }
}

// The name of a waiting task, for the lines about it.
std::string nameOf(const evs::WaitingTask& task)
{
    return task.blAsGiven ? evs::textOf(task.jAsGiven, "task_name") : task.strName;
}

// Moves a working key of the launched document into the run.
std::string takeWorkingKey(Json::Value& jTask, const char* szKey)
{
    Json::Value jRemoved;
    if (!jTask.isObject() || !jTask.removeMember(szKey, &jRemoved) || !jRemoved.isString()) {
        return std::string();
    }
    return jRemoved.asString();
}

// A time limit of the task: whole seconds above 0; anything else is none.
int64_t timeLimitOf(const Json::Value& jTask)
{
    const Json::Value& jLimit = evs::memberOf(jTask, "time_limit");
    if (jLimit.isNull()) {
        return 0;
    }
    if (!jLimit.isIntegral() || !jLimit.isInt64() || jLimit.asInt64() < 0) {
        EVS_ERROR("task=%s time_limit=%s is no number of seconds, no limit", evs::textOf(jTask, "task_name").c_str(),
                  evs::jsonToString(jLimit).c_str());
        return 0;
    }
    return jLimit.asInt64();
}

// What the loop reads of a launched task document until its run is
// recorded: the name, the owner, the time limit, what the completion mail
// reads (a run whose task was deleted meanwhile is mailed from this
// document) and the launch's file identities. The rest, the script first of
// all, goes at once: the loop's memory is what each fork of the host copies,
// and it would otherwise grow with every task of the event.
Json::Value launchedKept(const Json::Value& jTask)
{
    static const char* const kKept[] = {"task_name",     "owner",           "time_limit",   "notify_enable",
                                        "notify_mail",   "notify_if_error", "jRunFiles_tmp"};
    if (!jTask.isObject()) {
        return jTask;
    }
    Json::Value jKept(Json::objectValue);
    for (const char* szKey : kKept) {
        if (const Json::Value* pValue = jTask.find(szKey, szKey + strlen(szKey))) {
            jKept[szKey] = *pValue;
        }
    }
    return jKept;
}

// fdHold: the exit-code file's lock the launch took (runTask).
evs::Run makeRun(pid_t pid, Json::Value& jTask, Json::Value& jResult, int64_t llNow, evs::FileDescriptor fdHold)
{
    evs::Run run;
    run.pid = pid;
    // The child leads a session of its own: its process group is its pid.
    run.pgid = pid;
    run.strTaskName = evs::textOf(jTask, "task_name");
    run.owner = static_cast<uid_t>(evs::int64Of(jTask, "owner"));
    run.llStartTime = evs::int64Of(jResult, "start_time");
    run.llStartedMono = llNow;
    run.llStartedMonoMs = evs::monotonicMs();
    run.llTimeLimit = timeLimitOf(jTask);
    run.llDeadline = run.llTimeLimit > 0 ? llNow + run.llTimeLimit : 0;
    // The paths live in the run alone while it lasts.
    run.strExitCodePath = takeWorkingKey(jTask, "strExitCode_tmp");
    run.fdHold = std::move(fdHold);
    run.strScriptTmp = takeWorkingKey(jTask, "strScriptName_tmp");
    run.strOutputTmp = takeWorkingKey(jTask, "strOutputPath_tmp");
    run.jTaskName = evs::memberOf(jTask, "task_name");
    run.strTask = evs::jsonToString(launchedKept(jTask));
    jTask = Json::Value();
    run.strResult = evs::jsonToString(jResult);
    jResult = Json::Value();
    return run;
}

// Seconds a killed run's processes get to be reaped before the run is
// recorded all the same.
constexpr int64_t kSettleSeconds = 1;

// The time limit, and SIGKILL once the grace after SIGTERM has passed.
void enforceLimits(evs::Run& run, int64_t llNow, const evs::RunPolicy& policy)
{
    if (run.stop == evs::StopState::None && run.llDeadline > 0 && llNow >= run.llDeadline) {
        EVS_ERROR("task=%s passed its time limit of %" PRId64 " s, stopping it, pid=%u", run.strTaskName.c_str(),
                  run.llTimeLimit, static_cast<unsigned>(run.pid));
        evs::signalRun(run, SIGTERM);
        run.stop = evs::StopState::Terming;
        run.blTimeLimited = true;
        run.llKillAt = llNow + policy.llStopGrace;
    } else if (run.stop == evs::StopState::Terming && llNow >= run.llKillAt) {
        EVS_ERROR("task=%s did not end within %" PRId64 " s of SIGTERM, killing it, pid=%u", run.strTaskName.c_str(),
                  policy.llStopGrace, static_cast<unsigned>(run.pid));
        evs::signalRun(run, SIGKILL);
        run.stop = evs::StopState::Killed;
    }
}

// When the run ended: the wall clock's second, never before the recorded
// start (a clock stepped back since records the start), and how long it
// ran by the monotonic clock, which no step of the wall clock moves.
void takeEndTimes(evs::Run& run)
{
    run.llStopTime = std::max<int64_t>(time(nullptr), run.llStartTime);
    run.llDurationMs = evs::monotonicMs() - run.llStartedMonoMs;
}

// How the run ended, decided once: the exit-code file the child left; when
// there is none, SIGKILL when what was left of the run outlived the signal
// that ended its child (a script that ignores SIGTERM: the loop's SIGKILL
// after the grace, or the stopper's, ended it), else the child's own wait
// status (a child ended by a signal before it could write the file).
void decideExit(evs::Run& run)
{
    Json::Value jExit(Json::objectValue);
    if (run.strExitCodePath.empty() || !evs::loadExitInfo(run.strExitCodePath, jExit)) {
        EVS_ERROR("load exit code failed, path=%s", run.strExitCodePath.c_str());
        jExit = Json::Value(Json::objectValue);
        if (run.stop == evs::StopState::Killed || run.blOutlived) {
            jExit["exit_type"] = "by_signal";
            jExit["exit_code"] = SIGKILL;
        } else if (run.blHaveStatus && 0 > getExitStatus(run.iWaitStatus, jExit)) {
            jExit = Json::Value(Json::objectValue);
        }
        run.blNotRun = evs::helperRanNothing(run.blHaveStatus, run.iWaitStatus);
    }
    // The file stays until the end is recorded (it goes with the run's other
    // files then): should this engine die or give up first, the next one
    // records the end from it.
    run.jExit.swap(jExit);
    run.blExitKnown = true;
    takeEndTimes(run);
}

void logException(const evs::Run& run, const char* szStep, const char* szWhat)
{
    EVS_ERROR("%s failed, task=%s, pid=%u: %s", szStep, run.strTaskName.c_str(), static_cast<unsigned>(run.pid),
              szWhat);
}

// Runs one step of one run; an exception (JsonCpp's, the store's, bad_alloc)
// is logged and answers false, so that the loop goes on with its others.
template <class Step>
bool guarded(const evs::Run& run, const char* szStep, Step&& fnStep)
{
    try {
        fnStep();
        return true;
    } catch (const std::exception& e) {
        logException(run, szStep, e.what());
    } catch (...) {
        logException(run, szStep, "unknown exception");
    }
    return false;
}

// Recordings of a poll pass committed together at most: each keeps the
// run's task record and result in memory until its commit.
constexpr size_t kMaxRecordingsPerCommit = 64;
// Launches of a start pass committed together at most: each holds its
// helper's go socket (and the helper waits) until the commit.
constexpr size_t kMaxLaunchesPerCommit = 128;

// A launch of the start pass whose records wait for the pass's commit: the
// host learns that it started once they are stored, never before.
struct Launched {
    pid_t pid = 0;
    std::string strTask;
    long long llResultId = 0;
};

class RunLoop {
public:
    RunLoop(Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb, bool blRunDependents)
        : m_jEvent(jEvent), m_pApi(pApi), m_pApiResult(pApiResult), m_pDb(pDb), m_blRunDependents(blRunDependents)
    {
    }

    int run(std::vector<evs::WaitingTask> vecTasks);

private:
    void startPass(std::vector<evs::WaitingTask>& vecTasks);
    void commitLaunches(evs::PassTransaction& pass, evs::LaunchGate& gate, std::vector<Launched>& vecUncommitted);
    void launchesLost(evs::LaunchGate& gate, std::vector<Launched>& vecUncommitted, const std::string& strWhy);
    // false: the run stays in the loop (still running, its process group
    // ending, or its recording to be tried again).
    bool poll(evs::Run& run, int64_t llNow);
    bool finish(evs::Run& run, int64_t llNow);

    // A run found ended in a poll pass, until the pass's recordings are
    // committed.
    enum class Outcome { Recorded, Retry, Failed };
    struct Ended {
        pid_t pid = 0;
        bool blFirst = false;  // first seen ended in this pass
        Outcome outcome = Outcome::Failed;
        Json::Value jCurr;    // the task record as stored
        Json::Value jResult;  // the completed result
    };
    Outcome notRecorded(evs::Run& run, int64_t llNow, bool blRetry);
    void flushEnded(evs::PassTransaction& pass, int64_t llNow);
    std::vector<Ended> m_vecEnded;
    evs::PassTransaction* m_pPollPass = nullptr;  // the poll pass's, while it lasts
    evs::DependTexts m_dependTexts;  // for the ended runs of the poll passes
    void afterRecorded(evs::Run& run, Json::Value& jCurr, Json::Value& jResult);

    Json::Value& m_jEvent;
    VornJsonDbApi* m_pApi;
    VornJsonDbApi* m_pApiResult;
    sqlite3* m_pDb;
    bool m_blRunDependents;

    Json::Value m_jConfig{Json::objectValue};
    evs::RunPolicy m_policy;
    std::map<pid_t, evs::Run> m_children;
    std::vector<Json::Value> m_qComplete;
    // The tasks for the next start pass.
    std::vector<evs::WaitingTask> m_vecWaiting;
    // Set when the task list held something other than a task: nothing more
    // is started, the children already started are still seen to the end.
    bool m_blStopped = false;
    // The host's request to start nothing more: the same, but the call ends
    // as one that did what was asked.
    evs::StopRequest m_stopRequest;
};

// The launches whose records stand in the pass's open transaction are lost
// with it when it cannot be committed (or the store undid it): their helpers
// end without running anything (the gate is shut), and are waited for.
void RunLoop::launchesLost(evs::LaunchGate& gate, std::vector<Launched>& vecUncommitted, const std::string& strWhy)
{
    for (const Launched& launched : vecUncommitted) {
        auto it = m_children.find(launched.pid);
        if (it == m_children.end()) {
            continue;
        }
        evs::Run& run = it->second;
        EVS_ERROR("task=%s not started: its launch could not be committed: %s", run.strTaskName.c_str(),
                  strWhy.c_str());
        EVS_ERROR("0 > (pid=runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult))");
        evs::reportNotStarted(run.strTaskName, "its launch could not be committed: " + strWhy);
        run.blUnrecorded = true;
    }
    // After the lines: the helpers say they did not start once told.
    gate.shut();
    vecUncommitted.clear();
}

void RunLoop::commitLaunches(evs::PassTransaction& pass, evs::LaunchGate& gate, std::vector<Launched>& vecUncommitted)
{
    if (EVS_FAILED_AS(!pass.commit(), "!txn.commit()")) {
        launchesLost(gate, vecUncommitted, pass.failure());
    }
    // Committed: their scripts may run now.
    gate.open();
    for (const Launched& launched : vecUncommitted) {
        evs::reportStarted(launched.strTask, launched.llResultId, launched.pid);
    }
    vecUncommitted.clear();
}

void RunLoop::startPass(std::vector<evs::WaitingTask>& vecTasks)
{
    // Administrators' notifications of the pass's launches run once its
    // transaction has ended (declared first, so it goes last).
    evs::NotifyAfterScope notifyAfterCommit;
    // One transaction (one durable commit) for the launches of the pass:
    // each launch is a savepoint in it, so that one that fails undoes only
    // itself. Other engines wait for the write lock and then see every
    // launch of the pass whole, never a child without its records.
    // The pass's launches wait here for its commit (declared before the
    // transaction: should the pass end otherwise, the transaction is
    // settled before the gate shuts what it still holds).
    evs::LaunchGate gate;
    evs::PassTransaction pass(m_pDb, kMaxLaunchesPerCommit);
    std::vector<Launched> vecUncommitted;
    for (size_t i = 0; !m_blStopped && i < vecTasks.size(); ++i) {
        if (pass.due()) {
            commitLaunches(pass, gate, vecUncommitted);
        }
        if (m_stopRequest.asked()) {
            for (; i < vecTasks.size(); ++i) {
                EVS_DIAG("the call is to start nothing more: task=%s is not started",
                         nameOf(vecTasks[i]).c_str());
            }
            break;
        }
        Json::Value jResult(Json::objectValue);
        // Taken rather than copied: the start list is emptied after the
        // pass, and each copy would leave long-lived scraps between the
        // short-lived ones of the launch.
        Json::Value jCurr = evs::launchCopyOf(std::move(vecTasks[i]));
        if (EVS_FAILED(jCurr.type() != Json::objectValue)) {
            m_blStopped = true;
            break;
        }
        int pid = -1;
        // Should it not begin, the launch takes a transaction of its own.
        pass.begin();
        evs::takeLaunchFailure();  // none of an earlier launch's
        evs::FileDescriptor fdHold;
        try {
            pid = runTask(jCurr, m_jEvent, m_pApi, m_pApiResult, m_pDb, m_jConfig, jResult, &fdHold);
        } catch (const std::exception& e) {
            EVS_ERROR("runTask failed, task=%s: %s", evs::textOf(jCurr, "task_name").c_str(), e.what());
            evs::reportNotStarted(evs::textOf(jCurr, "task_name"), e.what());
        } catch (...) {
            EVS_ERROR("runTask failed, task=%s", evs::textOf(jCurr, "task_name").c_str());
        }
        if (pass.lost()) {
            // The store undid the whole transaction on this launch's
            // failure: the launches before it in the pass lost their records.
            pass.commit();
            launchesLost(gate, vecUncommitted, "the store undid the pass's transaction");
        }
        if (pid < 0) {
            EVS_ERROR("0 > (pid=runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult))");
            // A host learns the first reason given; this one stands when the
            // launch gave none.
            const std::string strNoted = evs::takeLaunchFailure();
            evs::reportNotStarted(evs::textOf(jCurr, "task_name"), strNoted.empty() ? "its launch failed" : strNoted);
            // A launch that failed after its fork (the result could not be
            // stored) leaves a child: it is still waited for and its files
            // removed, though no record of it can be kept.
            const int64_t llForked = evs::int64Of(jResult, "pid");
            if (llForked > 0 && llForked <= INT32_MAX && !evs::textOf(jCurr, "strExitCode_tmp").empty()) {
                const pid_t forked = static_cast<pid_t>(llForked);
                EVS_ERROR("task=%s not started: its helper ends without running the script, pid=%u",
                          evs::textOf(jCurr, "task_name").c_str(), static_cast<unsigned>(forked));
                evs::Run run = makeRun(forked, jCurr, jResult, evs::monotonicSeconds(), std::move(fdHold));
                run.blUnrecorded = true;
                m_children.emplace(forked, std::move(run));
            }
            continue;
        }
        if (pid == 0) {
            continue;
        }
        EVS_DIAG("insert task[%s], pid=%u", evs::textOf(jCurr, "task_name").c_str(), static_cast<unsigned>(pid));
        Launched launched{pid, evs::textOf(jCurr, "task_name"), evs::int64Of(jResult, "result_id")};
        m_children.emplace(pid, makeRun(pid, jCurr, jResult, evs::monotonicSeconds(), std::move(fdHold)));
        if (pass.open()) {
            pass.noteUnit();
            vecUncommitted.push_back(std::move(launched));
        } else {
            // Committed by the launch itself.
            evs::reportStarted(launched.strTask, launched.llResultId, pid);
        }
    }
    commitLaunches(pass, gate, vecUncommitted);
}

bool RunLoop::poll(evs::Run& run, int64_t llNow)
{
    if (!run.blReaped) {
        int iStatus = 0;
        const pid_t ret = waitpid(run.pid, &iStatus, WNOHANG);
        if (ret < 0) {
            EVS_ERROR("0 > ret");
            // A child that can no longer be waited for (the host ignores
            // SIGCHLD, say) has ended as far as this loop can know.
            if (errno != ECHILD) {
                return false;
            }
        } else if (ret == 0) {
            enforceLimits(run, llNow, m_policy);
            return false;
        } else {
            run.blHaveStatus = true;
            run.iWaitStatus = iStatus;
        }
        run.blReaped = true;
        EVS_DIAG("wait child pid=%u return", static_cast<unsigned>(run.pid));
        // A run that a signal ended (a stop, its time limit) has ended when
        // its whole process group has: what is left of it (a script that
        // ignores SIGTERM) gets the grace, then SIGKILL.
        if (run.blHaveStatus && WIFSIGNALED(iStatus) && run.stop != evs::StopState::Killed && evs::groupLives(run)) {
            run.blOutlived = true;
            if (run.stop == evs::StopState::None) {
                run.stop = evs::StopState::Terming;
                run.llKillAt = llNow + m_policy.llStopGrace;
            }
        }
    }
    if (run.stop == evs::StopState::Terming && !run.blExitKnown && evs::groupLives(run)) {
        if (llNow < run.llKillAt) {
            return false;
        }
        enforceLimits(run, llNow, m_policy);
    }
    // Processes of a stopped run are recorded once they are gone (their
    // reaper, init, takes them within moments), so that none outlives the
    // record; a reaper that does not come holds the record up one cycle.
    if ((run.stop == evs::StopState::Killed || run.blOutlived) && !run.blExitKnown && kill(-run.pgid, 0) == 0) {
        if (run.llSettleUntil == 0) {
            run.llSettleUntil = llNow + kSettleSeconds;
        }
        if (llNow < run.llSettleUntil) {
            return false;
        }
    }
    return finish(run, llNow);
}

bool RunLoop::finish(evs::Run& run, int64_t llNow)
{
    bool blFirst = false;
    if (!run.blExitKnown) {
        if (!guarded(run, "reading the exit information", [&] { decideExit(run); })) {
            run.jExit = Json::Value(Json::objectValue);
            run.blExitKnown = true;
            takeEndTimes(run);
        }
        if (run.blUnrecorded) {
            EVS_ERROR("task=%s ended %s without running, its launch was not recorded, pid=%u",
                      run.strTaskName.c_str(), evs::jsonToString(run.jExit).c_str(), static_cast<unsigned>(run.pid));
            guarded(run, "removing the run's files", [&] {
                const Json::Value jLaunched = launchedTaskOf(run);
                Json::Value jFiles = jLaunched;
                putWorkingKeys(run, jLaunched, jFiles);
                evs::removeRunTempFiles(jFiles);
            });
            return true;
        }
        // Counted as finished from here on, even should its records fail
        // (taken into the list when the pass's recordings are committed).
        blFirst = true;
    }

    Ended ended;
    ended.pid = run.pid;
    ended.blFirst = blFirst;
    ended.jCurr = launchedTaskOf(run);
    ended.jResult = launchedResultOf(run);
    bool blRetry = false;
    int iRecorded = -1;
    // Begun only for a run that ended: polling running children takes no
    // lock. Should it not begin, the recording takes a transaction of its own.
    if (m_pPollPass != nullptr && m_pPollPass->begin()) {
        m_pPollPass->noteUnit();
    }
    if (!guarded(run, "recording the end", [&] {
            evs::RecordOptions options;
            options.llDurationMs = run.llDurationMs;
            options.strEndReason = run.blTimeLimited ? evs::kEndTimeLimit : run.blNotRun ? evs::kEndNotRun : "";
            iRecorded = evs::recordRunEnd(ended.jCurr, ended.jResult, run.jExit, run.llStopTime, m_pApi,
                                          m_pApiResult, m_pDb, &blRetry, options);
        })) {
        iRecorded = -1;
        blRetry = true;
    }
    if (iRecorded < 0) {
        ended.outcome = notRecorded(run, llNow, blRetry);
    } else {
        ended.outcome = Outcome::Recorded;
    }
    m_vecEnded.push_back(std::move(ended));
    // Left in the loop until the pass's recordings are committed.
    return false;
}

// A recording that failed: tried again in a later cycle while the store
// may recover (busy past its timeout, a full disk), else given up.
RunLoop::Outcome RunLoop::notRecorded(evs::Run& run, int64_t llNow, bool blRetry)
{
    if (blRetry) {
        if (run.llRecordUntil == 0) {
            run.llRecordUntil = llNow + m_policy.llRecordRetry;
        }
        if (llNow < run.llRecordUntil) {
            EVS_ERROR("cannot record the end of task=%s yet, pid=%u, trying again", run.strTaskName.c_str(),
                      static_cast<unsigned>(run.pid));
            return Outcome::Retry;
        }
        EVS_ERROR("gave up recording the end of task=%s after %" PRId64 " s, pid=%u", run.strTaskName.c_str(),
                  m_policy.llRecordRetry, static_cast<unsigned>(run.pid));
        // Its exit-code file stays, and the lock on it goes with the run:
        // the next engine records the end as it was.
        EVS_ERROR("the end of task=%s, pid=%u, is left for the next engine to record", run.strTaskName.c_str(),
                  static_cast<unsigned>(run.pid));
    } else if (!run.strExitCodePath.empty()) {
        unlink(run.strExitCodePath.c_str());
    }
    EVS_ERROR("0 > updateTaskResultByExitStatus(jCurr, pApi, pApiResult, pDb, jResult)");
    return Outcome::Failed;
}

// Commits the recordings of the poll pass so far, then finishes their runs
// in the order they were found ended, each as a run recorded on its own
// would be: taken into the list of finished runs, then mail, file removal,
// pruning and the search for the tasks that waited for it. A commit that
// fails makes its recordings fail like a store that is busy.
void RunLoop::flushEnded(evs::PassTransaction& pass, int64_t llNow)
{
    const bool blCommitted = pass.commit();
    if (!blCommitted) {
        EVS_FAILED_AS(true, "!txn.commit()");
    }
    std::vector<Ended> vecEnded;
    vecEnded.swap(m_vecEnded);
    // The catalogue's dependency texts, as they stand now, for the searches
    // of these runs, in place of a relation query for each run that no task
    // waits for.
    if (m_blRunDependents && !m_blStopped && !vecEnded.empty()) {
        m_dependTexts.refresh(m_pDb, m_pApi->tableName());
    }
    for (Ended& ended : vecEnded) {
        auto it = m_children.find(ended.pid);
        if (it == m_children.end()) {
            continue;
        }
        evs::Run& run = it->second;
        if (ended.blFirst) {
            m_qComplete.push_back(completedEntry(run));
        }
        if (ended.outcome == Outcome::Recorded && !blCommitted) {
            ended.outcome = notRecorded(run, llNow, true);
        }
        if (ended.outcome == Outcome::Recorded) {
            afterRecorded(run, ended.jCurr, ended.jResult);
        }
        if (ended.outcome != Outcome::Retry) {
            m_children.erase(it);
        }
    }
}

void RunLoop::afterRecorded(evs::Run& run, Json::Value& jCurr, Json::Value& jResult)
{
    // The re-read task record lacks the run's working keys.
    const Json::Value jLaunched = launchedTaskOf(run);
    putWorkingKeys(run, jLaunched, jCurr);
    guarded(run, "the completion mail", [&] {
        // The output is the run's: read as the owner it ran as.
        if (notifyTaskComplete(jCurr, jResult, m_jConfig, &jLaunched) < 0) {
            EVS_ERROR("notify failed, task=%s", evs::textOf(jCurr, "task_name").c_str());
        }
        evs::storeMailFailure(m_pDb, jResult);
    });
    guarded(run, "removing the run's files", [&] {
        evs::removeRunTempFiles(jCurr);
    });
    if (m_policy.llKeepResults > 0 || m_policy.llKeepDays > 0) {
        guarded(run, "pruning old results", [&] {
            evs::PruneBounds bounds;
            bounds.llKeepResults = m_policy.llKeepResults;
            bounds.llKeepDays = m_policy.llKeepDays;
            evs::PruneReport report;
            evs::pruneResults(m_pApiResult, m_pDb, m_jConfig, evs::textOf(jResult, "task_name"), bounds, time(nullptr),
                              false, report);
            for (const evs::PrunedResult& pruned : report.vecPruned) {
                EVS_DIAG("pruned result_id=%" PRId64 " of task=%s%s%s", pruned.llResultId,
                         pruned.strTaskName.c_str(), pruned.strRunDir.empty() ? "" : ", removed ",
                         pruned.strRunDir.c_str());
            }
            for (const std::string& strProblem : report.vecProblems) {
                EVS_ERROR("%s", strProblem.c_str());
            }
        });
    }
    if (m_blRunDependents && !m_blStopped && !m_stopRequest.asked()) {
        guarded(run, "the search for ready tasks", [&] {
            Json::Value jEnded = completedEntry(run);
            if (!m_dependTexts.mayBeNamed(run.strTaskName)) {
                return;  // no task waits for it
            }
            Json::Value jReady(Json::arrayValue);
            if (0 > getNextReadyTask(m_qComplete, jEnded, m_pApi, m_pApiResult, m_pDb, jReady)) {
                EVS_ERROR("0 > getNextReadyTask(qComplete, it->second, pApi, pApiResult, pDb, jTaskArray)");
            }
            for (Json::Value& jTask : jReady) {
                m_vecWaiting.push_back(evs::waitingOf(std::move(jTask)));
            }
        });
    }
}

// The run loop over its own start list.
int RunLoop::run(std::vector<evs::WaitingTask> vecTasks)
{
    // Each live run holds a descriptor; the runs get the process's limit.
    const evs::OpenFileRoom room;
    // /dev/null and the temporary directory, opened once for every launch.
    const evs::LaunchPlaces places;
    // The savepoints and transactions of every launch and recording, parsed
    // once for the call.
    const evs::KeptStatements kept(m_pDb);
    Json::Value jFilter(Json::objectValue);
    jFilter["type"] = "evornscheduler";
    EVS_CHECK(0 > configGet(jFilter, m_jConfig), -1);
    m_policy = evs::runPolicyOf(m_jConfig);
    EVS_DIAG("jTaskArray size=%d", static_cast<int>(vecTasks.size()));

    m_vecWaiting.swap(vecTasks);
    for (;;) {
        std::vector<evs::WaitingTask> vecStarting;
        vecStarting.swap(m_vecWaiting);
        startPass(vecStarting);

        if (m_children.empty()) {
            return m_blStopped ? -1 : 0;
        }

        std::vector<pid_t> pids;
        pids.reserve(m_children.size());
        for (const auto& child : m_children) {
            pids.push_back(child.first);
        }
        const int64_t llNow = evs::monotonicSeconds();
        {
            // The recordings of the pass share one transaction (one durable
            // commit), each a savepoint in it.
            evs::PassTransaction pass(m_pDb, kMaxRecordingsPerCommit);
            for (pid_t pid : pids) {
                if (pass.due()) {
                    flushEnded(pass, llNow);
                }
                auto it = m_children.find(pid);
                if (it == m_children.end()) {
                    continue;
                }
                bool blDone = false;
                m_pPollPass = &pass;
                if (!guarded(it->second, "waiting for the run", [&] { blDone = poll(it->second, llNow); })) {
                    blDone = false;
                }
                if (blDone) {
                    m_children.erase(it);
                }
                if (pass.lost()) {
                    // The store undid the transaction: the pass's earlier
                    // recordings are lost with it and are tried again.
                    flushEnded(pass, llNow);
                }
            }
            m_pPollPass = nullptr;
            flushEnded(pass, llNow);
        }
        sleep(1);
    }
}

}  // namespace

int evs::runLoop(std::vector<WaitingTask> vecTasks, Json::Value& jEvent, VornJsonDbApi* pApi,
                 VornJsonDbApi* pApiResult, sqlite3* pDb, bool blRunDependents)
{
    RunLoop loop(jEvent, pApi, pApiResult, pDb, blRunDependents);
    return loop.run(std::move(vecTasks));
}
