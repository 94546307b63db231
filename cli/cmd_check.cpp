// evornscheduler check: SQLite's full integrity check of the store, for a
// weekly timer and for the administrator after a doubt (the store itself
// checks only at its first opening after a boot).
#include <iostream>

#include "common.h"

namespace cli {

void addCheckCommand(CLI::App& app)
{
    CLI::App* pCheck = app.add_subcommand("check", "Check the whole store for damage (reads every page)");
    pCheck->footer(examples({"evornscheduler check", "evornscheduler check --json"}));
    pCheck->callback([] {
        setCommandPath("check");
        setAction([] {
            evs_host::Store store;
            Json::Value jProblems(Json::arrayValue);
            for (const std::string& strProblem : evs_host::storeProblems(store)) {
                jProblems.append(strProblem);
            }
            if (globals().blJson) {
                Json::Value jOut(Json::objectValue);
                jOut["intact"] = jProblems.empty();
                jOut["problems"] = jProblems;
                printJson(jOut);
            } else {
                for (const Json::Value& jLine : jProblems) {
                    errorLine(jLine.asString());
                }
                if (jProblems.empty()) {
                    std::cout << "the store is intact\n";
                }
            }
            if (!jProblems.empty()) {
                fail(evs_host::Fault::Store, "the store is damaged: restore it from a backup");
            }
            return kExitOk;
        });
    });
}

}  // namespace cli
