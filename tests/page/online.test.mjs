import test from 'node:test';
import assert from 'node:assert/strict';
import * as O from '../../resources/Flow/online.js';

test('online lookup only with the user\'s yes', () => {
  assert.equal(O.requestTypeFor({ consent: 'allowed', available: true }), 'identify-online');
  for (const settings of [null, {}, { consent: 'unasked' }, { consent: 'declined' }, { consent: 'allowed', available: false }])
    assert.equal(O.requestTypeFor(settings), 'identify', JSON.stringify(settings));
  assert.equal(O.needsConsentQuestion({ consent: 'unasked' }), true);
  assert.equal(O.needsConsentQuestion({ consent: 'declined' }), false);
});

test('a suggestion reads as title, artist, album and year, and fills just those', () => {
  const s = { recordingId: 'x', title: ' Lighthouse ', artist: 'The Tide', album: 'Harbour Lights', year: '2011', score: 0.934 };
  assert.equal(O.describe(s), 'Lighthouse — The Tide · Harbour Lights (2011) · 93 % match');
  assert.equal(O.describe({ year: '1999' }), 'Untitled recording · 1999');
  assert.deepEqual(O.tagsWith({ title: 'Old', genre: 'Rock', comment: 'mine' }, s), {
    title: 'Lighthouse', artist: 'The Tide', album: 'Harbour Lights', albumArtist: '', year: '2011', trackNumber: '', genre: 'Rock', comment: 'mine',
  });
  assert.deepEqual(O.tagsWith({ title: 'Old' }, { title: '  ' }).title, 'Old');
  assert.deepEqual(O.suggestionsOf({ suggestions: [s, 3, null] }), [s]);
  assert.deepEqual(O.suggestionsOf({ suggestion: s }), []);
});

test('the recording of a track is set within the whole object', () => {
  const doc = { trackIdentifications: { '1.000000': { musicBrainzRecordingId: 'a' }, '2.500000': { musicBrainzRecordingId: 'b' } } };
  assert.deepEqual(O.identificationsWith(doc, 2.5, 'c'), { '1.000000': { musicBrainzRecordingId: 'a' }, '2.500000': { musicBrainzRecordingId: 'c' } });
  assert.deepEqual(O.identificationsWith({}, 3, ''), {});
  assert.equal(O.keyText({ clientKey: { set: true, hint: '…WXYZ' } }), 'A key is set (…WXYZ).');
  assert.equal(O.keyText({ clientKey: { set: false } }), 'No application key yet.');
  assert.equal(O.progressText(0, 3), 'Identifying track 1 of 3…');
  assert.equal(O.progressText(1, 1), 'Identified 1 track.');
});

test('a track identified before links its recording\'s page, and only for a real recording id', () => {
  const id = 'CD2E7C47-16F5-46C6-A37C-A1EB7BF599FF';
  const doc = { trackIdentifications: { '2.500000': { musicBrainzRecordingId: id }, '4.000000': { musicBrainzRecordingId: '../../x?y' }, '5.000000': 7 } };
  assert.equal(O.storedPageOf(doc, 2.5), `https://musicbrainz.org/recording/${id.toLowerCase()}`);
  for (const anchor of [4, 5, 6]) assert.equal(O.storedPageOf(doc, anchor), '', String(anchor));
  assert.equal(O.storedPageOf(null, 2.5), '');
});

test('the hint says what Identify will do with the track', () => {
  const ok = { ok: true, hint: 'Listens to the first 12 seconds of the track.' };
  assert.equal(O.hintFor({ consent: 'declined' }, ok, 240), ok.hint);
  assert.equal(O.hintFor({ consent: 'allowed' }, ok, 240), 'Looks the whole track up online, then in your music folder if nothing is found.');
  assert.equal(O.hintFor({ consent: 'allowed' }, ok, 12, 30), 'Too short to look up online (30 seconds at least): listens to its first 12 seconds for your music folder.');
  assert.equal(O.hintFor({ consent: 'allowed' }, { ok: false, hint: 'Identification needs at least three seconds.' }, 2), 'Identification needs at least three seconds.');
});
