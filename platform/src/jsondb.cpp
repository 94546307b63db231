// Record store over one SQLite table. The statements a store uses again and
// again are prepared once and kept until the store is deleted; between calls
// they are reset, so they hold no lock. The host closes the connection before
// it deletes the stores: sqlite3_close_v2 lets the connection go once the
// last kept statement is finalized.
#include "vorn/vornjsondb.h"

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// One use of a statement: a cached one is reset and unbound afterwards (so
// it holds no lock between calls), any other is finalized.
class StatementUse {
public:
    StatementUse(sqlite3_stmt* pStmt, bool blCached) : m_pStmt(pStmt), m_blCached(blCached) {}
    ~StatementUse()
    {
        if (m_blCached) {
            sqlite3_reset(m_pStmt);
            sqlite3_clear_bindings(m_pStmt);
        } else {
            sqlite3_finalize(m_pStmt);
        }
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* m_pStmt;
    bool m_blCached;
};

// Statements whose text carries a raw condition differ from call to call and
// are not kept.
bool hasRawCondition(const Json::Value& jFilter)
{
    return jFilter.isObject() && jFilter.isMember(VORN_SQL_WHERE_FILTER);
}

// The connection's mutex, held while a holder lives (none without one: a
// connection opened without mutexes).
struct MutexLeave {
    void operator()(sqlite3_mutex* p) const { sqlite3_mutex_leave(p); }
};
using MutexHold = std::unique_ptr<sqlite3_mutex, MutexLeave>;

MutexHold holdConnection(sqlite3* pDb)
{
    sqlite3_mutex* pMutex = sqlite3_db_mutex(pDb);
    sqlite3_mutex_enter(pMutex);
    return MutexHold(pMutex);
}

struct ErrmsgFree {
    void operator()(char* p) const { sqlite3_free(p); }
};

std::string quoteIdentifier(const std::string& strName)
{
    std::string strOut = "\"";
    for (char c : strName) {
        strOut += c;
        if (c == '"') {
            strOut += '"';
        }
    }
    return strOut + "\"";
}

// The writer and its stream are made once per thread: making them costs
// more than writing a record's small values.
std::string compactJson(const Json::Value& jValue)
{
    thread_local const std::unique_ptr<Json::StreamWriter> t_pWriter = [] {
        Json::StreamWriterBuilder builder;
        builder["indentation"] = "";
        builder["emitUTF8"] = true;
        return std::unique_ptr<Json::StreamWriter>(builder.newStreamWriter());
    }();
    thread_local std::ostringstream t_out;
    t_out.str(std::string());
    t_out.clear();
    t_pWriter->write(jValue, &t_out);
    return t_out.str();
}

// Values written may nest at most this many arrays and objects. Stored texts,
// written before the limit or by other means, are read up to the reader's own
// explicit limit, and deeper ones come back as the text they are.
constexpr int kMaxWriteDepth = 64;
constexpr int kMaxReadDepth = 1000;

// The JSON library's reader throws, rather than fails, beyond its depth
// limit; this one fails.
class NonThrowingReader : public Json::CharReader {
public:
    explicit NonThrowingReader(Json::CharReader* pInner) : m_pInner(pInner) {}
    bool parse(const char* szBegin, const char* szEnd, Json::Value* pRoot, Json::String* pErrors) override
    {
        try {
            return m_pInner->parse(szBegin, szEnd, pRoot, pErrors);
        } catch (const Json::Exception&) {
            return false;
        }
    }

private:
    std::unique_ptr<Json::CharReader> m_pInner;
};

std::unique_ptr<Json::CharReader> newReader()
{
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    builder["failIfExtra"] = true;
    builder["stackLimit"] = kMaxReadDepth;
    return std::make_unique<NonThrowingReader>(builder.newCharReader());
}

// Whether the value nests more than iMax arrays and objects; without recursion.
bool deeperThan(const Json::Value& jValue, int iMax)
{
    std::vector<std::pair<const Json::Value*, int>> vecTodo;
    if (jValue.isArray() || jValue.isObject()) {
        vecTodo.emplace_back(&jValue, 1);
    }
    while (!vecTodo.empty()) {
        const auto [pValue, iLevel] = vecTodo.back();
        vecTodo.pop_back();
        if (iLevel > iMax) {
            return true;
        }
        for (const Json::Value& jChild : *pValue) {
            if (jChild.isArray() || jChild.isObject()) {
                vecTodo.emplace_back(&jChild, iLevel + 1);
            }
        }
    }
    return false;
}

// A member about to be written: refused (with a line) when nested too deep.
bool writable(const std::string& strTable, const std::string& strName, const Json::Value& jValue)
{
    if (!deeperThan(jValue, kMaxWriteDepth)) {
        return true;
    }
    syslog(LOG_ERR, "vornjsondb: table %s: value of %s nests deeper than %d levels", strTable.c_str(),
           strName.c_str(), kMaxWriteDepth);
    return false;
}

// Column names as keys that live as long as the process. Records hand them
// to JSON values as static keys: each row then shares the name instead of
// copying it, which is most of the cost of reading many rows, and a record
// stays valid after its store is gone. The names of a table definition are
// few, so the set stays small.
const char* internedName(const std::string& strName)
{
    static std::mutex s_mutex;
    static std::set<std::string>* s_pNames = new std::set<std::string>();
    std::lock_guard<std::mutex> lock(s_mutex);
    return s_pNames->insert(strName).first->c_str();
}

// Texts as static strings that live as long as the process. Bounded: short
// texts without NUL only (a static string ends at its first NUL), and at
// most kMaxTexts of them for the process; null for any other.
class InternPool {
public:
    static constexpr size_t kMaxTexts = 1024;
    static constexpr size_t kMaxLength = 64;

    const char* intern(std::string_view strText)
    {
        if (strText.size() > kMaxLength || strText.find('\0') != std::string_view::npos) {
            return nullptr;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_setTexts.find(strText);
        if (it == m_setTexts.end()) {
            if (m_setTexts.size() >= kMaxTexts) {
                return nullptr;
            }
            it = m_setTexts.emplace(strText).first;
        }
        return it->c_str();
    }

private:
    std::mutex m_mutex;
    std::set<std::string, std::less<>> m_setTexts;
};

// Member names met in stored JSON texts, as static keys for the values an
// answer parses once and copies into many records (see ParsedTexts): a copy
// then shares the name instead of allocating it again.
const char* internedKey(const std::string& strName)
{
    static InternPool* s_pKeys = new InternPool();
    return s_pKeys->intern(strName);
}

// Text values that repeat from record to record (an event, a kind of
// operation), as static strings the records of an answer share (see
// ParsedTexts); a pool of their own, so that values do not crowd out names.
constexpr size_t kMaxInternedValue = InternPool::kMaxLength;
const char* internedValue(std::string_view strText)
{
    static InternPool* s_pValues = new InternPool();
    return s_pValues->intern(strText);
}

// The same value with its object members under interned names where they
// can be. Texts a cache keeps are short, so the depth stays small.
Json::Value withInternedKeys(const Json::Value& jValue)
{
    if (jValue.isObject()) {
        Json::Value jOut(Json::objectValue);
        for (auto it = jValue.begin(); it != jValue.end(); ++it) {
            const std::string strName = it.name();
            const char* szKey = internedKey(strName);
            if (szKey != nullptr) {
                jOut[Json::StaticString(szKey)] = withInternedKeys(*it);
            } else {
                jOut[strName] = withInternedKeys(*it);
            }
        }
        return jOut;
    }
    if (jValue.isArray()) {
        Json::Value jOut(Json::arrayValue);
        for (const Json::Value& jItem : jValue) {
            jOut.append(withInternedKeys(jItem));
        }
        return jOut;
    }
    return jValue;
}

void logSqlError(sqlite3* pDb, const std::string& strTable, const char* szWhat)
{
    syslog(LOG_ERR, "vornjsondb: table %s: %s failed: %s", strTable.c_str(), szWhat,
           sqlite3_errmsg(pDb));
}

}  // namespace

VornJsonDbApi::VornJsonDbApi(sqlite3* pDb, std::string& strTableName, Json::Value& jTableDef,
                             std::string& strSqlCreate)
    : m_pDb(pDb), m_strTable(strTableName)
{
    if (m_pDb == nullptr || !jTableDef.isObject() || !jTableDef.isMember(m_strTable)) {
        return;
    }
    const Json::Value& jDef = jTableDef[m_strTable];
    if (!jDef.isObject() || !jDef["key"].isString() || !jDef["columns"].isObject() ||
        jDef["columns"].empty()) {
        return;
    }
    const Json::Value& jColumns = jDef["columns"];
    static const std::map<std::string, ColType> kTypes = {
        {"string", ColType::String}, {"integer", ColType::Integer},
        {"boolean", ColType::Boolean}, {"object", ColType::Object},
        {"array", ColType::Array}};
    for (const std::string& strName : jColumns.getMemberNames()) {
        const Json::Value& jType = jColumns[strName];
        auto it = jType.isString() ? kTypes.find(jType.asString()) : kTypes.end();
        if (it == kTypes.end()) {
            return;
        }
        m_mapColumnIndex[strName] = m_vecColumns.size();
        m_vecColumns.push_back(Column{strName, it->second, internedName(strName)});
        if (!m_strSelectList.empty()) {
            m_strSelectList += ", ";
        }
        m_strSelectList += quoteIdentifier(strName);
    }
    // Members of a record follow the keys' order, which need not be the
    // columns' order.
    for (const Column& column : m_vecColumns) {
        m_jPrototype[Json::StaticString(column.szKey)] = Json::Value();
    }
    for (const std::string& strName : m_jPrototype.getMemberNames()) {
        m_vecKeyOrder.push_back(m_mapColumnIndex[strName]);
    }
    m_strKey = jDef["key"].asString();
    if (findColumn(m_strKey) == nullptr) {
        return;
    }
    m_blGenerated = jDef["generated"].isBool() && jDef["generated"].asBool();

    if (!strSqlCreate.empty()) {
        char* szErr = nullptr;
        int iRc = sqlite3_exec(m_pDb, strSqlCreate.c_str(), nullptr, nullptr, &szErr);
        std::unique_ptr<char, ErrmsgFree> pErr(szErr);
        if (iRc != SQLITE_OK) {
            syslog(LOG_ERR, "vornjsondb: table %s: create script failed: %s", m_strTable.c_str(),
                   pErr ? pErr.get() : sqlite3_errstr(iRc));
            return;
        }
    }
    m_blUsable = true;
}

VornJsonDbApi::~VornJsonDbApi()
{
    for (auto& statement : m_mapStatements) {
        sqlite3_finalize(statement.second);
    }
}

const VornJsonDbApi::Column* VornJsonDbApi::findColumn(const std::string& strName) const
{
    auto it = m_mapColumnIndex.find(strName);
    return it == m_mapColumnIndex.end() ? nullptr : &m_vecColumns[it->second];
}

bool VornJsonDbApi::bindValue(sqlite3_stmt* pStmt, int iIndex, ColType type,
                              const Json::Value& jValue)
{
    if (jValue.isNull()) {
        return sqlite3_bind_null(pStmt, iIndex) == SQLITE_OK;
    }
    switch (type) {
    case ColType::String: {
        if (!jValue.isString()) {
            return false;
        }
        const char* szBegin = nullptr;
        const char* szEnd = nullptr;
        if (!jValue.getString(&szBegin, &szEnd) || szBegin == nullptr) {
            // A null text pointer would bind NULL, not the empty string.
            return sqlite3_bind_text(pStmt, iIndex, "", 0, SQLITE_STATIC) == SQLITE_OK;
        }
        return sqlite3_bind_text(pStmt, iIndex, szBegin, static_cast<int>(szEnd - szBegin),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    case ColType::Integer:
        // isInt64 is false for booleans and for reals with a fraction.
        if (!jValue.isInt64()) {
            return false;
        }
        return sqlite3_bind_int64(pStmt, iIndex, jValue.asInt64()) == SQLITE_OK;
    case ColType::Boolean:
        if (!jValue.isBool()) {
            return false;
        }
        return sqlite3_bind_int(pStmt, iIndex, jValue.asBool() ? 1 : 0) == SQLITE_OK;
    case ColType::Object:
    case ColType::Array: {
        std::string strText = compactJson(jValue);
        return sqlite3_bind_text(pStmt, iIndex, strText.data(), static_cast<int>(strText.size()),
                                 SQLITE_TRANSIENT) == SQLITE_OK;
    }
    }
    return false;
}

int VornJsonDbApi::buildWhere(const Json::Value& jFilter, std::string& strWhere,
                              std::vector<std::pair<ColType, Json::Value>>& vecBinds) const
{
    strWhere.clear();
    if (!jFilter.isNull() && !jFilter.isObject()) {
        return -1;
    }
    for (const std::string& strName : jFilter.getMemberNames()) {
        const Json::Value& jValue = jFilter[strName];
        std::string strCond;
        if (strName == VORN_SQL_WHERE_FILTER) {
            if (!jValue.isString()) {
                return -1;
            }
            if (jValue.asString().empty()) {
                continue;
            }
            strCond = "(" + jValue.asString() + ")";
        } else {
            const Column* pCol = findColumn(strName);
            if (pCol == nullptr) {
                return -1;
            }
            if (jValue.isNull()) {
                strCond = quoteIdentifier(strName) + " IS NULL";
            } else {
                strCond = quoteIdentifier(strName) + " = ?";
                vecBinds.emplace_back(pCol->type, jValue);
            }
        }
        strWhere += strWhere.empty() ? " WHERE " : " AND ";
        strWhere += strCond;
    }
    return 0;
}

// What one answer's rows share: the JSON texts of object and array columns
// met so far, and the member layouts of its records. Most rows hold the same
// few texts (an idle status, an ordinary exit), and copying a value already
// parsed costs a fraction of parsing it again; most rows have NULL in the
// same columns, and copying a record layout that has exactly the members of
// the row costs less than copying the whole one and removing members.
struct VornJsonDbApi::ParsedTexts {
    static constexpr size_t kMaxEntries = 256;
    static constexpr size_t kMaxText = 512;
    static constexpr size_t kMaxLayouts = 64;

    using Entry = std::pair<const std::string, Json::Value>;

    // The row's columns into vecCells and strPresent, in key order.
    void readCells(sqlite3_stmt* pStmt, const std::vector<Column>& vecColumns, const std::vector<size_t>& vecKeyOrder);
    // What a layout's template knows of one column: its value in the row
    // before, so that a repeat is seen, and whether the template holds that
    // value as the member's.
    struct Shared {
        bool blLast = false;
        bool blShared = false;
        // The value repeats but cannot be shared (a text not interned, text
        // that is not JSON): not tried again until it changes.
        bool blRefused = false;
        int64_t llLast = 0;
        std::string strLast;
    };
    // The members of rows with NULL in the same columns, in key order. The
    // template holds the values that repeat from row to row where a copy
    // costs no more than making them (numbers, interned texts, parsed
    // documents); a record starts as a copy of it, and only the members that
    // differ are made. vecShared is per cell in key order.
    struct Layout {
        std::string strPresent;
        Json::Value jTemplate;
        std::vector<Shared> vecShared;
        // The template's member of each present cell (its nodes stay put).
        std::vector<Json::Value*> vecShares;
    };
    // vecShares point into the templates' nodes: the kept layouts must move,
    // not copy, when their vector grows.
    static_assert(std::is_nothrow_move_constructible<Layout>::value, "layouts move without copying their templates");

    // The kept layout with exactly the row's members, made and kept when
    // there is none yet; once the kept ones are many, one made for the row.
    Layout& layout(const std::vector<Column>& vecColumns, const std::vector<size_t>& vecKeyOrder);
    // Whether the template's member already holds the cell's value: most
    // members of most rows, asked first and inline.
    bool holdsShared(size_t iCell, bool blNumber, const Shared& shared) const
    {
        if (!shared.blShared) {
            return false;
        }
        const Cell& cell = vecCells[iCell];
        if (blNumber) {
            return shared.llLast == cell.llValue;
        }
        return cell.szText != nullptr && shared.strLast.size() == static_cast<size_t>(cell.cbText) &&
               memcmp(shared.strLast.data(), cell.szText, shared.strLast.size()) == 0;
    }
    // The member of a present cell of the row in a record copied from the
    // template; jShared is the template's member.
    void fillMember(size_t iCell, ColType type, Shared& shared, Json::Value& jShared, Json::Value& jMember);
    // The cell's value into jShared when it can be shared; false else.
    bool share(size_t iCell, ColType type, Json::Value& jShared);
    // The value of a present cell of the row, by its column's type.
    void readMember(size_t iCell, ColType type, Json::Value& jMember);
    // An object or array column's text as its value; text that is not JSON
    // as the text.
    void readDocument(size_t iCell, const char* szText, int cbText, Json::Value& jMember);

    // False when the text is not JSON. iSlot names the column; the text it
    // held in the row before is compared first.
    bool parse(size_t iSlot, const char* szText, int cbText, Json::Value& jOut)
    {
        const std::string_view strText(szText, static_cast<size_t>(cbText));
        const bool blCache = strText.size() <= kMaxText;
        if (iSlot >= vecLast.size()) {
            vecLast.resize(iSlot + 1, nullptr);
        }
        if (blCache) {
            if (vecLast[iSlot] != nullptr && vecLast[iSlot]->first == strText) {
                jOut = vecLast[iSlot]->second;
                return true;
            }
            auto it = mapValues.find(strText);
            if (it != mapValues.end()) {
                vecLast[iSlot] = &*it;
                jOut = it->second;
                return true;
            }
        }
        // Made at the first text that needs it: most answers parse nothing
        // (empty objects and arrays are read without a parser), and making
        // one costs more than reading a small record.
        if (!pReader) {
            pReader = newReader();
        }
        if (!pReader->parse(szText, szText + cbText, &jOut, nullptr)) {
            return false;
        }
        if (blCache && mapValues.size() < kMaxEntries) {
            jOut = withInternedKeys(jOut);
            vecLast[iSlot] = &*mapValues.emplace(std::string(strText), jOut).first;
        }
        return true;
    }

    // One column of the current row, read before the record is made.
    struct Cell {
        // The column in the select list, and its type.
        int iColumn = 0;
        ColType type = ColType::String;
        bool blPresent = false;
        const char* szText = nullptr;
        int cbText = 0;
        int64_t llValue = 0;
    };

    std::unique_ptr<Json::CharReader> pReader;
    std::map<std::string, Json::Value, std::less<>> mapValues;
    std::vector<const Entry*> vecLast;

    std::vector<Cell> vecCells;
    // Per column in key order '1' when the row has a value there.
    std::string strPresent;
    std::vector<Layout> vecLayouts;
    size_t iLastLayout = 0;
    Layout overflow;
};

namespace {

// The empty text, common in records, as a static string: no allocation, and
// it reads, compares and writes as "".
Json::Value textValue(const char* szText, int cbText)
{
    return cbText == 0 ? Json::Value(Json::StaticString("")) : Json::Value(szText, szText + cbText);
}

}  // namespace

void VornJsonDbApi::ParsedTexts::readCells(sqlite3_stmt* pStmt, const std::vector<Column>& vecColumns,
                                           const std::vector<size_t>& vecKeyOrder)
{
    // One column call a cell: the value's own readers take no lock (the
    // caller holds the connection's mutex, which they need).
    const size_t nColumns = vecColumns.size();
    if (vecCells.size() != nColumns) {
        vecCells.resize(nColumns);
        for (size_t i = 0; i < nColumns; ++i) {
            vecCells[i].iColumn = static_cast<int>(vecKeyOrder[i]);
            vecCells[i].type = vecColumns[vecKeyOrder[i]].type;
        }
    }
    strPresent.assign(nColumns, '0');
    for (size_t i = 0; i < nColumns; ++i) {
        Cell& cell = vecCells[i];
        sqlite3_value* pValue = sqlite3_column_value(pStmt, cell.iColumn);
        cell.blPresent = sqlite3_value_type(pValue) != SQLITE_NULL;
        if (!cell.blPresent) {
            continue;
        }
        strPresent[i] = '1';
        if (cell.type == ColType::Integer || cell.type == ColType::Boolean) {
            cell.llValue = sqlite3_value_int64(pValue);
        } else {
            cell.szText = reinterpret_cast<const char*>(sqlite3_value_text(pValue));
            cell.cbText = cell.szText != nullptr ? sqlite3_value_bytes(pValue) : 0;
        }
    }
}

VornJsonDbApi::ParsedTexts::Layout& VornJsonDbApi::ParsedTexts::layout(const std::vector<Column>& vecColumns,
                                                                      const std::vector<size_t>& vecKeyOrder)
{
    // The layout of the rows before is the likely one.
    if (iLastLayout < vecLayouts.size() && vecLayouts[iLastLayout].strPresent == strPresent) {
        return vecLayouts[iLastLayout];
    }
    for (size_t k = 0; k < vecLayouts.size(); ++k) {
        if (vecLayouts[k].strPresent == strPresent) {
            iLastLayout = k;
            return vecLayouts[k];
        }
    }
    const bool blKept = vecLayouts.size() < kMaxLayouts;
    Layout& made = blKept ? vecLayouts.emplace_back() : overflow;
    made.strPresent = strPresent;
    made.vecShared.assign(vecCells.size(), Shared());
    made.vecShares.assign(vecCells.size(), nullptr);
    // The members keep the keys' order: a subset of the prototype's.
    made.jTemplate = Json::Value(Json::objectValue);
    for (size_t i = 0; i < vecCells.size(); ++i) {
        if (vecCells[i].blPresent) {
            made.vecShares[i] = &made.jTemplate[Json::StaticString(vecColumns[vecKeyOrder[i]].szKey)];
        }
    }
    if (blKept) {
        iLastLayout = vecLayouts.size() - 1;
    }
    return made;
}

void VornJsonDbApi::ParsedTexts::fillMember(size_t iCell, ColType type, Shared& shared, Json::Value& jShared,
                                            Json::Value& jMember)
{
    const Cell& cell = vecCells[iCell];
    const bool blNumber = type == ColType::Integer || type == ColType::Boolean;
    const std::string_view strText(cell.szText != nullptr ? cell.szText : "", static_cast<size_t>(cell.cbText));
    const bool blRepeat = shared.blLast && (blNumber ? shared.llLast == cell.llValue
                                                     : cell.szText != nullptr && shared.strLast == strText);
    if (blRepeat && shared.blShared) {
        // The copy of the template holds it.
        return;
    }
    if (blRepeat && !shared.blRefused) {
        if (share(iCell, type, jShared)) {
            shared.blShared = true;
            jMember = jShared;
            return;
        }
        shared.blRefused = true;
    }
    if (!blRepeat) {
        if (shared.blShared) {
            jShared = Json::Value();
            shared.blShared = false;
        }
        // Texts too long to share are not compared again.
        const size_t cbMax = type == ColType::String ? kMaxInternedValue : kMaxText;
        shared.blLast = blNumber || (cell.szText != nullptr && strText.size() <= cbMax);
        shared.blRefused = false;
        if (blNumber) {
            shared.llLast = cell.llValue;
        } else if (shared.blLast) {
            shared.strLast.assign(strText);
        }
    }
    readMember(iCell, type, jMember);
}

bool VornJsonDbApi::ParsedTexts::share(size_t iCell, ColType type, Json::Value& jShared)
{
    const Cell& cell = vecCells[iCell];
    switch (type) {
    case ColType::Integer:
    case ColType::Boolean:
        readMember(iCell, type, jShared);
        return true;
    case ColType::String: {
        const char* szShared = internedValue(std::string_view(cell.szText, static_cast<size_t>(cell.cbText)));
        if (szShared == nullptr) {
            return false;
        }
        jShared = Json::StaticString(szShared);
        return true;
    }
    case ColType::Object:
    case ColType::Array:
        // Text that is not JSON is kept as a text of its own.
        readDocument(iCell, cell.szText, cell.cbText, jShared);
        if (jShared.isString()) {
            jShared = Json::Value();
            return false;
        }
        return true;
    }
    return false;
}

inline void VornJsonDbApi::ParsedTexts::readMember(size_t iCell, ColType type, Json::Value& jMember)
{
    const Cell& cell = vecCells[iCell];
    switch (type) {
    case ColType::Integer:
        jMember = Json::Int64(cell.llValue);
        return;
    case ColType::Boolean:
        jMember = cell.llValue != 0;
        return;
    case ColType::String:
        jMember = cell.szText == nullptr ? Json::Value("") : textValue(cell.szText, cell.cbText);
        return;
    case ColType::Object:
    case ColType::Array:
        readDocument(iCell, cell.szText, cell.cbText, jMember);
        return;
    }
}

void VornJsonDbApi::ParsedTexts::readDocument(size_t iCell, const char* szText, int cbText, Json::Value& jMember)
{
    if (szText == nullptr) {
        jMember = "";
    } else if (cbText == 2 && szText[0] == '{' && szText[1] == '}') {
        // Empty objects are the most common stored value: skip the parser.
        jMember = Json::Value(Json::objectValue);
    } else if (cbText == 2 && szText[0] == '[' && szText[1] == ']') {
        jMember = Json::Value(Json::arrayValue);
    } else if (!parse(iCell, szText, cbText, jMember)) {
        // Text that is not JSON (written by other means) is kept as it is.
        jMember = Json::Value(szText, szText + cbText);
    }
}

Json::Value VornJsonDbApi::rowToJson(sqlite3_stmt* pStmt, ParsedTexts& parsed) const
{
    // The columns are read first, in key order, so that the record can start
    // as a copy of a layout with exactly the row's members, filled through an
    // iterator instead of looked up and inserted one by one; SQL NULL leaves
    // a member out. A text column whose text reads as null is NULL or out of
    // memory, then read as "".
    parsed.readCells(pStmt, m_vecColumns, m_vecKeyOrder);
    ParsedTexts::Layout& layout = parsed.layout(m_vecColumns, m_vecKeyOrder);
    Json::Value jRow(layout.jTemplate);
    Json::Value::iterator itMember = jRow.begin();
    for (size_t i = 0; i < parsed.vecCells.size(); ++i) {
        if (parsed.vecCells[i].blPresent) {
            const ColType type = parsed.vecCells[i].type;
            const bool blNumber = type == ColType::Integer || type == ColType::Boolean;
            if (!parsed.holdsShared(i, blNumber, layout.vecShared[i])) {
                parsed.fillMember(i, type, layout.vecShared[i], *layout.vecShares[i], *itMember);
            }
            ++itMember;
        }
    }
    return jRow;
}

bool VornJsonDbApi::bindAll(sqlite3_stmt* pStmt, const std::vector<std::pair<ColType, Json::Value>>& vecBinds)
{
    for (size_t i = 0; i < vecBinds.size(); ++i) {
        if (!bindValue(pStmt, static_cast<int>(i + 1), vecBinds[i].first, vecBinds[i].second)) {
            return false;
        }
    }
    return true;
}

sqlite3_stmt* VornJsonDbApi::prepare(const std::string& strSql, bool blCache, bool& blCached)
{
    blCached = false;
    if (blCache) {
        auto it = m_mapStatements.find(strSql);
        if (it != m_mapStatements.end()) {
            blCached = true;
            return it->second;
        }
    }
    sqlite3_stmt* pStmt = nullptr;
    if (sqlite3_prepare_v2(m_pDb, strSql.c_str(), -1, &pStmt, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pStmt);
        return nullptr;
    }
    if (blCache && m_mapStatements.size() < kMaxCachedStatements) {
        m_mapStatements.emplace(strSql, pStmt);
        blCached = true;
    }
    return pStmt;
}

int VornJsonDbApi::run(const std::string& strSql, const std::vector<std::pair<ColType, Json::Value>>& vecBinds,
                       bool blCache, const std::function<int(sqlite3_stmt*)>& fnStep)
{
    bool blCached = false;
    sqlite3_stmt* pStmt = prepare(strSql, blCache, blCached);
    if (pStmt == nullptr) {
        logSqlError(m_pDb, m_strTable, "prepare");
        return -1;
    }
    StatementUse use(pStmt, blCached);
    if (!bindAll(pStmt, vecBinds)) {
        return -1;
    }
    return fnStep(pStmt);
}

int VornJsonDbApi::readRows(const std::string& strSql,
                            const std::vector<std::pair<ColType, Json::Value>>& vecBinds,
                            Json::Value& jOut, int iLimit, bool blCache)
{
    return run(strSql, vecBinds, blCache, [&](sqlite3_stmt* pStmt) {
        // Held over the whole read: each step and column call then re-enters
        // it, and the cells' values may be read (see readCells).
        const MutexHold hold = holdConnection(m_pDb);
        ParsedTexts parsed;
        Json::Value jRows(Json::arrayValue);
        int nRows = 0;
        while (iLimit <= 0 || nRows < iLimit) {
            int iRc = sqlite3_step(pStmt);
            if (iRc == SQLITE_DONE) {
                break;
            }
            if (iRc != SQLITE_ROW) {
                logSqlError(m_pDb, m_strTable, "select");
                return -1;
            }
            jRows.append(rowToJson(pStmt, parsed));
            ++nRows;
        }
        jOut.swap(jRows);
        return nRows;
    });
}

int VornJsonDbApi::execute(const std::string& strSql,
                           const std::vector<std::pair<ColType, Json::Value>>& vecBinds, bool blCache)
{
    return run(strSql, vecBinds, blCache, [&](sqlite3_stmt* pStmt) {
        if (sqlite3_step(pStmt) != SQLITE_DONE) {
            logSqlError(m_pDb, m_strTable, "write");
            return -1;
        }
        return sqlite3_changes(m_pDb);
    });
}

int VornJsonDbApi::select(Json::Value& jFilter, Json::Value& jOut, int iLimit)
{
    if (!m_blUsable) {
        return -1;
    }
    std::string strWhere;
    std::vector<std::pair<ColType, Json::Value>> vecBinds;
    if (buildWhere(jFilter, strWhere, vecBinds) < 0) {
        return -1;
    }
    std::string strSql = "SELECT " + m_strSelectList + " FROM " + quoteIdentifier(m_strTable) + strWhere +
                         " ORDER BY rowid" + (iLimit > 0 ? " LIMIT " + std::to_string(iLimit) : "");
    return readRows(strSql, vecBinds, jOut, iLimit, !hasRawCondition(jFilter));
}

int VornJsonDbApi::recGetOne(Json::Value& jFilter, Json::Value& jOut)
{
    Json::Value jRows;
    const int nRows = select(jFilter, jRows, 1);
    if (nRows < 0) {
        return -1;
    }
    if (nRows == 0) {
        jOut = Json::Value(Json::nullValue);
        return 0;
    }
    jOut.swap(jRows[0]);
    return 1;
}

int VornJsonDbApi::recList(Json::Value& jFilter, Json::Value& jOut)
{
    return select(jFilter, jOut, 0);
}

// A key the caller provides must identify the record: present and not empty.
static bool keyUsable(const Json::Value& jKey)
{
    return !jKey.isNull() && !(jKey.isString() && jKey.asString().empty());
}

int VornJsonDbApi::recInsert(Json::Value& jIn, long long& llRowid)
{
    if (!m_blUsable || !jIn.isObject()) {
        return -1;
    }
    // get(), not operator[]: a lookup must not add a null key to the caller's record.
    if (!m_blGenerated && !keyUsable(jIn.get(m_strKey, Json::Value()))) {
        return -1;
    }
    std::string strNames;
    std::string strMarks;
    std::vector<std::pair<ColType, Json::Value>> vecBinds;
    for (const std::string& strName : jIn.getMemberNames()) {
        const Column* pCol = findColumn(strName);
        if (pCol == nullptr || (m_blGenerated && strName == m_strKey)) {
            continue;
        }
        if (!writable(m_strTable, strName, jIn[strName])) {
            return -1;
        }
        strNames += (strNames.empty() ? "" : ", ") + quoteIdentifier(strName);
        strMarks += strMarks.empty() ? "?" : ", ?";
        vecBinds.emplace_back(pCol->type, jIn[strName]);
    }
    std::string strSql = "INSERT INTO " + quoteIdentifier(m_strTable);
    strSql += vecBinds.empty() ? " DEFAULT VALUES" : " (" + strNames + ") VALUES (" + strMarks + ")";
    if (execute(strSql, vecBinds, true) < 0) {
        return -1;
    }
    llRowid = static_cast<long long>(sqlite3_last_insert_rowid(m_pDb));
    return 0;
}

int VornJsonDbApi::recCreate(Json::Value& jIn, Json::Value& jOut)
{
    long long llRowid = 0;
    if (recInsert(jIn, llRowid) < 0) {
        return -1;
    }
    // Read back what was stored, so the caller sees the generated key and the
    // values in their stored form.
    std::vector<std::pair<ColType, Json::Value>> vecRowid = {{ColType::Integer, Json::Int64(llRowid)}};
    Json::Value jRows;
    if (readRows("SELECT " + m_strSelectList + " FROM " + quoteIdentifier(m_strTable) + " WHERE rowid = ?",
                 vecRowid, jRows, 1, true) != 1) {
        return -1;
    }
    jOut.swap(jRows[0]);
    return 0;
}

int VornJsonDbApi::recUpdateByFilter(Json::Value& jFilter, Json::Value& jUpdate)
{
    if (!m_blUsable || !jUpdate.isObject()) {
        return -1;
    }
    std::string strWhere;
    std::vector<std::pair<ColType, Json::Value>> vecWhereBinds;
    if (buildWhere(jFilter, strWhere, vecWhereBinds) < 0) {
        return -1;
    }
    std::string strSet;
    std::vector<std::pair<ColType, Json::Value>> vecBinds;
    for (const std::string& strName : jUpdate.getMemberNames()) {
        const Column* pCol = findColumn(strName);
        if (pCol == nullptr || (m_blGenerated && strName == m_strKey)) {
            continue;
        }
        if (strName == m_strKey && !keyUsable(jUpdate[strName])) {
            return -1;
        }
        if (!writable(m_strTable, strName, jUpdate[strName])) {
            return -1;
        }
        strSet += (strSet.empty() ? "" : ", ") + quoteIdentifier(strName) + " = ?";
        vecBinds.emplace_back(pCol->type, jUpdate[strName]);
    }
    if (vecBinds.empty()) {
        return 0;
    }
    vecBinds.insert(vecBinds.end(), vecWhereBinds.begin(), vecWhereBinds.end());
    return execute("UPDATE " + quoteIdentifier(m_strTable) + " SET " + strSet + strWhere, vecBinds,
                   !hasRawCondition(jFilter));
}

int VornJsonDbApi::recDelete(Json::Value& jFilter, bool blAll)
{
    if (!m_blUsable) {
        return -1;
    }
    std::string strWhere;
    std::vector<std::pair<ColType, Json::Value>> vecBinds;
    if (buildWhere(jFilter, strWhere, vecBinds) < 0) {
        return -1;
    }
    // A filter with no condition would remove the whole table.
    if (strWhere.empty() && !blAll) {
        return -1;
    }
    return execute("DELETE FROM " + quoteIdentifier(m_strTable) + strWhere, vecBinds, !hasRawCondition(jFilter));
}

namespace VORN_JSON_DB {

int convert2ReadableTime(long lTime, std::string& strOut, int iFormat)
{
    if (iFormat != VORN_TIME_FORMAT_FOR_MAIL && iFormat != VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS) {
        return -1;
    }
    const time_t tTime = static_cast<time_t>(lTime);
    struct tm tmLocal {};
    if (localtime_r(&tTime, &tmLocal) == nullptr) {
        return -1;
    }
    char szBuf[64];
    int cb;
    if (iFormat == VORN_TIME_FORMAT_YYYY_MM_DD__HH_MM_SS) {
        cb = snprintf(szBuf, sizeof(szBuf), "%04d-%02d-%02d %02d:%02d:%02d",
                      tmLocal.tm_year + 1900, tmLocal.tm_mon + 1, tmLocal.tm_mday,
                      tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec);
    } else {
        // Mail dates use the English names whatever locale the host runs in.
        static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        if (tmLocal.tm_wday < 0 || tmLocal.tm_wday > 6 || tmLocal.tm_mon < 0 ||
            tmLocal.tm_mon > 11) {
            return -1;
        }
        long lOffset = tmLocal.tm_gmtoff / 60;
        const char cSign = lOffset < 0 ? '-' : '+';
        if (lOffset < 0) {
            lOffset = -lOffset;
        }
        cb = snprintf(szBuf, sizeof(szBuf), "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                      kDays[tmLocal.tm_wday], tmLocal.tm_mday, kMonths[tmLocal.tm_mon],
                      tmLocal.tm_year + 1900, tmLocal.tm_hour, tmLocal.tm_min, tmLocal.tm_sec,
                      cSign, lOffset / 60, lOffset % 60);
    }
    if (cb < 0 || static_cast<size_t>(cb) >= sizeof(szBuf)) {
        return -1;
    }
    strOut.assign(szBuf, static_cast<size_t>(cb));
    return 0;
}

int jsonCopyMember(Json::Value& jDst, Json::Value& jSrc, bool blReplace)
{
    if (!jSrc.isObject() || !(jDst.isObject() || jDst.isNull())) {
        return -1;
    }
    if (jDst.isNull()) {
        jDst = Json::Value(Json::objectValue);
    }
    for (const std::string& strName : jSrc.getMemberNames()) {
        // Without blReplace, members the destination already has are kept.
        if (blReplace || !jDst.isMember(strName)) {
            jDst[strName] = jSrc[strName];
        }
    }
    return 0;
}

}  // namespace VORN_JSON_DB
