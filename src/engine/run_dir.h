// Where a run's directory lies by the settings, composed only: the share's
// path is looked up, nothing is made, opened, logged or notified. The launch
// and the library's readers (locations.cpp), retention and the hosts' output
// reader all take the place from here, each doing its own part with it.
#ifndef EVS_ENGINE_RUN_DIR_H
#define EVS_ENGINE_RUN_DIR_H

#include <json/json.h>

#include <cstdint>
#include <string>
#include <vector>

namespace evs {

// What the settings say of run directories.
enum class RunDirRule {
    OnShare,      // composed
    NotKept,      // no output_path, or enable_output there and false: the fallback location
    BadSettings,  // output_path not a text
    NoShare,      // output_path empty, or its share has no usable path
    LeavesShare,  // output_path climbs out of the share ("..")
};

// The directory below which each task has its run directories: the share's
// own path and the names below it (output_path's inner parts).
struct RunDirBase {
    std::string strOutputPath;  // output_path as the settings have it
    std::string strShare;       // its share's name
    int iShareErrno = 0;        // the share lookup's errno when it failed
    std::string strShareDir;
    std::vector<std::string> vecInner;
    std::string strBase;  // strShareDir and the inner names, as the conversion joins (and cuts) them
};
RunDirRule composeRunDirBase(const Json::Value& jConfig, RunDirBase& base);
// The same for a share-relative path ("share" or "share/inner") itself.
RunDirRule composeShareBase(const std::string& strOutputPath, RunDirBase& base);

// The task's name as one directory name.
bool isRunDirTaskName(const std::string& strTask);

// A run directory's own name below its task's directory. The first run of a
// task in a second has START (its start_time), a later one of the same
// second START.N, made exclusively by the launch; the result's run_dir says
// which. A result without run_dir (recorded before there was one) has START.
std::string runDirNameOf(const Json::Value& jResult);
// Whether a name is one the launch gives: START or START.N, digits only.
bool isRunDirName(const std::string& strName);
// The name the launch tries after strName was taken: START.1, START.2, ...
std::string nextRunDirName(const std::string& strStart, unsigned uTry);

// Below the base: TASK/RUN (RUN a run directory's name). The names from the
// share's path, the run directory last.
std::vector<std::string> runDirNames(const RunDirBase& base, const std::string& strTask, const std::string& strRun);
// The run directory's path, ending in "/".
std::string runDirPath(const RunDirBase& base, const std::string& strTask, const std::string& strRun);

}  // namespace evs

#endif
