// How a run ended: wait statuses as exit information objects, and exit
// types as texts in the administrator's mail language.
#include <cstring>

#include "engine/wait_status.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/json_file.h"
#include "internal.h"
#include "vorn/localized.h"
#include "vorn/vlibc.h"

// Turns a raw wait status into a small JSON object with an exit type and, where there is one, an
// exit code, and separately looks up the display text for such a type. The text comes from the
// "schedule" section of the file for the configured mail language. Both calls return 0 on success
// and -1 on failure.
static constexpr const char* kLogUnit = "util";

namespace {

// The string at jText[section][key], or "" when either level is missing.
std::string textOf(const Json::Value& jText, const char* szSection, const char* szKey)
{
    // find on the document leaves it unchanged and returns nullptr for an absent key; it takes the
    // key as a begin and end pointer.
    const Json::Value* pSection = jText.isObject() ? jText.find(szSection, szSection + strlen(szSection)) : nullptr;
    if (pSection == nullptr || !pSection->isObject()) {
        return std::string();
    }
    const Json::Value* pText = pSection->find(szKey, szKey + strlen(szKey));
    return (pText != nullptr && pText->isString()) ? pText->asString() : std::string();
}

}  // namespace

int evs::op::getExitStatus(int iStatus, Json::Value& jExit)
{
    EVS_DIAG("iStatus=%d", iStatus);
    EVS_CHECK(jExit.type() != Json::objectValue && jExit.type() != Json::nullValue, -1);

    const evs::WaitEnd end = evs::readWaitStatus(iStatus);
    if (end.szType == nullptr) {
        EVS_LOCATED("error exit type, iStatus=%d", iStatus);
        return -1;
    }
    // Built aside and swapped in at the end, so a status that cannot be read leaves the caller's
    // jExit as it was, while success replaces its whole former content.
    Json::Value jExitNew(Json::objectValue);
    jExitNew["exit_type"] = end.szType;
    if (end.blHasCode) {
        jExitNew["exit_code"] = end.iCode;
    }
    EVS_DIAG("jExitNew=%s", evs::jsonToString(jExitNew).c_str());
    jExit.swap(jExitNew);
    return 0;
}

int evs::op::getExitTypeString(std::string& strExitType, std::string& strOut)
{
    // Captures strOut by reference and runs at each return below, so the failing paths log the
    // text too, as it then stands.
    evs::AtScopeExit lastLine([&] { EVS_DIAG("get string=%s", strOut.c_str()); });
    EVS_CHECK(strExitType.empty(), -1);

    char szLang[32];
    memset(szLang, 0, sizeof szLang);
    if (VLIBCFileGetKeyValue(VORNRootedPath(EVS_VORNINFO_PATH).c_str(), "maillang", szLang, 32, 0) < 0) {
        EVS_ERROR("cannot get mail lang, use enu");
        // Copying at most 31 characters into the zeroed buffer keeps it terminated.
        strncpy(szLang, "enu", sizeof szLang - 1);
    }
    std::string strTextPath = VORNRootedPath(EVS_WEBMAN_PATH) + "/texts/" + szLang;
    Json::Value jText = LocalizedStringParser::ParseTexts(strTextPath);
    EVS_CHECK(jText.empty(), -1);

    // stop and continue have no text of their own and show the by_signal one.
    if (strExitType == "normal") {
        EVS_DIAG("normal case");
        // A missing text gives an empty strOut and still returns 0; only an unknown type, an empty
        // one or an empty text document fails.
        strOut = textOf(jText, "schedule", "normal");
    } else if (strExitType == "by_signal" || strExitType == "stop" || strExitType == "continue") {
        EVS_DIAG("%s", strExitType.c_str());
        strOut = textOf(jText, "schedule", "by_signal");
    } else {
        EVS_LOCATED("unkonow exit type=%s", strExitType.c_str());
        return -1;
    }
    return 0;
}
