// Small C services: program execution, key=value files, process liveness,
// string maps and string lists.
#include "vorn/vlibc.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "text.h"

namespace {

// Descriptors above 2 that the caller left open must not reach the program.
void closeInheritedDescriptors()
{
#ifdef SYS_close_range
    // Covers 3 up to the largest unsigned value in one call. When the running kernel refuses it,
    // the loop below does the work instead.
    if (syscall(SYS_close_range, 3U, ~0U, 0U) == 0) {
        return;
    }
#endif
    // sysconf gives -1 when the limit is indeterminate; 1024 then stands in. Closing a number that
    // is not open merely fails, so gaps do no harm.
    const long lMax = sysconf(_SC_OPEN_MAX);
    for (long fd = 3; fd < (lMax > 0 ? lMax : 1024); ++fd) {
        close(static_cast<int>(fd));
    }
}

using vorn::trim;

}  // namespace

// The arguments after szProgram must be char pointers ended by a null char pointer, or the va_arg
// loop runs past them. execv does no PATH search. The call blocks until the program ends and gives
// 0 only for exit status 0; a failed fork, a failed exec, a signal death or any other status gives
// -1.
int VLIBCExec(const char* szProgram, ...)
{
    if (szProgram == nullptr || *szProgram == '\0') {
        return -1;
    }
    // The argument vector is built before fork: the child only execs.
    std::vector<char*> vecArgv;
    // Only pointers are stored. The caller's strings stay valid because this call does not return
    // before the child is done.
    vecArgv.push_back(const_cast<char*>(szProgram));
    va_list args;
    va_start(args, szProgram);
    for (const char* szArg = va_arg(args, const char*); szArg != nullptr;
         szArg = va_arg(args, const char*)) {
        vecArgv.push_back(const_cast<char*>(szArg));
    }
    va_end(args);
    vecArgv.push_back(nullptr);

    // A host that ignores SIGCHLD has its children reaped by the kernel, and
    // the wait below would find none: while the program runs the default
    // disposition is put back (and inherited by the program).
    struct sigaction saOld {};
    bool blRestore = false;
    if (sigaction(SIGCHLD, nullptr, &saOld) == 0 &&
        (saOld.sa_handler == SIG_IGN || (saOld.sa_flags & SA_NOCLDWAIT) != 0)) {
        struct sigaction saDefault {};
        saDefault.sa_handler = SIG_DFL;
        sigemptyset(&saDefault.sa_mask);
        blRestore = sigaction(SIGCHLD, &saDefault, nullptr) == 0;
    }
    // The destructor puts the old disposition back on every return below, including a failed fork.
    // The child never runs it, since it leaves through execv or _exit.
    struct RestoreChildSignal {
        bool blRestore;
        const struct sigaction* pOld;
        ~RestoreChildSignal()
        {
            if (blRestore) {
                sigaction(SIGCHLD, pOld, nullptr);
            }
        }
    } restore{blRestore, &saOld};

    const pid_t pid = fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        closeInheritedDescriptors();
        execv(szProgram, vecArgv.data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the parent, which exit would run and flush a second time. The parent sees 127 as a
        // failure.
        _exit(127);
    }
    int iStatus = 0;
    pid_t pidWaited;
    // A signal handler may interrupt the wait; giving up then would lose the status and leave the
    // child unreaped.
    do {
        pidWaited = waitpid(pid, &iStatus, 0);
    } while (pidWaited < 0 && errno == EINTR);
    if (pidWaited != pid) {
        return -1;
    }
    return WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0 ? 0 : -1;
}

// Gives 1 when the key was found, 0 when no line has it, and -1 for bad arguments or a file that
// does not open. szBuf is written only in the first case.
int VLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szBuf, int cbBuf,
                         int /*iFlags*/)
{
    if (szFile == nullptr || szKey == nullptr || *szKey == '\0' || szBuf == nullptr || cbBuf <= 0) {
        return -1;
    }
    std::ifstream in(szFile);
    if (!in) {
        return -1;
    }
    for (std::string strLine; std::getline(in, strLine);) {
        // The split is at the first '=', so path=a=b gives the key path and the value a=b.
        const size_t posEq = strLine.find('=');
        if (posEq == std::string::npos || trim(strLine.substr(0, posEq)) != szKey) {
            continue;
        }
        // The first assignment of the key counts.
        std::string strValue = trim(strLine.substr(posEq + 1));
        // The length test keeps a lone quote from counting as both ends. A value of two quotes
        // becomes empty and still counts as found.
        if (strValue.size() >= 2 && strValue.front() == '"' && strValue.back() == '"') {
            strValue = strValue.substr(1, strValue.size() - 2);
        }
        // A longer value is cut without an error: with cbBuf 4, hello is stored as hel and the
        // terminator.
        const size_t cbCopy = std::min(strValue.size(), static_cast<size_t>(cbBuf - 1));
        memcpy(szBuf, strValue.data(), cbCopy);
        szBuf[cbCopy] = '\0';
        return 1;
    }
    return 0;
}

int VLIBCProcAlive(pid_t pid)
{
    if (pid <= 0) {
        return 0;
    }
    // A zombie still has its entry in /proc, so existence alone does not prove life; the state
    // letter must be read.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string strStat;
    if (!in || !std::getline(in, strStat)) {
        return 0;
    }
    // "PID (COMM) STATE ...": the name may hold blanks and parentheses.
    const size_t posClose = strStat.rfind(')');
    // The state stands two characters after the last ')'. In "7 (a) b) S 1" that parenthesis is at
    // index 7 and the state S at index 9.
    if (posClose == std::string::npos || posClose + 2 >= strStat.size()) {
        return 0;
    }
    const char cState = strStat[posClose + 2];
    return cState == 'Z' || cState == 'X' || cState == 'x' ? 0 : 1;
}

struct VLIBC_SZHASH {
    // Insertion order is kept; maps of the platform are small.
    std::vector<std::pair<std::string, std::string>> vecEntries;
};

VLIBC_SZHASH* VLIBCSzHashAlloc(int iInitialSize)
{
    VLIBC_SZHASH* pHash = new (std::nothrow) VLIBC_SZHASH;
    if (pHash != nullptr && iInitialSize > 0) {
        pHash->vecEntries.reserve(static_cast<size_t>(iInitialSize));
    }
    return pHash;
}

int VLIBCSzHashSetValue(VLIBC_SZHASH** ppHash, const char* szKey, const char* szValue)
{
    if (ppHash == nullptr || *ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
        return -1;
    }
    // An existing key keeps its position and gets the new value, so keys stay unique.
    for (auto& entry : (*ppHash)->vecEntries) {
        if (entry.first == szKey) {
            entry.second = szValue;
            return 0;
        }
    }
    (*ppHash)->vecEntries.emplace_back(szKey, szValue);
    return 0;
}

// The returned text belongs to the map. Setting a value or freeing the map may invalidate it.
const char* VLIBCSzHashGetValue(VLIBC_SZHASH* pHash, const char* szKey)
{
    if (pHash == nullptr || szKey == nullptr) {
        return nullptr;
    }
    for (const auto& entry : pHash->vecEntries) {
        if (entry.first == szKey) {
            return entry.second.c_str();
        }
    }
    return nullptr;
}

int VLIBCSzHashCount(VLIBC_SZHASH* pHash)
{
    return pHash == nullptr ? 0 : static_cast<int>(pHash->vecEntries.size());
}

int VLIBCSzHashEntry(VLIBC_SZHASH* pHash, int i, const char** pszKey, const char** pszValue)
{
    if (pHash == nullptr || i < 0 || static_cast<size_t>(i) >= pHash->vecEntries.size()) {
        return -1;
    }
    const auto& entry = pHash->vecEntries[static_cast<size_t>(i)];
    if (pszKey != nullptr) {
        *pszKey = entry.first.c_str();
    }
    if (pszValue != nullptr) {
        *pszValue = entry.second.c_str();
    }
    return 0;
}

void VLIBCSzHashFree(VLIBC_SZHASH* pHash)
{
    delete pHash;
}

VLIBC_SZLIST* VLIBCSzListAlloc(int iInitialSize)
{
    VLIBC_SZLIST* pList = static_cast<VLIBC_SZLIST*>(calloc(1, sizeof(VLIBC_SZLIST)));
    if (pList == nullptr) {
        return nullptr;
    }
    pList->nCapacity = iInitialSize > 0 ? iInitialSize : 8;
    pList->ppszItem = static_cast<char**>(calloc(static_cast<size_t>(pList->nCapacity), sizeof(char*)));
    if (pList->ppszItem == nullptr) {
        free(pList);
        return nullptr;
    }
    return pList;
}

int VLIBCSzListAdd(VLIBC_SZLIST** ppList, const char* szItem)
{
    if (ppList == nullptr || *ppList == nullptr || szItem == nullptr) {
        return -1;
    }
    VLIBC_SZLIST* pList = *ppList;
    if (pList->nItem >= pList->nCapacity) {
        // Doubling a larger capacity would overflow int32_t.
        if (pList->nCapacity > INT32_MAX / 2) {
            return -1;
        }
        const int32_t nNew = pList->nCapacity * 2;
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // allocated and still in use by the list.
        char** ppNew = static_cast<char**>(realloc(pList->ppszItem, static_cast<size_t>(nNew) * sizeof(char*)));
        if (ppNew == nullptr) {
            return -1;
        }
        pList->ppszItem = ppNew;
        pList->nCapacity = nNew;
    }
    char* szCopy = strdup(szItem);
    if (szCopy == nullptr) {
        return -1;
    }
    pList->ppszItem[pList->nItem++] = szCopy;
    return 0;
}

// The list owns the string. Later additions may move the pointer array but not the strings, so the
// result lasts until VLIBCSzListFree.
const char* VLIBCSzListGet(VLIBC_SZLIST* pList, int i)
{
    if (pList == nullptr || i < 0 || i >= pList->nItem) {
        return nullptr;
    }
    return pList->ppszItem[i];
}

void VLIBCSzListFree(VLIBC_SZLIST* pList)
{
    if (pList == nullptr) {
        return;
    }
    for (int32_t i = 0; i < pList->nItem; ++i) {
        free(pList->ppszItem[i]);
    }
    free(pList->ppszItem);
    free(pList);
}

// Each character of szSep separates, and empty pieces are kept: "a,,b" split at "," adds a, an
// empty string and b. Pieces are appended to what the list holds, and those added before a failure
// stay.
int VLIBCStrTok(const char* szText, const char* szSep, VLIBC_SZLIST** ppList)
{
    if (szText == nullptr || szSep == nullptr || ppList == nullptr || *ppList == nullptr) {
        return -1;
    }
    // Without this return the loop would add one empty piece for an empty text.
    if (*szText == '\0') {
        return 0;
    }
    for (const char* szPiece = szText;; ) {
        const size_t cbPiece = strcspn(szPiece, szSep);
        if (VLIBCSzListAdd(ppList, std::string(szPiece, cbPiece).c_str()) != 0) {
            return -1;
        }
        if (szPiece[cbPiece] == '\0') {
            return 0;
        }
        szPiece += cbPiece + 1;
    }
}
