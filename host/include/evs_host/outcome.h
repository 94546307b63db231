// Outcomes of a run, read back from the store while it goes on and after it
// ended: for each planned task its result (exit in words, duration) or why it
// did not start; and the words hosts show for them.
#ifndef EVS_HOST_OUTCOME_H
#define EVS_HOST_OUTCOME_H

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "evs_host/plan.h"
#include "frame/descriptor.h"

namespace evs_host {

enum class RunState { Waiting, Running, Succeeded, Failed, NotStarted, Skipped };
const char* stateName(RunState state);  // "waiting", "running", "succeeded", ...

struct Outcome {
    std::string strName;
    int iLevel = 0;
    RunState state = RunState::Waiting;
    Json::Value jResult;  // the latest result record of this run (null: none)
    long long llPid = 0, llStart = 0, llStop = 0;
    long long llSeconds = 0;  // how long it ran (runSeconds), once ended
    std::string strExit;    // "normal 0", "by_signal 9"
    std::string strReason;  // what it waits for, or why it did not start
};

// Which results belong to one call of the engine: its trigger, the
// event_fire_time the engine stamped on all of them, and ids above the last
// one stored before the call. The fire time is learnt from a result whose
// process is a child of the engine's process; until then the seconds from
// llFrom on are tried. A result whose process lives as another process's
// child is another call's.
struct RunWindow {
    std::string strTrigger;
    long long llFrom = 0;       // time() just before the engine was called
    long long llFireTime = 0;   // 0: not known yet
    long long llEnginePid = 0;  // the process that runs the loop
    long long llAfterResultId = 0;  // results of the call have greater ids
    // The call's report (engine_call.h), when it has one: then its results
    // are exactly the reported ids, and a task without one says why.
    bool blReported = false;
    std::vector<long long> vecResultIds;
    std::map<std::string, std::string> mapReasons;  // task: first refusal or failure
};

// The greatest result id stored so far (0 when there is none): results made
// by a call started afterwards have greater ones.
long long lastResultId(const Store& store);
// The window of a call of the plan about to start now: its trigger, the
// time, and the results already stored (none of them the call's).
RunWindow openRunWindow(const Store& store, const std::string& strTrigger);

// Why this task's owner cannot run it (not a user id, no such user); "" when
// the owner is a user.
std::string ownerProblem(const Json::Value& jTask);

// Why the launch of this task fails under these settings (what the library
// checks at launch: operation type, owner, the output share, the settings
// section); "" when nothing is known to stop it.
std::string launchProblem(const Json::Value& jTask);

// The pid of a line of the library, "(PID) UNIT:LINE message"; -1 for any
// other line, such as a run's output copied to the same pipe.
long long libraryLinePid(const std::string& strLine);
// Splits text that arrives in pieces into lines, looking at each byte once.
// A line longer than the cap is passed on in pieces of the cap, so the
// text held never grows past it: output without line ends costs neither
// memory nor a search of what came before.
class LineSplitter {
public:
    // strText without its "\n"; blEndsLine false for a piece of a longer
    // line whose rest follows.
    using Fn = std::function<void(const std::string& strText, bool blEndsLine)>;
    explicit LineSplitter(size_t cbMax) : m_cbMax(cbMax > 0 ? cbMax : 1) {}
    void feed(const char* p, size_t n, const Fn& fn);
    // The text after the last line end, if any, as a last line.
    void finish(const Fn& fn);

private:
    size_t m_cbMax;
    std::string m_strPending;  // never holds a line end
};
constexpr size_t kLinePieceBytes = 65536;
// Reads fd until its end (or an error), calling fnLine for each line without
// its "\n"; a line longer than cbMaxPending (kLinePieceBytes when 0) comes in
// pieces of that size.
void readLines(int fd, const std::function<void(const std::string&)>& fnLine, size_t cbMaxPending);

// The outcomes of the plan's tasks. blEngineEnded: the engine call has
// returned (a task without a result then did not start). strLaunchFailure:
// what the library said when a launch failed, used when nothing better is
// known.
std::vector<Outcome> readOutcomes(const Store& store, const Plan& plan, RunWindow& window, bool blEngineEnded,
                                  const std::string& strLaunchFailure);

// Why a past call of the plan's event (its fire time) has no result of the
// planned task: only a call made while the task was stored could have
// started it, and a task with no result at all names none.
std::string pastCallReason(const Store& store, const Plan& plan, long long llFireTime, const std::string& strTask);

// True when every outcome is a run that ended "normal" 0; the disabled tasks
// of the plan do not count.
bool allSucceeded(const std::vector<Outcome>& vecOutcomes);
// After a call asked to start nothing more has ended: its tasks without a
// result did not start because of that, whatever else they waited for.
void markStoppedBeforeStart(std::vector<Outcome>& vecOutcomes);

// One line of progress for a person: "running 12s", "done normal 0",
// "failed by_signal 9", "waiting for Fetch", "skipped: ...".
std::string progressText(const Outcome& outcome, long long llNow);
// The outcomes as a JSON document (one object per task) for machines.
Json::Value outcomeJson(const Outcome& outcome);
// A task the plan left out, as a row beside the outcomes:
// {"task", "state": "skipped", "reason"}.
Json::Value skippedJson(const std::pair<std::string, std::string>& skipped);

// Exit information in words ("normal 0", "by_signal 9", "continue"); "" for
// an empty object.
std::string exitWords(const Json::Value& jExit);
bool exitSucceeded(const Json::Value& jExit);
// How a recorded run ended, for a person: "running", "succeeded",
// "failed (exit 2)", "stopped by signal 15", "ended by its time limit",
// "stopped from the command" ... (an end_reason the result names comes
// first), "not run" for a result without an exit.
std::string outcomeWords(const Json::Value& jResult);
// The same with its duration once ended: "failed (exit 2) after 4s".
std::string outcomeText(const Json::Value& jResult);
// "4s", "1m05s", "2h03m".
std::string durationText(long long llSeconds);
// How long a recorded run took, in seconds (rounded): its duration_ms when
// the result has one (by the monotonic clock, true across steps of the wall
// clock), else stop_time - start_time; never below 0.
long long runSeconds(const Json::Value& jResult);
// The same from the columns; llDurationMs < 0 when the result has none.
long long runSeconds(long long llStart, long long llStop, long long llDurationMs);
// Local time "YYYY-MM-DD HH:MM:SS".
std::string localTime(long long llTime);

}  // namespace evs_host



namespace evs_host {

// Where the output of a live or past run is being written, found once: the
// run directory on the share (the settings are read when this is made), or
// the fallback file of a live run. Read from there the way the library's
// readers read: on the share through the safe walk from the share (no link
// followed, every directory on the way root's and writable by nobody else);
// the fallback file lies in a volume's temporary directory, which every
// user writes, under a name the launch settled on (another user's file may
// stand at the usual one, a leftover of root's too), so it is opened by no
// name: it is the file the run's helper holds, taken from the helper while
// the run goes on and held from then on (read to its end after the run's end
// removed it), and only when root made it or gave it to the task's owner.
class RunOutput {
public:
    // The store gives the owner of the result's task.
    RunOutput(const Json::Value& jResult, const Store& store);
    // The file's path, for messages; "" when not known.
    const std::string& path() const { return m_strPath; }
    // Why the output cannot be followed, in words for a person ("its output
    // is not kept ..."); "" when it can be.
    const std::string& problem() const { return m_strProblem; }
    // What was added to the file since *pllOffset, at most about 1 MiB;
    // *pllSize (when given) the file's size this read saw, -1 when it could
    // not be read. A file smaller than *pllOffset was cut back: it is read
    // again from its start.
    std::string readGrowth(long long* pllOffset, long long* pllSize = nullptr) const;
    // The file's size now; -1 when it cannot be read.
    long long size() const;

private:
    void takeHelperFile(const Json::Value& jResult, const std::string& strTask, const Store& store);
    int open() const;
    std::string m_strPath;
    std::string m_strProblem;
    bool m_blOnShare = false;
    std::string m_strShareDir;
    std::vector<std::string> m_vecNames;  // from the share to the run directory
    evs::FileDescriptor m_fdHeld;         // the fallback file, as the run's helper held it
};

}  // namespace evs_host
#endif
