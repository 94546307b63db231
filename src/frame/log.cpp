// Log lines: the check lines, the located and the plain lines, to the system log or standard output.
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

// Names, addresses and texts that reach a line come from users: a control
// character (a line end, a terminal escape) is written as \n, \t, \r or
// \xHH, so a line stays one line and shows what it holds. Line ends that
// close a message's own format are kept.
std::string escapeControls(std::string str)
{
    size_t iEnd = str.size();
    while (iEnd > 0 && str[iEnd - 1] == '\n') {
        --iEnd;
    }
    size_t i = 0;
    while (i < iEnd && !(static_cast<unsigned char>(str[i]) < 0x20 || str[i] == 0x7f)) {
        ++i;
    }
    if (i == iEnd) {
        return str;
    }
    std::string strOut = str.substr(0, i);
    for (; i < str.size(); ++i) {
        if (i >= iEnd) {
            strOut += '\n';
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(str[i]);
        if (c >= 0x20 && c != 0x7f) {
            strOut += static_cast<char>(c);
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c == '\t') {
            strOut += "\\t";
        } else if (c == '\r') {
            strOut += "\\r";
        } else {
            static const char kHex[] = "0123456789abcdef";
            strOut += "\\x";
            strOut += kHex[c >> 4];
            strOut += kHex[c & 0xf];
        }
    }
    return strOut;
}

// Check layout: the message takes the place of "Failed [%s]". errno is read
// as the caller left it, so "(%m)" names the last failing call.
void writeLocated(const char* szUnit, int iLine, const std::string& strRawMsg, int iErrno)
{
    ++t_nFailureLines;
    const std::string strMsg = escapeControls(strRawMsg);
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
    const std::string strMsg = escapeControls(vformat(szFormat, ap));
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
