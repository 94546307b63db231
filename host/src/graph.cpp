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

// What a task's node shows of it.
struct TaskState {
    std::string strName;
    std::string strEvent;
    std::string strExit;  // its last end in words, "" when it never ended
    bool blRunning = false;
    bool blFailed = false;
    bool blDisabled = false;
};

TaskState stateOf(const Json::Value& jTask)
{
    TaskState state;
    state.strName = evs::textOf(jTask, "task_name");
    state.strEvent = evs::textOf(jTask, "event");
    const Json::Value& jExit = evs::memberOf(jTask, "last_exit_info");
    state.strExit = exitWords(jExit);
    state.blRunning = !runningPids(jTask).empty();
    state.blFailed = !state.strExit.empty() && !exitSucceeded(jExit);
    state.blDisabled = evs::memberOf(jTask, "enable").isBool() && !jTask["enable"].asBool();
    return state;
}

// One graph being written, over the task records in store order.
class DotGraph {
public:
    DotGraph(const Json::Value& jTasks, GraphLook look) : m_jTasks(jTasks), m_blPage(look == GraphLook::Page)
    {
        for (const Json::Value& jTask : m_jTasks) {
            const std::string strName = evs::textOf(jTask, "task_name");
            m_mapByName.emplace(strName, &jTask);
            m_mapIds.emplace(strName, "t" + std::to_string(m_mapIds.size() + 1));
        }
    }

    // The tasks drawn in full, then what they wait for that is not drawn,
    // then the edges.
    std::string text(const std::string& strEvent)
    {
        const std::set<std::string> setShown = shownNames(strEvent);
        std::string strDot = header();
        std::set<std::string> setDrawn, setWaitedFor;
        for (const Json::Value& jTask : m_jTasks) {
            if (setShown.count(evs::textOf(jTask, "task_name")) == 0) {
                continue;
            }
            const TaskState state = stateOf(jTask);
            setDrawn.insert(state.strName);
            strDot += m_blPage ? pageNode(state, strEvent.empty()) : commandNode(state);
            for (const std::string& strDep : dependenciesOf(jTask)) {
                setWaitedFor.insert(strDep);
            }
        }
        for (const std::string& strDep : setWaitedFor) {
            if (setDrawn.count(strDep) == 0) {
                strDot += outsideNode(strDep);
            }
        }
        return strDot + edges(setShown) + "}\n";
    }

private:
    // The page's ids are its own, given in store order and then to names
    // that are no task as they come; the command's are the quoted names.
    std::string idOf(const std::string& strName)
    {
        return m_blPage ? m_mapIds.emplace(strName, "t" + std::to_string(m_mapIds.size() + 1)).first->second
                        : dotQuote(strName);
    }

    // The event's tasks; for the command also what they wait for, and so on.
    std::set<std::string> shownNames(const std::string& strEvent) const
    {
        std::set<std::string> setShown;
        for (const Json::Value& jTask : m_jTasks) {
            if (strEvent.empty() || evs::textOf(jTask, "event") == strEvent) {
                setShown.insert(evs::textOf(jTask, "task_name"));
            }
        }
        if (!m_blPage && !strEvent.empty()) {
            addWaitedFor(setShown);
        }
        return setShown;
    }

    void addWaitedFor(std::set<std::string>& setShown) const
    {
        std::vector<std::string> vecQueue(setShown.begin(), setShown.end());
        while (!vecQueue.empty()) {
            auto it = m_mapByName.find(vecQueue.back());
            vecQueue.pop_back();
            if (it == m_mapByName.end()) {
                continue;
            }
            for (const std::string& strDep : dependenciesOf(*it->second)) {
                if (setShown.insert(strDep).second) {
                    vecQueue.push_back(strDep);
                }
            }
        }
    }

    std::string header() const
    {
        return m_blPage ? "digraph tasks {\n"
                          "  rankdir=LR;\n"
                          "  node [shape=box, style=\"rounded,filled\", fontname=\"DejaVu Sans\", fontsize=11];\n"
                          "  edge [color=\"#555555\"];\n"
                        : "digraph evornscheduler {\n"
                          "  rankdir=LR;\n"
                          "  node [shape=box, style=rounded, fontname=\"sans\"];\n";
    }

    // Filled by the last end; the event is named when every event is drawn.
    std::string pageNode(const TaskState& state, bool blAllEvents)
    {
        const std::string strLast = state.blRunning ? "running" : state.strExit.empty() ? "not run yet" : state.strExit;
        std::vector<std::string> vecLines = {state.strName, strLast};
        if (blAllEvents) {
            vecLines.push_back("(" + state.strEvent + ")");
        }
        const char* szFill = state.blRunning         ? "#fff3c4"
                             : state.strExit.empty() ? "#f2f2f2"
                             : state.blFailed        ? "#f9d0d0"
                                                     : "#d3f2d3";
        return "  " + idOf(state.strName) + " [label=" + labelOf(vecLines) + ", fillcolor=" + dotQuote(szFill) +
               ", style=" + dotQuote(state.blDisabled ? "rounded,filled,dashed" : "rounded,filled") +
               ", tooltip=" + dotQuote(state.strName) + "];\n";
    }

    std::string commandNode(const TaskState& state)
    {
        const std::string strLast = !state.strExit.empty() ? state.strExit : state.blRunning ? "running" : "never";
        return "  " + idOf(state.strName) + " [label=" + labelOf({state.strName, state.strEvent, "last: " + strLast}) +
               ", style=" + dotQuote(state.blDisabled ? "rounded,dashed" : "rounded") +
               (state.blFailed ? ", color=red, fontcolor=red" : "") + "];\n";
    }

    // A name the drawn tasks wait for that is not drawn itself: a task of
    // another event on the page, or no task at all.
    std::string outsideNode(const std::string& strName)
    {
        if (!m_blPage) {
            return "  " + idOf(strName) + " [label=" + labelOf({strName, "(no such task)"}) + ", style=dotted];\n";
        }
        auto it = m_mapByName.find(strName);
        const std::string strNote = it == m_mapByName.end() ? "(missing)" : "(" + evs::textOf(*it->second, "event") + ")";
        return "  " + idOf(strName) + " [label=" + labelOf({strName, strNote}) + ", tooltip=" + dotQuote(strName) +
               ", fillcolor=\"#ffffff\", color=\"#999999\", fontcolor=\"#555555\"];\n";
    }

    std::string edges(const std::set<std::string>& setShown)
    {
        std::string strEdges;
        for (const Json::Value& jTask : m_jTasks) {
            const std::string strName = evs::textOf(jTask, "task_name");
            if (setShown.count(strName) != 0) {
                for (const std::string& strDep : dependenciesOf(jTask)) {
                    strEdges += "  " + idOf(strDep) + " -> " + idOf(strName) + ";\n";
                }
            }
        }
        return strEdges;
    }

    const Json::Value& m_jTasks;
    const bool m_blPage;
    std::map<std::string, const Json::Value*> m_mapByName;
    std::map<std::string, std::string> m_mapIds;
};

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
    return DotGraph(jTasks, look).text(strEvent);
}

}  // namespace evs_host
