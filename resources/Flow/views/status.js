// The header: the record control and the session it runs, the auto-stop
// choice, the source picker, and the preferences the app sends with them.

import { $, el } from '../dom.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import * as S from '../state.js';
import { app, request } from './app.js';
import { renderExportChoices } from './export.js';
import { renderShortcut } from './keyboard.js';
import { refreshStorage } from './list.js';
import { fail, say } from './messages.js';
import { showSession } from './meter.js';

// While the source picker has the focus, what runs is asked this often.
const SOURCE_REFRESH_MS = 2000;

// ---- status, record control, auto-stop ----------------------------------------

const statusSeq = R.createSequencer();

function applyStatus(status, ticket) {
  if (!statusSeq.accept(ticket) || !status || typeof status !== 'object') return;
  const before = app.status;
  app.status = status;
  if (status.preferences) applyPreferences(status.preferences);
  renderStatus();
  const busy = (s) => Boolean(s && (s.state !== 'idle' || s.exporting));
  if (busy(before) !== busy(status)) refreshStorage();
}

// A request whose reply is the status; a newer one asked meanwhile wins.
async function askStatus(body) {
  const ticket = statusSeq.next();
  try {
    applyStatus(await request(body), ticket);
  } catch (error) {
    fail(error);
  }
}

const refreshStatus = R.coalesce(() => askStatus({ type: 'status' }));

function renderStatus() {
  const status = app.status;
  const control = S.recordControl(status, app.recordPending);
  const button = $('record');
  $('record-label').textContent = control.label;
  button.disabled = control.disabled;
  button.classList.toggle('is-recording', control.recording);
  // The spoken name starts with the visible one, so "Record" said to a voice
  // control finds the button.
  button.setAttribute('aria-label', control.action === 'stop' ? 'Stop recording' : control.label);
  $('session-state').textContent = S.stateLabel(status);
  $('session-clock').textContent = S.sessionClock(status);
  $('session-limit').textContent = S.limitText(status);
  $('session-source').textContent = S.sourceText(status);
  // The choice is for the next recording; a running one says what it records.
  $('source').hidden = Boolean(status && status.state !== 'idle');
  document.body.dataset.session = status ? status.state : 'unknown';

  // The recording being made is not listed until it is finished; this
  // row stands in for it meanwhile.
  const live = status && status.state !== 'idle' && status.session && typeof status.session === 'object';
  $('live-row').hidden = !live;
  if (live) {
    $('live-title').textContent = F.recordingTitle(status.session);
    $('live-meta').textContent = `${S.stateLabel(status)} · ${S.sessionClock(status)}`;
  }

  const error = status && typeof status.error === 'string' ? status.error : '';
  $('notice').hidden = !error;
  $('notice-text').textContent = error;
  $('open-permissions').hidden = !S.needsPermissionButton(status);

  showSession(status);
  $('auto-stop').disabled = !app.preferences;
  renderShortcut(status);
}

// The auto-stop times and export formats the app offers, rebuilt only when
// they change so that an open list is left alone.
let shownChoices = '';
function renderChoices(preferences) {
  const offered = S.choices(preferences);
  const key = JSON.stringify(offered);
  if (key === shownChoices) return;
  shownChoices = key;
  const fill = (select, options) => {
    const value = select.value;
    select.replaceChildren(...options);
    if (options.some((o) => o.value === value)) select.value = value;
  };
  fill($('auto-stop'), offered.autoStop.map((o) => el('option', { value: o.seconds, text: o.label })));
  fill($('export-format'), offered.formats.map((f) => el('option', { value: f.key, text: f.label })));
}

function applyPreferences(preferences) {
  if (!preferences || typeof preferences !== 'object') return;
  app.preferences = preferences;
  renderChoices(preferences);
  const select = $('auto-stop');
  const seconds = typeof preferences.selectedSeconds === 'number' ? preferences.selectedSeconds : 0;
  if (document.activeElement !== select || !select.dataset.busy) select.value = String(seconds);
  select.disabled = false;
  renderExportChoices();
}

function buildRecordControl() {
  $('record').addEventListener('click', async () => {
    const control = S.recordControl(app.status, app.recordPending);
    if (!control.action || control.disabled) return;
    app.recordPending = true;
    renderStatus();
    try {
      await askStatus({ type: control.action });
    } finally {
      app.recordPending = false;
      renderStatus();
    }
  });
  $('open-permissions').addEventListener('click', () => {
    request({ type: 'permissions' }).catch(fail);
  });
}

function buildAutoStop() {
  const select = $('auto-stop');
  select.addEventListener('change', async () => {
    const seconds = Number(select.value);
    select.dataset.busy = '1';
    try {
      const reply = await request({ type: 'select-duration', seconds });
      applyPreferences(reply && reply.preferences);
      say(seconds ? `New recordings stop after ${F.formatDuration(seconds)}.` : 'New recordings run until you stop them.');
    } catch (error) {
      fail(error);
      applyPreferences(app.preferences);
    } finally {
      delete select.dataset.busy;
    }
  });
}

// ---- source picker ----------------------------------------------------------------

let sourceTimer = 0;

function renderSources(reply) {
  const select = $('source');
  const choices = S.sourceChoices(reply);
  const same = select.options.length === choices.length
    && choices.every((c, i) => select.options[i].value === c.value && select.options[i].textContent === c.label);
  if (!same) select.replaceChildren(...choices.map((c) => el('option', { value: c.value, text: c.label })));
  const selected = choices.find((c) => c.selected);
  if (!select.dataset.busy) select.value = selected ? selected.value : '';
  select.disabled = false;
}

const refreshSources = R.coalesce(async () => {
  try {
    renderSources(await request({ type: 'sources' }));
  } catch (error) {
    fail(error);
  }
});

function buildSourcePicker() {
  const select = $('source');
  // What plays changes by the second; while the user looks, keep it fresh.
  select.addEventListener('focus', () => {
    refreshSources();
    clearInterval(sourceTimer);
    sourceTimer = setInterval(refreshSources, SOURCE_REFRESH_MS);
  });
  select.addEventListener('blur', () => { clearInterval(sourceTimer); sourceTimer = 0; });
  select.addEventListener('pointerdown', () => refreshSources());
  select.addEventListener('change', async () => {
    const id = select.value;
    const label = select.selectedOptions[0] ? select.selectedOptions[0].textContent : '';
    select.dataset.busy = '1';
    try {
      await request({ type: 'set-source', id });
      say(id ? `New recordings record ${label.replace(/ — .*$/, '')}.` : 'New recordings record the browser that plays.');
    } catch (error) {
      fail(error);
    } finally {
      delete select.dataset.busy;
      refreshSources();
    }
  });
}

function buildStatus() {
  renderChoices(null);
  buildRecordControl();
  buildAutoStop();
  buildSourcePicker();
}

export { applyPreferences, askStatus, buildStatus, refreshSources, refreshStatus };
