// The files of a run as the launch makes them, under attack and under faults:
// names occupied by others in the temporary directories, a temporary output
// swapped for another user's file, the administrators' notifier during a
// launch, and a share that runs full.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/run_files.h"
#include "frame/log.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

// What stands at a path, not followed: 'd', 'p', 'f', 'l', or 0.
char kindOf(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return S_ISDIR(st.st_mode) ? 'd' : S_ISFIFO(st.st_mode) ? 'p' : S_ISLNK(st.st_mode) ? 'l' : 'f';
}

class RunFiles : public evstest::Sandbox {
protected:
    // Launches and waits for the child; the run's exit information (null
    // when there is none).
    Json::Value launchAndWait(Json::Value& jTask, Json::Value& jConfig)
    {
        Json::Value jResult = parseJson(R"({"start_time":1700000000})");
        const int pid = forkRunCmd(jTask, jConfig, jResult);
        if (pid <= 0) {
            return Json::Value();
        }
        childPid = pid;
        EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
        const std::string exitFile = jTask["strExitCode_tmp"].asString();
        // Never a planted FIFO: reading one would wait for ever.
        return kindOf(exitFile) == 'f' ? parseJson(readFile(exitFile)) : Json::Value();
    }
    int childPid = 0;
};

}  // namespace

// Something planted at the name the launch would use (a directory, a FIFO,
// another user's file) stays as it is; the run takes another free name with
// the same prefix, and the working keys carry it.
TEST_F(RunFiles, OccupiedTemporaryNamesAreLeftAloneAndOthersTaken)
{
    addVolume(root + "/vol");
    ASSERT_EQ(mkdir((root + "/vol/@tmp").c_str(), 01777), 0);
    Json::Value jConfig(Json::objectValue);
    const std::string tmp = path("/tmp/");

    // The next fallback script name of this process, from the one before it.
    std::string probe;
    ASSERT_EQ(getOutputPath(jConfig, "Probe", 1, nullptr, &probe), 1);
    const size_t iDot = probe.rfind('.');
    const std::string nextScript = probe.substr(0, iDot + 1) + std::to_string(std::stoul(probe.substr(iDot + 1)) + 1);
    std::vector<std::string> planted = {nextScript};
    ASSERT_EQ(mkdir(nextScript.c_str(), 0755), 0);

    // The exit-code and output files are named after the child's id: with
    // the next process id chosen, names around it are taken beforehand, also
    // by a leftover of this user (an earlier run at a reused id) and by a
    // link, which is never written through.
    const std::string target = root + "/link-target";
    writeFile(target, "the link's target\n", 0600);
    const long lBase = evstest::pidsAhead(200);
    for (long l = lBase + 1; l <= lBase + 200; ++l) {
        for (const std::string& prefix : {tmp + "evornscheduler_exit_code.", root + "/vol/@tmp/evornscheduler.output."}) {
            const std::string name = prefix + std::to_string(l);
            switch (l % 5) {
            case 0:
                ASSERT_EQ(mkdir(name.c_str(), 0755), 0);
                break;
            case 1:
                ASSERT_EQ(mkfifo(name.c_str(), 0666), 0);
                break;
            case 2:
                writeFile(name, "another user's\n");
                ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
                break;
            case 3:
                writeFile(name, "left over\n", 0600);
                break;
            default:
                ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
            }
            planted.push_back(name);
        }
    }
    const evstest::NextPids chosen(lBase);
    Json::Value jTask = task("Planted", "ev", "", "echo captured\n");
    Json::Value jExit = launchAndWait(jTask, jConfig);
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));
    if (chosen.set() && (childPid <= lBase || childPid > lBase + 200)) {
        ADD_FAILURE() << "the child's id " << childPid << " missed the planted names from " << lBase + 1;
    }
    const std::string script = jTask["strScriptName_tmp"].asString();
    const std::string output = jTask["strOutputPath_tmp"].asString();
    const std::string exitCode = jTask["strExitCode_tmp"].asString();
    EXPECT_EQ(script.rfind(tmp + "evornscheduler.script.", 0), 0u) << script;
    EXPECT_EQ(output.rfind(root + "/vol/@tmp/evornscheduler.output.", 0), 0u) << output;
    // Still found by the child's id: recovery looks for ID and ID-LETTERS.
    const std::string idName = tmp + "evornscheduler_exit_code." + std::to_string(childPid);
    EXPECT_EQ(exitCode.rfind(idName + (chosen.set() ? "-" : ""), 0), 0u) << exitCode;
    for (const std::string& name : {script, output, exitCode}) {
        EXPECT_EQ(std::find(planted.begin(), planted.end(), name), planted.end()) << name;
        EXPECT_EQ(kindOf(name), 'f') << name;
    }
    EXPECT_EQ(readFile(output), "captured\n");

    evs::removeRunTempFiles(jTask);
    for (const std::string& name : {script, output, exitCode}) {
        EXPECT_FALSE(exists(name)) << name;
    }
    for (const std::string& name : planted) {
        EXPECT_NE(kindOf(name), 0) << name;
        struct stat st;
        if (lstat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            EXPECT_EQ(readFile(name), "left over\n") << name;
        }
    }
    EXPECT_EQ(readFile(target), "the link's target\n");
    EXPECT_EQ(kindOf(nextScript), 'd');
}

// The mail reads, and the run loop removes, only the file the launch made for
// the run: another user's file put at that name is neither mailed nor
// removed.
TEST_F(RunFiles, OnlyTheRunsOwnTemporaryOutputIsMailedAndRemoved)
{
    installFakeSendmail();
    addVolume(root + "/vol");
    Json::Value jConfig(Json::objectValue);
    Json::Value jTask = task("Swapped", "ev", "", "echo own output\n");
    jTask["owner"] = 65534;
    jTask["notify_enable"] = true;
    jTask["notify_if_error"] = false;
    jTask["notify_mail"] = "ops@example.test";
    launchAndWait(jTask, jConfig);
    const std::string output = jTask["strOutputPath_tmp"].asString();
    ASSERT_EQ(readFile(output), "own output\n");
    // The owner may remove his output file; in its place stands a file of
    // another user (uid 1) that he could not read.
    ASSERT_EQ(unlink(output.c_str()), 0);
    writeFile(output, "another user's secret\n", 0600);
    ASSERT_EQ(chown(output.c_str(), 1, 1), 0);

    Json::Value jResult = parseJson(R"({"start_time":1700000000,"stop_time":1700000001,
                                        "exit_info":{"exit_type":"normal","exit_code":0}})");
    evstest::adoptOrphans();
    StdoutCapture capture;
    EXPECT_EQ(notifyTaskComplete(jTask, jResult, jConfig), -1);
    evs::removeRunTempFiles(jTask);
    const std::string log = capture.take();
    EXPECT_NE(log.find("Failed [0 > loadFile(jTask[\"strOutputPath_tmp\"].asString(), strContent)]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("temporary file left in place, it is not the one made for the run, path=" + output),
              std::string::npos)
        << log;
    EXPECT_EQ(readFile(output), "another user's secret\n");
    EXPECT_FALSE(exists(jTask["strScriptName_tmp"].asString()));
    // A hand-over would be detached: once every process below this one has
    // ended, none can still write the mail.
    EXPECT_TRUE(evstest::waitDescendants(60));
    EXPECT_EQ(readFile(mailLog()).find("secret"), std::string::npos);

    // A directory in its place is left as well.
    ASSERT_EQ(unlink(output.c_str()), 0);
    ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    evs::removeRunTempFiles(jTask);
    EXPECT_EQ(kindOf(output), 'd');
}

// With no volume for the output the administrators are notified; the
// notifier runs after the launch has committed, so that it does not hold up
// every other writer of the database.
TEST_F(RunFiles, NotifierRunsAfterTheLaunchHasCommitted)
{
    openStore();
    const std::string db = path(EVORN_SCHEDULER_DB_PATH);
    const std::string record = root + "/notifier.log";
    writeFile(path("/usr/vorn/bin/vornzelnotify"),
              "#!/bin/sh\n"
              "sqlite3 -cmd '.timeout 300' '" + db + "' 'BEGIN IMMEDIATE; ROLLBACK;' >/dev/null 2>&1\n"
              "echo \"write=$?\" >> '" + record + "'\n"
              "echo \"results=$(sqlite3 '" + db + "' 'SELECT count(*) FROM task_result;')\" >> '" + record + "'\n",
              0755);
    storeTask(task("Notified", "ev", "", "true\n"));
    Json::Value jTask = storedTask("Notified");
    Json::Value jEvent = parseJson(R"({"event_fire_time":1,"trigger_event":"ev","run_time_env":{}})");
    Json::Value jConfig(Json::objectValue);
    Json::Value jResult(Json::objectValue);
    StdoutCapture capture;
    const int pid = runTask(jTask, jEvent, pApi, pApiResult, pDb, jConfig, jResult);
    const std::string log = capture.take();
    ASSERT_GT(pid, 0) << log;
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid);
    EXPECT_NE(log.find("no available volume > 5MB exist, cannot record output"), std::string::npos) << log;
    EXPECT_EQ(readFile(record), "write=0\nresults=1\n");
    unlink(jTask["strExitCode_tmp"].asString().c_str());
    evs::removeRunTempFiles(jTask);
}

// A share that runs full: a run whose output does not fit is still recorded,
// with a line saying its output may be cut; a launch that cannot even write
// its script says so and starts nothing, and the next run works once there
// is room again.
TEST_F(RunFiles, FullShare)
{
    const std::string share = root + "/shares/small";
    addShare("small", share);
    if (mount("tmpfs", share.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here";
    }
    evs::AtScopeExit unmount([&] { umount2(share.c_str(), MNT_DETACH); });
    openStore();
    Json::Value jSettings = parseJson(R"({"type":"evornscheduler","output_path":"small/tasks"})");
    ASSERT_EQ(configSet(jSettings), 0);

    storeTask(task("Big", "ev", "", "head -c 1000000 /dev/zero | tr '\\0' x\nexit 0\n"));
    Json::Value jBig = storedTask("Big");
    StdoutCapture capture;
    ASSERT_EQ(runTaskOne(jBig, pApi, pApiResult, pDb), 0);
    std::string log = capture.take();
    Json::Value jResults = results("Big");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_TRUE(jResults[0].isMember("stop_time"));
    EXPECT_TRUE(jResults[0]["exit_info"].isMember("exit_type")) << jResults[0].toStyledString();
    EXPECT_NE(log.find("no space left where the output is kept, the output may be cut, path=" + share + "/tasks/Big/"),
              std::string::npos)
        << log;

    // Nothing left for the next script.
    evstest::sh("dd if=/dev/zero of='" + share + "/filler' bs=4k 2>/dev/null");
    storeTask(task("Next", "ev", "", "echo next\n"));
    Json::Value jNext = storedTask("Next");
    StdoutCapture capture2;
    ASSERT_EQ(runTaskOne(jNext, pApi, pApiResult, pDb), 0);
    log = capture2.take();
    EXPECT_NE(log.find("cannot write the script, path=" + share + "/tasks/Next/"), std::string::npos) << log;
    EXPECT_NE(log.find("No space left on device"), std::string::npos) << log;
    EXPECT_EQ(results("Next").size(), 0u);
    EXPECT_EQ(evstest::sh("test -z \"$(find '" + share + "/tasks/Next' -type f)\""), 0);

    ASSERT_EQ(evstest::sh("rm -rf '" + share + "/filler' '" + share + "/tasks/Big'"), 0);
    StdoutCapture capture3;
    ASSERT_EQ(runTaskOne(jNext, pApi, pApiResult, pDb), 0);
    log = capture3.take();
    ASSERT_EQ(results("Next").size(), 1u) << log;
    EXPECT_EQ(results("Next")[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})"));
}

// A run whose script never ran (its owner cannot be looked up) is not
// recorded as a success: with no exit information the loop takes the
// child's own status.
TEST_F(RunFiles, RunThatNeverRanIsNotRecordedAsASuccess)
{
    openStore();
    Json::Value t = task("Ghost", "ev", "", "echo must-not-run\n");
    t["owner"] = 3999999;
    storeTask(t);
    Json::Value jTask = storedTask("Ghost");
    StdoutCapture capture;
    ASSERT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
    const std::string log = capture.take();
    ASSERT_EQ(results("Ghost").size(), 1u) << log;
    const Json::Value jExit = results("Ghost")[0]["exit_info"];
    EXPECT_NE(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})")) << log;
    EXPECT_EQ(log.find("must-not-run"), std::string::npos) << log;
}

// The removal walk for old run directories: what is inside goes, links as
// entries, never what they point at.
TEST_F(RunFiles, RemovingARunDirectoryFollowsNoLink)
{
    const std::string base = root + "/runs";
    const std::string victim = root + "/victim";
    ASSERT_EQ(evstest::sh("mkdir -p '" + base + "/R/1/sub' '" + victim + "' && echo keep > '" + victim +
                          "/file' && echo x > '" + base + "/R/1/output.log' && ln -s '" + victim + "' '" + base +
                          "/R/1/link' && ln -s '" + victim + "' '" + base + "/R/1/sub/link' && mkfifo '" + base +
                          "/R/1/fifo'"),
              0);
    evs::FileDescriptor dir(open((base + "/R").c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(dir.valid());
    EXPECT_EQ(evs::removeTreeAt(dir.get(), "1"), 0);
    EXPECT_FALSE(exists(base + "/R/1"));
    EXPECT_EQ(readFile(victim + "/file"), "keep\n");
    // A link in the run directory's own place goes as a link.
    ASSERT_EQ(symlink(victim.c_str(), (base + "/R/2").c_str()), 0);
    EXPECT_EQ(evs::removeTreeAt(dir.get(), "2"), 0);
    EXPECT_FALSE(exists(base + "/R/2"));
    EXPECT_EQ(readFile(victim + "/file"), "keep\n");
}

// A file its owner truncated or extended between its opening (the status the
// reader took then) and its reading: the line says how many bytes were left
// out of the file as it is read, and an answer with both ends stays within
// the cap.
TEST_F(RunFiles, CappedReadCountsWhatWasLeftOutOfTheFileAsRead)
{
    constexpr size_t kCap = 1000;
    constexpr size_t kPart = 468;  // each end kept of a file past the cap
    const struct {
        const char* szName;
        size_t cbOpened;
        size_t cbRead;
        bool blKeepEnd;
        long long llLeftOut;  // -1: no line, the whole file
    } cases[] = {
        {"HeadShrunkPastTheCap", 5000, 1010, false, 10},
        {"HeadShrunkToTheCap", 5000, 1000, false, -1},
        {"HeadShrunkBelowTheCap", 5000, 300, false, -1},
        {"HeadGrownPastTheCap", 500, 3000, false, 2000},
        {"EndsShrunkPastTheCap", 5000, 3000, true, 3000 - 2 * kPart},
        {"EndsShrunkToTheCap", 5000, 1000, true, -1},
        {"EndsShrunkBelowTheHead", 5000, 100, true, -1},
        {"EndsGrownPastTheCap", 500, 3000, true, 3000 - 2 * kPart},
    };
    // Bytes without a line end, each telling its place.
    const auto content = [](size_t cb) {
        std::string str(cb, ' ');
        for (size_t i = 0; i < cb; ++i) {
            str[i] = static_cast<char>('a' + i % 26);
        }
        return str;
    };
    const std::string file = root + "/output.log";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szName);
        writeFile(file, content(c.cbOpened));
        evs::FileDescriptor fd(open(file.c_str(), O_RDONLY));
        ASSERT_TRUE(fd.valid());
        struct stat st;
        ASSERT_EQ(fstat(fd.get(), &st), 0);
        {
            // The owner's change, through a descriptor of his own.
            evs::FileDescriptor owners(open(file.c_str(), O_WRONLY));
            const std::string strNow = content(c.cbRead);
            ASSERT_EQ(ftruncate(owners.get(), static_cast<off_t>(c.cbRead)), 0);
            ASSERT_EQ(pwrite(owners.get(), strNow.data(), strNow.size(), 0), static_cast<ssize_t>(strNow.size()));
        }
        std::string got;
        ASSERT_TRUE(evs::readCapped(fd.get(), st, kCap, c.blKeepEnd, got));
        const std::string now = content(c.cbRead);
        if (c.llLeftOut < 0) {
            EXPECT_EQ(got, now);
        } else if (!c.blKeepEnd) {
            EXPECT_EQ(got, now.substr(0, kCap) + "\n[output cut: " + std::to_string(c.llLeftOut) +
                               " more bytes left out]\n");
        } else {
            EXPECT_EQ(got, now.substr(0, kPart) + "\n[output cut: " + std::to_string(c.llLeftOut) +
                               " bytes left out]\n" + now.substr(now.size() - kPart));
            EXPECT_LE(got.size(), kCap);
        }
    }
}
