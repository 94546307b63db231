// What the command groups share: the options every level accepts, where the
// answer and the library's lines go, JSON and table output, documents read
// from arguments or files, and the errors that end a command.
#ifndef EVS_CLI_COMMON_H
#define EVS_CLI_COMMON_H

#include <CLI/CLI.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "evs_host/checks.h"
#include "evs_host/store.h"

namespace cli {

// Exit codes of the command.
enum ExitCode {
    kExitOk = 0,            // every run ended normal 0; the request was done
    kExitRunFailed = 1,     // a run ended otherwise, or a task did not start
    kExitUsage = 2,         // usage, unknown name, bad input, store not usable
    kExitHangUp = 129,      // SIGHUP (128 + 1): the terminal was closed
    kExitInterrupted = 130, // SIGINT (128 + 2)
    kExitTerminated = 143,  // SIGTERM (128 + 15)
};

struct Globals {
    bool blVerbose = false;  // the library's lines on standard error
    bool blDebug = false;    // and its diagnostic lines
    bool blJson = false;     // JSON for machines instead of tables
};
Globals& globals();

// Adds the global options to one level of the command line, so that they
// are accepted anywhere on it.
void addGlobalOptions(CLI::App* pApp);

// The work of the chosen command, set by its callback; runs after parsing.
using Action = std::function<int()>;
void setAction(Action action);
Action& action();
// A subcommand of pGroup with its help and --help examples; when it is the
// one chosen, its path ("task add") names its messages and action runs
// after parsing. Its options are added to the answer by the caller.
CLI::App* addCommand(CLI::App* pGroup, const std::string& strName, const std::string& strHelp,
                     const std::vector<std::string>& vecExamples, Action action);

// The library writes its lines to standard output; the command keeps its own
// standard output for the answer and reads the library's lines from a pipe:
// shown on standard error with -v, kept for the reasons of a failure.
void captureLibraryLines();


// An error that ends the command with one line on standard error.
[[noreturn]] void fail(evs_host::Fault fault, const std::string& strMessage);
// A change of the store that failed: strWhat with why (a full disk, a lock
// held by another process and how long the command waited) when that can be
// told, else with a pointer to the library's lines. strAfter follows either.
[[noreturn]] void failWrite(const std::string& strWhat, const std::string& strAfter = "");
// The command's path ("task add") for messages.
void setCommandPath(const std::string& strPath);
const std::string& commandPath();
// "evornscheduler: task add: MESSAGE" on standard error.
void errorLine(const std::string& strMessage);
// A notice on standard error, shown only with -v.
void noteLine(const std::string& strMessage);

// Output.
void printJson(const Json::Value& jValue, bool blCompact = false);
// An array printed as printJson prints it, one element at a time, so that a
// long list is never held whole. Only finish() closes it: a list cut short
// by an error is not made to look whole.
class JsonArrayPrinter {
public:
    JsonArrayPrinter();
    void add(const Json::Value& jElement);
    void finish();

private:
    std::unique_ptr<Json::StreamWriter> m_writer;
    std::string m_strPending;
    size_t m_nCount = 0;
};
// What a change did: one line on standard output, or with --json the
// document jDone instead.
void changeDone(const std::string& strLine, const Json::Value& jDone);
// A table with a header row; columns are as wide as their widest cell.
void printTable(const std::vector<std::string>& vecHeader, const std::vector<std::vector<std::string>>& vecRows);
bool stdoutIsTerminal();
// Text a task owner wrote (a run's output, a script, a name), made harmless
// for root's terminal: C0 controls other than newline and tab are shown as
// ^X, C1 controls (U+0080 to U+009F) as \u009b, bytes that are not UTF-8 as
// \xNN. In JSON text the C1 form is the same character.
std::string escapedForTerminal(const std::string& strText);
// escapedForTerminal on a terminal; unchanged off it.
std::string forTerminal(const std::string& strText);
// forTerminal(strText) to the answer, a piece at a time (a run's output can be large).
void writeForTerminal(std::string_view strText);
int answerFd();
// Why the answer (standard output) could not be written in full, after a
// flush; "" when it was.
std::string answerProblem();

// A document given as JSON text, "@FILE", or "-" for standard input.
Json::Value documentArgument(const std::string& strArg);
// A whole file, or standard input for "-".
std::string readInput(const std::string& strPath);
Json::Value parseJsonText(const std::string& strText, const std::string& strWhat);

// Records for people and machines: owner by name, times as local time.
Json::Value presentTask(Json::Value jTask);
Json::Value presentResult(Json::Value jResult);
std::string ownerText(const Json::Value& jOwner);

// The check of a count option ("--last", "--keep", a result id): its text a
// whole number (above 0 when blPositive), answered in words when not.
CLI::Validator wholeNumber(bool blPositive);

// Helper for checks: the first problem ends the command (exit 2).
void requireNoProblems(const std::vector<evs_host::Problem>& vecProblems, const std::string& strHint = "");

// The command groups.
void addEventsCommands(CLI::App& app);
void addConfigCommands(CLI::App& app);
void addTaskCommands(CLI::App& app);
void addRunCommands(CLI::App& app);
void addResultCommands(CLI::App& app);
void addGraphCommands(CLI::App& app);
void addCheckCommand(CLI::App& app);
// result prune (beside the other result commands).
void addPruneCommand(CLI::App* pResult);

// Footer of --help: examples for that level.
std::string examples(const std::vector<std::string>& vecLines);

}  // namespace cli

#endif
