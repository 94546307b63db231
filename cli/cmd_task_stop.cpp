// evornscheduler task stop: a signal to a task's live runs, SIGKILL after
// the grace, and what the store recorded of their ends.

#include <iostream>

#include "task_parts.h"
#include "evs_host/checks.h"
#include "evs_host/control.h"
#include "evs_host/end_reason.h"
#include "evs_host/outcome.h"

namespace cli {
namespace {

using evs_host::Fault;

// Checks the signal and the grace before the store is opened, so a mistyped option touches no run.
// The live runs are then marked as stopped by the command, signalled through stopRuns, and looked
// up again for their recorded ends. Reports and records are paired by position into one JSON
// array, which is printed as it is or as text lines. A surviving process makes the command fail,
// but only after that answer is out.
struct StopArguments {
    std::string strName;
    std::string strSignal = "TERM";
    std::string strGrace = "10s";
};

// The live runs of strName, each marked as stopped by the command; the
// runs that could not be listed are noted.
std::vector<evs_host::LiveRun> runsToStop(const evs_host::Store& store, const std::string& strName)
{
    std::vector<std::string> vecRefused;
    const auto vecRuns = evs_host::liveRuns(store, strName, &vecRefused);
    for (const std::string& str : vecRefused) {
        noteLine(str);
    }
    // fail throws, so without a live run nothing is marked and no signal is sent.
    if (vecRuns.empty()) {
        fail(Fault::NotFound, "task " + evs_host::quoted(strName) + " has no live run");
    }
    // The mark is stored before stopTask sends the signal, so the reason is already there when a
    // run's end gets recorded.
    for (const evs_host::LiveRun& run : vecRuns) {
        evs_host::markEndReason(store, run.llResultId, evs_host::kStoppedByCommand);
    }
    return vecRuns;
}

void printStopLines(const std::string& strName, const Json::Value& jReports)
{
    // "killed" counts only for a run that ended: ended, killed and recorded with an empty exit
    // gives "killed after the grace, recorded as ended without exit information".
    for (const Json::Value& j : jReports) {
        std::cout << strName << " pid " << j["pid"].asInt64() << ": "
                  << (j["ended"].asBool() ? (j["killed"].asBool() ? "killed after the grace" : "stopped") : "still running")
                  << (j["recorded"].asBool()
                          ? ", recorded as " + (j["exit"].asString().empty() ? std::string("ended without exit information") : j["exit"].asString())
                          : ", its end not recorded yet")
                  << "\n";
    }
}

int stopTask(const StopArguments& args)
{
    const int iSignal = evs_host::signalNumber(args.strSignal);
    if (iSignal < 0) {
        fail(Fault::Usage, "--signal: unknown signal " + evs_host::quoted(args.strSignal));
    }
    long long llGrace = 0;
    if (!evs_host::parseDuration(args.strGrace, llGrace)) {
        fail(Fault::Usage, "--grace: " + evs_host::quoted(args.strGrace) + " is not a duration (10s, 1m)");
    }
    evs_host::Store store;
    const auto vecRuns = runsToStop(store, args.strName);
    const auto vecReports = evs_host::stopRuns(vecRuns, iSignal, static_cast<int>(llGrace));
    const auto vecRecorded = evs_host::waitRecorded(store, vecRuns, 5);
    Json::Value jOut(Json::arrayValue);
    bool blAllGone = true;
    // Both lists come from vecRuns and are matched by index, so they must keep its order and hold
    // a record for each report.
    for (size_t i = 0; i < vecReports.size(); ++i) {
        const auto& r = vecReports[i];
        Json::Value j = evs_host::stopReportJson(r);
        j["ended"] = r.blGone;
        // A process can be gone while its row has no integer stop_time yet; that run shows ended
        // true and recorded false.
        j["recorded"] = vecRecorded[i]["stop_time"].isIntegral();
        j["exit"] = evs_host::exitWords(vecRecorded[i]["exit_info"]);
        blAllGone = blAllGone && r.blGone;
        jOut.append(j);
    }
    if (globals().blJson) {
        printJson(jOut);
    } else {
        printStopLines(args.strName, jOut);
    }
    // Only a surviving process fails the command; an end not yet recorded still returns kExitOk.
    if (!blAllGone) {
        fail(Fault::Failed, "some processes of the run did not end");
    }
    return kExitOk;
}

}  // namespace

void addTaskStop(CLI::App* pTask)
{
    // The options are filled in after this function has returned, so the action's copy of the
    // pointer keeps them alive.
    auto pArgs = std::make_shared<StopArguments>();
    CLI::App* pCmd = addCommand(pTask, "stop", "Stop the live runs of a task: a signal, then SIGKILL after the grace",
                                {"evornscheduler task stop Backup", "evornscheduler task stop Backup --signal INT --grace 30s"},
                                [pArgs] { return stopTask(*pArgs); });
    addNameArgument(pCmd, pArgs->strName);
    pCmd->add_option("--signal", pArgs->strSignal, "First signal (default TERM)");
    pCmd->add_option("--grace", pArgs->strGrace, "Wait this long before SIGKILL (default 10s)");
}

}  // namespace cli
