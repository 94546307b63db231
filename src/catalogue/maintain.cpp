// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int recCreate(VornJsonDbApi*, Json::Value&, Json::Value&) { return -1; }
int recUpdate(VornJsonDbApi*, Json::Value&, sqlite3*) { return -1; }
int recDelete(VornJsonDbApi*, Json::Value&, sqlite3*) { return -1; }
int recUpdateSubtree(VornJsonDbApi*, Json::Value&, sqlite3*, int) { return -1; }
