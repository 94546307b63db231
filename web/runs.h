// Runs started from the page: each is a worker process of the server (this
// program again, in worker mode) that opens its own store and runs an event
// or one task, so a request never waits for a run. The board of a run is
// read from the store: the results its tasks got since it started.
#ifndef EVS_WEB_RUNS_H
#define EVS_WEB_RUNS_H

#include "store.h"

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace web {

// Worker mode: "event NAME" or "task NAME"; the exit status of the process.
int workerMain(const std::string& strKind, const std::string& strName);

class Runs {
public:
    Runs();
    // Start a worker; answers the new run's id. The plan (the tasks the run
    // starts or should start) is read under the caller's store lock.
    int startEvent(Store& store, const std::string& strEvent);
    int startTask(Store& store, const std::string& strTask);
    // The runs this server started, newest first.
    Json::Value list();
    // One row per planned task: waiting, running, done or skipped.
    Json::Value board(Store& store, int iId);

    struct PlannedTask {
        std::string strName;
        std::vector<std::string> deps;
        bool blEnabled = true;
        bool blRunIfSucceeded = false;
        int iLevel = 0;
    };

private:
    struct Run {
        int iId = 0;
        std::string strKind, strName;
        time_t tStart = 0;
        pid_t pid = -1;
        bool blEnded = false;
        int iStatus = 0;
        std::vector<PlannedTask> plan;
    };
    struct State {
        std::mutex mutex;
        std::map<int, Run> runs;
        int iNextId = 1;
    };
    int start(const std::string& strKind, const std::string& strName, std::vector<PlannedTask> plan);
    static Json::Value describe(const Run& run);

    std::shared_ptr<State> m_state;
};

// The tasks an event starts, level by level: its enabled tasks that wait for
// nothing, then every task that waits for a planned one.
std::vector<Runs::PlannedTask> eventPlan(const Json::Value& jTasks, const std::string& strEvent);

}  // namespace web

#endif
