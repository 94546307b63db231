#include "store.h"

#include "common.h"

#include <stdexcept>

namespace web {

Store::Store()
{
    Json::Value jConfig;
    if (initConfig("task", jConfig, &m_pDb, &m_pApi) != 0 ||
        initConfig("task_result", jConfig, &m_pDb, &m_pApiResult) != 0) {
        freeConfig(&m_pDb, &m_pApi, &m_pApiResult);
        throw std::runtime_error("cannot open the scheduler store");
    }
}

Store::~Store() { freeConfig(&m_pDb, &m_pApi, &m_pApiResult); }

Json::Value Store::findTask(const std::string& strName) const
{
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = strName;
    Json::Value jTask;
    int iFound = m_pApi->recGetOne(jFilter, jTask);
    if (iFound < 0) {
        throw HttpError(500, "cannot read the task " + strName + " from the store");
    }
    return iFound == 0 ? Json::Value() : jTask;
}

Json::Value Store::task(const std::string& strName) const
{
    Json::Value jTask = findTask(strName);
    if (jTask.isNull()) {
        throw HttpError(404, "no task named " + strName);
    }
    return jTask;
}

Json::Value Store::allTasks() const
{
    Json::Value jFilter(Json::objectValue), jOut;
    if (m_pApi->recList(jFilter, jOut) < 0) {
        throw HttpError(500, "cannot list the tasks in the store");
    }
    return jOut;
}

}  // namespace web
