// The HTTP layer over libmicrohttpd: one polling thread reads every
// connection, a small pool runs the handlers, and a watchdog closes the
// connections that miss their deadlines. A connection waits suspended while
// its handler runs, so a slow handler holds no reader.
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

// Carries each request from libmicrohttpd's callbacks to a handler thread and back. onConnection
// keeps a Conn per connection; begin creates an Exchange per request and refuses it or lets
// onRequest collect the body. onRequest then suspends the connection and queues the Exchange;
// runHandlers takes it, lets dispatch fill the Response and resumes the connection, whose next
// onRequest call sends the answer. queueMutex guards the queue and the stop flag, connMutex the
// connections and their phases; where both are held, queueMutex is taken first. Routes must be in
// place before start, and stop joins the threads before it stops the daemon.
bool NoCase::operator()(const std::string& strLeft, const std::string& strRight) const
{
    return strcasecmp(strLeft.c_str(), strRight.c_str()) < 0;
}

std::string Request::get_header_value(const std::string& strName) const
{
    auto it = mapHeaders.find(strName);
    return it == mapHeaders.end() ? std::string() : it->second;
}

std::vector<std::string> Request::header_values(const std::string& strName) const
{
    std::vector<std::string> vecValues;
    // Every entry stored under the name is returned, which lets refuseFraming notice a repeated
    // Content-Length.
    auto range = mapHeaders.equal_range(strName);
    for (auto it = range.first; it != range.second; ++it) {
        vecValues.push_back(it->second);
    }
    return vecValues;
}

std::string Request::get_param_value(const std::string& strName) const
{
    auto it = mapParams.find(strName);
    return it == mapParams.end() ? std::string() : it->second;
}

void Response::set_content(std::string strContent, const std::string& strType)
{
    strBody = std::move(strContent);
    set_header("Content-Type", strType);
}

void Response::set_header(const std::string& strName, const std::string& strValue)
{
    // Names are matched without regard to case and the value is replaced in place, so a second
    // set_content leaves one Content-Type, not two.
    for (auto& header : vecHeaders) {
        if (strcasecmp(header.first.c_str(), strName.c_str()) == 0) {
            header.second = strValue;
            return;
        }
    }
    vecHeaders.emplace_back(strName, strValue);
}

namespace {

using Clock = std::chrono::steady_clock;

// Where a connection is in its current request: the deadline that applies
// runs from tpPhase.
enum class Phase { Head, Body, Handler, Answer };

// Made by onConnection when a connection opens and deleted when it closes, so it can outlast
// several requests. Once it is in conns, its phase, tpPhase and blShut are read and written under
// connMutex.
struct Conn {
    int fd = -1;
    std::string strAddress;
    Phase phase = Phase::Head;
    Clock::time_point tpPhase = Clock::now();
    // Set once the socket is shut down. MHD still has to close the connection, so it stays in
    // conns but no longer counts against the caps.
    bool blShut = false;
};

// One request's data, created by begin and deleted by onCompleted. The state goes Reading,
// Working, Done, Answered; a refusal goes from Reading straight to Answered.
struct Exchange {
    // Done: the handler's answer is ready; Answered: queued with MHD.
    enum State { Reading, Working, Done, Answered };
    // Atomic because a handler thread stores Done while the polling thread reads it. req and res
    // have no lock: they belong to the polling thread until Working and to the handler until Done.
    std::atomic<int> iState{Reading};
    MHD_Connection* pConnection = nullptr;
    Conn* pConn = nullptr;
    Request req;
    Response res;
};

void jsonError(Response& res, int iStatus, const std::string& strMessage)
{
    std::string strBody = "{\"error\":";
    appendQuoted(strBody, strMessage);
    strBody += "}";
    res.iStatus = iStatus;
    res.set_content(strBody, "application/json; charset=utf-8");
}

bool isDigits(const std::string& strText)
{
    return !strText.empty() && strText.find_first_not_of("0123456789") == std::string::npos;
}

bool takesBody(const Request& req)
{
    return req.strMethod == "POST" || req.strMethod == "PUT" || req.strMethod == "PATCH" || req.strMethod == "DELETE";
}

std::string addressText(const sockaddr* pAddress)
{
    // Stays empty for a null address or another family; such connections then count as one address
    // in the cap per address. The port is left out, so connections from one host are counted
    // together.
    char szBuf[INET6_ADDRSTRLEN] = {0};
    if (pAddress != nullptr && pAddress->sa_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr, szBuf, sizeof szBuf);
    } else if (pAddress != nullptr && pAddress->sa_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr, szBuf, sizeof szBuf);
    }
    return szBuf;
}

}  // namespace

struct Server::Impl {
    Server& server;
    MHD_Daemon* pDaemon = nullptr;
    std::string strCert, strKey;  // MHD keeps pointers to them

    std::mutex connMutex;
    std::list<Conn*> conns;  // oldest first

    std::mutex queueMutex;
    // Woken with notify_one for each queued request, so only handlers may wait here: another
    // waiter could swallow the wake-up and leave the request lying.
    std::condition_variable queueCv;
    std::deque<Exchange*> queue;
    bool blStopping = false;
    std::vector<std::thread> vecHandlers;
    std::thread watchdog;
    std::condition_variable watchCv;  // wakes the watchdog to stop; never a handler

    explicit Impl(Server& owner) : server(owner) {}

    // Refusals of the transport itself, before any body is read: what the
    // server cannot read within its limits is answered at once.
    bool refuseFraming(const Request& req, Response& res)
    {
        const Limits& limits = server.m_limits;
        size_t cbHead = req.strMethod.size() + req.strPath.size();
        for (const auto& header : req.mapHeaders) {
            cbHead += header.first.size() + header.second.size() + 4;
        }
        if (req.mapHeaders.size() > limits.nMaxHeaders || cbHead > limits.cbMaxHead) {
            jsonError(res, 431,
                      "the request's headers are too large (at most " + std::to_string(limits.nMaxHeaders) +
                          " header fields and " + std::to_string(limits.cbMaxHead / 1024) + " KiB)");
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
        const std::string strMax = std::to_string(limits.cbMaxBody / 1024) + " KiB";
        if (req.has_header("Transfer-Encoding")) {
            jsonError(res, 411, "send the request body with a Content-Length (at most " + strMax + "), not chunked");
            return true;
        }
        const std::vector<std::string> vecLengths = req.header_values("Content-Length");
        // At most 15 digits keep the std::stoull below from overflowing, and the digit test keeps
        // out signs, spaces and an empty value, on which it could throw or misread.
        if (vecLengths.size() > 1 ||
            (vecLengths.size() == 1 && (!isDigits(vecLengths[0]) || vecLengths[0].size() > 15))) {
            jsonError(res, 400, "the Content-Length must be one number of bytes");
            return true;
        }
        if (takesBody(req) && vecLengths.empty()) {
            jsonError(res, 411, "a request body needs a Content-Length (at most " + strMax + "; 0 for none)");
            return true;
        }
        if (!vecLengths.empty() && std::stoull(vecLengths[0]) > limits.cbMaxBody) {
            jsonError(res, 413, "the request body is larger than " + strMax);
            return true;
        }
        return false;
    }

    static MHD_Result collect(void* pContext, MHD_ValueKind kind, const char* szKey, const char* szValue)
    {
        Request& req = *static_cast<Request*>(pContext);
        if (kind == MHD_HEADER_KIND) {
            req.mapHeaders.emplace(szKey, szValue != nullptr ? szValue : "");
        } else if (kind == MHD_GET_ARGUMENT_KIND) {
            // szValue is null for an argument without a value, such as "?a" with no equals sign;
            // it is stored as empty text.
            req.mapParams.emplace(szKey, szValue != nullptr ? szValue : "");
        }
        return MHD_YES;
    }

    void setPhase(Conn* pConn, Phase phase)
    {
        if (pConn == nullptr) {
            return;
        }
        // Phase and start time change together under the lock, so the watchdog cannot measure a
        // new phase from the old phase's start.
        std::lock_guard<std::mutex> lock(connMutex);
        pConn->phase = phase;
        pConn->tpPhase = Clock::now();
    }

    MHD_Result answer(Exchange& exchange)
    {
        Response& res = exchange.res;
        // MHD copies the body, so what it sends does not depend on how long the Exchange and its
        // Response live.
        MHD_Response* pResponse = MHD_create_response_from_buffer(
            res.strBody.size(), const_cast<char*>(res.strBody.data()), MHD_RESPMEM_MUST_COPY);
        if (pResponse == nullptr) {
            return MHD_NO;
        }
        for (const auto& header : server.m_vecDefaultHeaders) {
            MHD_add_response_header(pResponse, header.first.c_str(), header.second.c_str());
        }
        for (const auto& header : res.vecHeaders) {
            MHD_add_response_header(pResponse, header.first.c_str(), header.second.c_str());
        }
        if (res.blClose) {
            MHD_add_response_header(pResponse, MHD_HTTP_HEADER_CONNECTION, "close");
        }
        setPhase(exchange.pConn, Phase::Answer);
        exchange.iState = Exchange::Answered;
        MHD_Result result =
            MHD_queue_response(exchange.pConnection, static_cast<unsigned>(res.iStatus), pResponse);
        // Gives up only this function's reference; a queued response lives on in MHD until it is
        // done with it.
        MHD_destroy_response(pResponse);
        return result;
    }

    // The first call for a request: its head is in.
    MHD_Result begin(MHD_Connection* pConnection, const char* szUrl, const char* szMethod, void** ppState)
    {
        auto* pExchange = new Exchange;
        *ppState = pExchange;
        pExchange->pConnection = pConnection;
        const MHD_ConnectionInfo* pInfo =
            MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        pExchange->pConn = pInfo != nullptr ? static_cast<Conn*>(pInfo->socket_context) : nullptr;
        pExchange->req.strMethod = szMethod;
        pExchange->req.strPath = szUrl;
        MHD_get_connection_values(pConnection, MHD_HEADER_KIND, collect, &pExchange->req);
        MHD_get_connection_values(pConnection, MHD_GET_ARGUMENT_KIND, collect, &pExchange->req);
        setPhase(pExchange->pConn, Phase::Body);
        // refuseFraming runs first, so the gate only sees requests whose framing passed. Both run
        // on the polling thread, so a slow gate would hold up the other connections.
        if (refuseFraming(pExchange->req, pExchange->res) ||
            (server.m_fnGate && server.m_fnGate(pExchange->req, pExchange->res))) {
            // An announced body is never read: the connection ends with the answer.
            pExchange->res.blClose = takesBody(pExchange->req) || pExchange->req.has_header("Content-Length") ||
                                     pExchange->req.has_header("Transfer-Encoding");
            return answer(*pExchange);
        }
        return MHD_YES;
    }

    static MHD_Result onRequest(void* pContext, MHD_Connection* pConnection, const char* szUrl,
                                const char* szMethod, const char* /*szVersion*/, const char* pData, size_t* pcbData,
                                void** ppState)
    {
        Impl& impl = *static_cast<Impl*>(pContext);
        auto* pExchange = static_cast<Exchange*>(*ppState);
        // MHD passes the same *ppState on each call for a request; it is null until begin stores
        // the Exchange there.
        if (pExchange == nullptr) {
            return impl.begin(pConnection, szUrl, szMethod, ppState);
        }
        if (pExchange->iState == Exchange::Reading) {
            // MHD calls with each piece of the body, then once more with size 0 when the body is
            // complete. Setting the size to 0 tells it that the piece was consumed.
            if (*pcbData > 0) {
                // The declared length was checked; this is a second guard.
                if (pExchange->req.strBody.size() + *pcbData <= impl.server.m_limits.cbMaxBody) {
                    pExchange->req.strBody.append(pData, *pcbData);
                }
                *pcbData = 0;
                return MHD_YES;
            }
            {
                std::lock_guard<std::mutex> lock(impl.queueMutex);
                if (impl.blStopping) {
                    // No handler takes it any more: a suspended connection would outlive the server.
                    jsonError(pExchange->res, 503, "the server is stopping");
                    return impl.answer(*pExchange);
                }
                pExchange->iState = Exchange::Working;
                impl.setPhase(pExchange->pConn, Phase::Handler);
                // The connection is suspended before the Exchange can be taken, since handlers pop
                // under queueMutex; otherwise a fast handler could resume a connection that is not
                // suspended yet.
                MHD_suspend_connection(pConnection);
                impl.queue.push_back(pExchange);
            }
            impl.queueCv.notify_one();
            return MHD_YES;
        }
        if (pExchange->iState == Exchange::Done) {
            return impl.answer(*pExchange);  // resumed: the handler's answer
        }
        *pcbData = 0;  // what a refused request still sends is dropped
        return MHD_YES;
    }

    static void onCompleted(void* pContext, MHD_Connection*, void** ppState, MHD_RequestTerminationCode)
    {
        Impl& impl = *static_cast<Impl*>(pContext);
        auto* pExchange = static_cast<Exchange*>(*ppState);
        if (pExchange != nullptr) {
            // The wait for the next request on a kept connection is measured from here, under the
            // head deadline.
            impl.setPhase(pExchange->pConn, Phase::Head);
            delete pExchange;
            *ppState = nullptr;
        }
    }

    // Shuts a connection's socket: the polling thread then sees its end and
    // closes it the ordinary way. Under connMutex.
    static void shut(Conn* pConn)
    {
        if (!pConn->blShut) {
            pConn->blShut = true;
            ::shutdown(pConn->fd, SHUT_RDWR);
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
        auto fnCounts = [pstrAddress](const Conn* pConn) {
            return !pConn->blShut && (pstrAddress == nullptr || pConn->strAddress == *pstrAddress);
        };
        // pNew is already in conns and so is counted. With a cap of 8 and 9 counted, the first
        // other connection in phase Head is shut, the count falls to 8 and nothing more is shut.
        size_t nCounted = static_cast<size_t>(std::count_if(conns.begin(), conns.end(), fnCounts));
        for (Phase phase : {Phase::Head, Phase::Body}) {
            for (auto it = conns.begin(); nCounted > nCap && it != conns.end(); ++it) {
                // pNew is itself in phase Head, so without the first test it could be chosen to
                // give way to itself.
                if (*it != pNew && fnCounts(*it) && (*it)->phase == phase) {
                    shut(*it);
                    --nCounted;
                }
            }
        }
        if (nCounted > nCap) {
            shut(pNew);
        }
    }

    static void onConnection(void* pContext, MHD_Connection* pConnection, void** ppSocket,
                             MHD_ConnectionNotificationCode code)
    {
        Impl& impl = *static_cast<Impl*>(pContext);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            auto* pConn = new Conn;
            const MHD_ConnectionInfo* pFdInfo =
                MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CONNECTION_FD);
            const MHD_ConnectionInfo* pAddressInfo =
                MHD_get_connection_info(pConnection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
            pConn->fd = pFdInfo != nullptr ? pFdInfo->connect_fd : -1;
            pConn->strAddress = pAddressInfo != nullptr ? addressText(pAddressInfo->client_addr) : std::string();
            *ppSocket = pConn;
            std::lock_guard<std::mutex> lock(impl.connMutex);
            impl.conns.push_back(pConn);
            // The cap per address comes first: what it shuts no longer counts in the total, so one
            // newcomer does not push out a second connection needlessly.
            impl.evictOver(impl.server.m_limits.nMaxPerAddress, &pConn->strAddress, pConn);
            impl.evictOver(impl.server.m_limits.nMaxConnections, nullptr, pConn);
        } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
            auto* pConn = static_cast<Conn*>(*ppSocket);
            if (pConn != nullptr) {
                // Removal and delete happen under one lock, so neither the watchdog nor evictOver
                // can meet a freed Conn in the list.
                std::lock_guard<std::mutex> lock(impl.connMutex);
                impl.conns.remove(pConn);
                delete pConn;
                *ppSocket = nullptr;
            }
        }
    }

    void runHandlers()
    {
        for (;;) {
            Exchange* pExchange = nullptr;
            {
                std::unique_lock<std::mutex> lock(queueMutex);
                // The wait also ends on stopping, but a thread leaves only when the queue is
                // empty, so requests queued before the flag was set are still handled.
                queueCv.wait(lock, [this] { return blStopping || !queue.empty(); });
                if (queue.empty()) {
                    return;
                }
                pExchange = queue.front();
                queue.pop_front();
            }
            server.dispatch(pExchange->req, pExchange->res);
            // Done must be stored before the resume, or the polling thread could still see Working
            // and send nothing. After the resume the Exchange may be deleted at any moment, so it
            // is not touched again.
            pExchange->iState = Exchange::Done;
            MHD_resume_connection(pExchange->pConnection);
        }
    }

    void watch()
    {
        const Limits& limits = server.m_limits;
        std::unique_lock<std::mutex> lock(queueMutex);
        while (!blStopping) {
            // The wait releases queueMutex, so requests can be queued meanwhile. With passes about
            // 250 ms apart, a head deadline of 10 s normally ends a connection between 10 and
            // 10.25 s.
            watchCv.wait_for(lock, std::chrono::milliseconds(250));
            const auto tpNow = Clock::now();
            // Taken while queueMutex is held, the same order as in onRequest; taking them the
            // other way round elsewhere could deadlock.
            std::lock_guard<std::mutex> connLock(connMutex);
            for (Conn* pConn : conns) {
                const auto age = tpNow - pConn->tpPhase;
                // Handler and Answer have no deadline here, so a long-running handler is not cut
                // off.
                if ((pConn->phase == Phase::Head && age > std::chrono::seconds(limits.uHeadSeconds)) ||
                    (pConn->phase == Phase::Body && age > std::chrono::seconds(limits.uBodySeconds))) {
                    shut(pConn);
                }
            }
        }
    }
};

Server::Server(Limits limits) : m_limits(limits), m_pImpl(std::make_unique<Impl>(*this)) {}

// The threads use this object's routes and limits, so they are ended before its members go away.
Server::~Server() { stop(); }

void Server::route(const std::string& strMethod, const std::string& strPattern, Handler fnHandler)
{
    // Routes are tried in the order added, and handler threads read the list without a lock, so
    // add them before start. A malformed pattern throws std::regex_error.
    m_vecRoutes.push_back(Route{strMethod, std::regex(strPattern), std::move(fnHandler)});
}

void Server::dispatch(Request& req, Response& res)
{
    try {
        const std::string strMethod = req.strMethod == "HEAD" ? "GET" : req.strMethod;
        for (const Route& route : m_vecRoutes) {
            std::smatch match;
            // The pattern must cover the whole path, and the first match wins. For the pattern
            // "/x/([0-9]+)" and the path "/x/42", vecMatches becomes "/x/42" and "42".
            if (route.strMethod == strMethod && std::regex_match(req.strPath, match, route.pattern)) {
                req.vecMatches.assign(match.begin(), match.end());
                route.fnHandler(req, res);
                return;
            }
        }
        // A known path asked with another method ends here as well. The status is set first, so
        // m_fnNotFound can change it.
        res.iStatus = 404;
        if (m_fnNotFound) {
            m_fnNotFound(req, res);
        }
    } catch (const std::exception& e) {
        std::cerr << "evornscheduler-web: " << req.strMethod << " " << req.strPath << ": " << e.what() << std::endl;
        // Discards the headers and body the handler had set, so the error answer is not mixed with
        // a half-built one.
        res = Response();
        jsonError(res, 500, std::string("internal error: ") + e.what());
    }
}

bool Server::start(int fdListen, const std::string& strCertPem, const std::string& strKeyPem, std::string* pstrError)
{
    Impl& impl = *m_pImpl;
    // Copied before the options are built, because aOptions points into these strings and they
    // must live as long as the daemon.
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
    // MHD reads options up to the first MHD_OPTION_END. Without a certificate that is the
    // certificate's own slot, so the key entry after it is not read.
    MHD_OptionItem aOptions[] = {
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
    impl.pDaemon = MHD_start_daemon(uFlags, 0, nullptr, nullptr, &Impl::onRequest, &impl, MHD_OPTION_ARRAY, aOptions,
                                   MHD_OPTION_END);
    if (impl.pDaemon == nullptr) {
        *pstrError = strCertPem.empty() ? "the HTTP server could not start"
                                        : "the HTTP server could not start with this certificate and key";
        return false;
    }
    // Requests can arrive before these threads exist; they wait in the queue, and the test in
    // runHandlers finds them without a wake-up.
    for (unsigned i = 0; i < m_limits.uHandlerThreads; ++i) {
        impl.vecHandlers.emplace_back([&impl] { impl.runHandlers(); });
    }
    impl.watchdog = std::thread([&impl] { impl.watch(); });
    return true;
}

void Server::stop()
{
    Impl& impl = *m_pImpl;
    // Covers a server that never started and a second call, such as the destructor's after an
    // explicit stop.
    if (impl.pDaemon == nullptr) {
        return;
    }
    MHD_quiesce_daemon(impl.pDaemon);
    {
        // Setting the flag under the lock closes the gap between a handler's test and its sleep,
        // in which the notify below would be lost.
        std::lock_guard<std::mutex> lock(impl.queueMutex);
        impl.blStopping = true;
    }
    impl.queueCv.notify_all();
    impl.watchCv.notify_all();
    for (std::thread& thread : impl.vecHandlers) {
        thread.join();  // each answers what it took; suspended connections are resumed
    }
    impl.vecHandlers.clear();
    impl.watchdog.join();
    // Comes after the joins: handlers call MHD_resume_connection, and MHD must not be stopped with
    // connections still suspended. It can still call onCompleted and onConnection, so Impl must be
    // alive.
    MHD_stop_daemon(impl.pDaemon);
    impl.pDaemon = nullptr;
}

}  // namespace web::http
