// An engine in a process of its own, for tests that change what only the
// engine sees (its clock, under libfaketime's preload): runs the named task
// on demand over the sandbox root's store and answers 0 once its run is
// recorded.
#include <cstdio>

#include "evornscheduler.h"

// The logging switches are the host program's: its lines go to the system log.
bool blDebugOutput = false;
bool blLogToStdout = false;

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s TASK\n", argv[0]);
        return 2;
    }
    Json::Value jConfig;
    sqlite3* pDb = nullptr;
    VornJsonDbApi* pApi = nullptr;
    VornJsonDbApi* pApiResult = nullptr;
    if (initConfig("task", jConfig, &pDb, &pApi) != 0 || initConfig("task_result", jConfig, &pDb, &pApiResult) != 0) {
        freeConfig(&pDb, &pApi, &pApiResult);
        return 3;
    }
    Json::Value jFilter(Json::objectValue);
    jFilter["task_name"] = argv[1];
    Json::Value jTask;
    const int iRet = pApi->recGetOne(jFilter, jTask) == 1 ? runTaskOne(jTask, pApi, pApiResult, pDb) : -1;
    freeConfig(&pDb, &pApi, &pApiResult);
    return iRet == 0 ? 0 : 1;
}
