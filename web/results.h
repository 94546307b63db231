// The result list the page filters: which results match is asked of the
// database (one bound statement over the result table, newest first), and
// only the records shown are built, so a list of 10,000 results costs
// little more than the page it shows.
#ifndef EVS_WEB_RESULTS_H
#define EVS_WEB_RESULTS_H

#include "store.h"

#include <string>

namespace web {

struct ResultQuery {
    std::string strTask;     // "" for every task
    bool blFailed = false;   // only runs that ended other than normal 0
    bool blSince = false;
    long long iSince = 0;    // start_time from
    long long iBefore = 0;   // only result ids below it (the next page); 0: none
    int iLimit = 200;
};

// The newest iLimit matching result records, newest first; iMatching
// receives how many match in all (iBefore left aside).
Json::Value findResults(Store& store, const ResultQuery& query, int& iMatching);

}  // namespace web

#endif
