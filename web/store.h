// The scheduler store the server holds open for its whole life (the host
// library's store: both record stores on one connection), used by one
// request at a time.
#ifndef EVS_WEB_STORE_H
#define EVS_WEB_STORE_H

#include <evs_host/store.h>

#include <atomic>
#include <mutex>
#include <string>

namespace web {

class Store {
public:
    Store() = default;  // throws evs_host::HostError when the store cannot be opened
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    const evs_host::Store& host() const { return m_host; }
    sqlite3* db() const { return m_host.db(); }
    VornJsonDbApi* tasks() const { return m_host.tasks(); }
    VornJsonDbApi* results() const { return m_host.results(); }

    // The stored task of that name, or null.
    Json::Value findTask(const std::string& strName) const;
    // The stored task of that name; HttpError 404 when there is none.
    Json::Value task(const std::string& strName) const;
    // Every stored task, in store order.
    Json::Value allTasks() const;

    // Held by every request for as long as it uses the store.
    std::mutex& mutex() { return m_mutex; }

    // Changes as soon as anything may have changed in the database: another
    // connection committed (SQLite's data_version) or this server wrote
    // (noteWrite after every request that changes something).
    std::string changeStamp() const;
    void noteWrite() { ++m_llWrites; }

private:
    evs_host::Store m_host;
    std::mutex m_mutex;
    std::atomic<long long> m_llWrites{0};
};

// The HTTP status of a host library failure.
int statusOf(const evs_host::HostError& e);

}  // namespace web

#endif
