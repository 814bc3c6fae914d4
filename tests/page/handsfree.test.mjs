import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as h from '../../resources/Flow/handsfree.js';

const preferences = {
  stopWhen: { player: { on: true, seconds: 45 }, silence: { on: false, seconds: 60, thresholdDb: -50 } },
  whenStopped: { action: 'split-export', format: 'flac', folder: '/home/u/Music/Karvona', folderChosen: false, pattern: '<title>' },
  choices: { stopLimits: { seconds: [5, 3600], thresholdDb: [-90, -20] } },
};

test('the stops and what happens at the stop read with their defaults for what is missing', () => {
  assert.deepEqual(h.stopConditions(preferences), preferences.stopWhen);
  assert.deepEqual(h.stopConditions(null), { player: { on: false, seconds: 30 }, silence: { on: false, seconds: 60, thresholdDb: -50 } });
  assert.deepEqual(h.stopConditions({ stopWhen: { player: { on: 'yes', seconds: 2.5 } } }).player, { on: false, seconds: 30 });
  assert.equal(h.whenStopped(preferences).action, 'split-export');
  assert.deepEqual(h.whenStopped({ whenStopped: { action: 'burn' } }), {
    action: 'keep', format: 'mp3', folder: '', folderChosen: false, pattern: '<track number> <artist> - <title>',
  });
  assert.equal(h.stopsText(preferences), 'Also stops when the player stops for 45 s');
  assert.equal(h.stopsText({ stopWhen: { player: { on: true, seconds: 30 }, silence: { on: true, seconds: 90 } } }),
    'Also stops when the player stops for 30 s or after 90 s of silence');
  assert.equal(h.stopsText(null), '');
});

test('the stop form gives what set-stop-conditions takes, or the app\u2019s own refusal', () => {
  const form = { player: true, playerSeconds: ' 30 ', silence: true, silenceSeconds: '120', thresholdDb: '\u221260' };
  assert.deepEqual(h.stopsFromForm(form, preferences), {
    player: { on: true, seconds: 30 }, silence: { on: true, seconds: 120, thresholdDb: -60 },
  });
  const cases = [
    [{ playerSeconds: '4' }, 'Choose a pause of 5 to 3600 seconds before the recording stops.'],
    [{ playerSeconds: '30.5' }, 'Choose a pause of 5 to 3600 seconds before the recording stops.'],
    [{ silenceSeconds: '' }, 'Choose a silence of 5 to 3600 seconds, below \u221290 to \u221220 dB.'],
    [{ thresholdDb: '-10' }, 'Choose a silence of 5 to 3600 seconds, below \u221290 to \u221220 dB.'],
  ];
  for (const [change, error] of cases) assert.deepEqual(h.stopsFromForm(Object.assign({}, form, change), preferences), { error }, JSON.stringify(change));
});

test('a schedule form makes the body of set-schedule, and says what is missing', () => {
  const form = { title: ' Morning show ', date: '2030-06-03', time: '07:30', repeat: 'weekdays', days: [0, 5, 1], source: 'chromium', stop: 'duration', minutes: '90', finish: true };
  assert.deepEqual(h.scheduleFromForm(form), {
    schedule: {
      title: 'Morning show', date: '2030-06-03', time: '07:30', repeat: 'weekdays', days: [1, 5, 0], source: 'chromium',
      stop: { kind: 'duration', seconds: 5400 }, finish: true,
    },
  });
  assert.deepEqual(h.scheduleFromForm(Object.assign({}, form, { stop: 'player', repeat: 'daily' })).schedule.stop, { kind: 'player' });
  assert.deepEqual(h.scheduleFromForm(Object.assign({}, form, { repeat: 'daily' })).schedule.days, []);
  const cases = [
    [{ date: '' }, 'Choose the day the recording starts.'],
    [{ time: '7:30' }, 'Choose the time the recording starts (hours and minutes).'],
    [{ days: [] }, 'Choose at least one weekday.'],
    [{ minutes: '0' }, 'A scheduled recording lasts from 1 minute to 24 hours.'],
    [{ minutes: 'an hour' }, 'A scheduled recording lasts from 1 minute to 24 hours.'],
  ];
  for (const [change, error] of cases) assert.deepEqual(h.scheduleFromForm(Object.assign({}, form, change)), { error }, JSON.stringify(change));
  // A new form starts on the next full hour.
  const fresh = h.newForm(new Date(2030, 5, 3, 7, 20).getTime());
  assert.equal(fresh.date, '2030-06-03');
  assert.equal(fresh.time, '08:00');
});

test('schedules read as when, from what, for how long and what follows', () => {
  const next = new Date(2030, 5, 3, 7, 30).getTime();
  const sources = { sources: [{ id: 'chromium', name: 'Chromium' }] };
  const weekdays = { title: 'Morning show', date: '2030-06-03', time: '07:30', repeat: 'weekdays', days: [0, 1, 5], source: 'chromium', stop: { kind: 'duration', seconds: 5400 }, finish: true, next };
  assert.equal(h.scheduleText(weekdays, sources), 'Mon, Fri, Sun at 07:30 · Chromium · for 1 hour 30 minutes, then split into tracks and exported');
  assert.equal(h.scheduleText(Object.assign({}, weekdays, { repeat: 'once', source: '', stop: { kind: 'player' }, finish: false }), sources),
    'Once, Monday, 3 June at 07:30 · the browser that plays · until the player stops');
  assert.equal(h.scheduleText(Object.assign({}, weekdays, { repeat: 'daily', stop: { kind: 'duration', seconds: 20 } }), null),
    'Daily at 07:30 · chromium · for 20 seconds, then split into tracks and exported');
  assert.equal(h.nextText(weekdays), 'Next: Monday, 3 June at 07:30');
  const later = Object.assign({}, weekdays, { title: '', next: next + 86400000 });
  assert.equal(h.headerText({ schedules: [later, weekdays, Object.assign({}, weekdays, { next: null })] }), 'Scheduled: \u201CMorning show\u201D, Monday, 3 June at 07:30');
  assert.equal(h.headerText({ schedules: [] }), '');
});

test('a finish is news once it is over, and each outcome once', () => {
  const working = { finish: { id: 'A', state: 'working', message: 'Splitting\u2026' } };
  const done = { finish: { id: 'A', state: 'done', message: '3 tracks exported to Music/Karvona/X.' } };
  assert.equal(h.finishKey(working), '');
  assert.equal(h.finishKey(null), '');
  assert.equal(h.finishKey(done), 'A:done:3 tracks exported to Music/Karvona/X.');
  assert.notEqual(h.finishKey({ finish: Object.assign({}, done.finish, { id: 'B' }) }), h.finishKey(done));
});

test('until the app has sent its choices, the page offers what the app sends', () => {
  const table = JSON.parse(fs.readFileSync(new URL('../contract/workspace_protocol.json', import.meta.url), 'utf8'));
  const { whenStopped, stopLimits } = table.fragments.choices;
  assert.deepEqual(h.offered(null), { whenStopped, limits: stopLimits });
  assert.deepEqual(h.stopConditions(null), table.fragments.stopWhen);
});
