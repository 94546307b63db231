// Finding and stopping a task's live runs from outside the run loop, every
// pid checked to be the run's own before a signal.
#include "evs_host/control.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "engine/runner.h"
#include "evs_host/plan.h"
#include "frame/descriptor.h"
#include "frame/paths.h"
#include "frame/proc_stat.h"
#include "vorn/vornroot.h"
#include "frame/json_get.h"

namespace evs_host {
namespace {

// How long after its recorded start a run's helper may have started (the
// launch's own work between reading the clock and starting it).
constexpr long long kLaunchSeconds = 10;
// How far a recorded start may lie ahead of the real one: runs of one task
// started within the same second take the seconds after it.
constexpr long long kStartsAhead = 60;

}  // namespace

long long processStartTime(long long llPid)
{
    evs::ProcStat stat;
    if (!evs::readProcStat(llPid, stat)) {
        return -1;
    }
    const long long llHz = sysconf(_SC_CLK_TCK);
    const long long llBoot = evs::bootTime();
    if (llHz <= 0 || llBoot < 0) {
        return -1;
    }
    return llBoot + stat.llStartTicks / llHz;
}

long long parentOf(long long llPid)
{
    evs::ProcStat stat;
    return evs::readProcStat(llPid, stat) ? stat.llPpid : -1;
}

bool isRunProcess(long long llPid, const std::string& strTask, long long llStart, long long llStartTicks)
{
    if (llPid <= 1 || llPid > 0x7fffffff) {
        return false;
    }
    // The run's child called setsid: it leads a session of its own pid.
    if (getsid(static_cast<pid_t>(llPid)) != static_cast<pid_t>(llPid)) {
        return false;
    }
    // It is the run helper (the same file, whatever path led to it), started
    // for this task. A login shell or a daemon that leads its own session
    // under a reused pid is none of these.
    const std::string strProc = "/proc/" + std::to_string(llPid);
    struct stat stExe {};
    struct stat stHelper {};
    if (stat((strProc + "/exe").c_str(), &stExe) != 0 ||
        stat(VORNRootedPath(EVS_RUNNER_PATH).c_str(), &stHelper) != 0 || stExe.st_dev != stHelper.st_dev ||
        stExe.st_ino != stHelper.st_ino) {
        return false;
    }
    std::ifstream in(strProc + "/cmdline", std::ios::binary);
    std::vector<std::string> vecArgs;
    for (std::string strArg; std::getline(in, strArg, '\0');) {
        vecArgs.push_back(strArg);
    }
    bool blTask = false;
    for (size_t i = 1; i + 1 < vecArgs.size(); i += 2) {  // name and value pairs
        blTask = blTask || (vecArgs[i] == evs::runner::kArgTask && vecArgs[i + 1] == strTask);
    }
    if (!blTask) {
        return false;
    }
    // Started by the launch that recorded llStart, not by a later one of the
    // same task under the same pid: the launch reads the clock, may move the
    // start on to a second no other run of the task has, and starts the
    // helper at once. (The boot time is whole seconds, cut down.)
    if (llStartTicks >= 0) {
        return evs::processStartTicks(llPid) == llStartTicks;
    }
    const long long llProcStart = processStartTime(llPid);
    return llProcStart >= 0 && llProcStart <= llStart + kLaunchSeconds;
}

bool isRunGroup(long long llPgid, const std::string& strTask, long long llStart, long long llStartTicks)
{
    if (isRunProcess(llPgid, strTask, llStart, llStartTicks)) {
        return true;
    }
    if (llPgid <= 1 || llPgid > 0x7fffffff || processStartTime(llPgid) >= 0) {
        return false;  // the pid is some other process now
    }
    // The leader has ended; the rest of its session keeps the group id from
    // being handed out again, so live members of the session it made, all
    // started after the run, are the run's remains.
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return false;
    }
    bool blFound = false;
    const long long llHz = sysconf(_SC_CLK_TCK);
    const long long llBoot = evs::bootTime();
    while (struct dirent* pEntry = readdir(pDir)) {
        if (!isdigit(static_cast<unsigned char>(pEntry->d_name[0]))) {
            continue;
        }
        evs::ProcStat stat;
        if (evs::readProcStat(strtoll(pEntry->d_name, nullptr, 10), stat) && stat.cState != 'Z' &&
            stat.cState != 'X' && stat.llPgrp == llPgid && stat.llSession == llPgid &&
            (llStartTicks >= 0 ? stat.llStartTicks >= llStartTicks
                               : llHz > 0 && llBoot >= 0 &&
                                     llBoot + stat.llStartTicks / llHz + 1 + kStartsAhead >= llStart)) {
            blFound = true;
            break;
        }
    }
    closedir(pDir);
    return blFound;
}

HelperOutput openHelperOutput(long long llPid, const std::string& strTask, long long llStart, long long llStartTicks,
                              evs::FileDescriptor& fd, std::string& strPath)
{
    fd.reset();
    if (llPid <= 1 || llPid > 0x7fffffff) {
        return HelperOutput::NoHelper;
    }
    // The process's directory is held before the process is checked: should
    // the helper end and its pid be handed out again, nothing opens below it
    // any more, so what is opened there is the checked process's.
    const evs::FileDescriptor fdProc(open(("/proc/" + std::to_string(llPid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdProc.valid() || !isRunProcess(llPid, strTask, llStart, llStartTicks)) {
        return HelperOutput::NoHelper;
    }
    const std::string strEntry = "fd/" + std::to_string(evs::runner::kOutputFd);
    evs::FileDescriptor fdOut(openat(fdProc.get(), strEntry.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat st;
    if (!fdOut.valid()) {
        // A helper that ended meanwhile has no descriptors either.
        return errno == ENOENT && fstatat(fdProc.get(), "fd", &st, 0) == 0 ? HelperOutput::NoFile
                                                                            : HelperOutput::NoHelper;
    }
    // Without an output file the descriptor is free, or a pipe's.
    if (fstat(fdOut.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return HelperOutput::NoFile;
    }
    char szPath[PATH_MAX];
    const ssize_t n = readlinkat(fdProc.get(), strEntry.c_str(), szPath, sizeof szPath - 1);
    strPath.assign(szPath, n > 0 ? static_cast<size_t>(n) : 0);
    const std::string strGone = " (deleted)";
    if (st.st_nlink == 0 && strPath.size() > strGone.size() &&
        strPath.compare(strPath.size() - strGone.size(), strGone.size(), strGone) == 0) {
        strPath.resize(strPath.size() - strGone.size());
    }
    fd = std::move(fdOut);
    return HelperOutput::Opened;
}

bool groupAlive(long long llPgid)
{
    DIR* pDir = opendir("/proc");
    if (pDir == nullptr) {
        return kill(static_cast<pid_t>(-llPgid), 0) == 0;
    }
    bool blAlive = false;
    while (struct dirent* pEntry = readdir(pDir)) {
        if (!isdigit(static_cast<unsigned char>(pEntry->d_name[0]))) {
            continue;
        }
        evs::ProcStat stat;
        if (evs::readProcStat(strtoll(pEntry->d_name, nullptr, 10), stat) && stat.cState != 'Z' &&
            stat.cState != 'X' && stat.llPgrp == llPgid) {
            blAlive = true;
            break;
        }
    }
    closedir(pDir);
    return blAlive;
}

std::vector<LiveRun> liveRuns(const Store& store, const std::string& strTask, std::vector<std::string>* pvecRefused)
{
    std::vector<LiveRun> vecOut;
    const Json::Value jTask = store.task(strTask);
    for (long long llPid : runningPids(jTask)) {
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = strTask;
        jFilter["pid"] = static_cast<Json::Int64>(llPid);
        Json::Value jResults = store.results(jFilter);
        const Json::Value* pOpen = nullptr;
        for (const Json::Value& jResult : jResults) {
            if (!evs::memberOf(jResult, "stop_time").isIntegral()) {
                pOpen = &jResult;  // the newest open one
            }
        }
        if (pOpen == nullptr) {
            if (pvecRefused != nullptr) {
                pvecRefused->push_back("pid " + std::to_string(llPid) + ": no open result of this task");
            }
            continue;
        }
        LiveRun run;
        run.strTask = strTask;
        run.llPid = llPid;
        run.llResultId = evs::memberOf(*pOpen, "result_id").asInt64();
        run.llStart = evs::memberOf(*pOpen, "start_time").isIntegral() ? (*pOpen)["start_time"].asInt64() : 0;
        run.llStartTicks = evs::memberOf(*pOpen, "start_ticks").isIntegral() ? (*pOpen)["start_ticks"].asInt64() : -1;
        if (!isRunGroup(llPid, strTask, run.llStart, run.llStartTicks)) {
            if (pvecRefused != nullptr) {
                pvecRefused->push_back("pid " + std::to_string(llPid) +
                                       ": not this run's process any more (left alone)");
            }
            continue;
        }
        vecOut.push_back(run);
    }
    return vecOut;
}

Json::Value stopReportJson(const StopReport& report)
{
    Json::Value j(Json::objectValue);
    j["task"] = report.run.strTask;
    j["pid"] = static_cast<Json::Int64>(report.run.llPid);
    j["result_id"] = static_cast<Json::Int64>(report.run.llResultId);
    j["signalled"] = report.blSignalled;
    j["killed"] = report.blKilled;
    return j;
}

std::vector<StopReport> stopRuns(const std::vector<LiveRun>& vecRuns, int iSignal, int iGraceSeconds,
                                 const std::function<bool()>& fnKillNow)
{
    std::vector<StopReport> vecOut;
    for (const LiveRun& run : vecRuns) {
        StopReport report;
        report.run = run;
        if (isRunGroup(run.llPid, run.strTask, run.llStart, run.llStartTicks) &&
            kill(static_cast<pid_t>(-run.llPid), iSignal) == 0) {
            report.blSignalled = true;
        }
        vecOut.push_back(report);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iGraceSeconds);
    for (;;) {
        bool blAnyAlive = false;
        for (StopReport& report : vecOut) {
            report.blGone = !groupAlive(report.run.llPid);
            blAnyAlive = blAnyAlive || !report.blGone;
        }
        if (!blAnyAlive) {
            break;
        }
        const bool blNow = fnKillNow && fnKillNow();
        if (blNow || std::chrono::steady_clock::now() >= deadline) {
            for (StopReport& report : vecOut) {
                // Checked again: the pid must still be the run's.
                if (!report.blGone &&
                    isRunGroup(report.run.llPid, report.run.strTask, report.run.llStart, report.run.llStartTicks) &&
                    kill(static_cast<pid_t>(-report.run.llPid), SIGKILL) == 0) {
                    report.blKilled = true;
                }
            }
            for (int i = 0; i < 50; ++i) {
                bool blLeft = false;
                for (StopReport& report : vecOut) {
                    if (report.blKilled) {
                        report.blGone = !groupAlive(report.run.llPid);
                        blLeft = blLeft || !report.blGone;
                    }
                }
                if (!blLeft) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return vecOut;
}

std::vector<Json::Value> waitRecorded(const Store& store, const std::vector<LiveRun>& vecRuns, int iSeconds)
{
    std::vector<Json::Value> vecOut(vecRuns.size());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(iSeconds);
    for (;;) {
        bool blAll = true;
        for (size_t i = 0; i < vecRuns.size(); ++i) {
            store.findResult(vecRuns[i].llResultId, vecOut[i]);
            blAll = blAll && evs::memberOf(vecOut[i], "stop_time").isIntegral();
        }
        if (blAll || std::chrono::steady_clock::now() >= deadline) {
            return vecOut;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

int signalNumber(const std::string& strName)
{
    std::string str = strName;
    for (char& c : str) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (str.compare(0, 3, "SIG") == 0) {
        str = str.substr(3);
    }
    if (!str.empty() && str.find_first_not_of("0123456789") == std::string::npos) {
        int i = std::stoi(str);
        return i > 0 && i < NSIG ? i : -1;
    }
    static const std::pair<const char*, int> kSignals[] = {
        {"TERM", SIGTERM}, {"KILL", SIGKILL}, {"INT", SIGINT}, {"HUP", SIGHUP},
        {"QUIT", SIGQUIT}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2}, {"ALRM", SIGALRM}};
    for (const auto& p : kSignals) {
        if (str == p.first) {
            return p.second;
        }
    }
    return -1;
}

bool engineGone(long long llPid, long long llStartTicks)
{
    if (llPid <= 0 || llPid > INT32_MAX) {
        return false;
    }
    const bool blNoProcess = kill(static_cast<pid_t>(llPid), 0) != 0 && errno == ESRCH;
    const long long llTicks = blNoProcess ? -1 : evs::processStartTicks(llPid);
    const bool blAnotherProcess = llStartTicks >= 0 && llTicks >= 0 && llTicks != llStartTicks;
    if (!blNoProcess && !blAnotherProcess) {
        return false;
    }
    const std::string strPrefixPath = VORNRootedPath(EVS_EXIT_CODE_PREFIX);
    const size_t nSlash = strPrefixPath.rfind('/');
    const std::string strDir = strPrefixPath.substr(0, nSlash + 1);
    const std::string strUsual = strPrefixPath.substr(nSlash + 1) + std::to_string(llPid);
    DIR* pDir = opendir(strDir.c_str());
    if (pDir == nullptr) {
        return false;
    }
    bool blHeld = false;
    while (struct dirent* pEntry = readdir(pDir)) {
        const std::string strName = pEntry->d_name;
        if (strName != strUsual && strName.compare(0, strUsual.size() + 1, strUsual + "-") != 0) {
            continue;
        }
        // The launch's own files only (the engine's user's, one name), as
        // recovery takes them; opened without following a link.
        const int fd = openat(dirfd(pDir), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        if (fd < 0) {
            blHeld = blHeld || errno == EACCES;  // cannot tell
            continue;
        }
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid()) {
            if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
                flock(fd, LOCK_UN);
            } else {
                blHeld = true;
            }
        }
        close(fd);
    }
    closedir(pDir);
    return !blHeld;
}

}  // namespace evs_host
