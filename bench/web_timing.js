// web_timing.js SERVER SOURCE_DIR ROOT: starts the server on the filled root,
// logs in, and times the task and result lists on loopback (a new request
// over a kept-alive connection each time; median, min and max of 25 after 3
// warm-up requests), with the answer's size. The task list is kept while
// the database is unchanged; its first row times it after a change. Then
// the board of calls as the page polls it.
'use strict';

const http = require('http');
const { startServer } = require('../tests/web/harness');

const [server, src, root] = process.argv.slice(2);
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(port, path, auth) {
  return new Promise((resolve, reject) => {
    const t0 = process.hrtime.bigint();
    http.get({ host: '127.0.0.1', port, path, agent, headers: auth }, (res) => {
      let n = 0;
      res.on('data', (c) => { n += c.length; });
      res.on('end', () => resolve({ ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes: n, status: res.statusCode }));
    }).on('error', reject);
  });
}

(async () => {
  const srv = await startServer(server, src, root);
  try {
    const auth = await new Promise((resolve, reject) => {
      const body = JSON.stringify({ token: srv.token });
      const req = http.request({ host: '127.0.0.1', port: srv.port, method: 'POST', path: '/api/login', agent,
        headers: { 'Content-Type': 'application/json', 'Content-Length': body.length } }, (res) => {
        let t = '';
        res.on('data', (c) => { t += c; });
        res.on('end', () => resolve({ Authorization: 'Bearer ' + JSON.parse(t).session }));
      });
      req.on('error', reject);
      req.end(body);
    });
    const change = (i) => new Promise((resolve, reject) => {
      const body = JSON.stringify({ enable: i % 2 === 0 });
      const req = http.request({ host: '127.0.0.1', port: srv.port, method: 'PUT', path: '/api/tasks/task-1', agent,
        headers: Object.assign({ 'Content-Type': 'application/json', 'Content-Length': body.length }, auth) }, (res) => {
        res.resume();
        res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error('PUT ' + res.statusCode))));
      });
      req.on('error', reject);
      req.end(body);
    });
    const firstCall = () => new Promise((resolve, reject) => {
      http.get({ host: '127.0.0.1', port: srv.port, path: '/api/runs?limit=1', agent, headers: auth }, (res) => {
        let t = '';
        res.on('data', (c) => { t += c; });
        res.on('end', () => { const calls = JSON.parse(t); resolve(calls[0] || { last_result_id: 0, call: 0 }); });
      }).on('error', reject);
    });
    const paths = ['/api/tasks', '/api/tasks?q=task-99', '/api/results', '/api/results?task=task-7',
      '/api/results?failed=1', '/api/results?since=2027-01-01&limit=1000',
      // The board's polling: the newest page of calls, the next page, one call.
      '/api/runs', '/api/runs?before=' + (await firstCall()).last_result_id, '/api/calls/' + (await firstCall()).call];
    process.stdout.write('| request | median ms | min | max | answer |\n|---|---|---|---|---|\n');
    for (const p of ['/api/tasks (after a change)'].concat(paths)) {
      const times = [];
      let last;
      const cold = p.endsWith('(after a change)');
      for (let i = 0; i < 28; ++i) {
        if (cold) await change(i);
        last = await get(srv.port, cold ? '/api/tasks' : p, auth);
        if (last.status !== 200) throw new Error(p + ': ' + last.status);
        if (i >= 3) times.push(last.ms);
      }
      times.sort((a, b) => a - b);
      const f = (x) => x.toFixed(1);
      process.stdout.write('| `GET ' + p + '` | ' + f(times[Math.floor(times.length / 2)]) + ' | ' + f(times[0]) + ' | ' +
        f(times[times.length - 1]) + ' | ' + Math.round(last.bytes / 1024) + ' KiB |\n');
    }
  } finally {
    agent.destroy();
    await srv.stop();
  }
})().catch((err) => { process.stderr.write(String(err && err.stack || err) + '\n'); process.exit(1); });
