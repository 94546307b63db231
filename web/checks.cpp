// Checks of what a request asks, as the host library applies them, answered
// as HTTP errors.
#include "checks.h"

#include "common.h"

#include <evs_host/checks.h>
#include <evs_host/outcome.h>
#include <evs_host/task_document.h>
#include <vorn/vornsys.h>

#include <algorithm>

namespace web::checks {

namespace {

// The first problem the host library finds, as the answer to the request.
void refuse(Store& store, const std::vector<evs_host::Problem>& vecProblems, const std::string& strName)
{
    if (vecProblems.empty()) {
        return;
    }
    const evs_host::Problem& problem = vecProblems.front();
    // A complaint about task_name has two causes: if a task of that name is stored, the request
    // conflicts with it and gets 409; otherwise the name itself is at fault and gets 400. The
    // store is searched only when the field is task_name.
    const bool blTaken = problem.strField == "task_name" && !store.findTask(strName).isNull();
    throw HttpError(blTaken ? 409 : 400, problem.strMessage, problem.strField);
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
    std::vector<std::string> vecNames;
    std::string strProblem;
    if (!evs_host::parseDependencies(strText, vecNames, strProblem)) {
        throw HttpError(400, strProblem);
    }
    return vecNames;
}

// Brings each accepted form to text, so that ownerFromText alone decides what is valid: 1000
// becomes "1000", and {"1000": "alice"} gives "1000" too, its name being ignored.
Json::Int64 ownerId(const Json::Value& jOwner)
{
    std::string strText;
    if (jOwner.isIntegral()) {
        // A negative number has no unsigned form, so "-" is passed on in its place for
        // ownerFromText to judge.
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

// Checks the stored record as a whole with just the name replaced, so a problem in another field
// also refuses the rename. Only the local copy is changed; saving is left to the caller.
void rename(Store& store, const std::string& strOld, const std::string& strNew)
{
    Json::Value jTask = store.task(strOld);
    jTask["task_name"] = strNew;
    refuse(store, evs_host::checkTask(store.host(), jTask, strOld, evs_host::CheckOptions()), strNew);
}

void settingsSection(const Json::Value& jSection)
{
    const std::string strProblem = evs_host::settingsProblem(jSection);
    if (strProblem.empty()) {
        return;
    }
    std::string strField;
    // The section was already refused above; this loop merely finds the first member with a
    // problem of its own, to name it in the answer. strField stays empty when no single member is
    // to blame.
    for (const std::string& strKey : jSection.getMemberNames()) {
        if (strField.empty() && !evs_host::settingsMemberProblem(strKey, jSection[strKey]).empty()) {
            strField = strKey;
        }
    }
    throw HttpError(400, strProblem, strField);
}

std::string exitInWords(const Json::Value& jExitInfo) { return evs_host::exitWords(jExitInfo); }

bool failed(const Json::Value& jExitInfo) { return !evs_host::exitSucceeded(jExitInfo); }

std::vector<std::string> shareNames()
{
    std::vector<std::string> vecNames;
    // The lambda captures nothing, so that it converts to a plain function pointer; the vector
    // travels through the void pointer instead. The cast must match the type of vecNames exactly.
    VORNShareListGet(
        [](const char* szName, void* pNames) {
            static_cast<std::vector<std::string>*>(pNames)->push_back(szName);
            return 0;
        },
        &vecNames);
    return vecNames;
}

}  // namespace web::checks
