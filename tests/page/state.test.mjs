import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as s from '../../resources/Flow/state.js';

test('the Record/Stop control follows the session, is never live while it moves, and says what a press meanwhile asks', () => {
  const cases = [
    [{ state: 'idle' }, false, 'Record', 'start', false, null],
    [{ state: 'idle', exporting: true }, false, 'Record', 'start', true, null],
    [{ state: 'idle' }, true, 'Record', 'start', true, 'stop'],
    [{ state: 'starting' }, false, 'Starting…', null, true, 'stop'],
    [{ state: 'recording' }, false, 'Stop', 'stop', false, null],
    [{ state: 'recording' }, true, 'Stop', 'stop', true, 'start'],
    [{ state: 'stopping' }, false, 'Saving…', null, true, 'start'],
    [null, false, 'Record', null, true, 'start'],
    [{ state: 'paused' }, false, 'Record', null, true, null],
  ];
  for (const [status, pending, label, action, disabled, next] of cases) {
    const control = s.recordControl(status, pending);
    assert.deepEqual([control.label, control.action, control.disabled, control.next], [label, action, disabled, next], JSON.stringify([status, pending]));
  }
});

test('the running clock and limit belong to a busy session only', () => {
  const session = { id: 'S', duration: 61.7, durationLimitSeconds: 180 };
  assert.equal(s.sessionClock({ state: 'recording', session }), '1:01');
  assert.equal(s.limitText({ state: 'recording', session }), 'Stops at 3:00');
  assert.equal(s.limitText({ state: 'recording', session: { durationLimitSeconds: null } }), '');
  assert.equal(s.sessionClock({ state: 'idle', session }), '');
  assert.equal(s.sessionId({ state: 'idle', session }), null);
  assert.equal(s.sessionId({ state: 'starting', session }), 'S');
  assert.equal(s.stateLabel({ state: 'idle', exporting: true }), 'Exporting…');
  assert.equal(s.stateLabel(null), 'Connecting…');
});

test('the sound settings button follows the status code, whatever the text says', () => {
  const cases = [
    [{ error: 'No audio is arriving. Check Firefox playback.', errorCode: 'noAudio' }, true],
    [{ error: 'Could not start: denied', errorCode: 'captureAccess' }, true],
    [{ error: 'Firefox audio is arriving but is silent.', errorCode: 'silent' }, false],
    [{ error: 'No audio is arriving. Check Firefox playback.' }, false],
    [{ error: '', errorCode: 'noAudio' }, false],
    [null, false],
  ];
  for (const [status, shown] of cases) assert.equal(s.needsPermissionButton(status), shown, JSON.stringify(status));
});

test('the source picker: the app\'s names, what plays and what is gone, the saved choice selected', () => {
  const reply = {
    ok: true,
    selected: 'chromium',
    sources: [
      { id: '', name: 'Any browser (automatic)', automatic: true, running: true, playing: true },
      { id: 'firefox-esr', name: 'Firefox', running: true, playing: true },
      { id: 'mpv', name: 'mpv Media Player', running: true, playing: false },
      { id: 'chromium', name: 'Chromium', running: false, playing: false },
      { id: 7, name: 'broken' },
    ],
  };
  assert.deepEqual(s.sourceChoices(reply), [
    { value: '', label: 'Any browser (automatic)', selected: false },
    { value: 'firefox-esr', label: 'Firefox — playing', selected: false },
    { value: 'mpv', label: 'mpv Media Player', selected: false },
    { value: 'chromium', label: 'Chromium — not running', selected: true },
  ]);
  assert.deepEqual(s.sourceChoices(null), [{ value: '', label: 'Any browser (automatic)', selected: true }]);
  assert.equal(s.sourceText({ state: 'recording', source: { automatic: true, name: 'Firefox' } }), 'From Firefox');
  assert.equal(s.sourceText({ state: 'recording', source: { automatic: true } }), 'Waiting for a browser to play…');
  assert.equal(s.sourceText({ state: 'idle', source: { name: 'Firefox' } }), '');
  const tab = (tabTitle) => ({ state: 'recording', source: { automatic: false, name: 'Chromium' }, session: { tabTitle } });
  assert.equal(s.sourceText(tab('Tone A')), 'From Chromium — this tab: Tone A');
  assert.equal(s.sourceText(tab('')), 'From Chromium — this tab: untitled');
  assert.equal(s.sourceText(tab(7)), 'From Chromium');
});

test('until the app has sent its choices, the page offers what the app sends', () => {
  const table = JSON.parse(fs.readFileSync(new URL('../contract/workspace_protocol.json', import.meta.url), 'utf8'));
  // The hands-free lists have built-ins of their own (handsfree.test.mjs).
  const { autoStop, formats } = table.fragments.choices;
  assert.deepEqual({ autoStop: s.AUTO_STOP, formats: s.FORMATS }, { autoStop, formats });
  assert.deepEqual(s.choices(null), { autoStop, formats });
});

test('the choices the app sends replace the built-in ones, each list only when it is whole', () => {
  const autoStop = [{ seconds: 0, label: 'Never' }, { seconds: 900, label: '15 minutes' }];
  const formats = [{ key: 'flac', label: 'FLAC', bitrates: [] }, { key: 'mp3', label: 'MP3', bitrates: [192, 320] }];
  const prefs = { exportBitrates: { mp3: 320 }, choices: { autoStop, formats } };
  assert.deepEqual(s.choices(prefs), { autoStop, formats });
  assert.equal(s.formatInfo('nope', prefs).key, 'flac');
  assert.equal(s.bitrateFor('mp3', prefs), 320);
  assert.equal(s.bitrateFor('mp3', { exportBitrates: { mp3: 128 }, choices: { formats } }), 192);

  const broken = [
    { autoStop: [], formats: 'mp3' },
    { autoStop: [{ seconds: -1, label: 'x' }], formats: [{ key: 'mp3', label: 'MP3', bitrates: ['128'] }] },
    { autoStop: [{ seconds: 60 }, autoStop[0]], formats: [formats[0], { key: '', label: 'x', bitrates: [] }] },
  ];
  for (const sent of broken) assert.deepEqual(s.choices({ choices: sent }), { autoStop: s.AUTO_STOP, formats: s.FORMATS }, JSON.stringify(sent));
  assert.deepEqual(s.choices({ choices: { autoStop } }), { autoStop, formats: s.FORMATS });
  assert.deepEqual(s.offeredChoices({}), { autoStop: null, formats: null });
});

test('bitrates come from the preferences when the format allows them', () => {
  const prefs = { selectedSeconds: 0, exportBitrates: { mp3: 320, m4a: 320 } };
  assert.equal(s.bitrateFor('mp3', prefs), 320);
  assert.equal(s.bitrateFor('m4a', prefs), 128);
  assert.equal(s.bitrateFor('wav', prefs), null);
  assert.equal(s.bitrateFor('mp3', null), 128);
  assert.deepEqual(s.formatInfo('m4a').bitrates, [128, 192, 256]);
});

test('recordings are newest first, equal dates in the order given', () => {
  const list = [{ id: 'a', created: 5 }, { id: 'b' }, { id: 'c', created: 9 }, { id: 'd', created: 5 }, 'junk'];
  assert.deepEqual(s.sortRecordings(list).map((d) => d.id), ['c', 'a', 'd', 'b']);
});

test('storage and clearing texts show count, size and files', () => {
  assert.equal(s.storageText({ bytes: 1200, count: 1, files: 2 }), '1 recording · 1.2 kB');
  assert.equal(s.clearQuestion({ bytes: 3_500_000, count: 2, files: 4 }),
    'Move 2 recordings (3.5 MB, 4 files) to the Trash? You can restore them from the Trash.');
  assert.equal(s.clearedText({ ok: true, bytes: 1200, count: 1, files: 2, trashFolder: '/t/Karvona recordings — X' }),
    'Moved 1 recording, 1.2 kB, to the Trash (/t/Karvona recordings — X).');
});

test('export names come from the track, else the recording', () => {
  assert.equal(s.exportFileName({ title: 'Set' }, { name: ' Intro ' }), 'Intro');
  assert.equal(s.exportFileName({ title: 'Set' }, null), 'Set');
  assert.equal(s.exportFileName({}, { name: '' }), 'Untitled recording');
});
