import test from 'node:test';
import assert from 'node:assert/strict';
import * as r from '../../resources/Flow/requests.js';

// A native side whose replies the test hands out one by one.
function scripted() {
  const calls = [];
  const request = (body) => new Promise((resolve, reject) => calls.push({ body, resolve, reject }));
  return { calls, request };
}
const tick = () => new Promise((resolve) => setImmediate(resolve));

test('the channel rejects with an Error carrying the native text', async () => {
  await assert.rejects(r.connect({})({ type: 'status' }), { message: 'The recorder is not connected.' });
  const win = (post) => ({ webkit: { messageHandlers: { karvona: { postMessage: post } } } });
  await assert.rejects(r.connect(win(() => Promise.reject('Invalid recording.')))({}), { message: 'Invalid recording.' });
  await assert.rejects(r.connect(win(() => { throw new TypeError('cyclic'); }))({}), TypeError);
  assert.deepEqual(await r.connect(win((b) => Promise.resolve({ echo: b.type })))({ type: 'x' }), { echo: 'x' });
  assert.equal(r.errorText(new Error('Unsupported export format.')), 'Unsupported export format.');
  assert.equal(r.errorText(undefined), 'The request failed without a message.');
});

test('a reply that arrives after a newer one is not applied', () => {
  const seq = r.createSequencer();
  const first = seq.next(), second = seq.next();
  assert.equal(seq.accept(second), true);
  assert.equal(seq.accept(first), false);
  assert.equal(seq.accept(seq.next()), true);
});

test('a burst of refreshes costs one run in flight plus one follow-up', async () => {
  const native = scripted();
  const refresh = r.coalesce(() => native.request({ type: 'list' }));
  const results = [refresh(), refresh(), refresh()];
  await tick();
  assert.equal(native.calls.length, 1);
  native.calls[0].resolve('old');
  await tick(); await tick();
  assert.equal(native.calls.length, 2);
  native.calls[1].resolve('new');
  assert.deepEqual(await Promise.all(results), ['old', 'new', 'new']);
  native.calls.length = 0;
  const after = refresh();
  await tick();
  native.calls[0].reject(new Error('gone'));
  await assert.rejects(after, { message: 'gone' });
  const again = refresh();
  await tick();
  native.calls[1].resolve('fine');
  assert.equal(await again, 'fine');
});

test('updates of one recording go one at a time, merging what piled up meanwhile', async () => {
  const native = scripted();
  const queue = r.createUpdateQueue(native.request, { envelopeColumns: 0 });
  const a = queue.update('A', { title: 'One' });
  const b = queue.update('A', { trackNames: { '1.000000': 'x' } });
  const c = queue.update('A', { title: 'Two' });
  const other = queue.update('B', { title: 'B' });
  await tick();
  assert.deepEqual(native.calls.map((c) => c.body), [
    { envelopeColumns: 0, type: 'update', id: 'A', session: { title: 'One' } },
    { envelopeColumns: 0, type: 'update', id: 'B', session: { title: 'B' } },
  ]);
  assert.equal(queue.busy('A'), true);
  native.calls[0].resolve({ title: 'One' });
  assert.deepEqual(await a, { title: 'One' });
  // The one who waited sees that more of A is still on the way, B's that nothing is.
  assert.equal(queue.busy('A'), true);
  await tick();
  assert.deepEqual(native.calls[2].body.session, { trackNames: { '1.000000': 'x' }, title: 'Two' });
  native.calls[2].reject(new Error('Invalid recording.'));
  await assert.rejects(b, { message: 'Invalid recording.' });
  await assert.rejects(c, { message: 'Invalid recording.' });
  native.calls[1].resolve({ title: 'B' });
  await other;
  assert.equal(queue.busy('B'), false);
  assert.equal(queue.busy('A'), false);
  assert.equal(queue.busy('B'), false);
});

test('progress is polled while a long request runs and not after its reply', async () => {
  const native = scripted();
  const pending = [];
  const timers = { set: (fn) => { pending.push(fn); return pending.length; }, clear: (id) => { pending[id - 1] = null; } };
  const seen = [];
  const done = r.withProgress(native.request, { type: 'export', id: 'A' }, (p) => seen.push(p.fraction), { timers });
  assert.equal(native.calls[0].body.type, 'export');
  pending.shift()();
  native.calls[1].resolve({ active: true, fraction: 0.4 });
  await tick();
  assert.equal(native.calls[1].body.type, 'export-status');
  pending.shift()();
  native.calls[2].reject(new Error('busy'));
  await tick();
  pending.shift()();
  native.calls[0].reject(new Error('Export cancelled. Your recording is still in the library.'));
  native.calls[3].resolve({ active: true, fraction: 0.9 });
  await assert.rejects(done, { message: 'Export cancelled. Your recording is still in the library.' });
  await tick();
  assert.deepEqual(seen, [0.4]);
  assert.ok(pending.every((fn) => fn === null));
});

test('the library clear spends its token once, by clearing or cancelling', async () => {
  const native = scripted();
  const flow = r.createClearFlow(native.request);
  const summary = flow.prepare();
  await tick();
  native.calls[0].resolve({ bytes: 1200, count: 1, files: 2, token: 'T1' });
  assert.equal((await summary).count, 1);
  const again = flow.prepare(); // a second prepare withdraws the first token
  await tick();
  assert.deepEqual(native.calls[1].body, { type: 'cancel-library-clear', token: 'T1' });
  native.calls[1].resolve({ ok: true });
  await tick(); await tick();
  native.calls[2].resolve({ bytes: 1200, count: 1, files: 2, token: 'T2' });
  await again;
  const cleared = flow.confirm();
  assert.deepEqual(native.calls[3].body, { type: 'clear-library', token: 'T2' });
  native.calls[3].resolve({ ok: true, count: 1 });
  await cleared;
  assert.equal(flow.pending, false);
  assert.deepEqual(await flow.cancel(), { ok: true });
  await assert.rejects(flow.confirm(), { message: 'This confirmation has expired. Cancel and try again.' });
  assert.equal(native.calls.length, 4);
});

test('a failed prepare leaves no token behind', async () => {
  const native = scripted();
  const flow = r.createClearFlow(native.request);
  const p = flow.prepare();
  await tick();
  native.calls[0].reject(new Error('The recording library is already empty.'));
  await assert.rejects(p, { message: 'The recording library is already empty.' });
  assert.equal(flow.pending, false);
});

test('request ids are upper-case version 4 UUIDs', () => {
  const id = r.newRequestId({ getRandomValues: (b) => b.fill(0xff) });
  assert.equal(id, 'FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF');
  assert.match(r.newRequestId(), /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
  assert.notEqual(r.newRequestId(), r.newRequestId());
});

test('base64 previews decode to their bytes', () => {
  assert.deepEqual(Array.from(r.base64ToBytes('AAEC/w==')), [0, 1, 2, 255]);
});
