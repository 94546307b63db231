// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int getOutputPath(Json::Value&, std::string, int, std::string*, std::string*) { return -1; }
int sharePath2VolumePath(std::string&, std::string&) { return -1; }
int errorNotify() { return -1; }
