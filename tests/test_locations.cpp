// Output and script locations of a run: the run directory on the share, the
// fallback location, share paths and the administrator notification.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "engine/run_files.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::modeOf;
using evstest::parseJson;
using evstest::StdoutCapture;

namespace {

// Drives the functions that turn a scheduler configuration, a task name and a start time into
// places on disk, and compares their answers with what then stands there. The fixture registers
// one share, "logs", in the sandbox, and settings() builds the configuration that points below it.
// getOutputPath answers 0 for a run directory on the share, 1 for the fallback script location and
// -1 for a refusal; locateRunDirectory adds 2 for a well-formed name that is absent. Refusals are
// checked from three sides: the return value, the captured log text, and output strings or
// directories that must stay as they were.
class Locations : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        // The base set-up goes first because the share's path is built from the base's root.
        Sandbox::SetUp();
        share = root + "/shares/logs";
        addShare("logs", share);
    }
    // Leaves enable_output out on purpose: with an output path set, a missing switch counts as on,
    // which the tests expecting 0 from getOutputPath rely on.
    Json::Value settings(const std::string& outputPath) const
    {
        Json::Value j(Json::objectValue);
        j["type"] = "evornscheduler";
        j["output_path"] = outputPath;
        return j;
    }
    // Absolute directory behind the share name "logs", without a closing slash, so tests append
    // "/..." to it.
    std::string share;
};

}  // namespace

TEST_F(Locations, RunDirectoryOnTheShare)
{
    struct Case {
        const char* szOutputPath;
        const char* szDirBelowShare;
    };
    // The first component of the output path names the share and the rest is kept below it:
    // "logs/tasks/daily" with task Backup gives tasks/daily/Backup/1700000000/ inside the share,
    // while plain "logs" puts Backup directly at its top.
    const Case cases[] = {{"logs", "/Backup/1700000000/"}, {"logs/tasks/daily", "/tasks/daily/Backup/1700000000/"}};
    for (const Case& c : cases) {
        Json::Value jConfig = settings(c.szOutputPath);
        std::string strOut, strScript;
        ASSERT_EQ(getOutputPath(jConfig, "Backup", 1700000000, &strOut, &strScript), 0) << c.szOutputPath;
        // Keeps the closing slash for the file names; the loop below cuts it off and then climbs.
        // For the second case it visits 1700000000, Backup, daily and tasks, and stops at the
        // share, whose own mode is not checked.
        std::string dir = share + c.szDirBelowShare;
        EXPECT_EQ(strOut, dir + "output.log");
        EXPECT_EQ(strScript, dir + "script.log");
        // Root's and writable by nobody else, every directory made on the
        // way down from the share included; the launch hands the run
        // directory to the task's owner.
        for (std::string strDir = dir.substr(0, dir.size() - 1); strDir != share;
             strDir = strDir.substr(0, strDir.rfind('/'))) {
            // lstat does not follow links, so a symbolic link to a directory would fail the
            // S_ISDIR check.
            struct stat st;
            ASSERT_EQ(lstat(strDir.c_str(), &st), 0) << strDir;
            EXPECT_TRUE(S_ISDIR(st.st_mode)) << strDir;
            EXPECT_EQ(st.st_uid, 0u) << strDir;
            EXPECT_EQ(modeOf(strDir), 0755) << strDir;
        }
    }
}

TEST_F(Locations, RunDirectoryThatCannotBeMadeFails)
{
    Json::Value jConfig = settings("logs");
    // A regular file already holds the task's name, so the start-time directory below it cannot be
    // created, even by root.
    evstest::writeFile(share + "/Blocked", "a file where the task's directory would go");
    std::string strOut;
    StdoutCapture capture;
    EXPECT_EQ(getOutputPath(jConfig, "Blocked", 1, &strOut, nullptr), -1);
    std::string log = capture.take();
    // The log quotes the failed condition as source text, so rewording that check in the engine
    // changes this expected string too.
    EXPECT_NE(log.find("Failed [0 > VORNFSMkdirP(strOutBase.c_str(), NULL, TRUE, UID_ERR, GID_ERR, 0777)]"),
              std::string::npos)
        << log;
}

TEST_F(Locations, StartTimeIsNeverPaddedAndScriptAloneStillMakesTheDirectory)
{
    Json::Value jConfig = settings("logs");
    std::string strScript;
    // Either output pointer may be null. Start time 7 becomes the plain directory name "7", and
    // asking for the script alone still creates it.
    ASSERT_EQ(getOutputPath(jConfig, "T", 7, nullptr, &strScript), 0);
    EXPECT_EQ(strScript, share + "/T/7/script.log");
    EXPECT_TRUE(exists(share + "/T/7"));
}

TEST_F(Locations, FallbackWhenOutputIsOffOrUnset)
{
    // Three ways into the fallback: output switched off although a path is set, output on without
    // a path, and an empty configuration.
    Json::Value jOff = settings("logs");
    jOff["enable_output"] = false;
    Json::Value jUnset = parseJson(R"({"type":"evornscheduler","enable_output":true})");
    Json::Value jEmpty(Json::objectValue);
    for (Json::Value* pConfig : {&jOff, &jUnset, &jEmpty}) {
        // A preset value shows that the fallback leaves the output path unwritten; only the script
        // path is filled in.
        std::string strOut = "untouched";
        std::string strScript;
        ASSERT_EQ(getOutputPath(*pConfig, "Backup", 1700000000, &strOut, &strScript), 1);
        EXPECT_EQ(strOut, "untouched");
        // rfind with position 0 matches only at the very start, so this is a prefix test. The name
        // carries the process id and a dot, and what follows is left open.
        EXPECT_EQ(strScript.rfind(path("/tmp/evornscheduler.script.") + std::to_string(getpid()) + ".", 0), 0u)
            << strScript;
    }
    // The switched-off configuration still names the share, so this shows that no task directory
    // was made there.
    EXPECT_FALSE(exists(share + "/Backup"));
}

TEST_F(Locations, FallbackScriptNamesAreUniquePerLaunch)
{
    Json::Value jConfig(Json::objectValue);
    std::string strFirst, strSecond;
    // Same task, same start time and same process: the process id in the name cannot tell the two
    // apart, so the part after it has to.
    ASSERT_EQ(getOutputPath(jConfig, "A", 1, nullptr, &strFirst), 1);
    ASSERT_EQ(getOutputPath(jConfig, "A", 1, nullptr, &strSecond), 1);
    EXPECT_NE(strFirst, strSecond);
}

TEST_F(Locations, TaskNamesThatCannotNameADirectoryAreRefused)
{
    Json::Value jConfig = settings("logs");
    // Each name is "." or ".." or contains a slash, so as a path component it would not give one
    // new directory directly below the output path.
    for (const char* szName : {"..", ".", "a/b", "/abs", "../escape"}) {
        std::string strOut = "untouched", strScript = "untouched";
        StdoutCapture capture;
        EXPECT_EQ(getOutputPath(jConfig, szName, 1700000000, &strOut, &strScript), -1) << szName;
        EXPECT_EQ(strOut, "untouched");
        EXPECT_EQ(strScript, "untouched");
    }
    std::string strOut;
    EXPECT_EQ(getOutputPath(jConfig, "", 1, &strOut, nullptr), -1);
    // Nothing was created: the share holds no entry.
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + share + "')\""), 0);
    // Where "../escape" would have landed, one level above the share's directory.
    EXPECT_FALSE(exists(root + "/shares/escape"));
}

TEST_F(Locations, BadSettingsAndUnknownShareFail)
{
    // One wrong type for the path, one share that is not registered, and one configuration that is
    // a JSON string instead of an object.
    Json::Value jNumber = parseJson(R"({"output_path":5})");
    Json::Value jUnknown = settings("nosuchshare/x");
    Json::Value jNotObject("logs");
    std::string strOut;
    // One capture spans all three calls, so the searches below look through their joined output.
    // The unknown share leaves two lines, one from the share lookup and one from the caller's
    // check.
    StdoutCapture capture;
    EXPECT_EQ(getOutputPath(jNumber, "T", 1, &strOut, nullptr), -1);
    EXPECT_EQ(getOutputPath(jUnknown, "T", 1, &strOut, nullptr), -1);
    EXPECT_EQ(getOutputPath(jNotObject, "T", 1, &strOut, nullptr), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jConfig[\"output_path\"].isString()]"), std::string::npos) << log;
    EXPECT_NE(log.find("VORNSharePathGet failed, share=nosuchshare"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [0 > sharePath2VolumePath(strSharePathBase, strOutBase)]"), std::string::npos)
        << log;
}

TEST_F(Locations, SharePathConversion)
{
    std::string strShare = "logs/a/b";
    std::string strOut;
    ASSERT_EQ(sharePath2VolumePath(strShare, strOut), 0);
    EXPECT_EQ(strOut, share + "/a/b");
    // A bare share name gives the share's directory itself, with no slash added.
    strShare = "logs";
    ASSERT_EQ(sharePath2VolumePath(strShare, strOut), 0);
    EXPECT_EQ(strOut, share);
    strShare = "";
    EXPECT_EQ(sharePath2VolumePath(strShare, strOut), -1);
    // An unknown share is not a volume failure: nobody is notified.
    strShare = "unknown";
    EXPECT_EQ(sharePath2VolumePath(strShare, strOut), -1);
    for (const std::string& line : systemLog()) {
        EXPECT_EQ(line.find("notify"), std::string::npos) << line;
    }
}

TEST_F(Locations, UnusableShareVolumeNotifiesAdministrators)
{
    // The stream is a temporary, closed at the end of this statement, so the new entry is on disk
    // before the conversion below looks the share up. The share is known, but its directory does
    // not exist.
    std::ofstream(path("/usr/vorn/etc/shares.conf"), std::ios::app) << "gone=" << root << "/no/such/dir\n";
    std::string strShare = "gone/x";
    std::string strOut = "untouched";
    EXPECT_EQ(sharePath2VolumePath(strShare, strOut), -1);
    EXPECT_EQ(strOut, "untouched");
    std::vector<std::string> lines = systemLog();
    // Exactly one notification is wanted; the assertion also guards the access to lines[0].
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("notify\t@administrators schedule:task_scheduler schedule:notify_user_share_volume_error"),
              std::string::npos)
        << lines[0];
}

TEST_F(Locations, ErrorNotifyAnswersByTheNotifier)
{
    EXPECT_EQ(errorNotify(), 0);
    EXPECT_EQ(systemLog().size(), 1u);
    // Replaces the sandbox's notifier with one that exits with 1, which errorNotify has to turn
    // into -1.
    evstest::writeFile(path("/usr/vorn/bin/vornzelnotify"), "#!/bin/sh\nexit 1\n", 0755);
    StdoutCapture capture;
    EXPECT_EQ(errorNotify(), -1);
    EXPECT_NE(capture.take().find("Failed [0 != VLIBCExec(SZCMD_DAR_VORNZELNOTIFY, \"@administrators\", "
                                  "\"schedule:task_scheduler\", \"schedule:notify_user_share_volume_error\", NULL)]"),
              std::string::npos);
}

// --- a share its users can write ---------------------------------------------

namespace {

// Runs a shell command as nobody, as a user of the share would.
int asNobody(const std::string& command)
{
    // The command is placed between double quotes, so callers quote paths with single quotes; a
    // double quote inside would end the argument early. Switching users with runuser needs the
    // tests to run as root.
    return evstest::sh("runuser -u nobody -- /bin/sh -c \"" + command + "\"");
}

}  // namespace

TEST_F(Locations, DirectoriesOthersMadeOrCanChangeOnTheShareAreRefused)
{
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);  // as user shares are
    const std::string victim = root + "/root-only";
    // The directory the planted links point to. It has to stay empty, since anything appearing in
    // it means a link was followed.
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    struct Case {
        std::string strSetUp;     // run before the launch, as root
        std::string strRefused;   // the path named by the error line
        const char* szWhy;        // and what it says about it
    };
    const std::string t = share + "/tasks";
    // The walk goes down from the share and names the first directory it refuses. In the first
    // case R and the link below it are the user's too, yet the error names tasks, the topmost one.
    // The last case passes tasks and R, both root's, and stops only at the start time.
    const Case cases[] = {
        // Made by a user, with links named after coming start times.
        {"runuser -u nobody -- mkdir -p '" + t + "/R' && runuser -u nobody -- ln -s '" + victim + "' '" + t +
             "/R/1700000000'",
         t, "owned by uid 65534 with mode 0755; it must be owned by uid 0 and not writable by group or others"},
        // Root's but open to everyone.
        {"mkdir -p '" + t + "/R' && chmod 0777 '" + t + "/R'", t + "/R", "owned by uid 0 with mode 0777"},
        {"ln -s '" + victim + "' '" + t + "'", t, "a symbolic link stands there; remove it"},
        {"mkdir -p '" + t + "/R' && ln -s '" + victim + "' '" + t + "/R/1700000000'", t + "/R/1700000000",
         "a symbolic link stands there"},
    };
    Json::Value jConfig = settings("logs/tasks");
    for (const Case& c : cases) {
        // Each case starts without the tasks directory. If the case before left a link there, rm
        // removes the link and not its target.
        ASSERT_EQ(evstest::sh("rm -rf '" + t + "' && " + c.strSetUp), 0) << c.strSetUp;
        std::string strOut, strScript;
        StdoutCapture capture;
        EXPECT_EQ(getOutputPath(jConfig, "R", 1700000000, &strOut, &strScript), -1) << c.strSetUp;
        const std::string log = capture.take();
        EXPECT_NE(log.find("unsafe directory refused, path=" + c.strRefused + ": " + c.szWhy), std::string::npos)
            << log;
        EXPECT_NE(log.find("Failed [0 > VORNFSMkdirP("), std::string::npos) << log;
        EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + victim + "')\""), 0) << c.strSetUp;
    }
}

// Runs of one task in one second: the launch makes each run directory new,
// START for the first and START.N for the later ones, and leaves those of the
// runs before alone, whoever they were given to.
TEST_F(Locations, ARunDirectoryTakenMovesTheNextRunOn)
{
    struct Case {
        const char* szTaken;  // made before the launch, as root (then chowned)
        const char* szMade;   // the run directory the launch makes
    };
    // The lowest free suffix is taken, not the one after the highest: with 1700000000 and
    // 1700000000.2 present, the launch makes 1700000000.1.
    const Case cases[] = {
        {"", "1700000000"},
        {"1700000000", "1700000000.1"},
        {"1700000000 1700000000.1", "1700000000.2"},
        {"1700000000 1700000000.2", "1700000000.1"},
    };
    const std::string t = share + "/tasks/R";
    Json::Value jConfig = settings("logs/tasks");
    for (const Case& c : cases) {
        // szTaken is split at its spaces by the shell; the empty string gives a loop without
        // rounds. The chown stands for a directory already handed to a task's owner.
        ASSERT_EQ(evstest::sh("rm -rf '" + t + "' && mkdir -p '" + t + "' && cd '" + t + "' && for d in " +
                              c.szTaken + "; do mkdir $d && echo earlier >$d/output.log && chown -R 65534 $d; done"),
                  0);
        evs::RunPlace place;
        // With true the directory is created; the reader tests below pass false, which only looks
        // for an existing one.
        ASSERT_EQ(evs::locateRunDirectory(jConfig, "R", "1700000000", true, -1, place), 0) << c.szTaken;
        EXPECT_EQ(place.strName, c.szMade);
        EXPECT_EQ(place.strDir, t + "/" + c.szMade + "/");
        EXPECT_EQ(modeOf(place.strDir), 0755);
        // The earlier directories must keep both owner and content; the first mismatch ends the
        // shell with 1.
        EXPECT_EQ(evstest::sh("cd '" + t + "' && for d in " + std::string(c.szTaken) +
                              "; do test \"$(stat -c %u $d)\" = 65534 && grep -qx earlier $d/output.log || exit 1; "
                              "done"),
                  0)
            << c.szTaken;
    }
}

// A reader walks only to names the launch gives: a run_dir out of a record
// that names anything else is refused.
TEST_F(Locations, ReadersTakeOnlyARunDirectorysName)
{
    // Both directories exist, so a name such as "../other" is refused for its form and not because
    // nothing is there.
    ASSERT_EQ(evstest::sh("mkdir -p '" + share + "/tasks/R/1700000000.3' '" + share + "/tasks/other'"), 0);
    Json::Value jConfig = settings("logs/tasks");
    // A valid name is a start time, optionally with one dot and a number. The list has a suffix
    // missing, a start time missing, one suffix too many, letters, path steps and the empty
    // string.
    for (const char* szName : {"..", "../other", ".", "1700000000/..", "x", "1700000000.", ".3", "1.2.3", ""}) {
        evs::RunPlace place;
        StdoutCapture capture;
        EXPECT_EQ(evs::locateRunDirectory(jConfig, "R", szName, false, -1, place), -1) << szName;
        EXPECT_NE(capture.take().find("not a run directory's name"), std::string::npos) << szName;
    }
    evs::RunPlace place;
    EXPECT_EQ(evs::locateRunDirectory(jConfig, "R", "1700000000.3", false, -1, place), 0);
    // A well-formed name without a directory gives 2, so a reader can tell a run directory that is
    // gone from a refused name.
    EXPECT_EQ(evs::locateRunDirectory(jConfig, "R", "1700000001", false, -1, place), 2);
}

TEST_F(Locations, LaunchOnAPlantedShareWritesNothingAndStartsNothing)
{
    ASSERT_EQ(chmod(share.c_str(), 0777), 0);
    const std::string victim = root + "/root-only";
    ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
    // Links are laid for the start time and for the second after it, so a launch that slipped by
    // one second would meet one as well.
    ASSERT_EQ(asNobody("mkdir -p '" + share + "/tasks/R' && ln -s '" + victim + "' '" + share +
                       "/tasks/R/1700000000' && ln -s '" + victim + "' '" + share + "/tasks/R/1700000001'"),
              0);
    Json::Value jConfig = settings("logs/tasks");
    Json::Value jTask = task("R", "ev", "", "echo must-not-run\n");
    Json::Value jResult = parseJson(R"({"start_time":1700000000})");
    StdoutCapture capture;
    EXPECT_EQ(forkRunCmd(jTask, jConfig, jResult), -1);
    capture.take();
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + victim + "')\""), 0);
    // With WNOHANG, -1 means this process has no children at all; a child still running would give
    // 0.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child was made

    // The same share once the user's directory is gone: the launch makes its
    // own, and a user of the share can no longer put anything below it.
    ASSERT_EQ(evstest::sh("rm -rf '" + share + "/tasks'"), 0);
    std::string strScript;
    ASSERT_EQ(getOutputPath(jConfig, "R", 1700000000, nullptr, &strScript), 0);
    // The share itself is still open to everyone, but tasks and R now belong to root with mode
    // 0755, so the link cannot be created.
    EXPECT_NE(asNobody("ln -s '" + victim + "' '" + share + "/tasks/R/1700000002'"), 0);
}

TEST_F(Locations, OutputPathThatLeavesTheShareIsRefused)
{
    // The target exists, so the paths below cannot fail merely because the directory is missing.
    ASSERT_EQ(mkdir((root + "/shares/outside").c_str(), 0755), 0);
    for (const char* szPath : {"logs/..", "logs/../outside", "logs/a/../../outside", "logs/./../outside"}) {
        Json::Value jConfig = settings(szPath);
        std::string strOut;
        StdoutCapture capture;
        EXPECT_EQ(getOutputPath(jConfig, "T", 1, &strOut, nullptr), -1) << szPath;
        EXPECT_NE(capture.take().find(std::string("output path leaves the share, output_path=") + szPath),
                  std::string::npos);
    }
    // Also shows that no part of a refused path was created, such as the "a" in
    // "logs/a/../../outside".
    EXPECT_EQ(evstest::sh("test -z \"$(ls -A '" + root + "/shares/outside')\" && test -z \"$(ls -A '" + share +
                          "')\""),
              0);
    // Names that stay inside are fine.
    Json::Value jConfig = settings("logs/./a//b");
    std::string strOut;
    ASSERT_EQ(getOutputPath(jConfig, "T", 1, &strOut, nullptr), 0);
    EXPECT_TRUE(exists(share + "/a/b/T/1"));
}
