// Helpers shared by every part of the library: JSON documents as files and
// texts, safe file creation, SQLite texts and transactions, and owners for
// the platform's records, maps and lists.
#ifndef EVS_FRAME_UTIL_H
#define EVS_FRAME_UTIL_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "evornscheduler.h"
#include "vorn/vlibc.h"
#include "vorn/vornsys.h"

namespace evs {

// Documents the library takes in (settings sections, records) may nest at
// most this many arrays and objects: nothing the scheduler stores needs more
// than a handful, and readers that recurse stay far from their stack's end.
constexpr int kMaxJsonDepth = 64;
// Texts and files read as JSON may nest deeper (what an older version
// stored), up to this many levels; deeper text does not parse.
constexpr int kMaxJsonReadDepth = 1000;
// JSON files (settings, table definitions, event list) larger than this are
// refused unread.
constexpr size_t kMaxJsonFileBytes = 16u << 20;

// The number of arrays and objects nested at the value's deepest point (a
// scalar 0, {} 1, {"a":[1]} 2); walks without recursion, and stops counting
// once beyond iStop.
int jsonDepth(const Json::Value& jValue, int iStop = kMaxJsonDepth);

// Parses the file's JSON text into jOut; false (jOut untouched) when the file
// cannot be read, is larger than kMaxJsonFileBytes or does not parse. With
// blFollowLinks false a symbolic link at the path is refused.
bool jsonFromFile(Json::Value& jOut, const std::string& strPath, bool blFollowLinks = true);
// Parses JSON text into jOut; false (jOut untouched) when it is not one JSON
// value (text after the value fails too) or nests deeper than
// kMaxJsonReadDepth. Never throws.
bool jsonFromText(Json::Value& jOut, const std::string& strText);
// Replaces the file with the value's JSON text (indented when blStyled): a new
// file is written beside it and renamed over it, so readers never see half a
// file and a link at the path is replaced, never followed. Mode 0644.
bool jsonToFile(const Json::Value& jValue, const std::string& strPath, bool blStyled);
// Compact JSON text; equal values give equal texts.
std::string jsonToString(const Json::Value& jValue);
// The indented text jsonToFile writes, line end included.
std::string jsonStyledText(const Json::Value& jValue);

// A file's new content written beside it under a free name with the path as
// prefix (PATH.XXXXXX, whatever stands at other such names), put in place
// by install(); removed unless installed.
class StagedFile {
public:
    StagedFile() = default;
    ~StagedFile();
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    bool write(const std::string& strPath, const std::string& strData);  // written and flushed
    bool setMode(mode_t iMode);
    bool install();  // renamed over the path: a link there is replaced, a directory refused

private:
    std::string m_strPath;
    std::string m_strTmp;
    int m_fd = -1;
};

// The file at a path as it stood when kept (a second name of it beside it, in
// a directory only root can write): restore() puts it back, or removes what
// was put at the path when nothing stood there. The second name is removed
// at the end of the scope.
class KeptFile {
public:
    KeptFile() = default;
    ~KeptFile();
    KeptFile(const KeptFile&) = delete;
    KeptFile& operator=(const KeptFile&) = delete;

    bool keep(const std::string& strPath);
    bool restore();

private:
    std::string m_strPath;
    std::string m_strKept;  // empty when nothing stood at the path
};

// Reads a file that lies where others can write (a run directory, a volume's
// temporary area): a link (symbolic, or a second hard link) or anything but
// a regular file is refused, so a task owner cannot make root read a file
// for him. At most cbMax bytes are read; *pStat, when given, receives the
// file's status (its whole size, its owner). Answers like loadFile: 0 read,
// 1 no such file (strOut untouched), -1 refused or unreadable.
int readOwnedFile(const std::string& strPath, std::string& strOut, size_t cbMax = SIZE_MAX,
                  struct stat* pStat = nullptr);

// A new file at the path, for writing: whatever stands there (a leftover file
// or a link) is removed first and the file is created exclusively, so it is
// never written through a link. The descriptor (close-on-exec), or -1.
int createExclusive(const std::string& strPath, mode_t iMode);
// Writes all of strData to fd; false on an error.
bool writeAll(int fd, const std::string& strData);

// Text from sqlite3_mprintf or an SQLite error message.
struct SqliteFree {
    void operator()(char* p) const { sqlite3_free(p); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

// A prepared statement, finalized on every way out.
struct StatementFinalize {
    void operator()(sqlite3_stmt* p) const { sqlite3_finalize(p); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalize>;

// Holds a read transaction for the lifetime of the object, so that several
// reads see one snapshot of the database; does nothing when the connection
// is already inside a transaction (the caller's transaction covers it).
class ReadSnapshot {
public:
    explicit ReadSnapshot(sqlite3* pDb);
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    sqlite3* m_pDb;
    bool m_blOwn = false;
};

// A write transaction that holds the write lock from its start (waiting for a
// busy database as the connection's busy timeout allows). When the caller
// already holds a transaction on the connection nothing is begun, and
// nothing is committed or rolled back here. Rolled back unless committed.
class WriteTransaction {
public:
    explicit WriteTransaction(sqlite3* pDb);
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    bool ok() const { return m_blOk; }  // begun, or not needed
    bool commit();

private:
    sqlite3* m_pDb;
    bool m_blOwn = false;
    bool m_blOk = false;
};

// Owner of a platform record, map or list: released on every way out.
template <class T, void (*Free)(T*)>
class PlatformHandle {
public:
    explicit PlatformHandle(T* p = nullptr) : m_p(p) {}
    ~PlatformHandle() { Free(m_p); }
    PlatformHandle(const PlatformHandle&) = delete;
    PlatformHandle& operator=(const PlatformHandle&) = delete;
    T* get() const { return m_p; }
    T** address() { return &m_p; }

private:
    T* m_p;
};
using UserHandle = PlatformHandle<VORN_USER, VORNUserFree>;
using HashHandle = PlatformHandle<VLIBC_SZHASH, VLIBCSzHashFree>;
using ListHandle = PlatformHandle<VLIBC_SZLIST, VLIBCSzListFree>;

}  // namespace evs

#endif
