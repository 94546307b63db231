// Safe reads of JSON documents: a member is looked at through a const view
// (operator[] of a non-const document would add a null member), and a value
// of another type gives the default instead of a JsonCpp exception.
#ifndef EVS_FRAME_JSON_GET_H
#define EVS_FRAME_JSON_GET_H

#include <json/json.h>

#include <cstdint>
#include <string>

namespace evs {

// The member, or a null value when jDoc is no object or lacks it.
inline const Json::Value& memberOf(const Json::Value& jDoc, const char* szKey)
{
    static const Json::Value jNull;
    if (!jDoc.isObject()) {
        return jNull;
    }
    const Json::Value* pFound = jDoc.find(szKey, szKey + std::char_traits<char>::length(szKey));
    return pFound != nullptr ? *pFound : jNull;
}

inline std::string textOf(const Json::Value& jDoc, const char* szKey, const std::string& strDefault = std::string())
{
    const Json::Value& jValue = memberOf(jDoc, szKey);
    return jValue.isString() ? jValue.asString() : strDefault;
}

// Integers only (no reals, no texts); one that does not fit 64 bits gives the
// default.
inline int64_t int64Of(const Json::Value& jDoc, const char* szKey, int64_t llDefault = 0)
{
    const Json::Value& jValue = memberOf(jDoc, szKey);
    return jValue.isIntegral() && jValue.isInt64() ? static_cast<int64_t>(jValue.asInt64()) : llDefault;
}

inline bool boolOf(const Json::Value& jDoc, const char* szKey, bool blDefault = false)
{
    const Json::Value& jValue = memberOf(jDoc, szKey);
    return jValue.isBool() ? jValue.asBool() : blDefault;
}

}  // namespace evs

#endif
