// STUB: replaced by the real implementation.
#include "vorn/vornsys.h"
int VORNLogSet1(int, int, unsigned int, const char*, const char*, const char*, const char*) { return -1; }
