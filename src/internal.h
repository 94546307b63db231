// Operations the library uses internally; the project's own tests reach them
// through the internal static library.
#ifndef EVS_INTERNAL_H
#define EVS_INTERNAL_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "evornscheduler.h"
#include "frame/descriptor.h"

// Admission and launch. runTask: the child's pid, 0 when refused (busy), -1.
// With pHold, the launch takes the lock on the run's exit-code file before
// its helper starts and hands it over there (see holdRunExit); a launch that
// cannot take it fails.
int runTask(Json::Value& jTask, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
            sqlite3* pDb, Json::Value& jConfig, Json::Value& jResult, evs::FileDescriptor* pHold = nullptr);
// Marks each task copy of the array with the rowid its record has now (an
// in-memory working key), so that a launch refused because the copy's name
// is gone can tell a rename from a delete. Call it in the read that made the
// copies (one snapshot).
namespace evs {
void keyTaskCopies(sqlite3* pDb, const std::string& strTable, Json::Value& jCopies);
}
// 0 may start, -2 busy, -1 failure.
int checkRunTheSameTime(Json::Value& jTask, VornJsonDbApi* pApi);

// Starts the run helper for the task: its script, output and exit-code
// files made, the owner looked up, the exit-code file held in *pHold when
// given. The helper's pid, or -1.
int startRunHelper(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult,
                   evs::FileDescriptor* pHold = nullptr);
// The same, by the name the launch's check line gives it.
int forkRunCmd(Json::Value& jTask, Json::Value& jConfig, Json::Value& jResult);
int ChangeUserCtx(uid_t euid);

// Output and script locations: 0 run directory on the share, 1 fallback, -1.
int getOutputPath(Json::Value& jConfig, std::string strTaskName, int iStartTime, std::string* pstrOutPath,
                  std::string* pstrScriptPath);

// Result recording.
int updateTaskResultByExitStatus(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                                 sqlite3* pDb, Json::Value& jResult);

// Completion mail. pjLaunched: the task document the run was launched with,
// when jTask is the record as stored since; the run's output is read as its
// owner's (the launch gave the run directory to him), whoever owns the task
// now. Without it, jTask is taken for the launched document.
int notifyTaskComplete(Json::Value& jTask, Json::Value& jResult, Json::Value& jConfig,
                       const Json::Value* pjLaunched = nullptr);

// Dependency readiness.
// qComplete is read, not copied: the loop's list grows with the event.
int getNextReadyTask(const std::vector<Json::Value>& qComplete, Json::Value& jTask, VornJsonDbApi* pApi,
                     VornJsonDbApi* pApiResult, sqlite3* pDb, Json::Value& jTaskArrayOut);

// Run loop.
int runTaskArray(Json::Value& jTaskList, Json::Value& jEvent, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                 sqlite3* pDb, bool blRunDependents);

// Presentation: 1 converted, 0 nothing to do, -1 failure.
int objectChangeTimeStampByKey(Json::Value& jRec, std::string strKey);

#endif
