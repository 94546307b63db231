// The checks every input goes through before the server writes anything,
// and the words it shows for a run's end: the command's own (the host
// library's), reached through this one adapter.
#ifndef EVS_WEB_CHECKS_H
#define EVS_WEB_CHECKS_H

#include "store.h"

#include <set>
#include <string>
#include <vector>

namespace web::checks {

// Each throws HttpError (400 bad input, 404 not found, 409 conflict) with the
// message the command prints for the same fault.
void taskName(const std::string& strName);
void eventName(const std::string& strEvent);
// The names of a dependency text ("[A][B]"); throws when it is malformed.
std::vector<std::string> dependencyNames(const std::string& strText);
// A whole task record in stored form before it is created (strCurrentName
// empty) or written over the stored task of that name.
void taskRecord(Store& store, const Json::Value& jTask, const std::string& strCurrentName);
// A new name for a stored task.
void rename(Store& store, const std::string& strOld, const std::string& strNew);
// The uid of an owner given as a uid (number or digits) or a user name.
Json::Int64 ownerId(const Json::Value& jOwner);
// A settings section before it is stored.
void settingsSection(const Json::Value& jSection);

// "normal 0", "by_signal 9", ... ; "" for a run that has not ended.
std::string exitInWords(const Json::Value& jExitInfo);
// A run that ended other than normal 0.
bool failed(const Json::Value& jExitInfo);

// The share names the platform knows (for the output_path picker).
std::vector<std::string> shareNames();

}  // namespace web::checks

#endif
