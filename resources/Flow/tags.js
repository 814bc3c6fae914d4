// The eight tag fields of a recording and of its tracks, and the change
// objects that "update" takes for them.

import { _, N_, format as fill } from './i18n.js';
import * as format from './format.js';

const FIELDS = [
  { key: 'title', label: N_('Title') },
  { key: 'artist', label: N_('Artist') },
  { key: 'album', label: N_('Album') },
  { key: 'albumArtist', label: N_('Album artist') },
  { key: 'year', label: N_('Year') },
  { key: 'trackNumber', label: N_('Track number') },
  { key: 'genre', label: N_('Genre') },
  { key: 'comment', label: N_('Comment') },
];
const KEYS = FIELDS.map((f) => f.key);

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// All eight fields as strings, '' where the document has none.
function readTags(value) {
  const out = {};
  for (const key of KEYS) out[key] = isObject(value) && typeof value[key] === 'string' ? value[key] : '';
  return out;
}

// Empty fields are left out: an empty "title" tag would stop an export
// from falling back to the track's name or the recording's title.
function compactTags(tags) {
  const out = {};
  for (const key of KEYS) {
    const value = isObject(tags) && typeof tags[key] === 'string' ? tags[key].trim() : '';
    if (value) out[key] = value;
  }
  return out;
}

function trackTagsOf(doc) {
  return doc && isObject(doc.trackTags) ? doc.trackTags : {};
}

function tagsOfTrack(doc, anchor) {
  const key = format.trackKey(anchor);
  return readTags(key ? trackTagsOf(doc)[key] : null);
}

// "trackTags" is replaced whole by an update, so every change sends the
// complete object with one track's entry set (or removed when empty).
function trackTagsWith(doc, anchor, tags) {
  const key = format.trackKey(anchor);
  const next = {};
  for (const [k, v] of Object.entries(trackTagsOf(doc))) if (k !== key) next[k] = v;
  const compact = compactTags(tags);
  if (key && Object.keys(compact).length) next[key] = compact;
  return next;
}

function trackTagsWithout(doc, anchor) {
  return trackTagsWith(doc, anchor, {});
}

// An identification suggestion fills title, artist and genre; the other
// fields stay as they are.
function withSuggestion(tags, suggestion) {
  const out = readTags(tags);
  if (isObject(suggestion)) {
    for (const key of ['title', 'artist', 'genre']) {
      if (typeof suggestion[key] === 'string' && suggestion[key].trim()) out[key] = suggestion[key].trim();
    }
  }
  return out;
}

function describeSuggestion(suggestion) {
  if (!isObject(suggestion)) return '';
  const parts = [];
  const title = typeof suggestion.title === 'string' ? suggestion.title : '';
  const artist = typeof suggestion.artist === 'string' ? suggestion.artist : '';
  if (title && artist) parts.push(fill(_('{title} — {artist}'), { title, artist }));
  else if (title || artist) parts.push(title || artist);
  if (typeof suggestion.genre === 'string' && suggestion.genre) parts.push(`(${suggestion.genre})`);
  return parts.join(' ');
}

export {
  FIELDS, KEYS, readTags, compactTags, tagsOfTrack, trackTagsWith, trackTagsWithout, withSuggestion,
  describeSuggestion,
};
