// Presentation conversions for the management interface: stored times to
// readable text, the owner's uid to the named form and back, and the three
// hooks that apply them to one record or a list of records.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/handles.h"
#include "frame/json_file.h"
#include "internal.h"

static constexpr const char* kLogUnit = "util";

namespace {

// Decimal digits, optionally after a minus sign.
bool isDecimal(const std::string& str)
{
    size_t i = (!str.empty() && str[0] == '-') ? 1 : 0;
    if (i == str.size()) {
        return false;
    }
    for (; i < str.size(); ++i) {
        if (str[i] < '0' || str[i] > '9') {
            return false;
        }
    }
    return true;
}

// An owner is a 32-bit user id: beyond that range a value would wrap to
// another user's (2^32 to root) when it is used or shown. The all-ones id
// (4294967295, or -1) is no user: the identity calls take it as "leave the
// id as it is", so a script would keep the launcher's identity.
constexpr long long kOwnerMin = INT32_MIN;
constexpr long long kOwnerMax = UINT32_MAX - 1;
constexpr long long kNoUser = -1;

// The stored owner (uid) in named form: { "<uid>": "<user name>" }.
int ownerToNamed(Json::Value& jRec)
{
    EVS_CHECK(!jRec["owner"].isInt64(), -1);
    const long long llOwner = jRec["owner"].asInt64();
    EVS_CHECK(llOwner < kOwnerMin || llOwner > kOwnerMax || llOwner == kNoUser, -1);
    const int iUid = static_cast<int>(llOwner);
    evs::UserHandle user;
    std::string strName;
    if (0 > VORNUserGetByUID(static_cast<uid_t>(iUid), user.address()) || !user.get()) {
        EVS_ERROR("cannot get user name, uid=%lld, using empty name", llOwner);
    } else {
        strName = user.get()->szName;
    }
    Json::Value jOwner(Json::objectValue);
    // Ids above INT_MAX are shown as they are, not as the int they wrap to.
    jOwner[llOwner > INT32_MAX ? std::to_string(llOwner) : myto_string(iUid)] = strName;
    jRec["owner"] = jOwner;
    EVS_DIAG("change owner format from[%d] to [%s]", iUid, evs::jsonToString(jRec["owner"]).c_str());
    return 0;
}

// The named owner back to the stored uid; the name itself is not used.
int ownerToUid(Json::Value& jRec)
{
    EVS_CHECK(jRec["owner"].type() != Json::objectValue, -1);
    const Json::Value::Members jmList = jRec["owner"].getMemberNames();
    EVS_CHECK(0 >= jmList.size(), -1);
    const std::string& strUid = jmList[0];
    EVS_DIAG("change owner format from[%s] to [%s]", evs::jsonToString(jRec["owner"]).c_str(), strUid.c_str());
    EVS_CHECK(!isDecimal(strUid), -1);
    // from_chars leaves errno alone: the library never clears it.
    long long llUid = 0;
    const auto parsed = std::from_chars(strUid.data(), strUid.data() + strUid.size(), llUid);
    EVS_CHECK(parsed.ec != std::errc(), -1);
    EVS_CHECK(llUid < kOwnerMin || llUid > kOwnerMax || llUid == kNoUser, -1);
    jRec["owner"] = Json::Int64(llUid);
    return 0;
}

}  // namespace

int evs::op::objectChangeFormatOwner(Json::Value& jRec, bool blAddName)
{
    if (jRec.empty()) {
        EVS_DIAG("jRec is emtpy, need not change owner format");
        return 0;
    }
    evs::OnFailure trailer([&] { EVS_ERROR("err jRec=%s", evs::jsonToString(jRec).c_str()); });
    EVS_CHECK(jRec.type() != Json::objectValue, -1);
    if (!jRec.isMember("owner")) {
        trailer.dismiss();
        return 0;
    }
    if (0 > (blAddName ? ownerToNamed(jRec) : ownerToUid(jRec))) {
        return -1;
    }
    trailer.dismiss();
    return 0;
}

int objectChangeTimeStampByKey(Json::Value& jRec, std::string strKey)
{
    if (jRec.empty()) {
        EVS_DIAG("jRec is emtpy, need not change timestamp format");
        return 0;
    }
    EVS_CHECK(jRec.type() != Json::objectValue, -1);
    if (!jRec.isMember(strKey)) {
        return 0;
    }
    // A time that is no integer (text already, say) cannot be converted.
    EVS_CHECK(!jRec[strKey].isInt64(), -1);
    std::string strTime;
    EVS_CHECK_AS(0 > VORN_JSON_DB::convert2ReadableTime(static_cast<long>(jRec[strKey].asInt64()), strTime,
                                                        VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS),
                 "0 > convert2ReadableTime(jRec[strKey].asInt64(), strTime, VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS)",
                 -1);
    EVS_CHECK(strTime.empty(), -1);
    jRec[strKey] = strTime;
    return 1;
}

int evs::op::objectChangeTimeStamp(Json::Value& jRec, bool /*blToString*/)
{
    // The conversion runs one way only, whatever blToString says.
    static const struct {
        const char* szKey;
        const char* szCondition;
    } kTimes[] = {
        {"last_start_time", "0 > objectChangeTimeStampByKey(jRec, blToString, \"last_start_time\")"},
        {"last_stop_time", "0 > objectChangeTimeStampByKey(jRec, blToString, \"last_stop_time\")"},
        {"start_time", "0 > objectChangeTimeStampByKey(jRec, blToString, \"start_time\")"},
        {"stop_time", "0 > objectChangeTimeStampByKey(jRec, blToString, \"stop_time\")"},
        {"event_fire_time", "0 > objectChangeTimeStampByKey(jRec, blToString, \"event_fire_time\")"},
    };
    if (jRec.empty()) {
        EVS_DIAG("jRec is emtpy, need not change timestamp format");
        return 0;
    }
    evs::OnFailure trailer([&] { EVS_ERROR("err jRec=%s", evs::jsonToString(jRec).c_str()); });
    EVS_CHECK(jRec.type() != Json::objectValue, -1);
    for (const auto& time : kTimes) {
        EVS_CHECK_AS(0 > objectChangeTimeStampByKey(jRec, time.szKey), time.szCondition, -1);
    }
    trailer.dismiss();
    return 0;
}

namespace {

// One conversion of an action, with the condition texts of its check in the
// list form and in the one-record form.
struct Conversion {
    int (*pfnConvert)(Json::Value&);
    const char* szArrayCondition;
    const char* szObjectCondition;
};

int ownerToNamedForm(Json::Value& jRec)
{
    return objectChangeFormatOwner(jRec, true);
}
int ownerToStoredForm(Json::Value& jRec)
{
    return objectChangeFormatOwner(jRec, false);
}
int timesToText(Json::Value& jRec)
{
    return objectChangeTimeStamp(jRec, true);
}

const Conversion kOwnerToStored = {ownerToStoredForm, "0 > objectChangeFormatOwner(jInOut[(size_t)i], blAddName)",
                                   "0 > objectChangeFormatOwner(jInOut, blAddName)"};
const Conversion kOwnerToNamed = {ownerToNamedForm, "0 > objectChangeFormatOwner(jInOut[(size_t)i], blAddName)",
                                  "0 > objectChangeFormatOwner(jInOut, blAddName)"};
const Conversion kTimesToText = {timesToText, "0 > objectChangeTimeStamp(jInOut[(size_t)i], true)",
                                 "0 > objectChangeTimeStamp(jInOut, true)"};

// The frame the three actions share: one record or a list of records, each
// record given all conversions before the next; the first failure ends it.
template <size_t N>
int applyAction(Json::Value& jInOut, const Conversion* const (&conversions)[N])
{
    if (jInOut.empty()) {
        return 0;
    }
    evs::OnFailure trailer([&] { EVS_ERROR("jInOut=%s", evs::jsonToString(jInOut).c_str()); });
    if (jInOut.isArray()) {
        for (Json::ArrayIndex i = 0; i < jInOut.size(); ++i) {
            for (const Conversion* pConversion : conversions) {
                EVS_CHECK_AS(0 > pConversion->pfnConvert(jInOut[i]), pConversion->szArrayCondition, -1);
            }
        }
    } else if (jInOut.isObject()) {
        for (const Conversion* pConversion : conversions) {
            EVS_CHECK_AS(0 > pConversion->pfnConvert(jInOut), pConversion->szObjectCondition, -1);
        }
    } else {
        EVS_LOCATED("err jInOut type");
        return -1;
    }
    trailer.dismiss();
    return 0;
}

}  // namespace

int evs::op::taskPreAction(Json::Value& jInOut)
{
    static const Conversion* const kConversions[] = {&kOwnerToStored};
    return applyAction(jInOut, kConversions);
}

int evs::op::taskPostAction(Json::Value& jInOut)
{
    static const Conversion* const kConversions[] = {&kOwnerToNamed, &kTimesToText};
    return applyAction(jInOut, kConversions);
}

int evs::op::resultPostAction(Json::Value& jInOut)
{
    static const Conversion* const kConversions[] = {&kTimesToText};
    return applyAction(jInOut, kConversions);
}
