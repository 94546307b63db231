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

// What the server is told to serve, from its options.
struct ServeOptions {
    std::string strListen = "127.0.0.1:8080";
    std::vector<std::string> vecServerNames;
    std::string strCert;
    std::string strKey;
    std::string strWebDir;

    bool blTls() const { return !strCert.empty(); }
};

// The address to listen on with the names it answers to; false, the
// reason written, when the options do not fit together.
bool listenAddressOf(const ServeOptions& options, web::ListenAddress* pAddr)
{
    try {
        *pAddr = web::parseListen(options.strListen);
    } catch (const std::invalid_argument& e) {
        std::cerr << "evornscheduler-web: --listen " << options.strListen << ": " << e.what() << std::endl;
        return false;
    }
    for (const std::string& strName : options.vecServerNames) {
        try {
            pAddr->vecNames.push_back(web::parseServerName(strName));
        } catch (const std::invalid_argument& e) {
            std::cerr << "evornscheduler-web: --server-name " << strName << ": " << e.what() << std::endl;
            return false;
        }
    }
    if (options.strCert.empty() != options.strKey.empty()) {
        std::cerr << "evornscheduler-web: give both --tls-cert and --tls-key, or neither" << std::endl;
        return false;
    }
    if (!pAddr->blLoopback && !options.blTls()) {
        std::cerr << "evornscheduler-web: " << pAddr->strHost
                  << " is not a loopback address: listening there needs --tls-cert and --tls-key" << std::endl;
        return false;
    }
    return true;
}

// SIGINT and SIGTERM end the server through one thread that waits for them;
// no other thread sees them. Writes to a closed peer fail instead of ending
// the process. Answers the signals to wait for.
sigset_t blockStopSignals()
{
    sigset_t setStop;
    sigemptyset(&setStop);
    sigaddset(&setStop, SIGINT);
    sigaddset(&setStop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &setStop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return setStop;
}

// The certificate and key texts; false, the reason written, when either
// cannot be read.
bool readPems(const ServeOptions& options, std::string* pstrCertPem, std::string* pstrKeyPem)
{
    if (readFile(options.strCert, pstrCertPem) && readFile(options.strKey, pstrKeyPem)) {
        return true;
    }
    std::cerr << "evornscheduler-web: cannot read the certificate " << options.strCert << " or the key "
              << options.strKey << ": " << strerror(errno) << std::endl;
    return false;
}

// Listens on the address, the port written back, and serves there; false,
// the reason written, when it cannot.
bool listenAndStart(const ServeOptions& options, web::ListenAddress* pAddr, web::http::Server& server,
                    const std::string& strCertPem, const std::string& strKeyPem)
{
    web::Fd fdListen(listenOn(pAddr));
    if (fdListen.get() < 0) {
        std::cerr << "evornscheduler-web: cannot listen on " << options.strListen << ": " << strerror(errno)
                  << std::endl;
        return false;
    }
    std::string strError;
    if (!server.start(fdListen.release(), strCertPem, strKeyPem, &strError)) {
        std::cerr << "evornscheduler-web: " << strError;
        if (options.blTls()) {
            std::cerr << " (cannot use the certificate " << options.strCert << " and key " << options.strKey << ")";
        }
        std::cerr << std::endl;
        return false;
    }
    return true;
}

// The server with its routes, serving, and its login token written and
// printed as the login URL; false, the reason written, when it cannot start.
bool startServing(const ServeOptions& options, web::ListenAddress* pAddr, web::http::Server& server,
                  std::unique_ptr<web::App>& pApp)
{
    try {
        std::string strCertPem, strKeyPem;
        if (options.blTls() && !readPems(options, &strCertPem, &strKeyPem)) {
            return false;
        }
        const std::string strToken = web::randomHex(32);
        pApp = std::make_unique<web::App>(strToken, *pAddr, options.blTls());
        web::loadPage(*pApp, options.strWebDir);
        web::installRoutes(server, *pApp);
        if (!listenAndStart(options, pAddr, server, strCertPem, strKeyPem)) {
            return false;
        }
        pApp->listen = *pAddr;
        web::writeTokenFile(web::tokenPath(), strToken);
        std::cout << (options.blTls() ? "https://" : "http://") << pAddr->shownAuthority(options.blTls())
                  << "/login?token=" << strToken << std::endl;
        return true;
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: " << e.what() << std::endl;
        return false;
    }
}

void announceListening(const web::ListenAddress& addr, bool blTls)
{
    std::cerr << "evornscheduler-web: listening on " << addr.authority(blTls) << "; the login token is also in "
              << web::tokenPath() << std::endl;
    if (addr.vecNames.empty() && (addr.strHost == "0.0.0.0" || addr.strHost == "::")) {
        // No Host header names an address that stands for all of them.
        std::cerr << "evornscheduler-web: no browser names " << addr.strHost
                  << ": every request is refused; give the appliance's name with --server-name" << std::endl;
    }
}

int serve(const ServeOptions& options)
{
    web::ListenAddress addr;
    if (!listenAddressOf(options, &addr)) {
        return 2;
    }
    const sigset_t setStop = blockStopSignals();
    raiseDescriptorLimit();
    // The server goes before the application its routes use.
    std::unique_ptr<web::App> pApp;
    web::http::Server server;
    if (!startServing(options, &addr, server, pApp)) {
        return 2;
    }
    announceListening(addr, options.blTls());
    int iSignal = 0;
    sigwait(&setStop, &iSignal);
    server.stop();
    return 0;
}

// Standard input, output and error are open whatever started the server:
// the pipes made for workers never take their numbers.
void keepStandardDescriptorsOpen()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int fdNull = open("/dev/null", O_RDWR);
            if (fdNull >= 0 && fdNull != fd) {
                dup2(fdNull, fd);
                close(fdNull);
            }
        }
    }
}

// The page's files are installed data, not state: a sandbox root without
// its own copy (make-root does not lay one out) uses the installed page.
std::string defaultWebDir()
{
    constexpr const char* kWebDir = "/usr/vorn/share/evornscheduler/web";
    const std::string strWebDir = VORNRootedPath(kWebDir);
    struct stat st;
    return stat((strWebDir + "/index.html").c_str(), &st) == 0 ? strWebDir : kWebDir;
}

void addOptions(CLI::App& cli, ServeOptions& options, bool& blVersion)
{
    cli.add_option("--listen", options.strListen, "ADDRESS:PORT to listen on (port 0: any free port)")
        ->capture_default_str();
    cli.add_option("--server-name", options.vecServerNames,
                   "A host name the server answers to besides its address: a request's Host may say\n"
                   "NAME or NAME:PORT (any case); any other Host is refused (DNS rebinding). Give the\n"
                   "name browsers open the appliance by (needed with --listen 0.0.0.0:PORT); repeatable")
        ->allow_extra_args(false)
        ->type_name("NAME");
    cli.add_option("--tls-cert", options.strCert, "PEM certificate: serve HTTPS (needed outside loopback)");
    cli.add_option("--tls-key", options.strKey, "PEM private key of the certificate");
    cli.add_option("--web-dir", options.strWebDir, "Directory of the page's files")->capture_default_str();
    cli.add_flag("-d,--debug", blDebugOutput, "Write the library's diagnostic lines too");
    cli.add_flag("-s,--stdout", blLogToStdout, "Write the library's log lines to standard output instead of syslog");
    cli.add_flag("--version", blVersion, "Print the version and exit");
}

}  // namespace

int main(int argc, char** argv)
{
    if (evs_host::isEngineWorker(argc, argv)) {
        return evs_host::engineWorkerMain(argc, argv);  // the engine's process of a page run
    }
    keepStandardDescriptorsOpen();
    CLI::App cli{"Serve the evornscheduler management page and its JSON API.\n"
                 "Prints the login URL as the first line of standard output; open it in a browser.\n"
                 "Example: evornscheduler-web --listen 127.0.0.1:8080"};
    ServeOptions options;
    options.strWebDir = defaultWebDir();
    bool blVersion = false;
    addOptions(cli, options, blVersion);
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
    return serve(options);
}
