// Dependency texts over small catalogues: the names read from a text, the
// relation queries of every kind and the readiness search after each task.
// Input: one task a line, "NAME|DEPENDENCY TEXT"; a line starting with '!'
// puts its task on another event.
#include <set>
#include <sstream>
#include <vector>

#include "frame/depends.h"
#include "internal.h"
#include "support.h"

namespace {

// Every name read comes from a bracket pair of the text, in order.
void checkNames(const std::string& strText)
{
    std::vector<std::string> vecNames;
    const bool blWhole = evs::dependNames(strText, vecNames);
    size_t pos = 0;
    for (const std::string& strName : vecNames) {
        const size_t at = strText.find('[' + strName + ']', pos);
        if (at == std::string::npos || strText.find('[', pos) != at) {
            abort();
        }
        pos = at + strName.size() + 2;
    }
    // Malformed exactly when a "[" without a later "]" follows.
    const size_t posOpen = strText.find('[', pos);
    if (blWhole != (posOpen == std::string::npos)) {
        abort();
    }
}

// Every record answered is a task of the catalogue.
void checkAnswer(const Json::Value& jOut, const std::set<std::string>& setNames)
{
    if (!jOut.isArray() && !jOut.isNull()) {
        abort();
    }
    for (const Json::Value& jRec : jOut) {
        if (!jRec.isObject() || !jRec["task_name"].isString() || setNames.count(jRec["task_name"].asString()) == 0) {
            abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t cbData)
{
    static evsfuzz::MemoryStore* pStore = new evsfuzz::MemoryStore();
    pStore->clear();
    std::istringstream in(evsfuzz::text(pData, cbData));
    std::string strLine;
    std::set<std::string> setNames;
    std::vector<Json::Value> vecTasks;
    for (int i = 0; i < 12 && std::getline(in, strLine); ++i) {
        const bool blOther = !strLine.empty() && strLine[0] == '!';
        const size_t posBar = strLine.find('|');
        Json::Value jTask(Json::objectValue);
        jTask["task_name"] = strLine.substr(blOther ? 1 : 0, posBar == std::string::npos ? std::string::npos
                                                                                   : posBar - (blOther ? 1 : 0));
        jTask["depend_on_task"] = posBar == std::string::npos ? std::string() : strLine.substr(posBar + 1);
        jTask["event"] = blOther ? "other" : "ev";
        jTask["enable"] = true;
        checkNames(jTask["depend_on_task"].asString());
        Json::Value jOut;
        if (pStore->pApi->recCreate(jTask, jOut) == 0) {
            setNames.insert(jTask["task_name"].asString());
            vecTasks.push_back(jOut);
        }
    }
    std::vector<Json::Value> qComplete;
    for (Json::Value& jTask : vecTasks) {
        for (int iType = 0; iType <= 2; ++iType) {
            Json::Value jParam(Json::objectValue);
            jParam["task_name"] = jTask["task_name"];
            jParam["relate_type"] = iType;
            Json::Value jOut;
            if (recListRelate(pStore->pApi, jParam, jOut, pStore->pDb) == 0) {
                checkAnswer(jOut, setNames);
            }
        }
        Json::Value jReady(Json::arrayValue);
        if (getNextReadyTask(qComplete, jTask, pStore->pApi, pStore->pApiResult, pStore->pDb, jReady) >= 0) {
            checkAnswer(jReady, setNames);
        }
        qComplete.push_back(jTask);
    }
    return 0;
}
