-- Run by the record store every time the store is opened: every statement is
-- idempotent.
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
  start_ticks     INTEGER
);
CREATE INDEX IF NOT EXISTS task_result_by_task ON task_result (task_name);
