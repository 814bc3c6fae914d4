// Recording hands-free: what the page shows of the stop conditions, of what
// happens when a recording stops and of the schedules, and the schedule a
// form makes. Pure functions of the native replies.

import * as format from './format.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => typeof v === 'number' && Number.isInteger(v);
const pad2 = (n) => String(n).padStart(2, '0');

// Until the first preferences arrive, and for members that are missing.
const STOPS = { player: { on: false, seconds: 30 }, silence: { on: false, seconds: 60, thresholdDb: -50 } };
const WHEN_STOPPED = [
  { key: 'keep', label: 'Keep it in the library' },
  { key: 'split-export', label: 'Split it into tracks and export them' },
];
const LIMITS = { seconds: [5, 3600], thresholdDb: [-90, -20] };
const DAY_NAMES = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
// Monday first, as the form lists them.
const WEEK = [1, 2, 3, 4, 5, 6, 0];
const MONTHS = ['January', 'February', 'March', 'April', 'May', 'June', 'July', 'August', 'September', 'October', 'November', 'December'];

function stopConditions(preferences) {
  const sent = isObject(preferences) && isObject(preferences.stopWhen) ? preferences.stopWhen : {};
  const player = isObject(sent.player) ? sent.player : {};
  const silence = isObject(sent.silence) ? sent.silence : {};
  return {
    player: { on: player.on === true, seconds: isCount(player.seconds) ? player.seconds : STOPS.player.seconds },
    silence: {
      on: silence.on === true,
      seconds: isCount(silence.seconds) ? silence.seconds : STOPS.silence.seconds,
      thresholdDb: isCount(silence.thresholdDb) ? silence.thresholdDb : STOPS.silence.thresholdDb,
    },
  };
}

function whenStopped(preferences) {
  const sent = isObject(preferences) && isObject(preferences.whenStopped) ? preferences.whenStopped : {};
  const text = (v, fallback) => (typeof v === 'string' && v ? v : fallback);
  return {
    action: sent.action === 'split-export' ? 'split-export' : 'keep',
    format: text(sent.format, 'mp3'),
    folder: text(sent.folder, ''),
    folderChosen: sent.folderChosen === true,
    pattern: text(sent.pattern, '<track number> <artist> - <title>'),
  };
}

// The choices of "When a recording stops" and the ranges of the stops.
function offered(preferences) {
  const sent = isObject(preferences) && isObject(preferences.choices) ? preferences.choices : {};
  const list = Array.isArray(sent.whenStopped) && sent.whenStopped.length
    && sent.whenStopped.every((c) => isObject(c) && typeof c.key === 'string' && typeof c.label === 'string')
    ? sent.whenStopped : WHEN_STOPPED;
  const limits = isObject(sent.stopLimits) ? sent.stopLimits : {};
  const range = (r, fallback) => (Array.isArray(r) && r.length === 2 && r.every(isCount) ? r : fallback);
  return { whenStopped: list, limits: { seconds: range(limits.seconds, LIMITS.seconds), thresholdDb: range(limits.thresholdDb, LIMITS.thresholdDb) } };
}

// A whole number typed into a field, or null.
function wholeNumber(text) {
  const trimmed = String(text).trim().replace('\u2212', '-');
  return /^-?\d+$/.test(trimmed) ? Number(trimmed) : null;
}

// The stop conditions the form shows, as "set-stop-conditions" takes them,
// or { error }.
function stopsFromForm(form, preferences) {
  const { limits } = offered(preferences);
  const within = (v, [lo, hi]) => v !== null && v >= lo && v <= hi;
  const playerSeconds = wholeNumber(form.playerSeconds);
  const silenceSeconds = wholeNumber(form.silenceSeconds);
  const thresholdDb = wholeNumber(form.thresholdDb);
  if (!within(playerSeconds, limits.seconds)) return { error: `Choose a pause of ${limits.seconds[0]} to ${limits.seconds[1]} seconds before the recording stops.` };
  if (!within(silenceSeconds, limits.seconds) || !within(thresholdDb, limits.thresholdDb)) {
    const db = (v) => (v < 0 ? `\u2212${-v}` : String(v));
    return { error: `Choose a silence of ${limits.seconds[0]} to ${limits.seconds[1]} seconds, below ${db(limits.thresholdDb[0])} to ${db(limits.thresholdDb[1])} dB.` };
  }
  return {
    player: { on: Boolean(form.player), seconds: playerSeconds },
    silence: { on: Boolean(form.silence), seconds: silenceSeconds, thresholdDb },
  };
}

// What the header says of the stops besides the duration.
function stopsText(preferences) {
  const { player, silence } = stopConditions(preferences);
  const parts = [];
  if (player.on) parts.push(`when the player stops for ${player.seconds} s`);
  if (silence.on) parts.push(`after ${silence.seconds} s of silence`);
  return parts.length ? `Also stops ${parts.join(' or ')}` : '';
}

// "Monday, 5 January at 07:30" of a time in ms, in local time.
function spokenTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  return `${DAY_NAMES[d.getDay()]}, ${d.getDate()} ${MONTHS[d.getMonth()]} at ${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
}

// "20 seconds", "1 minute", "1 hour 30 minutes".
function spokenLength(seconds) {
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, sec = seconds % 60;
  if (seconds < 60) return format.plural(seconds, 'second', 'seconds');
  return [h ? format.plural(h, 'hour', 'hours') : '', m ? format.plural(m, 'minute', 'minutes') : '', sec ? format.plural(sec, 'second', 'seconds') : '']
    .filter(Boolean).join(' ');
}

function sourceName(id, sources) {
  if (!id) return 'the browser that plays';
  const list = isObject(sources) && Array.isArray(sources.sources) ? sources.sources : [];
  const found = list.find((s) => isObject(s) && s.id === id);
  return found && typeof found.name === 'string' ? found.name : id;
}

// One line of a schedule: when, from what, for how long, and after.
function scheduleText(schedule, sources) {
  if (!isObject(schedule)) return '';
  const time = typeof schedule.time === 'string' ? schedule.time : '';
  let when = `Once, ${spokenTime(schedule.next) || `${schedule.date} at ${time}`}`;
  if (schedule.repeat === 'daily') when = `Daily at ${time}`;
  if (schedule.repeat === 'weekdays') {
    const days = WEEK.filter((d) => Array.isArray(schedule.days) && schedule.days.includes(d)).map((d) => DAY_NAMES[d].slice(0, 3));
    when = `${days.join(', ')} at ${time}`;
  }
  const stop = isObject(schedule.stop) && schedule.stop.kind === 'duration' && isCount(schedule.stop.seconds)
    ? `for ${spokenLength(schedule.stop.seconds)}` : 'until the player stops';
  const after = schedule.finish ? ', then split into tracks and exported' : '';
  return `${when} · ${sourceName(schedule.source, sources)} · ${stop}${after}`;
}

function nextText(schedule) {
  return isObject(schedule) && typeof schedule.next === 'number' ? `Next: ${spokenTime(schedule.next)}` : '';
}

// The schedule that starts first, for the header.
function nextSchedule(reply) {
  const list = isObject(reply) && Array.isArray(reply.schedules) ? reply.schedules : [];
  return list.filter((s) => isObject(s) && typeof s.next === 'number').sort((a, b) => a.next - b.next)[0] || null;
}

function headerText(reply) {
  const next = nextSchedule(reply);
  if (!next) return '';
  return `Scheduled: ${next.title ? `\u201C${next.title}\u201D` : 'a recording'}, ${spokenTime(next.next)}`;
}

// The form of a new schedule, a little ahead of `now` (ms).
function newForm(now) {
  const start = new Date(now + 60 * 60 * 1000);
  start.setMinutes(0, 0, 0);
  return {
    title: '', date: `${start.getFullYear()}-${pad2(start.getMonth() + 1)}-${pad2(start.getDate())}`,
    time: `${pad2(start.getHours())}:00`, repeat: 'once', days: [1, 2, 3, 4, 5], source: '', stop: 'duration', minutes: '60', finish: false,
  };
}

// The body of "set-schedule" from what the form holds, or { error }.
function scheduleFromForm(form) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(form.date || '')) return { error: 'Choose the day the recording starts.' };
  if (!/^\d{2}:\d{2}$/.test(form.time || '')) return { error: 'Choose the time the recording starts (hours and minutes).' };
  const schedule = {
    title: String(form.title || '').trim(), date: form.date, time: form.time, repeat: form.repeat, days: [], source: form.source || '',
    finish: Boolean(form.finish),
  };
  if (form.repeat === 'weekdays') {
    schedule.days = WEEK.filter((d) => Array.isArray(form.days) && form.days.includes(d));
    if (!schedule.days.length) return { error: 'Choose at least one weekday.' };
  }
  if (form.stop === 'player') {
    schedule.stop = { kind: 'player' };
  } else {
    const minutes = wholeNumber(form.minutes);
    if (minutes === null || minutes < 1 || minutes > 1440) return { error: 'A scheduled recording lasts from 1 minute to 24 hours.' };
    schedule.stop = { kind: 'duration', seconds: minutes * 60 };
  }
  return { schedule };
}

// A finish worth telling the page about once: a key for it, or '' while it
// still works (or when there is none).
function finishKey(status) {
  const finish = isObject(status) && isObject(status.finish) ? status.finish : null;
  if (!finish || finish.state === 'working' || typeof finish.message !== 'string') return '';
  return `${finish.id}:${finish.state}:${finish.message}`;
}

export {
  DAY_NAMES, WEEK, stopConditions, whenStopped, offered, stopsFromForm, stopsText, spokenTime, scheduleText, nextText, nextSchedule,
  headerText, newForm, scheduleFromForm, finishKey,
};
