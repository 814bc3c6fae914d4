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
// build are forgotten. A recording open shows the panel the recording view
// would show.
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
    await page.evaluate(() => {
      document.getElementById('detail-empty').hidden = true;
      document.getElementById('detail-body').hidden = false;
    });
  }
  await page.evaluate(() => { window.__sent.length = 0; });
  return page;
}

const sent = (page) => page.evaluate(() => window.__sent);
const clearSent = (page) => page.evaluate(() => { window.__sent.length = 0; });
const dispatch = (page, type, payload) => page.evaluate((ty, p) => { window.__store.dispatch(ty, p); }, type, payload);
const texts = (page, selector) => page.evaluate((s) => Array.from(document.querySelectorAll(s), (n) => n.textContent), selector);
const prop = (page, selector, name) => page.evaluate((s, n) => document.querySelector(s)[n], selector, name);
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
  const marking = await sent(page);
  assert.equal(marking[0].type, 'startDrag');
  assert.equal(marking[0].payload.mode, 'create');
  assert.ok(marking.some((a) => a.type === 'dragTo'));
  const added = marking.find((a) => a.type === 'addTrack');
  assert.ok(added && Math.abs(added.payload.start - 95) < 1 && Math.abs(added.payload.end - 110) < 1, JSON.stringify(added));
  assert.deepEqual(marking.slice(-2).map((a) => a.type), ['endDrag', 'addTrack']);

  await clearSent(page);
  await page.drag('#waveform', 20 / 120, 22 / 120);
  const selecting = (await sent(page)).filter((a) => a.type !== 'dragTo' && a.type !== 'waveformFocused');
  assert.deepEqual(selecting, [
    { type: 'startDrag', payload: { mode: 'select' } }, { type: 'selectTrack', payload: 0 }, { type: 'endDrag', payload: selecting[2].payload },
  ]);
  assert.equal(selecting[2].payload.cancelled, false);

  await clearSent(page);
  await page.drag('#waveform', 40 / 120, 44 / 120);
  const edge = await sent(page);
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
  assert.deepEqual(await page.evaluate(() => [document.getElementById('export-start').disabled, document.getElementById('export-all').disabled]), [true, true]);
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
