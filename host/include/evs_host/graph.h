// The dependency graph as Graphviz DOT text, built from the task records in
// one of two looks: the command's (for people piping it to dot) and the web
// page's (drawn by the server, whose SVG the page filters). Every name and
// event is written as an escaped DOT string; no text of a task ends a string
// or makes a line break of its own.
#ifndef EVS_HOST_GRAPH_H
#define EVS_HOST_GRAPH_H

#include <json/json.h>

#include <string>

namespace evs_host {

enum class GraphLook {
    // Node ids are the quoted names; labels "NAME\nEVENT\nlast: EXIT" (or
    // "never"), failed ones red, disabled ones dashed. With an event, the
    // tasks its tasks wait for are drawn as well; names that are no task
    // are dotted "(no such task)".
    Command,
    // Node ids are the builder's own ("t1", "t2", ...), names appear only in
    // labels and tooltips; filled by the last exit (running, never run,
    // failed, succeeded), disabled ones dashed; tasks of other events that
    // they wait for (and names that are no task) drawn grey.
    Page,
};

// The graph of the tasks of strEvent ("" every task) among jTasks (every task
// record, in store order). Dependencies are read as the run loop reads them.
std::string graphDot(const Json::Value& jTasks, const std::string& strEvent, GraphLook look);

// A DOT string literal: quotes and backslashes escaped, control characters
// written as blanks.
std::string dotQuote(const std::string& strText);

}  // namespace evs_host

#endif
