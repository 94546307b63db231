// The dependency graph as escaped Graphviz DOT text, in the command's look
// and the page's.
#include "evs_host/graph.h"

#include <map>
#include <set>
#include <vector>

#include "evs_host/outcome.h"
#include "evs_host/plan.h"
#include "frame/depends.h"
#include "frame/json_get.h"

namespace evs_host {

namespace {

std::vector<std::string> dependenciesOf(const Json::Value& jTask)
{
    std::vector<std::string> vecOut;
    evs::dependNames(evs::textOf(jTask, "depend_on_task"), vecOut);
    return vecOut;
}

// One label of several lines: each escaped on its own, only the separators
// are line breaks.
std::string labelOf(const std::vector<std::string>& vecLines)
{
    std::string strLabel = "\"";
    for (const std::string& strLine : vecLines) {
        const std::string strPart = dotQuote(strLine);
        strLabel += (strLabel.size() == 1 ? "" : "\\n") + strPart.substr(1, strPart.size() - 2);
    }
    return strLabel + "\"";
}

}  // namespace

std::string dotQuote(const std::string& strText)
{
    std::string strOut = "\"";
    for (unsigned char c : strText) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
        }
        strOut += (c < 0x20 || c == 0x7f) ? ' ' : static_cast<char>(c);
    }
    return strOut + "\"";
}

std::string graphDot(const Json::Value& jTasks, const std::string& strEvent, GraphLook look)
{
    const bool blPage = look == GraphLook::Page;
    std::map<std::string, const Json::Value*> byName;
    std::map<std::string, std::string> ids;
    for (const Json::Value& jTask : jTasks) {
        const std::string strName = evs::textOf(jTask, "task_name");
        byName.emplace(strName, &jTask);
        ids.emplace(strName, "t" + std::to_string(ids.size() + 1));
    }
    auto idOf = [&](const std::string& strName) {
        return blPage ? ids.emplace(strName, "t" + std::to_string(ids.size() + 1)).first->second : dotQuote(strName);
    };

    // The tasks drawn in full: the event's; for the command also what they
    // wait for.
    std::set<std::string> shown;
    for (const Json::Value& jTask : jTasks) {
        if (strEvent.empty() || evs::textOf(jTask, "event") == strEvent) {
            shown.insert(evs::textOf(jTask, "task_name"));
        }
    }
    if (!blPage && !strEvent.empty()) {
        std::vector<std::string> vecQueue(shown.begin(), shown.end());
        while (!vecQueue.empty()) {
            auto it = byName.find(vecQueue.back());
            vecQueue.pop_back();
            if (it == byName.end()) {
                continue;
            }
            for (const std::string& strDep : dependenciesOf(*it->second)) {
                if (shown.insert(strDep).second) {
                    vecQueue.push_back(strDep);
                }
            }
        }
    }

    std::string strDot = blPage ? "digraph tasks {\n"
                                  "  rankdir=LR;\n"
                                  "  node [shape=box, style=\"rounded,filled\", fontname=\"DejaVu Sans\", fontsize=11];\n"
                                  "  edge [color=\"#555555\"];\n"
                                : "digraph evornscheduler {\n"
                                  "  rankdir=LR;\n"
                                  "  node [shape=box, style=rounded, fontname=\"sans\"];\n";
    std::set<std::string> drawn, waitedFor;
    for (const Json::Value& jTask : jTasks) {
        const std::string strName = evs::textOf(jTask, "task_name");
        if (shown.count(strName) == 0) {
            continue;
        }
        drawn.insert(strName);
        const std::string strEventOf = evs::textOf(jTask, "event");
        const Json::Value& jExit = evs::memberOf(jTask, "last_exit_info");
        const std::string strExit = exitWords(jExit);
        const bool blRunning = !runningPids(jTask).empty();
        const bool blFailed = !strExit.empty() && !exitSucceeded(jExit);
        const bool blDisabled = evs::memberOf(jTask, "enable").isBool() && !jTask["enable"].asBool();
        if (blPage) {
            std::vector<std::string> vecLines = {strName, blRunning ? "running" : strExit.empty() ? "not run yet" : strExit};
            if (strEvent.empty()) {
                vecLines.push_back("(" + strEventOf + ")");
            }
            const char* szFill = blRunning ? "#fff3c4" : strExit.empty() ? "#f2f2f2" : blFailed ? "#f9d0d0" : "#d3f2d3";
            strDot += "  " + idOf(strName) + " [label=" + labelOf(vecLines) + ", fillcolor=" + dotQuote(szFill) +
                      ", style=" + dotQuote(blDisabled ? "rounded,filled,dashed" : "rounded,filled") +
                      ", tooltip=" + dotQuote(strName) + "];\n";
        } else {
            const std::string strLast = !strExit.empty() ? strExit : blRunning ? "running" : "never";
            strDot += "  " + idOf(strName) + " [label=" + labelOf({strName, strEventOf, "last: " + strLast}) +
                      ", style=" + dotQuote(blDisabled ? "rounded,dashed" : "rounded") +
                      (blFailed ? ", color=red, fontcolor=red" : "") + "];\n";
        }
        for (const std::string& strDep : dependenciesOf(jTask)) {
            waitedFor.insert(strDep);
        }
    }
    // What the drawn tasks wait for but is not drawn itself.
    std::string strEdges;
    for (const std::string& strDep : waitedFor) {
        if (drawn.count(strDep) != 0) {
            continue;
        }
        auto it = byName.find(strDep);
        if (blPage) {
            const std::string strNote = it == byName.end() ? "(missing)" : "(" + evs::textOf(*it->second, "event") + ")";
            strDot += "  " + idOf(strDep) + " [label=" + labelOf({strDep, strNote}) + ", tooltip=" + dotQuote(strDep) +
                      ", fillcolor=\"#ffffff\", color=\"#999999\", fontcolor=\"#555555\"];\n";
        } else {
            strDot += "  " + idOf(strDep) + " [label=" + labelOf({strDep, "(no such task)"}) + ", style=dotted];\n";
        }
    }
    for (const Json::Value& jTask : jTasks) {
        const std::string strName = evs::textOf(jTask, "task_name");
        if (shown.count(strName) != 0) {
            for (const std::string& strDep : dependenciesOf(jTask)) {
                strEdges += "  " + idOf(strDep) + " -> " + idOf(strName) + ";\n";
            }
        }
    }
    return strDot + strEdges + "}\n";
}

}  // namespace evs_host
