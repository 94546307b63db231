// The dependency graph drawn by Graphviz: DOT text built with every name
// quoted, handed to `dot -Tsvg` on its standard input (no shell involved).
#ifndef EVS_WEB_GRAPH_H
#define EVS_WEB_GRAPH_H

#include <json/json.h>

#include <string>

namespace web {

// The graph of the tasks of strEvent (all tasks when empty) as DOT: tasks
// labelled with their last exit, filled by it, disabled ones dashed, tasks
// of other events that they wait for drawn grey.
std::string graphDot(const Json::Value& jTasks, const std::string& strEvent);
// A DOT string literal.
std::string dotQuote(const std::string& strText);
// Runs Graphviz on the text; the SVG, or HttpError 500 saying why not.
std::string renderSvg(const std::string& strDot);

}  // namespace web

#endif
