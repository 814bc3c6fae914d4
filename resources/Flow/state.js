// What the page shows for a status, a library and an export choice: pure
// functions of the native replies, kept apart from the DOM.

import * as format from './format.js';
import { _, N_, countText, format as fill } from './i18n.js';

// What the app offers comes with every preferences snapshot ("choices");
// these lists stand in for it only until the first reply.
const AUTO_STOP = [
  { seconds: 0, label: N_('Off') },
  { seconds: 180, label: N_('3 minutes') },
  { seconds: 600, label: N_('10 minutes') },
  { seconds: 1800, label: N_('30 minutes') },
  { seconds: 3600, label: N_('60 minutes') },
  { seconds: 7200, label: N_('120 minutes') },
];

const FORMATS = [
  { key: 'mp3', label: 'MP3', bitrates: [128, 256, 320] },
  { key: 'm4a', label: 'AAC (.m4a)', bitrates: [128, 192, 256] },
  { key: 'wav', label: 'WAV', bitrates: [] },
  { key: 'flac', label: 'FLAC', bitrates: [] },
  { key: 'opus', label: 'Opus (.opus)', bitrates: [128, 192, 256] }, // not translated: a format's name
];

const STATE_LABELS = { idle: N_('Ready'), starting: N_('Starting…'), recording: N_('Recording'), stopping: N_('Saving…') };

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The one Record/Stop control. `pending` is a start or stop request of
// this page that has not replied yet. While it moves (or before the app's
// first status), `next` is what it will offer once it stands: a press
// meanwhile asks for that, so that no press is lost.
function recordControl(status, pending) {
  const state = status && typeof status.state === 'string' ? status.state : 'unknown';
  const exporting = Boolean(status && status.exporting);
  if (!status) return { label: _('Record'), action: null, disabled: true, recording: false, next: 'start' };
  if (state === 'recording') return { label: _('Stop'), action: 'stop', disabled: Boolean(pending), recording: true, next: pending ? 'start' : null };
  if (state === 'starting') return { label: _('Starting…'), action: null, disabled: true, recording: true, next: 'stop' };
  if (state === 'stopping') return { label: _('Saving…'), action: null, disabled: true, recording: true, next: 'start' };
  if (state === 'idle') return { label: _('Record'), action: 'start', disabled: Boolean(pending) || exporting, recording: false, next: pending ? 'stop' : null };
  return { label: _('Record'), action: null, disabled: true, recording: false, next: null };
}

function stateLabel(status) {
  if (!status) return _('Connecting…');
  const label = STATE_LABELS[status.state] ? _(STATE_LABELS[status.state]) : String(status.state);
  return status.state === 'idle' && status.exporting ? _('Exporting…') : label;
}

// The running duration belongs to a busy session only; an idle status
// keeps the last recording's document, which is not "in progress".
function sessionClock(status) {
  if (!status || status.state === 'idle' || !isObject(status.session)) return '';
  return format.formatDuration(typeof status.session.duration === 'number' ? status.session.duration : 0);
}

// A recording being made, shown in the list in place of the one it makes.
function isLive(status) {
  return Boolean(status && status.state !== 'idle' && isObject(status.session));
}

function limitText(status) {
  if (!status || status.state === 'idle' || !isObject(status.session)) return '';
  const limit = status.session.durationLimitSeconds;
  return typeof limit === 'number' && limit > 0 ? fill(_('Stops at {time}'), { time: format.formatDuration(limit) }) : '';
}

function sessionId(status) {
  if (!status || status.state === 'idle' || !isObject(status.session)) return null;
  return typeof status.session.id === 'string' ? status.session.id : null;
}

// Problems the sound settings can solve, as the status codes them.
const SOUND_SETTINGS_CODES = ['noAudio', 'captureAccess'];
function needsPermissionButton(status) {
  return Boolean(status && typeof status.error === 'string' && status.error && SOUND_SETTINGS_CODES.includes(status.errorCode));
}

// Which program a running session records, in words; and which tab, for a
// recording of one tab from the toolbar.
function sourceText(status) {
  if (!status || !isObject(status.source) || (status.state !== 'recording' && status.state !== 'stopping')) return '';
  const name = status.source.name;
  if (typeof name !== 'string' || !name) return _('Waiting for a browser to play…');
  const tab = isObject(status.session) ? status.session.tabTitle : undefined;
  return typeof tab === 'string'
    ? fill(_('From {source} — this tab: {tab}'), { source: name, tab: tab || _('untitled') })
    : fill(_('From {source}'), { source: name });
}

// The picker's options from a "sources" reply; the names are the app's.
function sourceChoices(reply) {
  const list = isObject(reply) && Array.isArray(reply.sources) ? reply.sources.filter(isObject) : [];
  const selected = isObject(reply) && typeof reply.selected === 'string' ? reply.selected : '';
  const choices = list
    .filter((s) => typeof s.id === 'string' && typeof s.name === 'string')
    .map((s) => {
      let label = s.name;
      // TRANSLATORS: keep the dash: the page reads the program's name before it.
      if (!s.automatic && s.running === false) label = fill(_('{program} — not running'), { program: label });
      else if (!s.automatic && s.playing) label = fill(_('{program} — playing'), { program: label });
      return { value: s.id, label, selected: s.id === selected };
    });
  if (!choices.some((c) => c.value === '')) choices.unshift({ value: '', label: _('Any browser (automatic)'), selected: selected === '' });
  return choices;
}

// Newest first; the native list already is, this only keeps equal dates
// in their given order if a document was edited locally.
function sortRecordings(list) {
  const created = (doc) => (doc && typeof doc.created === 'number' && Number.isFinite(doc.created) ? doc.created : 0);
  return list
    .filter(isObject)
    .map((doc, i) => ({ doc, i }))
    .sort((a, b) => created(b.doc) - created(a.doc) || a.i - b.i)
    .map((e) => e.doc);
}

function storageText(summary) {
  if (!isObject(summary)) return '';
  const count = typeof summary.count === 'number' ? summary.count : 0;
  return [countText('{count} recording', '{count} recordings', count), format.formatBytes(summary.bytes)].join(' · ');
}

function clearQuestion(summary) {
  const count = isObject(summary) && typeof summary.count === 'number' ? summary.count : 0;
  const files = isObject(summary) && typeof summary.files === 'number' ? summary.files : 0;
  // TRANSLATORS: {recordings} is "3 recordings", {size} "1.2 GB", {files} "6 files".
  return fill(_('Move {recordings} ({size}, {files}) to the Trash? You can restore them from the Trash.'), {
    recordings: countText('{count} recording', '{count} recordings', count),
    size: format.formatBytes(summary && summary.bytes),
    files: countText('{count} file', '{count} files', files),
  });
}

function clearedText(result) {
  const count = isObject(result) && typeof result.count === 'number' ? result.count : 0;
  const folder = isObject(result) && typeof result.trashFolder === 'string' && result.trashFolder ? result.trashFolder : '';
  const values = {
    recordings: countText('{count} recording', '{count} recordings', count), size: format.formatBytes(result && result.bytes), folder,
  };
  // TRANSLATORS: {recordings} is "3 recordings", {size} "1.2 GB", {folder} the Trash's folder.
  return folder ? fill(_('Moved {recordings}, {size}, to the Trash ({folder}).'), values)
    : fill(_('Moved {recordings}, {size}, to the Trash.'), values);
}

// ---- the app's choices ----------------------------------------------------

const isCount = (v) => typeof v === 'number' && Number.isInteger(v) && v >= 0;
const isText = (v) => typeof v === 'string' && v.length > 0;
const listOf = (value, valid) => Array.isArray(value) && value.length > 0 && value.every(valid);

// The choices a preferences snapshot carries, each list checked whole; null
// for a list that is missing or malformed.
function offeredChoices(preferences) {
  const sent = isObject(preferences) && isObject(preferences.choices) ? preferences.choices : {};
  const autoStop = listOf(sent.autoStop, (c) => isObject(c) && isCount(c.seconds) && isText(c.label))
    ? sent.autoStop.map((c) => ({ seconds: c.seconds, label: c.label })) : null;
  const formats = listOf(sent.formats, (f) => isObject(f) && isText(f.key) && isText(f.label) && Array.isArray(f.bitrates) && f.bitrates.every((b) => isCount(b) && b > 0))
    ? sent.formats.map((f) => ({ key: f.key, label: f.label, bitrates: f.bitrates.slice() })) : null;
  return { autoStop, formats };
}

// What to offer: the app's lists, or the built-in ones before it sent any.
function choices(preferences) {
  const offered = offeredChoices(preferences);
  return { autoStop: offered.autoStop || AUTO_STOP.map((o) => ({ ...o, label: _(o.label) })), formats: offered.formats || FORMATS };
}

function formatInfo(key, preferences) {
  const formats = choices(preferences).formats;
  return formats.find((f) => f.key === key) || formats[0];
}

// The bitrate shown for a format: the stored preference when the format
// allows it, else the first allowed one.
function bitrateFor(formatKey, preferences) {
  const info = formatInfo(formatKey, preferences);
  if (!info.bitrates.length) return null;
  const stored = isObject(preferences) && isObject(preferences.exportBitrates) ? preferences.exportBitrates[formatKey] : null;
  return info.bitrates.includes(stored) ? stored : info.bitrates[0];
}

// File name suggested for an export; the native side adds the extension.
function exportFileName(doc, track) {
  const base = track && typeof track.name === 'string' && track.name.trim() ? track.name.trim() : format.recordingTitle(doc);
  // eslint-disable-next-line no-control-regex -- control characters have no place in a file name
  return base.replace(/[\u0000-\u001f]/g, ' ').trim() || _('Recording');
}

export {
  AUTO_STOP, FORMATS, recordControl, stateLabel, sessionClock, isLive, limitText, sessionId, needsPermissionButton,
  sourceText, sourceChoices, sortRecordings, storageText, clearQuestion, clearedText, formatInfo, bitrateFor,
  exportFileName, offeredChoices, choices,
};
