// Completion mails that were not handed over: the reason in words, kept on
// the run's result.
#include "engine/mail_failure.h"

#include <unistd.h>

#include <cstring>

#include "frame/log.h"
#include "frame/sqlite_holders.h"
#include "vorn/vlibc.h"
#include "vorn/vornroot.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace evs {

namespace {

const char* const kMailConf = "/usr/vorn/etc/mail.conf";

// The setting KEY of the mail settings; "" when absent.
std::string mailSetting(const std::string& strConf, const char* szKey)
{
    char szValue[4096] = {0};
    if (VLIBCFileGetKeyValue(strConf.c_str(), szKey, szValue, sizeof szValue, 0) != 1) {
        return "";
    }
    return szValue;
}

// An address the hand-over takes: one recipient that can change neither the
// message nor sendmail's command line (no blank or control character, no
// option, no list or comment, a domain part).
bool isPlainAddress(const std::string& strAddress)
{
    if (strAddress.empty() || strAddress[0] == '-' || strAddress.find('@') == std::string::npos) {
        return false;
    }
    for (const char c : strAddress) {
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc <= 0x20 || uc == 0x7f || strchr(",;<>()\"\\", uc) != nullptr) {
            return false;
        }
    }
    return true;
}

// Why the hand-over could not happen, as far as the settings tell.
std::string whyNotHandedOver(const std::string& strAddress)
{
    const std::string strConf = VORNRootedPath(kMailConf);
    if (access(strConf.c_str(), R_OK) != 0) {
        return "no mail settings at " + strConf;
    }
    const std::string strSendmail = mailSetting(strConf, "sendmail");
    if (strSendmail.empty()) {
        return "no sendmail= in " + strConf;
    }
    if (strSendmail[0] != '/' || access(strSendmail.c_str(), X_OK) != 0) {
        return "no sendmail at " + strSendmail;
    }
    if (!isPlainAddress(mailSetting(strConf, "from"))) {
        return "no from= sender address in " + strConf;
    }
    if (!isPlainAddress(strAddress)) {
        return "not a plain mail address";
    }
    return "the hand-over to " + strSendmail + " failed";
}

}  // namespace

std::string mailFailureText(const std::string& strAddress)
{
    return "mail to " + strAddress + " not sent: " + whyNotHandedOver(strAddress);
}

void noteMailFailure(Json::Value& jResult, const std::string& strText)
{
    if (!jResult.isObject()) {
        return;
    }
    const Json::Value& jHad = static_cast<const Json::Value&>(jResult)["mail_failure"];
    jResult["mail_failure"] = jHad.isString() && !jHad.asString().empty() ? jHad.asString() + "; " + strText : strText;
}

void storeMailFailure(sqlite3* pDb, const Json::Value& jResult)
{
    const Json::Value& jText = jResult.isObject() ? jResult["mail_failure"] : Json::Value::nullSingleton();
    const Json::Value& jId = jResult.isObject() ? jResult["result_id"] : Json::Value::nullSingleton();
    if (pDb == nullptr || !jText.isString() || !jId.isIntegral()) {
        return;
    }
    sqlite3_stmt* pRaw = nullptr;
    int iRc = sqlite3_prepare_v2(pDb, "UPDATE task_result SET mail_failure = ?1 WHERE result_id = ?2;", -1, &pRaw,
                                 nullptr);
    const Statement stmt(pRaw);
    if (iRc == SQLITE_OK) {
        sqlite3_bind_text(pRaw, 1, jText.asCString(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(pRaw, 2, jId.asInt64());
        iRc = sqlite3_step(pRaw);
    }
    if (iRc != SQLITE_DONE) {
        EVS_ERROR("result_id=%lld: its mail failure could not be stored: %s", static_cast<long long>(jId.asInt64()),
                  sqlite3_errmsg(pDb));
    }
}

}  // namespace evs
