#include "common.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>

#include <memory>

namespace web {

Json::Value parseBody(const std::string& strText)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value jValue;
    std::string strErrors;
    if (!reader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors)) {
        while (!strErrors.empty() && (strErrors.back() == '\n' || strErrors.back() == ' ')) {
            strErrors.pop_back();
        }
        throw HttpError(400, "the request body is not valid JSON: " + strErrors);
    }
    return jValue;
}

std::string toJson(const Json::Value& jValue)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, jValue);
}

std::string randomHex(size_t cbBytes)
{
    std::string strBytes(cbBytes, '\0');
    size_t cbDone = 0;
    while (cbDone < cbBytes) {
        ssize_t n = getrandom(&strBytes[cbDone], cbBytes - cbDone, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random bytes from the kernel");
        }
        cbDone += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (unsigned char c : strBytes) {
        strOut += kHex[c >> 4];
        strOut += kHex[c & 15];
    }
    return strOut;
}

bool sameSecret(const std::string& a, const std::string& b)
{
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return diff == 0;
}

void prepareChildForExec()
{
    if (syscall(SYS_close_range, 3U, ~0U, 0U) != 0) {
        long iMax = sysconf(_SC_OPEN_MAX);
        for (int fd = 3; fd < (iMax > 0 ? iMax : 1024); ++fd) {
            ::close(fd);
        }
    }
    sigset_t set;
    sigemptyset(&set);
    sigprocmask(SIG_SETMASK, &set, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

}  // namespace web
