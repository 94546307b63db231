// The library's log lines: check lines, diagnostics, the system log's
// forms, and texts from users that reach a line.
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sched.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <regex>

#include "frame/log.h"
#include "support/sandbox.h"

using evstest::StdoutCapture;

namespace {

// Logs through the library's macros and compares the resulting text with exact strings or
// patterns, in which "util" is this unit's name. Lines go either to stdout, where a capture
// collects them, or to the system log, which a forked child reads from its own socket and passes
// back through a pipe. The destination flag, the debug flag and errno are process-wide and shape
// the text, so tests set them before logging where the result depends on them.
static constexpr const char* kLogUnit = "util";

// EVS_CHECK takes the failure condition: 3 logs "iValue > 2" and returns -1, while 1 logs nothing
// and returns 0. The parameter's name is part of the expected text.
int failingCheck(int iValue)
{
    EVS_CHECK(iValue > 2, -1);
    return 0;
}

}  // namespace

TEST(LogLines, CheckLineOnStdoutEndsWithTwoLineFeeds)
{
    blLogToStdout = true;
    errno = ENOENT;
    StdoutCapture capture;
    EXPECT_EQ(failingCheck(3), -1);
    EXPECT_EQ(failingCheck(1), 0);
    std::string out = capture.take();
    // The pattern must match the whole capture, so it also proves that the passing check wrote
    // nothing.
    std::regex layout("^\\(" + std::to_string(getpid()) +
                      "\\) util:[0-9]+ \\(util:[0-9]+\\)Failed \\[iValue > 2\\]\\(No such file or directory\\)\n\n$");
    EXPECT_TRUE(std::regex_match(out, layout)) << out;
}

TEST(LogLines, DiagnosticOnlyWithDebugOutputErrorAlways)
{
    blLogToStdout = true;
    // The located line closes with the text of errno, so 0 is what makes it end in "(Success)".
    errno = 0;
    StdoutCapture capture;
    blDebugOutput = false;
    EVS_DIAG("hidden %d", 1);
    EVS_ERROR("always %s", "there");
    blDebugOutput = true;
    EVS_DIAG("shown %d", 2);
    EVS_LOCATED("no result record found!");
    blDebugOutput = false;
    std::string out = capture.take();
    std::string pid = std::to_string(getpid());
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    // Error and diagnostic lines have one line end and no errno text; the located line repeats its
    // position, adds the errno text and ends with two.
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(" + pid + "\\) util:[0-9]+ always there\n")));
    EXPECT_TRUE(std::regex_search(out, std::regex("\\(" + pid + "\\) util:[0-9]+ shown 2\n")));
    EXPECT_TRUE(std::regex_search(
        out, std::regex("\\(" + pid + "\\) util:[0-9]+ \\(util:[0-9]+\\)no result record found!\\(Success\\)\n\n")));
}

TEST(LogLines, MessageTextIsNeverAFormat)
{
    StdoutCapture capture;
    // The argument holds conversions itself. If the finished text were used as a format again,
    // they would read arguments that do not exist, and %n would write through one.
    EVS_ERROR("jTask=%s", "{\"a\":\"%s%n%d\"}");
    EXPECT_NE(capture.take().find("jTask={\"a\":\"%s%n%d\"}"), std::string::npos);
}

// The system-log forms, as they reach the log socket. A child in a mount
// namespace of its own lays a fresh /dev with a socket at /dev/log and reads
// what the library sends there. Every line is priority 3 (user facility).
TEST(LogLines, SystemLogForms)
{
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // Empties the stdio buffers so the child does not inherit pending text that could be printed
    // twice.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(pipeFds[0]);
        // Making all mounts private first keeps the new /dev from spreading to the parent's
        // namespace. Exit code 77 tells the parent that the set-up was not possible, which it
        // turns into a skip.
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
            _exit(77);
        }
        int sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        strcpy(addr.sun_path, "/dev/log");
        if (sock < 0 || bind(sock, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
            _exit(77);
        }
        // Drops a connection inherited from the parent, so the next message connects to the socket
        // just bound.
        closelog();
        blLogToStdout = false;
        blDebugOutput = true;
        errno = 0;
        failingCheck(3);
        // A nonzero errno appears twice in a check's record, once in the line and once appended
        // after it; with 0 it appears only once.
        errno = ENOENT;
        failingCheck(3);
        errno = 0;
        EVS_DIAG("diag %d", 7);
        errno = EACCES;
        EVS_ERROR("error %s", "line");
        errno = 0;
        EVS_LOCATED("no result record found!");
        blDebugOutput = false;
        // Must send nothing. If it did, it would arrive sixth, in the place where "last" is
        // expected.
        EVS_DIAG("never %d", 8);
        EVS_ERROR("last");
        std::string all;
        // The six records wait in the socket's queue, since this process both sends and reads.
        // recv blocks, so the count has to equal the number of messages sent above.
        for (int i = 0; i < 6; ++i) {
            char buf[2048];
            ssize_t n = recv(sock, buf, sizeof buf, 0);
            all.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
            // Records contain line feeds themselves, so a different byte has to separate them.
            all += '\x1e';  // record separator
        }
        ssize_t written = write(pipeFds[1], all.data(), all.size());
        _exit(written == static_cast<ssize_t>(all.size()) ? 0 : 1);
    }
    // Without this the read loop would never see the end of the pipe. The loop runs before waitpid
    // so the child cannot get stuck on a full pipe.
    close(pipeFds[1]);
    std::string all;
    char buf[4096];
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
    for (size_t start = 0, end; (end = all.find('\x1e', start)) != std::string::npos; start = end + 1) {
        records.push_back(all.substr(start, end - start));
    }
    ASSERT_EQ(records.size(), 6u);
    const std::string pid_ = std::to_string(pid);
    // 11 is facility 1 times 8 plus priority 3; the wildcard skips what syslog puts before the
    // message.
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
        // Fills in the child's process id, since the child did the logging. Each pattern holds the
        // placeholder once.
        pattern.replace(pattern.find("PID"), 3, pid_);
        EXPECT_TRUE(std::regex_search(records[i], std::regex(pattern))) << records[i] << "\nwanted " << pattern;
    }
}

// Texts from users (names, addresses) reach log lines with their control
// characters escaped: a line stays one line and types nothing into a
// terminal.
TEST(LogLines, ControlCharactersAreEscaped)
{
    blLogToStdout = true;
    errno = 0;
    StdoutCapture capture;
    const std::string strName = "evil\nFailed [forged]\r\t\x1b[2J\x7f";
    EVS_ERROR("task=%s", strName.c_str());
    EVS_LOCATED("name=%s", strName.c_str());
    // Passes the text as the condition of a check, the third way it can enter a line.
    evs::logCheck(kLogUnit, 1, strName.c_str());
    std::string out = capture.take();
    // Line feed, carriage return and tab get their short escapes, other control bytes two hex
    // digits.
    const std::string strShown = "evil\\nFailed [forged]\\r\\t\\x1b[2J\\x7f";
    EXPECT_NE(out.find("task=" + strShown + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("name=" + strShown + "(Success)\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Failed [" + strShown + "](Success)\n\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 5);  // 1 + 2 + 2 line ends of the layouts

    // A format's own closing line end stays one.
    StdoutCapture capture2;
    // The line feed inside the argument is escaped, while the format's own is kept and followed by
    // the layout's, hence two at the end.
    EVS_ERROR("sent to %s\n", "a\nb");
    EXPECT_NE(capture2.take().find("sent to a\\nb\n\n"), std::string::npos);
}
