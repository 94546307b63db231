-- Run by the record store every time the store is opened: every statement is
-- idempotent.
-- (A new database is given incremental auto-vacuum by the library when it
-- opens the empty file: the pragma writes the file's header at every run, so
-- it has no place here.)
PRAGMA journal_mode = WAL;

CREATE TABLE IF NOT EXISTS task (
  task_name         TEXT NOT NULL UNIQUE,
  event             TEXT,
  enable            INTEGER,
  depend_on_task    TEXT,
  operation_type    TEXT,
  operation         TEXT,
  owner             INTEGER,
  run_the_same_time INTEGER,
  status            TEXT,
  last_start_time   INTEGER,
  last_stop_time    INTEGER,
  last_exit_info    TEXT,
  notify_enable     INTEGER,
  notify_if_error   INTEGER,
  notify_mail       TEXT,
  time_limit        INTEGER,
  run_if            TEXT
);
-- Event selection: event, no dependency, enabled.
CREATE INDEX IF NOT EXISTS task_by_event ON task (event, depend_on_task, enable);
-- The relation queries read these three columns of every task: an index of
-- them alone is a fraction of the table, whose rows hold the scripts.
CREATE INDEX IF NOT EXISTS task_relations ON task (task_name, event, depend_on_task);

-- No foreign key to task: results keep the task_name of their run when the
-- task is renamed or deleted.
CREATE TABLE IF NOT EXISTS task_result (
  result_id       INTEGER PRIMARY KEY AUTOINCREMENT,
  task_name       TEXT,
  event_fire_time INTEGER,
  trigger_event   TEXT,
  run_time_env    TEXT,
  start_time      INTEGER,
  stop_time       INTEGER,
  exit_info       TEXT,
  extra           TEXT,
  pid             INTEGER,
  run_dir         TEXT,
  duration_ms     INTEGER,
  -- The run helper's start in clock ticks after boot: it names the process
  -- whatever the wall clock does.
  start_ticks     INTEGER,
  -- Why the run ended when not on its own: stopped:command, stopped:page,
  -- time_limit, interrupted, engine_lost, not_run; NULL for an ordinary end.
  end_reason      TEXT,
  -- Why the completion mail could not be handed over; NULL when none was
  -- due or it was.
  mail_failure    TEXT
);
-- What the hosts and the engine ask; an index's rows are also in
-- result_id order, so the newest of a task or a trigger is found at once.
CREATE INDEX IF NOT EXISTS task_result_by_task ON task_result (task_name);
-- The results of one call: its trigger and fire time.
CREATE INDEX IF NOT EXISTS task_result_by_trigger ON task_result (trigger_event);
CREATE INDEX IF NOT EXISTS task_result_by_call ON task_result (trigger_event, event_fire_time);
-- The open result of a live run of a task.
CREATE INDEX IF NOT EXISTS task_result_by_task_pid ON task_result (task_name, pid);
-- The results not ended yet, which recovery looks for.
CREATE INDEX IF NOT EXISTS task_result_open ON task_result (result_id) WHERE stop_time IS NULL;
-- The failed results (ended, and not normal 0), newest first and by task:
-- the results page counts and lists them without reading every row. The
-- condition is the hosts' own text of a failure, word for word, since
-- SQLite uses a partial index only for a query that states its condition.
CREATE INDEX IF NOT EXISTS task_result_failed ON task_result (result_id)
  WHERE typeof(stop_time) = 'integer' AND exit_info IS NOT '{"exit_code":0,"exit_type":"normal"}'
    AND NOT (json_valid(exit_info) AND json_extract(exit_info, '$.exit_type') IS 'normal'
    AND json_type(exit_info, '$.exit_code') IS 'integer' AND json_extract(exit_info, '$.exit_code') = 0);
CREATE INDEX IF NOT EXISTS task_result_failed_by_task ON task_result (task_name)
  WHERE typeof(stop_time) = 'integer' AND exit_info IS NOT '{"exit_code":0,"exit_type":"normal"}'
    AND NOT (json_valid(exit_info) AND json_extract(exit_info, '$.exit_type') IS 'normal'
    AND json_type(exit_info, '$.exit_code') IS 'integer' AND json_extract(exit_info, '$.exit_code') = 0);
