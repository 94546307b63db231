// web_timing.js SERVER SOURCE_DIR ROOT: starts the server on the filled root,
// logs in, and times the task and result lists on loopback (a new request
// over a kept-alive connection each time; median, min and max of 25 after 3
// warm-up requests), with the answer's size. The task list is kept while
// the database is unchanged; its first row times it after a change. Then
// the board of calls as the page polls it.
'use strict';

const { startServer } = require('../tests/web/harness');
const { WebClient } = require('./web_client');

const [server, src, root] = process.argv.slice(2);

(async () => {
  const srv = await startServer(server, src, root);
  const client = new WebClient(srv.port);
  try {
    await client.login(srv.token);
    const call = await client.newestCall();
    const paths = ['/api/tasks', '/api/tasks?q=task-99', '/api/results', '/api/results?task=task-7',
      '/api/results?failed=1', '/api/results?since=2027-01-01&limit=1000',
      // The board's polling: the newest page of calls, the next page, one call.
      '/api/runs', '/api/runs?before=' + call.last_result_id, '/api/calls/' + call.call];
    process.stdout.write('| request | median ms | min | max | answer |\n|---|---|---|---|---|\n');
    for (const p of ['/api/tasks (after a change)'].concat(paths)) {
      const times = [];
      let last;
      const cold = p.endsWith('(after a change)');
      for (let i = 0; i < 28; ++i) {
        if (cold) await client.change(i);
        last = await client.time(cold ? '/api/tasks' : p);
        if (i >= 3) times.push(last.ms);
      }
      times.sort((a, b) => a - b);
      const f = (x) => x.toFixed(1);
      process.stdout.write('| `GET ' + p + '` | ' + f(times[Math.floor(times.length / 2)]) + ' | ' + f(times[0]) + ' | ' +
        f(times[times.length - 1]) + ' | ' + Math.round(last.bytes / 1024) + ' KiB |\n');
    }
  } finally {
    client.close();
    await srv.stop();
  }
})().catch((err) => { process.stderr.write(String(err && err.stack || err) + '\n'); process.exit(1); });
