import test from 'node:test';
import assert from 'node:assert/strict';
import { createStore } from '../../resources/Flow/store.js';
import { actions, initialState, selectedTrack } from '../../resources/Flow/actions.js';

const tiny = () => createStore({
  count: (s, by) => ({ count: s.count + by }),
  rename: (s, name) => ({ name }),
  ping: null,
}, { count: 0, name: 'a' });

test('a watcher draws at once and again only when what it selected changed, nested dispatches included', () => {
  const store = tiny();
  const drawn = [];
  store.watch((s) => [s.count], (s, before) => {
    drawn.push([s.count, before && before[0]]);
    if (s.count === 1) store.dispatch('count', 1);
  });
  store.dispatch('rename', 'b');
  store.dispatch('rename', 'b');
  store.dispatch('count', 1);
  assert.deepEqual(drawn, [[0, undefined], [1, 0], [2, 1]]);
  assert.equal(store.state.count, 2);
  // The state is replaced, never changed in place.
  assert.throws(() => { store.state.count = 5; }, TypeError);
});

test('actions: listeners hear them after the watchers, the one handler answers, unknown names and members fail', async () => {
  const store = tiny();
  const order = [];
  store.watch((s) => [s.count], () => order.push('draw'));
  store.on('count', (by, before) => order.push(`heard ${by} after ${before.count}`));
  store.handle('count', async (by) => `counted ${by}`);
  const seen = [];
  store.observe((type, payload) => seen.push([type, payload]));
  order.length = 0;
  assert.equal(await store.dispatch('count', 2), 'counted 2');
  assert.deepEqual(order, ['draw', 'heard 2 after 0']);
  assert.equal(store.dispatch('ping'), undefined, 'news without a handler');
  assert.deepEqual(seen, [['count', 2], ['ping', undefined]]);
  assert.throws(() => store.dispatch('pong'), /no action “pong”/);
  assert.throws(() => store.handle('count', () => {}), /has a handler already/);
  const bad = createStore({ stray: () => ({ nope: 1 }) }, { count: 0 });
  assert.throws(() => bad.dispatch('stray'), /set “nope”, which the state lacks/);
});

// An open two-minute recording with two tracks, the first selected.
function open() {
  const store = createStore(actions, initialState());
  const doc = {
    id: 'R', duration: 120, settings: { tracks: [{ anchor: 10, start: 10, end: 40 }, { anchor: 50, start: 50, end: 90 }] },
    trackNames: { '10.000000': 'One', '50.000000': 'Two' }, envelope: [0.5, 0.25, -1, 'x'], envelopeLength: 9,
  };
  store.dispatch('openRecording', { id: 'R' });
  store.dispatch('showDocument', doc);
  return store;
}

test('a shown document: the envelope taken out into one typed array, its tracks read, the first selected', () => {
  const store = open();
  const s = store.state;
  assert.deepEqual(Array.from(s.envelope), [0.5, 0.25, 0, 0]);
  assert.equal(s.envelopeLength, 9);
  assert.equal('envelope' in s.doc, false);
  assert.deepEqual(s.tracks.map((t) => t.name), ['One', 'Two']);
  assert.equal(selectedTrack(s).name, 'One');
  // Opening it again keeps what is shown; another one starts afresh.
  store.dispatch('openRecording', { id: 'R' });
  assert.equal(store.state.tracks.length, 2);
  store.dispatch('identifyStarted', { requestId: 'Q' });
  store.dispatch('openRecording', { id: 'S' });
  assert.deepEqual([store.state.doc, store.state.tracks, store.state.selected, store.state.identify], [null, [], -1, null]);
});

test('documents coming back: the list takes them, the open view only when settled and not while an edge is dragged', () => {
  const store = open();
  store.dispatch('libraryListed', [{ id: 'R', title: 'Old', created: 1 }, { id: 'X', created: 2 }]);
  const back = Object.assign({}, store.state.doc, { title: 'New', trackNames: { '10.000000': 'Uno', '50.000000': 'Dos' }, envelope: [1] });
  store.dispatch('documentAdopted', { doc: back, settled: false });
  assert.equal(store.state.recordings.find((d) => d.id === 'R').title, 'New');
  assert.equal('envelope' in store.state.recordings[1], false);
  assert.equal(store.state.doc.title, undefined, 'more changes are on the way');
  store.dispatch('startDrag', { mode: 'edge', index: 0, edge: 'end' });
  store.dispatch('dragTo', 45);
  store.dispatch('documentAdopted', { doc: back, settled: true });
  assert.equal(store.state.doc.title, 'New');
  assert.deepEqual(store.state.tracks.map((t) => [t.name, t.end]), [['One', 45], ['Two', 90]], 'the dragged edge stays');
  store.dispatch('endDrag', { cancelled: false, t: 45 });
  store.dispatch('documentAdopted', { doc: back, settled: true });
  assert.deepEqual(store.state.tracks.map((t) => t.name), ['Uno', 'Dos']);
});

test('the waveform: a drag too short to mark puts the cursor where it ended, a keyboard selection grows from its start', () => {
  const store = open();
  store.dispatch('startDrag', { mode: 'create', t0: 100 });
  store.dispatch('dragTo', 100.2);
  store.dispatch('endDrag', { cancelled: false, t: 130 });
  assert.deepEqual([store.state.cursor, store.state.draft, store.state.drag], [120, null, null]);
  store.dispatch('moveCursor', { to: 95, select: false });
  store.dispatch('moveCursor', { to: 100, select: true });
  store.dispatch('moveCursor', { to: 110, select: true });
  assert.deepEqual([store.state.keyAnchor, store.state.draft.start, store.state.draft.end], [95, 95, 110]);
  store.dispatch('dropSelection');
  assert.equal(store.state.draft, null);
});

test('removing the track the export names sends the export back to the whole recording; a stale identification is left alone', () => {
  const store = open();
  store.dispatch('chooseExportTarget', { key: '10.000000' });
  store.dispatch('exportNameEdited');
  store.dispatch('removeTrack');
  assert.deepEqual([store.state.exportTarget, store.state.tracks.length, store.state.selected], ['', 1, 0]);
  store.dispatch('identifyStarted', { requestId: 'NEW', result: null, error: null });
  store.dispatch('identifyFinished', { requestId: 'OLD', result: { state: 'matched' } });
  assert.equal(store.state.identify.result, null);
  store.dispatch('identifyFinished', { requestId: 'NEW', error: 'Nope.' });
  assert.equal(store.state.identify.error, 'Nope.');
});
