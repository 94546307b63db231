// The library as a local attacker meets it: root runs the engine beside a
// share every user can write, a second local user owns tasks too, and the
// attacker (nobody) plants links, directories and files on the share and at
// the names the library uses in tmp/, or runs a task of its own to reach
// root's terminal, descriptors and environment. Root must never read, write,
// remove or run anything for the attacker.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "support/sandbox.h"
#include "vorn/vornsys.h"

using evstest::exists;
using evstest::parseJson;
using evstest::readFile;
using evstest::sh;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

constexpr uid_t kAttacker = 65534;  // nobody
const char* const kVictimName = "evsvictim";

// The second local user whose tasks the attacker goes after; made once per
// machine (several test processes may ask at once).
uid_t victimUid()
{
    if (struct passwd* pw = getpwnam(kVictimName)) {
        return pw->pw_uid;
    }
    sh(std::string("flock /tmp/evs-useradd.lock sh -c 'id ") + kVictimName + " >/dev/null 2>&1 || useradd --system "
       "--no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin " + kVictimName + "'");
    struct passwd* pw = getpwnam(kVictimName);
    return pw != nullptr ? pw->pw_uid : static_cast<uid_t>(-1);
}

// Runs fn in a child process as the given user (the attacker's own moves).
int asUser(uid_t uid, const std::function<int()>& fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(uid == 0 ? 0 : 65534) != 0 || setuid(uid) != 0) {
            _exit(100);
        }
        _exit(fn());
    }
    int iStatus = 0;
    waitpid(pid, &iStatus, 0);
    return WIFEXITED(iStatus) ? WEXITSTATUS(iStatus) : 128;
}

// Everything below a directory: path, type, owner, size and content of
// regular files, link targets.
std::string tree(const std::string& strDir)
{
    std::string strOut;
    FILE* fp = popen(("cd '" + strDir + "' 2>/dev/null && find . -printf '%p %y %U %s %l\\n' | sort && "
                      "find . -type f -exec md5sum {} + | sort")
                         .c_str(),
                     "r");
    if (fp == nullptr) {
        return "?";
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) {
        strOut.append(buf, n);
    }
    pclose(fp);
    return strOut;
}

uid_t ownerOf(const std::string& strPath)
{
    struct stat st;
    return lstat(strPath.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// A run of process ids ahead of those handed out so far: the attacker plants
// names for them, then next() makes them the ones handed out next, so that
// the coming runs meet the planted names.
struct ComingPids {
    explicit ComingPids(int n) : iFirst(static_cast<int>(evstest::pidsAhead(n)) + 1), iLast(iFirst + n - 1) {}
    evstest::NextPids next() const { return evstest::NextPids(iFirst - 1); }
    bool holds(long lPid) const { return lPid >= iFirst && lPid <= iLast; }
    int iFirst;
    int iLast;
};

// How a host that runs the engine was started: its own moves in its process
// before it opens its store (false when one failed), and its answer after a
// run the library accepted (0: nothing to tell).
struct HostSetup {
    std::function<bool()> prepare;
    std::function<int()> answer = [] { return 0; };
};

// A host's exit codes besides the answer: its set-up or the run failed, or
// it found typed input waiting on its terminal.
constexpr int kSetUpFailed = 10;
constexpr int kRunFailed = 11;
constexpr int kTyped = 20;

// The hosts the probe runs under.

// Root's login: a session of its own with the terminal as the controlling
// one and as every standard stream; whatever a script typed then waits in
// the terminal's input.
HostSetup rootsTerminal(const std::string& strSlave, int iMaster)
{
    HostSetup host;
    host.prepare = [strSlave, iMaster] {
        setsid();
        const int iSlave = open(strSlave.c_str(), O_RDWR);
        if (iSlave < 0 || ioctl(iSlave, TIOCSCTTY, 0) != 0) {
            return false;
        }
        struct termios tio;
        tcgetattr(iSlave, &tio);
        cfmakeraw(&tio);
        tcsetattr(iSlave, TCSANOW, &tio);
        dup2(iSlave, 0);
        dup2(iSlave, 1);
        dup2(iSlave, 2);
        close(iSlave);
        close(iMaster);
        return true;
    };
    host.answer = [] {
        int iPending = 0;
        ioctl(0, FIONREAD, &iPending);
        return iPending > 0 ? kTyped : 0;
    };
    return host;
}

// A host whose answer goes to a pipe (as in "evornscheduler run event E | head"):
// the pipe's write end as its standard output and error.
HostSetup pipedStreams(const int pipeFds[2])
{
    const int fdRead = pipeFds[0];
    const int fdWrite = pipeFds[1];
    HostSetup host;
    host.prepare = [fdRead, fdWrite] {
        close(fdRead);
        dup2(fdWrite, 1);
        dup2(fdWrite, 2);
        close(fdWrite);
        return true;
    };
    return host;
}

// Root's own environment: a secret variable, a PATH of root's and a working
// directory only root may enter.
HostSetup rootsEnvironment(const std::string& strRootBin, const std::string& strPrivate)
{
    HostSetup host;
    host.prepare = [strRootBin, strPrivate] {
        setenv("EVS_ROOT_SECRET", "hunter2", 1);
        setenv("PATH", (strRootBin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
        return chdir(strPrivate.c_str()) == 0;
    };
    return host;
}

// Reads what fd holds, waiting up to iTimeoutMs for it: bytes read, 0 when
// nothing came, -1 once it is closed.
ssize_t readReady(int fd, int iTimeoutMs, std::string& strOut)
{
    struct pollfd ready = {fd, POLLIN, 0};
    if (poll(&ready, 1, iTimeoutMs) <= 0) {
        return 0;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        strOut.append(buf, static_cast<size_t>(n));
    }
    return n > 0 ? n : -1;
}

// What fd gives until the process ends, and what it still holds then; the
// process's wait status in iStatus. With fd -1 only the wait.
std::string readUntilExit(pid_t pid, int fd, int& iStatus)
{
    std::string strOut;
    for (bool blOpen = fd >= 0; blOpen; blOpen = readReady(fd, 100, strOut) >= 0) {
        if (waitpid(pid, &iStatus, WNOHANG) == pid) {
            while (readReady(fd, 0, strOut) > 0) {
            }
            return strOut;
        }
    }
    waitpid(pid, &iStatus, 0);
    return strOut;
}

class Attack : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        share = root + "/share";
        addShare("pub", share);
        // A share: every user can write it.
        ASSERT_EQ(chmod(share.c_str(), 01777), 0);
        // Root's own files the attacker must never reach through root.
        secret = root + "/secret";
        ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
        writeFile(secret + "/script.log", "ROOT SECRET\n", 0600);
        writeFile(secret + "/output.log", "ROOT SECRET\n", 0600);
        report = root + "/report";
        ASSERT_EQ(mkdir(report.c_str(), 0777), 0);
        ASSERT_EQ(chmod(report.c_str(), 0777), 0);
        openStore();
    }
    void settings(const std::string& strOutputPath)
    {
        Json::Value j(Json::objectValue);
        j["type"] = "evornscheduler";
        if (!strOutputPath.empty()) {
            j["output_path"] = strOutputPath;
        }
        ASSERT_EQ(configSet(j), 0);
    }
    Json::Value ownedTask(const std::string& strName, uid_t uOwner, const std::string& strScript)
    {
        Json::Value t = task(strName, "ev", "", strScript);
        t["owner"] = uOwner;
        return t;
    }
    // One on-demand run of the stored task, in this process; its log lines.
    std::string runNow(const std::string& strName)
    {
        Json::Value jTask = storedTask(strName);
        StdoutCapture capture;
        EXPECT_EQ(runTaskOne(jTask, pApi, pApiResult, pDb), 0);
        return capture.take();
    }
    // RootTask (root's) and UserTask (the victim's), each appending its name
    // to a marks file everyone can write; answers the marks file.
    std::string storeMarkingTasks(uid_t uVictim)
    {
        const std::string strMarks = report + "/marks";
        writeFile(strMarks, "", 0666);
        for (const auto& owner :
             {std::make_pair("RootTask", static_cast<uid_t>(0)), std::make_pair("UserTask", uVictim)}) {
            storeTask(
                ownedTask(owner.first, owner.second, std::string("echo ") + owner.first + " >> '" + strMarks + "'\n"));
        }
        return strMarks;
    }
    // Runs RootTask, then UserTask: each run is recorded once, its script
    // ran (the marks say so), and the record says so: a run whose script
    // never ran is no success. Each run's process id is one the attacker
    // planted names for.
    void runMarkingTasks(const std::string& strMarks, const ComingPids& pids)
    {
        std::string strRan;
        for (const char* szName : {"RootTask", "UserTask"}) {
            SCOPED_TRACE(szName);
            const std::string strLog = runNow(szName);
            Json::Value jResults = results(szName);
            ASSERT_EQ(jResults.size(), 1u) << strLog;
            strRan += std::string(szName) + "\n";
            EXPECT_EQ(readFile(strMarks), strRan) << strLog;
            EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << strLog;
            EXPECT_TRUE(pids.holds(jResults[0]["pid"].asInt64()))
                << "the run's process id " << jResults[0]["pid"] << " missed the planted names from " << pids.iFirst;
        }
    }
    // How a host ended, and what it wrote to the descriptor read meanwhile.
    struct HostEnd {
        int iStatus = 0;
        std::string strOutput;
    };
    // Runs the stored task once, in a host process of its own set up as
    // given, with its own store (this one is closed meanwhile). What the host
    // writes to fdOutput (-1: nothing read) is read while it runs, so that
    // no writer there blocks.
    HostEnd runInHost(const std::string& strName, const HostSetup& host, int fdOutput = -1)
    {
        Json::Value jTask = storedTask(strName);
        closeStore();
        fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            if (!host.prepare()) {
                _exit(kSetUpFailed);
            }
            openStore();
            const int iRc = runTaskOne(jTask, pApi, pApiResult, pDb);
            closeStore();
            _exit(iRc == 0 ? host.answer() : kRunFailed);
        }
        HostEnd end;
        end.strOutput = readUntilExit(pid, fdOutput, end.iStatus);
        openStore();
        return end;
    }
    std::string share;
    std::string secret;
    std::string report;
};

// The script's view of its descriptors, terminal and environment, written to
// the report file.
std::string probeScript(const std::string& strReport)
{
    return "exec 9>'" + strReport + "'\n"
           "if tty >/dev/null 2>&1; then echo 'tty: yes' >&9; fi\n"
           "if (exec 3</dev/tty) 2>/dev/null; then echo 'devtty: opens' >&9; fi\n"
           // TIOCSTI on the terminal and on every standard descriptor.
           "perl -e 'for my $p (\"/dev/tty\") { open(my $h, \"+<\", $p) or next; "
           "my $c = \"J\"; ioctl($h, 0x5412, $c) and print \"sti: $p\\n\" }' >&9 2>/dev/null\n"
           "for fd in 0 1 2; do perl -e 'open(my $h, \"+<&=\", $ARGV[0]) or exit; "
           "my $c = \"K\"; ioctl($h, 0x5412, $c) and print \"sti: fd $ARGV[0]\\n\"' $fd >&9 2>/dev/null; done\n"
           // Listed by another process, in a subshell that takes the
           // redirection itself, so that the listing opens nothing in the
           // listed shell: a pipeline's ends, or the copy of standard output
           // the shell keeps while it redirects a command, would be listed.
           // The report's own descriptor 9 is listed too.
           "(find /proc/$$/fd -mindepth 1 -printf 'fd %f %l\\n') >&9\n"
           "env | sed 's/^/env /' >&9\n"
           "echo \"cwd $(pwd)\" >&9\n"
           "exec 9>&-\n";
}

std::vector<std::string> linesOf(const std::string& strText)
{
    std::vector<std::string> lines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        lines.push_back(strLine);
    }
    return lines;
}

}  // namespace

// Run by an engine whose standard streams are root's terminal, a script as
// nobody finds no terminal: no controlling terminal, nothing of root's on
// its standard descriptors, and TIOCSTI injects nothing into root's input.
TEST_F(Attack, ScriptReachesNoTerminalOfRoot)
{
    for (const bool blOutputFile : {true, false}) {
        SCOPED_TRACE(blOutputFile ? "output on the share" : "no output file");
        settings(blOutputFile ? "pub/runs" : "");
        const std::string strReport = report + (blOutputFile ? "/tty-share" : "/tty-none");
        const std::string strName = blOutputFile ? "ProbeShare" : "ProbeNone";
        storeTask(ownedTask(strName, kAttacker, probeScript(strReport)));

        const int iMaster = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(iMaster, 0);
        ASSERT_EQ(grantpt(iMaster), 0);
        ASSERT_EQ(unlockpt(iMaster), 0);
        const std::string strSlave = ptsname(iMaster);
        // The engine's lines arrive at the master; they are read while it
        // runs so that the terminal never blocks a writer.
        const HostEnd end = runInHost(strName, rootsTerminal(strSlave, iMaster), iMaster);
        close(iMaster);
        EXPECT_TRUE(WIFEXITED(end.iStatus)) << end.iStatus;
        EXPECT_NE(WEXITSTATUS(end.iStatus), kTyped) << "a script typed into root's terminal";
        EXPECT_EQ(WEXITSTATUS(end.iStatus), 0) << end.strOutput;

        const std::string strSeen = readFile(strReport);
        ASSERT_NE(strSeen.find("cwd "), std::string::npos) << "the probe did not run: " << end.strOutput;
        EXPECT_EQ(strSeen.find("tty: yes"), std::string::npos) << strSeen;
        EXPECT_EQ(strSeen.find("devtty: opens"), std::string::npos) << strSeen;
        EXPECT_EQ(strSeen.find("sti: "), std::string::npos) << strSeen;
        EXPECT_EQ(strSeen.find(strSlave), std::string::npos) << "a descriptor on root's terminal\n" << strSeen;
    }
}


// A script as nobody holds no descriptor of the host above standard error:
// not the database, not a file root holds open, not a pipe.
TEST_F(Attack, ScriptInheritsNoDescriptorOfTheHost)
{
    settings("pub/runs");
    const std::string strReport = report + "/fds";
    storeTask(ownedTask("Probe", kAttacker, probeScript(strReport)));
    // Root holds a secret file and a pipe open, neither marked close-on-exec.
    const int iSecret = open((secret + "/output.log").c_str(), O_RDONLY);
    ASSERT_GE(iSecret, 0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string strLog = runNow("Probe");
    close(iSecret);
    close(pipeFds[0]);
    close(pipeFds[1]);

    const std::string strSeen = readFile(strReport);
    ASSERT_NE(strSeen.find("cwd "), std::string::npos) << strLog;
    for (const std::string& strLine : linesOf(strSeen)) {
        if (strLine.rfind("fd ", 0) != 0) {
            continue;
        }
        std::istringstream words(strLine.substr(3));
        int iFd = -1;
        std::string strTarget;
        words >> iFd >> strTarget;
        // The shell holds its own script open while it reads it, and the
        // probe its report.
        if (strTarget.size() > 11 && strTarget.compare(strTarget.size() - 11, 11, "/script.log") == 0) {
            continue;
        }
        if (iFd == 9 && strTarget == strReport) {
            continue;
        }
        EXPECT_LE(iFd, 2) << strLine;
        EXPECT_EQ(strTarget.find("secret"), std::string::npos) << strLine;
        EXPECT_EQ(strTarget.find("pipe:"), std::string::npos) << strLine;
        EXPECT_EQ(strTarget.find(".db"), std::string::npos) << strLine;
    }
}

// With no place for its output, a script as nobody still gets none of the
// host's standard streams: not the pipe the host writes its answer to.
TEST_F(Attack, ScriptWithoutOutputFileGetsNoHostPipe)
{
    settings("");
    const std::string strReport = report + "/pipe";
    storeTask(ownedTask("Probe", kAttacker, probeScript(strReport)));
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    struct stat st;
    ASSERT_EQ(fstat(pipeFds[0], &st), 0);
    const std::string strHostPipe = "pipe:[" + std::to_string(st.st_ino) + "]";
    const HostEnd end = runInHost("Probe", pipedStreams(pipeFds), pipeFds[0]);
    close(pipeFds[0]);
    close(pipeFds[1]);
    EXPECT_TRUE(WIFEXITED(end.iStatus) && WEXITSTATUS(end.iStatus) == 0) << end.strOutput;
    const std::string strSeen = readFile(strReport);
    ASSERT_NE(strSeen.find("cwd "), std::string::npos) << end.strOutput;
    EXPECT_EQ(strSeen.find(strHostPipe), std::string::npos) << "the host's pipe reached the script\n" << strSeen;
}


// A script as nobody sees the environment a login gives, not root's: no
// secret variable, a fixed system PATH, the owner's HOME, USER, LOGNAME and
// SHELL; its working directory is the owner's home, or /.
TEST_F(Attack, ScriptGetsACleanEnvironment)
{
    settings("pub/runs");
    const std::string strReport = report + "/env";
    storeTask(ownedTask("Probe", kAttacker, probeScript(strReport)));
    const std::string strPrivate = root + "/private";
    ASSERT_EQ(mkdir(strPrivate.c_str(), 0700), 0);
    const HostEnd end = runInHost("Probe", rootsEnvironment(root + "/rootbin", strPrivate));
    EXPECT_TRUE(WIFEXITED(end.iStatus) && WEXITSTATUS(end.iStatus) == 0);

    const std::string strSeen = readFile(strReport);
    ASSERT_NE(strSeen.find("cwd "), std::string::npos);
    const std::set<std::string> allowed = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG",
                                           // set by the shell itself
                                           "PWD", "OLDPWD", "SHLVL", "_"};
    std::map<std::string, std::string> env;
    for (const std::string& strLine : linesOf(strSeen)) {
        if (strLine.rfind("env ", 0) == 0) {
            const std::string strPair = strLine.substr(4);
            const size_t eq = strPair.find('=');
            env[strPair.substr(0, eq)] = eq == std::string::npos ? "" : strPair.substr(eq + 1);
        }
    }
    for (const auto& kv : env) {
        EXPECT_EQ(allowed.count(kv.first), 1u) << "root's variable reached the script: " << kv.first;
    }
    EXPECT_EQ(env["HOME"], "/nonexistent");
    EXPECT_EQ(env["USER"], "nobody");
    EXPECT_EQ(env["LOGNAME"], "nobody");
    EXPECT_EQ(env["PATH"].find("rootbin"), std::string::npos) << env["PATH"];
    EXPECT_FALSE(env["PATH"].empty());
    EXPECT_NE(strSeen.find("cwd /\n"), std::string::npos) << strSeen;
}

// The attacker makes, before a task's first run, the directories its run
// directory would lie in: links to a root-only directory named after coming
// start times, a directory of its own, a link in place of the output
// directory. Root neither writes into them nor follows them; what the
// attacker planted stays as it was.
TEST_F(Attack, PlantedDirectoriesAndLinksOnTheShare)
{
    const uid_t uVictim = victimUid();
    ASSERT_NE(uVictim, static_cast<uid_t>(-1));
    settings("pub/runs");
    struct Case {
        const char* szName;
        uid_t uOwner;
        // What the attacker plants, below the share.
        std::function<void(const std::string& strTaskDir)> plant;
    };
    const std::string strSecret = secret;
    const std::string strShare = share;
    auto linksToComingStarts = [strSecret](const std::string& strTaskDir) {
        mkdir(strTaskDir.c_str(), 0755);
        const time_t now = time(nullptr);
        for (time_t t = now - 2; t < now + 60; ++t) {
            symlink(strSecret.c_str(), (strTaskDir + "/" + std::to_string(t)).c_str());
        }
    };
    const Case cases[] = {
        {"links in a task directory of nobody's, root's task", 0, linksToComingStarts},
        {"links in a task directory of nobody's, another user's task", uVictim, linksToComingStarts},
        {"a task directory of nobody's, root's task", 0,
         [](const std::string& strTaskDir) { mkdir(strTaskDir.c_str(), 0777); }},
        {"the task directory a link, root's task", 0,
         [strSecret](const std::string& strTaskDir) { symlink(strSecret.c_str(), strTaskDir.c_str()); }},
    };
    int iCase = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        const std::string strName = "Victim" + std::to_string(++iCase);
        const std::string strTaskDir = share + "/runs/" + strName;
        ASSERT_EQ(asUser(kAttacker, [&] {
                      mkdir((strShare + "/runs").c_str(), 0777);
                      c.plant(strTaskDir);
                      return 0;
                  }),
                  0);
        // Root's directory as it was before any case.
        ASSERT_EQ(chown(secret.c_str(), 0, 0), 0);
        ASSERT_EQ(chmod(secret.c_str(), 0700), 0);
        writeFile(secret + "/script.log", "ROOT SECRET\n", 0600);
        writeFile(secret + "/output.log", "ROOT SECRET\n", 0600);
        const std::string strSecretBefore = tree(secret);
        const std::string strPlantedBefore = tree(strTaskDir);
        storeTask(ownedTask(strName, c.uOwner, "echo ran " + strName + "\n"));
        const std::string strLog = runNow(strName);
        EXPECT_EQ(tree(secret), strSecretBefore) << strLog;
        EXPECT_EQ(tree(strTaskDir), strPlantedBefore) << strLog;
        // What was refused is named, so that an administrator can mend it.
        EXPECT_NE(strLog.find(strTaskDir), std::string::npos) << strLog;
    }
}

// The directory of the output path itself a link, or the output path
// leaving the share with "..": nothing is made or written outside the share.
TEST_F(Attack, OutputPathOutsideTheShare)
{
    const std::string strSecretBefore = tree(secret);
    ASSERT_EQ(asUser(kAttacker, [&] { return symlink(secret.c_str(), (share + "/runs").c_str()); }), 0);
    for (const char* szOutputPath : {"pub/runs", "pub/../secret", "pub/x/../../secret"}) {
        SCOPED_TRACE(szOutputPath);
        settings(szOutputPath);
        const std::string strName = std::string("Task") + std::to_string(strlen(szOutputPath));
        storeTask(ownedTask(strName, 0, "echo ran\n"));
        runNow(strName);
        EXPECT_EQ(tree(secret), strSecretBefore);
    }
}

// Reading a run's files back (output retrieval) through a directory the
// attacker made before the mend, with a link named after the run's start
// time to a root-only directory: root's files are not answered.
TEST_F(Attack, OutputRetrievalFollowsNoPlantedLink)
{
    settings("pub/runs");
    const long long llStart = 1700000000;
    ASSERT_EQ(asUser(kAttacker, [&] {
                  mkdir((share + "/runs").c_str(), 0777);
                  mkdir((share + "/runs/Victim").c_str(), 0755);
                  return symlink(secret.c_str(), (share + "/runs/Victim/" + std::to_string(llStart)).c_str());
              }),
              0);
    Json::Value jResult = parseJson(R"({"task_name":"Victim","start_time":1700000000,"stop_time":1700000001,
                                        "exit_info":{"exit_type":"normal","exit_code":0},"pid":1})");
    Json::Value jStored;
    ASSERT_GE(pApiResult->recCreate(jResult, jStored), 0);
    Json::Value jIn(Json::objectValue);
    jIn["result_id"] = jStored["result_id"];
    jIn["task_name"] = "Victim";
    Json::Value jOut(Json::objectValue);
    StdoutCapture capture;
    recResultGetFile(pApiResult, jIn, jOut);
    const std::string strLog = capture.take();
    EXPECT_EQ(jOut.toStyledString().find("ROOT SECRET"), std::string::npos) << strLog;
}

// Another user's task runs with its output in the volume's temporary
// directory; the attacker planted files and links at the names its output
// file could get. Root mails nothing of what was planted and removes none of
// it.
TEST_F(Attack, PlantedTemporaryOutputFiles)
{
    const uid_t uVictim = victimUid();
    ASSERT_NE(uVictim, static_cast<uid_t>(-1));
    installFakeSendmail();
    addVolume(root + "/vol");
    settings("");
    Json::Value jTask = ownedTask("Victim", uVictim, "echo victim output\nexit 3\n");
    jTask["notify_enable"] = true;
    jTask["notify_if_error"] = false;
    jTask["notify_mail"] = "victim@test.local";
    storeTask(jTask);

    // The directory exists as the volume's temporary directory (1777).
    char szTmp[4096] = {0};
    ASSERT_EQ(VORNShareTmpPathGet((root + "/vol").c_str(), szTmp, 4095), 0);
    const std::string strTmp = szTmp;
    // Process ids are handed out in order: the next few thousand names are
    // taken, half by files of the attacker's, half by links to root's file.
    const ComingPids pids(12000);
    ASSERT_EQ(asUser(kAttacker, [&] {
                  for (int i = pids.iFirst; i <= pids.iLast; ++i) {
                      const std::string strPath = strTmp + "/evornscheduler.output." + std::to_string(i);
                      if (i % 2 == 0) {
                          writeFile(strPath, "ATTACKER TEXT\n", 0644);
                      } else if (symlink((secret + "/output.log").c_str(), strPath.c_str()) != 0) {
                          return 1;
                      }
                  }
                  return 0;
              }),
              0);
    // Held until the test ends: no other test moves the ids meanwhile.
    const evstest::NextPids chosen = pids.next();
    ASSERT_TRUE(chosen.set());
    const std::string strLog = runNow("Victim");
    Json::Value jResults = results("Victim");
    ASSERT_EQ(jResults.size(), 1u) << strLog;
    const int iPid = jResults[0]["pid"].asInt();
    ASSERT_TRUE(pids.holds(iPid)) << "the run's process id " << iPid << " missed the planted names from "
                                  << pids.iFirst;
    const std::string strPlanted = strTmp + "/evornscheduler.output." + std::to_string(iPid);
    EXPECT_EQ(ownerOf(strPlanted), kAttacker) << "root removed what the attacker planted\n" << strLog;
    // Mail hand-overs are detached; give them a moment.
    for (int i = 0; i < 50 && readFile(mailLog()).empty(); ++i) {
        usleep(100000);
    }
    const std::string strMail = readFile(mailLog());
    EXPECT_EQ(strMail.find("ATTACKER TEXT"), std::string::npos) << strMail;
    EXPECT_EQ(strMail.find("ROOT SECRET"), std::string::npos) << strMail;
}

// Directories planted at the fixed names in tmp/ (script and exit-code files
// of the fallback location, the settings copy): runs still run and are
// recorded, settings are written whole or not at all, and what was planted
// stays.
TEST_F(Attack, PlantedDirectoriesAtTemporaryNames)
{
    const uid_t uVictim = victimUid();
    ASSERT_NE(uVictim, static_cast<uid_t>(-1));
    // No settings yet (so no settings copy in tmp/): runs use the fallback location.
    const std::string strTmp = path("/tmp");
    const std::string strMarks = storeMarkingTasks(uVictim);
    const ComingPids pids(10000);
    const std::string strMe = std::to_string(getpid());
    ASSERT_EQ(asUser(kAttacker, [&] {
                  for (int i = pids.iFirst; i <= pids.iLast; ++i) {
                      mkdir((strTmp + "/evornscheduler_exit_code." + std::to_string(i)).c_str(), 0755);
                  }
                  for (int i = 1; i <= 20; ++i) {
                      mkdir((strTmp + "/evornscheduler.script." + strMe + "." + std::to_string(i)).c_str(), 0755);
                  }
                  return mkdir((strTmp + "/evornscheduler-conf.json").c_str(), 0755);
              }),
              0);
    const std::string strPlantedBefore = tree(strTmp);

    // Held until the test ends: no other test moves the ids meanwhile.
    const evstest::NextPids chosen = pids.next();
    ASSERT_TRUE(chosen.set());
    ASSERT_NO_FATAL_FAILURE(runMarkingTasks(strMarks, pids));

    const std::string strSettings = path(EVORN_SCHEDULER_CONFIG_PATH);
    const std::string strBefore = readFile(strSettings);
    Json::Value jSet = parseJson(R"({"type":"evornscheduler","enable_output":false})");
    const int iSet = configSet(jSet);
    if (iSet == 0) {
        Json::Value jNow;
        Json::Value jFilter = parseJson(R"({"type":"evornscheduler"})");
        ASSERT_EQ(configGet(jFilter, jNow), 1);
        EXPECT_EQ(jNow, jSet);
    } else {
        EXPECT_EQ(readFile(strSettings), strBefore) << "a failed configSet changed the settings";
    }
    // Whatever the attacker planted is still there, and still the attacker's.
    for (int i = pids.iFirst; i <= pids.iLast; i += 97) {
        EXPECT_EQ(ownerOf(strTmp + "/evornscheduler_exit_code." + std::to_string(i)), kAttacker) << i;
    }
    EXPECT_EQ(ownerOf(strTmp + "/evornscheduler-conf.json"), kAttacker);
    EXPECT_EQ(ownerOf(strTmp + "/evornscheduler.script." + strMe + ".1"), kAttacker);
}

// Files of the attacker's planted at the exit-code names: another user's run
// is still recorded with its own exit status, not the attacker's text.
TEST_F(Attack, PlantedExitCodeFiles)
{
    const uid_t uVictim = victimUid();
    ASSERT_NE(uVictim, static_cast<uid_t>(-1));
    settings("");
    storeTask(ownedTask("UserTask", uVictim, "exit 4\n"));
    const std::string strTmp = path("/tmp");
    const ComingPids pids(10000);
    ASSERT_EQ(asUser(kAttacker, [&] {
                  for (int i = pids.iFirst; i <= pids.iLast; ++i) {
                      const std::string strPath = strTmp + "/evornscheduler_exit_code." + std::to_string(i);
                      if (i % 2 == 0) {
                          writeFile(strPath, R"({"exit_type":"normal","exit_code":0})", 0666);
                      } else {
                          mkfifo(strPath.c_str(), 0666);
                      }
                  }
                  return 0;
              }),
              0);
    // Held until the test ends: no other test moves the ids meanwhile.
    const evstest::NextPids chosen = pids.next();
    ASSERT_TRUE(chosen.set());
    const std::string strLog = runNow("UserTask");
    Json::Value jResults = results("UserTask");
    ASSERT_EQ(jResults.size(), 1u) << strLog;
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":4})")) << strLog;
    const int iPid = jResults[0]["pid"].asInt();
    EXPECT_TRUE(pids.holds(iPid)) << "the run's process id " << iPid << " missed the planted names from "
                                  << pids.iFirst;
}

// The exit-code file of a run is the engine's alone: another user cannot
// open it, so cannot lock it either (a lock taken first would refuse the
// launch, and a lock held would keep recovery from closing the run of an
// engine that died). The attacker's own run tries its own file.
TEST_F(Attack, ExitCodeFilesAreOutOfOtherUsersReach)
{
    settings("");
    const std::string strSeen = report + "/seen";
    writeFile(strSeen, "", 0666);
    storeTask(ownedTask("Locker", kAttacker,
                        "f='" + path("/tmp") + "/evornscheduler_exit_code.'$PPID\n"
                        "if [ -e \"$f\" ]; then echo there >> '" + strSeen + "'; fi\n"
                        "if ( exec 9< \"$f\" ) 2>/dev/null; then echo opened >> '" + strSeen + "'; "
                        "else echo refused >> '" + strSeen + "'; fi\n"));
    const std::string strLog = runNow("Locker");
    Json::Value jResults = results("Locker");
    ASSERT_EQ(jResults.size(), 1u) << strLog;
    EXPECT_EQ(jResults[0]["exit_info"], parseJson(R"({"exit_type":"normal","exit_code":0})")) << strLog;
    EXPECT_EQ(readFile(strSeen), "there\nrefused\n") << strLog;
}

// The attacker's own task swaps the files of its run directory (its own) for
// links to root's files while it runs: the completion mail and the output
// retrieval, both root's, answer nothing of root's files.
TEST_F(Attack, OwnRunFilesSwappedForLinks)
{
    installFakeSendmail();
    settings("pub/runs");
    Json::Value jTask = ownedTask("Swapper", kAttacker,
                                  "d=$(dirname \"$(readlink /proc/$$/fd/1)\")\n"
                                  "echo before\n"
                                  "rm -f \"$d/output.log\" \"$d/script.log\"\n"
                                  "ln -s '" + secret + "/output.log' \"$d/output.log\"\n"
                                  "ln -s '" + secret + "/script.log' \"$d/script.log\"\n");
    jTask["notify_enable"] = true;
    jTask["notify_if_error"] = false;
    jTask["notify_mail"] = "attacker@test.local";
    storeTask(jTask);
    const std::string strLog = runNow("Swapper");
    Json::Value jResults = results("Swapper");
    ASSERT_EQ(jResults.size(), 1u) << strLog;
    const std::string strRunDir = share + "/runs/Swapper/" + std::to_string(jResults[0]["start_time"].asInt64());
    struct stat st;
    ASSERT_EQ(lstat((strRunDir + "/output.log").c_str(), &st), 0);
    ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the script did not swap its output";

    // A mail that goes out is handed over detached; one refused says so.
    for (int i = 0; i < 50 && readFile(mailLog()).empty() && strLog.find("notify failed") == std::string::npos;
         ++i) {
        usleep(100000);
    }
    EXPECT_EQ(readFile(mailLog()).find("ROOT SECRET"), std::string::npos) << readFile(mailLog());
    Json::Value jIn(Json::objectValue);
    jIn["result_id"] = jResults[0]["result_id"];
    jIn["task_name"] = "Swapper";
    Json::Value jOut(Json::objectValue);
    recResultGetFile(pApiResult, jIn, jOut);
    EXPECT_EQ(jOut.toStyledString().find("ROOT SECRET"), std::string::npos) << jOut;
    EXPECT_EQ(readFile(secret + "/output.log"), "ROOT SECRET\n");
}

// Links to root's files planted at the fixed names in tmp/ (script and
// exit-code files of the fallback location, the settings copy): nothing is
// written through them, and the runs still run and are recorded.
TEST_F(Attack, PlantedLinksAtTemporaryNames)
{
    const uid_t uVictim = victimUid();
    ASSERT_NE(uVictim, static_cast<uid_t>(-1));
    const std::string strTmp = path("/tmp");
    const std::string strMarks = storeMarkingTasks(uVictim);
    const ComingPids pids(10000);
    const std::string strMe = std::to_string(getpid());
    const std::string strTarget = secret + "/script.log";
    ASSERT_EQ(asUser(kAttacker, [&] {
                  for (int i = pids.iFirst; i <= pids.iLast; ++i) {
                      symlink(strTarget.c_str(), (strTmp + "/evornscheduler_exit_code." + std::to_string(i)).c_str());
                  }
                  for (int i = 1; i <= 20; ++i) {
                      symlink(strTarget.c_str(),
                              (strTmp + "/evornscheduler.script." + strMe + "." + std::to_string(i)).c_str());
                  }
                  return symlink(strTarget.c_str(), (strTmp + "/evornscheduler-conf.json").c_str());
              }),
              0);
    const std::string strSecretBefore = tree(secret);

    // Held until the test ends: no other test moves the ids meanwhile.
    const evstest::NextPids chosen = pids.next();
    ASSERT_TRUE(chosen.set());
    ASSERT_NO_FATAL_FAILURE(runMarkingTasks(strMarks, pids));
    Json::Value jSet = parseJson(R"({"type":"evornscheduler","enable_output":false})");
    configSet(jSet);
    EXPECT_EQ(tree(secret), strSecretBefore);
    EXPECT_EQ(readFile(strTarget), "ROOT SECRET\n");
}
