// Result lists as the hosts filter them (by task, failure, start time, a
// page): which results match is asked of the database, one bound statement
// over the result table, newest first, and only the lines kept are built,
// so a list of 10,000 results costs little more than what it shows.
#ifndef EVS_HOST_RESULTS_H
#define EVS_HOST_RESULTS_H

#include <memory>
#include <string>
#include <vector>

#include "evs_host/store.h"

namespace evs_host {

struct ResultQuery {
    std::string strTask;      // "" for every task
    bool blFailed = false;    // only runs that ended other than normal 0
    bool blSince = false;
    long long llSince = 0;    // start_time from
    long long llBefore = 0;   // only result ids below it (the next page); 0: none
    size_t nLimit = 0;        // the newest this many; 0: every match
    bool blEnded = false;     // only ended runs (stop_time holds a time)
    bool blCount = true;      // count the matches (nMatching), up to kMatchingBound; false: nMatching is
                              // the lines' count
};

// The most matches a list counts; beyond it the list says only "more".
constexpr size_t kMatchingBound = 10000;

// What a list shows of one result, read from its row.
struct ResultLine {
    long long llId = 0;
    std::string strTask;
    std::string strTrigger;
    long long llStart = 0;
    bool blEnded = false;  // stop_time holds a time
    long long llStop = 0;
    long long llSeconds = 0;  // how long it ran (runSeconds), once ended
    std::string strExit;   // the exit words ("normal 0", "by_signal 15"), "" when none
    bool blEngineGone = false;  // open, and its engine is gone (engineGone): recorded at the next run
};

struct ResultList {
    std::vector<ResultLine> lines;  // newest first
    size_t nMatching = 0;           // the matches, llBefore and nLimit left aside (see blCount), at most
                                    // kMatchingBound
    bool blMoreMatching = false;    // more than kMatchingBound match
};

// The columns a ResultLine is read from, in this order, for a SELECT.
extern const char* const kResultLineColumns;
// The SQL condition of a run that ended other than normal 0.
extern const char* const kFailedCondition;
// Reads ResultLines from the rows of a statement that selects
// kResultLineColumns; the common text of a success is known without reading
// it as JSON.
class ResultLineReader {
public:
    ResultLineReader();
    ResultLine line(sqlite3_stmt* pRow);

private:
    std::string exit(const std::string& strText);
    std::unique_ptr<Json::CharReader> m_reader;
};

// Throws HostError(Fault::Store) when the store cannot be read.
ResultList listResults(const Store& store, const ResultQuery& query);
// The event_fire_time of the newest result an event triggered; false when it
// triggered none.
bool lastFireTime(const Store& store, const std::string& strEvent, long long& llFireTime);
// The whole records of these results, in the order of the ids.
Json::Value resultRecords(const Store& store, const std::vector<long long>& ids);

}  // namespace evs_host

#endif
