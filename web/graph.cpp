// The graph drawn as SVG by `dot` from the host library's DOT text.
#include "graph.h"

#include "checks.h"
#include "common.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace web {

namespace {

constexpr const char* kDot = "/usr/bin/dot";
constexpr size_t kMaxSvg = 16 << 20;
constexpr int kTimeoutMs = 10000;

// Both pipes between the server and dot: dot reads the text from the first
// and writes the SVG into the second.
struct DotPipes {
    Fd fdInRead, fdInWrite, fdOutRead, fdOutWrite;
};

DotPipes makePipes()
{
    DotPipes pipes;
    int fdsIn[2], fdsOut[2];
    if (pipe2(fdsIn, O_CLOEXEC) != 0) {
        throw HttpError(500, "cannot run Graphviz: no pipe");
    }
    pipes.fdInRead.reset(fdsIn[0]);
    pipes.fdInWrite.reset(fdsIn[1]);
    if (pipe2(fdsOut, O_CLOEXEC) != 0) {
        throw HttpError(500, "cannot run Graphviz: no pipe");
    }
    pipes.fdOutRead.reset(fdsOut[0]);
    pipes.fdOutWrite.reset(fdsOut[1]);
    return pipes;
}

// dot on the pipes, its errors thrown away; the server keeps its own ends.
pid_t startDot(DotPipes& pipes)
{
    char szArg0[] = "dot", szArg1[] = "-Tsvg";
    char* argv[] = {szArg0, szArg1, nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        throw HttpError(500, "cannot run Graphviz: no process");
    }
    if (pid == 0) {
        dup2(pipes.fdInRead.get(), 0);
        dup2(pipes.fdOutWrite.get(), 1);
        int fdNull = ::open("/dev/null", O_WRONLY);
        if (fdNull >= 0) {
            dup2(fdNull, 2);
        }
        prepareChildForExec();
        execv(kDot, argv);
        _exit(127);
    }
    pipes.fdInRead.reset();
    pipes.fdOutWrite.reset();
    return pid;
}

// How the exchange with dot ended: its output closed (or poll failed), or
// the server gave up on it.
enum class DotEnd { Closed, TimedOut, TooLong };

// Writes what the pipe takes of the text, closing it once all is written or
// dot stopped reading.
void writeSome(Fd& fdIn, const std::string& strDot, size_t& cbWritten)
{
    ssize_t cbWrote = ::write(fdIn.get(), strDot.data() + cbWritten, strDot.size() - cbWritten);
    if (cbWrote > 0) {
        cbWritten += static_cast<size_t>(cbWrote);
    }
    if ((cbWrote < 0 && errno != EAGAIN) || cbWritten == strDot.size()) {
        fdIn.reset();
    }
}

// Reads what dot has written, closing the pipe at its end; false once the
// SVG is too long.
bool readSome(Fd& fdOut, std::string& strSvg)
{
    char buf[65536];
    ssize_t cbRead = ::read(fdOut.get(), buf, sizeof buf);
    if (cbRead > 0) {
        strSvg.append(buf, static_cast<size_t>(cbRead));
        return strSvg.size() <= kMaxSvg;
    }
    if (cbRead == 0 || errno != EINTR) {
        fdOut.reset();
    }
    return true;
}

// Writes the text to dot while reading its SVG, both at once so that
// neither pipe fills, until dot closes its output or the deadline passes.
DotEnd exchange(Fd& fdIn, Fd& fdOut, const std::string& strDot, std::string& strSvg)
{
    fcntl(fdIn.get(), F_SETFL, O_NONBLOCK);
    size_t cbWritten = 0;
    const auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    if (strDot.empty()) {
        fdIn.reset();
    }
    while (fdOut.get() >= 0) {
        int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0) {
            return DotEnd::TimedOut;
        }
        struct pollfd fds[2] = {{fdOut.get(), POLLIN, 0}, {fdIn.get(), POLLOUT, 0}};
        int nReady = poll(fds, fdIn.get() >= 0 ? 2 : 1, iLeft);
        if (nReady < 0 && errno != EINTR) {
            break;
        }
        if (fdIn.get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            writeSome(fdIn, strDot, cbWritten);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && !readSome(fdOut, strSvg)) {
            return DotEnd::TooLong;
        }
    }
    return DotEnd::Closed;
}

// dot's wait status, once it has ended; killed first when the server gave up.
int reap(pid_t pid, DotEnd end)
{
    if (end != DotEnd::Closed) {
        kill(pid, SIGKILL);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    return iStatus;
}

// HttpError 500 saying why dot drew nothing usable.
void throwUnlessDrawn(DotEnd end, int iStatus)
{
    if (end == DotEnd::TimedOut) {
        throw HttpError(500, "Graphviz took longer than 10 s to draw the graph");
    }
    if (end == DotEnd::TooLong) {
        throw HttpError(500, "the graph is too large to draw");
    }
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        throw HttpError(500, WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 127
                                 ? std::string("cannot run Graphviz (") + kDot + "): install the graphviz package"
                                 : "Graphviz could not draw the graph");
    }
}

}  // namespace

std::string renderSvg(const std::string& strDot)
{
    DotPipes pipes = makePipes();
    const pid_t pid = startDot(pipes);
    std::string strSvg;
    const DotEnd end = exchange(pipes.fdInWrite, pipes.fdOutRead, strDot, strSvg);
    throwUnlessDrawn(end, reap(pid, end));
    return strSvg;
}

}  // namespace web
