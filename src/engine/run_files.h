// The files of one run, as the launch made them, and the readers and the
// removal that trust nothing else.
//
// The launch makes every file of a run before the helper runs (the exit-code
// file by the helper's child before its exec) and records what it made: the working keys name the files (strScriptName_tmp,
// strOutputPath_tmp, strExitCode_tmp; a name may differ from the usual one
// when that was occupied by something that cannot safely be replaced), and
// jRunFiles_tmp holds, per working key, the made file's identity (device and
// inode). Whoever later reads, mails or removes a temporary file compares
// what stands at the path with that identity first: a file planted or
// swapped in at the name by another user is neither read nor removed.
//
// A run directory on the share is found by a walk from the share's path
// (frame/safe_dir.h): nothing below the share is followed through a link or
// trusted when another user could have made or changed it.
#ifndef EVS_ENGINE_RUN_FILES_H
#define EVS_ENGINE_RUN_FILES_H

#include <sys/stat.h>

#include <string>

#include "evornscheduler.h"
#include "frame/safe_dir.h"

namespace evs {

// Removes the temporary files of one ended run (the working keys of its task
// document), each only while what stands at its path is still the file the
// launch made for this run. Call it once the run's end is recorded.
void removeRunTempFiles(const Json::Value& jTask);

// The working key that holds the identities of the run's files.
extern const char* const kRunFilesKey;
// Splits a fixed path into its directory (ending in "/") and last name.
inline void splitPath(const std::string& strPath, std::string& strDir, std::string& strName)
{
    const size_t iSlash = strPath.rfind('/');
    strDir = strPath.substr(0, iSlash + 1);
    strName = strPath.substr(iSlash + 1);
}

// Records the made file's identity under the working key szKey.
void recordRunFile(Json::Value& jTask, const char* szKey, const struct stat& st);
// Whether the open file (its status) is the one recorded under szKey. For a
// task document without records (made by hand, or by an older launch) the
// file passes when it belongs to the task's owner or to this process's user.
bool isRunFile(const Json::Value& jTask, const char* szKey, const struct stat& st);

// A run's directory on the share, held open.
struct RunPlace {
    FileDescriptor dir;
    std::string strDir;   // the directory's path, ending in "/"
    std::string strName;  // its own name below the task's directory (a result's run_dir)
};

// Locates the run directory by the rule of getOutputPath and opens it by a
// safe walk from the share. blMake: the launch, which makes what is missing
// and accepts only directories of its own user, strRunName the start time,
// and makes the run directory new (START, or START.N when runs of the task
// in the same second took that; its name in place.strName); otherwise a
// reader of the run named strRunName (runDirNameOf its result), which makes
// nothing and accepts a run directory of llRunOwner as well (the launch
// gives it to the task's owner). Answers 0 (held in place), 1 (output not
// kept on the share), 2 (reading: no such run directory), -1 (logged).
int locateRunDirectory(Json::Value& jConfig, const std::string& strTaskName, const std::string& strRunName,
                       bool blMake, long long llRunOwner, RunPlace& place);

// getOutputPath, keeping the run directory it made (or found) open in
// *pPlace when that is given.
int locateRunFiles(Json::Value& jConfig, const std::string& strTaskName, int iStartTime, RunPlace* pPlace,
                   std::string* pstrOutPath, std::string* pstrScriptPath);

// At most cbCap bytes of an open regular file (st its status), never more in
// memory: the whole file when it fits; else, with blKeepEnd, its beginning
// and its end with a line between them saying how many bytes were left out,
// and without, its beginning followed by such a line. The count is taken
// from the file's size after the read, so a file truncated or extended
// since st was taken is counted as it is. False on a read error.
bool readCapped(int fd, const struct stat& st, size_t cbCap, bool blKeepEnd, std::string& strOut);

// While one of these lives in the launching process, errorNotify() only notes
// that the administrators are to be told; when the last one goes, the
// notifier runs once per noted call. runTask holds one around its write
// transaction, so that no external program runs while the database's write
// lock is held.
class NotifyAfterScope {
public:
    NotifyAfterScope();
    ~NotifyAfterScope();
    NotifyAfterScope(const NotifyAfterScope&) = delete;
    NotifyAfterScope& operator=(const NotifyAfterScope&) = delete;
};
// True when the call is noted for later (errorNotify then answers 0).
bool deferNotification();

}  // namespace evs

#endif
