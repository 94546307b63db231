// Run-directory composition: the share, the task and run names, and the walk to a run directory.
#include "engine/run_dir.h"

#include <cerrno>
#include <cstring>

#include "frame/safe_dir.h"
#include "vorn/vornsys.h"

namespace evs {

namespace {

constexpr size_t kPathBuf = 4096;

const Json::Value* findMember(const Json::Value& jDoc, const char* szKey)
{
    return jDoc.isObject() ? jDoc.find(szKey, szKey + strlen(szKey)) : nullptr;
}

}  // namespace

RunDirRule composeShareBase(const std::string& strOutputPath, RunDirBase& base)
{
    base = RunDirBase();
    base.strOutputPath = strOutputPath;
    if (strOutputPath.empty()) {
        return RunDirRule::NoShare;
    }
    // "share" or "share/inner", each part cut as the conversion cuts them.
    char szShare[kPathBuf];
    snprintf(szShare, sizeof szShare, "%s", strOutputPath.c_str());
    const char* szInner = nullptr;
    if (char* pSlash = strchr(szShare, '/')) {
        *pSlash = '\0';
        szInner = pSlash + 1;
    }
    base.strShare = szShare;
    char szSharePath[kPathBuf];
    memset(szSharePath, 0, sizeof szSharePath);
    const int iRet = VORNSharePathGet(szShare, szSharePath, static_cast<int>(sizeof szSharePath));
    const int iErrno = errno;
    if (iRet < 0 || szSharePath[0] == '\0') {
        base.iShareErrno = iErrno;
        return RunDirRule::NoShare;
    }
    base.strShareDir = szSharePath;
    base.strBase = base.strShareDir;
    if (szInner != nullptr) {
        base.strBase += "/";
        base.strBase += szInner;
    }
    if (base.strBase.size() > kPathBuf - 1) {
        base.strBase.resize(kPathBuf - 1);
    }
    // The path inside the share as it was joined (and cut) above.
    const std::string strBelow =
        base.strBase.size() > base.strShareDir.size() ? base.strBase.substr(base.strShareDir.size()) : std::string();
    return splitRelativePath(strBelow, base.vecInner) ? RunDirRule::OnShare : RunDirRule::LeavesShare;
}

RunDirRule composeRunDirBase(const Json::Value& jConfig, RunDirBase& base)
{
    base = RunDirBase();
    const Json::Value* pOutput = findMember(jConfig, "output_path");
    const Json::Value* pEnable = findMember(jConfig, "enable_output");
    if (pOutput == nullptr) {
        return RunDirRule::NotKept;
    }
    // There and read as false (null too): not kept on the share.
    if (pEnable != nullptr && pEnable->isConvertibleTo(Json::booleanValue) && !pEnable->asBool()) {
        return RunDirRule::NotKept;
    }
    if (!pOutput->isString()) {
        return RunDirRule::BadSettings;
    }
    return composeShareBase(pOutput->asString(), base);
}

bool isRunDirTaskName(const std::string& strTask)
{
    return !strTask.empty() && strTask != "." && strTask != ".." && strTask.find('/') == std::string::npos &&
           strTask.find('\0') == std::string::npos;
}

std::string runDirNameOf(const Json::Value& jResult)
{
    const Json::Value* pDir = findMember(jResult, "run_dir");
    if (pDir != nullptr && pDir->isString()) {
        return pDir->asString();
    }
    const Json::Value* pStart = findMember(jResult, "start_time");
    // As the launch names it: the start time as a 32-bit number.
    return std::to_string(static_cast<int>(pStart != nullptr && pStart->isInt64() ? pStart->asInt64() : 0));
}

bool isRunDirName(const std::string& strName)
{
    // Digits, then at most one "." and digits: never "..", a "/" or a hidden name.
    const size_t iDot = strName.find('.');
    const std::string strStart = strName.substr(0, iDot);
    const std::string strSerial = iDot == std::string::npos ? "1" : strName.substr(iDot + 1);
    auto digits = [](const std::string& str) {
        return !str.empty() && str.size() <= 20 && str.find_first_not_of("0123456789") == std::string::npos;
    };
    return digits(strStart) && digits(strSerial);
}

std::string nextRunDirName(const std::string& strStart, unsigned uTry)
{
    return strStart + "." + std::to_string(uTry);
}

std::vector<std::string> runDirNames(const RunDirBase& base, const std::string& strTask, const std::string& strRun)
{
    std::vector<std::string> vecNames(base.vecInner);
    vecNames.push_back(strTask);
    vecNames.push_back(strRun);
    return vecNames;
}

std::string runDirPath(const RunDirBase& base, const std::string& strTask, const std::string& strRun)
{
    return base.strBase + "/" + strTask + "/" + strRun + "/";
}

}  // namespace evs
