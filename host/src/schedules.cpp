// Events an administrator defines, their calendar times through systemd's
// own tool, and the timers written for systemd to fire them.
#include "evs_host/schedules.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <set>
#include <sstream>

#include "evs_host/checks.h"
#include "frame/descriptor.h"
#include "frame/safe_dir.h"
#include "vorn/vornroot.h"

// Keeps administrator-defined events in a JSON file and turns their calendar expressions into
// systemd timer units. Expressions and time spans are checked by running systemd-analyze, whose
// printed lines are parsed for the normal form, the length or the next times; systemctl loads,
// enables and removes the timers. A change to the events needs UserEventsLock held from
// loadUserEvents through saveUserEvents, because saving replaces the whole file. For display,
// system and user events are merged into one list of views, from which the next run of a task and
// the JSON documents are made.
extern char** environ;

namespace evs_host {
namespace {

// Absolute paths are needed here, since runTool starts its program without a search of PATH.
constexpr const char* kSystemdAnalyze = "/usr/bin/systemd-analyze";
constexpr const char* kSystemctl = "/usr/bin/systemctl";
constexpr const char* kUserEventsFile = "/usr/vorn/etc/evornscheduler/evornscheduler-events.json";
// Held over a change of them; beside them, root's alone.
constexpr const char* kUserEventsLockFile = "evornscheduler-events.lock";
constexpr const char* kUnitDir = "/etc/systemd/system";
// 4u << 20 is 4194304 bytes, 4 MiB; a larger events file is refused as unreadable.
constexpr size_t kMaxEventsFileBytes = 4u << 20;
constexpr size_t kMaxToolOutput = 4u << 20;
// One minute for the whole run of a tool, not for a single read.
constexpr int kToolTimeoutMs = 60000;
// The system event fired by the shipped daily timer, and that timer.
constexpr const char* kDailyEvent = "daily";
constexpr const char* kDailyCalendar = "*-*-* 00:00:00";
constexpr const char* kDailyTimer = "evornscheduler-daily.timer";

// Three outcomes can be told apart: blStarted false when no process was made, blStarted true with
// iExit -1 when a signal ended it, and otherwise the tool's own exit code.
struct ToolRun {
    bool blStarted = false;
    int iExit = -1;  // the exit code; -1 when it did not exit by itself
    std::string strOut, strErr;
};

// Reads both pipes of a tool until both end, the output grows too large or
// the time is up (false then).
bool drainTool(int fdOut, int fdErr, ToolRun& run)
{
    // The deadline is fixed once on the steady clock, so neither a tool that keeps trickling
    // output nor a change of the system time can extend it.
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kToolTimeoutMs);
    // Both pipes are watched together: reading one to its end first could leave the tool blocked
    // on the other once that pipe is full, and neither side would go on.
    struct pollfd fds[2] = {{fdOut, POLLIN, 0}, {fdErr, POLLIN, 0}};
    std::string* pTo[2] = {&run.strOut, &run.strErr};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        const auto llLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now()).count();
        // The size is checked between rounds, so the two texts together can exceed the limit by
        // one round of reads, up to 16384 bytes, before the tool is given up.
        if (llLeft <= 0 || run.strOut.size() + run.strErr.size() > kMaxToolOutput) {
            return false;
        }
        if (poll(fds, 2, static_cast<int>(llLeft)) < 0 && errno != EINTR) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up also leads to a read, because data may still be waiting in the pipe after
            // the writer has gone; the end is taken from read returning 0.
            if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
                continue;
            }
            char buf[8192];
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            if (r > 0) {
                pTo[i]->append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                // poll skips a negative descriptor, so this retires the pipe, and the outer loop
                // ends when both are retired. The descriptor itself stays open and belongs to
                // runTool.
                fds[i].fd = -1;
            }
        }
    }
    return true;
}

// Runs a program without a shell, each argument one word, standard input
// from /dev/null, and collects what it writes.
ToolRun runTool(const std::vector<std::string>& vecArgv)
{
    ToolRun run;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the pipe ends themselves out of the tool; the copies that dup2 makes on
    // 1 and 2 do not carry the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return run;
    }
    evs::FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]);
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        return run;
    }
    evs::FileDescriptor errRead(errPipe[0]), errWrite(errPipe[1]);
    // The pointers lead into the strings of vecArgv, which must stay unchanged until the spawn has
    // returned. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& str : vecArgv) {
        argv.push_back(const_cast<char*>(str.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outWrite.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, errWrite.get(), 2);
    // The tool starts with no signal blocked or ignored, whatever its host
    // (a server, a run command) set for itself.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t setNone, setAll;
    sigemptyset(&setNone);
    sigfillset(&setAll);
    posix_spawnattr_setsigmask(&attr, &setNone);
    posix_spawnattr_setsigdefault(&attr, &setAll);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int iSpawn = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number instead of setting errno, hence strerror of the result.
    // Here blStarted stays false and iExit stays -1.
    if (iSpawn != 0) {
        run.strErr = std::string("cannot run ") + argv[0] + ": " + strerror(iSpawn);
        return run;
    }
    run.blStarted = true;
    // The parent's write ends have to be closed before draining; while they are open the pipes
    // never reach their end, and each run would last until the timeout.
    outWrite.reset();
    errWrite.reset();
    if (!drainTool(outRead.get(), errRead.get(), run)) {
        // The kill comes before the wait below, which would otherwise block on a tool that is
        // still running. The wait is needed after a kill too, to reap the process.
        kill(pid, SIGKILL);
        run.strErr += std::string(argv[0]) + " did not finish";
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    // A killed tool gives -1, so callers that test for exit code 0 treat a timeout like any other
    // failure.
    run.iExit = WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : -1;
    return run;
}

// The first line of what a tool said on its error stream (its message).
std::string firstLine(const std::string& strText)
{
    const size_t posStart = strText.find_first_not_of(" \t\n");
    if (posStart == std::string::npos) {
        return std::string();
    }
    // Without a newline, find gives npos; the count is then larger than what remains and substr
    // takes the text to its end.
    return strText.substr(posStart, strText.find('\n', posStart) - posStart);
}

// "  Key: value" lines of systemd-analyze: the value after the first ": ".
bool lineValue(const std::string& strLine, const std::string& strKey, std::string& strValue)
{
    // The key must be followed directly by ": ", so a longer key that begins the same way does not
    // match. The second compare starts within the line or at its end, because the first has
    // already matched the whole key.
    const size_t posKey = strLine.find_first_not_of(' ');
    if (posKey == std::string::npos || strLine.compare(posKey, strKey.size(), strKey) != 0 ||
        strLine.compare(posKey + strKey.size(), 2, ": ") != 0) {
        return false;
    }
    strValue = strLine.substr(posKey + strKey.size() + 2);
    return true;
}

// "Fri 2026-12-25 03:00:00 UTC" as epoch seconds; 0 when it is not a UTC time.
long long utcTime(const std::string& strText)
{
    struct tm tmTime {};
    char szDay[4] = {0}, szZone[4] = {0};
    // All 8 fields must be read. A longer zone name is cut to three letters, so "CEST" is compared
    // as "CES" and refused.
    if (sscanf(strText.c_str(), "%3s %d-%d-%d %d:%d:%d %3s", szDay, &tmTime.tm_year, &tmTime.tm_mon,
               &tmTime.tm_mday, &tmTime.tm_hour, &tmTime.tm_min, &tmTime.tm_sec, szZone) != 8 ||
        strcmp(szZone, "UTC") != 0) {
        return 0;
    }
    // struct tm counts years from 1900 and months from 0: 2026-12 becomes 126 and 11. timegm then
    // reads the fields as UTC, where mktime would apply the local zone.
    tmTime.tm_year -= 1900;
    tmTime.tm_mon -= 1;
    return static_cast<long long>(timegm(&tmTime));
}

// Bytes from 0x80 up pass, so UTF-8 text is accepted; a newline or a tab is not. This keeps a
// calendar expression on its one line in the unit file.
bool hasControl(const std::string& str)
{
    return std::any_of(str.begin(), str.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

bool systemdRuns()
{
    const char* szRoot = secure_getenv("EVORNSCHEDULER_ROOT");
    struct stat st;
    // The directory /run/systemd/system exists when systemd is the running init. With another root
    // set the answer is false, so work on a sandbox does not reach the timers of the host.
    return (szRoot == nullptr || *szRoot == '\0') && stat("/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

// The unit directory of the root, made when a sandbox root has none; never a
// link (the directory is opened without following one).
int openUnitDir()
{
    const std::string strDir = VORNRootedPath(kUnitDir);
    size_t pos = 0;
    // The search starts behind the leading slash and makes each parent in turn: for /a/b/c first
    // /a, then /a/b. Results of mkdir are ignored, as most parents exist already; the open at the
    // end decides.
    while ((pos = strDir.find('/', pos + 1)) != std::string::npos) {
        mkdir(strDir.substr(0, pos).c_str(), 0755);
    }
    mkdir(strDir.c_str(), 0755);
    return ::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Writes a file in a directory: a new file beside it under a fresh name,
// flushed, then renamed over the name (a link there is replaced, never
// followed). false with errno set on a failure; nothing is left behind.
bool replaceFileAt(int fdDir, const std::string& strName, const std::string& strText, mode_t iMode)
{
    // The process id keeps two processes from sharing a temporary name. A leftover under the same
    // name is removed first, since O_EXCL would refuse it.
    const std::string strNew = "." + strName + ".new." + std::to_string(getpid());
    unlinkat(fdDir, strNew.c_str(), 0);
    evs::FileDescriptor fd(openat(fdDir, strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, iMode));
    // The mode given to openat is reduced by the umask; fchmod sets it exactly.
    bool blOk = fd.valid() && fchmod(fd.get(), iMode) == 0 && evs::writeAll(fd.get(), strText);
    // The flush comes before the rename, so that a crash does not leave the final name on a file
    // whose contents never reached the disk.
    blOk = blOk && fsync(fd.get()) == 0;
    fd.reset();
    blOk = blOk && renameat(fdDir, strNew.c_str(), fdDir, strName.c_str()) == 0;
    if (!blOk) {
        // unlinkat can change errno, and the callers put errno into their messages.
        const int iErrno = errno;
        unlinkat(fdDir, strNew.c_str(), 0);
        errno = iErrno;
    }
    return blOk;
}

std::string dirOf(const std::string& strPath) { return strPath.substr(0, strPath.rfind('/')); }
std::string baseOf(const std::string& strPath) { return strPath.substr(strPath.rfind('/') + 1); }

// The keys written here are those eventFromJson reads; a field added to one needs the other, or it
// is lost on the next save.
Json::Value eventJson(const UserEvent& event)
{
    Json::Value j(Json::objectValue);
    j["event"] = event.strName;
    j["text"] = event.strText;
    Json::Value jCalendars(Json::arrayValue);
    for (const std::string& str : event.vecCalendars) {
        jCalendars.append(str);
    }
    j["calendar"] = jCalendars;
    j["random_delay"] = static_cast<Json::Int64>(event.llRandomDelay);
    j["catch_up"] = event.blCatchUp;
    return j;
}

UserEvent eventFromJson(const Json::Value& j)
{
    // The checks below rely on this throwing: what follows them reads the values without testing
    // again.
    const auto fail = [] {
        throw HostError(Fault::Store, "the administrator's events in " + quoted(userEventsPath()) +
                                          " are malformed (each needs an event name; calendar a list of texts)");
    };
    if (!j.isObject() || !j["event"].isString()) {
        fail();
    }
    UserEvent event;
    event.strName = j["event"].asString();
    event.strText = j["text"].isString() ? j["text"].asString() : "";
    if (!j["calendar"].isNull() && !j["calendar"].isArray()) {
        fail();
    }
    // A missing or null calendar gives no rounds, so the event has no schedule of its own.
    for (const Json::Value& jCalendar : j["calendar"]) {
        if (!jCalendar.isString() || hasControl(jCalendar.asString())) {
            fail();
        }
        event.vecCalendars.push_back(jCalendar.asString());
    }
    event.llRandomDelay = j["random_delay"].isIntegral() ? j["random_delay"].asInt64() : 0;
    // Catching up is the default: a missing key or a value that is not a boolean counts as true,
    // and false has to be written out.
    event.blCatchUp = !(j["catch_up"].isBool() && !j["catch_up"].asBool());
    return event;
}

// Runs systemctl on the real system; throws with its message when it fails.
void systemctl(const std::vector<std::string>& vecArgs)
{
    std::vector<std::string> vecArgv{kSystemctl};
    vecArgv.insert(vecArgv.end(), vecArgs.begin(), vecArgs.end());
    const ToolRun run = runTool(vecArgv);
    // This covers a tool that could not be started or was killed as well, both of which have exit
    // code -1; strErr then holds runTool's own message.
    if (run.iExit != 0) {
        std::string strCommand;
        for (const std::string& str : vecArgs) {
            strCommand += " " + str;
        }
        throw HostError(Fault::Failed, "systemctl" + strCommand + " failed: " + firstLine(run.strErr));
    }
}

// NEXT and LAST of a timer as systemd holds them; false when it cannot say.
bool timerTimes(const std::string& strUnit, long long& llNext, long long& llLast)
{
    // The outputs are set just for properties that have a usable value, so the caller's starting
    // values stand for the rest.
    const ToolRun run = runTool({kSystemctl, "show", "--timestamp=unix", "-p",
                                 "NextElapseUSecRealtime,LastTriggerUSec", "--", strUnit});
    if (run.iExit != 0) {
        return false;
    }
    std::istringstream in(run.strOut);
    std::string strLine;
    while (std::getline(in, strLine)) {
        const size_t posEq = strLine.find('=');
        // A value needs at least two characters, as in "@5"; an empty value or a lone "0" is
        // passed over.
        if (posEq == std::string::npos || strLine.size() < posEq + 3) {
            continue;
        }
        // "@SECONDS" as asked; a systemd that formats them anyway gives its
        // local time, read where that is UTC.
        const long long llTime = strLine[posEq + 1] == '@' ? atoll(strLine.c_str() + posEq + 2)
                                                           : utcTime(strLine.substr(posEq + 1));
        (strLine.compare(0, posEq, "NextElapseUSecRealtime") == 0 ? llNext : llLast) = llTime;
    }
    return true;
}

}  // namespace

std::string userEventsPath() { return VORNRootedPath(kUserEventsFile); }

UserEventsLock::UserEventsLock()
{
    // A file of root's alone, beside the events file, is locked: the events
    // file is replaced by a rename, so a lock on it would not hold, and the
    // settings directory, like the events file, is open to every user, so
    // any of them could take a lock on it and hold every change up.
    const std::string strDir = dirOf(userEventsPath());
    // The directory must exist already; unlike the unit directory it is not made here.
    const evs::FileDescriptor fdDir(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir.valid()) {
        throw HostError(Fault::Store, "cannot open " + quoted(strDir) + ": " + strerror(errno));
    }
    m_fd.reset(openat(fdDir.get(), kUserEventsLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    struct stat st;
    // A file owned by another user is refused, because its owner could hold the lock. The mode is
    // set again as well, since one left by an earlier creation may let others open the file.
    if (!m_fd.valid() || fstat(m_fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        fchmod(m_fd.get(), 0600) != 0) {
        const std::string strWhy = m_fd.valid() ? "not a file of this user's alone" : strerror(errno);
        throw HostError(Fault::Store, "cannot lock the administrator's events with " +
                                          quoted(strDir + "/" + kUserEventsLockFile) + ": " + strWhy);
    }
    // The call waits until another holder lets go, starting again after a signal. The lock belongs
    // to the open descriptor in m_fd and ends when that is closed.
    while (flock(m_fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
}

std::vector<UserEvent> loadUserEvents()
{
    std::vector<UserEvent> vecEvents;
    const std::string strPath = userEventsPath();
    // Read as the settings are (the directory is root's); written, a link at
    // the path is replaced.
    evs::FileDescriptor fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file means that no events are defined yet; any other failure to open it throws
    // below, so an unreadable file is not taken for an empty list and then overwritten.
    if (fd.get() < 0 && errno == ENOENT) {
        return vecEvents;
    }
    std::string strText;
    char buf[65536];
    ssize_t r = 0;
    // Reading stops soon after the limit is passed, so the size test below can tell an oversized
    // file without loading all of it.
    while (fd.get() >= 0 && strText.size() <= kMaxEventsFileBytes && (r = ::read(fd.get(), buf, sizeof buf)) > 0) {
        strText.append(buf, static_cast<size_t>(r));
    }
    Json::Value jDoc;
    std::string strErrors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    if (fd.get() < 0 || r < 0 || strText.size() > kMaxEventsFileBytes ||
        !reader->parse(strText.data(), strText.data() + strText.size(), &jDoc, &strErrors) || !jDoc.isObject() ||
        !(jDoc["events"].isArray() || jDoc["events"].isNull())) {
        throw HostError(Fault::Store, "the administrator's events cannot be read from " + quoted(strPath) +
                                          (fd.get() < 0 ? std::string(": ") + strerror(errno) : " (not a JSON object with a list \"events\")"));
    }
    for (const Json::Value& j : jDoc["events"]) {
        vecEvents.push_back(eventFromJson(j));
    }
    return vecEvents;
}

// The list passed in replaces the file's whole contents, so it must hold the unchanged events too.
// An empty list is written as an empty "events" array.
void saveUserEvents(const std::vector<UserEvent>& vecEvents)
{
    Json::Value jDoc(Json::objectValue);
    jDoc["events"] = Json::Value(Json::arrayValue);
    for (const UserEvent& event : vecEvents) {
        jDoc["events"].append(eventJson(event));
    }
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "  ";
    builder["emitUTF8"] = true;
    const std::string strPath = userEventsPath();
    evs::FileDescriptor fdDir(::open(dirOf(strPath).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fdDir.get() < 0 || !replaceFileAt(fdDir.get(), baseOf(strPath), Json::writeString(builder, jDoc) + "\n", 0644)) {
        throw HostError(Fault::Failed, "cannot write the administrator's events to " + quoted(strPath) + ": " +
                                           strerror(errno));
    }
}

// The pointer leads into the caller's vector: it is invalid once that vector is gone or has
// reallocated, and null when no event has the name.
const UserEvent* findUserEvent(const std::vector<UserEvent>& vecEvents, const std::string& strName)
{
    const auto it = std::find_if(vecEvents.begin(), vecEvents.end(),
                                 [&](const UserEvent& event) { return event.strName == strName; });
    return it == vecEvents.end() ? nullptr : &*it;
}

// An empty return means the name may be used. A clash with another user event is not looked for
// here; that is what findUserEvent can tell.
std::string userEventNameProblem(const std::string& strName)
{
    // The name becomes part of a unit's file name and text, so the form leaves no room for a
    // slash, a dot, "%" or a line break.
    const bool blForm = !strName.empty() && strName.size() <= 64 && strName[0] >= 'a' && strName[0] <= 'z' &&
                        std::all_of(strName.begin(), strName.end(), [](char c) {
                            return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
                        });
    if (!blForm) {
        return "event name " + quoted(strName) +
               " is not of the event names' form: a lowercase letter, then lowercase letters, digits or \"_\", "
               "at most 64 characters (e.g. nightly_backup)";
    }
    if (strName == "on_demand") {
        return "\"on_demand\" is what on-demand runs are triggered by, not an event";
    }
    Json::Value jEvents;
    // A list that cannot be read refuses the name, since a clash with a system event could not be
    // ruled out.
    if (eventList(jEvents) != 0) {
        return "the system's event list cannot be read, so " + quoted(strName) + " cannot be checked against it";
    }
    for (const Json::Value& jEvent : jEvents["event_list"]) {
        if (jEvent.isObject() && jEvent["event"].isString() && jEvent["event"].asString() == strName) {
            return quoted(strName) + " is an event of the system's list and cannot be redefined";
        }
    }
    return std::string();
}

std::string normaliseCalendar(const std::string& strExpression)
{
    if (strExpression.empty() || hasControl(strExpression)) {
        throw HostError(Fault::Invalid, "calendar " + quoted(strExpression) +
                                            " refused: an expression is one line of text, e.g. \"Mon..Fri 03:00\"");
    }
    // The "--" ends the options, so an expression that begins with "-" is still read as an
    // expression.
    const ToolRun run = runTool({kSystemdAnalyze, "calendar", "--", strExpression});
    std::istringstream in(run.strOut);
    std::string strLine, strNormal;
    while (run.iExit == 0 && std::getline(in, strLine)) {
        if (lineValue(strLine, "Normalized form", strNormal)) {
            break;
        }
    }
    // Success needs both exit code 0 and a normal form in the output. When the tool never started,
    // the message carries the reason and a hint to install systemd instead of the tool's own
    // words.
    if (run.iExit != 0 || strNormal.empty()) {
        throw HostError(Fault::Invalid, "calendar " + quoted(strExpression) + " refused by systemd: " +
                                            (run.blStarted ? firstLine(run.strErr) : run.strErr + " (install systemd)"));
    }
    return strNormal;
}

std::vector<std::string> normaliseCalendars(const std::vector<std::string>& vecExpressions, size_t* pRefused)
{
    std::vector<std::string> vecNormal;
    for (size_t i = 0; i < vecExpressions.size(); ++i) {
        // Set before the check, so that after a throw it is the index of the refused expression.
        // After a success it is merely the last index and says nothing.
        if (pRefused != nullptr) {
            *pRefused = i;
        }
        const std::string strNormal = normaliseCalendar(vecExpressions[i]);
        // Duplicates are judged by normal form: two spellings of the same schedule are kept once,
        // at the place of the first.
        if (std::find(vecNormal.begin(), vecNormal.end(), strNormal) == vecNormal.end()) {
            vecNormal.push_back(strNormal);
        }
    }
    return vecNormal;
}

long long timespanSeconds(const std::string& strSpan)
{
    // An empty span or one with control characters runs nothing; the default ToolRun has exit code
    // -1 and no message, and so ends in the general refusal below.
    const ToolRun run = hasControl(strSpan) || strSpan.empty()
                            ? ToolRun()
                            : runTool({kSystemdAnalyze, "timespan", "--", strSpan});
    std::istringstream in(run.strOut);
    std::string strLine, strMicro;
    while (run.iExit == 0 && std::getline(in, strLine)) {
        if (lineValue(strLine, "\xce\xbcs", strMicro)) {
            break;
        }
    }
    if (strMicro.empty() || strMicro.find_first_not_of("0123456789") != std::string::npos) {
        throw HostError(Fault::Invalid, "time span " + quoted(strSpan) + " refused by systemd: " +
                                            (run.strErr.empty() ? "not a time span, e.g. \"5min\"" : firstLine(run.strErr)));
    }
    // The tool's figure is in microseconds: "5min" gives 300000000 and so 300. The division drops
    // fractions, so 1500ms becomes 1 and anything under a second 0.
    return std::stoll(strMicro) / 1000000;
}

// Gives at most nCount times in ascending order, fewer when the calendars have no more to come. A
// failed run of the tool does not throw; its output holds no times and the list is empty.
std::vector<long long> nextElapses(const std::vector<std::string>& vecCalendars, size_t nCount)
{
    std::set<long long> setTimes;
    if (vecCalendars.empty() || nCount == 0) {
        return {};
    }
    std::vector<std::string> vecArgv{kSystemdAnalyze, "calendar", "--iterations=" + std::to_string(nCount), "--"};
    vecArgv.insert(vecArgv.end(), vecCalendars.begin(), vecCalendars.end());
    const ToolRun run = runTool(vecArgv);
    // Each time is "Key: Www YYYY-MM-DD HH:MM:SS ZONE"; where the local zone is
    // not UTC a line "(in UTC): ..." follows with the same time in UTC.
    std::istringstream in(run.strOut);
    std::string strLine;
    while (std::getline(in, strLine)) {
        const size_t posKey = strLine.find_first_not_of(' ');
        const size_t posColon = strLine.find(": ");
        if (posKey == std::string::npos || posColon == std::string::npos || posColon < posKey) {
            continue;
        }
        const std::string strKey = strLine.substr(posKey, posColon - posKey);
        if (strKey == "Next elapse" || strKey == "(in UTC)" || strKey.compare(0, 7, "Iter. #") == 0) {
            // A time printed in a local zone other than UTC gives 0 here and is dropped; the "(in
            // UTC)" line after it supplies the value.
            const long long llTime = utcTime(strLine.substr(posColon + 2));
            if (llTime > 0) {
                setTimes.insert(llTime);
            }
        }
    }
    std::vector<long long> vecOut(setTimes.begin(), setTimes.end());
    // Each calendar is asked for nCount times, which is enough for the earliest nCount overall.
    // Two calendars and a count of 5 can give 10 times; the set sorts them, merges equal ones, and
    // the first 5 stay.
    vecOut.resize(std::min(vecOut.size(), nCount));
    return vecOut;
}

// applyTimer, removeTimer and allEvents all find the unit by this name, so changing the form would
// orphan timers already written.
std::string timerUnitName(const std::string& strEvent) { return "evornscheduler-event@" + strEvent + ".timer"; }

std::string timerUnitText(const UserEvent& event)
{
    std::string strText = "# Written by evornscheduler event add/edit: fires the event " + event.strName +
                          ".\n# Changed with evornscheduler event edit; removed by event delete.\n"
                          "[Unit]\nDescription=evornscheduler: schedule of the event " +
                          event.strName + "\nDocumentation=man:evornscheduler(1)\n\n[Timer]\n";
    // systemd adds up repeated OnCalendar lines, so the timer fires at the times of any of them.
    for (const std::string& strCalendar : event.vecCalendars) {
        std::string strEscaped;  // a unit file expands "%" specifiers
        for (char c : strCalendar) {
            strEscaped += c == '%' ? std::string("%%") : std::string(1, c);
        }
        strText += "OnCalendar=" + strEscaped + "\n";
    }
    // With Persistent=true systemd makes up for a run missed while the timer was inactive, for
    // example with the machine switched off.
    strText += std::string("Persistent=") + (event.blCatchUp ? "true" : "false") + "\n";
    if (event.llRandomDelay > 0) {
        strText += "RandomizedDelaySec=" + std::to_string(event.llRandomDelay) + "\n";
    }
    // systemd's default accuracy lets a timer fire up to a minute late; one second keeps it close
    // to the calendar. The unit started is the service instance named after the event.
    strText += "AccuracySec=1s\nUnit=evornscheduler-event@" + event.strName +
               ".service\n\n[Install]\nWantedBy=timers.target\n";
    return strText;
}

TimerChange applyTimer(const UserEvent& event)
{
    // An event that lost its last calendar must lose its timer too, or the old schedule would go
    // on firing.
    if (event.vecCalendars.empty()) {
        return removeTimer(event.strName);
    }
    const std::string strUnit = timerUnitName(event.strName);
    evs::FileDescriptor fdDir(openUnitDir());
    if (fdDir.get() < 0 || !replaceFileAt(fdDir.get(), strUnit, timerUnitText(event), 0644)) {
        throw HostError(Fault::Failed, "cannot write the timer " + quoted(VORNRootedPath(kUnitDir) + "/" + strUnit) +
                                           ": " + strerror(errno));
    }
    TimerChange change;
    if (!systemdRuns()) {
        change.strNote = "wrote " + VORNRootedPath(kUnitDir) + "/" + strUnit +
                         "; systemd is not running here, so the timer takes effect when systemd loads it";
        return change;
    }
    // The order matters: systemd has to read the new file before the unit can be enabled. A
    // failing step throws, with the file already in place.
    systemctl({"daemon-reload"});
    systemctl({"enable", "--now", "--", strUnit});
    // A changed schedule of a running timer is taken on its restart.
    systemctl({"restart", "--", strUnit});
    change.blApplied = true;
    change.strNote = "timer " + strUnit + " enabled";
    return change;
}

TimerChange removeTimer(const std::string& strEvent)
{
    const std::string strUnit = timerUnitName(strEvent);
    evs::FileDescriptor fdDir(openUnitDir());
    struct stat st;
    TimerChange change;
    // The entry itself is examined, so a link under the timer's name counts as a timer and is what
    // gets removed.
    if (fdDir.get() < 0 || fstatat(fdDir.get(), strUnit.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return change;  // no timer: nothing to remove
    }
    if (systemdRuns()) {
        // Done while the unit file still exists, because systemctl needs it to find the links to
        // remove; --now also stops the running timer.
        systemctl({"disable", "--now", "--", strUnit});
    }
    if (unlinkat(fdDir.get(), strUnit.c_str(), 0) != 0) {
        throw HostError(Fault::Failed, "cannot remove the timer " +
                                           quoted(VORNRootedPath(kUnitDir) + "/" + strUnit) + ": " + strerror(errno));
    }
    if (systemdRuns()) {
        // The reload follows the removal, so that systemd forgets the unit instead of keeping the
        // definition it had loaded.
        systemctl({"daemon-reload"});
        change.blApplied = true;
    }
    change.strNote = "removed the timer " + strUnit;
    return change;
}

// The next and last times are not filled in here; allEvents adds them when they are asked for.
EventView userEventView(const UserEvent& event)
{
    EventView view;
    view.strName = event.strName;
    view.strText = event.strText;
    view.strKind = "user";
    view.vecCalendars = event.vecCalendars;
    view.llRandomDelay = event.llRandomDelay;
    view.blCatchUp = event.blCatchUp;
    return view;
}

std::vector<EventView> allEvents(bool blTimes)
{
    Json::Value jEvents;
    if (eventList(jEvents) != 0) {
        throw HostError(Fault::Store, "the event list cannot be read (is the scheduler installed, or "
                                      "EVORNSCHEDULER_ROOT right?)");
    }
    std::vector<EventView> vecViews;
    for (const Json::Value& jEvent : jEvents["event_list"]) {
        EventView view;
        view.strName = jEvent["event"].isString() ? jEvent["event"].asString() : "";
        view.strText = jEvent["text"].isString() ? jEvent["text"].asString() : "";
        view.strKind = "system";
        if (view.strName == kDailyEvent) {
            view.vecCalendars.push_back(kDailyCalendar);  // the shipped daily timer's
        }
        vecViews.push_back(view);
    }
    for (const UserEvent& event : loadUserEvents()) {
        vecViews.push_back(userEventView(event));
    }
    // Without blTimes no tool is run at all, so a caller that needs just names and schedules is
    // spared a process or more per event.
    const bool blSystemd = blTimes && systemdRuns();
    for (EventView& view : vecViews) {
        if (!blTimes || view.vecCalendars.empty()) {
            continue;
        }
        // systemd's own times where it runs (the random delay included); a
        // timer it has not loaded has none, and the calendar says.
        const std::string strUnit = view.strKind == "system" ? kDailyTimer : timerUnitName(view.strName);
        // The calendar also steps in when systemd answers without a next time. A last time already
        // read from systemd is kept in that case.
        if (!blSystemd || !timerTimes(strUnit, view.llNext, view.llLast) || view.llNext == 0) {
            const std::vector<long long> vecNext = nextElapses(view.vecCalendars, 1);
            view.llNext = vecNext.empty() ? 0 : vecNext.front();
        }
    }
    return vecViews;
}

// The views must come from allEvents with times, as this looks up llNext and computes nothing. The
// result is 0 when no time is known.
long long nextRunOfTask(const Json::Value& jTask, const std::vector<EventView>& vecEvents)
{
    // A missing "enable" counts as enabled. A task that depends on others gets no time, even if it
    // names an event, because its start hangs on those tasks and not on the calendar.
    if (!jTask.isObject() || (jTask["enable"].isBool() && !jTask["enable"].asBool()) || !jTask["event"].isString() ||
        (jTask["depend_on_task"].isString() && !jTask["depend_on_task"].asString().empty())) {
        return 0;
    }
    for (const EventView& view : vecEvents) {
        if (view.strName == jTask["event"].asString()) {
            return view.llNext;
        }
    }
    return 0;
}

Json::Value eventListDocument(const std::vector<EventView>& vecEvents)
{
    Json::Value jDoc(Json::objectValue);
    jDoc["event_list"] = Json::Value(Json::arrayValue);
    for (const EventView& view : vecEvents) {
        Json::Value j(Json::objectValue);
        j["event"] = view.strName;
        j["text"] = view.strText;
        j["kind"] = view.strKind;
        j["schedule"] = Json::Value(Json::arrayValue);
        for (const std::string& str : view.vecCalendars) {
            j["schedule"].append(str);
        }
        // An event without a calendar has no timer settings, so these four keys are left out.
        // Where they are present, an unknown time is null rather than 0, which would read as 1970.
        if (!view.vecCalendars.empty()) {
            j["catch_up"] = view.blCatchUp;
            j["random_delay"] = static_cast<Json::Int64>(view.llRandomDelay);
            j["next"] = view.llNext > 0 ? Json::Value(static_cast<Json::Int64>(view.llNext)) : Json::Value();
            j["last"] = view.llLast > 0 ? Json::Value(static_cast<Json::Int64>(view.llLast)) : Json::Value();
        }
        jDoc["event_list"].append(j);
    }
    return jDoc;
}

Json::Value eventShowDocument(const EventView& view, const std::vector<std::string>& vecTasks)
{
    // A list of one view is built and its entry taken, so the two documents keep the same keys for
    // an event.
    Json::Value j = eventListDocument({view})["event_list"][0];
    j["next_times"] = Json::Value(Json::arrayValue);
    // These five come from the calendars alone, without the random delay, so the first can differ
    // from "next" when systemd supplied that.
    for (long long ll : nextElapses(view.vecCalendars, 5)) {
        j["next_times"].append(static_cast<Json::Int64>(ll));
    }
    j["tasks"] = Json::Value(Json::arrayValue);
    for (const std::string& str : vecTasks) {
        j["tasks"].append(str);
    }
    return j;
}

std::vector<std::string> tasksOfEvent(const Store& store, const std::string& strEvent)
{
    std::vector<std::string> vecNames;
    // Disabled tasks and tasks that depend on others are included, unlike in nextRunOfTask.
    for (const Json::Value& jTask : store.allTasks()) {
        if (jTask["event"].isString() && jTask["event"].asString() == strEvent && jTask["task_name"].isString()) {
            vecNames.push_back(jTask["task_name"].asString());
        }
    }
    return vecNames;
}

std::string nextRunText(long long llTime, long long llNow)
{
    const time_t tTime = static_cast<time_t>(llTime);
    struct tm tmLocal {};
    localtime_r(&tTime, &tmLocal);
    char szTime[64];
    strftime(szTime, sizeof szTime, "%a %Y-%m-%d %H:%M", &tmLocal);
    const long long llLeft = llTime - llNow;
    std::string strIn;
    if (llLeft < 60) {
        strIn = llLeft <= 0 ? "due now" : "in less than a minute";
    } else {
        // Each part is what the larger unit leaves over: 93784 seconds are 1 day, 2 hours and 3
        // minutes. Odd seconds are dropped, so 119 reads "in 1min".
        const long long llDays = llLeft / 86400, llHours = llLeft % 86400 / 3600, llMinutes = llLeft % 3600 / 60;
        strIn = "in";
        if (llDays > 0) {
            strIn += " " + std::to_string(llDays) + (llDays == 1 ? " day" : " days");
        }
        if (llHours > 0) {
            strIn += " " + std::to_string(llHours) + "h";
        }
        // Minutes are left out once there are days: 93784 seconds read "in 1 day 2h", while 5400
        // read "in 1h 30min".
        if (llDays == 0 && llMinutes > 0) {
            strIn += " " + std::to_string(llMinutes) + "min";
        }
    }
    return std::string(szTime) + " (" + strIn + ")";
}

}  // namespace evs_host
