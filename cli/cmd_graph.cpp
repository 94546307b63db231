// evornscheduler graph: the dependency graph as Graphviz DOT.
#include <algorithm>
#include <iostream>

#include "common.h"
#include "evs_host/graph.h"

namespace cli {

// Registers the graph command, which loads every task from the store and prints them as DOT text
// for Graphviz. The optional event name narrows the graph, and the closure reads it through a
// shared string that outlives this function.
void addGraphCommands(CLI::App& app)
{
    auto pEvent = std::make_shared<std::string>();
    CLI::App* pGraph = app.add_subcommand("graph", "Print the dependency graph as Graphviz DOT");
    pGraph->add_option("--event", *pEvent, "Only the tasks of this event (and what they wait for)");
    pGraph->footer(examples({"evornscheduler graph | dot -Tsvg > tasks.svg", "evornscheduler graph --event daily"}));
    pGraph->callback([pEvent] {
        setCommandPath("graph");
        setAction([pEvent] {
            evs_host::Store store;
            const Json::Value jTasks = store.allTasks();
            // An event without tasks is refused instead of giving an empty graph; an empty name
            // skips the test and selects everything.
            if (!pEvent->empty() && std::none_of(jTasks.begin(), jTasks.end(), [&](const Json::Value& jTask) {
                    return jTask["event"].asString() == *pEvent;
                })) {
                fail(evs_host::Fault::NotFound, "no task has event " + evs_host::quoted(*pEvent));
            }
            writeForTerminal(evs_host::graphDot(jTasks, *pEvent, evs_host::GraphLook::Command));
            std::cout.flush();
            return kExitOk;
        });
    });
}

}  // namespace cli
