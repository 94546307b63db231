// The table definitions, and checking an opened store against them.
#include "frame/schema.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include "frame/log.h"
#include "frame/safe_dir.h"
#include "frame/descriptor.h"
#include "frame/sqlite_holders.h"

static constexpr const char* kLogUnit = "util";

namespace evs {
namespace {

enum class Affinity { Integer, Text, Other };

// SQLite's rules for a declared column type, as far as the store needs them.
Affinity affinityOf(std::string strDeclared)
{
    for (char& c : strDeclared) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    if (strDeclared.find("INT") != std::string::npos) {
        return Affinity::Integer;
    }
    if (strDeclared.find("CHAR") != std::string::npos || strDeclared.find("CLOB") != std::string::npos ||
        strDeclared.find("TEXT") != std::string::npos) {
        return Affinity::Text;
    }
    return Affinity::Other;
}

// The column type the store writes for a defined member type; false for a
// type it does not know.
bool wantedAffinity(const Json::Value& jType, Affinity& affinity)
{
    const std::string strType = jType.isString() ? jType.asString() : std::string();
    if (strType == "integer" || strType == "boolean") {
        affinity = Affinity::Integer;
        return true;
    }
    if (strType == "string" || strType == "object" || strType == "array") {
        affinity = Affinity::Text;
        return true;
    }
    return false;
}

// The columns of the table by name with their declared types; false when
// they cannot be read.
bool readColumns(sqlite3* pDb, const std::string& strTable, std::map<std::string, std::string>& mapColumns)
{
    sqlite3_stmt* pRaw = nullptr;
    if (sqlite3_prepare_v2(pDb, "SELECT name, type FROM pragma_table_info(?1);", -1, &pRaw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(pRaw);
        return false;
    }
    Statement stmt(pRaw);
    sqlite3_bind_text(pRaw, 1, strTable.c_str(), static_cast<int>(strTable.size()), SQLITE_TRANSIENT);
    mapColumns.clear();
    int iRc;
    while ((iRc = sqlite3_step(pRaw)) == SQLITE_ROW) {
        const unsigned char* szName = sqlite3_column_text(pRaw, 0);
        const unsigned char* szType = sqlite3_column_text(pRaw, 1);
        mapColumns[szName ? reinterpret_cast<const char*>(szName) : ""] =
            szType ? reinterpret_cast<const char*>(szType) : "";
    }
    return iRc == SQLITE_DONE;
}

}  // namespace

int checkDatabaseIntact(sqlite3* pDb)
{
    sqlite3_stmt* pRaw = nullptr;
    const int iPrepare = sqlite3_prepare_v2(pDb, "PRAGMA quick_check(1);", -1, &pRaw, nullptr);
    Statement stmt(pRaw);
    std::string strAnswer;
    if (iPrepare == SQLITE_OK && sqlite3_step(pRaw) == SQLITE_ROW) {
        const unsigned char* szAnswer = sqlite3_column_text(pRaw, 0);
        strAnswer = szAnswer ? reinterpret_cast<const char*>(szAnswer) : "";
    } else {
        strAnswer = sqlite3_errmsg(pDb);
    }
    evs::OnFailure trailer([&] { EVS_ERROR("quick_check=%s", strAnswer.c_str()); });
    EVS_CHECK(strAnswer != "ok", -1);
    trailer.dismiss();
    return 0;
}

namespace {

// This boot's id and the database file's identity (device, inode and,
// where the file system keeps it, birth time: an inode number is reused by
// the next file made), as one line; empty when either cannot be read (a
// check is then always due).
std::string checkMark(const std::string& strDbPath)
{
    std::ifstream boot("/proc/sys/kernel/random/boot_id");
    std::string strBoot;
    struct statx stx;
    if (!std::getline(boot, strBoot) || strBoot.empty() ||
        statx(AT_FDCWD, strDbPath.c_str(), 0, STATX_INO | STATX_BTIME, &stx) != 0) {
        return std::string();
    }
    const bool blBirth = (stx.stx_mask & STATX_BTIME) != 0;
    return strBoot + " " + std::to_string(stx.stx_dev_major) + ":" + std::to_string(stx.stx_dev_minor) + " " +
           std::to_string(stx.stx_ino) + " " + std::to_string(blBirth ? stx.stx_btime.tv_sec : 0) + "." +
           std::to_string(blBirth ? stx.stx_btime.tv_nsec : 0) + "\n";
}

std::string markPath(const std::string& strDbPath)
{
    return strDbPath + "-checked";
}

}  // namespace

bool integrityCheckDue(const std::string& strDbPath)
{
    const std::string strMark = checkMark(strDbPath);
    const FileDescriptor fd(open(markPath(strDbPath).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    char buf[256];
    const ssize_t n = fd.valid() ? read(fd.get(), buf, sizeof buf) : -1;
    return strMark.empty() || n <= 0 || std::string(buf, static_cast<size_t>(n)) != strMark;
}

void markIntegrityChecked(const std::string& strDbPath)
{
    const std::string strMark = checkMark(strDbPath);
    if (strMark.empty()) {
        return;
    }
    // Written whole under a name of this process, then put in place: a
    // reader sees the old mark or the new one.
    const std::string strTemp = markPath(strDbPath) + "." + std::to_string(getpid());
    // A file under this name is what an earlier process of this pid left
    // when it was killed here (no live process has the pid): it goes.
    unlink(strTemp.c_str());
    {
        const FileDescriptor fd(open(strTemp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) {
            return;
        }
        if (write(fd.get(), strMark.data(), strMark.size()) != static_cast<ssize_t>(strMark.size())) {
            unlink(strTemp.c_str());
            return;
        }
    }
    if (rename(strTemp.c_str(), markPath(strDbPath).c_str()) != 0) {
        unlink(strTemp.c_str());
    }
}

int adaptTableToDefinition(sqlite3* pDb, const std::string& strTable, const Json::Value& jTableDef)
{
    evs::OnFailure trailer([&] { EVS_ERROR("strTableName=%s", strTable.c_str()); });
    const Json::Value* pDef = jTableDef.isObject() ? jTableDef.find(strTable.data(), strTable.data() + strTable.size())
                                                    : nullptr;
    EVS_CHECK_AS(!pDef || !pDef->isObject(), "!jTableDef.isMember(strTableName)", -1);
    const Json::Value& jColumns = (*pDef)["columns"];
    const Json::Value& jKey = (*pDef)["key"];
    EVS_CHECK_AS(!jColumns.isObject() || jColumns.empty(), "!jTableDef[strTableName][\"columns\"].isObject()", -1);

    std::map<std::string, std::string> mapColumns;
    EVS_CHECK(!readColumns(pDb, strTable, mapColumns), -1);
    EVS_CHECK_AS(mapColumns.empty(), "the database has no such table", -1);

    std::vector<std::pair<std::string, Affinity>> vecMissing;
    for (const std::string& strName : jColumns.getMemberNames()) {
        Affinity wanted;
        EVS_CHECK_AS(!wantedAffinity(jColumns[strName], wanted), "unknown column type in the definition", -1);
        auto it = mapColumns.find(strName);
        if (it == mapColumns.end()) {
            // The key needs its uniqueness, which an added column cannot have.
            EVS_CHECK_AS(jKey.isString() && jKey.asString() == strName, "the database lacks the key column", -1);
            vecMissing.emplace_back(strName, wanted);
            continue;
        }
        if (affinityOf(it->second) != wanted) {
            EVS_ERROR("column %s is %s in the database, the definition says %s", strName.c_str(),
                      it->second.c_str(), jColumns[strName].asString().c_str());
        }
        EVS_CHECK_AS(affinityOf(it->second) != wanted, "a column's type differs from its definition", -1);
    }
    if (vecMissing.empty()) {
        trailer.dismiss();
        return 0;
    }

    // Another host may be adding the same columns: look again under the
    // write lock, and add what is still missing.
    WriteTransaction transaction(pDb);
    EVS_CHECK_AS(!transaction.ok(), "!transaction.ok()", -1);
    EVS_CHECK(!readColumns(pDb, strTable, mapColumns), -1);
    for (const auto& missing : vecMissing) {
        if (mapColumns.count(missing.first) != 0) {
            continue;
        }
        SqliteText szSql(sqlite3_mprintf("ALTER TABLE \"%w\" ADD COLUMN \"%w\" %s;", strTable.c_str(),
                                         missing.first.c_str(),
                                         missing.second == Affinity::Integer ? "INTEGER" : "TEXT"));
        EVS_CHECK_AS(!szSql, "NULL == sqlite3_mprintf(...)", -1);
        char* szErr = nullptr;
        const int iRc = sqlite3_exec(pDb, szSql.get(), nullptr, nullptr, &szErr);
        SqliteText err(szErr);
        if (iRc != SQLITE_OK) {
            EVS_ERROR("szErrMsg=%s", err ? err.get() : sqlite3_errstr(iRc));
        }
        EVS_CHECK_AS(iRc != SQLITE_OK, "SQLITE_OK != sqlite3_exec(pDb, strAlter)", -1);
        EVS_DIAG("added column %s to table %s", missing.first.c_str(), strTable.c_str());
    }
    EVS_CHECK_AS(!transaction.commit(), "!transaction.commit()", -1);
    trailer.dismiss();
    return 0;
}

}  // namespace evs
