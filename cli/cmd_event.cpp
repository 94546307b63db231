// evornscheduler event: the events tasks can be bound to, the system's and
// the administrator's, and the calendar times systemd fires the latter at.
#include <algorithm>
#include <ctime>
#include <iostream>

#include "common.h"
#include "evs_host/outcome.h"
#include "evs_host/schedules.h"

namespace cli {
namespace {

using evs_host::Fault;

// The options of add and edit; for edit only what was given changes.
struct EventOptions {
    std::string strName, strDescription, strRandomDelay;
    std::vector<std::string> vecAt;
    // Catching up has a flag for each direction, so that an edit giving neither can be told from
    // one that chooses a value.
    bool blNoCatchUp = false, blCatchUp = false, blNoSchedule = false;
    // These pointers answer whether an option was given at all, which the values cannot:
    // --description "" has a count of 1 and clears the text, while a missing option has 0. CLI11's
    // App owns the objects.
    CLI::Option* pDescription = nullptr;
    CLI::Option* pAt = nullptr;
    CLI::Option* pRandomDelay = nullptr;
};

// Binds the options to the fields of o by reference, so o must outlive the parse. Only an edit
// gets --catch-up and --no-schedule; for an add, both fields stay false.
void addEventOptions(CLI::App* pCmd, EventOptions& o, bool blEdit)
{
    pCmd->add_option("name", o.strName, "Event name: lowercase letters, digits and _ (e.g. nightly_backup)")->required();
    o.pDescription = pCmd->add_option("--description", o.strDescription, "What the event means, for people");
    // A vector option in CLI11 would otherwise take several values in a row and could swallow the
    // event name after it. With expected(1) each --at takes one value, and TakeAll collects the
    // repeats.
    o.pAt = pCmd->add_option("--at", o.vecAt,
                             "A calendar time in systemd's syntax (systemd.time(7)), e.g. \"Mon..Fri 03:00\"; "
                             "repeat for more" + std::string(blEdit ? " (replaces the stored ones)" : ""))
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    o.pRandomDelay = pCmd->add_option("--random-delay", o.strRandomDelay,
                                      "Start up to this much later, at random (systemd's time span: 5min, 1h); 0: none");
    // The pointer is kept because --catch-up has to name this flag as its opposite.
    CLI::Option* pNoCatchUp =
        pCmd->add_flag("--no-catch-up", o.blNoCatchUp, "A time missed while the system was off is not made up at boot");
    if (blEdit) {
        pCmd->add_flag("--catch-up", o.blCatchUp, "A time missed while the system was off fires once at boot")
            ->excludes(pNoCatchUp);
        // Refusing the pair at parse time guarantees that vecAt is empty whenever --no-schedule is
        // set, which applyEventOptions relies on.
        pCmd->add_flag("--no-schedule", o.blNoSchedule, "Remove every calendar time (fired by hand only)")
            ->excludes(o.pAt);
    }
}

// The options applied to an event (a new one, or the stored one).
void applyEventOptions(const EventOptions& o, evs_host::UserEvent& event)
{
    // Tests the count and not the text, so an empty description is stored as such.
    if (o.pDescription->count() > 0) {
        if (o.strDescription.find_first_of("\r\n") != std::string::npos) {
            fail(Fault::Invalid, "the description is one line of text");
        }
        event.strText = o.strDescription;
    }
    // With --no-schedule the list passed on is empty, so the same assignment that replaces the
    // times also removes them. Old times are not merged with new ones.
    if (o.pAt->count() > 0 || o.blNoSchedule) {
        event.vecCalendars = evs_host::normaliseCalendars(o.vecAt);
    }
    if (o.pRandomDelay->count() > 0) {
        event.llRandomDelay = evs_host::timespanSeconds(o.strRandomDelay);
    }
    // One assignment serves both flags because they exclude each other: --catch-up stores true,
    // and --no-catch-up leaves blCatchUp false and stores that. With neither, the event keeps the
    // value it had.
    if (o.blNoCatchUp || o.blCatchUp) {
        event.blCatchUp = o.blCatchUp;
    }
}

// The separator is added only once the output has text, so "a" and "b" with "; " give "a; b", and
// an empty list gives an empty string.
std::string joined(const std::vector<std::string>& vec, const std::string& strSeparator)
{
    std::string strOut;
    for (const std::string& str : vec) {
        strOut += (strOut.empty() ? "" : strSeparator) + str;
    }
    return strOut;
}

// Zero or less stands for a time that is not known or does not exist.
std::string timeOrDash(long long llTime) { return llTime > 0 ? evs_host::localTime(llTime) : "-"; }

// The stored event of the administrator's, or a refusal that says why not.
evs_host::UserEvent* storedEvent(std::vector<evs_host::UserEvent>& vecEvents, const std::string& strName,
                                 const std::string& strVerb)
{
    // The result points into the caller's vector, so editEvent changes the stored entry through
    // it. It stays valid only until that vector grows or shrinks.
    for (evs_host::UserEvent& event : vecEvents) {
        if (event.strName == strName) {
            return &event;
        }
    }
    // Reached only when the administrator has no such event. A name from the system's list then
    // gets its own refusal instead of being called unknown.
    for (const std::string& str : evs_host::eventNames()) {
        if (str == strName) {
            fail(Fault::Invalid, evs_host::quoted(strName) + " is an event of the system's list and cannot be " + strVerb);
        }
    }
    // No return follows because fail does not come back; callers can therefore use the pointer
    // without a null test.
    fail(Fault::NotFound, "no event " + evs_host::quoted(strName) + " (see: evornscheduler event list)");
}

// The timer of a stored event put in line with it; a failure says the event
// itself is stored, and how to try again.
evs_host::TimerChange timerOf(const evs_host::UserEvent& event, bool blDeleted)
{
    // Only HostError is caught here, since it carries the fault that is passed on; other
    // exceptions travel further up.
    try {
        return blDeleted ? evs_host::removeTimer(event.strName) : evs_host::applyTimer(event);
    } catch (const evs_host::HostError& e) {
        // The two hints differ because the order of steps does. deleteEvent removes the timer
        // before saving, so the event still exists after a failure, while addEvent and editEvent
        // save first and only the timer is left to retry.
        fail(e.fault(), std::string(e.what()) + (blDeleted ? " (the event is still stored: run event delete again)"
                                                           : " (the event is stored: run event edit " + event.strName +
                                                                 " --at ... again to retry)"));
    }
}

// One line of what a change did, and how its timer stands.
void reportChange(const std::string& strDone, const evs_host::UserEvent& event, const evs_host::TimerChange& change)
{
    // One elapse is enough here. An empty answer, as for a schedule whose last time has passed,
    // becomes 0 in JSON and "never" in the text.
    const std::vector<long long> vecNext = evs_host::nextElapses(event.vecCalendars, 1);
    if (globals().blJson) {
        evs_host::EventView view = evs_host::userEventView(event);
        view.llNext = vecNext.empty() ? 0 : vecNext.front();
        // The event goes through the list document as its only element and is taken out again, so
        // the JSON has the same fields as an entry of event list. The outcome of the change is
        // then added to it.
        Json::Value j = evs_host::eventListDocument({view})["event_list"][0];
        j["done"] = strDone;
        j["timer"] = change.strNote;
        j["timer_loaded"] = change.blApplied;
        printJson(j);
        return;
    }
    std::string strLine = strDone;
    // deleteEvent passes an event without calendar times, so its line ends after the name, with no
    // schedule and no next time.
    if (!event.vecCalendars.empty()) {
        strLine += " (" + joined(event.vecCalendars, "; ") + "; next: " +
                   (vecNext.empty() ? std::string("never") : evs_host::nextRunText(vecNext.front(), time(nullptr))) + ")";
    }
    std::cout << forTerminal(strLine) << "\n";
    if (!change.strNote.empty()) {
        std::cout << forTerminal(change.strNote) << "\n";
    }
    std::cout.flush();
}

int listEvents()
{
    const std::vector<evs_host::EventView> vecEvents = evs_host::allEvents(true);
    if (globals().blJson) {
        printJson(evs_host::eventListDocument(vecEvents));
        return kExitOk;
    }
    std::vector<std::vector<std::string>> vecRows;
    for (const evs_host::EventView& view : vecEvents) {
        // Without calendar times the schedule, next and last cells all show a dash. With them, a
        // time that is not above zero still becomes a dash through timeOrDash.
        const bool blScheduled = !view.vecCalendars.empty();
        vecRows.push_back({view.strName, view.strKind, blScheduled ? joined(view.vecCalendars, "; ") : "-",
                           blScheduled ? timeOrDash(view.llNext) : "-", blScheduled ? timeOrDash(view.llLast) : "-",
                           view.strText});
    }
    printTable({"EVENT", "KIND", "SCHEDULE", "NEXT", "LAST", "DESCRIPTION"}, vecRows);
    return kExitOk;
}

int showEvent(const std::string& strName)
{
    // Searches the same list that listEvents prints, so the system's events can be shown too. The
    // store is opened only after a match, and an unknown name falls out of the loop to the refusal
    // at the end.
    for (const evs_host::EventView& view : evs_host::allEvents(true)) {
        if (view.strName != strName) {
            continue;
        }
        evs_host::Store store;
        const std::vector<std::string> vecTasks = evs_host::tasksOfEvent(store, strName);
        if (globals().blJson) {
            printJson(evs_host::eventShowDocument(view, vecTasks));
            return kExitOk;
        }
        const std::vector<long long> vecNext = evs_host::nextElapses(view.vecCalendars, 5);
        // Pads the key and its colon to 14 columns: "event" gets 8 spaces and "random delay" gets
        // 1. A key of 13 characters or more would still get one space.
        auto line = [](const std::string& strKey, const std::string& strValue) {
            std::cout << strKey << ":" << std::string(strKey.size() < 13 ? 13 - strKey.size() : 1, ' ')
                      << forTerminal(strValue) << "\n";
        };
        line("event", view.strName);
        line("kind", view.strKind);
        line("description", view.strText.empty() ? "-" : view.strText);
        line("schedule", view.vecCalendars.empty() ? "none (fired by hand or by its source)"
                                                   : joined(view.vecCalendars, "; "));
        // These lines describe a timer, so they are left out for an event that has no calendar
        // times.
        if (!view.vecCalendars.empty()) {
            line("catch up", view.blCatchUp ? "yes: a time missed while off fires once at boot" : "no");
            line("random delay", view.llRandomDelay > 0 ? evs_host::durationText(view.llRandomDelay) : "none");
            line("last", timeOrDash(view.llLast));
            const long long llNow = time(nullptr);
            // An empty list would make the loop below print nothing, so the missing next time is
            // stated here.
            if (vecNext.empty()) {
                line("next", "never");
            }
            for (long long ll : vecNext) {
                line("next", evs_host::nextRunText(ll, llNow));
            }
        }
        line("tasks", vecTasks.empty() ? "none" : joined(vecTasks, ", "));
        std::cout.flush();
        return kExitOk;
    }
    fail(Fault::NotFound, "no event " + evs_host::quoted(strName) + " (see: evornscheduler event list)");
}

// The lock is taken before loading and held until return, so the list that is read, extended and
// saved cannot be changed in between by another command that takes the same lock.
int addEvent(const EventOptions& o)
{
    const evs_host::UserEventsLock lock;
    const std::string strProblem = evs_host::userEventNameProblem(o.strName);
    if (!strProblem.empty()) {
        fail(Fault::Invalid, strProblem);
    }
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    // The name is the key by which edit and delete find an event, so a second entry with the same
    // name is refused.
    if (evs_host::findUserEvent(vecEvents, o.strName) != nullptr) {
        fail(Fault::Invalid, "an event named " + evs_host::quoted(o.strName) +
                                 " exists already (change it with: evornscheduler event edit " + o.strName + ")");
    }
    evs_host::UserEvent event;
    event.strName = o.strName;
    applyEventOptions(o, event);
    vecEvents.push_back(event);
    // Saved before the timer is touched: if timerOf then fails, its message can rightly say that
    // the event is stored.
    evs_host::saveUserEvents(vecEvents);
    // timerOf runs while the arguments are evaluated, so its failure ends the command before a
    // success line is printed.
    reportChange("added event " + o.strName, event, timerOf(event, false));
    return kExitOk;
}

// Works on the loaded list in place: storedEvent yields a pointer to the entry, the given options
// overwrite parts of it, and the whole list is saved under the lock before the timer follows.
int editEvent(const EventOptions& o)
{
    const evs_host::UserEventsLock lock;
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    evs_host::UserEvent* pEvent = storedEvent(vecEvents, o.strName, "changed");
    // Blocks an edit that gives only a name. The event is looked up first, so an unknown name is
    // reported as such even when no option was given.
    if (o.pDescription->count() == 0 && o.pAt->count() == 0 && o.pRandomDelay->count() == 0 && !o.blCatchUp &&
        !o.blNoCatchUp && !o.blNoSchedule) {
        fail(Fault::Usage, "nothing to change (give --description, --at, --no-schedule, --random-delay or "
                           "--catch-up/--no-catch-up)");
    }
    applyEventOptions(o, *pEvent);
    const evs_host::UserEvent event = *pEvent;
    evs_host::saveUserEvents(vecEvents);
    reportChange("changed event " + o.strName, event, timerOf(event, false));
    return kExitOk;
}

int deleteEvent(const std::string& strName)
{
    const evs_host::UserEventsLock lock;
    std::vector<evs_host::UserEvent> vecEvents = evs_host::loadUserEvents();
    // Called only for its refusals; the returned pointer is not needed, because the entry is
    // erased by name below.
    storedEvent(vecEvents, strName, "deleted");
    {
        // The inner block closes the store again before the timer and the event list are changed.
        evs_host::Store store;
        const std::vector<std::string> vecTasks = evs_host::tasksOfEvent(store, strName);
        // Deleting an event in use would leave tasks bound to a name that no longer exists, so the
        // refusal lists those tasks.
        if (!vecTasks.empty()) {
            fail(Fault::Invalid, "event " + evs_host::quoted(strName) + " is used by " +
                                     (vecTasks.size() == 1 ? "the task " : "the tasks ") + joined(vecTasks, ", ") +
                                     ": move them to another event first (evornscheduler task edit NAME --event E)");
        }
    }
    // remove_if moves the entries to keep to the front and erase cuts off the rest. Only the copy
    // in memory changes here; the stored list follows once the timer is gone.
    vecEvents.erase(std::remove_if(vecEvents.begin(), vecEvents.end(),
                                   [&](const evs_host::UserEvent& event) { return event.strName == strName; }),
                    vecEvents.end());
    // The timer goes first: an event whose timer stays would fire a name
    // the lists no longer know.
    evs_host::UserEvent deleted;
    // A bare event with just the name is enough for removeTimer, and its empty schedule keeps
    // reportChange from announcing a next time.
    deleted.strName = strName;
    const evs_host::TimerChange change = timerOf(deleted, true);
    evs_host::saveUserEvents(vecEvents);
    reportChange("deleted event " + strName, deleted, change);
    return kExitOk;
}

// A subcommand of "event" whose work is fnAction.
CLI::App* eventCommand(CLI::App* pEvent, const std::string& strName, const std::string& strHelp,
                       const std::vector<std::string>& vecExamples, const Action& fnAction)
{
    // Returns the new subcommand so that callers can attach their own options to it.
    CLI::App* pCmd = pEvent->add_subcommand(strName, strHelp);
    pCmd->footer(examples(vecExamples));
    // Name and action are captured by value, since the callback runs during parsing, when the
    // references passed in may no longer be valid.
    pCmd->callback([strName, fnAction] {
        setCommandPath("event " + strName);
        setAction(fnAction);
    });
    return pCmd;
}

}  // namespace

// Registers both spellings of the list, which end in the same listEvents, and the event command
// with its five subcommands. Each subcommand that takes arguments gets its own shared object,
// which its action reads after parsing.
void addEventsCommands(CLI::App& app)
{
    // The older spelling of "event list", kept for scripts.
    CLI::App* pEvents = app.add_subcommand("events", "List the events tasks can be bound to (event list)");
    pEvents->footer(examples({"evornscheduler events", "evornscheduler events --json"}));
    pEvents->callback([] {
        setCommandPath("events");
        setAction(listEvents);
    });

    CLI::App* pEvent = app.add_subcommand("event", "The events tasks can be bound to, and their calendar times")
                           ->require_subcommand(1);
    pEvent->footer(examples({"evornscheduler event list",
                             "evornscheduler event add nightly --at '*-*-* 03:00' --random-delay 10min",
                             "evornscheduler event show nightly", "evornscheduler event delete nightly"}));

    eventCommand(pEvent, "list", "List every event: kind, schedule, next and last fire",
                 {"evornscheduler event list", "evornscheduler event list --json"}, listEvents);

    // The option writes into this string through a reference, and the action's copy of the pointer
    // keeps it alive after this function returns.
    auto pShowName = std::make_shared<std::string>();
    eventCommand(pEvent, "show", "Show one event, its next five times and its tasks",
                 {"evornscheduler event show nightly", "evornscheduler event show daily --json"},
                 [pShowName] { return showEvent(*pShowName); })
        ->add_option("name", *pShowName, "Event name")
        ->required();

    // add and edit need separate objects: addEventOptions stores pointers to the options of one
    // subcommand, and a shared object would leave add looking at the counts of edit.
    auto pAdd = std::make_shared<EventOptions>();
    addEventOptions(eventCommand(pEvent, "add", "Define an event of your own, fired at calendar times or by hand",
                                 {"evornscheduler event add nightly --at '*-*-* 03:00'",
                                  "evornscheduler event add weekdays --at 'Mon..Fri 07:30' --at 'Sat 10:00' --no-catch-up",
                                  "evornscheduler event add reindex --description 'Fired by the indexer'"},
                                 [pAdd] { return addEvent(*pAdd); }),
                    *pAdd, false);

    auto pEdit = std::make_shared<EventOptions>();
    addEventOptions(eventCommand(pEvent, "edit", "Change an event of your own: only what is given changes",
                                 {"evornscheduler event edit nightly --at '*-*-* 04:00'",
                                  "evornscheduler event edit nightly --no-schedule"},
                                 [pEdit] { return editEvent(*pEdit); }),
                    *pEdit, true);

    auto pDeleteName = std::make_shared<std::string>();
    eventCommand(pEvent, "delete", "Delete an event of your own (refused while tasks use it)",
                 {"evornscheduler event delete nightly"}, [pDeleteName] { return deleteEvent(*pDeleteName); })
        ->add_option("name", *pDeleteName, "Event name")
        ->required();
}

}  // namespace cli
