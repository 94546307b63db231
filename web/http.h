// The server's HTTP layer: GNU libmicrohttpd behind a small request and
// response of the server's own, with the limits that keep one client from
// starving the others: header bytes and count, deadlines for the head and
// the body, idle connections closed, connections capped in all and per
// client address, bodies refused before they are read.
#ifndef EVS_WEB_HTTP_H
#define EVS_WEB_HTTP_H

#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace web::http {

// Header names compare without regard to case.
struct NoCase {
    bool operator()(const std::string& strLeft, const std::string& strRight) const;
};

struct Request {
    std::string strMethod;
    std::string strPath;  // decoded, without the query
    std::multimap<std::string, std::string, NoCase> mapHeaders;
    std::map<std::string, std::string> mapParams;  // the query's, decoded
    std::string strBody;
    std::vector<std::string> vecMatches;  // the route's pattern groups, [0] the whole path

    bool has_header(const std::string& strName) const { return mapHeaders.count(strName) > 0; }
    // The first value of a header, "" when it is absent.
    std::string get_header_value(const std::string& strName) const;
    // Every value of a header.
    std::vector<std::string> header_values(const std::string& strName) const;
    bool has_param(const std::string& strName) const { return mapParams.count(strName) > 0; }
    std::string get_param_value(const std::string& strName) const;
};

struct Response {
    int iStatus = 200;
    std::string strBody;
    std::vector<std::pair<std::string, std::string>> vecHeaders;
    // Set when the connection must not carry another request (a body left unread).
    bool blClose = false;

    void set_content(std::string strContent, const std::string& strType);
    void set_header(const std::string& strName, const std::string& strValue);
};

using Handler = std::function<void(const Request&, Response&)>;
// Looks at a request once its head is in, before its body is read; answers
// true when it filled the response (a refusal), which then goes out at once
// and the connection is closed when a body was announced.
using Gate = std::function<bool(const Request&, Response&)>;

struct Limits {
    size_t cbMaxBody = 256 * 1024;
    // Bytes a connection's head may take (request line and headers).
    size_t cbMaxHead = 16 * 1024;
    size_t nMaxHeaders = 64;
    unsigned uHeadSeconds = 10;  // from connect (or the last answer) to a complete head
    unsigned uBodySeconds = 20;  // from the head to the whole body
    unsigned uIdleSeconds = 10;  // no byte in either direction
    size_t nMaxConnections = 512;
    size_t nMaxPerAddress = 128;
    unsigned uHandlerThreads = 8;
};

class Server {
public:
    explicit Server(Limits limits = Limits());
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Routes: the whole decoded path must match the pattern.
    void Get(const std::string& strPattern, Handler fnHandler) { route("GET", strPattern, std::move(fnHandler)); }
    void Post(const std::string& strPattern, Handler fnHandler) { route("POST", strPattern, std::move(fnHandler)); }
    void Put(const std::string& strPattern, Handler fnHandler) { route("PUT", strPattern, std::move(fnHandler)); }
    void Delete(const std::string& strPattern, Handler fnHandler) { route("DELETE", strPattern, std::move(fnHandler)); }
    void setGate(Gate fnGate) { m_fnGate = std::move(fnGate); }
    // Headers every answer carries.
    void setDefaultHeaders(std::vector<std::pair<std::string, std::string>> vecHeaders)
    {
        m_vecDefaultHeaders = std::move(vecHeaders);
    }
    // The answer for a path no route matches (its status preset to 404).
    void setNotFound(Handler fnHandler) { m_fnNotFound = std::move(fnHandler); }

    // Serves on a bound, listening socket, which it takes over, with TLS when
    // the PEM texts are given. False when the server cannot start, with a
    // message free of errno texts in *pstrError.
    bool start(int fdListen, const std::string& strCertPem, const std::string& strKeyPem, std::string* pstrError);
    void stop();

    const Limits& limits() const { return m_limits; }

    struct Impl;

private:
    void route(const std::string& strMethod, const std::string& strPattern, Handler fnHandler);
    // Runs the route the request names (404 for none); a handler's failure is a 500.
    void dispatch(Request& req, Response& res);

    Limits m_limits;
    Gate m_fnGate;
    Handler m_fnNotFound;
    std::vector<std::pair<std::string, std::string>> m_vecDefaultHeaders;
    struct Route {
        std::string strMethod;
        std::regex pattern;
        Handler fnHandler;
    };
    std::vector<Route> m_vecRoutes;
    std::unique_ptr<Impl> m_pImpl;

    friend struct Impl;
};

}  // namespace web::http

#endif
