// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "util";

int notifyTaskComplete(Json::Value&, Json::Value&, Json::Value&) { return 0; }
