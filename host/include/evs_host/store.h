// The scheduler store as a host holds it: both record stores on one
// connection, opened on construction and closed on every way out, and the
// host's error type, whose kind decides how a host reports it.
#ifndef EVS_HOST_STORE_H
#define EVS_HOST_STORE_H

#include <evornscheduler.h>

#include <stdexcept>
#include <functional>
#include <string>
#include <vector>

namespace evs_host {

enum class Fault {
    Usage,     // the request itself is malformed
    NotFound,  // it names a task, result or section that does not exist
    Invalid,   // it would store something that cannot work
    Store,     // the store cannot be opened or read
    Failed,    // an operation failed while doing what was asked
};

class HostError : public std::runtime_error {
public:
    HostError(Fault fault, const std::string& strMessage) : std::runtime_error(strMessage), m_fault(fault) {}
    Fault fault() const { return m_fault; }

private:
    Fault m_fault;
};

class Store {
public:
    // Throws HostError(Fault::Store) when either store cannot be opened.
    Store();
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    sqlite3* db() const { return m_pDb; }
    VornJsonDbApi* tasks() const { return m_pApi; }
    VornJsonDbApi* results() const { return m_pApiResult; }

    // The stored task of that name into jOut; false when there is none.
    bool findTask(const std::string& strName, Json::Value& jOut) const;
    // The same, throwing HostError(Fault::NotFound) when there is none.
    Json::Value task(const std::string& strName) const;
    // Every task record, in store order.
    Json::Value allTasks() const;
    // The result records matching the filter, in store order.
    Json::Value results(const Json::Value& jFilter) const;
    // One result by its id; false when there is none.
    bool findResult(long long llResultId, Json::Value& jOut) const;

    // How writes made as one change ended.
    enum class WriteEnd { Committed, NotBegun, NotCommitted };
    // Makes the writes of fnWrites as one change: all of them or none. What
    // fnWrites throws rolls them back and goes on to the caller.
    WriteEnd writeAtOnce(const std::function<void()>& fnWrites) const;

private:
    sqlite3* m_pDb = nullptr;
    VornJsonDbApi* m_pApi = nullptr;
    VornJsonDbApi* m_pApiResult = nullptr;
};

// SQLite's full integrity check of the store (every page read): the
// problems it names, at most 100; none when the store is intact.
std::vector<std::string> storeProblems(const Store& store);

// Why a change of the store could not be made, in words a person can act on,
// as seen now: the disk holding the database full, or the store locked by
// another process (llWaitedSeconds: how long the change waited for it). ""
// when neither is the case.
std::string storeTrouble(long long llWaitedSeconds);

// The text of a name in messages: quoted, control characters escaped.
std::string quoted(const std::string& str);

}  // namespace evs_host

#endif
