// prune_timing.js BUILD_DIR SOURCE_DIR RESULTS KEEP [DIRS]: a root with 100
// tasks and RESULTS results (DIRS of them, the oldest, with a run directory
// on a share), then bench_prune's prune to KEEP per task while its recorder
// writes one result after another, as runs record their ends (bench_prune
// prints the write lock's holds and the recordings' waits). Then the results
// and run directories left, and the database file before and after.
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');

const [build, src, resultsArg, keepArg, dirsArg] = process.argv.slice(2);
const nResults = Number(resultsArg), nKeep = Number(keepArg), nDirs = Number(dirsArg || 0);
const cli = path.join(build, 'cli', 'evornscheduler');
const kTasks = 100;

function run(cmd, args, env, input) {
  const r = spawnSync(cmd, args, { env, input, maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(cmd + ' ' + args.join(' ') + ': exit ' + r.status + ': ' + r.stderr);
  return r.stdout.toString();
}

const root = fs.mkdtempSync('/tmp/evs-bench-prune-');
try {
  const env = Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root,
    EVORNSCHEDULER_RUN_HELPER: path.join(build, 'evornscheduler-run') });
  run(path.join(src, 'scripts', 'make-root'), [root], env);
  const share = path.join(root, 'share');
  fs.mkdirSync(share);
  fs.appendFileSync(path.join(root, 'usr/vorn/etc/shares.conf'), 'logs=' + share + '\n');
  run(cli, ['config', 'set', '{"type":"evornscheduler","output_path":"logs/tasks"}'], env);
  for (let i = 1; i <= kTasks; ++i) {
    run(cli, ['task', 'add', 'task-' + i, '--event', 'bench', '--any-event', '--script', 'echo ok'], env);
  }
  const db = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler.db');
  const base = 1700000000;
  run('sqlite3', [db], env, `PRAGMA busy_timeout = 15000;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${nResults})
INSERT INTO task_result (task_name, event_fire_time, trigger_event, run_time_env, start_time, stop_time,
                         exit_info, extra, pid)
SELECT 'task-' || (i % ${kTasks} + 1), ${base} + i, 'bench', '{}', ${base} + i, ${base} + i + 1,
       '{"exit_code":0,"exit_type":"normal"}', '{}', 4242 FROM n;
`);
  // The oldest runs' directories, as the launch leaves them (root's, 0755).
  const tasksDir = path.join(share, 'tasks');
  fs.mkdirSync(tasksDir);
  for (let i = 1; i <= kTasks; ++i) fs.mkdirSync(path.join(tasksDir, 'task-' + i));
  for (let i = 1; i <= nDirs; ++i) {
    const dir = path.join(tasksDir, 'task-' + (i % kTasks + 1), String(base + i));
    fs.mkdirSync(dir);
    fs.writeFileSync(path.join(dir, 'script.log'), 'echo ok\n', { mode: 0o755 });
    fs.writeFileSync(path.join(dir, 'output.log'), 'ok\n');
  }
  run(cli, ['task', 'list'], env);  // the store's opening (and its check) before the timing
  const before = fs.statSync(db).size;
  const t0 = process.hrtime.bigint();
  process.stdout.write(run(path.join(build, 'bench', 'bench_prune'), [root, String(nKeep)], env));
  const wall = Number(process.hrtime.bigint() - t0) / 1e9;
  const left = run('sqlite3', [db, 'SELECT count(*) FROM task_result;'], env).trim();
  const recorded = run('sqlite3', [db, "SELECT count(*) FROM task_result WHERE task_name = 'recorder';"], env).trim();
  const dirs = run('sh', ['-c', 'find "$1" -mindepth 2 -maxdepth 2 | wc -l', 'sh', tasksDir], env).trim();
  const vacuum = run('sqlite3', [db, 'PRAGMA auto_vacuum;'], env).trim();
  process.stdout.write(`results ${nResults}, run directories ${nDirs}, keep ${nKeep} per task: ` +
    `${wall.toFixed(1)} s in all, ${left} results left (${recorded} recorded meanwhile), ${dirs} run directories left\n` +
    `database ${(before / 1e6).toFixed(1)} MB before, ${(fs.statSync(db).size / 1e6).toFixed(1)} MB after ` +
    `(auto_vacuum ${vacuum}: 2 incremental)\n`);
} finally {
  fs.rmSync(root, { recursive: true, force: true });
}
