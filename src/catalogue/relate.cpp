// Dependency relation queries: the ancestors, the descendants, and the tasks
// of an event related to a task in neither direction.
//
// The walk is breadth first over a work queue with a seen set. A small walk
// (the common case: a finished task with few or no dependants, a task with
// a short line of ancestors) asks the store once per visited task, through
// an index; a larger one, and every candidate list, goes over the relation
// skeleton of the whole table read once (RelationGraph), whose answer
// records are then fetched with one query. Both see one snapshot and give
// the same answer in the same order. A
// downward step matches "[name]" exactly and case-sensitively: LIKE would
// take "_" and "%" in a name as wildcards and ignore letter case, and so find
// the dependants of other tasks.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/relation_graph.h"
#include "frame/depends.h"
#include "frame/log.h"
#include "frame/ops.h"
#include "frame/json_file.h"
#include "frame/sqlite_holders.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

using evs::ReadSnapshot;
using evs::catalogue::RelationGraph;
using evs::catalogue::RowIndex;
using std::string;

namespace {

constexpr const char* kLoopCheck = "jOut[i][\"task_name\"].toString() == jRecParam[\"task_name\"].toString()";
constexpr const char* kWalkQueryCheck = "0 > pApi->recList(jFilter, jOut)";
// The check line of a "[" without its "]", as it has always read.
constexpr const char* kUnterminatedCheck = "string::npos == (posEnd = strTaskDepend.find(\"]\", posStart))";

// isMember asserts on values that are neither objects nor null.
bool hasMember(const Json::Value& j, const char* szKey)
{
    return (j.isObject() || j.isNull()) && j.isMember(szKey);
}

// What depend_on_task of a row reads as in its record.
enum class DependForm { Text, Absent, NotString };

class UpwardWalk {
public:
    UpwardWalk(VornJsonDbApi* pApi, const RelationGraph& graph) : m_pApi(pApi), m_graph(graph) {}

    // The ancestors of strStart in the order they were fetched. -1 after a
    // failed check. The work queue (queue, the caller's buffer) holds name
    // ids: a name no row bears would be fetched as nothing, and is left out.
    int run(const string& strStart, std::vector<RowIndex>& vecOut, std::vector<RowIndex>& queue)
    {
        const RowIndex iStart = m_graph.idOfName(strStart);
        if (iStart == evs::catalogue::kNoRow) {
            return 0;
        }
        queue.clear();
        queue.reserve(m_graph.dependCount() + 1);
        queue.push_back(iStart);
        std::vector<bool> seen(m_graph.size(), false);
        vecOut.reserve(m_graph.size());
        for (size_t iPass = 0; iPass < queue.size(); ++iPass) {
            const RowIndex iName = queue[iPass];
            for (RowIndex iRow = iName; iRow != evs::catalogue::kNoRow; iRow = m_graph.nextSameName(iRow)) {
                // In the first pass the record is the starting task's own.
                bool blExpand = iPass == 0;
                if (iPass != 0) {
                    EVS_CHECK_AS(iName == iStart, kLoopCheck, -1);
                    if (!seen[iName]) {
                        seen[iName] = true;
                        vecOut.push_back(iRow);
                        blExpand = true;
                    }
                }
                if (expand(iRow, blExpand, queue) < 0) {
                    return -1;
                }
            }
        }
        return 0;
    }

private:
    // The checks on the row's dependency text, and when blExpand its names
    // at the end of the queue.
    int expand(RowIndex iRow, bool blExpand, std::vector<RowIndex>& queue)
    {
        if (m_graph.plainText(iRow)) {
            if (blExpand) {
                for (RowIndex iId : m_graph.dependsOn(iRow)) {
                    queue.push_back(iId);
                }
                EVS_CHECK_AS(m_graph.unterminated(iRow), kUnterminatedCheck, -1);
            }
            return 0;
        }
        DependForm form = DependForm::Absent;
        std::string_view strText;
        EVS_CHECK_AS(0 > dependOf(iRow, form, strText), kWalkQueryCheck, -1);
        EVS_CHECK_AS(form == DependForm::NotString, "!jOut[i][\"depend_on_task\"].isString()", -1);
        if (!blExpand || form != DependForm::Text) {
            return 0;
        }
        const evs::DependWalk walk = evs::walkDependNames(strText, [&](std::string_view strName) {
            const RowIndex iId = m_graph.idOfName(strName);
            if (iId != evs::catalogue::kNoRow) {
                queue.push_back(iId);
            }
            return true;
        });
        EVS_CHECK_AS(walk == evs::DependWalk::Unterminated, kUnterminatedCheck, -1);
        return 0;
    }

    // For NULL or a non-text value only the store can say whether the record
    // lacks the member or holds something that is no string, so the record
    // is asked for (rare: the library always writes a string).
    int dependOf(RowIndex iRow, DependForm& form, std::string_view& strText)
    {
        auto it = m_forms.find(iRow);
        if (it == m_forms.end()) {
            Json::Value jFilter(Json::objectValue);
            jFilter["task_name"] = string(m_graph.name(iRow));
            Json::Value jOut;
            int iRet = m_pApi->recList(jFilter, jOut);
            if (iRet < 0) {
                return iRet;
            }
            DependForm found = DependForm::Absent;
            if (jOut.isArray() && !jOut.empty() && hasMember(jOut[0], "depend_on_task")) {
                const Json::Value& jDepend = jOut[0]["depend_on_task"];
                found = jDepend.isString() ? DependForm::Text : DependForm::NotString;
                m_texts[iRow] = jDepend.isString() ? jDepend.asString() : string();
            }
            it = m_forms.emplace(iRow, found).first;
        }
        form = it->second;
        // m_texts' nodes stay where they are: the view holds.
        strText = form == DependForm::Text ? std::string_view(m_texts[iRow]) : std::string_view();
        return 0;
    }

    VornJsonDbApi* m_pApi;
    const RelationGraph& m_graph;
    std::unordered_map<RowIndex, DependForm> m_forms;
    std::unordered_map<RowIndex, string> m_texts;
};

// Buffers of one relation query, made at their largest size and kept until
// the answer's records are built: releasing a large one before would let the
// C library hand back to the system the pages the records are then built in,
// each faulted in again (see relation_graph.h).
struct WalkScratch {
    std::vector<RowIndex> vecRelated;
    std::vector<RowIndex> vecFound;
    std::vector<RowIndex> vecRows;
};

// The descendants of strStart in the order they were found. -1 after a
// failed check. The work queue is the answer itself: every name joins both
// at once and in the same order.
int walkDownward(const RelationGraph& graph, const string& strStart, std::vector<RowIndex>& vecOut,
                 WalkScratch& scratch)
{
    std::vector<bool> seen(graph.size(), false);
    std::vector<RowIndex>& vecMarking = scratch.vecFound;
    vecMarking.reserve(graph.size());
    vecOut.reserve(graph.size());
    // kNoRow when no row bears the name: then none is the starting task.
    const RowIndex iStart = graph.idOfName(strStart);
    graph.rowsMarking(strStart, vecMarking);
    for (size_t iNext = 0;; ++iNext) {
        for (RowIndex iRow : vecMarking) {
            const RowIndex iName = graph.nameId(iRow);
            EVS_CHECK_AS(iName == iStart, kLoopCheck, -1);
            if (!seen[iName]) {
                seen[iName] = true;
                vecOut.push_back(iRow);
            }
        }
        if (iNext == vecOut.size()) {
            return 0;
        }
        graph.rowsMarkingNameOf(vecOut[iNext], vecMarking);
    }
}

// A downward walk over the skeleton costs about four scans of the whole
// table; a query per visited task costs one scan inside SQLite, and every
// task found needs its own query. Past this many queries the skeleton is
// cheaper.
constexpr size_t kMaxDownwardQueries = 4;

// Rows whose dependency text holds a mark, by rowid and name, put in store
// order: one statement for every query of a small walk, kept until the
// answer is built (its release would let the C library trim the heap, see
// relation_graph.h). In no order, SQLite scans the narrow index that holds
// both columns where there is one, not the rows with their scripts; which
// rows a LIMIT reached then keeps is no matter, since the walk hands over
// whenever it is reached.
class MarkQuery {
public:
    struct Found {
        int64_t iRowid = 0;
        bool blNamed = false;
        string strName;
    };

    MarkQuery(sqlite3* pDb, const string& strTable) : m_pDb(pDb), m_strTable(strTable) {}

    // SQLITE_DONE when vecFound holds iLimit rows (or all) holding strMark,
    // in rowid order; SQLite's error else.
    int run(const string& strMark, int iLimit, std::vector<Found>& vecFound)
    {
        vecFound.clear();
        if (!m_stmt) {
            evs::SqliteText szSql(sqlite3_mprintf(
                "SELECT rowid, task_name FROM \"%w\" WHERE instr(depend_on_task, ?1) > 0 LIMIT ?2;",
                m_strTable.c_str()));
            if (!szSql) {
                return SQLITE_NOMEM;
            }
            sqlite3_stmt* pRaw = nullptr;
            const int iRc = sqlite3_prepare_v2(m_pDb, szSql.get(), -1, &pRaw, nullptr);
            m_stmt.reset(pRaw);
            if (iRc != SQLITE_OK) {
                return iRc;
            }
        }
        sqlite3_stmt* pStmt = m_stmt.get();
        sqlite3_reset(pStmt);
        int iRc = sqlite3_bind_text(pStmt, 1, strMark.data(), static_cast<int>(strMark.size()), SQLITE_STATIC);
        if (iRc == SQLITE_OK) {
            iRc = sqlite3_bind_int(pStmt, 2, iLimit);
        }
        if (iRc != SQLITE_OK) {
            return iRc;
        }
        while ((iRc = sqlite3_step(pStmt)) == SQLITE_ROW) {
            Found found;
            found.iRowid = sqlite3_column_int64(pStmt, 0);
            const unsigned char* pName = sqlite3_column_text(pStmt, 1);
            found.blNamed = pName != nullptr || sqlite3_column_type(pStmt, 1) != SQLITE_NULL;
            if (pName != nullptr) {
                found.strName.assign(reinterpret_cast<const char*>(pName),
                                     static_cast<size_t>(sqlite3_column_bytes(pStmt, 1)));
            }
            vecFound.push_back(std::move(found));
        }
        sqlite3_reset(pStmt);
        std::sort(vecFound.begin(), vecFound.end(),
                  [](const Found& a, const Found& b) { return a.iRowid < b.iRowid; });
        return iRc;
    }

private:
    sqlite3* m_pDb;
    string m_strTable;
    evs::Statement m_stmt;
};

// The buffers of a small walk, kept until the answer is built: a release
// at the top of the heap lets the C library trim it (see WalkScratch).
struct SmallWalkScratch {
    std::deque<string> queue;
    std::unordered_set<string> seen;
    Json::Value jOut;
    Json::Value jFound;
    std::vector<int64_t> vecRowids;
    std::vector<string> vecNames;
    std::vector<MarkQuery::Found> vecFound;
};

// An upward walk by queries asks the store for each visited name through
// its unique index on task_name; past this many queries the skeleton is
// cheaper.
constexpr size_t kMaxUpwardQueries = 8;

// The ancestors of strStart, asking the store for one visited task at a time
// (its record is the answer's), in the order fetched. 0 done, 1 the walk
// needs the skeleton (nothing is logged then), -1 after a failed check.
int walkUpwardByQueries(VornJsonDbApi* pApi, const string& strStart, SmallWalkScratch& scratch,
                        Json::Value& jRecArrayOut)
{
    std::deque<string>& queue = scratch.queue;
    queue.assign(1, strStart);
    std::unordered_set<string>& seen = scratch.seen;
    Json::Value& jFound = scratch.jFound;
    jFound = Json::Value(Json::arrayValue);
    for (size_t iPass = 0; !queue.empty(); ++iPass) {
        if (iPass == kMaxUpwardQueries) {
            return 1;
        }
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = std::move(queue.front());
        queue.pop_front();
        Json::Value& jOut = scratch.jOut;
        EVS_CHECK_AS(0 > pApi->recList(jFilter, jOut), kWalkQueryCheck, -1);
        for (Json::Value& jRecord : jOut) {
            EVS_CHECK_AS(!hasMember(jRecord, "task_name"), "!jOut[i].isMember(\"task_name\")", -1);
            const Json::Value& jName = jRecord["task_name"];
            bool blExpand = iPass == 0;
            if (iPass != 0) {
                EVS_CHECK_AS(jName.isString() && jName.asString() == strStart, kLoopCheck, -1);
                if (seen.insert(jName.isString() ? jName.asString() : string()).second) {
                    blExpand = true;
                }
            }
            if (hasMember(jRecord, "depend_on_task")) {
                const Json::Value& jDepend = jRecord["depend_on_task"];
                EVS_CHECK_AS(!jDepend.isString(), "!jOut[i][\"depend_on_task\"].isString()", -1);
                if (blExpand) {
                    const evs::DependWalk walk = evs::walkDependNames(jDepend.asString(), [&](std::string_view strName) {
                        queue.emplace_back(strName);
                        return true;
                    });
                    EVS_CHECK_AS(walk == evs::DependWalk::Unterminated, kUnterminatedCheck, -1);
                }
            }
            if (iPass != 0 && blExpand) {
                jFound.append(std::move(jRecord));
            }
        }
    }
    jRecArrayOut.swap(jFound);
    return 0;
}

// The descendants of strStart, asking for the dependants of one visited task
// at a time, in the order found; their whole records are fetched at the end
// with one query. 0 done, 1 the walk needs the skeleton (more queries than
// its budget; nothing is logged then), -1 after a failed check.
int walkDownwardByQueries(VornJsonDbApi* pApi, MarkQuery& query, const string& strStart,
                          SmallWalkScratch& scratch, Json::Value& jRecArrayOut)
{
    std::vector<int64_t>& vecRowids = scratch.vecRowids;
    std::vector<string>& vecNames = scratch.vecNames;
    std::vector<MarkQuery::Found>& vecFound = scratch.vecFound;
    std::deque<string>& queue = scratch.queue;
    queue.assign(1, strStart);
    std::unordered_set<string>& seen = scratch.seen;
    for (size_t nQueries = 0; !queue.empty(); ++nQueries) {
        const string strName = std::move(queue.front());
        queue.pop_front();
        // Every name found and queued costs a query of its own. Rows enough
        // for one task more than the budget leaves, besides the tasks already
        // seen, prove the walk too large: a wide fan-out stops its scan there.
        const size_t nLeft = kMaxDownwardQueries - (nQueries + 1) - queue.size();
        const int iLimit = static_cast<int>(seen.size() + nLeft + 1);
        EVS_CHECK_AS(SQLITE_DONE != query.run("[" + strName + "]", iLimit, vecFound), kWalkQueryCheck, -1);
        if (vecFound.size() >= static_cast<size_t>(iLimit)) {
            return 1;
        }
        for (MarkQuery::Found& found : vecFound) {
            EVS_CHECK_AS(!found.blNamed, "!jOut[i].isMember(\"task_name\")", -1);
            EVS_CHECK_AS(found.strName == strStart, kLoopCheck, -1);
            if (seen.insert(found.strName).second) {
                vecRowids.push_back(found.iRowid);
                vecNames.push_back(found.strName);
                queue.push_back(std::move(found.strName));
            }
        }
        // A walk that cannot end within the budget hands over now, not after
        // the scans it would throw away (a lattice's second level, say).
        if (nQueries + 1 + queue.size() > kMaxDownwardQueries) {
            return 1;
        }
    }
    // The fetch stands in for the queries' own records.
    EVS_CHECK_AS(0 > evs::catalogue::fetchByRowid(pApi, vecRowids, vecNames, jRecArrayOut), kWalkQueryCheck, -1);
    return 0;
}

// The tasks of strEvent other than the starting task and the related ones,
// in store order.
void complementInEvent(const RelationGraph& graph, const string& strStart, const string& strEvent,
                       const std::vector<RowIndex>& vecRelated, std::vector<RowIndex>& vecOut)
{
    std::vector<bool> related(graph.size(), false);
    for (RowIndex iRow : vecRelated) {
        related[graph.nameId(iRow)] = true;
    }
    vecOut.clear();
    const uint32_t iEvent = graph.idOfEvent(strEvent);
    if (iEvent == RelationGraph::kNoEvent) {
        return;
    }
    vecOut.reserve(graph.size());
    const RowIndex iStart = graph.idOfName(strStart);
    for (RowIndex iRow = 0; iRow < graph.size(); ++iRow) {
        const RowIndex iName = graph.nameId(iRow);
        if (graph.eventOf(iRow) == iEvent && iName != iStart && !related[iName]) {
            vecOut.push_back(iRow);
        }
    }
}

// The low 32 bits of the value read as a 64-bit integer, as unsigned. A value
// that does not read as an integer at all is out of range.
uint32_t relateTypeOf(const Json::Value& jType)
{
    if (jType.isString() || jType.isArray() || jType.isObject()) {
        return UINT32_MAX;
    }
    // A number beyond the type's range names no relation type: cut down to
    // 32 bits, 2^32 would read as type 0.
    if (jType.isUInt64() && !jType.isInt64()) {
        return UINT32_MAX;
    }
    if (jType.isDouble() && !(jType.asDouble() >= -9223372036854775808.0 && jType.asDouble() < 9223372036854775808.0)) {
        return UINT32_MAX;
    }
    const Json::Int64 llType = jType.asInt64();
    return llType < 0 || llType > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(llType);
}

// The argument checks of recListRelateEx, in their order. -1 after a failed
// check.
int checkRelateArguments(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb)
{
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(jRecArrayOut.type() != Json::arrayValue && jRecArrayOut.type() != Json::nullValue, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jRecParam.type() != Json::objectValue, -1);
    EVS_CHECK(!jRecParam.isMember("task_name"), -1);
    EVS_CHECK(!jRecParam["task_name"].isString(), -1);
    return 0;
}

// The steps of recListRelateEx up to the answer's rows: argument checks,
// the walk over the graph (read here unless already read), and the
// complement within strEvent when it is not empty. -1 after a failed check.
// pvecRows: the answer's rows, scratch.vecRows or scratch.vecRelated, alive
// as long as scratch.
int relateRows(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb,
               bool blBottomUp, const string& strEvent, RelationGraph& graph, WalkScratch& scratch,
               const std::vector<RowIndex>*& pvecRows)
{
    if (checkRelateArguments(pApi, jRecParam, jRecArrayOut, pDb) < 0) {
        return -1;
    }
    jRecArrayOut = Json::Value(Json::arrayValue);
    const string strStart = jRecParam["task_name"].asString();
    if (!graph.loaded()) {
        EVS_CHECK_AS(!graph.read(pDb, pApi->tableName()), kWalkQueryCheck, -1);
    }

    std::vector<RowIndex>& vecRelated = scratch.vecRelated;
    vecRelated.clear();
    if (blBottomUp) {
        UpwardWalk walk(pApi, graph);
        if (walk.run(strStart, vecRelated, scratch.vecFound) < 0) {
            return -1;
        }
    } else {
        graph.indexMarks();
        if (walkDownward(graph, strStart, vecRelated, scratch) < 0) {
            return -1;
        }
    }
    if (strEvent.empty()) {
        pvecRows = &vecRelated;
    } else {
        complementInEvent(graph, strStart, strEvent, vecRelated, scratch.vecRows);
        pvecRows = &scratch.vecRows;
    }
    return 0;
}

}  // namespace

int evs::op::recListRelateEx(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb,
                    bool blBottomUp, std::string strEvent, bool blExtra)
{
    (void)blExtra;  // accepted for the callers' sake; it changes nothing
    // The skeleton and the records fetched after the walk, or every query of
    // a small walk, come from one snapshot.
    ReadSnapshot snapshot(pDb);
    // Declared after the snapshot: its statement is finalized first.
    MarkQuery query(pDb, pApi != nullptr ? pApi->tableName() : string());
    SmallWalkScratch small;
    if (strEvent.empty()) {
        if (checkRelateArguments(pApi, jRecParam, jRecArrayOut, pDb) < 0) {
            return -1;
        }
        jRecArrayOut = Json::Value(Json::arrayValue);
        const string strStart = jRecParam["task_name"].asString();
        int iWalk = blBottomUp ? walkUpwardByQueries(pApi, strStart, small, jRecArrayOut)
                               : walkDownwardByQueries(pApi, query, strStart, small, jRecArrayOut);
        if (iWalk <= 0) {
            return iWalk;
        }
        // Too large for queries: the skeleton walks it again from the start.
    }
    RelationGraph graph;
    WalkScratch scratch;
    const std::vector<RowIndex>* pvecRows = nullptr;
    if (relateRows(pApi, jRecParam, jRecArrayOut, pDb, blBottomUp, strEvent, graph, scratch, pvecRows) < 0) {
        return -1;
    }
    // The fetch stands in for the walk's queries, or for the complement query.
    EVS_CHECK_AS(0 > evs::catalogue::fetchRecords(pApi, graph, *pvecRows, jRecArrayOut),
                 strEvent.empty() ? kWalkQueryCheck : "0 > pApi->recList(jFilter, jRecArrayOut)", -1);
    return 0;
}

int evs::op::recListRelate(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb)
{
    evs::OnFailure trailer([&] { EVS_ERROR("error, jRecParam=%s", evs::jsonToString(jRecParam).c_str()); });

    EVS_CHECK_AS(!hasMember(jRecParam, "relate_type"), "!jRecParam.isMember(\"relate_type\")", -1);
    uint32_t iRelateType = relateTypeOf(jRecParam["relate_type"]);
    EVS_CHECK_AS(iRelateType > RTYPE_CANDIDATE, "iRelateType > RTYPE_CANDIDATE || iRelateType < RTYPE_BOTTM_UP", -1);

    if (iRelateType == RTYPE_BOTTM_UP) {
        EVS_CHECK_AS(0 > ::recListRelateEx(pApi, jRecParam, jRecArrayOut, pDb, true, string(""), true),
                     "0 > recListRelateEx(pApi, jRecParam, jRecArrayOut, pDb, true, string(\"\"), true)", -1);
    } else if (iRelateType == RTYPE_TOP_DOWN) {
        EVS_CHECK_AS(0 > ::recListRelateEx(pApi, jRecParam, jRecArrayOut, pDb, false, string(""), true),
                     "0 > recListRelateEx(pApi, jRecParam, jRecArrayOut, pDb, false, string(\"\"), true)", -1);
    } else {
        EVS_CHECK_AS(!hasMember(jRecParam, "task_name"), "!jRecParam.isMember(\"task_name\")", -1);
        EVS_CHECK(!pApi, -1);
        // Both walks and the starting task from one snapshot.
        ReadSnapshot snapshot(pDb);
        Json::Value jFilter(Json::objectValue);
        jFilter["task_name"] = jRecParam["task_name"];
        Json::Value jTask;
        EVS_CHECK(0 > pApi->recGetOne(jFilter, jTask), -1);
        EVS_CHECK_AS(!hasMember(jTask, "event"), "!jTask.isMember(\"event\")", -1);
        EVS_CHECK(!jTask["event"].isString(), -1);
        string strEvent = jTask["event"].asString();

        // Both complements from one reading of the graph; the intersection,
        // in jOut1's order, is fetched at once.
        RelationGraph graph;
        Json::Value jOut1;
        WalkScratch scratch1;
        const std::vector<RowIndex>* pvecOut1 = nullptr;
        EVS_CHECK_AS(0 > relateRows(pApi, jRecParam, jOut1, pDb, true, strEvent, graph, scratch1, pvecOut1),
                     "0 > recListRelateEx(pApi, jRecParam, jOut1, pDb, true, strEvent, true)", -1);
        Json::Value jOut2;
        WalkScratch scratch2;
        const std::vector<RowIndex>* pvecOut2 = nullptr;
        EVS_CHECK_AS(0 > relateRows(pApi, jRecParam, jOut2, pDb, false, strEvent, graph, scratch2, pvecOut2),
                     "0 > recListRelateEx(pApi, jRecParam, jOut2, pDb, false, strEvent, true)", -1);
        std::vector<bool> inOut2(graph.size(), false);
        for (RowIndex iRow : *pvecOut2) {
            inOut2[graph.nameId(iRow)] = true;
        }
        std::vector<RowIndex> vecBoth;
        vecBoth.reserve(pvecOut1->size());
        for (RowIndex iRow : *pvecOut1) {
            if (inOut2[graph.nameId(iRow)]) {
                vecBoth.push_back(iRow);
            }
        }
        EVS_CHECK(jRecArrayOut.type() != Json::arrayValue && jRecArrayOut.type() != Json::nullValue, -1);
        Json::Value jBoth;
        if (EVS_FAILED_AS(0 > evs::catalogue::fetchRecords(pApi, graph, vecBoth, jBoth),
                          "0 > pApi->recList(jFilter, jRecArrayOut)")) {
            // The fetch stands in for the complement query of the first walk.
            EVS_CHECK_AS(true, "0 > recListRelateEx(pApi, jRecParam, jOut1, pDb, true, strEvent, true)", -1);
        }
        // The records are appended to what the output held.
        if (jRecArrayOut.empty()) {
            jRecArrayOut.swap(jBoth);
        } else {
            for (Json::ArrayIndex i = 0; i < jBoth.size(); ++i) {
                jRecArrayOut.append(std::move(jBoth[i]));
            }
        }
    }
    trailer.dismiss();
    return 0;
}
