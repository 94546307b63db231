// Exit status classification against the C library's own reading of a wait
// status, and exit type texts from any bytes.
#include <sys/wait.h>

#include <cstring>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    evsfuzz::init();
    // Shorter inputs skip the status checks and reach only the text check below, which takes any
    // length, zero included.
    if (cbData >= 4) {
        int iStatus;
        memcpy(&iStatus, pData, sizeof iStatus);
        Json::Value jExit = "untouched";
        Json::Value jObject(Json::objectValue);
        const int iRet = getExitStatus(iStatus, jObject);
        if (getExitStatus(iStatus, jExit) != -1 || jExit != Json::Value("untouched")) {
            abort();  // a string is never replaced
        }
        const std::string strType = iRet == 0 ? jObject["exit_type"].asString() : std::string();
        // The wait macros are the reference: on Linux 0x0100 must give normal with code 1, 0x0009
        // by_signal with 9, and 0x137f stop with 19.
        if (WIFEXITED(iStatus)) {
            if (iRet != 0 || strType != "normal" || jObject["exit_code"].asInt() != WEXITSTATUS(iStatus)) {
                abort();
            }
        } else if (WIFSIGNALED(iStatus)) {
            if (iRet != 0 || strType != "by_signal" || jObject["exit_code"].asInt() != WTERMSIG(iStatus)) {
                abort();
            }
        } else if (WIFSTOPPED(iStatus)) {
            if (iRet != 0 || strType != "stop" || jObject["exit_code"].asInt() != WSTOPSIG(iStatus)) {
                abort();
            }
        } else if (iStatus == 0xffff) {
            // isMember looks without changing the object; operator[] on a non-const value would
            // insert a null exit_code.
            if (iRet != 0 || strType != "continue" || jObject.isMember("exit_code")) {
                abort();
            }
        } else if (iRet != -1) {
            // A status of none of the four forms, such as 0x01ff on Linux, must give -1.
            abort();
        }
        if (iRet == 0 && jObject.size() > 2) {
            abort();
        }
    }
    std::string strType = evsfuzz::text(pData, cbData);
    std::string strOut = "unset";
    const int iRet = getExitTypeString(strType, strOut);
    const bool blKnown = strType == "normal" || strType == "by_signal" || strType == "stop" || strType == "continue";
    // Checked in both directions and over the full length: normal followed by a NUL byte must be
    // refused.
    if ((iRet == 0) != blKnown) {
        abort();
    }
    return 0;
}
