// Presentation conversions: stored times and owners to their shown forms and
// the named owner back, for one record or a list of records.
#include <cstdlib>
#include <ctime>
#include <string>

#include "support/sandbox.h"

using evstest::parseJson;

namespace {

// Pins the process's zone for the length of one test: SetUp saves TZ and sets UTC, TearDown puts
// the old state back. TZ belongs to the whole process, so a zone left behind would shift the times
// shown in later tests.
class PresentTest : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        // Shown times are local times; fix the zone so they can be written out.
        const char* szTz = getenv("TZ");
        // An unset TZ and an empty one are different states, and m_strTz is "" for both. This flag
        // tells them apart, so TearDown knows whether to set or to unset.
        m_blHadTz = szTz != nullptr;
        // The text is copied before setenv below, because a later change of the environment may
        // invalidate the pointer getenv returned.
        m_strTz = m_blHadTz ? szTz : "";
        setenv("TZ", "UTC", 1);
        // The C library reads TZ again on tzset; a reentrant local time call is not bound to do so
        // by itself.
        tzset();
    }
    void TearDown() override
    {
        if (m_blHadTz) {
            setenv("TZ", m_strTz.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        // Needed after either branch, or the library would go on using UTC although the variable
        // has been restored.
        tzset();
        Sandbox::TearDown();
    }

private:
    bool m_blHadTz = false;
    std::string m_strTz;
};

// The pointer types spell out the signature, so an action whose parameter or result changes stops
// the build here. They also let the tests loop over the three actions as values.
int (*const kPre)(Json::Value&) = taskPreAction;
int (*const kPost)(Json::Value&) = taskPostAction;
int (*const kResult)(Json::Value&) = resultPostAction;

// One row of the table: an action, its input, and what it must return, leave in the value and log.
// The value is changed in place, so szOut matters for failures too.
struct ActionCase {
    const char* szName;
    int (*pfnAction)(Json::Value&);
    const char* szIn;
    int iResult;
    const char* szOut;     // the value afterwards
    const char* szLogged;  // text the log must hold, "" for none
};

TEST_F(PresentTest, Actions)
{
    // The times follow from UTC: 1700000065 is 65 seconds after 1700000000, so 22:13:20 becomes
    // 22:14:25, and 86400 is exactly one day after the epoch. The owner names come from the user
    // database of the machine running the tests: it must know 0, 34 and 65534 as root, backup and
    // nobody, and have no user 4242. Negative ids are not refused as such: -5 passes, while -1 is
    // refused like 4294967295, both being the all-ones id in 32 bits.
    const ActionCase cases[] = {
        {"post: list of tasks", kPost, R"([{"owner": 0, "last_start_time": 0}, {"owner": 65534}])", 0,
         R"([{"owner": {"0": "root"}, "last_start_time": "1970-01-01 00:00:00"}, {"owner": {"65534": "nobody"}}])",
         ""},
        {"post: all task times", kPost,
         R"({"owner": 34, "last_start_time": 1700000000, "last_stop_time": 1700000065, "task_name": "t"})", 0,
         R"({"owner": {"34": "backup"}, "last_start_time": "2023-11-14 22:13:20",
             "last_stop_time": "2023-11-14 22:14:25", "task_name": "t"})",
         ""},
        {"post: uid without a user", kPost, R"({"owner": 4242})", 0, R"({"owner": {"4242": ""}})",
         "cannot get user name, uid=4242, using empty name"},
        {"pre: named owner", kPre, R"({"owner": {"34": "backup"}})", 0, R"({"owner": 34})", ""},
        {"pre: the name is not used", kPre, R"([{"owner": {"0": "someone"}}, {"owner": {"-5": ""}}])", 0,
         R"([{"owner": 0}, {"owner": -5}])", ""},
        {"pre: empty owner object", kPre, R"({"owner": {}})", -1, R"({"owner": {}})",
         "Failed [0 > objectChangeFormatOwner(jInOut, blAddName)]"},
        {"pre: owner name not a number", kPre, R"({"owner": {"root": "root"}})", -1, R"({"owner": {"root": "root"}})",
         "err jRec={\"owner\":{\"root\":\"root\"}}"},
        {"pre: owner not an object", kPre, R"({"owner": 34})", -1, R"({"owner": 34})",
         "Failed [jRec[\"owner\"].type() != Json::objectValue]"},
        {"pre: no owner", kPre, R"({"task_name": "t"})", 0, R"({"task_name": "t"})", ""},
        {"result: all times", kResult,
         R"({"start_time": 1700000000, "stop_time": 1700000065, "event_fire_time": 86400, "pid": 7})", 0,
         R"({"start_time": "2023-11-14 22:13:20", "stop_time": "2023-11-14 22:14:25",
             "event_fire_time": "1970-01-02 00:00:00", "pid": 7})",
         ""},
        {"result: a string", kResult, R"("text")", -1, R"("text")", "err jInOut type"},
        {"result: a number", kResult, "5", -1, "5", "jInOut=5"},
        {"result: empty list", kResult, "[]", 0, "[]", ""},
        {"result: null", kResult, "null", 0, "null", ""},
        // The first failure stops: earlier members and records stay converted.
        {"result: time that is no integer", kResult,
         R"({"start_time": 0, "stop_time": "later", "event_fire_time": 0})", -1,
         R"({"start_time": "1970-01-01 00:00:00", "stop_time": "later", "event_fire_time": 0})",
         "Failed [0 > objectChangeTimeStampByKey(jRec, blToString, \"stop_time\")]"},
        {"result: second record fails", kResult, R"([{"start_time": 0}, {"start_time": null}, {"start_time": 0}])",
         -1, R"([{"start_time": "1970-01-01 00:00:00"}, {"start_time": null}, {"start_time": 0}])",
         "Failed [0 > objectChangeTimeStamp(jInOut[(size_t)i], true)]"},
        {"post: owner that is no number", kPost, R"([{"owner": "root", "last_start_time": 0}])", -1,
         R"([{"owner": "root", "last_start_time": 0}])",
         "Failed [0 > objectChangeFormatOwner(jInOut[(size_t)i], blAddName)]"},
        {"post: times after owner", kPost, R"({"owner": 0, "last_stop_time": true})", -1,
         R"({"owner": {"0": "root"}, "last_stop_time": true})", "Failed [0 > objectChangeTimeStamp(jInOut, true)]"},
        // An owner beyond 32 bits would wrap to another user (2^32 to root).
        {"post: owner beyond 32 bits", kPost, R"({"owner": 4294967296})", -1, R"({"owner": 4294967296})",
         "Failed [llOwner < kOwnerMin || llOwner > kOwnerMax || llOwner == kNoUser]"},
        {"post: owner far below", kPost, R"({"owner": -4294967296})", -1, R"({"owner": -4294967296})",
         "Failed [llOwner < kOwnerMin || llOwner > kOwnerMax || llOwner == kNoUser]"},
        {"post: the highest 32-bit id is shown as it is", kPost, R"({"owner": 4294967294})", 0,
         R"({"owner": {"4294967294": ""}})", ""},
        {"pre: owner beyond 32 bits", kPre, R"({"owner": {"4294967296": "root"}})", -1,
         R"({"owner": {"4294967296": "root"}})", "Failed [llUid < kOwnerMin || llUid > kOwnerMax || llUid == kNoUser]"},
        {"pre: the highest 32-bit id", kPre, R"({"owner": {"4294967294": ""}})", 0, R"({"owner": 4294967294})", ""},
        // The all-ones id means "no change" to the identity calls.
        {"pre: the id of no user", kPre, R"({"owner": {"4294967295": ""}})", -1, R"({"owner": {"4294967295": ""}})",
         "Failed [llUid < kOwnerMin || llUid > kOwnerMax || llUid == kNoUser]"},
        {"pre: minus one", kPre, R"({"owner": {"-1": ""}})", -1, R"({"owner": {"-1": ""}})",
         "Failed [llUid < kOwnerMin || llUid > kOwnerMax || llUid == kNoUser]"},
        {"post: minus one", kPost, R"({"owner": -1})", -1, R"({"owner": -1})",
         "Failed [llOwner < kOwnerMin || llOwner > kOwnerMax || llOwner == kNoUser]"},
    };
    for (const ActionCase& c : cases) {
        // Names the row in the message of a failing check; without it a failure in the loop would
        // not show which case it was.
        SCOPED_TRACE(c.szName);
        Json::Value jValue = parseJson(c.szIn);
        // Capturing starts after the input is parsed and ends before the first check, so strLog
        // holds the action's output and can be printed with a failure.
        evstest::StdoutCapture capture;
        const int iResult = c.pfnAction(jValue);
        const std::string strLog = capture.take();
        EXPECT_EQ(iResult, c.iResult) << strLog;
        // Both sides are JSON values, so spacing, line breaks and member order in szOut do not
        // matter.
        EXPECT_EQ(jValue, parseJson(c.szOut)) << jValue.toStyledString();
        // An empty szLogged leaves the log unchecked; it does not demand that nothing was logged.
        if (*c.szLogged != '\0') {
            EXPECT_NE(strLog.find(c.szLogged), std::string::npos) << strLog;
        }
        // A failing action must also log the value it was given, whatever the row names in
        // szLogged.
        if (c.iResult < 0) {
            EXPECT_NE(strLog.find("jInOut="), std::string::npos) << strLog;
        }
    }
}

TEST_F(PresentTest, EmptyRecordPassesAllActionsUnchanged)
{
    // Nine combinations: an object without members, a list holding one, and a list without
    // records. Having nothing to convert counts as success, not as an error.
    for (auto pfnAction : {kPre, kPost, kResult}) {
        for (const char* szIn : {"{}", "[{}]", "[]"}) {
            Json::Value jValue = parseJson(szIn);
            EXPECT_EQ(pfnAction(jValue), 0) << szIn;
            // The input is parsed a second time because the action had write access to jValue.
            EXPECT_EQ(jValue, parseJson(szIn));
        }
    }
}

// Pins the three answers of the conversion by key: 0 when the member is absent, 1 when it was
// converted, -1 when the member or the record has the wrong type.
TEST_F(PresentTest, ConversionsOfOneRecord)
{
    Json::Value jRec = parseJson(R"({"stop_time": 60})");
    EXPECT_EQ(objectChangeTimeStampByKey(jRec, "start_time"), 0);
    EXPECT_EQ(objectChangeTimeStampByKey(jRec, "stop_time"), 1);
    // Also shows that asking for the absent start_time did not add it, which a plain jsoncpp
    // lookup with [] on a writable object would do.
    EXPECT_EQ(jRec, parseJson(R"({"stop_time": "1970-01-01 00:01:00"})"));
    EXPECT_EQ(objectChangeTimeStampByKey(jRec, "stop_time"), -1);  // text already
    Json::Value jEmpty(Json::objectValue);
    EXPECT_EQ(objectChangeTimeStampByKey(jEmpty, "stop_time"), 0);
    Json::Value jList = parseJson("[1]");
    EXPECT_EQ(objectChangeTimeStampByKey(jList, "stop_time"), -1);

    // Named form and back give the stored form again.
    Json::Value jTask = parseJson(R"({"owner": 65534})");
    // The second argument picks the direction: true gives the named form, false the stored number.
    // Each step works on the result of the one before, hence ASSERT.
    ASSERT_EQ(objectChangeFormatOwner(jTask, true), 0);
    EXPECT_EQ(jTask, parseJson(R"({"owner": {"65534": "nobody"}})"));
    ASSERT_EQ(objectChangeFormatOwner(jTask, false), 0);
    EXPECT_EQ(jTask, parseJson(R"({"owner": 65534})"));

    // A null value counts as "no record" and passes with 0, whereas a text is a wrong type and
    // gives -1.
    Json::Value jNull;
    EXPECT_EQ(objectChangeFormatOwner(jNull, true), 0);
    EXPECT_EQ(objectChangeTimeStamp(jNull, true), 0);
    Json::Value jText("x");
    EXPECT_EQ(objectChangeFormatOwner(jText, true), -1);
    EXPECT_EQ(objectChangeTimeStamp(jText, true), -1);
}

TEST_F(PresentTest, DiagnosticLines)
{
    blDebugOutput = true;
    Json::Value jTask = parseJson(R"({"owner": 0})");
    Json::Value jEmpty(Json::objectValue);
    evstest::StdoutCapture capture;
    ASSERT_EQ(objectChangeFormatOwner(jTask, true), 0);
    ASSERT_EQ(objectChangeFormatOwner(jTask, false), 0);
    ASSERT_EQ(objectChangeFormatOwner(jEmpty, true), 0);
    ASSERT_EQ(objectChangeTimeStamp(jEmpty, true), 0);
    const std::string strLog = capture.take();
    // Each text may stand anywhere in the log, so their order is not checked. Wording and the
    // closing line break must match exactly, so a message changed in the conversions has to be
    // changed here too.
    for (const char* szLine : {"change owner format from[0] to [{\"0\":\"root\"}]\n",
                               "change owner format from[{\"0\":\"root\"}] to [0]\n",
                               "jRec is emtpy, need not change owner format\n",
                               "jRec is emtpy, need not change timestamp format\n"}) {
        EXPECT_NE(strLog.find(szLine), std::string::npos) << szLine << "\n" << strLog;
    }
}

}  // namespace
