// web_client.js: what the benchmarks ask of a running evornscheduler-web
// (tests/web/harness.js starts it): a login, timed GETs over one kept-alive
// connection, a task change that makes the task list build again, and the
// newest call of the board.
'use strict';

const http = require('http');

class WebClient {
  constructor(port) {
    this.port = port;
    this.agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    this.auth = {};
  }

  send(method, path, body) {
    return new Promise((resolve, reject) => {
      const headers = Object.assign({}, this.auth);
      if (body !== undefined) Object.assign(headers, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      const req = http.request({ host: '127.0.0.1', port: this.port, method, path, agent: this.agent, headers }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, text: Buffer.concat(chunks).toString('utf8') }));
      });
      req.on('error', reject);
      req.end(body);
    });
  }

  async login(token) {
    const r = await this.send('POST', '/api/login', JSON.stringify({ token }));
    this.auth = { Authorization: 'Bearer ' + JSON.parse(r.text).session };
  }

  // A new request each time; its wall time in ms and the answer's bytes.
  async time(path) {
    const t0 = process.hrtime.bigint();
    const r = await this.send('GET', path);
    const ms = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r.status !== 200) throw new Error('GET ' + path + ': ' + r.status + ' ' + r.text);
    return { ms, bytes: Buffer.byteLength(r.text) };
  }

  // Flips a task's enable (task-1's unless named), so that the next task
  // list is built afresh.
  async change(i, task) {
    const r = await this.send('PUT', '/api/tasks/' + (task || 'task-1'), JSON.stringify({ enable: i % 2 === 0 }));
    if (r.status !== 200) throw new Error('PUT ' + r.status + ' ' + r.text);
  }

  async newestCall() {
    const calls = JSON.parse((await this.send('GET', '/api/runs?limit=1')).text);
    return calls[0] || { last_result_id: 0, call: 0 };
  }

  close() {
    this.agent.destroy();
  }
}

module.exports = { WebClient };
