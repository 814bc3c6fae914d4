import test from 'node:test';
import assert from 'node:assert/strict';
import * as w from '../../resources/Flow/waveform.js';

test('heights are relative to the loudest level, but silence is not magnified', () => {
  assert.equal(w.levelHeight(0.3, 0.3), 1);
  assert.ok(Math.abs(w.levelHeight(0.15, 0.3) - Math.pow(0.5, 0.7)) < 1e-12);
  // A near-silent recording stays near the floor instead of filling the view.
  assert.ok(w.levelHeight(0.0001, 0.0001) < 0.03);
  for (const bad of [0, -1, NaN, '1', null]) assert.equal(w.levelHeight(bad, 1), 0);
});

test('each column shows the loudest entry it covers, so short sounds survive', () => {
  const envelope = new Array(1000).fill(0);
  envelope[501] = 0.4;
  envelope[120] = 0.1;
  const cols = Array.from(w.columns(envelope, 10));
  assert.equal(cols.length, 10);
  assert.equal(cols[5], 1);
  assert.ok(Math.abs(cols[1] - Math.pow(0.25, 0.7)) < 1e-6);
  assert.equal(cols.filter((h) => h === 0).length, 8);
  // More columns than entries: each entry spreads over its columns.
  assert.deepEqual(Array.from(w.columns([0.5, 0], 4)), [1, 1, 0, 0]);
  assert.deepEqual(Array.from(w.columns(Float32Array.from(envelope), 10)), cols, 'a typed array draws the same');
  assert.equal(w.columns([], 10).every((h) => h === 0), true);
  assert.equal(w.columns(undefined, 3).length, 3);
});
