/*
 * Passes once the test program has compiled, linked and started.
 */
#include "support/sandbox.h"
TEST(Smoke, Builds) { SUCCEED(); }
