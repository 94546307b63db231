// Pieces every part of the web server uses: the error an API call answers,
// JSON texts, random tokens, the descriptor owner and a child's clean start.
#ifndef EVS_WEB_COMMON_H
#define EVS_WEB_COMMON_H

#include "frame/descriptor.h"

#include <json/json.h>

#include <stdexcept>
#include <string>

namespace web {

// An API call's failure: the HTTP status and the message the command prints
// for the same fault, answered as {"error": message}, with "field": the
// member of the document it concerns when a check names one (the page marks
// that field).
class HttpError : public std::runtime_error {
public:
    HttpError(int iStatus, const std::string& strMessage, std::string strField = std::string())
        : std::runtime_error(strMessage), m_iStatus(iStatus), m_strField(std::move(strField))
    {
    }
    int status() const { return m_iStatus; }
    const std::string& field() const { return m_strField; }

private:
    int m_iStatus;
    std::string m_strField;
};

// Strict JSON (no comments, no trailing text, no duplicate keys); throws
// HttpError 400 naming what did not parse.
Json::Value parseBody(const std::string& strText);
// Compact JSON text with UTF-8 as it stands.
std::string toJson(const Json::Value& jValue);
// The same, appended: a value, and a string as a JSON string.
void appendJson(std::string& strOut, const Json::Value& jValue);
void appendQuoted(std::string& strOut, const std::string& strText);

// cbBytes random bytes from the kernel as lower-case hex.
std::string randomHex(size_t cbBytes);
// Equal texts, compared in time that does not depend on where they differ.
bool sameSecret(const std::string& strA, const std::string& strB);

// The core's descriptor owner, by the name the server's files use.
using Fd = evs::FileDescriptor;

// In a child between fork and exec: closes every descriptor from fdFirst on
// (above standard error by default) and restores the signal mask and
// dispositions the server changed. Async-signal-safe.
void prepareChildForExec(int fdFirst = 3);

}  // namespace web

#endif
