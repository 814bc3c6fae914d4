import test from 'node:test';
import assert from 'node:assert/strict';
import * as t from '../../resources/Flow/tags.js';

test('eight fields in the native order', () => {
  assert.deepEqual(t.KEYS, ['title', 'artist', 'album', 'albumArtist', 'year', 'trackNumber', 'genre', 'comment']);
  assert.deepEqual(t.readTags({ artist: 'X', year: 2024, other: 'y' }),
    { title: '', artist: 'X', album: '', albumArtist: '', year: '', trackNumber: '', genre: '', comment: '' });
  assert.equal(t.readTags('nope').title, '');
});

test('empty fields are not sent, so an export falls back to the track name', () => {
  assert.deepEqual(t.compactTags({ title: '  ', artist: ' X ', year: '2024', genre: '' }), { artist: 'X', year: '2024' });
});

test('a track\'s tags are set in the whole "trackTags" object under its key', () => {
  const doc = { trackTags: { '2.000000': { artist: 'A' }, '10.000000': { title: 'B' } } };
  assert.deepEqual(t.trackTagsWith(doc, 10, { title: 'New', artist: '' }),
    { '2.000000': { artist: 'A' }, '10.000000': { title: 'New' } });
  assert.deepEqual(t.trackTagsWith(doc, 12.5, { album: 'C' }),
    { '2.000000': { artist: 'A' }, '10.000000': { title: 'B' }, '12.500000': { album: 'C' } });
  assert.deepEqual(t.trackTagsWithout(doc, 2), { '10.000000': { title: 'B' } });
  assert.deepEqual(t.trackTagsWith({ trackTags: [] }, 1, { title: 'x' }), { '1.000000': { title: 'x' } });
  assert.equal(t.tagsOfTrack(doc, 10).title, 'B');
  assert.equal(t.tagsOfTrack(doc, 3).title, '');
  assert.deepEqual(doc.trackTags['10.000000'], { title: 'B' }, 'the document itself is left alone');
});

test('a suggestion fills title, artist and genre and nothing else', () => {
  const tags = t.withSuggestion({ title: 'Old', album: 'Keep', comment: 'c' }, { title: 'Song', artist: 'Band', genre: 'Pop', album: 'No' });
  assert.deepEqual(t.compactTags(tags), { title: 'Song', artist: 'Band', album: 'Keep', genre: 'Pop', comment: 'c' });
  assert.equal(t.withSuggestion({ title: 'Old' }, { title: '', artist: 3 }).title, 'Old');
  assert.equal(t.describeSuggestion({ title: 'Song', artist: 'Band', genre: 'Pop' }), 'Song — Band (Pop)');
  assert.equal(t.describeSuggestion({ artist: 'Band' }), 'Band');
  assert.equal(t.describeSuggestion({}), '');
});
