// The dependency graph drawn by Graphviz: the host library's DOT text (its
// page look), handed to `dot -Tsvg` on its standard input (no shell involved).
#ifndef EVS_WEB_GRAPH_H
#define EVS_WEB_GRAPH_H

#include <json/json.h>

#include <string>

namespace web {

// Runs Graphviz on the text; the SVG, or HttpError 500 saying why not.
std::string renderSvg(const std::string& strDot);

}  // namespace web

#endif
