// evornscheduler-web: the management interface. Serves one page and a JSON
// API over the scheduler store on a loopback address (any other address only
// with TLS); the login URL, holding a token made at start, is the first line
// of standard output.
#include "api.h"
#include "common.h"
#include "runs.h"
#include "security.h"
#include "http.h"

#include <CLI/CLI.hpp>
#include <evs_host/engine_call.h>
#include <vorn/vornroot.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <memory>
#include <string>
#include <vector>

bool blDebugOutput = false;
bool blLogToStdout = false;

namespace {

constexpr const char* kVersion = "evornscheduler-web 6.0.0";

// A whole small file (a PEM certificate or key).
bool readFile(const std::string& strPath, std::string* pstrText)
{
    std::ifstream in(strPath, std::ios::binary);
    if (!in) {
        return false;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    *pstrText = ss.str();
    return !pstrText->empty();
}

// A listening socket on the address (port 0: any free one, written back);
// -1 with errno set when it cannot be had.
int listenOn(web::ListenAddress* pAddr)
{
    sockaddr_storage ss = {};
    socklen_t cb = 0;
    if (pAddr->blV6) {
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
        sa6->sin6_family = AF_INET6;
        sa6->sin6_port = htons(static_cast<uint16_t>(pAddr->iPort));
        inet_pton(AF_INET6, pAddr->strHost.c_str(), &sa6->sin6_addr);
        cb = sizeof *sa6;
    } else {
        auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
        sa4->sin_family = AF_INET;
        sa4->sin_port = htons(static_cast<uint16_t>(pAddr->iPort));
        inet_pton(AF_INET, pAddr->strHost.c_str(), &sa4->sin_addr);
        cb = sizeof *sa4;
    }
    web::Fd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    const int iOn = 1;
    if (fd.get() < 0 || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &iOn, sizeof iOn) != 0 ||
        (pAddr->blV6 && setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &iOn, sizeof iOn) != 0) ||
        ::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), cb) != 0 || ::listen(fd.get(), 511) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &cb) != 0) {
        return -1;
    }
    pAddr->iPort = ntohs(pAddr->blV6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd.release();
}

// Room for the connections the server caps, beside the store and the workers' pipes.
void raiseDescriptorLimit()
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
        rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

int serve(const std::string& strListen, const std::vector<std::string>& serverNames, const std::string& strCert,
          const std::string& strKey, const std::string& strWebDir)
{
    web::ListenAddress addr;
    try {
        addr = web::parseListen(strListen);
    } catch (const std::invalid_argument& e) {
        std::cerr << "evornscheduler-web: --listen " << strListen << ": " << e.what() << std::endl;
        return 2;
    }
    for (const std::string& strName : serverNames) {
        try {
            addr.vecNames.push_back(web::parseServerName(strName));
        } catch (const std::invalid_argument& e) {
            std::cerr << "evornscheduler-web: --server-name " << strName << ": " << e.what() << std::endl;
            return 2;
        }
    }
    const bool blTls = !strCert.empty();
    if (strCert.empty() != strKey.empty()) {
        std::cerr << "evornscheduler-web: give both --tls-cert and --tls-key, or neither" << std::endl;
        return 2;
    }
    if (!addr.blLoopback && !blTls) {
        std::cerr << "evornscheduler-web: " << addr.strHost
                  << " is not a loopback address: listening there needs --tls-cert and --tls-key" << std::endl;
        return 2;
    }

    // SIGINT and SIGTERM end the server through one thread that waits for
    // them; no other thread sees them. Writes to a closed peer fail instead
    // of ending the process.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::unique_ptr<web::App> app;
    web::http::Server server;
    try {
        std::string strCertPem, strKeyPem;
        if (blTls && (!readFile(strCert, &strCertPem) || !readFile(strKey, &strKeyPem))) {
            std::cerr << "evornscheduler-web: cannot read the certificate " << strCert << " or the key " << strKey
                      << ": " << strerror(errno) << std::endl;
            return 2;
        }
        std::string strToken = web::randomHex(32);
        app = std::make_unique<web::App>(strToken, addr, blTls);
        web::loadPage(*app, strWebDir);
        web::installRoutes(server, *app);
        web::Fd listener(listenOn(&addr));
        if (listener.get() < 0) {
            std::cerr << "evornscheduler-web: cannot listen on " << strListen << ": " << strerror(errno) << std::endl;
            return 2;
        }
        std::string strError;
        if (!server.start(listener.release(), strCertPem, strKeyPem, &strError)) {
            std::cerr << "evornscheduler-web: " << strError;
            if (blTls) {
                std::cerr << " (cannot use the certificate " << strCert << " and key " << strKey << ")";
            }
            std::cerr << std::endl;
            return 2;
        }
        app->listen = addr;
        web::writeTokenFile(web::tokenPath(), strToken);
        std::cout << (blTls ? "https://" : "http://") << addr.shownAuthority(blTls) << "/login?token=" << strToken
                  << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: " << e.what() << std::endl;
        return 2;
    }
    std::cerr << "evornscheduler-web: listening on " << addr.authority(blTls) << "; the login token is also in "
              << web::tokenPath() << std::endl;
    if (addr.vecNames.empty() && (addr.strHost == "0.0.0.0" || addr.strHost == "::")) {
        // No Host header names an address that stands for all of them.
        std::cerr << "evornscheduler-web: no browser names " << addr.strHost
                  << ": every request is refused; give the appliance's name with --server-name" << std::endl;
    }
    int iSignal = 0;
    sigwait(&set, &iSignal);
    server.stop();
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (evs_host::isEngineWorker(argc, argv)) {
        return evs_host::engineWorkerMain(argc, argv);  // the engine's process of a page run
    }
    // Standard input, output and error are open whatever started the server:
    // the pipes made for workers never take their numbers.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int fdNull = open("/dev/null", O_RDWR);
            if (fdNull >= 0 && fdNull != fd) {
                dup2(fdNull, fd);
                close(fdNull);
            }
        }
    }
    CLI::App cli{"Serve the evornscheduler management page and its JSON API.\n"
                 "Prints the login URL as the first line of standard output; open it in a browser.\n"
                 "Example: evornscheduler-web --listen 127.0.0.1:8080"};
    std::string strListen = "127.0.0.1:8080", strCert, strKey;
    std::vector<std::string> serverNames;
    // The page's files are installed data, not state: a sandbox root without
    // its own copy (make-root does not lay one out) uses the installed page.
    constexpr const char* kWebDir = "/usr/vorn/share/evornscheduler/web";
    std::string strWebDir = VORNRootedPath(kWebDir);
    struct stat st;
    if (stat((strWebDir + "/index.html").c_str(), &st) != 0) {
        strWebDir = kWebDir;
    }
    bool blVersion = false;
    cli.add_option("--listen", strListen, "ADDRESS:PORT to listen on (port 0: any free port)")->capture_default_str();
    cli.add_option("--server-name", serverNames,
                   "A host name the server answers to besides its address: a request's Host may say\n"
                   "NAME or NAME:PORT (any case); any other Host is refused (DNS rebinding). Give the\n"
                   "name browsers open the appliance by (needed with --listen 0.0.0.0:PORT); repeatable")
        ->allow_extra_args(false)
        ->type_name("NAME");
    cli.add_option("--tls-cert", strCert, "PEM certificate: serve HTTPS (needed outside loopback)");
    cli.add_option("--tls-key", strKey, "PEM private key of the certificate");
    cli.add_option("--web-dir", strWebDir, "Directory of the page's files")->capture_default_str();
    cli.add_flag("-d,--debug", blDebugOutput, "Write the library's diagnostic lines too");
    cli.add_flag("-s,--stdout", blLogToStdout, "Write the library's log lines to standard output instead of syslog");
    cli.add_flag("--version", blVersion, "Print the version and exit");
    try {
        cli.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int iCode = cli.exit(e);
        return iCode == 0 ? 0 : 2;
    }
    if (blVersion) {
        std::cout << kVersion << std::endl;
        return 0;
    }
    return serve(strListen, serverNames, strCert, strKey, strWebDir);
}
