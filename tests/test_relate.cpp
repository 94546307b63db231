// Relation queries: ancestors, descendants and candidates of a task.
#include <deque>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "frame/sqlite_holders.h"
#include "support/sandbox.h"

namespace {

using evstest::StdoutCapture;
using std::string;
using Names = std::vector<string>;

// A null value iterates as empty, so an output the query never filled gives an empty list. The
// order of the records is kept, as the tests compare it.
Names namesOf(const Json::Value& jArray)
{
    Names names;
    for (const Json::Value& jRec : jArray) {
        names.push_back(jRec["task_name"].asString());
    }
    return names;
}

bool contains(const string& strText, const string& strPart)
{
    return strText.find(strPart) != string::npos;
}

// Opens a store for each test and wraps the query under test. Tasks are stored in the order of the
// add calls, and the expected lists rely on that order.
class Relate : public evstest::Sandbox {
protected:
    void SetUp() override
    {
        Sandbox::SetUp();
        openStore();
    }

    // The dependency text is stored as given and the tasks it names need not exist, so tests can
    // store a dependant before its parent or name one that is never stored.
    void add(const string& name, const string& dependOn = "", const string& event = "ev")
    {
        storeTask(task(name, event, dependOn));
    }

    // recListRelate for one type; the names answered, or the failure.
    int relate(Json::Value jType, const string& name, Names& names)
    {
        Json::Value jParam(Json::objectValue);
        jParam["task_name"] = name;
        jParam["relate_type"] = jType;
        Json::Value jOut;
        int iRet = recListRelate(pApi, jParam, jOut, pDb);
        // Filled on failure as well, with whatever the query left in jOut; callers look at the
        // return value first.
        names = namesOf(jOut);
        return iRet;
    }

    // For queries that must succeed. EXPECT is used because a fatal ASSERT cannot stand in a
    // function that returns a value.
    Names related(int iType, const string& name)
    {
        Names names;
        EXPECT_EQ(relate(iType, name, names), 0) << "type " << iType << " of " << name;
        return names;
    }

    // The diamond: Ship waits for Build and Test, both wait for Fetch.
    void addDiamond()
    {
        // Store order decides the order within a level, so Build comes before Test in the answers
        // downward.
        add("Fetch");
        add("Build", "[Fetch]");
        add("Test", "[Fetch]");
        add("Ship", "[Build][Test]");
    }
};

// Candidates are the tasks of the same event apart from the task itself and its relatives;
// Elsewhere is left out for its event alone.
TEST_F(Relate, LoneTaskHasNoRelativesAndEveryOtherTaskOfItsEventAsCandidate)
{
    add("First");
    add("Lone");
    add("Elsewhere", "", "other");
    add("Last");
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Lone"), Names{});
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Lone"), Names{});
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Lone"), (Names{"First", "Last"}));
}

// Ship is reached through Build and through Test, yet is answered once. Candidates for Build drop
// its ancestor Fetch and its descendant Ship, which leaves Test and Lone.
TEST_F(Relate, DiamondAnswersEachRelativeOnceInWalkOrder)
{
    addDiamond();
    add("Lone");
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Fetch"), (Names{"Build", "Test", "Ship"}));
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Ship"), (Names{"Build", "Test", "Fetch"}));
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Build"), (Names{"Fetch"}));
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Build"), (Names{"Ship"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Build"), (Names{"Test", "Lone"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Fetch"), (Names{"Lone"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Lone"), (Names{"Fetch", "Build", "Test", "Ship"}));
}

// Ship is stored before Build but lies a level deeper, so it comes last: level first, store order
// only within a level.
TEST_F(Relate, DescendantsOfOneLevelComeInStoreOrder)
{
    add("Fetch");
    add("Test", "[Fetch]");
    add("Ship", "[Build][Test]");
    add("Build", "[Fetch]");
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Fetch"), (Names{"Test", "Build", "Ship"}));
}

// Wide levels of one to 120 dependants and a long line of them, answered by
// the queries of a small walk or by the whole graph: the answer and its
// order do not depend on which one answered.
TEST_F(Relate, WideAndDeepDescendantsAnswerTheSameAcrossWalkSizes)
{
    add("Hub");
    for (int n : {1, 63, 64, 65, 66, 120}) {
        // The sizes share one store, so each has its own prefix to keep its names and marks apart.
        const string wide = "W" + std::to_string(n) + "_";
        Names expected;
        for (int i = 0; i < n; ++i) {
            // Every second dependant names the unknown "x" first, so the mark of the root also has
            // to be found away from the start of the text.
            add(wide + std::to_string(i), i % 2 ? "[x][" + wide + "root]" : "[" + wide + "root]");
            expected.push_back(wide + std::to_string(i));
        }
        // The next level comes after the whole first one, breadth first.
        add(wide + "next", "[" + wide + "0]");
        expected.push_back(wide + "next");
        // The root is stored after its dependants, so the walk cannot rely on a parent standing
        // before its children.
        add(wide + "root");
        EXPECT_EQ(related(RTYPE_TOP_DOWN, wide + "root"), expected) << n;
    }
    // C1 to C12, each waiting for the one before. C0 is named by C1 but never stored, and a
    // downward walk from it still finds the whole line.
    Names chain;
    for (int i = 0; i < 12; ++i) {
        add("C" + std::to_string(i + 1), "[C" + std::to_string(i) + "]");
        chain.push_back("C" + std::to_string(i + 1));
    }
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "C0"), chain);
}

// Shapes at the edge of a small downward walk's budget of queries (one per
// task found, the start's included): each answers breadth first, whether the
// queries finish it or hand it to the whole graph on the way.
TEST_F(Relate, DescendantsAtTheEdgeOfTheQueryBudgetAnswerBreadthFirst)
{
    struct Case {
        const char* szName;
        // Each task and what it waits for, in store order; the walk starts at "S".
        std::vector<std::pair<string, string>> tasks;
        Names expected;
    };
    // The last row shows the ordering rule: "b" is stored first but waits for "a", so the answer
    // is a, c, b. In "two a level", "d" waits for both "a" and "b" and is still answered once.
    const std::vector<Case> cases = {
        {"chain of three", {{"S", ""}, {"a", "[S]"}, {"b", "[a]"}, {"c", "[b]"}}, {"a", "b", "c"}},
        {"chain of four", {{"S", ""}, {"a", "[S]"}, {"b", "[a]"}, {"c", "[b]"}, {"d", "[c]"}}, {"a", "b", "c", "d"}},
        {"three wide", {{"S", ""}, {"a", "[S]"}, {"b", "[S]"}, {"c", "[S]"}}, {"a", "b", "c"}},
        {"four wide", {{"S", ""}, {"a", "[S]"}, {"b", "[S]"}, {"c", "[S]"}, {"d", "[S]"}}, {"a", "b", "c", "d"}},
        {"diamond seen twice", {{"S", ""}, {"c", "[a][b]"}, {"a", "[S]"}, {"b", "[S]"}}, {"a", "b", "c"}},
        {"two a level",
         {{"S", ""}, {"a", "[S]"}, {"b", "[S]"}, {"c", "[a]"}, {"d", "[a][b]"}, {"e", "[b]"}, {"f", "[d]"}},
         {"a", "b", "c", "d", "e", "f"}},
        {"second level first in store", {{"S", ""}, {"b", "[a]"}, {"a", "[S]"}, {"c", "[S]"}}, {"a", "c", "b"}},
    };
    for (const Case& c : cases) {
        // The index of the row, taken from its address in the vector, becomes a prefix such as
        // "4_", so the rows can share a store without meeting each other's names.
        const string prefix = std::to_string(&c - cases.data()) + "_";
        for (const auto& [name, depend] : c.tasks) {
            string text = depend;
            // Puts the prefix behind each opening bracket. With "4_", "[a][b]" first becomes
            // "[4_a][b]"; stepping on by 3 lands on the "a", so the next find meets the second
            // bracket and not the one just handled, giving "[4_a][4_b]".
            for (size_t pos = 0; (pos = text.find('[', pos)) != string::npos; pos += prefix.size() + 1) {
                text.insert(pos + 1, prefix);
            }
            add(prefix + name, text);
        }
        Names expected;
        for (const string& name : c.expected) {
            expected.push_back(prefix + name);
        }
        EXPECT_EQ(related(RTYPE_TOP_DOWN, prefix + "S"), expected) << c.szName;
    }
}

TEST_F(Relate, AnswersAreTheWholeStoredRecords)
{
    addDiamond();
    Json::Value jParam(Json::objectValue);
    jParam["task_name"] = "Fetch";
    jParam["relate_type"] = RTYPE_TOP_DOWN;
    Json::Value jOut;
    ASSERT_EQ(recListRelate(pApi, jParam, jOut, pDb), 0);
    ASSERT_EQ(jOut.size(), 3u);
    Json::Value jExpected = task("Build", "ev", "[Fetch]");
    // Only members of the freshly built record are compared, so the store may add members of its
    // own. Build is at index 0 because it is first in walk order.
    for (const string& member : jExpected.getMemberNames()) {
        EXPECT_EQ(jOut[0][member], jExpected[member]) << member;
    }
}

// A task that waits for itself meets its own name on the first step, in either direction, so no
// type has a valid answer.
TEST_F(Relate, LoopThroughTheStartingTaskFailsEveryType)
{
    add("Other");
    add("Self", "[Self]");
    for (int iType : {RTYPE_BOTTM_UP, RTYPE_TOP_DOWN, RTYPE_CANDIDATE}) {
        StdoutCapture capture;
        Names names;
        EXPECT_EQ(relate(iType, "Self", names), -1) << iType;
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, "Failed [jOut[i][\"task_name\"].toString() == "
                                     "jRecParam[\"task_name\"].toString()]"))
            << strLog;
        // The logged request has its members in alphabetical order, as jsoncpp writes them, not in
        // the order they were set.
        EXPECT_TRUE(contains(strLog, "error, jRecParam={\"relate_type\":" + std::to_string(iType) +
                                         ",\"task_name\":\"Self\"}"))
            << strLog;
        // The candidate list fails in its first walk, the upward one.
        EXPECT_EQ(contains(strLog, "Failed [0 > recListRelateEx(pApi, jRecParam, jOut1, pDb, true, strEvent, true)]"),
                  iType == RTYPE_CANDIDATE)
            << strLog;
    }
}

TEST_F(Relate, LoopSeenOnlyDownwardFailsTheCandidatesSecondWalk)
{
    // Upward "[[Self]]" names the task "[Self", which does not exist; downward
    // it holds "[Self]", so Self depends on itself.
    add("Other");
    add("Self", "[[Self]]");
    // The upward walk succeeds, so the candidate query gets past its first walk and has to fail in
    // the second.
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Self"), Names{});
    StdoutCapture capture;
    Names names;
    EXPECT_EQ(relate(RTYPE_CANDIDATE, "Self", names), -1);
    string strLog = capture.take();
    EXPECT_TRUE(contains(strLog, "Failed [0 > recListRelateEx(pApi, jRecParam, jOut2, pDb, false, strEvent, true)]"))
        << strLog;
    // jOut1 belongs to the upward walk's check line; its absence proves that this walk was not the
    // one that failed.
    EXPECT_FALSE(contains(strLog, "jOut1, pDb")) << strLog;
}

// Upward from B the walk goes A, C and back to B; downward it goes C, A, B. The start is met only
// on the third step, so the check must hold beyond the direct neighbours.
TEST_F(Relate, LongerLoopThroughTheStartingTaskFails)
{
    add("A", "[C]");
    add("B", "[A]");
    add("C", "[B]");
    Names names;
    for (int iType : {RTYPE_BOTTM_UP, RTYPE_TOP_DOWN, RTYPE_CANDIDATE}) {
        EXPECT_EQ(relate(iType, "B", names), -1) << iType;
    }
}

// Build and Test wait for each other, but Fetch is outside their loop. Only a return to the start
// is an error; a loop elsewhere ends because a task already found is not followed again.
TEST_F(Relate, LoopBelowTheStartingTaskEnds)
{
    add("Fetch");
    add("Build", "[Fetch][Test]");
    add("Test", "[Build]");
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Fetch"), (Names{"Build", "Test"}));
    // Upward the loop lies above Build's parent chain and is not reported
    // for a task outside it.
    add("Ship", "[Test]");
    // Ship leads to Test, Test to Build, and Build to Fetch and again to Test, which is already in
    // the answer.
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Ship"), (Names{"Test", "Build", "Fetch"}));
}

// Dependencies are followed across events, while candidates come from the task's own event only:
// Lone gets Build but not Fetch, and Fetch gets Boot2.
TEST_F(Relate, DependencyOnAnotherEventCountsUpAndDownButNotAsCandidate)
{
    add("Fetch", "", "boot");
    add("Build", "[Fetch]");
    add("Lone");
    add("Boot2", "", "boot");
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Build"), (Names{"Fetch"}));
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Fetch"), (Names{"Build"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Lone"), (Names{"Build"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "Fetch"), (Names{"Boot2"}));
}

TEST_F(Relate, RelateTypeIsReadAsLowUnsigned32Bits)
{
    // Build has a parent, a child and candidates in the diamond, so a bad type taken for a valid
    // one would give 0 instead of -1.
    addDiamond();
    struct Case {
        Json::Value jType;
        int iRet;
        Names names;
    };
    // The whole value has to be in range, not its low half: -4294967296 has low 32 bits of 0 and
    // 4294967297 has 1, both of which would look like valid types if cut down. A text "1" is
    // refused and not converted.
    const Case cases[] = {
        {Json::Value(3), -1, {}},
        {Json::Value(-1), -1, {}},
        // Out of range whatever their low bits: never read as types 0 and 1.
        {Json::Value(Json::Int64(-4294967296LL)), -1, {}},
        {Json::Value(Json::Int64(4294967297LL)), -1, {}},
        {Json::Value(Json::UInt64(18446744073709551615ULL)), -1, {}},
        {Json::Value("1"), -1, {}},
        {Json::Value(Json::objectValue), -1, {}},
    };
    for (const Case& c : cases) {
        StdoutCapture capture;
        Names names;
        EXPECT_EQ(relate(c.jType, "Build", names), c.iRet) << c.jType;
        string strLog = capture.take();
        if (c.iRet == 0) {
            EXPECT_EQ(names, c.names) << c.jType;
            EXPECT_EQ(strLog, "");
        } else {
            EXPECT_TRUE(contains(strLog, "Failed [iRelateType > RTYPE_CANDIDATE || iRelateType < RTYPE_BOTTM_UP]"))
                << strLog;
            EXPECT_TRUE(contains(strLog, "error, jRecParam=")) << strLog;
        }
    }
}

// Both members are required, and the missing name is reported for each type. A request that is no
// object at all fails as well.
TEST_F(Relate, RequestWithoutTaskNameOrTypeFails)
{
    add("Fetch");
    for (int iType : {RTYPE_BOTTM_UP, RTYPE_TOP_DOWN, RTYPE_CANDIDATE}) {
        Json::Value jParam(Json::objectValue);
        jParam["relate_type"] = iType;
        Json::Value jOut;
        StdoutCapture capture;
        EXPECT_EQ(recListRelate(pApi, jParam, jOut, pDb), -1);
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, "Failed [!jRecParam.isMember(\"task_name\")]")) << strLog;
        EXPECT_TRUE(contains(strLog, "error, jRecParam={\"relate_type\":" + std::to_string(iType) + "}")) << strLog;
    }
    Json::Value jParam(Json::objectValue);
    jParam["task_name"] = "Fetch";
    Json::Value jOut;
    StdoutCapture capture;
    EXPECT_EQ(recListRelate(pApi, jParam, jOut, pDb), -1);
    EXPECT_TRUE(contains(capture.take(), "Failed [!jRecParam.isMember(\"relate_type\")]"));
    Json::Value jNotObject("Fetch");
    EXPECT_EQ(recListRelate(pApi, jNotObject, jOut, pDb), -1);
}

// Candidates need the event from the task's own record, so an unknown name is an error here. The
// upward and downward queries answer an unknown name with success.
TEST_F(Relate, CandidatesOfAMissingTaskFail)
{
    add("Fetch");
    Names names;
    StdoutCapture capture;
    EXPECT_EQ(relate(RTYPE_CANDIDATE, "Nobody", names), -1);
    EXPECT_TRUE(contains(capture.take(), "Failed [!jTask.isMember(\"event\")]"));
}

// "Kept" is not in the store; it only stands in the output beforehand and must stay in front of
// the new entries. recListRelateEx differs: it replaces what its output held.
TEST_F(Relate, CandidatesAreAppendedToWhatTheOutputHeld)
{
    add("A");
    add("B");
    Json::Value jParam(Json::objectValue);
    jParam["task_name"] = "A";
    jParam["relate_type"] = RTYPE_CANDIDATE;
    Json::Value jOut(Json::arrayValue);
    jOut.append(task("Kept"));
    ASSERT_EQ(recListRelate(pApi, jParam, jOut, pDb), 0);
    EXPECT_EQ(namesOf(jOut), (Names{"Kept", "B"}));
}

// The downward match is the bracketed name, exactly and case-sensitively:
// "_" and "%" are no wildcards and letter case counts.
TEST_F(Relate, DownwardMatchIsExactForWildcardsQuotesAndCase)
{
    // Under SQL's LIKE, "Back_p" and "Back%" would match "Backup" too, and the quote in "O'Brien"
    // would end an SQL text that is not escaped.
    const Names starts = {"Backup", "Back_p", "backup", "Back%", "O'Brien", "Ba%p"};
    for (const string& name : starts) {
        add(name);
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        add("after" + std::to_string(i), "[x][" + starts[i] + "]");
    }
    for (size_t i = 0; i < starts.size(); ++i) {
        EXPECT_EQ(related(RTYPE_TOP_DOWN, starts[i]), Names{"after" + std::to_string(i)}) << starts[i];
        EXPECT_EQ(related(RTYPE_BOTTM_UP, "after" + std::to_string(i)), Names{starts[i]});
        Names candidates = related(RTYPE_CANDIDATE, starts[i]);
        // Twelve tasks are stored, six starts and six dependants. Without the start itself and its
        // one dependant ten remain, which is 2 * 6 - 2.
        EXPECT_EQ(candidates.size(), 2 * starts.size() - 2) << starts[i];
    }
}

// Downward the text is searched for the mark, not split into names: "[a]b]" holds "[a]b]" as well
// as "[a]", so Odd depends on both tasks.
TEST_F(Relate, NamesHoldingBracketsMatchTheirWholeMark)
{
    add("a]b");
    add("a");
    add("Odd", "[a]b]");
    add("Plain", "[a]");
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "a]b"), (Names{"Odd"}));
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "a"), (Names{"Odd", "Plain"}));
}

// Upward walks have to split the text into names and fail at "[Tes", for Broken itself and for
// Ship, whose walk passes through Broken. Downward walks only look for a whole mark such as
// "[Fetch]", so the open bracket does not disturb them.
TEST_F(Relate, UnterminatedBracketFailsUpwardOnly)
{
    add("Fetch");
    add("Broken", "[Fetch][Tes");
    add("Ship", "[Broken]");
    Names names;
    for (const char* name : {"Broken", "Ship"}) {
        StdoutCapture capture;
        EXPECT_EQ(relate(RTYPE_BOTTM_UP, name, names), -1) << name;
        EXPECT_TRUE(contains(capture.take(),
                             "Failed [string::npos == (posEnd = strTaskDepend.find(\"]\", posStart))]"));
    }
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Fetch"), (Names{"Broken", "Ship"}));
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Broken"), (Names{"Ship"}));
}

TEST_F(Relate, UnknownEmptyAndMissingDependenciesAddNothing)
{
    add("Fetch");
    Json::Value jNoDepend = task("Loose");
    // A record without the column is treated like one that waits for nothing.
    jNoDepend.removeMember("depend_on_task");
    storeTask(jNoDepend);
    // The brackets name Ghost, the empty name, Loose and Fetch. Only the two stored tasks are
    // answered upward, in the order of the text; the words between the brackets count for nothing.
    add("Ship", "noise[Ghost][]x[Loose]y[Fetch]");
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Ship"), (Names{"Loose", "Fetch"}));
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Loose"), Names{});
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Loose"), (Names{"Ship"}));
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "Ghost"), Names{});
    // Ghost has no record, but Ship names it, and the downward walk needs only the name.
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Ghost"), (Names{"Ship"}));
}

TEST_F(Relate, ExtendedCallChecksItsArgumentsAndBuildsComplements)
{
    addDiamond();
    add("Lone");
    add("Far", "", "other");
    Json::Value jParam(Json::objectValue);
    jParam["task_name"] = "Build";
    Json::Value jOut;
    // With an event given, the answer is the complement: the tasks of that event without the start
    // and the relatives found. Upward from Build that removes Fetch and leaves Test, Ship and
    // Lone; the downward call below removes Ship instead.
    ASSERT_EQ(recListRelateEx(pApi, jParam, jOut, pDb, true, "ev", false), 0);
    EXPECT_EQ(namesOf(jOut), (Names{"Test", "Ship", "Lone"}));
    ASSERT_EQ(recListRelateEx(pApi, jParam, jOut, pDb, false, "ev", true), 0);
    EXPECT_EQ(namesOf(jOut), (Names{"Fetch", "Test", "Lone"}));
    // None of Build's relatives has this event, so its single task remains. jOut is used for the
    // third time and holds only the latest answer.
    ASSERT_EQ(recListRelateEx(pApi, jParam, jOut, pDb, false, "other", true), 0);
    EXPECT_EQ(namesOf(jOut), (Names{"Far"}));

    // Each row spoils one argument and keeps those checked before it valid, so the logged
    // condition shows which check refused the call. szCheck is the text of that condition as it is
    // logged.
    struct Case {
        const char* szWhat;
        VornJsonDbApi* pStore;
        Json::Value jParam;
        Json::Value jOut;
        sqlite3* pConn;
        const char* szCheck;
    };
    Json::Value jNumber(Json::objectValue);
    jNumber["task_name"] = 7;
    const Case cases[] = {
        {"no store", nullptr, jParam, Json::Value(), pDb, "!pApi"},
        {"output", pApi, jParam, Json::Value(Json::objectValue), pDb,
         "jRecArrayOut.type() != Json::arrayValue && jRecArrayOut.type() != Json::nullValue"},
        {"no connection", pApi, jParam, Json::Value(), nullptr, "!pDb"},
        {"request", pApi, Json::Value(Json::arrayValue), Json::Value(), pDb,
         "jRecParam.type() != Json::objectValue"},
        {"name", pApi, Json::Value(Json::objectValue), Json::Value(), pDb, "!jRecParam.isMember(\"task_name\")"},
        {"name type", pApi, jNumber, Json::Value(), pDb, "!jRecParam[\"task_name\"].isString()"},
    };
    for (const Case& c : cases) {
        Json::Value jIn = c.jParam;
        // The rows are const, so the call gets a copy of the output to work on.
        Json::Value jAnswer = c.jOut;
        StdoutCapture capture;
        EXPECT_EQ(recListRelateEx(c.pStore, jIn, jAnswer, c.pConn, false, "", true), -1) << c.szWhat;
        string strLog = capture.take();
        EXPECT_TRUE(contains(strLog, string("Failed [") + c.szCheck + "]")) << c.szWhat << ": " << strLog;
    }
}

// sqlite3_get_autocommit gives a nonzero value while no transaction is open on the connection, so
// it shows whether a query left one behind.
TEST_F(Relate, LeavesNoTransactionAndSeesTheCallersOwn)
{
    addDiamond();
    Names names;
    for (int iType : {RTYPE_BOTTM_UP, RTYPE_TOP_DOWN, RTYPE_CANDIDATE}) {
        relate(iType, "Build", names);
        EXPECT_TRUE(sqlite3_get_autocommit(pDb)) << iType;
    }
    // A walk that fails on a loop leaves by another path and must end what it began just the same.
    add("Self", "[Self]");
    relate(RTYPE_TOP_DOWN, "Self", names);
    EXPECT_TRUE(sqlite3_get_autocommit(pDb));

    // Inside the caller's transaction the query has to see the uncommitted Deploy and must neither
    // commit nor roll back; the transaction is still open afterwards.
    ASSERT_EQ(sqlite3_exec(pDb, "BEGIN;", nullptr, nullptr, nullptr), SQLITE_OK);
    add("Deploy", "[Ship]");
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Build"), (Names{"Ship", "Deploy"}));
    EXPECT_FALSE(sqlite3_get_autocommit(pDb));
    ASSERT_EQ(sqlite3_exec(pDb, "ROLLBACK;", nullptr, nullptr, nullptr), SQLITE_OK);
    // Deploy went with the rollback, so the query did not commit it on the way.
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "Build"), (Names{"Ship"}));
}

TEST_F(Relate, AnswersHoldAcrossGapsInTheStore)
{
    for (int i = 0; i < 12; ++i) {
        add("t" + std::to_string(i), i == 0 ? "" : "[t0]");
    }
    // Leaves holes in the middle of the store. The t3 added again below counts as the newest
    // entry, so it is answered after t11 and not between t2 and t5.
    for (const char* name : {"t3", "t4", "t9"}) {
        Json::Value jIn(Json::objectValue);
        jIn["task_name"] = name;
        ASSERT_EQ(recDelete(pApi, jIn, pDb), 0);
    }
    add("t3", "[t0]");
    add("late", "[t11][t1]");
    // "late" is stored last and waits for t11 and t1, so it forms the second level behind the
    // direct dependants of t0.
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "t0"),
              (Names{"t1", "t2", "t5", "t6", "t7", "t8", "t10", "t11", "t3", "late"}));
    EXPECT_EQ(related(RTYPE_TOP_DOWN, "t1"), (Names{"late"}));
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "late"), (Names{"t11", "t1", "t0"}));
    EXPECT_EQ(related(RTYPE_CANDIDATE, "t5"), (Names{"t1", "t2", "t6", "t7", "t8", "t10", "t11", "t3", "late"}));
}

// The walks compared with one that asks the store once per visited task, on
// random catalogues with loops, unknown names, noise and awkward names.
class RelateReference : public Relate {
protected:
    // -1 on a loop through the start or an unterminated bracket upward.
    int walk(const string& start, bool blUp, const string& event, Names& out)
    {
        out.clear();
        std::deque<string> queue{start};
        // The start is not put in here: meeting its name again has to be noticed as a loop, not
        // passed over as already seen.
        std::set<string> seen;
        // Pass 0 handles the start. Upward its own record is read only for its dependency text,
        // not answered; downward the records found are already dependants.
        for (size_t iPass = 0; !queue.empty(); ++iPass) {
            string name = queue.front();
            queue.pop_front();
            Json::Value jFilter(Json::objectValue);
            if (blUp) {
                jFilter["task_name"] = name;
            } else {
                // instr compares exactly, so "_", "%" and letter case have no special meaning, and
                // %Q doubles any quote in the name.
                evs::SqliteText sz(sqlite3_mprintf("instr(depend_on_task, %Q) > 0", ("[" + name + "]").c_str()));
                jFilter[VORN_SQL_WHERE_FILTER] = sz.get();
            }
            Json::Value jRecs;
            EXPECT_GE(pApi->recList(jFilter, jRecs), 0);
            for (const Json::Value& jRec : jRecs) {
                string found = jRec["task_name"].asString();
                bool blExpand = blUp && iPass == 0;
                if (!blUp || iPass != 0) {
                    if (found == start) {
                        return -1;
                    }
                    // A name found again is neither answered nor followed, which keeps each
                    // relative single and ends loops that do not touch the start.
                    if (seen.insert(found).second) {
                        out.push_back(found);
                        blExpand = true;
                        // Downward the next query needs the name just found; upward it needs the
                        // names in that task's text, which are queued further down.
                        if (!blUp) {
                            queue.push_back(found);
                        }
                    }
                }
                if (blUp && blExpand && jRec.isMember("depend_on_task")) {
                    string text = jRec["depend_on_task"].asString();
                    size_t posStart;
                    size_t posEnd = 0;
                    // The search goes on from the last closing bracket. In "[a][b]" it finds 0 and
                    // 2 for "a", then 3 and 5 for "b", then nothing. In "[[x]" the name is "[x",
                    // as the first opening bracket counts.
                    while ((posStart = text.find('[', posEnd)) != string::npos) {
                        if ((posEnd = text.find(']', posStart)) == string::npos) {
                            return -1;
                        }
                        queue.push_back(text.substr(posStart + 1, posEnd - posStart - 1));
                    }
                }
            }
        }
        // Turns the relatives into their complement within the event. The list is rebuilt from the
        // store's records, so it is in store order and no longer in walk order.
        if (!event.empty()) {
            std::set<string> related(out.begin(), out.end());
            Json::Value jFilter(Json::objectValue);
            jFilter["event"] = event;
            Json::Value jRecs;
            EXPECT_GE(pApi->recList(jFilter, jRecs), 0);
            out.clear();
            for (const string& name : namesOf(jRecs)) {
                if (name != start && related.count(name) == 0) {
                    out.push_back(name);
                }
            }
        }
        return 0;
    }

    int expected(int iType, const string& start, Names& out)
    {
        if (iType != RTYPE_CANDIDATE) {
            return walk(start, iType == RTYPE_BOTTM_UP, "", out);
        }
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = start;
        Json::Value jTask;
        pApi->recGetOne(jFilter, jTask);
        Names notAbove;
        Names notBelow;
        // Each walk gives the tasks of the event that are not relatives in its direction; a loop
        // or a broken text in either one fails the whole candidate query.
        if (walk(start, true, jTask["event"].asString(), notAbove) < 0 ||
            walk(start, false, jTask["event"].asString(), notBelow) < 0) {
            return -1;
        }
        std::set<string> below(notBelow.begin(), notBelow.end());
        out.clear();
        // Candidates are in both lists. Going through the first one keeps the store order, which
        // the comparison with the query depends on.
        for (const string& name : notAbove) {
            if (below.count(name) != 0) {
                out.push_back(name);
            }
        }
        return 0;
    }

    void checkRandomCatalogues(const Names& vecPool, size_t nMaxDepends, size_t iStride);
};

// Holds names that differ only in case, names that match others as LIKE patterns, such as "j%k" or
// "n_o", and quotes and brackets. "v]" is written "[v]]", which upward reads as "v" but downward
// matches whole, so the two directions disagree on it.
const Names kAwkwardNames = {"a",   "A",    "a_",  "a%",  "b'c", "%",   "_",  "dd",  "d_", "Dd",
                             "e e", "f",    "g",   "h'",  "i",   "j%k", "jk", "k",   "l",  "M",
                             "m",   "n_o",  "nxo", "p",   "q",   "r",   "s",  "t[u", "v]", "w"};

// Random catalogues of most of the names of vecPool, each task naming up to
// nMaxDepends others (earlier ones only, but on every third seed any), with
// unknown names, an unterminated bracket now and then, tasks of another
// event and tasks without the column; every iStride-th task is asked each
// type and answers as the reference walk does.
void RelateReference::checkRandomCatalogues(const Names& vecPool, size_t nMaxDepends, size_t iStride)
{
    for (unsigned seed = 1; seed <= 12; ++seed) {
        // Closed before its files go, so no connection keeps using a removed database. The star is
        // outside the quotes, so the shell also removes files whose names continue the database's
        // path.
        closeStore();
        evstest::sh("rm -f '" + path(EVORN_SCHEDULER_DB_PATH) + "'*");
        openStore();
        // A fixed seed makes a failing catalogue repeatable with the same standard library; the
        // distribution's results may differ in another one.
        std::mt19937 rng(seed);
        // Gives 0 to n - 1. n must not be 0, as n - 1 would wrap to the largest size.
        auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
        Names names;
        for (const string& name : vecPool) {
            // Keeps about three names in four, so the catalogue differs from seed to seed.
            if (pick(4) != 0) {
                names.push_back(name);
            }
        }
        const bool blLoops = seed % 3 == 0;
        for (size_t i = 0; i < names.size(); ++i) {
            string depend;
            size_t nDepends = pick(nMaxDepends + 1);
            for (size_t k = 0; k < nDepends; ++k) {
                // Without loops only earlier tasks are named.
                size_t limit = blLoops ? names.size() : i;
                if (limit == 0) {
                    break;
                }
                depend += "[" + names[pick(limit)] + "]";
            }
            if (pick(6) == 0) {
                depend += "[ghost][]";
            }
            // Added last, so the marks before it are complete: downward walks still find them,
            // while an upward walk through this task fails.
            if (pick(25) == 0) {
                depend += "[open";
            }
            Json::Value jTask = task(names[i], pick(3) == 0 ? "other" : "ev", depend);
            // The column is dropped only where the text is empty, so no dependency is lost and
            // both ways of having none occur.
            if (depend.empty() && pick(3) == 0) {
                jTask.removeMember("depend_on_task");
            }
            storeTask(jTask);
        }
        StdoutCapture quiet;  // the expected failures log their check lines
        for (size_t iName = 0; iName < names.size(); iName += iStride) {
            const string& name = names[iName];
            for (int iType : {RTYPE_BOTTM_UP, RTYPE_TOP_DOWN, RTYPE_CANDIDATE}) {
                Names want;
                Names got;
                int iWant = expected(iType, name, want);
                int iGot = relate(iType, name, got);
                EXPECT_EQ(iGot, iWant) << "seed " << seed << " type " << iType << " of " << name;
                // On failure only the return values are compared; what either side has gathered by
                // then is not part of the answer.
                if (iWant == 0) {
                    EXPECT_EQ(got, want) << "seed " << seed << " type " << iType << " of " << name;
                }
            }
        }
    }
}

TEST_F(RelateReference, RandomCataloguesAgreeWithOneQueryPerTask)
{
    checkRandomCatalogues(kAwkwardNames, 3, 1);
}

// Long chains and wide levels, so that both walks go past the few queries of
// a small walk to the whole graph.
TEST_F(RelateReference, LargeRandomCataloguesAgreeWithOneQueryPerTask)
{
    // The pool grows to 200 names, of which about 150 are kept per seed, and every seventh is
    // asked.
    Names pool = kAwkwardNames;
    for (int i = 0; i < 170; ++i) {
        pool.push_back("t" + std::to_string(i));
    }
    checkRandomCatalogues(pool, 2, 7);
}

}  // namespace

namespace {

// A name holding a NUL is matched whole by a small walk's query (the mark is
// bound, never put into SQL text) and by the whole graph alike.
TEST_F(Relate, NamesHoldingANulMatchTheirWholeMark)
{
    using namespace std::string_literals;
    // The s suffix keeps all three characters; made from a plain literal, the string would end at
    // the NUL and be "a".
    const string strNul = "a\0b"s;
    add(strNul);
    add("a");
    add("AfterNul", "[" + strNul + "]");
    add("AfterA", "[a]");
    for (int i = 0; i < 80; ++i) {
        add("wide" + std::to_string(i), "[a]");  // "a" alone is a walk for the whole graph
    }
    // A name cut at the NUL would be "a" and bring in the dependants of the other task.
    EXPECT_EQ(related(RTYPE_TOP_DOWN, strNul), (Names{"AfterNul"}));
    Names fromA = related(RTYPE_TOP_DOWN, "a");
    // AfterA and the 80 wide tasks; AfterNul must not be among them. ASSERT, because the next line
    // reads the first entry.
    ASSERT_EQ(fromA.size(), 81u);
    EXPECT_EQ(fromA[0], "AfterA");
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "AfterNul"), (Names{strNul}));

    // Upward past the few queries of a small walk: the whole graph's name
    // table, too, tells "c\0d" from "c".
    const string strNulAbove = "c\0d"s;
    Names want{strNulAbove};
    for (int i = 0; i < 10; ++i) {
        add("up" + std::to_string(i), i == 0 ? "" : "[up" + std::to_string(i - 1) + "]");
        // Inserting at position 1 reverses the chain behind the first name: the NUL name, then up9
        // down to up0, which is the order an upward walk meets them.
        want.insert(want.begin() + 1, "up" + std::to_string(i));
    }
    // A decoy: if the name were cut at its NUL, this task would be answered instead and the chain
    // above would be missing.
    add("c");
    add(strNulAbove, "[up9]");
    add("AfterNulAbove", "[" + strNulAbove + "]");
    EXPECT_EQ(related(RTYPE_BOTTM_UP, "AfterNulAbove"), want);
}

}  // namespace
