// Which tasks may start once a run has ended: the finished task's
// descendants that are enabled and whose every dependency has finished in
// this run-loop call (and, under run_if "succeeded", ended normal with 0).
#include "engine/run.h"
#include "engine/run_if.h"
#include "frame/depends.h"
#include "frame/json_get.h"
#include "frame/log.h"
#include "frame/json_file.h"
#include "frame/sqlite_holders.h"
#include "internal.h"

static constexpr const char* kLogUnit = "evornscheduler_lib";

using std::string;

namespace {

bool hasFinished(std::string_view strName, const string& strJustEnded, const std::vector<Json::Value>& qComplete)
{
    if (strName == strJustEnded) {
        return true;
    }
    for (const Json::Value& jDone : qComplete) {
        const Json::Value& jName = evs::memberOf(jDone, "task_name");
        if (jName.isString() && jName.asString() == strName) {
            return true;
        }
    }
    return false;
}

// How an entry's run ended: the loop's entries carry exit_info only for a
// run that did not end normal 0, so that they stay small.
const Json::Value* exitOfEntry(const Json::Value& jEntry)
{
    static const Json::Value jSucceeded = [] {
        Json::Value jExit(Json::objectValue);
        jExit["exit_type"] = "normal";
        jExit["exit_code"] = 0;
        return jExit;
    }();
    const Json::Value& jExit = evs::memberOf(jEntry, "exit_info");
    return jExit.isNull() ? &jSucceeded : &jExit;
}

// The end of the dependency's run in this call: the run just ended, or the
// latest of that name the loop collected.
const Json::Value* exitOf(std::string_view strName, const Json::Value& jJustEnded, const string& strJustEnded,
                          const std::vector<Json::Value>& qComplete)
{
    if (strName == strJustEnded) {
        return exitOfEntry(jJustEnded);
    }
    for (auto it = qComplete.rbegin(); it != qComplete.rend(); ++it) {
        const Json::Value& jName = evs::memberOf(*it, "task_name");
        if (jName.isString() && jName.asString() == strName) {
            return exitOfEntry(*it);
        }
    }
    return nullptr;
}

// What ended in this call, as the candidates' checks ask it.
struct Ended {
    const Json::Value& jTask;  // the run just ended
    const string& strName;     // its name
    const std::vector<Json::Value>& qComplete;
};

// The tasks that wait for the one just ended, with their working keys, read
// in one snapshot.
int readCandidates(const Json::Value& jName, VornJsonDbApi* pApi, sqlite3* pDb, Json::Value& jArray)
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = jName;
    evs::ReadSnapshot snapshot(pDb);
    EVS_CHECK_AS(0 > recListRelateEx(pApi, jFilter, jArray, pDb, false, string(""), false),
                 "0 > recListRelateEx(pApi, jFilter, jArray, pDb, false, string(\"\") , false)", -1);
    evs::keyTaskCopies(pDb, pApi->tableName(), jArray);
    return 0;
}

// The dependency text of a candidate that is enabled and waits for
// something; false when it is none (a malformed member said so).
bool enabledDependencies(const Json::Value& jCandidate, string& strTaskDepend)
{
    if (jCandidate.isMember("enable")) {
        if (!jCandidate["enable"].isBool()) {
            EVS_ERROR("!jArray[i][\"enable\"].isBool()");
            return false;
        }
        if (!jCandidate["enable"].asBool()) {
            return false;
        }
    }
    if (!jCandidate.isMember("depend_on_task")) {
        return false;
    }
    if (!jCandidate["depend_on_task"].isString()) {
        EVS_ERROR("!jArray[i][\"depend_on_task\"].isString()");
        return false;
    }
    strTaskDepend = jCandidate["depend_on_task"].asString();
    if (strTaskDepend.empty()) {
        EVS_ERROR("strTaskDepend.empty()");
        return false;
    }
    return true;
}

// Whether every dependency of the candidate has finished in this call.
evs::DependWalk walkWaits(const string& strCandidate, const string& strTaskDepend, const Ended& ended)
{
    return evs::walkDependNames(strTaskDepend, [&](std::string_view strDepend) {
        EVS_DIAG("task=%s checking depend=%s", strCandidate.c_str(), string(strDepend).c_str());
        if (hasFinished(strDepend, ended.strName, ended.qComplete)) {
            return true;
        }
        EVS_DIAG("task[%s] wait for task[%s]", strCandidate.c_str(), string(strDepend).c_str());
        EVS_DIAG("task=%s is not ready to run", strCandidate.c_str());
        return false;
    });
}

// Whether the candidate's run_if lets it start after how its dependencies
// ended.
bool runIfAllows(const Json::Value& jCandidate, const string& strCandidate, const Ended& ended)
{
    if (evs::runIfOf(jCandidate) == evs::RunIf::Unknown) {
        EVS_ERROR("task=%s run_if=%s is neither \"finished\" nor \"succeeded\", taken as \"finished\"",
                  strCandidate.c_str(), evs::jsonToString(evs::memberOf(jCandidate, "run_if")).c_str());
    }
    const string strRefusal = evs::runIfRefusal(jCandidate, [&](std::string_view strName) {
        return exitOf(strName, ended.jTask, ended.strName, ended.qComplete);
    });
    if (!strRefusal.empty()) {
        EVS_DIAG("task=%s is not started: %s", strCandidate.c_str(), strRefusal.c_str());
        return false;
    }
    return true;
}

}  // namespace

namespace evs {

namespace {

// The connection's count of other connections' commits; -1 when unknown.
int64_t dataVersionOf(sqlite3* pDb)
{
    const StatementUse use(pDb, "PRAGMA data_version;");
    if (use.get() == nullptr || sqlite3_step(use.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(use.get(), 0);
}

}  // namespace

bool DependTexts::refresh(sqlite3* pDb, const std::string& strTable)
{
    // Taken before the read: a commit between the two is read again next time.
    const int64_t llVersion = dataVersionOf(pDb);
    if (m_blRead && llVersion >= 0 && llVersion == m_llVersion) {
        return true;
    }
    m_llVersion = llVersion;
    return read(pDb, strTable);
}

bool DependTexts::read(sqlite3* pDb, const std::string& strTable)
{
    m_vecTexts.clear();
    m_blRead = false;
    evs::SqliteText szSql(sqlite3_mprintf(
        "SELECT CAST(depend_on_task AS TEXT) FROM \"%w\" WHERE instr(depend_on_task, '[') > 0;", strTable.c_str()));
    if (!szSql) {
        return false;
    }
    sqlite3_stmt* pRaw = nullptr;
    const int iPrepared = sqlite3_prepare_v2(pDb, szSql.get(), -1, &pRaw, nullptr);
    evs::Statement stmt(pRaw);
    if (iPrepared != SQLITE_OK) {
        return false;
    }
    int iStep = 0;
    while ((iStep = sqlite3_step(pRaw)) == SQLITE_ROW) {
        const unsigned char* pText = sqlite3_column_text(pRaw, 0);
        if (pText != nullptr) {
            m_vecTexts.emplace_back(reinterpret_cast<const char*>(pText),
                                    static_cast<size_t>(sqlite3_column_bytes(pRaw, 0)));
        }
    }
    if (iStep != SQLITE_DONE) {
        m_vecTexts.clear();
        return false;
    }
    m_blRead = true;
    return true;
}

bool DependTexts::mayBeNamed(const std::string& strName) const
{
    if (!m_blRead) {
        return true;
    }
    const std::string strMark = "[" + strName + "]";
    for (const std::string& strText : m_vecTexts) {
        if (strText.find(strMark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

}  // namespace evs

int getNextReadyTask(const std::vector<Json::Value>& qComplete, Json::Value& jTask, VornJsonDbApi* pApi,
                     VornJsonDbApi* pApiResult, sqlite3* pDb, Json::Value& jTaskArrayOut)
{
    EVS_CHECK(jTask.type() != Json::objectValue, -1);
    EVS_CHECK(!pApi, -1);
    EVS_CHECK(!pApiResult, -1);
    EVS_CHECK(!pDb, -1);
    EVS_CHECK(jTaskArrayOut.type() != Json::arrayValue, -1);

    // Read without adding a member to the run loop's document.
    const Json::Value& jName = static_cast<const Json::Value&>(jTask)["task_name"];
    Json::Value jArray(Json::arrayValue);
    if (readCandidates(jName, pApi, pDb, jArray) < 0) {
        return -1;
    }

    const string strJustEnded = jName.isString() ? jName.asString() : string();
    const Ended ended{jTask, strJustEnded, qComplete};
    int iResult = -1;
    for (Json::ArrayIndex i = 0; jArray.isArray() && i < jArray.size(); ++i) {
        const Json::Value& jCandidate = jArray[i];
        if (!jCandidate.isObject()) {
            continue;
        }
        const string strCandidate = jCandidate["task_name"].isString() ? jCandidate["task_name"].asString() : string();
        string strTaskDepend;
        if (!enabledDependencies(jCandidate, strTaskDepend)) {
            continue;
        }
        const evs::DependWalk walk = walkWaits(strCandidate, strTaskDepend, ended);
        // A "[" without its "]" ends the whole examination.
        if (EVS_FAILED_AS(walk == evs::DependWalk::Unterminated,
                          "string::npos == (posEnd = strTaskDepend.find(\"]\", posStart))")) {
            return iResult;
        }
        if (walk == evs::DependWalk::Stopped || !runIfAllows(jCandidate, strCandidate, ended)) {
            continue;
        }
        EVS_DIAG("task=%s is ready to run", strCandidate.c_str());
        jTaskArrayOut.append(jCandidate);
        iResult = static_cast<int>(jTaskArrayOut.size());
    }
    return iResult == -1 ? 0 : iResult;
}
