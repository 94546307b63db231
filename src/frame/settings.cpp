// Reading and replacing sections of the scheduler settings file.
#include <sys/stat.h>

#include <cerrno>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/paths.h"
#include "frame/json_file.h"
#include "frame/staged_file.h"
#include "internal.h"

static constexpr const char* kLogUnit = "util";

int evs::op::configGet(Json::Value& jIn, Json::Value& jOut)
{
    EVS_CHECK(jIn.type() != Json::objectValue && jIn.type() != Json::nullValue, -1);
    EVS_CHECK(jOut.type() != Json::objectValue && jOut.type() != Json::nullValue, -1);

    std::string strPath = VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH);
    struct stat st;
    if (stat(strPath.c_str(), &st) != 0 && errno == ENOENT) {
        EVS_DIAG("no config file exist, path=%s", strPath.c_str());
        return 0;
    }
    Json::Value jConfig;
    EVS_CHECK_AS(!evs::jsonFromFile(jConfig, strPath), "!jConfig.fromFile(EVORN_SCHEDULER_CONFIG_PATH)", -1);

    if (!jIn.isMember("type")) {
        jOut.swap(jConfig);
        return 1;
    }
    EVS_CHECK(!jIn["type"].isString(), -1);
    // A file holding some other JSON value has no sections to look into.
    EVS_CHECK(jConfig.type() != Json::objectValue, -1);
    const Json::Value* pSection = jConfig.find(jIn["type"].asCString(),
                                               jIn["type"].asCString() + jIn["type"].asString().size());
    if (pSection == nullptr) {
        jOut = Json::Value(Json::nullValue);
        return 0;
    }
    jOut = *pSection;
    return 1;
}

int evs::op::configSet(Json::Value& jIn)
{
    EVS_CHECK(jIn.type() != Json::objectValue, -1);
    EVS_CHECK(!jIn.isMember("type"), -1);
    EVS_CHECK(!jIn["type"].isString(), -1);
    EVS_CHECK(evs::jsonDepth(jIn) > evs::kMaxJsonDepth, -1);

    Json::Value jNull;
    Json::Value jConfig;
    EVS_CHECK(0 > configGet(jNull, jConfig), -1);
    // Sections can only be set in an object (or in no settings at all).
    EVS_CHECK(jConfig.type() != Json::objectValue && jConfig.type() != Json::nullValue, -1);
    jConfig[jIn["type"].asString()] = jIn;

    // Both files are written in full beside themselves first; only then are
    // they renamed into place, the settings file first. Should the copy not
    // go into place, the settings file is put back as it was: a failed
    // configSet leaves both files as they were. The /tmp copy lies in a
    // directory every local user can write, where writing in place would
    // follow a planted link; a rename never replaces a planted directory.
    std::string strPath = VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH);
    std::string strTmpPath = VORNRootedPath(EVORN_SCHEDULER_TMP_CONFIG_PATH);
    const std::string strText = evs::jsonStyledText(jConfig);
    // Settings no reader would take again are not written.
    EVS_CHECK(strText.size() > evs::kMaxJsonFileBytes, -1);
    evs::StagedFile stagedMain;
    evs::StagedFile stagedCopy;
    EVS_CHECK_AS(!stagedMain.write(strPath, strText), "!jConfig.toFile(EVORN_SCHEDULER_CONFIG_PATH, true)", -1);
    EVS_CHECK_AS(!stagedMain.setMode(0644), "0 > chmod(EVORN_SCHEDULER_CONFIG_PATH, 0644)", -1);
    EVS_CHECK_AS(!stagedCopy.write(strTmpPath, strText), "!jConfig.toFile(EVORN_SCHEDULER_TMP_CONFIG_PATH, true)",
                 -1);
    EVS_CHECK_AS(!stagedCopy.setMode(0644), "0 > chmod(EVORN_SCHEDULER_TMP_CONFIG_PATH, 0644)", -1);

    // The settings file's directory is root's: a second name of the old file
    // there keeps it until both renames are done.
    evs::KeptFile keptMain;
    EVS_CHECK_AS(!keptMain.keep(strPath), "!jConfig.toFile(EVORN_SCHEDULER_CONFIG_PATH, true)", -1);
    EVS_CHECK_AS(!stagedMain.install(), "!jConfig.toFile(EVORN_SCHEDULER_CONFIG_PATH, true)", -1);
    if (!stagedCopy.install()) {
        const int iErrno = errno;
        if (!keptMain.restore()) {
            EVS_ERROR("cannot put back the settings file, path=%s", strPath.c_str());
        }
        errno = iErrno;
        EVS_CHECK_AS(true, "!jConfig.toFile(EVORN_SCHEDULER_TMP_CONFIG_PATH, true)", -1);
    }
    return 0;
}
