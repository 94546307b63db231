// Runs started from the page: each is an engine's process of its own (this
// program again, as host/engine_call starts it) that opens its own store and
// runs an event or one task, so a request never waits for a run. The board
// of a run is read from the store: the results its planned tasks got in it.
#ifndef EVS_WEB_RUNS_H
#define EVS_WEB_RUNS_H

#include "common.h"
#include "store.h"

#include <evs_host/engine_call.h>
#include <evs_host/outcome.h>
#include <evs_host/plan.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace web {

class Runs {
public:
    Runs();
    // Starts a worker; answers the new run's id. The plan (the tasks the run
    // starts or should start) is read under the caller's store lock.
    int startEvent(Store& store, const std::string& strEvent);
    int startTask(Store& store, const std::string& strTask);
    // The runs this server started, newest first.
    Json::Value list();
    // What the board of the store needs of each run this server started,
    // newest first: the call it made (its fire time once a result tells it)
    // and how many tasks it planned.
    struct PageCall {
        int iId = 0;
        std::string strKind, strName, strTrigger;
        long long llFrom = 0, llFireTime = 0;
        long long llAfterResultId = 0;  // its results have greater ids
        bool blEnded = false;
        size_t nPlanned = 0;
    };
    std::vector<PageCall> pageCalls(Store& store);
    // How many of them have not ended.
    size_t liveCount();
    // One row per planned task: waiting, running, succeeded, failed, not
    // started or skipped, with the words the command shows for it.
    Json::Value board(Store& store, int iId);
    // The results of this run that are running now, as (task, result id):
    // only the results its board shows, none of another run of the same
    // tasks (HttpError 404 for an unknown run).
    std::vector<std::pair<std::string, long long>> runningResults(Store& store, int iId);
    // Asks the run's engine to start nothing more (before its runs are stopped).
    void stopStarting(int iId);

private:
    struct Run {
        int iId = 0;
        std::string strKind, strName;
        bool blEnded = false;
        int iStatus = 0;
        evs_host::Plan plan;
        evs_host::RunWindow window;
        // Its engine's process: the worker's pid, and the stop pipe that,
        // closed, makes the engine start nothing more.
        std::shared_ptr<evs_host::EngineProcess> pEngine;
        bool blStopAsked = false;
    };
    struct State {
        std::mutex mutex;
        std::map<int, Run> mapRuns;
        int iNextId = 1;
    };
    int start(const evs_host::EngineRequest& request, evs_host::Plan plan, const evs_host::RunWindow& window);
    // A copy of the run (HttpError 404 for an unknown one) and the outcomes
    // of its planned tasks, read under the caller's store lock.
    std::vector<evs_host::Outcome> outcomes(Store& store, int iId, Run& run);
    static void drainWorkerOutput(int fdRead);
    // Watches the run's engine until it has ended: its start and its report
    // go into the run's window, under the lock the requests take.
    static void watchWorker(std::shared_ptr<State> pState, int iId, std::shared_ptr<evs_host::EngineProcess> pEngine);
    static Json::Value describe(const Run& run);

    std::shared_ptr<State> m_pState;
};

}  // namespace web

#endif
