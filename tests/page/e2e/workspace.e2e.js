// The workspace page in headless Chromium, driven as a user would, against
// the stand-in native side of fake-native.js.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch } = require('./cdp.js');
const { assertAccessible, axeMissing } = require('./axe.js');

const ROOT = path.resolve(__dirname, '../../..');
const PAGE_URL = pathToFileURL(path.join(ROOT, 'resources/Flow/editor.html')).href;
const FAKE = fs.readFileSync(path.join(__dirname, 'fake-native.js'), 'utf8');
const PREVIEW = fs.readFileSync(path.join(__dirname, 'fixtures/preview.m4a')).toString('base64');
// Screenshots go to docs/ only when asked for (run.sh --update-screenshots),
// so that a test run leaves the tree as it was.
const SHOTS = process.env.KARVONA_SCREENSHOTS || fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'karvona-shots-'));

const CANCELLED = 'Export cancelled. Your recording is still in the library.';
const FRIDAY = Date.UTC(2025, 4, 16, 20, 40);

let browser;
test.before(async () => { browser = await launch(); });
test.after(async () => {
  if (browser) await browser.close();
  if (!process.env.KARVONA_SCREENSHOTS) fs.rmSync(SHOTS, { recursive: true, force: true });
});

// A fresh page whose native side already holds `recordings`
// ([title, seconds, created ms, extra members]).
async function openWorkspace(t, options) {
  const opts = options || {};
  const setup = `(${(recordings) => {
    for (const [title, seconds, created, extra] of recordings) window.__fake.addRecording(title, seconds, 0, Object.assign({ created }, extra || {}));
  }})(${JSON.stringify(opts.recordings || [])});${opts.before ? `(${opts.before})();` : ''}`;
  const page = await browser.newPage({
    colorScheme: opts.colorScheme,
    scripts: [`window.__fakeConfig = ${JSON.stringify(Object.assign({ previewBase64: PREVIEW }, opts.config || {}))};`, FAKE, setup],
  });
  t.after(async () => {
    const errors = page.errors.slice();
    await page.close();
    assert.deepEqual(errors, [], 'the page logged no errors');
  });
  await page.goto(PAGE_URL);
  if (opts.connected === false) return page;
  await page.waitFor(() => document.getElementById('session-state').textContent !== 'Connecting…'
    && document.getElementById('storage-text').textContent !== '', [], 'the first status and storage');
  return page;
}

const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms || 60));
const fake = (page, fn, ...args) => page.evaluate(fn, ...args);
const messages = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#messages .message p'), (p) => p.textContent));
const waitMessage = (page, text) => page.waitFor((t) => Array.from(document.querySelectorAll('#messages .message p')).some((p) => p.textContent === t), [text], `message ${text}`);
const requestsOf = (page, type) => page.evaluate((ty) => window.__fake.requestsOf(ty), type);
// Disabled, or only said to be while it keeps the focus.
const disabled = (page, id) => page.evaluate((i) => {
  const node = document.getElementById(i);
  return node.disabled || node.getAttribute('aria-disabled') === 'true';
}, id);
const dismissMessages = (page) => page.evaluate(() => document.getElementById('messages').replaceChildren());

// Where the header's controls and the workspace lie: what must not move
// when a recording starts or a message comes.
const layout = (page, ids) => page.evaluate((list) => list.map((id) => {
  const r = document.getElementById(id).getBoundingClientRect();
  return `${id} ${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`;
}), ids || ['record', 'auto-stop', 'meter', 'detail', 'recordings-viewport']);

async function openRecording(page, title) {
  await page.waitFor((t) => Array.from(document.querySelectorAll('.recording-title')).some((n) => n.textContent === t), [title], `row ${title}`);
  const index = await page.evaluate((t) => Array.from(document.querySelectorAll('.recording-title')).findIndex((n) => n.textContent === t), title);
  await page.click(`#recordings li:nth-child(${index + 1}) .recording-open`);
  await page.waitFor((t) => !document.getElementById('detail-body').hidden && document.getElementById('detail-title').textContent === t, [title], 'the recording view');
}

async function markTrack(page, from, to) {
  const before = await page.evaluate(() => document.querySelectorAll('#tracks li').length);
  await page.drag('#waveform', from, to);
  await page.waitFor((n) => document.querySelectorAll('#tracks li').length === n + 1, [before], 'a new track');
}

const openDoc = (page) => page.evaluate(() => {
  const id = document.querySelector('#recordings li.open').dataset.id;
  return window.__fake.doc(id);
});

test('an empty library: a fresh page asks for everything it shows', async (t) => {
  const page = await openWorkspace(t);
  assert.equal(await page.evaluate(() => document.getElementById('library-empty').hidden), false);
  assert.equal(await page.text('#storage-text'), '0 recordings · 0 bytes');
  assert.equal(await disabled(page, 'clear-library'), true);
  assert.equal(await page.text('#record-label'), 'Record');
  const types = await page.evaluate(() => window.__fake.raw.requests.map((r) => r.type));
  for (const type of ['status', 'preferences', 'list', 'library-storage', 'export-status']) assert.ok(types.includes(type), type);
  await settle(200);
  await page.screenshot(path.join(SHOTS, 'workspace-empty.png'));
});

test('recording: start and stop with the live meter and the auto-stop choice', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Radio show', 1845, FRIDAY - 86400000 * 3]] });

  await page.evaluate(() => { document.getElementById('auto-stop').focus(); });
  await page.evaluate(() => {
    const select = document.getElementById('auto-stop');
    select.value = '180';
    select.dispatchEvent(new Event('change'));
  });
  await waitMessage(page, 'New recordings stop after 3:00.');
  assert.deepEqual((await requestsOf(page, 'select-duration')).map((r) => r.seconds), [180]);

  await openRecording(page, 'Radio show');
  // The list gains the row of the recording being made; nothing else moves.
  const header = ['record', 'auto-stop', 'meter', 'detail'];
  const still = await layout(page, header);
  await page.click('#record');
  await page.waitFor(() => document.getElementById('record-label').textContent === 'Stop', [], 'Stop');
  assert.equal(await page.text('#session-state'), 'Recording');
  assert.equal(await page.text('#session-limit'), 'Stops at 3:00');

  await fake(page, () => window.__fake.health(48000 * 65, 0.6));
  await page.waitFor(() => document.getElementById('session-clock').textContent === '1:05', [], 'the running clock');
  assert.equal(await page.text('#live-meta'), 'Recording · 1:05');
  assert.deepEqual(await layout(page, header), still, 'the header and the workspace stay where they were');

  const bands = [0.2, 0.45, 0.7, 0.85, 0.9, 0.8, 0.72, 0.66, 0.6, 0.55, 0.5, 0.42, 0.35, 0.27, 0.18, 0.1];
  for (let i = 0; i < 12; i++) await fake(page, (b, k) => window.__fake.meter({ peakDb: -20 + k, rmsDb: -30 + k, bands: b }), bands, i);
  await fake(page, (b) => window.__fake.meter({ peakDb: -4.5, rmsDb: -14.2, bands: b, peakWarn: true }), bands);
  await page.waitFor(() => document.getElementById('peak-value').textContent === '\u22124.5 dB', [], 'the newest peak');
  assert.equal(await page.text('#rms-value'), '\u221214.2 dB');
  assert.equal(await page.text('#meter-state'), 'Signal');
  assert.equal(await page.evaluate(() => document.getElementById('clip').hidden), false);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#bands .band-fill')[3].style.transform), 'scaleY(0.85)');
  assert.equal(await page.evaluate(() => document.getElementById('peak-bar').getAttribute('aria-valuenow')), '-5');

  // A reading of another session is not drawn.
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('karvonameter', { detail: { sessionId: 'OTHER', state: 'stale', peakDb: 0, rmsDb: 0, bands: [] } })));
  await settle(80);
  assert.equal(await page.text('#meter-state'), 'Signal');

  assert.equal(await disabled(page, 'clear-library'), true, 'no clearing while recording');
  await dismissMessages(page);
  await page.screenshot(path.join(SHOTS, 'workspace-recording.png'));

  await page.click('#record');
  await page.waitFor(() => document.getElementById('record-label').textContent === 'Record', [], 'Record again');
  await page.waitFor(() => document.querySelector('#recordings li:first-child .recording-title').textContent === 'Firefox recording', [], 'the new recording at the top');
  assert.equal(await page.text('#meter-state'), 'Idle');
  assert.equal(await page.text('#session-clock'), '');
  assert.equal(await page.evaluate(() => document.getElementById('live-row').hidden), true);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#recordings li').length), 2);
});

const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a === document.body || !a ? 'body' : a.dataset.focus || a.id || a.textContent.trim();
});

test('the keyboard: Space on Record starts and stops, a press while it moves is kept, and every control a redraw replaces keeps the focus', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Radio show', 1845, FRIDAY - 86400000], ['Morning set', 600, FRIDAY]] });
  const label = (text, what) => page.waitFor((l) => document.getElementById('record-label').textContent === l, [text], what || text);
  await fake(page, () => { window.__fake.raw.holdStart = true; window.__fake.raw.holdStop = true; });
  await page.press('Tab');
  assert.equal(await focused(page), 'record', 'Record comes first');
  await page.press(' ');
  await label('Starting…');
  assert.equal(await focused(page), 'record', 'the focus stays while it starts');
  // Space while it starts is kept, said, and stops once it has started.
  await page.press(' ');
  await waitMessage(page, 'Stops as soon as the recording has started.');
  assert.equal((await requestsOf(page, 'stop')).length, 0);
  await fake(page, () => window.__fake.begin());
  await label('Saving…', 'the kept Stop');
  assert.equal((await requestsOf(page, 'stop')).length, 1);
  assert.equal(await focused(page), 'record', 'the focus stays while it saves');
  // Space while it saves records again once it is saved.
  await page.press(' ');
  await waitMessage(page, 'Records again as soon as this recording is saved.');
  await fake(page, () => window.__fake.finish());
  await label('Starting…', 'the kept Record');
  assert.equal((await requestsOf(page, 'start')).length, 2);
  await fake(page, () => window.__fake.begin());
  await label('Stop');
  // Each press counts: a second one while it saves calls the first off.
  await page.press(' ');
  await label('Saving…');
  await page.press(' ');
  await page.press(' ');
  await waitMessage(page, 'Called off.');
  await fake(page, () => window.__fake.finish());
  await label('Record', 'Record again');
  await settle(100);
  assert.equal((await requestsOf(page, 'start')).length, 2, 'no third start');
  await page.press('Enter');
  await label('Starting…', 'Enter starts again');
  await fake(page, () => window.__fake.begin());
  await label('Stop');
  await page.press(' ');
  await label('Saving…');
  await fake(page, () => window.__fake.finish());
  await label('Record');
  assert.equal(await focused(page), 'record');
  // Shift+Tab off Record, the first control, hands the keyboard to the
  // window's header; when the page has it back, Record has it again.
  await page.press('Tab', ['Shift']);
  await page.evaluate(() => {
    document.activeElement.blur();
    window.dispatchEvent(new Event('blur'));
    window.dispatchEvent(new Event('focus'));
  });
  assert.equal(await focused(page), 'record', 'back from the header');

  // A row opened from the keyboard is drawn again, and keeps the focus.
  const first = await page.evaluate(() => document.querySelector('#recordings li:nth-child(2) .recording-open').dataset.focus);
  await page.evaluate((k) => document.querySelector(`[data-focus="${k}"]`).focus(), first);
  await page.press('Enter');
  await page.waitFor(() => !document.getElementById('detail-body').hidden, [], 'the recording view');
  assert.equal(await focused(page), first);

  // Tracks selected with the keyboard.
  await markTrack(page, 0.05, 0.2);
  await markTrack(page, 0.3, 0.5);
  await page.evaluate(() => document.querySelector('#tracks li:nth-child(1) .track-select').focus());
  const track = await focused(page);
  await page.press(' ');
  await page.waitFor(() => document.querySelector('#tracks li:nth-child(1)').classList.contains('selected'), [], 'the first track');
  assert.equal(await focused(page), track);

  // The delete question gives the focus back to Delete, or, once the row
  // is gone, to the row now in its place.
  const remove = await page.evaluate(() => document.querySelector('#recordings li:nth-child(1) [data-focus^="delete:"]').dataset.focus);
  await page.evaluate((k) => document.querySelector(`[data-focus="${k}"]`).focus(), remove);
  await page.press('Enter');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the question');
  await page.press('Escape');
  await page.waitFor(() => !document.getElementById('confirm').open, [], 'no question');
  assert.equal(await focused(page), remove);
  await page.press('Enter');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the question');
  const rows = await page.evaluate(() => document.querySelectorAll('#recordings li').length);
  await page.evaluate(() => document.getElementById('confirm-ok').focus());
  await page.press('Enter');
  await page.waitFor((n) => document.querySelectorAll('#recordings li').length === n - 1, [rows], 'one row less');
  await settle(100);
  assert.match(await focused(page), /^open:/, 'the next row has the focus');
});

test('the keyboard: Record pressed before the app answered records once it does, and not when a recording already runs', async (t) => {
  for (const running of [false, true]) {
    const page = await openWorkspace(t, {
      connected: false,
      before: `() => { window.__fake.raw.holdStatus = true; ${running ? "window.__fake.raw.state = 'recording';" : ''} }`,
    });
    await page.waitFor(() => document.getElementById('session-state').textContent === 'Connecting…', [], 'no status yet');
    await page.press('Tab');
    assert.equal(await focused(page), 'record');
    await page.press(' ');
    await waitMessage(page, 'Records as soon as Karvona is ready.');
    await fake(page, () => window.__fake.releaseStatus());
    await page.waitFor((l) => document.getElementById('record-label').textContent === l, [running ? 'Stop' : 'Starting…'], 'the first status');
    await settle(100);
    assert.equal((await requestsOf(page, 'start')).length, running ? 0 : 1, running ? 'a running recording is left alone' : 'the kept press started it');
    assert.equal((await requestsOf(page, 'stop')).length, 0);
  }
});

test('recording: no audio arriving shows the notice with the permissions button', async (t) => {
  const page = await openWorkspace(t);
  await page.click('#record');
  await page.waitFor(() => document.getElementById('session-state').textContent === 'Recording', [], 'recording');
  // The first recording's row stands in the list; the empty library's text has gone.
  assert.deepEqual(await page.evaluate(() => [document.getElementById('live-row').hidden, document.getElementById('library-empty').hidden]), [false, true]);
  await fake(page, () => { window.__fake.raw.forceElapsed = true; window.__fake.health(0, 0); });
  await page.waitFor(() => !document.getElementById('notice').hidden, [], 'the notice');
  assert.equal(await page.text('#notice-text'), 'No audio is arriving. Check Firefox playback.');
  assert.equal(await page.text('#session-source'), 'From Firefox');
  await page.click('#open-permissions');
  await page.waitFor(() => window.__fake.raw.permissionsOpened === 1, [], 'permissions opened');
  await fake(page, () => window.__fake.health(48000, 0));
  await page.waitFor(() => document.getElementById('notice-text').textContent === 'Firefox audio is arriving but is silent.', [], 'the silence text');
  assert.equal(await page.evaluate(() => document.getElementById('open-permissions').hidden), true);
  await page.click('#record');
  await page.waitFor(() => document.getElementById('notice-text').textContent === 'This recording appears silent. It remains in your library.', [], 'the outcome');
});

test('the source picker: what plays, a choice saved with the keyboard, a fresh list while it has the focus', async (t) => {
  const page = await openWorkspace(t);
  const labels = () => page.evaluate(() => Array.from(document.getElementById('source').options, (o) => o.textContent));
  await page.waitFor(() => document.getElementById('source').options.length === 3, [], 'the sources');
  assert.deepEqual(await labels(), ['Any browser (automatic)', 'Firefox — playing', 'Chromium']);
  assert.equal(await page.evaluate(() => document.getElementById('source').value), '');

  await page.evaluate(() => document.getElementById('source').focus());
  await page.press('ArrowDown');
  await page.press('ArrowDown');
  await waitMessage(page, 'New recordings record Chromium.');
  assert.deepEqual((await requestsOf(page, 'set-source')).map((r) => r.id), ['firefox-esr', 'chromium']);
  assert.equal(await page.evaluate(() => window.__fake.raw.savedSource), 'chromium');

  await fake(page, () => { window.__fake.raw.sources[1][2] = true; });
  await page.waitFor(() => Array.from(document.getElementById('source').options).some((o) => o.textContent === 'Chromium — playing'), [], 'a refreshed list', 4000);
  assert.equal(await page.evaluate(() => document.getElementById('source').value), 'chromium');

  // A recording says what it records.
  await page.click('#record');
  await page.waitFor(() => document.getElementById('session-source').textContent === 'From Chromium', [], 'the source while recording');
});

test('the source picker is current at its first opening, also when what plays changed since the page loaded', async (t) => {
  const page = await openWorkspace(t);
  await page.waitFor(() => document.getElementById('source').options.length === 3, [], 'the sources');
  // Chromium starts playing after the page has asked.
  await fake(page, () => { window.__fake.raw.sources[1][2] = true; });
  // What the list holds when it opens: at the press that opens it.
  await page.evaluate(() => {
    window.__shown = null;
    document.getElementById('source').addEventListener('mousedown', (event) => {
      window.__shown = Array.from(event.target.options, (o) => o.textContent);
    }, { capture: true, once: true });
  });
  const box = await page.box('#source');
  await page.mouse('mouseMoved', box.x + box.width / 2, box.y + box.height / 2, { buttons: 0 });
  await settle(80);
  await page.mouse('mousePressed', box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse('mouseReleased', box.x + box.width / 2, box.y + box.height / 2);
  assert.deepEqual(await page.evaluate(() => window.__shown), ['Any browser (automatic)', 'Firefox — playing', 'Chromium — playing']);
});

test('the saved source is shown at the next launch while it is not running', async (t) => {
  const page = await openWorkspace(t, { before: () => { window.__fake.raw.savedSource = 'chromium'; window.__fake.raw.sources.pop(); } });
  await page.waitFor(() => document.getElementById('source').value === 'chromium', [], 'the saved choice');
  assert.equal(await page.evaluate(() => document.getElementById('source').selectedOptions[0].textContent), 'Chromium — not running');
});

test('the auto-stop times and export formats are the ones the app offers', async (t) => {
  const choices = {
    autoStop: [{ seconds: 0, label: 'Off' }, { seconds: 900, label: '15 minutes' }],
    formats: [{ key: 'wav', label: 'WAV', bitrates: [] }, { key: 'mp3', label: 'MP3', bitrates: [192, 320] }],
  };
  const page = await openWorkspace(t, { recordings: [['Radio show', 60, FRIDAY]], config: { choices } });
  const options = (id) => page.evaluate((i) => Array.from(document.getElementById(i).options, (o) => [o.value, o.textContent]), id);
  await page.waitFor(() => document.getElementById('auto-stop').options.length === 2, [], 'the offered times');
  assert.deepEqual(await options('auto-stop'), [['0', 'Off'], ['900', '15 minutes']]);
  assert.deepEqual(await options('export-format'), [['wav', 'WAV'], ['mp3', 'MP3']]);
  await openRecording(page, 'Radio show');
  await page.evaluate(() => {
    const select = document.getElementById('export-format');
    select.value = 'mp3';
    select.dispatchEvent(new Event('change'));
  });
  assert.deepEqual(await options('export-bitrate'), [['192', '192 kbit/s'], ['320', '320 kbit/s']]);
});

test('renaming inline, with Escape to back out and the native text on failure', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Firefox recording', 95, FRIDAY]] });
  await page.click('#recordings li:first-child [data-focus^="rename:"]');
  await page.waitFor(() => document.activeElement && document.activeElement.classList.contains('rename-input'), [], 'the title field');
  await page.evaluate(() => document.activeElement.select());
  await page.type('Late night mix');
  await page.press('Escape');
  await page.waitFor(() => document.querySelector('.recording-title').textContent === 'Firefox recording', [], 'the old title');
  assert.ok(await page.evaluate(() => document.activeElement.dataset.focus.startsWith('rename:')), 'focus back on Rename');

  await page.press('Enter');
  await page.waitFor(() => document.activeElement && document.activeElement.classList.contains('rename-input'), [], 'the title field');
  await page.evaluate(() => document.activeElement.select());
  await page.type('Late night mix');
  await page.press('Enter');
  await page.waitFor(() => document.querySelector('.recording-title').textContent === 'Late night mix', [], 'the new title');
  const update = (await requestsOf(page, 'update'))[0];
  assert.deepEqual(update.session, { title: 'Late night mix', titleEdited: true });
  const id = await page.evaluate(() => document.querySelector('#recordings li').dataset.id);
  assert.equal((await fake(page, (i) => window.__fake.doc(i), id)).title, 'Late night mix');

  // The recording vanished behind the page's back: the native text is shown.
  await fake(page, (i) => window.__fake.raw.docs.delete(i), id);
  await page.click('#recordings li:first-child [data-focus^="rename:"]');
  await page.evaluate(() => document.activeElement.select());
  await page.type('Gone');
  await page.press('Enter');
  await waitMessage(page, `Could not read \u201c/home/user/.local/share/Karvona/Recordings/${id}.json\u201d: No such file or directory.`);
});

test('tracks: dragging marks two, tags per track read back with "get"', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Friday night set', 372, FRIDAY], ['Radio show', 1845, FRIDAY - 86400000 * 3]] });
  await openRecording(page, 'Friday night set');
  await markTrack(page, 0.02, 0.17);
  await markTrack(page, 0.18, 0.34);
  // A drag that starts inside a track selects it instead of making one.
  await page.drag('#waveform', 0.1, 0.5);
  await settle();
  assert.equal(await page.evaluate(() => document.querySelectorAll('#tracks li').length), 2);
  assert.equal(await page.evaluate(() => document.querySelector('#tracks li.selected .track-name').textContent), 'Track 1');

  let doc = await openDoc(page);
  assert.equal(doc.settings.tracks.length, 2);
  const [first, second] = doc.settings.tracks;
  assert.ok(first.end <= second.start, 'no overlap');
  const key = (n) => n.toFixed(6);
  assert.deepEqual(doc.trackNames, { [key(first.anchor)]: 'Track 1', [key(second.anchor)]: 'Track 2' });

  // Name and tag the second track.
  await page.click('#tracks li:nth-child(2) .track-select');
  await page.fill('#track-name', 'Opening');
  await page.fill('#ttag-title', 'Sunrise');
  await page.fill('#ttag-artist', '  The Band ');
  await page.fill('#ttag-year', '2024');
  await page.waitFor(() => document.getElementById('ttag-state').textContent === 'Saved', [], 'track tags saved');
  await page.fill('#rtag-album', 'Friday sessions');
  await page.waitFor(() => document.getElementById('rtag-state').textContent === 'Saved', [], 'recording tags saved');

  // Moving the second track's end edge keeps its anchor and so its tags.
  const endBefore = await page.evaluate(() => document.getElementById('track-end').value);
  const box = await page.box('#waveform');
  const endX = box.x + box.width * (second.end / 372);
  await page.mouse('mouseMoved', endX, box.y + 60, { buttons: 0 });
  await page.mouse('mousePressed', endX, box.y + 60);
  await page.mouse('mouseMoved', endX + 40, box.y + 60);
  await page.mouse('mouseReleased', endX + 40, box.y + 60);
  await page.waitFor((e) => document.getElementById('track-end').value !== e, [endBefore], 'the moved end');

  await settle(150);
  doc = await openDoc(page);
  assert.equal(doc.settings.tracks[1].anchor, second.anchor);
  assert.ok(doc.settings.tracks[1].end > second.end);
  assert.equal(doc.trackNames[key(second.anchor)], 'Opening');
  assert.deepEqual(doc.trackTags, { [key(second.anchor)]: { title: 'Sunrise', artist: 'The Band', year: '2024' } });
  assert.deepEqual(doc.tags, { album: 'Friday sessions' });

  // Close and open again: the view comes from "get" alone.
  const gets = (await requestsOf(page, 'get')).length;
  await page.click('#close-detail');
  await openRecording(page, 'Friday night set');
  assert.equal((await requestsOf(page, 'get')).length, gets + 1);
  await page.click('#tracks li:nth-child(2) .track-select');
  assert.deepEqual(await page.evaluate(() => ['title', 'artist', 'year', 'album'].map((k) => document.getElementById(`ttag-${k}`).value)), ['Sunrise', 'The Band', '2024', '']);
  assert.equal(await page.evaluate(() => document.getElementById('rtag-album').value), 'Friday sessions');
  assert.equal(await page.text('#track-heading'), 'Opening');
  const read = await page.evaluate((id) => window.webkit.messageHandlers.karvona.postMessage({ type: 'get', id }), doc.id);
  assert.deepEqual(read.trackTags[key(second.anchor)], { title: 'Sunrise', artist: 'The Band', year: '2024' });
  assert.ok(Array.isArray(read.envelope) && read.envelope.length > 0);

  await dismissMessages(page);
  await page.evaluate(() => document.getElementById('waveform').focus());
  await page.evaluate(() => { document.activeElement.blur(); document.getElementById('detail').scrollTop = 0; document.body.scrollTop = 0; document.documentElement.scrollTop = 0; });
  await page.screenshot(path.join(SHOTS, 'workspace-tracks.png'));

  // Removing a track drops its name and its tags.
  await page.click('#track-remove');
  await waitMessage(page, 'Removed “Opening”.');
  await settle(100);
  doc = await openDoc(page);
  assert.equal(doc.settings.tracks.length, 1);
  assert.deepEqual(doc.trackTags, {});
  assert.deepEqual(Object.keys(doc.trackNames), [key(first.anchor)]);
});

test('tracks: made with the keyboard and typed ranges', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Set', 120, FRIDAY]] });
  await openRecording(page, 'Set');
  await page.evaluate(() => document.getElementById('waveform').focus());
  await page.press('ArrowRight');
  await page.press('ArrowRight');
  for (let i = 0; i < 4; i++) await page.press('ArrowRight', ['Shift']);
  assert.match(await page.evaluate(() => document.getElementById('waveform').getAttribute('aria-valuetext')), /selection 0:02.0 to 0:06.0/);
  await page.press('Enter');
  await page.waitFor(() => document.querySelectorAll('#tracks li').length === 1, [], 'a track from the keyboard');
  assert.equal(await page.text('#tracks li .track-range'), '0:02.0 – 0:06.0');

  await page.fill('#add-start', '0:05');
  await page.fill('#add-end', '10');
  await page.click('#add-track button[type="submit"]');
  await waitMessage(page, 'This range overlaps “Track 1”.');
  await page.fill('#add-start', '1:00');
  await page.fill('#add-end', '1:30.5');
  await page.click('#add-track button[type="submit"]');
  await page.waitFor(() => document.querySelectorAll('#tracks li').length === 2, [], 'a typed track');
  assert.equal(await page.text('#tracks li:nth-child(2) .track-range'), '1:00.0 – 1:30.5');

  await page.fill('#track-end', '3:00');
  await waitMessage(page, 'Times must lie between 0:00.0 and 2:00.0.');
  assert.equal(await page.evaluate(() => document.getElementById('track-end').value), '1:30.5');

  // Keyboard focus is visible.
  await page.evaluate(() => document.getElementById('add-sample').focus());
  await page.press('Tab');
  const outline = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(outline, 'solid');
});

test('export: progress, cancel, then a finished export with the chosen bitrate', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Friday night set', 372, FRIDAY]] });
  await openRecording(page, 'Friday night set');
  await markTrack(page, 0.1, 0.3);
  await page.fill('#track-name', 'Live/Intro');
  await page.click('#track-export');
  assert.equal(await page.evaluate(() => document.getElementById('export-name').value), 'Live/Intro');

  await page.evaluate(() => {
    const bitrate = document.getElementById('export-bitrate');
    bitrate.value = '320';
    bitrate.dispatchEvent(new Event('change'));
  });
  await page.waitFor(() => window.__fake.raw.prefs['exportBitrate.mp3'] === 320, [], 'the stored bitrate');
  assert.deepEqual((await requestsOf(page, 'set-export-bitrate'))[0], { type: 'set-export-bitrate', format: 'mp3', bitrate: 320 });

  await page.click('#export-start');
  await page.waitFor(() => window.__fake.exporting(), [], 'the pipeline');
  await fake(page, () => window.__fake.exportStep(0.4));
  await page.waitFor(() => document.getElementById('progress-value').textContent === '40%', [], '40%');
  assert.equal(await page.text('#progress-label'), 'Exporting…');
  assert.equal(await disabled(page, 'export-start'), true);
  await page.waitFor(() => document.getElementById('session-state').textContent === 'Exporting…', [], 'the status while exporting');
  await page.click('#progress-cancel');
  await page.waitFor(() => window.__fake.raw.exportControl && window.__fake.raw.exportControl.cancelled, [], 'cancel-export handled');
  await page.waitFor(() => document.getElementById('progress-label').textContent === 'Cancelling…', [], 'Cancelling…');
  await fake(page, () => window.__fake.exportStep(0.5));
  await waitMessage(page, CANCELLED);
  assert.equal(await page.evaluate(() => document.getElementById('progress').hidden), true);

  const exported = (await requestsOf(page, 'export'))[0];
  const doc = await openDoc(page);
  const track = doc.settings.tracks[0];
  assert.deepEqual(exported, {
    type: 'export', id: doc.id, format: 'mp3', bitrate: 320, filename: 'Live/Intro',
    track: { anchor: track.anchor, start: track.start, end: track.end, name: 'Live/Intro' },
  });

  // The whole recording as WAV, finished.
  await page.evaluate(() => {
    const target = document.getElementById('export-target');
    target.value = '';
    target.dispatchEvent(new Event('change'));
    const format = document.getElementById('export-format');
    format.value = 'wav';
    format.dispatchEvent(new Event('change'));
  });
  assert.equal(await disabled(page, 'export-bitrate'), true);
  await page.click('#export-start');
  await page.waitFor(() => window.__fake.exporting(), [], 'the second pipeline');
  await fake(page, () => { window.__fake.exportStep(0.7); });
  await page.waitFor(() => document.getElementById('progress-value').textContent === '70%', [], '70%');
  await fake(page, () => window.__fake.finishExport());
  await waitMessage(page, 'Exported “Friday night set”.');
  const second = (await requestsOf(page, 'export'))[1];
  assert.equal(second.format, 'wav');
  assert.equal('track' in second, false);
  assert.deepEqual(await page.evaluate(() => window.__fake.raw.savedAs), ['Live-Intro.mp3', 'Friday night set.wav']);

  // A dismissed save dialog comes back as the native text.
  await fake(page, () => { window.__fake.raw.saveDialog = 'dismiss'; });
  await dismissMessages(page);
  await page.click('#export-start');
  await waitMessage(page, CANCELLED);
  assert.equal(await disabled(page, 'export-start'), false);
});

test('preview: the rendered AAC plays from a blob: URL', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Set', 120, FRIDAY]] });
  await openRecording(page, 'Set');
  await markTrack(page, 0.2, 0.4);
  await page.click('#tracks li:first-child button[data-focus^="preview:"]');
  await page.waitFor(() => !document.getElementById('preview-box').hidden, [], 'the preview player');
  const preview = (await requestsOf(page, 'preview'))[0];
  assert.equal(preview.format, 'm4a');
  assert.equal(typeof preview.track.anchor, 'number');
  assert.match(await page.evaluate(() => document.getElementById('preview-audio').src), /^blob:/);
  await page.waitFor(() => document.getElementById('preview-audio').readyState >= 1, [], 'decoded preview metadata');
  const seconds = await page.evaluate(() => document.getElementById('preview-audio').duration);
  assert.ok(seconds > 0.9 && seconds < 1.2, `preview duration ${seconds}`);
  assert.match(await page.text('#preview-label'), /^Preview of “Track 1”/);
});

test('identify: cancel, then a match applied to the track tags', async (t) => {
  // Online lookup declined: the music folder only.
  const page = await openWorkspace(t, { recordings: [['Set', 120, FRIDAY]], config: { onlineConsent: 2 } });
  await openRecording(page, 'Set');
  await markTrack(page, 0.1, 0.3); // 24 s: only the first 12 are sent
  assert.equal(await page.text('#identify-hint'), 'Listens to the first 12 seconds of the track.');
  await page.click('#track-identify');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'identify in flight');
  const [sent] = await fake(page, () => window.__fake.identifications());
  assert.match(sent.requestId, /^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/);
  assert.ok(Math.abs(sent.track.end - sent.track.start - 12) < 1e-9);
  assert.equal(await page.text('#identify-text'), 'Listening for a match…');
  await page.click('#identify-cancel');
  await page.waitFor(() => document.getElementById('identify-text').textContent === 'Identification cancelled. Your information is unchanged.', [], 'the cancel text');
  assert.deepEqual((await requestsOf(page, 'cancel-identification'))[0], { type: 'cancel-identification', requestId: sent.requestId });

  await page.click('#track-identify');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'second identify');
  await fake(page, () => window.__fake.answerIdentification({
    state: 'matched', suggestion: { title: 'Night Drive', artist: 'Mira Vale', genre: 'Electronic' },
    shazamURL: 'https://musicbrainz.org/search?query=1&type=recording', appleMusicURL: 'https://beta.musicbrainz.org/recording/2',
  }));
  await page.waitFor(() => document.getElementById('identify-text').textContent === 'Suggestion: Night Drive — Mira Vale (Electronic)', [], 'the suggestion');
  await page.fill('#ttag-album', 'Keep me');
  await page.waitFor(() => document.getElementById('ttag-state').textContent === 'Saved', [], 'album saved');
  await page.click('#identify-apply');
  await waitMessage(page, 'The suggestion is now in the track\'s tags.');
  const doc = await openDoc(page);
  assert.deepEqual(doc.trackTags[doc.settings.tracks[0].anchor.toFixed(6)], { title: 'Night Drive', artist: 'Mira Vale', album: 'Keep me', genre: 'Electronic' });
  assert.equal(await page.evaluate(() => document.getElementById('ttag-title').value), 'Night Drive');

  // A match in the music folder names no recording of the online database.
  assert.equal(await page.evaluate(() => document.querySelectorAll('#identify-box button[data-page]').length), 0);

  // Closing the view withdraws an identification still listening.
  await page.click('#track-identify');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'third identify');
  await page.click('#close-detail');
  await page.waitFor(() => window.__fake.identifications().length === 0, [], 'withdrawn on close');
  await openRecording(page, 'Set');

  // A refusal of the native side comes back as its text.
  await fake(page, () => { window.__fake.raw.isBusy = true; });
  await page.click('#track-identify');
  await waitMessage(page, 'Finish recording or exporting before identifying a track.');
});

test('identify online: consent asked once, the key set, suggestions picked, every track in one go', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Radio evening', 600, FRIDAY]] });
  await openRecording(page, 'Radio evening');
  assert.equal(await page.evaluate(() => document.getElementById('identify-all').hidden), true, 'nothing to identify yet');
  await markTrack(page, 0.1, 0.5); // 240 s
  assert.equal(await page.evaluate(() => document.getElementById('identify-all').hidden), false);
  await page.click('#track-identify');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the consent question');
  assert.equal(await page.text('#confirm-title'), 'Look tracks up online?');
  // A yes loses nothing, and no lookup shows as running before it is given.
  assert.equal(await page.evaluate(() => document.getElementById('confirm-ok').className), 'primary');
  assert.equal(await page.evaluate(() => document.getElementById('identify-box').hidden), true);
  await page.click('#confirm-ok');
  await page.waitFor(() => /needs an application key/.test(document.getElementById('identify-text').textContent), [], 'the key message');
  assert.deepEqual((await requestsOf(page, 'set-identification-settings'))[0], { type: 'set-identification-settings', consent: 'allowed' });
  assert.equal(await page.evaluate(() => document.getElementById('online-consent').checked), true);

  await page.evaluate(() => { document.getElementById('identification-settings').open = true; });
  await page.fill('#online-key', 'abcd-SECRET-9876');
  await page.click('#online-key-form button[type=submit]');
  await waitMessage(page, 'The application key is saved.');
  assert.equal(await page.text('#online-key-state'), 'A key is set (…9876).');
  assert.equal(await page.evaluate(() => document.getElementById('online-key').value), '');

  await page.click('#track-identify');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'the lookup in flight');
  const [sent] = await fake(page, () => window.__fake.identifications());
  assert.equal(sent.type, 'identify-online');
  assert.ok(sent.track.end - sent.track.start > 200, 'the whole track is looked up');
  assert.equal((await requestsOf(page, 'set-identification-settings')).filter((r) => 'consent' in r).length, 1, 'asked once');
  await fake(page, () => window.__fake.answerIdentification({
    state: 'matched', source: 'online',
    suggestions: [
      { recordingId: 'cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff', title: 'Lighthouse', artist: 'The Tide feat. Mara', album: 'Harbour Lights', year: '2011', score: 0.93 },
      { recordingId: '0f8fad5b-d9cb-469f-a165-70867728950e', title: 'Lighthouse (live)', artist: 'The Tide', score: 0.41 },
    ],
  }));
  await page.waitFor(() => document.querySelectorAll('#identify-suggestions li').length === 2, [], 'two suggestions');
  assert.equal(await page.text('#identify-suggestions li:first-child .suggestion-text'), 'Lighthouse — The Tide feat. Mara · Harbour Lights (2011) · 93 % match');
  // Each found recording has its page, opened in the browser before one is used.
  await page.click('#identify-suggestions li:nth-child(2) button[data-page]');
  await page.waitFor(() => window.__fake.raw.openedLinks.length === 1, [], 'the link');
  assert.deepEqual(await page.evaluate(() => window.__fake.raw.openedLinks), ['https://musicbrainz.org/recording/0f8fad5b-d9cb-469f-a165-70867728950e']);
  assert.equal(await page.evaluate(() => document.querySelector('#identify-suggestions li:first-child button[data-page]').getAttribute('aria-label')),
    'Open “Lighthouse — The Tide feat. Mara · Harbour Lights (2011) · 93 % match” on MusicBrainz');
  const before = await openDoc(page);
  assert.equal(before.trackTags, undefined, 'nothing changes before the click');
  await page.click('#identify-suggestions li:first-child button');
  await waitMessage(page, 'The suggestion is now in the track\'s tags.');
  const doc = await openDoc(page);
  const key = doc.settings.tracks[0].anchor.toFixed(6);
  assert.deepEqual(doc.trackTags[key], { title: 'Lighthouse', artist: 'The Tide feat. Mara', album: 'Harbour Lights', year: '2011' });
  assert.deepEqual(doc.trackIdentifications, { [key]: { musicBrainzRecordingId: 'cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff' } });
  await page.screenshot(path.join(SHOTS, 'workspace-identify-online.png'));

  // Every track in one go, one request after another, with progress.
  await markTrack(page, 0.6, 0.62); // 12 s: the native side falls back to the music folder
  await page.click('#identify-all');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'the first of two');
  assert.equal(await page.text('#identify-all-progress'), 'Identifying track 1 of 2…');
  await fake(page, () => window.__fake.answerIdentification({ state: 'matched', suggestions: [{ recordingId: 'cd2e7c47-16f5-46c6-a37c-a1eb7bf599ff', title: 'Lighthouse', artist: 'The Tide', score: 0.9 }] }));
  await page.waitFor(() => window.__fake.identifications().length === 1 && document.getElementById('identify-all-progress').textContent === 'Identifying track 2 of 2…', [], 'the second');
  await fake(page, () => window.__fake.answerIdentification({ state: 'no-match', message: 'No match found. This music may not be in your music catalogue. Keep your own tags and export normally.', onlineMessage: 'Online lookup was not tried: it needs a whole song of at least 30 seconds, and this track is 12 seconds long.' }));
  await page.waitFor(() => document.getElementById('identify-all-progress').textContent === 'Identified 2 tracks.', [], 'done');
  const rows = await page.evaluate(() => Array.from(document.querySelectorAll('#identify-all-list .batch-result'), (n) => n.textContent));
  assert.deepEqual(rows, ['Lighthouse — The Tide · 90 % match', 'No match found. This music may not be in your music catalogue. Keep your own tags and export normally.']);
  assert.equal((await requestsOf(page, 'identify-online')).length, 4, 'refused for the key, one lookup, then one per track');
});

test('delete asks first and moves only the confirmed recording', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Keep', 60, FRIDAY], ['Drop', 30, FRIDAY - 1000]] });
  await openRecording(page, 'Drop');
  await page.click('#recordings li:nth-child(2) [data-focus^="delete:"]');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the dialog');
  assert.equal(await page.text('#confirm-text'), 'Move “Drop” to the Trash? You can restore it from the Trash.');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'confirm-cancel');
  await page.press('Escape');
  await page.waitFor(() => !document.getElementById('confirm').open, [], 'closed');
  assert.equal((await requestsOf(page, 'delete')).length, 0);

  await page.click('#recordings li:nth-child(2) [data-focus^="delete:"]');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the dialog again');
  await page.click('#confirm-ok');
  await waitMessage(page, 'Moved “Drop” to the Trash.');
  await page.waitFor(() => document.querySelectorAll('#recordings li').length === 1, [], 'one left');
  assert.equal(await page.text('.recording-title'), 'Keep');
  assert.equal(await page.evaluate(() => document.getElementById('detail-body').hidden), true, 'its view closed');
  assert.equal((await fake(page, () => window.__fake.raw.trashed)).length, 1);
});

test('clearing: size and count shown, cancel spends the token, confirm clears', async (t) => {
  const page = await openWorkspace(t, { recordings: [['One', 60, FRIDAY], ['Two', 30, FRIDAY - 1000]] });
  await page.waitFor(() => !document.getElementById('clear-library').disabled && !document.getElementById('clear-library').hasAttribute('aria-disabled'), [], 'clear enabled');
  await page.click('#clear-library');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the dialog');
  assert.match(await page.text('#confirm-text'), /^Move 2 recordings \(\d+(\.\d)? MB, 4 files\) to the Trash\? You can restore them from the Trash\.$/);
  const first = (await requestsOf(page, 'prepare-library-clear')).length;
  assert.equal(first, 1);
  await page.click('#confirm-cancel');
  await waitMessage(page, 'Nothing was moved. Your library is unchanged.');
  const token = await page.evaluate(() => window.__fake.raw.requests.filter((r) => r.type === 'cancel-library-clear')[0].token);
  assert.ok(token);
  assert.equal(await fake(page, () => window.__fake.raw.pendingClear), null);

  // The library changes while the question is open: the native text.
  await page.click('#clear-library');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the dialog again');
  await fake(page, () => window.__fake.addRecording('Late arrival', 10, 0));
  await page.click('#confirm-ok');
  await waitMessage(page, 'The library changed. Cancel and review the new size before trying again.');
  await page.waitFor(() => document.querySelectorAll('#recordings li').length === 3, [], 'three listed');

  await page.click('#clear-library');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the third dialog');
  await page.click('#confirm-ok');
  await page.waitFor(() => !document.getElementById('library-empty').hidden, [], 'the empty library');
  const cleared = (await requestsOf(page, 'clear-library')).pop();
  const prepared = await page.evaluate(() => window.__fake.raw.requests.filter((r) => r.type === 'clear-library').length);
  assert.equal(prepared, 2);
  assert.ok(cleared.token && cleared.token !== token);
  assert.ok((await messages(page)).some((m) => /^Moved 3 recordings, .* to the Trash \(.*Karvona recordings — .*\)\.$/.test(m)));
  await page.waitFor(() => document.getElementById('storage-text').textContent === '0 recordings · 0 bytes', [], 'storage 0');
  assert.equal(await disabled(page, 'clear-library'), true);
});

test('shortcuts: the global one set up on request, Ctrl+R in the window, a notification opening a recording', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Radio show', 95, FRIDAY]] });
  // Without the desktop's services the page says nothing of them.
  assert.equal(await page.evaluate(() => document.getElementById('shortcut-row').hidden), true);

  await fake(page, () => window.__fake.shortcut('unbound'));
  await page.waitFor(() => !document.getElementById('bind-shortcut').hidden, [], 'the set-up button');
  assert.equal(await page.text('#shortcut-text'), 'Ctrl+R starts and stops recording while Karvona is in front.');
  await page.click('#bind-shortcut');
  await page.waitFor(() => document.getElementById('bind-shortcut').hidden, [], 'the button gone while the desktop asks');
  assert.equal((await requestsOf(page, 'bind-shortcut')).length, 1);
  await fake(page, () => window.__fake.shortcut('bound', 'Ctrl+Alt+R'));
  await page.waitFor(() => document.getElementById('shortcut-text').textContent === 'Ctrl+Alt+R starts and stops recording from anywhere.', [], 'the bound shortcut');

  await page.press('r', ['Control']);
  await page.waitFor(() => document.getElementById('record-label').textContent === 'Stop', [], 'Ctrl+R started');
  await page.press('r', ['Control']);
  await page.waitFor(() => document.getElementById('record-label').textContent === 'Record', [], 'Ctrl+R stopped');
  assert.equal((await requestsOf(page, 'start')).length, 1);
  assert.equal((await requestsOf(page, 'stop')).length, 1);

  await fake(page, () => window.__fake.shortcut('unavailable'));
  await page.waitFor(() => document.getElementById('shortcut-text').textContent.startsWith('This desktop offers no global shortcuts.'), [], 'no portal');

  // A click on a notification opens its recording.
  const id = await page.evaluate(() => document.querySelector('#recordings li').dataset.id);
  await page.evaluate((i) => window.dispatchEvent(new CustomEvent('karvonaopenrecording', { detail: { id: i } })), id);
  await page.waitFor(() => !document.getElementById('detail-body').hidden && document.getElementById('detail-title').textContent === 'Radio show', [], 'the recording view');
});

test('the sample recording opens, and the dark theme follows the system', async (t) => {
  const page = await openWorkspace(t, { colorScheme: 'dark' });
  await page.click('#add-sample');
  await page.waitFor(() => document.getElementById('detail-title').textContent === 'Three little sounds', [], 'the sample open');
  assert.match(await page.text('#detail-meta'), /0:18 · 48 kHz · stereo · Saved$/);
  const colors = await page.evaluate(() => [getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color]);
  assert.deepEqual(colors, ['rgb(20, 22, 25)', 'rgb(231, 233, 236)']);
});

test('a page loaded while an export runs shows it and can cancel it', async (t) => {
  const page = await openWorkspace(t, {
    recordings: [['Set', 120, FRIDAY]],
    before: () => {
      // An export started by an earlier page, still rendering.
      const id = Array.from(window.__fake.raw.docs.keys())[0];
      window.__earlier = window.webkit.messageHandlers.karvona.postMessage({ type: 'export', id, format: 'wav' }).catch((e) => e.message);
    },
  });
  await page.waitFor(() => !document.getElementById('progress').hidden, [], 'the running export');
  await fake(page, () => window.__fake.exportStep(0.25));
  await page.waitFor(() => document.getElementById('progress-value').textContent === '25%', [], '25%');
  assert.equal(await page.text('#progress-label'), 'An export is running…');
  await openRecording(page, 'Set');
  assert.equal(await disabled(page, 'export-start'), true);
  await page.click('#progress-cancel');
  await page.waitFor(() => window.__fake.raw.exportControl && window.__fake.raw.exportControl.cancelled, [], 'cancelled');
  await fake(page, () => window.__fake.exportStep(0.3));
  assert.equal(await page.evaluate(() => window.__earlier), CANCELLED);
  await page.waitFor(() => document.getElementById('progress').hidden, [], 'the progress gone');
  assert.equal(await disabled(page, 'export-start'), false);
});

// ---- a long library ----------------------------------------------------------

// 3,000 recordings a minute apart, "Recording 0" the newest.
const LONG_LIBRARY = () => {
  for (let i = 0; i < 3000; i++) window.__fake.addRecording(`Recording ${i}`, 600 + i, i * 60000);
};
const rowTitles = (page) => page.evaluate(() => Array.from(document.querySelectorAll('#recordings .recording-title'), (n) => n.textContent));
const focusedTitle = (page) => page.evaluate(() => {
  const row = document.activeElement && document.activeElement.closest('li');
  return row ? row.querySelector('.recording-title').textContent : null;
});

test('a long library: only the rows in view are in the page, and the keyboard moves past them', async (t) => {
  const page = await openWorkspace(t, { before: LONG_LIBRARY });
  await page.waitFor(() => document.querySelectorAll('#recordings li').length > 0, [], 'the first rows');
  const rows = await page.evaluate(() => document.querySelectorAll('#recordings li').length);
  assert.ok(rows > 8 && rows < 60, `${rows} rows in the DOM`);
  assert.equal(await page.evaluate(() => document.querySelector('#recordings li').getAttribute('aria-setsize')), '3000');
  assert.equal(await page.text('#storage-text'), '3000 recordings · ' + (await page.text('#storage-text')).split(' · ')[1]);

  // Arrow keys walk past the last rendered row; the list follows.
  await page.evaluate(() => document.querySelector('#recordings li .recording-open').focus());
  for (let i = 0; i < 45; i++) await page.press('ArrowDown');
  assert.equal(await focusedTitle(page), 'Recording 45');
  await page.press('End');
  assert.equal(await focusedTitle(page), 'Recording 2999');
  await page.press('ArrowUp');
  assert.equal(await focusedTitle(page), 'Recording 2998');
  await page.press('PageUp');
  const afterPage = await focusedTitle(page);
  assert.ok(/^Recording 29[0-9]{2}$/.test(afterPage) && afterPage < 'Recording 2998', afterPage);
  assert.ok(await page.evaluate(() => document.querySelectorAll('#recordings li').length) < 60);
  await page.press('Home');
  assert.equal(await focusedTitle(page), 'Recording 0');
  // Enter opens the focused recording, as a click does.
  await page.press('ArrowDown');
  await page.press('Enter');
  await page.waitFor(() => document.getElementById('detail-title').textContent === 'Recording 1', [], 'the recording opened');
});

test('a long library: the open recording stays marked while scrolling, and only changed rows are drawn again', async (t) => {
  const page = await openWorkspace(t, { before: LONG_LIBRARY });
  await openRecording(page, 'Recording 2');
  // Count the rows put into the list from now on.
  await page.evaluate(() => {
    window.__added = [];
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.nodeName === 'LI') window.__added.push(n.querySelector('.recording-title').textContent);
    }).observe(document.getElementById('recordings'), { childList: true });
  });
  // Clicked where it is: the test's click would scroll it to the middle first.
  await page.evaluate(() => Array.from(document.querySelectorAll('.recording-title')).find((n) => n.textContent === 'Recording 5').closest('button').click());
  await page.waitFor(() => document.getElementById('detail-title').textContent === 'Recording 5', [], 'the recording view');
  assert.deepEqual((await page.evaluate(() => window.__added)).sort(), ['Recording 2', 'Recording 5']);
  assert.equal(await page.evaluate(() => document.querySelectorAll('#recordings li.open').length), 1);

  // A rename through the open view redraws its row alone.
  await page.evaluate(() => { window.__added = []; });
  await page.evaluate(() => document.querySelector('#recordings li.open [data-focus^="rename:"]').click());
  await page.evaluate(() => document.activeElement.select());
  await page.type('Recording 5, renamed');
  await page.press('Enter');
  await page.waitFor(() => document.querySelector('#recordings li.open .recording-title').textContent === 'Recording 5, renamed', [], 'the new title');
  assert.deepEqual(await page.evaluate(() => window.__added.filter((t) => !t.startsWith('Recording 5'))), []);

  await page.evaluate(() => { document.getElementById('recordings-viewport').scrollTop = 60 * 1500; });
  await page.waitFor(() => !Array.from(document.querySelectorAll('.recording-title')).some((n) => n.textContent.startsWith('Recording 5,')), [], 'the open row out of view');
  assert.ok((await rowTitles(page)).includes('Recording 1500'));
  await page.evaluate(() => { document.getElementById('recordings-viewport').scrollTop = 0; });
  await page.waitFor(() => document.querySelector('#recordings li.open .recording-title'), [], 'the open row back');
  assert.equal(await page.text('#recordings li.open .recording-title'), 'Recording 5, renamed');
  assert.equal(await page.evaluate(() => document.querySelector('#recordings li.open .recording-open').getAttribute('aria-current')), 'true');
  assert.equal(await page.text('#detail-title'), 'Recording 5, renamed');
});

test('a long library: search and sort reach recordings that are not drawn', async (t) => {
  const page = await openWorkspace(t, { before: LONG_LIBRARY });
  await page.waitFor(() => document.querySelectorAll('#recordings li').length > 0, [], 'the first rows');
  assert.ok(!(await rowTitles(page)).includes('Recording 2718'));
  await page.click('#library-search');
  await page.type('recording 2718');
  await page.waitFor(() => document.querySelectorAll('#recordings li').length === 1, [], 'one match');
  assert.deepEqual(await rowTitles(page), ['Recording 2718']);
  assert.equal(await page.text('#library-count'), '1 recording of 3000 match “recording 2718”.');
  await page.evaluate(() => { const s = document.getElementById('library-search'); s.value = 'no such thing'; s.dispatchEvent(new Event('input')); });
  await page.waitFor(() => document.querySelectorAll('#recordings li').length === 0, [], 'no match');
  assert.equal(await page.text('#library-count'), 'No recordings match “no such thing”.');
  await page.evaluate(() => { const s = document.getElementById('library-search'); s.value = ''; s.dispatchEvent(new Event('input')); });

  await page.evaluate(() => { const s = document.getElementById('library-sort'); s.value = 'oldest'; s.dispatchEvent(new Event('change')); });
  await page.waitFor(() => document.querySelector('.recording-title').textContent === 'Recording 2999', [], 'the oldest first');
  await page.evaluate(() => { const s = document.getElementById('library-sort'); s.value = 'longest'; s.dispatchEvent(new Event('change')); });
  await page.waitFor(() => document.querySelector('.recording-title').textContent === 'Recording 2999', [], 'the longest first');
  assert.equal(await page.text('#library-count'), '');
});

test('the waveform asks for an envelope as wide as itself, and a finer one when it grows', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Two hours', 7200, FRIDAY]] });
  await openRecording(page, 'Two hours');
  const [first] = await requestsOf(page, 'get');
  const width = await page.evaluate(() => document.getElementById('waveform').clientWidth);
  assert.ok(first.envelopeColumns >= width * 0.8 && first.envelopeColumns < 2000, JSON.stringify(first));
  assert.equal((await requestsOf(page, 'update')).length, 0);

  await page.send('Emulation.setDeviceMetricsOverride', { width: 1900, height: 820, deviceScaleFactor: 1, mobile: false });
  await page.waitFor(() => window.__fake.requestsOf('get').length === 2, [], 'a finer envelope');
  const [, finer] = await requestsOf(page, 'get');
  assert.ok(finer.envelopeColumns > first.envelopeColumns, JSON.stringify(finer));
  // Saves leave the envelope out of their replies.
  await markTrack(page, 0.1, 0.3);
  await page.waitFor(() => window.__fake.requestsOf('update').length > 0, [], 'the save');
  assert.ok((await requestsOf(page, 'update')).every((u) => u.envelopeColumns === 0));
});

// A 2 x 3 PNG, as a dropped picture would be.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAIAAAADCAIAAAA2iEnWAAAAEElEQVR42mM4IScHRAwMDBQAGfwnzuwAAAAASUVORK5CYII=';

test('suggested tracks: reviewed with merge, drop and a moved edge, applied in one update, undone', async (t) => {
  const suggestion = {
    basis: 'player',
    tracks: [
      { start: 2, end: 61, name: 'Morning Light', tags: { title: 'Morning Light', artist: 'Ana Ruiz', album: 'Radio hour' }, art: '0000000000000001.png' },
      { start: 63, end: 120, name: 'Drift', tags: { title: 'Drift', artist: 'Low Tide' } },
      { start: 120, end: 180, name: 'Drift (reprise)', tags: { title: 'Drift (reprise)', artist: 'Low Tide' } },
      { start: 184, end: 240, name: 'Station ident', tags: { title: 'Station ident' } },
    ],
  };
  const page = await openWorkspace(t, {
    recordings: [['Radio hour', 240, FRIDAY]],
    before: `() => { window.__fake.raw.suggestion = ${JSON.stringify(suggestion)}; window.__fake.raw.pictures.set('0000000000000001.png', '${PNG}'); }`,
  });
  await openRecording(page, 'Radio hour');
  await markTrack(page, 0.05, 0.2);
  await settle(100);
  const before = await openDoc(page);

  await page.fill('#silence-db', '-45');
  await page.click('#suggest-tracks');
  await page.waitFor(() => !document.getElementById('review').hidden, [], 'the review');
  assert.deepEqual((await requestsOf(page, 'suggest-tracks'))[0], { type: 'suggest-tracks', id: before.id, thresholdDb: -45, minimumSilence: 1.5 });
  const names = () => page.evaluate(() => Array.from(document.querySelectorAll('#review-list .track-name'), (n) => n.textContent));
  assert.deepEqual(await names(), ['Morning Light', 'Drift', 'Drift (reprise)', 'Station ident']);
  assert.equal(await page.text('#review-basis'), '4 tracks from what the browser reported playing, moved to the nearest silence.');
  assert.match(await page.text('#review-note'), /^Applying replaces the 1 track marked now/);
  assert.equal(await page.evaluate(() => document.getElementById('tracks').hidden), true);

  // Merge the reprise into Drift, drop the ident.
  await page.click('#review-list li:nth-child(2) button[aria-label^="Merge"]');
  await page.click('#review-list li:nth-child(3) button[aria-label^="Drop"]');
  assert.deepEqual(await names(), ['Morning Light', 'Drift']);
  // Move the first one's end on the waveform.
  const box = await page.box('#waveform');
  const endX = box.x + box.width * (61 / 240);
  await page.mouse('mouseMoved', endX, box.y + 60, { buttons: 0 });
  await page.mouse('mousePressed', endX, box.y + 60);
  await page.mouse('mouseMoved', endX - 20, box.y + 60);
  await page.mouse('mouseReleased', endX - 20, box.y + 60);
  await page.waitFor(() => !document.querySelector('#review-list li:first-child').textContent.includes('1:01.0'), [], 'the moved end');
  assert.equal((await requestsOf(page, 'update')).length, 1, 'nothing changes while reviewing');

  await dismissMessages(page);
  await page.evaluate(() => { document.activeElement.blur(); document.getElementById('detail').scrollTop = 0; document.body.scrollTop = 0; document.documentElement.scrollTop = 0; });
  await page.screenshot(path.join(SHOTS, 'workspace-suggestions.png'));

  const still = await layout(page);
  await page.click('#review-apply');
  await page.waitFor(() => document.querySelectorAll('#tracks li').length === 2, [], 'the applied tracks');
  await waitMessage(page, 'Applied 2 tracks.');
  assert.deepEqual(await layout(page), still, 'the message with its Undo moves nothing');
  await settle(50);
  assert.equal(await page.evaluate(() => document.activeElement === document.querySelector('#tracks li:first-child .track-select')), true, 'the first applied track has the keyboard');
  const updates = await requestsOf(page, 'update');
  assert.equal(updates.length, 2, 'one update applies them');
  let doc = await openDoc(page);
  const [first, second] = doc.settings.tracks;
  assert.equal(first.start, 2);
  assert.ok(first.end < 61 && first.end > 50, `moved end ${first.end}`);
  assert.deepEqual([second.start, second.end], [63, 180]);
  assert.deepEqual(doc.trackTags[first.anchor.toFixed(6)], { title: 'Morning Light', artist: 'Ana Ruiz', album: 'Radio hour', trackNumber: '1' });
  assert.deepEqual(doc.trackArt, { [first.anchor.toFixed(6)]: '0000000000000001.png' });
  // The first track shows its picture.
  await page.waitFor(() => !document.getElementById('track-art-image').hidden, [], 'the picture');

  // Undo puts the one track back.
  await page.click('#messages .message button:not(.message-close)');
  await waitMessage(page, 'The tracks are back as they were.');
  assert.equal(await page.evaluate(() => document.querySelectorAll('#tracks li').length), 1);
  doc = await openDoc(page);
  assert.deepEqual(doc.settings, before.settings);
  assert.deepEqual(doc.trackNames, before.trackNames);
});

test('export all: the question about files already there, each track shown, the summary, and a cancel', async (t) => {
  const tracks = [[2, 60, 'One', 'Artist A'], [62, 120, 'Two', 'Artist B'], [122, 180, 'Three', 'Artist A']];
  const extra = {
    settings: { tracks: tracks.map(([start, end]) => ({ anchor: start, start, end })) },
    trackNames: Object.fromEntries(tracks.map(([start, , name]) => [start.toFixed(6), name])),
    trackTags: Object.fromEntries(tracks.map(([start, , title, artist]) => [start.toFixed(6), { title, artist }])),
  };
  const page = await openWorkspace(t, {
    recordings: [['Mixtape', 190, FRIDAY, extra]],
    before: `() => { window.__fake.raw.existingFiles = ['02 Artist B - Two.mp3']; }`,
  });
  await openRecording(page, 'Mixtape');
  const formats = await page.evaluate(() => Array.from(document.querySelectorAll('#export-format option'), (o) => o.value));
  assert.deepEqual(formats, ['mp3', 'm4a', 'wav', 'flac', 'opus']);
  assert.equal(await page.evaluate(() => document.getElementById('export-pattern').value), '<track number> <artist> - <title>');

  await page.click('#export-all');
  await page.waitFor(() => document.getElementById('collisions').open, [], 'the question');
  assert.equal(await page.text('#collisions-text'), '1 file is already in /home/user/Music/Export: “02 Artist B - Two.mp3”. What should happen to it?');
  const first = (await requestsOf(page, 'export-all'))[0];
  assert.equal(first.format, 'mp3');
  assert.equal(first.tracks.length, 3);
  await page.click('#collisions button[value="skip"]');
  await page.waitFor(() => window.__fake.batchRunning(), [], 'the export');
  const answer = (await requestsOf(page, 'export-all'))[1];
  assert.deepEqual(Object.keys(answer).sort(), ['collision', 'token', 'type']);
  assert.equal(answer.collision, 'skip');
  await fake(page, () => window.__fake.batchStep(0, 0.5));
  await page.waitFor(() => document.querySelector('#batch-tracks li:first-child .batch-state') && document.querySelector('#batch-tracks li:first-child .batch-state').textContent === '50%', [], 'the first track at 50%');
  assert.equal(await page.text('#progress-label'), 'Exporting all tracks…');
  for (const i of [0, 1, 2]) await fake(page, (k) => window.__fake.batchStep(k, 'done'), i);
  await waitMessage(page, 'Exported 2 tracks to /home/user/Music/Export. Skipped 1 that was there already.');
  assert.deepEqual(await page.evaluate(() => Array.from(document.querySelectorAll('#batch-tracks .batch-state'), (n) => n.textContent)), ['Done', 'Skipped', 'Done']);

  // Again, cancelled after the first track.
  await fake(page, () => { window.__fake.raw.existingFiles = []; });
  await dismissMessages(page);
  await page.click('#export-all');
  await page.waitFor(() => window.__fake.batchRunning(), [], 'the second export');
  await fake(page, () => window.__fake.batchStep(0, 'done'));
  await page.click('#progress-cancel');
  await page.waitFor(() => window.__fake.raw.exportControl && window.__fake.raw.exportControl.cancelled, [], 'cancelled');
  await fake(page, () => window.__fake.batchStep(1, 0.2));
  await waitMessage(page, 'Exported 1 track to /home/user/Music/Export. The export was cancelled; files already finished are kept.');
  assert.equal(await disabled(page, 'export-all'), false);
});

test('a picture dropped onto a track becomes its cover, and can be taken away', async (t) => {
  const page = await openWorkspace(t, { recordings: [['Set', 120, FRIDAY]] });
  await openRecording(page, 'Set');
  await markTrack(page, 0.2, 0.4);
  await page.evaluate((png) => {
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const transfer = new DataTransfer();
    transfer.items.add(new File([bytes], 'cover.png', { type: 'image/png' }));
    document.getElementById('track-art').dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, PNG);
  await page.waitFor(() => !document.getElementById('track-art-image').hidden, [], 'the picture');
  const set = (await requestsOf(page, 'set-track-art'))[0];
  assert.equal(set.base64, PNG);
  assert.match(await page.evaluate(() => document.getElementById('track-art-image').src), /^data:image\/png;base64,/);
  await page.click('#track-art-remove');
  await page.waitFor(() => document.getElementById('track-art-image').hidden, [], 'no picture');
  assert.deepEqual((await openDoc(page)).trackArt, {});
});

// ---- hands-free

const choose = (page, selector, value) => page.evaluate((sel, v) => {
  const select = document.querySelector(sel);
  select.value = v;
  select.dispatchEvent(new Event('change'));
}, selector, value);

test('hands-free: what happens when a recording stops, the stops, and a schedule added and removed', async (t) => {
  const page = await openWorkspace(t, {
    before: () => window.__fake.missed([{ id: 'x', title: 'Night show', at: 0, count: 1, message: 'Missed: \u201cNight show\u201d on Tuesday, 30 December 2025 at 23:58. Karvona was not running then, or the computer was asleep.' }]),
  });
  // A start missed while Karvona was not running is told at once.
  await waitMessage(page, 'Missed: \u201cNight show\u201d on Tuesday, 30 December 2025 at 23:58. Karvona was not running then, or the computer was asleep.');
  assert.equal(await page.text('#hands-free-state'), 'Recordings stop when you stop them.');

  await page.click('#hands-free-open');
  await page.waitFor(() => document.getElementById('hands-free').open, [], 'the dialog');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'when-stopped');
  assert.equal(await page.evaluate(() => document.getElementById('finish-settings').hidden), true);
  await choose(page, '#when-stopped', 'split-export');
  await page.waitFor(() => !document.getElementById('finish-settings').hidden, [], 'the finish settings');
  assert.equal(await page.text('#finish-folder'), '/home/user/Music/Karvona');
  await choose(page, '#finish-format', 'flac');
  await page.click('#finish-choose-folder');
  await page.waitFor(() => document.getElementById('finish-folder').textContent === '/home/user/Music/Radio', [], 'the chosen folder');
  assert.deepEqual((await requestsOf(page, 'set-when-stopped')).map((r) => r.action || r.format), ['split-export', 'flac']);

  // The stops: a ticked box takes effect at once, a typed time on Save.
  await page.click('#stop-player');
  await page.waitFor(() => document.getElementById('hands-free-state').textContent.includes('player'), [], 'the summary');
  await page.fill('#stop-silence-seconds', '5000');
  await page.click('#stop-silence');
  await waitMessage(page, 'Choose a silence of 5 to 3600 seconds, below \u221290 to \u221220 dB.');
  await page.fill('#stop-silence-seconds', '90');
  await page.click('#stop-form button[type=submit]');
  await page.waitFor(() => document.getElementById('hands-free-state').textContent === 'Recordings are split and exported when they stop, also stop when the player stops for 30 s or after 90 s of silence',
    [], 'the stops in the summary');
  const stops = await requestsOf(page, 'set-stop-conditions');
  assert.deepEqual(stops[stops.length - 1], { type: 'set-stop-conditions', player: { on: true, seconds: 30 }, silence: { on: true, seconds: 90, thresholdDb: -50 } });

  // A schedule on weekdays, until the player stops.
  assert.equal(await page.evaluate(() => document.getElementById('schedule-finish').checked), true);
  await page.fill('#schedule-title', 'Morning show');
  await page.evaluate(() => {
    document.getElementById('schedule-date').value = '2030-06-03';
    document.getElementById('schedule-time').value = '07:30';
  });
  await choose(page, '#schedule-repeat', 'weekdays');
  await page.waitFor(() => !document.getElementById('schedule-days').hidden, [], 'the weekdays');
  await choose(page, '#schedule-stop', 'player');
  assert.equal(await page.evaluate(() => document.getElementById('schedule-minutes-field').hidden), true);
  await page.click('#schedule-form button[type=submit]');
  await page.waitFor(() => document.querySelectorAll('#schedule-list li').length === 1, [], 'the schedule');
  assert.deepEqual((await requestsOf(page, 'set-schedule'))[0].schedule, {
    title: 'Morning show', date: '2030-06-03', time: '07:30', repeat: 'weekdays', days: [1, 2, 3, 4, 5], source: '', finish: true, stop: { kind: 'player' },
  });
  assert.equal(await page.text('#schedule-list .schedule-title'), 'Morning show');
  assert.match(await page.text('#schedule-list li'), /Mon, Tue, Wed, Thu, Fri at 07:30 · the browser that plays · until the player stops, then split into tracks and exported/);
  assert.equal(await page.evaluate(() => document.getElementById('schedule-title').value), '', 'a fresh form');
  assert.match(await page.text('#hands-free-state'), /Scheduled: \u201cMorning show\u201d, Monday, 3 June at 07:30$/);
  await dismissMessages(page);
  await page.screenshot(path.join(SHOTS, 'workspace-hands-free.png'));

  await page.click('#schedule-list li button');
  await page.waitFor(() => document.querySelectorAll('#schedule-list li').length === 0, [], 'no schedule');
  assert.equal(await page.evaluate(() => document.getElementById('schedule-empty').hidden), false);
  await page.press('Escape');
  await page.waitFor(() => !document.getElementById('hands-free').open, [], 'the dialog closed');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'hands-free-open');
});

test('hands-free: a recording split and exported by itself is told, with Undo and its folder', async (t) => {
  const page = await openWorkspace(t, { before: () => { window.__fake.raw.whenStopped.action = 'split-export'; } });
  await page.click('#record');
  await page.waitFor(() => document.getElementById('record-label').textContent === 'Stop', [], 'Stop');
  await fake(page, () => window.__fake.health(48000 * 65, 0.6));
  await page.click('#record');
  const told = '2 tracks exported to Music/Karvona/Firefox recording: 01 Track 1.mp3, 02 Track 2.mp3.';
  await waitMessage(page, told);
  const id = await page.evaluate(() => window.__fake.raw.finish.id);
  await page.evaluate(() => Array.from(document.querySelectorAll('#messages .message button')).find((b) => b.textContent === 'Open folder').click());
  await page.waitFor(() => window.__fake.raw.openedFolders.length === 1, [], 'the folder opened');
  await page.evaluate(() => Array.from(document.querySelectorAll('#messages .message button')).find((b) => b.textContent === 'Undo').click());
  await waitMessage(page, 'The tracks are back as they were; the exported files stay where they are.');
  const undone = (await requestsOf(page, 'update')).filter((r) => r.id === id);
  assert.deepEqual(undone[undone.length - 1].session, { settings: {}, trackNames: {}, trackTags: {}, trackArt: {} });
  // Told once, however often the status comes again.
  await fake(page, () => window.__fake.finished(window.__fake.raw.finish));
  await settle(200);
  assert.equal((await messages(page)).filter((m) => m === told).length, 0, 'the message went with Undo');
});

// ---- accessibility

test('accessibility: no axe violations when empty, listed, recording, with a recording open, exporting every track, and in the dark theme',
  { skip: axeMissing }, async (t) => {
    const recordings = [['Radio show', 1845, FRIDAY - 86400000 * 3], ['Morning set', 600, FRIDAY, { note: 'Auto-stopped' }]];
    for (const colorScheme of ['light', 'dark']) {
      const empty = await openWorkspace(t, { colorScheme });
      await settle(200);
      await assertAccessible(empty, `${colorScheme} empty`);

      const page = await openWorkspace(t, { recordings, colorScheme });
      await settle(200);
      await assertAccessible(page, `${colorScheme} listed`);

      // Recording, with a live signal and the clip warning.
      await page.click('#record');
      await page.waitFor(() => document.getElementById('record-label').textContent === 'Stop', [], 'Stop');
      await fake(page, () => window.__fake.health(48000 * 65, 0.6));
      await fake(page, () => window.__fake.meter({ peakDb: -4.5, rmsDb: -14.2, bands: new Array(16).fill(0.5), peakWarn: true }));
      await page.waitFor(() => !document.getElementById('clip').hidden, [], 'the clip warning');
      await assertAccessible(page, `${colorScheme} recording`);
      await page.click('#record');
      await page.waitFor(() => document.getElementById('record-label').textContent === 'Record', [], 'Record');

      await openRecording(page, 'Radio show');
      await markTrack(page, 0.2, 0.4);
      await settle(200);
      await assertAccessible(page, `${colorScheme} open-recording`);

      await page.click('#hands-free-open');
      await page.waitFor(() => document.getElementById('hands-free').open, [], 'the hands-free dialog');
      await assertAccessible(page, `${colorScheme} hands-free`);
      await page.click('#hands-free-close');

      // The question before a delete, with its red button.
      await page.click('#recordings li:nth-child(1) .danger-text');
      await page.waitFor(() => document.getElementById('confirm').open, [], 'the question');
      await assertAccessible(page, `${colorScheme} delete question`);
      await page.click('#confirm-cancel');
      await page.waitFor(() => !document.getElementById('confirm').open, [], 'no question');

      // An export of every track under way: one done, one failed, one at
      // work, one waiting.
      for (const [from, to] of [[0.45, 0.55], [0.6, 0.7], [0.75, 0.85]]) await markTrack(page, from, to);
      await page.click('#export-all');
      await page.waitFor(() => window.__fake.batchRunning(), [], 'the export');
      await fake(page, () => { window.__fake.batchStep(0, 'done'); window.__fake.batchStep(1, 'failed'); window.__fake.batchStep(2, 0.4); });
      await page.waitFor(() => document.querySelectorAll('#batch-tracks li.exporting').length === 1, [], 'a track at work');
      await assertAccessible(page, `${colorScheme} export-all progress`);
      await fake(page, () => window.__fake.batchStep(3, 'done'));
      await fake(page, () => window.__fake.batchStep(2, 'done'));
      await page.waitFor(() => !window.__fake.batchRunning(), [], 'the export done');
    }
  });
