// evornscheduler result ...: the records of past and live runs.
#include <algorithm>
#include <ctime>
#include <iostream>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/end_reason.h"
#include "evs_host/outcome.h"
#include "evs_host/results.h"

namespace cli {
namespace {

std::string_view textOf(const Json::Value& jText)
{
    const char* pBegin = nullptr;
    const char* pEnd = nullptr;
    if (!jText.isString() || !jText.getString(&pBegin, &pEnd)) {
        return std::string_view();
    }
    return std::string_view(pBegin, static_cast<size_t>(pEnd - pBegin));
}

using evs_host::Fault;

// "2h" / "3d" ago, or a local date "YYYY-MM-DD[ HH:MM[:SS]]".
long long sinceTime(const std::string& strText)
{
    long long llSeconds = 0;
    if (!strText.empty() && strText.back() == 'd' &&
        evs_host::parseDuration(strText.substr(0, strText.size() - 1) + "h", llSeconds)) {
        return time(nullptr) - llSeconds * 24;
    }
    if (evs_host::parseDuration(strText, llSeconds) && strText.find_first_of("smh") != std::string::npos) {
        return time(nullptr) - llSeconds;
    }
    struct tm tmLocal = {};
    tmLocal.tm_isdst = -1;
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
    char chExtra = 0;
    int iFields = sscanf(strText.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%c", &iYear, &iMonth, &iDay, &iHour, &iMinute,
                         &iSecond, &chExtra);
    if (iFields != 3 && iFields != 5 && iFields != 6) {
        fail(Fault::Usage, "--since: " + evs_host::quoted(strText) + " is neither a time ago (30m, 2h, 3d) nor a local time "
                                                           "(2024-05-01 or \"2024-05-01 13:00\")");
    }
    tmLocal.tm_year = iYear - 1900;
    tmLocal.tm_mon = iMonth - 1;
    tmLocal.tm_mday = iDay;
    tmLocal.tm_hour = iHour;
    tmLocal.tm_min = iMinute;
    tmLocal.tm_sec = iSecond;
    return mktime(&tmLocal);
}

struct ListOptions {
    std::string strTask, strSince;
    long long llLast = 0;
    bool blFailed = false;
};

}  // namespace

CLI::Validator wholeNumber(bool blPositive)
{
    // Checked on the text, before CLI11 converts it, so that "x", "-1" or
    // "1.5" are answered in words rather than with a range of doubles.
    const std::string strWhat = blPositive ? "a positive whole number" : "a whole number, 0 or more";
    return CLI::Validator(
        [blPositive, strWhat](std::string& strText) -> std::string {
            const bool blDigits = !strText.empty() && strText.size() <= 18 &&
                                  strText.find_first_not_of("0123456789") == std::string::npos;
            if (!blDigits || (blPositive && std::stoll(strText) == 0)) {
                return strText + " is not " + strWhat;
            }
            return std::string();
        },
        blPositive ? "POSITIVE" : "NONNEGATIVE");
}

void addResultCommands(CLI::App& app)
{
    CLI::App* pResult = app.add_subcommand("result", "Read run results")->require_subcommand(1);
    pResult->footer(examples({"evornscheduler result list --last 20", "evornscheduler result show 42"}));

    auto pList = std::make_shared<ListOptions>();
    CLI::App* pListCmd = pResult->add_subcommand("list", "List results, oldest first");
    pListCmd->add_option("--task", pList->strTask, "Only the runs of this task");
    pListCmd->add_option("--last", pList->llLast, "Only the last N runs")->check(wholeNumber(true));
    pListCmd->add_flag("--failed", pList->blFailed, "Only runs that did not end normal 0");
    pListCmd->add_option("--since", pList->strSince, "Only runs started since: 2h, 3d, or a local time 2024-05-01 13:00");
    pListCmd->footer(examples({"evornscheduler result list", "evornscheduler result list --task Backup --last 5",
                               "evornscheduler result list --failed --since 1d"}));
    pListCmd->callback([pList] {
        setCommandPath("result list");
        setAction([pList] {
            evs_host::Store store;
            evs_host::ResultQuery query;
            query.strTask = pList->strTask;
            query.blFailed = pList->blFailed;
            query.blSince = !pList->strSince.empty();
            query.llSince = query.blSince ? sinceTime(pList->strSince) : 0;
            query.nLimit = static_cast<size_t>(pList->llLast);
            query.blCount = false;
            evs_host::ResultList list = evs_host::listResults(store, query);
            if (!pList->strTask.empty() && list.lines.empty()) {
                Json::Value jTask;
                evs_host::ResultQuery any;
                any.strTask = pList->strTask;
                any.nLimit = 1;
                any.blCount = false;
                if (!store.findTask(pList->strTask, jTask) && evs_host::listResults(store, any).lines.empty()) {
                    fail(Fault::NotFound, "no task named " + evs_host::quoted(pList->strTask) + " and no results under that name");
                }
            }
            // Read newest first; shown oldest first.
            std::reverse(list.lines.begin(), list.lines.end());
            if (globals().blJson) {
                // Read and printed a few hundred at a time.
                JsonArrayPrinter out;
                constexpr size_t kChunk = 256;
                for (size_t i = 0; i < list.lines.size(); i += kChunk) {
                    std::vector<long long> ids;
                    for (size_t j = i; j < std::min(i + kChunk, list.lines.size()); ++j) {
                        ids.push_back(list.lines[j].llId);
                    }
                    for (Json::Value& jResult : evs_host::resultRecords(store, ids)) {
                        out.add(presentResult(std::move(jResult)));
                    }
                }
                out.finish();
                return kExitOk;
            }
            std::vector<std::vector<std::string>> vecRows;
            vecRows.reserve(list.lines.size());
            for (const evs_host::ResultLine& line : list.lines) {
                vecRows.push_back({std::to_string(line.llId), line.strTask, line.strTrigger, evs_host::localTime(line.llStart),
                                   line.blEnded ? evs_host::durationText(line.llSeconds) : "-",
                                   line.blEnded          ? (line.strExit.empty() ? "unknown" : line.strExit)
                                   : line.blEngineGone ? "engine gone, recorded at next run"
                                                       : "running"});
            }
            printTable({"ID", "TASK", "TRIGGER", "START", "DURATION", "EXIT"}, vecRows);
            return kExitOk;
        });
    });

    auto pId = std::make_shared<long long>(0);
    CLI::App* pShow = pResult->add_subcommand("show", "Show one run: its record, script and output");
    pShow->add_option("id", *pId, "Result id (see: evornscheduler result list)")->required()->check(wholeNumber(true));
    pShow->footer(examples({"evornscheduler result show 42", "evornscheduler result show 42 --json"}));
    pShow->callback([pId] {
        setCommandPath("result show");
        setAction([pId] {
            evs_host::Store store;
            Json::Value jResult;
            if (!store.findResult(*pId, jResult)) {
                fail(Fault::NotFound, "no result with id " + std::to_string(*pId) + " (see: evornscheduler result list)");
            }
            Json::Value jIn(Json::objectValue), jFiles(Json::objectValue);
            jIn["result_id"] = jResult["result_id"];
            jIn["task_name"] = jResult["task_name"];
            if (recResultGetFile(store.results(), jIn, jFiles) != 0) {
                noteLine("the run's files cannot be read");
            }
            if (globals().blJson) {
                Json::Value jOut(Json::objectValue);
                jOut["result"] = presentResult(jResult);
                jOut["script"] = jFiles["script_in"].isString() ? jFiles["script_in"] : Json::Value("");
                jOut["output"] = jFiles["script_out"].isString() ? jFiles["script_out"] : Json::Value("");
                printJson(jOut);
                return kExitOk;
            }
            const Json::Value jShown = presentResult(jResult);
            auto line = [](const std::string& strKey, const std::string& strValue) {
                std::cout << strKey << ":" << std::string(strKey.size() < 10 ? 10 - strKey.size() : 1, ' ') << forTerminal(strValue) << "\n";
            };
            line("result", std::to_string(*pId));
            line("task", jResult["task_name"].asString());
            line("trigger", jResult["trigger_event"].asString());
            line("start", jShown["start_time"].asString());
            line("stop", jResult["stop_time"].isIntegral() ? jShown["stop_time"].asString() : "(running)");
            line("duration", jShown.isMember("duration") ? evs_host::durationText(jShown["duration"].asInt64()) : "-");
            line("exit", jShown["exit"].asString().empty() ? "-" : jShown["exit"].asString());
            line("pid", std::to_string(jResult["pid"].asInt64()));
            if (!evs_host::endReasonWords(jResult).empty()) {
                line("end", evs_host::endReasonWords(jResult));
            }
            if (!evs_host::mailFailureWords(jResult).empty()) {
                line("mail", evs_host::mailFailureWords(jResult));
            }
            // The texts are read where they are held: they can be large.
            const std::string_view strScript = textOf(jFiles["script_in"]);
            const std::string_view strOutput = textOf(jFiles["script_out"]);
            auto block = [](const std::string& strTitle, std::string_view strText, const std::string& strEmpty) {
                std::cout << "--- " << strTitle << " ---\n";
                if (strText.empty()) {
                    std::cout << strEmpty << "\n";
                } else {
                    writeForTerminal(strText);
                    std::cout << (strText.back() == '\n' ? "" : "\n");
                }
            };
            block("script", strScript, "(not kept: set output_path in the settings to keep scripts and output)");
            block("output", strOutput, strScript.empty() ? "(not kept)" : "(none)");
            std::cout.flush();
            return kExitOk;
        });
    });

    auto pTask = std::make_shared<std::string>();
    CLI::App* pFiles = pResult->add_subcommand("files", "Print the script and output of one run as JSON");
    pFiles->add_option("result-id", *pId)->required()->check(wholeNumber(true));
    pFiles->add_option("task", *pTask, "Its task name (default: the result's)");
    pFiles->footer(examples({"evornscheduler result files 42"}));
    pFiles->callback([pId, pTask] {
        setCommandPath("result files");
        setAction([pId, pTask] {
            evs_host::Store store;
            Json::Value jResult;
            if (!store.findResult(*pId, jResult) || (!pTask->empty() && jResult["task_name"].asString() != *pTask)) {
                fail(Fault::NotFound, "no result with id " + std::to_string(*pId) +
                                          (pTask->empty() ? "" : " for task " + evs_host::quoted(*pTask)));
            }
            Json::Value jIn(Json::objectValue), jOut(Json::objectValue);
            jIn["result_id"] = jResult["result_id"];
            jIn["task_name"] = jResult["task_name"];
            if (recResultGetFile(store.results(), jIn, jOut) != 0) {
                fail(Fault::Failed, "the run's files cannot be read (see -v for the library's lines)");
            }
            printJson(jOut);
            return kExitOk;
        });
    });

    addPruneCommand(pResult);
}

}  // namespace cli
