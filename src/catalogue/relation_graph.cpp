// The dependency skeleton of the task table, read once per relation query.
#include "catalogue/relation_graph.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "frame/sqlite_holders.h"

namespace evs {
namespace catalogue {
namespace {

bool hasBracket(std::string_view str)
{
    return str.find_first_of("[]") != std::string_view::npos;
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
        strList += std::to_string(graph.row(vecRows[i]).iRowid);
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
        static constexpr char kName[] = "task_name";
        const Json::Value* pName = jRecord.isObject() ? jRecord.find(kName, kName + sizeof(kName) - 1) : nullptr;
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

}  // namespace

std::string_view RelationGraph::keepText(sqlite3_stmt* pStmt, int iCol)
{
    const unsigned char* p = sqlite3_column_text(pStmt, iCol);
    if (p == nullptr) {
        return std::string_view();
    }
    const size_t cb = static_cast<size_t>(sqlite3_column_bytes(pStmt, iCol));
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

template <class V>
size_t ViewTable<V>::slotOf(std::string_view strKey, size_t iHash) const
{
    const size_t iMask = m_slots.size() - 1;
    const uint32_t iTag = tagOf(iHash);
    size_t i = iHash & iMask;
    while (m_slots[i].iTag != 0 && (m_slots[i].iTag != iTag || m_slots[i].strKey != strKey)) {
        i = (i + 1) & iMask;
    }
    return i;
}

template <class V>
void ViewTable<V>::rehash(size_t nSlots)
{
    std::vector<Slot> old;
    old.swap(m_slots);
    m_slots.resize(nSlots);
    for (Slot& slot : old) {
        if (slot.iTag != 0) {
            m_slots[slotOf(slot.strKey, std::hash<std::string_view>()(slot.strKey))] = std::move(slot);
        }
    }
}

template <class V>
void ViewTable<V>::reserve(size_t nKeys)
{
    size_t nSlots = 16;
    while (nSlots < nKeys * 2) {
        nSlots *= 2;
    }
    if (nSlots > m_slots.size()) {
        rehash(nSlots);
    }
}

template <class V>
const V* ViewTable<V>::find(std::string_view strKey) const
{
    if (m_slots.empty()) {
        return nullptr;
    }
    const Slot& slot = m_slots[slotOf(strKey, std::hash<std::string_view>()(strKey))];
    return slot.iTag != 0 ? &slot.value : nullptr;
}

template <class V>
V& ViewTable<V>::insert(std::string_view strKey, bool& blNew)
{
    // At most half full: probes stay short.
    if ((m_nUsed + 1) * 2 > m_slots.size()) {
        rehash(m_slots.empty() ? 16 : m_slots.size() * 2);
    }
    const size_t iHash = std::hash<std::string_view>()(strKey);
    Slot& slot = m_slots[slotOf(strKey, iHash)];
    blNew = slot.iTag == 0;
    if (blNew) {
        slot.iTag = tagOf(iHash);
        slot.strKey = strKey;
        ++m_nUsed;
    }
    return slot.value;
}

bool RelationGraph::read(sqlite3* pDb, const std::string& strTable)
{
    m_blLoaded = false;
    m_blMarksIndexed = false;
    m_rows.clear();
    m_vecTextBlocks.clear();
    m_pBlock = nullptr;
    m_cbBlockUsed = 0;
    m_byName = ViewTable<RowIndex>();
    m_vecNextSameName.clear();
    m_byMark = ViewTable<Chain>();
    m_links.clear();
    // The row count first (SQLite counts a table without reading its rows),
    // so that the row list and the name table are made once at their size
    // and nothing large is released while the query runs.
    SqliteText szCount(sqlite3_mprintf("SELECT count(*) FROM \"%w\";", strTable.c_str()));
    SqliteText szSql(sqlite3_mprintf(
        "SELECT rowid, task_name, event, depend_on_task FROM \"%w\" ORDER BY rowid;", strTable.c_str()));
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
    m_rows.reserve(nExpected);
    m_vecNextSameName.reserve(nExpected);
    m_byName.reserve(nExpected);

    pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    evs::Statement stmt(pRaw);
    int iRc;
    while ((iRc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        const auto i = static_cast<RowIndex>(m_rows.size());
        TaskRow row;
        row.iRowid = sqlite3_column_int64(stmt.get(), 0);
        row.strName = keepText(stmt.get(), 1);
        row.blHasEvent = sqlite3_column_type(stmt.get(), 2) != SQLITE_NULL;
        row.strEvent = keepText(stmt.get(), 2);
        int iDependType = sqlite3_column_type(stmt.get(), 3);
        row.blHasDepend = iDependType != SQLITE_NULL;
        row.blPlainText = iDependType == SQLITE_TEXT;
        row.strDepend = keepText(stmt.get(), 3);
        bool blNew = false;
        RowIndex& iFirst = m_byName.insert(row.strName, blNew);
        if (blNew) {
            iFirst = i;
        } else {
            // Names are unique in practice: the chain is walked rarely, and short.
            RowIndex iLast = iFirst;
            while (m_vecNextSameName[iLast] != kNoRow) {
                iLast = m_vecNextSameName[iLast];
            }
            m_vecNextSameName[iLast] = i;
        }
        row.iNameId = iFirst;
        m_rows.push_back(row);
        m_vecNextSameName.push_back(kNoRow);
    }
    if (iRc != SQLITE_DONE) {
        m_rows.clear();
        return false;
    }
    m_blLoaded = true;
    return true;
}

// "[N]" occurs in a text, for N without brackets, exactly where a "]" closes
// the nearest "[" before it with no other bracket between them; those are the
// texts indexed. Names holding a bracket are looked up by a plain scan.
void RelationGraph::indexMarks()
{
    if (m_blMarksIndexed) {
        return;
    }
    m_blMarksIndexed = true;
    // At most one mark per "]": the tables are made once at their size.
    size_t nCloses = 0;
    for (const TaskRow& row : m_rows) {
        nCloses += static_cast<size_t>(std::count(row.strDepend.begin(), row.strDepend.end(), ']'));
    }
    m_byMark.reserve(nCloses);
    m_links.reserve(nCloses);
    for (RowIndex i = 0; i < m_rows.size(); ++i) {
        const TaskRow& row = m_rows[i];
        if (!row.blHasDepend) {
            continue;
        }
        std::string_view strText(row.strDepend);
        size_t posOpen = std::string_view::npos;
        for (size_t pos = 0; pos < strText.size(); ++pos) {
            if (strText[pos] == '[') {
                posOpen = pos;
            } else if (strText[pos] == ']') {
                if (posOpen != std::string_view::npos) {
                    bool blNew = false;
                    Chain& chain = m_byMark.insert(strText.substr(posOpen + 1, pos - posOpen - 1), blNew);
                    // A row that holds the mark twice is listed once.
                    if (blNew || m_links[chain.iTail].iRow != i) {
                        const auto iLink = static_cast<uint32_t>(m_links.size());
                        m_links.push_back(Link{i, UINT32_MAX});
                        if (blNew) {
                            chain.iHead = iLink;
                        } else {
                            m_links[chain.iTail].iNext = iLink;
                        }
                        chain.iTail = iLink;
                    }
                }
                posOpen = std::string_view::npos;
            }
        }
    }
}

void RelationGraph::rowsNamed(std::string_view strName, std::vector<RowIndex>& vecOut) const
{
    vecOut.clear();
    const RowIndex* piFirst = m_byName.find(strName);
    for (RowIndex i = piFirst == nullptr ? kNoRow : *piFirst; i != kNoRow; i = m_vecNextSameName[i]) {
        vecOut.push_back(i);
    }
}

void RelationGraph::rowsMarking(std::string_view strName, std::vector<RowIndex>& vecOut) const
{
    vecOut.clear();
    if (!hasBracket(strName)) {
        const Chain* pChain = m_byMark.find(strName);
        for (uint32_t iLink = pChain == nullptr ? UINT32_MAX : pChain->iHead; iLink != UINT32_MAX;
             iLink = m_links[iLink].iNext) {
            vecOut.push_back(m_links[iLink].iRow);
        }
        return;
    }
    std::string strMark = "[" + std::string(strName) + "]";
    for (RowIndex i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].blHasDepend && m_rows[i].strDepend.find(strMark) != std::string_view::npos) {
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
    std::vector<RowIndex> vecSorted(vecOrder);
    std::sort(vecSorted.begin(), vecSorted.end());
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
            strWhere = "rowid BETWEEN " + std::to_string(graph.row(vecSorted.front()).iRowid) + " AND " +
                       std::to_string(graph.row(vecSorted.back()).iRowid);
            if (!vecUnwanted.empty()) {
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
        vecNames.push_back(graph.row(iRow).strName);
    }
    std::vector<uint32_t> vecSource;
    if (vecSorted != vecOrder) {
        vecSource.resize(vecOrder.size());
        for (size_t k = 0; k < vecOrder.size(); ++k) {
            vecSource[k] = static_cast<uint32_t>(
                std::lower_bound(vecSorted.begin(), vecSorted.end(), vecOrder[k]) - vecSorted.begin());
        }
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
