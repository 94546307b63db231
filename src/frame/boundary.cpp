// The library's boundary: every exported operation passes here. A null handle
// fails with a check line before the implementation runs, and nothing the
// implementation or the libraries under it throw (JsonCpp, the standard
// library's bad_alloc, anything else) reaches the host: each becomes a check
// line naming the operation and what was thrown, and the operation's failure
// value.
#include <unistd.h>

#include <exception>
#include <new>
#include <string>

#include "frame/log.h"
#include "frame/ops.h"
#include "frame/json_file.h"

namespace {

constexpr const char* kLogUnit = "util";

// Logging must not throw from inside a handler, whatever memory is left.
void logThrown(int iLine, const char* szOp, const char* szWhat) noexcept
{
    try {
        std::string strText = std::string(szOp) + " threw: " + szWhat;
        evs::logCheck(kLogUnit, iLine, strText.c_str());
    } catch (...) {
        evs::logCheck(kLogUnit, iLine, szOp);
    }
}

// Whether a result is the failure, and how a check line quotes the call.
bool failed(int iResult)
{
    return iResult < 0;
}
const char* failedPrefix(int)
{
    return "0 > ";
}
bool failed(const sqlite3* pDb)
{
    return pDb == nullptr;
}
const char* failedPrefix(const sqlite3*)
{
    return "NULL == ";
}
bool failed(const std::string&)
{
    return false;
}
const char* failedPrefix(const std::string&)
{
    return "";
}

// Runs fn and answers its result, or failure after a check line when it
// throws. A failure that wrote no check line of its own (a refusal of the
// record store, say) gets one naming the call. A forked child never returns
// into the host: should one throw out of the engine, it ends here.
template <class R, class F>
R guarded(int iLine, const char* szOp, const char* szCall, R failure, F&& fn) noexcept
{
    const pid_t pidEntry = getpid();
    try {
        const unsigned long nLines = evs::failureLinesWritten();
        R result = fn();
        if (failed(result) && evs::failureLinesWritten() == nLines) {
            const std::string strCondition = failedPrefix(result) + std::string(szCall);
            evs::logCheck(kLogUnit, iLine, strCondition.c_str());
        }
        return result;
    } catch (const Json::Exception& e) {
        logThrown(iLine, szOp, e.what());
    } catch (const std::bad_alloc&) {
        logThrown(iLine, szOp, "std::bad_alloc");
    } catch (const std::exception& e) {
        logThrown(iLine, szOp, e.what());
    } catch (...) {
        logThrown(iLine, szOp, "an unknown exception");
    }
    if (getpid() != pidEntry) {
        _exit(127);
    }
    return failure;
}

#define EVS_GUARD(name, failure, ...)                                                           \
    guarded(__LINE__, #name, #name "(" #__VA_ARGS__ ")", failure,                                \
            [&] { return evs::op::name(__VA_ARGS__); })

// A document taken in, nested deeper than the library takes, is refused
// before anything copies, reads or logs it: JsonCpp's copies and writers and
// the library's readers go one call deeper per level, and a value a host
// built in code (no reader limits it) can be deep enough to overflow the
// stack. (What only receives an answer is not looked at.)
bool nestedTooDeep(const Json::Value& jValue) noexcept
{
    try {
        return evs::jsonDepth(jValue) > evs::kMaxJsonDepth;
    } catch (...) {
        return true;  // not even its depth can be taken
    }
}
#define EVS_REFUSE_DEEP(jValue) \
    EVS_CHECK_AS(nestedTooDeep(jValue), "evs::jsonDepth(" #jValue ") > evs::kMaxJsonDepth", -1)

}  // namespace

int initConfig(std::string strTableName, Json::Value& jConfigOut, sqlite3** ppDb, VornJsonDbApi** ppApi)
{
    EVS_CHECK(!ppDb, -1);
    EVS_CHECK(!ppApi, -1);
    return EVS_GUARD(initConfig, -1, strTableName, jConfigOut, ppDb, ppApi);
}

int freeConfig(sqlite3** ppDb, VornJsonDbApi** ppApi, VornJsonDbApi** ppApiResult)
{
    evs::OnFailure trailer([] { EVS_ERROR("freeConfig failed"); });
    EVS_CHECK(!ppDb, -1);
    EVS_CHECK(!ppApi, -1);
    EVS_CHECK(!ppApiResult, -1);
    trailer.dismiss();
    return EVS_GUARD(freeConfig, -1, ppDb, ppApi, ppApiResult);
}

sqlite3* openDb(std::string strPath, bool blAsRoot)
{
    return EVS_GUARD(openDb, static_cast<sqlite3*>(nullptr), strPath, blAsRoot);
}

int loadTableDef(Json::Value& jTableDef) { return EVS_GUARD(loadTableDef, -1, jTableDef); }

int loadSqlCreate(std::string& strSqlCreate) { return EVS_GUARD(loadSqlCreate, -1, strSqlCreate); }

int recConfigGet(Json::Value& jConfigOut) { return EVS_GUARD(recConfigGet, -1, jConfigOut); }

int configGet(Json::Value& jIn, Json::Value& jOut)
{
    EVS_REFUSE_DEEP(jIn);
    return EVS_GUARD(configGet, -1, jIn, jOut);
}

int configSet(Json::Value& jIn)
{
    EVS_REFUSE_DEEP(jIn);
    return EVS_GUARD(configSet, -1, jIn);
}

int eventList(Json::Value& jEventOut) { return EVS_GUARD(eventList, -1, jEventOut); }

int loadFile(std::string strFilePath, std::string& strOut)
{
    return EVS_GUARD(loadFile, -1, strFilePath, strOut);
}

std::string myto_string(const int& i) { return EVS_GUARD(myto_string, std::string(), i); }

int recListRelate(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb)
{
    EVS_REFUSE_DEEP(jRecParam);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(recListRelate, -1, pApi, jRecParam, jRecArrayOut, pDb);
}

int recListRelateEx(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut, sqlite3* pDb,
                    bool blBottomUp, std::string strEvent, bool blExtra)
{
    EVS_REFUSE_DEEP(jRecParam);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(recListRelateEx, -1, pApi, jRecParam, jRecArrayOut, pDb, blBottomUp, strEvent,
                     blExtra);
}

int recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApi, -1);
    return EVS_GUARD(recCreate, -1, pApi, jIn, jOut);
}

int recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(recUpdate, -1, pApi, jIn, pDb);
}

int recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(recDelete, -1, pApi, jIn, pDb);
}

int recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(recUpdateSubtree, -1, pApi, jIn, pDb, iType);
}

int runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn, sqlite3* pDb)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(runByEvent, -1, pApi, pApiResult, jIn, pDb);
}

int runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, sqlite3* pDb)
{
    EVS_REFUSE_DEEP(jTask);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);
    return EVS_GUARD(runTaskOne, -1, jTask, pApi, pApiResult, pDb);
}

int sharePath2VolumePath(std::string& strShare, std::string& strOut)
{
    return EVS_GUARD(sharePath2VolumePath, -1, strShare, strOut);
}

int errorNotify() { return EVS_GUARD(errorNotify, -1); }

int getExitStatus(int iStatus, Json::Value& jExit) { return EVS_GUARD(getExitStatus, -1, iStatus, jExit); }

int getExitTypeString(std::string& strExitType, std::string& strOut)
{
    return EVS_GUARD(getExitTypeString, -1, strExitType, strOut);
}

int recResultGetFile(VornJsonDbApi* pApiResult, Json::Value& jIn, Json::Value& jOut)
{
    EVS_REFUSE_DEEP(jIn);
    EVS_CHECK(!pApiResult, -1);
    return EVS_GUARD(recResultGetFile, -1, pApiResult, jIn, jOut);
}

int objectChangeTimeStamp(Json::Value& jRec, bool blToString)
{
    EVS_REFUSE_DEEP(jRec);
    return EVS_GUARD(objectChangeTimeStamp, -1, jRec, blToString);
}

int objectChangeFormatOwner(Json::Value& jRec, bool blAddName)
{
    EVS_REFUSE_DEEP(jRec);
    return EVS_GUARD(objectChangeFormatOwner, -1, jRec, blAddName);
}

int taskPreAction(Json::Value& jInOut)
{
    EVS_REFUSE_DEEP(jInOut);
    return EVS_GUARD(taskPreAction, -1, jInOut);
}

int taskPostAction(Json::Value& jInOut)
{
    EVS_REFUSE_DEEP(jInOut);
    return EVS_GUARD(taskPostAction, -1, jInOut);
}

int resultPostAction(Json::Value& jInOut)
{
    EVS_REFUSE_DEEP(jInOut);
    return EVS_GUARD(resultPostAction, -1, jInOut);
}
