// Files made and read where others can write, never through a link.
#include "frame/staged_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "frame/log.h"

namespace evs {

StagedFile::~StagedFile()
{
    m_fd.reset();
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
    m_fd.reset(mkostemp(&strTmp[0], O_CLOEXEC));
    if (!m_fd.valid()) {
        return false;
    }
    m_strTmp = strTmp;
    return writeAll(m_fd.get(), strData) && fsync(m_fd.get()) == 0;
}

bool StagedFile::setMode(mode_t iMode)
{
    return m_fd.valid() && fchmod(m_fd.get(), iMode) == 0;
}

bool StagedFile::install()
{
    if (!m_fd.valid()) {
        return false;
    }
    const bool blClosed = close(m_fd.release()) == 0;
    if (!blClosed || rename(m_strTmp.c_str(), m_strPath.c_str()) != 0) {
        return false;
    }
    m_strTmp.clear();
    return true;
}

KeptFile::~KeptFile()
{
    if (!m_strKept.empty()) {
        unlink(m_strKept.c_str());
    }
}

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
    const FileDescriptor fd(open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.valid()) {
        return errno == ENOENT ? 1 : -1;
    }
    struct stat st;
    // A second name of the file (a hard link the owner made to a file he
    // cannot read) is refused like a symbolic one.
    if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
        return -1;
    }
    std::string strData;
    char buf[65536];
    while (strData.size() < cbMax) {
        const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, cbMax - strData.size()));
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
    return open(strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, iMode);
}

}  // namespace evs
