// Users from the password database.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "vorn/vornsys.h"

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

}  // namespace

int VORNUserGetByUID(uid_t uid, VORN_USER** ppUser)
{
    if (ppUser == nullptr) {
        return -1;
    }
    *ppUser = nullptr;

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

    VORN_USER* pUser = new (std::nothrow) VORN_USER{};
    if (pUser == nullptr) {
        return -1;
    }
    if (!copyField(pUser->szName, sizeof(pUser->szName), pw.pw_name) ||
        !copyField(pUser->szHome, sizeof(pUser->szHome), pw.pw_dir) ||
        !copyField(pUser->szShell, sizeof(pUser->szShell), pw.pw_shell)) {
        delete pUser;
        return -1;
    }
    pUser->pw_uid = pw.pw_uid;
    pUser->pw_gid = pw.pw_gid;
    *ppUser = pUser;
    return 0;
}

void VORNUserFree(VORN_USER* pUser)
{
    delete pUser;
}
