// STUB: replaced by the real implementation.
#include "vorn/vornjsondb.h"
VornJsonDbApi::VornJsonDbApi(sqlite3* pDb, std::string& t, Json::Value&, std::string&) : m_pDb(pDb), m_strTable(t) {}
VornJsonDbApi::~VornJsonDbApi() {}
int VornJsonDbApi::recGetOne(Json::Value&, Json::Value&) { return -1; }
int VornJsonDbApi::recList(Json::Value&, Json::Value&) { return -1; }
int VornJsonDbApi::recCreate(Json::Value&, Json::Value&) { return -1; }
int VornJsonDbApi::recUpdateByFilter(Json::Value&, Json::Value&) { return -1; }
int VornJsonDbApi::recDelete(Json::Value&, bool) { return -1; }
namespace VORN_JSON_DB {
int convert2ReadableTime(long, std::string&, int) { return -1; }
int jsonCopyMember(Json::Value&, Json::Value&, bool) { return -1; }
}
