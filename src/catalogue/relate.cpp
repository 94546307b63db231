// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int recListRelateEx(VornJsonDbApi*, Json::Value&, Json::Value&, sqlite3*, bool, std::string, bool) { return -1; }
int recListRelate(VornJsonDbApi*, Json::Value&, Json::Value&, sqlite3*) { return -1; }
