// What the library hands the run helper (evornscheduler-run), the program
// that is a run's child: the library starts it with vfork and exec instead of
// forking itself, so that a launch neither copies the host's address space
// nor has the host fault its pages back in, and the helper does what the
// child of a fork did (identity, shell, exit information, output copy).
// Both sides build against this header, so they cannot drift apart.
//
// The helper starts as the leader of a session of its own, with the run's
// environment, every signal blocked (it sets them to their defaults and
// unblocks them first), and exactly these descriptors:
#ifndef EVS_ENGINE_RUNNER_H
#define EVS_ENGINE_RUNNER_H

namespace evs {
namespace runner {

// 0 /dev/null, 1 and 2 the host's standard output and error (/dev/null where
// the host has none), then:
constexpr int kScriptFd = 3;  // the script, read-only (the shell reads it as /dev/fd/3)
constexpr int kOutputFd = 4;  // the run's output file, with "--output 1"
constexpr int kExitFd = 5;    // the exit-code file, with "--exit 1"
constexpr int kGoFd = 6;      // with "--hold 1": the socket the go comes on (engine/launch_gate.h)
constexpr int kFirstFreeFd = 7;

// What the engine sends on kGoFd once the launch's records are committed;
// the socket closed without it means they were not, and nothing runs.
constexpr char kGoByte = 'g';

// Arguments, each followed by its value ("0"/"1" for flags, decimal ids).
constexpr const char* kArgIdent = "--ident";       // the host's name in the system log
constexpr const char* kArgDebug = "--debug";       // the host's blDebugOutput
constexpr const char* kArgStdout = "--log-stdout"; // the host's blLogToStdout
constexpr const char* kArgTask = "--task";         // the task's name, for the log lines
constexpr const char* kArgRun = "--run";           // 0: the owner is unknown, run nothing
constexpr const char* kArgChange = "--change";     // 1: take on the owner's identity
constexpr const char* kArgUid = "--uid";
constexpr const char* kArgGid = "--gid";
constexpr const char* kArgGroups = "--groups";     // comma-separated, may be empty
constexpr const char* kArgHome = "--home";         // working directory ("" or unusable: /)
constexpr const char* kArgCommand = "--command";   // what runs, in the shell's words, for the log lines
constexpr const char* kArgOutput = "--output";
constexpr const char* kArgOutPath = "--output-path";
constexpr const char* kArgExit = "--exit";
constexpr const char* kArgHold = "--hold";         // 1: wait for the go on kGoFd before running

// A child that ran no script leaves no exit information; the run loop then
// takes the child's own status, which must not read as a success: 126, the
// shell's "could not be run".
constexpr int kNotRun = 126;

}  // namespace runner
}  // namespace evs

#endif
