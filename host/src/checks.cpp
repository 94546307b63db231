// The checks a host makes before it writes a task or the settings, each
// problem with the member it concerns.
#include "evs_host/checks.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "evs_host/schedules.h"
#include "evs_host/task_document.h"
#include "vorn/vornroot.h"
#include "vorn/vornsys.h"
#include "frame/json_get.h"

namespace evs_host {
namespace {

// Tells whether a text holds an ASCII control character: a byte below 0x20, such as a tab or
// newline, or 0x7f. Bytes from 0x80 up pass, so UTF-8 text is accepted.
bool hasControl(const std::string& str)
{
    return std::any_of(str.begin(), str.end(), [](char c) {
        // Where char is signed, the bytes of a UTF-8 letter are negative and would count as below
        // 0x20 without this cast.
        unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

// The stored tasks that wait for strName, directly or through others, by the
// same exact bracket match the catalogue uses; the task strSkip's own stored
// dependencies are left out (they are about to change). Used where the
// relation query cannot answer because the stored graph already loops.
std::set<std::string> waitersInMemory(const Json::Value& jTasks, const std::string& strName,
                                      const std::string& strSkip)
{
    // A breadth-first walk: the queue grows while it is read by index, and a name joins it only
    // when newly added to the set, so a looping graph still ends. With B on "[A]" and C on "[B]",
    // asking for A queues A, B, C and returns B and C. strName itself is returned only if the walk
    // comes back round to it.
    std::set<std::string> setSeen;
    std::vector<std::string> vecQueue{strName};
    for (size_t i = 0; i < vecQueue.size(); ++i) {
        // The brackets are part of the search, so looking for "[ab]" does not match a dependency
        // on "[abc]".
        const std::string strMark = "[" + vecQueue[i] + "]";
        for (const Json::Value& jTask : jTasks) {
            const Json::Value& jName = evs::memberOf(jTask, "task_name");
            const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
            if (!jName.isString() || !jDeps.isString() || jName.asString() == strSkip) {
                continue;
            }
            if (jDeps.asString().find(strMark) != std::string::npos && setSeen.insert(jName.asString()).second) {
                vecQueue.push_back(jName.asString());
            }
        }
    }
    return setSeen;
}

// The tasks that wait for strName, by the catalogue's relation query; when the
// stored graph loops through it already (the query refuses), by the walk above.
std::set<std::string> waitersOf(const Store& store, const std::string& strName, const std::string& strSkip)
{
    Json::Value jParam(Json::objectValue), jOut(Json::arrayValue);
    jParam["task_name"] = strName;
    // Zero means the query answered, even with no records; any other result falls through to the
    // walk in memory.
    if (recListRelateEx(store.tasks(), jParam, jOut, store.db(), false, std::string(), true) == 0) {
        std::set<std::string> setOut;
        for (const Json::Value& jRec : jOut) {
            if (evs::memberOf(jRec, "task_name").isString()) {
                setOut.insert(jRec["task_name"].asString());
            }
        }
        return setOut;
    }
    return waitersInMemory(store.allTasks(), strName, strSkip);
}

bool knownUid(uid_t uid)
{
    VORN_USER* pUser = nullptr;
    // A user counts as known only if the call succeeds and also hands back a record. The record
    // serves no other purpose here and is freed before returning.
    const bool blKnown = VORNUserGetByUID(uid, &pUser) == 0 && pUser != nullptr;
    VORNUserFree(pUser);
    return blKnown;
}

}  // namespace

// Returns the first problem found as a text, or an empty text if the section is acceptable. The
// shape and the type are settled first, since the later steps read members by name.
std::string settingsProblem(const Json::Value& jSection)
{
    if (!jSection.isObject()) {
        return "a settings section must be a JSON object";
    }
    if (!jSection.isMember("type") || !jSection["type"].isString() || jSection["type"].asString().empty()) {
        return "a settings section needs a \"type\" text naming it, e.g. {\"type\":\"evornscheduler\", ...}";
    }
    // Sections of any other type are accepted here without a look at their members.
    if (jSection["type"].asString() != kSchedulerSection) {
        return "";
    }
    // Each member is judged alone here, "type" included. What needs a lookup outside the section,
    // the share behind output_path, comes after.
    for (const std::string& strKey : jSection.getMemberNames()) {
        std::string strProblem = settingsMemberProblem(strKey, jSection[strKey]);
        if (!strProblem.empty()) {
            return strProblem;
        }
    }
    if (jSection.isMember("output_path")) {
        const Json::Value& jPath = jSection["output_path"];
        // The order of these tests matters: the first character is read only once the value is
        // known to be a text that is not empty.
        if (!jPath.isString() || jPath.asString().empty() || jPath.asString()[0] == '/') {
            return "output_path must be a share path: SHARE or SHARE/DIRECTORY";
        }
        const std::string strPath = jPath.asString();
        // The four tests cover ".." as a whole path component: inside ("a/../b"), at the start
        // ("../b"), alone and at the end ("a/.."). A name that merely contains dots, such as
        // "a..b", passes. The size test must come before the last compare, as size() - 3 would
        // wrap round on a shorter text.
        if (strPath.find("/../") != std::string::npos || strPath.compare(0, 3, "../") == 0 || strPath == ".." ||
            (strPath.size() >= 3 && strPath.compare(strPath.size() - 3, 3, "/..") == 0)) {
            return "output_path may not climb out of its share with \"..\"";
        }
        // Without a slash, find gives npos and substr takes the whole text, so both "SHARE" and
        // "SHARE/DIR" yield "SHARE".
        const std::string strShare = strPath.substr(0, strPath.find('/'));
        char szBuf[4096] = {0};
        // Cleared so that a value left by an earlier call cannot be mistaken for
        // VORN_ERR_VOLUME_NOT_USABLE below, which decides between the two messages.
        errno = 0;
        if (VORNSharePathGet(strShare.c_str(), szBuf, sizeof szBuf) < 0) {
            if (errno == VORN_ERR_VOLUME_NOT_USABLE) {
                return "share " + quoted(strShare) + " in output_path is not a usable directory";
            }
            return "share " + quoted(strShare) + " in output_path is not configured (add it to " +
                   VORNRootedPath("/usr/vorn/etc/shares.conf") + ")";
        }
    }
    return "";
}

// Returns an empty text for a good name. checkName applies these rules to a name kept as stored as
// well as to a new one.
std::string nameProblem(const std::string& strName)
{
    const std::string strRule = "a task name may not be empty, \".\" or \"..\", nor hold \"/\", \"[\", \"]\" or "
                                "control characters";
    if (strName.empty()) {
        return "the task name is empty (" + strRule + ")";
    }
    // Brackets are refused because names stand between them in depend_on_task: parseDependencies
    // splits on them and waitersInMemory searches for them. Only the exact names "." and ".." are
    // barred, so "..." passes.
    if (strName == "." || strName == ".." || strName.find_first_of("/[]") != std::string::npos ||
        hasControl(strName)) {
        return "invalid task name " + quoted(strName) + " (" + strRule + ")";
    }
    return std::string();
}

// Splits "[A][B]" into A and B, in order and with duplicates kept. An empty text succeeds with no
// names. Nothing may stand between the groups, not even a space. On failure vecNames may already
// hold the names read before the fault, so callers should use it only when the result is true.
bool parseDependencies(const std::string& strText, std::vector<std::string>& vecNames, std::string& strProblem)
{
    vecNames.clear();
    const std::string strForm = " (write the tasks to wait for as [A][B], or --after A,B)";
    size_t pos = 0;
    while (pos < strText.size()) {
        if (strText[pos] != '[') {
            // Positions in the messages count from 1, while pos counts from 0.
            strProblem = "malformed dependency text " + quoted(strText) + ": expected \"[\" at position " +
                         std::to_string(pos + 1) + strForm;
            return false;
        }
        // Searching for either bracket catches a nested opening one: in "[a[b]" the search stops
        // at the second "[", and the first is reported as not closed.
        const size_t posEnd = strText.find_first_of("[]", pos + 1);
        if (posEnd == std::string::npos || strText[posEnd] != ']') {
            strProblem = "malformed dependency text " + quoted(strText) + ": \"[\" at position " +
                         std::to_string(pos + 1) + " is not closed by \"]\"" + strForm;
            return false;
        }
        const std::string strName = strText.substr(pos + 1, posEnd - pos - 1);
        if (strName.empty()) {
            strProblem = "malformed dependency text " + quoted(strText) + ": empty name in \"[]\"" + strForm;
            return false;
        }
        vecNames.push_back(strName);
        // Moves just past the "]". In "[A][B]" pos goes from 0 to 3 to 6, which is the size and
        // ends the loop.
        pos = posEnd + 1;
    }
    return true;
}

// The reverse of parseDependencies, with an empty list giving an empty text. The names are not
// checked here, so one holding a bracket would not read back as the same name.
std::string dependencyText(const std::vector<std::string>& vecNames)
{
    std::string strOut;
    for (const std::string& str : vecNames) {
        strOut += "[" + str + "]";
    }
    return strOut;
}

// Checks a comma-separated list and reports the first bad address, or returns an empty text.
// Spaces are not trimmed, so "a@b, c@d" is refused for the space before c.
std::string mailProblem(const std::string& strList)
{
    size_t pos = 0;
    // The body runs at least once, so an empty list is reported as an empty address. A trailing
    // comma is caught too: for "a@b," pos becomes 4, the size of the text, and the next piece is
    // empty.
    do {
        size_t posEnd = strList.find(',', pos);
        const std::string strAddress = strList.substr(pos, posEnd == std::string::npos ? std::string::npos : posEnd - pos);
        const size_t posAt = strAddress.find('@');
        if (strAddress.empty()) {
            return "empty mail address in " + quoted(strList) + " (separate addresses with \",\")";
        }
        // Exactly one "@" is required, with text on both sides. Reading the first character relies
        // on the empty case having returned above. A leading "-" is refused, so an address cannot
        // look like a command option.
        if (strAddress.find_first_of(" \t;<>()\"\\") != std::string::npos || hasControl(strAddress) ||
            strAddress[0] == '-' || posAt == std::string::npos || posAt == 0 || posAt + 1 == strAddress.size() ||
            strAddress.find('@', posAt + 1) != std::string::npos) {
            return "bad mail address " + quoted(strAddress) + " (expected user@host)";
        }
        pos = posEnd == std::string::npos ? std::string::npos : posEnd + 1;
    } while (pos != std::string::npos);
    return std::string();
}

// Gathers the system's event names first, then the administrator's. If the system's list fails,
// the result is empty and the administrator's events are not read at all; eventProblem takes an
// empty result to mean that nothing can be checked.
std::vector<std::string> eventNames()
{
    std::vector<std::string> vecNames;
    Json::Value jEvents;
    if (eventList(jEvents) != 0) {
        return vecNames;
    }
    const Json::Value& jList = evs::memberOf(jEvents, "event_list");
    for (const Json::Value& jEvent : jList) {
        if (evs::memberOf(jEvent, "event").isString()) {
            vecNames.push_back(jEvent["event"].asString());
        }
    }
    // The administrator's events count as listed; a file that cannot be read
    // leaves only the system's (the tasks of those then need --any-event).
    try {
        for (const UserEvent& event : loadUserEvents()) {
            vecNames.push_back(event.strName);
        }
    } catch (const HostError&) {
    }
    return vecNames;
}

std::string eventProblem(const std::string& strEvent)
{
    if (strEvent.empty()) {
        return "the event is empty";
    }
    const std::vector<std::string> vecNames = eventNames();
    // Without this case each event would be reported as unknown when the real trouble is the list
    // itself.
    if (vecNames.empty()) {
        return "the event list cannot be read, so event " + quoted(strEvent) + " cannot be checked";
    }
    if (std::find(vecNames.begin(), vecNames.end(), strEvent) == vecNames.end()) {
        return "event " + quoted(strEvent) + " is not in the event list";
    }
    return std::string();
}

// Reads a sum of numbers with units, such as "1h30m" for 5400, or a bare number of seconds such as
// "90". Units may come in any order and may repeat. llSeconds is written only on success, so a
// caller's earlier value survives a bad text.
bool parseDuration(const std::string& strText, long long& llSeconds)
{
    if (strText.empty()) {
        return false;
    }
    long long llTotal = 0;
    size_t pos = 0;
    while (pos < strText.size()) {
        size_t posDigits = pos;
        long long llValue = 0;
        while (pos < strText.size() && strText[pos] >= '0' && strText[pos] <= '9') {
            llValue = llValue * 10 + (strText[pos] - '0');
            // Tested after each digit, so llValue cannot overflow however long the run of digits
            // is. 100000000 itself still passes.
            if (llValue > 100000000LL) {
                return false;
            }
            ++pos;
        }
        // No digit was read at this place, which refuses signs, spaces and a unit without a
        // number, as in "-5", "1h 5m" or "h".
        if (pos == posDigits) {
            return false;
        }
        long long llUnit = 1;
        if (pos < strText.size()) {
            switch (strText[pos]) {
                case 's': llUnit = 1; break;
                case 'm': llUnit = 60; break;
                case 'h': llUnit = 3600; break;
                default: return false;
            }
            ++pos;
        } else if (posDigits != 0) {
            return false;  // "1h30" : the unit of the last number is missing
        }
        // For "1h30m" the first round adds 1 * 3600 and the second 30 * 60, giving 5400.
        llTotal += llValue * llUnit;
    }
    llSeconds = llTotal;
    return true;
}

// A text made only of digits is taken as a user id and is not tried as a name; anything else is
// looked up as a name. uid is set only on success.
bool ownerFromText(const std::string& strText, uid_t& uid, std::string& strProblem)
{
    if (strText.empty()) {
        strProblem = "the owner is empty";
        return false;
    }
    if (strText.find_first_not_of("0123456789") == std::string::npos) {
        errno = 0;
        char* pEnd = nullptr;
        unsigned long long ull = strtoull(strText.c_str(), &pEnd, 10);
        // The range is tested before the cast, because a larger number would be cut down to
        // another user's id: with a 32-bit uid_t, 4294967296 would become 0. The top value,
        // (uid_t)-1, is refused as well, since POSIX calls use it to mean no id. errno catches
        // numbers too long for strtoull.
        if (errno != 0 || ull >= static_cast<unsigned long long>(static_cast<uid_t>(-1)) || !knownUid(static_cast<uid_t>(ull))) {
            strProblem = "no user with id " + strText;
            return false;
        }
        uid = static_cast<uid_t>(ull);
        return true;
    }
    struct passwd pw;
    struct passwd* pResult = nullptr;
    std::vector<char> vecBuf(16384);
    // getpwnam_r returns 0 with a null result when there is simply no such user, so both must be
    // tested. The strings in pw point into vecBuf; only the number is taken from it.
    if (getpwnam_r(strText.c_str(), &pw, vecBuf.data(), vecBuf.size(), &pResult) != 0 || pResult == nullptr) {
        strProblem = "no user named " + quoted(strText);
        return false;
    }
    uid = pw.pw_uid;
    return true;
}

// Returns an empty text both for an id out of range and for an id without a user, so callers need
// to handle that case. The range test comes before the value is narrowed to uid_t.
std::string ownerName(long long llUid)
{
    if (llUid < 0 || llUid >= static_cast<long long>(static_cast<uid_t>(-1))) {
        return std::string();
    }
    VORN_USER* pUser = nullptr;
    std::string strName;
    if (VORNUserGetByUID(static_cast<uid_t>(llUid), &pUser) == 0 && pUser != nullptr) {
        // Copied into the string before the record that holds it is freed.
        strName = pUser->szName;
    }
    VORNUserFree(pUser);
    return strName;
}

namespace {

using Problems = std::vector<Problem>;

// An empty message adds nothing, which lets callers pass on the result of checks such as
// mailProblem or eventProblem without testing it first.
void add(Problems& problems, const char* szField, const std::string& strMessage)
{
    if (!strMessage.empty()) {
        problems.push_back({szField, strMessage});
    }
}

// The task's name: present, within the rules, and not another task's. The
// checks after it need a sound name, so a problem here ends the check.
bool checkName(const Store& store, const Json::Value& jTask, const std::string& strCurrentName, Problems& problems)
{
    const Json::Value& jName = evs::memberOf(jTask, "task_name");
    if (!jName.isString()) {
        add(problems, "task_name", "the task has no name (member task_name)");
        return false;
    }
    const std::string strName = jName.asString();
    // A name kept as stored passes as before; a name given anew meets the
    // rules of the hosts too.
    std::string strProblem = nameProblem(strName);
    if (strProblem.empty() && strName != strCurrentName) {
        strProblem = newTaskNameProblem(strName);
    }
    if (!strProblem.empty()) {
        add(problems, "task_name", strProblem);
        return false;
    }
    Json::Value jExisting;
    // A task that keeps its name would find its own stored record here, so the store is asked only
    // when the name differs from the current one.
    if (strName != strCurrentName && store.findTask(strName, jExisting)) {
        add(problems, "task_name", "a task named " + quoted(strName) + " exists already");
        return false;
    }
    return true;
}

void checkEvent(const Json::Value& jTask, const CheckOptions& options, Problems& problems)
{
    const Json::Value& jEvent = evs::memberOf(jTask, "event");
    if (!jEvent.isString() || jEvent.asString().empty()) {
        add(problems, "event", "the task has no event (member event)");
    } else if (!options.blAnyEvent) {
        // blAnyEvent lifts only the comparison with the event list; an event must still be given.
        add(problems, "event", eventProblem(jEvent.asString()));
    }
}

void checkScript(const Json::Value& jTask, Problems& problems)
{
    const Json::Value& jType = evs::memberOf(jTask, "operation_type");
    const Json::Value& jScript = evs::memberOf(jTask, "operation");
    // The script text is looked at only when the type is right, so this check adds one problem at
    // most. A script of nothing but blanks and line breaks counts as empty.
    if (!jType.isString() || jType.asString() != "script") {
        add(problems, "operation_type", "the operation type must be \"script\"");
    } else if (!jScript.isString() || jScript.asString().find_first_not_of(" \t\r\n") == std::string::npos) {
        add(problems, "operation", "the script is empty");
    }
}

void checkOwner(const Json::Value& jTask, Problems& problems)
{
    const Json::Value& jOwner = evs::memberOf(jTask, "owner");
    // An owner is required: a missing one fails here, as does a negative number or a user name
    // given as text.
    if (!jOwner.isUInt()) {
        add(problems, "owner", "the owner must be a user id");
    } else if (!knownUid(jOwner.asUInt())) {
        add(problems, "owner", "no user with id " + std::to_string(jOwner.asUInt()));
    }
}

void checkFlags(const Json::Value& jTask, Problems& problems)
{
    // A flag may be left out; only one given with another type, such as 1 or "true", is a problem.
    for (const char* szFlag : {"enable", "run_the_same_time", "notify_enable", "notify_if_error"}) {
        const Json::Value& jFlag = evs::memberOf(jTask, szFlag);
        if (!jFlag.isNull() && !jFlag.isBool()) {
            add(problems, szFlag, std::string("member ") + szFlag + " must be true or false");
        }
    }
}

// An address given is checked whether mail is on or not; mail on needs one.
void checkMail(const Json::Value& jTask, Problems& problems)
{
    const Json::Value& jNotify = evs::memberOf(jTask, "notify_enable");
    const Json::Value& jMail = evs::memberOf(jTask, "notify_mail");
    // A notify_enable that is not a boolean counts as off here, since checkFlags already reports
    // it.
    const bool blMailOn = jNotify.isBool() && jNotify.asBool();
    if (!jMail.isNull() && !jMail.isString()) {
        add(problems, "notify_mail", "member notify_mail must be a text");
    } else if (jMail.isString() && !jMail.asString().empty()) {
        add(problems, "notify_mail", mailProblem(jMail.asString()));
    } else if (blMailOn) {
        add(problems, "notify_mail", "mail is on but no address is given");
    }
}

// Both members are optional, so null passes, and each is judged on its own: a bad time limit does
// not hide a bad run_if.
void checkRunRules(const Json::Value& jTask, Problems& problems)
{
    const Json::Value& jLimit = evs::memberOf(jTask, "time_limit");
    if (!jLimit.isNull() && (!jLimit.isIntegral() || jLimit.asInt64() < 0)) {
        add(problems, "time_limit", "the time limit must be a number of seconds, 0 for none");
    }
    const Json::Value& jRunIf = evs::memberOf(jTask, "run_if");
    if (!jRunIf.isNull() && (!jRunIf.isString() || (jRunIf.asString() != "finished" && jRunIf.asString() != "succeeded"))) {
        add(problems, "run_if", "run_if must be \"finished\" or \"succeeded\"");
    }
}

// The stored tasks that wait for the task, under its new name and its
// current one; the task itself left out.
std::set<std::string> waitersOfTask(const Store& store, const std::string& strName, const std::string& strCurrentName)
{
    // On a rename, stored tasks may name the old name or the new one, so the waiters of both are
    // merged. A new task has no current name, so its own name is the one whose stored dependencies
    // are skipped.
    std::set<std::string> setWaiters = waitersOf(store, strName, strCurrentName.empty() ? strName : strCurrentName);
    if (!strCurrentName.empty() && strCurrentName != strName) {
        const std::set<std::string> setOld = waitersOf(store, strCurrentName, strCurrentName);
        setWaiters.insert(setOld.begin(), setOld.end());
    }
    setWaiters.erase(strCurrentName);
    return setWaiters;
}

// Each dependency a stored task, not the task itself, and closing no loop.
void checkDependencies(const Store& store, const Json::Value& jTask, const std::string& strCurrentName,
                       Problems& problems)
{
    // checkTask gets here only after checkName has passed, so the name is known to be a sound
    // text.
    const std::string strName = evs::textOf(jTask, "task_name");
    const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
    if (!jDeps.isString()) {
        add(problems, "depend_on_task", "member depend_on_task must be a text, \"\" for none");
        return;
    }
    std::vector<std::string> vecDeps;
    std::string strDepProblem;
    // A text that cannot be split gives a single problem and ends the check. After this point each
    // dependency is judged separately and can add its own problem.
    if (!parseDependencies(jDeps.asString(), vecDeps, strDepProblem)) {
        add(problems, "depend_on_task", strDepProblem);
        return;
    }
    std::set<std::string> setWaiters;
    bool blWaitersKnown = false;  // asked of the store once, and only when needed
    for (const std::string& strDep : vecDeps) {
        // During a rename both the new and the current name mean this task, so depending on either
        // is depending on itself.
        if (strDep == strName || (!strCurrentName.empty() && strDep == strCurrentName)) {
            add(problems, "depend_on_task", "task " + quoted(strName) + " cannot depend on itself");
            continue;
        }
        Json::Value jDep;
        if (!store.findTask(strDep, jDep)) {
            add(problems, "depend_on_task", "depends on " + quoted(strDep) + ", which is not a task");
            continue;
        }
        if (!blWaitersKnown) {
            setWaiters = waitersOfTask(store, strName, strCurrentName);
            blWaitersKnown = true;
        }
        // If stored task B depends on "[A]" and A is now given "[B]", the waiters of A include B,
        // so B is refused.
        if (setWaiters.count(strDep) != 0) {
            add(problems, "depend_on_task", "depending on " + quoted(strDep) + " would close a loop: " +
                                                quoted(strDep) + " already waits for " + quoted(strName));
        }
    }
}

}  // namespace

// Gathers the problems of all checks rather than stopping at the first, except that a record that
// is no object or has a bad name ends it early. An empty result means the task passed.
// strCurrentName is the name the task is stored under, empty if it has none yet.
std::vector<Problem> checkTask(const Store& store, const Json::Value& jTask, const std::string& strCurrentName,
                               const CheckOptions& options)
{
    Problems problems;
    if (!jTask.isObject()) {
        add(problems, "", "a task record must be a JSON object");
        return problems;
    }
    if (!checkName(store, jTask, strCurrentName, problems)) {
        return problems;
    }
    checkEvent(jTask, options, problems);
    checkScript(jTask, problems);
    checkOwner(jTask, problems);
    checkFlags(jTask, problems);
    checkMail(jTask, problems);
    checkRunRules(jTask, problems);
    checkDependencies(store, jTask, strCurrentName, problems);
    return problems;
}

// checkTask compares a task with the stored graph only, so two imported tasks that wait for each
// other need this check over the combined graph. Returns true at the first loop found, with
// strTask and problem filled in; otherwise both are left as they were.
bool importLoop(const Store& store, const std::vector<Json::Value>& vecTasks, std::string& strTask, Problem& problem)
{
    // The dependencies of every task the import would leave, the file's
    // tasks over stored ones of the same name.
    std::map<std::string, std::vector<std::string>> mapDeps;
    auto take = [&mapDeps](const Json::Value& jTask) {
        const Json::Value& jName = evs::memberOf(jTask, "task_name");
        const Json::Value& jDeps = evs::memberOf(jTask, "depend_on_task");
        std::vector<std::string> vecDeps;
        std::string strIgnored;
        // A task whose dependencies cannot be read adds nothing to the map; wording that problem
        // is left to checkTask.
        if (jName.isString() && jDeps.isString() && parseDependencies(jDeps.asString(), vecDeps, strIgnored)) {
            mapDeps[jName.asString()] = vecDeps;
        }
    };
    for (const Json::Value& jTask : store.allTasks()) {
        take(jTask);
    }
    // Must come after the stored tasks, because the later assignment replaces the earlier one of
    // the same name.
    for (const Json::Value& jTask : vecTasks) {
        take(jTask);
    }
    // Whether strFrom waits for strTo, directly or through others.
    auto waitsFor = [&mapDeps](const std::string& strFrom, const std::string& strTo) {
        // Each name is queued once, so a loop that does not pass through strTo cannot keep the
        // walk going.
        std::set<std::string> setSeen{strFrom};
        std::vector<std::string> vecQueue{strFrom};
        for (size_t i = 0; i < vecQueue.size(); ++i) {
            const auto it = mapDeps.find(vecQueue[i]);
            // A name without an entry has no known dependencies, so the walk ends on that branch.
            if (it == mapDeps.end()) {
                continue;
            }
            for (const std::string& strDep : it->second) {
                if (strDep == strTo) {
                    return true;
                }
                if (setSeen.insert(strDep).second) {
                    vecQueue.push_back(strDep);
                }
            }
        }
        return false;
    };
    // Only the file's tasks are starting points, so a loop purely among stored tasks that the
    // import leaves alone is not reported. If the file gives A "[B]" and B "[A]", then A's
    // dependency B is found to wait for A, and the loop is reported on A.
    for (const Json::Value& jTask : vecTasks) {
        const Json::Value& jName = evs::memberOf(jTask, "task_name");
        if (!jName.isString()) {
            continue;
        }
        const auto it = mapDeps.find(jName.asString());
        if (it == mapDeps.end()) {
            continue;
        }
        for (const std::string& strDep : it->second) {
            // Waiting for itself is checkTask's to say.
            if (strDep != jName.asString() && waitsFor(strDep, jName.asString())) {
                strTask = jName.asString();
                problem = {"depend_on_task", "depending on " + quoted(strDep) + " would close a loop: " + quoted(strDep) +
                                                 " already waits for " + quoted(strTask)};
                return true;
            }
        }
    }
    return false;
}

}  // namespace evs_host
