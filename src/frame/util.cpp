/*
 * Reads and writes whole files and turns JSON into text and back. Reads collect into a local
 * buffer that is swapped into the caller's string only on success, so a failed read leaves it as
 * it was. loadFile and jsonFromFile share one reader, while readOwnedFile has its own loop with
 * stricter checks on what it opened. Replacements are written under a temporary name beside the
 * target and renamed over it. A StagedFile goes through write(), then setMode() if wanted, then
 * install(); a KeptFile needs keep() before the path is changed, so that restore() can undo the
 * change.
 */
#include "frame/util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <utility>
#include <vector>

#include "frame/log.h"
#include "frame/ops.h"

static constexpr const char* kLogUnit = "util";

namespace {

// Reads the whole file; false when it cannot be opened or read (errno set)
// or holds more than cbMax bytes (EFBIG).
bool readWholeFile(const std::string& strPath, std::string& strOut, bool blFollowLinks, size_t cbMax = SIZE_MAX)
{
    int iFlags = O_RDONLY | O_CLOEXEC | (blFollowLinks ? 0 : O_NOFOLLOW);
    int fd = open(strPath.c_str(), iFlags);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    bool blStat = fstat(fd, &st) == 0;
    // A directory can be opened read-only, so it is turned away here, with the errno a read of it
    // would give.
    if (!blStat || S_ISDIR(st.st_mode)) {
        int iErrno = blStat ? EISDIR : errno;
        close(fd);
        errno = iErrno;
        return false;
    }
    std::string strData;
    // The size known up front refuses a large file before any of it is read. The loop below checks
    // again, because a file can grow meanwhile or report size 0 and still have content.
    if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > cbMax) {
        close(fd);
        errno = EFBIG;
        return false;
    }
    if (st.st_size > 0) {
        strData.reserve(static_cast<size_t>(st.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            int iErrno = errno;
            close(fd);
            errno = iErrno;
            return false;
        }
        if (n == 0) {
            break;
        }
        // The buffer never holds more than cbMax, so the subtraction cannot wrap. With cbMax 10
        // and 8 bytes held, a chunk of 3 exceeds the 2 left and fails with EFBIG.
        if (static_cast<size_t>(n) > cbMax - strData.size()) {
            close(fd);
            errno = EFBIG;
            return false;
        }
        strData.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    strOut.swap(strData);
    return true;
}


std::string jsonText(const Json::Value& jValue, bool blStyled)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = blStyled ? "  " : "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, jValue);
}

}  // namespace

int evs::op::loadFile(std::string strFilePath, std::string& strOut)
{
    std::string strData;
    bool blRead = readWholeFile(strFilePath, strData, true);
    // Existence is asked only after a failed read, to tell a missing file (1) from an unreadable
    // one (-1). access follows links, so a link to nothing counts as missing.
    if (!blRead && access(strFilePath.c_str(), F_OK) != 0) {
        return 1;
    }
    evs::OnFailure trailer([&] { EVS_ERROR("strFilePath=%s", strFilePath.c_str()); });
    EVS_CHECK_AS(!blRead, "!in", -1);
    trailer.dismiss();
    strOut.swap(strData);
    return 0;
}

std::string evs::op::myto_string(const int& i)
{
    std::ostringstream oss;
    oss << i;
    return oss.str();
}

namespace evs {

int jsonDepth(const Json::Value& jValue, int iStop)
{
    // Each entry: a container and how deep it lies.
    std::vector<std::pair<const Json::Value*, int>> vecTodo;
    int iDepth = 0;
    if (jValue.isArray() || jValue.isObject()) {
        vecTodo.emplace_back(&jValue, 1);
    }
    while (!vecTodo.empty()) {
        // Copied, not referenced: the pop and the later emplace_back would leave a reference
        // dangling.
        const auto [pValue, iLevel] = vecTodo.back();
        vecTodo.pop_back();
        iDepth = std::max(iDepth, iLevel);
        // Levels grow by one from parent to child, so a value nested too deeply gives exactly
        // iStop + 1: with a limit of 64 the answer is 65, however deep it really goes.
        if (iDepth > iStop) {
            return iDepth;
        }
        for (const Json::Value& jChild : *pValue) {
            if (jChild.isArray() || jChild.isObject()) {
                vecTodo.emplace_back(&jChild, iLevel + 1);
            }
        }
    }
    return iDepth;
}

bool jsonFromFile(Json::Value& jOut, const std::string& strPath, bool blFollowLinks)
{
    std::string strText;
    return readWholeFile(strPath, strText, blFollowLinks, kMaxJsonFileBytes) && jsonFromText(jOut, strText);
}

bool jsonFromText(Json::Value& jOut, const std::string& strText)
{
    static const Json::CharReaderBuilder s_builder = [] {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["failIfExtra"] = true;
        // A repeated key is accepted and the later value wins: {"a":1,"a":2} reads as 2.
        builder["rejectDupKeys"] = false;
        builder["stackLimit"] = kMaxJsonReadDepth;
        return builder;
    }();
    Json::Value jValue;
    try {
        std::unique_ptr<Json::CharReader> reader(s_builder.newCharReader());
        std::string strErrors;
        if (!reader->parse(strText.data(), strText.data() + strText.size(), &jValue, &strErrors)) {
            return false;
        }
    } catch (const Json::Exception&) {
        // The reader throws, rather than fails, beyond its depth limit.
        return false;
    }
    jOut.swap(jValue);
    return true;
}

bool jsonToFile(const Json::Value& jValue, const std::string& strPath, bool blStyled)
{
    std::string strData = jsonText(jValue, blStyled);
    strData += '\n';
    std::string strTmp = strPath + ".XXXXXX";
    int fd = mkostemp(&strTmp[0], O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp creates the file with mode 0600. It is widened before the rename, so other users'
    // readers do not meet an unreadable file at the path.
    bool blOk = writeAll(fd, strData) && fchmod(fd, 0644) == 0;
    // close stands first so that it runs even when the write has failed.
    blOk = (close(fd) == 0) && blOk;
    if (!blOk || rename(strTmp.c_str(), strPath.c_str()) != 0) {
        int iErrno = errno;
        unlink(strTmp.c_str());
        errno = iErrno;
        return false;
    }
    return true;
}

std::string jsonToString(const Json::Value& jValue)
{
    return jsonText(jValue, false);
}

std::string jsonStyledText(const Json::Value& jValue)
{
    return jsonText(jValue, true) + '\n';
}

StagedFile::~StagedFile()
{
    if (m_fd >= 0) {
        close(m_fd);
    }
    if (!m_strTmp.empty()) {
        unlink(m_strTmp.c_str());
    }
}

bool StagedFile::write(const std::string& strPath, const std::string& strData)
{
    m_strPath = strPath;
    std::string strTmp = strPath + ".XXXXXX";
    // mkostemp draws names until one is free: a planted file, link or
    // directory at one of them is passed by.
    m_fd = mkostemp(&strTmp[0], O_CLOEXEC);
    if (m_fd < 0) {
        return false;
    }
    // Recorded before any data is written, so that the destructor also removes a half-written
    // file.
    m_strTmp = strTmp;
    // Flushed before install() can rename it, so the path does not come to name content that has
    // not reached the disk.
    return writeAll(m_fd, strData) && fsync(m_fd) == 0;
}

bool StagedFile::setMode(mode_t iMode)
{
    return m_fd >= 0 && fchmod(m_fd, iMode) == 0;
}

bool StagedFile::install()
{
    if (m_fd < 0) {
        return false;
    }
    // Closed before the rename because close can still report a write error, and the old file must
    // then stay in place.
    const bool blClosed = close(m_fd) == 0;
    m_fd = -1;
    if (!blClosed || rename(m_strTmp.c_str(), m_strPath.c_str()) != 0) {
        return false;
    }
    // An empty name tells the destructor that nothing is left to remove. After a failed rename the
    // name stays set and the temporary file is deleted.
    m_strTmp.clear();
    return true;
}

KeptFile::~KeptFile()
{
    if (!m_strKept.empty()) {
        unlink(m_strKept.c_str());
    }
}

// The second name shares the file's inode. It preserves the old content when the path is replaced
// by a rename or removed, but not when the file is written in place.
bool KeptFile::keep(const std::string& strPath)
{
    m_strPath = strPath;
    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        return errno == ENOENT;
    }
    // A second name for the file at a free name beside it. Only root writes
    // the directory, so a name found free stays free for the link.
    for (int iTry = 0; iTry < 16; ++iTry) {
        std::string strKept = strPath + ".XXXXXX";
        const int fd = mkostemp(&strKept[0], O_CLOEXEC);
        if (fd < 0) {
            return false;
        }
        close(fd);
        // link refuses a name that exists, so the placeholder that found the free name has to go
        // first.
        unlink(strKept.c_str());
        if (link(strPath.c_str(), strKept.c_str()) == 0) {
            m_strKept = strKept;
            return true;
        }
        if (errno != EEXIST) {
            return false;
        }
    }
    return false;
}

bool KeptFile::restore()
{
    // Call only after keep() returned true: an empty kept name is taken to mean that nothing stood
    // at the path, and whatever is there now is removed.
    if (m_strKept.empty()) {
        return unlink(m_strPath.c_str()) == 0 || errno == ENOENT;
    }
    if (rename(m_strKept.c_str(), m_strPath.c_str()) != 0) {
        return false;
    }
    m_strKept.clear();
    return true;
}

int readOwnedFile(const std::string& strPath, std::string& strOut, size_t cbMax, struct stat* pStat)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The checks then use the
    // descriptor, so the file examined is the file read.
    const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? 1 : -1;
    }
    AtScopeExit closeFd([fd] { close(fd); });
    struct stat st;
    // A second name of the file (a hard link the owner made to a file he
    // cannot read) is refused like a symbolic one.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return -1;
    }
    std::string strData;
    char buf[65536];
    while (strData.size() < cbMax) {
        // A longer file is cut at cbMax, not refused. With cbMax 100000 the first read asks for
        // 65536 bytes and, if filled, the next for 34464.
        const ssize_t n = read(fd, buf, std::min(sizeof buf, cbMax - strData.size()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        strData.append(buf, static_cast<size_t>(n));
    }
    if (pStat != nullptr) {
        *pStat = st;
    }
    strOut.swap(strData);
    return 0;
}

int createExclusive(const std::string& strPath, mode_t iMode)
{
    if (unlink(strPath.c_str()) != 0 && errno != ENOENT) {
        return -1;
    }
    // If something appears at the path after the unlink, O_EXCL makes this fail instead of opening
    // it. The umask still narrows iMode.
    return open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, iMode);
}

bool writeAll(int fd, const std::string& strData)
{
    const char* p = strData.data();
    size_t nLeft = strData.size();
    while (nLeft > 0) {
        // write may take only part of the data: of 10 bytes it may accept 4, and the next round
        // offers the other 6.
        ssize_t n = write(fd, p, nLeft);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        nLeft -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace evs
