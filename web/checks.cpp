#include "checks.h"

#include "common.h"

#include <vorn/vornroot.h>

#include <pwd.h>

#include <algorithm>
#include <fstream>

namespace web::checks {

namespace {

bool hasControl(const std::string& str)
{
    for (unsigned char c : str) {
        if (c < 0x20 || c == 0x7f) {
            return true;
        }
    }
    return false;
}

bool userExists(uid_t uid, std::string* pName = nullptr)
{
    struct passwd pw, *pResult = nullptr;
    char buf[4096];
    if (getpwuid_r(uid, &pw, buf, sizeof buf, &pResult) != 0 || pResult == nullptr) {
        return false;
    }
    if (pName != nullptr) {
        *pName = pw.pw_name;
    }
    return true;
}

void mailAddresses(const std::string& strList)
{
    size_t pos = 0;
    while (pos <= strList.size()) {
        size_t end = strList.find(',', pos);
        std::string strAddress = strList.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        while (!strAddress.empty() && strAddress.front() == ' ') {
            strAddress.erase(0, 1);
        }
        while (!strAddress.empty() && strAddress.back() == ' ') {
            strAddress.pop_back();
        }
        bool blBad = strAddress.empty() || strAddress[0] == '-' || hasControl(strAddress) ||
                     strAddress.find('@') == std::string::npos ||
                     strAddress.find_first_of(" ;<>()\"\\") != std::string::npos;
        if (blBad) {
            throw HttpError(400, "bad mail address \"" + strAddress + "\"");
        }
        if (end == std::string::npos) {
            break;
        }
        pos = end + 1;
    }
}

// The names below strName along the dependencies (the tasks that wait for it,
// directly or through others).
std::set<std::string> descendants(Store& store, const std::string& strName)
{
    Json::Value jIn(Json::objectValue), jOut(Json::arrayValue);
    jIn["task_name"] = strName;
    jIn["relate_type"] = RTYPE_TOP_DOWN;
    if (recListRelate(store.tasks(), jIn, jOut, store.db()) < 0) {
        throw HttpError(409, "task " + strName + " lies on a dependency loop");
    }
    std::set<std::string> names;
    for (const Json::Value& jRec : jOut) {
        names.insert(jRec["task_name"].asString());
    }
    return names;
}

}  // namespace

void taskName(const std::string& strName)
{
    const char* szWhy = nullptr;
    if (strName.empty()) {
        szWhy = "it is empty";
    } else if (strName == "." || strName == "..") {
        szWhy = "it is not a plain name";
    } else if (strName.find('/') != std::string::npos) {
        szWhy = "it holds \"/\"";
    } else if (strName.find_first_of("[]") != std::string::npos) {
        szWhy = "it holds a bracket";
    } else if (hasControl(strName)) {
        szWhy = "it holds a control character";
    }
    if (szWhy != nullptr) {
        throw HttpError(400, "invalid task name \"" + strName + "\": " + szWhy);
    }
}

void eventName(const std::string& strEvent)
{
    if (strEvent.empty()) {
        throw HttpError(400, "the event is empty");
    }
    Json::Value jEvents;
    if (eventList(jEvents) < 0) {
        throw HttpError(500, "cannot read the event list");
    }
    for (const Json::Value& jEvent : jEvents["event_list"]) {
        if (jEvent["event"].isString() && jEvent["event"].asString() == strEvent) {
            return;
        }
    }
    throw HttpError(400, "no event named " + strEvent + " in the event list");
}

std::vector<std::string> dependencyNames(const std::string& strText)
{
    std::vector<std::string> names;
    size_t pos = 0;
    while (pos < strText.size()) {
        if (strText[pos] != '[') {
            throw HttpError(400, "malformed dependency text \"" + strText + "\": write each task as [NAME]");
        }
        size_t end = strText.find(']', pos);
        if (end == std::string::npos) {
            throw HttpError(400, "malformed dependency text \"" + strText + "\": a \"[\" without its \"]\"");
        }
        std::string strName = strText.substr(pos + 1, end - pos - 1);
        if (strName.find('[') != std::string::npos) {
            throw HttpError(400, "malformed dependency text \"" + strText + "\": a \"[\" inside a name");
        }
        taskName(strName);
        names.push_back(strName);
        pos = end + 1;
    }
    return names;
}

Json::Int64 ownerId(const Json::Value& jOwner)
{
    if (jOwner.isIntegral()) {
        Json::Int64 iUid = jOwner.asInt64();
        if (iUid < 0 || iUid > 0xfffffffeLL || !userExists(static_cast<uid_t>(iUid))) {
            throw HttpError(400, "no user with id " + std::to_string(iUid));
        }
        return iUid;
    }
    if (jOwner.isObject() && jOwner.size() == 1) {
        return ownerId(Json::Value(jOwner.getMemberNames()[0]));
    }
    if (!jOwner.isString() || jOwner.asString().empty()) {
        throw HttpError(400, "the owner must be a user name or a uid");
    }
    std::string strOwner = jOwner.asString();
    if (strOwner.find_first_not_of("0123456789") == std::string::npos) {
        if (strOwner.size() > 10) {
            throw HttpError(400, "no user with id " + strOwner);
        }
        return ownerId(Json::Value(static_cast<Json::Int64>(std::stoll(strOwner))));
    }
    struct passwd pw, *pResult = nullptr;
    char buf[4096];
    if (getpwnam_r(strOwner.c_str(), &pw, buf, sizeof buf, &pResult) != 0 || pResult == nullptr) {
        throw HttpError(400, "no user named " + strOwner);
    }
    return pw.pw_uid;
}

void taskRecord(Store& store, const Json::Value& jTask, bool blCreate)
{
    const std::string strName = jTask["task_name"].asString();
    taskName(strName);
    if (blCreate && !store.findTask(strName).isNull()) {
        throw HttpError(409, "a task named " + strName + " exists already");
    }
    eventName(jTask["event"].asString());
    std::set<std::string> below = descendants(store, strName);
    for (const std::string& strDep : dependencyNames(jTask["depend_on_task"].asString())) {
        if (strDep == strName) {
            throw HttpError(400, "task " + strName + " cannot depend on itself");
        }
        if (store.findTask(strDep).isNull()) {
            throw HttpError(400, "no task named " + strDep + " to depend on");
        }
        if (below.count(strDep) != 0) {
            throw HttpError(400, "depending on " + strDep + " would make a loop: " + strDep + " waits for " + strName);
        }
    }
    ownerId(jTask["owner"]);
    if (jTask["operation"].asString().find_first_not_of(" \t\r\n") == std::string::npos) {
        throw HttpError(400, "the script is empty");
    }
    if (jTask["notify_enable"].asBool() || !jTask["notify_mail"].asString().empty()) {
        mailAddresses(jTask["notify_mail"].asString());
    }
    if (jTask.isMember("time_limit") && !jTask["time_limit"].isNull() &&
        (!jTask["time_limit"].isIntegral() || jTask["time_limit"].asInt64() < 0)) {
        throw HttpError(400, "the time limit must be a whole number of seconds, 0 for none");
    }
    if (jTask.isMember("run_if") && !jTask["run_if"].isNull()) {
        std::string strRunIf = jTask["run_if"].asString();
        if (strRunIf != "" && strRunIf != "always" && strRunIf != "succeeded") {
            throw HttpError(400, "run-if must be \"always\" or \"succeeded\", not \"" + strRunIf + "\"");
        }
    }
}

void rename(Store& store, const std::string& strOld, const std::string& strNew)
{
    store.task(strOld);
    taskName(strNew);
    if (strNew != strOld && !store.findTask(strNew).isNull()) {
        throw HttpError(409, "a task named " + strNew + " exists already");
    }
}

void settingsSection(const Json::Value& jSection)
{
    if (!jSection.isObject() || !jSection["type"].isString() || jSection["type"].asString().empty()) {
        throw HttpError(400, "a settings section is an object with a \"type\"");
    }
    if (jSection["type"].asString() != "evornscheduler") {
        return;
    }
    if (jSection.isMember("output_path")) {
        if (!jSection["output_path"].isString()) {
            throw HttpError(400, "output_path must be a share-relative directory");
        }
        std::string strPath = jSection["output_path"].asString();
        std::string strShare = strPath.substr(0, strPath.find('/'));
        if (strPath.empty() || strPath[0] == '/' || hasControl(strPath) ||
            ("/" + strPath + "/").find("/../") != std::string::npos) {
            throw HttpError(400, "output_path must be a share-relative directory, not \"" + strPath + "\"");
        }
        std::vector<std::string> shares = shareNames();
        if (std::find(shares.begin(), shares.end(), strShare) == shares.end()) {
            throw HttpError(400, "share \"" + strShare + "\" in output_path is not configured (add it to " +
                                     VORNRootedPath("/usr/vorn/etc/shares.conf") + ")");
        }
    }
    if (jSection.isMember("enable_output") && !jSection["enable_output"].isBool()) {
        throw HttpError(400, "enable_output must be true or false");
    }
    for (const char* szKey : {"keep_results", "keep_days"}) {
        if (jSection.isMember(szKey) && (!jSection[szKey].isIntegral() || jSection[szKey].asInt64() < 0)) {
            throw HttpError(400, std::string(szKey) + " must be a whole number, 0 or more");
        }
    }
}

std::string exitInWords(const Json::Value& jExitInfo)
{
    if (!jExitInfo.isObject() || !jExitInfo["exit_type"].isString()) {
        return "";
    }
    std::string strWords = jExitInfo["exit_type"].asString();
    if (jExitInfo["exit_code"].isIntegral()) {
        strWords += " " + std::to_string(jExitInfo["exit_code"].asInt64());
    }
    return strWords;
}

bool failed(const Json::Value& jExitInfo)
{
    return exitInWords(jExitInfo) != "normal 0";
}

std::vector<std::string> shareNames()
{
    std::vector<std::string> names;
    std::ifstream in(VORNRootedPath("/usr/vorn/etc/shares.conf"));
    std::string strLine;
    while (std::getline(in, strLine)) {
        size_t eq = strLine.find('=');
        if (strLine.empty() || strLine[0] == '#' || eq == std::string::npos || eq == 0) {
            continue;
        }
        names.push_back(strLine.substr(0, eq));
    }
    return names;
}

}  // namespace web::checks
