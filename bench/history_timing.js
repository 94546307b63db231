// history_timing.js BUILD_DIR[,BUILD_B] SOURCE_DIR SIZE...: for each size, a root with
// 100 tasks and SIZE results (one real run, the rest copies of its record
// spread over the tasks, one in seven failed), then the command's answers
// over it, each a whole run of the program: median of 15 after 3 warm-up
// runs (run task: median of 5, the engine waits for one-second cycles).
// Then the web server's answers over the same store: the results page
// (its first page, failed only, one task), the task list and the board, each
// a request on loopback (median of 25 after 3 warm-up requests).
// Prints one table, a column per size and the growth from the smallest.
// With a second build (BUILD_B, e.g. one of an older version) its command
// and its server run in turn with the first one's over the same store, run
// by run, and the table holds both medians (A / B).
'use strict';

const { spawnSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { startServer } = require('../tests/web/harness');
const { WebClient } = require('./web_client');

const [builds, src, ...sizeArgs] = process.argv.slice(2);
const sizes = sizeArgs.map(Number);
const [build, buildB] = builds.split(',');
const cli = path.join(build, 'cli', 'evornscheduler');
const clis = [cli].concat(buildB ? [path.join(buildB, 'cli', 'evornscheduler')] : []);
const servers = [build].concat(buildB ? [buildB] : []).map((b) => path.join(b, 'web', 'evornscheduler-web'));
const kTasks = 100;

function run(cmd, args, env, input) {
  const r = spawnSync(cmd, args, { env, input, maxBuffer: 1 << 30 });
  if (r.status !== 0) throw new Error(cmd + ' ' + args.join(' ') + ': exit ' + r.status + ': ' + r.stderr);
  return r.stdout.toString();
}

function fill(root, nResults) {
  const env = Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root,
    EVORNSCHEDULER_RUN_HELPER: path.join(build, 'evornscheduler-run') });
  run(path.join(src, 'scripts', 'make-root'), [root], env);
  for (let i = 1; i <= kTasks; ++i) {
    run(cli, ['task', 'add', 'task-' + i, '--event', 'bench', '--any-event', '--script', 'echo ok'], env);
  }
  // The one the web server's task list is changed through (an event of the list).
  run(cli, ['task', 'add', 'changed', '--event', 'system_boot', '--script', 'echo ok'], env);
  run(cli, ['run', 'task', 'task-7'], env);
  // Copies of the real run's record, older than it, as a long history has.
  const db = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler.db');
  const failed = JSON.stringify({ exit_code: 1, exit_type: 'normal' }).replace(/'/g, "''");
  run('sqlite3', [db], env, `PRAGMA busy_timeout = 15000;
BEGIN;
CREATE TEMP TABLE last AS SELECT * FROM task_result;
DELETE FROM task_result;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${nResults - 1})
INSERT INTO task_result (task_name, event_fire_time, trigger_event, run_time_env, start_time, stop_time,
                         exit_info, extra, pid)
SELECT 'task-' || (i % ${kTasks} + 1), l.start_time - (${nResults} - i) * 60, 'bench', l.run_time_env,
       l.start_time - (${nResults} - i) * 60, l.stop_time - (${nResults} - i) * 60,
       CASE WHEN i % 7 = 0 THEN '${failed}' ELSE l.exit_info END, l.extra, l.pid
FROM n, last AS l;
INSERT INTO task_result (task_name, event_fire_time, trigger_event, run_time_env, start_time, stop_time,
                         exit_info, extra, pid)
SELECT task_name, event_fire_time, trigger_event, run_time_env, start_time, stop_time, exit_info, extra, pid FROM last;
COMMIT;
`);
  return { env, last: run('sqlite3', [db, 'SELECT max(result_id) FROM task_result;'], env).trim(),
    bytes: fs.statSync(db).size };
}

// The median of each command (A, then B), run in turn.
function medians(cmdArgs, env, nRuns) {
  const times = clis.map(() => []);
  for (let i = 0; i < nRuns + 3; ++i) {
    clis.forEach((c, k) => {
      const t0 = process.hrtime.bigint();
      run(c, cmdArgs, env);
      if (i >= 3) times[k].push(Number(process.hrtime.bigint() - t0) / 1e6);
    });
  }
  return times.map((t) => t.sort((a, b) => a - b)[Math.floor(t.length / 2)]);
}

const commands = (last) => [
  [['result', 'list', '--task', 'task-7', '--last', '50'], 15],
  [['result', 'list', '--last', '50'], 15],
  [['--json', 'result', 'list', '--last', '50'], 15],
  [['result', 'list', '--task', 'task-7', '--last', '50', '--failed'], 15],
  [['task', 'status', 'task-7'], 15],
  [['task', 'list'], 15],
  [['result', 'show', last], 15],
  [['run', 'task', 'task-9'], 5],
];

// The requests of the page: its first page of results, failed only, one
// task, one result; the task list (built afresh after a change, and kept);
// the board's newest calls and one call.
const requests = (last, call) => [
  '/api/results?limit=50', '/api/results?failed=1&limit=50', '/api/results?task=task-7&limit=50',
  '/api/results/' + last, '/api/tasks (after a change)', '/api/tasks', '/api/runs', '/api/calls/' + call,
];

// The median of each server's answer (A, then B), asked in turn.
async function webMedians(clients, p, nRuns) {
  const times = clients.map(() => []);
  const cold = p.endsWith('(after a change)');
  for (let i = 0; i < nRuns + 3; ++i) {
    for (const [k, client] of clients.entries()) {
      if (cold) await client.change(i, 'changed');
      const { ms } = await client.time(cold ? '/api/tasks' : p);
      if (i >= 3) times[k].push(ms);
    }
  }
  return times.map((t) => t.sort((a, b) => a - b)[Math.floor(t.length / 2)]);
}

async function timeWeb(root, last, table) {
  const started = [];
  try {
    for (const server of servers) started.push(await startServer(server, src, root));
    const clients = started.map((srv) => new WebClient(srv.port));
    for (const [k, client] of clients.entries()) await client.login(started[k].token);
    const call = (await clients[0].newestCall()).call;
    for (const p of requests(last, call)) {
      const key = 'GET ' + p.replace('/' + last, '/ID').replace('/' + call, '/ID');
      if (!table.has(key)) table.set(key, []);
      table.get(key).push(await webMedians(clients, p, 25));
    }
    clients.forEach((c) => c.close());
  } finally {
    for (const srv of started) await srv.stop();
  }
}

(async () => {
  const table = new Map();
  const dbSizes = [];
  for (const n of sizes) {
    const root = fs.mkdtempSync('/tmp/evs-bench-history-');
    try {
      const t0 = Date.now();
      const { env, last, bytes } = fill(root, n);
      dbSizes.push(bytes);
      process.stderr.write(`${n} results: filled in ${((Date.now() - t0) / 1000).toFixed(1)} s\n`);
      for (const [args, nRuns] of commands(last)) {
        const key = args.map((a) => (a === last ? 'ID' : a)).join(' ');
        if (!table.has(key)) table.set(key, []);
        table.get(key).push(medians(args, env, nRuns));
      }
      await timeWeb(root, last, table);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
  }
  printTable(table, dbSizes);
})().catch((err) => { process.stderr.write(String(err && err.stack || err) + '\n'); process.exit(1); });

function printTable(table, dbSizes) {
  const f = (m) => m.map((x) => x.toFixed(1)).join(' / ');
  process.stdout.write('| command (median ms' + (buildB ? ', A / B' : '') + ') | ' + sizes.map((n) => n.toLocaleString('en') + ' results').join(' | ') +
    ' | growth |\n|---|' + sizes.map(() => '---|').join('') + '---|\n');
  for (const [key, ms] of table) {
    const growth = ms[0].map((x, k) => '×' + (ms[ms.length - 1][k] / x).toFixed(2)).join(' / ');
    process.stdout.write('| `' + key + '` | ' + ms.map(f).join(' | ') + ' | ' + growth + ' |\n');
  }
  process.stdout.write('| database MB | ' + dbSizes.map((b) => (b / 1e6).toFixed(1)).join(' | ') + ' | |\n');
}
