// Users from the password database, each entry kept while its files stand as they were.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "vorn/vornsys.h"

#include "file_stamp.h"
#include "name_service.h"

namespace {

// Copies a text into a fixed field; false when it does not fit.
bool copyField(char* szDst, size_t cbDst, const char* szSrc)
{
    const size_t cbSrc = strlen(szSrc != nullptr ? szSrc : "");
    if (cbSrc >= cbDst) {
        return false;
    }
    memcpy(szDst, szSrc != nullptr ? szSrc : "", cbSrc + 1);
    return true;
}

// The owner's entry as the password database gives it now; -1 when there
// is none or it does not fit.
int lookUp(uid_t uid, VORN_USER& entry)
{
    long lSize = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> vecBuf(lSize > 0 ? static_cast<size_t>(lSize) : 16384);
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    int iRc;
    // The entry may need more room than the system suggests.
    while ((iRc = getpwuid_r(uid, &pw, vecBuf.data(), vecBuf.size(), &pResult)) == ERANGE &&
           vecBuf.size() < (1u << 20)) {
        vecBuf.resize(vecBuf.size() * 2);
    }
    if (iRc != 0 || pResult == nullptr) {
        return -1;
    }
    entry = VORN_USER{};
    if (!copyField(entry.szName, sizeof(entry.szName), pw.pw_name) ||
        !copyField(entry.szHome, sizeof(entry.szHome), pw.pw_dir) ||
        !copyField(entry.szShell, sizeof(entry.szShell), pw.pw_shell)) {
        return -1;
    }
    entry.pw_uid = pw.pw_uid;
    entry.pw_gid = pw.pw_gid;
    return 0;
}

// Whether the password file itself holds uid's entry as looked up: with
// "files" first, an owner it lacks is answered by the next service.
bool inPasswdFile(const char* szPasswd, uid_t uid, const VORN_USER& entry)
{
    FILE* pFile = fopen(szPasswd, "re");
    if (pFile == nullptr) {
        return false;
    }
    std::vector<char> vecBuf(16384);
    struct passwd pw {};
    struct passwd* pResult = nullptr;
    bool blFound = false;
    while (!blFound && fgetpwent_r(pFile, &pw, vecBuf.data(), vecBuf.size(), &pResult) == 0) {
        blFound = pw.pw_uid == uid && strcmp(pw.pw_name, entry.szName) == 0 && pw.pw_gid == entry.pw_gid &&
                  strcmp(pw.pw_dir, entry.szHome) == 0 && strcmp(pw.pw_shell, entry.szShell) == 0;
    }
    fclose(pFile);
    return blFound;
}

// The entries looked up, served again while the files they came from are
// as they were. Only an entry the "files" service answers first is kept:
// any other service (a directory server, systemd's users) may change its
// answer without a file here showing it.
class KeptEntries {
public:
    int get(uid_t uid, VORN_USER& entry)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        const bool blServable = refresh();
        auto it = m_entries.find(uid);
        if (blServable && it != m_entries.end()) {
            entry = it->second;
            return 0;
        }
        if (lookUp(uid, entry) != 0) {
            return -1;
        }
        if (blServable && inPasswdFile(kPasswd, uid, entry)) {
            m_entries[uid] = entry;
        }
        return 0;
    }

private:
    // Checks both files' stamps, forgetting every entry when one changed;
    // whether entries may be served and kept.
    bool refresh()
    {
        const struct timespec tsBefore = vorn::fileClockNow();
        struct stat stSwitch;
        struct stat stPasswd;
        if (stat(kNsswitchConf, &stSwitch) != 0 || stat(kPasswd, &stPasswd) != 0) {
            forget();
            return false;
        }
        if (!vorn::stillHolds(m_switch, stSwitch)) {
            forget();
            std::string strText;
            m_blFilesFirst = vorn::readStampedFile(kNsswitchConf, strText, m_switch) &&
                             vorn::passwdServedByFilesFirst(strText);
        }
        if (!vorn::stillHolds(m_passwd, stPasswd)) {
            forget();
            m_passwd = vorn::stampOf(stPasswd, tsBefore);
        }
        return m_blFilesFirst && m_switch.blTrusted && m_passwd.blTrusted;
    }

    void forget()
    {
        m_entries.clear();
    }

    // The C library's own files, which getpwuid_r reads: never the sandbox root's.
    static constexpr const char* kNsswitchConf = "/etc/nsswitch.conf";
    static constexpr const char* kPasswd = "/etc/passwd";
    std::mutex m_mutex;
    vorn::FileStamp m_switch;
    vorn::FileStamp m_passwd;
    bool m_blFilesFirst = false;
    std::map<uid_t, VORN_USER> m_entries;
};

KeptEntries g_kept;

}  // namespace

int VORNUserGetByUID(uid_t uid, VORN_USER** ppUser)
{
    if (ppUser == nullptr) {
        return -1;
    }
    *ppUser = nullptr;
    VORN_USER entry;
    if (g_kept.get(uid, entry) != 0) {
        return -1;
    }
    VORN_USER* pUser = new (std::nothrow) VORN_USER(entry);
    if (pUser == nullptr) {
        return -1;
    }
    *ppUser = pUser;
    return 0;
}

void VORNUserFree(VORN_USER* pUser)
{
    delete pUser;
}
