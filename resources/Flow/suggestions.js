// Suggested tracks under review (merge, drop, move an edge) and the one
// "update" that applies them; what the page says about an export of every
// track. Pure functions of the native replies and the document.

import { _, N_, countText, format as fill, formatNumber, ngettext } from './i18n.js';
import * as format from './format.js';
import * as tracks from './tracks.js';
import * as tags from './tags.js';

const DEFAULT_PATTERN = '<track number> <artist> - <title>'; // not translated: the app reads these names
const DEFAULT_THRESHOLD_DB = -50;
const DEFAULT_MINIMUM_SILENCE = 1.5;

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const roundTime = (t) => Math.round(t * 1000) / 1000 + 0;

// The review list from a "suggest-tracks" reply: well-formed tracks only,
// in order, without overlaps.
function fromReply(reply) {
  const list = isObject(reply) && Array.isArray(reply.tracks) ? reply.tracks : [];
  const out = [];
  for (const entry of list) {
    if (!isObject(entry) || !isNumber(entry.start) || !isNumber(entry.end) || !(entry.end > entry.start) || entry.start < 0) continue;
    out.push({
      start: roundTime(entry.start),
      end: roundTime(entry.end),
      name: typeof entry.name === 'string' && entry.name.trim() ? entry.name.trim() : fill(_('Track {number}'), { number: out.length + 1 }),
      tags: tags.compactTags(entry.tags),
      art: typeof entry.art === 'string' ? entry.art : '',
    });
  }
  out.sort((a, b) => a.start - b.start);
  return out.filter((item, i) => i === 0 || item.start >= out[i - 1].end - 1e-9);
}

// Track `index` takes in the next one: its end, and the next one's name
// only when it has none of its own from the player.
function merge(list, index) {
  if (index < 0 || index + 1 >= list.length) return list;
  const merged = Object.assign({}, list[index], { end: list[index + 1].end });
  return list.slice(0, index).concat([merged], list.slice(index + 2));
}

function drop(list, index) {
  return list.filter((_, i) => i !== index);
}

// An edge dragged on the waveform, kept between the neighbours.
function moveEdge(list, index, edge, t, duration) {
  return tracks.moveEdge(list, index, edge, t, duration);
}

// The one change object that applies the review list: tracks, names,
// tags (with their numbers) and pictures, replacing what the document had.
function changes(list, doc) {
  const made = [];
  for (const item of list) {
    const anchor = tracks.newAnchor(made, item.start);
    made.push({ anchor, start: item.start, end: item.end, name: item.name });
  }
  const written = tracks.writeTracks(made, doc && doc.settings);
  const trackTags = {};
  const trackArt = {};
  made.forEach((track, i) => {
    const key = format.trackKey(track.anchor);
    const own = Object.assign({}, list[i].tags, { trackNumber: String(i + 1) });
    if (!own.title) own.title = track.name;
    trackTags[key] = tags.compactTags(own);
    if (list[i].art) trackArt[key] = list[i].art;
  });
  return { settings: written.settings, trackNames: written.trackNames, trackTags, trackArt };
}

// What "Undo" puts back: the members the change replaced, as they were.
function undoChanges(doc) {
  const d = isObject(doc) ? doc : {};
  return {
    settings: isObject(d.settings) ? d.settings : {},
    trackNames: isObject(d.trackNames) ? d.trackNames : {},
    trackTags: isObject(d.trackTags) ? d.trackTags : {},
    trackArt: isObject(d.trackArt) ? d.trackArt : {},
  };
}

function basisText(reply, count) {
  if (!count) return _('No tracks found: the recording has no stretch of sound between silences. Try a higher silence level or a shorter silence.');
  return isObject(reply) && reply.basis === 'player'
    ? countText('{count} track from what the browser reported playing, moved to the nearest silence.',
      '{count} tracks from what the browser reported playing, moved to the nearest silence.', count)
    : countText('{count} track between silences.', '{count} tracks between silences.', count);
}

// The silence settings typed by the user, or an error text.
function silenceSettings(thresholdText, minimumText) {
  const threshold = Number(String(thresholdText).replace('\u2212', '-'));
  const minimum = Number(String(minimumText).replace(',', '.'));
  if (!isNumber(threshold) || threshold < -90 || threshold > -20 || !isNumber(minimum) || minimum < 0.2 || minimum > 30) {
    return {
      error: fill(_('Choose a silence level from {lowest} to {highest} dB and a length from {shortest} to {longest} seconds.'), {
        lowest: '\u221290', highest: '\u221220', shortest: formatNumber(0.2), longest: formatNumber(30),
      }),
    };
  }
  return { thresholdDb: threshold, minimumSilence: minimum };
}

const STATE_LABELS = {
  waiting: N_('Waiting'), exporting: N_('Exporting'), done: N_('Done'), skipped: N_('Skipped'), failed: N_('Failed'),
  cancelled: N_('Cancelled'),
};
function stateLabel(state) {
  return STATE_LABELS[state] ? _(STATE_LABELS[state]) : '';
}

// The sentence after an export of every track.
function summaryText(summary) {
  if (!isObject(summary)) return '';
  const n = (key) => (isNumber(summary[key]) ? summary[key] : 0);
  const folder = typeof summary.folder === 'string' && summary.folder ? summary.folder : '';
  const exported = { count: formatNumber(n('exported')), folder };
  const parts = [folder
    ? fill(ngettext('Exported {count} track to {folder}.', 'Exported {count} tracks to {folder}.', n('exported')), exported)
    : fill(ngettext('Exported {count} track.', 'Exported {count} tracks.', n('exported')), exported)];
  if (n('skipped')) parts.push(countText('Skipped {count} that was there already.', 'Skipped {count} that were there already.', n('skipped')));
  if (n('failed')) {
    const failed = Array.isArray(summary.tracks) ? summary.tracks.filter((t) => isObject(t) && t.state === 'failed') : [];
    parts.push(countText('{count} track failed.', '{count} tracks failed.', n('failed')));
    // TRANSLATORS: a track's name and why it failed.
    if (failed[0] && typeof failed[0].error === 'string') parts.push(fill(_('{name}: {error}'), { name: failed[0].name, error: failed[0].error }));
  }
  if (summary.cancelled) parts.push(_('The export was cancelled; files already finished are kept.'));
  return parts.join(' ');
}

function collisionQuestion(reply) {
  const existing = isObject(reply) && Array.isArray(reply.existing) ? reply.existing : [];
  const quoted = existing.slice(0, 3).map((name) => fill(_('“{name}”'), { name })).join(', ');
  const names = existing.length > 3
    ? fill(_('{names} and {count} more'), { names: quoted, count: formatNumber(existing.length - 3) }) : quoted;
  const folder = isObject(reply) && typeof reply.folder === 'string' ? reply.folder : _('the folder');
  // TRANSLATORS: {folder} is a folder or "the folder", {names} the files' names in quotation marks.
  return fill(ngettext('{count} file is already in {folder}: {names}. What should happen to it?',
    '{count} files are already in {folder}: {names}. What should happen to them?', existing.length),
  { count: formatNumber(existing.length), folder, names });
}

export {
  DEFAULT_PATTERN, DEFAULT_THRESHOLD_DB, DEFAULT_MINIMUM_SILENCE, fromReply, merge, drop, moveEdge, changes,
  undoChanges, basisText, silenceSettings, stateLabel, summaryText, collisionQuestion,
};
