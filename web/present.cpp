// How stored records are shown as JSON: tasks with their owner named and
// the fields the page shows, results with times and outcome in words.
#include "present.h"

#include "checks.h"
#include "common.h"

#include <evs_host/checks.h>
#include <evs_host/end_reason.h>
#include <evs_host/outcome.h>
#include <evs_host/schedules.h>
#include <evs_host/store.h>

namespace web {

// Turns stored task and result records into the JSON the page reads, along two paths. A task is
// written by appendTask straight into a string: its stored members first, then fields derived from
// them. A result is copied by presentResult into a new Json::Value and extended there. Both paths
// send times through shownTime and take exit and outcome words from the same helpers. A caller
// writing several tasks passes one OwnerNames to each call, so a uid's name is looked up once;
// that cache has no lock and belongs to one thread at a time.
const std::string& OwnerNames::operator()(Json::Int64 iUid)
{
    auto it = m_mapNames.find(iUid);
    if (it != m_mapNames.end()) {
        return it->second;
    }
    // The reference handed out stays valid while later names are added, since a std::map does not
    // move its entries.
    return m_mapNames[iUid] = evs_host::ownerName(iUid);
}

namespace {

// The same five names as the list in presentTimes; a time field added to one belongs in the other
// too, or tasks and results show it differently.
bool isTimeKey(const std::string& strKey)
{
    return strKey == "last_start_time" || strKey == "last_stop_time" || strKey == "start_time" ||
           strKey == "stop_time" || strKey == "event_fire_time";
}

// A stored time as text, as the presentation hooks show it; the stored value
// when it has none.
Json::Value shownTime(const Json::Value& jTime)
{
    std::string strTime;
    if (jTime.isIntegral() &&
        VORN_JSON_DB::convert2ReadableTime(static_cast<long>(jTime.asInt64()), strTime,
                                           VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS) == 0 &&
        !strTime.empty()) {
        return strTime;
    }
    return jTime;
}

}  // namespace

void presentTimes(Json::Value& jRec)
{
    for (const char* szKey : {"last_start_time", "last_stop_time", "start_time", "stop_time", "event_fire_time"}) {
        // Asked first because operator[] on a non-const value would add the missing member as
        // null.
        if (jRec.isMember(szKey)) {
            jRec[szKey] = shownTime(jRec[szKey]);
        }
    }
}

namespace {

// The task's last run in the words results use ("succeeded", "failed (exit
// 2)"); "" before its first run.
std::string lastOutcome(const Json::Value& jTask, const std::string& strExit)
{
    if (strExit.empty()) {
        return std::string();
    }
    // outcomeWords reads a result's field names, so the task's last_* fields are laid out as a
    // result record.
    Json::Value jRun(Json::objectValue);
    jRun["exit_info"] = jTask["last_exit_info"];
    jRun["start_time"] = jTask["last_start_time"];
    jRun["stop_time"] = jTask["last_stop_time"];
    const std::string strWords = evs_host::outcomeWords(jRun);
    return strWords.empty() ? strExit : strWords;
}

}  // namespace

void appendTask(std::string& strOut, const Json::Value& jTask, OwnerNames& names,
                const std::vector<evs_host::EventView>* pEvents)
{
    const Json::Value& jOwner = jTask["owner"];
    // An owner that is not an integer gives -1: the member is then copied as stored, with
    // owner_uid -1 and an empty owner_name.
    const Json::Int64 iUid = jOwner.isIntegral() ? jOwner.asInt64() : -1;
    strOut += '{';
    for (auto it = jTask.begin(); it != jTask.end(); ++it) {
        const std::string strKey = it.name();
        // A stored member with one of these names would otherwise put the same key into the object
        // twice.
        if (strKey == "last_start_epoch" || strKey == "owner_uid" || strKey == "owner_name" ||
            strKey == "last_exit" || strKey == "last_outcome" || strKey == "last_failed" || strKey == "running" || strKey == "waits_for" ||
            strKey == "waits_for_malformed" || strKey == "next_run") {
            continue;  // the names of the fields added below win
        }
        appendQuoted(strOut, strKey);
        strOut += ':';
        // Uid 0 named root becomes {"0":"root"}.
        if (strKey == "owner" && jOwner.isIntegral()) {
            strOut += '{';
            appendQuoted(strOut, std::to_string(iUid));
            strOut += ':';
            appendQuoted(strOut, names(iUid));
            strOut += '}';
        } else if (isTimeKey(strKey)) {
            appendJson(strOut, shownTime(*it));
        } else {
            appendJson(strOut, *it);
        }
        // The comma can always follow, because last_start_epoch is written after the loop in every
        // case.
        strOut += ',';
    }
    const Json::Value& jStart = jTask["last_start_time"];
    const std::string strExit = checks::exitInWords(jTask["last_exit_info"]);
    const Json::Value& jRunning = jTask["status"]["running"];
    // Taken from the stored number, not the text shown above; 0 when there is no integer start
    // time.
    strOut += "\"last_start_epoch\":" + std::to_string(jStart.isIntegral() ? jStart.asInt64() : 0);
    strOut += ",\"owner_uid\":" + std::to_string(iUid) + ",\"owner_name\":";
    appendQuoted(strOut, iUid >= 0 ? names(iUid) : std::string());
    strOut += ",\"last_exit\":";
    appendQuoted(strOut, strExit);
    strOut += ",\"last_outcome\":";
    appendQuoted(strOut, lastOutcome(jTask, strExit));
    strOut += std::string(",\"last_failed\":") +
              (!strExit.empty() && checks::failed(jTask["last_exit_info"]) ? "true" : "false");
    strOut += std::string(",\"running\":") + (jRunning.isArray() && !jRunning.empty() ? "true" : "false");
    strOut += ",\"waits_for\":[";
    // The names are all parsed before the first is written, so a malformed list leaves the array
    // empty and the catch closes it: "waits_for":[],"waits_for_malformed":true.
    try {
        bool blFirst = true;
        for (const std::string& strDep : checks::dependencyNames(jTask["depend_on_task"].asString())) {
            strOut += blFirst ? "" : ",";
            blFirst = false;
            appendQuoted(strOut, strDep);
        }
        strOut += "]";
    } catch (const HttpError&) {
        strOut += "],\"waits_for_malformed\":true";
    }
    // Without pEvents the key is absent; with it, null means no coming run.
    if (pEvents != nullptr) {
        const long long llNext = evs_host::nextRunOfTask(jTask, *pEvents);
        strOut += ",\"next_run\":" + (llNext > 0 ? std::to_string(llNext) : std::string("null"));
    }
    strOut += '}';
}

void sendTask(http::Response& res, const Json::Value& jTask, int iStatus)
{
    OwnerNames names;
    std::string strOut;
    appendTask(strOut, jTask, names);
    res.iStatus = iStatus;
    res.set_content(strOut, "application/json; charset=utf-8");
}


Json::Value presentResult(const Json::Value& jStored)
{
    // Derived fields below read jStored, because presentTimes replaces the numeric times in the
    // copy with text.
    Json::Value jResult = jStored;
    presentTimes(jResult);
    jResult["start_epoch"] = jStored["start_time"];
    jResult["exit"] = checks::exitInWords(jStored["exit_info"]);
    jResult["ended"] = jStored["stop_time"].isIntegral();
    jResult["outcome"] = evs_host::outcomeWords(jStored);
    jResult["outcome_text"] = evs_host::outcomeText(jStored);
    // A run without an integer stop time is never shown as failed, and gets no "seconds" either.
    jResult["failed"] = jStored["stop_time"].isIntegral() && checks::failed(jStored["exit_info"]);
    if (jStored["stop_time"].isIntegral()) {
        jResult["seconds"] = static_cast<Json::Int64>(evs_host::runSeconds(jStored));
    }
    evs_host::addEndWords(jStored, jResult);
    return jResult;
}

}  // namespace web
