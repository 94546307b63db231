// The HTTP layer over libmicrohttpd: one polling thread reads every
// connection, a small pool runs the handlers (the connection waits
// suspended meanwhile, so a slow handler holds no reader), and a watchdog
// closes the connections that miss their deadlines.
#include "http.h"

#include "common.h"

#include <microhttpd.h>

#include <strings.h>
#include <sys/socket.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>

namespace web::http {

bool NoCase::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::get_header_value(const std::string& strName) const
{
    auto it = headers.find(strName);
    return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> Request::header_values(const std::string& strName) const
{
    std::vector<std::string> vec;
    auto range = headers.equal_range(strName);
    for (auto it = range.first; it != range.second; ++it) {
        vec.push_back(it->second);
    }
    return vec;
}

std::string Request::get_param_value(const std::string& strName) const
{
    auto it = params.find(strName);
    return it == params.end() ? std::string() : it->second;
}

void Response::set_content(std::string strBody, const std::string& strType)
{
    body = std::move(strBody);
    set_header("Content-Type", strType);
}

void Response::set_header(const std::string& strName, const std::string& strValue)
{
    for (auto& header : headers) {
        if (strcasecmp(header.first.c_str(), strName.c_str()) == 0) {
            header.second = strValue;
            return;
        }
    }
    headers.emplace_back(strName, strValue);
}

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection is in its current request: the deadline that applies
// runs from tPhase.
enum class Phase { Head, Body, Handler, Answer };

struct Conn {
    int fd = -1;
    std::string strAddress;
    Phase phase = Phase::Head;
    Clock::time_point tPhase = Clock::now();
    bool blShut = false;
};

struct Exchange {
    // Done: the handler's answer is ready; Answered: queued with MHD.
    enum State { Reading, Working, Done, Answered };
    std::atomic<int> state{Reading};
    MHD_Connection* mhd = nullptr;
    Conn* conn = nullptr;
    Request req;
    Response res;
};

void jsonError(Response& res, int iStatus, const std::string& strMessage)
{
    std::string strBody = "{\"error\":";
    appendQuoted(strBody, strMessage);
    strBody += "}";
    res.status = iStatus;
    res.set_content(strBody, "application/json; charset=utf-8");
}

bool isDigits(const std::string& strText)
{
    return !strText.empty() && strText.find_first_not_of("0123456789") == std::string::npos;
}

bool takesBody(const Request& req)
{
    return req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE";
}

std::string addressText(const sockaddr* sa)
{
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa != nullptr && sa->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
    } else if (sa != nullptr && sa->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
    }
    return buf;
}

}  // namespace

struct Server::Impl {
    Server& server;
    MHD_Daemon* daemon = nullptr;
    std::string strCert, strKey;  // MHD keeps pointers to them

    std::mutex connMutex;
    std::list<Conn*> conns;  // oldest first

    std::mutex queueMutex;
    std::condition_variable queueCv;
    std::deque<Exchange*> queue;
    bool blStopping = false;
    std::vector<std::thread> handlers;
    std::thread watchdog;
    std::condition_variable watchCv;  // wakes the watchdog to stop; never a handler

    explicit Impl(Server& s) : server(s) {}

    // Refusals of the transport itself, before any body is read: what the
    // server cannot read within its limits is answered at once.
    bool refuseFraming(const Request& req, Response& res)
    {
        const Limits& lim = server.m_limits;
        size_t cbHead = req.method.size() + req.path.size();
        for (const auto& header : req.headers) {
            cbHead += header.first.size() + header.second.size() + 4;
        }
        if (req.headers.size() > lim.nMaxHeaders || cbHead > lim.cbMaxHead) {
            jsonError(res, 431,
                      "the request's headers are too large (at most " + std::to_string(lim.nMaxHeaders) +
                          " header fields and " + std::to_string(lim.cbMaxHead / 1024) + " KiB)");
            return true;
        }
        for (const std::string& strEncoding : req.header_values("Content-Encoding")) {
            if (strcasecmp(strEncoding.c_str(), "identity") != 0) {
                jsonError(res, 415,
                          "compressed request bodies (Content-Encoding: " + strEncoding +
                              ") are not accepted: send the JSON as it is");
                return true;
            }
        }
        const std::string strMax = std::to_string(lim.cbMaxBody / 1024) + " KiB";
        if (req.has_header("Transfer-Encoding")) {
            jsonError(res, 411, "send the request body with a Content-Length (at most " + strMax + "), not chunked");
            return true;
        }
        const std::vector<std::string> lengths = req.header_values("Content-Length");
        if (lengths.size() > 1 || (lengths.size() == 1 && (!isDigits(lengths[0]) || lengths[0].size() > 15))) {
            jsonError(res, 400, "the Content-Length must be one number of bytes");
            return true;
        }
        if (takesBody(req) && lengths.empty()) {
            jsonError(res, 411, "a request body needs a Content-Length (at most " + strMax + "; 0 for none)");
            return true;
        }
        if (!lengths.empty() && std::stoull(lengths[0]) > lim.cbMaxBody) {
            jsonError(res, 413, "the request body is larger than " + strMax);
            return true;
        }
        return false;
    }

    static MHD_Result collect(void* cls, MHD_ValueKind kind, const char* szKey, const char* szValue)
    {
        Request& req = *static_cast<Request*>(cls);
        if (kind == MHD_HEADER_KIND) {
            req.headers.emplace(szKey, szValue != nullptr ? szValue : "");
        } else if (kind == MHD_GET_ARGUMENT_KIND) {
            req.params.emplace(szKey, szValue != nullptr ? szValue : "");
        }
        return MHD_YES;
    }

    void setPhase(Conn* conn, Phase phase)
    {
        if (conn == nullptr) {
            return;
        }
        std::lock_guard<std::mutex> lock(connMutex);
        conn->phase = phase;
        conn->tPhase = Clock::now();
    }

    MHD_Result answer(Exchange& ex)
    {
        Response& res = ex.res;
        MHD_Response* r = MHD_create_response_from_buffer(res.body.size(), const_cast<char*>(res.body.data()),
                                                          MHD_RESPMEM_MUST_COPY);
        if (r == nullptr) {
            return MHD_NO;
        }
        for (const auto& header : server.m_defaultHeaders) {
            MHD_add_response_header(r, header.first.c_str(), header.second.c_str());
        }
        for (const auto& header : res.headers) {
            MHD_add_response_header(r, header.first.c_str(), header.second.c_str());
        }
        if (res.blClose) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        setPhase(ex.conn, Phase::Answer);
        ex.state = Exchange::Answered;
        MHD_Result result = MHD_queue_response(ex.mhd, static_cast<unsigned>(res.status), r);
        MHD_destroy_response(r);
        return result;
    }

    // The first call for a request: its head is in.
    MHD_Result begin(MHD_Connection* c, const char* szUrl, const char* szMethod, void** ppState)
    {
        auto* ex = new Exchange;
        *ppState = ex;
        ex->mhd = c;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        ex->conn = info != nullptr ? static_cast<Conn*>(info->socket_context) : nullptr;
        ex->req.method = szMethod;
        ex->req.path = szUrl;
        MHD_get_connection_values(c, MHD_HEADER_KIND, collect, &ex->req);
        MHD_get_connection_values(c, MHD_GET_ARGUMENT_KIND, collect, &ex->req);
        setPhase(ex->conn, Phase::Body);
        if (refuseFraming(ex->req, ex->res) || (server.m_gate && server.m_gate(ex->req, ex->res))) {
            // An announced body is never read: the connection ends with the answer.
            ex->res.blClose = takesBody(ex->req) || ex->req.has_header("Content-Length") ||
                              ex->req.has_header("Transfer-Encoding");
            return answer(*ex);
        }
        return MHD_YES;
    }

    static MHD_Result onRequest(void* cls, MHD_Connection* c, const char* szUrl, const char* szMethod,
                                const char* /*szVersion*/, const char* pData, size_t* pcbData, void** ppState)
    {
        Impl& impl = *static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*ppState);
        if (ex == nullptr) {
            return impl.begin(c, szUrl, szMethod, ppState);
        }
        if (ex->state == Exchange::Reading) {
            if (*pcbData > 0) {
                // The declared length was checked; this is a second guard.
                if (ex->req.body.size() + *pcbData <= impl.server.m_limits.cbMaxBody) {
                    ex->req.body.append(pData, *pcbData);
                }
                *pcbData = 0;
                return MHD_YES;
            }
            {
                std::lock_guard<std::mutex> lock(impl.queueMutex);
                if (impl.blStopping) {
                    // No handler takes it any more: a suspended connection would outlive the server.
                    jsonError(ex->res, 503, "the server is stopping");
                    return impl.answer(*ex);
                }
                ex->state = Exchange::Working;
                impl.setPhase(ex->conn, Phase::Handler);
                MHD_suspend_connection(c);
                impl.queue.push_back(ex);
            }
            impl.queueCv.notify_one();
            return MHD_YES;
        }
        if (ex->state == Exchange::Done) {
            return impl.answer(*ex);  // resumed: the handler's answer
        }
        *pcbData = 0;  // what a refused request still sends is dropped
        return MHD_YES;
    }

    static void onCompleted(void* cls, MHD_Connection*, void** ppState, MHD_RequestTerminationCode)
    {
        Impl& impl = *static_cast<Impl*>(cls);
        auto* ex = static_cast<Exchange*>(*ppState);
        if (ex != nullptr) {
            impl.setPhase(ex->conn, Phase::Head);
            delete ex;
            *ppState = nullptr;
        }
    }

    // Shuts a connection's socket: the polling thread then sees its end and
    // closes it the ordinary way. Under connMutex.
    static void shut(Conn* conn)
    {
        if (!conn->blShut) {
            conn->blShut = true;
            ::shutdown(conn->fd, SHUT_RDWR);
        }
    }

    // Over a cap, the connection waiting longest for a head (idle, or slow)
    // gives way to the new one, and when none waits for a head the one
    // sending a body the longest; only when neither is there the new one
    // goes. A flood of idle or slow connections cannot lock out a client
    // that asks something, and a request being handled or answered is never
    // cut. Under connMutex.
    void evictOver(size_t nCap, const std::string* pstrAddress, Conn* pNew)
    {
        auto counts = [pstrAddress](const Conn* conn) {
            return !conn->blShut && (pstrAddress == nullptr || conn->strAddress == *pstrAddress);
        };
        size_t n = static_cast<size_t>(std::count_if(conns.begin(), conns.end(), counts));
        for (Phase phase : {Phase::Head, Phase::Body}) {
            for (auto it = conns.begin(); n > nCap && it != conns.end(); ++it) {
                if (*it != pNew && counts(*it) && (*it)->phase == phase) {
                    shut(*it);
                    --n;
                }
            }
        }
        if (n > nCap) {
            shut(pNew);
        }
    }

    static void onConnection(void* cls, MHD_Connection* c, void** ppSocket, MHD_ConnectionNotificationCode code)
    {
        Impl& impl = *static_cast<Impl*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* conn = new Conn;
            const MHD_ConnectionInfo* fdInfo = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* addrInfo = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            conn->fd = fdInfo != nullptr ? fdInfo->connect_fd : -1;
            conn->strAddress = addrInfo != nullptr ? addressText(addrInfo->client_addr) : std::string();
            *ppSocket = conn;
            std::lock_guard<std::mutex> lock(impl.connMutex);
            impl.conns.push_back(conn);
            impl.evictOver(impl.server.m_limits.nMaxPerAddress, &conn->strAddress, conn);
            impl.evictOver(impl.server.m_limits.nMaxConnections, nullptr, conn);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* conn = static_cast<Conn*>(*ppSocket);
            if (conn != nullptr) {
                std::lock_guard<std::mutex> lock(impl.connMutex);
                impl.conns.remove(conn);
                delete conn;
                *ppSocket = nullptr;
            }
        }
    }

    void runHandlers()
    {
        for (;;) {
            Exchange* ex = nullptr;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                queueCv.wait(lock, [this] { return blStopping || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                ex = queue.front();
                queue.pop_front();
            }
            server.dispatch(ex->req, ex->res);
            ex->state = Exchange::Done;
            MHD_resume_connection(ex->mhd);
        }
    }

    void watch()
    {
        const Limits& lim = server.m_limits;
        std::unique_lock<std::mutex> lock(queueMutex);
        while (!blStopping) {
            watchCv.wait_for(lock, std::chrono::milliseconds(250));
            const auto now = Clock::now();
            std::lock_guard<std::mutex> connLock(connMutex);
            for (Conn* conn : conns) {
                const auto age = now - conn->tPhase;
                if ((conn->phase == Phase::Head && age > std::chrono::seconds(lim.uHeadSeconds)) ||
                    (conn->phase == Phase::Body && age > std::chrono::seconds(lim.uBodySeconds))) {
                    shut(conn);
                }
            }
        }
    }
};

Server::Server(Limits limits) : m_limits(limits), m_impl(std::make_unique<Impl>(*this)) {}

Server::~Server() { stop(); }

void Server::route(const std::string& strMethod, const std::string& strPattern, Handler fn)
{
    m_routes.push_back(Route{strMethod, std::regex(strPattern), std::move(fn)});
}

void Server::dispatch(Request& req, Response& res)
{
    try {
        const std::string strMethod = req.method == "HEAD" ? "GET" : req.method;
        for (const Route& r : m_routes) {
            std::smatch m;
            if (r.strMethod == strMethod && std::regex_match(req.path, m, r.pattern)) {
                req.matches.assign(m.begin(), m.end());
                r.fn(req, res);
                return;
            }
        }
        res.status = 404;
        if (m_notFound) {
            m_notFound(req, res);
        }
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: " << req.method << " " << req.path << ": " << e.what() << std::endl;
        res = Response();
        jsonError(res, 500, std::string("internal error: ") + e.what());
    }
}

bool Server::start(int fdListen, const std::string& strCertPem, const std::string& strKeyPem, std::string* pstrError)
{
    Impl& impl = *m_impl;
    impl.strCert = strCertPem;
    impl.strKey = strKeyPem;
    unsigned uFlags = MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME;
    if (!strCertPem.empty()) {
        uFlags |= MHD_USE_TLS;
    }
    // MHD's own memory bound holds the head while it arrives (a header flood
    // is answered 431 when it fills it); the hard limit on connections sits
    // above the cap that evicts, so a new client is normally let in.
    const size_t cbPool = std::max<size_t>(32 * 1024, m_limits.cbMaxHead * 2);
    MHD_OptionItem opts[] = {
        {MHD_OPTION_LISTEN_SOCKET, fdListen, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(cbPool), nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, static_cast<intptr_t>(m_limits.uIdleSeconds), nullptr},
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(m_limits.nMaxConnections + 64), nullptr},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::onConnection), &impl},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::onCompleted), &impl},
        {strCertPem.empty() ? MHD_OPTION_END : MHD_OPTION_HTTPS_MEM_CERT, 0,
         const_cast<char*>(impl.strCert.c_str())},
        {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.strKey.c_str())},
        {MHD_OPTION_END, 0, nullptr},
    };
    impl.daemon = MHD_start_daemon(uFlags, 0, nullptr, nullptr, &Impl::onRequest, &impl, MHD_OPTION_ARRAY, opts,
                                   MHD_OPTION_END);
    if (impl.daemon == nullptr) {
        *pstrError = strCertPem.empty() ? "the HTTP server could not start"
                                        : "the HTTP server could not start with this certificate and key";
        return false;
    }
    for (unsigned i = 0; i < m_limits.uHandlerThreads; ++i) {
        impl.handlers.emplace_back([&impl] { impl.runHandlers(); });
    }
    impl.watchdog = std::thread([&impl] { impl.watch(); });
    return true;
}

void Server::stop()
{
    Impl& impl = *m_impl;
    if (impl.daemon == nullptr) {
        return;
    }
    MHD_quiesce_daemon(impl.daemon);
    {
        std::lock_guard<std::mutex> lock(impl.queueMutex);
        impl.blStopping = true;
    }
    impl.queueCv.notify_all();
    impl.watchCv.notify_all();
    for (std::thread& t : impl.handlers) {
        t.join();  // each answers what it took; suspended connections are resumed
    }
    impl.handlers.clear();
    impl.watchdog.join();
    MHD_stop_daemon(impl.daemon);
    impl.daemon = nullptr;
}

}  // namespace web::http
