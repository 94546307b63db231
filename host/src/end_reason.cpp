// End reasons and mail failures of results: written by a host before it
// signals a run, and said in words for the command, the page and the mail.
#include "evs_host/end_reason.h"

#include <sqlite3.h>

#include "evs_host/outcome.h"
#include "engine/end_words.h"
#include "frame/json_get.h"
#include "frame/sqlite_holders.h"

namespace evs_host {

// Stores why a run ended in its task_result row, and turns a result's JSON into phrases for
// people. The write touches SQLite; the rest only reads the JSON passed in. Reason words and mail
// failure words are built separately, then joined as notes that each start with "; ", so a caller
// can append them to its own text. An empty string means there is nothing to say.
const char* const kStoppedByCommand = "stopped:command";
const char* const kStoppedByPage = "stopped:page";
const char* const kInterrupted = "interrupted";

// The stop_time condition keeps a finished result's reason from being overwritten. True means the
// statement ran, even if it matched no row.
bool markEndReason(const Store& store, long long llResultId, const std::string& strReason)
{
    sqlite3_stmt* pRaw = nullptr;
    const int iPrepared =
        sqlite3_prepare_v2(store.db(), "UPDATE task_result SET end_reason = ?1 WHERE result_id = ?2 AND stop_time IS NULL;",
                           -1, &pRaw, nullptr);
    const evs::Statement stmt(pRaw);
    if (iPrepared != SQLITE_OK) {
        return false;
    }
    sqlite3_bind_text(pRaw, 1, strReason.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(pRaw, 2, llResultId);
    return sqlite3_step(pRaw) == SQLITE_DONE;
}

namespace {

std::string textMember(const Json::Value& jResult, const char* szKey) { return evs::textOf(jResult, szKey); }

std::string after(const Json::Value& jResult)
{
    // The isObject test comes first because jsoncpp's operator[] by key must not be used on other
    // value types.
    if (!jResult.isObject() || !jResult["stop_time"].isIntegral()) {
        return "";
    }
    return " after " + durationText(runSeconds(jResult));
}

}  // namespace

std::string endReasonWords(const Json::Value& jResult)
{
    const std::string strReason = textMember(jResult, "end_reason");
    const std::string strPhrase = evs::endReasonPhrase(strReason);
    // An unfinished run gets the bare phrase, since after() is empty without a stop_time.
    return strPhrase.empty() || !evs::endReasonTakesLength(strReason) ? strPhrase : strPhrase + after(jResult);
}

std::string mailFailureWords(const Json::Value& jResult)
{
    return textMember(jResult, "mail_failure");
}

std::string endNotes(const Json::Value& jResult, bool blReasonGiven)
{
    // A host's own reason for a run that did not run (its owner is gone)
    // says more than the generic words.
    const bool blSaid = blReasonGiven && textMember(jResult, "end_reason") == "not_run";
    std::string strOut;
    for (const std::string& str : {blSaid ? std::string() : endReasonWords(jResult), mailFailureWords(jResult)}) {
        if (!str.empty()) {
            strOut += "; " + str;
        }
    }
    return strOut;
}

void addEndWords(const Json::Value& jResult, Json::Value& jOut)
{
    const std::string strEnd = endReasonWords(jResult);
    if (!strEnd.empty()) {
        // The raw code goes out only together with its words.
        jOut["end_reason"] = jResult["end_reason"];
        jOut["end"] = strEnd;
    }
    const std::string strMail = mailFailureWords(jResult);
    if (!strMail.empty()) {
        jOut["mail_failure"] = strMail;
    }
}

std::string withEndNotes(const std::string& strReason, const Json::Value& jResult)
{
    const std::string strNotes = endNotes(jResult, !strReason.empty());
    // With no reason to follow, the leading "; " is cut: "; a; b" becomes "a; b". Empty notes have
    // no separator to cut.
    return strReason.empty() ? strNotes.substr(strNotes.empty() ? 0 : 2) : strReason + strNotes;
}

// Keeps the order of the outcomes and repeats equal failures.
std::string mailFailureNotes(const std::vector<Outcome>& vecOutcomes)
{
    std::string strOut;
    for (const Outcome& o : vecOutcomes) {
        const std::string strMail = mailFailureWords(o.jResult);
        if (!strMail.empty()) {
            strOut += "; " + strMail;
        }
    }
    return strOut;
}

}  // namespace evs_host
