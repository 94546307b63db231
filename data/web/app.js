// The evornscheduler page: plain JavaScript over the server's JSON API.
// Every text from the server goes into the page as text (textContent), never
// as markup; the one piece of markup taken from the server, Graphviz's SVG,
// is parsed as XML and only its drawing elements are kept.
'use strict';

// The session lives in this tab's sessionStorage (kept apart per origin, so
// per port) and goes out only in the Authorization header: a page of another
// site cannot make the browser send it.
const SESSION_KEY = 'evs_session';
const state = { events: [], users: [], timer: null };
// Views other files of the page add (events.js): name -> { title, nav, show(arg, params) }.

// ---------- small helpers ----------

function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) el.addEventListener(key.slice(2), value);
    else if (key === 'text') el.textContent = value;
    else if (value === true) el.setAttribute(key, '');
    else el.setAttribute(key, String(value));
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

function main() { return document.getElementById('main'); }

// Each view change counts; a view whose data came back after the reader
// moved on is not shown.
let viewGen = 0;
function show(gen, ...nodes) {
  if (gen === viewGen) main().replaceChildren(...nodes);
}

// A message said just before the view changes (carry) stays for that one view.
function say(text, carry) {
  state.carry = !!carry;
  const status = document.getElementById('status');
  status.textContent = '';
  setTimeout(() => { status.textContent = text; }, 30);
}

// An error is shown where the eye is: a refusal naming a member marks the
// control of that member (data-field) and moves focus there; any other error
// goes into a message just after the control or form that caused it (near),
// else at the top of the view, scrolled to.
function showError(err, near) {
  const text = err instanceof Error ? err.message : String(err);
  const scope = (near && near.closest && near.closest('form, dialog, section')) || main();
  const control = err && err.field ? scope.querySelector('[data-field~="' + CSS.escape(err.field) + '"]') : null;
  if (control) {
    markField(control, text);
    return;
  }
  const anchor = near || null;
  if (anchor && anchor.isConnected) {
    let note = anchor.nextElementSibling;
    if (!note || !note.classList.contains('action-error')) {
      note = h('p', { class: 'action-error alert', role: 'alert' });
      anchor.after(note);
    }
    note.textContent = text;
    note.scrollIntoView({ block: 'nearest' });
    return;
  }
  const alert = document.getElementById('alert');
  alert.textContent = text;
  alert.hidden = false;
  alert.scrollIntoView({ block: 'nearest' });
}

function markField(control, text) {
  const id = control.id + '-error';
  let note = document.getElementById(id);
  if (!note) {
    note = h('p', { id, class: 'field-error', role: 'alert' });
    (control.closest('.field, .check, fieldset') || control).append(note);
  }
  note.textContent = text;
  control.setAttribute('aria-invalid', 'true');
  const described = (control.getAttribute('aria-describedby') || '').split(' ').filter((x) => x && x !== id);
  control.setAttribute('aria-describedby', described.concat([id]).join(' '));
  const focusable = control.matches('fieldset') ? control.querySelector('input') || control : control;
  if (focusable === control && control.matches('fieldset')) control.setAttribute('tabindex', '-1');
  focusable.focus();
  focusable.scrollIntoView({ block: 'center' });
}

function clearError() {
  const alert = document.getElementById('alert');
  alert.hidden = true;
  alert.textContent = '';
  for (const note of main().querySelectorAll('.field-error, .action-error')) note.remove();
  for (const c of main().querySelectorAll('[aria-invalid]')) c.removeAttribute('aria-invalid');
}

// A fetch of the API with the session; no cookie goes with it.
async function apiFetch(path, options) {
  options = Object.assign({ headers: {} }, options || {}, { credentials: 'omit' });
  const session = sessionStorage.getItem(SESSION_KEY);
  if (session) options.headers.Authorization = 'Bearer ' + session;
  const res = await fetch(path, options);
  if (res.status === 401 && session) {
    sessionStorage.removeItem(SESSION_KEY);
    showLogin('Your session has ended: log in again.');
  }
  return res;
}

async function api(method, path, body) {
  const options = { method, headers: {} };
  if (method !== 'GET') {
    options.headers['Content-Type'] = 'application/json';
    options.body = JSON.stringify(body === undefined ? {} : body);
  }
  const res = await apiFetch(path, options);
  const type = res.headers.get('Content-Type') || '';
  const data = type.startsWith('application/json') ? await res.json() : await res.text();
  if (!res.ok) {
    if (res.status === 401 && path !== '/api/login') throw new Error('Your session has ended: log in again.');
    const err = new Error(data && data.error ? data.error : 'request failed (' + res.status + ')');
    err.answer = data;  // the whole refusal: some name the member they are about
    err.status = res.status;
    if (data && data.field) err.field = data.field;
    throw err;
  }
  return data;
}

function enc(name) { return encodeURIComponent(name); }

function table(caption, headers, rows, opts) {
  // Each cell names its column: on a phone a row is a card of labelled lines.
  for (const row of rows) {
    Array.from(row.children).forEach((cell, i) => { if (headers[i]) cell.setAttribute('data-label', headers[i]); });
  }
  const t = h('table', { class: (opts && opts.cls) || '' },
    h('caption', { text: caption }),
    h('thead', {}, h('tr', {}, headers.map((x) => h('th', { scope: 'col', text: x })))),
    h('tbody', {}, rows));
  return h('div', { class: 'table-wrap', tabindex: 0, role: 'region', 'aria-label': caption }, t);
}

function field(label, control, hint) {
  const id = control.id || ('f-' + Math.random().toString(36).slice(2));
  control.id = id;
  const hintEl = hint ? h('p', { class: 'hint', id: id + '-hint', text: hint }) : null;
  if (hintEl) control.setAttribute('aria-describedby', id + '-hint');
  return h('div', { class: 'field' }, h('label', { for: id, text: label }), control, hintEl);
}

function checkbox(label, checked, id) {
  const box = h('input', { type: 'checkbox', id, checked: !!checked });
  return h('div', { class: 'check' }, box, h('label', { for: id, text: label }));
}

function stateBadge(text, kind) { return h('span', { class: 'badge ' + kind, text }); }

function confirmDialog(title, body, okText) {
  const dialog = document.getElementById('confirm');
  document.getElementById('confirm-title').textContent = title;
  const holder = document.getElementById('confirm-body');
  holder.replaceChildren(body);
  document.getElementById('confirm-ok').textContent = okText;
  dialog.returnValue = '';
  dialog.showModal();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

function stopTimer() {
  if (state.timer) { clearInterval(state.timer); state.timer = null; }
}

function eventOptions(selected, withAll) {
  const opts = [];
  if (withAll) opts.push(h('option', { value: '', text: 'All events' }));
  for (const ev of state.events) {
    opts.push(h('option', { value: ev.event, selected: ev.event === selected, text: ev.event + (ev.text ? ' — ' + ev.text : '') }));
  }
  return opts;
}

// ---------- tasks ----------

// When a task runs next: at its event's next calendar time when it starts
// with the event, else after what it waits for, or when its event fires.
function nextRun(t) {
  if (!t.enable) return 'disabled';
  if (t.waits_for.length) return 'after ' + t.waits_for.join(', ');
  if (Number.isInteger(t.next_run) && t.next_run > 0) return nextRunText(t.next_run);  // events.js
  return 'when ' + t.event + ' fires';
}

async function viewTasks() {
  const gen = viewGen;
  const search = h('input', { type: 'search', id: 'task-search', placeholder: 'name, event or owner', autocomplete: 'off' });
  const eventSel = h('select', { id: 'task-event' }, eventOptions('', true));
  const holder = h('div', {});
  let asked = 0;
  const load = async () => {
    const mine = ++asked;  // the list for what the search box holds now, not an earlier answer
    const q = new URLSearchParams();
    if (search.value) q.set('q', search.value);
    if (eventSel.value) q.set('event', eventSel.value);
    const tasks = await api('GET', '/api/tasks?' + q.toString());
    if (mine !== asked) return;
    const rows = tasks.map((t) => h('tr', {},
      h('th', { scope: 'row' }, h('a', { href: '#/task/' + enc(t.task_name), text: t.task_name })),
      h('td', { text: t.event }),
      h('td', { text: t.owner_name || ('uid ' + t.owner_uid) }),
      h('td', { text: t.waits_for.join(', ') || '—' }),
      h('td', { text: t.enable ? 'yes' : 'no' }),
      h('td', { text: t.last_start_time && t.last_start_epoch !== 0 ? t.last_start_time : '—' }),
      h('td', {}, t.running ? stateBadge('running', 'running')
        : t.last_exit ? stateBadge(t.last_outcome || t.last_exit, t.last_failed ? 'failed' : 'ok') : '—'),
      h('td', { text: nextRun(t) }),
      h('td', {}, h('button', { type: 'button', class: 'secondary small', text: 'Run now', 'aria-label': 'Run now: ' + t.task_name,
        onclick: (e) => runTask(t.task_name, e.currentTarget) }))));
    holder.replaceChildren(tasks.length
      ? table(tasks.length + (tasks.length === 1 ? ' task' : ' tasks'),
        ['Name', 'Event', 'Owner', 'Waits for', 'Enabled', 'Last start', 'Last exit', 'Next run', 'Actions'], rows, { cls: 'tasks' })
      : h('p', { text: search.value || eventSel.value ? 'No task matches.' : 'No tasks yet.' }));
  };
  let pending = null;
  search.addEventListener('input', () => { clearTimeout(pending); pending = setTimeout(() => load().catch(showError), 150); });
  eventSel.addEventListener('change', () => load().catch(showError));
  show(gen, 
    h('h1', { text: 'Tasks' }),
    h('div', { class: 'toolbar' },
      field('Search', search), field('Event', eventSel),
      h('a', { class: 'button', href: '#/new', text: 'New task' })),
    holder);
  await load();
}

async function viewEditor(name) {
  const gen = viewGen;
  const isNew = name === null;
  const task = isNew ? { task_name: '', event: state.events.length ? state.events[0].event : '', enable: true,
    owner_uid: 0, operation: '', notify_mail: '', notify_if_error: false, run_the_same_time: false,
    time_limit: 0, run_if: 'finished', waits_for: [] } : await api('GET', '/api/tasks/' + enc(name));
  const nameInput = h('input', { type: 'text', id: 'task-name', required: true, 'data-field': 'task_name', value: task.task_name,
    readonly: !isNew, autocomplete: 'off', spellcheck: 'false' });
  const eventSel = h('select', { id: 'task-event-pick', 'data-field': 'event' }, eventOptions(task.event, false));
  const ownerOptions = state.users.map((u) =>
    h('option', { value: u.uid, selected: u.uid === task.owner_uid, text: u.name + ' (' + u.uid + ')' }));
  if (!isNew && !state.users.some((u) => u.uid === task.owner_uid)) {
    // An owner whose user is gone stays visible (saving refuses it until another is chosen).
    ownerOptions.unshift(h('option', { value: task.owner_uid, selected: true, text: 'uid ' + task.owner_uid + ' (no such user)' }));
  }
  const ownerSel = h('select', { id: 'task-owner', 'data-field': 'owner' }, ownerOptions);
  const depsBox = h('fieldset', { id: 'task-deps', class: 'deps', 'data-field': 'depend_on_task depends' });
  const script = h('textarea', { id: 'task-script', rows: 8, spellcheck: 'false', required: true, 'data-field': 'operation script' });
  script.value = task.operation || '';
  const mail = h('input', { type: 'text', id: 'task-mail', value: task.notify_mail || '', autocomplete: 'off', 'data-field': 'notify_mail',
    placeholder: 'ops@example.com, admin@example.com' });
  const limit = h('input', { type: 'number', id: 'task-limit', min: 0, step: 1, value: task.time_limit || 0, 'data-field': 'time_limit' });
  const runIf = h('select', { id: 'task-runif', 'data-field': 'run_if' },
    h('option', { value: 'finished', text: 'its dependencies finished (any exit)', selected: task.run_if !== 'succeeded' }),
    h('option', { value: 'succeeded', text: 'its dependencies succeeded (exit 0)', selected: task.run_if === 'succeeded' }));

  const chosen = new Set(task.waits_for);
  let asked = 0;
  const loadCandidates = async () => {
    const mine = ++asked;  // an answer to an earlier event or name is dropped
    depsBox.setAttribute('aria-busy', 'true');  // until the list for this event and name is shown
    const q = new URLSearchParams({ event: eventSel.value });
    if (nameInput.value) q.set('task', nameInput.value);
    let names = [];
    try {
      names = await api('GET', '/api/candidates?' + q.toString());
    } catch (err) { if (mine === asked) showError(err, depsBox); }
    if (mine !== asked) return;
    depsBox.removeAttribute('aria-busy');
    const items = names.map((n, i) => {
      const id = 'dep-' + i;
      return h('div', { class: 'check' },
        h('input', { type: 'checkbox', id, value: n, checked: chosen.has(n),
          onchange: (e) => { if (e.target.checked) chosen.add(n); else chosen.delete(n); } }),
        h('label', { for: id, text: n }));
    });
    depsBox.replaceChildren(h('legend', { text: 'Waits for' }),
      h('p', { class: 'hint', text: 'Only tasks of this event that cannot close a loop are offered.' }),
      items.length ? h('div', { class: 'dep-list' }, items) : h('p', { text: 'No task to wait for.' }));
  };
  eventSel.addEventListener('change', () => { chosen.clear(); loadCandidates(); });
  nameInput.addEventListener('change', () => loadCandidates());

  const form = h('form', { id: 'task-form', class: 'editor', novalidate: true },
    field('Name', nameInput, isNew ? 'Any name but "." and ".."; no "/", "[", "]" or control characters.' : 'Use Rename to change it.'),
    field('Event', eventSel),
    field('Owner (runs as)', ownerSel),
    depsBox,
    field('Script', script, 'Run by the shell as the owner; its output is kept with the run.'),
    checkbox('Enabled (started by its event)', task.enable, 'task-enable'),
    checkbox('A second run may start while one is live', task.run_the_same_time, 'task-parallel'),
    field('Mail when a run ends', mail, 'Addresses separated by commas; empty: no mail.'),
    checkbox('Mail only when a run fails', task.notify_if_error, 'task-errors-only'),
    field('Time limit (seconds, 0 for none)', limit),
    field('Start when', runIf),
    h('div', { class: 'buttons' },
      h('button', { type: 'submit', id: 'task-save', text: isNew ? 'Add task' : 'Save changes' }),
      isNew ? null : h('button', { type: 'button', id: 'task-run', class: 'secondary', text: 'Run now', onclick: (e) => runTask(task.task_name, e.currentTarget) }),
      isNew ? null : h('button', { type: 'button', id: 'task-run-event', class: 'secondary', text: 'Fire its event…', onclick: (e) => fireEvent(task.event, e.currentTarget) }),
      isNew ? null : h('button', { type: 'button', id: 'task-rename', class: 'secondary', text: 'Rename…', onclick: () => renameTask(task.task_name) }),
      isNew ? null : h('button', { type: 'button', id: 'task-delete', class: 'danger', text: 'Delete…', onclick: () => deleteTask(task.task_name) }),
      h('a', { href: '#/tasks', class: 'button quiet', text: 'Back to tasks' })));

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearError();
    const body = {
      event: eventSel.value,
      owner: Number(ownerSel.value),
      depends: Array.from(chosen),
      script: script.value,
      enable: document.getElementById('task-enable').checked,
      run_the_same_time: document.getElementById('task-parallel').checked,
      notify_mail: mail.value.trim(),
      notify_if_error: document.getElementById('task-errors-only').checked,
      time_limit: Math.max(0, Math.floor(Number(limit.value) || 0)),
      run_if: runIf.value,
    };
    try {
      if (isNew) {
        body.task_name = nameInput.value;
        const saved = await api('POST', '/api/tasks', body);
        say('Task ' + saved.task_name + ' added.', true);
        location.hash = '#/task/' + enc(saved.task_name);
      } else {
        await api('PUT', '/api/tasks/' + enc(task.task_name), body);
        say('Task ' + task.task_name + ' saved.');
        await viewEditor(task.task_name);
      }
    } catch (err) { showError(err, form.querySelector('.buttons')); }
  });

  const summary = isNew ? null : h('p', { class: 'summary' },
    'Last run: ', task.running ? stateBadge('running', 'running')
      : task.last_exit ? stateBadge(task.last_outcome || task.last_exit, task.last_failed ? 'failed' : 'ok') : 'never',
    task.running ? ' ' : null,
    task.running ? h('button', { type: 'button', class: 'danger small', text: 'Stop', onclick: (e) => stopTask(task.task_name, e.currentTarget) }) : null,
    ' ', h('a', { href: '#/results?task=' + enc(task.task_name), id: 'task-results', text: 'Results of this task' }));
  show(gen, ...[h('h1', { text: isNew ? 'New task' : 'Task ' + task.task_name }), summary, form].filter(Boolean));
  await loadCandidates();
  (isNew ? nameInput : eventSel).focus();
}

function changeList(dependants, verb) {
  if (!dependants.length) return h('p', { text: 'No other task waits for it.' });
  return h('div', {}, h('p', { text: 'These tasks ' + verb + ':' }),
    h('ul', { class: 'changes' }, dependants.map((d) => h('li', {},
      h('strong', { text: d.task_name }), ': ', h('code', { text: d.depend_on_task || '""' }), ' → ',
      h('code', { text: d.after || '(waits for nothing)' })))));
}

async function renameTask(name) {
  const input = h('input', { type: 'text', id: 'rename-to', value: name, autocomplete: 'off', spellcheck: 'false' });
  const preview = h('div', { id: 'rename-preview', 'aria-live': 'polite' });
  let asked = 0;
  const update = async () => {
    const mine = ++asked;  // only the answer to the latest name is shown
    if (!input.value || input.value === name) { preview.replaceChildren(); return; }
    let shown;
    try {
      const deps = await api('GET', '/api/tasks/' + enc(name) + '/dependants?new_name=' + enc(input.value));
      shown = changeList(deps, 'follow the new name');
    } catch (err) { shown = h('p', { class: 'error', text: err.message }); }
    if (mine === asked) preview.replaceChildren(shown);
  };
  input.addEventListener('input', update);
  const body = h('div', {}, field('New name', input), preview);
  const done = confirmDialog('Rename ' + name, body, 'Rename');
  input.select();
  await update();
  if (!(await done)) return;
  try {
    const out = await api('POST', '/api/tasks/' + enc(name) + '/rename', { new_name: input.value });
    say('Renamed ' + name + ' to ' + out.task_name + '; ' + out.dependants.length + ' dependant(s) follow.', true);
    location.hash = '#/task/' + enc(out.task_name);
  } catch (err) { showError(err); }
}

async function deleteTask(name) {
  let deps = [];
  try { deps = await api('GET', '/api/tasks/' + enc(name) + '/dependants'); } catch (err) { showError(err); return; }
  const ok = await confirmDialog('Delete ' + name, h('div', { id: 'delete-preview' },
    h('p', { text: 'The task and its settings go; its results stay.' }), changeList(deps, 'stop waiting for it')), 'Delete');
  if (!ok) return;
  try {
    await api('DELETE', '/api/tasks/' + enc(name));
    say('Deleted ' + name + '.', true);
    location.hash = '#/tasks';
  } catch (err) { showError(err); }
}

async function runTask(name, near) {
  try {
    const run = await api('POST', '/api/runs', { task: name });
    location.hash = '#/run/' + run.id;
  } catch (err) { showError(err, near); }
}

// Firing an event shows its dry run first: what would start (and what it
// waits for), what is skipped and why; nothing starts until confirmed.
async function fireEvent(event, near) {
  try {
    const plan = await api('GET', '/api/plan?event=' + enc(event));
    const body = h('div', { id: 'fire-preview' },
      plan.starts.length
        ? h('div', {}, h('p', { text: 'These tasks would start:' }), h('ul', {}, plan.starts.map((t) => h('li', {},
          h('strong', { text: t.task }), t.waits_for.length ? ' after ' + t.waits_for.join(', ') : ' at once',
          t.blocked ? ' — ' + t.blocked : ''))))
        : h('p', { text: 'No enabled task of ' + event + ' would start: nothing would run.' }),
      plan.skipped.length ? h('div', {}, h('p', { text: 'Skipped:' }),
        h('ul', {}, plan.skipped.map((t) => h('li', {}, h('strong', { text: t.task }), ': ' + t.reason)))) : null);
    if (!(await confirmDialog('Fire ' + event + '?', body, 'Fire event'))) return;
    const run = await api('POST', '/api/runs', { event });
    location.hash = '#/run/' + run.id;
  } catch (err) { showError(err, near); }
}

async function stopTask(name, near) {
  try {
    const out = await api('POST', '/api/tasks/' + enc(name) + '/stop');
    say('Stopped ' + out.stopped.length + ' run(s) of ' + name + '.');
  } catch (err) { showError(err, near); }
}

// ---------- graph ----------

// Keeps only the drawing elements of Graphviz's SVG; no script, link, foreign
// content or event attribute survives.
const SVG_KEEP = new Set(['svg', 'g', 'title', 'polygon', 'polyline', 'ellipse', 'path', 'text', 'a', 'defs', 'line', 'rect']);
function cleanSvg(node) {
  for (const child of Array.from(node.children)) {
    if (!SVG_KEEP.has(child.localName)) { child.remove(); continue; }
    for (const attr of Array.from(child.attributes)) {
      if (/^on/i.test(attr.name) || /href$/i.test(attr.name) || attr.name === 'style') child.removeAttribute(attr.name);
    }
    cleanSvg(child);
  }
}

async function viewGraph(event) {
  const gen = viewGen;
  const eventSel = h('select', { id: 'graph-event' }, eventOptions(event || '', true));
  const holder = h('div', { class: 'graph', id: 'graph' });
  let asked = 0;
  const load = async () => {
    const mine = ++asked;
    const res = await apiFetch('/api/graph?event=' + enc(eventSel.value));
    if (!res.ok) { const e = await res.json().catch(() => ({})); throw new Error(e.error || 'cannot draw the graph'); }
    const text = await res.text();
    if (mine !== asked) return;
    const doc = new DOMParser().parseFromString(text, 'image/svg+xml');
    const svg = doc.documentElement;
    if (svg.localName !== 'svg') throw new Error('the graph could not be read');
    cleanSvg(svg);
    for (const attr of Array.from(svg.attributes)) if (/^on/i.test(attr.name)) svg.removeAttribute(attr.name);
    // Graphviz sizes in points at 72 per inch; drawn a little larger to read.
    for (const dim of ['width', 'height']) {
      const v = parseFloat(svg.getAttribute(dim));
      if (v > 0) svg.setAttribute(dim, String(Math.round(v * 1.4)) + 'px');
    }
    // A group, not an image: the tasks inside are links a screen reader reaches.
    svg.setAttribute('role', 'group');
    svg.setAttribute('aria-label', 'Dependency graph' + (eventSel.value ? ' of ' + eventSel.value : ''));
    const imported = document.importNode(svg, true);
    const nodes = [];
    for (const g of imported.querySelectorAll('g.node')) {
      // The tooltip holds the task's name (node identifiers are the server's own).
      const link = g.querySelector('a');
      const name = link ? link.getAttributeNS('http://www.w3.org/1999/xlink', 'title') : null;
      if (!name) continue;
      g.setAttribute('tabindex', '0');
      g.setAttribute('role', 'link');
      // The name a reader hears holds every line the eye sees on the node.
      const lines = Array.from(g.querySelectorAll('text'), (t) => t.textContent.trim()).filter(Boolean);
      g.setAttribute('aria-label', 'Open task ' + lines.join(', '));
      g.dataset.task = name;
      const open = () => { location.hash = '#/task/' + enc(name); };
      g.addEventListener('click', open);
      g.addEventListener('keydown', (e) => { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); open(); } });
      nodes.push(name);
    }
    holder.replaceChildren(nodes.length ? imported : h('p', { text: 'No tasks to draw.' }));
  };
  eventSel.addEventListener('change', () => load().catch(showError));
  show(gen, h('h1', { text: 'Dependency graph' }),
    h('div', { class: 'toolbar' }, field('Event', eventSel)),
    h('p', { class: 'legend' }, stateBadge('ended 0', 'ok'), ' ', stateBadge('failed', 'failed'), ' ',
      stateBadge('running', 'running'), ' ', stateBadge('not run yet', 'none'), ' dashed: disabled. Select a task to open it.'),
    holder);
  await load();
}

// ---------- runs ----------

const CALL_KIND = { succeeded: 'ok', failed: 'failed', running: 'running', starting: 'running', 'nothing ran': 'none' };

function isEvent(name) { return state.events.some((ev) => ev.event === name); }

// What made a call, in words: a run of this page, or the trigger the store holds.
function callWhat(c) {
  if (c.run) return (c.kind === 'event' ? 'event ' : 'task ') + c.name + ' (from this page, run #' + c.run + ')';
  return c.trigger === 'on_demand' ? 'a task run on demand' : 'event ' + c.trigger;
}

// Every call the store holds, whatever fired it, newest first, a page at a
// time; the first page follows live calls.
async function viewRuns() {
  const gen = viewGen;
  const eventSel = h('select', { id: 'run-event' }, eventOptions('', false));
  const tasks = await api('GET', '/api/tasks');
  const taskSel = h('select', { id: 'run-task' }, tasks.map((t) => h('option', { value: t.task_name, text: t.task_name })));
  const fireButton = h('button', { type: 'submit', id: 'fire', text: 'Fire event…' });
  const fire = h('form', { class: 'inline', id: 'fire-form' }, field('Event', eventSel), fireButton);
  fire.addEventListener('submit', (e) => { e.preventDefault(); clearError(); fireEvent(eventSel.value, fireButton); });
  const oneButton = h('button', { type: 'submit', text: 'Run task now', disabled: !tasks.length });
  const one = h('form', { class: 'inline', id: 'run-one-form' }, field('Task', taskSel), oneButton);
  one.addEventListener('submit', (e) => { e.preventDefault(); clearError(); runTask(taskSel.value, oneButton); });
  const holder = h('div', { id: 'calls' });
  let before = 0;
  const render = async () => {
    const calls = await api('GET', '/api/runs?limit=20' + (before ? '&before=' + before : ''));
    if (gen !== viewGen) return false;
    const rows = calls.map((c) => h('tr', { 'data-state': c.state },
      h('th', { scope: 'row' }, c.call ? h('a', { href: '#/call/' + c.call, text: callWhat(c) })
        : h('a', { href: '#/run/' + c.run, text: callWhat(c) })),
      h('td', { text: c.fire_time_text }),
      h('td', {}, stateBadge(c.state, CALL_KIND[c.state] || 'none')),
      h('td', { text: c.text }),
      h('td', {}, (c.run ? c.kind === 'event' : isEvent(c.trigger))
        ? h('button', { type: 'button', class: 'secondary small', text: 'Fire again…',
          onclick: (e) => fireEvent(c.run ? c.name : c.trigger, e.currentTarget) })
        : c.run ? h('button', { type: 'button', class: 'secondary small', text: 'Run again',
          onclick: (e) => runTask(c.name, e.currentTarget) }) : '')));
    const last = calls.length ? calls[calls.length - 1].last_result_id : 0;
    holder.replaceChildren(calls.length
      ? table((before ? 'Older calls' : 'Newest calls') + ' of the engine, whatever fired them', ['What', 'Fired', 'State', 'Tasks', 'Actions'], rows, { cls: 'calls' })
      : h('p', { text: before ? 'No older calls.' : 'Nothing has run yet.' }),
      h('div', { class: 'buttons' },
        before ? h('button', { type: 'button', class: 'secondary', id: 'calls-newest', text: 'Newest calls',
          onclick: () => { before = 0; follow(); } }) : null,
        calls.length === 20 && last ? h('button', { type: 'button', class: 'secondary', id: 'calls-older', text: 'Older calls',
          onclick: () => { before = last; follow(); } }) : null));
    return !before && calls.some((c) => c.state === 'running' || c.state === 'starting');
  };
  const follow = () => poll(gen, render, 2000);
  show(gen, h('h1', { text: 'Runs' }),
    h('section', { 'aria-labelledby': 'start-h' }, h('h2', { id: 'start-h', text: 'Start' }), fire, one),
    h('section', { 'aria-labelledby': 'runs-h' }, h('h2', { id: 'runs-h', text: 'Every call' }), holder));
  await follow();
}

// Runs fn now and again every ms while it answers true and the view stays;
// a slow answer is not asked for again before it came.
async function poll(gen, fn, ms) {
  stopTimer();
  const again = await fn();
  if (!again || gen !== viewGen) return;
  let busy = false;
  state.timer = setInterval(() => {
    if (busy) return;
    busy = true;
    fn().then((more) => { if (!more) stopTimer(); })
      .catch((err) => { stopTimer(); showError(err); })
      .finally(() => { busy = false; });
  }, ms);
}

// One call of the store: its tasks with their outcomes, live.
async function viewCall(id) {
  const gen = viewGen;
  const head = h('p', { id: 'call-head' });
  const holder = h('div', { id: 'call-tasks' });
  const actions = h('div', { class: 'buttons' });
  const render = async () => {
    const c = await api('GET', '/api/calls/' + id);
    if (gen !== viewGen) return false;
    head.replaceChildren(callWhat(c) + ', fired ' + c.fire_time_text + ': ', stateBadge(c.state, CALL_KIND[c.state] || 'none'), ' ' + c.text);
    const rows = c.tasks.map((t) => h('tr', {},
      h('th', { scope: 'row' }, h('a', { href: '#/task/' + enc(t.task_name), text: t.task_name })),
      h('td', { text: t.start_time }),
      h('td', {}, stateBadge(t.outcome_text, t.ended ? (t.failed ? 'failed' : 'ok') : 'running')),
      h('td', {}, h('a', { href: '#/result/' + t.result_id, text: t.ended ? 'Output' : 'Follow output' }), ' ',
        t.ended ? h('button', { type: 'button', class: 'secondary small', text: 'Run again', onclick: (e) => runTask(t.task_name, e.currentTarget) })
          : h('button', { type: 'button', class: 'danger small', text: 'Stop', onclick: (e) => stopTask(t.task_name, e.currentTarget) }))));
    holder.replaceChildren(table('Tasks of this call', ['Task', 'Started', 'Outcome', 'Actions'], rows, { cls: 'call' }));
    const event = c.run ? (c.kind === 'event' ? c.name : null) : (isEvent(c.trigger) ? c.trigger : null);
    actions.replaceChildren(event ? h('button', { type: 'button', id: 'call-fire', class: 'secondary', text: 'Fire ' + event + ' again…',
      onclick: (e) => fireEvent(event, e.currentTarget) }) : '', h('a', { href: '#/runs', class: 'button quiet', text: 'All runs' }));
    return c.state === 'running';
  };
  show(gen, h('h1', { text: 'Call ' + id }), head, actions, holder);
  await poll(gen, render, 1000);
}

const STATE_KIND = { succeeded: 'ok', failed: 'failed', running: 'running', waiting: 'none', not_started: 'failed', skipped: 'none' };

async function viewRun(id) {
  const gen = viewGen;
  const holder = h('div', { id: 'board' });
  const head = h('p', { id: 'board-head' });
  const stopAll = h('button', { type: 'button', id: 'stop-run', class: 'danger', text: 'Stop the run' });
  stopAll.addEventListener('click', async () => {
    try {
      const out = await api('POST', '/api/runs/' + id + '/stop');
      say('Stopped ' + out.stopped.length + ' run(s).');
    } catch (err) { showError(err, stopAll); }
  });
  let last = '';
  const render = async () => {
    const board = await api('GET', '/api/runs/' + id);
    const rows = board.tasks.map((t) => h('tr', { 'data-state': t.state },
      h('th', { scope: 'row' }, h('a', { href: '#/task/' + enc(t.task), text: t.task })),
      h('td', { text: t.level === undefined ? '' : String(t.level) }),
      h('td', {}, stateBadge(t.state.replace('_', ' '), STATE_KIND[t.state] || 'none')),
      h('td', { text: t.text }),
      h('td', {}, t.result_id ? h('a', { href: '#/result/' + t.result_id, text: t.state === 'running' ? 'follow output' : 'output' }) : '',
        t.state === 'running' ? ' ' : '',
        t.state === 'running' ? h('button', { type: 'button', class: 'danger small', text: 'Stop', onclick: (e) => stopTask(t.task, e.currentTarget) })
          : t.result_id ? h('button', { type: 'button', class: 'secondary small', text: 'Run again', onclick: (e) => runTask(t.task, e.currentTarget) }) : '')));
    const planned = board.tasks.length;
    head.textContent = (board.kind === 'event' ? 'Event ' : 'Task ') + board.name + ', started ' + board.started_text +
      (board.live ? ' — running' : planned === 0 ? ' — nothing ran: no enabled task starts' : ' — ended');
    holder.replaceChildren(table('Tasks of run #' + id, ['Task', 'Level', 'State', 'Detail', 'Actions'], rows, { cls: 'board' }));
    stopAll.hidden = !board.live;
    const summary = board.tasks.map((t) => t.task + ':' + t.state).join(',');
    if (summary !== last) { last = summary; if (!board.live) say('Run #' + id + ' ended.'); }
    if (!board.live) stopTimer();
  };
  show(gen, h('h1', { text: 'Run #' + id }), head, h('div', { class: 'buttons' }, stopAll,
    h('a', { href: '#/runs', class: 'button quiet', text: 'All runs' })), holder);
  await render();
  stopTimer();
  let busy = false;  // a slow answer is not asked for again before it came
  if (!stopAll.hidden && gen === viewGen) {
    state.timer = setInterval(() => {
      if (busy) return;
      busy = true;
      render().catch((err) => { stopTimer(); showError(err); }).finally(() => { busy = false; });
    }, 1000);
  }
}

// ---------- results ----------

async function viewResults(params) {
  const gen = viewGen;
  const tasks = await api('GET', '/api/tasks');
  const names = new Set(tasks.map((t) => t.task_name));
  const taskInput = h('input', { type: 'text', id: 'result-task', list: 'result-task-names', value: params.get('task') || '', autocomplete: 'off' });
  const list = h('datalist', { id: 'result-task-names' }, Array.from(names).map((n) => h('option', { value: n })));
  const failed = h('input', { type: 'checkbox', id: 'result-failed', checked: params.get('failed') === '1' });
  const since = h('input', { type: 'datetime-local', id: 'result-since', value: params.get('since') || '' });
  const holder = h('div', {});
  const form = h('form', { class: 'toolbar', id: 'result-filters' }, field('Task', taskInput), list,
    h('div', { class: 'check' }, failed, h('label', { for: 'result-failed', text: 'Failed only' })),
    field('Since', since), h('button', { type: 'submit', text: 'Filter' }));
  let before = 0;  // the page: results with ids below it, 0 for the newest
  const load = async () => {
    const q = new URLSearchParams();
    if (taskInput.value) q.set('task', taskInput.value);
    if (failed.checked) q.set('failed', '1');
    if (since.value) q.set('since', since.value.replace('T', ' '));
    if (before) q.set('before', String(before));
    q.set('limit', '50');  // a page a phone can scroll through
    const out = await api('GET', '/api/results?' + q.toString());
    const rows = out.results.map((r) => h('tr', {},
      h('th', { scope: 'row' }, h('a', { href: '#/result/' + r.result_id, text: String(r.result_id) })),
      h('td', { text: r.task_name }),
      h('td', { text: r.trigger_event }),
      h('td', { text: r.start_time }),
      h('td', { text: r.seconds === undefined ? '—' : r.seconds + ' s' }),
      h('td', {}, r.ended ? stateBadge(r.outcome || r.exit || 'no exit information', r.failed ? 'failed' : 'ok') : stateBadge('running', 'running'))));
    const shown = out.results.length;
    const last = shown ? out.results[shown - 1].result_id : 0;
    const more = shown === out.limit;
    // The server counts the matches up to a bound, and says when more match.
    const matching = (out.matching_more ? 'more than ' : '') + out.matching.toLocaleString('en');
    holder.replaceChildren(shown
      ? table((before ? shown + ' older' : out.matching > shown || out.matching_more ? 'Newest ' + shown : String(shown)) +
        ' of ' + matching + ' result' + (out.matching === 1 && !out.matching_more ? '' : 's'),
        ['Id', 'Task', 'Trigger', 'Start', 'Duration', 'Outcome'], rows, { cls: 'results' })
      : h('p', { text: 'No result matches.' }),
      h('div', { class: 'buttons' },
        before ? h('button', { type: 'button', class: 'secondary', id: 'results-newest', text: 'Newest results',
          onclick: () => { before = 0; load().catch(showError); } }) : null,
        more ? h('button', { type: 'button', class: 'secondary', id: 'results-older', text: 'Older results',
          onclick: () => { before = last; load().catch(showError); } }) : null));
  };
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    clearError();
    before = 0;
    load().catch(showError);
  });
  // Old results go on demand, by count per task or by age (the dry run first).
  const keep = h('input', { type: 'number', id: 'prune-keep', min: 0, value: 0 });
  const days = h('input', { type: 'number', id: 'prune-days', min: 0, value: 0 });
  const pruneForm = h('form', { class: 'inline', id: 'prune-form' },
    field('Keep the newest runs per task (0: no bound)', keep), field('Remove runs older than days (0: no bound)', days),
    h('button', { type: 'submit', class: 'danger', text: 'Remove old results…' }));
  pruneForm.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearError();
    const body = { keep: Math.floor(Number(keep.value) || 0), days: Math.floor(Number(days.value) || 0) };
    if (taskInput.value) body.task = taskInput.value;
    try {
      const preview = await api('POST', '/api/results/prune', Object.assign({ dry_run: true }, body));
      const n = preview.would_remove.length;
      const ok = await confirmDialog('Remove old results', h('p', { id: 'prune-preview',
        text: n === 0 ? 'No result is old enough to remove.' : n + ' result' + (n === 1 ? '' : 's') +
          (body.task ? ' of ' + body.task : '') + ' and their run directories will be removed.' }), 'Remove');
      if (!ok || n === 0) return;
      const done = await api('POST', '/api/results/prune', body);
      say('Removed ' + done.removed.length + ' result(s).' + (done.kept_with_problems.length ? ' Kept ' + done.kept_with_problems.length + ' whose directory could not be removed safely.' : ''));
      await load();
    } catch (err) { showError(err); }
  });
  show(gen, h('h1', { text: 'Results' }), form, holder,
    h('section', { 'aria-labelledby': 'prune-h' }, h('h2', { id: 'prune-h', text: 'Remove old results' }),
      h('p', { class: 'hint', text: 'Applies to the task named in the filter above, or to every task.' }), pruneForm));
  await load();
}

// Characters of output the page keeps at most: a longer output shows its end.
const OUTPUT_CAP = 1024 * 1024;

async function viewResult(id) {
  const gen = viewGen;
  const out = await api('GET', '/api/results/' + id);
  const r = out.result;
  const outcome = h('dd', { id: 'result-outcome' });
  const setOutcome = (text, ended, failed) => outcome.replaceChildren(stateBadge(text, ended ? (failed ? 'failed' : 'ok') : 'running'));
  setOutcome(r.outcome_text || r.exit, r.ended, r.failed);
  const dl = h('dl', { class: 'record' },
    h('dt', { text: 'Task' }), h('dd', {}, h('a', { href: '#/task/' + enc(r.task_name), text: r.task_name })),
    h('dt', { text: 'Trigger' }), h('dd', { text: r.trigger_event }),
    h('dt', { text: 'Started' }), h('dd', { text: r.start_time }),
    h('dt', { text: 'Ended' }), h('dd', { id: 'result-ended', text: r.stop_time || 'still running' }),
    h('dt', { text: 'Outcome' }), outcome,
    h('dt', { text: 'Process' }), h('dd', { text: String(r.pid) }));
  const actions = h('div', { class: 'buttons' },
    h('button', { type: 'button', id: 'result-rerun', class: 'secondary', text: 'Run ' + r.task_name + ' again',
      onclick: (e) => runTask(r.task_name, e.currentTarget) }),
    isEvent(r.trigger_event) ? h('button', { type: 'button', id: 'result-refire', class: 'secondary', text: 'Fire ' + r.trigger_event + ' again…',
      onclick: (e) => fireEvent(r.trigger_event, e.currentTarget) }) : null,
    r.ended ? null : h('button', { type: 'button', id: 'result-stop', class: 'danger', text: 'Stop',
      onclick: (e) => stopTask(r.task_name, e.currentTarget) }));
  const output = h('pre', { class: 'code', id: 'result-output', tabindex: 0, 'aria-labelledby': 'output-h' });
  const outputNote = h('p', { class: 'hint', id: 'output-note', 'aria-live': 'polite' });
  show(gen, h('h1', { text: 'Result ' + id }), dl, actions,
    h('h2', { id: 'script-h', text: 'Script' }),
    h('pre', { class: 'code', id: 'result-script', tabindex: 0, 'aria-labelledby': 'script-h', text: out.script_in || '(not kept: no output share configured)' }),
    h('h2', { id: 'output-h', text: 'Output' }), outputNote, output,
    h('p', {}, h('a', { href: '#/results', text: 'All results' })));
  if (r.ended) {
    output.textContent = out.script_out || '(empty, or not kept)';
    return;
  }
  // A live run: its output followed in place from where the last answer ended.
  let offset = 0, text = '', dropped = 0;
  const follow = async () => {
    const part = await api('GET', '/api/results/' + id + '/output?offset=' + offset);
    if (gen !== viewGen) return false;
    if (!part.kept) { outputNote.textContent = part.note; return !part.ended; }
    offset = part.offset;
    text += part.text;
    if (text.length > OUTPUT_CAP) { dropped += text.length - OUTPUT_CAP; text = text.slice(text.length - OUTPUT_CAP); }
    const atEnd = output.scrollTop + output.clientHeight >= output.scrollHeight - 4;
    output.textContent = text || '(nothing written yet)';
    if (atEnd) output.scrollTop = output.scrollHeight;
    outputNote.textContent = (part.ended ? 'The run has ended.' : 'Following the output as the run writes it.') +
      (dropped ? ' The first ' + dropped + ' characters are not shown here.' : '');
    if (part.ended && !part.more) {
      setOutcome(part.outcome, true, !/^succeeded/.test(part.outcome));
      const stop = document.getElementById('result-stop');
      if (stop) stop.remove();
      return false;
    }
    return true;
  };
  await poll(gen, follow, 1000);
}

// ---------- settings ----------

// Empty leaves a member out: the scheduler's default applies.
const NUMBER_SETTINGS = [
  { key: 'keep_results', label: 'Results kept per task', min: 0, zeroIsNone: true, empty: 'all', hint: 'Empty or 0: all are kept.' },
  { key: 'keep_days', label: 'Days results are kept', min: 0, zeroIsNone: true, empty: 'for ever', hint: 'Empty or 0: for ever.' },
  { key: 'stop_grace', label: 'Seconds a stopped run gets before it is killed', min: 0, empty: 'default', hint: 'Empty: the default.' },
  { key: 'record_retry', label: 'Retries of a result record the store refused', min: 0, empty: 'default', hint: 'Empty: the default.' },
  { key: 'web_session_idle', label: 'Seconds a page session may go unused', min: 1, empty: '43200', hint: 'Read at each login.' },
  { key: 'web_max_runs', label: 'Runs started from the page at once', min: 1, empty: '4', hint: 'More are refused until one ends.' },
];

async function viewSettings() {
  const gen = viewGen;
  const [all, shares] = await Promise.all([api('GET', '/api/settings'), api('GET', '/api/shares')]);
  const s = all.evornscheduler || { type: 'evornscheduler' };
  const out = typeof s.output_path === 'string' ? s.output_path : '';
  const slash = out.indexOf('/');
  const share = slash < 0 ? out : out.slice(0, slash);
  const shareSel = h('select', { id: 'set-share' }, h('option', { value: '', text: 'No share (output is not kept)' }),
    shares.map((n) => h('option', { value: n, selected: n === share, text: n })));
  const sub = h('input', { type: 'text', id: 'set-dir', value: slash < 0 ? '' : out.slice(slash + 1), autocomplete: 'off' });
  shareSel.setAttribute('data-field', 'output_path');
  sub.setAttribute('data-field', 'output_path');
  // The whole numbers of the section, with the bounds the command's checks apply.
  const numbers = NUMBER_SETTINGS.map((n) => {
    const input = h('input', { type: 'number', id: 'set-' + n.key.replace(/_/g, '-'), min: n.min, step: 1, 'data-field': n.key,
      value: typeof s[n.key] === 'number' ? s[n.key] : '', placeholder: n.empty });
    return { n, input, node: field(n.label, input, n.hint) };
  });
  const enable = checkbox('Keep output on the share', s.enable_output !== false, 'set-enable-output');
  enable.querySelector('input').setAttribute('data-field', 'enable_output');
  const save = h('div', { class: 'buttons' }, h('button', { type: 'submit', id: 'settings-save', text: 'Save settings' }));
  const form = h('form', { id: 'settings-form', class: 'editor', novalidate: true },
    field('Share for output and scripts', shareSel, 'Shares come from the platform\'s share list.'),
    field('Directory on the share', sub, 'For example "tasks"; each run gets a directory below it.'),
    enable, numbers.map((x) => x.node), save);
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearError();
    // A change names what it changes; null removes a member.
    const section = { type: 'evornscheduler', output_path: null };
    if (shareSel.value) section.output_path = shareSel.value + (sub.value ? '/' + sub.value.replace(/^\/+/, '') : '');
    section.enable_output = document.getElementById('set-enable-output').checked;
    for (const { n, input } of numbers) {
      const text = input.value.trim();
      if (text !== '' && !(/^\d+$/.test(text) && Number(text) >= n.min)) {
        showError(Object.assign(new Error(n.key + (n.min > 0 ? ' must be a positive whole number' : ' must be a whole number, 0 or more')),
          { field: n.key }), save);
        return;
      }
      section[n.key] = text === '' || (n.zeroIsNone && Number(text) === 0) ? null : Number(text);
    }
    try { await api('PUT', '/api/settings', section); say('Settings saved.'); } catch (err) { showError(err, save); }
  });
  const rows = state.events.map((ev) => h('tr', {}, h('th', { scope: 'row' }, h('code', { text: ev.event })), h('td', { text: ev.text || '' })));
  show(gen, h('h1', { text: 'Settings' }), form,
    h('h2', { text: 'Events' }), table('Events tasks can be bound to', ['Event', 'Meaning'], rows));
}

// ---------- routing ----------

// The page's views by the first word of the address: a view, the nav entry
// it belongs to, its title. Another file adds its own with evsPage.addRoute.
const ROUTES = {
  tasks: { view: () => viewTasks(), nav: 'tasks', title: 'Tasks' },
  task: { view: (arg) => viewEditor(arg), nav: 'tasks', title: 'Task', arg: true },
  new: { view: () => viewEditor(null), nav: 'tasks', title: 'New task' },
  graph: { view: (arg, params) => viewGraph(params.get('event')), nav: 'graph', title: 'Graph' },
  runs: { view: () => viewRuns(), nav: 'runs', title: 'Runs' },
  run: { view: (arg) => viewRun(Number(arg)), nav: 'runs', title: 'Run', arg: /^\d+$/ },
  call: { view: (arg) => viewCall(Number(arg)), nav: 'runs', title: 'Call', arg: /^\d+$/ },
  results: { view: (arg, params) => viewResults(params), nav: 'results', title: 'Results' },
  result: { view: (arg) => viewResult(Number(arg)), nav: 'results', title: 'Result', arg: /^\d+$/ },
  settings: { view: () => viewSettings(), nav: 'settings', title: 'Settings' },
};

// The hook for other files of the page: a route (name → {view(arg, params),
// nav, title, arg}) and an entry of the main navigation.
window.evsPage = {
  addRoute(name, entry) { ROUTES[name] = entry; },
  addNav(view, label) {
    const list = document.querySelector('nav ul');
    if (list && !list.querySelector('[data-view="' + CSS.escape(view) + '"]')) {
      list.append(h('li', {}, h('a', { href: '#/' + view, 'data-view': view, text: label })));
    }
  },
  api, h, show, field, table, checkbox, stateBadge, confirmDialog, showError, clearError, say, poll, enc,
  gen: () => viewGen, state,
};

function viewNotFound(gen, what) {
  show(gen, h('h1', { text: 'Page not found' }),
    h('p', { text: what }),
    h('p', {}, h('a', { href: '#/tasks', id: 'back-home', text: 'Back to the tasks' })));
}

// A view that could not be shown: its heading says so, nothing of the page
// before it stays.
function viewFailed(gen, err) {
  const notFound = err && err.status === 404;
  show(gen, h('h1', { text: notFound ? 'Not found' : 'This page cannot be shown' }),
    h('p', { role: 'alert', class: 'alert', id: 'view-error', text: err instanceof Error ? err.message : String(err) }),
    h('p', {}, h('a', { href: '#/tasks', id: 'back-home', text: 'Back to the tasks' })));
}

async function route(first) {
  const gen = ++viewGen;
  stopTimer();
  clearError();
  if (state.carry) state.carry = false;
  else document.getElementById('status').textContent = '';
  const hash = location.hash || '#/tasks';
  const [path, query] = hash.slice(1).split('?');
  const params = new URLSearchParams(query || '');
  const parts = path.split('/').filter(Boolean);
  const view = parts[0] || 'tasks';
  let arg = null;
  try { arg = parts.length > 1 ? decodeURIComponent(parts.slice(1).join('/')) : null; } catch (e) { arg = undefined; }
  const entry = Object.prototype.hasOwnProperty.call(ROUTES, view) ? ROUTES[view] : null;
  const fits = entry && (entry.arg ? arg !== null && arg !== undefined && (entry.arg === true || entry.arg.test(arg)) : arg === null);
  for (const a of document.querySelectorAll('nav a')) {
    if (fits && a.dataset.view === entry.nav) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  document.title = (fits ? entry.title : 'Not found') + ' — evornscheduler';
  // Until the view is drawn the previous one is gone: no form of another page stays live.
  main().replaceChildren(h('h1', { class: 'loading', text: 'Loading…' }));
  try {
    if (fits) await entry.view(arg, params);
    else viewNotFound(gen, 'There is no page at ' + hash + '.');
  } catch (err) { viewFailed(gen, err); }
  if (gen !== viewGen) return;  // the reader moved on meanwhile
  const heading = main().querySelector('h1');
  if (first !== true && heading && !main().contains(document.activeElement)) { heading.setAttribute('tabindex', '-1'); heading.focus(); }
}

// Trades a login token for a session of this tab.
async function logIn(token) {
  const answer = await api('POST', '/api/login', { token });
  sessionStorage.setItem(SESSION_KEY, answer.session);
}

// The login page: a token field, for when the login URL's token was lost
// (it is also in the token file beside the settings, readable by root).
function showLogin(message) {
  ++viewGen;
  document.body.dataset.ready = '';
  const field = h('input', { id: 'login-token', type: 'password', autocomplete: 'off', spellcheck: 'false', required: true });
  const note = h('p', { id: 'login-error', role: 'alert', class: 'alert', hidden: !message, text: message || '' });
  const form = h('form', { id: 'login-form', class: 'login' },
    h('label', { for: 'login-token', text: 'Login token' }), field,
    h('button', { type: 'submit', text: 'Log in' }));
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    try {
      await logIn(field.value.trim());
      window.location.replace('/#/tasks');
      window.location.reload();
    } catch (err) {
      note.textContent = err.message;
      note.hidden = false;
      field.focus();
    }
  });
  main().replaceChildren(h('h1', { text: 'Log in' }),
    h('p', { text: 'Paste the login token that evornscheduler-web printed in its login URL; it is also in the token file beside the settings, readable by root.' }),
    note, form);
  field.focus();
  document.body.dataset.login = '1';
}

async function start() {
  // The login URL carries the token: traded for a session at once, and the
  // address bar no longer shows it.
  if (window.location.pathname === '/login') {
    const token = new URLSearchParams(window.location.search).get('token');
    window.history.replaceState(null, '', '/');
    if (token) {
      try { await logIn(token); } catch (err) { showLogin(err.message); return; }
    }
  }
  if (!sessionStorage.getItem(SESSION_KEY)) { showLogin(''); return; }
  try {
    await api('GET', '/api/session');
    const [events, users] = await Promise.all([api('GET', '/api/events'), api('GET', '/api/users')]);
    state.events = events.event_list || [];
    state.users = users;
  } catch (err) {
    if (sessionStorage.getItem(SESSION_KEY)) showError(err);
    return;
  }
  document.getElementById('logout').addEventListener('click', async () => {
    try { await api('POST', '/api/logout'); } catch (err) { /* the session is gone either way */ }
    sessionStorage.removeItem(SESSION_KEY);
    document.body.replaceChildren(h('main', {}, h('h1', { text: 'Logged out' }),
      h('p', {}, 'Open the login URL printed by evornscheduler-web, or ', h('a', { href: '/login', text: 'log in with the token' }), ', to log in again.')));
  });
  window.addEventListener('hashchange', () => route(false));
  await route(true);
  document.body.dataset.ready = '1';
}

document.addEventListener('DOMContentLoaded', start);
