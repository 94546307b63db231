// Event runs and on-demand runs through the run loop, with real scripts:
// dependency orders, refusals and failures, how runs are recorded, the
// files of a run, and the loop's ends.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "support/sandbox.h"

using evstest::exists;
using evstest::forkHost;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::waitFor;
using evstest::writeFile;

namespace {

// Runs tasks with real shell scripts in a sandbox and checks the run loop by the traces it leaves:
// lines that scripts append to a shared order file, the stored results and task status, and text
// captured from stdout. A test stores its tasks first, then starts them through event(),
// runTaskOne or runTaskArray, and reads the traces once that call has returned. The scripts run in
// other processes, so the order file is what shows which of them ran and in what sequence.
// expectNothingRunning() closes many tests, because a run left in a task's status would still
// count as live.
class RunLoop : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
        // Only the path is set here. The file appears with the first script's append, so a missing
        // file means that no logging task got as far as its echo.
        order = root + "/order.log";
    }
    // A task whose script appends its name to the order file.
    Json::Value logging(const std::string& name, const std::string& dependOn = "", const std::string& extra = "")
    {
        // The extra text runs before the echo, so a name is logged only once that part is done; it
        // must end its own last command. The name stands in single quotes, so a name that holds
        // one needs task() with its own script.
        return task(name, "ev", dependOn, extra + "echo '" + name + "' >> '" + order + "'\n");
    }
    std::vector<std::string> orderLines() const
    {
        std::vector<std::string> lines;
        std::istringstream in(readFile(order));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    size_t position(const std::string& name) const
    {
        std::vector<std::string> lines = orderLines();
        // A name that is absent yields the number of lines. With Fetch and Build logged,
        // position("Pack") is 2, which would pass as "after Build", so callers must also check
        // that the later task ran.
        return static_cast<size_t>(std::find(lines.begin(), lines.end(), name) - lines.begin());
    }
    // After a run no task may still list a run as live.
    void expectNothingRunning()
    {
        Json::Value jAll;
        Json::Value jFilter(Json::objectValue);
        pApi->recList(jFilter, jAll);
        for (const Json::Value& jTask : jAll) {
            if (jTask.isMember("status")) {
                // The list must be there and empty: a status without "running" reads as null,
                // which differs from an empty array.
                EXPECT_EQ(jTask["status"]["running"], Json::Value(Json::arrayValue)) << jTask["task_name"];
            }
        }
    }
    int event(const std::string& name = "ev")
    {
        Json::Value jIn(Json::objectValue);
        jIn["event"] = name;
        // The answer is 0 even when a launch fails or no task is a root, so a test has to look at
        // the order file or the results to learn what ran.
        return runByEvent(pApi, pApiResult, jIn, pDb);
    }
    std::string order;
};

}  // namespace

TEST_F(RunLoop, ChainDiamondAndJoinRunOnceInOrder)
{
    // D and Report each wait for two tasks. Scan sleeps for a second so that Backup normally ends
    // well before it; a Report started by the first end alone would log its name ahead of Scan.
    for (const Json::Value& t : {logging("Fetch"), logging("Build", "[Fetch]"), logging("Pack", "[Build]"),
                                 logging("A"), logging("B", "[A]"), logging("C", "[A]"), logging("D", "[B][C]"),
                                 logging("Backup"), logging("Scan", "", "sleep 1\n"),
                                 logging("Report", "[Backup][Scan]")}) {
        storeTask(t);
    }
    ASSERT_EQ(event(), 0);

    std::vector<std::string> lines = orderLines();
    // Ten tasks give ten lines. A D started once for B and again for C would make eleven.
    EXPECT_EQ(lines.size(), 10u) << readFile(order);
    const std::pair<const char*, const char*> before[] = {
        {"Fetch", "Build"}, {"Build", "Pack"}, {"A", "B"},      {"A", "C"},
        {"B", "D"},         {"C", "D"},        {"Backup", "Report"}, {"Scan", "Report"},
    };
    for (const auto& b : before) {
        EXPECT_LT(position(b.first), position(b.second)) << b.first << " before " << b.second;
        Json::Value jFirst = results(b.first);
        Json::Value jThen = results(b.second);
        ASSERT_EQ(jFirst.size(), 1u) << b.first;
        ASSERT_EQ(jThen.size(), 1u) << b.second;
        // Equal times pass, since a dependant may start within the same clock unit in which the
        // task before it stopped.
        EXPECT_LE(jFirst[0]["stop_time"].asInt64(), jThen[0]["start_time"].asInt64());
        // One event document for the whole call, dependents included.
        EXPECT_EQ(jThen[0]["event_fire_time"], jFirst[0]["event_fire_time"]);
        EXPECT_EQ(jThen[0]["trigger_event"], "ev");
        EXPECT_EQ(jThen[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    }
    expectNothingRunning();
}

// Each recording sees the catalogue as it stands: a dependant that another
// host adds while the event runs starts once the run it waits for ends,
// though the event's earlier recordings found no task waiting for that one.
TEST_F(RunLoop, ADependantAnotherHostAddsDuringTheEventStarts)
{
    // Two marker files fix the sequence. Gate creates the first when it runs, the other host then
    // stores After and creates the second, and only then does Gate end. After is thus added when
    // First has ended but Gate has not.
    const std::string started = root + "/gate.started";
    const std::string go = root + "/gate.go";
    storeTask(logging("First"));
    // Gate waits (a minute at most) for the other host's sign.
    storeTask(logging("Gate", "[First]",
                      "touch '" + started + "'\ni=0\nwhile [ ! -e '" + go +
                          "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"));
    const Json::Value jAfter = logging("After", "[Gate]");
    const pid_t other = forkHost([&](sqlite3*, VornJsonDbApi* pApi2, VornJsonDbApi*) {
        // The exit codes tell the failures apart: 3 when Gate never started, 4 when the task could
        // not be stored. Gate's own wait is bounded, so neither case hangs the test.
        if (!waitFor([&] { return exists(started); }, 60)) {
            _exit(3);
        }
        Json::Value jIn = jAfter;
        Json::Value jOut;
        if (pApi2->recCreate(jIn, jOut) < 0) {
            _exit(4);
        }
        // The sign comes after recCreate has succeeded. Given earlier, Gate could end before After
        // was in the catalogue.
        writeFile(go, "");
    });
    ASSERT_GT(other, 0);

    EXPECT_EQ(event(), 0);
    int iStatus = -1;
    // This host is a child of the test process just as the runs are, so the run loop must leave
    // its exit status uncollected for this call to succeed.
    ASSERT_EQ(waitpid(other, &iStatus, 0), other);
    EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    EXPECT_EQ(orderLines(), (std::vector<std::string>{"First", "Gate", "After"}));
    EXPECT_EQ(results("After").size(), 1u);
    expectNothingRunning();
}

TEST_F(RunLoop, OnlyRunnableRootsStartAndFailuresDoNotStopTheOthers)
{
    // Busy needs the pid of a process that really lives while the event runs. The sleep is
    // bounded, so it ends by itself if the test stops early.
    pid_t live = fork();
    if (live == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Each task that must not start has its own reason: Disabled is switched off, Busy has a live
    // run, Broken has an operation type that fails at launch, and Other listens to another event.
    // OffChild is disabled although the task it waits for does run.
    Json::Value jDisabled = logging("Disabled");
    jDisabled["enable"] = false;
    Json::Value jBusy = logging("Busy");
    jBusy["status"]["running"].append(live);
    Json::Value jBroken = logging("Broken");
    jBroken["operation_type"] = "python";
    Json::Value jOffChild = logging("OffChild", "[Good]");
    jOffChild["enable"] = false;
    Json::Value jOther = logging("Other");
    jOther["event"] = "other";
    for (const Json::Value& t : {jDisabled, jBusy, logging("WaitsForBusy", "[Busy]"), jBroken,
                                 logging("WaitsForBroken", "[Broken]"), logging("Good"), logging("GoodChild", "[Good]"),
                                 jOffChild, jOther}) {
        storeTask(t);
    }
    StdoutCapture capture;
    int iRet = event();
    std::string log = capture.take();
    // The process is ended only after event() has returned, because Busy counts as running only
    // while that pid is alive.
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);

    EXPECT_EQ(iRet, 0);
    EXPECT_EQ(orderLines(), (std::vector<std::string>{"Good", "GoodChild"}));
    // The log names a failed condition by its source text, so rewording that condition in the run
    // loop changes what has to be expected here.
    EXPECT_NE(log.find("0 > (pid=runTask(jCurr, jEvent, pApi, pApiResult, pDb, jConfig, jResult))"), std::string::npos)
        << log;
    for (const char* name : {"Disabled", "Busy", "WaitsForBusy", "Broken", "WaitsForBroken", "OffChild", "Other"}) {
        EXPECT_EQ(results(name).size(), 0u) << name;
    }
    // Busy's list still holds exactly the one pid it was stored with, which is why this test does
    // not end with expectNothingRunning().
    EXPECT_EQ(storedTask("Busy")["status"]["running"], parseJson("[" + std::to_string(live) + "]"));
}

TEST_F(RunLoop, EventWithoutRootsReadsNoSettingsAndBadEventsFail)
{
    storeTask(logging("Dependent", "[Missing]"));
    // The settings cannot be parsed, so a launch could not get its configuration from them. With
    // its only task waiting for another, the event ends before any launch.
    evstest::writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "{ not json");
    blDebugOutput = true;
    StdoutCapture capture;
    EXPECT_EQ(event(), 0);
    // An empty name and a name that is not a string are refused by separate conditions, each with
    // its own log line and the answer -1.
    Json::Value jEmpty = parseJson(R"({"event":""})");
    Json::Value jNumber = parseJson(R"({"event":5})");
    EXPECT_EQ(runByEvent(pApi, pApiResult, jEmpty, pDb), -1);
    EXPECT_EQ(runByEvent(pApi, pApiResult, jNumber, pDb), -1);
    blDebugOutput = false;
    std::string log = capture.take();
    EXPECT_NE(log.find("no task only base on event=[ev]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [strEvent.empty()]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [!jIn[\"event\"].isString()]"), std::string::npos) << log;
    EXPECT_FALSE(exists(order));
}

TEST_F(RunLoop, SettingsWithoutTheSectionFailEveryLaunch)
{
    storeTask(logging("Root"));
    // Unlike the broken text in the test before, this is valid JSON. It lacks the scheduler's own
    // section, so the configuration is not an object and the launch fails while the event still
    // answers 0.
    evstest::writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), R"({"other":{"type":"other"}})");
    StdoutCapture capture;
    EXPECT_EQ(event(), 0);
    EXPECT_NE(capture.take().find("Failed [jConfig.type() != Json::objectValue]"), std::string::npos);
    EXPECT_EQ(results("Root").size(), 0u);
}

TEST_F(RunLoop, OnDemandRunsTheHostsTaskAloneAndRecordsItsExitCode)
{
    // Solo is disabled and waits for a task that is not stored. Neither holds back an on-demand
    // run.
    Json::Value jSolo = logging("Solo", "[Elsewhere]");
    jSolo["enable"] = false;
    storeTask(jSolo);
    storeTask(logging("After", "[Solo]"));
    // The host's copy differs from the stored one; it is run as given, and
    // writing its run state back leaves the stored definition alone.
    Json::Value jHost = jSolo;
    // The added line makes the two copies distinguishable: the host's ends with 3, while the
    // stored script would end with 0.
    jHost["operation"] = jSolo["operation"].asString() + "exit 3\n";
    ASSERT_EQ(runTaskOne(jHost, pApi, pApiResult, pDb), 0);

    EXPECT_EQ(orderLines(), (std::vector<std::string>{"Solo"}));
    Json::Value jResults = results("Solo");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_EQ(jResults[0]["trigger_event"], "on_demand");
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":3})"));
    Json::Value jStored = storedTask("Solo");
    EXPECT_EQ(jStored["last_exit_info"], jResults[0]["exit_info"]);
    EXPECT_EQ(jStored["last_stop_time"], jResults[0]["stop_time"]);
    EXPECT_EQ(jStored["operation"], jSolo["operation"]);
    // After is enabled and waits for Solo, yet an on-demand run starts no dependants.
    EXPECT_EQ(results("After").size(), 0u);
    expectNothingRunning();
}

TEST_F(RunLoop, SignalEndIsRecorded)
{
    // $PPID is the parent of the shell that runs the script, so the signal ends the process around
    // the script and not the script itself. SIGTERM is 15, the code recorded with "by_signal";
    // Three shows an ordinary nonzero exit beside it.
    storeTask(task("Killed", "ev", "", "kill -TERM $PPID\n"));
    storeTask(task("Three", "ev", "", "exit 3\n"));
    ASSERT_EQ(event(), 0);
    EXPECT_EQ(results("Killed")[0]["exit_info"], parseJson(R"({"exit_type":"by_signal","exit_code":15})"));
    EXPECT_EQ(storedTask("Killed")["last_exit_info"], parseJson(R"({"exit_type":"by_signal","exit_code":15})"));
    EXPECT_EQ(results("Three")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":3})"));
    expectNothingRunning();
}

TEST_F(RunLoop, NobodysRunWithAQuotedNameKeepsItsFilesOnTheShare)
{
    addShare("logs", root + "/shares/logs");
    // The first part of output_path names the share and the rest is a directory below it, so
    // "logs/tasks" leads to shares/logs/tasks in the sandbox.
    Json::Value jSettings = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    ASSERT_EQ(configSet(jSettings), 0);
    // One line goes to each stream, and both are expected in output.log in the order written. The
    // first also proves which user the script ran as.
    const std::string script = "id -u\necho to-stderr >&2\n";
    Json::Value jTask = task("nobody's task", "ev", "", script);
    jTask["owner"] = 65534;
    storeTask(jTask);
    ASSERT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);

    Json::Value jResults = results("nobody's task");
    ASSERT_EQ(jResults.size(), 1u);
    // The quote in the task's name has to survive as part of a directory name. Below it, the run
    // has a directory named after its start time.
    std::string dir =
        root + "/shares/logs/tasks/nobody's task/" + std::to_string(jResults[0]["start_time"].asInt64()) + "/";
    EXPECT_EQ(readFile(dir + "output.log"), "65534\nto-stderr\n");
    EXPECT_EQ(readFile(dir + "script.log"), script);
    struct stat st;
    ASSERT_EQ(stat((dir + "script.log").c_str(), &st), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0755 with none of those set.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    expectNothingRunning();
}

// The share a launch uses is the shares file's as it stands at that launch:
// a run that moves the share (rewriting the file in place, at the same size
// and on the same inode) sends the next run's files to the new place.
TEST_F(RunLoop, AShareMovedDuringTheEventIsUsedByTheNextLaunch)
{
    addShare("logs", root + "/shares/one");
    evstest::sh("mkdir -p '" + root + "/shares/two'");
    Json::Value jSettings = parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    ASSERT_EQ(configSet(jSettings), 0);
    const std::string conf = path("/usr/vorn/etc/shares.conf");
    // The edited text goes to a second file first, since redirecting sed straight onto its input
    // would empty it before it was read. Writing back with cat keeps the inode, where mv would
    // replace it, and "one" and "two" have equal length, so neither inode nor size betrays the
    // change.
    storeTask(logging("Mover", "",
                      "sed 's|/shares/one$|/shares/two|' '" + conf + "' > '" + conf + ".new'\ncat '" + conf + ".new' > '" +
                          conf + "'\n"));
    storeTask(logging("After", "[Mover]"));
    // The first launch reads the file once its change lies in the past, as
    // a copy kept across launches would be read.
    struct stat st {};
    ASSERT_EQ(stat(conf.c_str(), &st), 0);
    // File times come from the kernel's coarse clock, so that clock is the one compared. It must
    // be strictly later than the file's change time: with equal seconds, 8000000 ns against
    // 4000000 ns will do, but an equal value will not, as the rewrite could then carry the same
    // time stamp.
    ASSERT_TRUE(waitFor(
        [&] {
            struct timespec ts {};
            clock_gettime(CLOCK_REALTIME_COARSE, &ts);
            return ts.tv_sec > st.st_ctim.tv_sec || (ts.tv_sec == st.st_ctim.tv_sec && ts.tv_nsec > st.st_ctim.tv_nsec);
        },
        10));
    ASSERT_EQ(event(), 0);

    EXPECT_EQ(orderLines(), (std::vector<std::string>{"Mover", "After"}));
    const Json::Value jMover = results("Mover");
    const Json::Value jAfter = results("After");
    ASSERT_EQ(jMover.size(), 1u);
    ASSERT_EQ(jAfter.size(), 1u);
    // Mover's files stay in the place its launch chose, even though its own script moved the
    // share; only the launch after it goes to the new one.
    EXPECT_TRUE(exists(root + "/shares/one/tasks/Mover/" + jMover[0]["run_dir"].asString() + "/script.log"));
    EXPECT_TRUE(exists(root + "/shares/two/tasks/After/" + jAfter[0]["run_dir"].asString() + "/script.log"));
    EXPECT_FALSE(exists(root + "/shares/one/tasks/After"));
    expectNothingRunning();
}

TEST_F(RunLoop, FallbackRunLogsInOrderAndRemovesItsTemporaryFiles)
{
    addVolume(root + "/vol");
    storeTask(task("Temp", "ev", "", "echo captured\n"));
    Json::Value jTask = storedTask("Temp");
    blDebugOutput = true;
    StdoutCapture capture;
    int iRet = runTaskOne(jTask, pApi, pApiResult, pDb);
    blDebugOutput = false;
    std::string log = capture.take();
    ASSERT_EQ(iRet, 0) << log;

    const std::string pid = std::to_string(results("Temp")[0]["pid"].asInt());
    // The script file's name carries the pid of this process and a further part that is not
    // checked, so its expected line stops at the dot. The output file's name carries the pid of
    // the run.
    const std::string scriptTmp = path("/tmp/evornscheduler.script.") + std::to_string(getpid()) + ".";
    const std::string outputTmp = root + "/vol/@tmp/evornscheduler.output." + pid;
    const std::string lines[] = {
        " jTaskArray size=1\n",
        " insert task[Temp], pid=" + pid + "\n",
        " wait child pid=" + pid + " return\n",
        " unlink " + scriptTmp,
        " unlink " + outputTmp + "\n",
    };
    size_t at = 0;
    for (const std::string& line : lines) {
        // Each search begins where the last match ended, so the lines must come in this order,
        // with other output allowed between them.
        size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << log;
        at = found + line.size();
    }
    EXPECT_FALSE(exists(outputTmp));
    // The value is a wait status, not an exit code: grep ends with 1 when nothing matches, and 1
    // shifted left by 8 bits is 256.
    EXPECT_EQ(evstest::sh("ls '" + path("/tmp") + "' | grep -q evornscheduler"), 256);  // nothing left in /tmp
}

// The temporary output file is made by the launch, never by the shell through
// a path in a shared directory, and given to the owner: even a temporary
// directory the owner cannot write holds his run's output, which goes again
// when the run has ended.
TEST_F(RunLoop, TemporaryOutputFileIsMadeByTheLaunchForTheOwner)
{
    addVolume(root + "/vol");
    ASSERT_EQ(mkdir((root + "/vol/@tmp").c_str(), 0755), 0);  // root's, not writable by nobody
    Json::Value t = task("Nobody", "ev", "", "echo captured; stat -c %u /proc/self/fd/1\n");
    t["owner"] = 65534;
    storeTask(t);
    Json::Value jTask = storedTask("Nobody");
    StdoutCapture capture;
    ASSERT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    std::string log = capture.take();
    // Copied to the host's output after the run, from the captured file.
    EXPECT_NE(log.find("captured\n65534\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("cannot create output file"), std::string::npos) << log;
    EXPECT_EQ(results("Nobody")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    // ls -A lists dot files too, so a hidden leftover would also fail the check.
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + root + "/vol/@tmp')\""), 0);
}

// The engine keeps descriptors open while an event's runs go on (each run's
// exit-code lock, the go sockets of launches awaiting their commit): none of
// them reaches a run, the last launched of an event as little as the first.
TEST_F(RunLoop, RunsOfAnEventSeeNoneOfTheEnginesDescriptors)
{
    Json::Value jList(Json::arrayValue);
    for (int i = 0; i < 6; ++i) {
        const std::string name = "Fds" + std::to_string(i);
        // $$ is the script's own shell, so the listing shows what that shell inherited and not
        // what ls opened. The begin and end lines let each task's part be cut out of the common
        // output.
        storeTask(task(name, "ev", "", "echo begin " + name + "; ls -l /proc/$$/fd; echo end " + name + "\n"));
        jList.append(storedTask(name));
    }
    Json::Value jEvent = parseJson(R"({"event_fire_time":1,"trigger_event":"ev","run_time_env":{}})");
    StdoutCapture capture;
    ASSERT_EQ(runTaskArray(jList, jEvent, pApi, pApiResult, pDb, true), 0);
    const std::string log = capture.take();
    for (int i = 0; i < 6; ++i) {
        const std::string name = "Fds" + std::to_string(i);
        const size_t begin = log.find("begin " + name + "\n");
        const size_t end = log.find("end " + name + "\n");
        ASSERT_NE(begin, std::string::npos) << log;
        ASSERT_NE(end, std::string::npos) << log;
        const std::string listing = log.substr(begin, end - begin);
        // The three searches cover the exit-code lock by its file name, sockets by the form /proc
        // gives their links, and open database files by their ending.
        EXPECT_EQ(listing.find("evornscheduler_exit_code"), std::string::npos) << listing;
        EXPECT_EQ(listing.find("socket:"), std::string::npos) << listing;
        EXPECT_EQ(listing.find(".db"), std::string::npos) << listing;
        EXPECT_EQ(results(name)[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    }
}

TEST_F(RunLoop, NonObjectElementEndsTheLoopAfterRecordingStartedRuns)
{
    storeTask(logging("First"));
    storeTask(logging("Third"));
    Json::Value jList(Json::arrayValue);
    jList.append(storedTask("First"));
    // The bad element stands between two good ones to show both sides: First is already started
    // and must still be waited for and recorded, while Third must never start, though the call as
    // a whole answers -1.
    jList.append("not a task");
    jList.append(storedTask("Third"));
    Json::Value jEvent = parseJson(R"({"event_fire_time":1,"trigger_event":"ev","run_time_env":{}})");
    StdoutCapture capture;
    EXPECT_EQ(runTaskArray(jList, jEvent, pApi, pApiResult, pDb, true), -1);
    EXPECT_NE(capture.take().find("Failed [jCurr.type() != Json::objectValue]"), std::string::npos);
    EXPECT_EQ(orderLines(), (std::vector<std::string>{"First"}));
    ASSERT_EQ(results("First").size(), 1u);
    // A stop time proves that the run was followed to its end before the loop gave up.
    EXPECT_TRUE(results("First")[0].isMember("stop_time"));
    EXPECT_EQ(results("Third").size(), 0u);
    expectNothingRunning();
}

TEST_F(RunLoop, LoopEndsWhenTheHostIgnoresChildSignals)
{
    storeTask(task("Reaped", "ev", "", "sleep 1\n"));
    Json::Value jTask = storedTask("Reaped");
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    // With SIGCHLD ignored, the kernel discards the status of ended children, and waiting for them
    // fails once none is left. The loop must take that failure as its end and not wait forever.
    sigaction(SIGCHLD, &ignore, &saved);
    StdoutCapture capture;
    int iRet = runTaskOne(jTask, pApi, pApiResult, pDb);
    std::string log = capture.take();
    // The handler belongs to the whole process, so it is put back before any assertion can leave
    // the test early.
    sigaction(SIGCHLD, &saved, nullptr);

    EXPECT_EQ(iRet, 0);
    EXPECT_NE(log.find(" 0 > ret\n"), std::string::npos) << log;
    ASSERT_EQ(results("Reaped").size(), 1u);
    // The shell inside the child still waits for its script.
    EXPECT_EQ(results("Reaped")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
    expectNothingRunning();
}
