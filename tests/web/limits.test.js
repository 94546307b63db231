// limits.test.js SERVER SOURCE_DIR: the server under each way one client can
// try to starve the others (header floods, slow heads, many idle
// connections, over-size and unrefusable bodies, many page runs at once).
// While each attack is in effect, an ordinary authenticated request is still
// answered (a liveness bound, generous on a busy machine, not a measure of
// speed) and the server's memory stays bounded. All traffic goes to
// 127.0.0.1, bounded in count and time.
'use strict';

const assert = require('assert');
const fs = require('fs');
const net = require('net');
const path = require('path');
const zlib = require('zlib');
const { makeRoot, startServer, request } = require('./harness');

const [server, src] = process.argv.slice(2);
const kMaxRssKiB = 64 * 1024;
const kAnswerMs = 3000;  // liveness: an answer at all while the attack goes on

let srv, root, auth;
// Under AddressSanitizer freed memory waits in its quarantine and the shadow
// alone takes tens of MiB: the memory bound means nothing there.
let memoryChecked = true;

const rssKiB = (field) => Number(new RegExp(field + ':\\s+(\\d+) kB').exec(fs.readFileSync('/proc/' + srv.proc.pid + '/status', 'utf8'))[1]);

// The ordinary request: the task list with the session, answered in time.
async function ordinary(what) {
  const t0 = process.hrtime.bigint();
  const r = await Promise.race([
    request(srv.port, 'GET', '/api/tasks', { headers: auth }),
    new Promise((resolve, reject) => setTimeout(() => reject(new Error(what + ': no answer to an ordinary request within ' + kAnswerMs + ' ms')), kAnswerMs)),
  ]);
  assert.strictEqual(r.status, 200, what + ': ' + r.text);
  return Number(process.hrtime.bigint() - t0) / 1e6;
}

// A raw connection: resolves once connected; records what came back and its end.
function connect() {
  return new Promise((resolve, reject) => {
    const sock = net.connect(srv.port, '127.0.0.1');
    sock.received = '';
    sock.ended = new Promise((r) => sock.once('close', r));
    sock.on('data', (d) => { sock.received += d.toString('latin1'); });
    sock.on('error', () => {});
    sock.once('connect', () => resolve(sock));
    sock.once('error', reject);
  });
}

const headOf = (lines) => ['POST /api/tasks HTTP/1.1', 'Host: 127.0.0.1:' + srv.port, 'Authorization: ' + auth.Authorization,
  'Content-Type: application/json'].concat(lines).join('\r\n') + '\r\n\r\n';

// Writes while the server takes it; resolves when the server closed or refused.
function writeUntilClosed(sock, chunk, max) {
  return new Promise((resolve) => {
    let n = 0;
    const more = () => {
      while (n < max && !sock.destroyed && sock.writable) {
        n++;
        if (!sock.write(chunk)) { sock.once('drain', more); return; }
      }
      resolve(n);
    };
    sock.ended.then(() => resolve(n));
    more();
  });
}

// One request written whole and then left alone: the answer is not lost to
// a reset, as it may be for a client that goes on writing to a closed socket.
async function polite(bytes) {
  const sock = await connect();
  sock.write(bytes);
  await sock.ended;
  return statusOf(sock);
}

// Opens n connections (50 at a time), writes head on each, then drip on
// each every second while it is open.
async function trickle(n, head, drip) {
  const socks = [];
  for (let i = 0; i < n; i += 50) socks.push(...await Promise.all(Array.from({ length: Math.min(50, n - i) }, connect)));
  for (const s of socks) if (head) s.write(head);
  const timer = setInterval(() => { for (const s of socks) if (!s.destroyed) s.write(drip); }, 1000);
  return { socks, timer };
}

// Every trickling connection ended (given way to newer ones, or cut at its
// deadline) without its request going through.
async function endedUnanswered({ socks, timer }, what) {
  await Promise.all(socks.map((s) => s.ended));
  clearInterval(timer);
  for (const s of socks) assert.ok(!/^HTTP\/1\.1 200/.test(s.received), what);
}

const statusOf = (sock) => Number((/^HTTP\/1\.1 (\d{3})/.exec(sock.received) || [])[1] || 0);

// Each case: start the attack and resolve once it is in effect (a positive
// sign from the sockets); then the ordinary request runs; then the attack's
// own outcome is checked and its sockets closed.
const cases = [
  {
    name: 'header flood: 20 connections sending 1 KiB header lines',
    async start() {
      const socks = await Promise.all(Array.from({ length: 20 }, connect));
      for (const s of socks) s.write('GET /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:' + srv.port + '\r\n');
      const line = 'X-Flood: ' + 'a'.repeat(1014) + '\r\n';
      const floods = socks.map((s) => writeUntilClosed(s, line, 4096));
      return { socks, floods };
    },
    async check({ socks, floods }) {
      const sent = await Promise.all(floods);
      await Promise.all(socks.map((s) => s.ended));
      assert.ok(Math.max(...sent) < 4096, 'the server stopped reading each flood: lines taken ' + Math.max(...sent));
      const line = 'X-Flood: ' + 'a'.repeat(1014) + '\r\n';
      assert.strictEqual(await polite('GET /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:' + srv.port + '\r\n' + line.repeat(64)), 431);
      const many = Array.from({ length: 100 }, (_, i) => 'X-' + i + ': 1\r\n').join('');
      assert.strictEqual(await polite('GET /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:' + srv.port + '\r\n' + many + '\r\n'), 431,
        'too many header fields');
    },
  },
  {
    name: 'slow head: 40 connections sending a header line a second',
    start: () => trickle(40, 'GET /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:' + srv.port + '\r\n', 'X-Slow: 1\r\n'),
    // The head deadline closes them.
    check: (attack) => endedUnanswered(attack, 'a slow head got no answer of its request'),
  },
  {
    name: 'many idle connections: 700, more than the server keeps',
    start: () => trickle(700, '', ''),
    // The oldest idle ones gave way to the newer; the rest end at the idle deadline.
    check: (attack) => endedUnanswered(attack, 'an idle connection got an answer'),
  },
  {
    name: 'slow bodies: 200 logins sending their body a byte a second',
    start: () => trickle(200, 'POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:' + srv.port +
      '\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n\r\n{', ' '),
    // Given way to newer ones over the cap, the others cut at the body deadline.
    check: (attack) => endedUnanswered(attack, 'no slow login went through'),
  },
  {
    name: 'over-size body: 10 requests declaring 200 MiB, sending it',
    async start() {
      const socks = await Promise.all(Array.from({ length: 10 }, connect));
      const chunk = Buffer.alloc(64 * 1024, 0x20);
      const sends = socks.map((s) => { s.write(headOf(['Content-Length: ' + 200 * 1024 * 1024])); return writeUntilClosed(s, chunk, 3200); });
      return { socks, sends };
    },
    async check({ socks, sends }) {
      await Promise.all(socks.map((s) => s.ended));
      const sent = await Promise.all(sends);
      assert.ok(Math.max(...sent) < 3200, 'no body was read to its end: chunks taken ' + Math.max(...sent));
      assert.strictEqual(await polite(headOf(['Content-Length: ' + 200 * 1024 * 1024]) + ' '.repeat(65536)), 413);
    },
  },
  {
    name: 'chunked and compressed bodies: 10 of each, streaming',
    async start() {
      const chunked = await Promise.all(Array.from({ length: 10 }, connect));
      const gzipped = await Promise.all(Array.from({ length: 10 }, connect));
      const bomb = zlib.gzipSync(Buffer.alloc(64 << 20, 0x20));
      const chunk = Buffer.concat([Buffer.from('10000\r\n'), Buffer.alloc(0x10000, 0x20), Buffer.from('\r\n')]);
      const sends = chunked.map((s) => { s.write(headOf(['Transfer-Encoding: chunked'])); return writeUntilClosed(s, chunk, 3200); });
      for (const s of gzipped) { s.write(headOf(['Content-Encoding: gzip', 'Content-Length: ' + bomb.length])); s.write(bomb); }
      return { chunked, gzipped, sends, bomb, chunk };
    },
    async check({ chunked, gzipped, sends, bomb, chunk }) {
      await Promise.all(chunked.concat(gzipped).map((s) => s.ended));
      assert.ok(Math.max(...await Promise.all(sends)) < 3200, 'no chunked body was read to its end');
      assert.strictEqual(await polite(Buffer.concat([Buffer.from(headOf(['Transfer-Encoding: chunked'])), chunk])), 411);
      assert.strictEqual(await polite(Buffer.concat([Buffer.from(headOf(['Content-Encoding: gzip', 'Content-Length: ' + bomb.length])),
        bomb.subarray(0, 65536)])), 415);
    },
  },
  {
    name: '30 page runs asked at once',
    async start() {
      const asked = await Promise.all(Array.from({ length: 30 }, () =>
        request(srv.port, 'POST', '/api/runs', { body: { task: 'Hold' }, headers: auth })));
      return { asked };
    },
    async check({ asked }) {
      const started = asked.filter((r) => r.status === 202);
      const refused = asked.filter((r) => r.status === 429);
      assert.strictEqual(started.length, 4, 'web_max_runs (4) runs started: ' + asked.map((r) => r.status).join(' '));
      assert.strictEqual(refused.length, 26);
      for (const r of refused) assert.match(r.json.error, /^4 runs started from the page are going already.*web_max_runs/);
      fs.writeFileSync(path.join(root, 'release'), '');
      const ended = async (r) => {
        for (;;) {
          const board = await request(srv.port, 'GET', '/api/runs/' + r.json.id, { headers: auth });
          if (!board.json.live) break;
          await new Promise((res) => setTimeout(res, 200));
        }
      };
      for (const r of started) await ended(r);
      const again = await request(srv.port, 'POST', '/api/runs', { body: { task: 'Hold' }, headers: auth });
      assert.strictEqual(again.status, 202, 'once they ended, a run starts again: ' + again.text);
      // Its engine outlives the server by design: seen to end before the
      // root (and the file its script waits for) goes.
      await ended(again);
    },
  },
];

(async () => {
  root = makeRoot(src);
  let failures = 0;
  const figures = [];
  try {
    srv = await startServer(server, src, root);
    memoryChecked = !fs.readFileSync('/proc/' + srv.proc.pid + '/maps', 'utf8').includes('libasan');
    const login = await request(srv.port, 'POST', '/api/login', { body: { token: srv.token } });
    auth = { Authorization: 'Bearer ' + login.json.session };
    const put = await request(srv.port, 'PUT', '/api/settings', { body: { type: 'evornscheduler' }, headers: auth });
    assert.strictEqual(put.status, 200, put.text);
    const made = await request(srv.port, 'POST', '/api/tasks', { headers: auth, body: { task_name: 'Hold',
      event: 'backup_finished', run_the_same_time: true,
      script: 'while [ ! -e ' + path.join(root, 'release') + ' ]; do sleep 0.2; done\n' } });
    assert.strictEqual(made.status, 201, made.text);
    figures.push('quiet: ordinary request ' + (await ordinary('quiet')).toFixed(1) + ' ms, RSS ' + rssKiB('VmRSS') + ' KiB');
    for (const c of cases) {
      let attack = {};
      try {
        attack = await c.start();
        const ms = await ordinary(c.name);
        const rss = rssKiB('VmRSS');
        assert.ok(!memoryChecked || rss < kMaxRssKiB, c.name + ': the server holds ' + rss + ' KiB');
        await c.check(attack);
        figures.push(c.name + ': ordinary request ' + ms.toFixed(1) + ' ms, RSS ' + rss + ' KiB');
        process.stdout.write('ok: ' + c.name + '\n');
      } catch (err) {
        failures++;
        process.stdout.write('FAIL: ' + c.name + '\n' + (err && err.stack ? err.stack : err) + '\n');
      } finally {
        // A failed case leaves no attack behind for the next.
        if (attack.timer) clearInterval(attack.timer);
        for (const v of Object.values(attack)) if (Array.isArray(v)) for (const s of v) if (s instanceof net.Socket) s.destroy();
      }
    }
    const peak = rssKiB('VmHWM');
    figures.push('peak RSS over all cases: ' + peak + ' KiB');
    if (!memoryChecked) figures.push('memory bound not checked: the server runs under AddressSanitizer');
    if (memoryChecked && peak >= kMaxRssKiB) { failures++; process.stdout.write('FAIL: peak RSS ' + peak + ' KiB\n'); }
    const code = await srv.stop();
    if (code !== 0) { failures++; process.stdout.write('FAIL: the server ended with ' + code + '\n' + srv.stderr() + '\n'); }
  } catch (err) {
    failures++;
    process.stdout.write('FAIL: ' + (err && err.stack ? err.stack : err) + '\n');
    if (srv) await srv.stop();
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
  process.stdout.write(figures.map((f) => 'figure: ' + f + '\n').join(''));
  process.stdout.write(failures ? failures + ' failed\n' : 'all passed\n');
  process.exit(failures ? 1 : 0);
})();
