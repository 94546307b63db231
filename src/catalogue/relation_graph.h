// The dependency skeleton of the task table, read once per relation query so
// that a walk over a large catalogue costs one table scan instead of one scan
// per visited task. Only the three relation columns are read; the records of
// the answer are fetched afterwards in one query.
#ifndef EVS_CATALOGUE_RELATION_GRAPH_H
#define EVS_CATALOGUE_RELATION_GRAPH_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vorn/vornjsondb.h"

namespace evs {
namespace catalogue {

using RowIndex = uint32_t;

struct TaskRow {
    int64_t iRowid = 0;
    std::string strName;
    bool blHasEvent = false;
    std::string strEvent;
    // depend_on_task as SQL text (SQLite's own conversion for non-text
    // values). blPlainText is false for NULL or a non-text value: how such a
    // column reads as a record member is the store's business.
    bool blHasDepend = false;
    bool blPlainText = false;
    std::string strDepend;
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

    // The rows named strName, in store order.
    const std::vector<RowIndex>& rowsNamed(std::string_view strName) const;

    // Indexes the dependency texts for rowsMarking; done once.
    void indexMarks();
    // The rows whose depend_on_task contains "[" + strName + "]" (exact and
    // case-sensitive), each once, in store order. vecScratch holds the answer
    // when it is not taken from the index.
    const std::vector<RowIndex>& rowsMarking(std::string_view strName,
                                             std::vector<RowIndex>& vecScratch) const;

private:
    bool m_blLoaded = false;
    bool m_blMarksIndexed = false;

    std::vector<TaskRow> m_rows;
    std::unordered_map<std::string_view, std::vector<RowIndex>> m_byName;
    // Keyed by every bracket-free text found between a "[" and the next "]".
    std::unordered_map<std::string_view, std::vector<RowIndex>> m_byMark;
    std::vector<RowIndex> m_none;
};

// Fetches the records of the rows with one query on the store and puts them
// into jOut (an array) in the order of vecOrder. The store's answer < 0 is
// passed on. The rows are named by rowid, which only holds within the
// snapshot the graph was read in.
int fetchRecords(VornJsonDbApi* pApi, const RelationGraph& graph, const std::vector<RowIndex>& vecOrder,
                 Json::Value& jOut);


}  // namespace catalogue
}  // namespace evs

#endif
