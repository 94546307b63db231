// How the server is locked: the address it listens on (loopback unless it
// speaks TLS), the login token in a file only root reads, sessions the page
// holds in its own tab and sends in a header no other site can make a
// browser send, and the Host a request must name.
#ifndef EVS_WEB_SECURITY_H
#define EVS_WEB_SECURITY_H

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace web {

struct ListenAddress {
    std::string strHost;  // numeric, as given ("127.0.0.1", "::1")
    int iPort = 8080;
    bool blV6 = false;
    bool blLoopback = false;
    // The host names the server answers to besides its address (--server-name),
    // in lower case: the name a browser opens the appliance by.
    std::vector<std::string> vecNames;

    // "127.0.0.1:8080", "[::1]:8080": what the Host header must say. The
    // port is left out when it is the scheme's own, 80 for HTTP and 443 for
    // HTTPS, as browsers leave it out.
    std::string authority(bool blTls) const;
    // The same for the first server name when there is one: the login URL's.
    std::string shownAuthority(bool blTls) const;
    // What a Host header may say, for the message that refuses another.
    std::string allowedText(bool blTls) const;
    // Whether a Host header names this server: its address as above, or a
    // server name as NAME or NAME:PORT (any case). Any other name may be one
    // that an attacker's page rebound to this address.
    bool named(const std::string& strHostHeader, bool blTls) const;
    // Whether an Origin header ("https://HOST") is this server.
    bool isOrigin(const std::string& strOrigin, bool blTls) const;
};

// "ADDRESS:PORT" or "[V6ADDRESS]:PORT" with a numeric address; throws
// std::invalid_argument saying what is wrong.
ListenAddress parseListen(const std::string& strText);
// A --server-name in lower case: a host name of letters, digits, '-' and
// '.'; throws std::invalid_argument saying what is wrong.
std::string parseServerName(const std::string& strText);

// The login token's file, beside the settings.
std::string tokenPath();
// Replaces the token file with the token, readable by root only.
void writeTokenFile(const std::string& strPath, const std::string& strToken);

// Sessions live while they are used: one unused for its idle limit ends,
// as does one logged out. A session is only ever sent in an Authorization
// header, which a page of another origin cannot make the browser add
// without a preflight the server refuses; no cookie opens one.
class Sessions {
public:
    explicit Sessions(std::string strLoginToken) : m_strLoginToken(std::move(strLoginToken)) {}

    // A new session when strToken is the login token; "" otherwise.
    std::string login(const std::string& strToken, std::chrono::seconds idle);
    void logout(const std::string& strSession);
    // Whether the session is live; using it starts its idle time again.
    bool use(const std::string& strSession);

    // The session an Authorization header names ("Bearer SESSION"), "" when none.
    static std::string fromAuthorization(const std::string& strHeader);

private:
    struct Session {
        std::string strId;
        std::chrono::steady_clock::time_point tpUsed;
        std::chrono::seconds idle;
    };
    static constexpr size_t kMaxSessions = 64;
    // Ends the sessions idle for longer than their limit. Under m_mutex.
    void dropIdle(std::chrono::steady_clock::time_point tpNow);

    std::string m_strLoginToken;
    std::mutex m_mutex;
    std::vector<Session> m_vecSessions;
};

}  // namespace web

#endif
