// What a task is tied to by dependencies, as both hosts show it: its
// relatives by the catalogue's walk, and the tasks whose dependency text
// names it, with that text as a delete or rename leaves it.
#ifndef EVS_HOST_RELATIVES_H
#define EVS_HOST_RELATIVES_H

#include <string>
#include <vector>

#include "evs_host/store.h"

namespace evs_host {

// The names of the task's relatives of one type (RTYPE_BOTTM_UP ancestors,
// RTYPE_TOP_DOWN descendants, RTYPE_CANDIDATE neither), in the catalogue's
// order, into vecNames. False when they cannot be listed: its dependencies
// loop or are malformed.
bool relativesOf(const Store& store, const std::string& strName, int iType, std::vector<std::string>& vecNames);

// A stored task whose dependency text names another, with that text now and
// as the catalogue rewrites it.
struct Dependant {
    std::string strName;
    std::string strDependsOn;
    std::string strAfter;
};
// The stored tasks whose dependency text names strName, in store order, each
// with its text after strName is deleted (strNew "") or renamed to strNew.
// Matched and rewritten as the catalogue does: every "[strName]" of the text.
std::vector<Dependant> dependantsOf(const Store& store, const std::string& strName, const std::string& strNew = "");

}  // namespace evs_host

#endif
