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

}  // namespace

std::string renderSvg(const std::string& strDot)
{
    int inPipe[2], outPipe[2];
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        throw HttpError(500, "cannot run Graphviz: no pipe");
    }
    Fd inRead(inPipe[0]), inWrite(inPipe[1]);
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        throw HttpError(500, "cannot run Graphviz: no pipe");
    }
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    char szArg0[] = "dot", szArg1[] = "-Tsvg";
    char* argv[] = {szArg0, szArg1, nullptr};
    pid_t pid = fork();
    if (pid < 0) {
        throw HttpError(500, "cannot run Graphviz: no process");
    }
    if (pid == 0) {
        dup2(inRead.get(), 0);
        dup2(outWrite.get(), 1);
        int fdNull = ::open("/dev/null", O_WRONLY);
        if (fdNull >= 0) {
            dup2(fdNull, 2);
        }
        prepareChildForExec();
        execv(kDot, argv);
        _exit(127);
    }
    inRead.reset();
    outWrite.reset();
    fcntl(inWrite.get(), F_SETFL, O_NONBLOCK);
    std::string strSvg;
    size_t cbWritten = 0;
    bool blTooLong = false, blTimedOut = false;
    auto tpEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    if (strDot.empty()) {
        inWrite.reset();
    }
    while (outRead.get() >= 0) {
        int iLeft = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(tpEnd - std::chrono::steady_clock::now()).count());
        if (iLeft <= 0) {
            blTimedOut = true;
            break;
        }
        struct pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {inWrite.get(), POLLOUT, 0}};
        int n = poll(fds, inWrite.get() >= 0 ? 2 : 1, iLeft);
        if (n < 0 && errno != EINTR) {
            break;
        }
        if (inWrite.get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t w = ::write(inWrite.get(), strDot.data() + cbWritten, strDot.size() - cbWritten);
            if (w > 0) {
                cbWritten += static_cast<size_t>(w);
            }
            if ((w < 0 && errno != EAGAIN) || cbWritten == strDot.size()) {
                inWrite.reset();
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            char buf[65536];
            ssize_t r = ::read(outRead.get(), buf, sizeof buf);
            if (r > 0) {
                strSvg.append(buf, static_cast<size_t>(r));
                if (strSvg.size() > kMaxSvg) {
                    blTooLong = true;
                    break;
                }
            } else if (r == 0 || errno != EINTR) {
                outRead.reset();
            }
        }
    }
    if (blTimedOut || blTooLong) {
        kill(pid, SIGKILL);
    }
    int iStatus = 0;
    while (waitpid(pid, &iStatus, 0) < 0 && errno == EINTR) {
    }
    if (blTimedOut) {
        throw HttpError(500, "Graphviz took longer than 10 s to draw the graph");
    }
    if (blTooLong) {
        throw HttpError(500, "the graph is too large to draw");
    }
    if (!WIFEXITED(iStatus) || WEXITSTATUS(iStatus) != 0) {
        throw HttpError(500, WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 127
                                 ? std::string("cannot run Graphviz (") + kDot + "): install the graphviz package"
                                 : "Graphviz could not draw the graph");
    }
    return strSvg;
}

}  // namespace web
