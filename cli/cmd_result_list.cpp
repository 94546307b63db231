// evornscheduler result list: results oldest first, as a table or a JSON
// array read a few hundred at a time.

#include <algorithm>
#include <ctime>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/outcome.h"
#include "evs_host/results.h"

namespace cli {
namespace {

using evs_host::Fault;

// "2h" / "3d" ago, or a local date "YYYY-MM-DD[ HH:MM[:SS]]".
long long sinceTime(const std::string& strText)
{
    long long llSeconds = 0;
    // Days are read as hours and scaled by 24: "3d" is parsed as "3h", 10800 seconds, and becomes
    // 259200. A day is thus a flat 24 hours, even across a change of the clocks.
    if (!strText.empty() && strText.back() == 'd' &&
        evs_host::parseDuration(strText.substr(0, strText.size() - 1) + "h", llSeconds)) {
        return time(nullptr) - llSeconds * 24;
    }
    // A unit letter is required: a bare "2024" goes on to the date below, matches one field and is
    // refused.
    if (evs_host::parseDuration(strText, llSeconds) && strText.find_first_of("smh") != std::string::npos) {
        return time(nullptr) - llSeconds;
    }
    struct tm tmLocal = {};
    // With -1, mktime works out whether daylight saving time holds on that date; the initializer's
    // 0 would read a summer time as standard time.
    tmLocal.tm_isdst = -1;
    int iYear = 0, iMonth = 0, iDay = 0, iHour = 0, iMinute = 0, iSecond = 0;
    char chExtra = 0;
    // The blank or T is matched but not counted, so a date gives 3 fields, HH:MM makes it 5 and
    // seconds 6. An hour without minutes gives 4 and a character after the seconds 7; both are
    // refused.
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

// The defaults stand for options not given; the check on --last refuses a typed 0, so 0 keeps that
// meaning.
struct ListOptions {
    std::string strTask, strSince;
    long long llLast = 0;
    bool blFailed = false;
};

// An empty list for a task that is neither stored nor named by any result
// is a name the caller got wrong.
void requireKnownTask(const evs_host::Store& store, const std::string& strTask)
{
    Json::Value jTask;
    // Asks by name alone, since --failed or --since may be what emptied the caller's list. One
    // line proves the name, so a task no longer stored is still known by its results.
    evs_host::ResultQuery any;
    any.strTask = strTask;
    any.nLimit = 1;
    any.blCount = false;
    if (!store.findTask(strTask, jTask) && evs_host::listResults(store, any).lines.empty()) {
        fail(Fault::NotFound, "no task named " + evs_host::quoted(strTask) + " and no results under that name");
    }
}

void printJsonList(const evs_host::Store& store, const evs_host::ResultList& list)
{
    JsonArrayPrinter out;
    constexpr size_t kChunk = 256;
    // The list holds short lines only; the full records are fetched by id in chunks, so 600 lines
    // take three reads of 256, 256 and 88.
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
}

void printTableList(const evs_host::ResultList& list)
{
    std::vector<std::vector<std::string>> vecRows;
    vecRows.reserve(list.lines.size());
    for (const evs_host::ResultLine& line : list.lines) {
        // Without a recorded end there is no duration, and the last cell tells a run whose engine
        // is gone from one still running.
        vecRows.push_back({std::to_string(line.llId), line.strTask, line.strTrigger, evs_host::localTime(line.llStart),
                           line.blEnded ? evs_host::durationText(line.llSeconds) : "-",
                           line.blEnded          ? (line.strExit.empty() ? "unknown" : line.strExit)
                           : line.blEngineGone ? "engine gone, recorded at next run"
                                               : "running"});
    }
    printTable({"ID", "TASK", "TRIGGER", "START", "DURATION", "EXIT"}, vecRows);
}

int listResults(const ListOptions& o)
{
    evs_host::Store store;
    evs_host::ResultQuery query;
    query.strTask = o.strTask;
    query.blFailed = o.blFailed;
    query.blSince = !o.strSince.empty();
    query.llSince = query.blSince ? sinceTime(o.strSince) : 0;
    query.nLimit = static_cast<size_t>(o.llLast);
    query.blCount = false;
    evs_host::ResultList list = evs_host::listResults(store, query);
    // Only an unknown name is an error; a known task with no matching run prints an empty list and
    // returns kExitOk.
    if (!o.strTask.empty() && list.lines.empty()) {
        requireKnownTask(store, o.strTask);
    }
    // Read newest first; shown oldest first.
    std::reverse(list.lines.begin(), list.lines.end());
    if (globals().blJson) {
        printJsonList(store, list);
    } else {
        printTableList(list);
    }
    return kExitOk;
}

}  // namespace

void addResultList(CLI::App* pResult)
{
    // Shared with the callback, because CLI11 fills these options while parsing, after this
    // function has returned.
    auto pList = std::make_shared<ListOptions>();
    CLI::App* pCmd = addCommand(pResult, "list", "List results, oldest first",
                                {"evornscheduler result list", "evornscheduler result list --task Backup --last 5",
                                 "evornscheduler result list --failed --since 1d"},
                                [pList] { return listResults(*pList); });
    pCmd->add_option("--task", pList->strTask, "Only the runs of this task");
    pCmd->add_option("--last", pList->llLast, "Only the last N runs")->check(wholeNumber(true));
    pCmd->add_flag("--failed", pList->blFailed, "Only runs that did not end normal 0");
    pCmd->add_option("--since", pList->strSince, "Only runs started since: 2h, 3d, or a local time 2024-05-01 13:00");
}

}  // namespace cli
