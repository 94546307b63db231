// STUB: replaced by the real implementation.
#include "vorn/vornsys.h"
int VORNSharePathGet(const char*, char*, int) { return -1; }
int VORNShareTmpPathGet(const char*, char*, int) { return -1; }
int VORNFSMkdirP(const char*, void*, int, uid_t, gid_t, mode_t) { return -1; }
int VolumeAvailGet(uint64_t, VORN_VOLUME*, void**, int) { return -1; }
