// The call's report to its host: whole lines, one write each, never waiting.
#include "engine/call_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <json/json.h>

#include "evornscheduler.h"
#include "frame/json_file.h"

namespace evs {
namespace {

// Lines up to this size reach a pipe whole, never mixed with another
// writer's (PIPE_BUF is at least 512 and 4096 on Linux).
constexpr size_t kMaxLine = 4000;

// The report pipe of this process, or -1: anything but a pipe is no report
// (a stale or stray variable must not write into another file).
int reportFd()
{
    const char* szFd = getenv(EVORNSCHEDULER_REPORT_FD_VARIABLE);
    if (szFd == nullptr || *szFd == '\0') {
        return -1;
    }
    char* pEnd = nullptr;
    errno = 0;
    const long lFd = strtol(szFd, &pEnd, 10);
    struct stat st {};
    if (errno != 0 || *pEnd != '\0' || lFd < 0 || lFd >= 0x7fffffff || fstat(static_cast<int>(lFd), &st) != 0 ||
        !S_ISFIFO(st.st_mode)) {
        return -1;
    }
    return static_cast<int>(lFd);
}

void writeLine(Json::Value jLine)
{
    const int fd = reportFd();
    if (fd < 0) {
        return;
    }
    if (jLine.isMember("reason") && jLine["reason"].asString().size() > kMaxLine / 2) {
        jLine["reason"] = jLine["reason"].asString().substr(0, kMaxLine / 2);
    }
    const std::string strLine = jsonToString(jLine) + "\n";
    if (strLine.size() > kMaxLine) {
        return;
    }
    // A host that does not read must not hold up the engine: a full pipe
    // loses the line, never the call's time.
    const int iFlags = fcntl(fd, F_GETFL);
    if (iFlags >= 0 && (iFlags & O_NONBLOCK) == 0) {
        fcntl(fd, F_SETFL, iFlags | O_NONBLOCK);
    }
    ssize_t n;
    while ((n = ::write(fd, strLine.data(), strLine.size())) < 0 && errno == EINTR) {
    }
}

thread_local std::string tlsLaunchFailure;

Json::Value line(const char* szEvent, const std::string& strTask)
{
    Json::Value jLine(Json::objectValue);
    jLine["event"] = szEvent;
    jLine["task"] = strTask;
    return jLine;
}

}  // namespace

void reportStarted(const std::string& strTask, long long llResultId, long long llPid)
{
    Json::Value jLine = line("started", strTask);
    jLine["result_id"] = static_cast<Json::Int64>(llResultId);
    jLine["pid"] = static_cast<Json::Int64>(llPid);
    writeLine(jLine);
}

void reportRefused(const std::string& strTask, const std::string& strReason)
{
    Json::Value jLine = line("refused", strTask);
    jLine["reason"] = strReason;
    writeLine(jLine);
}

void reportNotStarted(const std::string& strTask, const std::string& strReason)
{
    Json::Value jLine = line("not_started", strTask);
    jLine["reason"] = strReason;
    writeLine(jLine);
}

void noteLaunchFailure(const std::string& strWhy) { tlsLaunchFailure = strWhy; }

std::string takeLaunchFailure()
{
    std::string strWhy;
    strWhy.swap(tlsLaunchFailure);
    return strWhy;
}

}  // namespace evs
