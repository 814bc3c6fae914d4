'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const w = require('../../resources/Flow/waveform.js');

test('levels map to heights on a -60..0 dB scale', () => {
  assert.equal(w.levelHeight(1), 1);
  assert.equal(w.levelHeight(0.001), 0);
  assert.ok(Math.abs(w.levelHeight(0.1) - 2 / 3) < 1e-12);
  for (const bad of [0, -1, NaN, '1', null]) assert.equal(w.levelHeight(bad), 0);
});

test('each column shows the loudest entry it covers, so short sounds survive', () => {
  const envelope = new Array(1000).fill(0.001);
  envelope[501] = 1;
  const cols = w.columns(envelope, 10);
  assert.equal(cols.length, 10);
  assert.deepEqual(Array.from(cols).map((h) => Math.round(h * 100)), [0, 0, 0, 0, 0, 100, 0, 0, 0, 0]);
  // More columns than entries: each entry spreads over its columns.
  assert.deepEqual(Array.from(w.columns([1, 0.001], 4)), [1, 1, 0, 0]);
  assert.equal(w.columns([], 10).every((h) => h === 0), true);
  assert.equal(w.columns(undefined, 3).length, 3);
});
