// Task and settings documents from people: the members each may hold, their
// types, a new task's defaults, and the suggestion for a misspelt name.
#include "evs_host/task_document.h"

#include "evs_host/store.h"

#include <algorithm>
#include <utility>

namespace evs_host {
namespace {

// Members the engines write while tasks run; a document that sets them would
// make a task look running or finished when it is not.
bool isRunState(const std::string& strKey)
{
    // The prefix test covers names such as "last_x"; a key shorter than five characters, such as
    // "last", compares unequal and is no error.
    return strKey == "status" || strKey == "pid" || strKey.compare(0, 5, "last_") == 0;
}

bool isListed(const std::string& strKey, const std::vector<std::string>& vec)
{
    return std::find(vec.begin(), vec.end(), strKey) != vec.end();
}

// Counts the single-byte inserts, deletes and replacements that turn a into b, keeping one row of
// the table instead of all of it. "evnt" to "event" gives 1; two swapped letters, as in "enabel"
// for "enable", cost 2.
size_t editDistance(const std::string& a, const std::string& b)
{
    std::vector<size_t> vecRow(b.size() + 1);
    // Row zero: reaching the first j bytes of b from an empty text takes j inserts.
    for (size_t j = 0; j <= b.size(); ++j) {
        vecRow[j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t nDiagonal = vecRow[0];
        vecRow[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // vecRow[j] still holds the previous row's value here. It is saved before being
            // overwritten because the next column needs it as its diagonal.
            const size_t nAbove = vecRow[j];
            vecRow[j] = std::min({vecRow[j] + 1, vecRow[j - 1] + 1, nDiagonal + (a[i - 1] != b[j - 1])});
            nDiagonal = nAbove;
        }
    }
    return vecRow[b.size()];
}

std::string unknownMember(const std::string& strWhat, const std::string& strKey, const std::vector<std::string>& vecKnown)
{
    const std::string strNear = nearestName(strKey, vecKnown);
    return "unknown " + strWhat + " member \"" + strKey + "\"" +
           (strNear.empty() ? "" : " (did you mean " + strNear + "?)");
}

// SharePath: a text whose share settingsProblem checks with its own words.
enum class SettingType { Text, SharePath, Flag, Count, Positive };

// The one table of settings: settingsMemberProblem takes both the type to check and the names to
// suggest from it, so a new row is accepted and suggested at once.
const std::vector<std::pair<std::string, SettingType>>& settingMembers()
{
    static const std::vector<std::pair<std::string, SettingType>> vec = {
        {"type", SettingType::Text},           {"output_path", SettingType::SharePath},
        {"enable_output", SettingType::Flag},  {"keep_results", SettingType::Count},
        {"keep_days", SettingType::Count},     {"stop_grace", SettingType::Count},
        {"record_retry", SettingType::Count},  {"web_session_idle", SettingType::Positive},
        {"web_max_runs", SettingType::Positive}};
    return vec;
}

std::string typeProblem(const std::string& strKey, SettingType type, const Json::Value& jValue)
{
    // There is no default case, so a compiler can warn when a new SettingType lacks its check.
    switch (type) {
        case SettingType::Text:
            return jValue.isString() ? "" : strKey + " must be a text";
        case SettingType::SharePath:
            return "";
        case SettingType::Flag:
            return jValue.isBool() ? "" : strKey + " must be true or false";
        case SettingType::Count:
            // isIntegral looks at the value and not at how it was written: 3.0 passes, 2.5 and "3"
            // do not. Zero passes here but fails as Positive.
            return jValue.isIntegral() && jValue.asInt64() >= 0 ? "" : strKey + " must be a whole number, 0 or more";
        case SettingType::Positive:
            return jValue.isIntegral() && jValue.asInt64() >= 1 ? "" : strKey + " must be a whole number, 1 or more";
    }
    return "";
}

}  // namespace

// Used in two directions: taskMemberProblem accepts these names and taskDefinition copies them
// out. A name added here is therefore both allowed in documents and included in definitions.
const std::vector<std::string>& taskDocumentMembers()
{
    static const std::vector<std::string> vec = {"task_name",       "event",         "enable",
                                                 "depend_on_task",  "operation_type", "operation",
                                                 "owner",           "run_the_same_time", "notify_enable",
                                                 "notify_if_error", "notify_mail",   "time_limit",
                                                 "run_if"};
    return vec;
}

std::string newTaskNameProblem(const std::string& strName)
{
    if (strName.find(',') != std::string::npos) {
        return "a task name may not hold \",\": --after A,B splits on commas, so the name could not be waited for";
    }
    // The length is in bytes, so accented letters count more than once in UTF-8. A name of exactly
    // kMaxTaskNameLength bytes is allowed.
    if (strName.size() > kMaxTaskNameLength) {
        return "the task name is " + std::to_string(strName.size()) + " bytes long; at most " +
               std::to_string(kMaxTaskNameLength) + " are allowed (it names a directory and shows in lists and mails)";
    }
    return "";
}

// Returns an empty text for an accepted name. The lists are asked before isRunState, so a caller
// can let a run state member such as "status" through by naming it in vecAlsoAccepted.
std::string taskMemberProblem(const std::string& strKey, const std::vector<std::string>& vecAlsoAccepted)
{
    if (isListed(strKey, taskDocumentMembers()) || isListed(strKey, vecAlsoAccepted)) {
        return "";
    }
    if (isRunState(strKey)) {
        return "\"" + strKey + "\" is run state the scheduler keeps; a task document cannot set it";
    }
    // The suggestion draws on the caller's extra names too, so a misspelt extra member is also
    // recognised.
    std::vector<std::string> vecKnown = taskDocumentMembers();
    vecKnown.insert(vecKnown.end(), vecAlsoAccepted.begin(), vecAlsoAccepted.end());
    return unknownMember("task", strKey, vecKnown);
}

// Stops at the first bad name and looks at names only; the values are not checked here.
std::string taskDocumentProblem(const Json::Value& jDocument, const std::vector<std::string>& vecAlsoAccepted)
{
    if (!jDocument.isObject()) {
        return "a task document must be a JSON object";
    }
    for (const std::string& strKey : jDocument.getMemberNames()) {
        std::string strProblem = taskMemberProblem(strKey, vecAlsoAccepted);
        if (!strProblem.empty()) {
            return strProblem;
        }
    }
    return "";
}

// Members with no sensible default, such as task_name, event and operation, are left out, so they
// stay absent unless the document gives them.
Json::Value newTaskDefaults(long long llOwner)
{
    Json::Value jTask(Json::objectValue);
    jTask["enable"] = true;
    jTask["depend_on_task"] = "";
    jTask["operation_type"] = "script";
    jTask["owner"] = static_cast<Json::Int64>(llOwner);
    jTask["run_the_same_time"] = false;
    jTask["notify_enable"] = false;
    jTask["notify_if_error"] = false;
    jTask["notify_mail"] = "";
    return jTask;
}

void addNewTaskDefaults(Json::Value& jTask, long long llOwner)
{
    const Json::Value jDefaults = newTaskDefaults(llOwner);
    for (const std::string& strKey : jDefaults.getMemberNames()) {
        // Presence decides, not the value: an explicit false, empty text or null in the document
        // is kept.
        if (!jTask.isMember(strKey)) {
            jTask[strKey] = jDefaults[strKey];
        }
    }
}

// Reduces a stored task to what a document may hold, so run state such as "pid" drops out. Null
// members are left out as well, as if they had never been set.
Json::Value taskDefinition(const Json::Value& jTask)
{
    Json::Value j(Json::objectValue);
    for (const std::string& strKey : taskDocumentMembers()) {
        if (jTask.isMember(strKey) && !jTask[strKey].isNull()) {
            j[strKey] = jTask[strKey];
        }
    }
    return j;
}

// One walk does both jobs: a match returns its type check at once, and without a match vecKnown
// has gathered the full list for the suggestion.
std::string settingsMemberProblem(const std::string& strKey, const Json::Value& jValue)
{
    std::vector<std::string> vecKnown;
    for (const auto& member : settingMembers()) {
        if (member.first == strKey) {
            return typeProblem(strKey, member.second, jValue);
        }
        vecKnown.push_back(member.first);
    }
    return unknownMember("settings", strKey, vecKnown);
}

// A negative result throws, but a result that is not an object becomes an empty one, so callers
// can read members without testing the type first.
Json::Value storedSettings(const std::string& strType)
{
    Json::Value jFilter(Json::objectValue), jConfig(Json::objectValue);
    jFilter["type"] = strType;
    if (configGet(jFilter, jConfig) < 0) {
        throw HostError(Fault::Store, "the settings cannot be read");
    }
    return jConfig.isObject() ? jConfig : Json::Value(Json::objectValue);
}

// Merges into a copy, leaving jStored as it was. Null means remove: stored keep_days 7 and
// stop_grace 5, changed by keep_days null and stop_grace 9, gives stop_grace 9 alone. Members the
// change does not name are kept.
Json::Value changedSettings(const Json::Value& jStored, const Json::Value& jChange)
{
    Json::Value jOut = jStored.isObject() ? jStored : Json::Value(Json::objectValue);
    for (const std::string& strKey : jChange.getMemberNames()) {
        if (jChange[strKey].isNull()) {
            jOut.removeMember(strKey);
        } else {
            jOut[strKey] = jChange[strKey];
        }
    }
    return jOut;
}

// Returns the closest known name, or an empty text if none is close enough; on a tie the earlier
// name in the list wins. For the four letters of "evnt", distance 1 passes (3 <= 4) and distance 2
// fails (6 > 4). Names under three letters are measured as three, so one slip is still forgiven.
std::string nearestName(const std::string& strName, const std::vector<std::string>& vecKnown)
{
    std::string strBest;
    size_t nBest = 0;
    for (const std::string& strKnown : vecKnown) {
        const size_t n = editDistance(strName, strKnown);
        // The empty strBest marks that nothing has been compared yet, so the starting 0 in nBest
        // is never taken for a real distance.
        if (strBest.empty() || n < nBest) {
            strBest = strKnown;
            nBest = n;
        }
    }
    // A third of the name wrong is a slip; more is another word.
    return !strBest.empty() && nBest * 3 <= std::max<size_t>(strName.size(), 3) ? strBest : "";
}

// Counts objects and arrays, not plain values: with a limit of 1, [1] is within it and [[1]] is
// deeper. An empty container counts as a level too.
bool nestedDeeperThan(const Json::Value& jValue, int iLimit)
{
    if (!jValue.isObject() && !jValue.isArray()) {
        return false;
    }
    // Tested before going into the children, so the recursion goes no deeper than the limit
    // however deep the document is.
    if (iLimit <= 0) {
        return true;
    }
    for (const Json::Value& jChild : jValue) {
        if (nestedDeeperThan(jChild, iLimit - 1)) {
            return true;
        }
    }
    return false;
}

}  // namespace evs_host
