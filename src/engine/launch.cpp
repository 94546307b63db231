// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int runTask(Json::Value&, Json::Value&, VornJsonDbApi*, VornJsonDbApi*, sqlite3*, Json::Value&, Json::Value&) { return -1; }
int checkRunTheSameTime(Json::Value&, VornJsonDbApi*) { return -1; }
