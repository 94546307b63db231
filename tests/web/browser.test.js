// browser.test.js SERVER SOURCE_DIR SHOTS_DIR: a person's whole flow through
// the page in headless Chromium: log in with the printed URL, set the output
// share, add three tasks with dependencies chosen from the candidates, see
// the graph, fire the event and watch the board until it ends, open a run's
// output, filter the results, rename a task and see its dependant follow,
// delete one; a phone-sized look and the keyboard. A screenshot of each page
// goes to SHOTS_DIR.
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

async function addTask(name, deps, script, owner) {
  await go('#/new', 'New task');
  await page.type('#task-name', name);
  await page.keyboard.press('Tab');  // the name is given: the candidates are asked for it
  await page.select('#task-event-pick', 'backup_finished');
  // The candidates for the dependency picker come from the server: the list
  // for this name and event, not one an earlier answer drew.
  await page.waitForSelector('#task-deps:not([aria-busy])');
  for (const dep of deps) {
    await page.waitForSelector('#task-deps input[value="' + dep + '"]');
    await page.click('#task-deps input[value="' + dep + '"]');
    await page.waitForSelector('#task-deps input[value="' + dep + '"]:checked');
  }
  if (owner !== undefined) await page.select('#task-owner', String(owner));
  await page.type('#task-script', script);
  return async () => {
    await page.click('#task-save');
    await waitText('main h1', 'Task ' + name);
  };
}

async function main() {
  const root = makeRoot(src);
  const srv = await startServer(server, src, root);
  const browser = await launchBrowser();
  try {
    page = await browser.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('console', (msg) => { if (msg.type() === 'error') problems.push('console: ' + msg.text()); });
    page.on('dialog', (d) => { problems.push('unexpected browser dialog: ' + d.message()); d.dismiss(); });
    await page.setViewport({ width: 1280, height: 860 });

    // Without a session the page asks for the login token; a wrong one is
    // refused where the field is.
    await page.goto(srv.origin + '/');
    await page.waitForSelector('body[data-login="1"] #login-token');
    await shot('not-logged-in');
    await page.type('#login-token', 'f'.repeat(64));
    await page.click('#login-form button[type="submit"]');
    await waitText('#login-error', 'wrong login token');
    assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'login-token');
    problems.length = 0;  // the 401 of the wrong token above is expected

    // Log in with the printed URL: the token leaves the address bar, the
    // session stays in this tab, and no cookie is set.
    await page.goto(srv.loginUrl);
    await page.waitForSelector('body[data-ready="1"]');
    assert.strictEqual(new URL(page.url()).pathname, '/', 'the token leaves the address bar');
    assert.deepStrictEqual(await page.cookies(), [], 'no cookie');
    assert.match(await page.evaluate(() => sessionStorage.getItem('evs_session')), /^[0-9a-f]{64}$/);
    await waitText('main', 'No tasks yet.');
    await shot('tasks-empty');

    // Settings: keep output and scripts on the share "logs".
    await go('#/settings', 'Settings');
    await page.waitForSelector('#set-share option[value="logs"]');
    await page.select('#set-share', 'logs');
    await page.type('#set-dir', 'tasks');
    await page.click('#settings-form button[type="submit"]');
    await waitText('#status', 'Settings saved.');
    await shot('settings');
    // An emptied field removes its member; what the form does not show stays.
    const settingsFile = path.join(root, 'usr/vorn/etc/evornscheduler/evornscheduler-conf.json');
    const stored = async (wanted) => {
      for (let i = 0; i < 200; ++i) {
        const section = JSON.parse(fs.readFileSync(settingsFile, 'utf8')).evornscheduler;
        if (wanted(section)) return section;
        await new Promise((r) => setTimeout(r, 100));
      }
      throw new Error('the settings never became as wanted: ' + fs.readFileSync(settingsFile, 'utf8'));
    };
    await clearAndType('#set-keep-results', '5');
    await page.click('#settings-form button[type="submit"]');
    await stored((s) => s.keep_results === 5 && s.output_path === 'logs/tasks');
    await clearAndType('#set-keep-results', '0');
    await page.click('#settings-form button[type="submit"]');
    await stored((s) => !('keep_results' in s) && s.output_path === 'logs/tasks' && s.enable_output === true);

    // Three tasks; each dependency chosen from the candidate list.
    await (await addTask('Fetch', [], 'echo fetched\n'))();
    const saveBuild = await addTask('Build', ['Fetch'], 'id -un\necho built\nsleep 2\n', 65534);
    await shot('editor-new-task');
    await saveBuild();
    const offered = await (async () => {
      await go('#/new', 'New task');
      await page.select('#task-event-pick', 'backup_finished');
      await page.waitForSelector('#task-deps input[value="Build"]');
      return page.$$eval('#task-deps input', (inputs) => inputs.map((i) => i.value));
    })();
    assert.deepStrictEqual(offered.sort(), ['Build', 'Fetch']);
    await (await addTask('Report', ['Build'], 'echo report\nexit 3\n'))();
    // Fetch cannot wait for Build or Report: they wait for it.
    await go('#/task/Fetch', 'Task Fetch');
    await page.waitForSelector('#task-deps legend');
    assert.deepStrictEqual(await page.$$eval('#task-deps input', (inputs) => inputs.map((i) => i.value)), []);
    await go('#/task/Build', 'Task Build');
    await page.waitForSelector('#task-deps input[value="Fetch"]:checked');
    await shot('editor-task');

    // The task list, and its search.
    await go('#/tasks', 'Tasks');
    await page.waitForSelector('table.tasks tbody tr');
    const list = await rowTexts('table.tasks');
    assert.deepStrictEqual(list.map((r) => [r[0], r[2], r[3]]), [['Fetch', 'root', '—'], ['Build', 'nobody', 'Fetch'], ['Report', 'root', 'Build']]);
    await shot('tasks');
    await page.type('#task-search', 'rep');
    await page.waitForFunction(() => document.querySelectorAll('table.tasks tbody tr').length === 1);
    assert.strictEqual((await rowTexts('table.tasks'))[0][0], 'Report');

    // The graph of the event; a task opens from it.
    await go('#/graph', 'Dependency graph');
    await page.select('#graph-event', 'backup_finished');
    await page.waitForFunction(() => document.querySelectorAll('#graph g.node').length === 3);
    // Each node is named by the lines it shows (the event's line only when every event is drawn).
    const named = await page.$$eval('#graph g.node', (gs) => gs.map((g) => [g.dataset.task, g.getAttribute('aria-label')]).sort());
    assert.deepStrictEqual(named.map((n) => n[0]), ['Build', 'Fetch', 'Report']);
    for (const [name, label] of named) assert.ok(label.startsWith('Open task ' + name + ', not run yet'), label);
    await shot('graph');
    const buildNode = await page.$('#graph g.node[data-task="Build"]');
    await buildNode.click();
    await waitText('main h1', 'Task Build');

    // Fire the event; the board updates each second until the run ends.
    await go('#/runs', 'Runs');
    await page.select('#run-event', 'backup_finished');
    await page.click('#fire');
    // The dry run first: what would start, after what; nothing starts until confirmed.
    await page.waitForSelector('#confirm[open] #fire-preview');
    assert.deepStrictEqual(await page.$$eval('#fire-preview li', (ls) => ls.map((l) => l.textContent)),
      ['Fetch at once', 'Build after Fetch', 'Report after Build']);
    await page.click('#confirm-ok');
    await waitText('main h1', 'Run #1');
    await page.waitForFunction(() => Array.from(document.querySelectorAll('table.board tbody tr'))
      .some((r) => r.dataset.state === 'running'), { timeout: 20000 });
    await shot('run-board-live');
    await waitText('#board-head', 'ended', 40000);
    await page.waitForFunction(() => document.querySelectorAll('table.board tbody tr[data-state="running"]').length === 0);
    const board = await rowTexts('table.board');
    assert.deepStrictEqual(board.map((r) => [r[0], r[2]]), [['Fetch', 'succeeded'], ['Build', 'succeeded'], ['Report', 'failed']]);
    assert.match(board[2][3], /^failed normal 3 after \d+s$/);
    assert.strictEqual(await page.$eval('#stop-run', (b) => b.offsetParent === null), true, 'no stop for an ended run');
    await shot('run-board-ended');
    // The board of the store shows the call with its counts in words.
    await go('#/runs', 'Runs');
    await page.waitForSelector('table.calls tbody tr');
    const calls = await rowTexts('table.calls');
    assert.deepStrictEqual(calls[0].slice(2, 4), ['failed', '2 succeeded, 1 failed']);
    await go('#/run/1', 'Run #1');
    await page.waitForSelector('table.board tbody tr');
    await waitText('#status', 'Run #1 ended.');  // said once drawn: the rows move no more

    // One run's script and output, from the board.
    const outputLink = await page.$('table.board tbody tr:nth-child(2) a[href^="#/result/"]');
    await outputLink.click();
    await waitText('main h1', 'Result');
    await waitText('#result-output', 'nobody\nbuilt');
    await waitText('#result-script', 'echo built');
    await shot('result');

    // The results of one task, from its editor; then all with a filter.
    await go('#/task/Build', 'Task Build');
    await page.click('#task-results');
    await waitText('main h1', 'Results');
    await page.waitForFunction(() => document.querySelectorAll('table.results tbody tr').length === 1);
    assert.strictEqual((await rowTexts('table.results'))[0][1], 'Build');
    await go('#/results', 'Results');
    await page.waitForFunction(() => document.querySelectorAll('table.results tbody tr').length === 3);
    await page.waitForSelector('table.results tbody tr');
    assert.strictEqual((await rowTexts('table.results')).length, 3);
    await page.click('#result-failed');
    await page.click('#result-filters button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('table.results tbody tr').length === 1);
    assert.deepStrictEqual((await rowTexts('table.results'))[0].slice(1, 3), ['Report', 'backup_finished']);
    await shot('results-failed');
    // Remove old results: keep one run per task; the dialog says how many go.
    await page.click('#result-failed');
    await page.click('#result-filters button[type="submit"]');
    await page.waitForFunction(() => document.querySelectorAll('table.results tbody tr').length === 3);
    await clearAndType('#prune-keep', '1');
    await page.click('#prune-form button[type="submit"]');
    await page.waitForSelector('#confirm[open] #prune-preview');
    await waitText('#prune-preview', 'No result is old enough to remove.');
    await page.click('#confirm button[value="cancel"]');

    // The graph after the run: each task coloured by its last exit.
    await go('#/graph?event=backup_finished', 'Dependency graph');
    await page.waitForFunction(() => document.querySelectorAll('#graph g.node').length === 3);
    const fills = await page.$$eval('#graph g.node', (gs) => Object.fromEntries(gs.map((g) =>
      [g.dataset.task, g.querySelector('path, polygon').getAttribute('fill')])));
    assert.deepStrictEqual(fills, { Fetch: '#d3f2d3', Build: '#d3f2d3', Report: '#f9d0d0' });
    await shot('graph-after-run');

    // Rename Fetch: the dialog shows that Build follows; after it, Build waits for Get.
    await go('#/task/Fetch', 'Task Fetch');
    await page.click('#task-rename');
    await page.waitForSelector('#confirm[open]');
    await clearAndType('#rename-to', 'Get');
    await waitText('#rename-preview', '→ [Get]');  // the preview of the whole new name, not of a prefix typed so far
    assert.match(await page.$eval('#rename-preview', (e) => e.textContent), /Build: \[Fetch\] → \[Get\]/);
    await shot('rename-dialog');
    await page.click('#confirm-ok');
    await waitText('main h1', 'Task Get');
    await go('#/task/Build', 'Task Build');
    await page.waitForSelector('#task-deps input[value="Get"]:checked');

    // Delete Report after seeing who depends on it.
    await go('#/task/Report', 'Task Report');
    await page.click('#task-delete');
    await page.waitForSelector('#confirm[open] #delete-preview');
    await waitText('#delete-preview', 'No other task waits for it.');
    await shot('delete-dialog');
    await page.click('#confirm-ok');
    await waitText('main h1', 'Tasks');
    await page.waitForFunction(() => document.querySelectorAll('table.tasks tbody tr').length === 2);
    assert.deepStrictEqual((await rowTexts('table.tasks')).map((r) => r[0]), ['Get', 'Build']);
    await shot('tasks-after');

    // The keyboard: the skip link comes first, the main navigation next; a
    // task opens with Enter from the list.
    await page.reload();
    await page.waitForSelector('body[data-ready="1"] table.tasks');
    await page.keyboard.press('Tab');
    assert.strictEqual(await page.evaluate(() => document.activeElement.className), 'skip');
    await page.keyboard.press('Tab');
    assert.strictEqual(await page.evaluate(() => document.activeElement.textContent), 'Tasks');
    await page.focus('table.tasks tbody tr:nth-child(2) a');
    await page.keyboard.press('Enter');
    await waitText('main h1', 'Task Build');
    // Every form control has a label.
    const unlabelled = await page.$$eval('input, select, textarea', (els) => els.filter((e) => e.type !== 'hidden' &&
      !(e.labels && e.labels.length) && !e.getAttribute('aria-label')).map((e) => e.id || e.outerHTML));
    assert.deepStrictEqual(unlabelled, []);

    // A phone-sized window: nothing wider than the screen but the tables' own scrollers.
    await page.setViewport({ width: 390, height: 844, isMobile: true, hasTouch: true });
    for (const [hash, heading, name] of [['#/tasks', 'Tasks', 'phone-tasks'], ['#/task/Build', 'Task Build', 'phone-editor'],
      ['#/run/1', 'Run #1', 'phone-run'], ['#/result/2', 'Result', 'phone-result']]) {
      await go(hash, heading);
      await new Promise((r) => setTimeout(r, 300));
      const wide = await page.evaluate(() => document.documentElement.scrollWidth);
      const over = await page.evaluate(() => Array.from(document.querySelectorAll('body *'))
        .filter((e) => e.getBoundingClientRect().right > 391 && !e.closest('.table-wrap, .graph, pre'))
        .slice(0, 5).map((e) => e.tagName + (e.id ? '#' + e.id : '') + '.' + e.className));
      assert.ok(wide <= 390, name + ' is ' + wide + ' px wide: ' + over.join(', '));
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
