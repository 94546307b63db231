// evornscheduler task relate: a task's ancestors, descendants or candidates.

#include <iostream>

#include "task_parts.h"
#include "evs_host/relatives.h"

namespace cli {
namespace {

using evs_host::Fault;

// Lists the tasks related to one task through dependencies. The relation word picks the kind of
// search, relativesOf fills the list of names, and these go out as a JSON array or one to a line.
int relateTask(const std::string& strName, const std::string& strRelation)
{
    evs_host::Store store;
    store.task(strName);
    // Any other word falls through to candidates, so a new relation needs a branch here as well as
    // an entry in the option's IsMember list.
    const int iType = strRelation == "ancestors" ? RTYPE_BOTTM_UP : strRelation == "descendants" ? RTYPE_TOP_DOWN : RTYPE_CANDIDATE;
    std::vector<std::string> vecNames;
    // An empty list with a true result is no error: the text form then prints nothing and the
    // command still succeeds.
    if (!evs_host::relativesOf(store, strName, iType, vecNames)) {
        fail(Fault::Invalid, "the relatives of " + evs_host::quoted(strName) + " cannot be listed: its dependencies loop or are malformed");
    }
    const Json::Value jNames = jsonNames(vecNames);
    if (globals().blJson) {
        printJson(jNames);
    } else {
        for (const Json::Value& j : jNames) {
            std::cout << forTerminal(j.asString()) << "\n";
        }
    }
    return kExitOk;
}

}  // namespace

void addTaskRelate(CLI::App* pTask)
{
    auto pName = std::make_shared<std::string>();
    // The relation is optional; when it is left out, this initial value is what the callback
    // reads.
    auto pRelation = std::make_shared<std::string>("descendants");
    CLI::App* pCmd = addCommand(pTask, "relate", "List a task's relatives",
                                {"evornscheduler task relate Fetch descendants", "evornscheduler task relate Ship ancestors",
                                 "evornscheduler task relate Audit candidates"},
                                [pName, pRelation] { return relateTask(*pName, *pRelation); });
    addNameArgument(pCmd, *pName);
    pCmd->add_option("relation", *pRelation, "ancestors, descendants (default) or candidates")
        ->check(CLI::IsMember({"ancestors", "descendants", "candidates"}));
}

}  // namespace cli
