// The workspace page: wires the native channel, its events and the DOM.
// The rules live in the modules it imports; this file only asks, shows and
// reacts.

import { $, el, focusKey, restoreFocus } from './dom.js';
import * as F from './format.js';
import * as O from './identify-online.js';
import * as L from './library.js';
import * as M from './meter.js';
import { suggestionsOf } from './online.js';
import * as R from './requests.js';
import * as H from './shortcut.js';
import * as S from './state.js';
import * as SG from './suggestions.js';
import * as G from './tags.js';
import * as T from './tracks.js';
import * as V from './virtual-list.js';
import * as W from './waveform.js';

const request = R.connect(window);
// Update replies come without the envelope: the page keeps its own.
const updates = R.createUpdateQueue(request, { envelopeColumns: 0 });
const clearFlow = R.createClearFlow(request);
// While the source picker has the focus, what runs is asked this often.
const SOURCE_REFRESH_MS = 2000;

const app = {
  status: null,
  preferences: null,
  recordPending: false,
  recordings: [],
  // The recordings the list shows: the search's matches in the chosen order.
  shown: [],
  query: '',
  sortKey: 'newest',
  storage: null,
  renaming: null,
  openId: null,
  doc: null,
  // The open recording's envelope, cut to the waveform's width by the
  // native side: the page's only copy of it.
  envelope: new Float32Array(0),
  envelopeLength: 0,
  tracks: [],
  selected: -1,
  columns: null,
  columnsKey: '',
  cursor: 0,
  keyAnchor: null,
  draft: null,
  drag: null,
  focused: false,
  playhead: null,
  exporting: null,
  exportName: { edited: false },
  identify: null,
  previewURL: null,
  previewTrack: null,
  // Suggested tracks under review: { items, selected, reply }.
  review: null,
  batch: null,
};


// ---- messages -----------------------------------------------------------

// Every outcome the user should hear about goes here; failures carry the
// native side's own text and stay until dismissed.
function say(text, kind) {
  const box = $('messages');
  kind = kind || 'info';
  // One piece of news at a time; failures stay until dismissed.
  for (const old of box.querySelectorAll('.message')) {
    if (old.dataset.text === text || (kind !== 'error' && !old.classList.contains('error'))) old.remove();
  }
  const item = el('div', { class: `message ${kind}`, 'data-text': text }, [
    el('p', { text }),
    el('button', { type: 'button', class: 'message-close', 'aria-label': 'Dismiss message', text: '×', onclick: () => item.remove() }),
  ]);
  box.append(item);
  while (box.children.length > 3) box.firstElementChild.remove();
  if (kind !== 'error') setTimeout(() => item.remove(), 8000);
}

// A request the user called off is news, not a failure.
function fail(error) {
  say(R.errorText(error), error && error.code === 'cancelled' ? 'info' : 'error');
}

// ---- confirmation dialog --------------------------------------------------

function confirmAction(title, text, okLabel) {
  const dialog = $('confirm');
  const back = document.activeElement;
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue === 'ok');
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    }, { once: true });
    dialog.showModal();
    $('confirm-cancel').focus();
  });
}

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

const refreshStatus = R.coalesce(async () => {
  const ticket = statusSeq.next();
  try {
    applyStatus(await request({ type: 'status' }), ticket);
  } catch (error) {
    fail(error);
  }
});

function renderStatus() {
  const status = app.status;
  const control = S.recordControl(status, app.recordPending);
  const button = $('record');
  $('record-label').textContent = control.label;
  button.disabled = control.disabled;
  button.classList.toggle('is-recording', control.recording);
  button.setAttribute('aria-label', control.action === 'stop' ? 'Stop recording' : control.label === 'Record' ? 'Start recording' : control.label);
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

  const id = S.sessionId(status);
  meter.setSession(id);
  if (!status || status.state !== 'recording') meter.reset();
  scheduleMeter();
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

$('record').addEventListener('click', async () => {
  const control = S.recordControl(app.status, app.recordPending);
  if (!control.action || control.disabled) return;
  app.recordPending = true;
  renderStatus();
  const ticket = statusSeq.next();
  try {
    applyStatus(await request({ type: control.action }), ticket);
  } catch (error) {
    fail(error);
  } finally {
    app.recordPending = false;
    renderStatus();
  }
});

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

$('open-permissions').addEventListener('click', () => {
  request({ type: 'permissions' }).catch(fail);
});

// ---- live meter ------------------------------------------------------------

// Events only store the newest reading; one animation frame draws it, so
// the page never queues work behind the ten readings a second.
const meter = M.createMeter();
let meterFrame = 0;
let lastMeterEvent = -Infinity;
const meterNodes = {};
const shown = { peak: null, rms: null, state: null, clip: null };

function buildMeter() {
  const bands = $('bands');
  meterNodes.bands = [];
  for (let i = 0; i < M.BANDS; i++) {
    const bar = el('div', { class: 'band' }, [el('div', { class: 'band-fill' })]);
    bands.append(bar);
    meterNodes.bands.push(bar.firstChild);
  }
  for (const id of ['peak-fill', 'peak-hold', 'rms-fill', 'peak-value', 'rms-value', 'peak-bar', 'rms-bar', 'meter-state', 'clip', 'meter']) meterNodes[id] = $(id);
}

function scheduleMeter() {
  if (!meterFrame) meterFrame = requestAnimationFrame(drawMeter);
}

function drawMeter() {
  meterFrame = 0;
  const now = performance.now();
  const frame = meter.frame(now);
  const n = meterNodes;
  n['peak-fill'].style.clipPath = `inset(0 ${((1 - frame.peak) * 100).toFixed(2)}% 0 0)`;
  n['rms-fill'].style.transform = `scaleX(${frame.rms})`;
  n['peak-hold'].style.left = `${(frame.hold * 100).toFixed(2)}%`;
  for (let i = 0; i < frame.bands.length; i++) n.bands[i].style.transform = `scaleY(${frame.bands[i]})`;
  const peakText = F.formatDb(frame.peakDb), rmsText = F.formatDb(frame.rmsDb);
  if (shown.peak !== peakText) {
    n['peak-value'].textContent = peakText;
    n['peak-bar'].setAttribute('aria-valuenow', frame.peakDb.toFixed(0));
    n['peak-bar'].setAttribute('aria-valuetext', peakText);
    shown.peak = peakText;
  }
  if (shown.rms !== rmsText) {
    n['rms-value'].textContent = rmsText;
    n['rms-bar'].setAttribute('aria-valuenow', frame.rmsDb.toFixed(0));
    n['rms-bar'].setAttribute('aria-valuetext', rmsText);
    shown.rms = rmsText;
  }
  if (shown.state !== frame.state) {
    n['meter-state'].textContent = frame.label;
    n.meter.dataset.state = frame.state;
    shown.state = frame.state;
  }
  if (shown.clip !== frame.clip) {
    n.clip.hidden = !frame.clip;
    shown.clip = frame.clip;
  }
  // Keep animating while the hold falls and the clip warning times out.
  if (now - lastMeterEvent < 3500) scheduleMeter();
}

window.addEventListener('karvonameter', (event) => {
  if (meter.accept(event.detail, performance.now())) {
    lastMeterEvent = performance.now();
    scheduleMeter();
  }
});

// ---- library -----------------------------------------------------------------

const listSeq = R.createSequencer();

const refreshLibrary = R.coalesce(async () => {
  const ticket = listSeq.next();
  try {
    const list = await request({ type: 'list' });
    if (listSeq.accept(ticket)) {
      app.recordings = S.sortRecordings(Array.isArray(list) ? list : []);
      renderLibrary();
      if (app.openId && !app.recordings.some((doc) => doc.id === app.openId)) closeRecording();
    }
  } catch (error) {
    fail(error);
  }
  await refreshStorage();
});

const refreshStorage = R.coalesce(async () => {
  try {
    app.storage = await request({ type: 'library-storage' });
  } catch (error) {
    app.storage = null;
    fail(error);
  }
  renderStorage();
});

function renderStorage() {
  const storage = app.storage;
  $('storage-text').textContent = storage ? S.storageText(storage) : '';
  $('clear-library').disabled = !(storage && storage.canClear === true && storage.files > 0);
  $('clear-library').title = storage && storage.canClear === false ? 'Finish recording, exporting or identifying first.' : '';
}



// Only the rows in view are in the DOM; a row is drawn again only when
// what it shows changed, so selecting or saving touches its rows alone.
const recordingList = V.create({
  viewport: $('recordings-viewport'),
  list: $('recordings'),
  key: (doc) => doc.id,
  signature: (doc) => L.rowSignature(doc, doc.id === app.openId),
  render: recordingRow,
  keep: (id) => id === app.renaming,
  primary: '.recording-open',
});

function renderLibrary() {
  const key = focusKey();
  app.shown = L.order(L.filter(app.recordings, app.query), app.sortKey);
  recordingList.setItems(app.shown);
  const total = app.recordings.length;
  $('library-empty').hidden = total > 0;
  $('library-tools').hidden = total === 0;
  $('recordings-viewport').hidden = total === 0;
  const query = app.query.trim();
  $('library-count').textContent = !query || !total ? ''
    : app.shown.length ? `${F.plural(app.shown.length, 'recording', 'recordings')} of ${total} match “${query}”.`
      : `No recordings match “${query}”.`;
  restoreFocus(key);
}

function buildLibraryTools() {
  const sort = $('library-sort');
  for (const option of L.SORTS) sort.append(el('option', { value: option.key, text: option.label }));
  sort.addEventListener('change', () => {
    app.sortKey = sort.value;
    $('recordings-viewport').scrollTop = 0;
    renderLibrary();
  });
  $('library-search').addEventListener('input', () => {
    app.query = $('library-search').value;
    $('recordings-viewport').scrollTop = 0;
    renderLibrary();
  });
}

function recordingRow(doc) {
  const title = F.recordingTitle(doc);
  const open = doc.id === app.openId;
  const meta = `${F.formatDate(doc.created)} · ${F.formatDuration(doc.duration)}`;
  const note = typeof doc.note === 'string' ? doc.note : '';
  return el('li', { class: `recording${open ? ' open' : ''}`, 'data-id': doc.id }, [
    el('button', {
      type: 'button', class: 'recording-open', 'data-focus': `open:${doc.id}`, 'aria-current': open ? 'true' : null,
      onclick: () => openRecording(doc.id),
    }, [
      el('span', { class: 'recording-title', text: title }),
      el('span', { class: 'recording-meta', text: meta }),
      note ? el('span', { class: `recording-note${note === 'Saved' ? '' : ' notable'}`, text: note }) : null,
    ]),
    el('div', { class: 'recording-actions' }, [
      el('button', { type: 'button', class: 'quiet small', 'data-focus': `rename:${doc.id}`, 'aria-label': `Rename “${title}”`, text: 'Rename', onclick: () => startRename(doc.id) }),
      el('button', { type: 'button', class: 'quiet small danger-text', 'data-focus': `delete:${doc.id}`, 'aria-label': `Delete “${title}”`, text: 'Delete', onclick: () => deleteRecording(doc.id) }),
    ]),
  ]);
}

function startRename(id) {
  const doc = app.recordings.find((d) => d.id === id);
  const row = recordingList.reveal(recordingList.indexOf(id));
  if (!doc || !row) return;
  app.renaming = id;
  const input = el('input', { type: 'text', class: 'rename-input', value: typeof doc.title === 'string' ? doc.title : '', 'aria-label': 'New title', maxlength: 240 });
  const finish = () => {
    app.renaming = null;
    recordingList.refresh([id], true);
    restoreFocus(`rename:${id}`);
  };
  const form = el('form', { class: 'rename', autocomplete: 'off' }, [
    input,
    el('button', { type: 'submit', class: 'small', text: 'Save' }),
    el('button', { type: 'button', class: 'quiet small', text: 'Cancel', onclick: finish }),
  ]);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const title = input.value.trim();
    if (!title || title === doc.title) {
      finish();
      return;
    }
    input.disabled = true;
    try {
      const updated = await updates.update(id, { title, titleEdited: true });
      adoptDocument(updated);
      say(`Renamed to “${F.recordingTitle(updated)}”.`);
      finish();
    } catch (error) {
      input.disabled = false;
      input.focus();
      fail(error);
    }
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      finish();
    }
  });
  row.replaceChildren(form);
  input.focus();
  input.select();
}

// A document that came back from "update": the list shows it at once and
// the open view takes it unless more changes of it are still on the way.
function adoptDocument(doc) {
  if (!doc || typeof doc.id !== 'string') return;
  const listed = Object.assign({}, doc);
  delete listed.envelope;
  delete listed.envelopeLength;
  const at = app.recordings.findIndex((d) => d.id === doc.id);
  if (at >= 0) {
    app.recordings = app.recordings.slice();
    app.recordings[at] = listed;
  }
  renderLibrary();
  if (doc.id === app.openId && !updates.busy(doc.id)) {
    app.doc = Object.assign({}, listed);
    if (!app.drag) app.tracks = T.readTracks(app.doc);
    app.selected = Math.min(app.selected, app.tracks.length - 1);
    renderDetail();
  }
}

async function deleteRecording(id) {
  const doc = app.recordings.find((d) => d.id === id);
  const title = F.recordingTitle(doc);
  if (!(await confirmAction('Delete recording?', `Move “${title}” to the Trash? You can restore it from the Trash.`, 'Move to Trash'))) return;
  try {
    await request({ type: 'delete', id });
    if (app.openId === id) closeRecording();
    say(`Moved “${title}” to the Trash.`);
  } catch (error) {
    fail(error);
  }
  await refreshLibrary();
  if (!document.activeElement || document.activeElement === document.body) $('add-sample').focus();
}

$('add-sample').addEventListener('click', async () => {
  const button = $('add-sample');
  button.disabled = true;
  try {
    const doc = await request({ type: 'sample', envelopeColumns: waveformColumns() });
    say(`Added the sample recording “${F.recordingTitle(doc)}”.`);
    await refreshLibrary();
    if (doc && typeof doc.id === 'string') openRecording(doc.id, doc);
  } catch (error) {
    fail(error);
  } finally {
    button.disabled = false;
  }
});

$('clear-library').addEventListener('click', async () => {
  let summary;
  try {
    summary = await clearFlow.prepare();
  } catch (error) {
    fail(error);
    await refreshStorage();
    return;
  }
  const ok = await confirmAction('Clear the whole library?', S.clearQuestion(summary), 'Move all to Trash');
  try {
    if (ok) {
      const result = await clearFlow.confirm();
      closeRecording();
      say(S.clearedText(result));
    } else {
      await clearFlow.cancel();
      say('Nothing was moved. Your library is unchanged.');
    }
  } catch (error) {
    fail(error);
  }
  await refreshLibrary();
});

// ---- a recording's view --------------------------------------------------------

const docSeq = R.createSequencer();

async function openRecording(id, known) {
  const before = app.openId;
  if (app.openId !== id) resetView();
  app.openId = id;
  recordingList.refresh([before, id]);
  const ticket = docSeq.next();
  if (known && Array.isArray(known.envelope)) {
    docSeq.accept(ticket);
    showDocument(known);
    return;
  }
  try {
    const doc = await request({ type: 'get', id, envelopeColumns: waveformColumns() });
    if (docSeq.accept(ticket) && app.openId === id) showDocument(doc);
  } catch (error) {
    if (app.openId === id) closeRecording();
    fail(error);
  }
}

// The waveform's envelope moves out of the document into one typed array.
function takeEnvelope(doc) {
  const levels = Array.isArray(doc.envelope) ? doc.envelope : [];
  app.envelope = Float32Array.from(levels, (v) => (typeof v === 'number' && v > 0 ? v : 0));
  app.envelopeLength = typeof doc.envelopeLength === 'number' ? doc.envelopeLength : levels.length;
  app.columnsKey = '';
  const rest = Object.assign({}, doc);
  delete rest.envelope;
  delete rest.envelopeLength;
  return rest;
}

function showDocument(doc) {
  doc = takeEnvelope(doc);
  app.doc = doc;
  app.tracks = T.readTracks(doc);
  app.selected = app.tracks.length ? 0 : -1;
  app.cursor = 0;
  app.keyAnchor = null;
  app.draft = null;
  app.columnsKey = '';
  app.exportName.edited = false;
  app.review = null;
  $('detail-empty').hidden = true;
  $('detail-body').hidden = false;
  renderDetail();
  resizeWaveform();
}

function resetView() {
  // An identification of a recording no longer shown would only keep the
  // library from being cleared.
  const run = app.identify;
  if (run && !run.result && !run.error) request({ type: 'cancel-identification', requestId: run.requestId }).catch(fail);
  app.doc = null;
  app.envelope = new Float32Array(0);
  app.envelopeLength = 0;
  app.tracks = [];
  app.selected = -1;
  app.identify = null;
  O.reset();
  app.drag = null;
  app.draft = null;
  app.review = null;
  stopPreview();
}

function closeRecording() {
  const wasOpen = app.openId;
  app.openId = null;
  resetView();
  $('detail-body').hidden = true;
  $('detail-empty').hidden = false;
  recordingList.refresh([wasOpen]);
  if (wasOpen) restoreFocus(`open:${wasOpen}`);
}

$('close-detail').addEventListener('click', closeRecording);

function duration() {
  const d = app.doc && app.doc.duration;
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
}

function renderDetail() {
  const doc = app.doc;
  if (!doc) return;
  $('detail-title').textContent = F.recordingTitle(doc);
  const facts = [F.formatDate(doc.created), F.formatDuration(doc.duration)];
  if (typeof doc.sampleRate === 'number') facts.push(`${(doc.sampleRate / 1000).toLocaleString()} kHz`);
  if (typeof doc.channels === 'number') facts.push(doc.channels === 1 ? 'mono' : doc.channels === 2 ? 'stereo' : `${doc.channels} channels`);
  if (typeof doc.note === 'string' && doc.note) facts.push(doc.note);
  $('detail-meta').textContent = facts.join(' · ');
  renderTracks();
  renderTrackPanel();
  renderTagFields('rtag', G.readTags(doc.tags));
  renderExportChoices();
  renderReview();
  drawWaveform();
}

// ---- waveform ------------------------------------------------------------------

const canvas = $('waveform');
const WAVE_HEIGHT = 190;
let colors = null;

function readColors() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  colors = {
    background: v('--wave-bg'), wave: v('--wave'), centre: v('--wave-centre'), track: v('--track'),
    trackSelected: v('--track-selected'), draft: v('--draft'), edge: v('--edge'), edgeSelected: v('--accent'),
    label: v('--text'), cursor: v('--text'), playhead: v('--playhead'), axisLine: v('--line'), axisText: v('--muted'),
    font: getComputedStyle(document.body).fontFamily,
  };
}

function resizeWaveform() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.floor(canvas.clientWidth));
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(WAVE_HEIGHT * ratio);
  drawWaveform();
  refineEnvelope();
}

// Levels the waveform asks for: one per pixel column it can show. Before
// the view is first shown, the panel's width stands in for the canvas's.
function waveformColumns() {
  const width = canvas.clientWidth || ($('detail').clientWidth - 40) || 1024;
  return Math.max(64, Math.ceil(width));
}

// A waveform grown wider (a larger window, zooming out) than the levels
// it has asks for a finer envelope, which replaces the one it had.
const envelopeSeq = R.createSequencer();
let refineTimer = 0;
function refineEnvelope() {
  clearTimeout(refineTimer);
  const columns = waveformColumns();
  if (!app.doc || app.envelope.length >= Math.min(columns, app.envelopeLength)) return;
  const id = app.openId;
  refineTimer = setTimeout(async () => {
    const ticket = envelopeSeq.next();
    try {
      const doc = await request({ type: 'get', id, envelopeColumns: columns });
      if (envelopeSeq.accept(ticket) && app.openId === id && app.doc) {
        takeEnvelope(doc);
        drawWaveform();
      }
    } catch (error) {
      fail(error);
    }
  }, 150);
}

function drawWaveform() {
  if (!app.doc || $('detail-body').hidden) return;
  const width = Math.max(1, Math.floor(canvas.clientWidth));
  if (app.columnsKey === '' || !app.columns || app.columns.length !== width) {
    app.columns = W.columns(app.envelope, width);
    app.columnsKey = `${app.openId}:${width}`;
  }
  if (!colors) readColors();
  const ratio = canvas.width / width;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  W.draw(ctx, width, WAVE_HEIGHT, {
    duration: duration(), columns: app.columns, tracks: shownTracks(), selectedIndex: app.review ? app.review.selected : app.selected,
    draft: app.draft, cursor: app.cursor, focused: app.focused, playhead: app.playhead, colors,
  });
  canvas.setAttribute('aria-valuemax', duration().toFixed(1));
  canvas.setAttribute('aria-valuenow', app.cursor.toFixed(1));
  const parts = [`Cursor at ${F.formatTime(app.cursor)} of ${F.formatTime(duration())}`];
  if (app.draft) parts.push(`selection ${F.formatTime(app.draft.start)} to ${F.formatTime(app.draft.end)}, Enter marks it as a track`);
  canvas.setAttribute('aria-valuetext', parts.join(', '));
}

function timeAt(event) {
  const rect = canvas.getBoundingClientRect();
  const x = Math.max(0, Math.min(rect.width, event.clientX - rect.left));
  return rect.width ? (x / rect.width) * duration() : 0;
}

function edgeTolerance() {
  const width = canvas.getBoundingClientRect().width || 1;
  return (6 / width) * duration();
}

canvas.addEventListener('pointerdown', (event) => {
  if (event.button !== 0 || !duration()) return;
  const t = timeAt(event);
  const hit = T.hitTest(shownTracks(), t, edgeTolerance());
  if (app.review) {
    // Under review only the suggestions' edges move.
    if (hit && hit.edge !== 'body') app.drag = { mode: 'review-edge', index: hit.index, edge: hit.edge };
    if (hit) selectSuggestion(hit.index);
    if (app.drag) canvas.setPointerCapture(event.pointerId);
    event.preventDefault();
    return;
  }
  if (hit && hit.edge !== 'body') {
    app.drag = { mode: 'edge', index: hit.index, edge: hit.edge, moved: false };
    selectTrack(hit.index);
  } else if (hit) {
    app.drag = { mode: 'select' };
    selectTrack(hit.index);
  } else {
    app.drag = { mode: 'create', t0: t };
    app.draft = null;
  }
  canvas.setPointerCapture(event.pointerId);
  canvas.focus({ preventScroll: true });
  event.preventDefault();
});

canvas.addEventListener('pointermove', (event) => {
  const t = timeAt(event);
  const drag = app.drag;
  if (!drag) {
    const hit = duration() ? T.hitTest(shownTracks(), t, edgeTolerance()) : null;
    canvas.style.cursor = hit && hit.edge !== 'body' ? 'ew-resize' : hit ? 'pointer' : 'crosshair';
    return;
  }
  if (drag.mode === 'review-edge') {
    app.review.items = SG.moveEdge(app.review.items, drag.index, drag.edge, t, duration());
    renderReview();
    drawWaveform();
  } else if (drag.mode === 'edge') {
    app.tracks = T.moveEdge(app.tracks, drag.index, drag.edge, t, duration());
    drag.moved = true;
    renderTrackRange();
    drawWaveform();
  } else if (drag.mode === 'create') {
    app.draft = T.dragRange(app.tracks, drag.t0, t, duration());
    drawWaveform();
  }
});

function endDrag(event, cancelled) {
  const drag = app.drag;
  if (!drag) return;
  app.drag = null;
  if (drag.mode === 'edge' && drag.moved && !cancelled) {
    renderTracks();
    saveTracks();
  } else if (drag.mode === 'create') {
    const range = app.draft;
    app.draft = null;
    if (!cancelled && range && range.end - range.start >= T.MIN_TRACK_SECONDS) {
      addTrack(range);
    } else if (!cancelled) {
      app.cursor = Math.max(0, Math.min(duration(), timeAt(event)));
      app.keyAnchor = null;
    }
  }
  drawWaveform();
}
canvas.addEventListener('pointerup', (event) => endDrag(event, false));
canvas.addEventListener('pointercancel', (event) => endDrag(event, true));
canvas.addEventListener('focus', () => { app.focused = true; drawWaveform(); });
canvas.addEventListener('blur', () => { app.focused = false; drawWaveform(); });

canvas.addEventListener('keydown', (event) => {
  const d = duration();
  if (!d) return;
  // Suggestions under review are changed in their list, not marked anew.
  if (app.review && (event.shiftKey || event.key === 'Enter')) return;
  const steps = { ArrowLeft: -1, ArrowRight: 1, PageUp: -10, PageDown: 10 };
  let next = null;
  if (event.key in steps) next = app.cursor + steps[event.key] * (event.altKey ? 0.1 : 1);
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = d;
  if (next !== null) {
    event.preventDefault();
    next = Math.max(0, Math.min(d, Math.round(next * 10) / 10));
    if (event.shiftKey) {
      if (app.keyAnchor === null) app.keyAnchor = app.cursor;
      app.cursor = next;
      app.draft = T.dragRange(app.tracks, app.keyAnchor, app.cursor, d);
    } else {
      app.cursor = next;
      app.keyAnchor = null;
      app.draft = null;
    }
    drawWaveform();
  } else if (event.key === 'Enter' && app.draft) {
    event.preventDefault();
    const range = app.draft;
    app.draft = null;
    app.keyAnchor = null;
    if (range.end - range.start >= T.MIN_TRACK_SECONDS) addTrack(range);
    else say('A track must be at least half a second long.', 'error');
    drawWaveform();
  } else if (event.key === 'Escape' && app.draft) {
    event.preventDefault();
    app.draft = null;
    app.keyAnchor = null;
    drawWaveform();
  }
});

if (typeof ResizeObserver === 'function') new ResizeObserver(() => resizeWaveform()).observe(canvas);
else window.addEventListener('resize', resizeWaveform);
const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
const onTheme = () => { readColors(); drawWaveform(); };
if (darkQuery.addEventListener) darkQuery.addEventListener('change', onTheme);

// ---- tracks ----------------------------------------------------------------------

function selectedTrack() {
  return app.selected >= 0 ? app.tracks[app.selected] : null;
}

function selectTrack(index) {
  app.selected = index;
  renderTracks();
  renderTrackPanel();
  drawWaveform();
}

function addTrack(range) {
  const added = T.addTrack(app.tracks, range);
  if (!added) return;
  app.tracks = added.tracks;
  app.selected = app.tracks.indexOf(added.track);
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  saveTracks();
  say(`Marked “${added.track.name}” from ${F.formatTime(added.track.start)} to ${F.formatTime(added.track.end)}.`);
}

// The tracks go to the document as "settings" and "trackNames"; "update"
// replaces both whole, so each save carries all tracks.
function saveTracks(extra) {
  const id = app.openId;
  if (!id || !app.doc) return Promise.resolve();
  const written = T.writeTracks(app.tracks, app.doc.settings);
  Object.assign(app.doc, written, extra || {});
  return updates.update(id, Object.assign({}, written, extra || {})).then(adoptDocument, (error) => {
    fail(error);
    reloadOpenDocument(id);
  });
}

// After a failed save the page shows what the document really holds.
async function reloadOpenDocument(id) {
  if (updates.busy(id)) return;
  try {
    const doc = await request({ type: 'get', id, envelopeColumns: waveformColumns() });
    if (app.openId === id && !updates.busy(id)) {
      const selectedAnchor = selectedTrack() && selectedTrack().anchor;
      app.doc = takeEnvelope(doc);
      app.tracks = T.readTracks(doc);
      app.selected = app.tracks.findIndex((t) => t.anchor === selectedAnchor);
      renderDetail();
    }
  } catch (error) {
    fail(error);
  }
}

function renderTracks() {
  const key = focusKey();
  const list = $('tracks');
  list.replaceChildren(...app.tracks.map((track, index) => {
    const selected = index === app.selected;
    const anchorKey = F.trackKey(track.anchor);
    return el('li', { class: `track${selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select', 'aria-pressed': selected ? 'true' : 'false', 'data-focus': `track:${anchorKey}`,
        onclick: () => selectTrack(index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'track-name', text: track.name }),
        el('span', { class: 'track-range', text: `${F.formatTime(track.start)} – ${F.formatTime(track.end)}` }),
        el('span', { class: 'track-length', text: F.formatDuration(track.end - track.start) }),
      ]),
      el('button', {
        type: 'button', class: 'quiet small', 'data-focus': `preview:${anchorKey}`, 'aria-label': `Preview “${track.name}”`, text: 'Preview',
        onclick: () => { selectTrack(index); runExport('preview'); },
      }),
    ]);
  }));
  $('tracks-empty').hidden = app.tracks.length > 0;
  restoreFocus(key);
}

function renderTrackRange() {
  const track = selectedTrack();
  if (!track) return;
  if (document.activeElement !== $('track-start')) $('track-start').value = F.formatTime(track.start);
  if (document.activeElement !== $('track-end')) $('track-end').value = F.formatTime(track.end);
}

function renderTrackPanel() {
  const track = selectedTrack();
  $('track-panel').hidden = !track;
  if (!track) return;
  $('track-heading').textContent = track.name;
  if (document.activeElement !== $('track-name')) $('track-name').value = track.name;
  renderTrackRange();
  renderTagFields('ttag', G.tagsOfTrack(app.doc, track.anchor));
  renderTrackArt(track);
  const range = T.identifyRange(track, duration());
  const identifying = app.identify && app.identify.anchor === track.anchor && !app.identify.result && !app.identify.error;
  $('track-identify').disabled = !range.ok || Boolean(identifying);
  $('identify-hint').textContent = O.hint(range, track.end - track.start);
  renderIdentify();
}

$('track-name').addEventListener('change', () => {
  const track = selectedTrack();
  const name = $('track-name').value.trim();
  if (!track) return;
  if (!name) {
    $('track-name').value = track.name;
    return;
  }
  app.tracks = app.tracks.map((t) => (t === track ? Object.assign({}, t, { name }) : t));
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  drawWaveform();
  saveTracks();
});

function onRangeEdit() {
  const track = selectedTrack();
  if (!track) return;
  const start = F.parseTime($('track-start').value);
  const end = F.parseTime($('track-end').value);
  const result = T.setRange(app.tracks, app.selected, start, end, duration());
  if (result.error) {
    say(result.error, 'error');
    $('track-start').value = F.formatTime(track.start);
    $('track-end').value = F.formatTime(track.end);
    return;
  }
  const moved = result.tracks.find((t) => t.anchor === track.anchor);
  app.tracks = result.tracks;
  app.selected = app.tracks.indexOf(moved);
  renderTracks();
  renderTrackPanel();
  drawWaveform();
  saveTracks();
}
$('track-start').addEventListener('change', onRangeEdit);
$('track-end').addEventListener('change', onRangeEdit);

$('add-track').addEventListener('submit', (event) => {
  event.preventDefault();
  const start = F.parseTime($('add-start').value);
  const end = F.parseTime($('add-end').value);
  const probe = T.setRange(app.tracks.concat([{ anchor: -1, start: 0, end: 0, name: '' }]), app.tracks.length, start, end, duration());
  if (probe.error) {
    say(probe.error, 'error');
    return;
  }
  $('add-start').value = '';
  $('add-end').value = '';
  addTrack({ start, end });
});

$('track-remove').addEventListener('click', () => {
  const track = selectedTrack();
  if (!track) return;
  app.tracks = app.tracks.filter((t) => t !== track);
  app.selected = Math.min(app.selected, app.tracks.length - 1);
  const trackTags = G.trackTagsWithout(app.doc, track.anchor);
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  drawWaveform();
  saveTracks({ trackTags });
  say(`Removed “${track.name}”.`);
  const next = selectedTrack();
  restoreFocus(next ? `track:${F.trackKey(next.anchor)}` : '');
  if (!next) canvas.focus();
});

$('track-preview').addEventListener('click', () => runExport('preview'));
$('track-export').addEventListener('click', () => {
  const track = selectedTrack();
  if (!track) return;
  $('export-target').value = F.trackKey(track.anchor);
  app.exportName.edited = false;
  renderExportChoices();
  $('export-name').focus();
});

// ---- tags ------------------------------------------------------------------------

function buildTagFields(prefix, container, onChange) {
  const grid = el('div', { class: 'tag-grid' });
  for (const field of G.FIELDS) {
    const id = `${prefix}-${field.key}`;
    grid.append(el('label', { class: `field${field.key === 'comment' ? ' wide' : ''}`, for: id }, [
      el('span', { text: field.label }),
      el('input', { id, type: 'text', autocomplete: 'off', 'data-tag': field.key, inputmode: field.key === 'year' || field.key === 'trackNumber' ? 'numeric' : null, onchange: onChange }),
    ]));
  }
  container.append(grid, el('p', { class: 'save-state muted small', id: `${prefix}-state`, 'aria-live': 'polite' }));
}

function renderTagFields(prefix, tags) {
  for (const field of G.FIELDS) {
    const input = $(`${prefix}-${field.key}`);
    if (document.activeElement !== input) input.value = tags[field.key];
  }
}

function readTagFields(prefix) {
  const out = {};
  for (const field of G.FIELDS) out[field.key] = $(`${prefix}-${field.key}`).value;
  return out;
}

function saveState(prefix, text) {
  $(`${prefix}-state`).textContent = text;
}

function saveRecordingTags() {
  const id = app.openId;
  if (!id || !app.doc) return;
  const tags = G.compactTags(readTagFields('rtag'));
  app.doc.tags = tags;
  saveState('rtag', 'Saving…');
  updates.update(id, { tags }).then((doc) => {
    adoptDocument(doc);
    if (app.openId === id) saveState('rtag', 'Saved');
  }, (error) => {
    if (app.openId === id) saveState('rtag', '');
    fail(error);
  });
}

function saveTrackTags(anchor, tags) {
  const id = app.openId;
  if (!id || !app.doc) return Promise.resolve();
  const trackTags = G.trackTagsWith(app.doc, anchor, tags);
  app.doc.trackTags = trackTags;
  saveState('ttag', 'Saving…');
  return updates.update(id, { trackTags }).then((doc) => {
    adoptDocument(doc);
    if (app.openId === id) saveState('ttag', 'Saved');
  }, (error) => {
    if (app.openId === id) saveState('ttag', '');
    fail(error);
  });
}

// ---- export and preview -------------------------------------------------------

function buildExportChoices() {
  $('export-format').addEventListener('change', renderExportChoices);
  $('export-target').addEventListener('change', () => {
    app.exportName.edited = false;
    renderExportChoices();
  });
  $('export-name').addEventListener('input', () => { app.exportName.edited = true; });
  $('export-bitrate').addEventListener('change', async () => {
    const formatKey = $('export-format').value;
    const bitrate = Number($('export-bitrate').value);
    try {
      const reply = await request({ type: 'set-export-bitrate', format: formatKey, bitrate });
      applyPreferences(reply && reply.preferences);
    } catch (error) {
      fail(error);
      renderExportChoices();
    }
  });
  $('export-start').addEventListener('click', () => runExport('export'));
  $('progress-cancel').addEventListener('click', async () => {
    try {
      await request({ type: 'cancel-export' });
      $('progress-label').textContent = 'Cancelling…';
    } catch (error) {
      fail(error);
    }
  });
}

function exportTarget() {
  const key = $('export-target').value;
  return key ? app.tracks.find((t) => F.trackKey(t.anchor) === key) || null : null;
}

function renderExportChoices() {
  const targetSelect = $('export-target');
  const previous = targetSelect.value;
  const options = [el('option', { value: '', text: 'Whole recording' })].concat(app.tracks.map((track) =>
    el('option', { value: F.trackKey(track.anchor), text: `${track.name} (${F.formatTime(track.start)} – ${F.formatTime(track.end)})` })));
  targetSelect.replaceChildren(...options);
  targetSelect.value = app.tracks.some((t) => F.trackKey(t.anchor) === previous) ? previous : '';

  const formatKey = $('export-format').value || 'mp3';
  const info = S.formatInfo(formatKey, app.preferences);
  const bitrateSelect = $('export-bitrate');
  const chosen = S.bitrateFor(formatKey, app.preferences);
  if (info.bitrates.length) {
    bitrateSelect.replaceChildren(...info.bitrates.map((b) => el('option', { value: b, text: `${b} kbit/s` })));
    bitrateSelect.value = String(chosen);
    bitrateSelect.disabled = false;
  } else {
    bitrateSelect.replaceChildren(el('option', { value: '', text: 'Lossless' }));
    bitrateSelect.disabled = true;
  }
  if (!app.exportName.edited && app.doc) $('export-name').value = S.exportFileName(app.doc, exportTarget());
  const busy = Boolean(app.exporting);
  $('export-start').disabled = busy || !app.doc;
  $('export-all').disabled = busy || !app.doc || !app.tracks.length;
  $('track-preview').disabled = busy;
  $('track-export').disabled = busy;
  for (const button of $('tracks').querySelectorAll('button[data-focus^="preview:"]')) button.disabled = busy;
}

function trackPayload(track) {
  return track ? { anchor: track.anchor, start: track.start, end: track.end, name: track.name } : undefined;
}

async function runExport(kind) {
  if (app.exporting || !app.openId) return;
  const id = app.openId;
  const track = kind === 'preview' ? selectedTrack() : exportTarget();
  if (kind === 'preview' && !track) return;
  const formatKey = $('export-format').value || 'mp3';
  const bitrate = S.bitrateFor(formatKey, app.preferences) || 128;
  const name = $('export-name').value.trim() || S.exportFileName(app.doc, track);
  const body = kind === 'export'
    ? { type: 'export', id, format: formatKey, bitrate, filename: name }
    : { type: 'preview', id, format: 'm4a', bitrate: 128 };
  if (track) body.track = trackPayload(track);
  app.exporting = { kind };
  renderExportChoices();
  showProgress(kind === 'export' ? 'Choose where to save the file…' : 'Rendering preview…', null);
  try {
    const reply = await R.withProgress(request, body, onProgress);
    if (kind === 'export') say(`Exported “${name}”.`);
    else playPreview(reply && reply.base64, track, id);
  } catch (error) {
    fail(error);
  } finally {
    exportEnded();
  }
}

function exportEnded() {
  app.exporting = null;
  hideProgress();
  renderExportChoices();
  refreshStatus();
}

function onProgress(progress) {
  if (!progress || !progress.active) return;
  const kind = app.exporting ? app.exporting.kind : 'export';
  showProgress(progress.cancelled ? 'Cancelling…' : kind === 'export' ? 'Exporting…' : 'Rendering preview…', progress.fraction);
}

function showProgress(label, fraction) {
  $('progress').hidden = false;
  $('progress-label').textContent = label;
  const bar = $('progress-bar');
  if (typeof fraction === 'number') {
    bar.value = Math.max(0, Math.min(1, fraction));
    $('progress-value').textContent = `${Math.round(bar.value * 100)}%`;
  } else {
    bar.removeAttribute('value');
    $('progress-value').textContent = '';
  }
}

function hideProgress() {
  $('progress').hidden = true;
}

// A page loaded while an export runs still shows it and can cancel it.
async function followRunningExport() {
  try {
    let progress = await request({ type: 'export-status' });
    if (!progress || !progress.active) return;
    app.exporting = { kind: 'export', foreign: true };
    renderExportChoices();
    while (progress && progress.active && app.exporting && app.exporting.foreign) {
      showProgress(progress.cancelled ? 'Cancelling…' : 'An export is running…', progress.fraction);
      await new Promise((resolve) => setTimeout(resolve, 250));
      progress = await request({ type: 'export-status' });
    }
  } catch (error) {
    fail(error);
  }
  if (app.exporting && app.exporting.foreign) {
    app.exporting = null;
    hideProgress();
    renderExportChoices();
  }
}

function playPreview(base64, track, id) {
  if (typeof base64 !== 'string' || app.openId !== id) return;
  stopPreview();
  const blob = new Blob([R.base64ToBytes(base64)], { type: 'audio/mp4' });
  app.previewURL = URL.createObjectURL(blob);
  app.previewTrack = track;
  const audio = $('preview-audio');
  audio.src = app.previewURL;
  $('preview-label').textContent = `Preview of “${track.name}” (${F.formatTime(track.start)} – ${F.formatTime(track.end)})`;
  $('preview-box').hidden = false;
  const playing = audio.play();
  if (playing && playing.catch) playing.catch(() => {});
}

function stopPreview() {
  const audio = $('preview-audio');
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  if (app.previewURL) URL.revokeObjectURL(app.previewURL);
  app.previewURL = null;
  app.previewTrack = null;
  app.playhead = null;
  $('preview-box').hidden = true;
}

function followPlayhead() {
  const audio = $('preview-audio');
  if (!app.previewTrack || audio.paused) {
    app.playhead = null;
    drawWaveform();
    return;
  }
  app.playhead = app.previewTrack.start + audio.currentTime;
  drawWaveform();
  requestAnimationFrame(followPlayhead);
}
$('preview-audio').addEventListener('play', () => requestAnimationFrame(followPlayhead));
$('preview-audio').addEventListener('error', () => {
  if (app.previewURL) say('This preview cannot be played here.', 'error');
});

// ---- identification ----------------------------------------------------------------

async function identify() {
  const track = selectedTrack();
  if (!track || !app.openId) return;
  const range = T.identifyRange(track, duration());
  if (!range.ok) {
    say(range.hint, 'error');
    return;
  }
  const requestId = R.newRequestId();
  const run = { requestId, anchor: track.anchor, id: app.openId, result: null, error: null };
  app.identify = run;
  renderTrackPanel();
  try {
    // Online lookups take the whole track; the music folder its first seconds.
    run.result = await O.identifyRequest({
      id: run.id, requestId, track: { anchor: track.anchor, start: track.start, end: track.end, name: track.name },
    }, range);
  } catch (error) {
    run.error = R.errorText(error);
    if (app.identify === run) fail(error);
  }
  if (app.identify === run) renderTrackPanel();
}

function renderIdentify() {
  const track = selectedTrack();
  const run = app.identify;
  const box = $('identify-box');
  const mine = Boolean(run && track && run.anchor === track.anchor && run.id === app.openId);
  box.hidden = !mine;
  if (!mine) return;
  const result = run.result;
  const matched = result && result.state === 'matched';
  let text;
  if (run.error) text = run.error;
  else if (!result) text = 'Listening for a match…';
  else if (matched && suggestionsOf(result).length) text = 'Suggestions from the online database; pick the right one:';
  else if (matched) {
    const described = G.describeSuggestion(result.suggestion);
    text = described ? `Suggestion: ${described}` : 'A match was found, but it carries no title, artist or genre.';
  } else if (typeof result.message === 'string' && result.message) text = result.message;
  else text = { 'no-match': 'No match found.', cancelled: 'Identification cancelled.' }[result.state] || 'Identification ended.';
  $('identify-text').textContent = text;
  O.renderSuggestions($('identify-suggestions'), result, run.anchor);
  $('identify-online').textContent = result && typeof result.onlineMessage === 'string' ? result.onlineMessage : '';
  $('identify-online').hidden = !$('identify-online').textContent;
  box.dataset.state = run.error ? 'error' : result ? result.state : 'running';
  $('identify-cancel').hidden = Boolean(result || run.error);
  $('identify-apply').hidden = !(matched && G.describeSuggestion(result.suggestion));
  $('identify-shazam').hidden = !(matched && typeof result.shazamURL === 'string');
  $('identify-store').hidden = !(matched && typeof result.appleMusicURL === 'string');
}

function openLink(url) {
  request({ type: 'open-identification-link', url }).catch(fail);
}

function buildIdentify() {
  $('track-identify').addEventListener('click', identify);
  $('identify-cancel').addEventListener('click', () => {
    const run = app.identify;
    if (!run || run.result) return;
    request({ type: 'cancel-identification', requestId: run.requestId }).catch(fail);
  });
  $('identify-apply').addEventListener('click', async () => {
    const run = app.identify;
    if (!run || !run.result || run.id !== app.openId) return;
    const tags = G.withSuggestion(G.tagsOfTrack(app.doc, run.anchor), run.result.suggestion);
    renderTagFields('ttag', tags);
    await saveTrackTags(run.anchor, tags);
    say('The suggestion is now in the track\'s tags.');
  });
  $('identify-shazam').addEventListener('click', () => app.identify && app.identify.result && openLink(app.identify.result.shazamURL));
  $('identify-store').addEventListener('click', () => app.identify && app.identify.result && openLink(app.identify.result.appleMusicURL));
}

// ---- the desktop: shortcuts, recordings opened from a notification ---------------

function renderShortcut(status) {
  const shortcut = H.describe(status);
  $('shortcut-row').hidden = !shortcut.text;
  $('shortcut-text').textContent = shortcut.text;
  $('bind-shortcut').hidden = !shortcut.canBind;
}

function buildShortcuts() {
  $('bind-shortcut').addEventListener('click', async () => {
    const ticket = statusSeq.next();
    try {
      applyStatus(await request({ type: 'bind-shortcut' }), ticket);
    } catch (error) {
      fail(error);
    }
  });
  // The in-window shortcut does what the Record/Stop button would.
  document.addEventListener('keydown', (event) => {
    if (!H.isToggleKey(event)) return;
    event.preventDefault();
    if (!$('record').disabled) $('record').click();
  });
  window.addEventListener('karvonaopenrecording', (event) => {
    const id = event.detail && event.detail.id;
    if (typeof id === 'string') openRecording(id);
  });
}

// ---- start -----------------------------------------------------------------------

// ---- suggested tracks, track pictures, export of every track -------------------

function shownTracks() {
  return app.review ? app.review.items : app.tracks;
}

async function suggestTracks() {
  const id = app.openId;
  if (!id) return;
  const settings = SG.silenceSettings($('silence-db').value, $('silence-seconds').value);
  if (settings.error) {
    say(settings.error, 'error');
    return;
  }
  const button = $('suggest-tracks');
  button.disabled = true;
  $('suggest-state').textContent = 'Looking for tracks…';
  try {
    const reply = await request(Object.assign({ type: 'suggest-tracks', id }, settings));
    if (app.openId !== id) return;
    const items = SG.fromReply(reply);
    app.review = { items, selected: items.length ? 0 : -1, reply };
    renderReview();
    drawWaveform();
    if (items.length) $('review-list').querySelector('button').focus();
  } catch (error) {
    fail(error);
  } finally {
    button.disabled = false;
    $('suggest-state').textContent = '';
  }
}

function selectSuggestion(index) {
  if (!app.review) return;
  app.review.selected = index;
  renderReview();
  drawWaveform();
}

function renderReview() {
  const review = app.review;
  $('review').hidden = !review;
  for (const id of ['tracks', 'add-track', 'suggest-box']) $(id).hidden = Boolean(review);
  $('tracks-empty').hidden = Boolean(review) || app.tracks.length > 0;
  $('track-panel').hidden = Boolean(review) || !selectedTrack();
  if (!review) return;
  const items = review.items;
  $('review-basis').textContent = SG.basisText(review.reply, items.length);
  $('review-note').textContent = app.tracks.length
    ? `Applying replaces the ${F.plural(app.tracks.length, 'track', 'tracks')} marked now. Drag an edge on the waveform to move it.`
    : 'Drag an edge on the waveform to move it.';
  $('review-list').replaceChildren(...items.map((item, index) => {
    const who = [item.tags.artist, item.tags.album].filter(Boolean).join(' · ');
    return el('li', { class: `track${index === review.selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select review-select', 'aria-pressed': index === review.selected ? 'true' : 'false',
        'data-focus': `review:${index}`, onclick: () => selectSuggestion(index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'review-text' }, [
          el('span', { class: 'track-name', text: item.name }),
          el('span', { class: 'review-meta', text: [`${F.formatTime(item.start)} – ${F.formatTime(item.end)}`, who].filter(Boolean).join(' · ') }),
        ]),
      ]),
      index + 1 < items.length ? el('button', {
        type: 'button', class: 'quiet small', 'aria-label': `Merge “${item.name}” with the next track`, text: 'Merge',
        onclick: () => { app.review.items = SG.merge(app.review.items, index); selectSuggestion(index); },
      }) : null,
      el('button', {
        type: 'button', class: 'quiet small danger-text', 'aria-label': `Drop “${item.name}”`, text: 'Drop',
        onclick: () => {
          app.review.items = SG.drop(app.review.items, index);
          selectSuggestion(Math.min(index, app.review.items.length - 1));
        },
      }),
    ]);
  }));
  $('review-apply').disabled = !items.length;
}

async function applyReview() {
  const id = app.openId;
  if (!app.review || !id || !app.doc) return;
  const before = SG.undoChanges(app.doc);
  const changes = SG.changes(app.review.items, app.doc);
  const count = app.review.items.length;
  app.review = null;
  // Shown at once; the reply of the one update confirms it.
  const show = (change) => {
    Object.assign(app.doc, change);
    app.tracks = T.readTracks(app.doc);
    app.selected = app.tracks.length ? 0 : -1;
    renderDetail();
  };
  show(changes);
  try {
    adoptDocument(await updates.update(id, changes));
    sayWithUndo(`Applied ${F.plural(count, 'track', 'tracks')}.`, async () => {
      if (app.openId !== id) return;
      show(before);
      try {
        adoptDocument(await updates.update(id, before));
        say('The tracks are back as they were.');
      } catch (error) {
        fail(error);
        reloadOpenDocument(id);
      }
    });
  } catch (error) {
    fail(error);
    reloadOpenDocument(id);
  }
}

// A message with an Undo button that stays while it is of use.
function sayWithUndo(text, undo) {
  say(text);
  const item = Array.from($('messages').querySelectorAll('.message')).find((m) => m.dataset.text === text);
  if (!item) return;
  const button = el('button', { type: 'button', class: 'quiet small', text: 'Undo', onclick: () => { item.remove(); undo(); } });
  item.insertBefore(button, item.lastChild);
}

// ---- pictures

let artTicket = 0;
async function renderTrackArt(track) {
  const image = $('track-art-image');
  const name = app.doc && app.doc.trackArt && typeof app.doc.trackArt[F.trackKey(track.anchor)] === 'string'
    ? app.doc.trackArt[F.trackKey(track.anchor)] : '';
  $('track-art-remove').hidden = !name;
  if (!name) {
    image.hidden = true;
    image.removeAttribute('src');
    return;
  }
  if (image.dataset.name === name && !image.hidden) return;
  const ticket = ++artTicket;
  try {
    const picture = await request({ type: 'artwork', id: app.openId, name });
    if (ticket !== artTicket) return;
    image.src = `data:${picture.mime};base64,${picture.base64}`;
    image.dataset.name = name;
    image.alt = `Picture of “${track.name}”`;
    image.hidden = false;
  } catch (error) {
    image.hidden = true;
  }
}

async function setTrackPicture(file) {
  const track = selectedTrack();
  const id = app.openId;
  if (!track || !id) return;
  if (file && !/^image\/(png|jpeg)$/.test(file.type)) {
    say('Choose a PNG or JPEG picture of at most 10 MB.', 'error');
    return;
  }
  try {
    const base64 = file ? await readBase64(file) : '';
    adoptDocument(await request({ type: 'set-track-art', id, anchor: track.anchor, base64 }));
    say(file ? `“${track.name}” has a new picture.` : `Removed the picture of “${track.name}”.`);
  } catch (error) {
    fail(error);
  }
}

function readBase64(file) {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result).replace(/^data:[^,]*,/, ''));
    reader.onerror = () => reject(new Error('The picture could not be read.'));
    reader.readAsDataURL(file);
  });
}

function buildTrackArt() {
  const box = $('track-art');
  box.addEventListener('dragover', (event) => {
    event.preventDefault();
    box.classList.add('dropping');
  });
  box.addEventListener('dragleave', () => box.classList.remove('dropping'));
  box.addEventListener('drop', (event) => {
    event.preventDefault();
    box.classList.remove('dropping');
    const file = event.dataTransfer && event.dataTransfer.files[0];
    if (file) setTrackPicture(file);
  });
  $('track-art-file').addEventListener('change', () => {
    const file = $('track-art-file').files[0];
    $('track-art-file').value = '';
    if (file) setTrackPicture(file);
  });
  $('track-art-remove').addEventListener('click', () => setTrackPicture(null));
}

// ---- export of every track

function askAboutCollisions(reply) {
  const dialog = $('collisions');
  $('collisions-text').textContent = SG.collisionQuestion(reply);
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue), { once: true });
    dialog.showModal();
    $('collisions-cancel').focus();
  });
}

function renderBatch(progress) {
  const list = $('batch-tracks');
  const rows = progress && Array.isArray(progress.tracks) ? progress.tracks : null;
  list.hidden = !rows;
  if (!rows) return;
  list.replaceChildren(...rows.map((row) => el('li', { class: `batch-track ${row.state}` }, [
    el('span', { class: 'batch-file', text: row.file }),
    el('span', { class: 'batch-state', text: row.state === 'exporting' ? `${Math.round((row.fraction || 0) * 100)}%` : SG.stateLabel(row.state) }),
  ])));
}

async function exportAll() {
  if (app.exporting || !app.openId || !app.tracks.length) return;
  const id = app.openId;
  const formatKey = $('export-format').value || 'mp3';
  const bitrate = S.bitrateFor(formatKey, app.preferences) || 128;
  const body = {
    type: 'export-all', id, format: formatKey, bitrate, pattern: $('export-pattern').value,
    tracks: app.tracks.map(trackPayload),
  };
  app.exporting = { kind: 'export-all' };
  renderExportChoices();
  showProgress('Choose a folder for the tracks…', null);
  const onBatchProgress = (progress) => {
    if (!progress || !progress.active) return;
    showProgress(progress.cancelled ? 'Cancelling…' : 'Exporting all tracks…', progress.fraction);
    renderBatch(progress);
  };
  try {
    let reply = await R.withProgress(request, body, onBatchProgress);
    if (reply && reply.state === 'collisions') {
      hideProgress();
      const choice = await askAboutCollisions(reply);
      showProgress('Exporting all tracks…', null);
      reply = await R.withProgress(request, { type: 'export-all', token: reply.token, collision: choice === 'cancel' ? '' : choice }, onBatchProgress);
    }
    renderBatch(reply);
    say(SG.summaryText(reply), reply && (reply.failed > 0) ? 'error' : 'info');
  } catch (error) {
    fail(error);
  } finally {
    exportEnded();
  }
}

function buildSuggestions() {
  $('silence-db').value = String(SG.DEFAULT_THRESHOLD_DB);
  $('silence-seconds').value = String(SG.DEFAULT_MINIMUM_SILENCE);
  $('export-pattern').value = SG.DEFAULT_PATTERN;
  $('suggest-tracks').addEventListener('click', suggestTracks);
  $('review-apply').addEventListener('click', applyReview);
  $('review-cancel').addEventListener('click', () => {
    app.review = null;
    renderReview();
    drawWaveform();
    $('suggest-tracks').focus();
  });
  $('export-all').addEventListener('click', exportAll);
  buildTrackArt();
}

function start() {
  renderChoices(null);
  buildAutoStop();
  buildSuggestions();
  buildSourcePicker();
  buildMeter();
  buildLibraryTools();
  buildTagFields('rtag', $('recording-tags'), saveRecordingTags);
  buildTagFields('ttag', $('track-tags'), () => {
    const track = selectedTrack();
    if (track) saveTrackTags(track.anchor, readTagFields('ttag'));
  });
  buildExportChoices();
  buildIdentify();
  O.attach({
    request, say, fail, confirm: confirmAction, newRequestId: () => R.newRequestId(), errorText: R.errorText,
    update: (id, changes) => updates.update(id, changes), adopt: adoptDocument,
    state: () => ({ doc: app.doc, openId: app.openId, tracks: app.tracks }),
    showTrackTags: (anchor, tags) => {
      const track = selectedTrack();
      if (track && track.anchor === anchor) renderTagFields('ttag', tags);
    },
    settingsChanged: () => { if (selectedTrack()) renderTrackPanel(); },
  });
  buildShortcuts();
  readColors();
  drawMeter();

  window.addEventListener('karvonachange', () => refreshStatus());
  window.addEventListener('karvonalibrarychange', () => refreshLibrary());

  // A fresh or reloaded page learns everything from its own requests.
  refreshStatus();
  request({ type: 'preferences' }).then((reply) => applyPreferences(reply && reply.preferences), fail);
  refreshLibrary();
  refreshSources();
  followRunningExport();
}

start();
