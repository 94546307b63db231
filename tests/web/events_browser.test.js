// events_browser.test.js SERVER SOURCE_DIR SHOTS_DIR: the page's events in
// headless Chromium: both lists with their schedules, the editor's preview of
// systemd's normal form and next five times before anything is saved, a
// refused calendar time and a refused name marked at their fields, the save,
// a task bound to the new event with its next run in the task list, the
// event page with that task, a refused delete, and an edit. A screenshot of
// each page goes to SHOTS_DIR.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { makeRoot, startServer, launchBrowser, pageKit, endBrowserTest } = require('./harness');

const [server, src, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });

const problems = [];
let page;
const kit = pageKit(shots, () => page);
const { shot, waitText, rowTexts, clearAndType } = kit;
const go = (hash, heading) => kit.go(hash, heading);

// The preview of what the calendar field holds now, once shown.
async function previewOf(firstNormal) {
  await page.waitForFunction((t) => {
    const normal = document.querySelector('#event-normal');
    return normal && normal.textContent.includes(t) && !document.querySelector('#event-preview[aria-busy]') &&
      !document.querySelector('#event-calendar[aria-invalid]');
  }, { timeout: 20000 }, firstNormal);
  return {
    normal: await page.$$eval('#event-normal li', (li) => li.map((l) => l.textContent)),
    next: await page.$$eval('#event-preview-next li', (li) => li.map((l) => l.textContent)),
  };
}

async function markedAt(id, text) {
  await page.waitForSelector('#' + id + '[aria-invalid="true"]');
  await waitText('#' + id + '-error', text);
  const others = await page.$$eval('#event-form [aria-invalid="true"]', (els) => els.map((e) => e.id));
  assert.deepStrictEqual(others, [id], 'only the refused field is marked');
}

async function main() {
  const root = makeRoot(src);
  const eventsFile = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler-events.json');
  const timerFile = path.join(root, 'etc/systemd/system/evornscheduler-event@nightly.timer');
  const srv = await startServer(server, src, root);
  const browser = await launchBrowser();
  try {
    page = await browser.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('console', (msg) => {
      // A refusal the page shows at a field is an answer of 4xx, which Chromium logs.
      if (msg.type() === 'error' && !/status of 4\d\d/.test(msg.text())) problems.push('console: ' + msg.text());
    });
    page.on('dialog', (d) => { problems.push('unexpected browser dialog: ' + d.message()); d.dismiss(); });
    await page.setViewport({ width: 1280, height: 860 });
    await page.goto(srv.loginUrl);
    await page.waitForSelector('body[data-ready="1"]');

    // Both lists, from the nav.
    await page.click('nav a[data-view="events"]');
    await waitText('main h1', 'Events');
    assert.strictEqual(await page.$eval('nav a[aria-current="page"]', (a) => a.dataset.view), 'events');
    const rows = await rowTexts('table.events');
    const daily = rows.find((r) => r[0] === 'daily');
    assert.deepStrictEqual(daily.slice(1, 3), ['system', '*-*-* 00:00:00']);
    assert.match(daily[3], /^\w{3} \d{4}-\d\d-\d\d 00:00 \(in /);
    assert.deepStrictEqual(rows.find((r) => r[0] === 'system_boot').slice(1, 4), ['system', '—', '—']);
    await shot('events');

    // The editor previews systemd's reading before anything is saved.
    await page.click('#event-new');
    await waitText('main h1', 'New event');
    const unlabelled = await page.$$eval('input, select, textarea', (els) => els.filter((e) =>
      !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map((e) => e.id || e.outerHTML));
    assert.deepStrictEqual(unlabelled, []);
    await page.type('#event-name', 'nightly');
    await page.type('#event-text', 'Night work');
    await page.type('#event-calendar', '*-*-* 3:00');
    const first = await previewOf('*-*-* 03:00:00');
    assert.deepStrictEqual(first.normal, ['*-*-* 03:00:00']);
    assert.strictEqual(first.next.length, 5);
    for (const t of first.next) assert.match(t, / 03:00 \(in /);
    assert.ok(!fs.existsSync(eventsFile), 'a preview saves nothing');
    await shot('editor-preview');

    // A refused time is marked at the calendar field, in systemd's words,
    // before and on saving; nothing is stored.
    await page.focus('#event-calendar');
    await page.keyboard.press('End');
    await page.keyboard.type('\n25:00');
    await markedAt('event-calendar', 'calendar "25:00" refused by systemd');
    await page.click('#event-save');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'event-calendar');
    await markedAt('event-calendar', 'calendar "25:00" refused by systemd');
    assert.ok(!fs.existsSync(eventsFile), 'a refused event is not stored');
    await shot('editor-refused-calendar');

    // A refused name is marked at the name field.
    await clearAndType('#event-calendar', '*-*-* 3:00');
    await previewOf('*-*-* 03:00:00');
    await clearAndType('#event-name', 'Night Work');
    await page.click('#event-save');
    await markedAt('event-name', 'event names\' form');
    assert.ok(!fs.existsSync(eventsFile));

    // Saved: the event's page with its next five times; the timer written.
    await clearAndType('#event-name', 'nightly');
    await clearAndType('#event-delay', '10min');
    await page.click('#event-save');
    await waitText('main h1', 'Event nightly');
    await waitText('#status', 'Event nightly added');
    assert.strictEqual((await page.$$('#event-next li')).length, 5);
    await waitText('#event-record', 'Night work');
    await waitText('#event-record', 'Schedule*-*-* 03:00:00');
    await waitText('#event-record', '600 s');
    const stored = JSON.parse(fs.readFileSync(eventsFile, 'utf8')).events;
    assert.deepStrictEqual(stored.map((e) => [e.event, e.calendar, e.random_delay, e.catch_up]),
      [['nightly', ['*-*-* 03:00:00'], 600, true]]);
    assert.match(fs.readFileSync(timerFile, 'utf8'), /^OnCalendar=\*-\*-\* 03:00:00$/m);
    await waitText('#event-tasks', 'No task is bound to it.');
    await shot('event');

    // A task bound to it (the task editor offers the new event at once);
    // its next run shows in the task list.
    await go('#/new', 'New task');
    await page.type('#task-name', 'Nightly job');
    await page.waitForSelector('#task-event-pick option[value="nightly"]');
    await page.select('#task-event-pick', 'nightly');
    await page.type('#task-script', 'echo night\n');
    await page.click('#task-save');
    await waitText('main h1', 'Task Nightly job');
    await go('#/tasks', 'Tasks');
    await page.waitForSelector('table.tasks tbody tr');
    const headers = await page.$$eval('table.tasks thead th', (th) => th.map((x) => x.textContent));
    const task = (await rowTexts('table.tasks'))[0];
    assert.strictEqual(task[0], 'Nightly job');
    assert.match(task[headers.indexOf('Next run')], /^\w{3} \d{4}-\d\d-\d\d 03:00 \(in /);
    await shot('tasks-next-run');

    // The event's page lists the task; deleting the event is refused, naming it.
    await go('#/event/nightly', 'Event nightly');
    await waitText('#event-tasks', 'Nightly job');
    await page.click('#event-delete');
    await page.waitForSelector('#confirm[open]');
    await page.click('#confirm-ok');
    await waitText('#alert', 'is used by the task Nightly job');
    assert.ok(fs.existsSync(timerFile));
    await shot('event-delete-refused');

    // An edit: the stored schedule previewed at once, a new one before saving.
    await page.click('#event-edit');
    await waitText('main h1', 'Edit event nightly');
    await previewOf('*-*-* 03:00:00');
    await clearAndType('#event-calendar', 'Mon..Fri 07:30');
    const weekdays = await previewOf('Mon..Fri *-*-* 07:30:00');
    for (const t of weekdays.next) assert.match(t, /^(Mon|Tue|Wed|Thu|Fri) .* 07:30 \(in /);
    await page.click('#event-catchup');
    await page.click('#event-save');
    await waitText('main h1', 'Event nightly');
    await waitText('#event-record', 'Mon..Fri *-*-* 07:30:00');
    await waitText('#event-record', 'Catch upno');
    assert.match(fs.readFileSync(timerFile, 'utf8'), /^Persistent=false$/m);
    await shot('event-edited');

    // A phone-sized window: nothing wider than the screen but the tables' own scrollers.
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    for (const [hash, heading, ready, name] of [['#/events', 'Events', 'table.events', 'phone-events'],
      ['#/event/nightly', 'Event nightly', '#event-next', 'phone-event'],
      ['#/event-edit/nightly', 'Edit event nightly', '#event-preview-next', 'phone-editor']]) {
      await go(hash, heading);
      await page.waitForSelector(ready);
      const over = await page.evaluate(() => Array.from(document.querySelectorAll('body *'))
        .filter((e) => e.getBoundingClientRect().right > 391 && !e.closest('.table-wrap'))
        .slice(0, 5).map((e) => e.tagName + (e.id ? '#' + e.id : '') + '.' + e.className));
      assert.deepStrictEqual(over, [], name + ': wider than the screen');
      await shot(name);
    }
    assert.deepStrictEqual(problems, []);
  } finally {
    await browser.close();
    await srv.stop();
    fs.rmSync(root, { recursive: true, force: true });
  }
}

endBrowserTest(main(), shots, () => page, () => {
  if (problems.length) process.stdout.write(problems.join('\n') + '\n');
  process.stdout.write('at ' + (page ? page.url() : '') + '\n');
});
