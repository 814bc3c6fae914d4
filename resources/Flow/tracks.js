// Tracks of a recording: ranges the user marks on the waveform, how they are
// kept in the document ("settings" and "trackNames"), range editing, the
// identification stretch and the time axis.

import { _, format as fill } from './i18n.js';
import * as format from './format.js';

const MIN_TRACK_SECONDS = 0.5;
const IDENTIFY_MIN_SECONDS = 3;
const IDENTIFY_MAX_SECONDS = 12;

const isNumber = (v) => typeof v === 'number' && Number.isFinite(v);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
// Milliseconds are plenty for an edge and keep keys and documents tidy.
const roundTime = (t) => Math.round(t * 1000) / 1000 + 0;
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));

function byStart(a, b) {
  return a.start - b.start || a.end - b.end || a.anchor - b.anchor;
}

// Tracks as the page stored them; anything malformed is left out rather
// than failing the whole view.
function readTracks(doc) {
  const settings = doc && isObject(doc.settings) ? doc.settings : {};
  const names = doc && isObject(doc.trackNames) ? doc.trackNames : {};
  const list = Array.isArray(settings.tracks) ? settings.tracks : [];
  const seen = new Set();
  const tracks = [];
  for (const entry of list) {
    if (!isObject(entry)) continue;
    const { anchor, start, end } = entry;
    if (!isNumber(anchor) || anchor < 0 || !isNumber(start) || start < 0 || !isNumber(end) || end <= start) continue;
    const key = format.trackKey(anchor);
    if (seen.has(key)) continue;
    seen.add(key);
    tracks.push({ anchor, start, end, name: typeof names[key] === 'string' ? names[key] : '' });
  }
  tracks.sort(byStart);
  tracks.forEach((track, i) => {
    if (!track.name) track.name = fill(_('Track {number}'), { number: i + 1 });
  });
  return tracks;
}

// The two document members that hold the tracks. Other members of an
// existing "settings" object are kept.
function writeTracks(tracks, previousSettings) {
  const settings = Object.assign({}, isObject(previousSettings) ? previousSettings : {});
  settings.tracks = tracks.map((t) => ({ anchor: t.anchor, start: t.start, end: t.end }));
  const trackNames = {};
  for (const t of tracks) trackNames[format.trackKey(t.anchor)] = t.name;
  return { settings, trackNames };
}

// A track's anchor never changes once made, so its tags stay with it when
// the edges move. It starts as the start time, nudged until its key is new.
function newAnchor(tracks, start) {
  const keys = new Set(tracks.map((t) => format.trackKey(t.anchor)));
  let anchor = roundTime(Math.max(0, start));
  while (keys.has(format.trackKey(anchor))) anchor = roundTime(anchor + 0.001);
  return anchor;
}

// The stretch free of tracks around t, or null when t lies inside a track.
function freeGap(tracks, t, duration) {
  let lo = 0, hi = duration;
  for (const track of tracks) {
    if (t > track.start && t < track.end) return null;
    if (track.end <= t) lo = Math.max(lo, track.end);
    if (track.start >= t) hi = Math.min(hi, track.start);
  }
  return lo < hi ? [lo, hi] : null;
}

// A drag from t0 to t1 on free ground: the range stays inside the gap it
// started in, so tracks never overlap.
function dragRange(tracks, t0, t1, duration) {
  const start0 = clamp(t0, 0, duration);
  const gap = freeGap(tracks, start0, duration);
  if (!gap) return null;
  const t = clamp(t1, gap[0], gap[1]);
  return { start: roundTime(Math.min(start0, t)), end: roundTime(Math.max(start0, t)) };
}

function addTrack(tracks, range, name) {
  if (!range || !(range.end - range.start >= MIN_TRACK_SECONDS - 1e-9)) return null;
  const track = {
    anchor: newAnchor(tracks, range.start),
    start: roundTime(range.start),
    end: roundTime(range.end),
    name: typeof name === 'string' && name.trim() ? name.trim() : fill(_('Track {number}'), { number: tracks.length + 1 }),
  };
  const next = tracks.concat([track]).sort(byStart);
  return { tracks: next, track };
}

// Moves one edge of track `index` to t, kept between its neighbours and at
// least MIN_TRACK_SECONDS from its other edge.
function moveEdge(tracks, index, edge, t, duration) {
  const track = tracks[index];
  const before = index > 0 ? tracks[index - 1].end : 0;
  const after = index < tracks.length - 1 ? tracks[index + 1].start : duration;
  const next = Object.assign({}, track);
  if (edge === 'start') next.start = roundTime(clamp(t, before, track.end - MIN_TRACK_SECONDS));
  else next.end = roundTime(clamp(t, track.start + MIN_TRACK_SECONDS, after));
  if (next.end - next.start < MIN_TRACK_SECONDS - 1e-9) return tracks;
  return tracks.map((item, i) => (i === index ? next : item));
}

// Sets both edges from typed values; returns an error text for the user
// when the values do not make a range that fits.
function setRange(tracks, index, start, end, duration) {
  if (!isNumber(start) || !isNumber(end)) return { error: _('Enter times as seconds or minutes:seconds.') };
  if (start < 0 || end > duration + 1e-9) {
    return { error: fill(_('Times must lie between {start} and {end}.'), { start: format.formatTime(0), end: format.formatTime(duration) }) };
  }
  if (end - start < MIN_TRACK_SECONDS - 1e-9) return { error: _('A track must be at least half a second long.') };
  for (let i = 0; i < tracks.length; i++) {
    if (i !== index && start < tracks[i].end && end > tracks[i].start) return { error: fill(_('This range overlaps “{name}”.'), { name: tracks[i].name }) };
  }
  const next = tracks.slice();
  next[index] = Object.assign({}, tracks[index], { start: roundTime(start), end: roundTime(end) });
  return { tracks: next.sort(byStart) };
}

// What is under the pointer: an edge within `tolerance` seconds wins over
// a track's body; of two edges at the same distance (touching tracks) the
// one whose track lies on the pointer's side wins.
function hitTest(tracks, t, tolerance) {
  let best = null;
  tracks.forEach((track, index) => {
    for (const edge of ['start', 'end']) {
      const distance = Math.abs(track[edge] - t);
      if (distance > tolerance) continue;
      const inside = edge === 'start' ? t >= track.start : t <= track.end;
      if (!best || distance < best.distance - 1e-9 || (Math.abs(distance - best.distance) <= 1e-9 && inside && !best.inside)) {
        best = { index, edge, distance, inside };
      }
    }
  });
  if (best) return { index: best.index, edge: best.edge };
  const index = tracks.findIndex((track) => t >= track.start && t <= track.end);
  return index >= 0 ? { index, edge: 'body' } : null;
}

// The stretch sent with "identify": 3 to 12 seconds from the track's start.
function identifyRange(track, duration) {
  const end = Math.min(track.end, isNumber(duration) ? duration : track.end);
  const length = end - track.start;
  if (!(length >= IDENTIFY_MIN_SECONDS)) return { ok: false, hint: _('Identification needs at least three seconds.') };
  const cut = length > IDENTIFY_MAX_SECONDS;
  return {
    ok: true,
    start: track.start,
    end: cut ? roundTime(track.start + IDENTIFY_MAX_SECONDS) : end,
    hint: cut ? _('Listens to the first 12 seconds of the track.') : '',
  };
}

const STEPS = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200];

// Axis ticks at a round step no closer than minSpacing pixels.
function ticks(duration, width, minSpacing) {
  if (!(duration > 0) || !(width > 0)) return [];
  const perSecond = width / duration;
  const step = STEPS.find((s) => s * perSecond >= minSpacing) || Math.ceil(duration);
  const out = [];
  for (let i = 0; ; i++) {
    const t = roundTime(i * step);
    if (t > duration + 1e-9) break;
    out.push({ t, x: t * perSecond, label: format.formatTick(t, step) });
  }
  return out;
}

export {
  MIN_TRACK_SECONDS, IDENTIFY_MIN_SECONDS, IDENTIFY_MAX_SECONDS, readTracks, writeTracks, newAnchor, freeGap,
  dragRange, addTrack, moveEdge, setRange, hitTest, identifyRange, ticks,
};
