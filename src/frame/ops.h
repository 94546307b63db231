// The implementations of the exported operations. Each exported operation is
// a thin wrapper in frame/boundary.cpp (null handles refused, every exception
// turned into a check line and the failure value) around its namesake here.
// Code inside the library may call either: the exported name passes the
// boundary once more, which costs nothing worth counting.
#ifndef EVS_FRAME_OPS_H
#define EVS_FRAME_OPS_H

#include <string>

#include "evornscheduler.h"

namespace evs {
namespace op {

// Store setup and teardown.
int initConfig(std::string strTableName, Json::Value& jConfigOut, sqlite3** ppDb, VornJsonDbApi** ppApi);
int freeConfig(sqlite3** ppDb, VornJsonDbApi** ppApi, VornJsonDbApi** ppApiResult);
sqlite3* openDb(std::string strPath, bool blAsRoot);
int loadTableDef(Json::Value& jTableDef);
int loadSqlCreate(std::string& strSqlCreate);
int recConfigGet(Json::Value& jConfigOut);

// Settings and events.
int configGet(Json::Value& jIn, Json::Value& jOut);
int configSet(Json::Value& jIn);
int eventList(Json::Value& jEventOut);

// Helpers.
int loadFile(std::string strFilePath, std::string& strOut);
std::string myto_string(const int& i);

// Catalogue.
int recListRelate(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb);
int recListRelateEx(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb,
                    bool blBottomUp, std::string strEvent, bool blExtra);
int recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut);
int recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
int recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
int recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType);

// Execution.
int runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn, sqlite3* pDb);
int runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb);
int sharePath2VolumePath(std::string& strShare, std::string& strOut);
int errorNotify();
int getExitStatus(int iStatus, Json::Value& jExit);
int getExitTypeString(std::string& strExitType, std::string& strOut);

// Administration.
int recResultGetFile(VornJsonDbApi* pApiResult, Json::Value& jIn, Json::Value& jOut);
int objectChangeTimeStamp(Json::Value& jRec, bool blToString);
int objectChangeFormatOwner(Json::Value& jRec, bool blAddName);
int taskPreAction(Json::Value& jInOut);
int taskPostAction(Json::Value& jInOut);
int resultPostAction(Json::Value& jInOut);

}  // namespace op
}  // namespace evs

#endif
