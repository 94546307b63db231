// Exit status classification and the localized exit-type texts.
#include <unistd.h>

#include "support/sandbox.h"

using evstest::StdoutCapture;
using evstest::parseJson;
using evstest::writeFile;

namespace {

// One raw wait status and the JSON getExitStatus must make of it. The expectation covers the whole
// object, so the row without an exit_code also demands that none is written.
struct StatusCase {
    int iStatus;
    const char* szExpected;  // JSON text of the exit information
};

}  // namespace

TEST(ExitStatus, ClassifiesLinuxWaitStatuses)
{
    // The low seven bits choose the kind. Zero is a normal exit with its code in the next byte, so
    // 3 * 256 gives 3; 127 is a stop with the signal there, so 19 * 256 + 127 gives 19; other
    // values are the ending signal itself. 137 is 128 + 9, and the 128 is dropped. 0xffff also has
    // 127 in its low bits, yet must come out as continue.
    const StatusCase cases[] = {
        {0, R"({"exit_type":"normal","exit_code":0})"},
        {256, R"({"exit_type":"normal","exit_code":1})"},
        {255 * 256, R"({"exit_type":"normal","exit_code":255})"},
        {3 * 256, R"({"exit_type":"normal","exit_code":3})"},
        {9, R"({"exit_type":"by_signal","exit_code":9})"},
        {137, R"({"exit_type":"by_signal","exit_code":9})"},  // core-dump flag ignored
        {126, R"({"exit_type":"by_signal","exit_code":126})"},
        {19 * 256 + 127, R"({"exit_type":"stop","exit_code":19})"},
        {127, R"({"exit_type":"stop","exit_code":0})"},
        {255 * 256 + 127, R"({"exit_type":"stop","exit_code":255})"},
        {0xffff, R"({"exit_type":"continue"})"},
    };
    for (const StatusCase& c : cases) {
        Json::Value jExit(Json::nullValue);
        ASSERT_EQ(getExitStatus(c.iStatus, jExit), 0) << c.iStatus;
        EXPECT_EQ(jExit, parseJson(c.szExpected)) << c.iStatus;
    }
}

TEST(ExitStatus, EveryStopCodeAndReplacedObject)
{
    // The highest status here is 127 + 256 * 255 = 0xff7f, one bit away from the 0xffff that means
    // continue.
    for (int n = 0; n < 256; ++n) {
        // The stale members must be gone afterwards: the answer replaces the object rather than
        // merging into it.
        Json::Value jExit = parseJson(R"({"old":1,"exit_type":"x"})");
        ASSERT_EQ(getExitStatus(127 + 256 * n, jExit), 0);
        EXPECT_EQ(jExit, parseJson(R"({"exit_type":"stop","exit_code":)" + std::to_string(n) + "}"));
    }
}

TEST(ExitStatus, FailuresLeaveTheObjectAlone)
{
    // The failure lines are read back from captured stdout, so logging has to go there before the
    // first failing call.
    blLogToStdout = true;
    StdoutCapture capture;
    Json::Value jExit = parseJson(R"({"keep":true})");
    // The low 16 bits of -1 equal the continue status, so the value must be refused as a whole and
    // not masked first.
    EXPECT_EQ(getExitStatus(-1, jExit), -1);
    EXPECT_EQ(jExit, parseJson(R"({"keep":true})"));

    // Status 0 is valid, so only the type of the target can make these calls fail.
    Json::Value jString("text");
    Json::Value jNumber(5);
    EXPECT_EQ(getExitStatus(0, jString), -1);
    EXPECT_EQ(getExitStatus(0, jNumber), -1);
    EXPECT_EQ(jString, Json::Value("text"));
    std::string log = capture.take();
    EXPECT_NE(log.find(")error exit type, iStatus=-1("), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [jExit.type() != Json::objectValue && jExit.type() != Json::nullValue]"),
              std::string::npos)
        << log;
}

class ExitTypeText : public evstest::Sandbox {};

TEST_F(ExitTypeText, TextsByTypeInTheMailLanguage)
{
    const std::pair<const char*, const char*> cases[] = {
        {"normal", "Normal exit"},
        {"by_signal", "Ended by signal"},
        {"stop", "Ended by signal"},
        {"continue", "Ended by signal"},
    };
    for (const auto& c : cases) {
        std::string strType = c.first;
        std::string strOut;
        ASSERT_EQ(getExitTypeString(strType, strOut), 0) << c.first;
        EXPECT_EQ(strOut, c.second) << c.first;
    }
}

TEST_F(ExitTypeText, UnknownOrEmptyTypeFails)
{
    StdoutCapture capture;
    std::string strOut = "untouched";
    // Differs from a known type only in case, so the lookup must be case-sensitive.
    std::string strCapital = "Normal";
    std::string strEmpty;
    EXPECT_EQ(getExitTypeString(strCapital, strOut), -1);
    EXPECT_EQ(getExitTypeString(strEmpty, strOut), -1);
    EXPECT_EQ(strOut, "untouched");
    std::string log = capture.take();
    EXPECT_NE(log.find(")unkonow exit type=Normal("), std::string::npos) << log;
    EXPECT_NE(log.find("Failed [strExitType.empty()]"), std::string::npos) << log;
}

TEST_F(ExitTypeText, MissingLanguageSettingFallsBackToEnu)
{
    ASSERT_EQ(unlink(path("/etc/vorninfo.conf").c_str()), 0);
    StdoutCapture capture;
    std::string strType = "normal";
    std::string strOut;
    EXPECT_EQ(getExitTypeString(strType, strOut), 0);
    EXPECT_EQ(strOut, "Normal exit");
    EXPECT_NE(capture.take().find("cannot get mail lang, use enu"), std::string::npos);
}

TEST_F(ExitTypeText, LanguageWithoutTextsFailsAndMissingKeyIsEmpty)
{
    writeFile(path("/etc/vorninfo.conf"), "maillang=\"deu\"\n");
    std::string strType = "normal";
    std::string strOut = "untouched";
    {
        StdoutCapture capture;
        EXPECT_EQ(getExitTypeString(strType, strOut), -1);
        EXPECT_NE(capture.take().find("Failed [jText.empty()]"), std::string::npos);
    }
    // The setting stays "deu" and only the texts appear, so the same call now succeeds only if the
    // earlier failure was not remembered.
    evstest::sh("mkdir -p '" + path("/usr/vorn/vornman/webman/texts/deu") + "'");
    writeFile(path("/usr/vorn/vornman/webman/texts/deu/strings"), "[schedule]\nnormal=\"Normal beendet\"\n");
    EXPECT_EQ(getExitTypeString(strType, strOut), 0);
    EXPECT_EQ(strOut, "Normal beendet");
    // The section holds only "normal". A missing key answers 0 and overwrites the previous text
    // with an empty one, while missing texts fail and leave it alone.
    std::string strSignal = "by_signal";
    EXPECT_EQ(getExitTypeString(strSignal, strOut), 0);
    EXPECT_EQ(strOut, "");
}
