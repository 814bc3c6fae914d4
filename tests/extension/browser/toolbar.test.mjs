// The toolbar button's and popup's pure logic: what reaches them is checked,
// and what they show follows from the status.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createToolbar } from '../../../extension/browser/toolbar.js';
import * as format from '../../../resources/Flow/format.js';
import * as i18n from '../../../resources/Flow/i18n.js';
import * as meter from '../../../resources/Flow/meter.js';
import * as state from '../../../resources/Flow/state.js';

const t = createToolbar(format, state, meter, i18n);
const { createMeter } = meter;

const NOW = 1_000_000;
const status = (over, session) => Object.assign({
  ok: true, state: 'idle', error: '', exporting: false, preferences: { selectedSeconds: 0, exportBitrates: { mp3: 192 } },
}, session === undefined ? {} : { session: Object.assign({ id: 'S1', title: 'Chromium recording', duration: 0, state: 'recording' }, session) }, over);
const clean = (over, session) => t.readStatus(status(over, session));
const listening = { state: 'listening', message: '' };

test('relay messages of an unknown shape are dropped, known ones rebuilt from checked members', () => {
  const dropped = [
    null, 'state', [], { name: 'state' }, { name: 'state', userInfo: [] }, { name: 'state', userInfo: { status: 'idle' } },
    { name: 'state', userInfo: { status: { state: 'paused' } } }, { name: 'state', userInfo: { status: { state: ['idle'] } } },
    { name: 'meter', userInfo: { meter: 7 } }, { name: 'relay', userInfo: { state: 'exploded' } },
    { name: 'eval', userInfo: { code: 'alert(1)' } }, { name: 'State', userInfo: { status: status() } },
  ];
  for (const raw of dropped) assert.equal(t.readRelayMessage(raw), null, JSON.stringify(raw));

  const message = t.readRelayMessage({
    name: 'state',
    userInfo: { status: status({ error: 42, exporting: 'yes', extra: { html: '<b>' }, preferences: { selectedSeconds: '600' } },
      { duration: -3, durationLimitSeconds: 600, title: { x: 1 }, envelope: [1, 2] }) },
  });
  assert.deepEqual(message, {
    kind: 'state',
    status: {
      state: 'idle', error: '', exporting: false, preferences: { selectedSeconds: 0 },
      session: { id: 'S1', state: 'recording', title: '', duration: 0, durationLimitSeconds: 600 },
    },
  });
  assert.equal(t.readStatus(status({ error: 'x'.repeat(5000) })).error.length, 1000);

  const meter = t.readRelayMessage({ name: 'meter', userInfo: { meter: { sessionId: 'S1', state: 'signal', peakDb: -6, rmsDb: 'loud', bands: [2, -1, 'x'], peakWarn: 1 } } });
  assert.equal(meter.kind, 'meter');
  assert.equal(meter.meter.rmsDb, -80);
  assert.equal(meter.meter.peakWarn, false);
  assert.deepEqual(meter.meter.bands.slice(0, 4), [1, 0, 0, 0]);
  assert.equal(meter.meter.bands.length, 16);
  assert.equal(t.readRelayMessage({ name: 'meter', userInfo: { meter: { state: 'weird' } } }).meter.state, 'idle');

  assert.deepEqual(t.readRelayMessage({ name: 'relay', userInfo: { state: 'standby', message: 'elsewhere' } }), { kind: 'relay', state: 'standby', message: 'elsewhere' });
  assert.deepEqual(t.readRelayMessage({ name: 'relay', userInfo: { state: 'listening', message: 5 } }), { kind: 'relay', state: 'listening', message: '' });
});

test('the badge says nothing while idle, REC or the minutes while recording, and a sign otherwise', () => {
  const cases = [
    ['before any status', null, { state: 'connecting' }, NOW, '', 'Karvona'],
    ['not set up', null, { state: 'missing', message: `${t.NOT_SET_UP}.` }, NOW, '!', 'Karvona is not set up for this browser'],
    ['relay gone', null, { state: 'disconnected', message: 'Karvona could not be reached.' }, NOW, '!', 'Karvona: Karvona could not be reached.'],
    ['idle', clean(), listening, NOW, '', 'Karvona: ready to record'],
    ['idle, exporting', clean({ exporting: true }), listening, NOW, '', 'Karvona: exporting…'],
    ['idle after a problem', clean({ error: 'No audio arrived; nothing was saved.' }), listening, NOW, '!', 'Karvona: No audio arrived; nothing was saved.'],
    ['starting', clean({ state: 'starting' }, {}), listening, NOW, '…', 'Karvona: starting to record…'],
    ['recording', clean({ state: 'recording' }, { duration: 42.7 }), listening, NOW, 'REC', 'Karvona: recording, 0:42'],
    ['recording with a limit', clean({ state: 'recording' }, { duration: 125, durationLimitSeconds: 600 }), listening, NOW, '2m', 'Karvona: recording, 2:05 (stops at 10:00)'],
    ['recording, no audio', clean({ state: 'recording', error: 'No audio is arriving.' }, { duration: 6 }), listening, NOW, 'REC', 'Karvona: recording, 0:06 — No audio is arriving.'],
    ['stopping', clean({ state: 'stopping' }, { duration: 80 }), listening, NOW, '…', 'Karvona: saving the recording…'],
    ['recording, app gone quiet', clean({ state: 'recording' }, { duration: 80 }), listening, NOW - t.SILENCE_MS - 1, '?', `Karvona: ${t.NOT_ANSWERING}`],
    ['idle, long quiet', clean(), listening, NOW - 3600_000, '', 'Karvona: ready to record'],
  ];
  for (const [name, s, connection, receivedAt, text, title] of cases) {
    const b = t.badge(s, connection, receivedAt, NOW);
    assert.equal(b.text, text, name);
    assert.equal(b.title, title, name);
  }
  assert.equal(t.badge(clean({ state: 'recording' }, {}), listening, NOW, NOW).color, '#d7373f');
});

test('the popup offers what the state allows and says what went wrong', () => {
  const view = (s, connection, reply, pending, receivedAt) => t.popupView(s, connection || listening, reply || null, pending || null, receivedAt || NOW, NOW);

  let v = view(null, { state: 'connecting' });
  assert.deepEqual([v.label, v.button.action, v.button.disabled, v.autoStop.disabled], ['Connecting…', null, true, true]);

  v = view(clean({ preferences: { selectedSeconds: 1800 } }));
  assert.deepEqual([v.label, v.clock, v.button.label, v.button.action, v.button.disabled, v.recording], ['Ready', '', 'Record', 'start', false, false]);
  assert.deepEqual(v.autoStop, { seconds: 1800, disabled: false });
  assert.equal(view(clean({ preferences: { selectedSeconds: 90 } })).autoStop.seconds, 0, 'a time the popup does not offer shows as Off');
  assert.equal(view(clean(), null, null, 'start').button.disabled, true, 'a start not yet answered');
  assert.equal(view(clean({ exporting: true })).button.disabled, true);

  v = view(clean({ state: 'recording' }, { duration: 61.2, durationLimitSeconds: 180 }));
  assert.deepEqual([v.label, v.clock, v.limit, v.button.label, v.button.action, v.recording], ['Recording', '1:01', 'Stops at 3:00', 'Stop', 'stop', true]);
  v = view(clean({ state: 'stopping' }, { duration: 61.2 }));
  assert.deepEqual([v.label, v.button.label, v.button.disabled], ['Saving…', 'Saving…', true]);

  const messages = [
    ['a refused command', clean({ error: 'old' }), listening, { accepted: false, message: 'Could not open Karvona: gone' }, NOW, 'Could not open Karvona: gone', 'problem'],
    ['the status error', clean({ error: 'This recording appears silent. It remains in your library.' }), listening, { accepted: true, message: 'Request delivered. Waiting for recorder status.' }, NOW, 'This recording appears silent. It remains in your library.', 'problem'],
    ['another browser has the status', clean(), { state: 'standby', message: 'Another browser shows it.' }, null, NOW, 'Another browser shows it.', 'info'],
    ['no relay', null, { state: 'disconnected', message: 'Karvona could not be reached.' }, null, NOW, 'Karvona could not be reached.', 'problem'],
    ['a silent app', clean({ state: 'recording' }, { duration: 3 }), listening, null, NOW - 10_000, t.NOT_ANSWERING, 'problem'],
    ['all well', clean(), listening, null, NOW, '', 'info'],
    ['after a save', clean({}, { state: 'saved', duration: 75.5 }), listening, null, NOW, 'Saved “Chromium recording”, 1:15, in your library.', 'info'],
    ['a save with a problem', clean({ error: 'This recording appears silent. It remains in your library.' }, { state: 'saved' }), listening, null, NOW, 'This recording appears silent. It remains in your library.', 'problem'],
  ];
  for (const [name, s, connection, reply, receivedAt, message, tone] of messages) {
    v = view(s, connection, reply, null, receivedAt);
    assert.deepEqual([v.message, v.tone], [message, tone], name);
  }
  v = view(clean({ state: 'recording' }, { duration: 3 }), listening, null, null, NOW - 10_000);
  assert.deepEqual([v.label, v.button.disabled, v.clock], ['Not answering', true, '']);
});

test('without its helpers the popup shows one state and what to do for this browser and this install', () => {
  const hint = 'Run it.';
  for (const [name, connection, reply] of [
    ['the command refused', { state: 'connecting' }, { accepted: false, message: 'Karvona is not set up for this browser.', missing: true }],
    ['the relay refused', { state: 'missing', message: 'Karvona is not set up for this browser.' }, null],
  ]) {
    const v = t.popupView(null, connection, reply, null, NOW, NOW, hint);
    assert.deepEqual([v.label, v.setUp, v.message, v.tone, v.button.disabled, v.autoStop.disabled], ['Karvona is not set up for this browser', false, hint, 'problem', true, true], name);
  }
  // Once set up, the next popup has the status at once.
  assert.equal(t.popupView(clean(), listening, null, null, NOW, NOW, hint).setUp, true);

  const source = { kind: 'source', command: '/home/me/karvona/scripts/setup.sh run' };
  const packaged = { kind: 'package', prefix: '/usr', browsers: ['firefox', 'chromium'], chrome: '/usr/share/karvona/native-messaging-hosts/google-chrome', chromium: '/etc/chromium/native-messaging-hosts' };
  const local = { kind: 'install', prefix: '/opt/karvona', browsers: ['firefox', 'chromium', 'chrome'], chromium: '/etc/chromium/native-messaging-hosts' };
  const moved = { kind: 'install', prefix: '/srv/k', browsers: [], chromium: '/srv/k/etc/chromium/native-messaging-hosts' };
  const cases = [
    [source, 'chromium', 'Run “/home/me/karvona/scripts/setup.sh run” once, then reopen this popup.'],
    [source, 'firefox', 'Run “/home/me/karvona/scripts/setup.sh run” once, then reopen this popup.'],
    [source, 'other', '“/home/me/karvona/scripts/setup.sh run” sets up Firefox, Chromium and Google Chrome. For another browser, copy the files of ~/.config/chromium/NativeMessagingHosts/ into that browser\'s own NativeMessagingHosts folder, then reopen this popup.'],
    [null, 'chromium', 'Run “scripts/setup.sh run” once, then reopen this popup.'],
    [packaged, 'firefox', 'The Karvona package sets up Firefox and Chromium. Restart this browser; if it still finds nothing, install Karvona again.'],
    [packaged, 'chrome', 'The Karvona package sets up Firefox and Chromium. For Google Chrome, link its files once:\nsudo mkdir -p /etc/opt/chrome/native-messaging-hosts\nsudo ln -s /usr/share/karvona/native-messaging-hosts/google-chrome/*.json /etc/opt/chrome/native-messaging-hosts/\nThen reopen this popup.'],
    [packaged, 'other', 'The Karvona package sets up Firefox and Chromium. For another browser, copy the files of /etc/chromium/native-messaging-hosts/ into that browser\'s own NativeMessagingHosts folder, then reopen this popup.'],
    [local, 'chrome', 'Karvona in /opt/karvona sets up Firefox, Chromium and Google Chrome. Restart this browser; if it still finds nothing, install Karvona again.'],
    [{ kind: 'install', prefix: '/srv/k', browsers: [], manifests: false }, 'firefox', 'Karvona in /srv/k was installed without the browsers\' manifests. From its sources, run “scripts/native-messaging-hosts.sh /srv/k/lib/karvona/extension” once, then reopen this popup.'],
    [moved, 'chromium', 'Karvona in /srv/k set up no browser. Copy the files of /srv/k/etc/chromium/native-messaging-hosts/ into your browser\'s NativeMessagingHosts folder, then reopen this popup.'],
  ];
  for (const [install, browser, text] of cases) assert.equal(t.setupHint(install, browser), text, `${install && install.kind} in ${browser}`);

  assert.deepEqual([
    t.browserKind(true, []), t.browserKind(false, ['Chromium', 'Not.A/Brand']), t.browserKind(false, ['Chromium', 'Google Chrome']),
    t.browserKind(false, ['Chromium', 'Brave']), t.browserKind(false, undefined),
  ], ['firefox', 'chromium', 'chrome', 'other', 'chromium']);
  assert.match(t.pinHint('chromium'), /puzzle piece.*pin beside Karvona/);
  assert.match(t.pinHint('firefox'), /Pin to Toolbar/);
});

test('the popup offers the auto-stop times the app sends', () => {
  const offered = [{ seconds: 0, label: 'Off' }, { seconds: 900, label: '15 minutes' }];
  const status = clean({ preferences: { selectedSeconds: 900, choices: { autoStop: offered, formats: [] } } });
  assert.deepEqual(status.preferences, { selectedSeconds: 900, choices: { autoStop: offered } });
  assert.deepEqual(t.autoStopChoices(status), offered);
  assert.equal(t.autoStopSeconds(status), 900);
  assert.deepEqual(t.command('duration', '900', status), { command: 'duration', seconds: 900 });
  assert.equal(t.command('duration', '180', status), null, 'a time the app no longer offers');
  // Before a status, or with a malformed list, the built-in times stand in.
  assert.deepEqual(t.autoStopChoices(null), t.AUTO_STOP);
  const malformed = clean({ preferences: { selectedSeconds: 0, choices: { autoStop: [{ seconds: 'x', label: '<b>' }] } } });
  assert.deepEqual(malformed.preferences, { selectedSeconds: 0 });
  assert.deepEqual(t.autoStopChoices(malformed), t.AUTO_STOP);
});

test('only the choices the handler takes become commands', () => {
  assert.deepEqual(t.command('start'), { command: 'start' });
  assert.deepEqual(t.command('stop'), { command: 'stop' });
  assert.deepEqual(t.command('open'), { command: 'open' });
  assert.deepEqual(t.command('status'), { command: 'status' });
  assert.deepEqual(t.AUTO_STOP.map((c) => t.command('duration', String(c.seconds))), [0, 180, 600, 1800, 3600, 7200].map((seconds) => ({ command: 'duration', seconds })));
  for (const [action, value] of [['duration', '90'], ['duration', 'x'], ['duration', undefined], ['Start'], [''], ['eval', 'start']]) assert.equal(t.command(action, value), null, `${action} ${value}`);

  assert.deepEqual(t.readReply({ accepted: true, message: 'ok', extra: 1 }), { accepted: true, message: 'ok' });
  for (const raw of [null, {}, { accepted: 'true', message: 'x' }, { accepted: false }]) assert.equal(t.readReply(raw), null);
  assert.equal(t.hostProblem('Specified native messaging host not found.'), 'Karvona is not set up for this browser.');
  assert.equal(t.hostProblem('No such native application app.karvona.karvona'), 'Karvona is not set up for this browser.');
  assert.deepEqual(['Specified native messaging host not found.', 'No such native application app.karvona.karvona', 'Native host has exited.', undefined].map(t.hostMissing), [true, true, false, false]);
  assert.equal(t.hostProblem('Native host has exited.'), 'Karvona could not be reached: Native host has exited.');
  assert.equal(t.hostProblem(undefined), 'Karvona could not be reached.');
});

test('the meter shows levels on the page meter scale, in percent and in words', () => {
  const meter = createMeter();
  meter.setSession('S1');
  const reading = t.readMeter({ sessionId: 'S1', state: 'signal', peakDb: -6, rmsDb: -20, bands: [0.5, 1.5, -2, 0.25], peakWarn: true });
  assert.equal(meter.accept(reading, 0), true);
  const view = t.meterView(meter.frame(0));
  assert.equal(view.peak, 92.5);
  assert.equal(view.rms, 75);
  assert.equal(view.hold, 92.5);
  assert.deepEqual(view.bands.slice(0, 5), [50, 100, 0, 25, 0]);
  assert.deepEqual([view.peakText, view.rmsText, view.label, view.clip], ['−6.0 dB', '−20.0 dB', 'Signal', true]);
  assert.equal(meter.accept(t.readMeter({ sessionId: 'OTHER', peakDb: 0 }), 1), false, 'another session’s readings are not shown');

  const silent = t.meterView(createMeter().frame(0));
  assert.deepEqual([silent.peak, silent.rms, silent.peakText, silent.label], [0, 0, '−80.0 dB', 'Idle']);
});

test('the stop switches show the app\u2019s stops and send one change each', () => {
  const stopWhen = { player: { on: true, seconds: 45 }, silence: { on: false, seconds: 90, thresholdDb: -50 }, extra: '<b>' };
  const read = clean({ preferences: { selectedSeconds: 0, stopWhen } });
  assert.deepEqual(read.preferences.stopWhen, { player: { on: true, seconds: 45 }, silence: { on: false, seconds: 90 } });
  assert.deepEqual(t.stopChoices(read), {
    player: { on: true, label: 'When the player stops or stays paused for 45 s' },
    silence: { on: false, label: 'After 90 s of silence' },
    disabled: false,
  });
  // An app that sends none, or members of other types: the defaults, off.
  assert.deepEqual(t.readStops({ player: { on: 'yes', seconds: -1 }, silence: 'x' }), { player: { on: false, seconds: 30 }, silence: { on: false, seconds: 60 } });
  assert.equal(t.stopChoices(null).disabled, true);
  assert.equal(t.stopChoices(clean()).player.label, 'When the player stops or stays paused for 30 s');

  assert.deepEqual(t.command('stop-when', { player: true }), { command: 'stop-when', player: true });
  assert.deepEqual(t.command('stop-when', { silence: false, other: true }), { command: 'stop-when', silence: false });
  for (const value of [undefined, {}, { player: 'on' }, 'player']) assert.equal(t.command('stop-when', value), null, JSON.stringify(value));
});
