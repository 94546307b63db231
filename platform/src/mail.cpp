// STUB: replaced by the real implementation.
#include "vorn/vornsys.h"
int VORNMailSendMessageWithoutBlock(const char*, VLIBC_SZHASH**, const char*, int) { return -1; }
