// cli_timing.js COMMAND ROOT: times the command's answers over the filled
// root, each a whole run of the program (start, store opened, answer written
// to a pipe): median, min and max of 25 after 3 warm-up runs, with the size
// of the answer.
'use strict';

const { spawnSync } = require('child_process');

const [cli, root] = process.argv.slice(2);
const env = Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root });
const commands = [
  ['task', 'list'], ['--json', 'task', 'list'], ['task', 'show', 'task-7'], ['task', 'status', 'task-7'],
  ['result', 'list'], ['result', 'list', '--last', '20'], ['result', 'list', '--failed'],
  ['result', 'list', '--task', 'task-7'], ['--json', 'result', 'list', '--last', '1000'], ['--json', 'result', 'list'],
];
process.stdout.write('| command | median ms | min | max | answer |\n|---|---|---|---|---|\n');
for (const args of commands) {
  const times = [];
  let bytes = 0;
  for (let i = 0; i < 28; ++i) {
    const t0 = process.hrtime.bigint();
    const run = spawnSync(cli, args, { env, maxBuffer: 1 << 30 });
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (run.status !== 0) throw new Error(args.join(' ') + ': exit ' + run.status + ': ' + run.stderr);
    bytes = run.stdout.length;
    if (i >= 3) times.push(ms);
  }
  times.sort((a, b) => a - b);
  const f = (x) => x.toFixed(1);
  process.stdout.write('| `evornscheduler ' + args.join(' ') + '` | ' + f(times[Math.floor(times.length / 2)]) + ' | ' +
    f(times[0]) + ' | ' + f(times[times.length - 1]) + ' | ' + Math.round(bytes / 1024) + ' KiB |\n');
}
