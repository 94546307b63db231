#include "store.h"

#include "common.h"

namespace web {

Json::Value Store::findTask(const std::string& strName) const
{
    Json::Value jTask;
    return m_host.findTask(strName, jTask) ? jTask : Json::Value();
}

Json::Value Store::task(const std::string& strName) const
{
    try {
        return m_host.task(strName);
    } catch (const evs_host::HostError& e) {
        throw HttpError(statusOf(e), e.what());
    }
}

Json::Value Store::allTasks() const { return m_host.allTasks(); }

int statusOf(const evs_host::HostError& e)
{
    switch (e.fault()) {
        case evs_host::Fault::Usage:
        case evs_host::Fault::Invalid: return 400;
        case evs_host::Fault::NotFound: return 404;
        case evs_host::Fault::Store:
        case evs_host::Fault::Failed: return 500;
    }
    return 500;
}

}  // namespace web
