// The page's events: both lists with their schedules and next fires, one
// event with its next five times and its tasks, and the editor of the
// administrator's events, which shows systemd's normal form and next times
// of the calendar expressions before anything is saved. Built on app.js's
// helpers (h, api, show, field, ...) and hooked in through evsPage.addRoute.
'use strict';

// "Fri 2026-12-25 03:00" in the browser's local time; a dash for none.
function eventTimeText(epoch) {
  if (!Number.isInteger(epoch) || epoch <= 0) return '—';
  const d = new Date(epoch * 1000);
  const two = (n) => String(n).padStart(2, '0');
  const day = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][d.getDay()];
  return day + ' ' + d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
    two(d.getHours()) + ':' + two(d.getMinutes());
}

// "Fri 2026-12-25 03:00 (in 3h 54min)", as the command says a next run.
function nextRunText(epoch) {
  if (!Number.isInteger(epoch) || epoch <= 0) return '—';
  const left = epoch - Math.floor(Date.now() / 1000);
  let rel;
  if (left < 60) rel = left <= 0 ? 'due now' : 'in less than a minute';
  else {
    const days = Math.floor(left / 86400), hours = Math.floor(left % 86400 / 3600), minutes = Math.floor(left % 3600 / 60);
    rel = 'in' + (days ? ' ' + days + (days === 1 ? ' day' : ' days') : '') + (hours ? ' ' + hours + 'h' : '') +
      (!days && minutes ? ' ' + minutes + 'min' : '');
  }
  return eventTimeText(epoch) + ' (' + rel + ')';
}

function scheduleText(ev) { return ev.schedule && ev.schedule.length ? ev.schedule.join('; ') : '—'; }

// The task editor's event choice follows a change of the lists.
async function reloadEvents() {
  state.events = (await api('GET', '/api/events')).event_list || [];
}

async function viewEvents() {
  const gen = viewGen;
  const list = (await api('GET', '/api/events')).event_list || [];
  state.events = list;
  const rows = list.map((ev) => h('tr', {},
    h('th', { scope: 'row' }, h('a', { href: '#/event/' + enc(ev.event), text: ev.event })),
    h('td', {}, stateBadge(ev.kind === 'user' ? 'defined' : 'system', ev.kind === 'user' ? 'ok' : '')),
    h('td', { text: scheduleText(ev) }),
    h('td', { text: ev.schedule.length ? nextRunText(ev.next) : '—' }),
    h('td', { text: ev.schedule.length ? eventTimeText(ev.last) : '—' }),
    h('td', { text: ev.text || '—' })));
  show(gen, h('h1', { text: 'Events' }),
    h('p', { class: 'hint', text: 'The system\'s events are fired by their sources; the events defined here by their calendar times (systemd timers) or by hand.' }),
    h('div', { class: 'toolbar' }, h('a', { class: 'button', href: '#/event-new', id: 'event-new', text: 'New event' })),
    table(list.length + (list.length === 1 ? ' event' : ' events'),
      ['Event', 'Kind', 'Schedule', 'Next', 'Last', 'Description'], rows, { cls: 'events' }));
}

function timesList(id, times) {
  return times.length
    ? h('ol', { id, class: 'times' }, times.map((t) => h('li', { text: nextRunText(t) })))
    : h('p', { id, text: 'Never.' });
}

async function viewEvent(name) {
  const gen = viewGen;
  const ev = await api('GET', '/api/events/' + enc(name));
  const scheduled = ev.schedule.length > 0;
  const item = (term, value) => [h('dt', { text: term }), h('dd', {}, value)];
  const record = h('dl', { class: 'record', id: 'event-record' },
    item('Kind', ev.kind === 'user' ? 'defined here' : 'the system\'s'),
    item('Description', ev.text || '—'),
    item('Schedule', scheduled ? h('span', {}, ev.schedule.flatMap((c, i) => [i ? '; ' : '', h('code', { text: c })])) : 'none: fired by hand or by its source'),
    scheduled ? item('Catch up', ev.catch_up ? 'yes: a time missed while the system was off fires once at boot' : 'no') : [],
    scheduled ? item('Random delay', ev.random_delay ? ev.random_delay + ' s' : 'none') : [],
    scheduled ? item('Last', eventTimeText(ev.last)) : []);
  const tasks = ev.tasks.length
    ? h('ul', { id: 'event-tasks' }, ev.tasks.map((t) => h('li', {}, h('a', { href: '#/task/' + enc(t), text: t }))))
    : h('p', { id: 'event-tasks', text: 'No task is bound to it.' });
  show(gen, h('h1', { text: 'Event ' + ev.event }), record, h('div', {},
    scheduled ? [h('h2', { text: 'Next five times' }), timesList('event-next', ev.next_times)] : [],
    h('h2', { text: 'Tasks' }), tasks,
    h('div', { class: 'buttons' },
      ev.kind === 'user' ? h('a', { class: 'button', id: 'event-edit', href: '#/event-edit/' + enc(ev.event), text: 'Edit' }) : null,
      ev.kind === 'user' ? h('button', { type: 'button', class: 'danger', id: 'event-delete', text: 'Delete…', onclick: () => deleteEvent(ev) }) : null,
      h('a', { class: 'button quiet', href: '#/events', text: 'Back to events' }))));
}

async function deleteEvent(ev) {
  if (!await confirmDialog('Delete event ' + ev.event + '?', h('p', { text: 'Its timer is removed; tasks cannot be bound to it any more.' }), 'Delete')) return;
  try {
    await api('DELETE', '/api/events/' + enc(ev.event));
    await reloadEvents();
    say('Event ' + ev.event + ' deleted.', true);
    location.hash = '#/events';
  } catch (err) { showError(err); }
}

// Marks a refused member at its field (and clears the others).
function markFields(controls, answer) {
  for (const [member, control] of Object.entries(controls)) {
    const note = document.getElementById(control.id + '-error');
    const wrong = !!answer && answer.member === member;
    if (wrong) control.setAttribute('aria-invalid', 'true'); else control.removeAttribute('aria-invalid');
    note.textContent = wrong ? answer.error : '';
    note.hidden = !wrong;
  }
}

// A field with a place for its refusal, read out when it appears.
function checkedField(label, control, hint) {
  const f = field(label, control, hint);
  const note = h('p', { class: 'error', id: control.id + '-error', role: 'alert', hidden: true });
  f.append(note);
  control.setAttribute('aria-errormessage', note.id);
  return f;
}

async function viewEventEditor(name) {
  const gen = viewGen;
  const isNew = name === null;
  const ev = isNew ? { event: '', text: '', schedule: [], random_delay: 0, catch_up: true } : await api('GET', '/api/events/' + enc(name));
  if (!isNew && ev.kind !== 'user') throw new Error('"' + ev.event + '" is an event of the system\'s list and cannot be changed');
  const nameInput = h('input', { type: 'text', id: 'event-name', value: ev.event, readonly: !isNew, autocomplete: 'off', spellcheck: 'false' });
  const text = h('input', { type: 'text', id: 'event-text', value: ev.text || '', autocomplete: 'off' });
  const calendar = h('textarea', { id: 'event-calendar', rows: 3, spellcheck: 'false' });
  calendar.value = ev.schedule.join('\n');
  const delay = h('input', { type: 'text', id: 'event-delay', value: ev.random_delay ? String(ev.random_delay) : '', autocomplete: 'off', placeholder: '10min' });
  const catchUp = checkbox('Catch up: a time missed while the system was off fires once at boot', ev.catch_up !== false, 'event-catchup');
  const preview = h('div', { id: 'event-preview', 'aria-live': 'polite' });
  const controls = { event: nameInput, text, calendar, random_delay: delay };

  const body = () => {
    const b = { text: text.value, calendar: calendar.value.split('\n').map((l) => l.trim()).filter(Boolean),
      random_delay: delay.value.trim() || 0, catch_up: document.getElementById('event-catchup').checked };
    if (/^\d+$/.test(b.random_delay)) b.random_delay = Number(b.random_delay);
    return b;
  };
  // systemd's word on what the fields hold now; an answer to older text is dropped.
  let asked = 0;
  const showPreview = async () => {
    const mine = ++asked;
    const b = body();
    preview.setAttribute('aria-busy', 'true');
    let answer, refusal;
    try {
      answer = await api('POST', '/api/events/preview', { calendar: b.calendar, random_delay: b.random_delay });
    } catch (err) { refusal = err.answer || { error: err.message }; }
    if (mine !== asked) return;
    preview.removeAttribute('aria-busy');
    markFields(controls, refusal);
    if (refusal) {
      preview.replaceChildren(h('p', { class: 'hint', text: 'No preview until systemd takes every calendar time.' }));
      return;
    }
    preview.replaceChildren(h('div', {},
      h('h2', { text: 'As systemd reads it' }),
      answer.calendar.length
        ? h('ul', { id: 'event-normal' }, answer.calendar.map((c) => h('li', {}, h('code', { text: c }))))
        : h('p', { id: 'event-normal', text: 'No calendar times: the event is fired by hand only.' }),
      answer.calendar.length ? [h('h2', { text: 'Next five times' }), timesList('event-preview-next', answer.next_times)] : [],
      answer.random_delay ? h('p', { class: 'hint', text: 'Each start comes up to ' + answer.random_delay + ' s later, at random.' }) : null));
    preview.dataset.shown = String(mine);
  };
  let pending = null;
  for (const control of [calendar, delay]) {
    control.addEventListener('input', () => { clearTimeout(pending); pending = setTimeout(showPreview, 400); });
  }

  const form = h('form', { id: 'event-form', class: 'editor', novalidate: true },
    checkedField('Name', nameInput, isNew ? 'A lowercase letter, then lowercase letters, digits or _ (e.g. nightly_backup).' : 'The name stays.'),
    checkedField('Description', text),
    checkedField('Calendar times', calendar, 'One per line, in systemd\'s syntax: "*-*-* 03:00", "Mon..Fri 07:30", "weekly". Empty: fired by hand only.'),
    checkedField('Random delay', delay, 'Seconds or a systemd time span ("10min"): starts spread over that much; empty for none.'),
    catchUp,
    h('div', { class: 'buttons' },
      h('button', { type: 'button', id: 'event-preview-button', class: 'secondary', text: 'Preview', onclick: () => { clearTimeout(pending); showPreview(); } }),
      h('button', { type: 'submit', id: 'event-save', text: isNew ? 'Add event' : 'Save changes' }),
      h('a', { href: isNew ? '#/events' : '#/event/' + enc(ev.event), class: 'button quiet', text: 'Cancel' })),
    preview);

  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    clearError();
    clearTimeout(pending);
    const b = body();
    try {
      let saved;
      if (isNew) saved = await api('POST', '/api/events', Object.assign({ event: nameInput.value.trim() }, b));
      else saved = await api('PUT', '/api/events/' + enc(ev.event), b);
      await reloadEvents();
      say('Event ' + saved.event + (isNew ? ' added' : ' saved') + (saved.timer ? ': ' + saved.timer : '.'), true);
      location.hash = '#/event/' + enc(saved.event);
    } catch (err) {
      if (err.answer && err.answer.member && controls[err.answer.member]) {
        markFields(controls, err.answer);
        controls[err.answer.member].focus();
      } else showError(err);
    }
  });

  show(gen, h('h1', { text: isNew ? 'New event' : 'Edit event ' + ev.event }), form);
  if (!isNew) await showPreview();
  (isNew ? nameInput : calendar).focus();
}

evsPage.addRoute('events', { view: () => viewEvents(), nav: 'events', title: 'Events' });
evsPage.addRoute('event', { view: (arg) => viewEvent(arg), nav: 'events', title: 'Event', arg: true });
evsPage.addRoute('event-new', { view: () => viewEventEditor(null), nav: 'events', title: 'New event' });
evsPage.addRoute('event-edit', { view: (arg) => viewEventEditor(arg), nav: 'events', title: 'Edit event', arg: true });
