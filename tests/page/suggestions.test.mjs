import test from 'node:test';
import assert from 'node:assert/strict';
import * as s from '../../resources/Flow/suggestions.js';

const reply = {
  basis: 'player',
  tracks: [
    { start: 12.0004, end: 15, name: 'High', tags: { title: 'High', artist: ' Tones ' } },
    { start: 1, end: 4, name: 'Low', tags: { title: 'Low', artist: 'Tones', album: 'Sample' }, art: '0123456789abcdef.png' },
    { start: 6, end: 9, name: '  ', tags: 'x' },
    { start: 8, end: 10, name: 'Overlaps', tags: {} },
    { start: 5, end: 5, name: 'Empty' },
    null,
  ],
};

test('the review list keeps well-formed, ordered tracks that do not overlap', () => {
  const list = s.fromReply(reply);
  assert.deepEqual(list, [
    { start: 1, end: 4, name: 'Low', tags: { title: 'Low', artist: 'Tones', album: 'Sample' }, art: '0123456789abcdef.png' },
    { start: 6, end: 9, name: 'Track 3', tags: {}, art: '' },
    { start: 12, end: 15, name: 'High', tags: { title: 'High', artist: 'Tones' }, art: '' },
  ]);
  assert.deepEqual(s.fromReply(null), []);
});

test('merging takes in the next track; dropping leaves a gap; edges stay between neighbours', () => {
  const list = s.fromReply(reply);
  const merged = s.merge(list, 0);
  assert.deepEqual(merged.map((t) => [t.start, t.end, t.name]), [[1, 9, 'Low'], [12, 15, 'High']]);
  assert.equal(s.merge(list, 2), list, 'the last one has nothing to merge with');
  assert.deepEqual(s.drop(list, 1).map((t) => t.name), ['Low', 'High']);
  const moved = s.moveEdge(list, 1, 'start', 2, 18);
  assert.equal(moved[1].start, 4, 'not over the track before');
  assert.equal(s.moveEdge(list, 1, 'end', 10.5, 18)[1].end, 10.5);
});

test('applying is one change object with tracks, names, numbered tags and pictures', () => {
  const list = s.fromReply(reply);
  const doc = { settings: { zoom: 2, tracks: [{ anchor: 3, start: 3, end: 5 }] }, trackTags: { '3.000000': { title: 'Old' } } };
  const changes = s.changes(list, doc);
  assert.deepEqual(changes.settings, {
    zoom: 2,
    tracks: [{ anchor: 1, start: 1, end: 4 }, { anchor: 6, start: 6, end: 9 }, { anchor: 12, start: 12, end: 15 }],
  });
  assert.deepEqual(changes.trackNames, { '1.000000': 'Low', '6.000000': 'Track 3', '12.000000': 'High' });
  assert.deepEqual(changes.trackTags, {
    '1.000000': { title: 'Low', artist: 'Tones', album: 'Sample', trackNumber: '1' },
    '6.000000': { title: 'Track 3', trackNumber: '2' },
    '12.000000': { title: 'High', artist: 'Tones', trackNumber: '3' },
  });
  assert.deepEqual(changes.trackArt, { '1.000000': '0123456789abcdef.png' });
  // Undo puts back exactly the members the change replaced.
  assert.deepEqual(s.undoChanges(doc), { settings: doc.settings, trackNames: {}, trackTags: doc.trackTags, trackArt: {} });
});

test('silence settings are checked before they are sent', () => {
  assert.deepEqual(s.silenceSettings('-50', '1.5'), { thresholdDb: -50, minimumSilence: 1.5 });
  assert.deepEqual(s.silenceSettings('\u221240', '0,5'), { thresholdDb: -40, minimumSilence: 0.5 });
  for (const [db, seconds] of [['-10', '1'], ['-95', '1'], ['-50', '0.1'], ['-50', '31'], ['loud', '1']]) {
    assert.ok(s.silenceSettings(db, seconds).error, `${db} ${seconds}`);
  }
});

test('what the page says about an export of every track', () => {
  assert.equal(s.summaryText({ exported: 3, skipped: 0, failed: 0, cancelled: false, folder: '/music' }), 'Exported 3 tracks to /music.');
  assert.equal(
    s.summaryText({ exported: 1, skipped: 1, failed: 1, cancelled: true, folder: '/m', tracks: [{ name: 'B', state: 'failed', error: 'Disk full.' }] }),
    'Exported 1 track to /m. Skipped 1 that was there already. 1 track failed. B: Disk full. The export was cancelled; files already finished are kept.');
  assert.equal(s.collisionQuestion({ folder: '/m', existing: ['a.mp3'] }), '1 file is already in /m: “a.mp3”. What should happen to it?');
  assert.equal(s.collisionQuestion({ folder: '/m', existing: ['a', 'b', 'c', 'd', 'e'] }),
    '5 files are already in /m: “a”, “b”, “c” and 2 more. What should happen to them?');
  assert.equal(s.stateLabel('skipped'), 'Skipped');
  assert.equal(s.basisText({ basis: 'silence' }, 2), '2 tracks between silences.');
});
