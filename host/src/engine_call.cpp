// One engine call as both hosts set it up: the stop and report pipes, and
// the call's report read into its run window.
#include "evs_host/engine_call.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "evornscheduler.h"
#include "evs_host/store.h"
#include "frame/json_get.h"

namespace evs_host {
namespace {

void closeFd(int& fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

void makePipe(int afd[2], const char* szWhat)
{
    if (pipe2(afd, O_CLOEXEC) != 0) {
        throw HostError(Fault::Failed, std::string("cannot make the engine's ") + szWhat + " pipe: " + strerror(errno));
    }
}

}  // namespace

EngineCall::EngineCall()
{
    makePipe(m_afdStop, "stop");
    try {
        makePipe(m_afdReport, "report");
        // Room for the lines of a large event while the host is busy: a
        // full pipe loses lines (the engine never waits on it).
        fcntl(m_afdReport[1], F_SETPIPE_SZ, 1 << 20);
    } catch (...) {
        closeFd(m_afdStop[0]);
        closeFd(m_afdStop[1]);
        throw;
    }
}

EngineCall::~EngineCall()
{
    for (int* pFd : {&m_afdStop[0], &m_afdStop[1], &m_afdReport[0], &m_afdReport[1]}) {
        closeFd(*pFd);
    }
}

void EngineCall::handToEngine()
{
    closeFd(m_afdStop[1]);
    closeFd(m_afdReport[0]);
    setenv(EVORNSCHEDULER_STOP_FD_VARIABLE, std::to_string(m_afdStop[0]).c_str(), 1);
    setenv(EVORNSCHEDULER_REPORT_FD_VARIABLE, std::to_string(m_afdReport[1]).c_str(), 1);
}

void EngineCall::engineStarted()
{
    closeFd(m_afdStop[0]);
    closeFd(m_afdReport[1]);
}

void EngineCall::closeStop() { closeFd(m_afdStop[1]); }

int EngineCall::releaseStopWrite()
{
    const int fd = m_afdStop[1];
    m_afdStop[1] = -1;
    return fd;
}

int EngineCall::releaseReportRead()
{
    const int fd = m_afdReport[0];
    m_afdReport[0] = -1;
    return fd;
}

void takeReportLine(RunWindow& window, const std::string& strLine)
{
    Json::Value jLine;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string strErrors;
    if (!reader->parse(strLine.data(), strLine.data() + strLine.size(), &jLine, &strErrors) || !jLine.isObject()) {
        return;
    }
    const std::string strEvent = evs::textOf(jLine, "event");
    const std::string strTask = evs::textOf(jLine, "task");
    if (strEvent == "started") {
        window.vecResultIds.push_back(evs::int64Of(jLine, "result_id"));
    } else if (strEvent == "refused") {
        window.mapReasons.emplace(strTask, "refused: " + evs::textOf(jLine, "reason"));
    } else if (strEvent == "not_started") {
        window.mapReasons.emplace(strTask, "launch failed: " + evs::textOf(jLine, "reason"));
    }
}

bool readReport(int fd, LineSplitter& splitter, RunWindow& window)
{
    const LineSplitter::Fn fn = [&window](const std::string& strLine, bool) { takeReportLine(window, strLine); };
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) {
            splitter.finish(fn);
            return false;
        }
        splitter.feed(buf, static_cast<size_t>(n), fn);
    }
}

}  // namespace evs_host
