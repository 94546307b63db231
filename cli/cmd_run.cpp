// evornscheduler run event|task: runs tasks now and waits for them, showing
// live progress, then a summary; the exit code says whether every run ended
// normal 0.
//
// The engine call blocks for the whole run, so it is made in the engine's
// process (host/engine_call); the command watches the store (its own
// connection), draws the progress, follows output files, and on
// SIGINT/SIGTERM/SIGHUP stops the runs of this call: their pids are children
// of the engine's process, lead their own sessions, and are signalled as
// process groups. The engine's process blocks these signals (its runs
// unblock them), so it goes on to record every stopped run.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/end_reason.h"
#include "evs_host/control.h"
#include "evs_host/engine_call.h"
#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "frame/descriptor.h"

namespace cli {
namespace {

// How often the progress is drawn again while nothing else wakes the loop.
constexpr int kProgressTickMs = 500;

using evs_host::Fault;
using evs_host::Outcome;
using evs_host::RunState;

struct RunOptions {
    std::string strName;
    bool blDryRun = false, blFollow = false, blAnyEvent = false, blAllowEmpty = false;
    std::string strGrace = "10s";
};

bool endState(RunState state)
{
    return state == RunState::Succeeded || state == RunState::Failed || state == RunState::NotStarted ||
           state == RunState::Skipped;
}

int terminalRows()
{
    struct winsize size;
    if (ioctl(answerFd(), TIOCGWINSZ, &size) == 0 && size.ws_row > 2) {
        return size.ws_row;
    }
    return 24;
}

int terminalWidth()
{
    struct winsize size;
    if (ioctl(answerFd(), TIOCGWINSZ, &size) == 0 && size.ws_col > 10) {
        return size.ws_col;
    }
    return 100;
}

// One task of the call as a plain line off a terminal: its name padded to
// nWidth, then state, result id, exit, duration and reason ("-" for none),
// two blanks apart: a line a journal keeps and a script splits.
std::string plainLine(const Outcome& outcome, size_t nWidth)
{
    const std::vector<std::string> vecCells = {
        evs_host::stateName(outcome.state), outcome.jResult.isNull() ? "-" : std::to_string(outcome.jResult["result_id"].asInt64()),
        outcome.strExit.empty() ? "-" : outcome.strExit,
        endState(outcome.state) && !outcome.jResult.isNull() ? evs_host::durationText(outcome.llSeconds) : "-",
        evs_host::withEndNotes(outcome.strReason, outcome.jResult).empty() ? "-" : evs_host::withEndNotes(outcome.strReason, outcome.jResult)};
    std::string strLine = outcome.strName + std::string(nWidth + 2 - std::min(nWidth, outcome.strName.size()), ' ');
    for (const std::string& strCell : vecCells) {
        strLine += strCell + "  ";
    }
    strLine.resize(strLine.size() - 2);
    return forTerminal(strLine) + "\n";
}

// The widest name of the plan's tasks.
size_t nameWidth(const evs_host::Plan& plan)
{
    size_t nWidth = 4;
    for (const auto& planned : plan.vecTasks) {
        nWidth = std::max(nWidth, planned.strName.size());
    }
    for (const auto& skip : plan.vecSkipped) {
        nWidth = std::max(nWidth, skip.first.size());
    }
    return nWidth;
}

// The progress of one call: on a terminal one line per planned task, drawn
// again in place each cycle; otherwise one line per finished run, as it ends
// (plain, or JSON with --json).
class Progress {
public:
    Progress(const evs_host::Plan& plan, bool blFollow)
        : m_plan(plan), m_blTerminal(stdoutIsTerminal() && !globals().blJson), m_blFollow(blFollow),
          m_nWidth(nameWidth(plan))
    {
    }

    void update(const evs_host::Store& store, const std::vector<Outcome>& vecOutcomes)
    {
        const long long llNow = time(nullptr);
        if (m_blTerminal && m_nDrawn > 0) {
            // The lines drawn last cycle give way to the output followed.
            std::cout << "\x1b[" + std::to_string(m_nDrawn) + "A\r\x1b[J";
            m_nDrawn = 0;
        }
        if (m_blFollow) {
            followOutputs(store, vecOutcomes);
        }
        if (m_blTerminal) {
            std::string strOut;
            const size_t nMax = static_cast<size_t>(terminalWidth() - 1);
            const size_t nRows = static_cast<size_t>(terminalRows());
            m_nDrawn = 0;
            std::vector<std::string> vecLines;
            for (const Outcome& outcome : vecOutcomes) {
                vecLines.push_back(cut(forTerminal(lineOf(outcome, llNow)), nMax));
            }
            for (const auto& skip : m_plan.vecSkipped) {
                vecLines.push_back(cut(forTerminal(pad(skip.first) + "skipped: " + skip.second), nMax));
            }
            if (vecLines.size() + 1 > nRows) {
                // More tasks than the terminal has rows: lines moved up past
                // its top cannot be drawn again, so a count line and the
                // tasks that are running or did not succeed take their place.
                vecLines = condensed(vecOutcomes, llNow, nMax, nRows > 3 ? nRows - 2 : 1);
            }
            for (const std::string& strLine : vecLines) {
                strOut += strLine + "\n";
                ++m_nDrawn;
            }
            std::cout << strOut;
            std::cout.flush();
            return;
        }
        for (const Outcome& outcome : vecOutcomes) {
            if (endState(outcome.state) && m_mapShown.count(outcome.strName) == 0) {
                m_mapShown[outcome.strName] = true;
                if (!globals().blJson) {
                    std::cout << plainLine(outcome, m_nWidth);
                    continue;
                }
                Json::Value jRun = evs_host::outcomeJson(outcome);
                jRun["type"] = "run";
                printJson(jRun, true);
            }
        }
        std::cout.flush();
    }

    bool terminal() const { return m_blTerminal; }
    // Whether the line of this task's finished run is out already.
    bool shown(const std::string& strTask) const { return m_mapShown.count(strTask) != 0; }

private:
    struct Follow {
        std::unique_ptr<evs_host::RunOutput> pOutput;  // found at the first sight of the result
        evs_host::LineSplitter splitter{evs_host::kLinePieceBytes};
        long long llOffset = 0;
        long long llSeen = -1;  // the file's size at the last read; -1: not read yet
        bool blCutBack = false;  // the file shrank while it was followed
        bool blDone = false;
    };

    std::string pad(const std::string& str) const
    {
        return "  " + str + std::string(m_nWidth + 2 - std::min(m_nWidth, str.size()), ' ');
    }
    std::vector<std::string> condensed(const std::vector<Outcome>& vecOutcomes, long long llNow, size_t nMax,
                                       size_t nLines) const
    {
        std::map<RunState, size_t> mapCount;
        for (const Outcome& outcome : vecOutcomes) {
            ++mapCount[outcome.state];
        }
        std::string strCounts = "  " + std::to_string(vecOutcomes.size()) + " tasks:";
        for (RunState state : {RunState::Succeeded, RunState::Running, RunState::Waiting, RunState::Failed,
                               RunState::NotStarted, RunState::Skipped}) {
            if (mapCount[state] != 0) {
                strCounts += " " + std::to_string(mapCount[state]) + " " + evs_host::stateName(state) + ",";
            }
        }
        strCounts.pop_back();
        std::vector<std::string> vecOut{cut(strCounts, nMax)};
        for (RunState state : {RunState::Failed, RunState::NotStarted, RunState::Skipped, RunState::Running}) {
            for (const Outcome& outcome : vecOutcomes) {
                if (outcome.state == state && vecOut.size() < nLines) {
                    vecOut.push_back(cut(forTerminal(lineOf(outcome, llNow)), nMax));
                }
            }
        }
        return vecOut;
    }
    static std::string cut(const std::string& str, size_t nMax) { return str.size() > nMax ? str.substr(0, nMax) : str; }
    std::string lineOf(const Outcome& outcome, long long llNow) const
    {
        std::string strLine = pad(outcome.strName) + evs_host::progressText(outcome, llNow);
        if (!outcome.jResult.isNull() && endState(outcome.state)) {
            strLine += "  #" + std::to_string(outcome.jResult["result_id"].asInt64());
        }
        return strLine;
    }

    // The output the runs added since the last cycle, written as it is read:
    // while a run goes on, about 1 MiB a cycle; once it has ended, to the end
    // of its file as it was then, and what was written later is counted.
    void followOutputs(const evs_host::Store& store, const std::vector<Outcome>& vecOutcomes)
    {
        for (const Outcome& outcome : vecOutcomes) {
            if (outcome.jResult.isNull()) {
                continue;
            }
            const long long llId = outcome.jResult["result_id"].asInt64();
            Follow& follow = m_mapFollow[llId];
            if (follow.blDone) {
                continue;
            }
            if (!follow.pOutput) {
                follow.pOutput = std::make_unique<evs_host::RunOutput>(outcome.jResult, store);
            }
            if (!follow.pOutput->problem().empty()) {
                // Said once, rather than following nothing in silence.
                errorLine("nothing to follow for " + outcome.strName + ": " + follow.pOutput->problem());
                follow.blDone = true;
                follow.pOutput.reset();
                continue;
            }
            const bool blEnded = endState(outcome.state);
            followGrowth(outcome.strName, follow, blEnded ? follow.pOutput->size() : -1);
            if (blEnded) {
                finishFollow(outcome.strName, llId, follow);
                follow.pOutput.reset();  // a held file is let go
            }
        }
    }
    // Reads once, or until llUntil when it is not negative.
    void followGrowth(const std::string& strTask, Follow& follow, long long llUntil) const
    {
        std::string strOut;
        const evs_host::LineSplitter::Fn fn = [&](const std::string& strText, bool blEndsLine) {
            strOut += emit(strTask, strText, blEndsLine);
            if (strOut.size() >= 64 * 1024) {
                std::cout << strOut;  // a read of short lines grows several times over in JSON
                strOut.clear();
            }
        };
        do {
            const long long llBefore = follow.llOffset;
            long long llSize = -1;
            const std::string strNew = follow.pOutput->readGrowth(&follow.llOffset, &llSize);
            if (llSize >= 0) {
                follow.blCutBack = follow.blCutBack || llSize < llBefore;
                follow.llSeen = llSize;
            }
            if (strNew.empty()) {
                break;
            }
            follow.splitter.feed(strNew.data(), strNew.size(), fn);
            std::cout << strOut;
            strOut.clear();
        } while (follow.llOffset < llUntil);
    }
    void finishFollow(const std::string& strTask, long long llId, Follow& follow) const
    {
        std::string strOut;
        follow.splitter.finish([&](const std::string& strText, bool blEndsLine) { strOut += emit(strTask, strText, blEndsLine); });
        std::cout << strOut;
        std::cout.flush();
        follow.blDone = true;
        const long long llSize = follow.pOutput->size();
        const std::string strSee = " (see: evornscheduler result show " + std::to_string(llId) + ")";
        // A file gone once the run has ended (an output not kept on a share
        // goes then) is whole when it was read to the size last seen: only
        // bytes known to be there and not shown are reported.
        if (llSize > follow.llOffset) {
            errorLine(std::to_string(llSize - follow.llOffset) + " bytes of the output of " + strTask +
                      " written after its run ended are not shown" + strSee);
        } else if (llSize < 0 && follow.llOffset < follow.llSeen) {
            errorLine("the output of " + strTask + " could no longer be read after " + std::to_string(follow.llOffset) +
                      " of its " + std::to_string(follow.llSeen) + " bytes" + strSee);
        }
        if (follow.blCutBack) {
            errorLine("the output of " + strTask +
                      " was cut back while it was followed; what it held before may be missing or shown twice" + strSee);
        }
    }
    std::string emit(const std::string& strTask, const std::string& strLine, bool blEndsLine) const
    {
        if (globals().blJson) {
            Json::Value jLine(Json::objectValue);
            jLine["type"] = "output";
            jLine["task"] = strTask;
            jLine["line"] = strLine;
            if (!blEndsLine) {
                jLine["partial"] = true;  // a piece of a longer line; its rest follows
            }
            Json::StreamWriterBuilder builder;
            builder["indentation"] = "";
            return forTerminal(Json::writeString(builder, jLine)) + "\n";
        }
        return forTerminal(strTask + " | " + strLine) + "\n";
    }

    const evs_host::Plan& m_plan;
    bool m_blTerminal;
    bool m_blFollow;
    size_t m_nWidth;
    size_t m_nDrawn = 0;
    std::map<std::string, bool> m_mapShown;
    std::map<long long, Follow> m_mapFollow;
};

// Stops the runs of this call after an interrupt: the first signal, then
// SIGKILL after the grace or at once after a second interrupt. Every pid is
// checked to be the run's own before any signal.
class Interrupt {
public:
    Interrupt(long long llEnginePid, int iGraceSeconds) : m_llEnginePid(llEnginePid), m_iGrace(iGraceSeconds) {}

    void signalled(int iSignal)
    {
        ++m_iCount;
        if (m_iCount == 1) {
            m_iFirst = iSignal;
        }
    }
    bool active() const { return m_iCount > 0; }
    int exitCode() const
    {
        return m_iFirst == SIGTERM ? kExitTerminated : m_iFirst == SIGHUP ? kExitHangUp : kExitInterrupted;
    }
    int count() const { return m_iCount; }

    void act(const evs_host::Store& store, const std::vector<Outcome>& vecOutcomes)
    {
        if (m_iCount == 0) {
            return;
        }
        const long long llNow = time(nullptr);
        for (const Outcome& outcome : vecOutcomes) {
            if (outcome.state != RunState::Running || m_mapRuns.count(outcome.llPid) != 0) {
                continue;
            }
            const Json::Value& jTicks = outcome.jResult.isObject() ? outcome.jResult["start_ticks"] : Json::Value::nullSingleton();
            const long long llTicks = jTicks.isIntegral() ? jTicks.asInt64() : -1;
            if (evs_host::parentOf(outcome.llPid) != m_llEnginePid ||
                !evs_host::isRunGroup(outcome.llPid, outcome.strName, outcome.llStart, llTicks)) {
                continue;
            }
            // Before the signal: the engine that records the end keeps it.
            evs_host::markEndReason(store, outcome.jResult["result_id"].asInt64(), evs_host::kInterrupted);
            kill(static_cast<pid_t>(-outcome.llPid), SIGTERM);
            m_mapRuns[outcome.llPid] = {outcome.strName, outcome.llStart, llTicks, llNow + m_iGrace, false};
        }
        for (auto& entry : m_mapRuns) {
            Stopping& stopping = entry.second;
            if (!stopping.blKilled && (m_iCount > 1 || llNow >= stopping.llDeadline) && evs_host::groupAlive(entry.first) &&
                evs_host::isRunGroup(entry.first, stopping.strTask, stopping.llStart, stopping.llStartTicks)) {
                kill(static_cast<pid_t>(-entry.first), SIGKILL);
                stopping.blKilled = true;
            }
        }
    }

private:
    struct Stopping {
        std::string strTask;
        long long llStart;
        long long llStartTicks;
        long long llDeadline;
        bool blKilled;
    };
    long long m_llEnginePid;
    int m_iGrace;
    int m_iCount = 0;
    int m_iFirst = 0;
    std::map<long long, Stopping> m_mapRuns;
};

// The summary of the call: off a terminal first the lines of the tasks whose
// finished run the progress did not show, then the counts.
void printSummary(const evs_host::Plan& plan, const std::vector<Outcome>& vecOutcomes, const Progress& progress, int iExit)
{
    size_t nOk = 0, nFailed = 0, nNotStarted = 0, nSkipped = 0;
    for (const Outcome& outcome : vecOutcomes) {
        nOk += outcome.state == RunState::Succeeded;
        nFailed += outcome.state == RunState::Failed;
        nNotStarted += outcome.state == RunState::NotStarted;
        nSkipped += outcome.state == RunState::Skipped;
    }
    std::string strCounts = std::to_string(nOk) + " succeeded";
    if (nFailed) strCounts += ", " + std::to_string(nFailed) + " failed";
    if (nNotStarted) strCounts += ", " + std::to_string(nNotStarted) + " did not start";
    // The plan's skipped tasks: the disabled ones, and what waits for them.
    size_t nDisabled = 0;
    for (const auto& skip : plan.vecSkipped) {
        nDisabled += skip.second == "disabled";
    }
    nSkipped += plan.vecSkipped.size() - nDisabled;
    if (nSkipped) strCounts += ", " + std::to_string(nSkipped) + " skipped";
    if (nDisabled) strCounts += ", " + std::to_string(nDisabled) + " disabled";

    if (globals().blJson) {
        Json::Value jSummary(Json::objectValue);
        jSummary["type"] = "summary";
        jSummary["trigger"] = plan.strTrigger;
        jSummary["exit_code"] = iExit;
        Json::Value jTasks(Json::arrayValue);
        for (const Outcome& outcome : vecOutcomes) jTasks.append(evs_host::outcomeJson(outcome));
        for (const auto& skip : plan.vecSkipped) jTasks.append(evs_host::skippedJson(skip));
        jSummary["tasks"] = jTasks;
        printJson(jSummary, true);
        return;
    }
    if (!progress.terminal()) {
        const size_t nWidth = nameWidth(plan);
        for (const Outcome& outcome : vecOutcomes) {
            if (!progress.shown(outcome.strName)) {
                std::cout << plainLine(outcome, nWidth);
            }
        }
        for (const auto& skip : plan.vecSkipped) {
            Outcome skipped;
            skipped.strName = skip.first;
            skipped.state = RunState::Skipped;
            skipped.strReason = skip.second;
            std::cout << plainLine(skipped, nWidth);
        }
    }
    std::cout << forTerminal(plan.strTrigger + ": " + strCounts + evs_host::mailFailureNotes(vecOutcomes)) << "\n";
    std::cout.flush();
}

// The signals that stop the runs as a descriptor the loop waits on: blocked
// first, so they reach only this descriptor. SIGHUP among them: a closed
// terminal stops and records the runs as SIGTERM does, rather than the
// command and its engine dying and leaving them open.
evs::FileDescriptor blockedSignals()
{
    const sigset_t setSignals = evs_host::stopSignals();
    pthread_sigmask(SIG_BLOCK, &setSignals, nullptr);
    return evs::FileDescriptor(signalfd(-1, &setSignals, SFD_CLOEXEC | SFD_NONBLOCK));
}

// Takes the signals that arrived; false after a third one: the command
// leaves at once.
bool takeSignals(int fdSignals, Interrupt& interrupt, evs_host::EngineProcess& engine)
{
    struct signalfd_siginfo info;
    while (read(fdSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        interrupt.signalled(static_cast<int>(info.ssi_signo));
        engine.stopStarting();
        if (interrupt.count() == 1) {
            errorLine("interrupted: stopping the runs of this call (again to kill them at once)");
        } else if (interrupt.count() == 2) {
            errorLine("killing the runs of this call");
        } else {
            errorLine("leaving at once; the engine process " + std::to_string(engine.pid()) +
                      " still records the runs");
            return false;
        }
    }
    return true;
}

int runCall(const evs_host::Plan& plan, const evs_host::EngineRequest& request, const RunOptions& options)
{
    long long llGrace = 10;
    if (!evs_host::parseDuration(options.strGrace, llGrace)) {
        fail(Fault::Usage, "--grace: " + evs_host::quoted(options.strGrace) + " is not a duration (10s, 1m)");
    }
    const evs::FileDescriptor fdSignals = blockedSignals();
    evs_host::RunWindow window = evs_host::openRunWindow(evs_host::Store(), plan.strTrigger);
    std::cout.flush();
    // The library's lines of the engine and its runs reach the command
    // through the standard output the engine inherits; if the command is
    // gone they are lost, but the runs are still recorded.
    evs_host::EngineProcess engine(request);
    engine.bindWindow(window);

    evs_host::Store store;
    Progress progress(plan, options.blFollow);
    Interrupt interrupt(engine.pid(), static_cast<int>(llGrace));
    std::vector<Outcome> vecOutcomes;
    evs_host::EngineWatch watch;
    watch.fnWindow = [&window](const std::function<void(evs_host::RunWindow&)>& fnChange) { fnChange(window); };
    watch.fdWake = fdSignals.get();
    watch.fnWake = [&] { return takeSignals(fdSignals.get(), interrupt, engine); };
    watch.iTickMs = kProgressTickMs;
    watch.fnTick = [&](bool blEnded) {
        vecOutcomes = evs_host::readOutcomes(store, plan, window, blEnded, std::string());
        if (blEnded && interrupt.active()) {
            evs_host::markStoppedBeforeStart(vecOutcomes);  // the engine started nothing after it
        }
        interrupt.act(store, vecOutcomes);
        progress.update(store, vecOutcomes);
    };
    const evs_host::EngineEnd end = engine.watch(watch);
    if (!end.blEnded) {
        return interrupt.exitCode();
    }
    const int iEngineStatus = end.iStatus;

    int iExit = interrupt.active() ? interrupt.exitCode()
                                   : (evs_host::allSucceeded(vecOutcomes) ? kExitOk : kExitRunFailed);
    const bool blEngineFailed = !WIFEXITED(iEngineStatus) || WEXITSTATUS(iEngineStatus) != evs_host::kEngineOk;
    if (blEngineFailed && iExit == kExitOk) {
        iExit = kExitRunFailed;
    }
    printSummary(plan, vecOutcomes, progress, iExit);

    // One line on standard error that says what went wrong.
    if (blEngineFailed) {
        errorLine(WIFEXITED(iEngineStatus) && WEXITSTATUS(iEngineStatus) == evs_host::kEngineNoCall
                      ? "the store could not be opened by the engine process"
                      : "the engine reported a failure (see -v for the library's lines)");
    }
    std::string strFirst;
    size_t nBad = 0;
    for (const Outcome& outcome : vecOutcomes) {
        if (outcome.state == RunState::Succeeded) continue;
        ++nBad;
        if (strFirst.empty()) {
            strFirst = outcome.strName + " " + evs_host::progressText(outcome, time(nullptr));
        }
    }
    if (interrupt.active()) {
        errorLine("interrupted; " + std::to_string(nBad) + " of " + std::to_string(vecOutcomes.size()) +
                  " tasks did not end normal 0");
    } else if (nBad > 0) {
        errorLine(strFirst + (nBad > 1 ? " (and " + std::to_string(nBad - 1) + " more; see the summary)" : ""));
    }
    return iExit;
}

void printPlan(const evs_host::Plan& plan)
{
    if (globals().blJson) {
        Json::Value jPlan(Json::objectValue);
        jPlan["trigger"] = plan.strTrigger;
        Json::Value jLevels(Json::arrayValue);
        for (const auto& planned : plan.vecTasks) {
            while (jLevels.size() <= static_cast<Json::ArrayIndex>(planned.iLevel)) jLevels.append(Json::Value(Json::arrayValue));
            Json::Value jTask(Json::objectValue);
            jTask["task"] = planned.strName;
            jTask["waits_for"] = Json::Value(Json::arrayValue);
            for (const std::string& strWaitFor : planned.vecWaitsFor) jTask["waits_for"].append(strWaitFor);
            jTask["run_if"] = planned.strRunIf;
            if (planned.llTimeLimit > 0) jTask["time_limit"] = static_cast<Json::Int64>(planned.llTimeLimit);
            if (!planned.strBlocked.empty()) jTask["blocked"] = planned.strBlocked;
            jLevels[static_cast<Json::ArrayIndex>(planned.iLevel)].append(jTask);
        }
        jPlan["levels"] = jLevels;
        Json::Value jSkipped(Json::arrayValue);
        for (const auto& skip : plan.vecSkipped) {
            Json::Value jSkip(Json::objectValue);
            jSkip["task"] = skip.first;
            jSkip["reason"] = skip.second;
            jSkipped.append(jSkip);
        }
        jPlan["skipped"] = jSkipped;
        printJson(jPlan);
        return;
    }
    std::vector<std::vector<std::string>> vecRows;
    for (const auto& planned : plan.vecTasks) {
        std::string strWaits;
        for (const std::string& strWaitFor : planned.vecWaitsFor) strWaits += (strWaits.empty() ? "" : ", ") + strWaitFor;
        std::string strNote;
        if (planned.strRunIf == "succeeded" && !planned.vecWaitsFor.empty()) strNote = "only if they succeeded";
        if (planned.llTimeLimit > 0) strNote += (strNote.empty() ? "" : "; ") + std::string("limit ") + evs_host::durationText(planned.llTimeLimit);
        if (!planned.strBlocked.empty()) strNote += (strNote.empty() ? "" : "; ") + planned.strBlocked;
        vecRows.push_back({std::to_string(planned.iLevel), planned.strName, strWaits.empty() ? "-" : strWaits, strNote.empty() ? "-" : strNote});
    }
    for (const auto& skip : plan.vecSkipped) vecRows.push_back({"-", skip.first, "-", "skipped: " + skip.second});
    printTable({"LEVEL", "TASK", "WAITS FOR", "NOTE"}, vecRows);
}

}  // namespace

void addRunCommands(CLI::App& app)
{
    CLI::App* pRun = app.add_subcommand("run", "Run tasks now; waits until they have ended")->require_subcommand(1);
    pRun->footer(examples({"evornscheduler run event backup_finished", "evornscheduler run event daily --dry-run",
                           "evornscheduler run task Backup --follow"}));

    auto pEvent = std::make_shared<RunOptions>();
    CLI::App* pEventCmd = pRun->add_subcommand("event", "Fire an event: its tasks run, then those that wait for them");
    pEventCmd->add_option("event", pEvent->strName, "Event name (see: evornscheduler events)")->required();
    pEventCmd->add_flag("--dry-run", pEvent->blDryRun, "Show what would start, level by level, and run nothing");
    pEventCmd->add_flag("-f,--follow", pEvent->blFollow, "Stream the output of the runs, as NAME | LINE");
    pEventCmd->add_flag("--any-event", pEvent->blAnyEvent, "Fire an event that is not in the event list");
    pEventCmd->add_flag("--allow-empty", pEvent->blAllowEmpty, "Exit 0 when the event has no task to start");
    pEventCmd->add_option("--grace", pEvent->strGrace, "After Ctrl-C, wait this long before SIGKILL (default 10s)");
    pEventCmd->footer(examples({"evornscheduler run event backup_finished",
                                "evornscheduler run event backup_finished --dry-run",
                                "evornscheduler run event daily --follow", "evornscheduler run event daily --json | jq ."}));
    pEventCmd->callback([pEvent] {
        setCommandPath("run event " + pEvent->strName);
        setAction([pEvent] {
            if (!pEvent->blAnyEvent) {
                const std::string strProblem = evs_host::eventProblem(pEvent->strName);
                if (!strProblem.empty()) {
                    fail(Fault::Invalid, strProblem + " (see: evornscheduler events; --any-event fires it anyway)");
                }
            }
            evs_host::Store store;
            const evs_host::Plan plan = evs_host::planEvent(store, pEvent->strName);
            if (pEvent->blDryRun) {
                printPlan(plan);
                return static_cast<int>(kExitOk);
            }
            if (plan.vecTasks.empty()) {
                const std::string strWhy = "no enabled task of event " + evs_host::quoted(pEvent->strName) +
                                           " waits for nothing, so nothing ran" +
                                           (plan.vecSkipped.empty() ? "" : " (its tasks are disabled)");
                // Nothing to start, but the engine's call still closes the runs
                // of engines that died before they recorded them.
                Json::Value jIn(Json::objectValue);
                jIn["event"] = pEvent->strName;
                runByEvent(store.tasks(), store.results(), jIn, store.db());
                if (pEvent->blAllowEmpty) {
                    noteLine(strWhy);
                    return static_cast<int>(kExitOk);
                }
                fail(Fault::Failed, strWhy);
            }
            return runCall(plan, {evs_host::kEngineEvent, pEvent->strName}, *pEvent);
        });
    });

    auto pTask = std::make_shared<RunOptions>();
    CLI::App* pTaskCmd = pRun->add_subcommand("task", "Run one task on demand (the tasks that wait for it do not start)");
    pTaskCmd->add_option("name", pTask->strName, "Task name")->required();
    pTaskCmd->add_flag("-f,--follow", pTask->blFollow, "Stream the output of the run, as NAME | LINE");
    pTaskCmd->add_option("--grace", pTask->strGrace, "After Ctrl-C, wait this long before SIGKILL (default 10s)");
    pTaskCmd->footer(examples({"evornscheduler run task Backup", "evornscheduler run task Backup --follow"}));
    pTaskCmd->callback([pTask] {
        setCommandPath("run task " + pTask->strName);
        setAction([pTask] {
            evs_host::Store store;
            const Json::Value jTask = store.task(pTask->strName);
            const evs_host::Plan plan = evs_host::planTask(store, jTask);
            return runCall(plan, {evs_host::kEngineTask, pTask->strName}, *pTask);
        });
    });
}

}  // namespace cli
