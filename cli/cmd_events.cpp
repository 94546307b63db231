// evornscheduler events: the events tasks can be bound to.
#include <iostream>

#include "common.h"

namespace cli {

// Registers the events command, which reads the event list and prints it either as the JSON it
// received or as a table of names and descriptions. The work sits in the closure given to
// setAction. A list that cannot be read ends in a store fault.
void addEventsCommands(CLI::App& app)
{
    CLI::App* pEvents = app.add_subcommand("events", "List the events tasks can be bound to");
    pEvents->footer(examples({"evornscheduler events", "evornscheduler events --json"}));
    pEvents->callback([] {
        setCommandPath("events");
        setAction([] {
            Json::Value jEvents;
            if (eventList(jEvents) != 0) {
                fail(evs_host::Fault::Store, "the event list cannot be read (is the scheduler installed, or "
                                             "EVORNSCHEDULER_ROOT right?)");
            }
            if (globals().blJson) {
                printJson(jEvents);
                return kExitOk;
            }
            std::vector<std::vector<std::string>> vecRows;
            for (const Json::Value& jEvent : jEvents["event_list"]) {
                // A field that is missing or not a string becomes an empty cell, so one odd entry
                // does not stop the table.
                vecRows.push_back({jEvent["event"].isString() ? jEvent["event"].asString() : "",
                                   jEvent["text"].isString() ? jEvent["text"].asString() : ""});
            }
            printTable({"EVENT", "DESCRIPTION"}, vecRows);
            return kExitOk;
        });
    });
}

}  // namespace cli
