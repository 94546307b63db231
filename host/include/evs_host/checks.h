// Checks a host makes before it writes a task: each problem comes with the
// member it concerns and a message a person can act on. The library itself
// stores whatever it is given; tasks that cannot work then never run and
// leave no trace, so hosts refuse them here.
#ifndef EVS_HOST_CHECKS_H
#define EVS_HOST_CHECKS_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "evs_host/store.h"

namespace evs_host {

struct Problem {
    std::string strField;    // the task member concerned, e.g. "depend_on_task"
    std::string strMessage;  // e.g. depends on "Fetch", which is not a task
};

struct CheckOptions {
    bool blAnyEvent = false;  // accept an event that is not in the event list
};

// Problems of a task record as it would be stored (owner as a uid, times as
// integers). strCurrentName: the stored name of the task being changed ("" when
// creating one); a rename is jTask's task_name differing from it. Empty: fine.
std::vector<Problem> checkTask(const Store& store, const Json::Value& jTask, const std::string& strCurrentName,
                               const CheckOptions& options);

// A loop that tasks to import (vecTasks, as they would be stored) would
// close, the file's tasks counting as existing beside the stored ones: true
// with the first task of vecTasks found in one (strTask) and the problem, in
// the words checkTask uses for a single task ("depending on "B" would close a
// loop: "B" already waits for "A"").
bool importLoop(const Store& store, const std::vector<Json::Value>& vecTasks, std::string& strTask, Problem& problem);

// A task name that can name a run directory and a dependency: not empty, ".",
// "..", nor holding "/", "[", "]" or control characters. "" when fine.
std::string nameProblem(const std::string& strName);

// Reads a dependency text, "" or "[A][B]..." with nothing between the groups,
// into its names. false with a message when it is malformed.
bool parseDependencies(const std::string& strText, std::vector<std::string>& vecNames, std::string& strProblem);
// The dependency text of a list of names: [A][B].
std::string dependencyText(const std::vector<std::string>& vecNames);

// Mail addresses separated by ","; "" when every one can be handed over.
std::string mailProblem(const std::string& strList);

// Whether the event is in the installed event list or is one of the
// administrator's events; "" when it is.
std::string eventProblem(const std::string& strEvent);
// The names of the event list, in its order (empty when it cannot be read),
// then those of the administrator's events.
std::vector<std::string> eventNames();

// Why a settings section cannot be stored as it is: not an object, no "type",
// or, for the "evornscheduler" section, a member it does not know or of the
// wrong type (see task_document.h), an output_path that is no usable share
// path (every launch would fail). "" when it can be stored.
std::string settingsProblem(const Json::Value& jSection);

// Durations as people write them: "90", "90s", "30m", "2h", "1h30m".
// false when the text is none of these.
bool parseDuration(const std::string& strText, long long& llSeconds);

// Owners: a user name or a numeric uid, resolved against the user database.
bool ownerFromText(const std::string& strText, uid_t& uid, std::string& strProblem);
// The user's name; "" when no user has the uid.
std::string ownerName(long long llUid);

}  // namespace evs_host

#endif
