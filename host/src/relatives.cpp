// A task's relatives by the catalogue's walk, and the tasks that name it.
#include "evs_host/relatives.h"

#include <evornscheduler.h>

#include "frame/json_get.h"

namespace evs_host {

// Answers two questions about how tasks hang together: which tasks the catalogue relates to a
// given one, and which tasks carry its bracketed name in their depend_on_task text. The first
// hands a name and a relation type to the catalogue and reports failure by its return value. The
// second scans the stored tasks itself and pairs the present text with the text after a rename or
// removal, without writing anything to the store.
bool relativesOf(const Store& store, const std::string& strName, int iType, std::vector<std::string>& vecNames)
{
    Json::Value jIn(Json::objectValue), jOut(Json::arrayValue);
    jIn["task_name"] = strName;
    jIn["relate_type"] = iType;
    if (recListRelate(store.tasks(), jIn, jOut, store.db()) != 0) {
        return false;
    }
    // Cleared after the walk has succeeded, so a failure leaves the caller's list as it was.
    vecNames.clear();
    for (const Json::Value& jRec : jOut) {
        vecNames.push_back(evs::textOf(jRec, "task_name"));
    }
    return true;
}

namespace {

std::string replacedEvery(std::string strText, const std::string& strOld, const std::string& strNew)
{
    // The search goes on behind the inserted text, so a new name that contains the old one is not
    // replaced again. The old text must not be empty, or the loop would not end.
    for (size_t pos = strText.find(strOld); pos != std::string::npos; pos = strText.find(strOld, pos + strNew.size())) {
        strText.replace(pos, strOld.size(), strNew);
    }
    return strText;
}

}  // namespace

std::vector<Dependant> dependantsOf(const Store& store, const std::string& strName, const std::string& strNew)
{
    // The brackets make this a match of the whole name: "[a]" is not found in "[ab]". With
    // "[a][b]", renaming a to c gives "[c][b]", and an empty new name gives "[b]".
    const std::string strMark = "[" + strName + "]";
    const std::string strNewMark = strNew.empty() ? "" : "[" + strNew + "]";
    std::vector<Dependant> vecOut;
    for (const Json::Value& jTask : store.allTasks()) {
        const std::string strText = evs::textOf(jTask, "depend_on_task");
        if (strText.find(strMark) != std::string::npos) {
            vecOut.push_back({evs::textOf(jTask, "task_name"), strText, replacedEvery(strText, strMark, strNewMark)});
        }
    }
    return vecOut;
}

}  // namespace evs_host
