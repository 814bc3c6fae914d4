// Online identification's rules: which request a track gets, how a
// suggestion reads and what it fills in. The page's part (the settings, the
// consent question, the suggestion list, every track at once) is
// identify-online.js.

import { _, countText, format as fill, formatNumber } from './i18n.js';
import * as format from './format.js';
import * as tags from './tags.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const text = (v) => (typeof v === 'string' ? v.trim() : '');

// Online only with the user's yes; the native side says the rest (no key,
// a track too short) and falls back to the music folder itself.
function requestTypeFor(settings) {
  return isObject(settings) && settings.consent === 'allowed' && settings.available !== false ? 'identify-online' : 'identify';
}

function needsConsentQuestion(settings) {
  return isObject(settings) && settings.consent === 'unasked' && settings.available !== false;
}

function suggestionsOf(result) {
  return isObject(result) && Array.isArray(result.suggestions) ? result.suggestions.filter(isObject) : [];
}

// "Title — Artist · Album (Year) · 93 % match"
function describe(suggestion) {
  if (!isObject(suggestion)) return '';
  const head = [text(suggestion.title), text(suggestion.artist)].filter(Boolean).join(' — ');
  const album = text(suggestion.album);
  const year = text(suggestion.year);
  const parts = [head || _('Untitled recording')];
  if (album || year) parts.push(album && year ? fill(_('{album} ({year})'), { album, year }) : album || year);
  if (typeof suggestion.score === 'number') {
    parts.push(fill(_('{percent} % match'), { percent: formatNumber(Math.round(Math.max(0, Math.min(1, suggestion.score)) * 100)) }));
  }
  return parts.join(' · ');
}

// The suggestion's recording on MusicBrainz, as the native side links it.
function pageOf(suggestion) {
  return isObject(suggestion) && typeof suggestion.musicBrainzURL === 'string' && suggestion.musicBrainzURL.startsWith('https://')
    ? suggestion.musicBrainzURL : '';
}

// The MusicBrainz page of the recording a track was identified as, from
// what the document keeps; an id that is not a UUID has none.
const RECORDING_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
function storedPageOf(doc, anchor) {
  const all = doc && isObject(doc.trackIdentifications) ? doc.trackIdentifications : {};
  const kept = all[format.trackKey(anchor)];
  const id = isObject(kept) ? text(kept.musicBrainzRecordingId) : '';
  return RECORDING_ID.test(id) ? `https://musicbrainz.org/recording/${id.toLowerCase()}` : '';
}

// A picked suggestion fills title, artist, album and year; the other tags stay.
function tagsWith(current, suggestion) {
  const out = tags.readTags(current);
  if (isObject(suggestion)) for (const key of ['title', 'artist', 'album', 'year']) if (text(suggestion[key])) out[key] = text(suggestion[key]);
  return out;
}

// "trackIdentifications" is replaced whole, so the complete object goes
// with one track's recording set.
function identificationsWith(doc, anchor, recordingId) {
  const key = format.trackKey(anchor);
  const next = {};
  const current = doc && isObject(doc.trackIdentifications) ? doc.trackIdentifications : {};
  for (const [k, v] of Object.entries(current)) if (k !== key) next[k] = v;
  if (key && text(recordingId)) next[key] = { musicBrainzRecordingId: text(recordingId) };
  return next;
}

function keyText(settings) {
  const key = isObject(settings) && isObject(settings.clientKey) ? settings.clientKey : {};
  if (!key.set) return _('No application key yet.');
  return typeof key.hint === 'string' ? fill(_('A key is set ({hint}).'), { hint: key.hint }) : _('A key is set.');
}

// What the Identify button will do with a track of `seconds`.
function hintFor(settings, range, seconds, minimum) {
  if (!range || !range.ok || requestTypeFor(settings) !== 'identify-online') return range ? range.hint : '';
  const least = typeof minimum === 'number' ? minimum : 30;
  return seconds >= least
    ? _('Looks the whole track up online, then in your music folder if nothing is found.')
    : fill(_('Too short to look up online ({least} seconds at least): listens to its first 12 seconds for your music folder.'), { least });
}

function progressText(done, total) {
  return done < total ? fill(_('Identifying track {number} of {total}…'), { number: done + 1, total })
    : countText('Identified {count} track.', 'Identified {count} tracks.', total);
}

export {
  requestTypeFor, needsConsentQuestion, suggestionsOf, describe, pageOf, storedPageOf, tagsWith, identificationsWith, keyText, hintFor,
  progressText,
};
