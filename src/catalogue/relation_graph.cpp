#include "catalogue/relation_graph.h"

#include <algorithm>
#include <memory>

#include "frame/util.h"

namespace evs {
namespace catalogue {
namespace {

std::string columnText(sqlite3_stmt* pStmt, int iCol)
{
    const unsigned char* p = sqlite3_column_text(pStmt, iCol);
    if (p == nullptr) {
        return std::string();
    }
    return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(pStmt, iCol)));
}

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

}  // namespace

bool RelationGraph::read(sqlite3* pDb, const std::string& strTable)
{
    m_blLoaded = false;
    m_blMarksIndexed = false;
    m_rows.clear();
    m_byName.clear();
    m_byMark.clear();
    SqliteText szSql(sqlite3_mprintf(
        "SELECT rowid, task_name, event, depend_on_task FROM \"%w\" ORDER BY rowid;", strTable.c_str()));
    if (!szSql) {
        return false;
    }
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    evs::Statement stmt(pRaw);
    int iRc;
    while ((iRc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        TaskRow row;
        row.iRowid = sqlite3_column_int64(stmt.get(), 0);
        row.strName = columnText(stmt.get(), 1);
        row.blHasEvent = sqlite3_column_type(stmt.get(), 2) != SQLITE_NULL;
        row.strEvent = columnText(stmt.get(), 2);
        int iDependType = sqlite3_column_type(stmt.get(), 3);
        row.blHasDepend = iDependType != SQLITE_NULL;
        row.blPlainText = iDependType == SQLITE_TEXT;
        row.strDepend = columnText(stmt.get(), 3);
        m_rows.push_back(std::move(row));
    }
    if (iRc != SQLITE_DONE) {
        m_rows.clear();
        return false;
    }
    // The views below point into m_rows, which no longer changes.
    m_byName.reserve(m_rows.size());
    for (RowIndex i = 0; i < m_rows.size(); ++i) {
        m_byName[m_rows[i].strName].push_back(i);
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
                    std::vector<RowIndex>& vecRows = m_byMark[strText.substr(posOpen + 1, pos - posOpen - 1)];
                    if (vecRows.empty() || vecRows.back() != i) {
                        vecRows.push_back(i);
                    }
                }
                posOpen = std::string_view::npos;
            }
        }
    }
}

const std::vector<RowIndex>& RelationGraph::rowsNamed(std::string_view strName) const
{
    auto it = m_byName.find(strName);
    return it == m_byName.end() ? m_none : it->second;
}

const std::vector<RowIndex>& RelationGraph::rowsMarking(std::string_view strName,
                                                        std::vector<RowIndex>& vecScratch) const
{
    if (!hasBracket(strName)) {
        auto it = m_byMark.find(strName);
        return it == m_byMark.end() ? m_none : it->second;
    }
    std::string strMark = "[" + std::string(strName) + "]";
    vecScratch.clear();
    for (RowIndex i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].blHasDepend && m_rows[i].strDepend.find(strMark) != std::string::npos) {
            vecScratch.push_back(i);
        }
    }
    return vecScratch;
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
    // Within one snapshot every row is there; anything else is a store that
    // does not answer as expected, and nothing of it is taken.
    if (!jAnswer.isArray() || jAnswer.size() != vecSorted.size()) {
        return -1;
    }
    const Json::Value& jRecords = jAnswer;
    for (Json::ArrayIndex k = 0; k < jRecords.size(); ++k) {
        const Json::Value& jRecord = jRecords[k];
        if (!jRecord.isObject() || !jRecord["task_name"].isString() ||
            jRecord["task_name"].asString() != graph.row(vecSorted[k]).strName) {
            return -1;
        }
    }
    if (vecSorted == vecOrder) {
        jOut.swap(jAnswer);
        return iRet;
    }
    jOut = Json::Value(Json::arrayValue);
    for (RowIndex iRow : vecOrder) {
        auto k = static_cast<Json::ArrayIndex>(std::lower_bound(vecSorted.begin(), vecSorted.end(), iRow) -
                                               vecSorted.begin());
        jOut.append(std::move(jAnswer[k]));
    }
    return iRet;
}


}  // namespace catalogue
}  // namespace evs
