// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int getNextReadyTask(std::vector<Json::Value>, Json::Value&, VornJsonDbApi*, VornJsonDbApi*, sqlite3*, Json::Value&) { return -1; }
