// STUB: replaced by the real implementation.
#include "vorn/vornsys.h"
int VORNUserGetByUID(uid_t, VORN_USER** pp) { *pp = nullptr; return -1; }
void VORNUserFree(VORN_USER*) {}
