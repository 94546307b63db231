// Log lines, file helpers, store setup and teardown, settings and event list.
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "frame/log.h"
#include "frame/schema.h"
#include "frame/util.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::nestedArrays;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

namespace {

// Drives the scheduler library through its calls and checks three things together: the return
// value, the files or records left behind, and the log text. Failure cases commonly look for
// "Failed [condition]", so the source wording of a library check is part of what is tested.
// Fixtures build on the sandbox and share its root, path() and the pDb, pApi and pApiResult
// handles. Cases needing their own /dev, a memory limit or rival processes fork a child, which
// reports by exit status through _exit and so does not return into the test runner. blLogToStdout
// and blDebugOutput are globals, set before the calls they affect.
static constexpr const char* kLogUnit = "util";

// Keeps the permission, set-id and sticky bits of st_mode. The -1 for a failed stat can equal no
// real mode, so a missing file fails a comparison. stat follows symlinks, so a link reports its
// target's mode.
int modeOf(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// EVS_CHECK takes the condition for failure, not the expected state: 3 satisfies iValue > 2, so a
// line is logged and -1 returned, while 1 passes through to 0.
int failingCheck(int iValue)
{
    EVS_CHECK(iValue > 2, -1);
    return 0;
}

}  // namespace

// ---- log lines ----------------------------------------------------------

TEST(LogLines, CheckLineOnStdoutEndsWithTwoLineFeeds)
{
    blLogToStdout = true;
    // The check line ends with the text for the current errno, so errno is given a known value
    // before the failing call.
    errno = ENOENT;
    StdoutCapture capture;
    EXPECT_EQ(failingCheck(3), -1);
    EXPECT_EQ(failingCheck(1), 0);
    std::string out = capture.take();
    // The pattern must match the whole output, so it also proves that failingCheck(1) wrote
    // nothing.
    std::regex layout("^\\(" + std::to_string(getpid()) +
                      "\\) util:[0-9]+ \\(util:[0-9]+\\)Failed \\[iValue > 2\\]\\(No such file or directory\\)\n\n$");
    EXPECT_TRUE(std::regex_match(out, layout)) << out;
}

TEST(LogLines, DiagnosticOnlyWithDebugOutputErrorAlways)
{
    blLogToStdout = true;
    // A zero errno makes the located line end in "(Success)", as matched below.
    errno = 0;
    StdoutCapture capture;
    // The flag is consulted at each call: the first diagnostic is dropped while it is off, the
    // second appears once it is on, and EVS_ERROR is written although it is off.
    blDebugOutput = false;
    EVS_DIAG("hidden %d", 1);
    EVS_ERROR("always %s", "there");
    blDebugOutput = true;
    EVS_DIAG("shown %d", 2);
    EVS_LOCATED("no result record found!");
    // The flag outlives the test, so it is put back to keep diagnostics out of later tests in this
    // process.
    blDebugOutput = false;
    std::string out = capture.take();
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(" + pid + "\\) util:[0-9]+ always there\n")));
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(" + pid + "\\) util:[0-9]+ shown 2\n")));
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\(" + pid + "\\) util:[0-9]+ \\(util:[0-9]+\\)no result record found!\\(Success\\)\n\n")));
}

TEST(LogLines, MessageTextIsNeverAFormat)
{
    StdoutCapture capture;
    // If the finished message were used as a format again, %s and %d would read arguments that
    // were not passed and %n would write through one.
    EVS_ERROR("jTask=%s", "{\"a\":\"%s%n%d\"}");
    EXPECT_NE(capture.take().find("jTask={\"a\":\"%s%n%d\"}"), std::string::npos);
}

// The system-log forms, as they reach the log socket. A child in a mount
// namespace of its own lays a fresh /dev with a socket at /dev/log and reads
// what the library sends there. Every line is priority 3 (user facility).
TEST(LogLines, SystemLogForms)
{
    // Carries the records from the child, whose private /dev the parent cannot see, back to the
    // assertions.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Empties the stdio buffers before the fork, so that the child does not inherit unwritten text
    // that could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        // Mounts are made private before the tmpfs goes over /dev; with shared propagation the new
        // mount could also appear outside the child. Exit status 77 marks a setup the system does
        // not permit, which the parent turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            _exit(77);
        }
        // A datagram socket keeps record boundaries, so one recv yields one log record. It has to
        // be bound before the first logging call.
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            _exit(77);
        }
        // Drops a log connection inherited from the parent; the next syslog call then connects to
        // the socket just bound at /dev/log.
        closelog();
        blLogToStdout = false;
        blDebugOutput = true;
        // The same check is logged with errno 0 and then with ENOENT, because the forms differ: a
        // non-zero errno puts the error text on the record a second time, after the line feed.
        errno = 0;
        failingCheck(3);
        errno = ENOENT;
        failingCheck(3);
        errno = 0;
        EVS_DIAG("diag %d", 7);
        // A plain error line gets an error suffix from a non-zero errno, here "(Permission
        // denied)". The later "last", logged with errno 0, carries none.
        errno = EACCES;
        EVS_ERROR("error %s", "line");
        errno = 0;
        EVS_LOCATED("no result record found!");
        blDebugOutput = false;
        // Must send nothing with debug output off. If it did, this record would take the sixth
        // place and fail the match against "last".
        EVS_DIAG("never %d", 8);
        EVS_ERROR("last");
        std::string all;
        // Seven logging calls were made and six should have sent a record. The child is both
        // sender and reader, so the records wait in the socket's queue until this loop takes them.
        for (int i = 0; i < 6; ++i) {
            char buf[2048];
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            // A failed recv adds an empty record, so the count stays at six and the pattern for
            // that place fails instead.
            all.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
            all += '\x1e';  // record separator
        }
        ssize_t written = write(pipeFds[1], all.data(), all.size());
        _exit(written == static_cast<ssize_t>(all.size()) ? 0 : 1);
    }
    // The parent's copy of the write end has to be closed, or the read loop below would never see
    // the end of the data.
    close(pipeFds[1]);
    std::string all;
    char buf[4096];
    // Reading to the end comes before waitpid: a child blocked on a full pipe could not exit while
    // the parent waited for it.
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) > 0;) {
        all.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        GTEST_SKIP() << "no mount namespace for a private /dev/log here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    std::vector<std::string> records;
    // Each record is followed by a separator, so the text between two separators is one record and
    // nothing is left over after the last.
    for (size_t start = 0, end; (end = all.find('\x1e', start)) != std::string::npos; start = end + 1) {
        records.push_back(all.substr(start, end - start));
    }
    ASSERT_EQ(records.size(), 6u);
    const std::string pid_ = std::to_string(pid);
    // The number is facility times 8 plus severity: 1 * 8 + 3 = 11.
    const std::string head = "^<11>.*: ";  // user facility, priority 3, then the message
    const char* const expected[] = {
        "util:[0-9]+ \\(PID\\)\\(util:[0-9]+\\)Failed \\[iValue > 2\\]\\(Success\\)\n$",
        "util:[0-9]+ \\(PID\\)\\(util:[0-9]+\\)Failed \\[iValue > 2\\]\\(No such file or directory\\)\n"
        "\\(No such file or directory\\)$",
        "util:[0-9]+ \\(PID\\)diag 7$",
        "util:[0-9]+ \\(PID\\)error line\\(Permission denied\\)$",
        "util:[0-9]+ \\(PID\\)\\(util:[0-9]+\\)no result record found!\\(Success\\)\n$",
        "util:[0-9]+ \\(PID\\)last$",
    };
    for (size_t i = 0; i < records.size(); ++i) {
        std::string pattern = head + expected[i];
        // Fills the child's process id into the placeholder, which occurs once in each expected
        // text. The parent's own id would not match, since the child did the logging.
        pattern.replace(pattern.find("PID"), 3, pid_);
        EXPECT_TRUE(std::regex_search(records[i], std::regex(pattern))) << records[i] << "\nwanted " << pattern;
    }
}

// ---- file and text helpers -----------------------------------------------

class Helpers : public evstest::Sandbox {};

TEST_F(Helpers, LoadFileCases)
{
    // The marker shows whether out was written. A missing file gives 1 and leaves it, while an
    // empty file is a success that replaces it with "".
    std::string out = "untouched";
    EXPECT_EQ(loadFile(root + "/missing", out), 1);
    EXPECT_EQ(out, "untouched");

    writeFile(root + "/empty", "");
    EXPECT_EQ(loadFile(root + "/empty", out), 0);
    EXPECT_EQ(out, "");

    // Covers an embedded NUL, a CR LF pair and a byte above 0x7f, so a loader that stops at NUL or
    // translates line ends would be noticed.
    std::string binary("a\0b\r\n\xff", 6);
    writeFile(root + "/binary", binary);
    EXPECT_EQ(loadFile(root + "/binary", out), 0);
    EXPECT_EQ(out, binary);

    out = "untouched";
    StdoutCapture capture;
    // A path that exists but cannot be read as a file gives -1 and a check line, unlike the quiet
    // 1 for a missing one.
    EXPECT_EQ(loadFile(root + "/tmp", out), -1);  // a directory
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!in]"), std::string::npos) << log;
    EXPECT_NE(log.find("strFilePath=" + root + "/tmp"), std::string::npos) << log;
    EXPECT_EQ(out, "untouched");
}

TEST(Helpers2, MytoString)
{
    // Covers both ends of the int range, zero and a negative number; the minimum is written as a
    // subtraction so that every part of it is an int.
    const std::pair<int, const char*> cases[] = {{-5, "-5"}, {0, "0"}, {42, "42"}, {2147483647, "2147483647"},
                                                 {-2147483647 - 1, "-2147483648"}};
    for (const auto& c : cases) {
        EXPECT_EQ(myto_string(c.first), c.second);
    }
}

TEST_F(Helpers, JsonFileRoundTripAndText)
{
    Json::Value v = evstest::parseJson(R"({"b":[1,true,null,"x\"y"],"a":{"n":-3,"f":1.5},"u":"Grüße"})");
    std::string file = root + "/doc.json";
    ASSERT_TRUE(evs::jsonToFile(v, file, true));
    EXPECT_EQ(modeOf(file), 0644);
    Json::Value back;
    ASSERT_TRUE(evs::jsonFromFile(back, file));
    EXPECT_EQ(back, v);
    EXPECT_EQ(evs::jsonToString(back), evs::jsonToString(v));
    // JSON objects keep their members sorted by name, so the order in the source text does not
    // reach the output.
    EXPECT_EQ(evs::jsonToString(evstest::parseJson(R"({"x":1,"a":2})")),
              evs::jsonToString(evstest::parseJson(R"({"a":2, "x":1})")));

    writeFile(root + "/bad.json", "{ nope");
    // A failed parse must leave the caller's value as it was, which a non-null starting value
    // makes visible.
    Json::Value kept("kept");
    EXPECT_FALSE(evs::jsonFromFile(kept, root + "/bad.json"));
    EXPECT_EQ(kept, Json::Value("kept"));
}

TEST_F(Helpers, FilesAreNeverWrittenThroughLinks)
{
    std::string victim = root + "/victim";
    writeFile(victim, "precious");
    std::string link = root + "/tmp/planted";

    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    // The write succeeds although a symlink holds the name. The two reads that follow return
    // different texts, which is possible only if the name no longer leads to victim.
    ASSERT_TRUE(evs::jsonToFile(Json::Value(1), link, true));
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(link), "1\n");

    unlink(link.c_str());
    // The previous write turned the name into a regular file, so the symlink is planted again for
    // the next helper.
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    int fd = evs::createExclusive(link, 0755);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(evs::writeAll(fd, "echo hi\n"));
    close(fd);
    EXPECT_EQ(readFile(victim), "precious");
    EXPECT_EQ(readFile(link), "echo hi\n");
    EXPECT_EQ(modeOf(link), 0755);

    unlink(link.c_str());
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    Json::Value v;
    EXPECT_FALSE(evs::jsonFromFile(v, link, false));
}

TEST_F(Helpers, OwnedFilesAreReadOnlyWhenPlainAndSingle)
{
    std::string secret = root + "/secret";
    writeFile(secret, "root only", 0600);
    std::string out = "untouched";
    std::string plain = root + "/tmp/plain";
    writeFile(plain, "0123456789");
    EXPECT_EQ(evs::readOwnedFile(plain, out), 0);
    EXPECT_EQ(out, "0123456789");
    struct stat st;
    // The limit shortens the text but not the reported size: 4 of 10 bytes are returned and
    // st_size stays 10.
    EXPECT_EQ(evs::readOwnedFile(plain, out, 4, &st), 0);
    EXPECT_EQ(out, "0123");
    EXPECT_EQ(st.st_size, 10);
    EXPECT_EQ(evs::readOwnedFile(root + "/tmp/none", out), 1);

    // One name for each kind refused: a second hard link to a file, a symlink, a FIFO and, in the
    // loop, a directory. Opening a FIFO that has no writer in the ordinary blocking way would hang
    // the test rather than fail it.
    const std::string hard = root + "/tmp/hard", soft = root + "/tmp/soft", fifo = root + "/tmp/fifo";
    ASSERT_EQ(link(secret.c_str(), hard.c_str()), 0);
    ASSERT_EQ(symlink(secret.c_str(), soft.c_str()), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
    out = "untouched";
    for (const std::string& refused : {hard, soft, fifo, root + "/tmp"}) {
        EXPECT_EQ(evs::readOwnedFile(refused, out), -1) << refused;
    }
    EXPECT_EQ(out, "untouched");
}

// ---- store setup and teardown ------------------------------------------

class StoreSetup : public evstest::Sandbox {};

TEST_F(StoreSetup, OpensBothTablesOnOneConnection)
{
    // The sandbox starts without a database, so the file examined below is one that initConfig
    // made.
    ASSERT_FALSE(exists(path(EVORN_SCHEDULER_DB_PATH)));
    Json::Value jConfig;
    ASSERT_EQ(initConfig("task", jConfig, &pDb, &pApi), 0);
    ASSERT_NE(pDb, nullptr);
    sqlite3* pFirst = pDb;
    // pDb is already set here. The second call has to reuse that connection and add only a handle
    // for the other table, which the comparison with pFirst confirms.
    ASSERT_EQ(initConfig("task_result", jConfig, &pDb, &pApiResult), 0);
    EXPECT_EQ(pDb, pFirst);
    EXPECT_EQ(jConfig, Json::Value(Json::objectValue));  // no settings file

    struct stat st;
    ASSERT_EQ(stat(path(EVORN_SCHEDULER_DB_PATH).c_str(), &st), 0);
    // The new file is accessible to its owner alone, and that owner is root, so the test has to
    // run as root.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);

    Json::Value rec = task("T1"), out;
    ASSERT_EQ(pApi->recCreate(rec, out), 0);
    // The result record names only its task; result_id is filled in by the create call and comes
    // back in out.
    Json::Value result(Json::objectValue);
    result["task_name"] = "T1";
    ASSERT_EQ(pApiResult->recCreate(result, out), 0);
    EXPECT_TRUE(out["result_id"].isIntegral());

    // Teardown takes the addresses of the handles so that it can null them. That is what makes the
    // repeated call below valid.
    EXPECT_EQ(freeConfig(&pDb, &pApi, &pApiResult), 0);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(pApi, nullptr);
    EXPECT_EQ(pApiResult, nullptr);
    // Nothing left open: every handle already null is fine.
    EXPECT_EQ(freeConfig(&pDb, &pApi, &pApiResult), 0);
}

TEST_F(StoreSetup, TableDefinitionsWithoutResultTableFail)
{
    // The definitions parse but describe only the task table. Opening "task" still fails, because
    // both tables are required whichever one is asked for.
    std::string def = R"({"task":{"key":"task_name","columns":{"task_name":"string"}}})";
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), def);
    Json::Value jConfig;
    StdoutCapture capture;
    EXPECT_EQ(initConfig("task", jConfig, &pDb, &pApi), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jTableDef.isMember(\"task_result\")]"), std::string::npos) << log;
    EXPECT_NE(log.find("jTableDef={\"task\":{"), std::string::npos) << log;
    // The failure is logged twice, by loadTableDef where it is found and by the caller that
    // receives the negative value.
    EXPECT_NE(log.find("Failed [0 > loadTableDef(jTableDef)]"), std::string::npos) << log;
    EXPECT_EQ(pDb, nullptr);
    EXPECT_EQ(pApi, nullptr);
    // Definitions are checked before the database is touched, so a failed opening leaves no empty
    // file behind.
    EXPECT_FALSE(exists(path(EVORN_SCHEDULER_DB_PATH)));
}

TEST_F(StoreSetup, UnreadableTableDefinitionsFail)
{
    // The array is not closed, so the text fails as JSON before the library can ask which tables
    // it holds.
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), "[1, 2");
    Json::Value jTableDef;
    StdoutCapture capture;
    EXPECT_EQ(loadTableDef(jTableDef), -1);
    EXPECT_NE(capture.take().find("Failed [!jTableDef.fromFile(string(EVORN_SCHEDULER_TABLE_DEFINE_PATH))]"),
              std::string::npos);
}

TEST_F(StoreSetup, MissingSqlScriptIsNoFailure)
{
    std::string script = path(EVORN_SCHEDULER_TABLE_CREATE_PATH);
    // The script is read before it is removed, because its text creates the tables by hand further
    // down.
    std::string sql = readFile(script);
    unlink(script.c_str());
    std::string text = "as it was";
    // A missing script is reported as 1, not -1, and text keeps its old value.
    EXPECT_EQ(loadSqlCreate(text), 1);
    EXPECT_EQ(text, "as it was");

    // Tables made beforehand serve a store opened without the script.
    sqlite3* pRaw = openDb(path(EVORN_SCHEDULER_DB_PATH), true);
    ASSERT_NE(pRaw, nullptr);
    // Runs on a connection that is closed before openStore, so the library finds finished tables
    // in an existing file.
    ASSERT_EQ(sqlite3_exec(pRaw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(pRaw);
    openStore();
    storeTask(task("T1"));
}

TEST_F(StoreSetup, OpenDbCases)
{
    // An empty path yields no handle. The next case has a path whose directory is missing, so
    // creating the file with fopen fails and is logged.
    EXPECT_EQ(openDb("", true), nullptr);
    StdoutCapture capture;
    EXPECT_EQ(openDb(root + "/no/such/dir/x.db", false), nullptr);
    EXPECT_NE(capture.take().find("Failed [NULL == (fp = fopen(strPath.c_str(), \"w\"))]"), std::string::npos);
    // A failed opening must leave root as the effective user of the process.
    EXPECT_EQ(geteuid(), 0u);
}

TEST_F(StoreSetup, FreeConfigWithoutResultHandleFails)
{
    StdoutCapture capture;
    // The handles may be null, as the repeated teardown above shows, but the addresses may not:
    // without ppApiResult there is nowhere to store the cleared handle.
    EXPECT_EQ(freeConfig(&pDb, &pApi, nullptr), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!ppApiResult]"), std::string::npos);
    EXPECT_NE(log.find("freeConfig failed"), std::string::npos);
}

TEST_F(StoreSetup, SettingsReadAtOpen)
{
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), R"({"evornscheduler":{"type":"evornscheduler"}})");
    Json::Value jConfig;
    // The file's whole content becomes the settings value, with each section under its own name.
    EXPECT_EQ(recConfigGet(jConfig), 0);
    EXPECT_EQ(jConfig["evornscheduler"]["type"], "evornscheduler");

    // An unreadable file is only a diagnostic.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "{ broken");
    // Diagnostics are switched on because the broken file is reported in no other way: the call
    // still returns 0.
    blDebugOutput = true;
    StdoutCapture capture;
    EXPECT_EQ(recConfigGet(jConfig), 0);
    EXPECT_NE(capture.take().find("failed to load config file="), std::string::npos);
    blDebugOutput = false;
}

// ---- settings and event list -------------------------------------------

class Settings : public evstest::Sandbox {
protected:
    // extra is pasted in right after the type, so it has to start with a comma: section("a",
    // ",\"x\":1") gives {"type":"a","x":1}. Neither argument is escaped.
    Json::Value section(const std::string& type, const std::string& extra = "")
    {
        return evstest::parseJson("{\"type\":\"" + type + "\"" + extra + "}");
    }
};

TEST_F(Settings, SetCreatesBothFilesWithOneSection)
{
    Json::Value jIn = section("evornscheduler", R"(,"output_path":"logs/tasks","enable_output":true)");
    ASSERT_EQ(configSet(jIn), 0);
    for (const char* file : {EVORN_SCHEDULER_CONFIG_PATH, EVORN_SCHEDULER_TMP_CONFIG_PATH}) {
        Json::Value stored = evstest::parseJson(readFile(path(file)));
        Json::Value expected(Json::objectValue);
        // The type value becomes the section's key and also stays inside the section, so the
        // stored section equals the input exactly.
        expected["evornscheduler"] = jIn;
        EXPECT_EQ(stored, expected) << file;
        EXPECT_EQ(modeOf(path(file)), 0644) << file;
    }
}

TEST_F(Settings, GetWholeOrOneSection)
{
    // A null input asks for the whole file. The answers are 1 for found, 0 for nothing there and
    // -1 for an error.
    Json::Value jNull, jOut;
    EXPECT_EQ(configGet(jNull, jOut), 0);  // no settings file
    EXPECT_TRUE(jOut.isNull());

    Json::Value a = section("a", R"(,"x":1)"), b = section("b");
    ASSERT_EQ(configSet(a), 0);
    ASSERT_EQ(configSet(b), 0);
    EXPECT_EQ(configGet(jNull, jOut), 1);
    EXPECT_EQ(jOut.getMemberNames(), (std::vector<std::string>{"a", "b"}));

    // Only the type is given, and it selects the section; the stored section comes back complete,
    // with the x that was not asked for.
    Json::Value want = section("a");
    Json::Value out(Json::objectValue);
    EXPECT_EQ(configGet(want, out), 1);
    EXPECT_EQ(out, a);

    Json::Value none = section("none");
    // out still holds section a from the call before, so this also shows that a section not found
    // resets the output to null.
    EXPECT_EQ(configGet(none, out), 0);
    EXPECT_TRUE(out.isNull());
}

TEST_F(Settings, SetReplacesTheSectionWhole)
{
    Json::Value full = section("evornscheduler", R"(,"output_path":"logs","enable_output":false)");
    Json::Value other = section("other", R"(,"keep":true)");
    ASSERT_EQ(configSet(full), 0);
    ASSERT_EQ(configSet(other), 0);
    // The new section lacks enable_output. Since a set replaces and does not merge, the old value
    // has to disappear, while the section named other stays as it was.
    Json::Value smaller = section("evornscheduler", R"(,"output_path":"logs")");
    ASSERT_EQ(configSet(smaller), 0);
    Json::Value stored = evstest::parseJson(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)));
    EXPECT_EQ(stored["evornscheduler"], smaller);
    EXPECT_EQ(stored["other"], other);
}

TEST_F(Settings, BadInputsChangeNothing)
{
    // Each input is paired with the text of the check that should refuse it: a type that is no
    // string, a missing type, and a value that is no object.
    struct Case {
        const char* json;
        const char* condition;
    } cases[] = {
        {R"({"type":5})", "!jIn[\"type\"].isString()"},
        {R"({"output_path":"x"})", "!jIn.isMember(\"type\")"},
        {R"(["type"])", "jIn.type() != Json::objectValue"},
    };
    for (const Case& c : cases) {
        Json::Value jIn = evstest::parseJson(c.json);
        StdoutCapture capture;
        EXPECT_EQ(configSet(jIn), -1) << c.json;
        EXPECT_NE(capture.take().find(std::string("Failed [") + c.condition + "]"), std::string::npos) << c.json;
        // The sandbox begins without settings files, and each case must be refused before anything
        // is written, so absence can be tested after every round.
        EXPECT_FALSE(exists(path(EVORN_SCHEDULER_CONFIG_PATH)));
        EXPECT_FALSE(exists(path(EVORN_SCHEDULER_TMP_CONFIG_PATH)));
    }
    // configGet takes null or an object as its request, so a text is refused. An array is refused
    // as the output value too.
    Json::Value jText("x"), jOut;
    EXPECT_EQ(configGet(jText, jOut), -1);
    Json::Value jNull, jArray(Json::arrayValue);
    EXPECT_EQ(configGet(jNull, jArray), -1);
}

TEST_F(Settings, UnparsableOrNonObjectFileFails)
{
    Json::Value jNull, jOut, jIn = section("x"), jWant = section("x");
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "{ broken");
    EXPECT_EQ(configGet(jNull, jOut), -1);
    // A set first reads the existing file to keep its other sections. If that fails, the set fails
    // as well and does not replace the file with one section.
    EXPECT_EQ(configSet(jIn), -1);

    // Valid JSON that holds no sections: read whole as it is, but no section
    // can be looked up in it or set into it.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "[1,2,3]");
    EXPECT_EQ(configGet(jNull, jOut), 1);
    EXPECT_EQ(jOut, evstest::parseJson("[1,2,3]"));
    Json::Value jSection;
    EXPECT_EQ(configGet(jWant, jSection), -1);
    EXPECT_EQ(configSet(jIn), -1);
    // The refused set must leave the text byte for byte the same, not merely an equal JSON value.
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), "[1,2,3]");
}

TEST_F(Settings, TmpCopyReplacesAPlantedLink)
{
    std::string victim = root + "/victim";
    writeFile(victim, "precious");
    // The link holds the name of the settings copy before the first set, so configSet meets it
    // while creating that file.
    ASSERT_EQ(symlink(victim.c_str(), path(EVORN_SCHEDULER_TMP_CONFIG_PATH).c_str()), 0);
    Json::Value jIn = section("evornscheduler");
    ASSERT_EQ(configSet(jIn), 0);
    EXPECT_EQ(readFile(victim), "precious");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link and report victim, which
    // is a regular file too.
    ASSERT_EQ(lstat(path(EVORN_SCHEDULER_TMP_CONFIG_PATH).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Settings, EventList)
{
    Json::Value jEvents;
    ASSERT_EQ(eventList(jEvents), 0);
    ASSERT_TRUE(jEvents["event_list"].isArray());
    EXPECT_GE(jEvents["event_list"].size(), 10u);
    // The list may grow, so only a minimum size and the two text members of each entry are
    // checked, not the entries themselves.
    for (const Json::Value& e : jEvents["event_list"]) {
        EXPECT_TRUE(e["event"].isString());
        EXPECT_TRUE(e["text"].isString());
    }

    unlink(path(EVORN_SCHEDULER_EVENT_PATH).c_str());
    StdoutCapture capture;
    EXPECT_EQ(eventList(jEvents), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jEventOut.fromFile(EVORN_SCHEDULER_EVENT_PATH)]"), std::string::npos);
    // The check line quotes the condition as written in the source, macro name included, while
    // this line gives the path in use inside the sandbox.
    EXPECT_NE(log.find("load event list failed, file=" + path(EVORN_SCHEDULER_EVENT_PATH)), std::string::npos);
}

// ---- the library's boundary ----------------------------------------------

class Boundary : public evstest::Sandbox {};

TEST_F(Boundary, NullHandlesFailWithACheckLine)
{
    // With a store open the other handles are real, so a failing call can be put down to the one
    // null argument its case passes.
    openStore();
    Json::Value jIn(Json::objectValue), jOut;
    jIn["event"] = "ev";
    jIn["task_name"] = "T";
    jIn["relate_type"] = 0;
    struct Case {
        const char* szName;
        std::function<int()> call;
        const char* szCondition;
    };
    // Each entry wraps one call with one null pointer and names the check expected to catch it.
    // The lambdas capture by reference, so they use the fixture's handles as they are when called.
    const std::vector<Case> cases = {
        {"runByEvent pApi", [&] { return runByEvent(nullptr, pApiResult, jIn, pDb); }, "!pApi"},
        {"runByEvent pApiResult", [&] { return runByEvent(pApi, nullptr, jIn, pDb); }, "!pApiResult"},
        {"runByEvent pDb", [&] { return runByEvent(pApi, pApiResult, jIn, nullptr); }, "!pDb"},
        {"runTaskOne pApi", [&] { return runTaskOne(jIn, nullptr, pApiResult, pDb); }, "!pApi"},
        {"recListRelate pApi", [&] { return recListRelate(nullptr, jIn, jOut, pDb); }, "!pApi"},
        {"recListRelate pDb", [&] { return recListRelate(pApi, jIn, jOut, nullptr); }, "!pDb"},
        {"recListRelateEx pDb",
         [&] { return recListRelateEx(pApi, jIn, jOut, nullptr, true, "", true); }, "!pDb"},
        {"recCreate pApi", [&] { return recCreate(nullptr, jIn, jOut); }, "!pApi"},
        {"recUpdate pDb", [&] { return recUpdate(pApi, jIn, nullptr); }, "!pDb"},
        {"recDelete pApi", [&] { return recDelete(nullptr, jIn, pDb); }, "!pApi"},
        {"recDelete pDb", [&] { return recDelete(pApi, jIn, nullptr); }, "!pDb"},
        {"recUpdateSubtree pDb", [&] { return recUpdateSubtree(pApi, jIn, nullptr, 1); }, "!pDb"},
        {"recResultGetFile pApiResult", [&] { return recResultGetFile(nullptr, jIn, jOut); }, "!pApiResult"},
        {"initConfig ppDb", [&] { return initConfig("task", jOut, nullptr, &pApi); }, "!ppDb"},
        {"freeConfig ppApiResult", [&] { return freeConfig(&pDb, &pApi, nullptr); }, "!ppApiResult"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps the line of one call from satisfying the search of
        // another.
        StdoutCapture capture;
        EXPECT_EQ(c.call(), -1) << c.szName;
        std::string log = capture.take();
        EXPECT_NE(log.find(std::string("Failed [") + c.szCondition + "]"), std::string::npos)
            << c.szName << ": " << log;
    }
    // Several of the calls were given a record named T, so its absence shows that none got as far
    // as storing it.
    EXPECT_FALSE(storedTask("T").isObject());  // nothing was created
}

// Memory running out inside an operation (a copy of a large section, with
// the address space limited) is a check line and the failure value, not an
// exception that ends the host.
TEST_F(Boundary, OutOfMemoryBecomesAFailure)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than any limit would leave";
#endif
    // Leaves no buffered output for the child to inherit; the child uses stdio itself and would
    // otherwise risk repeating it.
    fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        Json::Value jIn(Json::objectValue);
        jIn["type"] = "evornscheduler";
        // 256u << 20 is 268435456 bytes. The text is built before the limit is set, so the
        // allocation that fails is one made inside configSet.
        jIn["big"] = std::string(256u << 20, 'x');
        long lPages = 0;
        // The first number in statm is the total size of the process in pages. It stays 0 if the
        // file cannot be opened or parsed, and the child then gives up with status 3.
        if (FILE* fp = fopen("/proc/self/statm", "r")) {
            if (fscanf(fp, "%ld", &lPages) != 1) {
                lPages = 0;
            }
            fclose(fp);
        }
        // Room for what runs now and some more, not for a second copy.
        const rlim_t cbLimit = static_cast<rlim_t>(lPages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (64u << 20);
        // The limit is the present size plus 64 MiB, so a further copy of the 256 MiB text cannot
        // fit, while small allocations such as those for the log line can.
        struct rlimit rl = {cbLimit, cbLimit};
        if (lPages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) {
            _exit(3);
        }
        blLogToStdout = true;
        StdoutCapture capture;
        const int iRet = configSet(jIn);
        const std::string strLog = capture.take();
        // The JSON library reports a failed allocation with an exception of its own.
        const bool blLine = strLog.find("Failed [configSet threw: ") != std::string::npos;
        if (!blLine) {
            fprintf(stderr, "%s\n", strLog.c_str());
        }
        // The status tells the outcomes apart: 0 for -1 with the expected line, 2 for -1 without
        // it, and 1 for any other return value. A setup failure has already left with 3.
        _exit(iRet == -1 && blLine ? 0 : (iRet == -1 ? 2 : 1));
    }
    int iStatus = 0;
    ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
    ASSERT_TRUE(WIFEXITED(iStatus)) << iStatus;  // an uncaught bad_alloc aborts
    EXPECT_EQ(WEXITSTATUS(iStatus), 0);
    // The child works on the same sandbox directory, so the parent can see that the failed set
    // left no settings file.
    EXPECT_FALSE(exists(path(EVORN_SCHEDULER_CONFIG_PATH)));
}

// What the JSON library throws (a settings file nested deeper than it reads)
// becomes a check line and the failure value, never an exception.
TEST_F(Boundary, ThrownExceptionsBecomeFailures)
{
    // 5000 nested arrays are well-formed JSON, so it is the depth that the reader rejects and not
    // the syntax.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), std::string(5000, '[') + std::string(5000, ']'));
    Json::Value jNull, jOut, jSection(Json::objectValue);
    jSection["type"] = "other";
    StdoutCapture capture;
    EXPECT_EQ(configGet(jNull, jOut), -1);
    EXPECT_EQ(configSet(jSection), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed ["), std::string::npos) << log;
    // The failed set must not have rewritten the file it could not read.
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), std::string(5000, '[') + std::string(5000, ']'));
}

// ---- JSON taken in and read back -----------------------------------------

TEST(JsonLimits, DepthCountsNestedContainers)
{
    EXPECT_EQ(evs::jsonDepth(Json::Value(3)), 0);
    EXPECT_EQ(evs::jsonDepth(Json::Value(Json::objectValue)), 1);
    // The depth of the longest path counts: outer object 1, array 2, object holding b 3, empty
    // object 4. Plain values add nothing.
    EXPECT_EQ(evs::jsonDepth(evstest::parseJson(R"({"a":[1,{"b":{}}],"c":2})")), 4);
    EXPECT_EQ(evs::jsonDepth(nestedArrays(64)), 64);
    // Such a depth has to be measured without a call per level, which could exhaust the stack.
    EXPECT_GT(evs::jsonDepth(nestedArrays(10000)), evs::kMaxJsonDepth);  // no recursion
}

TEST(JsonLimits, TextsAreOneValueWithinTheReadDepth)
{
    Json::Value jOut("untouched");
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"{\"a\":1}\n", true},
        {"  [1, 2]  \n\n", true},
        {"{\"a\":1} {\"b\":2}", false},
        {"{\"a\":1} trailing", false},
        {"[1] ]", false},
        {std::string(999, '[') + std::string(999, ']'), true},
        {std::string(5000, '[') + std::string(5000, ']'), false},
    };
    // White space after the value is accepted; a second value, loose words or a stray bracket is
    // not. 999 levels can be read and 5000 cannot. A refused text leaves the caller's value alone.
    for (const Case& c : cases) {
        Json::Value jValue("untouched");
        EXPECT_EQ(evs::jsonFromText(jValue, c.text), c.ok) << c.text.substr(0, 40);
        if (!c.ok) {
            EXPECT_EQ(jValue, Json::Value("untouched"));
        }
    }
}

TEST_F(Settings, SectionsNestedTooDeepAreRefused)
{
    Json::Value jIn = section("evornscheduler");
    // The section object is one level and the arrays are 63, which makes exactly 64 and is
    // accepted. Below, 64 arrays make 65 and are refused.
    jIn["deep"] = nestedArrays(63);  // 64 levels with the section itself
    ASSERT_EQ(configSet(jIn), 0);
    const std::string strBefore = readFile(path(EVORN_SCHEDULER_CONFIG_PATH));
    jIn["deep"] = nestedArrays(64);
    StdoutCapture capture;
    EXPECT_EQ(configSet(jIn), -1);
    EXPECT_NE(capture.take().find("Failed [evs::jsonDepth(jIn) > evs::kMaxJsonDepth]"), std::string::npos);
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), strBefore);
    // The copy is compared with the text read from the main file, so this also shows that the two
    // files were identical.
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_TMP_CONFIG_PATH)), strBefore);
}

// A settings file no reader can take (too deep, or with text after its
// value) fails configGet and configSet with a check line, and the store
// still opens, as with any unreadable settings file.
TEST_F(Settings, UnreadableSettingsNeverThrow)
{
    // The first text is too deep to read. The second starts with a valid section, so a reader that
    // stopped after the first value would accept it.
    for (const std::string& text : {std::string(5000, '[') + std::string(5000, ']'),
                                    std::string("{\"evornscheduler\":{\"type\":\"evornscheduler\"}} {}")}) {
        writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), text);
        Json::Value jNull, jOut, jIn = section("x");
        StdoutCapture capture;
        EXPECT_EQ(configGet(jNull, jOut), -1);
        EXPECT_EQ(configSet(jIn), -1);
        EXPECT_NE(capture.take().find("Failed [!jConfig.fromFile(EVORN_SCHEDULER_CONFIG_PATH)]"), std::string::npos);
        EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), text);
        Json::Value jConfig;
        // Bad settings stop the settings calls but not the opening of the store, which still
        // returns 0.
        ASSERT_EQ(initConfig("task", jConfig, &pDb, &pApi), 0);
        // Releases the handles so that the next round opens the store anew with the other text.
        closeStore();
    }
}

// ---- the database against the table definitions ---------------------------

namespace {

// Column name -> declared type of a table.
std::map<std::string, std::string> columnsOf(sqlite3* pDb, const std::string& table)
{
    std::map<std::string, std::string> columns;
    sqlite3_stmt* pStmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(pDb, ("PRAGMA table_info(" + table + ");").c_str(), -1, &pStmt, nullptr),
              SQLITE_OK);
    while (sqlite3_step(pStmt) == SQLITE_ROW) {
        columns[reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 1))] =
            reinterpret_cast<const char*>(sqlite3_column_text(pStmt, 2));
    }
    sqlite3_finalize(pStmt);
    return columns;
}

// Uses a connection of its own, creating the file if needed, and closes it before returning, so
// the library later opens the file afresh. The ASSERT leaves only this helper and does not end the
// calling test.
void execSql(const std::string& file, const std::string& sql)
{
    sqlite3* pDb = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &pDb), SQLITE_OK);
    char* szErr = nullptr;
    EXPECT_EQ(sqlite3_exec(pDb, sql.c_str(), nullptr, nullptr, &szErr), SQLITE_OK) << (szErr ? szErr : "");
    sqlite3_free(szErr);
    sqlite3_close(pDb);
}

}  // namespace

class Schema : public evstest::Sandbox {
protected:
    std::string createScript() const { return readFile(path(EVORN_SCHEDULER_TABLE_CREATE_PATH)); }
    // The create script as it was before the optional task and result columns.
    std::string oldCreateScript() const
    {
        // The older schema is derived from the current script by cutting out two task columns and
        // three result columns, so the rest of it follows the script. Each cut also drops the
        // comma before the removed columns, since SQL allows none after the last one.
        std::string sql = createScript();
        const std::pair<std::string, std::string> added[] = {
            {"  notify_mail       TEXT,\n  time_limit        INTEGER,\n  run_if            TEXT\n",
             "  notify_mail       TEXT\n"},
            {"  pid             INTEGER,\n  run_dir         TEXT,\n  duration_ms     INTEGER,\n"
             "  -- The run helper's start in clock ticks after boot: it names the process\n"
             "  -- whatever the wall clock does.\n"
             "  start_ticks     INTEGER\n",
             "  pid             INTEGER\n"},
        };
        for (const auto& cut : added) {
            size_t at = sql.find(cut.first);
            // The text has to match the script exactly, SQL comment included. A mismatch is
            // reported here; otherwise the script would keep the new columns and the upgrade tests
            // would start from the wrong schema.
            EXPECT_NE(at, std::string::npos) << cut.first;
            if (at != std::string::npos) {
                sql.replace(at, cut.first.size(), cut.second);
            }
        }
        return sql;
    }
    std::string dbPath() const { return path(EVORN_SCHEDULER_DB_PATH); }
    // initConfig("task") on what lies at the database path: its answer, and
    // the check lines it wrote in *pLog.
    int openTask(std::string* pLog)
    {
        Json::Value jConfig;
        StdoutCapture capture;
        // Fills the fixture's own handles, so a test can check afterwards that a failed opening
        // left them null.
        int iRet = initConfig("task", jConfig, &pDb, &pApi);
        *pLog = capture.take();
        return iRet;
    }
};

// Every table of the definitions is made by the create script with exactly
// the defined columns, each of the type the store writes for it.
TEST_F(Schema, CreateScriptAndDefinitionsAgree)
{
    execSql(dbPath(), createScript());
    sqlite3* pDbRaw = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
    Json::Value jDef = evstest::parseJson(readFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH)));
    for (const std::string& table : jDef.getMemberNames()) {
        std::map<std::string, std::string> columns = columnsOf(pDbRaw, table);
        const Json::Value& jColumns = jDef[table]["columns"];
        // The count is compared before the lookups below, because operator[] adds an entry for a
        // name it does not find. Equal counts, and a right type for each defined name, mean the
        // table has no extra column.
        EXPECT_EQ(columns.size(), jColumns.size()) << table;
        for (const std::string& name : jColumns.getMemberNames()) {
            const std::string type = jColumns[name].asString();
            // Integers and booleans are both kept as INTEGER, and every other defined type as
            // TEXT.
            const std::string want = (type == "integer" || type == "boolean") ? "INTEGER" : "TEXT";
            EXPECT_EQ(columns[name], want) << table << "." << name << " (" << type << ")";
        }
    }
    sqlite3_close(pDbRaw);
}

TEST_F(Schema, OlderDatabaseGainsTheNewColumnsAndRunsAsBefore)
{
    // Creates the older tables with one task and one finished run. The start time 1700000000 is
    // also the name of the run's directory made below, which is how the files of an old run are
    // located.
    execSql(dbPath(), oldCreateScript() +
                          "INSERT INTO task (task_name, event, enable, depend_on_task, operation_type, operation,"
                          " owner, run_the_same_time, status) VALUES"
                          " ('Old', 'ev', 1, '', 'script', 'echo old', 0, 0, '{\"running\":[]}');"
                          "INSERT INTO task_result (task_name, start_time, stop_time, exit_info, pid) VALUES"
                          " ('Old', 1700000000, 1700000001, '{\"exit_type\":\"normal\",\"exit_code\":0}', 1);");
    // Its run directory on the share, as launches before run_dir laid it out.
    addShare("logs", root + "/shares/logs");
    ASSERT_EQ(evstest::sh("mkdir -p '" + root + "/shares/logs/Old/1700000000'"), 0);
    writeFile(root + "/shares/logs/Old/1700000000/output.log", "old output\n");
    Json::Value jSettings(Json::objectValue);
    jSettings["type"] = "evornscheduler";
    jSettings["output_path"] = "logs";
    ASSERT_EQ(configSet(jSettings), 0);
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> beforeResults;
    {
        // The raw connection lives in this block only and is closed before the store is opened.
        sqlite3* pDbRaw = nullptr;
        ASSERT_EQ(sqlite3_open(dbPath().c_str(), &pDbRaw), SQLITE_OK);
        before = columnsOf(pDbRaw, "task");
        beforeResults = columnsOf(pDbRaw, "task_result");
        sqlite3_close(pDbRaw);
    }
    // Guards the premise: if the older script already had the new columns, the checks after the
    // opening would prove nothing.
    ASSERT_EQ(before.count("time_limit"), 0u);
    ASSERT_EQ(beforeResults.count("run_dir"), 0u);

    openStore();
    std::map<std::string, std::string> after = columnsOf(pDb, "task");
    EXPECT_EQ(after["time_limit"], "INTEGER");
    EXPECT_EQ(after["run_if"], "TEXT");
    // The exact growth, two columns for task and three for task_result, shows that the missing
    // columns were added and nothing else changed in number.
    EXPECT_EQ(after.size(), before.size() + 2);
    std::map<std::string, std::string> afterResults = columnsOf(pDb, "task_result");
    EXPECT_EQ(afterResults["run_dir"], "TEXT");
    EXPECT_EQ(afterResults["duration_ms"], "INTEGER");
    EXPECT_EQ(afterResults["start_ticks"], "INTEGER");
    EXPECT_EQ(afterResults.size(), beforeResults.size() + 3);
    // Absent stays absent: the old records have no value in the new columns.
    Json::Value jOld = storedTask("Old");
    EXPECT_FALSE(jOld.isMember("time_limit"));
    EXPECT_FALSE(jOld.isMember("run_if"));
    Json::Value jResults = results("Old");
    ASSERT_EQ(jResults.size(), 1u);
    EXPECT_FALSE(jResults[0].isMember("run_dir"));
    // The old run's files are found where its start time put them.
    Json::Value jAsk(Json::objectValue);
    jAsk["result_id"] = jResults[0]["result_id"];
    jAsk["task_name"] = "Old";
    Json::Value jFiles(Json::objectValue);
    // The old result has no run_dir, so the call has to fall back on the start time to find
    // output.log.
    ASSERT_EQ(recResultGetFile(pApiResult, jAsk, jFiles), 0);
    EXPECT_EQ(jFiles["script_out"], "old output\n");

    Json::Value jIn(Json::objectValue);
    jIn["event"] = "ev";
    // Runs the old task through the upgraded tables. Its result comes second in the list and has
    // values in the new columns.
    ASSERT_EQ(runByEvent(pApi, pApiResult, jIn, pDb), 0);
    jResults = results("Old");
    ASSERT_EQ(jResults.size(), 2u);
    EXPECT_EQ(jResults[1]["exit_info"], evstest::parseJson(R"({"exit_type":"normal","exit_code":0})"));
    EXPECT_EQ(storedTask("Old")["last_exit_info"], jResults[1]["exit_info"]);
    EXPECT_TRUE(jResults[1]["duration_ms"].isIntegral()) << jResults[1];
    // A new run records its directory in run_dir, so the path is built from that and not from the
    // start time.
    EXPECT_EQ(readFile(root + "/shares/logs/Old/" + jResults[1]["run_dir"].asString() + "/output.log"), "old\n");

    // A second opening finds nothing more to add.
    closeStore();
    openStore();
    // The complete maps are compared, so a changed type would be noticed as well as an added
    // column.
    EXPECT_EQ(columnsOf(pDb, "task"), after);
    EXPECT_EQ(columnsOf(pDb, "task_result"), afterResults);
}

TEST_F(Schema, WhatCannotBeAdaptedFailsTheOpening)
{
    struct Case {
        const char* szName;
        std::string strDatabase;  // SQL run on a new file, or the file's bytes
        bool blSql;
        const char* szCondition;
    };
    std::string strOwnerAsText = oldCreateScript();
    // 25 is the length of the text searched for, 5 for the name, 13 blanks and 7 for INTEGER, so
    // the replacement covers the old type completely.
    strOwnerAsText.replace(strOwnerAsText.find("owner             INTEGER"), 25, "owner             TEXT   ");
    // Three kinds of database the opening cannot adapt. Other missing columns are added at
    // opening, as the older database shows, but a missing key column is refused; so is a column of
    // the wrong type, and a file that is no database.
    const std::vector<Case> cases = {
        {"a column of another type", strOwnerAsText, true, "a column's type differs from its definition"},
        {"no key column", "CREATE TABLE task (event TEXT);", true, "the database lacks the key column"},
        {"not a database", std::string(8192, 'x'), false, "strAnswer != \"ok\""},
    };
    for (const Case& c : cases) {
        // Removes the database of the round before, so that each case starts with only its own
        // content.
        unlink(dbPath().c_str());
        if (c.blSql) {
            execSql(dbPath(), c.strDatabase);
        } else {
            writeFile(dbPath(), c.strDatabase, 0700);
        }
        std::string log;
        EXPECT_EQ(openTask(&log), -1) << c.szName;
        EXPECT_NE(log.find(std::string("Failed [") + c.szCondition + "]"), std::string::npos) << c.szName << log;
        // A failed opening must not hand back a half-open store: both handles are null again.
        EXPECT_EQ(pDb, nullptr) << c.szName;
        EXPECT_EQ(pApi, nullptr) << c.szName;
    }
}

TEST_F(Schema, DamagedDatabaseFailsTheOpening)
{
    openStore();
    // 200 records with 300 characters each come to over 60000 bytes, well above the three pages of
    // 4096 bytes required below.
    for (int i = 0; i < 200; ++i) {
        storeTask(task("T" + std::to_string(i), "ev", "", std::string(300, 'x')));
    }
    closeStore();
    // The last connection closed has moved the log into the file: overwrite
    // a page past the header with garbage.
    struct stat st;
    ASSERT_EQ(stat(dbPath().c_str(), &st), 0);
    ASSERT_GT(st.st_size, 3 * 4096);
    int fd = open(dbPath().c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string garbage(4096, '\xa5');
    // Writing starts at offset 4096, so the header in the first bytes stays valid. The file still
    // looks like a database, and the damage is left for the integrity check to find.
    ASSERT_EQ(pwrite(fd, garbage.data(), garbage.size(), 4096), 4096);
    close(fd);
    // The check runs at the first opening after a boot: the mark of the
    // check passed in this boot names another boot after a restart.
    const std::string strMark = dbPath() + "-checked";
    // The mark begins with the boot id, 36 characters, and one separator. Changing the first eight
    // characters makes it name a different boot, so the check is due again.
    std::string mark = readFile(strMark);
    ASSERT_EQ(mark.size(), 36 + 1 + mark.substr(37).size()) << mark;
    mark.replace(0, 8, "00000000");
    writeFile(strMark, mark, 0600);
    std::string log;
    EXPECT_EQ(openTask(&log), -1);
    EXPECT_NE(log.find("Failed [0 > evs::checkDatabaseIntact(pDb)]"), std::string::npos) << log;
}

// A check passed in this boot is not repeated by later connections (it reads
// the whole database); another database file in the same place is checked.
TEST_F(Schema, IntegrityIsCheckedOncePerBootAndDatabaseFile)
{
    openStore();
    closeStore();
    const std::string strMark = dbPath() + "-checked";
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string strBoot;
    ASSERT_TRUE(std::getline(boot, strBoot));
    // rfind with position 0 tests only the start of the text: the mark has to begin with the
    // current boot id and a blank.
    EXPECT_EQ(readFile(strMark).rfind(strBoot + " ", 0), 0u) << readFile(strMark);
    EXPECT_FALSE(evs::integrityCheckDue(dbPath()));
    // Restored from a copy: a new file under the database's name.
    const std::string strCopy = dbPath() + ".copy";
    // A hard link keeps the old inode in use while the new file is written, so the new file cannot
    // be given the same inode number. Its bytes are equal, and only its identity differs.
    ASSERT_EQ(link(dbPath().c_str(), strCopy.c_str()), 0);
    ASSERT_EQ(unlink(dbPath().c_str()), 0);
    writeFile(dbPath(), readFile(strCopy), 0700);
    unlink(strCopy.c_str());
    EXPECT_TRUE(evs::integrityCheckDue(dbPath()));
    // A link in place of the mark is not read.
    unlink(strMark.c_str());
    // Opening the store again writes a mark that fits the present file, so the check would not be
    // due if the mark were read.
    openStore();
    closeStore();
    const std::string strMoved = strMark + ".moved";
    ASSERT_EQ(rename(strMark.c_str(), strMoved.c_str()), 0);
    // The link leads to that valid mark. The check being due therefore shows that the link was not
    // followed.
    ASSERT_EQ(symlink(strMoved.c_str(), strMark.c_str()), 0);
    EXPECT_TRUE(evs::integrityCheckDue(dbPath()));
}

TEST_F(Schema, UnknownTableFailsBeforeTheDatabaseIsOpened)
{
    Json::Value jConfig;
    StdoutCapture capture;
    // The table name is looked up in the definitions first, which is why no database file exists
    // after the failure.
    EXPECT_EQ(initConfig("no_such_table", jConfig, &pDb, &pApi), -1);
    EXPECT_NE(capture.take().find("Failed [!jTableDef[strTableName].isObject()]"), std::string::npos);
    EXPECT_EQ(pDb, nullptr);
    EXPECT_FALSE(exists(dbPath()));
}

// Double quotes name columns only: one the table lacks is an error, never
// the text of its name.
TEST_F(Schema, DoubleQuotedNamesAreNeverTexts)
{
    openStore();
    sqlite3_stmt* pStmt = nullptr;
    // SQLite can be set to take an unknown name in double quotes as a text, which would let this
    // statement compile. Failure shows that the connection has this turned off. A failed prepare
    // leaves pStmt null, and finalizing null does nothing.
    EXPECT_NE(sqlite3_prepare_v2(pDb, "SELECT \"no_such_column\" FROM task;", -1, &pStmt, nullptr), SQLITE_OK);
    sqlite3_finalize(pStmt);
    EXPECT_EQ(sqlite3_prepare_v2(pDb, "SELECT \"task_name\" FROM task;", -1, &pStmt, nullptr), SQLITE_OK);
    sqlite3_finalize(pStmt);
}

// Commits reach the disk before they are reported (the write-ahead log alone
// may lose the last ones on power loss).
TEST_F(StoreSetup, CommitsAreDurable)
{
    openStore();
    sqlite3_stmt* pStmt = nullptr;
    // The setting belongs to the connection, so it is asked on the library's own pDb; a connection
    // opened here would only show its own value.
    ASSERT_EQ(sqlite3_prepare_v2(pDb, "PRAGMA synchronous;", -1, &pStmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(pStmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(pStmt, 0), 2);  // FULL
    sqlite3_finalize(pStmt);
}

namespace {

// The names in a directory that start with prefix.
std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    if (DIR* pDir = opendir(dir.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            if (std::string(pEntry->d_name).rfind(prefix, 0) == 0) {
                names.push_back(pEntry->d_name);
            }
        }
        closedir(pDir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A directory planted at the settings copy's name: configSet fails, and
// leaves the settings file, the planted directory and both directories as
// they were, with or without a settings file before.
TEST_F(Settings, FailedSetLeavesBothFilesAsTheyWere)
{
    const std::string strMain = path(EVORN_SCHEDULER_CONFIG_PATH);
    const std::string strCopy = path(EVORN_SCHEDULER_TMP_CONFIG_PATH);
    const std::string strMainDir = strMain.substr(0, strMain.rfind('/'));
    // The second round matters as much as the first: without an earlier settings file, a failed
    // set has to leave none behind, not just restore old text.
    for (bool blBefore : {true, false}) {
        SCOPED_TRACE(blBefore ? "settings file before" : "no settings file before");
        // Clears what the previous round may have left. The copy's name can hold a directory or a
        // file, so both removals are tried and a failing one is ignored.
        unlink(strMain.c_str());
        rmdir(strCopy.c_str());
        unlink(strCopy.c_str());
        if (blBefore) {
            Json::Value jOld = section("evornscheduler", R"(,"output_path":"old")");
            ASSERT_EQ(configSet(jOld), 0);
            // The set before this wrote both files. The copy has to go so that a directory can
            // take its name.
            unlink(strCopy.c_str());
        }
        const std::string strBefore = blBefore ? readFile(strMain) : std::string();
        // Both listings are taken before the call, so a temporary file left behind whose name
        // starts like the settings file shows up as a difference.
        const auto mainNames = namesWithPrefix(strMainDir, "evornscheduler-conf.json");
        ASSERT_EQ(mkdir(strCopy.c_str(), 0755), 0);
        // The file makes the directory non-empty, so it cannot be removed with rmdir, and its
        // content shows later that nothing inside was touched.
        writeFile(strCopy + "/inside", "planted");
        const auto tmpNames = namesWithPrefix(root + "/tmp", "evornscheduler-conf.json");

        Json::Value jNew = section("evornscheduler", R"(,"output_path":"new")");
        StdoutCapture capture;
        EXPECT_EQ(configSet(jNew), -1);
        EXPECT_NE(capture.take().find("Failed [!jConfig.toFile(EVORN_SCHEDULER_TMP_CONFIG_PATH, true)]"),
                  std::string::npos);
        // The main file must exist afterwards exactly when it did before, although the failure
        // concerns the copy.
        EXPECT_EQ(exists(strMain), blBefore);
        if (blBefore) {
            EXPECT_EQ(readFile(strMain), strBefore);
            EXPECT_EQ(modeOf(strMain), 0644);
        }
        EXPECT_EQ(readFile(strCopy + "/inside"), "planted");
        // Nothing was left beside either file.
        EXPECT_EQ(namesWithPrefix(strMainDir, "evornscheduler-conf.json"), mainNames);
        EXPECT_EQ(namesWithPrefix(root + "/tmp", "evornscheduler-conf.json"), tmpNames);
        unlink((strCopy + "/inside").c_str());
        rmdir(strCopy.c_str());
    }
    // With the name free again, the same call succeeds.
    Json::Value jNew = section("evornscheduler", R"(,"output_path":"new")");
    // Shows that the failures came from the planted directory and left nothing that blocks a later
    // set.
    EXPECT_EQ(configSet(jNew), 0);
    EXPECT_EQ(readFile(strMain), readFile(strCopy));
}

// Texts from users (names, addresses) reach log lines with their control
// characters escaped: a line stays one line and types nothing into a
// terminal.
TEST(LogLines, ControlCharactersAreEscaped)
{
    blLogToStdout = true;
    errno = 0;
    StdoutCapture capture;
    // Holds a line feed followed by text shaped like a check line, then CR, tab, a terminal
    // sequence and DEL. Left raw, the line feed would make the rest look like a log line of its
    // own.
    const std::string strName = "evil\nFailed [forged]\r\t\x1b[2J\x7f";
    EVS_ERROR("task=%s", strName.c_str());
    EVS_LOCATED("name=%s", strName.c_str());
    // Called directly, so that the name stands where the text of a condition normally does; that
    // part of the line has to be escaped too.
    evs::logCheck(kLogUnit, 1, strName.c_str());
    std::string out = capture.take();
    const std::string strShown = "evil\\nFailed [forged]\\r\\t\\x1b[2J\\x7f";
    EXPECT_NE(out.find("task=" + strShown + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("name=" + strShown + "(Success)\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed [" + strShown + "](Success)\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);  // 1 + 2 + 2 line ends of the layouts

    // A format's own closing line end stays one.
    StdoutCapture capture2;
    // The line feed in the argument is escaped while the one ending the format is kept, and the
    // layout adds its own, hence two at the end.
    EVS_ERROR("sent to %s\n", "a\nb");
    EXPECT_NE(capture2.take().find("sent to a\\nb\n\n"), std::string::npos);
}

// Every JSON file the library reads holds one value and nothing after it.
TEST_F(Settings, TextAfterTheValueFailsEveryJsonFile)
{
    const std::string strDef = readFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH));
    const std::string strEvents = readFile(path(EVORN_SCHEDULER_EVENT_PATH));
    Json::Value jOut;
    // Both files are read successfully first, so the failures below can only come from the text
    // appended to them.
    ASSERT_EQ(loadTableDef(jOut), 0);
    ASSERT_EQ(eventList(jOut), 0);
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), strDef + "\n{\"task\":{}}\n");
    writeFile(path(EVORN_SCHEDULER_EVENT_PATH), strEvents + " ]");
    StdoutCapture capture;
    EXPECT_EQ(loadTableDef(jOut), -1);
    EXPECT_EQ(eventList(jOut), -1);
    Json::Value jConfig;
    // The opening reads the table definitions itself, so it has to fail on the same file.
    EXPECT_EQ(initConfig("task", jConfig, &pDb, &pApi), -1);
    const std::string strLog = capture.take();
    EXPECT_NE(strLog.find("Failed [!jTableDef.fromFile(string(EVORN_SCHEDULER_TABLE_DEFINE_PATH))]"), std::string::npos);
    EXPECT_NE(strLog.find("Failed [!jEventOut.fromFile(EVORN_SCHEDULER_EVENT_PATH)]"), std::string::npos);
}

// Several hosts opening the same older database at once: each opens, and
// the new columns are there once.
TEST_F(Schema, HostsOpeningAnOlderDatabaseTogetherAllSucceed)
{
    // The file is made on a connection that is closed again before the forks, because an SQLite
    // connection must not be carried into a child process.
    execSql(dbPath(), oldCreateScript());
    fflush(nullptr);
    std::vector<pid_t> vecPids;
    for (int i = 0; i < 6; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Json::Value jConfig;
            // Each child uses handles of its own and opens both tables, so six processes compete
            // to add the same columns.
            sqlite3* pDbChild = nullptr;
            VornJsonDbApi* pTasks = nullptr;
            VornJsonDbApi* pResults = nullptr;
            const bool blOk = initConfig("task", jConfig, &pDbChild, &pTasks) == 0 &&
                              initConfig("task_result", jConfig, &pDbChild, &pResults) == 0;
            // Runs after a failed opening as well; handles that are still null are accepted by the
            // teardown.
            freeConfig(&pDbChild, &pTasks, &pResults);
            _exit(blOk ? 0 : 1);
        }
        vecPids.push_back(pid);
    }
    // Waiting starts only after all six have been forked. A wait inside the first loop would run
    // them one after another, without any contest.
    for (pid_t pid : vecPids) {
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        EXPECT_TRUE(WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0) << iStatus;
    }
    // The parent opens the database last and finds the new columns with the right types, whichever
    // child added them.
    openStore();
    std::map<std::string, std::string> columns = columnsOf(pDb, "task");
    EXPECT_EQ(columns["time_limit"], "INTEGER");
    EXPECT_EQ(columns["run_if"], "TEXT");
}
