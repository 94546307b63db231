// api.test.js SERVER SOURCE_DIR: the JSON API of evornscheduler-web over a
// fresh sandbox root: the lock (session, origin, Host, body size), every
// endpoint, the checks' messages, and runs through the worker.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { spawn, spawnSync } = require('child_process');
const https = require('https');
const zlib = require('zlib');
const { startServer, request, rawRequest, sleep, runCases } = require('./harness');

const [server, src] = process.argv.slice(2);
const cases = [];
const test = (name, fn) => cases.push({ name, fn });

let srv, root, session = '';
const bearer = () => ({ Authorization: 'Bearer ' + session });
const call = (method, p, body, extra) => request(srv.port, method, p, {
  body, headers: Object.assign(bearer(), extra || {}) });
// POST /api/login with a token (and any other headers, a Host for one).
const login = (port, token, headers) => request(port, 'POST', '/api/login', { body: { token }, headers });
const ok = async (method, p, body, status, extra) => {
  const r = await call(method, p, body, extra);
  assert.strictEqual(r.status, status || 200, method + ' ' + p + ': ' + r.status + ' ' + r.text);
  return r.json === undefined ? r.text : r.json;
};
const refused = async (method, p, body, status, message) => {
  const r = await call(method, p, body);
  assert.strictEqual(r.status, status, method + ' ' + p + ' ' + JSON.stringify(body) + ': ' + r.status + ' ' + r.text);
  assert.ok(r.json && typeof r.json.error === 'string', 'an {"error"} answer: ' + r.text);
  if (message instanceof RegExp) assert.match(r.json.error, message);
  else if (message !== undefined) assert.strictEqual(r.json.error, message);
  return r.json.error;
};
// POST /api/login over TLS (a self-signed certificate) naming a Host; answers { status, text }.
const httpsLogin = (port, token, host) => new Promise((resolve, reject) => {
  const body = JSON.stringify({ token });
  const req = https.request({ host: '127.0.0.1', port, method: 'POST', path: '/api/login', rejectUnauthorized: false,
    headers: { Host: host, 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) } }, (res) => {
    let text = '';
    res.on('data', (c) => { text += c; });
    res.on('end', () => resolve({ status: res.statusCode, text }));
  });
  req.on('error', reject);
  req.end(body);
});
const task = (name, extra) => Object.assign({ task_name: name, event: 'backup_finished', script: 'echo ' + name + '\n' }, extra || {});

async function waitRun(id, seconds) {
  for (let i = 0; i < seconds * 4; ++i) {
    const board = await ok('GET', '/api/runs/' + id);
    if (!board.live) return board;
    await sleep(250);
  }
  throw new Error('run ' + id + ' still live after ' + seconds + ' s');
}

// ---------- the lock ----------

test('the login URL names the loopback address, the token is in a root-only file', async () => {
  assert.match(srv.loginUrl, /^http:\/\/127\.0\.0\.1:\d+\/login\?token=[0-9a-f]{64}$/);
  const file = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler-web.token');
  const st = fs.statSync(file);
  assert.strictEqual(st.mode & 0o777, 0o600);
  assert.strictEqual(st.uid, 0);
  assert.strictEqual(fs.readFileSync(file, 'utf8').trim(), srv.token);
});

test('without a session every API call is 401; the page\'s files hold no secret and are served', async () => {
  for (const [m, p] of [['GET', '/api/tasks'], ['GET', '/api/results'], ['POST', '/api/runs'],
    ['GET', '/api/session'], ['DELETE', '/api/tasks/x'], ['POST', '/api/logout']]) {
    const r = await request(srv.port, m, p, { body: m === 'GET' ? undefined : '{}' });
    assert.strictEqual(r.status, 401, m + ' ' + p);
    assert.match(r.json.error, /no session/);
  }
  for (const p of ['/', '/login', '/app.js', '/style.css', '/index.html']) {
    const r = await request(srv.port, 'GET', p);
    assert.strictEqual(r.status, 200, p);
    assert.strictEqual(r.headers['set-cookie'], undefined, p + ' sets no cookie');
  }
});

test('a wrong or missing token does not log in; the right one gives a session and no cookie', async () => {
  for (const token of [undefined, '', '0'.repeat(64), srv.token.slice(0, 63), srv.token + '0', 42]) {
    const r = await login(srv.port, token);
    assert.strictEqual(r.status, 401, JSON.stringify(token));
    assert.match(r.json.error, /^wrong login token/);
    assert.strictEqual(r.headers['set-cookie'], undefined);
  }
  const r = await login(srv.port, srv.token);
  assert.strictEqual(r.status, 200, r.text);
  assert.strictEqual(r.headers['set-cookie'], undefined);
  assert.match(r.json.session, /^[0-9a-f]{64}$/);
  assert.notStrictEqual(r.json.session, srv.token);
  assert.strictEqual(r.json.idle_seconds, 43200, 'web_session_idle is 12 hours unless set');
  session = r.json.session;
  const s = await call('GET', '/api/session');
  assert.strictEqual(s.status, 200);
  assert.deepStrictEqual(s.json, { live: true }, 'no secret in the session answer');
  const page = await request(srv.port, 'GET', '/');
  assert.match(page.headers['content-type'], /^text\/html/);
  assert.match(page.headers['content-security-policy'], /default-src 'none'; script-src 'self'/);
  assert.strictEqual(page.headers['x-frame-options'], 'DENY');
  assert.strictEqual(page.headers['referrer-policy'], 'no-referrer', 'the login URL\'s token is never sent on');
  assert.strictEqual((await request(srv.port, 'GET', '/../README.md')).status, 404);
});

test('a session is a bearer header: no cookie, no other scheme, no near miss opens the API', async () => {
  for (const headers of [{ Cookie: 'evs_session=' + session }, { Authorization: session },
    { Authorization: 'Basic ' + session }, { Authorization: 'Bearer ' + session.replace(/.$/, (c) => (c === '0' ? '1' : '0')) },
    { Authorization: 'Bearer ' + srv.token }, { Authorization: 'Bearer ' }]) {
    const r = await request(srv.port, 'GET', '/api/tasks', { headers });
    assert.strictEqual(r.status, 401, JSON.stringify(headers));
  }
  assert.strictEqual((await call('GET', '/api/tasks')).status, 200);
});

test('a Host header other than the listening address is refused, with a session too', async () => {
  for (const host of ['evil.example:' + srv.port, 'localhost:' + srv.port, '127.0.0.1', '127.0.0.1:1', '']) {
    const r = await request(srv.port, 'GET', '/api/tasks', { headers: Object.assign({ Host: host }, bearer()) });
    assert.strictEqual(r.status, 421, 'Host ' + host);
    assert.match(r.json.error, /Host header must be 127\.0\.0\.1:\d+/);
    assert.strictEqual((await login(srv.port, srv.token, { Host: host })).status, 421, 'login with Host ' + host);
    assert.strictEqual((await request(srv.port, 'GET', '/', { headers: { Host: host } })).status, 421, 'page with Host ' + host);
  }
});

test('a call from another origin, or its preflight, is refused with the session too', async () => {
  const body = JSON.stringify(task('Cross'));
  for (const origin of ['http://evil.example', 'http://127.0.0.1:1', 'null', 'https://127.0.0.1:' + srv.port]) {
    for (const [m, p] of [['POST', '/api/tasks'], ['GET', '/api/tasks'], ['POST', '/api/login']]) {
      const r = await request(srv.port, m, p, { body: m === 'GET' ? undefined : (p === '/api/login' ? { token: srv.token } : body),
        headers: Object.assign({ Origin: origin }, bearer()) });
      assert.strictEqual(r.status, 403, m + ' ' + p + ' from ' + origin);
      assert.match(r.json.error, /another origin/);
    }
  }
  const pre = await request(srv.port, 'OPTIONS', '/api/tasks', { headers: { Origin: 'http://127.0.0.1:1',
    'Access-Control-Request-Method': 'POST', 'Access-Control-Request-Headers': 'authorization' } });
  assert.strictEqual(pre.status, 403);
  assert.strictEqual(pre.headers['access-control-allow-origin'], undefined);
  assert.strictEqual(pre.headers['access-control-allow-headers'], undefined);
  assert.strictEqual((await ok('GET', '/api/tasks')).length, 0, 'nothing was created');
  await ok('POST', '/api/tasks', task('Cross'), 201, { Origin: srv.origin });
  await ok('DELETE', '/api/tasks/Cross');
});

test('oversized and malformed bodies are refused', async () => {
  const big = JSON.stringify(task('Big', { script: 'x'.repeat(300 * 1024) }));
  await refused('POST', '/api/tasks', big, 413, /larger than 256 KiB/);
  await refused('POST', '/api/tasks', '{"task_name": "A",', 400, /^the request body is not valid JSON/);
  await refused('POST', '/api/tasks', '{"task_name": "A"} trailing', 400, /not valid JSON/);
  await refused('POST', '/api/tasks', '{"task_name": "A", "task_name": "B"}', 400, /not valid JSON/);
  await refused('POST', '/api/tasks', '[1, 2]', 400, 'the request body must be a JSON object');
  await refused('POST', '/api/tasks', '', 400, /not valid JSON/);
  await refused('POST', '/api/tasks', task('A', { enable: 'yes' }), 400, 'enable must be true or false');
  await refused('POST', '/api/tasks', task('A', { wat: 1 }), 400, 'unknown task member "wat"');
  await refused('POST', '/api/tasks', '[' .repeat(100) + ']'.repeat(100), 400, /not valid JSON/);
  assert.strictEqual((await ok('GET', '/api/tasks')).length, 0);
});

test('chunked, compressed and length-less bodies are refused before they are read, and the connection closed', async () => {
  const body = (name, script) => Buffer.from(JSON.stringify(task(name, { script })));
  const chunked = body('Chunked', 'x'.repeat(300 * 1024));
  const gzipped = zlib.gzipSync(body('Gzipped', 'x'.repeat(64 << 20)));
  assert.ok(gzipped.length < 256 * 1024, 'the compressed body is within the cap: ' + gzipped.length);
  const head = (lines) => ['POST /api/tasks HTTP/1.1', 'Host: 127.0.0.1:' + srv.port, 'Authorization: Bearer ' + session,
    'Content-Type: application/json', 'Connection: close'].concat(lines).join('\r\n') + '\r\n\r\n';
  const table = [
    [head(['Transfer-Encoding: chunked']),
      Buffer.concat([Buffer.from(chunked.length.toString(16) + '\r\n'), chunked, Buffer.from('\r\n0\r\n\r\n')]),
      411, /^send the request body with a Content-Length \(at most 256 KiB\), not chunked$/],
    [head(['Content-Encoding: gzip', 'Content-Length: ' + gzipped.length]), gzipped,
      415, /^compressed request bodies \(Content-Encoding: gzip\) are not accepted/],
    [head([]), body('Unbounded', 'x'.repeat(300 * 1024)), 411, /^a request body needs a Content-Length/],
    // (A length that is no number is refused by the HTTP library itself, in its own words.)
    [head(['Content-Length: 0x20']), body('Hex', 'x'), 400, /Content-Length/],
    [head(['Content-Length: 9', 'Content-Length: 99']), body('Two', 'x'), 400, /^the Content-Length must be one number/],
  ];
  // The peak of the server's resident memory: a body read (or inflated) in
  // whole raises it for good, even after the memory went back.
  const peakKiB = () => Number(/VmHWM:\s+(\d+) kB/.exec(fs.readFileSync('/proc/' + srv.proc.pid + '/status', 'utf8'))[1]);
  const before = peakKiB();
  for (const [requestHead, requestBody, status, message] of table) {
    const what = requestHead.split('\r\n').slice(5).join(' ') || 'no length';
    const r = await rawRequest(srv.port, requestHead, requestBody).catch((err) => { throw new Error(what + ': ' + err.message); });
    assert.strictEqual(r.status, status, what + ': ' + r.status + ' ' + r.text.slice(0, 200));
    assert.match(r.json ? r.json.error : r.text, message);
    assert.strictEqual(r.headers.connection, 'close', 'the unread body ends the connection');
  }
  const grown = peakKiB() - before;
  assert.ok(grown < 16 * 1024, 'the server read no body: its peak memory grew by ' + grown + ' KiB');
  assert.strictEqual((await ok('GET', '/api/tasks')).length, 0, 'no task was stored');
  // A refusal before the body (no session, here) also closes the connection.
  const r = await rawRequest(srv.port, head(['Content-Length: 5']).replace(/Authorization: [^\r]*\r\n/, ''), Buffer.from('{}xyz'));
  assert.strictEqual(r.status, 401);
  assert.strictEqual(r.headers.connection, 'close');
});

// ---------- catalogue ----------

test('the checks refuse bad tasks with the command\'s messages', async () => {
  await ok('POST', '/api/tasks', task('Fetch'), 201);
  const table = [
    [task('Fetch'), 409, 'a task named "Fetch" exists already'],
    [task('a/b'), 400, /^invalid task name "a\/b"/],
    [task(''), 400, /^the task name is empty/],
    [task('..'), 400, /^invalid task name "\.\."/],
    [task('x[y]'), 400, /^invalid task name/],
    [task('a,b'), 400, /^a task name may not hold ",": --after A,B splits on commas/],
    [task('n'.repeat(129)), 400, /^the task name is 129 bytes long; at most 128 are allowed/],
    [task('X', { depend_on_task: '[Fetch' }), 400, /^malformed dependency text "\[Fetch"/],
    [task('X', { depend_on_task: 'Fetch' }), 400, /^malformed dependency text "Fetch"/],
    [task('X', { depends: ['Nope'] }), 400, 'depends on "Nope", which is not a task'],
    [task('X', { depends: ['X'] }), 400, 'task "X" cannot depend on itself'],
    [task('X', { owner: 12345 }), 400, 'no user with id 12345'],
    [task('X', { owner: 'no-such-user' }), 400, 'no user named "no-such-user"'],
    [task('X', { script: '  \n' }), 400, 'the script is empty'],
    [task('X', { notify_mail: 'bob' }), 400, 'bad mail address "bob" (expected user@host)'],
    [task('X', { notify_mail: 'a@b.c,-x@y' }), 400, /^bad mail address "-x@y"/],
    [task('X', { event: 'nope' }), 400, 'event "nope" is not in the event list'],
    [task('X', { run_if: 'sometimes' }), 400, 'run_if must be "finished" or "succeeded"'],
    [task('X', { time_limit: -1 }), 400, /time limit/],
  ];
  for (const [body, status, message] of table) await refused('POST', '/api/tasks', body, status, message);
  assert.deepStrictEqual((await ok('GET', '/api/tasks')).map((t) => t.task_name), ['Fetch']);
  // A refusal names the member it concerns, for the page to mark its field.
  const fieldOf = async (method, p, body) => (await call(method, p, body)).json.field;
  assert.strictEqual(await fieldOf('POST', '/api/tasks', task('X', { script: '' })), 'operation');
  assert.strictEqual(await fieldOf('POST', '/api/tasks', task('X', { depends: ['Nope'] })), 'depend_on_task');
  assert.strictEqual(await fieldOf('POST', '/api/tasks', { event: 'daily', script: 'true' }), 'task_name');
  assert.strictEqual(await fieldOf('PUT', '/api/settings', { type: 'evornscheduler', web_max_runs: 0 }), 'web_max_runs');
});

test('tasks: create, list with search, one, change, candidates and relatives', async () => {
  const build = await ok('POST', '/api/tasks', task('Build', { depends: ['Fetch'], owner: 'nobody', script: 'id -u\necho oops >&2\nexit 2\n' }), 201);
  assert.deepStrictEqual(build.owner, { 65534: 'nobody' }, 'the presentation form');
  assert.strictEqual(build.owner_name, 'nobody');
  assert.deepStrictEqual(build.waits_for, ['Fetch']);
  await ok('POST', '/api/tasks', task('Report', { depend_on_task: '[Build]', notify_mail: 'ops@example.com', run_if: 'succeeded', time_limit: 60 }), 201);
  await ok('POST', '/api/tasks', task('Other', { event: 'daily', enable: false }), 201);
  const all = await ok('GET', '/api/tasks');
  assert.deepStrictEqual(all.map((t) => t.task_name), ['Fetch', 'Build', 'Report', 'Other']);
  assert.deepStrictEqual((await ok('GET', '/api/tasks?q=REP')).map((t) => t.task_name), ['Report']);
  assert.deepStrictEqual((await ok('GET', '/api/tasks?q=nobody')).map((t) => t.task_name), ['Build']);
  assert.deepStrictEqual((await ok('GET', '/api/tasks?event=daily')).map((t) => t.task_name), ['Other']);
  const report = await ok('GET', '/api/tasks/Report');
  assert.strictEqual(report.notify_enable, true);
  assert.strictEqual(report.run_if, 'succeeded');
  assert.strictEqual(report.time_limit, 60);
  await refused('GET', '/api/tasks/Nope', undefined, 404, 'no task named "Nope"');

  const changed = await ok('PUT', '/api/tasks/Other', { enable: true, event: 'backup_finished' });
  assert.strictEqual(changed.enable, true);
  assert.strictEqual(changed.event, 'backup_finished');
  await refused('PUT', '/api/tasks/Fetch', { depends: ['Report'] }, 400,
    'depending on "Report" would close a loop: "Report" already waits for "Fetch"');
  await refused('PUT', '/api/tasks/Fetch', { task_name: 'Other' }, 400, /rename/);
  await refused('PUT', '/api/tasks/Nope', { enable: true }, 404, 'no task named "Nope"');
  await refused('PUT', '/api/tasks/Fetch', { owner: 99999 }, 400, 'no user with id 99999');

  assert.deepStrictEqual(await ok('GET', '/api/tasks/Fetch/candidates'), ['Other']);
  assert.deepStrictEqual((await ok('GET', '/api/tasks/Report/candidates')).sort(), ['Build', 'Other'], 'what it waits for stays offered');
  assert.deepStrictEqual(await ok('GET', '/api/candidates?event=backup_finished&task=New'), ['Fetch', 'Build', 'Report', 'Other']);
  assert.deepStrictEqual(await ok('GET', '/api/candidates?event=backup_finished&task=Fetch'), ['Other']);
  await refused('GET', '/api/candidates?event=nope', undefined, 400, 'event "nope" is not in the event list');
  const rel = await ok('GET', '/api/tasks/Build/relatives');
  assert.deepStrictEqual(rel, { ancestors: ['Fetch'], descendants: ['Report'], candidates: ['Other'] });
});

test('rename and delete show the dependants that change, then change them', async () => {
  assert.deepStrictEqual(await ok('GET', '/api/tasks/Fetch/dependants?new_name=Get'),
    [{ task_name: 'Build', depend_on_task: '[Fetch]', after: '[Get]' }]);
  await refused('POST', '/api/tasks/Fetch/rename', { new_name: 'Build' }, 409, 'a task named "Build" exists already');
  await refused('POST', '/api/tasks/Fetch/rename', { new_name: 'a/b' }, 400, /^invalid task name "a\/b"/);
  await refused('POST', '/api/tasks/Nope/rename', { new_name: 'X' }, 404, 'no task named "Nope"');
  const renamed = await ok('POST', '/api/tasks/Fetch/rename', { new_name: 'Get' });
  assert.deepStrictEqual(renamed.dependants, [{ task_name: 'Build', depend_on_task: '[Fetch]', after: '[Get]' }]);
  assert.deepStrictEqual((await ok('GET', '/api/tasks/Build')).waits_for, ['Get']);
  await refused('GET', '/api/tasks/Fetch', undefined, 404);

  await ok('POST', '/api/tasks', task('Gone', { event: 'daily' }), 201);
  await ok('PUT', '/api/tasks/Other', { event: 'daily', depends: ['Gone'] });
  assert.deepStrictEqual(await ok('GET', '/api/tasks/Gone/dependants'), [{ task_name: 'Other', depend_on_task: '[Gone]', after: '' }]);
  const deleted = await ok('DELETE', '/api/tasks/Gone');
  assert.deepStrictEqual(deleted, { deleted: 'Gone', dependants: [{ task_name: 'Other', depend_on_task: '[Gone]', after: '' }] });
  assert.deepStrictEqual((await ok('GET', '/api/tasks/Other')).waits_for, []);
  await refused('DELETE', '/api/tasks/Gone', undefined, 404, 'no task named "Gone"');
});

test('names with blanks, quotes, percent signs and other scripts travel through paths and dependencies', async () => {
  const odd = "Nightly 50% 'copy' #2 ? Ünïcødé";
  await ok('POST', '/api/tasks', task(odd, { event: 'daily' }), 201);
  await ok('POST', '/api/tasks', task('After odd', { event: 'daily', depends: [odd] }), 201);
  const one = await ok('GET', '/api/tasks/' + encodeURIComponent(odd));
  assert.strictEqual(one.task_name, odd);
  assert.deepStrictEqual(await ok('GET', '/api/candidates?event=daily&task=' + encodeURIComponent('After odd')), ['Other', odd]);
  const renamed = await ok('POST', '/api/tasks/' + encodeURIComponent(odd) + '/rename', { new_name: odd + ' (new)' });
  assert.deepStrictEqual(renamed.dependants.map((d) => d.after), ['[' + odd + ' (new)]']);
  assert.deepStrictEqual((await ok('GET', '/api/tasks/After%20odd')).waits_for, [odd + ' (new)']);
  await ok('DELETE', '/api/tasks/' + encodeURIComponent(odd + ' (new)'));
  assert.deepStrictEqual((await ok('GET', '/api/tasks/After%20odd')).waits_for, []);
  await ok('DELETE', '/api/tasks/After%20odd');
});

// ---------- events, settings, shares, users ----------

test('events, shares, users and settings', async () => {
  const events = await ok('GET', '/api/events');
  assert.ok(events.event_list.some((e) => e.event === 'backup_finished'));
  // Both lists together, each entry with its kind, schedule and next fire.
  const byName = (list) => Object.fromEntries(list.event_list.map((e) => [e.event, e]));
  const system = byName(events);
  assert.strictEqual(system.backup_finished.kind, 'system');
  assert.deepStrictEqual(system.backup_finished.schedule, []);
  assert.ok(!('next' in system.backup_finished));
  assert.deepStrictEqual(system.daily.schedule, ['*-*-* 00:00:00']);
  assert.ok(Number.isInteger(system.daily.next) && system.daily.next > Date.now() / 1000 - 60);
  const eventsFile = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler-events.json');
  fs.writeFileSync(eventsFile, JSON.stringify({ events: [
    { event: 'nightly', text: 'Night work', calendar: ['*-*-* 03:00:00'], random_delay: 0, catch_up: true }] }));
  const both = byName(await ok('GET', '/api/events'));
  fs.unlinkSync(eventsFile);
  assert.strictEqual(both.nightly.kind, 'user');
  assert.strictEqual(both.nightly.text, 'Night work');
  assert.deepStrictEqual(both.nightly.schedule, ['*-*-* 03:00:00']);
  assert.strictEqual(new Date(both.nightly.next * 1000).getUTCMinutes(), 0);
  assert.ok(both.system_boot && both.system_boot.kind === 'system');
  assert.deepStrictEqual(await ok('GET', '/api/shares'), ['logs']);
  const users = await ok('GET', '/api/users');
  assert.ok(users.some((u) => u.uid === 0 && u.name === 'root'));
  assert.ok(users.some((u) => u.name === 'nobody'));
  assert.deepStrictEqual(await ok('GET', '/api/settings'), {});
  await refused('GET', '/api/settings?type=evornscheduler', undefined, 404,
    'no settings section "evornscheduler" (see: evornscheduler config get)');
  await refused('PUT', '/api/settings', { type: 'evornscheduler', output_path: 'elsewhere/tasks' }, 400,
    'share "elsewhere" in output_path is not configured (add it to ' + root + '/usr/vorn/etc/shares.conf)');
  await refused('PUT', '/api/settings', { type: 'evornscheduler', output_path: 'logs/../../etc' }, 400,
    'output_path may not climb out of its share with ".."');
  await refused('PUT', '/api/settings', { type: 'evornscheduler', output_path: '/srv/logs' }, 400,
    'output_path must be a share path: SHARE or SHARE/DIRECTORY');
  await refused('PUT', '/api/settings', { type: 'evornscheduler', enable_output: 'no' }, 400, 'enable_output must be true or false');
  await refused('PUT', '/api/settings', { type: 'evornscheduler', keep_days: -3 }, 400, 'keep_days must be a whole number, 0 or more');
  await refused('PUT', '/api/settings', { output_path: 'logs' }, 400, /^a settings section needs a "type" text naming it/);
  const section = { type: 'evornscheduler', output_path: 'logs/tasks', enable_output: true };
  assert.deepStrictEqual(await ok('PUT', '/api/settings', section), section);
  assert.deepStrictEqual(await ok('GET', '/api/settings?type=evornscheduler'), section);
  assert.deepStrictEqual(await ok('GET', '/api/settings'), { evornscheduler: section });
});

test('hostile documents: run state, unknown and misspelt members, wrong types, nesting too deep; nothing stored', async () => {
  await ok('POST', '/api/tasks', task('Doc'), 201);
  const deep = '{"a":'.repeat(70) + '1' + '}'.repeat(70);
  const taskDocs = [
    ['run state', { status: { running: [1] } }, '"status" is run state the scheduler keeps; a task document cannot set it'],
    ['last exit', { last_exit_info: { normal: 0 } }, /"last_exit_info" is run state/],
    ['a pid', { pid: 1 }, /"pid" is run state/],
    ['unknown member', { colour: 'red' }, 'unknown task member "colour"'],
    ['misspelt member', { time_limt: 5 }, 'unknown task member "time_limt" (did you mean time_limit?)'],
    ['wrong type', { enable: 'yes' }, 'enable must be true or false'],
  ];
  const before = await ok('GET', '/api/tasks/Doc');
  for (const [name, extra, message] of taskDocs) {
    await refused('POST', '/api/tasks', task('New', extra), 400, message);
    await refused('PUT', '/api/tasks/Doc', extra, 400, message);
  }
  const deepTask = JSON.stringify(task('New')).replace(/}$/, ',"operation":' + deep + '}');
  await refused('POST', '/api/tasks', deepTask, 400, /nests deeper than 64 levels|not valid JSON/);
  await refused('PUT', '/api/tasks/Doc', '{"operation":' + deep + '}', 400, /nests deeper than 64 levels|not valid JSON/);
  assert.ok(!(await ok('GET', '/api/tasks')).some((t) => t.task_name === 'New'), 'a refused task was stored');
  assert.deepStrictEqual(await ok('GET', '/api/tasks/Doc'), before);

  const section = await ok('GET', '/api/settings?type=evornscheduler');
  assert.strictEqual(section.output_path, 'logs/tasks');
  const settingsDocs = [
    ['unknown member', { colour: 'red' }, 'unknown settings member "colour"'],
    ['misspelt member', { keep_result: 3 }, 'unknown settings member "keep_result" (did you mean keep_results?)'],
    ['wrong type', { stop_grace: 'ten' }, 'stop_grace must be a whole number, 0 or more'],
    ['no runs at all', { web_max_runs: 0 }, 'web_max_runs must be a whole number, 1 or more'],
    ['idle of no length', { web_session_idle: 0 }, 'web_session_idle must be a whole number, 1 or more'],
  ];
  for (const [name, extra, message] of settingsDocs) {
    await refused('PUT', '/api/settings', Object.assign({ type: 'evornscheduler' }, extra), 400, message);
  }
  await refused('PUT', '/api/settings', '{"type":"evornscheduler","x":' + deep + '}', 400, /nests deeper than 64 levels|not valid JSON/);
  assert.deepStrictEqual(await ok('GET', '/api/settings?type=evornscheduler'), section);
  // A change names only what it changes: the rest of the section stays.
  const changed = Object.assign({}, section, { keep_days: 3, web_max_runs: 2 });
  assert.deepStrictEqual(await ok('PUT', '/api/settings', { type: 'evornscheduler', keep_days: 3, web_max_runs: 2 }), changed);
  assert.deepStrictEqual(await ok('GET', '/api/settings?type=evornscheduler'), changed);
  // null removes a member.
  assert.deepStrictEqual(await ok('PUT', '/api/settings', { type: 'evornscheduler', keep_days: null, web_max_runs: null }), section);
  await ok('DELETE', '/api/tasks/Doc');
});

// ---------- runs and results ----------

// The write lock held by sqlite3 until the server has given up, then given back.
test('a store locked by another process: a change says so, and is made once the lock is given back', async () => {
  await ok('POST', '/api/tasks', task('Unlocked'), 201);
  const holder = spawn('sqlite3', [path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler.db')]);
  let said = '';
  holder.stdout.on('data', (c) => { said += c; });
  const saying = async (word) => { while (!said.includes(word) && holder.exitCode === null) await sleep(50); };
  try {
    holder.stdin.write('BEGIN IMMEDIATE; SELECT "held";\n');
    await saying('held');
    assert.ok(said.includes('held'), 'the lock is held: ' + said);
    const locked = /the store is locked by another process \(waited \d+ s\)/;
    for (const [method, p, body] of [['POST', '/api/tasks', task('Locked')], ['DELETE', '/api/tasks/Unlocked', {}]]) {
      await refused(method, p, body, 500, locked);
    }
  } finally {
    holder.stdin.end('ROLLBACK; SELECT "released";\n');
    await saying('released');
  }
  await ok('POST', '/api/tasks', task('Locked'), 201);
  for (const name of ['Locked', 'Unlocked']) await ok('DELETE', '/api/tasks/' + name, {});
});

test('firing an event runs its tasks in a worker; the board follows them to the end', async () => {
  await refused('POST', '/api/runs', { event: 'nope' }, 400, 'event "nope" is not in the event list');
  await refused('POST', '/api/runs', { task: 'Nope' }, 404, 'no task named "Nope"');
  await refused('POST', '/api/runs', {}, 400, /either an event/);
  const started = Date.now();
  const run = await ok('POST', '/api/runs', { event: 'backup_finished' }, 202);
  assert.ok(Date.now() - started < 1500, 'the request does not wait for the run');
  assert.strictEqual(run.live, true);
  assert.deepStrictEqual(run.tasks.map((t) => [t.task, t.level]), [['Get', 0], ['Build', 1], ['Report', 2]]);
  const board = await waitRun(run.id, 30);
  const by = Object.fromEntries(board.tasks.map((t) => [t.task, t]));
  assert.strictEqual(by.Get.state, 'succeeded');
  assert.strictEqual(by.Get.exit, 'normal 0');
  assert.strictEqual(by.Build.state, 'failed');
  assert.strictEqual(by.Build.exit, 'normal 2');
  assert.strictEqual(by.Report.state, 'skipped');
  assert.match(by.Report.text, /^skipped: Build did not succeed/);
  assert.strictEqual(board.worker_exit, 0);
  // The task list words a last run as results do; the exit information stays beside it.
  const tasks = Object.fromEntries((await ok('GET', '/api/tasks')).map((t) => [t.task_name, t]));
  assert.deepStrictEqual([tasks.Get.last_outcome, tasks.Get.last_exit], ['succeeded', 'normal 0']);
  assert.deepStrictEqual([tasks.Build.last_outcome, tasks.Build.last_exit], ['failed (exit 2)', 'normal 2']);
  const runs = await ok('GET', '/api/runs');
  assert.strictEqual(runs[0].run, run.id);
  assert.strictEqual(runs[0].live, false);
  await refused('GET', '/api/runs/999', undefined, 404, 'no run 999 started by this server');
});

test('results: filters, one run with its script and output', async () => {
  const all = await ok('GET', '/api/results');
  assert.deepStrictEqual(all.results.map((r) => r.task_name), ['Build', 'Get']);
  assert.match(all.results[0].start_time, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  const failed = await ok('GET', '/api/results?failed=1');
  assert.deepStrictEqual(failed.results.map((r) => [r.task_name, r.exit]), [['Build', 'normal 2']]);
  assert.deepStrictEqual((await ok('GET', '/api/results?task=Get')).results.map((r) => r.task_name), ['Get']);
  assert.strictEqual((await ok('GET', '/api/results?since=2999-01-01')).results.length, 0);
  assert.strictEqual((await ok('GET', '/api/results?since=2000-01-01%2010:00')).results.length, 2);
  const first = await ok('GET', '/api/results?limit=1');
  assert.strictEqual(first.matching, 2);
  const next = await ok('GET', '/api/results?limit=1&before=' + first.results[0].result_id);
  assert.deepStrictEqual(next.results.map((r) => r.task_name), ['Get'], 'the next page');
  assert.strictEqual(next.matching, 2);
  await refused('GET', '/api/results?since=yesterday', undefined, 400, /^since must be a time/);
  await refused('GET', '/api/results?limit=x', undefined, 400, 'limit must be a whole number');
  const one = await ok('GET', '/api/results/' + failed.results[0].result_id);
  assert.strictEqual(one.script_in, 'id -u\necho oops >&2\nexit 2\n');
  assert.strictEqual(one.script_out, '65534\noops\n');
  assert.strictEqual(one.result.trigger_event, 'backup_finished');
  await refused('GET', '/api/results/99999', undefined, 404, 'no result with id 99999');
});

test('a task run on demand; stopping a live run', async () => {
  await ok('POST', '/api/tasks', task('Slow', { script: 'echo start\nsleep 30\n' }), 201);
  const run = await ok('POST', '/api/runs', { task: 'Slow' }, 202);
  assert.strictEqual(run.kind, 'task');
  let board;
  for (let i = 0; i < 40; ++i) {
    board = await ok('GET', '/api/runs/' + run.id);
    if (board.tasks[0].state === 'running') break;
    await sleep(250);
  }
  assert.strictEqual(board.tasks[0].state, 'running');
  assert.match(board.tasks[0].text, /^running \d+s \(pid \d+\)$/);
  const stop = await ok('POST', '/api/runs/' + run.id + '/stop', {});
  assert.strictEqual(stop.stopped.length, 1);
  assert.strictEqual(stop.stopped[0].task, 'Slow');
  assert.strictEqual(stop.stopped[0].signalled, true);
  const ended = await waitRun(run.id, 15);
  assert.strictEqual(ended.tasks[0].state, 'failed');
  assert.match(ended.tasks[0].exit, /^by_signal 15$/);
  // A person's stop from the page is the run's end reason, in words too.
  assert.strictEqual(ended.tasks[0].end_reason, 'stopped:page');
  assert.match(ended.tasks[0].end, /^stopped by the administrator \(page\) after \d+s$/);
  const stored = await ok('GET', '/api/results/' + ended.tasks[0].result_id);
  assert.strictEqual((stored.result || stored).end_reason, 'stopped:page', JSON.stringify(stored));
  await refused('POST', '/api/tasks/Get/stop', {}, 409, 'task "Get" has no live run to stop');
  await refused('POST', '/api/runs/' + run.id + '/stop', {}, 409, 'no task of this run is running');
  await refused('POST', '/api/runs/999/stop', {}, 404, 'no run 999 started by this server');
  await refused('POST', '/api/tasks/Nope/stop', {}, 404, 'no task named "Nope"');
});

test('stopping an event run starts nothing more of it: what waits for the stopped task never runs', async () => {
  const marker = path.join(root, 'pruned');
  await ok('POST', '/api/tasks', task('Verify', { event: 'network_down', script: 'sleep 30\n' }), 201);
  await ok('POST', '/api/tasks', task('Prune', { event: 'network_down', depends: ['Verify'], script: "touch '" + marker + "'\n" }), 201);
  const run = await ok('POST', '/api/runs', { event: 'network_down' }, 202);
  for (let i = 0; i < 40; ++i) {
    const board = await ok('GET', '/api/runs/' + run.id);
    if (board.tasks[0].state === 'running') break;
    await sleep(250);
  }
  const stop = await ok('POST', '/api/runs/' + run.id + '/stop', {});
  assert.deepStrictEqual(stop.stopped.map((s) => [s.task, s.signalled]), [['Verify', true]]);
  const ended = await waitRun(run.id, 15);
  const rows = Object.fromEntries(ended.tasks.map((t) => [t.task, t]));
  assert.match(rows.Verify.exit, /^by_signal 15$/);
  assert.strictEqual(rows.Prune.state, 'skipped', JSON.stringify(rows.Prune));
  assert.match(rows.Prune.text, /interrupted/);
  assert.ok(!fs.existsSync(marker), 'the dependant\'s script did not run');
  assert.strictEqual((await ok('GET', '/api/results?task=Prune')).results.length, 0);
  await ok('DELETE', '/api/tasks/Prune');
  await ok('DELETE', '/api/tasks/Verify');
});

test('stopping a run stops only that run\'s tasks; the task\'s stop stops every live run of it', async () => {
  await ok('POST', '/api/tasks', task('Twice', { event: 'daily', run_the_same_time: true, script: 'sleep 30\n' }), 201);
  const runningRow = async (id) => {
    for (let i = 0; i < 40; ++i) {
      const board = await ok('GET', '/api/runs/' + id);
      if (board.tasks[0].state === 'running') return board.tasks[0];
      await sleep(250);
    }
    throw new Error('run ' + id + ' did not start its task');
  };
  const first = await ok('POST', '/api/runs', { task: 'Twice' }, 202);
  const second = await ok('POST', '/api/runs', { task: 'Twice' }, 202);
  const [rowFirst, rowSecond] = [await runningRow(first.id), await runningRow(second.id)];
  assert.notStrictEqual(rowFirst.result_id, rowSecond.result_id, 'two runs of the task at once');
  let blCleaned = false;
  try {
    const stop = await ok('POST', '/api/runs/' + first.id + '/stop', {});
    assert.deepStrictEqual(stop.stopped.map((s) => [s.task, s.result_id, s.signalled]), [['Twice', rowFirst.result_id, true]]);
    const ended = await waitRun(first.id, 15);
    assert.match(ended.tasks[0].exit, /^by_signal 15$/);
    const other = await ok('GET', '/api/runs/' + second.id);
    assert.strictEqual(other.tasks[0].state, 'running', 'the other run goes on: ' + JSON.stringify(other.tasks[0]));
    assert.strictEqual(other.tasks[0].result_id, rowSecond.result_id);
    await refused('POST', '/api/runs/' + first.id + '/stop', {}, 409, 'no task of this run is running');
    const all = await ok('POST', '/api/tasks/Twice/stop', {});
    blCleaned = true;
    assert.deepStrictEqual(all.stopped.map((s) => [s.task, s.result_id, s.signalled]), [['Twice', rowSecond.result_id, true]]);
    assert.deepStrictEqual(all.refused, []);
  } finally {
    if (!blCleaned) await call('POST', '/api/tasks/Twice/stop', {});
  }
  const ended = await waitRun(second.id, 15);
  assert.match(ended.tasks[0].exit, /^by_signal 15$/);
  await refused('POST', '/api/tasks/Twice/stop', {}, 409, 'task "Twice" has no live run to stop');
  await ok('DELETE', '/api/tasks/Twice');
});

test('output with control characters and bytes that are not UTF-8 comes back as valid JSON', async () => {
  await ok('POST', '/api/tasks', task('Bytes', { event: 'daily', script: "printf '\\001\\033[31mred\\033[0m \\377\\n'\n" }), 201);
  const run = await ok('POST', '/api/runs', { task: 'Bytes' }, 202);
  const board = await waitRun(run.id, 20);
  const r = await call('GET', '/api/results/' + board.tasks[0].result_id);
  assert.strictEqual(r.status, 200);
  assert.ok(r.json, 'parses: ' + r.text.slice(0, 200));
  assert.ok(r.text.includes('\\u0001\\u001b[31mred'), r.text.slice(0, 300));
  assert.strictEqual(r.json.script_out, '\u0001\u001b[31mred\u001b[0m \ufffd\n');
  await ok('DELETE', '/api/tasks/Bytes');
});

test('a long output is shown by its beginning and end, saying how many bytes are not shown', async () => {
  // 20 MB without a line end: beyond what the library answers (16 MiB) and what the page shows (1 MiB).
  const size = 20 * 1000 * 1000;
  await ok('POST', '/api/tasks', task('Long', { event: 'daily', script: "printf 'BEGIN'\nhead -c " + size + " /dev/zero | tr '\\0' x\nprintf 'END'\n" }), 201);
  const run = await ok('POST', '/api/runs', { task: 'Long' }, 202);
  const board = await waitRun(run.id, 60);
  const r = await ok('GET', '/api/results/' + board.tasks[0].result_id);
  const out = r.script_out;
  assert.ok(out.startsWith('BEGINxxx') && out.endsWith('xxxEND'), out.slice(0, 20) + '...' + out.slice(-20));
  const line = /\n\[(\d+) bytes of the output are not shown here\]\n/.exec(out);
  assert.ok(line, 'says what is not shown');
  assert.strictEqual(out.length - line[0].length + Number(line[1]), size + 8, 'shown and not shown make the whole output');
  assert.ok(out.length < 1.1 * 1024 * 1024, 'about 1 MiB shown: ' + out.length);
  await ok('DELETE', '/api/tasks/Long');
});

test('a task that cannot start shows why on the board', async () => {
  const share = path.join(root, 'srv', 'logs');
  fs.renameSync(share, share + '.away');
  try {
    const run = await ok('POST', '/api/runs', { task: 'Get' }, 202);
    const board = await waitRun(run.id, 20);
    assert.strictEqual(board.tasks[0].state, 'not_started');
    assert.strictEqual(board.tasks[0].text, 'not started: launch failed: share "logs" in output_path is not a usable directory');
  } finally {
    fs.renameSync(share + '.away', share);
  }
  // What only the library can tell: a file stands where the task's directory goes.
  const dir = path.join(share, 'tasks', 'Get');
  fs.renameSync(dir, dir + '.away');
  fs.writeFileSync(dir, 'not a directory\n');
  try {
    const run = await ok('POST', '/api/runs', { task: 'Get' }, 202);
    const board = await waitRun(run.id, 20);
    assert.strictEqual(board.tasks[0].state, 'not_started');
    const esc = dir.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    assert.match(board.tasks[0].text, new RegExp('^not started: launch failed: unsafe directory refused, path=' + esc +
      ': not a directory; remove it \\(for the run directory ' + esc + '/\\d+/\\)$'));
  } finally {
    fs.rmSync(dir);
    fs.renameSync(dir + '.away', dir);
  }
});

test('pruning results: dry run, then by count per task', async () => {
  await refused('POST', '/api/results/prune', {}, 400, 'give keep N or days D (or both)');
  await refused('POST', '/api/results/prune', { keep: -1 }, 400, 'keep must be a whole number, 0 or more');
  await refused('POST', '/api/results/prune', { keep: 1, dry_run: 'yes' }, 400, 'dry_run must be true or false');
  const run = await ok('POST', '/api/runs', { task: 'Get' }, 202);
  await waitRun(run.id, 20);
  const before = (await ok('GET', '/api/results?task=Get')).results.map((r) => r.result_id);
  assert.strictEqual(before.length, 2);
  const dry = await ok('POST', '/api/results/prune', { keep: 1, task: 'Get', dry_run: true });
  assert.deepStrictEqual(dry.would_remove.map((r) => r.result_id), [before[1]]);
  assert.strictEqual((await ok('GET', '/api/results?task=Get')).results.length, 2, 'a dry run removes nothing');
  const done = await ok('POST', '/api/results/prune', { keep: 1, task: 'Get' });
  assert.deepStrictEqual(done.removed.map((r) => r.result_id), [before[1]]);
  assert.deepStrictEqual(done.kept_with_problems, []);
  assert.deepStrictEqual((await ok('GET', '/api/results?task=Get')).results.map((r) => r.result_id), [before[0]]);
});

const cli = path.join(path.dirname(server), '..', 'cli', 'evornscheduler');

test('the board lists every call in the store, whatever fired it, paged, and after a restart', async () => {
  await ok('POST', '/api/tasks', task('Mounted', { event: 'volume_mounted' }), 201);
  await ok('POST', '/api/tasks', task('Checked', { event: 'volume_mounted', depends: ['Mounted'], script: 'exit 2\n' }), 201);
  const fired = await new Promise((resolve) => {
    const child = spawn(cli, ['run', 'event', 'volume_mounted'], { env: Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root }), stdio: 'ignore' });
    child.once('exit', resolve);
  });
  assert.strictEqual(fired, 1, 'the command ran the event (a task failed)');
  const board = await ok('GET', '/api/runs');
  const [byCommand, byPage] = board;
  assert.strictEqual(byCommand.trigger, 'volume_mounted');
  assert.strictEqual(byCommand.run, undefined, 'the command\'s call is no run of this server');
  assert.deepStrictEqual([byCommand.succeeded, byCommand.failed, byCommand.running, byCommand.state, byCommand.text],
    [1, 1, 0, 'failed', '1 succeeded, 1 failed']);
  assert.strictEqual(typeof byPage.run, 'number', 'the page\'s call before it');
  const firstEvent = board.find((c) => c.run === 1);
  // It planned three tasks; one did not start, and a result of it was pruned since.
  assert.deepStrictEqual([firstEvent.not_started + firstEvent.results, firstEvent.text], [3, '1 failed, 2 not started'],
    'what the page planned and the store holds no result of is counted');
  const first = await ok('GET', '/api/runs?limit=1');
  assert.deepStrictEqual(first.map((c) => c.call), [byCommand.call]);
  const next = await ok('GET', '/api/runs?limit=1&before=' + first[0].last_result_id);
  assert.deepStrictEqual(next.map((c) => c.call), [byPage.call], 'the next page');
  const one = await ok('GET', '/api/calls/' + byCommand.call);
  assert.deepStrictEqual(one.tasks.map((t) => [t.task_name, t.outcome]), [['Mounted', 'succeeded'], ['Checked', 'failed (exit 2)']]);
  assert.match(one.tasks[1].outcome_text, /^failed \(exit 2\) after \d+s$/);
  await refused('GET', '/api/calls/99999', undefined, 404, 'no call holds a result with id 99999');
  // Another server over the same store shows the same calls.
  const other = await startServer(server, src, root);
  try {
    const login2 = await login(other.port, other.token);
    const again = await request(other.port, 'GET', '/api/runs', { headers: { Authorization: 'Bearer ' + login2.json.session } });
    assert.deepStrictEqual(again.json.slice(0, 2).map((c) => [c.call, c.state, c.text]),
      [[byCommand.call, 'failed', '1 succeeded, 1 failed'], [byPage.call, byPage.state, byPage.text.replace(/, \d+ not started$/, '')]]);
  } finally {
    await other.stop();
  }
  await ok('DELETE', '/api/tasks/Checked');
  await ok('DELETE', '/api/tasks/Mounted');
});

test('an event that starts nothing says so on the board; the dry run shows what would start', async () => {
  const plan = await ok('GET', '/api/plan?event=backup_finished');
  const starts = plan.starts.filter((t) => ['Get', 'Build', 'Report'].includes(t.task));
  assert.deepStrictEqual(starts.map((t) => [t.task, t.level, t.waits_for]), [['Get', 0, []], ['Build', 1, ['Get']], ['Report', 2, ['Build']]]);
  await refused('GET', '/api/plan?event=nope', undefined, 400, 'event "nope" is not in the event list');
  const run = await ok('POST', '/api/runs', { event: 'usb_copy_button' }, 202);
  await waitRun(run.id, 20);
  const row = (await ok('GET', '/api/runs')).find((c) => c.run === run.id);
  assert.ok(row, 'the page\'s call is on the board');
  assert.deepStrictEqual([row.call, row.state, row.live], [null, 'nothing ran', false]);
  assert.match(row.text, /^nothing ran/);
});

test('a running task\'s output is read as it grows, from an offset', async () => {
  const gate = fs.mkdtempSync('/tmp/evs-gate-');
  fs.chmodSync(gate, 0o755);
  await ok('POST', '/api/tasks', task('Grow', { event: 'daily', script: "printf 'first caf\\303'\nwhile [ -d '" + gate + "' ] && [ ! -e '" + gate + "/go' ]; do sleep 0.1; done\nprintf '\\251\\nsecond\\n'\n" }), 201);
  try {
    const run = await ok('POST', '/api/runs', { task: 'Grow' }, 202);
    let row;
    for (let i = 0; i < 80 && !(row && row.result_id); ++i) {
      row = (await ok('GET', '/api/runs/' + run.id)).tasks[0];
      if (!row.result_id) await sleep(250);
    }
    let part;
    for (let i = 0; i < 80; ++i) {
      part = await ok('GET', '/api/results/' + row.result_id + '/output?offset=0');
      if (part.text === 'first caf') break;
      await sleep(250);
    }
    // The last character is written in part: it comes whole with the next answer.
    assert.deepStrictEqual([part.text, part.ended, part.offset, part.kept], ['first caf', false, 9, true]);
    fs.writeFileSync(path.join(gate, 'go'), '');
    let rest;
    for (let i = 0; i < 80; ++i) {
      rest = await ok('GET', '/api/results/' + row.result_id + '/output?offset=' + part.offset);
      if (rest.ended) break;
      await sleep(250);
    }
    rest = await ok('GET', '/api/results/' + row.result_id + '/output?offset=' + part.offset);
    assert.deepStrictEqual([rest.text, rest.ended, rest.offset, rest.outcome.split(' after ')[0]], ['\u00e9\nsecond\n', true, 19, 'succeeded']);
    const beyond = await ok('GET', '/api/results/' + row.result_id + '/output?offset=999');
    assert.deepStrictEqual([beyond.text, beyond.offset], ['', 19]);
    await refused('GET', '/api/results/' + row.result_id + '/output?offset=-1', undefined, 400, 'offset must be a whole number, 0 or more');
    await refused('GET', '/api/results/99999/output', undefined, 404, 'no result with id 99999');
  } finally {
    fs.writeFileSync(path.join(gate, 'go'), '');
    await ok('DELETE', '/api/tasks/Grow');
    fs.rmSync(gate, { recursive: true, force: true });
  }
});

test('an output not kept on a share is read from the file the run writes, whatever stands at its usual name', async () => {
  const before = await ok('GET', '/api/settings?type=evornscheduler');
  const volumes = path.join(root, 'usr/vorn/etc/volumes.conf');
  const volumesBefore = fs.readFileSync(volumes, 'utf8');
  const tmp = path.join(root, 'fallback-vol', '@tmp');
  fs.mkdirSync(tmp, { recursive: true, mode: 0o1777 });
  fs.chmodSync(tmp, 0o1777);
  fs.appendFileSync(volumes, path.join(root, 'fallback-vol') + '\n');
  const gate = fs.mkdtempSync('/tmp/evs-gate-');
  fs.chmodSync(gate, 0o755);
  await ok('PUT', '/api/settings', { type: 'evornscheduler', output_path: null });
  await ok('POST', '/api/tasks', task('Loose', { event: 'daily', script: "echo first\nwhile [ -d '" + gate + "' ] && [ ! -e '" + gate + "/go' ]; do sleep 0.1; done\necho second\n" }), 201);
  try {
    const run = await ok('POST', '/api/runs', { task: 'Loose' }, 202);
    let row, part;
    for (let i = 0; i < 80 && !(row && row.result_id); ++i) {
      row = (await ok('GET', '/api/runs/' + run.id)).tasks[0];
      if (!row.result_id) await sleep(250);
    }
    const get = async () => ok('GET', '/api/results/' + row.result_id + '/output?offset=0');
    for (let i = 0; i < 80; ++i) {
      part = await get();
      if (part.text === 'first\n') break;
      await sleep(250);
    }
    assert.deepStrictEqual([part.text, part.kept], ['first\n', true]);
    // As when the usual name was taken at the launch: the run's file under
    // another name, a leftover of root's at the usual one.
    const usual = fs.readdirSync(tmp).filter((n) => /^evornscheduler\.output\.\d+$/.test(n));
    assert.strictEqual(usual.length, 1, 'in ' + tmp + ': ' + fs.readdirSync(tmp).join(' '));
    fs.renameSync(path.join(tmp, usual[0]), path.join(tmp, usual[0] + '-Settled'));
    fs.writeFileSync(path.join(tmp, usual[0]), 'LEFTOVER\n');
    part = await get();
    assert.deepStrictEqual([part.text, part.kept, part.ended], ['first\n', true, false]);
    fs.writeFileSync(path.join(gate, 'go'), '');
    for (let i = 0; i < 80 && !part.ended; ++i) {
      part = await get();
      if (!part.ended) await sleep(250);
    }
    // Once the run has ended its file is not looked for by any name.
    assert.deepStrictEqual([part.ended, part.kept, part.text], [true, false, '']);
    assert.match(part.note, /^the output of this run cannot be followed: its output is not kept on a share/);
  } finally {
    fs.writeFileSync(path.join(gate, 'go'), '');
    await ok('DELETE', '/api/tasks/Loose');
    await ok('PUT', '/api/settings', Object.assign({ type: 'evornscheduler' }, before));
    fs.writeFileSync(volumes, volumesBefore);
    fs.rmSync(gate, { recursive: true, force: true });
  }
});

test('the graph: SVG drawn by Graphviz, names only in escaped labels', async () => {
  const odd = 'Say "hi"; rm -rf \\';
  await ok('POST', '/api/tasks', task(odd, { depends: ['Get'] }), 201);
  const dot = await ok('GET', '/api/graph?event=backup_finished&format=dot');
  assert.ok(dot.includes('[label="Say \\"hi\\"; rm -rf \\\\\\nnot run yet"'), dot);
  assert.match(dot, /\n  t\d+ -> t\d+;\n/);
  const r = await call('GET', '/api/graph?event=backup_finished');
  assert.strictEqual(r.status, 200);
  assert.strictEqual(r.headers['content-type'], 'image/svg+xml');
  assert.match(r.text, /<svg /);
  const texts = Array.from(r.text.matchAll(/<text[^>]*>([^<]*)<\/text>/g), (m) => m[1]
    .replace(/&#45;/g, '-').replace(/&quot;/g, '"').replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>'));
  for (const name of ['Get', 'Build', 'Report', 'Slow', odd]) assert.ok(texts.includes(name), name + ' in ' + texts);
  assert.ok(texts.includes('normal 2'), 'Build labelled with its last exit');
  assert.ok(!texts.includes('Other'), 'only the event\'s tasks');
  assert.ok((await call('GET', '/api/graph')).text.includes('>Other</text>'));
  await refused('GET', '/api/graph?event=nope', undefined, 400, 'event "nope" is not in the event list');
});

test('unknown calls and methods, and the log-out', async () => {
  await refused('GET', '/api/nothing', undefined, 404);
  await refused('GET', '/api/tasks/a/b/c', undefined, 404);
  await ok('POST', '/api/logout', {});
  const r = await call('GET', '/api/tasks');
  assert.strictEqual(r.status, 401);
});

test('a session unused for web_session_idle seconds ends; another login and its logout are apart', async () => {
  session = (await login(srv.port, srv.token)).json.session;  // the case above logged out
  const before = await ok('GET', '/api/settings?type=evornscheduler');  // made by the settings case above
  await ok('PUT', '/api/settings', Object.assign({}, before, { type: 'evornscheduler', web_session_idle: 1 }));
  const short = (await login(srv.port, srv.token)).json;
  assert.strictEqual(short.idle_seconds, 1);
  const shortHeaders = { Authorization: 'Bearer ' + short.session };
  assert.strictEqual((await request(srv.port, 'GET', '/api/session', { headers: shortHeaders })).status, 200);
  // Left unused for longer than its limit (time passing is what is tried here).
  await sleep(1500);
  assert.strictEqual((await request(srv.port, 'GET', '/api/session', { headers: shortHeaders })).status, 401, 'the idle session ended');
  await ok('PUT', '/api/settings', Object.assign({ type: 'evornscheduler' }, before));
  const other = (await login(srv.port, srv.token)).json.session;
  assert.strictEqual((await request(srv.port, 'POST', '/api/logout', { body: '{}', headers: { Authorization: 'Bearer ' + other } })).status, 200);
  assert.strictEqual((await request(srv.port, 'GET', '/api/session', { headers: { Authorization: 'Bearer ' + other } })).status, 401, 'logged out');
  assert.strictEqual((await call('GET', '/api/session')).status, 200, 'the first session lives on');
});

test('a session of a very long web_session_idle lives (a limit of centuries, or the largest number)', async () => {
  const before = await ok('GET', '/api/settings?type=evornscheduler');
  for (const idle of [10000000000, 9223372036854775807n]) {
    // Sent as written: the largest whole number JSON.stringify cannot write.
    const others = Object.assign({}, before, { type: 'evornscheduler' });
    delete others.web_session_idle;
    const body = JSON.stringify(others).replace(/}$/, ',"web_session_idle":' + idle + '}');
    await ok('PUT', '/api/settings', body);
    const long = (await login(srv.port, srv.token)).json;
    assert.strictEqual(long.idle_seconds, Number(idle));
    const r = await request(srv.port, 'GET', '/api/session', { headers: { Authorization: 'Bearer ' + long.session } });
    assert.strictEqual(r.status, 200, 'web_session_idle ' + idle + ': ' + r.text);
  }
  await ok('PUT', '/api/settings', Object.assign({ type: 'evornscheduler' }, before));
});

// Servers of their own: TLS, and the addresses refused at start.
test('outside loopback only with TLS; with TLS the login URL is https and the login works over it', async () => {
  const env = Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root });
  for (const [args, message] of [
    [['--listen', '0.0.0.0:0'], /0\.0\.0\.0 is not a loopback address: listening there needs --tls-cert and --tls-key/],
    [['--listen', '192.0.2.1:8080'], /is not a loopback address/],
    [['--listen', 'localhost:8080'], /numeric IPv4 or IPv6 address/],
    [['--listen', '127.0.0.1:99999'], /port must be a number/],
    [['--listen', '127.0.0.1:0', '--tls-cert', '/nonexistent'], /give both --tls-cert and --tls-key/],
    [['--listen', '127.0.0.1:0', '--server-name', 'appliance.test:8443'], /--server-name appliance\.test:8443: .*no port/],
    [['--listen', '127.0.0.1:0', '--server-name', ''], /--server-name : a server name is a host name of 1 to 253/],
    [['--listen', '127.0.0.1:0', '--server-name', 'a..b'], /--server-name a\.\.b: /],
  ]) {
    const r = spawnSync(server, args, { env, encoding: 'utf8', timeout: 10000 });
    assert.strictEqual(r.status, 2, args.join(' ') + ': ' + r.stderr);
    assert.strictEqual(r.stdout, '', 'no login URL');
    assert.match(r.stderr, message);
  }
  const cert = path.join(root, 'cert.pem'), key = path.join(root, 'key.pem');
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
    '-days', '1', '-subj', '/CN=127.0.0.1'], { encoding: 'utf8' });
  assert.strictEqual(made.status, 0, made.stderr);
  const tls = await startServer(server, src, root, ['--tls-cert', cert, '--tls-key', key]);
  try {
    assert.match(tls.loginUrl, /^https:\/\/127\.0\.0\.1:\d+\/login\?token=[0-9a-f]{64}$/);
    const answer = await httpsLogin(tls.port, tls.token, '127.0.0.1:' + tls.port);
    assert.strictEqual(answer.status, 200);
    assert.match(JSON.parse(answer.text).session, /^[0-9a-f]{64}$/);
    const plain = await request(tls.port, 'GET', '/api/tasks').catch((err) => ({ error: err }));
    assert.ok(plain.error || plain.status >= 400, 'no plain HTTP on the TLS port');
  } finally {
    await tls.stop();
  }
});

test('on the scheme\'s own port the Host may leave the port out, as browsers do', async () => {
  let srv80;
  try {
    srv80 = await startServer(server, src, root, ['--listen', '127.0.0.2:80']);
  } catch (err) {
    process.stdout.write('note: 127.0.0.2:80 is taken here, not tried: ' + err.message.split('\n')[0] + '\n');
    return;
  }
  try {
    assert.match(srv80.loginUrl, /^http:\/\/127\.0\.0\.2\/login\?token=/);
    for (const [host, status] of [['127.0.0.2', 200], ['127.0.0.2:80', 200], ['127.0.0.1', 421], ['127.0.0.2:8080', 421]]) {
      const r = await request(80, 'POST', '/api/login', { host: '127.0.0.2', body: { token: srv80.token }, headers: { Host: host } });
      assert.strictEqual(r.status, status, 'Host ' + host);
    }
  } finally {
    await srv80.stop();
  }
});

test('--server-name: the server answers to those names as well as its address, to no other', async () => {
  // Plain HTTP on loopback, and TLS on every address (where only the names lead here).
  const plain = await startServer(server, src, root, ['--server-name', 'Appliance.Test', '--server-name', 'nas.example']);
  try {
    assert.match(plain.loginUrl, /^http:\/\/appliance\.test:\d+\/login\?token=[0-9a-f]{64}$/, 'the login URL names the first name');
    const p = plain.port;
    for (const [host, status] of [['appliance.test:' + p, 200], ['APPLIANCE.test:' + p, 200], ['appliance.test', 200],
      ['nas.example:' + p, 200], ['127.0.0.1:' + p, 200], ['appliance.test:1', 421], ['evil.example:' + p, 421],
      ['appliance.test.evil.example:' + p, 421], ['xappliance.test:' + p, 421], ['appliance.tes:' + p, 421], ['', 421]]) {
      const r = await login(p, plain.token, { Host: host });
      assert.strictEqual(r.status, status, 'Host ' + host);
      if (status === 421) assert.match(r.json.error, new RegExp('Host header must be 127\\.0\\.0\\.1:' + p + ', .* or appliance\\.test:' + p + ', or nas\\.example:' + p + '$'));
    }
    // A change from the page opened by the name carries that name as its origin.
    const named = (await login(p, plain.token, { Host: 'appliance.test:' + p })).json.session;
    // (404: the call went through to its handler, which knows no such task.)
    for (const [origin, status] of [['http://appliance.test:' + p, 404], ['http://NAS.example:' + p, 404],
      ['http://evil.example:' + p, 403], ['https://appliance.test:' + p, 403]]) {
      const r = await request(p, 'POST', '/api/tasks/Nope/stop', { body: '{}',
        headers: { Host: 'appliance.test:' + p, Authorization: 'Bearer ' + named, Origin: origin } });
      assert.strictEqual(r.status, status, 'Origin ' + origin + ': ' + r.text);
    }
  } finally {
    await plain.stop();
  }
  const cert = path.join(root, 'cert.pem'), key = path.join(root, 'key.pem');
  if (!fs.existsSync(cert)) {
    const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key, '-out', cert,
      '-days', '1', '-subj', '/CN=appliance.test'], { encoding: 'utf8' });
    assert.strictEqual(made.status, 0, made.stderr);
  }
  const tls = await startServer(server, src, root, ['--listen', '0.0.0.0:0', '--server-name', 'appliance.test',
    '--tls-cert', cert, '--tls-key', key]);
  try {
    assert.match(tls.loginUrl, /^https:\/\/appliance\.test:\d+\/login\?token=/);
    const p = tls.port;
    for (const [host, status] of [['appliance.test:' + p, 200], ['127.0.0.1:' + p, 421], ['evil.example:' + p, 421]]) {
      const answer = await httpsLogin(p, tls.token, host);
      assert.strictEqual(answer.status, status, 'TLS on 0.0.0.0, Host ' + host);
    }
  } finally {
    await tls.stop();
  }
});

runCases(server, src, cases, (started, madeRoot) => { srv = started; root = madeRoot; },
  (ended) => (ended.stdout().split('\n').filter(Boolean).length !== 1
    ? ['the server printed more than its login URL:\n' + ended.stdout()] : []));
