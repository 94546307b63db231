// The settings read when the store is opened, and the event list. These lines
// carry the library's own unit name, like the catalogue and the engine.
#include <sys/stat.h>

#include <cerrno>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/json_file.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

int evs::op::recConfigGet(Json::Value& jConfigOut)
{
    std::string strPath = VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH);
    struct stat st;
    if (stat(strPath.c_str(), &st) == 0) {
        if (!evs::jsonFromFile(jConfigOut, strPath)) {
            EVS_DIAG("failed to load config file=%s", strPath.c_str());
        }
        return 0;
    }
    if (errno == ENOENT) {
        jConfigOut = Json::Value(Json::objectValue);
        EVS_DIAG("not config file exist, path=%s", strPath.c_str());
        return 0;
    }
    EVS_ERROR("load event config failed, file=%s", strPath.c_str());
    return -1;
}

int evs::op::eventList(Json::Value& jEventOut)
{
    std::string strPath = VORNRootedPath(EVORN_SCHEDULER_EVENT_PATH);
    evs::OnFailure trailer([&] { EVS_ERROR("load event list failed, file=%s", strPath.c_str()); });
    EVS_CHECK_AS(!evs::jsonFromFile(jEventOut, strPath), "!jEventOut.fromFile(EVORN_SCHEDULER_EVENT_PATH)", -1);
    trailer.dismiss();
    return 0;
}
