// The files a launch makes for a run, and how the loop finds and removes them again.
#include "engine/run_files.h"

#include <unistd.h>

#include <cerrno>

#include "frame/log.h"
#include "frame/ops.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

namespace evs {

const char* const kRunFilesKey = "jRunFiles_tmp";

namespace {

const char* const kTempKeys[] = {"strScriptName_tmp", "strOutputPath_tmp", "strExitCode_tmp"};

// Device and inode, and the owner: an inode number freed by the file's
// removal may come back for a file someone else makes.
std::string identityOf(const struct stat& st)
{
    return std::to_string(static_cast<unsigned long long>(st.st_dev)) + ":" +
           std::to_string(static_cast<unsigned long long>(st.st_ino)) + ":" +
           std::to_string(static_cast<unsigned long>(st.st_uid));
}

// Reads cbWant bytes from the offset on (fewer at the end of the file).
bool readAt(int fd, off_t iOffset, size_t cbWant, std::string& strOut)
{
    const size_t cbBefore = strOut.size();
    strOut.resize(cbBefore + cbWant);
    size_t cbGot = 0;
    while (cbGot < cbWant) {
        const ssize_t n = pread(fd, &strOut[cbBefore + cbGot], cbWant - cbGot, iOffset + static_cast<off_t>(cbGot));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            strOut.resize(cbBefore);
            return false;
        }
        if (n == 0) {
            break;
        }
        cbGot += static_cast<size_t>(n);
    }
    strOut.resize(cbBefore + cbGot);
    return true;
}

void addCutLine(std::string& strData, unsigned long long ullLeftOut, const char* szMore)
{
    if (!strData.empty() && strData.back() != '\n') {
        strData += '\n';
    }
    strData += "[output cut: " + std::to_string(ullLeftOut) + szMore + " bytes left out]\n";
}

// The file's size as it stands now: the owner of a file may truncate or
// extend it between its opening and its reading.
bool sizeNow(int fd, unsigned long long& ullSize)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    ullSize = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    return true;
}

// Reads strData (the file's first bytes) on to the file's first cbCap bytes;
// ullSize: the file's size once they are read (that is all of it when fewer
// than cbCap bytes were there).
bool readOnTo(int fd, size_t cbCap, std::string& strData, unsigned long long& ullSize)
{
    if (!readAt(fd, static_cast<off_t>(strData.size()), cbCap - strData.size(), strData)) {
        return false;
    }
    ullSize = strData.size();
    return strData.size() < cbCap || sizeNow(fd, ullSize);
}

// Notifications noted while a NotifyAfterScope lives in this process (a
// forked child has a copy of the counters but is not that process).
int g_iDeferDepth = 0;
pid_t g_deferPid = 0;
int g_iDeferred = 0;

}  // namespace

void recordRunFile(Json::Value& jTask, const char* szKey, const struct stat& st)
{
    jTask[kRunFilesKey][szKey] = identityOf(st);
}

bool isRunFile(const Json::Value& jTask, const char* szKey, const struct stat& st)
{
    if (!jTask.isObject()) {
        return false;
    }
    const Json::Value& jFiles = jTask[kRunFilesKey];
    if (!jFiles.isNull()) {
        return jFiles.isObject() && jFiles[szKey].isString() && jFiles[szKey].asString() == identityOf(st);
    }
    const Json::Value& jOwner = jTask["owner"];
    return st.st_uid == geteuid() || (jOwner.isUInt() && st.st_uid == jOwner.asUInt());
}

void removeRunTempFiles(const Json::Value& jTask)
{
    if (!jTask.isObject()) {
        return;
    }
    for (const char* szKey : kTempKeys) {
        const Json::Value& jPath = jTask[szKey];
        if (!jPath.isString()) {
            continue;
        }
        const std::string strPath = jPath.asString();
        struct stat st;
        if (lstat(strPath.c_str(), &st) != 0) {
            continue;  // already gone
        }
        // lstat and unlink act on the entry itself, never through a link.
        if (!S_ISREG(st.st_mode) || !isRunFile(jTask, szKey, st)) {
            EVS_ERROR("temporary file left in place, it is not the one made for the run, path=%s", strPath.c_str());
            continue;
        }
        EVS_DIAG("unlink %s", strPath.c_str());
        unlink(strPath.c_str());
    }
}

bool readCapped(int fd, const struct stat& st, size_t cbCap, bool blKeepEnd, std::string& strOut)
{
    // Room for the line between the two parts, so that the answer stays
    // within the cap.
    constexpr size_t kLineRoom = 64;
    const size_t cbHead = (cbCap - kLineRoom) / 2;
    const size_t cbTail = cbCap - kLineRoom - cbHead;
    std::string strData;
    strData.reserve(cbCap);
    // The count of what is left out goes by the size after the reading: the
    // file's owner may have truncated or extended it since st was taken.
    unsigned long long ullSize = st.st_size > 0 ? static_cast<unsigned long long>(st.st_size) : 0;
    const bool blLarge = blKeepEnd && ullSize > cbCap;
    if (blLarge && (!readAt(fd, 0, cbHead, strData) || !sizeNow(fd, ullSize))) {
        return false;
    }
    if (!blLarge || ullSize <= cbCap) {
        if (!readOnTo(fd, cbCap, strData, ullSize)) {
            return false;
        }
        if (ullSize > cbCap && !blKeepEnd) {
            addCutLine(strData, ullSize - cbCap, " more");
        }
        if (ullSize <= cbCap || !blKeepEnd) {
            strOut.swap(strData);
            return true;
        }
        strData.resize(cbHead);
    }
    std::string strTail;
    if (!readAt(fd, static_cast<off_t>(ullSize - cbTail), cbTail, strTail)) {
        return false;
    }
    addCutLine(strData, ullSize - cbHead - cbTail, "");
    strData += strTail;
    strOut.swap(strData);
    return true;
}

NotifyAfterScope::NotifyAfterScope()
{
    if (g_iDeferDepth == 0 || g_deferPid != getpid()) {
        g_iDeferDepth = 0;
        g_iDeferred = 0;
        g_deferPid = getpid();
    }
    ++g_iDeferDepth;
}

NotifyAfterScope::~NotifyAfterScope()
{
    if (g_deferPid != getpid() || --g_iDeferDepth > 0) {
        return;
    }
    for (int iNoted = g_iDeferred; iNoted > 0; --iNoted) {
        g_iDeferred = 0;
        evs::op::errorNotify();
    }
    g_iDeferred = 0;
}

bool deferNotification()
{
    if (g_iDeferDepth > 0 && g_deferPid == getpid()) {
        ++g_iDeferred;
        return true;
    }
    return false;
}

}  // namespace evs
