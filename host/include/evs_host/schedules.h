// Events an administrator defines beside the system's list, their calendar
// times, and the systemd timers that fire them. Calendar expressions are
// checked, normalised and stepped through by systemd's own tool, never by a
// parser of ours; the timers are systemd's, so catching up after a power
// cut and spreading start times are systemd's rules too.
#ifndef EVS_HOST_SCHEDULES_H
#define EVS_HOST_SCHEDULES_H

#include <json/json.h>

#include <string>
#include <vector>

#include "evs_host/store.h"
#include "frame/descriptor.h"

namespace evs_host {

// An event of the administrator's: fired by its timer (when it has calendar
// times) or by hand (`run event NAME`, the event unit).
struct UserEvent {
    std::string strName;
    std::string strText;                  // the description
    std::vector<std::string> vecCalendars;  // systemd's normalised forms
    long long llRandomDelay = 0;          // seconds; 0: none
    bool blCatchUp = true;                // Persistent=true
};

// The file the administrator's events are kept in, beside the settings.
std::string userEventsPath();
// Held over a change of the administrator's events (read, change, write,
// timer): changes made at the same time by several processes then follow one
// another instead of the last writer dropping what the others added. The
// lock is a file only root opens, so another user cannot hold it. Waits for
// the holder; throws HostError(Fault::Store) when it cannot be opened.
class UserEventsLock {
public:
    UserEventsLock();
    UserEventsLock(const UserEventsLock&) = delete;
    UserEventsLock& operator=(const UserEventsLock&) = delete;

private:
    evs::FileDescriptor m_fd;
};

// The stored events, in the order they were added; none when the file does
// not exist. Throws HostError(Fault::Store) when it cannot be read or parsed.
std::vector<UserEvent> loadUserEvents();
// Replaces the file as a whole (written beside it, renamed over it).
void saveUserEvents(const std::vector<UserEvent>& vecEvents);
// The stored event of that name, or nullptr.
const UserEvent* findUserEvent(const std::vector<UserEvent>& vecEvents, const std::string& strName);

// Why a name cannot be a new event of the administrator's ("" when it can):
// the event names' form (a lowercase letter, then lowercase letters, digits
// and "_", at most 64 characters: they become unit names unescaped), not an
// event of the system's list, not "on_demand" (the trigger of on-demand runs).
std::string userEventNameProblem(const std::string& strName);

// systemd's normalised form of a calendar expression; throws
// HostError(Fault::Invalid) with systemd's message when it refuses it.
std::string normaliseCalendar(const std::string& strExpression);
// The normalised forms of several expressions, each once, in their order;
// throws as normaliseCalendar does, with *pRefused (when given) set to the
// index of the refused one.
std::vector<std::string> normaliseCalendars(const std::vector<std::string>& vecExpressions,
                                            size_t* pRefused = nullptr);
// A delay in systemd's time span syntax ("90", "5min", "1h 30min") in whole
// seconds; throws HostError(Fault::Invalid) when systemd refuses it.
long long timespanSeconds(const std::string& strSpan);
// The next nCount times (epoch seconds, ascending, without repeats) at which
// any of the calendars elapses, from now on, as systemd computes them.
std::vector<long long> nextElapses(const std::vector<std::string>& vecCalendars, size_t nCount);

// The timer that fires an event and the text it holds.
std::string timerUnitName(const std::string& strEvent);
std::string timerUnitText(const UserEvent& event);

// What became of a change of an event's timer, in words for a person.
struct TimerChange {
    bool blApplied = false;  // systemd loaded it (daemon-reload and enable/disable)
    std::string strNote;     // e.g. "the timer takes effect when systemd loads it"
};
// Writes (the event has calendar times) or removes (it has none) the event's
// timer in the root's unit directory; with systemd running and the real root,
// reloads systemd and enables or disables the timer at once. Throws
// HostError(Fault::Failed) when the file cannot be written or systemctl fails.
TimerChange applyTimer(const UserEvent& event);
// Removes the event's timer (disabled first where systemd runs).
TimerChange removeTimer(const std::string& strEvent);

// One event as hosts show it: every event of the system's list and every
// event of the administrator's, with where it comes from and when it fires.
struct EventView {
    std::string strName, strText;
    std::string strKind;                    // "system" or "user"
    std::vector<std::string> vecCalendars;  // empty: fired by something else
    long long llRandomDelay = 0;
    bool blCatchUp = true;
    long long llNext = 0;  // 0: not scheduled, or never again
    long long llLast = 0;  // 0: not known (systemd not running) or never
};
// An event of the administrator's as hosts show it (no times yet).
EventView userEventView(const UserEvent& event);
// Both lists together; with blTimes the next (and, where systemd runs, the
// last) fire of each scheduled event. Throws HostError(Fault::Store) when
// the system's list cannot be read.
std::vector<EventView> allEvents(bool blTimes);
// When the task is started next by its event (epoch seconds): 0 when its
// event is not scheduled, it is disabled, or it waits for other tasks (those
// start it, within their own event's run).
long long nextRunOfTask(const Json::Value& jTask, const std::vector<EventView>& vecEvents);
// The views as the event list document ({"event_list": [...]}): each entry
// with event, text, kind, schedule (the normalised calendars) and, when
// scheduled, next (epoch seconds) and last.
Json::Value eventListDocument(const std::vector<EventView>& vecEvents);

// One event as `event show --json` and GET /api/events/NAME give it: its
// list entry with next_times (the next five) and tasks (the names bound to it).
Json::Value eventShowDocument(const EventView& view, const std::vector<std::string>& vecTasks);

// The names of the stored tasks bound to the event.
std::vector<std::string> tasksOfEvent(const Store& store, const std::string& strEvent);

// "Fri 2026-12-25 03:00 (in 3h 54min)" in local time, relative to llNow.
std::string nextRunText(long long llTime, long long llNow);

}  // namespace evs_host

#endif
