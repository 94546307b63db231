// Mail hand-over: a template rendered with a placeholder table into a whole
// message, handed to the configured sendmail for one recipient by a detached
// process, so the caller never waits for delivery and never has a child to
// reap.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include "vorn/vornjsondb.h"
#include "vorn/vornroot.h"
#include "vorn/vornsys.h"

namespace {

const char* const kMailConf = "/usr/vorn/etc/mail.conf";
const char* const kTemplateDir = "/usr/vorn/share/mail/";

int refuse(const char* szWhat, const char* szValue)
{
    syslog(LOG_ERR, "vornmail: %s refused: %s", szWhat, szValue != nullptr ? szValue : "(null)");
    return -1;
}

// One recipient that can change neither the message nor the command line:
// no blanks or control characters, no option, no list, and a domain part.
bool isPlainAddress(const char* szAddress)
{
    if (szAddress == nullptr || *szAddress == '\0' || *szAddress == '-') {
        return false;
    }
    for (const char* p = szAddress; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= 0x20 || c == 0x7f || strchr(",;<>()\"\\", c) != nullptr) {
            return false;
        }
    }
    return strchr(szAddress, '@') != nullptr;
}

// A template key names one file of the template directory.
bool isPlainName(const char* szKey)
{
    if (szKey == nullptr || *szKey == '\0' || *szKey == '.') {
        return false;
    }
    for (const char* p = szKey; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(isalnum(c) || c == '_' || c == '-' || c == '.')) {
            return false;
        }
    }
    return strstr(szKey, "..") == nullptr;
}

// Every %NAME% that the table holds is replaced by its value, in one pass:
// text that a value brings in is never looked at again.
std::string substitute(const std::string& strText, VLIBC_SZHASH* pHash)
{
    std::string strOut;
    size_t pos = 0;
    while (pos < strText.size()) {
        const size_t posOpen = strText.find('%', pos);
        if (posOpen == std::string::npos) {
            break;
        }
        strOut.append(strText, pos, posOpen - pos);
        const size_t posClose = strText.find('%', posOpen + 1);
        const char* szValue = nullptr;
        if (posClose != std::string::npos && pHash != nullptr) {
            szValue = VLIBCSzHashGetValue(pHash, strText.substr(posOpen, posClose - posOpen + 1).c_str());
        }
        if (szValue != nullptr) {
            strOut += szValue;
            pos = posClose + 1;
        } else {
            // Not a placeholder: the closing '%' may open the next one.
            strOut += '%';
            pos = posOpen + 1;
        }
    }
    strOut.append(strText, pos, std::string::npos);
    return strOut;
}

// A header value on one line: line breaks and other control characters
// would start headers of their own.
std::string oneLine(const std::string& str)
{
    std::string strOut = str;
    for (char& c : strOut) {
        const unsigned char uc = static_cast<unsigned char>(c);
        if (uc < 0x20 || uc == 0x7f) {
            c = ' ';
        }
    }
    return strOut;
}

std::string base64(const std::string& str)
{
    static const char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string strOut;
    for (size_t i = 0; i < str.size(); i += 3) {
        unsigned int uBits = static_cast<unsigned char>(str[i]) << 16;
        if (i + 1 < str.size()) {
            uBits |= static_cast<unsigned char>(str[i + 1]) << 8;
        }
        if (i + 2 < str.size()) {
            uBits |= static_cast<unsigned char>(str[i + 2]);
        }
        strOut += kDigits[(uBits >> 18) & 63];
        strOut += kDigits[(uBits >> 12) & 63];
        strOut += i + 1 < str.size() ? kDigits[(uBits >> 6) & 63] : '=';
        strOut += i + 2 < str.size() ? kDigits[uBits & 63] : '=';
    }
    return strOut;
}

// Header text beyond ASCII goes as an encoded word (RFC 2047).
std::string headerText(const std::string& str)
{
    for (char c : str) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            return "=?UTF-8?B?" + base64(str) + "?=";
        }
    }
    return str;
}

bool readTemplate(const char* szKey, std::string& strSubject, std::string& strBody)
{
    std::ifstream in(VORNRootedPath(std::string(kTemplateDir) + szKey + ".tmpl"), std::ios::binary);
    std::string strFirst;
    if (!in || !std::getline(in, strFirst)) {
        return false;
    }
    if (!strFirst.empty() && strFirst.back() == '\r') {
        strFirst.pop_back();
    }
    const std::string strPrefix = "Subject:";
    if (strFirst.compare(0, strPrefix.size(), strPrefix) != 0) {
        return false;
    }
    strSubject = strFirst.substr(strPrefix.size());
    strSubject.erase(0, strSubject.find_first_not_of(' '));
    // The blank line that ends the header part; a template without one
    // starts its body on the second line.
    std::string strSecond;
    std::getline(in, strSecond);
    if (!strSecond.empty() && strSecond.back() == '\r') {
        strSecond.pop_back();
    }
    std::ostringstream ss;
    if (!strSecond.empty()) {
        ss << strSecond << '\n';
    }
    ss << in.rdbuf();
    strBody = ss.str();
    return true;
}

bool writeAll(int fd, const std::string& strData)
{
    size_t cbDone = 0;
    while (cbDone < strData.size()) {
        const ssize_t cbWritten = write(fd, strData.data() + cbDone, strData.size() - cbDone);
        if (cbWritten < 0 && errno == EINTR) {
            continue;
        }
        if (cbWritten <= 0) {
            return false;
        }
        cbDone += static_cast<size_t>(cbWritten);
    }
    return true;
}

// The message in an anonymous file, read from its start by sendmail.
int messageFile(const std::string& strMessage)
{
    const int fd = memfd_create("vornmail", MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    if (!writeAll(fd, strMessage) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Runs in the grandchild: the message on standard input, nothing else of the
// caller's kept open, then sendmail. Only async-signal-safe calls here.
[[noreturn]] void execSendmail(int fdMessage, char* const aszArgv[])
{
    setsid();
    const int fdNull = open("/dev/null", O_RDWR);
    if (dup2(fdMessage, 0) < 0 || fdNull < 0 || dup2(fdNull, 1) < 0 || dup2(fdNull, 2) < 0) {
        _exit(127);
    }
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
            close(fd);
        }
    }
    execv(aszArgv[0], aszArgv);
    _exit(127);
}

// fork, fork again and let the middle process end at once: the grandchild
// belongs to init, and the caller reaps only the short-lived child.
int handOver(int fdMessage, const std::string& strSendmail, const char* szAddress)
{
    std::string strProgram = strSendmail;
    std::string strFlag = "-i";
    std::string strRecipient = szAddress;
    char* const aszArgv[] = {&strProgram[0], &strFlag[0], &strRecipient[0], nullptr};

    const pid_t pidChild = fork();
    if (pidChild < 0) {
        return -1;
    }
    if (pidChild == 0) {
        const pid_t pidGrandchild = fork();
        if (pidGrandchild == 0) {
            execSendmail(fdMessage, aszArgv);
        }
        _exit(pidGrandchild < 0 ? 1 : 0);
    }
    int iStatus = 0;
    while (waitpid(pidChild, &iStatus, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : -1;
}

}  // namespace

int VORNMailSendMessageWithoutBlock(const char* szTemplateKey, VLIBC_SZHASH** ppHash, const char* szAddress,
                                    int /*iFlags*/)
{
    if (!isPlainAddress(szAddress)) {
        return refuse("address", szAddress);
    }
    if (!isPlainName(szTemplateKey)) {
        return refuse("template key", szTemplateKey);
    }

    const std::string strConf = VORNRootedPath(kMailConf);
    char szSendmail[VORN_PATH_MAX] = {0};
    char szFrom[VORN_NAME_MAX] = {0};
    if (VLIBCFileGetKeyValue(strConf.c_str(), "sendmail", szSendmail, sizeof szSendmail, 0) != 1 ||
        szSendmail[0] != '/' || access(szSendmail, X_OK) != 0) {
        syslog(LOG_ERR, "vornmail: no usable sendmail in %s", strConf.c_str());
        return -1;
    }
    if (VLIBCFileGetKeyValue(strConf.c_str(), "from", szFrom, sizeof szFrom, 0) != 1 || !isPlainAddress(szFrom)) {
        syslog(LOG_ERR, "vornmail: no usable sender address in %s", strConf.c_str());
        return -1;
    }

    std::string strSubject;
    std::string strBody;
    if (!readTemplate(szTemplateKey, strSubject, strBody)) {
        syslog(LOG_ERR, "vornmail: template %s missing or malformed", szTemplateKey);
        return -1;
    }
    VLIBC_SZHASH* pHash = ppHash != nullptr ? *ppHash : nullptr;
    std::string strDate;
    if (VORN_JSON_DB::convert2ReadableTime(static_cast<long>(time(nullptr)), strDate, VORN_TIME_FORMAT_FOR_MAIL) !=
        0) {
        return -1;
    }
    // Seconds, nanoseconds, process and sequence: unique, and in hand-over
    // order although delivery itself is detached.
    static unsigned long s_ulSequence = 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    char szMessageId[160];
    snprintf(szMessageId, sizeof szMessageId, "<%lld.%09ld.%d.%lu@vornplatform>", static_cast<long long>(ts.tv_sec),
             ts.tv_nsec, static_cast<int>(getpid()), ++s_ulSequence);
    const std::string strMessage = "To: " + std::string(szAddress) + "\n" + "From: " + szFrom + "\n" +
                                   "Subject: " + headerText(oneLine(substitute(strSubject, pHash))) + "\n" +
                                   "Date: " + strDate + "\n" + "Message-ID: " + szMessageId + "\n" +
                                   "MIME-Version: 1.0\n" +
                                   "Content-Type: text/plain; charset=UTF-8\n" +
                                   "Content-Transfer-Encoding: 8bit\n" + "\n" + substitute(strBody, pHash);

    const int fdMessage = messageFile(strMessage);
    if (fdMessage < 0) {
        syslog(LOG_ERR, "vornmail: cannot hold the message: %m");
        return -1;
    }
    const int iResult = handOver(fdMessage, szSendmail, szAddress);
    close(fdMessage);
    if (iResult != 0) {
        syslog(LOG_ERR, "vornmail: hand-over to %s failed", szSendmail);
    }
    return iResult;
}
