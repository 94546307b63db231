// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int runByEvent(VornJsonDbApi*, VornJsonDbApi*, Json::Value&, sqlite3*) { return -1; }
int runTaskOne(Json::Value&, VornJsonDbApi*, VornJsonDbApi*, sqlite3*) { return -1; }
int runTaskArray(Json::Value&, Json::Value&, VornJsonDbApi*, VornJsonDbApi*, sqlite3*, bool) { return -1; }
