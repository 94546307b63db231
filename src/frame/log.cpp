#include "frame/log.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

namespace evs {
namespace {

constexpr int kPriority = 3;  // every line is logged as an error

thread_local unsigned long t_nFailureLines = 0;

std::string vformat(const char* szFormat, va_list ap)
{
    va_list apCopy;
    va_copy(apCopy, ap);
    char szSmall[512];
    int n = vsnprintf(szSmall, sizeof szSmall, szFormat, apCopy);
    va_end(apCopy);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof szSmall) {
        return std::string(szSmall, static_cast<size_t>(n));
    }
    std::string str(static_cast<size_t>(n), '\0');
    vsnprintf(&str[0], str.size() + 1, szFormat, ap);
    return str;
}

// Check layout: the message takes the place of "Failed [%s]". errno is read
// as the caller left it, so "(%m)" names the last failing call.
void writeLocated(const char* szUnit, int iLine, const std::string& strMsg, int iErrno)
{
    ++t_nFailureLines;
    unsigned uPid = static_cast<unsigned>(getpid());
    errno = iErrno;
    if (blLogToStdout) {
        printf("(%u) %s:%d (%s:%d)%s(%m)\n\n", uPid, szUnit, iLine, szUnit, iLine, strMsg.c_str());
    } else if (iErrno != 0) {
        syslog(kPriority, "%s:%d (%u)(%s:%d)%s(%m)\n(%m)", szUnit, iLine, uPid, szUnit, iLine,
               strMsg.c_str());
    } else {
        syslog(kPriority, "%s:%d (%u)(%s:%d)%s(%m)\n", szUnit, iLine, uPid, szUnit, iLine,
               strMsg.c_str());
    }
    errno = iErrno;
}

}  // namespace

unsigned long failureLinesWritten()
{
    return t_nFailureLines;
}

void logCheck(const char* szUnit, int iLine, const char* szCondition)
{
    int iErrno = errno;
    writeLocated(szUnit, iLine, std::string("Failed [") + szCondition + "]", iErrno);
}

void logLocated(const char* szUnit, int iLine, const char* szFormat, ...)
{
    int iErrno = errno;
    va_list ap;
    va_start(ap, szFormat);
    std::string strMsg = vformat(szFormat, ap);
    va_end(ap);
    writeLocated(szUnit, iLine, strMsg, iErrno);
}

void logMessage(const char* szUnit, int iLine, const char* szFormat, ...)
{
    int iErrno = errno;
    va_list ap;
    va_start(ap, szFormat);
    std::string strMsg = vformat(szFormat, ap);
    va_end(ap);
    unsigned uPid = static_cast<unsigned>(getpid());
    errno = iErrno;
    if (blLogToStdout) {
        printf("(%u) %s:%d %s\n", uPid, szUnit, iLine, strMsg.c_str());
    } else if (iErrno == 0) {
        syslog(kPriority, "%s:%d (%u)%s", szUnit, iLine, uPid, strMsg.c_str());
    } else {
        syslog(kPriority, "%s:%d (%u)%s(%m)", szUnit, iLine, uPid, strMsg.c_str());
    }
    errno = iErrno;
}

}  // namespace evs
