// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int recResultGetFile(VornJsonDbApi*, Json::Value&, Json::Value&) { return -1; }
