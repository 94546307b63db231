// evornscheduler result show and result files: one run's record with its
// script and output.

#include <iostream>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/control.h"
#include "evs_host/end_reason.h"
#include "evs_host/outcome.h"

namespace cli {
namespace {

using evs_host::Fault;

// Gives a view into the string that jText holds, without a copy, so jText must outlive the view
// unchanged. The length comes from the two pointers, which keeps what follows a NUL byte. A value
// that is no string gives an empty view, which callers cannot tell from an empty text.
std::string_view textOf(const Json::Value& jText)
{
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    if (!jText.isString() || !jText.getString(&pBegin, &pEnd)) {
        return std::string_view();
    }
    return std::string_view(pBegin, static_cast<size_t>(pEnd - pBegin));
}

// The run's script and output as the library reads them; false when they
// cannot be read.
bool readRunFiles(const evs_host::Store& store, const Json::Value& jResult, Json::Value& jFiles)
{
    Json::Value jIn(Json::objectValue);
    jIn["result_id"] = jResult["result_id"];
    jIn["task_name"] = jResult["task_name"];
    return recResultGetFile(store.results(), jIn, jFiles) == 0;
}

// Start, stop, duration and exit are printed as presentResult words them, but the raw record
// decides whether the run has ended: without a whole number in its stop_time, engineGone chooses
// between the two notes.
void printRecordLines(long long llId, const Json::Value& jResult)
{
    const Json::Value jShown = presentResult(jResult);
    auto line = [](const std::string& strKey, const std::string& strValue) {
        // Pads the keys so that the values line up: "pid" gets 7 blanks and "duration" 2, so both
        // values start after 11 characters. A key of 10 or more gets one blank.
        std::cout << strKey << ":" << std::string(strKey.size() < 10 ? 10 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
    };
    line("result", std::to_string(llId));
    line("task", jResult["task_name"].asString());
    line("trigger", jResult["trigger_event"].asString());
    line("start", jShown["start_time"].asString());
    // -1 stands for a record without usable start ticks.
    const long long llStartTicks = jResult["start_ticks"].isIntegral() ? jResult["start_ticks"].asInt64() : -1;
    line("stop", jResult["stop_time"].isIntegral()                          ? jShown["stop_time"].asString()
                 : evs_host::engineGone(jResult["pid"].asInt64(), llStartTicks) ? "(engine gone, recorded at next run)"
                                                                            : "(running)");
    line("duration", jShown.isMember("duration") ? evs_host::durationText(jShown["duration"].asInt64()) : "-");
    line("exit", jShown["exit"].asString().empty() ? "-" : jShown["exit"].asString());
    line("pid", std::to_string(jResult["pid"].asInt64()));
    if (!evs_host::endReasonWords(jResult).empty()) {
        line("end", evs_host::endReasonWords(jResult));
    }
    if (!evs_host::mailFailureWords(jResult).empty()) {
        line("mail", evs_host::mailFailureWords(jResult));
    }
}

// The texts are read where they are held: they can be large.
void printRunFiles(const Json::Value& jFiles)
{
    const std::string_view strScript = textOf(jFiles["script_in"]);
    const std::string_view strOutput = textOf(jFiles["script_out"]);
    auto block = [](const std::string& strTitle, std::string_view strText, const std::string& strEmpty) {
        std::cout << "--- " << strTitle << " ---\n";
        if (strText.empty()) {
            std::cout << strEmpty << "\n";
        } else {
            writeForTerminal(strText);
            // Adds a line end only where the text lacks one, so the next title starts on its own
            // line and no blank line is added.
            std::cout << (strText.back() == '\n' ? "" : "\n");
        }
    };
    block("script", strScript, "(not kept: set output_path in the settings to keep scripts and output)");
    // A script that is there shows that the run's files were kept, so an empty output is then
    // "(none)"; without a script it counts as not kept either.
    block("output", strOutput, strScript.empty() ? "(not kept)" : "(none)");
}

int showResult(long long llId)
{
    evs_host::Store store;
    Json::Value jResult;
    if (!store.findResult(llId, jResult)) {
        fail(Fault::NotFound, "no result with id " + std::to_string(llId) + " (see: evornscheduler result list)");
    }
    Json::Value jFiles(Json::objectValue);
    // Unreadable files do not stop this command: it gives a note and still shows the record,
    // whereas printFiles fails.
    if (!readRunFiles(store, jResult, jFiles)) {
        noteLine("the run's files cannot be read");
    }
    if (globals().blJson) {
        Json::Value jOut(Json::objectValue);
        jOut["result"] = presentResult(jResult);
        // A text that is missing or no string becomes "", so a reader of the JSON finds a string
        // under both keys.
        jOut["script"] = jFiles["script_in"].isString() ? jFiles["script_in"] : Json::Value("");
        jOut["output"] = jFiles["script_out"].isString() ? jFiles["script_out"] : Json::Value("");
        printJson(jOut);
        return kExitOk;
    }
    printRecordLines(llId, jResult);
    printRunFiles(jFiles);
    std::cout.flush();
    return kExitOk;
}

int printFiles(long long llId, const std::string& strTask)
{
    evs_host::Store store;
    Json::Value jResult;
    // The record is looked at only once it was found. An id that belongs to another task than the
    // one named is answered as not found, like an unknown id.
    if (!store.findResult(llId, jResult) || (!strTask.empty() && jResult["task_name"].asString() != strTask)) {
        fail(Fault::NotFound,
             "no result with id " + std::to_string(llId) + (strTask.empty() ? "" : " for task " + evs_host::quoted(strTask)));
    }
    Json::Value jOut(Json::objectValue);
    if (!readRunFiles(store, jResult, jOut)) {
        fail(Fault::Failed, "the run's files cannot be read (see -v for the library's lines)");
    }
    // Printed as the library filled it, and as JSON without asking globals().blJson.
    printJson(jOut);
    return kExitOk;
}

}  // namespace

void addResultShow(CLI::App* pResult)
{
    // The callback holds a share of the id, which keeps it alive for the parser to write and
    // showResult to receive after this function has returned.
    auto pId = std::make_shared<long long>(0);
    CLI::App* pCmd = addCommand(pResult, "show", "Show one run: its record, script and output",
                                {"evornscheduler result show 42", "evornscheduler result show 42 --json"},
                                [pId] { return showResult(*pId); });
    pCmd->add_option("id", *pId, "Result id (see: evornscheduler result list)")->required()->check(wholeNumber(true));
}

void addResultFiles(CLI::App* pResult)
{
    auto pId = std::make_shared<long long>(0);
    // Stays empty when no task is given, and printFiles then skips the comparison of names.
    auto pTask = std::make_shared<std::string>();
    CLI::App* pCmd = addCommand(pResult, "files", "Print the script and output of one run as JSON",
                                {"evornscheduler result files 42"}, [pId, pTask] { return printFiles(*pId, *pTask); });
    pCmd->add_option("result-id", *pId)->required()->check(wholeNumber(true));
    pCmd->add_option("task", *pTask, "Its task name (default: the result's)");
}

}  // namespace cli
