// evornscheduler: a catalogue of user tasks in SQLite, run as shell scripts
// under each task's owner when a named system event fires or on demand.
//
// Every int result is negative on failure and 0 on success unless an
// operation says otherwise. A host opens the store with initConfig (once for
// "task", once for "task_result" with the handle it got), calls operations,
// and closes it with freeConfig.
#ifndef EVORNSCHEDULER_H
#define EVORNSCHEDULER_H

#include <json/json.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "vorn/vornjsondb.h"

// Logging switches, defined by the host program.
extern bool blDebugOutput;  // write diagnostic lines
extern bool blLogToStdout;  // write lines to standard output instead of syslog

// Fixed paths (below the sandbox root named by EVORNSCHEDULER_ROOT, if set).
#define EVORN_SCHEDULER_DB_PATH "/usr/vorn/etc/evornscheduler/evornscheduler.db"
#define EVORN_SCHEDULER_TABLE_DEFINE_PATH "/usr/vorn/share/evornscheduler/evornscheduler-table-def.json"
#define EVORN_SCHEDULER_TABLE_CREATE_PATH "/usr/vorn/share/evornscheduler/evornscheduler-table-create.sql"
#define EVORN_SCHEDULER_CONFIG_PATH "/usr/vorn/etc/evornscheduler/evornscheduler-conf.json"
#define EVORN_SCHEDULER_TMP_CONFIG_PATH "/tmp/evornscheduler-conf.json"
#define EVORN_SCHEDULER_EVENT_PATH "/usr/vorn/share/evornscheduler/evornscheduler-event.json"

// Relation types of recListRelate.
#define RTYPE_BOTTM_UP 0   // ancestors
#define RTYPE_TOP_DOWN 1   // descendants
#define RTYPE_CANDIDATE 2  // tasks of the event related in neither direction

#define EVORNSCHEDULER_API __attribute__((visibility("default")))

// Store setup and teardown.
EVORNSCHEDULER_API int initConfig(std::string strTableName, Json::Value& jConfigOut, sqlite3** ppDb,
                                  VornJsonDbApi** ppApi);
EVORNSCHEDULER_API int freeConfig(sqlite3** ppDb, VornJsonDbApi** ppApi, VornJsonDbApi** ppApiResult);
EVORNSCHEDULER_API sqlite3* openDb(std::string strPath, bool blAsRoot);
EVORNSCHEDULER_API int loadTableDef(Json::Value& jTableDef);
EVORNSCHEDULER_API int loadSqlCreate(std::string& strSqlCreate);
EVORNSCHEDULER_API int recConfigGet(Json::Value& jConfigOut);

// Settings and events. configGet answers 1 when settings were copied, 0 when
// there was nothing to copy.
EVORNSCHEDULER_API int configGet(Json::Value& jIn, Json::Value& jOut);
EVORNSCHEDULER_API int configSet(Json::Value& jIn);
EVORNSCHEDULER_API int eventList(Json::Value& jEventOut);

// Helpers. loadFile answers 1 when no file exists at the path.
EVORNSCHEDULER_API int loadFile(std::string strFilePath, std::string& strOut);
EVORNSCHEDULER_API std::string myto_string(const int& i);

// Catalogue.
EVORNSCHEDULER_API int recListRelate(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut,
                                     sqlite3* pDb);
EVORNSCHEDULER_API int recListRelateEx(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut,
                                       sqlite3* pDb, bool blBottomUp, std::string strEvent, bool blExtra);
EVORNSCHEDULER_API int recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut);
EVORNSCHEDULER_API int recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
EVORNSCHEDULER_API int recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
EVORNSCHEDULER_API int recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType);

// Execution.
EVORNSCHEDULER_API int runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn,
                                  sqlite3* pDb);
EVORNSCHEDULER_API int runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                                  sqlite3* pDb);
EVORNSCHEDULER_API int sharePath2VolumePath(std::string& strShare, std::string& strOut);
EVORNSCHEDULER_API int errorNotify();
EVORNSCHEDULER_API int getExitStatus(int iStatus, Json::Value& jExit);
EVORNSCHEDULER_API int getExitTypeString(std::string& strExitType, std::string& strOut);

// Administration.
EVORNSCHEDULER_API int recResultGetFile(VornJsonDbApi* pApiResult, Json::Value& jIn, Json::Value& jOut);
EVORNSCHEDULER_API int objectChangeTimeStamp(Json::Value& jRec, bool blToString);
EVORNSCHEDULER_API int objectChangeFormatOwner(Json::Value& jRec, bool blAddName);
EVORNSCHEDULER_API int taskPreAction(Json::Value& jInOut);
EVORNSCHEDULER_API int taskPostAction(Json::Value& jInOut);
EVORNSCHEDULER_API int resultPostAction(Json::Value& jInOut);

#endif
