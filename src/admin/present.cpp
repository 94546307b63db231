// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "util";

int objectChangeTimeStamp(Json::Value&, bool) { return -1; }
int objectChangeFormatOwner(Json::Value&, bool) { return -1; }
int objectChangeTimeStampByKey(Json::Value&, std::string) { return -1; }
int taskPreAction(Json::Value&) { return -1; }
int taskPostAction(Json::Value&) { return -1; }
int resultPostAction(Json::Value&) { return -1; }
