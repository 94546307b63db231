// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "util";

int getExitStatus(int, Json::Value&) { return -1; }
int getExitTypeString(std::string&, std::string&) { return -1; }
