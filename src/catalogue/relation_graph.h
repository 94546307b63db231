// The dependency skeleton of the task table, read once per relation query so
// that a walk over a large catalogue costs one table scan instead of one scan
// per visited task. Only the three relation columns are read; the records of
// the answer are fetched afterwards in one query.
//
// The texts of all rows live in a few blocks and the lookups by name and by
// mark are open-addressing tables over views into them, each made once at
// its size: reading, walking and releasing a graph of many thousand rows
// costs a handful of allocations instead of several per row, and nothing
// large is released before the answer's records are built.
#ifndef EVS_CATALOGUE_RELATION_GRAPH_H
#define EVS_CATALOGUE_RELATION_GRAPH_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/vornjsondb.h"

namespace evs {
namespace catalogue {

using RowIndex = uint32_t;
constexpr RowIndex kNoRow = UINT32_MAX;

struct TaskRow {
    int64_t iRowid = 0;
    std::string_view strName;
    // The first row of the same name: rows that share a name share it, so
    // it serves as the name's index in per-name flags.
    RowIndex iNameId = 0;
    bool blHasEvent = false;
    std::string_view strEvent;
    // depend_on_task as SQL text (SQLite's own conversion for non-text
    // values). blPlainText is false for NULL or a non-text value: how such a
    // column reads as a record member is the store's business.
    bool blHasDepend = false;
    bool blPlainText = false;
    std::string_view strDepend;
};

// Open addressing with linear probing over string views; the views must
// outlive the table. Never shrinks.
template <class V>
class ViewTable {
public:
    // The value stored under the key, or null.
    const V* find(std::string_view strKey) const;
    // The value under the key, default-made when the key is new (blNew).
    V& insert(std::string_view strKey, bool& blNew);
    void reserve(size_t nKeys);

private:
    // iTag: bits of the key's hash, never 0; 0 marks a free slot. A probe
    // compares tags first and reads the key's text only when they match: at
    // 100,000 names the texts are far apart in memory, and each read of one
    // is a cache miss.
    struct Slot {
        uint32_t iTag = 0;
        V value{};
        std::string_view strKey;
    };
    static uint32_t tagOf(size_t iHash) { return static_cast<uint32_t>(iHash >> 32) | 1U; }
    size_t slotOf(std::string_view strKey, size_t iHash) const;
    void rehash(size_t nSlots);

    std::vector<Slot> m_slots;
    size_t m_nUsed = 0;
};

class RelationGraph {
public:
    // Reads task_name, event and depend_on_task of every row in store
    // (rowid) order, so that row indexes follow the store's order. False
    // when the table cannot be read.
    bool read(sqlite3* pDb, const std::string& strTable);
    bool loaded() const { return m_blLoaded; }

    const std::vector<TaskRow>& rows() const { return m_rows; }
    const TaskRow& row(RowIndex i) const { return m_rows[i]; }

    // The rows named strName, in store order, into vecOut.
    void rowsNamed(std::string_view strName, std::vector<RowIndex>& vecOut) const;

    // Indexes the dependency texts for rowsMarking; done once.
    void indexMarks();
    // The rows whose depend_on_task contains "[" + strName + "]" (exact and
    // case-sensitive), each once, in store order, into vecOut.
    void rowsMarking(std::string_view strName, std::vector<RowIndex>& vecOut) const;

private:
    struct Chain {
        uint32_t iHead = UINT32_MAX;
        uint32_t iTail = UINT32_MAX;
    };
    struct Link {
        RowIndex iRow;
        uint32_t iNext;
    };

    bool m_blLoaded = false;
    bool m_blMarksIndexed = false;

    // A copy of the column's text that stays where it is; its view.
    std::string_view keepText(sqlite3_stmt* pStmt, int iCol);

    // Every row's texts; the rows' views point into them.
    std::vector<std::unique_ptr<char[]>> m_vecTextBlocks;
    char* m_pBlock = nullptr;
    size_t m_cbBlockUsed = 0;
    std::vector<TaskRow> m_rows;
    // First row of each name, and the next row of the same name per row.
    ViewTable<RowIndex> m_byName;
    std::vector<RowIndex> m_vecNextSameName;
    // Keyed by every bracket-free text found between a "[" and the next "]":
    // the chain of rows holding it, in m_links.
    ViewTable<Chain> m_byMark;
    std::vector<Link> m_links;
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
