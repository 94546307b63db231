// Small C services of the host platform: program execution, key=value files,
// process liveness, string maps and string lists.
#ifndef VORN_VLIBC_H
#define VORN_VLIBC_H

#include <sys/types.h>

#include <cstdint>

// fork + execv of szProgram (argv[0] = szProgram) with the arguments up to a
// NULL; the program inherits no descriptors above 2; waits.
// 0 when the program exited 0, -1 otherwise.
int VLIBCExec(const char* szProgram, ...);

// Value of szKey in a file of key="value" or key=value lines, quotes
// stripped, cut to cbBuf-1 bytes; the first line that assigns the key counts.
// 1 found, 0 not found with the buffer untouched, -1 file unreadable.
int VLIBCFileGetKeyValue(const char* szFile, const char* szKey, char* szBuf, int cbBuf, int iFlags);

// 1 when the process exists and is not a zombie, else 0.
int VLIBCProcAlive(pid_t pid);

// String-to-string map.
struct VLIBC_SZHASH;
VLIBC_SZHASH* VLIBCSzHashAlloc(int iInitialSize);
int VLIBCSzHashSetValue(VLIBC_SZHASH** ppHash, const char* szKey, const char* szValue);
// The value of szKey, or null. Valid until the map changes or is freed.
const char* VLIBCSzHashGetValue(VLIBC_SZHASH* pHash, const char* szKey);
// Number of entries and the i-th (insertion order) key and value.
int VLIBCSzHashCount(VLIBC_SZHASH* pHash);
int VLIBCSzHashEntry(VLIBC_SZHASH* pHash, int i, const char** pszKey, const char** pszValue);
void VLIBCSzHashFree(VLIBC_SZHASH* pHash);

// String list. The item count is the second 32-bit field.
struct VLIBC_SZLIST {
    int32_t nCapacity;
    int32_t nItem;
    char** ppszItem;
};
VLIBC_SZLIST* VLIBCSzListAlloc(int iInitialSize);
// Appends a copy of szItem. 0 or -1.
int VLIBCSzListAdd(VLIBC_SZLIST** ppList, const char* szItem);
// The i-th item, or null when i is out of range.
const char* VLIBCSzListGet(VLIBC_SZLIST* pList, int i);
void VLIBCSzListFree(VLIBC_SZLIST* pList);
// Splits szText at every character of szSep, appending each piece (empty
// pieces included) to the list. 0 or -1.
int VLIBCStrTok(const char* szText, const char* szSep, VLIBC_SZLIST** ppList);

#endif
