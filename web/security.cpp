// The server's locks: the listening address, the login token, the sessions
// and the checks of host and origin.
#include "security.h"

#include "common.h"

#include <vorn/vornroot.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace web {

std::string ListenAddress::authority(bool blTls) const
{
    const std::string strName = blV6 ? "[" + strHost + "]" : strHost;
    return iPort == (blTls ? 443 : 80) ? strName : strName + ":" + std::to_string(iPort);
}

// Only the first server name is shown, so the order of vecNames decides what the user sees.
// Without names the numeric address takes its place.
std::string ListenAddress::shownAuthority(bool blTls) const
{
    if (vecNames.empty()) {
        return authority(blTls);
    }
    return iPort == (blTls ? 443 : 80) ? vecNames.front() : vecNames.front() + ":" + std::to_string(iPort);
}

std::string ListenAddress::allowedText(bool blTls) const
{
    std::string strText = authority(blTls) + ", the address this server listens on";
    for (const std::string& strName : vecNames) {
        strText += ", or " + strName + ":" + std::to_string(iPort);
    }
    return strText;
}

// Each comparison covers the whole header, so a longer name that merely begins or ends with an
// accepted one is refused. The address without a port passes only on the scheme's own port, while
// a server name may leave it out on any port.
bool ListenAddress::named(const std::string& strHostHeader, bool blTls) const
{
    const std::string strName = blV6 ? "[" + strHost + "]" : strHost;
    const std::string strFull = strName + ":" + std::to_string(iPort);
    if (strcasecmp(strHostHeader.c_str(), strFull.c_str()) == 0 ||
        (iPort == (blTls ? 443 : 80) && strcasecmp(strHostHeader.c_str(), strName.c_str()) == 0)) {
        return true;
    }
    // A server name with this server's port, or without one: a browser
    // leaves it out on the scheme's own port, which a port forward in front
    // of the server may be.
    const std::string strPort = ":" + std::to_string(iPort);
    for (const std::string& strServerName : vecNames) {
        if (strcasecmp(strHostHeader.c_str(), strServerName.c_str()) == 0 ||
            strcasecmp(strHostHeader.c_str(), (strServerName + strPort).c_str()) == 0) {
            return true;
        }
    }
    return false;
}

bool ListenAddress::isOrigin(const std::string& strOrigin, bool blTls) const
{
    const std::string strScheme = blTls ? "https://" : "http://";
    return strOrigin.size() > strScheme.size() &&
           strncasecmp(strOrigin.c_str(), strScheme.c_str(), strScheme.size()) == 0 &&
           named(strOrigin.substr(strScheme.size()), blTls);
}

std::string parseServerName(const std::string& strText)
{
    if (strText.empty() || strText.size() > 253) {
        throw std::invalid_argument("a server name is a host name of 1 to 253 characters");
    }
    std::string strName;
    for (char c : strText) {
        // The cast matters: isalnum and tolower are undefined for a negative char, which a byte
        // above 127 can be. A colon is refused here too, so a name can never carry a port into
        // vecNames.
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') {
            throw std::invalid_argument("a server name is a host name of letters, digits, '-' and '.' (no port)");
        }
        strName += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // front() needs a non-empty string, which the length check above has ensured.
    if (strName.front() == '.' || strName.front() == '-' || strName.find("..") != std::string::npos) {
        throw std::invalid_argument("a server name is a host name: labels of letters, digits and '-' between dots");
    }
    return strName;
}

ListenAddress parseListen(const std::string& strText)
{
    ListenAddress address;
    std::string strHost, strPort;
    if (!strText.empty() && strText[0] == '[') {
        // For "[::1]:8080" the bracket is found at 4, the host is the 3 characters from 1, and the
        // port starts at 6, past the "]:" pair.
        size_t posEnd = strText.find(']');
        if (posEnd == std::string::npos || posEnd + 1 >= strText.size() || strText[posEnd + 1] != ':') {
            throw std::invalid_argument("write an IPv6 address as [ADDRESS]:PORT");
        }
        strHost = strText.substr(1, posEnd - 1);
        strPort = strText.substr(posEnd + 2);
    } else {
        size_t posColon = strText.rfind(':');
        if (posColon == std::string::npos) {
            throw std::invalid_argument("write the address as ADDRESS:PORT");
        }
        strHost = strText.substr(0, posColon);
        strPort = strText.substr(posColon + 1);
    }
    // The order of these tests protects stoi: by then the text is 1 to 5 digits, at most 99999, so
    // it can neither throw nor overflow. Signs and spaces are refused as non-digits. Port 0 is
    // accepted.
    if (strPort.empty() || strPort.size() > 5 || strPort.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(strPort) > 65535) {
        throw std::invalid_argument("the port must be a number from 0 to 65535");
    }
    address.iPort = std::stoi(strPort);
    // Sized for the larger IPv6 address; the IPv4 form fills only its first 4 bytes.
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(AF_INET, strHost.c_str(), buf) == 1) {
        // inet_pton writes network byte order, so the first byte is the first number of the
        // address and all of 127.x.x.x counts as loopback.
        address.blLoopback = buf[0] == 127;
    } else if (inet_pton(AF_INET6, strHost.c_str(), buf) == 1) {
        address.blV6 = true;
        static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        address.blLoopback = std::equal(buf, buf + 16, kLoop6);
    } else {
        throw std::invalid_argument("the address must be a numeric IPv4 or IPv6 address");
    }
    // The spelling is kept as given, and named() later compares it as text, not as an address.
    address.strHost = strHost;
    return address;
}

std::string tokenPath()
{
    return VORNRootedPath("/usr/vorn/etc/evornscheduler/evornscheduler-web.token");
}

void writeTokenFile(const std::string& strPath, const std::string& strToken)
{
    // Written beside the final name and renamed over it: a reader never sees a
    // half-written token, and a link at the path is replaced, not followed.
    std::string strNew = strPath + ".new";
    ::unlink(strNew.c_str());
    // O_EXCL makes the open fail if something has reappeared at this name since the unlink, so the
    // token only goes into a file created here.
    Fd fd(::open(strNew.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    std::string strLine = strToken + "\n";
    // The steps run in this order and stop at the first failure. fchmod sets the exact mode
    // whatever the umask took away, and fsync puts the content on disk before the rename can make
    // it visible. A short write counts as a failure.
    if (fd.get() < 0 || fchmod(fd.get(), 0600) != 0 ||
        ::write(fd.get(), strLine.data(), strLine.size()) != static_cast<ssize_t>(strLine.size()) ||
        fsync(fd.get()) != 0) {
        // Saved before the unlink, which may overwrite errno.
        int iErr = errno;
        ::unlink(strNew.c_str());
        throw std::runtime_error("cannot write the login token to " + strNew + ": " + strerror(iErr));
    }
    fd.reset();
    if (::rename(strNew.c_str(), strPath.c_str()) != 0) {
        int iErr = errno;
        ::unlink(strNew.c_str());
        throw std::runtime_error("cannot put the login token at " + strPath + ": " + strerror(iErr));
    }
}

std::string Sessions::login(const std::string& strToken, std::chrono::seconds idle)
{
    // Compared before the lock is taken: the login token is set in the constructor and not changed
    // by any method here.
    if (!sameSecret(strToken, m_strLoginToken)) {
        return "";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto tpNow = std::chrono::steady_clock::now();
    // Expired sessions go first, so they don't count towards the limit and push out a live one.
    dropIdle(tpNow);
    if (m_vecSessions.size() >= kMaxSessions) {
        // The session used least recently gives way.
        m_vecSessions.erase(std::min_element(
            m_vecSessions.begin(), m_vecSessions.end(),
            [](const Session& left, const Session& right) { return left.tpUsed < right.tpUsed; }));
    }
    std::string strId = randomHex(32);
    m_vecSessions.push_back(Session{strId, tpNow, idle});
    return strId;
}

namespace {

// Whether a session unused this long is past its limit. A limit beyond what
// the clock's unit can count (centuries) is never reached; taken into that
// unit as it stands, it would overflow and end the session at once.
bool pastIdleLimit(std::chrono::steady_clock::duration unused, std::chrono::seconds idle)
{
    using Clock = std::chrono::steady_clock;
    // The limit is compared in seconds, the coarser unit, so this test itself cannot overflow.
    if (idle >= std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max())) {
        return false;
    }
    // Strictly greater: with a limit of 600 seconds, a session unused for exactly 600 is still
    // live.
    return unused > std::chrono::duration_cast<Clock::duration>(idle);
}

}  // namespace

// Runs only from login() and use(); no timer ends sessions, so an expired one stays in the list
// until the next such call.
void Sessions::dropIdle(std::chrono::steady_clock::time_point tpNow)
{
    m_vecSessions.erase(
        std::remove_if(m_vecSessions.begin(), m_vecSessions.end(),
                       [tpNow](const Session& session) { return pastIdleLimit(tpNow - session.tpUsed, session.idle); }),
        m_vecSessions.end());
}

// An unknown or already ended session matches nothing and leaves the list as it was.
void Sessions::logout(const std::string& strSession)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_vecSessions.erase(
        std::remove_if(m_vecSessions.begin(), m_vecSessions.end(),
                       [&](const Session& session) { return sameSecret(session.strId, strSession); }),
        m_vecSessions.end());
}

bool Sessions::use(const std::string& strSession)
{
    if (strSession.empty()) {
        return false;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto tpNow = std::chrono::steady_clock::now();
    // This must come before the search, or a request could revive a session already past its
    // limit.
    dropIdle(tpNow);
    // Every session is compared, each in constant time: how long the search
    // takes says nothing about the one asked for.
    Session* pFound = nullptr;
    for (Session& session : m_vecSessions) {
        if (sameSecret(session.strId, strSession)) {
            // The pointer stays valid because the lock is held and nothing adds or erases sessions
            // before it is last used.
            pFound = &session;
        }
    }
    if (pFound == nullptr) {
        return false;
    }
    pFound->tpUsed = tpNow;
    return true;
}

// The scheme matches in any case, and spaces around the session are cut: "bearer  abc " gives
// "abc". A value of spaces alone ends up empty, which use() refuses.
std::string Sessions::fromAuthorization(const std::string& strHeader)
{
    constexpr const char* kScheme = "Bearer ";
    if (strncasecmp(strHeader.c_str(), kScheme, strlen(kScheme)) != 0) {
        return "";
    }
    std::string strSession = strHeader.substr(strlen(kScheme));
    strSession.erase(0, strSession.find_first_not_of(' '));
    strSession.erase(strSession.find_last_not_of(' ') + 1);
    return strSession;
}

}  // namespace web
