// Shared by the web tests: a sandbox root made by scripts/make-root with one
// share, the server started on a free loopback port in it, and plain HTTP
// requests that may say any Host header.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');

function makeRoot(src) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'evs-web-'));
  const made = spawnSync(path.join(src, 'scripts', 'make-root'), [root], { stdio: 'inherit' });
  if (made.status !== 0) throw new Error('make-root failed');
  const share = path.join(root, 'srv', 'logs');
  fs.mkdirSync(share, { recursive: true, mode: 0o755 });
  fs.appendFileSync(path.join(root, 'usr/vorn/etc/shares.conf'), 'logs=' + share + '\n');
  return root;
}

// Starts the server; resolves when it printed the login URL (its first line).
function startServer(server, src, root, extraArgs) {
  return new Promise((resolve, reject) => {
    const args = ['--web-dir', path.join(src, 'data', 'web')].concat(extraArgs || []);
    if (!args.includes('--listen')) args.push('--listen', '127.0.0.1:0');
    const proc = spawn(server, args, { env: Object.assign({}, process.env, { EVORNSCHEDULER_ROOT: root }),
      stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '', err = '', done = false;
    const timer = setTimeout(() => { if (!done) { done = true; proc.kill('SIGKILL'); reject(new Error('no login URL within 10 s: ' + err)); } }, 10000);
    proc.stderr.on('data', (d) => { err += d; });
    proc.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl >= 0 && !done) {
        done = true;
        clearTimeout(timer);
        const loginUrl = out.slice(0, nl);
        const u = new URL(loginUrl);
        resolve({
          proc, loginUrl, host: u.host, port: Number(u.port || (u.protocol === 'https:' ? 443 : 80)), token: u.searchParams.get('token'),
          origin: u.origin, stderr: () => err, stdout: () => out,
          stop: () => new Promise((res) => {
            if (proc.exitCode !== null || proc.signalCode !== null) { res(proc.exitCode); return; }
            proc.once('exit', (code, signal) => res(code === null ? signal : code));
            proc.kill('SIGTERM');
          }),
        });
      }
    });
    proc.once('exit', (code) => { if (!done) { done = true; clearTimeout(timer); reject(new Error('server ended (' + code + '): ' + err)); } });
  });
}

// One HTTP request to 127.0.0.1:port; answers { status, headers, text, json }.
function request(port, method, urlPath, opts) {
  opts = opts || {};
  return new Promise((resolve, reject) => {
    const headers = Object.assign({}, opts.headers || {});
    let body = opts.body;
    if (body !== undefined && typeof body !== 'string' && !Buffer.isBuffer(body)) body = JSON.stringify(body);
    if (body !== undefined) headers['Content-Length'] = Buffer.byteLength(body);
    else if (method !== 'GET' && method !== 'HEAD') headers['Content-Length'] = 0;
    const req = http.request({ host: opts.host || '127.0.0.1', port, method, path: urlPath, headers, setHost: !('Host' in headers) }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        let json;
        try { json = JSON.parse(text); } catch (e) { json = undefined; }
        resolve({ status: res.statusCode, headers: res.headers, text, json });
      });
    });
    req.setTimeout(20000, () => req.destroy(new Error('request timed out: ' + method + ' ' + urlPath)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// One request written as it stands (head and body bytes) to 127.0.0.1:port,
// for bodies the http module would frame itself: chunked, compressed, or
// without any length. The request should say "Connection: close": the answer
// is what came until the server closed the connection (a reset after the
// answer, for a body it did not read, does not count). This side is not
// shut: the server writes nothing to a client that has half-closed. Answers
// { status, headers, text, json } of the first response.
function rawRequest(port, head, body) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    let failure = null;
    sock.setTimeout(20000, () => sock.destroy(new Error('raw request timed out')));
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', (err) => { failure = err; });
    sock.on('close', () => {
      const answer = Buffer.concat(chunks).toString('latin1');
      const end = answer.indexOf('\r\n\r\n');
      const status = /^HTTP\/1\.[01] (\d{3}) /.exec(answer);
      if (end < 0 || !status) {
        reject(new Error('no answer' + (failure ? ' (' + failure.message + ')' : '') + ': ' + JSON.stringify(answer.slice(0, 200))));
        return;
      }
      const headers = {};
      for (const line of answer.slice(0, end).split('\r\n').slice(1)) {
        const colon = line.indexOf(':');
        headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
      }
      let bytes = Buffer.from(answer.slice(end + 4), 'latin1');
      if (headers['content-length'] !== undefined) bytes = bytes.subarray(0, Number(headers['content-length']));
      const text = bytes.toString('utf8');
      let json;
      try { json = JSON.parse(text); } catch (e) { json = undefined; }
      resolve({ status: Number(status[1]), headers, text, json });
    });
    sock.write(Buffer.concat([Buffer.from(head, 'latin1'), body || Buffer.alloc(0)]));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Runs API cases ({ name, fn }) one after another against a server over a
// fresh root: started(srv, root) first, each case's outcome on a line, the
// further failures finished(srv) names (texts), then the server's stop on
// SIGTERM; ends the process with 0 when all passed.
function runCases(server, src, cases, started, finished) {
  (async () => {
    const root = makeRoot(src);
    let failures = 0;
    const fail = (text) => { failures++; process.stdout.write('FAIL: ' + text + '\n'); };
    try {
      const srv = await startServer(server, src, root);
      await started(srv, root);
      for (const c of cases) {
        try {
          await c.fn();
          process.stdout.write('ok: ' + c.name + '\n');
        } catch (err) {
          fail(c.name + '\n' + (err && err.stack ? err.stack : err));
        }
      }
      for (const text of finished ? finished(srv) : []) fail(text);
      const code = await srv.stop();
      if (code !== 0) fail('the server ended with ' + code + ' on SIGTERM\n' + srv.stderr());
    } catch (err) {
      fail(err && err.stack ? err.stack : err);
    } finally {
      fs.rmSync(root, { recursive: true, force: true });
    }
    process.stdout.write(failures ? failures + ' failed\n' : 'all passed\n');
    process.exit(failures ? 1 : 0);
  })();
}

// Headless Chromium for the browser tests (puppeteer-core is installed beside
// the copies browser.sh makes; the other tests never ask for it).
function launchBrowser() {
  const puppeteer = require('puppeteer-core');
  return puppeteer.launch({
    executablePath: process.env.EVS_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run', '--lang=en-US'],
  });
}

// What browser tests do with their page (currentPage() answers it): a
// numbered screenshot into shots, waiting for a text in an element, and the
// cells of a table's rows.
function pageKit(shots, currentPage) {
  let shotNo = 0;
  return {
    async shot(name) {
      shotNo++;
      const file = path.join(shots, String(shotNo).padStart(2, '0') + '-' + name + '.png');
      await currentPage().screenshot({ path: file, fullPage: true });
      process.stdout.write('screenshot: ' + file + '\n');
    },
    async waitText(selector, text, timeout) {
      await currentPage().waitForFunction((s, t) => {
        const el = document.querySelector(s);
        return el && el.textContent.includes(t);
      }, { timeout: timeout || 20000 }, selector, text);
    },
    // Opens the page's route and, when given, waits for its heading.
    async go(hash, heading) {
      await currentPage().evaluate((h) => { location.hash = h; }, hash);
      if (heading) await this.waitText('main h1', heading);
    },
    rowTexts(selector) {
      return currentPage().$$eval(selector + ' tbody tr', (rows) => rows.map((r) => Array.from(r.children, (c) => c.textContent.trim())));
    },
    // Empties a field and types text into it: emptied directly, not by a
    // triple click (on a loaded machine the clicks may not count as one and
    // the old text stays), and the text is there before the test goes on.
    async clearAndType(selector, text) {
      const page = currentPage();
      await page.focus(selector);
      await page.$eval(selector, (el) => {
        el.value = '';
        el.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await page.type(selector, text);
      await page.waitForFunction((s, t) => document.querySelector(s).value === t, {}, selector, text);
    },
  };
}

// Ends a browser test with its outcome: "all passed" and 0, or the failure,
// what onFailure adds, a screenshot of the page (when there is one) and 1.
function endBrowserTest(outcome, shots, currentPage, onFailure) {
  outcome.then(() => { process.stdout.write('all passed\n'); process.exit(0); },
    (err) => {
      process.stdout.write('FAIL: ' + (err && err.stack ? err.stack : err) + '\n');
      if (onFailure) onFailure();
      const page = currentPage();
      const shot = page ? page.screenshot({ path: path.join(shots, 'failure.png'), fullPage: true }).catch(() => {}) : Promise.resolve();
      shot.then(() => process.exit(1));
    });
}

module.exports = { makeRoot, startServer, request, rawRequest, sleep, runCases, launchBrowser, pageKit, endBrowserTest };
