// Each view of the workspace page mounted alone, in headless Chromium, on a
// store with a fixed state and no native side: what it shows, and which
// actions it sends when used. The page's own markup and styles are loaded;
// its entry module is replaced by one that mounts a single view.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch } = require('./cdp.js');

const FLOW = path.resolve(__dirname, '../../../resources/Flow');
const COPY = fs.mkdtempSync(path.join(os.tmpdir(), 'karvona-views-'));

// The entry that mounts one view: window.__mount(name, state, answers)
// builds views/<name>.js on a fresh store with `state` over the initial
// one; `answers` are what the handlers of some actions give back (the
// request layer's part). Every action dispatched lands in window.__sent.
function harness() {
  const views = fs.readdirSync(path.join(FLOW, 'views')).filter((f) => f.endsWith('.js'));
  return `import { actions, initialState } from './actions.js';
import { createStore } from './store.js';
${views.map((f, i) => `import * as v${i} from './views/${f}';`).join('\n')}
const VIEWS = { ${views.map((f, i) => `'${f.slice(0, -3)}': v${i}`).join(', ')} };
// The page's own entry shows the page once the app has answered; here at once.
document.documentElement.classList.remove('starting');
window.__mount = (name, state, answers) => {
  const given = Object.assign({}, state);
  if (Array.isArray(given.envelope)) given.envelope = Float32Array.from(given.envelope);
  const store = createStore(actions, Object.assign(initialState(), given));
  window.__sent = [];
  store.observe((type, payload) => window.__sent.push(payload === undefined ? { type } : { type, payload: JSON.parse(JSON.stringify(payload)) }));
  for (const [type, value] of Object.entries(answers || {})) store.handle(type, () => value);
  const build = Object.entries(VIEWS[name]).find(([key]) => key.startsWith('build'))[1];
  build(store);
  window.__store = store;
};
`;
}

let browser;
test.before(async () => {
  fs.cpSync(FLOW, COPY, { recursive: true });
  fs.writeFileSync(path.join(COPY, 'editor.js'), harness());
  browser = await launch();
});
test.after(async () => {
  if (browser) await browser.close();
  fs.rmSync(COPY, { recursive: true, force: true });
});

// A page with only `name` built on `state`; the actions it sent during its
// build are forgotten. A recording open shows the panels the recording and
// the tracks views would show.
async function mount(t, name, state, answers) {
  const page = await browser.newPage({});
  t.after(async () => {
    const errors = page.errors.slice();
    await page.close();
    assert.deepEqual(errors, [], 'the page logged no errors');
  });
  await page.goto(pathToFileURL(path.join(COPY, 'editor.html')).href);
  await page.waitFor(() => typeof window.__mount === 'function', [], 'the harness');
  await page.evaluate((n, s, a) => window.__mount(n, s, a), name, state || {}, answers || {});
  if (state && state.doc && name !== 'recording') {
    await page.evaluate((panel) => {
      document.getElementById('detail-empty').hidden = true;
      document.getElementById('detail-body').hidden = false;
      if (panel) document.getElementById('track-panel').hidden = false;
    }, name !== 'tracks');
  }
  await page.evaluate(() => { window.__sent.length = 0; });
  return page;
}

const sent = (page) => page.evaluate(() => window.__sent);
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const dispatch = (page, type, payload) => page.evaluate((ty, p) => { window.__store.dispatch(ty, p); }, type, payload);
const texts = (page, selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (n) => n.textContent), selector);
const prop = (page, selector, name) => page.evaluate((s, n) => document.querySelector(s)[n], selector, name);
// Disabled, or only said to be while it keeps the keyboard focus.
const off = (page, selector) => page.evaluate((s) => {
  const node = document.querySelector(s);
  return node.disabled || node.getAttribute('aria-disabled') === 'true';
}, selector);
const setValue = (page, selector, value, event) => page.evaluate((s, v, e) => {
  const node = document.querySelector(s);
  node.value = v;
  node.dispatchEvent(new Event(e, { bubbles: true }));
}, selector, value, event || 'change');

const FRIDAY = Date.UTC(2025, 4, 16, 20, 40);
const KEY = (anchor) => anchor.toFixed(6);

// An open two-minute recording with two tracks, the second selected.
function openRecording(extra) {
  const tracks = [
    { anchor: 10, start: 10, end: 40, name: 'Opening' },
    { anchor: 50, start: 50, end: 90, name: 'Night Drive' },
  ];
  const doc = {
    id: 'REC-1', title: 'Friday set', created: FRIDAY, duration: 120, sampleRate: 48000, channels: 2, note: 'Saved',
    settings: { tracks: tracks.map(({ anchor, start, end }) => ({ anchor, start, end })) },
    trackNames: { [KEY(10)]: 'Opening', [KEY(50)]: 'Night Drive' },
    tags: { album: 'Friday sessions' },
    trackTags: { [KEY(50)]: { title: 'Night Drive', artist: 'Mira Vale' } },
  };
  return Object.assign({
    listed: true, recordings: [doc], openId: doc.id, doc, tracks, selected: 1,
    envelope: Array.from({ length: 600 }, (_, i) => 0.2 + 0.6 * Math.abs(Math.sin(i / 15))), envelopeLength: 600,
  }, extra || {});
}

test('list: the search\'s matches in order, the open one marked, storage; opening, searching, sorting, renaming, deleting, clearing', async (t) => {
  const recordings = [
    { id: 'A', title: 'Night radio', created: FRIDAY, duration: 3600, note: 'Auto-stopped' },
    { id: 'B', title: 'Morning set', created: FRIDAY - 3600000, duration: 600, note: 'Saved' },
    { id: 'C', title: 'Late night mix', created: FRIDAY - 7200000, duration: 1800, note: 'Saved' },
  ];
  const page = await mount(t, 'list', {
    listed: true, recordings, query: 'night', sortKey: 'title', openId: 'C',
    storage: { count: 3, bytes: 350000000, files: 6, canClear: true },
  }, { renameRecording: true });
  assert.deepEqual(await texts(page, '#recordings .recording-title'), ['Late night mix', 'Night radio']);
  assert.equal(await page.text('#library-count'), '2 recordings of 3 match “night”.');
  assert.equal(await page.evaluate(() => document.querySelector('#recordings li.open .recording-title').textContent), 'Late night mix');
  assert.equal(await page.text('#storage-text'), '3 recordings · 350 MB');
  assert.equal(await prop(page, '#clear-library', 'disabled'), false);
  assert.deepEqual(await texts(page, '#recordings .recording-note.notable'), ['Auto-stopped']);

  await page.click('#recordings li:nth-child(2) .recording-open');
  await setValue(page, '#library-search', 'morning', 'input');
  await setValue(page, '#library-sort', 'oldest');
  await page.click('#clear-library');
  await page.click('#add-sample');
  assert.deepEqual(await sent(page), [
    { type: 'openRecording', payload: { id: 'A' } }, { type: 'search', payload: 'morning' },
    { type: 'sortBy', payload: 'oldest' }, { type: 'clearLibrary' }, { type: 'addSample' },
  ]);
  assert.deepEqual(await texts(page, '#recordings .recording-title'), ['Morning set'], 'drawn again from the store');

  await clearSent(page);
  await page.click('#recordings li:first-child [data-focus^="rename:"]');
  await page.evaluate(() => document.activeElement.select());
  await page.type('Breakfast set');
  await page.press('Enter');
  await page.waitFor(() => document.querySelector('#recordings li:first-child .recording-title'), [], 'the row back');
  assert.ok(await page.evaluate(() => document.activeElement.dataset.focus === 'rename:B'), 'focus back on Rename');
  await page.click('#recordings li:first-child [data-focus^="delete:"]');
  assert.deepEqual(await sent(page), [
    { type: 'renameRecording', payload: { id: 'B', title: 'Breakfast set' } }, { type: 'deleteRecording', payload: 'B' },
  ]);

  // An empty library says so; a closed recording hands the focus to its row.
  await dispatch(page, 'search', '');
  await page.evaluate(() => document.querySelector('#recordings [data-focus="open:A"]').focus());
  await dispatch(page, 'openRecording', { id: 'C' });
  await page.evaluate(() => document.activeElement.blur());
  await dispatch(page, 'closeRecording');
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), 'open:C');
  await dispatch(page, 'libraryListed', []);
  assert.equal(await prop(page, '#library-empty', 'hidden'), false);
  assert.equal(await prop(page, '#library-tools', 'hidden'), true);
});

test('recording: its facts and the waveform\'s state; marking, selecting, moving an edge and closing send actions', async (t) => {
  const page = await mount(t, 'recording', openRecording({ cursor: 5 }));
  assert.equal(await page.text('#detail-title'), 'Friday set');
  assert.match(await page.text('#detail-meta'), /· 2:00 · 48 kHz · stereo · Saved$/);
  assert.equal(await prop(page, '#detail-body', 'hidden'), false);
  assert.equal(await page.evaluate(() => document.getElementById('waveform').getAttribute('aria-valuetext')), 'Cursor at 0:05.0 of 2:00.0');
  // The selected track is drawn in its own colour.
  const colour = (seconds) => page.evaluate((s) => {
    const canvas = document.getElementById('waveform');
    const x = Math.round((s / 120) * canvas.width);
    return Array.from(canvas.getContext('2d').getImageData(x, 4, 1, 1).data).join(',');
  }, seconds);
  assert.notEqual(await colour(70), await colour(25));
  assert.notEqual(await colour(25), await colour(100));

  await page.drag('#waveform', 95 / 120, 110 / 120);
  // A late layout (a font, a busy machine) may tell its new width between.
  const marking = (await sent(page)).filter((a) => a.type !== 'waveformResized');
  assert.equal(marking[0].type, 'startDrag');
  assert.equal(marking[0].payload.mode, 'create');
  assert.ok(marking.some((a) => a.type === 'dragTo'));
  const added = marking.find((a) => a.type === 'addTrack');
  assert.ok(added && Math.abs(added.payload.start - 95) < 1 && Math.abs(added.payload.end - 110) < 1, JSON.stringify(added));
  assert.deepEqual(marking.slice(-2).map((a) => a.type), ['endDrag', 'addTrack']);

  await clearSent(page);
  await page.drag('#waveform', 20 / 120, 22 / 120);
  const selecting = (await sent(page)).filter((a) => !['dragTo', 'waveformFocused', 'waveformResized'].includes(a.type));
  assert.deepEqual(selecting, [
    { type: 'startDrag', payload: { mode: 'select' } }, { type: 'selectTrack', payload: 0 }, { type: 'endDrag', payload: selecting[2].payload },
  ]);
  assert.equal(selecting[2].payload.cancelled, false);

  await clearSent(page);
  await page.drag('#waveform', 40 / 120, 44 / 120);
  const edge = (await sent(page)).filter((a) => a.type !== 'waveformResized');
  assert.deepEqual(edge[0].payload, { mode: 'edge', index: 0, edge: 'end', moved: false });
  assert.ok(await page.evaluate(() => window.__store.state.tracks[0].end > 42), 'the store moved the edge');

  await clearSent(page);
  await dispatch(page, 'moveCursor', { to: 30, select: true });
  assert.match(await page.evaluate(() => document.getElementById('waveform').getAttribute('aria-valuetext')), /selection 0:05.0 to /);
  await page.click('#close-detail');
  assert.deepEqual((await sent(page)).map((a) => a.type).filter((type) => !type.startsWith('waveform')), ['moveCursor', 'closeRecording']);
  assert.equal(await prop(page, '#detail-body', 'hidden'), true);
  assert.equal(await prop(page, '#detail-empty', 'hidden'), false);
});

test('tracks: the list and the selected track\'s panel; selecting, previewing, renaming, typed ranges, removing, exporting one', async (t) => {
  const page = await mount(t, 'tracks', openRecording());
  assert.deepEqual(await texts(page, '#tracks .track-name'), ['Opening', 'Night Drive']);
  assert.deepEqual(await texts(page, '#tracks .track-range'), ['0:10.0 – 0:40.0', '0:50.0 – 1:30.0']);
  assert.equal(await page.evaluate(() => document.querySelector('#tracks li.selected .track-name').textContent), 'Night Drive');
  assert.equal(await page.text('#track-heading'), 'Night Drive');
  assert.deepEqual(await page.evaluate(() => ['track-name', 'track-start', 'track-end'].map((id) => document.getElementById(id).value)), ['Night Drive', '0:50.0', '1:30.0']);
  assert.equal(await prop(page, '#tracks-empty', 'hidden'), true);

  await page.click('#tracks li:first-child .track-select');
  await page.click('#tracks li:nth-child(2) [data-focus^="preview:"]');
  await page.fill('#track-name', 'Drive');
  await page.fill('#track-end', '1:35');
  await page.click('#track-export');
  await page.fill('#add-start', '1:40');
  await page.fill('#add-end', '1:50');
  await page.click('#add-track button[type="submit"]');
  assert.equal(await page.text('#track-heading'), 'Track 3', 'the new track is selected');
  await page.click('#track-remove');
  assert.deepEqual(await sent(page), [
    { type: 'selectTrack', payload: 0 }, { type: 'selectTrack', payload: 1 }, { type: 'previewTrack' },
    { type: 'renameTrack', payload: 'Drive' }, { type: 'setTrackRange', payload: { start: 50, end: 95 } },
    { type: 'chooseExportTarget', payload: { key: KEY(50), focus: true } },
    { type: 'addTrack', payload: { start: 100, end: 110 } }, { type: 'removeTrack' },
  ]);
  assert.deepEqual(await texts(page, '#tracks .track-name'), ['Opening', 'Drive']);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.focus), `track:${(50).toFixed(6)}`, 'the focus on the next track');

  // A range the model refuses is told and the fields go back; nothing is sent.
  await clearSent(page);
  await page.fill('#track-start', '0:20');
  assert.deepEqual(await sent(page), [{ type: 'notify', payload: { text: 'This range overlaps “Opening”.', kind: 'error' } }]);
  assert.equal(await prop(page, '#track-start', 'value'), '0:50.0');

  // While exporting, previews wait; while suggestions are reviewed, the list steps aside.
  await dispatch(page, 'exportStarted', { kind: 'export' });
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#tracks [data-focus^="preview:"], #track-preview, #track-export'), (b) => b.disabled)), [true, true, true, true]);
  await dispatch(page, 'reviewShown', { id: 'REC-1', reply: { basis: 'silence', tracks: [{ start: 0, end: 60 }] } });
  assert.deepEqual(await page.evaluate(() => ['tracks', 'add-track', 'track-panel'].map((id) => document.getElementById(id).hidden)), [true, true, true]);
});

test('export: the form from the preferences and the target, progress and the rows of every track; each button sends its action', async (t) => {
  const preferences = {
    exportBitrates: { mp3: 320 },
    choices: { autoStop: [{ seconds: 0, label: 'Off' }], formats: [{ key: 'mp3', label: 'MP3', bitrates: [128, 320] }, { key: 'flac', label: 'FLAC', bitrates: [] }] },
  };
  const page = await mount(t, 'export', openRecording({ preferences, exportTarget: KEY(50) }));
  const options = (id) => page.evaluate((i) => Array.from(document.getElementById(i).options, (o) => [o.value, o.textContent]), id);
  assert.deepEqual(await options('export-format'), [['mp3', 'MP3'], ['flac', 'FLAC']]);
  assert.deepEqual(await options('export-target'), [['', 'Whole recording'], [KEY(10), 'Opening (0:10.0 – 0:40.0)'], [KEY(50), 'Night Drive (0:50.0 – 1:30.0)']]);
  assert.equal(await prop(page, '#export-target', 'value'), KEY(50));
  assert.equal(await prop(page, '#export-bitrate', 'value'), '320');
  assert.equal(await prop(page, '#export-name', 'value'), 'Night Drive');
  assert.equal(await prop(page, '#export-pattern', 'value'), '<track number> <artist> - <title>');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('export-start').disabled, document.getElementById('export-all').disabled]), [false, false]);
  assert.equal(await prop(page, '#progress', 'hidden'), true);

  await page.click('#export-start');
  await setValue(page, '#export-bitrate', '128');
  await page.click('#export-all');
  await setValue(page, '#export-target', '');
  await page.fill('#export-name', 'Mine');
  await page.fill('#export-name', 'Mine too');
  await page.click('#export-start');
  assert.deepEqual(await sent(page), [
    { type: 'exportRecording', payload: { name: 'Night Drive', format: 'mp3' } },
    { type: 'setExportBitrate', payload: { format: 'mp3', bitrate: 128 } },
    { type: 'exportAll', payload: { pattern: '<track number> <artist> - <title>', format: 'mp3' } },
    { type: 'chooseExportTarget', payload: { key: '' } }, { type: 'exportNameEdited' },
    { type: 'exportRecording', payload: { name: 'Mine too', format: 'mp3' } },
  ]);

  // A lossless format has no bitrate; a running export shows its progress,
  // its tracks and Cancel, and holds the buttons.
  await setValue(page, '#export-format', 'flac');
  assert.deepEqual(await options('export-bitrate'), [['', 'Lossless']]);
  assert.equal(await prop(page, '#export-bitrate', 'disabled'), true);
  await clearSent(page);
  await dispatch(page, 'exportStarted', { kind: 'export-all' });
  await dispatch(page, 'exportProgress', { label: 'Exporting all tracks…', fraction: 0.4 });
  await dispatch(page, 'exportRows', { tracks: [{ file: '01 Opening.flac', state: 'done' }, { file: '02 Night Drive.flac', state: 'exporting', fraction: 0.25 }] });
  assert.equal(await page.text('#progress-label'), 'Exporting all tracks…');
  assert.equal(await page.text('#progress-value'), '40%');
  assert.deepEqual(await texts(page, '#batch-tracks .batch-state'), ['Done', '25%']);
  assert.deepEqual([await off(page, '#export-start'), await off(page, '#export-all')], [true, true]);
  await page.click('#progress-cancel');
  await dispatch(page, 'chooseExportTarget', { key: KEY(10), focus: true });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'export-name');
  assert.equal(await prop(page, '#export-name', 'value'), 'Opening');
  assert.deepEqual((await sent(page)).map((a) => a.type), ['exportStarted', 'exportProgress', 'exportRows', 'cancelExport', 'chooseExportTarget']);
});

test('review: the suggestions, their basis and what applying replaces; merge, drop, select, apply, cancel, and asking again', async (t) => {
  const reply = {
    basis: 'player',
    tracks: [
      { start: 2, end: 61, name: 'Morning Light', tags: { artist: 'Ana Ruiz', album: 'Radio hour' } },
      { start: 63, end: 100, name: 'Drift', tags: { artist: 'Low Tide' } },
      { start: 100, end: 118, name: 'Station ident', tags: {} },
    ],
  };
  const page = await mount(t, 'review', openRecording());
  assert.equal(await prop(page, '#review', 'hidden'), true);
  assert.equal(await prop(page, '#suggest-box', 'hidden'), false);
  await dispatch(page, 'reviewShown', { id: 'REC-1', reply });
  await dispatch(page, 'selectSuggestion', 1);
  assert.equal(await prop(page, '#review', 'hidden'), false);
  assert.equal(await prop(page, '#suggest-box', 'hidden'), true);
  assert.equal(await page.text('#review-basis'), '3 tracks from what the browser reported playing, moved to the nearest silence.');
  assert.equal(await page.text('#review-note'), 'Applying replaces the 2 tracks marked now. Drag an edge on the waveform to move it.');
  assert.deepEqual(await texts(page, '#review-list .review-meta'), ['0:02.0 – 1:01.0 · Ana Ruiz · Radio hour', '1:03.0 – 1:40.0 · Low Tide', '1:40.0 – 1:58.0']);
  assert.equal(await page.evaluate(() => document.querySelector('#review-list li.selected .track-name').textContent), 'Drift');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#review-list li:last-child button[aria-label^="Merge"]').length), 0, 'the last one merges with nothing');

  await clearSent(page);
  await page.click('#review-list li:first-child .review-select');
  await page.click('#review-list li:nth-child(2) button[aria-label^="Merge"]');
  assert.deepEqual(await texts(page, '#review-list .track-name'), ['Morning Light', 'Drift']);
  await page.click('#review-list li:first-child button[aria-label^="Drop"]');
  await page.click('#review-apply');
  await page.click('#review-cancel');
  assert.deepEqual(await sent(page), [
    { type: 'selectSuggestion', payload: 0 }, { type: 'mergeSuggestion', payload: 1 }, { type: 'dropSuggestion', payload: 0 },
    { type: 'applySuggestions' }, { type: 'closeReview' },
  ]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'suggest-tracks');
  assert.equal(await prop(page, '#review', 'hidden'), true);

  await clearSent(page);
  await page.fill('#silence-db', 'loud');
  await page.click('#suggest-tracks');
  await page.fill('#silence-db', '-45');
  await page.click('#suggest-tracks');
  const asked = await sent(page);
  assert.equal(asked[0].type, 'notify');
  assert.equal(asked[0].payload.kind, 'error');
  assert.deepEqual(asked[1], { type: 'suggestTracks', payload: { thresholdDb: -45, minimumSilence: 1.5 } });
});

test('status: the record control, the session and its source, auto-stop, the source picker, the notice', async (t) => {
  const preferences = { selectedSeconds: 600, choices: { autoStop: [{ seconds: 0, label: 'Off' }, { seconds: 600, label: '10 minutes' }], formats: [{ key: 'mp3', label: 'MP3', bitrates: [128] }] } };
  const status = {
    state: 'recording', session: { id: 'S', title: 'Firefox recording', duration: 65, durationLimitSeconds: 600 },
    source: { name: 'Firefox' }, error: 'No audio is arriving. Check Firefox playback.', errorCode: 'noAudio',
  };
  const sources = { selected: 'chromium', sources: [{ id: '', name: 'Any browser (automatic)', automatic: true }, { id: 'chromium', name: 'Chromium', running: false }] };
  const page = await mount(t, 'status', { status, preferences, sources });
  assert.deepEqual(await page.evaluate(() => ['record-label', 'session-state', 'session-clock', 'session-limit', 'session-source', 'live-meta', 'notice-text'].map((id) => document.getElementById(id).textContent)),
    ['Stop', 'Recording', '1:05', 'Stops at 10:00', 'From Firefox', 'Recording · 1:05', 'No audio is arriving. Check Firefox playback.']);
  assert.equal(await page.evaluate(() => document.getElementById('record').getAttribute('aria-label')), 'Stop recording');
  assert.deepEqual(await page.evaluate(() => ['live-row', 'notice', 'open-permissions', 'source'].map((id) => document.getElementById(id).hidden)), [false, false, false, true]);
  assert.deepEqual(await texts(page, '#auto-stop option'), ['Off', '10 minutes']);
  assert.equal(await prop(page, '#auto-stop', 'value'), '600');
  assert.deepEqual(await texts(page, '#source option'), ['Any browser (automatic)', 'Chromium — not running']);

  await page.click('#record');
  await page.click('#open-permissions');
  await setValue(page, '#auto-stop', '0');
  await dispatch(page, 'statusReceived', { state: 'idle' });
  await setValue(page, '#source', '');
  assert.deepEqual(await sent(page), [
    { type: 'toggleRecording' }, { type: 'openSoundSettings' }, { type: 'selectDuration', payload: 0 },
    { type: 'statusReceived', payload: { state: 'idle' } }, { type: 'setSource', payload: { id: '', label: 'Any browser (automatic)' } },
    { type: 'refreshSources' },
  ]);
  assert.equal(await page.text('#record-label'), 'Record');
  await dispatch(page, 'recordPending', true);
  assert.equal(await off(page, '#record'), true, 'one start at a time');
});

test('messages: news, a failure that stays, Undo sending its action, and the questions answered', async (t) => {
  const page = await mount(t, 'messages');
  await dispatch(page, 'notify', { text: 'Could not read it.', kind: 'error' });
  await dispatch(page, 'notify', { text: 'Saved.', kind: 'info' });
  await dispatch(page, 'notify', { text: 'Applied 2 tracks.', kind: 'info', undo: { type: 'undoSuggestions', payload: { id: 'R' } } });
  assert.deepEqual(await texts(page, '#messages .message p'), ['Could not read it.', 'Applied 2 tracks.']);
  await clearSent(page);
  await page.click('#messages .message:last-child button:not(.message-close)');
  assert.deepEqual(await sent(page), [{ type: 'undoSuggestions', payload: { id: 'R' } }]);
  assert.deepEqual(await texts(page, '#messages .message p'), ['Could not read it.']);

  const answer = (type, payload) => page.evaluate((ty, p) => { window.__answer = window.__store.dispatch(ty, p); }, type, payload);
  await answer('confirm', { title: 'Delete recording?', text: 'Move “A” to the Trash?', ok: 'Move to Trash' });
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the question');
  assert.deepEqual(await page.evaluate(() => [document.getElementById('confirm').open, document.activeElement.id, document.getElementById('confirm-ok').textContent]), [true, 'confirm-cancel', 'Move to Trash']);
  await page.click('#confirm-ok');
  assert.equal(await page.evaluate(() => window.__answer), true);
  await answer('askCollisions', { count: 1, folder: '/home/user/Music', names: ['01 A.mp3'] });
  await page.waitFor(() => document.getElementById('collisions').open, [], 'the other question');
  await page.click('#collisions button[value="keep-both"]');
  assert.equal(await page.evaluate(() => window.__answer), 'keep-both');
});

test('keyboard: the waveform\'s keys move and select, Enter marks, Ctrl+R records, the global shortcut is offered', async (t) => {
  const page = await mount(t, 'keyboard', openRecording({ cursor: 100, status: { state: 'idle', globalShortcut: { state: 'unbound' } } }));
  assert.equal(await page.text('#shortcut-text'), 'Ctrl+R starts and stops recording while Karvona is in front.');
  await page.evaluate(() => document.getElementById('detail-body').querySelector('#waveform').focus());
  await page.press('ArrowRight');
  await page.press('ArrowRight', ['Shift']);
  await page.press('ArrowRight', ['Shift']);
  await page.press('Enter');
  await page.press('r', ['Control']);
  await page.click('#bind-shortcut');
  assert.deepEqual(await sent(page), [
    { type: 'moveCursor', payload: { to: 101, select: false } }, { type: 'moveCursor', payload: { to: 102, select: true } },
    { type: 'moveCursor', payload: { to: 103, select: true } }, { type: 'dropSelection' },
    { type: 'addTrack', payload: { start: 101, end: 103 } }, { type: 'toggleRecording' }, { type: 'bindShortcut' },
  ]);
});

test('tags: the recording\'s and the selected track\'s fields, each set saved whole, and how the save went', async (t) => {
  const page = await mount(t, 'tags', openRecording());
  assert.equal(await prop(page, '#rtag-album', 'value'), 'Friday sessions');
  assert.deepEqual(await page.evaluate(() => ['title', 'artist', 'album'].map((k) => document.getElementById(`ttag-${k}`).value)), ['Night Drive', 'Mira Vale', '']);
  await page.fill('#rtag-year', '2025');
  await page.fill('#ttag-genre', 'Electronic');
  const [recording, track] = await sent(page);
  assert.deepEqual([recording.type, recording.payload.album, recording.payload.year], ['saveRecordingTags', 'Friday sessions', '2025']);
  assert.deepEqual([track.type, track.payload.anchor, track.payload.tags.title, track.payload.tags.genre], ['saveTrackTags', 50, 'Night Drive', 'Electronic']);
  await dispatch(page, 'tagSaveState', { prefix: 'ttag', text: 'Saved' });
  assert.equal(await page.text('#ttag-state'), 'Saved');
  await dispatch(page, 'selectTrack', 0);
  assert.equal(await prop(page, '#ttag-title', 'value'), '', 'the other track\'s tags');
});

// A 2 x 3 PNG.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR42mM4IScHRAwMDBQAGfwnzuwAAAAASUVORK5CYII=';

test('pictures: the selected track\'s picture once it came, removing it, a file of the wrong kind refused', async (t) => {
  const state = openRecording();
  state.doc = Object.assign({}, state.doc, { trackArt: { [KEY(50)]: '0000000000000001.png' } });
  const page = await mount(t, 'pictures', Object.assign(state, { artwork: { name: '0000000000000001.png', src: `data:image/png;base64,${PNG}` } }));
  assert.equal(await prop(page, '#track-art-image', 'hidden'), false);
  assert.equal(await prop(page, '#track-art-image', 'alt'), 'Picture of “Night Drive”');
  await page.click('#track-art-remove');
  await page.evaluate(() => {
    const transfer = new DataTransfer();
    transfer.items.add(new File(['GIF89a'], 'cover.gif', { type: 'image/gif' }));
    document.getElementById('track-art').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  });
  assert.deepEqual(await sent(page), [
    { type: 'setTrackPicture', payload: { anchor: 50, name: 'Night Drive', base64: '' } },
    { type: 'notify', payload: { text: 'Choose a PNG or JPEG picture of at most 10 MB.', kind: 'error' } },
  ]);
  await dispatch(page, 'selectTrack', 0);
  assert.deepEqual(await page.evaluate(() => [document.getElementById('track-art-image').hidden, document.getElementById('track-art-remove').hidden]), [true, true]);
});

test('preview: a rendered preview plays from a blob: address and goes when it is stopped', async (t) => {
  const page = await mount(t, 'preview', openRecording());
  assert.equal(await prop(page, '#preview-box', 'hidden'), true);
  const base64 = fs.readFileSync(path.join(__dirname, 'fixtures/preview.m4a')).toString('base64');
  await dispatch(page, 'previewReady', { base64, track: { anchor: 50, start: 50, end: 90, name: 'Night Drive' }, id: 'REC-1' });
  assert.equal(await prop(page, '#preview-box', 'hidden'), false);
  assert.equal(await page.text('#preview-label'), 'Preview of “Night Drive” (0:50.0 – 1:30.0)');
  assert.match(await prop(page, '#preview-audio', 'src'), /^blob:/);
  await dispatch(page, 'previewStopped');
  assert.equal(await prop(page, '#preview-box', 'hidden'), true);
  assert.equal(await page.evaluate(() => document.getElementById('preview-audio').hasAttribute('src')), false);
});

test('identify: what a run found, its suggestions and their pages; each button sends its action', async (t) => {
  const page1 = 'https://musicbrainz.org/recording/cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff';
  const result = {
    state: 'matched', suggestion: { title: 'Night Drive', artist: 'Mira Vale' }, shazamURL: 'https://musicbrainz.org/search?query=1',
    suggestions: [
      { recordingId: 'cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff', title: 'Night Drive', artist: 'Mira Vale', score: 0.9, musicBrainzURL: page1 },
      { recordingId: 'x', title: 'Night Drive (edit)', score: 0.4 },
    ],
    onlineMessage: 'Looked up online.',
  };
  const settings = { consent: 'allowed', available: true, minimumSeconds: 30 };
  const page = await mount(t, 'identify', openRecording({ identifySettings: settings, identify: { requestId: 'Q', anchor: 50, id: 'REC-1', result, error: null } }));
  assert.equal(await page.text('#identify-hint'), 'Looks the whole track up online, then in your music folder if nothing is found.');
  assert.equal(await page.text('#identify-text'), 'Suggestions from the online database; pick the right one:');
  assert.deepEqual(await texts(page, '#identify-suggestions .suggestion-text'), ['Night Drive — Mira Vale · 90 % match', 'Night Drive (edit) · 40 % match']);
  assert.equal(await page.text('#identify-online'), 'Looked up online.');
  assert.deepEqual(await page.evaluate(() => ['identify-apply', 'identify-cancel'].map((id) => document.getElementById(id).hidden)), [false, true]);
  // A page for the recording that has one; the old members lead nowhere.
  assert.deepEqual(await texts(page, '#identify-suggestions button[data-page]'), ['Open on MusicBrainz']);
  await page.click('#identify-suggestions button');
  await page.click('#identify-apply');
  await page.click('#identify-suggestions button[data-page]');
  await page.click('#track-identify');
  assert.deepEqual(await sent(page), [
    { type: 'useSuggestion', payload: { anchor: 50, suggestion: result.suggestions[0] } }, { type: 'applyIdentification' },
    { type: 'openLink', payload: page1 }, { type: 'identifyTrack' },
  ]);
  // A run still listening can be cancelled; another track shows none.
  await dispatch(page, 'identifyStarted', { requestId: 'R2', anchor: 50, id: 'REC-1', result: null, error: null });
  assert.deepEqual(await page.evaluate(() => [document.getElementById('identify-text').textContent, document.getElementById('identify-cancel').hidden]), ['Listening for a match…', false]);
  assert.equal(await off(page, '#track-identify'), true);
  await clearSent(page);
  await page.click('#identify-cancel');
  assert.deepEqual(await sent(page), [{ type: 'cancelIdentification' }]);
  await dispatch(page, 'selectTrack', 0);
  assert.equal(await prop(page, '#identify-box', 'hidden'), true);
});

test('identify: a track identified before, after a reload, still links its recording\'s page', async (t) => {
  const base = openRecording();
  const doc = Object.assign({}, base.doc, { trackIdentifications: { [KEY(50)]: { musicBrainzRecordingId: 'CD2E7C47-16F5-46C6-A37C-A1EB7BF599FF' } } });
  const page = await mount(t, 'identify', Object.assign(base, { doc, recordings: [doc] }));
  assert.equal(await prop(page, '#track-musicbrainz', 'hidden'), false);
  await page.click('#track-musicbrainz');
  assert.deepEqual(await sent(page), [{ type: 'openLink', payload: 'https://musicbrainz.org/recording/cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff' }]);
  await dispatch(page, 'selectTrack', 0);
  assert.equal(await prop(page, '#track-musicbrainz', 'hidden'), true);
});

test('identify online: the settings as the app keeps them, a key saved, every track\'s progress with Use and Stop', async (t) => {
  const identifySettings = { consent: 'allowed', clientKey: { set: true, hint: '…9876' }, registrationURL: 'https://acoustid.org/new-application', defaultServiceURL: 'https://api.acoustid.org', serviceURL: 'https://api.acoustid.org' };
  const best = { recordingId: 'cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff', title: 'Lighthouse', artist: 'The Tide', score: 0.9 };
  const identifyAll = {
    id: 'REC-1', tracks: [{ anchor: 10, start: 10, end: 40, name: 'Opening' }, { anchor: 50, start: 50, end: 90, name: 'Night Drive' }],
    results: [{ result: { state: 'matched', suggestions: [best] } }], done: 1, stopped: false, requestId: 'Q',
  };
  const page = await mount(t, 'identify-online', openRecording({ identifySettings, identifyAll }), { saveIdentificationSettings: true });
  assert.equal(await prop(page, '#online-consent', 'checked'), true);
  assert.equal(await page.text('#online-key-state'), 'A key is set (…9876).');
  assert.equal(await page.text('#online-register'), 'https://acoustid.org/new-application');
  assert.equal(await prop(page, '#online-url', 'placeholder'), 'https://api.acoustid.org');
  assert.equal(await page.text('#identify-all-progress'), 'Identifying track 2 of 2…');
  assert.deepEqual(await texts(page, '#identify-all-list .batch-result'), ['Lighthouse — The Tide · 90 % match', 'Listening…']);

  await page.evaluate(() => { document.getElementById('identification-settings').open = true; });
  await page.fill('#online-key', 'abcd-SECRET-9876');
  await page.click('#online-key-form button[type=submit]');
  await page.waitFor(() => window.__sent.some((a) => a.type === 'notify'), [], 'the note');
  await page.click('#identify-all-list button');
  await page.click('#identify-all-cancel');
  await page.click('#identify-all');
  assert.deepEqual(await sent(page), [
    { type: 'saveIdentificationSettings', payload: { clientKey: 'abcd-SECRET-9876' } }, { type: 'notify', payload: { text: 'The application key is saved.' } },
    { type: 'useSuggestion', payload: { anchor: 10, suggestion: best } }, { type: 'stopIdentifyAll' }, { type: 'identifyAll' },
  ]);
  assert.equal(await prop(page, '#online-key', 'value'), '');
  assert.equal(await prop(page, '#identify-all-cancel', 'hidden'), true, 'stopped');
});

test('meter: readings of the session recording now are drawn, others not', async (t) => {
  const page = await mount(t, 'meter', { status: { state: 'recording', session: { id: 'S', duration: 3 } } });
  const reading = (sessionId, peakDb) => dispatch(page, 'meterReading', { sessionId, state: 'signal', ageMs: 12, peakDb, rmsDb: -20, bands: new Array(16).fill(0.5), peakWarn: false });
  await reading('S', -6);
  await page.waitFor(() => document.getElementById('peak-value').textContent === '\u22126.0 dB', [], 'the reading drawn');
  assert.equal(await page.text('#meter-state'), 'Signal');
  await reading('OTHER', -1);
  await new Promise((resolve) => setTimeout(resolve, 80));
  assert.equal(await page.text('#peak-value'), '\u22126.0 dB');
  await dispatch(page, 'statusReceived', { state: 'idle' });
  await page.waitFor(() => document.getElementById('meter-state').textContent === 'Idle', [], 'idle once the session ends');
});

test('hands-free: what happens at the stop and the stops as the app keeps them; each change sends its action', async (t) => {
  const preferences = {
    stopWhen: { player: { on: true, seconds: 45 }, silence: { on: false, seconds: 60, thresholdDb: -50 } },
    whenStopped: { action: 'split-export', format: 'flac', folder: '/srv/radio', folderChosen: true, pattern: '<title>' },
    choices: { formats: [{ key: 'mp3', label: 'MP3', bitrates: [128] }, { key: 'flac', label: 'FLAC', bitrates: [] }] },
  };
  const page = await mount(t, 'handsfree', { preferences }, { setStopConditions: true, setWhenStopped: true });
  assert.equal(await page.text('#hands-free-state'), 'Recordings are split and exported when they stop, also stop when the player stops for 45 s');
  assert.deepEqual(await page.evaluate(() => ['when-stopped', 'finish-format', 'finish-pattern', 'stop-player-seconds', 'stop-silence-db'].map((id) => document.getElementById(id).value)),
    ['split-export', 'flac', '<title>', '45', '\u221250']);
  assert.equal(await page.text('#finish-folder'), '/srv/radio');
  assert.equal(await prop(page, '#finish-default-folder', 'hidden'), false);
  assert.equal(await prop(page, '#stop-player', 'checked'), true);

  await page.click('#hands-free-open');
  await page.waitFor(() => document.getElementById('hands-free').open, [], 'the dialog');
  await setValue(page, '#when-stopped', 'keep');
  await page.click('#finish-default-folder');
  await page.click('#finish-choose-folder');
  await page.click('#stop-silence');
  await page.fill('#stop-player-seconds', '2');
  await page.click('#stop-form button[type=submit]');
  assert.deepEqual(await sent(page), [
    { type: 'handsFreeOpened', payload: true }, { type: 'refreshSchedules' }, { type: 'refreshSources' },
    { type: 'setWhenStopped', payload: { action: 'keep' } }, { type: 'setWhenStopped', payload: { defaultFolder: true } },
    { type: 'chooseFinishFolder' },
    { type: 'setStopConditions', payload: { player: { on: true, seconds: 45 }, silence: { on: true, seconds: 60, thresholdDb: -50 } } },
    { type: 'notify', payload: { text: 'Choose a pause of 5 to 3600 seconds before the recording stops.', kind: 'error' } },
  ]);
  await dispatch(page, 'preferencesReceived', { whenStopped: { action: 'keep' } });
  assert.equal(await prop(page, '#finish-settings', 'hidden'), true);
});

test('schedules: the list with each next start, starts missed and a notice; adding and removing send their actions', async (t) => {
  const next = new Date(2030, 5, 3, 7, 30).getTime();
  const schedules = {
    ok: true, available: true, notice: 'The schedule file could not be read.', autostart: true,
    schedules: [{ id: 'A', title: 'Morning show', date: '2030-06-03', time: '07:30', repeat: 'daily', days: [], source: '', stop: { kind: 'duration', seconds: 3600 }, finish: false, next }],
    missed: [{ id: 'B', title: 'Night show', at: 0, count: 1, message: 'Missed: \u201cNight show\u201d.' }],
  };
  const page = await mount(t, 'schedules', { schedules }, { saveSchedule: true });
  // The dialog is the hands-free view's; here it is only opened.
  await page.evaluate(() => document.getElementById('hands-free').showModal());
  assert.deepEqual(await texts(page, '#schedule-list .schedule-text span'), ['Morning show', 'Daily at 07:30 · the browser that plays · for 1 hour', 'Next: Monday, 3 June at 07:30']);
  assert.deepEqual(await texts(page, '#schedule-missed li'), ['Missed: \u201cNight show\u201d.']);
  assert.equal(await page.text('#schedule-notice'), 'The schedule file could not be read.');
  assert.equal(await prop(page, '#schedule-empty', 'hidden'), true);

  await page.click('#schedule-list li button');
  await page.evaluate(() => {
    document.getElementById('schedule-date').value = '2030-06-04';
    document.getElementById('schedule-time').value = '20:15';
  });
  await setValue(page, '#schedule-repeat', 'weekdays');
  await page.evaluate(() => { for (const box of document.querySelectorAll('#schedule-days input')) box.checked = box.value === '2'; });
  await page.fill('#schedule-minutes', '20');
  await page.click('#schedule-form button[type=submit]');
  const actions = await sent(page);
  assert.deepEqual(actions[0], { type: 'deleteSchedule', payload: { id: 'A', title: 'Morning show' } });
  assert.deepEqual(actions[actions.length - 1], {
    type: 'saveSchedule',
    payload: { title: '', date: '2030-06-04', time: '20:15', repeat: 'weekdays', days: [2], source: '', finish: false, stop: { kind: 'duration', seconds: 1200 } },
  });
  assert.equal(await prop(page, '#schedule-minutes', 'value'), '60', 'a fresh form once it was saved');
});
