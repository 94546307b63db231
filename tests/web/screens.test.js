// screens.test.js SERVER SOURCE_DIR SHOTS_DIR: every screen of the page in
// headless Chromium at a desktop and a phone size: no serious or critical
// accessibility fault (axe-core), nothing wider than the window; the main
// flows by keyboard only (add a task that waits for another, run it, follow
// its output, stop a run); refusals marked at their field; unknown
// addresses. Screenshots go to SHOTS_DIR.
'use strict';

const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { makeRoot, startServer, request, launchBrowser, endBrowserTest } = require('./harness');

const [server, src, shots] = process.argv.slice(2);
fs.mkdirSync(shots, { recursive: true });
const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const problems = [];
let page;

// Plain window sizes: a change of isMobile would reload the page under the test.
const SIZES = [{ name: 'desktop', width: 1280, height: 800 }, { name: 'phone', width: 390, height: 844 }];

async function go(hash, heading) {
  await page.evaluate((h) => { location.hash = h; }, hash);
  await waitText('main h1', heading);
}

async function waitText(selector, text, timeout) {
  await page.waitForFunction((s, t) => {
    const el = document.querySelector(s);
    return el && el.textContent.includes(t);
  }, { timeout: timeout || 20000 }, selector, text);
}

async function focused() { return page.evaluate(() => document.activeElement && document.activeElement.id); }

// Tab until the element matching the selector has the focus (at most 60 presses).
async function tabTo(selector) {
  for (let i = 0; i < 60; ++i) {
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error('the keyboard never reached ' + selector);
}

// From the task's page, its Run now button by keyboard, to the run's board.
async function runByKeyboard(name) {
  await go('#/task/' + name, 'Task ' + name);
  await tabTo('#task-run');
  await page.keyboard.press('Enter');
  await waitText('main h1', 'Run #');
}

// axe-core's serious and critical findings on the page as it stands.
async function axeFaults() {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(axeSource);
  const out = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => v.id + ': ' + v.nodes.slice(0, 3).map((n) => n.target.join(' ')).join(' | '));
  });
  return out;
}

async function checkScreen(hash, heading, name, ready) {
  for (const size of SIZES) {
    await page.setViewport(size);
    await go(hash, heading);
    if (ready) await page.waitForSelector(ready);
    const wide = await page.evaluate(() => [document.documentElement.scrollWidth, window.innerWidth]);
    assert.ok(wide[0] <= wide[1], name + ' at ' + size.name + ' is ' + wide[0] + ' px wide in a window of ' + wide[1]);
    assert.deepStrictEqual(await axeFaults(), [], name + ' at ' + size.name);
    await page.screenshot({ path: path.join(shots, name + '-' + size.name + '.png'), fullPage: true });
  }
  await page.setViewport(SIZES[0]);
}

async function main() {
  const root = makeRoot(src);
  const srv = await startServer(server, src, root);
  const gate = fs.mkdtempSync('/tmp/evs-screens-');
  fs.chmodSync(gate, 0o755);
  const browser = await launchBrowser();
  try {
    // The output share, set through the API: the page's settings form is another test's.
    const session = (await request(srv.port, 'POST', '/api/login', { body: { token: srv.token } })).json.session;
    const auth = { Authorization: 'Bearer ' + session };
    assert.strictEqual((await request(srv.port, 'PUT', '/api/settings', { headers: auth,
      body: { type: 'evornscheduler', output_path: 'logs/tasks', enable_output: true } })).status, 200);

    page = await browser.newPage();
    page.on('pageerror', (err) => problems.push('page error: ' + err.message));
    page.on('dialog', (d) => { problems.push('unexpected browser dialog: ' + d.message()); d.dismiss(); });
    await page.setViewport(SIZES[0]);
    await page.goto(srv.origin + '/');
    await page.waitForSelector('#login-token');
    assert.deepStrictEqual(await axeFaults(), [], 'the login page');
    await page.goto(srv.loginUrl);
    await page.waitForSelector('body[data-ready="1"]');

    // A refusal marks its field and moves focus there: a task without a script.
    await go('#/new', 'New task');
    await page.type('#task-name', 'Empty');
    await page.focus('#task-save');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#task-script[aria-invalid="true"]');
    assert.strictEqual(await focused(), 'task-script');
    assert.strictEqual(await page.$eval('#task-script-error', (e) => [e.getAttribute('role'), e.textContent].join(': ')),
      'alert: the script is empty');
    assert.deepStrictEqual(await axeFaults(), [], 'the editor with a refusal');
    await page.screenshot({ path: path.join(shots, 'refusal-desktop.png'), fullPage: true });

    // Keyboard only: two tasks, the second waiting for the first.
    await go('#/tasks', 'Tasks');
    await go('#/new', 'New task');
    await page.focus('#task-name');
    await page.keyboard.type('Gate');
    await tabTo('#task-script');
    await page.keyboard.type("echo first\nwhile [ -d '" + gate + "' ] && [ ! -e '" + gate + "/go' ]; do sleep 0.1; done\necho second\n");
    await tabTo('#task-save');
    await page.keyboard.press('Enter');
    await waitText('main h1', 'Task Gate');
    await go('#/new', 'New task');
    await page.focus('#task-name');
    await page.keyboard.type('After');
    await page.keyboard.press('Tab');  // the name is given: the candidates are asked for it
    await page.waitForSelector('#task-deps input[value="Gate"]');
    await tabTo('#task-deps input[value="Gate"]');
    await page.keyboard.press('Space');
    await page.waitForSelector('#task-deps input[value="Gate"]:checked');
    await tabTo('#task-script');
    await page.keyboard.type('sleep 60\n');
    await tabTo('#task-save');
    await page.keyboard.press('Enter');
    await waitText('main h1', 'Task After');

    // Run Gate from its page, follow its output in place, let it end.
    await runByKeyboard('Gate');
    await page.waitForSelector('table.board a[href^="#/result/"]');
    await tabTo('table.board a[href^="#/result/"]');
    await page.keyboard.press('Enter');
    await waitText('main h1', 'Result');
    await waitText('#result-output', 'first');
    await waitText('#output-note', 'Following the output');
    assert.ok(!(await page.$eval('#result-output', (e) => e.textContent)).includes('second'));
    await checkScreen(await page.evaluate(() => location.hash), 'Result', 'result-live', '#result-output');
    fs.writeFileSync(path.join(gate, 'go'), '');
    await waitText('#result-output', 'first\nsecond\n');
    await waitText('#result-outcome', 'succeeded after');

    // Run After and stop it by keyboard from its board.
    await runByKeyboard('After');
    await page.waitForSelector('table.board tr[data-state="running"] button');
    await checkScreen(await page.evaluate(() => location.hash), 'Run', 'run-live', 'table.board tr[data-state="running"]');
    await tabTo('#stop-run');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelector('table.board tr[data-state="failed"]'), { timeout: 30000 });
    await waitText('#board-head', 'ended');

    // The board of the store, a call's page, the dry run of an event.
    await checkScreen('#/runs', 'Runs', 'runs', 'table.calls tbody tr');
    const callHref = await page.$eval('table.calls a[href^="#/call/"]', (a) => a.getAttribute('href'));
    await checkScreen(callHref, 'Call', 'call', 'table.call tbody tr');
    await go('#/runs', 'Runs');
    await page.select('#run-event', 'system_boot');
    await tabTo('#fire');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#confirm[open] #fire-preview');
    await waitText('#fire-preview', 'Gate at once');
    await waitText('#fire-preview', 'After after Gate');
    assert.deepStrictEqual(await axeFaults(), [], 'the dry run dialog');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#confirm:not([open])');

    // Every other screen.
    await checkScreen('#/tasks', 'Tasks', 'tasks', 'table.tasks tbody tr');
    await checkScreen('#/task/After', 'Task After', 'editor', '#task-deps input[value="Gate"]:checked');
    await checkScreen('#/new', 'New task', 'new-task', '#task-deps legend');
    await checkScreen('#/graph', 'Dependency graph', 'graph', '#graph');
    await checkScreen('#/results', 'Results', 'results', 'table.results tbody tr');
    await checkScreen('#/settings', 'Settings', 'settings', '#set-stop-grace');

    // A setting out of bounds is marked at its field, as the command's check says.
    await page.focus('#set-web-max-runs');
    await page.keyboard.type('0');
    await tabTo('#settings-save');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#set-web-max-runs[aria-invalid="true"]');
    assert.strictEqual(await focused(), 'set-web-max-runs');

    // Unknown addresses: a page that says so and a way back; nothing of the page before stays.
    await go('#/task/After', 'Task After');
    await checkScreen('#/task/Nope', 'Not found', 'task-not-found', '#back-home');
    assert.strictEqual(await page.$('#task-form'), null, 'the previous form is gone');
    assert.match(await page.$eval('#view-error', (e) => e.textContent), /no task named "Nope"/);
    await checkScreen('#/nowhere/at/all', 'Page not found', 'not-found', '#back-home');
    await page.focus('#back-home');
    await page.keyboard.press('Enter');
    await waitText('main h1', 'Tasks');
    assert.deepStrictEqual(problems.filter((p) => !/status of (400|404)/.test(p)), []);
  } finally {
    fs.writeFileSync(path.join(gate, 'go'), '');
    await browser.close();
    await srv.stop();
    fs.rmSync(root, { recursive: true, force: true });
    fs.rmSync(gate, { recursive: true, force: true });
  }
}

endBrowserTest(main(), shots, () => page, () => {
  if (problems.length) process.stdout.write(problems.join('\n') + '\n');
  process.stdout.write('at ' + (page ? page.url() : '') + '\n');
});
