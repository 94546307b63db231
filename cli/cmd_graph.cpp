// evornscheduler graph: the dependency graph as Graphviz DOT.
#include <iostream>
#include <set>

#include "common.h"
#include "evs_host/checks.h"
#include "evs_host/outcome.h"

namespace cli {
namespace {

std::string dotText(const std::string& str)
{
    std::string strOut = "\"";
    for (unsigned char c : str) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c == '\n') {
            strOut += "\\n";
        } else if (c >= 0x20 && c != 0x7f) {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}

// Names between "[" and "]", as the run loop reads them.
std::vector<std::string> dependencies(const Json::Value& jTask)
{
    std::vector<std::string> vecOut;
    const std::string str = jTask["depend_on_task"].isString() ? jTask["depend_on_task"].asString() : "";
    size_t pos = 0;
    for (;;) {
        size_t posStart = str.find('[', pos);
        size_t posEnd = posStart == std::string::npos ? posStart : str.find(']', posStart);
        if (posEnd == std::string::npos) {
            return vecOut;
        }
        vecOut.push_back(str.substr(posStart + 1, posEnd - posStart - 1));
        pos = posEnd;
    }
}

}  // namespace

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
            std::set<std::string> setShown;
            for (const Json::Value& jTask : jTasks) {
                if (pEvent->empty() || jTask["event"].asString() == *pEvent) {
                    setShown.insert(jTask["task_name"].asString());
                }
            }
            if (!pEvent->empty()) {
                if (setShown.empty()) {
                    fail(evs_host::Fault::NotFound, "no task has event " + evs_host::quoted(*pEvent));
                }
                for (const Json::Value& jTask : jTasks) {
                    if (setShown.count(jTask["task_name"].asString()) != 0) {
                        for (const std::string& s : dependencies(jTask)) setShown.insert(s);
                    }
                }
            }
            std::cout << "digraph evornscheduler {\n  rankdir=LR;\n  node [shape=box, style=rounded, fontname=\"sans\"];\n";
            std::set<std::string> setKnown;
            for (const Json::Value& jTask : jTasks) {
                const std::string strName = jTask["task_name"].asString();
                if (setShown.count(strName) == 0) continue;
                setKnown.insert(strName);
                std::string strLast = evs_host::exitWords(jTask["last_exit_info"]);
                if (strLast.empty() && !evs_host::runningPids(jTask).empty()) strLast = "running";
                std::string strLabel = strName + "\n" + jTask["event"].asString() + "\nlast: " + (strLast.empty() ? "never" : strLast);
                std::string strAttrs = "label=" + dotText(strLabel);
                std::string strStyle = "rounded";
                if (jTask["enable"].isBool() && !jTask["enable"].asBool()) strStyle += ",dashed";
                strAttrs += ", style=" + dotText(strStyle);
                if (!strLast.empty() && strLast != "running" && !evs_host::exitSucceeded(jTask["last_exit_info"])) {
                    strAttrs += ", color=red, fontcolor=red";
                }
                std::cout << "  " << dotText(strName) << " [" << strAttrs << "];\n";
            }
            for (const Json::Value& jTask : jTasks) {
                const std::string strName = jTask["task_name"].asString();
                if (setShown.count(strName) == 0) continue;
                for (const std::string& strDep : dependencies(jTask)) {
                    if (setKnown.count(strDep) == 0) {
                        std::cout << "  " << dotText(strDep) << " [label=" << dotText(strDep + "\n(no such task)")
                                  << ", style=dotted];\n";
                        setKnown.insert(strDep);
                    }
                    std::cout << "  " << dotText(strDep) << " -> " << dotText(strName) << ";\n";
                }
            }
            std::cout << "}\n";
            std::cout.flush();
            return kExitOk;
        });
    });
}

}  // namespace cli
