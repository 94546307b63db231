// Settings and the event list: reading and writing sections, the copy in
// tmp/, bad inputs and files that change nothing.
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "frame/json_file.h"
#include "support/sandbox.h"

using evstest::exists;
using evstest::modeOf;
using evstest::nestedArrays;
using evstest::readFile;
using evstest::StdoutCapture;
using evstest::writeFile;

// Stores, reads, replaces and refuses settings sections through configSet and configGet, and reads
// the event list, all against real files in the sandbox. A test builds a section, stores it, then
// compares the files on disk or the value handed back. configSet answers 0 or -1; configGet
// answers 1 when it found something, 0 when there was nothing, -1 on failure. Failing calls are
// also checked by the line they print to stdout, which quotes the failed condition, so rewording
// such a condition in the library breaks these tests.
class Settings : public evstest::Sandbox {
protected:
    // extra is pasted in unescaped after the type, so it must be empty or begin with a comma:
    // section("a", ",\"x\":1") parses as {"type":"a","x":1}.
    Json::Value section(const std::string& type, const std::string& extra = "")
    {
        return evstest::parseJson("{\"type\":\"" + type + "\"" + extra + "}");
    }
};

TEST_F(Settings, SetCreatesBothFilesWithOneSection)
{
    Json::Value jIn = section("evornscheduler", R"(,"output_path":"logs/tasks","enable_output":true)");
    ASSERT_EQ(configSet(jIn), 0);
    for (const char* file : {EVORN_SCHEDULER_CONFIG_PATH, EVORN_SCHEDULER_TMP_CONFIG_PATH}) {
        Json::Value stored = evstest::parseJson(readFile(path(file)));
        Json::Value expected(Json::objectValue);
        // The input is stored whole, its "type" included, under a key equal to that type.
        expected["evornscheduler"] = jIn;
        EXPECT_EQ(stored, expected) << file;
        EXPECT_EQ(modeOf(path(file)), 0644) << file;
    }
}

TEST_F(Settings, GetWholeOrOneSection)
{
    Json::Value jNull, jOut;
    // A null request asks for the whole file, not for one section.
    EXPECT_EQ(configGet(jNull, jOut), 0);  // no settings file
    EXPECT_TRUE(jOut.isNull());

    Json::Value a = section("a", R"(,"x":1)"), b = section("b");
    ASSERT_EQ(configSet(a), 0);
    ASSERT_EQ(configSet(b), 0);
    EXPECT_EQ(configGet(jNull, jOut), 1);
    // jsoncpp returns member names sorted, so this does not depend on the order of the two calls
    // above.
    EXPECT_EQ(jOut.getMemberNames(), (std::vector<std::string>{"a", "b"}));

    Json::Value want = section("a");
    Json::Value out(Json::objectValue);
    EXPECT_EQ(configGet(want, out), 1);
    EXPECT_EQ(out, a);

    Json::Value none = section("none");
    // out still holds section a from the call before, so the null below shows that a miss clears
    // old content.
    EXPECT_EQ(configGet(none, out), 0);
    EXPECT_TRUE(out.isNull());
}

TEST_F(Settings, SetReplacesTheSectionWhole)
{
    Json::Value full = section("evornscheduler", R"(,"output_path":"logs","enable_output":false)");
    Json::Value other = section("other", R"(,"keep":true)");
    ASSERT_EQ(configSet(full), 0);
    ASSERT_EQ(configSet(other), 0);
    // enable_output is missing here: a merge would keep the old false and fail the comparison
    // below.
    Json::Value smaller = section("evornscheduler", R"(,"output_path":"logs")");
    ASSERT_EQ(configSet(smaller), 0);
    Json::Value stored = evstest::parseJson(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)));
    EXPECT_EQ(stored["evornscheduler"], smaller);
    EXPECT_EQ(stored["other"], other);
}

TEST_F(Settings, BadInputsChangeNothing)
{
    struct Case {
        const char* json;
        // The condition's source text, as the log line quotes it between "Failed [" and "]".
        const char* condition;
    } cases[] = {
        {R"({"type":5})", "!jIn[\"type\"].isString()"},
        {R"({"output_path":"x"})", "!jIn.isMember(\"type\")"},
        {R"(["type"])", "jIn.type() != Json::objectValue"},
    };
    for (const Case& c : cases) {
        Json::Value jIn = evstest::parseJson(c.json);
        StdoutCapture capture;
        EXPECT_EQ(configSet(jIn), -1) << c.json;
        EXPECT_NE(capture.take().find(std::string("Failed [") + c.condition + "]"), std::string::npos) << c.json;
        // Nothing was stored earlier in this test, so a refused call must not create either file.
        EXPECT_FALSE(exists(path(EVORN_SCHEDULER_CONFIG_PATH)));
        EXPECT_FALSE(exists(path(EVORN_SCHEDULER_TMP_CONFIG_PATH)));
    }
    Json::Value jText("x"), jOut;
    EXPECT_EQ(configGet(jText, jOut), -1);
    // The request is valid here; it is the array passed as output that gets refused.
    Json::Value jNull, jArray(Json::arrayValue);
    EXPECT_EQ(configGet(jNull, jArray), -1);
}

TEST_F(Settings, UnparsableOrNonObjectFileFails)
{
    Json::Value jNull, jOut, jIn = section("x"), jWant = section("x");
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "{ broken");
    EXPECT_EQ(configGet(jNull, jOut), -1);
    // Setting one section must keep the others, so a file that cannot be parsed stops the call
    // instead of being overwritten.
    EXPECT_EQ(configSet(jIn), -1);

    // Valid JSON that holds no sections: read whole as it is, but no section
    // can be looked up in it or set into it.
    writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), "[1,2,3]");
    EXPECT_EQ(configGet(jNull, jOut), 1);
    EXPECT_EQ(jOut, evstest::parseJson("[1,2,3]"));
    Json::Value jSection;
    EXPECT_EQ(configGet(jWant, jSection), -1);
    EXPECT_EQ(configSet(jIn), -1);
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), "[1,2,3]");
}

TEST_F(Settings, TmpCopyReplacesAPlantedLink)
{
    std::string victim = root + "/victim";
    writeFile(victim, "precious");
    // Writing through this link would overwrite the victim's text; the copy has to take the link's
    // place.
    ASSERT_EQ(symlink(victim.c_str(), path(EVORN_SCHEDULER_TMP_CONFIG_PATH).c_str()), 0);
    Json::Value jIn = section("evornscheduler");
    ASSERT_EQ(configSet(jIn), 0);
    EXPECT_EQ(readFile(victim), "precious");
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link to the victim, a regular
    // file, and pass wrongly.
    ASSERT_EQ(lstat(path(EVORN_SCHEDULER_TMP_CONFIG_PATH).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Settings, EventList)
{
    Json::Value jEvents;
    ASSERT_EQ(eventList(jEvents), 0);
    ASSERT_TRUE(jEvents["event_list"].isArray());
    // A lower bound, so events can be added without touching the test.
    EXPECT_GE(jEvents["event_list"].size(), 10u);
    for (const Json::Value& e : jEvents["event_list"]) {
        EXPECT_TRUE(e["event"].isString());
        EXPECT_TRUE(e["text"].isString());
    }

    unlink(path(EVORN_SCHEDULER_EVENT_PATH).c_str());
    StdoutCapture capture;
    EXPECT_EQ(eventList(jEvents), -1);
    std::string log = capture.take();
    EXPECT_NE(log.find("Failed [!jEventOut.fromFile(EVORN_SCHEDULER_EVENT_PATH)]"), std::string::npos);
    EXPECT_NE(log.find("load event list failed, file=" + path(EVORN_SCHEDULER_EVENT_PATH)), std::string::npos);
}

TEST_F(Settings, SectionsNestedTooDeepAreRefused)
{
    Json::Value jIn = section("evornscheduler");
    jIn["deep"] = nestedArrays(63);  // 64 levels with the section itself
    ASSERT_EQ(configSet(jIn), 0);
    const std::string strBefore = readFile(path(EVORN_SCHEDULER_CONFIG_PATH));
    // One level more than before, 65 with the section, which is the first depth refused.
    jIn["deep"] = nestedArrays(64);
    StdoutCapture capture;
    EXPECT_EQ(configSet(jIn), -1);
    EXPECT_NE(capture.take().find("Failed [evs::jsonDepth(jIn) > evs::kMaxJsonDepth]"), std::string::npos);
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), strBefore);
    EXPECT_EQ(readFile(path(EVORN_SCHEDULER_TMP_CONFIG_PATH)), strBefore);
}

// A settings file no reader can take (too deep, or with text after its
// value) fails configGet and configSet with a check line, and the store
// still opens, as with any unreadable settings file.
TEST_F(Settings, UnreadableSettingsNeverThrow)
{
    // The first text is too deep; the second is a complete settings object followed by another
    // value.
    for (const std::string& text : {std::string(5000, '[') + std::string(5000, ']'),
                                    std::string("{\"evornscheduler\":{\"type\":\"evornscheduler\"}} {}")}) {
        writeFile(path(EVORN_SCHEDULER_CONFIG_PATH), text);
        Json::Value jNull, jOut, jIn = section("x");
        StdoutCapture capture;
        EXPECT_EQ(configGet(jNull, jOut), -1);
        EXPECT_EQ(configSet(jIn), -1);
        EXPECT_NE(capture.take().find("Failed [!jConfig.fromFile(EVORN_SCHEDULER_CONFIG_PATH)]"), std::string::npos);
        EXPECT_EQ(readFile(path(EVORN_SCHEDULER_CONFIG_PATH)), text);
        Json::Value jConfig;
        ASSERT_EQ(initConfig("task", jConfig, &pDb, &pApi), 0);
        // Each pass opens the store anew into the same pDb and pApi, so it is closed before the
        // next.
        closeStore();
    }
}

namespace {

// The names in a directory that start with prefix.
std::vector<std::string> namesWithPrefix(const std::string& dir, const std::string& prefix)
{
    std::vector<std::string> names;
    // A directory that cannot be opened gives an empty list, the same as one without matches.
    if (DIR* pDir = opendir(dir.c_str())) {
        while (struct dirent* pEntry = readdir(pDir)) {
            // Matches at position 0 only, so a name with a suffix added to the prefix counts too.
            if (std::string(pEntry->d_name).rfind(prefix, 0) == 0) {
                names.push_back(pEntry->d_name);
            }
        }
        closedir(pDir);
    }
    // readdir gives no fixed order; sorting lets two listings be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// A directory planted at the settings copy's name: configSet fails, and
// leaves the settings file, the planted directory and both directories as
// they were, with or without a settings file before.
TEST_F(Settings, FailedSetLeavesBothFilesAsTheyWere)
{
    const std::string strMain = path(EVORN_SCHEDULER_CONFIG_PATH);
    const std::string strCopy = path(EVORN_SCHEDULER_TMP_CONFIG_PATH);
    const std::string strMainDir = strMain.substr(0, strMain.rfind('/'));
    for (bool blBefore : {true, false}) {
        SCOPED_TRACE(blBefore ? "settings file before" : "no settings file before");
        // Clears what the previous pass left. Calls on a name that is absent just fail, and their
        // results are ignored.
        unlink(strMain.c_str());
        rmdir(strCopy.c_str());
        unlink(strCopy.c_str());
        if (blBefore) {
            Json::Value jOld = section("evornscheduler", R"(,"output_path":"old")");
            ASSERT_EQ(configSet(jOld), 0);
            // configSet has just written the copy, and mkdir below needs that name free.
            unlink(strCopy.c_str());
        }
        const std::string strBefore = blBefore ? readFile(strMain) : std::string();
        const auto mainNames = namesWithPrefix(strMainDir, "evornscheduler-conf.json");
        ASSERT_EQ(mkdir(strCopy.c_str(), 0755), 0);
        // A file inside keeps rmdir from removing the directory, and its text shows whether it was
        // touched.
        writeFile(strCopy + "/inside", "planted");
        // Listed after the planting, so the directory itself is part of the expected names.
        const auto tmpNames = namesWithPrefix(root + "/tmp", "evornscheduler-conf.json");

        Json::Value jNew = section("evornscheduler", R"(,"output_path":"new")");
        StdoutCapture capture;
        EXPECT_EQ(configSet(jNew), -1);
        EXPECT_NE(capture.take().find("Failed [!jConfig.toFile(EVORN_SCHEDULER_TMP_CONFIG_PATH, true)]"),
                  std::string::npos);
        // Without a settings file before, the failed call must not leave a new one behind.
        EXPECT_EQ(exists(strMain), blBefore);
        if (blBefore) {
            EXPECT_EQ(readFile(strMain), strBefore);
            EXPECT_EQ(modeOf(strMain), 0644);
        }
        EXPECT_EQ(readFile(strCopy + "/inside"), "planted");
        // Nothing was left beside either file.
        EXPECT_EQ(namesWithPrefix(strMainDir, "evornscheduler-conf.json"), mainNames);
        EXPECT_EQ(namesWithPrefix(root + "/tmp", "evornscheduler-conf.json"), tmpNames);
        // rmdir takes only an empty directory, so the file goes first.
        unlink((strCopy + "/inside").c_str());
        rmdir(strCopy.c_str());
    }
    // With the name free again, the same call succeeds.
    Json::Value jNew = section("evornscheduler", R"(,"output_path":"new")");
    EXPECT_EQ(configSet(jNew), 0);
    EXPECT_EQ(readFile(strMain), readFile(strCopy));
}

// Every JSON file the library reads holds one value and nothing after it.
TEST_F(Settings, TextAfterTheValueFailsEveryJsonFile)
{
    const std::string strDef = readFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH));
    const std::string strEvents = readFile(path(EVORN_SCHEDULER_EVENT_PATH));
    Json::Value jOut;
    // Both files load before the change, so the failures below come from the added text alone.
    ASSERT_EQ(loadTableDef(jOut), 0);
    ASSERT_EQ(eventList(jOut), 0);
    writeFile(path(EVORN_SCHEDULER_TABLE_DEFINE_PATH), strDef + "\n{\"task\":{}}\n");
    writeFile(path(EVORN_SCHEDULER_EVENT_PATH), strEvents + " ]");
    StdoutCapture capture;
    EXPECT_EQ(loadTableDef(jOut), -1);
    EXPECT_EQ(eventList(jOut), -1);
    Json::Value jConfig;
    // Unlike an unreadable settings file, an unreadable table definition keeps the store from
    // opening.
    EXPECT_EQ(initConfig("task", jConfig, &pDb, &pApi), -1);
    const std::string strLog = capture.take();
    EXPECT_NE(strLog.find("Failed [!jTableDef.fromFile(string(EVORN_SCHEDULER_TABLE_DEFINE_PATH))]"), std::string::npos);
    EXPECT_NE(strLog.find("Failed [!jEventOut.fromFile(EVORN_SCHEDULER_EVENT_PATH)]"), std::string::npos);
}
