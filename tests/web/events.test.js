// events.test.js SERVER SOURCE_DIR: the events API of evornscheduler-web over
// a fresh sandbox root: one event with its next times and tasks, the
// administrator's events added, changed and deleted (timers written into the
// root's unit directory), the preview of calendar times against
// systemd-analyze, refusals naming the member, and the task list's next run.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { request, runCases } = require('./harness');

const [server, src] = process.argv.slice(2);
const cases = [];
const test = (name, fn) => cases.push({ name, fn });

let srv, root, session = '';
const call = (method, p, body, headers) => request(srv.port, method, p, {
  body, headers: Object.assign({ Authorization: 'Bearer ' + session }, headers || {}) });
const ok = async (method, p, body, status) => {
  const r = await call(method, p, body);
  assert.strictEqual(r.status, status || 200, method + ' ' + p + ': ' + r.status + ' ' + r.text);
  return r.json;
};
const refused = async (method, p, body, status, member, message) => {
  const r = await call(method, p, body);
  assert.strictEqual(r.status, status, method + ' ' + p + ' ' + JSON.stringify(body) + ': ' + r.status + ' ' + r.text);
  assert.ok(r.json && typeof r.json.error === 'string', 'an {"error"} answer: ' + r.text);
  if (member !== undefined) assert.strictEqual(r.json.member, member, 'member named: ' + r.text);
  if (message !== undefined) assert.match(r.json.error, message);
  return r.json;
};
const timerFile = (name) => path.join(root, 'etc/systemd/system/evornscheduler-event@' + name + '.timer');

// systemd's own normal form and next times of expressions, for comparison.
function analyze(expressions, iterations) {
  const args = ['calendar'].concat(iterations ? ['--iterations=' + iterations] : []).concat(['--'], expressions);
  const out = spawnSync('/usr/bin/systemd-analyze', args, { encoding: 'utf8', env: Object.assign({}, process.env, { TZ: 'UTC' }) });
  return out;
}
const normalOf = (expr) => /Normalized form: (.*)/.exec(analyze([expr]).stdout)[1];

test('the preview gives systemd\'s normal forms and its next five times; a refusal quotes systemd at the entry', async () => {
  const p = await ok('POST', '/api/events/preview', { calendar: ['*-*-* 3:00', 'Mon..Fri 07:30', '*-*-* 03:00:00'], random_delay: '10min' });
  assert.deepStrictEqual(p.calendar, [normalOf('*-*-* 3:00'), normalOf('Mon..Fri 07:30')]);
  assert.strictEqual(p.random_delay, 600);
  assert.strictEqual(p.next_times.length, 5);
  const sorted = p.next_times.slice().sort((a, b) => a - b);
  assert.deepStrictEqual(p.next_times, sorted);
  assert.ok(p.next_times[0] > Date.now() / 1000 - 60);
  // The same times systemd gives for one expression (the clock may pass one
  // between the two askings: then the lists are one step apart).
  const one = await ok('POST', '/api/events/preview', { calendar: ['*-*-* 03:00'] });
  const theirs = [...analyze(['*-*-* 03:00'], 6).stdout.matchAll(/(?:Next elapse|Iter\. #\d+): \w+ (\S+ \S+) UTC/g)]
    .map((m) => Date.parse(m[1].replace(' ', 'T') + 'Z') / 1000);
  assert.ok(JSON.stringify(one.next_times) === JSON.stringify(theirs.slice(0, 5)) ||
    JSON.stringify(one.next_times) === JSON.stringify(theirs.slice(1, 6)), JSON.stringify([one.next_times, theirs]));
  assert.deepStrictEqual(await ok('POST', '/api/events/preview', { calendar: [] }), { calendar: [], next_times: [] });

  const systemdSays = analyze(['25:00']).stderr.trim().split('\n')[0];
  const bad = await refused('POST', '/api/events/preview', { calendar: ['daily', '25:00'] }, 400, 'calendar');
  assert.strictEqual(bad.index, 1);
  assert.strictEqual(bad.error, 'calendar "25:00" refused by systemd: ' + systemdSays);
  for (const [body, member, message] of [
    [{ calendar: ['03:00\nOnCalendar=minutely'] }, 'calendar', /one line of text/],
    [{ calendar: [3] }, 'calendar', /list of calendar expressions/],
    [{ calendar: {} }, 'calendar', /list of calendar expressions/],
    [{ random_delay: 'soon' }, 'random_delay', /time span "soon" refused by systemd/],
    [{ random_delay: -5 }, 'random_delay', /0 or more/],
    [{ calender: [] }, 'calender', /unknown member "calender"/],
  ]) {
    await refused('POST', '/api/events/preview', body, 400, member, message);
  }
});

test('an event added, shown, changed and deleted; its timer written and removed', async () => {
  const added = await ok('POST', '/api/events', { event: 'nightly', text: 'Night work', calendar: ['*-*-* 3:00'], random_delay: 90 }, 201);
  assert.strictEqual(added.done, 'added event nightly');
  assert.strictEqual(added.kind, 'user');
  assert.deepStrictEqual(added.schedule, ['*-*-* 03:00:00']);
  assert.strictEqual(added.random_delay, 90);
  assert.strictEqual(added.catch_up, true);
  assert.strictEqual(added.next_times.length, 5);
  assert.strictEqual(added.next, added.next_times[0]);
  assert.deepStrictEqual(added.tasks, []);
  assert.strictEqual(added.timer_loaded, false);  // a sandbox root: systemd loads it later
  assert.match(added.timer, /takes effect when systemd loads it/);
  const timer = fs.readFileSync(timerFile('nightly'), 'utf8');
  assert.match(timer, /^OnCalendar=\*-\*-\* 03:00:00$/m);
  assert.match(timer, /^RandomizedDelaySec=90$/m);
  assert.match(timer, /^Persistent=true$/m);

  const list = (await ok('GET', '/api/events')).event_list;
  assert.ok(list.some((e) => e.event === 'nightly' && e.kind === 'user' && e.text === 'Night work'));

  // Only what a change names changes.
  const changed = await ok('PUT', '/api/events/nightly', { calendar: ['Sat 10:00'], catch_up: false });
  assert.strictEqual(changed.done, 'changed event nightly');
  assert.deepStrictEqual(changed.schedule, [normalOf('Sat 10:00')]);
  assert.strictEqual(changed.text, 'Night work');
  assert.strictEqual(changed.random_delay, 90);
  assert.strictEqual(changed.catch_up, false);
  // Saturdays at 10:00 in the server's zone, which is this process's too.
  assert.ok(changed.next_times.every((t) => new Date(t * 1000).getDay() === 6 && new Date(t * 1000).getHours() === 10),
    JSON.stringify(changed.next_times));
  assert.match(fs.readFileSync(timerFile('nightly'), 'utf8'), /^Persistent=false$/m);
  const shown = await ok('GET', '/api/events/nightly');
  assert.deepStrictEqual(shown.schedule, changed.schedule);
  assert.deepStrictEqual(shown.next_times, changed.next_times);

  // No schedule: fired by hand only, and no timer.
  const unscheduled = await ok('PUT', '/api/events/nightly', { calendar: [] });
  assert.deepStrictEqual(unscheduled.schedule, []);
  assert.deepStrictEqual(unscheduled.next_times, []);
  assert.ok(!fs.existsSync(timerFile('nightly')));
  await ok('PUT', '/api/events/nightly', { calendar: ['daily'] });
  assert.ok(fs.existsSync(timerFile('nightly')));

  const gone = await ok('DELETE', '/api/events/nightly');
  assert.strictEqual(gone.done, 'deleted event nightly');
  assert.ok(!fs.existsSync(timerFile('nightly')));
  await refused('GET', '/api/events/nightly', undefined, 404, undefined, /no event "nightly"/);
  const stored = JSON.parse(fs.readFileSync(path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler-events.json'), 'utf8'));
  assert.deepStrictEqual(stored.events, []);
});

test('a system event is shown with its tasks but never changed; refusals name the member', async () => {
  const daily = await ok('GET', '/api/events/daily');
  assert.strictEqual(daily.kind, 'system');
  assert.deepStrictEqual(daily.schedule, ['*-*-* 00:00:00']);
  assert.strictEqual(daily.next_times.length, 5);
  const boot = await ok('GET', '/api/events/system_boot');
  assert.deepStrictEqual(boot.schedule, []);
  assert.deepStrictEqual(boot.next_times, []);
  await ok('POST', '/api/events', { event: 'weekly_job', calendar: 'weekly' }, 201);
  for (const [method, p, body, status, member, message] of [
    ['POST', '/api/events', { event: 'daily' }, 400, 'event', /system's list and cannot be redefined/],
    ['POST', '/api/events', { event: 'on_demand' }, 400, 'event', /on-demand runs/],
    ['POST', '/api/events', { event: 'Bad-Name' }, 400, 'event', /event names' form/],
    ['POST', '/api/events', { event: '../x' }, 400, 'event', /event names' form/],
    ['POST', '/api/events', { text: 'no name' }, 400, 'event', /new event's name/],
    ['POST', '/api/events', { event: 'weekly_job' }, 409, 'event', /exists already/],
    ['POST', '/api/events', { event: 'later', calendar: ['Mon 3:00', 'Febtember 1'] }, 400, 'calendar', /"Febtember 1" refused by systemd/],
    ['POST', '/api/events', { event: 'later', text: 'two\nlines' }, 400, 'text', /one line/],
    ['POST', '/api/events', { event: 'later', catch_up: 'yes' }, 400, 'catch_up', /true or false/],
    ['PUT', '/api/events/daily', { text: 'mine now' }, 400, 'event', /system's list and cannot be changed/],
    ['PUT', '/api/events/weekly_job', { event: 'renamed' }, 400, 'event', /keeps the event's name/],
    ['PUT', '/api/events/weekly_job', { random_delay: '3 fortnights' }, 400, 'random_delay', /refused by systemd/],
    ['PUT', '/api/events/nothing_here', { text: 'x' }, 404, undefined, /no event "nothing_here"/],
    ['DELETE', '/api/events/system_boot', undefined, 400, 'event', /system's list and cannot be deleted/],
    ['DELETE', '/api/events/nothing_here', undefined, 404, undefined, /no event "nothing_here"/],
  ]) {
    await refused(method, p, body, status, member, message);
  }
  // Nothing refused was stored, and the refused calendar wrote no timer.
  const names = (await ok('GET', '/api/events')).event_list.filter((e) => e.kind === 'user').map((e) => e.event);
  assert.deepStrictEqual(names, ['weekly_job']);
  assert.ok(!fs.existsSync(timerFile('later')));
  assert.deepStrictEqual((await ok('GET', '/api/events/weekly_job')).schedule, [normalOf('weekly')]);
});

test('an event used by tasks is not deleted: the answer names them; the task list gives their next run', async () => {
  await ok('POST', '/api/events', { event: 'at_three', calendar: ['*-*-* 03:00'] }, 201);
  for (const [name, extra] of [['first', {}], ['second', { enable: false }], ['third', { depends: ['first'] }]]) {
    await ok('POST', '/api/tasks', Object.assign({ task_name: name, event: 'at_three', script: 'true\n' }, extra), 201);
  }
  const r = await refused('DELETE', '/api/events/at_three', undefined, 409, 'event', /used by the tasks first, second, third: move them/);
  assert.deepStrictEqual(r.tasks, ['first', 'second', 'third']);
  assert.ok(fs.existsSync(timerFile('at_three')));
  assert.deepStrictEqual((await ok('GET', '/api/events/at_three')).tasks, ['first', 'second', 'third']);

  const next = (await ok('GET', '/api/events/at_three')).next;
  const byName = async (q) => Object.fromEntries((await ok('GET', '/api/tasks' + (q || ''))).map((t) => [t.task_name, t]));
  let tasks = await byName();
  assert.ok(Math.abs(tasks.first.next_run - next) <= 86400, JSON.stringify([tasks.first.next_run, next]));
  assert.strictEqual(new Date(tasks.first.next_run * 1000).getMinutes(), 0);
  assert.strictEqual(tasks.second.next_run, null);  // disabled
  assert.strictEqual(tasks.third.next_run, null);   // started by the task it waits for
  assert.strictEqual((await byName('?event=at_three')).first.next_run, tasks.first.next_run);
  // A schedule changed shows in the list at once (no database change in between).
  await ok('PUT', '/api/events/at_three', { calendar: [] });
  tasks = await byName();
  assert.strictEqual(tasks.first.next_run, null);
  await ok('PUT', '/api/events/at_three', { calendar: ['*-*-* 03:00'] });
  tasks = await byName();
  assert.ok(Number.isInteger(tasks.first.next_run));

  for (const name of ['first', 'second', 'third']) await ok('DELETE', '/api/tasks/' + name);
  await ok('DELETE', '/api/events/at_three');
  assert.ok(!fs.existsSync(timerFile('at_three')));
});

test('the events calls are behind the same lock as every API call', async () => {
  for (const [m, p] of [['GET', '/api/events/daily'], ['POST', '/api/events'], ['POST', '/api/events/preview'],
    ['PUT', '/api/events/weekly_job'], ['DELETE', '/api/events/weekly_job']]) {
    const noSession = await request(srv.port, m, p, { body: m === 'GET' ? undefined : '{}' });
    assert.strictEqual(noSession.status, 401, m + ' ' + p);
    const otherOrigin = await call(m, p, m === 'GET' ? undefined : {}, { Origin: 'http://127.0.0.1:1' });
    assert.strictEqual(otherOrigin.status, 403, m + ' ' + p);
    const otherHost = await call(m, p, m === 'GET' ? undefined : {}, { Host: 'evil.example:' + srv.port });
    assert.strictEqual(otherHost.status, 421, m + ' ' + p);
  }
  assert.ok(fs.existsSync(timerFile('weekly_job')), 'nothing refused was deleted');
});

runCases(server, src, cases, async (started, madeRoot) => {
  srv = started;
  root = madeRoot;
  session = (await request(srv.port, 'POST', '/api/login', { body: { token: srv.token } })).json.session;
});
