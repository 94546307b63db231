// evornscheduler config get|set: the scheduler's settings, section by section.
#include <iostream>

#include "common.h"
#include "evs_host/checks.h"
#include "vorn/vornroot.h"

namespace cli {
namespace {

// Registers the config command with its get and set subcommands. Parsing fills a shared options
// object, the callback of the chosen subcommand names the command path and hands a closure to
// setAction, and that closure does the work. Reading goes through configGet and prints JSON, while
// replacing goes through a check of the document before configSet writes it.
struct ConfigOptions {
    std::string strType;
    std::string strDocument;
};

}  // namespace

void addConfigCommands(CLI::App& app)
{
    // CLI11 keeps references to these strings and fills them at parse time, after this function
    // has returned. The copies of the pointer held by the lambdas keep the object alive until
    // then.
    auto pOptions = std::make_shared<ConfigOptions>();
    CLI::App* pConfig = app.add_subcommand("config", "Read or replace scheduler settings")->require_subcommand(1);
    pConfig->footer(examples({"evornscheduler config get evornscheduler",
                              "evornscheduler config set '{\"type\":\"evornscheduler\",\"output_path\":\"logs/tasks\"}'"}));

    CLI::App* pGet = pConfig->add_subcommand("get", "Print all settings, or one section (JSON)");
    pGet->add_option("type", pOptions->strType, "Section type, e.g. evornscheduler");
    pGet->footer(examples({"evornscheduler config get", "evornscheduler config get evornscheduler"}));
    pGet->callback([pOptions] {
        setCommandPath("config get");
        setAction([pOptions] {
            Json::Value jIn(Json::objectValue), jOut(Json::objectValue);
            // The key is set only for a named section; an empty object asks for all settings.
            if (!pOptions->strType.empty()) {
                jIn["type"] = pOptions->strType;
            }
            int iGot = configGet(jIn, jOut);
            // A negative result is a read failure, while zero means that nothing was found, which
            // is handled apart below.
            if (iGot < 0) {
                fail(evs_host::Fault::Store, "the settings file " +
                                                 evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)) +
                                                 " cannot be read or is not a JSON object");
            }
            // Zero is an error only if a section was named. Without a name it is printed as an
            // empty object, so the output stays valid JSON.
            if (iGot == 0 && !pOptions->strType.empty()) {
                fail(evs_host::Fault::NotFound, "no settings section " + evs_host::quoted(pOptions->strType) +
                                                    " (see: evornscheduler config get)");
            }
            printJson(iGot == 0 ? Json::Value(Json::objectValue) : jOut);
            return kExitOk;
        });
    });

    CLI::App* pSet = pConfig->add_subcommand("set", "Replace one section: a JSON object with \"type\"");
    pSet->add_option("section", pOptions->strDocument, "JSON text, @FILE, or - for standard input")->required();
    pSet->footer(examples({"evornscheduler config set '{\"type\":\"evornscheduler\",\"output_path\":\"logs/tasks\"}'",
                           "evornscheduler config set @settings.json"}));
    pSet->callback([pOptions] {
        setCommandPath("config set");
        setAction([pOptions] {
            Json::Value jIn = documentArgument(pOptions->strDocument);
            // An empty string means the document is acceptable. The check comes before configSet,
            // so a refused document leaves the settings untouched.
            const std::string strProblem = evs_host::settingsProblem(jIn);
            if (!strProblem.empty()) {
                fail(evs_host::Fault::Invalid, strProblem);
            }
            if (configSet(jIn) != 0) {
                fail(evs_host::Fault::Failed, "the settings could not be written to " +
                                                  evs_host::quoted(VORNRootedPath(EVORN_SCHEDULER_CONFIG_PATH)));
            }
            changeDone("replaced settings section " + jIn["type"].asString(), jIn);
            return kExitOk;
        });
    });
}

}  // namespace cli
