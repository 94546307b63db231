// The dependency skeleton of the task table, read once per relation query.
#include "catalogue/relation_graph.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame/depends.h"
#include "frame/sqlite_holders.h"

namespace evs {
namespace catalogue {
namespace {

// Asked of every name: a plain loop, where find_first_of calls memchr for
// each byte of the text.
bool hasBracket(std::string_view str)
{
    for (const char c : str) {
        if (c == '[' || c == ']') {
            return true;
        }
    }
    return false;
}

// "IN (rowid,...)" of the rows.
std::string rowidList(const RelationGraph& graph, const std::vector<RowIndex>& vecRows)
{
    std::string strList;
    strList.reserve(vecRows.size() * 8 + 8);
    strList = "IN (";
    for (size_t i = 0; i < vecRows.size(); ++i) {
        if (i != 0) {
            strList += ',';
        }
        strList += std::to_string(graph.rowid(vecRows[i]));
    }
    strList += ')';
    return strList;
}

// Texts are copied into blocks that never move, so views into them hold
// from the moment they are made. Blocks stay below the size at which the C
// library's free consolidates and trims its heap: a trim in the middle of a
// query hands back to the system the pages the answer's records are about
// to be built in, and each is then faulted in again.
constexpr size_t kTextBlock = 32 * 1024;

// The task_name member of a record, null when it has none. Members come in
// name order, and a task's record mostly ends with it (only time_limit
// sorts after it): the last member is tried before a lookup.
const Json::Value* nameOf(const Json::Value& jRecord)
{
    static constexpr char kName[] = "task_name";
    static constexpr size_t cbName = sizeof(kName) - 1;
    if (!jRecord.empty()) {
        Json::Value::const_iterator itLast = jRecord.end();
        --itLast;
        const char* szEnd = nullptr;
        const char* szBegin = itLast.memberName(&szEnd);
        if (szBegin != nullptr && static_cast<size_t>(szEnd - szBegin) == cbName && memcmp(szBegin, kName, cbName) == 0) {
            return &*itLast;
        }
    }
    return jRecord.find(kName, kName + cbName);
}

// Checks that jAnswer (the store's answer in rowid order) holds one record
// per name of vecSortedNames, each of that task_name, and rearranges the
// records in place so that the k-th place takes the record of rank
// vecSource[k] (nothing to rearrange when vecSource is empty). Each cycle of
// the permutation is followed with swaps, which move no record. Within one
// snapshot every row is there; anything else is a store that does not
// answer as expected, and nothing of it is taken (-1).
int placeRecords(Json::Value& jAnswer, const std::vector<std::string_view>& vecSortedNames,
                 const std::vector<uint32_t>& vecSource)
{
    if (!jAnswer.isArray() || jAnswer.size() != vecSortedNames.size()) {
        return -1;
    }
    // The records in order, walked once (indexing an array looks each
    // element up).
    std::vector<Json::Value*> vecRecords;
    vecRecords.reserve(vecSortedNames.size());
    for (Json::Value& jRecord : jAnswer) {
        const size_t k = vecRecords.size();
        vecRecords.push_back(&jRecord);
        const Json::Value* pName = jRecord.isObject() ? nameOf(jRecord) : nullptr;
        const char* szBegin = nullptr;
        const char* szEnd = nullptr;
        if (pName == nullptr || !pName->isString() || !pName->getString(&szBegin, &szEnd) ||
            std::string_view(szBegin, static_cast<size_t>(szEnd - szBegin)) != vecSortedNames[k]) {
            return -1;
        }
    }
    std::vector<bool> vecPlaced(vecSource.size(), false);
    for (size_t iStart = 0; iStart < vecSource.size(); ++iStart) {
        size_t k = iStart;
        while (!vecPlaced[k] && vecSource[k] != iStart) {
            vecRecords[k]->swap(*vecRecords[vecSource[k]]);
            vecPlaced[k] = true;
            k = vecSource[k];
        }
        vecPlaced[k] = true;
    }
    return 0;
}

// vecOrder's rows in index order into vecSorted, and into vecSource for
// each place of vecOrder the rank of its row among them (left empty when
// vecOrder is in order already). Row indexes are dense below nRows: they are
// placed by marking, where a sort and a search per row would compare. False
// for a row named twice, which no walk gives.
bool rankRows(RowIndex nRows, const std::vector<RowIndex>& vecOrder, std::vector<RowIndex>& vecSorted,
              std::vector<uint32_t>& vecSource)
{
    vecSource.clear();
    if (std::is_sorted(vecOrder.begin(), vecOrder.end())) {
        vecSorted = vecOrder;
        return std::adjacent_find(vecOrder.begin(), vecOrder.end()) == vecOrder.end();
    }
    constexpr uint32_t kUnwanted = UINT32_MAX;
    std::vector<uint32_t> vecRank(nRows, kUnwanted);
    for (RowIndex iRow : vecOrder) {
        vecRank[iRow] = 0;
    }
    vecSorted.clear();
    vecSorted.reserve(vecOrder.size());
    for (RowIndex iRow = 0; iRow < nRows; ++iRow) {
        if (vecRank[iRow] != kUnwanted) {
            vecRank[iRow] = static_cast<uint32_t>(vecSorted.size());
            vecSorted.push_back(iRow);
        }
    }
    if (vecSorted.size() != vecOrder.size()) {
        return false;
    }
    vecSource.resize(vecOrder.size());
    for (size_t k = 0; k < vecOrder.size(); ++k) {
        vecSource[k] = vecRank[vecOrder[k]];
    }
    return true;
}

}  // namespace

std::string_view RelationGraph::keepText(sqlite3_value* pValue)
{
    const unsigned char* p = sqlite3_value_text(pValue);
    if (p == nullptr) {
        return std::string_view();
    }
    const size_t cb = static_cast<size_t>(sqlite3_value_bytes(pValue));
    if (cb > kTextBlock / 4) {
        m_vecTextBlocks.push_back(std::make_unique<char[]>(cb));
        memcpy(m_vecTextBlocks.back().get(), p, cb);
        return std::string_view(m_vecTextBlocks.back().get(), cb);
    }
    if (m_vecTextBlocks.empty() || kTextBlock - m_cbBlockUsed < cb) {
        // The long texts above have blocks of their own behind the current one.
        m_vecTextBlocks.push_back(std::make_unique<char[]>(kTextBlock));
        m_pBlock = m_vecTextBlocks.back().get();
        m_cbBlockUsed = 0;
    }
    char* pTo = m_pBlock + m_cbBlockUsed;
    memcpy(pTo, p, cb);
    m_cbBlockUsed += cb;
    return std::string_view(pTo, cb);
}

namespace {

uint64_t hashOf(std::string_view str)
{
    return std::hash<std::string_view>()(str);
}

uint32_t tagOf(uint64_t iHash)
{
    return static_cast<uint32_t>(iHash >> 32) | 1U;
}

}  // namespace

size_t RelationGraph::slotOf(std::string_view strName, uint64_t iHash) const
{
    const size_t iMask = m_vecNameSlots.size() - 1;
    const uint32_t iTag = tagOf(iHash);
    size_t i = iHash & iMask;
    while (m_vecNameSlots[i].iTag != 0 &&
           (m_vecNameSlots[i].iTag != iTag || m_vecName[m_vecNameSlots[i].iRow] != strName)) {
        i = (i + 1) & iMask;
    }
    return i;
}

void RelationGraph::insertName(RowIndex i, uint64_t iHash)
{
    NameSlot& slot = m_vecNameSlots[slotOf(m_vecName[i], iHash)];
    if (slot.iTag == 0) {
        slot.iTag = tagOf(iHash);
        slot.iRow = i;
        m_vecNameId[i] = i;
        return;
    }
    // Names are unique in practice: the chain is walked rarely, and short.
    RowIndex iLast = slot.iRow;
    while (m_vecNextSameName[iLast] != kNoRow) {
        iLast = m_vecNextSameName[iLast];
    }
    m_vecNextSameName[iLast] = i;
    m_vecNameId[i] = slot.iRow;
}

// A slot is a read from memory at 100,000 names: the slot of the name a few
// places ahead is asked for before the current one is probed, so that the
// reads overlap instead of following each other.
constexpr size_t kAhead = 16;

void RelationGraph::prefetchSlot(uint64_t iHash) const
{
    __builtin_prefetch(&m_vecNameSlots[iHash & (m_vecNameSlots.size() - 1)]);
}

void RelationGraph::indexNames()
{
    const RowIndex n = size();
    size_t nSlots = 16;
    while (nSlots < static_cast<size_t>(n) * 2) {
        nSlots *= 2;
    }
    m_vecNameSlots.assign(nSlots, NameSlot());
    m_vecNameId.assign(n, kNoRow);
    m_vecNextSameName.assign(n, kNoRow);
    uint64_t aiHash[kAhead];
    for (RowIndex i = 0; i < n && i < kAhead; ++i) {
        aiHash[i] = hashOf(m_vecName[i]);
        prefetchSlot(aiHash[i]);
    }
    for (RowIndex i = 0; i < n; ++i) {
        const uint64_t iHash = aiHash[i % kAhead];
        if (i + kAhead < n) {
            aiHash[i % kAhead] = hashOf(m_vecName[i + kAhead]);
            prefetchSlot(aiHash[i % kAhead]);
        }
        insertName(i, iHash);
    }
}

RowIndex RelationGraph::idOfName(std::string_view strName) const
{
    return idOfName(strName, hashOf(strName));
}

RowIndex RelationGraph::idOfName(std::string_view strName, uint64_t iHash) const
{
    if (m_vecNameSlots.empty()) {
        return kNoRow;
    }
    const NameSlot& slot = m_vecNameSlots[slotOf(strName, iHash)];
    return slot.iTag != 0 ? slot.iRow : kNoRow;
}

// Rows of one event mostly follow each other: the row before's event is
// tried first, and only a change is looked up.
uint32_t RelationGraph::internEvent(sqlite3_value* pValue)
{
    const unsigned char* p = sqlite3_value_text(pValue);
    if (p == nullptr) {
        return kNoEvent;
    }
    const std::string_view strEvent(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_value_bytes(pValue)));
    if (!m_vecEvent.empty() && m_vecEvent.back() != kNoEvent && m_vecEventText[m_vecEvent.back()] == strEvent) {
        return m_vecEvent.back();
    }
    auto it = m_mapEvent.find(strEvent);
    if (it != m_mapEvent.end()) {
        return it->second;
    }
    const auto iEvent = static_cast<uint32_t>(m_vecEventText.size());
    m_vecEventText.push_back(keepText(pValue));
    m_mapEvent.emplace(m_vecEventText.back(), iEvent);
    return iEvent;
}

uint32_t RelationGraph::idOfEvent(std::string_view strEvent) const
{
    auto it = m_mapEvent.find(strEvent);
    return it == m_mapEvent.end() ? kNoEvent : it->second;
}

void RelationGraph::clear()
{
    *this = RelationGraph();
}

bool RelationGraph::read(sqlite3* pDb, const std::string& strTable)
{
    clear();
    if (!readRows(pDb, strTable)) {
        clear();
        return false;
    }
    indexNames();
    resolveDepends();
    m_blLoaded = true;
    return true;
}

bool RelationGraph::readRows(sqlite3* pDb, const std::string& strTable)
{
    // The row count first (SQLite counts a table without reading its rows),
    // so that the arrays and the name table are made once at their size and
    // nothing large is released while the query runs.
    SqliteText szCount(sqlite3_mprintf("SELECT count(*) FROM \"%w\";", strTable.c_str()));
    // In no order: SQLite reads the narrow index that holds these columns
    // (task_relations) where there is one, the table's rows, scripts and
    // all, where there is none; sortByRowid puts them in store order.
    SqliteText szSql(
        sqlite3_mprintf("SELECT rowid, task_name, event, depend_on_task FROM \"%w\";", strTable.c_str()));
    if (!szCount || !szSql) {
        return false;
    }
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, szCount.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    evs::Statement count(pRaw);
    if (sqlite3_step(count.get()) != SQLITE_ROW) {
        return false;
    }
    const int64_t nCounted = sqlite3_column_int64(count.get(), 0);
    const size_t nExpected = nCounted > 0 && nCounted < INT32_MAX ? static_cast<size_t>(nCounted) : 0;
    count.reset();
    m_vecRowid.reserve(nExpected);
    m_vecName.reserve(nExpected);
    m_vecEvent.reserve(nExpected);
    m_vecFlags.reserve(nExpected);
    m_vecDepend.reserve(nExpected);

    pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    evs::Statement stmt(pRaw);
    // A column call a cell: each re-enters the held mutex, which the
    // values' own readers need.
    const evs::ConnectionHold hold(pDb);
    int iRc;
    while ((iRc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto i = static_cast<RowIndex>(m_vecRowid.size());
        if (i == kNoRow) {
            return false;
        }
        m_vecRowid.push_back(sqlite3_column_int64(stmt.get(), 0));
        m_vecName.push_back(keepText(sqlite3_column_value(stmt.get(), 1)));
        m_vecEvent.push_back(internEvent(sqlite3_column_value(stmt.get(), 2)));
        sqlite3_value* pDepend = sqlite3_column_value(stmt.get(), 3);
        const int iDependType = sqlite3_value_type(pDepend);
        uint8_t iFlags = 0;
        if (iDependType != SQLITE_NULL) {
            iFlags |= kHasDepend;
        }
        if (iDependType == SQLITE_TEXT) {
            iFlags |= kPlainText;
        } else {
            iFlags |= kOwnMarks;
        }
        if (hasBracket(m_vecName.back())) {
            iFlags |= kNameHasBracket;
        }
        m_vecDepend.push_back(iDependType != SQLITE_NULL ? keepText(pDepend) : std::string_view());
        m_vecFlags.push_back(iFlags);
    }
    if (iRc != SQLITE_DONE) {
        return false;
    }
    sortByRowid();
    return true;
}

namespace {

// vec[k] becomes what vec[order[k].second] was; vecScratch is left with the
// old order (the buffers keep their size for the next array).
template <class T>
void reorder(std::vector<T>& vec, const std::vector<std::pair<int64_t, RowIndex>>& vecOrder,
             std::vector<T>& vecScratch)
{
    vecScratch.resize(vec.size());
    for (size_t k = 0; k < vecOrder.size(); ++k) {
        vecScratch[k] = vec[vecOrder[k].second];
    }
    vec.swap(vecScratch);
}

}  // namespace

// Rowids are unique and mostly dense: each row goes to the slot of its rowid
// above the smallest, read off in order, where a sort would compare.
// Rowids spread far apart are sorted.
void RelationGraph::placeByRowid(std::vector<std::pair<int64_t, RowIndex>>& vecOrder)
{
    const auto [itMin, itMax] = std::minmax_element(m_vecRowid.begin(), m_vecRowid.end());
    const int64_t iMin = *itMin;
    const uint64_t nSpan = static_cast<uint64_t>(*itMax) - static_cast<uint64_t>(iMin) + 1;
    if (nSpan > static_cast<uint64_t>(vecOrder.size()) * 4) {
        std::sort(vecOrder.begin(), vecOrder.end());
        return;
    }
    std::vector<RowIndex>& vecSlots = m_vecRowidSlots;
    vecSlots.assign(static_cast<size_t>(nSpan), kNoRow);
    for (RowIndex i = 0; i < size(); ++i) {
        vecSlots[static_cast<uint64_t>(m_vecRowid[i]) - static_cast<uint64_t>(iMin)] = i;
    }
    size_t k = 0;
    for (RowIndex iRow : vecSlots) {
        if (iRow != kNoRow) {
            vecOrder[k++] = {m_vecRowid[iRow], iRow};
        }
    }
}

// Row indexes follow rowid: answers and dependants come in store order.
void RelationGraph::sortByRowid()
{
    if (std::is_sorted(m_vecRowid.begin(), m_vecRowid.end())) {
        return;
    }
    const RowIndex n = size();
    std::vector<std::pair<int64_t, RowIndex>>& vecOrder = m_vecReadOrder;
    vecOrder.resize(n);
    for (RowIndex i = 0; i < n; ++i) {
        vecOrder[i] = {m_vecRowid[i], i};
    }
    placeByRowid(vecOrder);
    for (RowIndex k = 0; k < n; ++k) {
        m_vecRowid[k] = vecOrder[k].first;
    }
    reorder(m_vecName, vecOrder, m_vecViewScratch);
    reorder(m_vecDepend, vecOrder, m_vecViewScratch);
    reorder(m_vecEvent, vecOrder, m_vecEventScratch);
    reorder(m_vecFlags, vecOrder, m_vecFlagScratch);
}

// Every name is known once all rows are read: each plain text's names are
// resolved then, in one pass over the rows. The names wait a few places in
// a ring while their slots are fetched; a row's end waits there too, so that
// its list ends after its last name.
void RelationGraph::resolveDepends()
{
    const RowIndex n = size();
    size_t nOpens = 0;
    for (RowIndex i = 0; i < n; ++i) {
        if (plainText(i)) {
            nOpens += static_cast<size_t>(std::count(m_vecDepend[i].begin(), m_vecDepend[i].end(), '['));
        }
    }
    m_vecDependIds.reserve(nOpens);
    m_vecDependStart.reserve(static_cast<size_t>(n) + 1);
    m_vecDependStart.push_back(0);
    struct Pending {
        std::string_view strName;
        uint64_t iHash = 0;
        bool blRowEnd = false;
    };
    Pending aRing[kAhead];
    size_t iHead = 0;
    size_t nPending = 0;
    auto settleOne = [&] {
        const Pending& pending = aRing[iHead];
        iHead = (iHead + 1) % kAhead;
        --nPending;
        if (pending.blRowEnd) {
            m_vecDependStart.push_back(static_cast<uint32_t>(m_vecDependIds.size()));
            return;
        }
        const RowIndex iId = idOfName(pending.strName, pending.iHash);
        if (iId != kNoRow) {
            m_vecDependIds.push_back(iId);
        }
    };
    auto enqueue = [&](const Pending& pending) {
        if (nPending == kAhead) {
            settleOne();
        }
        aRing[(iHead + nPending) % kAhead] = pending;
        ++nPending;
    };
    for (RowIndex i = 0; i < n; ++i) {
        if (plainText(i)) {
            const DependWalk walk = walkDependNames(m_vecDepend[i], [&](std::string_view strName) {
                if (hasBracket(strName)) {
                    m_vecFlags[i] |= kOwnMarks;
                }
                const uint64_t iHash = hashOf(strName);
                prefetchSlot(iHash);
                enqueue(Pending{strName, iHash, false});
                return true;
            });
            if (walk == DependWalk::Unterminated) {
                m_vecFlags[i] |= kUnterminated;
            }
        }
        enqueue(Pending{std::string_view(), 0, true});
    }
    while (nPending != 0) {
        settleOne();
    }
}

RowSpan RelationGraph::dependsOn(RowIndex i) const
{
    const RowIndex* pIds = m_vecDependIds.data();
    return RowSpan{pIds + m_vecDependStart[i], pIds + m_vecDependStart[i + 1]};
}

// "[N]" occurs in a text, for N without brackets, exactly where a "]" closes
// the nearest "[" before it with no other bracket between them. Where no name
// an upward walk reads holds a "[", those are the same names in the same
// order (text after a "[" without its "]" holds no mark), so the resolved
// list serves; other texts are read again here.
template <class Mark>
void RelationGraph::forEachMark(RowIndex i, std::vector<RowIndex>& vecLast, Mark&& fnMark) const
{
    auto once = [&](RowIndex iId) {
        if (vecLast[iId] != i) {
            vecLast[iId] = i;
            fnMark(iId);
        }
    };
    if ((m_vecFlags[i] & kOwnMarks) == 0) {
        for (RowIndex iId : dependsOn(i)) {
            once(iId);
        }
        return;
    }
    if (!hasDepend(i)) {
        return;
    }
    const std::string_view strText = m_vecDepend[i];
    size_t posOpen = std::string_view::npos;
    for (size_t pos = 0; pos < strText.size(); ++pos) {
        if (strText[pos] == '[') {
            posOpen = pos;
        } else if (strText[pos] == ']') {
            if (posOpen != std::string_view::npos) {
                const RowIndex iId = idOfName(strText.substr(posOpen + 1, pos - posOpen - 1));
                if (iId != kNoRow) {
                    once(iId);
                }
            }
            posOpen = std::string_view::npos;
        }
    }
}

// The dependants of every name as one array in name order, each name's rows
// in store order: counted first, then placed.
void RelationGraph::indexMarks()
{
    if (m_blMarksIndexed) {
        return;
    }
    m_blMarksIndexed = true;
    const RowIndex n = size();
    std::vector<RowIndex>& vecLast = m_vecMarkLast;
    vecLast.assign(n, kNoRow);
    std::vector<uint32_t>& vecStart = m_vecMarkingStart;
    vecStart.assign(static_cast<size_t>(n) + 1, 0);
    for (RowIndex i = 0; i < n; ++i) {
        forEachMark(i, vecLast, [&](RowIndex iId) { ++vecStart[iId + 1]; });
    }
    for (RowIndex k = 0; k < n; ++k) {
        vecStart[k + 1] += vecStart[k];
    }
    m_vecMarking.resize(vecStart[n]);
    std::vector<uint32_t>& vecFill = m_vecMarkFill;
    vecFill.assign(vecStart.begin(), vecStart.end() - 1);
    std::fill(vecLast.begin(), vecLast.end(), kNoRow);
    for (RowIndex i = 0; i < n; ++i) {
        forEachMark(i, vecLast, [&](RowIndex iId) { m_vecMarking[vecFill[iId]++] = i; });
    }
}

void RelationGraph::rowsMarkingNameOf(RowIndex i, std::vector<RowIndex>& vecOut) const
{
    if ((m_vecFlags[i] & kNameHasBracket) != 0) {
        rowsMarking(m_vecName[i], vecOut);
        return;
    }
    const RowIndex iId = m_vecNameId[i];
    vecOut.assign(m_vecMarking.begin() + m_vecMarkingStart[iId], m_vecMarking.begin() + m_vecMarkingStart[iId + 1]);
}

void RelationGraph::rowsMarking(std::string_view strName, std::vector<RowIndex>& vecOut) const
{
    vecOut.clear();
    const RowIndex iId = hasBracket(strName) ? kNoRow : idOfName(strName);
    if (iId != kNoRow) {
        rowsMarkingNameOf(iId, vecOut);
        return;
    }
    // A name no row bears, or one holding a bracket: a plain scan.
    std::string strMark = "[" + std::string(strName) + "]";
    for (RowIndex i = 0; i < size(); ++i) {
        if (hasDepend(i) && m_vecDepend[i].find(strMark) != std::string_view::npos) {
            vecOut.push_back(i);
        }
    }
}

int fetchRecords(VornJsonDbApi* pApi, const RelationGraph& graph, const std::vector<RowIndex>& vecOrder,
                 Json::Value& jOut)
{
    // Row indexes follow rowid, and the store answers in rowid order: the
    // k-th record answers the k-th smallest index. "0" asks for nothing but
    // still asks the store, which answers for a broken table as a walk would.
    std::vector<RowIndex> vecSorted;
    std::vector<uint32_t> vecSource;
    if (!rankRows(graph.size(), vecOrder, vecSorted, vecSource)) {
        return -1;
    }
    std::string strWhere;
    if (vecSorted.empty()) {
        strWhere = "0";
    } else {
        // Row indexes are dense: the rows between the first and the last
        // wanted one that are not wanted are known too. When they are fewer,
        // a range scan without them beats a seek per wanted row.
        std::vector<RowIndex> vecUnwanted;
        size_t nSpan = vecSorted.back() - vecSorted.front() + 1;
        if (nSpan - vecSorted.size() < vecSorted.size()) {
            size_t k = 0;
            for (RowIndex iRow = vecSorted.front(); iRow <= vecSorted.back(); ++iRow) {
                if (vecSorted[k] == iRow) {
                    ++k;
                } else {
                    vecUnwanted.push_back(iRow);
                }
            }
            strWhere = "rowid BETWEEN " + std::to_string(graph.rowid(vecSorted.front())) + " AND " +
                       std::to_string(graph.rowid(vecSorted.back()));
            // Outside the span of the unwanted rows a comparison settles each
            // row, where the list would be searched: the unwanted mostly lie
            // together, beside the starting task. SQLite compares a list of
            // one or two itself.
            if (vecUnwanted.size() > 2) {
                strWhere += " AND (rowid NOT BETWEEN " + std::to_string(graph.rowid(vecUnwanted.front())) + " AND " +
                            std::to_string(graph.rowid(vecUnwanted.back())) + " OR rowid NOT " +
                            rowidList(graph, vecUnwanted) + ")";
            } else if (!vecUnwanted.empty()) {
                strWhere += " AND rowid NOT " + rowidList(graph, vecUnwanted);
            }
        } else {
            strWhere = "rowid " + rowidList(graph, vecSorted);
        }
    }
    Json::Value jFilter(Json::objectValue);
    jFilter[VORN_SQL_WHERE_FILTER] = strWhere;
    Json::Value jAnswer;
    int iRet = pApi->recList(jFilter, jAnswer);
    if (iRet < 0) {
        return iRet;
    }
    std::vector<std::string_view> vecNames;
    vecNames.reserve(vecSorted.size());
    for (RowIndex iRow : vecSorted) {
        vecNames.push_back(graph.name(iRow));
    }
    if (placeRecords(jAnswer, vecNames, vecSource) < 0) {
        return -1;
    }
    jOut.swap(jAnswer);
    return iRet;
}

int fetchByRowid(VornJsonDbApi* pApi, const std::vector<int64_t>& vecRowids,
                 const std::vector<std::string>& vecNames, Json::Value& jOut)
{
    // The ranks of the rows in rowid order, which is the store's.
    std::vector<uint32_t> vecByRowid(vecRowids.size());
    for (uint32_t k = 0; k < vecByRowid.size(); ++k) {
        vecByRowid[k] = k;
    }
    std::sort(vecByRowid.begin(), vecByRowid.end(),
              [&](uint32_t a, uint32_t b) { return vecRowids[a] < vecRowids[b]; });
    std::string strWhere = vecRowids.empty() ? "0" : "rowid IN (";
    std::vector<std::string_view> vecSortedNames;
    std::vector<uint32_t> vecSource(vecRowids.size());
    for (uint32_t r = 0; r < vecByRowid.size(); ++r) {
        strWhere += (r == 0 ? "" : ",") + std::to_string(vecRowids[vecByRowid[r]]);
        vecSortedNames.push_back(vecNames[vecByRowid[r]]);
        vecSource[vecByRowid[r]] = r;
    }
    if (!vecRowids.empty()) {
        strWhere += ')';
    }
    Json::Value jFilter(Json::objectValue);
    jFilter[VORN_SQL_WHERE_FILTER] = strWhere;
    Json::Value jAnswer;
    int iRet = pApi->recList(jFilter, jAnswer);
    if (iRet < 0) {
        return iRet;
    }
    if (placeRecords(jAnswer, vecSortedNames, vecSource) < 0) {
        return -1;
    }
    jOut.swap(jAnswer);
    return iRet;
}

}  // namespace catalogue
}  // namespace evs
