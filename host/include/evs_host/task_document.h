// Documents a person gives the hosts: which members of a task a person may
// set and which belong to the engines, what a new task starts with, and which
// members of the scheduler's settings section exist and of what type. The
// command and the web server refuse the same documents for the same reasons.
#ifndef EVS_HOST_TASK_DOCUMENT_H
#define EVS_HOST_TASK_DOCUMENT_H

#include <json/json.h>

#include <string>
#include <vector>

namespace evs_host {

// The task columns a person sets, in the order export writes them.
const std::vector<std::string>& taskDocumentMembers();

// Why a member cannot be in a task document: run state the engines keep
// (status, last_*, pid) or a name that is no column a person sets, with the
// nearest known name suggested. vecAlsoAccepted: names a host accepts beside
// the columns (a rename's old_task_name, the page's own spellings). "" when
// the member may be given.
std::string taskMemberProblem(const std::string& strKey, const std::vector<std::string>& vecAlsoAccepted = {});
// The first such problem of a document's members; "" when none has one.
std::string taskDocumentProblem(const Json::Value& jDocument, const std::vector<std::string>& vecAlsoAccepted = {});

// The longest task name a person may give (in bytes): a name is a
// directory under the run root and a word in mails and dependency lists.
constexpr size_t kMaxTaskNameLength = 128;
// Why a name given anew (a new task, a rename) cannot be passed on by the
// hosts: a "," (--after splits on commas) or more than kMaxTaskNameLength
// bytes. "" when fine. Names stored before these rules keep working.
std::string newTaskNameProblem(const std::string& strName);

// What a new task is before a document's members are laid over it.
Json::Value newTaskDefaults(long long llOwner);
// Gives a new task's document the defaults of the members it leaves out.
void addNewTaskDefaults(Json::Value& jTask, long long llOwner);
// Only the members that define a task (no run state, no null member).
Json::Value taskDefinition(const Json::Value& jTask);

// The settings section every member of which the scheduler reads.
constexpr const char* kSchedulerSection = "evornscheduler";
// Why a member of the scheduler's section cannot be stored as given: an
// unknown name (the nearest known one suggested) or a value of the wrong
// type. "" when fine.
std::string settingsMemberProblem(const std::string& strKey, const Json::Value& jValue);
// The stored settings section of this type ({} when there is none); throws
// HostError(Fault::Store) when the settings cannot be read.
Json::Value storedSettings(const std::string& strType = kSchedulerSection);
// The stored section with the members of jChange laid over it: a change names
// only what it changes, and a member set to null is removed.
Json::Value changedSettings(const Json::Value& jStored, const Json::Value& jChange);

// The known name nearest to strName by edit distance, when near enough to be
// a slip of the hand; "" otherwise.
std::string nearestName(const std::string& strName, const std::vector<std::string>& vecKnown);

// Documents nested deeper than this are refused before any operation sees
// them (the library refuses them too).
constexpr int kMaxDocumentDepth = 64;
// Whether jValue nests containers deeper than iLimit levels.
bool nestedDeeperThan(const Json::Value& jValue, int iLimit = kMaxDocumentDepth);

}  // namespace evs_host

#endif
