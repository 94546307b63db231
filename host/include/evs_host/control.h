// Run control from outside the run loop: finding the live runs of a task and
// stopping them. A run's child leads its own session, so its process group id
// is its pid and signalling -pid reaches the whole run. A pid is signalled
// only when the process is still that run's: it leads its session and it
// started no earlier than the result's start_time. The engine that owns the
// run records its end; nothing here writes to the store.
#ifndef EVS_HOST_CONTROL_H
#define EVS_HOST_CONTROL_H

#include <json/json.h>

#include <functional>
#include <string>
#include <vector>

#include "evs_host/store.h"
#include "frame/descriptor.h"

namespace evs_host {

struct LiveRun {
    std::string strTask;
    long long llPid = 0;
    long long llResultId = 0;
    long long llStart = 0;  // the result's start_time
    long long llStartTicks = -1;  // the result's start_ticks; -1: not recorded
};

// The process's start in seconds since the epoch (from /proc: its start in
// clock ticks after boot, plus the boot time); -1 when it does not exist.
long long processStartTime(long long llPid);
// The parent's pid; -1 when the process does not exist.
long long parentOf(long long llPid);
// Whether the pid is still the process of the task's run recorded with
// start llStart: the run helper, started for that task, leading its own
// session, and started by that launch.
// With llStartTicks (the helper's start in clock ticks after boot, recorded
// at launch) the start is compared by those, whatever the wall clock did
// since; -1 falls back to the wall-clock start.
bool isRunProcess(long long llPid, const std::string& strTask, long long llStart, long long llStartTicks = -1);
// Whether signalling -pgid reaches that run and nothing else: the leader
// passes isRunProcess, or it has ended and live members of the session it
// made (started after the run) remain.
bool isRunGroup(long long llPgid, const std::string& strTask, long long llStart, long long llStartTicks = -1);
// What the run's helper holds as the run's output: the file the launch made
// for the run and handed it, found by no name that another user could have
// taken first. Opened (read-only, into fd) only while the pid is still that
// run's helper (isRunProcess); strPath is the file's path as the kernel names
// it (for messages).
enum class HelperOutput { Opened, NoFile, NoHelper };
HelperOutput openHelperOutput(long long llPid, const std::string& strTask, long long llStart, long long llStartTicks,
                              evs::FileDescriptor& fd, std::string& strPath);
// Whether any process of the group is alive (zombies do not count).
bool groupAlive(long long llPgid);
// Whether the open result of that run id belongs to a dead engine: its run
// helper is gone and no live engine holds the lock on its exit-code file (the
// test the engines' recovery makes). The next engine's call records it.
// False whenever this process cannot tell (another user's process or file).
// llStartTicks, the start the launch recorded (-1: none), tells a later
// process that took the pid from the helper, as recovery does.
bool engineGone(long long llPid, long long llStartTicks);

// The runs of the task whose pid is in its running list, whose result has no
// stop_time, and whose process passes isRunProcess. Pids that fail the test
// are described in pvecRefused (when given) and never signalled.
std::vector<LiveRun> liveRuns(const Store& store, const std::string& strTask,
                              std::vector<std::string>* pvecRefused = nullptr);

struct StopReport {
    LiveRun run;
    bool blSignalled = false;  // the first signal was sent
    bool blKilled = false;     // SIGKILL followed after the grace
    bool blGone = false;       // no process of the group is left
};

// Sends iSignal to each run's group, waits up to iGraceSeconds for the groups
// to end, then sends SIGKILL to the groups left (after checking again that the
// pid is the run's). fnKillNow, polled while waiting, ends the grace at once
// when it answers true (a second Ctrl-C).
std::vector<StopReport> stopRuns(const std::vector<LiveRun>& vecRuns, int iSignal, int iGraceSeconds,
                                 const std::function<bool()>& fnKillNow = nullptr);
// A stop report for machines: {"task", "pid", "result_id", "signalled",
// "killed"}; each host adds whether the group is gone under its own name.
Json::Value stopReportJson(const StopReport& report);

// Waits up to iSeconds for the store to record the end of the runs (their
// results get stop_time); answers the results as last read, by result id.
std::vector<Json::Value> waitRecorded(const Store& store, const std::vector<LiveRun>& vecRuns, int iSeconds);

// Signal names and numbers: "TERM", "SIGTERM", "15". -1 when unknown.
int signalNumber(const std::string& strName);

}  // namespace evs_host

#endif
