// STUB: replaced by the real implementation.
#include "internal.h"
#include "frame/log.h"

[[maybe_unused]] static constexpr const char* kLogUnit = "evornscheduler_lib";

int forkRunCmd(Json::Value&, Json::Value&, Json::Value&) { return -1; }
int ChangeUserCtx(uid_t) { return -1; }
