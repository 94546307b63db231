// The pieces every part of the server uses: JSON texts, random tokens and a
// child's clean start.
#include "common.h"

#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <memory>

namespace web {

// Turns request text into JSON values and values back into text, makes and compares secret tokens,
// and readies a forked child for exec. parseBody and toJson are the two directions: parseBody
// turns a parser failure into an HttpError 400, while toJson walks the value recursively through
// appendJson, which sends strings and member names through quote. The functions share no state.
Json::Value parseBody(const std::string& strText)
{
    Json::CharReaderBuilder builder;
    Json::CharReaderBuilder::strictMode(&builder.settings_);
    // strictMode writes its own stackLimit among the settings, so the limit of 64 has to be set
    // after it.
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> pReader(builder.newCharReader());
    Json::Value jValue;
    std::string strErrors;
    bool blParsed = false;
    try {
        blParsed = pReader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors);
    } catch (const Json::Exception& e) {
        strErrors = e.what();  // nested deeper than the stack limit
    }
    if (!blParsed) {
        while (!strErrors.empty() && (strErrors.back() == '\n' || strErrors.back() == ' ')) {
            strErrors.pop_back();
        }
        throw HttpError(400, "the request body is not valid JSON: " + strErrors);
    }
    return jValue;
}

namespace {

// Takes a begin and an end pointer, so a zero byte inside the text is escaped like other control
// bytes instead of ending it.
void quote(std::string& strOut, const char* p, const char* pEnd)
{
    static const char kHex[] = "0123456789abcdef";
    strOut += '"';
    for (; p < pEnd; ++p) {
        // As a signed char a UTF-8 byte such as 0xc3 would be negative and fall under the c < 0x20
        // test; unsigned, it passes through unchanged.
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
            case '"': strOut += "\\\""; break;
            case '\\': strOut += "\\\\"; break;
            case '\n': strOut += "\\n"; break;
            case '\r': strOut += "\\r"; break;
            case '\t': strOut += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    strOut += "\\u00";
                    strOut += kHex[c >> 4];
                    strOut += kHex[c & 15];
                } else {
                    strOut += static_cast<char>(c);
                }
        }
    }
    strOut += '"';
}

}  // namespace

void appendQuoted(std::string& strOut, const std::string& strText)
{
    quote(strOut, strText.data(), strText.data() + strText.size());
}

void appendJson(std::string& strOut, const Json::Value& jValue)
{
    switch (jValue.type()) {
        case Json::nullValue: strOut += "null"; break;
        case Json::intValue: strOut += std::to_string(jValue.asLargestInt()); break;
        case Json::uintValue: strOut += std::to_string(jValue.asLargestUInt()); break;
        case Json::realValue: strOut += Json::valueToString(jValue.asDouble()); break;
        case Json::booleanValue: strOut += jValue.asBool() ? "true" : "false"; break;
        case Json::stringValue: {
            const char *p = nullptr, *pEnd = nullptr;
            jValue.getString(&p, &pEnd);
            quote(strOut, p, pEnd);
            break;
        }
        case Json::arrayValue: {
            strOut += '[';
            for (Json::ArrayIndex i = 0; i < jValue.size(); ++i) {
                if (i != 0) {
                    strOut += ',';
                }
                appendJson(strOut, jValue[i]);
            }
            strOut += ']';
            break;
        }
        case Json::objectValue: {
            strOut += '{';
            bool blFirst = true;
            // Members come out in the order of Json::Value's own key map, not in the order they
            // were added.
            for (auto it = jValue.begin(); it != jValue.end(); ++it) {
                if (!blFirst) {
                    strOut += ',';
                }
                blFirst = false;
                const char* pEnd = nullptr;
                const char* p = it.memberName(&pEnd);
                quote(strOut, p, pEnd);
                strOut += ':';
                appendJson(strOut, *it);
            }
            strOut += '}';
            break;
        }
    }
}

std::string toJson(const Json::Value& jValue)
{
    // A compact writer of its own: JsonCpp's stream writer costs several
    // times as much for the answers of a thousand records. Text is written
    // as UTF-8, control characters escaped.
    std::string strOut;
    strOut.reserve(4096);
    appendJson(strOut, jValue);
    return strOut;
}

std::string randomHex(size_t cbBytes)
{
    std::string strBytes(cbBytes, '\0');
    size_t cbDone = 0;
    // getrandom may hand over fewer bytes than asked, so each turn fills the rest from cbDone on;
    // an interruption by a signal is simply retried.
    while (cbDone < cbBytes) {
        const ssize_t cbGot = getrandom(&strBytes[cbDone], cbBytes - cbDone, 0);
        if (cbGot < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::runtime_error("no random bytes from the kernel");
        }
        cbDone += static_cast<size_t>(cbGot);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string strOut;
    for (unsigned char c : strBytes) {
        // The high half comes first: byte 0xa7 becomes "a7", so 16 bytes give 32 characters.
        strOut += kHex[c >> 4];
        strOut += kHex[c & 15];
    }
    return strOut;
}

bool sameSecret(const std::string& strA, const std::string& strB)
{
    // Two empty texts do not match, so a secret that was never set cannot be met by sending
    // nothing. Only texts of equal length go on to the full comparison.
    if (strA.size() != strB.size() || strA.empty()) {
        return false;
    }
    unsigned char ucDiff = 0;
    for (size_t i = 0; i < strA.size(); ++i) {
        // Differences pile up without an early exit: 'a' against 'c' is 0x61 ^ 0x63 = 0x02, and
        // that bit stays set to the end.
        ucDiff |= static_cast<unsigned char>(strA[i] ^ strB[i]);
    }
    return ucDiff == 0;
}

void prepareChildForExec(int fdFirst)
{
    // If the kernel refuses close_range, descriptors are closed one by one up to the process
    // limit, or up to 1023 when sysconf gives none.
    if (syscall(SYS_close_range, static_cast<unsigned>(fdFirst), ~0U, 0U) != 0) {
        const long lMax = sysconf(_SC_OPEN_MAX);
        for (int fd = fdFirst; fd < (lMax > 0 ? lMax : 1024); ++fd) {
            ::close(fd);
        }
    }
    // exec keeps the signal mask and ignored signals, so without this the new program could start
    // with signals blocked or SIGPIPE ignored.
    sigset_t setNone;
    sigemptyset(&setNone);
    sigprocmask(SIG_SETMASK, &setNone, nullptr);
    signal(SIGPIPE, SIG_DFL);
}

}  // namespace web
