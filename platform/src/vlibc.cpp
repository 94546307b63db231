// STUB: replaced by the real implementation.
#include "vorn/vlibc.h"
int VLIBCExec(const char*, ...) { return -1; }
int VLIBCFileGetKeyValue(const char*, const char*, char*, int, int) { return -1; }
int VLIBCProcAlive(pid_t) { return 0; }
VLIBC_SZHASH* VLIBCSzHashAlloc(int) { return nullptr; }
int VLIBCSzHashSetValue(VLIBC_SZHASH**, const char*, const char*) { return -1; }
const char* VLIBCSzHashGetValue(VLIBC_SZHASH*, const char*) { return nullptr; }
int VLIBCSzHashCount(VLIBC_SZHASH*) { return 0; }
int VLIBCSzHashEntry(VLIBC_SZHASH*, int, const char**, const char**) { return -1; }
void VLIBCSzHashFree(VLIBC_SZHASH*) {}
VLIBC_SZLIST* VLIBCSzListAlloc(int) { return nullptr; }
int VLIBCSzListAdd(VLIBC_SZLIST**, const char*) { return -1; }
const char* VLIBCSzListGet(VLIBC_SZLIST*, int) { return nullptr; }
void VLIBCSzListFree(VLIBC_SZLIST*) {}
int VLIBCStrTok(const char*, const char*, VLIBC_SZLIST**) { return -1; }
