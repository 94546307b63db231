// Runs started from the page: each is a worker process of the server (this
// program again, in worker mode) that opens its own store and runs an event
// or one task, so a request never waits for a run. The board of a run is
// read from the store: the results its planned tasks got in that run.
#ifndef EVS_WEB_RUNS_H
#define EVS_WEB_RUNS_H

#include "common.h"
#include "store.h"

#include <evs_host/outcome.h>
#include <evs_host/plan.h>

#include <sys/types.h>

#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace web {

// Worker mode: "event NAME" or "task NAME"; the exit status of the process.
// The library's lines go to its standard output, where the server reads them
// (beside the runs' output, which the engine copies there and the server
// drops).
// Just before it calls the engine the worker writes the time to descriptor
// fdStart (when it is not -1) and closes it: the engine stamps the run's
// results with its own clock from then on, so the board knows which results
// are this run's however long the worker took to start. fdStop (when not -1)
// is the read end of the run's stop pipe, fdReport (when not -1) the write
// end of its report pipe, both handed to the engine.
int workerMain(const std::string& strKind, const std::string& strName, int fdStart, int fdStop, int fdReport);

class Runs {
public:
    Runs();
    // Start a worker; answers the new run's id. The plan (the tasks the run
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
        pid_t pid = -1;
        bool blEnded = false;
        int iStatus = 0;
        evs_host::Plan plan;
        evs_host::RunWindow window;
        // The write end of the worker's stop pipe: closed, the engine starts
        // nothing more (a stop of the run, or the worker's end).
        std::shared_ptr<Fd> stopWrite;
        bool blStopAsked = false;
    };
    struct State {
        std::mutex mutex;
        std::map<int, Run> runs;
        int iNextId = 1;
    };
    int start(const std::string& strKind, const std::string& strName, evs_host::Plan plan,
              const evs_host::RunWindow& window);
    // A copy of the run (HttpError 404 for an unknown one) and the outcomes
    // of its planned tasks, read under the caller's store lock.
    std::vector<evs_host::Outcome> outcomes(Store& store, int iId, Run& run);
    static void drainWorkerOutput(int fdRead);
    // Reads the call's report into the run's window until the worker and
    // its runs closed the pipe.
    static void readReportLines(std::shared_ptr<State> state, int iId, int fdRead);
    static Json::Value describe(const Run& run);

    std::shared_ptr<State> m_state;
};

}  // namespace web

#endif
