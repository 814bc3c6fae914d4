import test from 'node:test';
import assert from 'node:assert/strict';
import * as l from '../../resources/Flow/library.js';

const docs = [
  { id: 'a', title: 'Café session', created: 30, duration: 60, note: 'Saved', tags: { artist: 'Nina' } },
  { id: 'b', title: 'radio show', created: 20, duration: 3600 },
  { id: 'c', title: '', created: 20, duration: 600, note: 'This recording appears silent. Check the browser’s playback.' },
  { id: 'd', title: 'Track 10', created: 10, duration: 60 },
  { id: 'e', title: 'Track 9', created: 5, duration: 'long' },
];
const ids = (list) => list.map((d) => d.id).join('');

test('a search keeps the recordings whose title, note or tags hold every word, accents and case aside', () => {
  const cases = [
    ['', 'abcde'], ['   ', 'abcde'], ['cafe', 'a'], ['CAFÉ nina', 'a'], ['cafe radio', ''], ['silent', 'c'],
    ['untitled', 'c'], ['track', 'de'], ['10', 'd'],
  ];
  for (const [query, expected] of cases) assert.equal(ids(l.filter(docs, query)), expected, query);
  assert.equal(l.filter(docs, ''), docs, 'no search, no copy');
});

test('sort orders keep the native order among equals', () => {
  assert.equal(ids(l.order(docs, 'newest')), 'abcde');
  assert.equal(ids(l.order(docs, 'oldest')), 'edbca');
  // Titles compare as people read them: "Track 9" before "Track 10", case aside.
  assert.equal(ids(l.order(docs, 'title')), 'abedc');
  assert.equal(ids(l.order(docs, 'longest')), 'bcade');
  assert.equal(ids(l.order(docs, 'unknown')), 'abcde');
});

test('the rows kept in the DOM are those in view and a margin, never beyond the list', () => {
  const cases = [
    [0, 600, 60, 10000, 8, 0, 18],
    [6000, 600, 60, 10000, 8, 92, 118],
    [599_400, 600, 60, 10000, 8, 9982, 10000],
    [0, 600, 60, 3, 8, 0, 3],
    [0, 600, 0, 100, 8, 0, 0],
    [100, 600, 60, 0, 8, 0, 0],
  ];
  for (const [top, height, row, count, overscan, first, last] of cases) {
    assert.deepEqual(l.visibleRange(top, height, row, count, overscan), { first, last }, JSON.stringify({ top, count }));
  }
});

test('a row is drawn again when what it shows changes, not otherwise', () => {
  const base = docs[0];
  const same = l.rowSignature(Object.assign({}, base, { tags: { artist: 'Someone else' } }), false);
  assert.equal(same, l.rowSignature(base, false));
  for (const change of [{ title: 'Renamed' }, { duration: 61 }, { created: 31 }, { note: 'x' }]) {
    assert.notEqual(l.rowSignature(Object.assign({}, base, change), false), same, JSON.stringify(change));
  }
  assert.notEqual(l.rowSignature(base, true), same);
});
