// Every exported operation called with each wrong shape of each argument:
// null handles and pointers, JSON values of the wrong type, objects without
// the member asked for or with a member of the wrong type, values nested
// far deeper than any record, texts larger than any file the library reads,
// empty names and integers out of range. Each call answers its failure
// value with a check line, throws nothing, and leaves the database, the
// settings files and the system log as they were.
#include <sqlite3.h>

#include <climits>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/sandbox.h"

using evstest::nestedArrays;
using evstest::parseJson;
using evstest::readFile;
using evstest::StdoutCapture;

namespace {

// An object with one member set to a value.
Json::Value with(const char* szJson, const char* szMember, Json::Value jValue)
{
    Json::Value jObject = parseJson(szJson);
    jObject[szMember] = std::move(jValue);
    return jObject;
}

const Json::Value kNull;
const Json::Value kNumber(5);
const Json::Value kString("text");
const Json::Value kArray = parseJson("[1, \"two\"]");
const Json::Value kEmpty(Json::objectValue);
// 1000 levels are enough to be refused for depth inside an otherwise valid object, and still few
// enough that the table below may copy the value, which JsonCpp does recursively.
const Json::Value kDeep = nestedArrays(1000);
// Larger than any settings file or text the library reads back.
const std::string kHuge(17u << 20, 'h');
// The low 32 bits of 2^40 are 0, so an owner cut down to 32 bits would become root's id instead of
// being refused.
const Json::Int64 kBeyond32 = Json::Int64(1) << 40;

// The store the tests work against: two tasks on the event "ev", B depending on A, one recorded
// result of A, and a settings file. Together they give a call that wrongly goes ahead something to
// change, and dump() is how the tests notice it.
class BadInput : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        Json::Value jSection = parseJson(R"({"type":"evornscheduler","enable_output":false})");
        ASSERT_EQ(configSet(jSection), 0);
        openStore();
        storeTask(task("A"));
        // B shares A's event and waits for A, so a subtree update, a delete or an event run could
        // reach a second task; its name also serves as the taken one in the rename case.
        storeTask(task("B", "ev", "[A]"));
        Json::Value jResult = parseJson(R"({"task_name":"A","start_time":1,"stop_time":2,"pid":1,
                                            "exit_info":{"exit_type":"normal","exit_code":0}})");
        Json::Value jOut;
        ASSERT_EQ(pApiResult->recCreate(jResult, jOut), 0);
        iResultId = jOut["result_id"].asInt();
    }

    // Everything a failed call must leave as it was.
    std::string dump()
    {
        // Both tables and the three files are flattened into one text, so that a single comparison
        // covers them. The read uses the fixture's own connection, which also sees changes a
        // failed call left uncommitted on it.
        std::string strDump;
        for (const char* szTable : {"task", "task_result"}) {
            sqlite3_stmt* pStmt = nullptr;
            std::string strSql = std::string("SELECT * FROM ") + szTable + " ORDER BY rowid;";
            EXPECT_EQ(sqlite3_prepare_v2(pDb, strSql.c_str(), -1, &pStmt, nullptr), SQLITE_OK);
            while (sqlite3_step(pStmt) == SQLITE_ROW) {
                for (int i = 0; i < sqlite3_column_count(pStmt); ++i) {
                    const unsigned char* sz = sqlite3_column_text(pStmt, i);
                    strDump += sz ? reinterpret_cast<const char*>(sz) : "NULL";
                    strDump += '|';
                }
                strDump += '\n';
            }
            sqlite3_finalize(pStmt);
        }
        strDump += "settings:" + readFile(path(EVORN_SCHEDULER_CONFIG_PATH));
        strDump += "copy:" + readFile(path(EVORN_SCHEDULER_TMP_CONFIG_PATH));
        strDump += "log:" + readFile(path("/usr/vorn/var/log/systemlog"));
        return strDump;
    }

    int iResultId = 0;
};

// A row of the table: a name for failure messages, the call, and the answer expected. add() sets
// just the first two, so the expected answer is -1 throughout.
struct Case {
    std::string strName;
    std::function<int()> call;  // the operation's answer (openDb: 0 or -1)
    int iFailure = -1;
};

bool hasCheckLine(const std::string& strLog)
{
    // Matches text such as "(412) load_one:57 (load_two:80)": names of lower-case letters and
    // underscores, so a dot or a digit inside a name keeps a line from matching. Static, so the
    // pattern is compiled once for the whole table.
    static const std::regex kLine("\\([0-9]+\\) [a-z_]+:[0-9]+ \\([a-z_]+:[0-9]+\\)");
    return std::regex_search(strLog, kLine);
}

// JSON arguments given by copy, so a call that changes its argument changes
// nothing of the table.
std::vector<std::pair<std::string, Json::Value>> shapes(std::initializer_list<std::pair<std::string, Json::Value>> extra,
                                                        bool blObjectFails = true)
{
    // The common shapes; the caller's own come last. With blObjectFails false the empty object is
    // left out, for callers that do not expect {} to fail. Null stays in, so callers for which it
    // is no wrong shape skip it themselves.
    std::vector<std::pair<std::string, Json::Value>> vec = {
        {"null", kNull}, {"number", kNumber}, {"string", kString}, {"array", kArray}, {"deep array", kDeep}};
    if (blObjectFails) {
        vec.emplace_back("empty object", kEmpty);
    }
    vec.insert(vec.end(), extra.begin(), extra.end());
    return vec;
}

}  // namespace

// The calls are first gathered as closures and then run one after another on a single fixture.
// This works because a refused call must change nothing: the state compared against is read once,
// and a case that does change something makes the later ones fail as well.
TEST_F(BadInput, EveryOperationRefusesEveryWrongShape)
{
    std::vector<Case> cases;
    // The closures run further down in this same scope, so they can hold its locals by reference;
    // loop values are gone by then and are captured by copy. Where such a lambda is mutable, the
    // operation may write to that copy.
    auto add = [&](const std::string& strName, std::function<int()> call) {
        cases.push_back(Case{strName, std::move(call)});
    };
    Json::Value jOut;
    std::string strOut;

    // Store setup and teardown.
    add("initConfig empty table name", [&] { Json::Value j; VornJsonDbApi* p = nullptr; sqlite3* d = pDb;
                                             return initConfig("", j, &d, &p); });
    // d starts as the fixture's open connection, so the table name is what is wrong, while a call
    // that overwrites its handle changes the local and not pDb.
    add("initConfig unknown table", [&] { Json::Value j; VornJsonDbApi* p = nullptr; sqlite3* d = pDb;
                                          return initConfig("no_such_table", j, &d, &p); });
    add("initConfig huge table name", [&] { Json::Value j; VornJsonDbApi* p = nullptr; sqlite3* d = pDb;
                                            return initConfig(kHuge, j, &d, &p); });
    add("initConfig null ppDb", [&] { Json::Value j; VornJsonDbApi* p = nullptr; return initConfig("task", j, nullptr, &p); });
    add("initConfig null ppApi", [&] { Json::Value j; sqlite3* d = pDb; return initConfig("task", j, &d, nullptr); });
    // The other two handles are the fixture's real ones: a call that freed them before noticing
    // the null would break the cases that follow and the last check of this test.
    add("freeConfig null ppDb", [&] { return freeConfig(nullptr, &pApi, &pApiResult); });
    add("freeConfig null ppApi", [&] { return freeConfig(&pDb, nullptr, &pApiResult); });
    add("freeConfig null ppApiResult", [&] { return freeConfig(&pDb, &pApi, nullptr); });
    add("openDb empty path", [&] { return openDb("", false) ? 0 : -1; });
    add("openDb missing directory", [&] { return openDb(root + "/no/such/dir/x.db", false) ? 0 : -1; });
    add("openDb huge path", [&] { return openDb(kHuge, false) ? 0 : -1; });
    // On Linux a directory can be opened for reading and fails at the first read, so a check of
    // the open alone would not catch this case.
    add("loadFile directory", [&] { return loadFile(root + "/tmp", strOut); });

    // Settings.
    for (const auto& shape : shapes({{"type a number", parseJson(R"({"type":5})")},
                                     {"type an array", parseJson(R"({"type":["evornscheduler"]})")},
                                     {"type an object", with("{}", "type", kEmpty)}},
                                    false)) {
        // A null input is no wrong shape for configGet: the output cases below pass one as their
        // good input.
        if (!shape.second.isNull()) {
            add("configGet jIn " + shape.first, [&, j = shape.second]() mutable { Json::Value o; return configGet(j, o); });
        }
    }
    for (const auto& shape : shapes({}, false)) {
        if (!shape.second.isNull()) {
            add("configGet jOut " + shape.first, [&, j = shape.second]() mutable { Json::Value i; return configGet(i, j); });
        }
    }
    for (const auto& shape : shapes({{"no type", parseJson(R"({"output_path":"x"})")},
                                     {"type a number", parseJson(R"({"type":5})")},
                                     {"type null", parseJson(R"({"type":null})")},
                                     {"nested too deep", with(R"({"type":"evornscheduler"})", "x", kDeep)},
                                     {"huge text", with(R"({"type":"evornscheduler"})", "output_path", kHuge)}})) {
        add("configSet " + shape.first, [&, j = shape.second]() mutable { return configSet(j); });
    }

    // Catalogue.
    const Json::Value kRelate = parseJson(R"({"task_name":"A","relate_type":0})");
    // 0 and 1 are the values the other cases use as good ones; -1 and 3 lie outside. 1e300 is a
    // number no integer type holds, and JsonCpp's asInt() throws on it, so it has to be ruled out
    // before the conversion.
    for (const auto& shape : shapes({{"no relate_type", parseJson(R"({"task_name":"A"})")},
                                     {"relate_type a text", with(R"({"task_name":"A"})", "relate_type", kString)},
                                     {"relate_type 3", with(R"({"task_name":"A"})", "relate_type", 3)},
                                     {"relate_type -1", with(R"({"task_name":"A"})", "relate_type", -1)},
                                     {"relate_type a fraction", with(R"({"task_name":"A"})", "relate_type", 1e300)},
                                     {"no task_name", parseJson(R"({"relate_type":1})")},
                                     {"task_name a number", with(R"({"relate_type":1})", "task_name", kNumber)},
                                     {"task_name deep", with(R"({"relate_type":0})", "task_name", kDeep)}})) {
        add("recListRelate " + shape.first, [&, j = shape.second]() mutable { Json::Value o; return recListRelate(pApi, j, o, pDb); });
    }
    for (const auto& shape : shapes({{"no task_name", parseJson(R"({"relate_type":1})")},
                                     {"task_name a number", with("{}", "task_name", kNumber)}})) {
        for (bool blUp : {true, false}) {
            add(std::string("recListRelateEx ") + (blUp ? "up " : "down ") + shape.first,
                [&, j = shape.second, blUp]() mutable { Json::Value o; return recListRelateEx(pApi, j, o, pDb, blUp, "", true); });
        }
    }
    // JsonCpp throws when a member is set on a text or an element appended to it, so the output
    // has to be looked at before it is filled.
    add("recListRelate output a string", [&] { Json::Value j = kRelate, o = kString; return recListRelate(pApi, j, o, pDb); });
    add("recListRelate null pApi", [&] { Json::Value j = kRelate; return recListRelate(nullptr, j, jOut, pDb); });
    add("recListRelate null pDb", [&] { Json::Value j = kRelate; return recListRelate(pApi, j, jOut, nullptr); });
    add("recListRelateEx null pApi", [&] { Json::Value j = kRelate; return recListRelateEx(nullptr, j, jOut, pDb, true, "", true); });
    add("recListRelateEx null pDb", [&] { Json::Value j = kRelate; return recListRelateEx(pApi, j, jOut, nullptr, true, "", true); });

    // A complete record under a name not yet in the store. The enable and status cases start from
    // it and change one member, so that member is the reason for the refusal.
    const Json::Value kNew = task("New");
    for (const auto& shape : shapes({{"no task_name", parseJson(R"({"event":"ev"})")},
                                     {"task_name a number", with("{}", "task_name", kNumber)},
                                     {"empty task_name", with("{}", "task_name", "")},
                                     {"taken task_name", task("A")},
                                     {"owner a text", with("{}", "owner", kString)},
                                     {"enable a number", [&] { Json::Value j = kNew; j["enable"] = 1; return j; }()},
                                     {"status nested too deep", [&] { Json::Value j = kNew; j["status"] = kDeep; return j; }()}})) {
        add("recCreate " + shape.first, [&, j = shape.second]() mutable { Json::Value o; return recCreate(pApi, j, o); });
    }
    add("recCreate null pApi", [&] { Json::Value j = kNew; return recCreate(nullptr, j, jOut); });

    // old_task_name next to task_name asks for a rename. A to B must fail because the fixture
    // holds both names, and neither record may be touched.
    for (const auto& shape : shapes({{"no task_name", parseJson(R"({"event":"ev"})")},
                                     {"task_name a number", with("{}", "task_name", kNumber)},
                                     {"old_task_name a number", with(R"({"task_name":"X"})", "old_task_name", kNumber)},
                                     {"rename to an empty name", parseJson(R"({"old_task_name":"A","task_name":""})")},
                                     {"rename onto a taken name", parseJson(R"({"old_task_name":"A","task_name":"B"})")},
                                     {"enable a text", with(R"({"task_name":"A"})", "enable", kString)},
                                     {"owner beyond any id", with(R"({"task_name":"A"})", "owner", 1e300)},
                                     {"status nested too deep", with(R"({"task_name":"A"})", "status", kDeep)}})) {
        add("recUpdate " + shape.first, [&, j = shape.second]() mutable { return recUpdate(pApi, j, pDb); });
        add("recUpdateSubtree 1 " + shape.first,
            [&, j = shape.second]() mutable { return recUpdateSubtree(pApi, j, pDb, 1); });
    }
    for (const auto& shape : shapes({{"no task_name", parseJson(R"({"event":"ev"})")},
                                     {"task_name a number", with("{}", "task_name", kNumber)},
                                     {"empty task_name", with("{}", "task_name", "")},
                                     {"task_name deep", with("{}", "task_name", kDeep)}})) {
        add("recDelete " + shape.first, [&, j = shape.second]() mutable { return recDelete(pApi, j, pDb); });
    }
    // -1 and 2 lie just outside the 0 and 1 used elsewhere in this table, and the extremes catch a
    // check that does arithmetic on the type. The record names A, which exists.
    for (int iType : {-1, 2, INT_MAX, INT_MIN}) {
        add("recUpdateSubtree type " + std::to_string(iType), [&, iType] {
            Json::Value j = parseJson(R"({"task_name":"A"})");
            return recUpdateSubtree(pApi, j, pDb, iType);
        });
    }
    // Names a stored task, so the null handle is the one thing wrong, and a call that went ahead
    // would show in dump() as a changed or missing row.
    const Json::Value kGone = parseJson(R"({"task_name":"A"})");
    add("recUpdate null pApi", [&] { Json::Value j = kGone; return recUpdate(nullptr, j, pDb); });
    add("recUpdate null pDb", [&] { Json::Value j = kGone; return recUpdate(pApi, j, nullptr); });
    add("recDelete null pApi", [&] { Json::Value j = kGone; return recDelete(nullptr, j, pDb); });
    add("recDelete null pDb", [&] { Json::Value j = kGone; return recDelete(pApi, j, nullptr); });
    add("recUpdateSubtree null pApi", [&] { Json::Value j = kGone; return recUpdateSubtree(nullptr, j, pDb, 0); });
    add("recUpdateSubtree null pDb", [&] { Json::Value j = kGone; return recUpdateSubtree(pApi, j, nullptr, 0); });

    // Execution.
    for (const auto& shape : shapes({{"no event", parseJson(R"({"task_name":"A"})")},
                                     {"event a number", with("{}", "event", kNumber)},
                                     {"empty event", with("{}", "event", "")},
                                     {"event deep", with("{}", "event", kDeep)}})) {
        add("runByEvent " + shape.first, [&, j = shape.second]() mutable { return runByEvent(pApi, pApiResult, j, pDb); });
    }
    // The event of both fixture tasks: if a null handle went unnoticed, runs could start and leave
    // rows in task_result, which dump() reads.
    const Json::Value kEvent = parseJson(R"({"event":"ev"})");
    add("runByEvent null pApi", [&] { Json::Value j = kEvent; return runByEvent(nullptr, pApiResult, j, pDb); });
    add("runByEvent null pApiResult", [&] { Json::Value j = kEvent; return runByEvent(pApi, nullptr, j, pDb); });
    add("runByEvent null pDb", [&] { Json::Value j = kEvent; return runByEvent(pApi, pApiResult, j, nullptr); });
    for (const auto& shape : shapes({}, false)) {
        add("runTaskOne " + shape.first, [&, j = shape.second]() mutable { return runTaskOne(j, pApi, pApiResult, pDb); });
    }
    const Json::Value kTaskA = task("A");
    add("runTaskOne null pApi", [&] { Json::Value j = kTaskA; return runTaskOne(j, nullptr, pApiResult, pDb); });
    add("runTaskOne null pApiResult", [&] { Json::Value j = kTaskA; return runTaskOne(j, pApi, nullptr, pDb); });
    add("runTaskOne null pDb", [&] { Json::Value j = kTaskA; return runTaskOne(j, pApi, pApiResult, nullptr); });
    for (const std::string& strShare : {std::string(), std::string("no_such_share"), std::string("no_such/dir"), kHuge}) {
        add("sharePath2VolumePath " + strShare.substr(0, 20),
            [&, s = strShare]() mutable { std::string o; return sharePath2VolumePath(s, o); });
    }
    // Statuses that are no wait status (the low seven bits 0 are an exit,
    // whatever stands above bit 15).
    for (int iStatus : {-1, INT_MAX, 0x1ffff, 0xff, 0x7fff}) {
        // The five values share 0x7f in their low seven bits. An exit has 0 there and a death by
        // signal the signal's number, while a low byte of 0x7f, as in 0x7fff, marks a stopped
        // process, so none of them tells how a process ended.
        add("getExitStatus " + std::to_string(iStatus), [&, iStatus] { Json::Value o; return getExitStatus(iStatus, o); });
    }
    for (const auto& shape : shapes({}, false)) {
        if (!shape.second.isNull()) {
            // Status 0 is a good one, a normal exit with code 0, so the output is what is wrong.
            // Null is how a fresh output looks, so it is skipped.
            add("getExitStatus output " + shape.first, [&, j = shape.second]() mutable { return getExitStatus(0, j); });
        }
    }
    for (const std::string& strType : {std::string(), std::string("Normal"), std::string("normal\n"), kHuge}) {
        add("getExitTypeString " + strType.substr(0, 20),
            [&, s = strType]() mutable { std::string o; return getExitTypeString(s, o); });
    }

    // Administration.
    for (const auto& shape : shapes({{"no result_id", parseJson(R"({"task_name":"A"})")},
                                     {"no task_name", parseJson(R"({"result_id":1})")},
                                     {"task_name a number", parseJson(R"({"result_id":1,"task_name":5})")},
                                     {"result_id a text", parseJson(R"({"result_id":"1","task_name":"A"})")},
                                     {"result_id deep", with(R"({"task_name":"A"})", "result_id", kDeep)}})) {
        add("recResultGetFile " + shape.first, [&, j = shape.second]() mutable { Json::Value o; return recResultGetFile(pApiResult, j, o); });
    }
    add("recResultGetFile output a string", [&] {
        Json::Value j = parseJson(R"({"task_name":"A"})");
        j["result_id"] = iResultId;
        Json::Value o = kString;
        return recResultGetFile(pApiResult, j, o);
    });
    add("recResultGetFile null pApiResult", [&] { Json::Value j = parseJson(R"({"result_id":1,"task_name":"A"})"); return recResultGetFile(nullptr, j, jOut); });

    // 2^62 fits a 64-bit integer but stands for a time some 146 billion years ahead, a year that
    // the int in struct tm cannot hold, so the C library's conversion fails. 1.5 must be refused
    // rather than cut to 1.
    for (const auto& shape : shapes({{"time a text", parseJson(R"({"start_time":"noon"})")},
                                     {"time a fraction", parseJson(R"({"stop_time":1.5})")},
                                     {"time beyond any date", with("{}", "start_time", Json::Int64(1) << 62)},
                                     {"time deep", with("{}", "event_fire_time", kDeep)}},
                                    false)) {
        if (shape.second.isNull()) {
            continue;  // nothing to convert: no failure
        }
        add("objectChangeTimeStamp " + shape.first, [&, j = shape.second]() mutable { return objectChangeTimeStamp(j, true); });
        add("resultPostAction " + shape.first, [&, j = shape.second]() mutable { return resultPostAction(j); });
    }
    // 1.5 must not be cut to 1, which would be another account's id. A text is refused even when
    // it is an account's name, since this direction starts from a number.
    for (const auto& shape : shapes({{"owner a text", parseJson(R"({"owner":"root"})")},
                                     {"owner beyond 32 bits", with("{}", "owner", kBeyond32)},
                                     {"owner a fraction", parseJson(R"({"owner":1.5})")},
                                     {"owner deep", with("{}", "owner", kDeep)}},
                                    false)) {
        if (shape.second.isNull()) {
            continue;
        }
        add("objectChangeFormatOwner to named " + shape.first,
            [&, j = shape.second]() mutable { return objectChangeFormatOwner(j, true); });
        add("taskPostAction " + shape.first, [&, j = shape.second]() mutable { return taskPostAction(j); });
    }
    // The named form is an object whose key is the id as text and whose value is the name.
    // 4294967296 is 2^32, which is 0 once cut to 32 bits; the row of nines after it exceeds a
    // signed 64-bit value; the 5000 nines would overrun a small fixed buffer. In {} there is no
    // key to read.
    for (const auto& shape : shapes({{"owner a number", parseJson(R"({"owner":34})")},
                                     {"owner empty", parseJson(R"({"owner":{}})")},
                                     {"owner named by a word", parseJson(R"({"owner":{"root":"root"}})")},
                                     {"owner beyond 32 bits", parseJson(R"({"owner":{"4294967296":"root"}})")},
                                     {"owner beyond 64 bits", parseJson(R"({"owner":{"99999999999999999999":""}})")},
                                     {"owner named by a huge number", with("{}", "owner", with("{}", std::string(5000, '9').c_str(), ""))},
                                     {"owner deep", with("{}", "owner", kDeep)}},
                                    false)) {
        if (shape.second.isNull()) {
            continue;
        }
        // With false the conversion goes from the named form back to the number, so here a plain
        // 34 is the wrong shape, though a number is what the loop above converts from.
        add("objectChangeFormatOwner from named " + shape.first,
            [&, j = shape.second]() mutable { return objectChangeFormatOwner(j, false); });
        add("taskPreAction " + shape.first, [&, j = shape.second]() mutable { return taskPreAction(j); });
    }

    const std::string strBefore = dump();
    for (Case& c : cases) {
        SCOPED_TRACE(c.strName);
        StdoutCapture capture;
        int iAnswer = 0;
        bool blThrew = false;
        try {
            // An exception is caught here so that the remaining cases still run; the answer then
            // stays 0, so the comparison with -1 fails too.
            iAnswer = c.call();
        } catch (...) {
            blThrew = true;
        }
        // Standard output is put back before the expectations, since gtest prints its failures
        // there and they would otherwise vanish with the capture file.
        const std::string strLog = capture.take();
        EXPECT_FALSE(blThrew);
        EXPECT_EQ(iAnswer, c.iFailure);
        EXPECT_TRUE(hasCheckLine(strLog)) << strLog.substr(0, 400);
        EXPECT_EQ(dump(), strBefore);
    }
    // The handles are still those of the fixture, and work.
    EXPECT_TRUE(storedTask("A").isObject());
}

// What takes no input cannot be given a wrong one: with junk in its output
// it answers as usual and changes nothing.
TEST_F(BadInput, OperationsWithoutInputsIgnoreWhatTheirOutputHeld)
{
    const std::string strBefore = dump();
    for (const Json::Value& jJunk : {kNumber, kString, kArray, kDeep}) {
        Json::Value jTableDef = jJunk, jConfig = jJunk, jEvents = jJunk;
        EXPECT_EQ(loadTableDef(jTableDef), 0);
        EXPECT_TRUE(jTableDef.isMember("task"));
        EXPECT_EQ(recConfigGet(jConfig), 0);
        EXPECT_TRUE(jConfig.isMember("evornscheduler"));
        EXPECT_EQ(eventList(jEvents), 0);
        std::string strSql = "junk";
        EXPECT_EQ(loadSqlCreate(strSql), 0);
        EXPECT_NE(strSql.find("CREATE TABLE"), std::string::npos);
    }
    // INT_MIN has no positive counterpart in an int, so a conversion that negates first would
    // overflow here.
    EXPECT_EQ(myto_string(INT_MIN), "-2147483648");
    EXPECT_EQ(myto_string(INT_MAX), "2147483647");
    EXPECT_EQ(dump(), strBefore);
}

// A document a host built in code, far deeper than any reader would take:
// refused at the boundary before anything copies, reads or logs it (each of
// those goes one call deeper per level), whatever the operation. Taken apart
// level by level at the end, as JsonCpp's own destructor would recurse.
TEST_F(BadInput, DocumentsBuiltFarDeeperThanAnyReaderTakesAreRefusedAtTheBoundary)
{
    Json::Value jDeep = nestedArrays(200000);
    Json::Value jInDeep(Json::objectValue);
    jInDeep["task_name"] = "A";
    // Swapped in, not assigned: a copy would recurse 200000 levels and run out of stack.
    jInDeep["deep"].swap(jDeep);
    Json::Value jOut;
    const std::string strBefore = dump();
    // Unlike the table of the first test, these closures hold the document by reference, since
    // capturing a copy would recurse through its levels.
    struct Deep {
        const char* szName;
        std::function<int()> call;
    } cases[] = {
        {"taskPostAction", [&] { return taskPostAction(jInDeep); }},
        {"taskPreAction", [&] { return taskPreAction(jInDeep); }},
        {"resultPostAction", [&] { return resultPostAction(jInDeep); }},
        {"objectChangeTimeStamp", [&] { return objectChangeTimeStamp(jInDeep, true); }},
        {"objectChangeFormatOwner", [&] { return objectChangeFormatOwner(jInDeep, true); }},
        {"recDelete", [&] { return recDelete(pApi, jInDeep, pDb); }},
        {"recUpdate", [&] { return recUpdate(pApi, jInDeep, pDb); }},
        {"recCreate", [&] { return recCreate(pApi, jInDeep, jOut); }},
        {"recListRelate", [&] { return recListRelate(pApi, jInDeep, jOut, pDb); }},
        {"configSet", [&] { return configSet(jInDeep); }},
        {"runTaskOne", [&] { return runTaskOne(jInDeep, pApi, pApiResult, pDb); }},
    };
    for (const Deep& c : cases) {
        StdoutCapture capture;
        EXPECT_EQ(c.call(), -1) << c.szName;
        const std::string strLog = capture.take();
        // The check line prints the failed condition, and its tail shows that the refusal came
        // from the depth check. This matters for configSet, where the missing type would be
        // refused anyway. The text follows the constant's spelling, so renaming it means a change
        // here.
        EXPECT_NE(strLog.find("> evs::kMaxJsonDepth]"), std::string::npos) << c.szName << ": " << strLog;
    }
    EXPECT_EQ(dump(), strBefore);
    Json::Value jLevel;
    jLevel.swap(jInDeep["deep"]);
    // Each round takes the single element out, which leaves null in its place, and makes it the
    // new level; the emptied outer array is then destroyed at a depth of one. The loop ends at the
    // innermost 1, which is no array.
    while (jLevel.isArray() && !jLevel.empty()) {
        Json::Value jInner;
        jInner.swap(jLevel[0]);
        jLevel.swap(jInner);
    }
}
