// The dependency skeleton of the task table, read once per relation query so
// that a walk over a large catalogue costs one table scan instead of one scan
// per visited task. Only the three relation columns are read; the records of
// the answer are fetched afterwards in one query.
//
// Names are resolved to row indexes once, while the skeleton is read: each
// row's dependencies become a list of name ids (the first row of a name), and
// the dependants of a name a list of rows, so a walk step is an array index,
// never a name lookup. The per-row state lives in parallel arrays of a few
// bytes each: at 100,000 tasks the skeleton stays within the processor's
// caches, where a walk's lookups by text went to memory at every step.
//
// The texts live in a few blocks that never move, and every buffer is made
// once at its size: nothing large is released before the answer's records
// are built (a release would let the C library trim its heap, and the pages
// the records are built in would be faulted in again).
#ifndef EVS_CATALOGUE_RELATION_GRAPH_H
#define EVS_CATALOGUE_RELATION_GRAPH_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vorn/vornjsondb.h"

namespace evs {
namespace catalogue {

using RowIndex = uint32_t;
constexpr RowIndex kNoRow = UINT32_MAX;

// A run of row indexes inside one of the graph's arrays.
struct RowSpan {
    const RowIndex* pBegin = nullptr;
    const RowIndex* pEnd = nullptr;
    const RowIndex* begin() const { return pBegin; }
    const RowIndex* end() const { return pEnd; }
};

class RelationGraph {
public:
    // Reads task_name, event and depend_on_task of every row, puts the rows
    // in store (rowid) order, so that row indexes follow the store's order,
    // and resolves each row's dependency names. False when the table cannot
    // be read.
    bool read(sqlite3* pDb, const std::string& strTable);
    bool loaded() const { return m_blLoaded; }

    RowIndex size() const { return static_cast<RowIndex>(m_vecRowid.size()); }
    int64_t rowid(RowIndex i) const { return m_vecRowid[i]; }
    std::string_view name(RowIndex i) const { return m_vecName[i]; }
    // The first row of the same name: rows that share a name share it, so
    // it serves as the name's index in per-name flags.
    RowIndex nameId(RowIndex i) const { return m_vecNameId[i]; }
    // The next row of the same name after i, or kNoRow.
    RowIndex nextSameName(RowIndex i) const { return m_vecNextSameName[i]; }
    // The name id of strName (exact bytes), kNoRow when no row bears it.
    RowIndex idOfName(std::string_view strName) const;

    // Events as small ids; kNoEvent for NULL and for a text no row holds.
    static constexpr uint32_t kNoEvent = UINT32_MAX;
    uint32_t eventOf(RowIndex i) const { return m_vecEvent[i]; }
    uint32_t idOfEvent(std::string_view strEvent) const;

    // depend_on_task as SQL text (SQLite's own conversion for non-text
    // values). plainText is false for NULL or a non-text value: how such a
    // column reads as a record member is the store's business.
    bool hasDepend(RowIndex i) const { return (m_vecFlags[i] & kHasDepend) != 0; }
    bool plainText(RowIndex i) const { return (m_vecFlags[i] & kPlainText) != 0; }
    std::string_view dependText(RowIndex i) const { return m_vecDepend[i]; }
    // For a plain-text row: the name ids its text names, in text order, the
    // names no row bears left out, and whether a "[" lacks its "]" (the
    // names before it are listed).
    RowSpan dependsOn(RowIndex i) const;
    bool unterminated(RowIndex i) const { return (m_vecFlags[i] & kUnterminated) != 0; }
    // The length of all those lists together.
    size_t dependCount() const { return m_vecDependIds.size(); }

    // Indexes the dependants for rowsMarking; done once.
    void indexMarks();
    // The rows whose depend_on_task contains "[" + strName + "]" (exact and
    // case-sensitive), each once, in store order, into vecOut.
    void rowsMarking(std::string_view strName, std::vector<RowIndex>& vecOut) const;
    // The same for the name of row i.
    void rowsMarkingNameOf(RowIndex i, std::vector<RowIndex>& vecOut) const;

private:
    enum : uint8_t {
        kHasDepend = 1,
        kPlainText = 2,
        kUnterminated = 4,
        // The marks "[N]" of the text differ from the names an upward walk
        // reads ("[[a]" names "[a" but marks "a"), or the text is no plain
        // text: its marks are read from the text itself.
        kOwnMarks = 8,
        kNameHasBracket = 16,
    };

    // A copy of the column's text that stays where it is; its view.
    std::string_view keepText(sqlite3_value* pValue);
    void clear();
    bool readRows(sqlite3* pDb, const std::string& strTable);
    uint32_t internEvent(sqlite3_value* pValue);
    // The rows as read put in rowid order.
    void sortByRowid();
    // vecOrder (rowid, row as read) into rowid order.
    void placeByRowid(std::vector<std::pair<int64_t, RowIndex>>& vecOrder);
    // The name table: open addressing with linear probing, at most half
    // full, made once all rows are read. A slot holds bits of the name's hash
    // (never 0; 0 marks a free slot) and its first row; a probe reads a
    // name's text only when the bits match.
    void indexNames();
    void insertName(RowIndex i, uint64_t iHash);
    size_t slotOf(std::string_view strName, uint64_t iHash) const;
    void prefetchSlot(uint64_t iHash) const;
    RowIndex idOfName(std::string_view strName, uint64_t iHash) const;
    void resolveDepends();
    // Calls fnMark(nameId) for each mark of row i that names a row, each
    // name once per row (piLast: per name id the last row it was seen for).
    template <class Mark>
    void forEachMark(RowIndex i, std::vector<RowIndex>& vecLast, Mark&& fnMark) const;

    bool m_blLoaded = false;
    bool m_blMarksIndexed = false;

    std::vector<std::unique_ptr<char[]>> m_vecTextBlocks;
    char* m_pBlock = nullptr;
    size_t m_cbBlockUsed = 0;

    std::vector<int64_t> m_vecRowid;
    std::vector<std::string_view> m_vecName;
    std::vector<RowIndex> m_vecNameId;
    std::vector<RowIndex> m_vecNextSameName;
    std::vector<uint32_t> m_vecEvent;
    std::vector<uint8_t> m_vecFlags;
    std::vector<std::string_view> m_vecDepend;
    // sortByRowid's working arrays, kept with the rest.
    std::vector<std::pair<int64_t, RowIndex>> m_vecReadOrder;
    std::vector<std::string_view> m_vecViewScratch;
    std::vector<uint32_t> m_vecEventScratch;
    std::vector<uint8_t> m_vecFlagScratch;
    std::vector<RowIndex> m_vecRowidSlots;

    struct NameSlot {
        uint32_t iTag = 0;
        RowIndex iRow = kNoRow;
    };
    std::vector<NameSlot> m_vecNameSlots;

    std::vector<std::string_view> m_vecEventText;
    std::unordered_map<std::string_view, uint32_t> m_mapEvent;

    // Per row, where its list starts in m_vecDependIds (size()+1 entries).
    std::vector<uint32_t> m_vecDependStart;
    std::vector<RowIndex> m_vecDependIds;
    // Per name id, where its dependants start in m_vecMarking.
    std::vector<uint32_t> m_vecMarkingStart;
    std::vector<RowIndex> m_vecMarking;
    // indexMarks' working arrays, kept with the rest.
    std::vector<RowIndex> m_vecMarkLast;
    std::vector<uint32_t> m_vecMarkFill;
};

// Fetches the records of the rows with one query on the store and puts them
// into jOut (an array) in the order of vecOrder. The store's answer < 0 is
// passed on. The rows are named by rowid, which only holds within the
// snapshot the graph was read in.
int fetchRecords(VornJsonDbApi* pApi, const RelationGraph& graph, const std::vector<RowIndex>& vecOrder,
                 Json::Value& jOut);

// The same for rows named by rowid (distinct), in the order given, whose
// records must carry the names given.
int fetchByRowid(VornJsonDbApi* pApi, const std::vector<int64_t>& vecRowids,
                 const std::vector<std::string>& vecNames, Json::Value& jOut);


}  // namespace catalogue
}  // namespace evs

#endif
