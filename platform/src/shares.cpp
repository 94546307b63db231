// Shares and volumes from the stand-in's configuration files, their
// temporary directories, and mkdir -p.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vorn/vornroot.h"
#include "vorn/vornsys.h"

#include "file_stamp.h"
#include "text.h"

namespace {

const char* const kSharesConf = "/usr/vorn/etc/shares.conf";
const char* const kVolumesConf = "/usr/vorn/etc/volumes.conf";

using vorn::trim;

// The meaningful lines of a configuration file's text: trimmed, without
// blank lines and '#' comments.
std::vector<std::string> meaningfulLines(const std::string& strText)
{
    std::vector<std::string> vecLines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);) {
        strLine = trim(strLine);
        if (!strLine.empty() && strLine[0] != '#') {
            vecLines.push_back(strLine);
        }
    }
    return vecLines;
}

// The lines of each configuration file as last read, by path. A launch asks
// for the shares at every run; the files change seldom, but may change while
// an event runs, so each copy is served only while its stamp still holds.
struct KeptLines {
    vorn::FileStamp stamp;
    std::vector<std::string> vecLines;
};
std::mutex g_keptMutex;
std::map<std::string, KeptLines> g_kept;

// The meaningful lines of a configuration file. A file that cannot be read
// has none.
void readConfigLines(const char* szFixedPath, std::vector<std::string>& vecLines)
{
    const std::string strPath = VORNRootedPath(szFixedPath);
    const std::lock_guard<std::mutex> lock(g_keptMutex);
    struct stat st;
    auto it = g_kept.find(strPath);
    if (stat(strPath.c_str(), &st) != 0) {
        if (it != g_kept.end()) {
            g_kept.erase(it);
        }
        return;
    }
    if (it != g_kept.end() && vorn::stillHolds(it->second.stamp, st)) {
        vecLines = it->second.vecLines;
        return;
    }
    std::string strText;
    KeptLines kept;
    if (!vorn::readStampedFile(strPath, strText, kept.stamp)) {
        return;
    }
    kept.vecLines = meaningfulLines(strText);
    vecLines = kept.vecLines;
    g_kept[strPath] = std::move(kept);
}

bool isDirectory(const std::string& strPath)
{
    struct stat st;
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Copies a path into a caller's buffer, NUL-terminated; a path that does not
// fit fails with ENAMETOOLONG and leaves an empty text.
int copyOut(const std::string& strPath, char* szBuf, int cbBuf)
{
    if (strPath.size() >= static_cast<size_t>(cbBuf)) {
        szBuf[0] = '\0';
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(szBuf, strPath.c_str(), strPath.size() + 1);
    return 0;
}

// Makes one missing directory with exactly iMode and the given owner. A
// directory that appeared meanwhile is taken as it is.
int makeDirectory(const std::string& strPath, uid_t uid, gid_t gid, mode_t iMode)
{
    if (mkdir(strPath.c_str(), iMode & 0700) != 0) {
        if (errno == EEXIST && isDirectory(strPath)) {
            return 0;
        }
        return -1;
    }
    // Owner first: chown may clear set-id bits that the chmod then sets.
    if ((uid != UID_ERR || gid != GID_ERR) && chown(strPath.c_str(), uid, gid) != 0) {
        return -1;
    }
    return chmod(strPath.c_str(), iMode);
}

}  // namespace

int VORNSharePathGet(const char* szShareName, char* szBuf, int cbBuf)
{
    if (szShareName == nullptr || *szShareName == '\0' || szBuf == nullptr || cbBuf <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> vecLines;
    readConfigLines(kSharesConf, vecLines);  // no file: no shares
    for (const std::string& strLine : vecLines) {
        const size_t posEq = strLine.find('=');
        if (posEq == std::string::npos || trim(strLine.substr(0, posEq)) != szShareName) {
            continue;
        }
        const std::string strPath = trim(strLine.substr(posEq + 1));
        if (strPath.empty() || strPath[0] != '/' || !isDirectory(strPath)) {
            errno = VORN_ERR_VOLUME_NOT_USABLE;
            return -1;
        }
        return copyOut(strPath, szBuf, cbBuf);
    }
    errno = ENOENT;
    return -1;
}

int VORNShareListGet(VORN_SHARE_EACH pfnEach, void* pContext)
{
    if (pfnEach == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> vecLines;
    readConfigLines(kSharesConf, vecLines);
    int nNames = 0;
    for (const std::string& strLine : vecLines) {
        const size_t posEq = strLine.find('=');
        const std::string strName = posEq == std::string::npos ? "" : trim(strLine.substr(0, posEq));
        if (strName.empty()) {
            continue;
        }
        ++nNames;
        if (pfnEach(strName.c_str(), pContext) != 0) {
            break;
        }
    }
    return nNames;
}

int VORNShareTmpPathGet(const char* szVolumePath, char* szBuf, int cbBuf)
{
    if (szVolumePath == nullptr || szVolumePath[0] != '/' || szBuf == nullptr || cbBuf <= 0) {
        errno = EINVAL;
        return -1;
    }
    std::string strPath = szVolumePath;
    while (strPath.size() > 1 && strPath.back() == '/') {
        strPath.pop_back();
    }
    strPath += strPath == "/" ? "@tmp" : "/@tmp";

    struct stat st;
    if (lstat(strPath.c_str(), &st) != 0) {
        if (errno != ENOENT || makeDirectory(strPath, UID_ERR, GID_ERR, 01777) != 0) {
            return -1;
        }
        if (lstat(strPath.c_str(), &st) != 0) {
            return -1;
        }
    }
    // A link planted there could lead other users' files anywhere.
    if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return copyOut(strPath, szBuf, cbBuf);
}

int VORNFSMkdirP(const char* szPath, void* /*pReserved*/, int blParents, uid_t uid, gid_t gid,
                 mode_t iMode)
{
    if (szPath == nullptr || *szPath == '\0') {
        errno = EINVAL;
        return -1;
    }
    const std::string strPath = szPath;
    std::vector<std::string> vecPrefixes;  // each directory on the way, the path last
    if (blParents) {
        for (size_t i = strPath.find('/', 1); i != std::string::npos; i = strPath.find('/', i + 1)) {
            if (strPath[i - 1] != '/') {
                vecPrefixes.push_back(strPath.substr(0, i));
            }
        }
    }
    vecPrefixes.push_back(strPath);

    for (const std::string& strDir : vecPrefixes) {
        struct stat st;
        if (stat(strDir.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return -1;
            }
            continue;
        }
        if (errno != ENOENT || makeDirectory(strDir, uid, gid, iMode) != 0) {
            return -1;
        }
    }
    return 0;
}

int VolumeAvailGet(uint64_t ullMinFree, VORN_VOLUME* pVolume, void** ppReserved, int iFlags)
{
    if (pVolume == nullptr || ppReserved == nullptr || *ppReserved != nullptr || iFlags != 0) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> vecLines;
    readConfigLines(kVolumesConf, vecLines);  // no file: no volumes
    for (const std::string& strPath : vecLines) {
        struct statvfs vfs;
        if (strPath.size() >= sizeof(pVolume->szPath) || !isDirectory(strPath) ||
            statvfs(strPath.c_str(), &vfs) != 0) {
            continue;
        }
        const uint64_t ullFree = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (ullFree >= ullMinFree) {
            memcpy(pVolume->szPath, strPath.c_str(), strPath.size() + 1);
            pVolume->ullFreeBytes = ullFree;
            return 1;
        }
    }
    return 0;
}
