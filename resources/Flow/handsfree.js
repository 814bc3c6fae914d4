// Recording hands-free: what the page shows of the stop conditions, of what
// happens when a recording stops and of the schedules, and the schedule a
// form makes. Pure functions of the native replies.

import { _, N_, countText, format, locale } from './i18n.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => typeof v === 'number' && Number.isInteger(v);
const pad2 = (n) => String(n).padStart(2, '0');

// Until the first preferences arrive, and for members that are missing.
const STOPS = { player: { on: false, seconds: 30 }, silence: { on: false, seconds: 60, thresholdDb: -50 } };
const WHEN_STOPPED = [
  { key: 'keep', label: N_('Keep it in the library') },
  { key: 'split-export', label: N_('Split it into tracks and export them') },
];
const LIMITS = { seconds: [5, 3600], thresholdDb: [-90, -20] };
// Monday first, as the form lists them.
const WEEK = [1, 2, 3, 4, 5, 6, 0];

// The names of days (0 Sunday) and months (0 January) in the page's locale.
function dayName(day, width = 'long') {
  return new Date(2023, 0, 1 + day, 12).toLocaleDateString(locale(), { weekday: width });
}
function monthName(month) {
  return new Date(2023, month, 1, 12).toLocaleDateString(locale(), { month: 'long' });
}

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
    pattern: text(sent.pattern, '<track number> <artist> - <title>'), // not translated: the app reads these names
  };
}

// The choices of "When a recording stops" and the ranges of the stops.
function offered(preferences) {
  const sent = isObject(preferences) && isObject(preferences.choices) ? preferences.choices : {};
  const list = Array.isArray(sent.whenStopped) && sent.whenStopped.length
    && sent.whenStopped.every((c) => isObject(c) && typeof c.key === 'string' && typeof c.label === 'string')
    ? sent.whenStopped : WHEN_STOPPED.map((c) => ({ ...c, label: _(c.label) }));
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
  if (!within(playerSeconds, limits.seconds)) {
    return { error: format(_('Choose a pause of {shortest} to {longest} seconds before the recording stops.'), { shortest: limits.seconds[0], longest: limits.seconds[1] }) };
  }
  if (!within(silenceSeconds, limits.seconds) || !within(thresholdDb, limits.thresholdDb)) {
    const db = (v) => (v < 0 ? `\u2212${-v}` : String(v));
    return {
      error: format(_('Choose a silence of {shortest} to {longest} seconds, below {lowest} to {highest} dB.'), {
        shortest: limits.seconds[0], longest: limits.seconds[1], lowest: db(limits.thresholdDb[0]), highest: db(limits.thresholdDb[1]),
      }),
    };
  }
  return {
    player: { on: Boolean(form.player), seconds: playerSeconds },
    silence: { on: Boolean(form.silence), seconds: silenceSeconds, thresholdDb },
  };
}

// The stops besides the duration as a clause ("when the player stops for
// 30 s"), which the sentences below take.
function stopsClause(preferences) {
  const { player, silence } = stopConditions(preferences);
  const whenPlayer = () => format(_('when the player stops for {seconds} s'), { seconds: player.seconds });
  const afterSilence = () => format(_('after {seconds} s of silence'), { seconds: silence.seconds });
  // TRANSLATORS: two stops, as the two texts above say them.
  if (player.on && silence.on) return format(_('{first} or {second}'), { first: whenPlayer(), second: afterSilence() });
  if (player.on) return whenPlayer();
  return silence.on ? afterSilence() : '';
}

// What the header says of the stops besides the duration.
function stopsText(preferences) {
  const stops = stopsClause(preferences);
  return stops ? format(_('Also stops {stops}'), { stops }) : '';
}

// The same as news once the stops changed.
function stopsNews(preferences) {
  const stops = stopsClause(preferences);
  return stops ? format(_('New recordings also stop {stops}.'), { stops }) : _('New recordings stop only at their duration or when you stop them.');
}

// The line beside the auto-stop: what happens when a recording stops.
function summaryText(preferences) {
  const split = whenStopped(preferences).action === 'split-export';
  const stops = stopsClause(preferences);
  if (split && stops) return format(_('Recordings are split and exported when they stop, also stop {stops}'), { stops });
  if (split) return _('Recordings are split and exported when they stop');
  return stops ? format(_('Recordings also stop {stops}'), { stops }) : '';
}

// "Monday, 5 January at 07:30" of a time in ms, in local time.
function spokenTime(ms) {
  if (typeof ms !== 'number' || !Number.isFinite(ms)) return '';
  const d = new Date(ms);
  // TRANSLATORS: "Monday, 5 January at 07:30"; the names come in the language's own words.
  return format(_('{weekday}, {day} {month} at {time}'), {
    weekday: dayName(d.getDay()), day: d.getDate(), month: monthName(d.getMonth()), time: `${pad2(d.getHours())}:${pad2(d.getMinutes())}`,
  });
}

// "20 seconds", "1 minute", "1 hour 30 minutes".
function spokenLength(seconds) {
  const h = Math.floor(seconds / 3600), m = Math.floor(seconds / 60) % 60, sec = seconds % 60;
  const second = (n) => countText('{count} second', '{count} seconds', n);
  if (seconds < 60) return second(seconds);
  return [h ? countText('{count} hour', '{count} hours', h) : '', m ? countText('{count} minute', '{count} minutes', m) : '', sec ? second(sec) : '']
    .filter(Boolean).join(' ');
}

function sourceName(id, sources) {
  if (!id) return _('the browser that plays');
  const list = isObject(sources) && Array.isArray(sources.sources) ? sources.sources : [];
  const found = list.find((s) => isObject(s) && s.id === id);
  return found && typeof found.name === 'string' ? found.name : id;
}

// One line of a schedule: when, from what, for how long, and after.
function scheduleText(schedule, sources) {
  if (!isObject(schedule)) return '';
  const time = typeof schedule.time === 'string' ? schedule.time : '';
  let when = format(_('Once, {when}'), { when: spokenTime(schedule.next) || format(_('{date} at {time}'), { date: schedule.date, time }) });
  if (schedule.repeat === 'daily') when = format(_('Daily at {time}'), { time });
  if (schedule.repeat === 'weekdays') {
    const days = WEEK.filter((d) => Array.isArray(schedule.days) && schedule.days.includes(d)).map((d) => dayName(d, 'short'));
    when = format(_('{days} at {time}'), { days: days.join(', '), time });
  }
  const stop = isObject(schedule.stop) && schedule.stop.kind === 'duration' && isCount(schedule.stop.seconds)
    ? format(_('for {length}'), { length: spokenLength(schedule.stop.seconds) }) : _('until the player stops');
  const after = schedule.finish ? format(_('{stop}, then split into tracks and exported'), { stop }) : stop;
  return `${when} · ${sourceName(schedule.source, sources)} · ${after}`;
}

function nextText(schedule) {
  return isObject(schedule) && typeof schedule.next === 'number' ? format(_('Next: {when}'), { when: spokenTime(schedule.next) }) : '';
}

// The schedule that starts first, for the header.
function nextSchedule(reply) {
  const list = isObject(reply) && Array.isArray(reply.schedules) ? reply.schedules : [];
  return list.filter((s) => isObject(s) && typeof s.next === 'number').sort((a, b) => a.next - b.next)[0] || null;
}

function headerText(reply) {
  const next = nextSchedule(reply);
  if (!next) return '';
  return next.title ? format(_('Scheduled: “{title}”, {when}'), { title: next.title, when: spokenTime(next.next) })
    : format(_('Scheduled: a recording, {when}'), { when: spokenTime(next.next) });
}

// The form of a new schedule, a little ahead of `now` (ms).
function newForm(now) {
  const start = new Date(now + 60 * 60 * 1000);
  start.setMinutes(0, 0, 0);
  return {
    title: '', date: `${start.getFullYear()}-${pad2(start.getMonth() + 1)}-${pad2(start.getDate())}`, // not translated: the form's value
    time: `${pad2(start.getHours())}:00`, repeat: 'once', days: [1, 2, 3, 4, 5], source: '', stop: 'duration', minutes: '60', finish: false,
  };
}

// The body of "set-schedule" from what the form holds, or { error }.
function scheduleFromForm(form) {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(form.date || '')) return { error: _('Choose the day the recording starts.') };
  if (!/^\d{2}:\d{2}$/.test(form.time || '')) return { error: _('Choose the time the recording starts (hours and minutes).') };
  const schedule = {
    title: String(form.title || '').trim(), date: form.date, time: form.time, repeat: form.repeat, days: [], source: form.source || '',
    finish: Boolean(form.finish),
  };
  if (form.repeat === 'weekdays') {
    schedule.days = WEEK.filter((d) => Array.isArray(form.days) && form.days.includes(d));
    if (!schedule.days.length) return { error: _('Choose at least one weekday.') };
  }
  if (form.stop === 'player') {
    schedule.stop = { kind: 'player' };
  } else {
    const minutes = wholeNumber(form.minutes);
    if (minutes === null || minutes < 1 || minutes > 1440) return { error: _('A scheduled recording lasts from 1 minute to 24 hours.') };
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
  dayName, WEEK, stopConditions, whenStopped, offered, stopsFromForm, stopsText, stopsNews, summaryText, spokenTime, scheduleText, nextText, nextSchedule,
  headerText, newForm, scheduleFromForm, finishKey,
};
