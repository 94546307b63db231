// The lock holder's process: waits for its sign, takes the write lock, and
// lets go on the test's byte or on the engine's line.
#include "support/lock_holder.h"

#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "support/sandbox.h"

namespace evstest {

namespace {

constexpr int kReleasedOnSign = 0;
constexpr int kNotLocked = 1;
constexpr int kBoundReached = 4;

// Whether the test has written its byte (or gone).
bool toldToLetGo(int fd)
{
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

int holdUntilSign(int fdRelease, const LockPlan& plan)
{
    const bool blOnText = !plan.strReleaseFile.empty();
    const bool blSign = waitFor(
        [&] {
            return toldToLetGo(fdRelease) ||
                   (blOnText && readFile(plan.strReleaseFile).find(plan.strReleaseText) != std::string::npos);
        },
        plan.iBoundSeconds);
    return blSign ? kReleasedOnSign : kBoundReached;
}

[[noreturn]] void runHolder(const std::string& strDb, const LockPlan& plan, int fdRelease, int fdLocked)
{
    if (!plan.strSign.empty() && !waitFor([&] { return exists(plan.strSign); }, plan.iBoundSeconds)) {
        _exit(kNotLocked);
    }
    sqlite3* pDb = nullptr;
    char c = 'x';
    // The engine may be in a write of its own when the sign comes.
    if (sqlite3_open(strDb.c_str(), &pDb) == SQLITE_OK &&
        sqlite3_busy_timeout(pDb, plan.iBoundSeconds * 1000) == SQLITE_OK &&
        sqlite3_exec(pDb, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK) {
        c = 'L';
        if (!plan.strSignLocked.empty()) {
            writeFile(plan.strSignLocked, "");
        }
    }
    if (write(fdLocked, &c, 1) != 1 || c != 'L') {
        _exit(kNotLocked);
    }
    const int iEnd = holdUntilSign(fdRelease, plan);
    sqlite3_exec(pDb, "ROLLBACK;", nullptr, nullptr, nullptr);
    sqlite3_close(pDb);
    _exit(iEnd);
}

}  // namespace

LockHolder::LockHolder(const std::string& strDb, const LockPlan& plan)
{
    // A socket towards the holder: telling it after it has gone is no
    // SIGPIPE for the test.
    int toChild[2], toParent[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, toChild) != 0 || pipe(toParent) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    if (!plan.strReleaseFile.empty()) {
        fflush(stdout);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        close(toChild[1]);
        close(toParent[0]);
        runHolder(strDb, plan, toChild[0], toParent[1]);
    }
    close(toChild[0]);
    close(toParent[1]);
    m_fdRelease = toChild[1];
    m_fdLocked = toParent[0];
    if (plan.strSign.empty()) {
        waitLocked();
    }
}

bool LockHolder::waitLocked()
{
    char c = 0;
    m_blLocked = read(m_fdLocked, &c, 1) == 1 && c == 'L';
    EXPECT_TRUE(m_blLocked) << "the other connection did not get the lock";
    return m_blLocked;
}

void LockHolder::release()
{
    if (m_pid <= 0) {
        return;
    }
    if (send(m_fdRelease, "x", 1, MSG_NOSIGNAL) != 1 && errno != EPIPE) {
        kill(m_pid, SIGKILL);
    }
    int iStatus = 0;
    waitpid(m_pid, &iStatus, 0);
    m_blOnSign = WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == kReleasedOnSign;
    m_pid = 0;
    close(m_fdRelease);
    close(m_fdLocked);
}

}  // namespace evstest
