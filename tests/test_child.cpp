// One launch: the files of the run, the owner's identity, the captured
// output and the exit-code file, with real children and real scripts.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "frame/util.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;

namespace {

int modeOf(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class Child : public evstest::Sandbox {
protected:
    Json::Value shareSettings()
    {
        addShare("logs", root + "/shares/logs");
        return parseJson(R"({"type":"evornscheduler","output_path":"logs/tasks"})");
    }
    // Launches the task, waits for its child and answers the exit-code file
    // (null when there is none).
    Json::Value launchAndWait(Json::Value& jTask, Json::Value& jConfig, int64_t startTime = 1700000000)
    {
        Json::Value jResult(Json::objectValue);
        jResult["start_time"] = Json::Int64(startTime);
        pid = forkRunCmd(jTask, jConfig, jResult);
        if (pid <= 0) {
            return Json::Value();
        }
        int status = 0;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(jTask["strExitCode_tmp"].asString(), path("/tmp/evornscheduler_exit_code.") + std::to_string(pid));
        std::string exitFile = jTask["strExitCode_tmp"].asString();
        return exists(exitFile) ? parseJson(readFile(exitFile)) : Json::Value();
    }
    std::string runDir(const std::string& name, int64_t startTime = 1700000000) const
    {
        return root + "/shares/logs/tasks/" + name + "/" + std::to_string(startTime) + "/";
    }
    int pid = 0;
};

}  // namespace

TEST_F(Child, ShareOutputAsNobody)
{
    Json::Value jConfig = shareSettings();
    const std::string script = "id -u\necho err >&2\necho \"$HOME $USER $LOGNAME $SHELL\"\n";
    Json::Value jTask = task("Backup", "ev", "", script);
    jTask["owner"] = 65534;
    Json::Value jExit = launchAndWait(jTask, jConfig);
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));

    const std::string dir = runDir("Backup");
    EXPECT_EQ(readFile(dir + "script.log"), script);
    EXPECT_EQ(modeOf(dir + "script.log"), 0755);
    struct passwd* pw = getpwuid(65534);
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(readFile(dir + "output.log"), "65534\nerr\n" + std::string(pw->pw_dir) + " " + pw->pw_name + " " +
                                                pw->pw_name + " " + pw->pw_shell + "\n");
    // On the share nothing is temporary.
    EXPECT_FALSE(jTask.isMember("strScriptName_tmp"));
    EXPECT_FALSE(jTask.isMember("strOutputPath_tmp"));
}

TEST_F(Child, ScriptGetsNoInheritedDescriptorsAndNullInput)
{
    openStore();  // the database connection must not reach the script
    std::string marker = root + "/marker";
    int fd = open(marker.c_str(), O_CREAT | O_RDWR, 0600);  // inheritable on purpose
    ASSERT_GE(fd, 0);
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("Fds", "ev", "", "ls -l /proc/$$/fd/\nreadlink /proc/$$/fd/0\n");
    launchAndWait(jTask, jConfig);
    close(fd);
    std::string out = readFile(runDir("Fds") + "output.log");
    EXPECT_EQ(out.find("marker"), std::string::npos) << out;
    EXPECT_EQ(out.find("evornscheduler.db"), std::string::npos) << out;
    EXPECT_NE(out.find("\n/dev/null\n"), std::string::npos) << out;
}

TEST_F(Child, ExitCodesAndSignalsInTheExitCodeFile)
{
    Json::Value jConfig = shareSettings();
    const std::pair<const char*, const char*> cases[] = {
        {"true\n", R"({"exit_type":"normal","exit_code":0})"},
        // The first classification stays: exit 3 is a normal end with code 3.
        {"exit 3\n", R"({"exit_type":"normal","exit_code":3})"},
        {"kill -TERM $PPID\n", R"({"exit_type":"by_signal","exit_code":15})"},
    };
    int64_t startTime = 1700000000;
    for (const auto& c : cases) {
        Json::Value jTask = task("Exit", "ev", "", c.first);
        EXPECT_EQ(launchAndWait(jTask, jConfig, ++startTime), parseJson(c.second)) << c.first;
    }
}

TEST_F(Child, FallbackWithAVolume)
{
    addVolume(root + "/vol");
    Json::Value jConfig(Json::objectValue);
    Json::Value jTask = task("Fallback", "ev", "", "echo out\necho err >&2\n");
    EXPECT_EQ(launchAndWait(jTask, jConfig), parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(jTask["strOutputPath_tmp"].asString(),
              root + "/vol/@tmp/evornscheduler.output." + std::to_string(pid));
    EXPECT_EQ(jTask["strScriptName_tmp"].asString().rfind(path("/tmp/evornscheduler.script."), 0), 0u);
    EXPECT_EQ(readFile(jTask["strOutputPath_tmp"].asString()), "out\nerr\n");
    EXPECT_EQ(readFile(jTask["strScriptName_tmp"].asString()), "echo out\necho err >&2\n");
}

TEST_F(Child, FallbackWithoutAVolumeWritesToInheritedOutput)
{
    Json::Value jConfig(Json::objectValue);
    Json::Value jTask = task("NoVolume", "ev", "", "echo straight-through\n");
    StdoutCapture capture;
    Json::Value jExit = launchAndWait(jTask, jConfig);
    std::string log = capture.take();
    EXPECT_EQ(jExit, parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_NE(log.find("no available volume > 5MB exist, cannot record output"), std::string::npos) << log;
    EXPECT_NE(log.find("straight-through\n"), std::string::npos) << log;
    EXPECT_FALSE(jTask.isMember("strOutputPath_tmp"));
    EXPECT_TRUE(jTask.isMember("strScriptName_tmp"));
    ASSERT_EQ(systemLog().size(), 1u);
    EXPECT_NE(systemLog()[0].find("schedule:notify_user_share_volume_error"), std::string::npos);
}

TEST_F(Child, NameWithAQuoteAndABlank)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("it's a task", "ev", "", "echo \"ran as one word\"\n");
    EXPECT_EQ(launchAndWait(jTask, jConfig), parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(readFile(runDir("it's a task") + "output.log"), "ran as one word\n");
}

TEST_F(Child, LinkAtTheScriptPathIsReplacedNotFollowed)
{
    Json::Value jConfig = shareSettings();
    std::string victim = root + "/victim";
    evstest::writeFile(victim, "precious");
    std::string dir = runDir("Linked");
    ASSERT_EQ(evstest::sh("mkdir -p '" + dir + "' && ln -s '" + victim + "' '" + dir + "script.log' && ln -s '" +
                          victim + "' '" + dir + "output.log'"),
              0);
    Json::Value jTask = task("Linked", "ev", "", "echo new\n");
    launchAndWait(jTask, jConfig);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(dir + "script.log"), "echo new\n");
    EXPECT_EQ(readFile(dir + "output.log"), "new\n");
}

TEST_F(Child, LaunchRefusals)
{
    Json::Value jConfig(Json::objectValue);
    Json::Value jResult = parseJson(R"({"start_time":1})");
    Json::Value jPython = task("Py", "ev", "", "print(1)");
    jPython["operation_type"] = "python";
    Json::Value jNoOwner = task("NoOwner");
    jNoOwner.removeMember("owner");
    Json::Value jNullConfig;
    Json::Value jTask = task("T");
    StdoutCapture capture;
    EXPECT_EQ(forkRunCmd(jPython, jConfig, jResult), -1);
    EXPECT_EQ(forkRunCmd(jNoOwner, jConfig, jResult), -1);
    EXPECT_EQ(forkRunCmd(jTask, jNullConfig, jResult), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [strOpType != std::string(\"script\")]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [!jTask.isMember(\"owner\")]"), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [jConfig.type() != Json::objectValue]"), std::string::npos) << log;
    int status;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // no child was made
    EXPECT_FALSE(jPython.isMember("strExitCode_tmp"));
}

TEST_F(Child, UnknownOwnerRunsNothing)
{
    Json::Value jConfig = shareSettings();
    Json::Value jTask = task("Ghost", "ev", "", "echo must-not-run\n");
    jTask["owner"] = 3999999;
    StdoutCapture capture;
    Json::Value jExit = launchAndWait(jTask, jConfig);
    std::string log = capture.take();
    EXPECT_TRUE(jExit.isNull());  // no exit-code file
    EXPECT_FALSE(exists(runDir("Ghost") + "output.log"));
    EXPECT_NE(log.find("VORNUserGetByUID failed, uid=3999999"), std::string::npos) << log;
    EXPECT_NE(log.find("ChangeUserCtx failed, current uid=0, target euid=3999999"), std::string::npos) << log;
    EXPECT_NE(log.find(" Failed [0 > ChangeUserCtx(euid)]\n"), std::string::npos) << log;
    EXPECT_EQ(systemLog().size(), 1u);
}
