// evornscheduler: a catalogue of user tasks in SQLite, run as shell scripts
// under each task's owner when a named system event fires or on demand.
//
// Every int result is negative on failure and 0 on success unless an
// operation says otherwise. A host opens the store with initConfig (once for
// "task", once for "task_result" with the handle it got), calls operations,
// and closes it with freeConfig.
#ifndef EVORNSCHEDULER_H
#define EVORNSCHEDULER_H

#include <json/json.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "vorn/vornjsondb.h"

// Logging switches, defined by the host program.
extern bool blDebugOutput;  // write diagnostic lines
extern bool blLogToStdout;  // write lines to standard output instead of syslog

// Fixed paths (below the sandbox root named by EVORNSCHEDULER_ROOT, if set).
#define EVORN_SCHEDULER_DB_PATH "/usr/vorn/etc/evornscheduler/evornscheduler.db"
#define EVORN_SCHEDULER_TABLE_DEFINE_PATH "/usr/vorn/share/evornscheduler/evornscheduler-table-def.json"
#define EVORN_SCHEDULER_TABLE_CREATE_PATH "/usr/vorn/share/evornscheduler/evornscheduler-table-create.sql"
#define EVORN_SCHEDULER_CONFIG_PATH "/usr/vorn/etc/evornscheduler/evornscheduler-conf.json"
#define EVORN_SCHEDULER_TMP_CONFIG_PATH "/tmp/evornscheduler-conf.json"
#define EVORN_SCHEDULER_EVENT_PATH "/usr/vorn/share/evornscheduler/evornscheduler-event.json"

// A host that may want a running call (runByEvent, runTaskOne) to start
// nothing more (a person interrupted it) sets this variable, before the
// call, to the number of a descriptor of its process: the read end of a pipe
// whose write end it keeps. Once the pipe has data or its write end is
// closed (the host closed it, or ended), the call starts no further task
// and no dependant, sees the runs already started to their end, records
// them, and returns. Unset, or not a pipe: the call runs as it always has.
#define EVORNSCHEDULER_STOP_FD_VARIABLE "EVORNSCHEDULER_STOP_FD"

// A host that wants to know what a call did sets this variable, before the
// call, to the number of a descriptor of its process: the write end of a
// pipe it reads. The call writes one JSON line per launch to it, each with
// one write and never waiting on a full pipe:
//   {"event":"started","task":NAME,"result_id":ID,"pid":PID}
//   {"event":"refused","task":NAME,"reason":TEXT}
//   {"event":"not_started","task":NAME,"reason":TEXT}
// Unset, or not a pipe: nothing is reported; a host that does not read loses
// only the report.
#define EVORNSCHEDULER_REPORT_FD_VARIABLE "EVORNSCHEDULER_REPORT_FD"

// Relation types of recListRelate.
#define RTYPE_BOTTM_UP 0   // ancestors
#define RTYPE_TOP_DOWN 1   // descendants
#define RTYPE_CANDIDATE 2  // tasks of the event related in neither direction

#define EVORNSCHEDULER_API __attribute__((visibility("default")))

// Contracts. Every operation below is safe to call with any document: a
// null handle, a member of the wrong type or an exception inside the
// library ends in one check line in the log and the failure value, never in
// a throw or a crash. Log lines go to syslog, or to standard output when
// blLogToStdout is set; diagnostic lines only when blDebugOutput is set.
// Unless an operation says otherwise it answers 0 on success and -1 on
// failure, leaves its output arguments unspecified on failure, keeps no
// state between calls, and does not block beyond SQLite's own wait for a
// busy database (15 s). The caller owns every argument; nothing it passes
// is kept after the call.

// ---- Store setup and teardown.

// Reads the table definitions, the SQL create script and the settings file,
// opens (and creates when missing) the database when *ppDb is null, and
// makes a record store for strTableName ("task" or "task_result") on that
// connection. On success *ppApi is a new store and *ppDb the connection,
// both owned by the caller until freeConfig, and jConfigOut holds the whole
// settings object. Call it once for "task" with *ppDb null, then once for
// "task_result" with the *ppDb it gave.
EVORNSCHEDULER_API int initConfig(std::string strTableName, Json::Value& jConfigOut, sqlite3** ppDb,
                                  VornJsonDbApi** ppApi);
// Deletes both stores and closes the connection made by initConfig; sets
// the three pointers to null. Runs in progress in other processes are not
// affected.
EVORNSCHEDULER_API int freeConfig(sqlite3** ppDb, VornJsonDbApi** ppApi, VornJsonDbApi** ppApiResult);
// Opens the SQLite database at strPath (created mode 0700 when missing; as
// root when blAsRoot) with the library's connection settings. Answers the
// connection, owned by the caller (sqlite3_close_v2), or null.
EVORNSCHEDULER_API sqlite3* openDb(std::string strPath, bool blAsRoot);
// Reads the installed table definitions into jTableDef.
EVORNSCHEDULER_API int loadTableDef(Json::Value& jTableDef);
// Reads the installed SQL create script into strSqlCreate: 0 read, 1 no such
// file (strSqlCreate untouched), -1 unreadable.
EVORNSCHEDULER_API int loadSqlCreate(std::string& strSqlCreate);
// Reads the whole settings file into jConfigOut (an empty object when there
// is none).
EVORNSCHEDULER_API int recConfigGet(Json::Value& jConfigOut);

// ---- Settings and events.

// Reads the settings: the whole object, or with jIn {"type": T} section T
// only. 1 copied into jOut, 0 nothing to copy (no settings file, or no such
// section), -1 unreadable or malformed settings.
EVORNSCHEDULER_API int configGet(Json::Value& jIn, Json::Value& jOut);
// Replaces the section named by jIn's "type" with jIn, writing the settings
// file and its copy in /tmp (each replaced whole, never written through a
// link). Members the library reads
// in section "evornscheduler": output_path, enable_output, and the optional
// keep_results, keep_days, stop_grace, record_retry (see the README).
EVORNSCHEDULER_API int configSet(Json::Value& jIn);
// Reads the installed event list into jEventOut, as it stands.
EVORNSCHEDULER_API int eventList(Json::Value& jEventOut);

// ---- Helpers.

// Reads the file whole into strOut: 0 read, 1 no file at the path (strOut
// untouched, nothing logged), -1 unreadable.
EVORNSCHEDULER_API int loadFile(std::string strFilePath, std::string& strOut);
// The decimal text of i.
EVORNSCHEDULER_API std::string myto_string(const int& i);

// ---- Catalogue. pApi is the task store, pDb the shared connection.

// Lists relatives of jRecParam's task_name by jRecParam's relate_type
// (RTYPE_BOTTM_UP ancestors, RTYPE_TOP_DOWN descendants, RTYPE_CANDIDATE the
// tasks of its event related in neither direction) into jRecArrayOut (an
// array of task records). Reads only, in one read snapshot. -1 also for a
// dependency loop.
EVORNSCHEDULER_API int recListRelate(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut,
                                     sqlite3* pDb);
// The walk behind recListRelate: blBottomUp true ancestors, false
// descendants; with strEvent non-empty, the tasks of that event not related
// in that direction instead. blExtra has no effect.
EVORNSCHEDULER_API int recListRelateEx(VornJsonDbApi* pApi, Json::Value& jRecParam, Json::Value& jRecArrayOut,
                                       sqlite3* pDb, bool blBottomUp, std::string strEvent, bool blExtra);
// Stores jIn as a new task record; jOut receives the record as stored.
// Answers the store's answer (negative on failure, e.g. a taken name). Logs
// the creation in the system log.
EVORNSCHEDULER_API int recCreate(VornJsonDbApi* pApi, Json::Value& jIn, Json::Value& jOut);
// Changes the task named by jIn's task_name (by old_task_name when present:
// a rename, which rewrites every dependant's "[old]" to "[new]" in one
// transaction and is logged in the system log) to jIn's members. 0 also
// when no such task exists.
EVORNSCHEDULER_API int recUpdate(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
// Deletes the task jIn names and strips "[name]" from every dependant, in
// one transaction; results of the task stay. Logs the deletion in the
// system log.
EVORNSCHEDULER_API int recDelete(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb);
// The transaction behind recDelete (iType 0) and a rename (iType 1): rolled
// back whole on any failure.
EVORNSCHEDULER_API int recUpdateSubtree(VornJsonDbApi* pApi, Json::Value& jIn, sqlite3* pDb, int iType);

// ---- Execution. pApi is the task store, pApiResult the result store.

// Runs the enabled tasks of jIn's "event" that depend on no task, then each
// task that waits for them once all its dependencies have finished in this
// call (under its run_if "succeeded": ended normal with 0). Blocks the
// calling thread until every run and dependant has ended: forks one child
// per run (a session of its own, running as the task's owner), polls the
// children once a second, and sleeps between polls. Each run leaves a result
// record (stop_time and exit_info once it has ended) and its task record's
// run state; a mail goes out when the task asks for one. A run past its
// time_limit is stopped (SIGTERM to its process group, SIGKILL after the
// grace); a run a signal ended is recorded by_signal. Before it starts, it
// completes the records of runs whose engine died. 0 also when no task was
// due and when single runs failed (the log and the records tell); -1 for a
// bad jIn or an unreadable task list or settings. The host must not ignore
// SIGCHLD if it wants wait statuses (the loop still ends if it does).
EVORNSCHEDULER_API int runByEvent(VornJsonDbApi* pApi, VornJsonDbApi* pApiResult, Json::Value& jIn,
                                  sqlite3* pDb);
// Runs the task record jTask once, as given (not re-read, whatever its
// enable and depend_on_task), with trigger "on_demand", and starts no task
// that waits for it. Blocks like runByEvent until the run has ended.
EVORNSCHEDULER_API int runTaskOne(Json::Value& jTask, VornJsonDbApi* pApi, VornJsonDbApi* pApiResult,
                                  sqlite3* pDb);
// The absolute directory of a share-relative path "SHARE/inner": strOut set.
// -1 for an unknown or unusable share (the latter also notifies the
// administrators).
EVORNSCHEDULER_API int sharePath2VolumePath(std::string& strShare, std::string& strOut);
// Runs the administrators' notifier for an unusable share or volume and
// waits for it; 0 when it exited 0.
EVORNSCHEDULER_API int errorNotify();
// Classifies a waitpid status into jExit (replaced whole): {"exit_type":
// "normal"|"by_signal"|"stop"|"continue", "exit_code": N} ("continue" has no
// code). -1 for an unclassifiable status or a jExit that is neither an
// object nor null (left untouched).
EVORNSCHEDULER_API int getExitStatus(int iStatus, Json::Value& jExit);
// The text of an exit type in the administrators' mail language (read anew
// at each call; "enu" when unset) into strOut. -1 for an empty or unknown
// type or missing texts.
EVORNSCHEDULER_API int getExitTypeString(std::string& strExitType, std::string& strOut);

// ---- Administration.

// For jIn's result_id and task_name, the script and output of that run as
// kept on the share: jOut's script_in and script_out ("" when missing).
// Reads files without following links; creates nothing.
EVORNSCHEDULER_API int recResultGetFile(VornJsonDbApi* pApiResult, Json::Value& jIn, Json::Value& jOut);
// Stored times (integer seconds) of a record to shown texts, in place.
EVORNSCHEDULER_API int objectChangeTimeStamp(Json::Value& jRec, bool blToString);
// A record's owner between the stored uid (blAddName false) and the shown
// {"UID": "name"} (blAddName true), in place.
EVORNSCHEDULER_API int objectChangeFormatOwner(Json::Value& jRec, bool blAddName);
// The shown form of a task (or list of tasks) back to the stored one, in
// place, before the host writes it.
EVORNSCHEDULER_API int taskPreAction(Json::Value& jInOut);
// A stored task (or list of tasks) to the shown form, in place.
EVORNSCHEDULER_API int taskPostAction(Json::Value& jInOut);
// A stored result (or list of results) to the shown form, in place.
EVORNSCHEDULER_API int resultPostAction(Json::Value& jInOut);

#endif
