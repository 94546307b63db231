// What became of each planned task of a call, read back from the store, and
// the words the hosts show for it.
#include "evs_host/outcome.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

#include "engine/run_dir.h"
#include "frame/json_get.h"
#include "frame/safe_dir.h"
#include "evs_host/checks.h"
#include "evs_host/control.h"
#include "evs_host/end_reason.h"
#include "evs_host/results.h"
#include "vorn/vornroot.h"
#include "vorn/vornsys.h"

namespace evs_host {
namespace {

// Turns the stored records of one call into an outcome for each planned task, and puts outcomes
// into words and JSON. A caller opens a RunWindow before the engine is called and passes it with
// the plan to readOutcomes, which settles the tasks that have a record first and then derives the
// others from their dependencies, in plan order. The window is shared state: a lookup may write
// the fire time into it, so later reads with the same window query that second alone. outcomeWords
// and outcomeText work straight from a record, without a plan. RunOutput goes from a record to the
// run's output file, which it opens or duplicates anew for each read.
long long integer(const Json::Value& jRec, const char* szKey)
{
    return evs::int64Of(jRec, szKey);
}

// The results of this call, by task name, newest last: one query on the
// trigger and the fire time (or, until the fire time is known, one per second
// tried).
std::map<std::string, std::vector<Json::Value>> reportedResults(const Store& store, const RunWindow& window)
{
    // Each list keeps the order of vecResultIds, and readOutcomes takes the last entry, so a task
    // with several results needs its newest id last. An id the store does not find is left out,
    // and its task then counts as having no result.
    std::map<std::string, std::vector<Json::Value>> mapOut;
    for (long long llId : window.vecResultIds) {
        Json::Value jResult;
        if (store.findResult(llId, jResult) && evs::memberOf(jResult, "task_name").isString()) {
            mapOut[jResult["task_name"].asString()].push_back(jResult);
        }
    }
    return mapOut;
}

std::map<std::string, std::vector<Json::Value>> resultsInWindow(const Store& store, RunWindow& window)
{
    // Reported ids name the results exactly, so the trigger, the fire time and the id bound below
    // are not applied to them.
    if (window.blReported) {
        return reportedResults(store, window);
    }
    std::map<std::string, std::vector<Json::Value>> mapOut;
    Json::Value jFilter(Json::objectValue);
    jFilter["trigger_event"] = window.strTrigger;
    Json::Value jResults(Json::arrayValue);
    if (window.llFireTime != 0) {
        jFilter["event_fire_time"] = static_cast<Json::Int64>(window.llFireTime);
        jResults = store.results(jFilter);
    } else {
        // The engine reads the clock once, right after it was called.
        for (long long llTry = window.llFrom; llTry <= window.llFrom + 2 && jResults.size() == 0; ++llTry) {
            // With llFrom 100 the seconds 100, 101 and 102 are tried in turn, stopping after the
            // first that has any result.
            jFilter["event_fire_time"] = static_cast<Json::Int64>(llTry);
            jResults = store.results(jFilter);
            for (const Json::Value& jResult : jResults) {
                // The fire time is fixed only when a run found there is a child of this call's
                // engine. Without that proof the window stays open, and the next read tries the
                // seconds again.
                if (window.llEnginePid != 0 && parentOf(integer(jResult, "pid")) == window.llEnginePid) {
                    window.llFireTime = llTry;
                }
            }
        }
    }
    for (const Json::Value& jResult : jResults) {
        // Ids up to llAfterResultId were in the store before the window was opened, so they belong
        // to earlier calls even when trigger and second are the same.
        if (!evs::memberOf(jResult, "task_name").isString() || integer(jResult, "result_id") <= window.llAfterResultId) {
            continue;
        }
        const long long llParent = parentOf(integer(jResult, "pid"));
        // A run still without a stop time whose parent is another process belongs to another
        // engine. Ended runs are kept whatever parentOf gives, since their pid no longer stands
        // for the run; so are runs for which no parent is found.
        if (window.llEnginePid != 0 && llParent > 0 && llParent != window.llEnginePid &&
            !evs::memberOf(jResult, "stop_time").isIntegral()) {
            continue;
        }
        mapOut[jResult["task_name"].asString()].push_back(jResult);
    }
    return mapOut;
}

// Why a planned task of an ended call has no result: what the plan knew, a
// refusal the call reported, what the settings say against its launch, the
// failure the call reported, and only without a report the library's lines.
std::string notStartedReason(const Store& store, const PlannedTask& p, const RunWindow& window,
                             const std::string& strLaunchFailure)
{
    if (!p.strBlocked.empty()) {
        return p.strBlocked;
    }
    const auto itReported = window.mapReasons.find(p.strName);
    const bool blReported = itReported != window.mapReasons.end();
    // rfind with position 0 tests the start of the text only. A refusal goes before the checks
    // below, while any other reported failure gives way to a problem found in the task or the
    // settings.
    if (blReported && itReported->second.rfind("refused: ", 0) == 0) {
        return itReported->second;
    }
    Json::Value jTask;
    if (!store.findTask(p.strName, jTask)) {
        return "launch failed: the task was deleted";
    }
    // This looks at the task and the settings as they are now, not as they were when the call was
    // made.
    const std::string strProblem = launchProblem(jTask);
    if (!strProblem.empty()) {
        return "launch failed: " + strProblem;
    }
    if (blReported) {
        return itReported->second;
    }
    // The call did report, but said nothing about this task, so strLaunchFailure is not used for
    // it.
    if (window.blReported) {
        return "launch failed: the call did not try it";
    }
    return "launch failed: " + (strLaunchFailure.empty() ? "see the library's lines (-v)" : strLaunchFailure);
}

}  // namespace

RunWindow openRunWindow(const Store& store, const std::string& strTrigger)
{
    RunWindow window;
    window.strTrigger = strTrigger;
    // Must be read before the engine is called: a result stored earlier than this would otherwise
    // not be told from the call's own, and one stored after the call but before this line would be
    // dropped as old.
    window.llAfterResultId = lastResultId(store);
    window.llFrom = time(nullptr);
    return window;
}

long long lastResultId(const Store& store)
{
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(store.db(), "SELECT max(result_id) FROM task_result", -1, &pStmt, nullptr) != SQLITE_OK) {
        // Finalizing a null statement does nothing, so this is right whether or not the prepare
        // left one.
        sqlite3_finalize(pStmt);
        throw HostError(Fault::Store, "cannot read the results of the store");
    }
    long long llId = 0;
    // max() over an empty table still gives one row, holding NULL, which is read as 0; every
    // positive id then counts as new.
    if (sqlite3_step(pStmt) == SQLITE_ROW) {
        llId = sqlite3_column_int64(pStmt, 0);
    }
    sqlite3_finalize(pStmt);
    return llId;
}

namespace {

}  // namespace

const char* stateName(RunState state)
{
    // There is no default case, so a compiler can warn when a state is added without a name.
    // outcomeJson writes these words as the "state" value.
    switch (state) {
        case RunState::Waiting: return "waiting";
        case RunState::Running: return "running";
        case RunState::Succeeded: return "succeeded";
        case RunState::Failed: return "failed";
        case RunState::NotStarted: return "not_started";
        case RunState::Skipped: return "skipped";
    }
    return "";
}

long long libraryLinePid(const std::string& strLine)
{
    // Accepts "(digits) " at the start and a colon somewhere after it: "(4321) a.c:10 text" has
    // iClose 5 and gives 4321, while "(4321) text" gives -1. The bounds 2 and 19 on iClose allow 1
    // to 18 digits, which fit a long long, so stoll cannot overflow.
    const size_t iClose = strLine.find(") ");
    if (strLine.empty() || strLine[0] != '(' || iClose == std::string::npos || iClose < 2 || iClose > 19 ||
        strLine.find_first_not_of("0123456789", 1) != iClose || strLine.find(':', iClose) == std::string::npos) {
        return -1;
    }
    return std::stoll(strLine.substr(1, iClose - 1));
}

void LineSplitter::feed(const char* p, size_t n, const Fn& fn)
{
    // Text without a line end is held in m_strPending between calls, so a line may arrive in any
    // number of parts. With a cap of 4, "abcdef\n" is handed on as "abcd" with false and "ef" with
    // true. The cap must be above zero, or the loop would not advance.
    const char* pEnd = p + n;
    while (p < pEnd) {
        if (m_strPending.size() >= m_cbMax) {
            // A full piece goes on once the next byte says whether its line ends there.
            const bool blEndsLine = *p == '\n';
            // With a cap of 4, "abcd\n" arrives here with "abcd" held and the line end next, so it
            // is passed once with true. Had the piece been passed as soon as it was full, the line
            // end would have followed as an extra empty piece.
            fn(m_strPending, blEndsLine);
            m_strPending.clear();
            // Adds one for a line end, which is used up here; any other byte stays and opens the
            // next piece.
            p += blEndsLine;
            continue;
        }
        // Held text stays within the cap: only room's worth is looked at.
        const size_t nLook = std::min(static_cast<size_t>(pEnd - p), m_cbMax - m_strPending.size());
        const char* pLineEnd = static_cast<const char*>(memchr(p, '\n', nLook));
        if (pLineEnd != nullptr) {
            m_strPending.append(p, static_cast<size_t>(pLineEnd - p));
            fn(m_strPending, true);
            m_strPending.clear();
            p = pLineEnd + 1;
            continue;
        }
        // No line end within reach: this either uses up the input or fills the piece to the cap,
        // which the next turn of the loop handles.
        m_strPending.append(p, nLook);
        p += nLook;
    }
}

void LineSplitter::finish(const Fn& fn)
{
    // The last line may lack its line end and is passed as ended all the same. Text that did end
    // in one leaves nothing held, so no empty line is added. Call it once, after the last feed.
    if (!m_strPending.empty()) {
        fn(m_strPending, true);
        m_strPending.clear();
    }
}

void readLines(int fd, const std::function<void(const std::string&)>& fnLine, size_t cbMaxPending)
{
    // A cap of 0 stands for the default here, which also keeps zero away from feed.
    LineSplitter splitter(cbMaxPending > 0 ? cbMaxPending : kLinePieceBytes);
    // The flag for the line's end is dropped, so a line longer than the cap reaches fnLine as
    // several calls with nothing to mark them as one.
    const LineSplitter::Fn fn = [&fnLine](const std::string& strText, bool) { fnLine(strText); };
    char acBuf[8192];
    for (;;) {
        ssize_t n = ::read(fd, acBuf, sizeof acBuf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // End of file and any error but an interrupted read both stop the loop; the text held so
        // far is still delivered by finish.
        if (n <= 0) {
            break;
        }
        splitter.feed(acBuf, static_cast<size_t>(n), fn);
    }
    splitter.finish(fn);
}

std::string ownerProblem(const Json::Value& jTask)
{
    const Json::Value& jOwner = evs::memberOf(jTask, "owner");
    // Negative numbers and text fail this test, so asUInt below gets a value it can convert.
    if (!jOwner.isUInt()) {
        return "its owner is not a user id";
    }
    if (ownerName(jOwner.asUInt()).empty()) {
        return "no user with id " + std::to_string(jOwner.asUInt()) + " (change the owner with task edit --owner)";
    }
    return std::string();
}

std::string launchProblem(const Json::Value& jTask)
{
    // The checks run in order and the first problem found is returned; an empty text means that
    // none was found. The share is looked at last, because it matters only when output is to be
    // written there.
    const Json::Value& jType = evs::memberOf(jTask, "operation_type");
    if (!jType.isString() || jType.asString() != "script") {
        return "its operation type is not \"script\"";
    }
    const std::string strOwner = ownerProblem(jTask);
    if (!strOwner.empty()) {
        return strOwner;
    }
    Json::Value jFilter(Json::objectValue), jConfig(Json::objectValue);
    jFilter["type"] = "evornscheduler";
    int iGot = configGet(jFilter, jConfig);
    if (iGot < 0) {
        return "the settings file cannot be read";
    }
    // A negative result was a failed read; zero together with a null value means the file was read
    // and holds no such section.
    if (iGot == 0 && jConfig.isNull()) {
        return "the settings have no \"evornscheduler\" section (add one with: evornscheduler config set "
               "'{\"type\":\"evornscheduler\"}')";
    }
    const Json::Value& jOutput = evs::memberOf(jConfig, "output_path");
    const Json::Value& jEnable = evs::memberOf(jConfig, "enable_output");
    // Without an output_path, or with enable_output set to false, no share is needed. An
    // enable_output that is missing or not a boolean does not switch the output off.
    if (jOutput.isNull() || (jEnable.isBool() && !jEnable.asBool())) {
        return std::string();
    }
    if (!jOutput.isString() || jOutput.asString().empty()) {
        return "output_path in the settings is not a share path";
    }
    const std::string strPath = jOutput.asString();
    // The part before the first slash is the share: "logs/runs" gives "logs". Without a slash,
    // find returns npos and the whole text is taken.
    const std::string strShare = strPath.substr(0, strPath.find('/'));
    if (!nameProblem(evs::memberOf(jTask, "task_name").asString()).empty()) {
        return "its name cannot name a run directory";
    }
    char szBuf[4096] = {0};
    // Cleared first, so that an older error is not taken for the reason of the lookup below.
    errno = 0;
    if (VORNSharePathGet(strShare.c_str(), szBuf, sizeof szBuf) < 0 || szBuf[0] == '\0') {
        if (errno == VORN_ERR_VOLUME_NOT_USABLE) {
            return "share " + quoted(strShare) + " in output_path is not a usable directory";
        }
        return "share " + quoted(strShare) + " in output_path is not configured (add it to " +
               VORNRootedPath("/usr/vorn/etc/shares.conf") + ")";
    }
    return std::string();
}

std::vector<Outcome> readOutcomes(const Store& store, const Plan& plan, RunWindow& window, bool blEngineEnded,
                                  const std::string& strLaunchFailure)
{
    std::vector<Outcome> vecOut;
    std::map<std::string, size_t> mapIndex;
    // Takes the window by reference and may fix its fire time, so a caller that polls should pass
    // the same window each time.
    const auto mapResults = resultsInWindow(store, window);
    for (const PlannedTask& p : plan.vecTasks) {
        Outcome o;
        o.strName = p.strName;
        o.iLevel = p.iLevel;
        auto it = mapResults.find(p.strName);
        if (it != mapResults.end() && !it->second.empty()) {
            // The last entry counts when a task has several results in the window.
            o.jResult = it->second.back();
            o.llPid = integer(o.jResult, "pid");
            o.llStart = integer(o.jResult, "start_time");
            // The stop time alone tells an ended run from a running one; the exit information is
            // read only once it is there.
            if (evs::memberOf(o.jResult, "stop_time").isIntegral()) {
                o.llStop = integer(o.jResult, "stop_time");
                o.llSeconds = runSeconds(o.jResult);
                o.strExit = exitWords(evs::memberOf(o.jResult, "exit_info"));
                o.state = exitSucceeded(evs::memberOf(o.jResult, "exit_info")) ? RunState::Succeeded : RunState::Failed;
                if (o.strExit.empty()) {
                    o.strReason = "ended without exit information";
                } else if (o.strExit == "normal 126") {
                    // A run whose owner cannot be looked up ends at once as
                    // one that ran nothing (normal 126, as the shell's "could
                    // not be run"); its exit does not say why, its owner does.
                    Json::Value jTask;
                    if (store.findTask(p.strName, jTask)) {
                        o.strReason = ownerProblem(jTask);
                    }
                }
            } else {
                o.state = RunState::Running;
            }
        }
        // One outcome is added for each planned task, so positions in vecOut and plan.vecTasks
        // match. The second pass relies on this.
        mapIndex[o.strName] = vecOut.size();
        vecOut.push_back(o);
    }
    // Tasks without a result, in level order: what they wait for, or why
    // they did not start.
    for (size_t i = 0; i < vecOut.size(); ++i) {
        Outcome& o = vecOut[i];
        const PlannedTask& p = plan.vecTasks[i];
        // A task with a result had its state settled in the first pass, whatever its dependencies
        // did.
        if (!o.jResult.isNull()) {
            continue;
        }
        std::string strWaiting, strBlockedBy, strFailedDep;
        bool blDepsEnded = true;
        for (const std::string& strDep : p.vecWaitsFor) {
            auto it = mapIndex.find(strDep);
            // Only dependencies placed earlier in the plan are looked at, since their states are
            // already final in this pass. Names outside the plan hold nothing back here.
            if (it == mapIndex.end() || it->second >= i) {
                continue;
            }
            const Outcome& d = vecOut[it->second];
            if (d.state == RunState::NotStarted || d.state == RunState::Skipped) {
                strBlockedBy = strDep;
            } else if (d.state == RunState::Failed && p.strRunIf == "succeeded") {
                strFailedDep = strDep;
            } else if (d.state == RunState::Waiting || d.state == RunState::Running) {
                blDepsEnded = false;
                if (strWaiting.empty()) {
                    strWaiting = strDep;
                }
            }
        }
        // What rules a start out goes before what only delays it. If A failed and B is running, a
        // task waiting for both is skipped at once when it runs if succeeded, and otherwise shows
        // "waiting for B". A task skipped here counts as not started for those that wait for it,
        // so the skip passes down the plan.
        if (!strBlockedBy.empty()) {
            o.state = RunState::Skipped;
            o.strReason = "waiting for " + strBlockedBy + ", which did not start";
        } else if (!strFailedDep.empty()) {
            o.state = RunState::Skipped;
            o.strReason = strFailedDep + " did not succeed (run if succeeded)";
        } else if (!blDepsEnded) {
            o.state = RunState::Waiting;
            o.strReason = "waiting for " + strWaiting;
        } else if (!blEngineEnded) {
            // Everything it waits for has ended, but the engine has not, so the record may still
            // come.
            o.state = RunState::Waiting;
            o.strReason = "starting";
        } else {
            o.state = RunState::NotStarted;
            o.strReason = notStartedReason(store, p, window, strLaunchFailure);
        }
    }
    return vecOut;
}

std::string pastCallReason(const Store& store, const Plan& plan, long long llFireTime, const std::string& strTask)
{
    ResultQuery any;
    any.strTask = strTask;
    any.nLimit = 1;
    any.blCount = false;
    // One row without a count is enough to learn whether the task has ever had a result.
    if (listResults(store, any).lines.empty()) {
        return "it has no result at all: added after that call, or not started by any call since";
    }
    // Rebuilds the window of the old call from its known fire time, so one query finds its results
    // and no seconds are tried.
    RunWindow window;
    window.strTrigger = plan.strTrigger;
    window.llFrom = llFireTime;
    window.llFireTime = llFireTime;
    // The engine is passed as ended, so a task with no result gets a final reason instead of
    // "starting".
    for (const Outcome& o : readOutcomes(store, plan, window, true, "the library's log of that time says why")) {
        if (o.strName == strTask) {
            return o.strReason;
        }
    }
    // Reached when the plan does not hold the task.
    return std::string();
}

void markStoppedBeforeStart(std::vector<Outcome>& vecOutcomes)
{
    for (Outcome& o : vecOutcomes) {
        // Tasks with a record keep their state, and those already skipped keep their more exact
        // reason.
        if (o.jResult.isNull() && (o.state == RunState::NotStarted || o.state == RunState::Waiting)) {
            o.state = RunState::Skipped;
            o.strReason = "not started: the call was interrupted";
        }
    }
}

bool allSucceeded(const std::vector<Outcome>& vecOutcomes)
{
    // Running and waiting tasks count as not succeeded too. An empty list gives true.
    for (const Outcome& o : vecOutcomes) {
        if (o.state != RunState::Succeeded) {
            return false;
        }
    }
    return true;
}

std::string progressText(const Outcome& o, long long llNow)
{
    switch (o.state) {
        case RunState::Waiting: return o.strReason.empty() ? "waiting" : o.strReason;
        case RunState::Running:
            // A start later than llNow, as after a change of the clock, shows as 0 seconds rather
            // than a negative time.
            return "running " + durationText(llNow > o.llStart ? llNow - o.llStart : 0) + " (pid " +
                   std::to_string(o.llPid) + ")";
        case RunState::Succeeded:
            return "done " + o.strExit + " in " + durationText(o.llSeconds) + endNotes(o.jResult);
        case RunState::Failed:
            // Without exit words the reason takes their place: "failed ended without exit
            // information after 5s". Otherwise the reason follows the duration, after a colon.
            if (o.strExit.empty()) {
                return "failed " + o.strReason + " after " + durationText(o.llSeconds) + endNotes(o.jResult);
            }
            return "failed " + o.strExit + " after " + durationText(o.llSeconds) +
                   (o.strReason.empty() ? "" : ": " + o.strReason) + endNotes(o.jResult, !o.strReason.empty());
        case RunState::NotStarted: return "not started: " + o.strReason;
        case RunState::Skipped: return "skipped: " + o.strReason;
    }
    return std::string();
}

Json::Value skippedJson(const std::pair<std::string, std::string>& skipped)
{
    // Uses the same keys as outcomeJson for the task, its state and the reason, but has no level,
    // since the task never got one in the plan.
    Json::Value jRow(Json::objectValue);
    jRow["task"] = skipped.first;
    jRow["state"] = "skipped";
    jRow["reason"] = skipped.second;
    return jRow;
}

Json::Value outcomeJson(const Outcome& outcome)
{
    Json::Value jRow(Json::objectValue);
    jRow["task"] = outcome.strName;
    jRow["level"] = outcome.iLevel;
    jRow["state"] = stateName(outcome.state);
    // The keys depend on the state: those of the record appear only when there is one, and those
    // of the end only for a run that ended. Readers must expect them to be missing.
    if (!outcome.jResult.isNull()) {
        jRow["result_id"] = evs::memberOf(outcome.jResult, "result_id");
        jRow["pid"] = static_cast<Json::Int64>(outcome.llPid);
        jRow["start"] = localTime(outcome.llStart);
    }
    if (outcome.state == RunState::Succeeded || outcome.state == RunState::Failed) {
        jRow["stop"] = localTime(outcome.llStop);
        jRow["duration"] = static_cast<Json::Int64>(outcome.llSeconds);
        jRow["exit"] = outcome.strExit;
        jRow["exit_info"] = evs::memberOf(outcome.jResult, "exit_info");
        addEndWords(outcome.jResult, jRow);
    }
    if (!outcome.strReason.empty()) {
        jRow["reason"] = outcome.strReason;
    }
    return jRow;
}

std::string exitWords(const Json::Value& jExit)
{
    const Json::Value& jType = evs::memberOf(jExit, "exit_type");
    // An empty text means that no exit type was recorded, which readOutcomes tells apart from a
    // failure with a known exit. A type and its code give "normal 0", a type alone just "normal";
    // readOutcomes compares with "normal 126", so the form must stay.
    if (!jType.isString()) {
        return std::string();
    }
    const Json::Value& jCode = evs::memberOf(jExit, "exit_code");
    return jCode.isIntegral() ? jType.asString() + " " + std::to_string(jCode.asInt64()) : jType.asString();
}

bool exitSucceeded(const Json::Value& jExit)
{
    // Both parts must be there: a "normal" exit without a code is no success.
    return evs::memberOf(jExit, "exit_type").isString() && jExit["exit_type"].asString() == "normal" &&
           evs::memberOf(jExit, "exit_code").isIntegral() && jExit["exit_code"].asInt64() == 0;
}

std::string outcomeWords(const Json::Value& jResult)
{
    // A known end reason wins over the exit information, and even over a missing stop time. A run
    // stopped from the page would otherwise read as "stopped by signal 15". Reasons not listed
    // here fall through to the exit.
    static const std::pair<const char*, const char*> kReasons[] = {
        {"stopped:command", "stopped from the command"},
        {"stopped:page", "stopped from the page"},
        {"time_limit", "ended by its time limit"},
        {"interrupted", "interrupted"},
        {"engine_lost", "ended when its engine was lost"},
        {"not_run", "not run"},
    };
    const Json::Value& jReason = evs::memberOf(jResult, "end_reason");
    for (const auto& reason : kReasons) {
        if (jReason.isString() && jReason.asString() == reason.first) {
            return reason.second;
        }
    }
    if (!evs::memberOf(jResult, "stop_time").isIntegral()) {
        return "running";
    }
    // A copy, because exit information held as JSON text is parsed into it below. Text that does
    // not parse becomes null and ends as "not run".
    Json::Value jExit = evs::memberOf(jResult, "exit_info");
    if (jExit.isString()) {
        Json::CharReaderBuilder builder;
        std::string strErrors;
        std::istringstream in(jExit.asString());
        if (!Json::parseFromStream(builder, in, &jExit, &strErrors)) {
            jExit = Json::Value();
        }
    }
    // These references must be taken after the parse, which replaces the content of jExit.
    const Json::Value& jType = evs::memberOf(jExit, "exit_type");
    const Json::Value& jCode = evs::memberOf(jExit, "exit_code");
    if (!jType.isString()) {
        return "not run";
    }
    if (exitSucceeded(jExit)) {
        return "succeeded";
    }
    // The question mark stands in for a code that is missing or not a number, as in "failed (exit
    // ?)".
    const std::string strCode = jCode.isIntegral() ? std::to_string(jCode.asInt64()) : "?";
    if (jType.asString() == "normal") {
        return "failed (exit " + strCode + ")";
    }
    if (jType.asString() == "by_signal") {
        return "stopped by signal " + strCode;
    }
    return "failed (" + exitWords(jExit) + ")";
}

std::string outcomeText(const Json::Value& jResult)
{
    const std::string strWords = outcomeWords(jResult);
    // A run that has not stopped, or that ran nothing, has no duration to show. Others read like
    // "failed (exit 2) after 1m05s".
    if (!evs::memberOf(jResult, "stop_time").isIntegral() || strWords == "not run") {
        return strWords;
    }
    return strWords + " after " + durationText(runSeconds(jResult));
}

std::string durationText(long long llSeconds)
{
    if (llSeconds < 0) {
        llSeconds = 0;
    }
    char sz[32];
    // Two units at most, the smaller cut off and not rounded: 59 gives "59s", 65 gives "1m05s",
    // and 3725 gives "1h02m", without its 5 seconds.
    if (llSeconds < 60) {
        snprintf(sz, sizeof sz, "%llds", llSeconds);
    } else if (llSeconds < 3600) {
        snprintf(sz, sizeof sz, "%lldm%02llds", llSeconds / 60, llSeconds % 60);
    } else {
        snprintf(sz, sizeof sz, "%lldh%02lldm", llSeconds / 3600, (llSeconds % 3600) / 60);
    }
    return sz;
}

long long runSeconds(long long llStart, long long llStop, long long llDurationMs)
{
    // Milliseconds are rounded to the nearest second, so 1499 gives 1 and 1500 gives 2. A negative
    // llDurationMs means none was measured, and the difference of the two times is used; it is
    // raised to 0 when the clock went back during the run.
    const long long llSeconds = llDurationMs >= 0 ? (llDurationMs + 500) / 1000 : llStop - llStart;
    return llSeconds < 0 ? 0 : llSeconds;
}

long long runSeconds(const Json::Value& jResult)
{
    const Json::Value& jMs = evs::memberOf(jResult, "duration_ms");
    // Passes -1 when the record has no duration_ms, which selects the difference of start and
    // stop.
    return runSeconds(integer(jResult, "start_time"), integer(jResult, "stop_time"),
                      jMs.isIntegral() ? jMs.asInt64() : -1);
}

std::string localTime(long long llTime)
{
    std::string strOut;
    // A time of 0 or less counts as unset and gives an empty text, as does a failed conversion.
    if (llTime <= 0 || VORN_JSON_DB::convert2ReadableTime(static_cast<long>(llTime), strOut,
                                                          VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS) != 0) {
        return std::string();
    }
    return strOut;
}

}  // namespace evs_host

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace evs_host {

namespace {

// Why an output cannot be followed.
constexpr const char* kNotLocated = "where its output is written cannot be told (its record or the settings do not say)";
constexpr const char* kNotKept = "its output is not kept (no output_path in the settings, and no volume with room)";
constexpr const char* kEnded = "its output is not kept on a share, and its file went at the run's end";
constexpr const char* kNoHelper = "its output is not kept on a share, and its run's process is not to be found";
constexpr const char* kNotMadeForRun = "its output file is neither root's nor its owner's";

// A file the reader may read: regular, and, when found by its name, with no
// other name (a link another user made to a file of root's is no output).
bool readable(const struct stat& st, bool blHeld)
{
    // A file held by descriptor may have lost its name already, which makes its link count 0, so
    // the count is asked only of a file opened by name.
    return S_ISREG(st.st_mode) && (blHeld || st.st_nlink == 1);
}

}  // namespace

RunOutput::RunOutput(const Json::Value& jResult, const Store& store)
{
    // Set first, so each early return below leaves this reason in place; it is cleared only once
    // the output has been located.
    m_strProblem = kNotLocated;
    const std::string strTask = evs::memberOf(jResult, "task_name").isString() ? jResult["task_name"].asString() : "";
    // The name becomes part of a path below, so one that cannot name a directory ends the search.
    if (!nameProblem(strTask).empty()) {
        return;
    }
    Json::Value jFilter(Json::objectValue), jConfig(Json::objectValue);
    jFilter["type"] = "evornscheduler";
    if (configGet(jFilter, jConfig) < 0 || !jConfig.isObject()) {
        return;
    }
    // Where the launch put it, by the launch's own composition.
    evs::RunDirBase base;
    const evs::RunDirRule rule = evs::composeRunDirBase(jConfig, base);
    if (rule == evs::RunDirRule::OnShare) {
        const std::string strRun = evs::runDirNameOf(jResult);
        if (!evs::isRunDirName(strRun)) {
            return;  // a record naming no directory the launch makes
        }
        // Nothing is opened yet, so the file may still be missing. open() finds it through
        // m_strShareDir and m_vecNames, not through m_strPath.
        m_blOnShare = true;
        m_strShareDir = base.strShareDir;
        m_vecNames = evs::runDirNames(base, strTask, strRun);
        m_strPath = evs::runDirPath(base, strTask, strRun) + "output.log";
        m_strProblem.clear();
        return;
    }
    if (rule == evs::RunDirRule::NotKept) {
        takeHelperFile(jResult, strTask, store);
    }
    // Any other rule: the launch refused such settings, nothing ran.
}

// The fallback file, from the run's helper. Root made it and gives it to the
// task's owner; a file of anyone else is not the launch's.
void RunOutput::takeHelperFile(const Json::Value& jResult, const std::string& strTask, const Store& store)
{
    const Json::Value& jTicks = evs::memberOf(jResult, "start_ticks");
    evs::FileDescriptor fd;
    std::string strPath;
    const HelperOutput found = openHelperOutput(integer(jResult, "pid"), strTask, integer(jResult, "start_time"),
                                                jTicks.isIntegral() ? jTicks.asInt64() : -1, fd, strPath);
    if (found == HelperOutput::NoFile) {
        m_strProblem = kNotKept;
        return;
    }
    if (found == HelperOutput::NoHelper) {
        // The stop time chooses the words: for an ended run the file went with it, for one still
        // marked as running the process cannot be found.
        m_strProblem = evs::memberOf(jResult, "stop_time").isIntegral() ? kEnded : kNoHelper;
        return;
    }
    Json::Value jTask;
    // -1 when the task is gone or its owner is not a number. No user id equals it, so only a file
    // of root's is accepted then.
    const long long llOwner =
        store.findTask(strTask, jTask) && evs::memberOf(jTask, "owner").isIntegral() ? jTask["owner"].asInt64() : -1;
    struct stat st;
    // Asks the open descriptor and not the path, so the file checked is the very one that is kept.
    if (fstat(fd.get(), &st) != 0 || (st.st_uid != 0 && static_cast<long long>(st.st_uid) != llOwner)) {
        m_strProblem = kNotMadeForRun;
        return;
    }
    // This object owns the descriptor from here on, which keeps the file readable even after its
    // name is gone.
    m_fdHeld = std::move(fd);
    m_strPath = strPath.empty() ? "(the run's output file)" : strPath;
    m_strProblem.clear();
}

int RunOutput::open() const
{
    // O_NOFOLLOW refuses a symbolic link in place of the file, and O_NONBLOCK keeps the open from
    // hanging on a pipe without a writer; readable() then turns away what is not a regular file.
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    if (!m_blOnShare) {
        // The caller owns and closes what it gets, so a held file is handed out as a duplicate.
        // Duplicates share one file position, which is why readGrowth reads with pread.
        return m_fdHeld.valid() ? fcntl(m_fdHeld.get(), F_DUPFD_CLOEXEC, 0) : -1;
    }
    // The run directory was given to its task's owner; what lies above it
    // must be root's alone, as for the library's own readers.
    evs::WalkRule rule;
    rule.llLastOwner = evs::WalkRule::kAnyOwner;
    evs::FileDescriptor dir;
    std::string strWhy;
    if (evs::walkDirectories(m_strShareDir, m_vecNames, rule, dir, strWhy) != 0) {
        return -1;
    }
    // Opened relative to the directory just walked, so a change of the path after the walk cannot
    // lead elsewhere.
    return openat(dir.get(), "output.log", kFlags);
}

std::string RunOutput::readGrowth(long long* pllOffset, long long* pllSize) const
{
    std::string strOut;
    // Stays -1 when the file cannot be opened or read, which tells that case from an empty file.
    // The offset is then left as it was.
    if (pllSize != nullptr) {
        *pllSize = -1;
    }
    const evs::FileDescriptor fd(open());
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !readable(st, !m_blOnShare)) {
        return strOut;
    }
    if (pllSize != nullptr) {
        *pllSize = static_cast<long long>(st.st_size);
    }
    // If 5000 bytes were read before and the file now has 1200, reading starts over at 0.
    if (st.st_size < *pllOffset) {
        *pllOffset = 0;  // cut back, or a new file at the path
    }
    char acBuf[65536];
    // At most 16 reads of 65536 bytes, 1 MiB in a call. The offset moves by what was really read,
    // so the next call goes on from there with the rest.
    for (int i = 0; i < 16; ++i) {
        ssize_t n = pread(fd.get(), acBuf, sizeof acBuf, static_cast<off_t>(*pllOffset));
        if (n <= 0) {
            break;
        }
        strOut.append(acBuf, static_cast<size_t>(n));
        *pllOffset += n;
    }
    return strOut;
}

long long RunOutput::size() const
{
    const evs::FileDescriptor fd(open());
    struct stat st;
    // Makes the same checks as readGrowth; -1 means no readable file, and 0 an empty one.
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !readable(st, !m_blOnShare)) {
        return -1;
    }
    return static_cast<long long>(st.st_size);
}

}  // namespace evs_host
