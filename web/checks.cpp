#include "checks.h"

#include "common.h"

#include <evs_host/checks.h>
#include <evs_host/outcome.h>
#include <vorn/vornroot.h>
#include <vorn/vornsys.h>

#include <cerrno>

#include <algorithm>
#include <fstream>

namespace web::checks {

namespace {

// The first problem the host library finds, as the answer to the request.
void refuse(Store& store, const std::vector<evs_host::Problem>& problems, const std::string& strName)
{
    if (problems.empty()) {
        return;
    }
    const evs_host::Problem& p = problems.front();
    bool blTaken = p.strField == "task_name" && !store.findTask(strName).isNull();
    throw HttpError(blTaken ? 409 : 400, p.strMessage);
}

}  // namespace

void taskName(const std::string& strName)
{
    std::string strProblem = evs_host::nameProblem(strName);
    if (!strProblem.empty()) {
        throw HttpError(400, strProblem);
    }
}

void eventName(const std::string& strEvent)
{
    std::string strProblem = evs_host::eventProblem(strEvent);
    if (!strProblem.empty()) {
        throw HttpError(400, strProblem);
    }
}

std::vector<std::string> dependencyNames(const std::string& strText)
{
    std::vector<std::string> names;
    std::string strProblem;
    if (!evs_host::parseDependencies(strText, names, strProblem)) {
        throw HttpError(400, strProblem);
    }
    return names;
}

Json::Int64 ownerId(const Json::Value& jOwner)
{
    std::string strText;
    if (jOwner.isIntegral()) {
        strText = jOwner.asInt64() < 0 ? "-" : std::to_string(jOwner.asUInt64());
    } else if (jOwner.isObject() && jOwner.size() == 1) {
        strText = jOwner.getMemberNames()[0];  // the named form {"uid": "name"}
    } else if (jOwner.isString()) {
        strText = jOwner.asString();
    } else {
        throw HttpError(400, "the owner must be a user name or a user id");
    }
    uid_t uid = 0;
    std::string strProblem;
    if (!evs_host::ownerFromText(strText, uid, strProblem)) {
        throw HttpError(400, strProblem);
    }
    return static_cast<Json::Int64>(uid);
}

void taskRecord(Store& store, const Json::Value& jTask, const std::string& strCurrentName)
{
    refuse(store, evs_host::checkTask(store.host(), jTask, strCurrentName, evs_host::CheckOptions()),
           jTask["task_name"].asString());
}

void rename(Store& store, const std::string& strOld, const std::string& strNew)
{
    Json::Value jTask = store.task(strOld);
    jTask["task_name"] = strNew;
    refuse(store, evs_host::checkTask(store.host(), jTask, strOld, evs_host::CheckOptions()), strNew);
}

// The same rules and messages as the command's config set (which keeps them
// in cli/ for now).
void settingsSection(const Json::Value& jSection)
{
    if (!jSection.isObject()) {
        throw HttpError(400, "a settings section must be a JSON object");
    }
    if (!jSection.isMember("type") || !jSection["type"].isString() || jSection["type"].asString().empty()) {
        throw HttpError(400, "a settings section needs a \"type\" text naming it, e.g. {\"type\":\"evornscheduler\", ...}");
    }
    if (jSection["type"].asString() != "evornscheduler") {
        return;
    }
    if (jSection.isMember("output_path")) {
        const Json::Value& jPath = jSection["output_path"];
        if (!jPath.isString() || jPath.asString().empty() || jPath.asString()[0] == '/') {
            throw HttpError(400, "output_path must be a share path: SHARE or SHARE/DIRECTORY");
        }
        const std::string strPath = jPath.asString();
        if (strPath.find("/../") != std::string::npos || strPath.compare(0, 3, "../") == 0 || strPath == ".." ||
            (strPath.size() >= 3 && strPath.compare(strPath.size() - 3, 3, "/..") == 0)) {
            throw HttpError(400, "output_path may not climb out of its share with \"..\"");
        }
        const std::string strShare = strPath.substr(0, strPath.find('/'));
        char szBuf[4096] = {0};
        errno = 0;
        if (VORNSharePathGet(strShare.c_str(), szBuf, sizeof szBuf) < 0) {
            if (errno == VORN_ERR_VOLUME_NOT_USABLE) {
                throw HttpError(400, "share " + evs_host::quoted(strShare) + " in output_path is not a usable directory");
            }
            throw HttpError(400, "share " + evs_host::quoted(strShare) + " in output_path is not configured (add it to " +
                                     VORNRootedPath("/usr/vorn/etc/shares.conf") + ")");
        }
    }
    for (const char* szKey : {"keep_results", "keep_days"}) {
        if (jSection.isMember(szKey) && (!jSection[szKey].isIntegral() || jSection[szKey].asInt64() < 0)) {
            throw HttpError(400, std::string(szKey) + " must be a whole number, 0 or more");
        }
    }
    if (jSection.isMember("enable_output") && !jSection["enable_output"].isBool()) {
        throw HttpError(400, "enable_output must be true or false");
    }
}

std::string exitInWords(const Json::Value& jExitInfo) { return evs_host::exitWords(jExitInfo); }

bool failed(const Json::Value& jExitInfo) { return !evs_host::exitSucceeded(jExitInfo); }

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
        std::string strName = strLine.substr(0, eq);
        strName.erase(0, strName.find_first_not_of(" \t"));
        strName.erase(strName.find_last_not_of(" \t") + 1);
        if (!strName.empty()) {
            names.push_back(strName);
        }
    }
    return names;
}

}  // namespace web::checks
