// The scheduler store the server holds open for its whole life: both record
// stores on one connection, used by one request at a time.
#ifndef EVS_WEB_STORE_H
#define EVS_WEB_STORE_H

#include <evornscheduler.h>

#include <mutex>
#include <string>

namespace web {

class Store {
public:
    Store();  // throws std::runtime_error when the store cannot be opened
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    sqlite3* db() const { return m_pDb; }
    VornJsonDbApi* tasks() const { return m_pApi; }
    VornJsonDbApi* results() const { return m_pApiResult; }

    // The stored task of that name, or null.
    Json::Value findTask(const std::string& strName) const;
    // The stored task of that name; HttpError 404 when there is none.
    Json::Value task(const std::string& strName) const;
    // Every stored task, in store order.
    Json::Value allTasks() const;

    // Held by every request for as long as it uses the store.
    std::mutex& mutex() { return m_mutex; }

private:
    sqlite3* m_pDb = nullptr;
    VornJsonDbApi* m_pApi = nullptr;
    VornJsonDbApi* m_pApiResult = nullptr;
    std::mutex m_mutex;
};

}  // namespace web

#endif
