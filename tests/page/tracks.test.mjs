import test from 'node:test';
import assert from 'node:assert/strict';
import * as t from '../../resources/Flow/tracks.js';

const two = [
  { anchor: 2, start: 2, end: 6, name: 'One' },
  { anchor: 10, start: 10, end: 14, name: 'Two' },
];

test('tracks read back from "settings" and "trackNames", malformed entries left out', () => {
  const doc = {
    settings: {
      zoom: 2,
      tracks: [
        { anchor: 10, start: 10, end: 14 },
        { anchor: 2.5, start: 2, end: 6 },
        { anchor: 10.0000001, start: 20, end: 22 }, // same key as 10
        { anchor: -1, start: 1, end: 2 },
        { anchor: 30, start: 5, end: 5 },
        { anchor: 31, start: '1', end: 3 },
        null, 'x',
      ],
    },
    trackNames: { '10.000000': 'Intro', '2.500000': 7 },
  };
  assert.deepEqual(t.readTracks(doc), [
    { anchor: 2.5, start: 2, end: 6, name: 'Track 1' },
    { anchor: 10, start: 10, end: 14, name: 'Intro' },
  ]);
  for (const broken of [{}, { settings: null }, { settings: { tracks: {} } }, { settings: [], trackNames: [] }, null]) {
    assert.deepEqual(t.readTracks(broken), []);
  }
});

test('writing tracks keeps other settings and names them by track key', () => {
  const written = t.writeTracks([{ anchor: 12.5, start: 12.5, end: 20, name: 'A' }], { zoom: 2, tracks: ['old'] });
  assert.deepEqual(written, {
    settings: { zoom: 2, tracks: [{ anchor: 12.5, start: 12.5, end: 20 }] },
    trackNames: { '12.500000': 'A' },
  });
  assert.deepEqual(t.readTracks(written), [{ anchor: 12.5, start: 12.5, end: 20, name: 'A' }]);
  assert.deepEqual(t.writeTracks([], 'not an object').settings, { tracks: [] });
});

test('a new anchor never reuses a key, even after the first track moved away', () => {
  const moved = [{ anchor: 2, start: 4, end: 6, name: 'One' }];
  assert.equal(t.newAnchor(moved, 2), 2.001);
  assert.equal(t.newAnchor([{ anchor: 2 }, { anchor: 2.001 }], 2), 2.002);
  assert.equal(t.newAnchor([], 3.14159), 3.142);
  assert.ok(!Object.is(t.newAnchor([], -0), -0));
});

test('dragging on free ground stays inside its gap; inside a track it makes nothing', () => {
  const cases = [
    [7, 9, { start: 7, end: 9 }],
    [9, 7, { start: 7, end: 9 }],
    [7, 30, { start: 7, end: 10 }],   // stops at the next track
    [7, 0, { start: 6, end: 7 }],     // and at the previous one
    [15, 99, { start: 15, end: 20 }], // and at the end of the recording
    [-3, 1, { start: 0, end: 1 }],
    [3, 5, null],
  ];
  for (const [t0, t1, expected] of cases) assert.deepEqual(t.dragRange(two, t0, t1, 20), expected, `${t0}->${t1}`);
  assert.equal(t.dragRange([{ anchor: 0, start: 0, end: 20 }], 20, 15, 20), null);
});

test('a track is added in start order only when at least half a second long', () => {
  const added = t.addTrack(two, { start: 7, end: 9.2 }, '');
  assert.deepEqual(added.track, { anchor: 7, start: 7, end: 9.2, name: 'Track 3' });
  assert.deepEqual(added.tracks.map((x) => x.name), ['One', 'Track 3', 'Two']);
  assert.equal(t.addTrack(two, { start: 7, end: 7.4 }), null);
  assert.equal(t.addTrack(two, null), null);
  assert.equal(t.addTrack([], { start: 0, end: 0.5 }, ' Named ').track.name, 'Named');
});

test('moving an edge keeps neighbours apart, the minimum length, and the anchor', () => {
  const cases = [
    [0, 'end', 8, { start: 2, end: 8 }],
    [0, 'end', 12, { start: 2, end: 10 }],
    [0, 'end', 1, { start: 2, end: 2.5 }],
    [0, 'start', -4, { start: 0, end: 6 }],
    [1, 'start', 3, { start: 6, end: 14 }],
    [1, 'start', 13.9, { start: 13.5, end: 14 }],
    [1, 'end', 40, { start: 10, end: 20 }],
  ];
  for (const [index, edge, to, expected] of cases) {
    const moved = t.moveEdge(two, index, edge, to, 20)[index];
    assert.deepEqual({ start: moved.start, end: moved.end }, expected, `${index} ${edge} ${to}`);
    assert.equal(moved.anchor, two[index].anchor);
  }
});

test('typed ranges are refused with a reason when they do not fit', () => {
  assert.deepEqual(t.setRange(two, 1, 7, 9, 20).tracks.map((x) => [x.name, x.start, x.end]), [['One', 2, 6], ['Two', 7, 9]]);
  assert.match(t.setRange(two, 1, 5, 11, 20).error, /overlaps “One”/);
  assert.match(t.setRange(two, 0, 1, 1.2, 20).error, /half a second/);
  assert.match(t.setRange(two, 0, 15, 21, 20).error, /between 0:00.0 and 0:20.0/);
  assert.match(t.setRange(two, 0, NaN, 3, 20).error, /Enter times/);
});

test('edges win over the body under the pointer; the nearer edge wins', () => {
  const touching = [{ anchor: 0, start: 0, end: 5 }, { anchor: 5, start: 5, end: 9 }];
  assert.deepEqual(t.hitTest(two, 6.1, 0.2), { index: 0, edge: 'end' });
  assert.deepEqual(t.hitTest(two, 3, 0.2), { index: 0, edge: 'body' });
  assert.deepEqual(t.hitTest(two, 9.9, 0.2), { index: 1, edge: 'start' });
  assert.equal(t.hitTest(two, 8, 0.2), null);
  assert.deepEqual(t.hitTest(touching, 4.95, 0.2), { index: 0, edge: 'end' });
  assert.deepEqual(t.hitTest(touching, 5.05, 0.2), { index: 1, edge: 'start' });
});

test('identification gets 3 to 12 seconds from the track start, cut at the recording end', () => {
  const range = (start, end, duration) => t.identifyRange({ start, end }, duration);
  assert.equal(range(10, 12.5, 60).ok, false);
  assert.deepEqual(range(10, 13, 60), { ok: true, start: 10, end: 13, hint: '' });
  assert.deepEqual(range(5, 60, 20), { ok: true, start: 5, end: 17, hint: 'Listens to the first 12 seconds of the track.' });
  assert.equal(range(18, 25, 20).ok, false);
});

test('axis ticks use a round step no closer than the spacing asked for', () => {
  const ticks = t.ticks(18, 900, 70);
  assert.deepEqual(ticks.map((x) => x.label), ['0:00', '0:02', '0:04', '0:06', '0:08', '0:10', '0:12', '0:14', '0:16', '0:18']);
  assert.equal(ticks[1].x, 100);
  assert.deepEqual(t.ticks(1, 700, 70).slice(0, 3).map((x) => x.label), ['0:00.0', '0:00.1', '0:00.2']);
  assert.equal(t.ticks(7200, 600, 70)[1].label, '15:00');
  assert.deepEqual(t.ticks(0, 900, 70), []);
});
