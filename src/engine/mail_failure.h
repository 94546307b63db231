// Why a completion mail could not be handed over: said on the run's result
// (the optional mail_failure column), so that the hosts show it.
#ifndef EVS_ENGINE_MAIL_FAILURE_H
#define EVS_ENGINE_MAIL_FAILURE_H

#include <sqlite3.h>

#include <string>

#include <json/json.h>

namespace evs {

// "mail to ADDRESS not sent: WHY", WHY read from the mail settings the
// hand-over uses (no sendmail at PATH, no sender address, ...).
std::string mailFailureText(const std::string& strAddress);

// Adds strText to jResult's mail_failure ("; " between addresses).
void noteMailFailure(Json::Value& jResult, const std::string& strText);

// Stores jResult's mail_failure on its record, when it has one. A failure
// is logged: the run stays recorded.
void storeMailFailure(sqlite3* pDb, const Json::Value& jResult);

}  // namespace evs

#endif
