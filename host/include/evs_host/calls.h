// The calls of the engine recorded in the store, whatever made them (the
// page, the command, a timer, the boot unit): the results of one call share
// its trigger and fire time. Read newest first a page at a time, each with
// its counts and its state in words, as both hosts show them.
#ifndef EVS_HOST_CALLS_H
#define EVS_HOST_CALLS_H

#include <string>
#include <vector>

#include "evs_host/results.h"
#include "evs_host/store.h"

namespace evs_host {

struct CallCounts {
    size_t nResults = 0, nSucceeded = 0, nFailed = 0, nRunning = 0;
    long long nNotStarted = -1;  // -1: not known (only a host that planned the call knows)
};

struct Call {
    std::string strTrigger;
    long long llFireTime = 0;
    long long llFirstId = 0;  // the call's oldest result: its handle
    long long llLastId = 0;   // its newest: the order of the list
    long long llFirstStart = 0, llLastStop = 0;
    CallCounts counts;
};

// "running", "succeeded", "failed", "nothing ran" and a line for a person
// ("2 succeeded, 1 failed, 1 running").
std::string callState(const CallCounts& counts);
std::string callText(const CallCounts& counts);

// At most nLimit calls whose newest result id is below llBefore (0: no
// bound), newest first. Walks the newest results only until it has seen as
// many calls, then counts each call by the index of calls.
std::vector<Call> listCalls(const Store& store, long long llBefore, size_t nLimit);
// The call whose oldest result is llFirstId, with its results (oldest
// first); false when no such call is stored.
bool findCall(const Store& store, long long llFirstId, Call& call, std::vector<ResultLine>& vecLines);
// The call of these results (trigger, fire time), counted; false when none
// is stored yet.
bool callOf(const Store& store, const std::string& strTrigger, long long llFireTime, Call& call);

}  // namespace evs_host

#endif
