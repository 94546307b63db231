// STUB
#include "internal.h"
int initConfig(std::string, Json::Value&, sqlite3**, VornJsonDbApi**) { return -1; }
int freeConfig(sqlite3**, VornJsonDbApi**, VornJsonDbApi**) { return -1; }
sqlite3* openDb(std::string, bool) { return nullptr; }
int loadTableDef(Json::Value&) { return -1; }
int loadSqlCreate(std::string&) { return -1; }
int recConfigGet(Json::Value&) { return -1; }
int configGet(Json::Value&, Json::Value&) { return -1; }
int configSet(Json::Value&) { return -1; }
int eventList(Json::Value&) { return -1; }
