// A stand-in for the native side of the workspace channel, injected into the
// page before its own scripts. It follows docs/workspace-protocol.md: every
// request gets the reply shapes and error texts of the real controller, a
// small library lives in memory and the change, library-change and meter
// events are published the same way. tests/contract/fake_native.test.js runs
// the protocol's table of examples against it, as the real controller's unit
// tests do, so where the two differ the table fails. Tests steer the slow
// parts (capture, export, identification) through window.__fake.
(function () {
  'use strict';
  const config = window.__fakeConfig || {};
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const fail = (text, code) => { const error = new Error(text); if (code) error.code = code; throw error; };
  const CANCELLED = 'Export cancelled. Your recording is still in the library.';
  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const isInt = (v) => typeof v === 'number' && Number.isInteger(v);
  const UUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;

  let counter = 0;
  function uuid() {
    counter++;
    const hex = (n, width) => n.toString(16).toUpperCase().padStart(width, '0');
    return `${hex(0xA0000000 + counter * 7919, 8)}-${hex(counter, 4)}-4${hex(counter * 31 % 4096, 3)}-8${hex(counter * 17 % 4096, 3)}-${hex(counter * 104729, 12)}`;
  }

  const fake = {
    state: 'idle',
    isBusy: false,
    errorMessage: '',
    current: null,
    activeLimit: null,
    started: 0,
    prefs: { optionalAutoStopSeconds: 0, 'exportBitrate.mp3': 128, 'exportBitrate.m4a': 128 },
    docs: new Map(),
    extraFiles: [],
    pendingClear: null,
    exportControl: null,
    exportRequestActive: false,
    exportRun: null,
    identifications: new Map(),
    publishedLibraryState: '',
    requests: [],
    requestTimes: {},
    replyTimes: {},
    events: [],
    openedLinks: [],
    permissionsOpened: 0,
    saveDialog: 'confirm',
    savedAs: [],
    identifyAvailable: true,
    holdStart: false,
    holdStop: false,
    // Status replies held (as a slow start of the app would) until released.
    holdStatus: false,
    heldStatus: [],
    trashed: [],
    errorCode: '',
    // What the sound server lists: [id, name, playing, running] rows.
    sources: [['firefox-esr', 'Firefox', true, true], ['chromium', 'Chromium', false, true]],
    savedSource: '',
    sourceName: 'Firefox',
    // The desktop's global shortcut ({state, trigger}); none, as without the desktop layer.
    globalShortcut: null,
    // Suggested tracks ("suggest-tracks" replies with these when set).
    suggestion: null,
    // The folder chooser of "export-all", and the files already in it.
    folderDialog: 'confirm',
    existingFiles: [],
    pendingBatch: null,
    batchRun: null,
    pictures: new Map(),
    // Hands-free: the stops, what happens when a recording stops, the last
    // finish ({id, state, message, ...}), the schedules and starts missed.
    stops: { player: { on: false, seconds: 30 }, silence: { on: false, seconds: 60, thresholdDb: -50 } },
    whenStopped: { action: 'keep', format: 'mp3', folder: null, pattern: '' },
    finish: null,
    schedules: [],
    missed: [],
    scheduleNotice: '',
    openedFolders: [],
  };

  // ---- events -----------------------------------------------------------------

  function dispatch(event) {
    setTimeout(() => window.dispatchEvent(event), 0);
  }

  function publishState() {
    dispatch(new Event('karvonachange'));
    fake.events.push('change');
    const id = fake.current && typeof fake.current.id === 'string' ? fake.current.id : '';
    const key = `${fake.state}:${id}`;
    if (key !== fake.publishedLibraryState) {
      fake.publishedLibraryState = key;
      fake.events.push('librarychange');
      dispatch(new Event('karvonalibrarychange'));
    }
  }

  // ---- preferences ---------------------------------------------------------------

  const AUTO_STOP = [0, 180, 600, 1800, 3600, 7200];
  const BITRATES = { mp3: [128, 256, 320], m4a: [128, 192, 256], opus: [128, 192, 256] };

  function autoStopSeconds() {
    const v = fake.prefs.optionalAutoStopSeconds || 0;
    return v >= 1 && AUTO_STOP.includes(v) ? v : null;
  }
  function exportBitrate(format) {
    const v = fake.prefs[`exportBitrate.${format}`] || 0;
    return (BITRATES[format] || []).includes(v) ? v : 128;
  }
  // What the app offers, sent with every preferences snapshot.
  const CHOICES = {
    autoStop: AUTO_STOP.map((seconds) => ({ seconds, label: seconds ? `${seconds / 60} minutes` : 'Off' })),
    formats: [
      { key: 'mp3', label: 'MP3', bitrates: BITRATES.mp3 },
      { key: 'm4a', label: 'AAC (.m4a)', bitrates: BITRATES.m4a },
      { key: 'wav', label: 'WAV', bitrates: [] },
      { key: 'flac', label: 'FLAC', bitrates: [] },
      { key: 'opus', label: 'Opus (.opus)', bitrates: BITRATES.opus },
    ],
    whenStopped: [
      { key: 'keep', label: 'Keep it in the library' },
      { key: 'split-export', label: 'Split it into tracks and export them' },
    ],
    stopLimits: { seconds: [5, 3600], thresholdDb: [-90, -20] },
  };
  const DEFAULT_PATTERN = '<track number> <artist> - <title>';
  const MUSIC_FOLDER = '/home/user/Music/Karvona';
  function preferencesSnapshot() {
    const w = fake.whenStopped;
    return {
      selectedSeconds: autoStopSeconds() || 0,
      exportBitrates: { mp3: exportBitrate('mp3'), m4a: exportBitrate('m4a'), opus: exportBitrate('opus') },
      stopWhen: clone(fake.stops),
      whenStopped: { action: w.action, format: w.format, folder: w.folder || MUSIC_FOLDER, folderChosen: Boolean(w.folder), pattern: w.pattern || DEFAULT_PATTERN },
      choices: clone(config.choices || CHOICES),
    };
  }

  // ---- hands-free ------------------------------------------------------------------

  const EXPORT_FORMATS = ['mp3', 'm4a', 'flac', 'opus', 'wav'];
  const flag = (object, key, current) => (typeof object[key] === 'boolean' ? object[key] : current);
  const integer = (object, key, current) => (isInt(object[key]) ? object[key] : current);

  function setStopConditions(body) {
    const next = clone(fake.stops);
    if (isObject(body.player)) {
      next.player.on = flag(body.player, 'on', next.player.on);
      next.player.seconds = integer(body.player, 'seconds', next.player.seconds);
    }
    if (isObject(body.silence)) {
      next.silence.on = flag(body.silence, 'on', next.silence.on);
      next.silence.seconds = integer(body.silence, 'seconds', next.silence.seconds);
      next.silence.thresholdDb = integer(body.silence, 'thresholdDb', next.silence.thresholdDb);
    }
    const wait = (v) => v >= 5 && v <= 3600;
    if (!wait(next.player.seconds)) fail('Choose a pause of 5 to 3600 seconds before the recording stops.');
    if (!wait(next.silence.seconds) || !(next.silence.thresholdDb >= -90 && next.silence.thresholdDb <= -20)) {
      fail('Choose a silence of 5 to 3600 seconds, below \u221290 to \u221220 dB.');
    }
    fake.stops = next;
    publishState();
    return { ok: true, preferences: preferencesSnapshot() };
  }

  function setWhenStopped(body) {
    const next = clone(fake.whenStopped);
    if (typeof body.action === 'string') {
      if (!['keep', 'split-export'].includes(body.action)) fail('Choose what happens when a recording stops from the list.');
      next.action = body.action;
    }
    if (typeof body.format === 'string') next.format = body.format;
    if (typeof body.pattern === 'string') next.pattern = body.pattern;
    if (body.defaultFolder === true) next.folder = null;
    if (!EXPORT_FORMATS.includes(next.format)) fail('Unsupported export format.');
    // eslint-disable-next-line no-control-regex -- a pattern is one line
    if (next.pattern.length > 200 || /[\u0000-\u001f]/.test(next.pattern)) fail('A file name pattern is one line of at most 200 characters.');
    fake.whenStopped = next;
    publishState();
    return { ok: true, preferences: preferencesSnapshot() };
  }

  async function chooseFinishFolder() {
    await wait(10);
    if (fake.folderDialog !== 'confirm') fail('No folder was chosen; the tracks go where they went before.', 'cancelled');
    fake.whenStopped.folder = '/home/user/Music/Radio';
    publishState();
    return { ok: true, preferences: preferencesSnapshot() };
  }

  // A stopped recording split and exported by itself: the fake reports it
  // done at once, as the app does once its steps have run.
  function finishByItself(doc) {
    if (fake.whenStopped.action !== 'split-export') return;
    const folder = `${fake.whenStopped.folder || MUSIC_FOLDER}/${doc.title}`;
    const files = ['01 Track 1.mp3', '02 Track 2.mp3'];
    const shown = folder.replace(/^\/home\/user\//, '');
    fake.finish = {
      id: doc.id, state: 'done', folder, files,
      message: `2 tracks exported to ${shown}: ${files.join(', ')}.`,
      undo: { settings: {}, trackNames: {}, trackTags: {}, trackArt: {} },
    };
  }

  // ---- schedules -----------------------------------------------------------------

  // Local date and time as the app reads them; its errors word for word.
  function readSchedule(value) {
    if (!isObject(value)) fail('A schedule is an object.');
    const title = typeof value.title === 'string' ? value.title.trim() : '';
    // eslint-disable-next-line no-control-regex -- a name is one line
    if (title.length > 120 || /[\u0000-\u001f]/.test(title)) fail('A schedule\'s name is one line of at most 120 characters.');
    const date = typeof value.date === 'string' ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(value.date) : null;
    const day = date && new Date(Number(date[1]), Number(date[2]) - 1, Number(date[3]));
    if (!date || day.getMonth() !== Number(date[2]) - 1 || day.getDate() !== Number(date[3]) || Number(date[1]) < 2000 || Number(date[1]) > 2200) {
      fail('Choose the day the recording starts.');
    }
    const time = typeof value.time === 'string' ? /^(\d{2}):(\d{2})$/.exec(value.time) : null;
    if (!time || Number(time[1]) > 23 || Number(time[2]) > 59) fail('Choose the time the recording starts (hours and minutes).');
    const repeat = typeof value.repeat === 'string' ? value.repeat : 'once';
    if (!['once', 'daily', 'weekdays'].includes(repeat)) fail('A schedule starts once, daily or on chosen weekdays.');
    let days = [];
    if (repeat === 'weekdays') {
      days = [0, 1, 2, 3, 4, 5, 6].filter((d) => Array.isArray(value.days) && value.days.includes(d));
      if (!days.length) fail('Choose at least one weekday.');
    }
    const source = typeof value.source === 'string' ? value.source : '';
    // eslint-disable-next-line no-control-regex -- a source id never holds control characters
    if (source.length > 256 || /[\u0000-\u001f]/.test(source)) fail('Choose a source from the list.');
    const stop = isObject(value.stop) ? value.stop : {};
    let stopValue;
    if (stop.kind === 'duration') {
      if (!isInt(stop.seconds) || stop.seconds < 10 || stop.seconds > 86400) fail('A scheduled recording lasts from 10 seconds to 24 hours.');
      stopValue = { kind: 'duration', seconds: stop.seconds };
    } else if (stop.kind === 'player') {
      stopValue = { kind: 'player' };
    } else {
      fail('Choose how long the scheduled recording lasts.');
    }
    return {
      id: typeof value.id === 'string' ? value.id : '', title, date: value.date, time: value.time, repeat, days, source,
      stop: stopValue, finish: value.finish === true, created: 0, handled: 0,
    };
  }

  // The first start after `after` (ms), or null.
  function nextStart(schedule, after) {
    const [y, m, d] = schedule.date.split('-').map(Number);
    const [h, min] = schedule.time.split(':').map(Number);
    for (let i = 0; i < 400; i++) {
      const at = new Date(y, m - 1, d + i, h, min);
      const takes = schedule.repeat === 'daily' || (schedule.repeat === 'weekdays' && schedule.days.includes(at.getDay())) || (schedule.repeat === 'once' && i === 0);
      if (takes && at.getTime() > after) return at.getTime();
      if (schedule.repeat === 'once') return null;
    }
    return null;
  }

  function schedulesReply() {
    return {
      ok: true, available: true,
      schedules: fake.schedules.map((s) => Object.assign(clone(s), { next: nextStart(s, s.handled * 1000) })),
      missed: clone(fake.missed), notice: fake.scheduleNotice, autostart: fake.schedules.length > 0,
    };
  }

  function setSchedule(body) {
    const schedule = readSchedule(body.schedule);
    const at = schedule.id ? fake.schedules.findIndex((s) => s.id === schedule.id) : -1;
    if (schedule.id && at < 0) fail('This schedule is no longer there.');
    if (!schedule.id) {
      if (fake.schedules.length >= 100) fail('Karvona keeps at most 100 schedules.');
      schedule.id = uuid();
    }
    schedule.created = schedule.handled = Date.now() / 1000;
    if (nextStart(schedule, Date.now()) === null) fail('Choose a start in the future.');
    if (at >= 0) fake.schedules[at] = schedule;
    else fake.schedules.push(schedule);
    return schedulesReply();
  }

  // ---- status ----------------------------------------------------------------------

  function statusSnapshot() {
    const status = { ok: true, state: fake.state, preferences: preferencesSnapshot(), error: fake.errorMessage, errorCode: fake.errorMessage ? fake.errorCode : '', exporting: Boolean(fake.exportControl) };
    if (fake.state === 'recording' || fake.state === 'stopping') status.source = { automatic: !fake.savedSource, name: fake.sourceName };
    if (fake.globalShortcut) status.globalShortcut = clone(fake.globalShortcut);
    if (fake.finish) status.finish = clone(fake.finish);
    if (fake.current) {
      const session = clone(fake.current);
      session.durationLimitSeconds = fake.isBusy ? fake.activeLimit : autoStopSeconds();
      delete session.envelope;
      status.session = session;
    }
    return status;
  }

  // ---- library ---------------------------------------------------------------------

  function envelopeFor(seconds, seed) {
    const count = Math.floor(seconds / 0.02);
    const out = new Array(count);
    let x = seed || 1;
    for (let i = 0; i < count; i++) {
      x = (x * 1103515245 + 12345) % 2147483648;
      const t = i * 0.02;
      // Songs of about a minute with short gaps, a beat and some noise.
      const song = t % 61;
      const gap = song < 1.2 ? song / 1.2 : song > 58 ? Math.max(0, (61 - song - 1) / 2) : 1;
      const phrase = 0.35 + 0.65 * Math.pow(Math.abs(Math.sin(t * 0.11 + Math.floor(t / 61))), 2);
      const beat = 0.35 + 0.65 * Math.pow(Math.abs(Math.sin(t * Math.PI * 2)), 3);
      const fadeIn = Math.min(1, t / 1.5), fadeOut = Math.min(1, (seconds - t) / 2);
      out[i] = Math.max(0, 0.3 * gap * phrase * beat * fadeIn * fadeOut * (0.6 + 0.4 * (x / 2147483648)));
    }
    return out;
  }

  function sampleEnvelope() {
    const out = [];
    const tones = [[1, 0.21], [6, 0.16], [12, 0.18]];
    for (let i = 0; i < 900; i++) {
      const t = i * 0.02 + 0.01;
      let level = 0;
      for (const [s0, amp] of tones) {
        if (t >= s0 && t < s0 + 3) level = (t > 7 && t < 7.4 ? 0.009 : amp) / Math.SQRT2;
      }
      out.push(level);
    }
    return out;
  }

  // The envelope is kept beside the document and made when first asked
  // for, so that a library of thousands of long recordings fits in the page.
  function addDocument(doc, audioBytes, envelopeOf) {
    const stored = Object.assign({}, doc);
    const envelope = Array.isArray(doc.envelope) ? doc.envelope : null;
    delete stored.envelope;
    fake.docs.set(doc.id, {
      doc: stored, envelope, envelopeOf, audioBytes, jsonBytes: 420 + JSON.stringify(stored).length % 500, audio: doc.state === 'saved',
    });
  }

  function envelopeOf(entry) {
    if (!entry.envelope && entry.envelopeOf) entry.envelope = entry.envelopeOf();
    return entry.envelope;
  }

  // "envelopeColumns" as the native side reads it: at most that many levels,
  // each the largest of its stretch of the envelope (0: none), and
  // "envelopeLength", the number stored.
  function withEnvelope(doc, levels, body) {
    const columns = body && isInt(body.envelopeColumns) && body.envelopeColumns >= 0 ? body.envelopeColumns : null;
    if (!levels) {
      if (columns !== null) doc.envelopeLength = 0;
      return doc;
    }
    if (columns === null) {
      doc.envelope = levels.slice();
      return doc;
    }
    doc.envelopeLength = levels.length;
    if (columns === 0) return doc;
    const n = levels.length;
    const level = (v) => (typeof v === 'number' && v > 0 ? v : 0);
    if (n <= columns) {
      doc.envelope = levels.map(level);
      return doc;
    }
    const out = new Array(columns);
    for (let c = 0; c < columns; c++) {
      let best = 0;
      for (let i = Math.floor((c * n) / columns), end = Math.floor(((c + 1) * n) / columns); i < end; i++) best = Math.max(best, level(levels[i]));
      out[c] = best;
    }
    doc.envelope = out;
    return doc;
  }

  function storedFiles() {
    const files = [];
    for (const [id, entry] of fake.docs) {
      files.push({ name: `${id}.json`, bytes: entry.jsonBytes });
      if (entry.audio) files.push({ name: `${id}.${entry.doc.originalMime ? 'caf' : 'wav'}`, bytes: entry.audioBytes });
    }
    return files.concat(fake.extraFiles).sort((a, b) => (a.name < b.name ? -1 : 1));
  }

  function storageSummary(files) {
    const ids = new Set(files.map((f) => f.name.replace(/\.[^.]*$/, '').toUpperCase()));
    return { bytes: files.reduce((sum, f) => sum + f.bytes, 0), count: ids.size, files: files.length };
  }

  function listRecordings() {
    return Array.from(fake.docs.values())
      .filter((entry) => entry.audio)
      .map((entry) => clone(entry.doc))
      .sort((a, b) => (typeof b.created === 'number' ? b.created : 0) - (typeof a.created === 'number' ? a.created : 0));
  }

  const LIBRARY_FOLDER = '/home/user/.local/share/Karvona/Recordings';
  function entryOf(id) {
    if (!UUID.test(id)) fail('Invalid recording.');
    const entry = fake.docs.get(id);
    if (!entry) fail(`Could not read \u201c${LIBRARY_FOLDER}/${id}.json\u201d: No such file or directory.`);
    return entry;
  }

  function readMetadata(id, body) {
    const entry = entryOf(id);
    return withEnvelope(clone(entry.doc), envelopeOf(entry), body);
  }

  // eslint-disable-next-line no-control-regex -- NUL and the line breaks (VT and FF among them) leave tags, as in the app
  const LINE_BREAKS = /\r\n|[\n\u000b\u000c\r\u0085\u2028\u2029\u0000]/g;
  const segmenter = new Intl.Segmenter('en', { granularity: 'grapheme' });
  const firstGraphemes = (text, n) => Array.from(segmenter.segment(text), (s) => s.segment).slice(0, n).join('');
  const TAG_KEYS = ['title', 'artist', 'album', 'albumArtist', 'year', 'trackNumber', 'genre', 'comment'];

  function sanitizedTags(value) {
    const out = {};
    if (!isObject(value)) return out;
    for (const key of TAG_KEYS) {
      if (typeof value[key] !== 'string') continue;
      out[key] = firstGraphemes(value[key].replace(LINE_BREAKS, '').replace(/^[\t\p{Zs}]+|[\t\p{Zs}]+$/gu, ''), 500);
    }
    return out;
  }

  // strtod's syntax without leading white space, finite values only.
  const NUMBER = /^[+-]?(?:(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?|0[xX](?:[0-9a-fA-F]+\.?[0-9a-fA-F]*|\.[0-9a-fA-F]+)(?:[pP][+-]?\d+)?)$/;
  function keyOf(n) {
    return (Math.round(n * 1e6) / 1e6).toFixed(6);
  }

  function updateMetadata(id, changes, body) {
    const entry = entryOf(id);
    const doc = clone(entry.doc);
    for (const key of ['title', 'titleEdited', 'sourceTitle', 'settings', 'trackNames']) {
      if (key in changes) doc[key] = clone(changes[key]);
    }
    if ('tags' in changes) doc.tags = sanitizedTags(changes.tags);
    if (isObject(changes.trackTags)) {
      const next = {};
      for (const [name, value] of Object.entries(changes.trackTags).slice(0, 5000)) {
        if (!NUMBER.test(name)) continue;
        const n = /^[+-]?0[xX]/.test(name) ? parseFloat(name) : Number(name);
        if (!Number.isFinite(n) || n < 0) continue;
        next[keyOf(n)] = sanitizedTags(value);
      }
      doc.trackTags = next;
    }
    if (isObject(changes.trackIdentifications)) {
      const next = {};
      for (const [name, value] of Object.entries(changes.trackIdentifications).slice(0, 5000)) {
        const n = Number(name);
        if (!NUMBER.test(name) || !Number.isFinite(n) || n < 0 || !isObject(value)) continue;
        if (typeof value.musicBrainzRecordingId === 'string' && UUID.test(value.musicBrainzRecordingId))
          next[keyOf(n)] = { musicBrainzRecordingId: value.musicBrainzRecordingId.toLowerCase() };
      }
      doc.trackIdentifications = next;
    }
    if (isObject(changes.trackArt)) {
      const next = {};
      for (const [name, value] of Object.entries(changes.trackArt)) {
        if (NUMBER.test(name) && Number(name) >= 0 && typeof value === 'string' && /^[0-9a-f]{16}\.(png|jpg)$/.test(value)) next[keyOf(Number(name))] = value;
      }
      doc.trackArt = next;
    }
    if (typeof doc.title === 'string') doc.title = firstGraphemes(doc.title, 240);
    entry.doc = clone(doc);
    return withEnvelope(doc, envelopeOf(entry), body);
  }

  // The recording whose audio export and identification read: the app finds
  // a missing one only when it opens the audio.
  function checkedId(value) {
    const id = typeof value === 'string' ? value : '';
    if (!UUID.test(id)) fail('Invalid recording.');
    return id;
  }
  function audioOf(id) {
    const entry = fake.docs.get(id);
    if (!entry || !entry.audio) fail(`Could not open the audio file \u201c${LIBRARY_FOLDER}/${id}.wav\u201d: No such file or directory.`);
    return clone(entry.doc);
  }

  function deleteRecording(id) {
    if (!UUID.test(id)) fail('Invalid recording.');
    if (fake.docs.has(id)) fake.trashed.push(id);
    fake.docs.delete(id);
  }

  function makeSaved(id, title, created, seconds, note) {
    return {
      id, title, created, state: 'saved', sampleRate: 48000, channels: 2, frames: Math.round(seconds * 48000), duration: seconds,
      originalMime: 'audio/wav', note: note || 'Saved',
    };
  }

  function addSampleRecording(body) {
    const doc = makeSaved(uuid(), 'Three little sounds', Date.now() + counter, 18);
    addDocument(doc, 18 * 48000 * 8 + 44, sampleEnvelope);
    return withEnvelope(clone(doc), envelopeOf(fake.docs.get(doc.id)), body);
  }

  const clearingGuard = () => fake.isBusy || fake.exportControl || fake.exportRequestActive || fake.identifications.size > 0;
  const CLEAR_GUARD_TEXT = 'Finish recording, exporting or identifying before clearing the library.';

  // ---- session ---------------------------------------------------------------------

  function startRecording() {
    if (fake.isBusy || fake.exportControl) {
      publishState();
      return;
    }
    fake.errorMessage = '';
    fake.activeLimit = autoStopSeconds();
    fake.state = 'starting';
    fake.isBusy = true;
    fake.current = { id: uuid(), title: 'Your browser recording', created: Date.now(), state: 'recording', duration: 0, sampleRate: 48000, channels: 2, envelope: [] };
    publishState();
    const begin = () => {
      const chosen = fake.sources.find((s) => s[0] === fake.savedSource);
      fake.sourceName = chosen ? chosen[1] : (fake.sources.find((s) => s[2]) || ['', 'your browser'])[1];
      fake.current.title = `${fake.sourceName.charAt(0).toUpperCase()}${fake.sourceName.slice(1)} recording`;
      fake.state = 'recording';
      fake.started = Date.now();
      addDocument(clone(fake.current), 0);
      publishState();
    };
    if (fake.holdStart) fake.pendingBegin = begin;
    else setTimeout(begin, 20);
  }

  function stopRecording() {
    if (fake.state !== 'recording') {
      publishState();
      return;
    }
    fake.state = 'stopping';
    publishState();
    const finish = () => finishRecording();
    if (fake.holdStop) fake.pendingFinish = finish;
    else setTimeout(finish, 20);
  }

  function finishRecording() {
    const frames = typeof fake.current.frames === 'number' ? fake.current.frames : 0;
    if (frames > 0) {
      const seconds = frames / 48000;
      const doc = makeSaved(fake.current.id, fake.current.title, fake.current.created, seconds);
      fake.current = doc;
      addDocument(clone(doc), frames * 4 + 4096, () => envelopeFor(seconds, doc.created % 997));
      fake.errorMessage = fake.lastPeak > 0.00001 ? '' : 'This recording appears silent. It remains in your library.';
      finishByItself(doc);
    } else {
      // The capture's own warning, as the real recorder gives it.
      fake.errorMessage = `No audio buffers arrived. Nothing was saved; an existing file was preserved. Check that the sound server is running and that ${fake.sourceName} is playing.`;
      fake.errorCode = 'noAudio';
      fake.docs.delete(fake.current.id);
      fake.current = null;
    }
    fake.state = 'idle';
    fake.isBusy = false;
    publishState();
  }

  // ---- export --------------------------------------------------------------------

  function exportSnapshot() {
    const c = fake.exportControl;
    return c ? { active: true, fraction: c.fraction, cancelled: c.cancelled, elapsed: (Date.now() - c.began) / 1000 } : { active: false };
  }

  async function exportOrPreview(type, body) {
    const preview = type === 'preview';
    if (fake.isBusy || fake.exportControl || fake.exportRequestActive) fail('Finish the current recording or export first.');
    fake.exportRequestActive = true;
    try {
      const format = typeof body.format === 'string' ? body.format : 'mp3';
      const bitrate = isInt(body.bitrate) ? body.bitrate : 128;
      if (!['wav', 'm4a', 'mp3', 'flac', 'opus'].includes(format)) fail('Unsupported export format.');
      if (![128, 192, 256, 320].includes(bitrate)) fail('Unsupported export format.');
      if (!preview) {
        if (format === 'mp3' && !BITRATES.mp3.includes(bitrate)) fail('Unsupported MP3 bitrate.');
        if (format === 'm4a' && !BITRATES.m4a.includes(bitrate)) fail('Unsupported AAC bitrate.');
        await wait(10);
        if (fake.saveDialog !== 'confirm') fail(CANCELLED, 'cancelled');
        const filename = typeof body.filename === 'string' ? body.filename : 'Recording';
        const dashed = filename.replace(/\//g, '-');
        const dot = dashed.lastIndexOf('.');
        fake.savedAs.push(`${dot > 0 ? dashed.slice(0, dot) : dashed}.${format}`);
      }
    } catch (error) {
      fake.exportRequestActive = false;
      throw error;
    }
    fake.exportControl = { cancelled: false, fraction: 0, began: Date.now() };
    publishState();
    const control = fake.exportControl;
    try {
      const doc = audioOf(checkedId(body.id));
      const track = isObject(body.track) ? body.track : null;
      const start = track && typeof track.start === 'number' ? track.start : 0;
      const end = track && typeof track.end === 'number' ? track.end : doc.duration;
      if (!(start >= 0 && start < end && start < doc.duration)) fail('Invalid track range.');
      // The pipeline: the test moves it on with __fake.exportStep / finishExport.
      await new Promise((resolve, reject) => {
        fake.exportRun = {
          step(fraction) {
            if (control.cancelled) {
              reject(Object.assign(new Error(CANCELLED), { code: 'cancelled' }));
              return;
            }
            control.fraction = Math.max(control.fraction, Math.min(1, fraction));
          },
          finish() {
            if (control.cancelled) reject(Object.assign(new Error(CANCELLED), { code: 'cancelled' }));
            else { control.fraction = 1; resolve(); }
          },
          fail(text) { reject(new Error(text)); },
        };
        if (preview && config.autoPreview !== false) setTimeout(() => fake.exportRun && fake.exportRun.finish(), 30);
      });
      return preview ? { base64: config.previewBase64 || '' } : { ok: true };
    } finally {
      fake.exportRun = null;
      fake.exportControl = null;
      publishState();
      fake.exportRequestActive = false;
    }
  }

  // ---- suggested tracks, pictures, export of every track ----------------------------

  function suggestTracks(body) {
    const doc = readMetadata(typeof body.id === 'string' ? body.id : '');
    const threshold = typeof body.thresholdDb === 'number' ? body.thresholdDb : -50;
    const minimum = typeof body.minimumSilence === 'number' ? body.minimumSilence : 1.5;
    if (!(threshold >= -90 && threshold <= -20) || !(minimum >= 0.2 && minimum <= 30)) {
      fail('Choose a silence level from \u221290 to \u221220 dB and a length from 0.2 to 30 seconds.');
    }
    const reply = fake.suggestion ? clone(fake.suggestion) : {
      basis: 'silence',
      tracks: [[0, doc.duration / 3], [doc.duration / 3 + 2, doc.duration]].map(([start, end], i) => ({ start, end, name: `Track ${i + 1}`, tags: {} })),
    };
    return Object.assign({ silences: [], thresholdDb: threshold, minimumSilence: minimum }, reply);
  }

  let pictureCount = 0;
  function setTrackArt(body) {
    const doc = readMetadata(typeof body.id === 'string' ? body.id : '');
    if (typeof body.anchor !== 'number') fail('Invalid track.');
    const trackArt = isObject(doc.trackArt) ? doc.trackArt : {};
    if (typeof body.base64 === 'string' && body.base64) {
      if (!body.base64.startsWith('iVBORw0KGgo') && !body.base64.startsWith('/9j/')) fail('Choose a PNG or JPEG picture of at most 10 MB.');
      const name = `${(++pictureCount).toString(16).padStart(16, '0')}.${body.base64.startsWith('/9j/') ? 'jpg' : 'png'}`;
      fake.pictures.set(name, body.base64);
      trackArt[keyOf(body.anchor)] = name;
    } else {
      delete trackArt[keyOf(body.anchor)];
    }
    doc.trackArt = trackArt;
    fake.docs.get(doc.id).doc = clone(doc);
    return doc;
  }

  function batchSnapshot() {
    const snapshot = exportSnapshot();
    if (snapshot.active && fake.batchRun) snapshot.tracks = clone(fake.batchRun.rows);
    return snapshot;
  }

  // eslint-disable-next-line no-control-regex -- control characters are kept out of file names
  const NAME_UNSAFE = /[\u0000-\u001f\u007f/\\:*?"<>|]/g;
  function batchNames(doc, tracks, pattern, extension) {
    const count = tracks.length;
    return tracks.map((track, i) => {
      const key = keyOf(track.anchor);
      const tags = Object.assign({}, isObject(doc.trackTags) ? doc.trackTags[key] : {});
      if (!tags.title) tags.title = track.name;
      const number = String(i + 1).padStart(Math.max(2, String(count).length), '0');
      const name = (pattern.trim() || '<track number> <artist> - <title>')
        .replace('<track number>', number).replace('<artist>', tags.artist || '').replace('<title>', tags.title || '')
        .replace(NAME_UNSAFE, '_').replace(/\s+/g, ' ').replace(/^[ \-_.,;]+|[ \-_.,;]+$/g, '');
      return `${name || `Track ${number}`}.${extension}`;
    });
  }

  async function runBatch(batch, collision) {
    fake.exportControl = { cancelled: false, fraction: 0, began: Date.now() };
    publishState();
    const control = fake.exportControl;
    const rows = batch.names.map((file, i) => ({ name: batch.tracks[i].name, file, state: 'waiting', fraction: 0 }));
    try {
      // The test moves each track on with __fake.batchStep(index, fraction or state).
      await new Promise((resolve) => {
        fake.batchRun = {
          rows,
          step(index, value) {
            if (control.cancelled) {
              for (const row of rows) if (row.state === 'waiting' || row.state === 'exporting') row.state = 'cancelled';
              resolve();
              return;
            }
            const row = rows[index];
            if (typeof value === 'number') { row.state = 'exporting'; row.fraction = value; } else { row.state = value; row.fraction = 1; }
            if (collision === 'skip' && fake.existingFiles.includes(row.file) && row.state === 'done') row.state = 'skipped';
            control.fraction = rows.reduce((sum, r) => sum + r.fraction, 0) / rows.length * 0.99;
            if (rows.every((r) => ['done', 'skipped', 'failed', 'cancelled'].includes(r.state))) resolve();
          },
        };
      });
      const count = (state) => rows.filter((r) => r.state === state).length;
      return {
        ok: true, folder: batch.folder, exported: count('done'), skipped: count('skipped'), failed: count('failed'),
        cancelled: control.cancelled, tracks: rows.map((r) => ({ name: r.name, file: r.file, state: r.state })),
      };
    } finally {
      fake.batchRun = null;
      fake.exportControl = null;
      fake.exportRequestActive = false;
      publishState();
    }
  }

  async function exportAll(body) {
    if (fake.isBusy || fake.exportControl || fake.exportRequestActive) fail('Finish the current recording or export first.');
    if (typeof body.token === 'string') {
      const batch = fake.pendingBatch;
      fake.pendingBatch = null;
      if (!batch || batch.token !== body.token) fail('This choice has expired. Export the tracks again.');
      if (!['replace', 'keep-both', 'skip'].includes(body.collision)) fail(CANCELLED, 'cancelled');
      fake.exportRequestActive = true;
      return runBatch(batch, body.collision);
    }
    fake.exportRequestActive = true;
    let batch;
    try {
      const format = typeof body.format === 'string' ? body.format : 'mp3';
      const bitrate = isInt(body.bitrate) ? body.bitrate : 128;
      if (!['wav', 'm4a', 'mp3', 'flac', 'opus'].includes(format) || ![128, 192, 256, 320].includes(bitrate)) fail('Unsupported export format.');
      const doc = readMetadata(typeof body.id === 'string' ? body.id : '');
      const tracks = Array.isArray(body.tracks) ? body.tracks.filter((t) => isObject(t) && typeof t.start === 'number' && typeof t.end === 'number') : [];
      if (!tracks.length) fail('Mark the tracks to export first.');
      await wait(10);
      if (fake.folderDialog !== 'confirm') fail(CANCELLED, 'cancelled');
      batch = { folder: '/home/user/Music/Export', tracks, names: batchNames(doc, tracks, typeof body.pattern === 'string' ? body.pattern : '', format) };
    } catch (error) {
      fake.exportRequestActive = false;
      throw error;
    }
    const existing = batch.names.filter((name) => fake.existingFiles.includes(name));
    if (existing.length) {
      batch.token = uuid();
      fake.pendingBatch = batch;
      fake.exportRequestActive = false;
      return { state: 'collisions', token: batch.token, folder: batch.folder, existing, files: batch.names };
    }
    return runBatch(batch, 'keep-both');
  }

  // ---- identification ---------------------------------------------------------------

  async function identify(body) {
    if (fake.isBusy || fake.exportControl || fake.exportRequestActive) fail('Finish recording or exporting before identifying a track.');
    if (!fake.identifyAvailable) {
      return { state: 'unavailable', message: 'Identification needs a music folder to match against. Choose one in Preferences (identificationCatalogueFolder); manual tags and MP3 export work now.' };
    }
    const id = checkedId(body.id);
    const requestId = typeof body.requestId === 'string' ? body.requestId : uuid();
    if (!UUID.test(requestId) || fake.identifications.has(requestId) || fake.identifications.size >= 8) fail('Invalid or busy identification request.');
    const doc = audioOf(id);
    const track = isObject(body.track) ? body.track : null;
    const start = track && typeof track.start === 'number' ? track.start : 0;
    const end = track && typeof track.end === 'number' ? track.end : doc.duration;
    if (!(start >= 0 && start < end && start < doc.duration)) fail('Invalid identification range.');
    if (Math.min(end, doc.duration) - start < 3) fail('Choose at least three seconds of audio to identify.');
    return new Promise((resolve) => {
      const entry = { body: clone(body), deliver: (result) => { fake.identifications.delete(requestId); resolve(result); } };
      fake.identifications.set(requestId, entry);
    });
  }

  // Online identification as the controller serves it: the same checks as
  // "identify", then the consent and key gate; the test answers the lookup.
  const online = { consent: config.onlineConsent || 0, key: config.onlineKey || '', url: '' };
  function identificationSettings() {
    const key = online.key ? (online.key.length > 4 ? { set: true, hint: `…${online.key.slice(-4)}` } : { set: true }) : { set: false };
    return {
      ok: true,
      settings: {
        consent: online.consent === 1 ? 'allowed' : online.consent === 2 ? 'declined' : 'unasked',
        clientKey: key, serviceURL: online.url || 'https://api.acoustid.org', defaultServiceURL: 'https://api.acoustid.org',
        registrationURL: 'https://acoustid.org/new-application', minimumSeconds: 30, available: true,
      },
    };
  }
  // http:// only to this computer, as the app allows.
  function usableServiceURL(text) {
    if (text.length > 2000) return false;
    let url;
    try { url = new URL(text); } catch { return false; }
    if (!url.hostname) return false;
    return url.protocol === 'https:' || (url.protocol === 'http:' && (url.hostname === 'localhost' || url.hostname === '[::1]' || url.hostname.startsWith('127.')));
  }
  function setIdentificationSettings(body) {
    if (typeof body.consent === 'string' && !['allowed', 'declined'].includes(body.consent)) fail('Unsupported identification consent.');
    if (typeof body.clientKey === 'string' && (/[^\x21-\x7e]/.test(body.clientKey.trim()) || body.clientKey.trim().length > 200)) fail('An application key holds letters, digits and punctuation only.');
    if (typeof body.serviceURL === 'string' && body.serviceURL.trim() && !usableServiceURL(body.serviceURL.trim())) {
      fail('The lookup service address must start with https:// (http:// only for this computer).');
    }
    if (typeof body.consent === 'string') online.consent = body.consent === 'allowed' ? 1 : 2;
    if (typeof body.clientKey === 'string') online.key = body.clientKey.trim();
    if (typeof body.serviceURL === 'string') online.url = body.serviceURL.trim();
    return identificationSettings();
  }
  async function identifyOnline(body) {
    if (fake.isBusy || fake.exportControl || fake.exportRequestActive) fail('Finish recording or exporting before identifying a track.');
    const id = checkedId(body.id);
    const requestId = typeof body.requestId === 'string' ? body.requestId : uuid();
    if (!UUID.test(requestId) || fake.identifications.has(requestId) || fake.identifications.size >= 8) fail('Invalid or busy identification request.');
    if (online.consent !== 1) return { state: 'needs-consent', message: 'Online identification sends an acoustic fingerprint of the track and its length to the AcoustID service. Allow it in the identification settings to use it; your music folder is searched either way.' };
    if (!online.key) return { state: 'needs-key', message: 'Online identification needs an application key of the AcoustID service. Register one at https://acoustid.org/new-application and enter it in the identification settings (identificationClientKey).' };
    audioOf(id);
    return new Promise((resolve) => {
      const entry = { body: clone(body), deliver: (result) => { fake.identifications.delete(requestId); resolve(linkRecordings(result)); } };
      fake.identifications.set(requestId, entry);
    });
  }

  const LINK_HOSTS = ['musicbrainz.org', 'www.musicbrainz.org', 'beta.musicbrainz.org'];

  // An online match links each suggestion whose id is a UUID to its recording's page.
  function linkRecordings(result) {
    if (!result || result.state !== 'matched' || !Array.isArray(result.suggestions)) return result;
    const suggestions = result.suggestions.map((s) => (s && typeof s.recordingId === 'string' && UUID.test(s.recordingId)
      ? Object.assign({}, s, { musicBrainzURL: `https://${LINK_HOSTS[0]}/recording/${s.recordingId.toLowerCase()}` }) : s));
    return Object.assign({}, result, { suggestions });
  }

  // ---- dispatch ----------------------------------------------------------------------

  // Names the app gives a saved browser that is not running (a few of its list).
  const KNOWN_BROWSERS = { firefox: 'Firefox', 'firefox-esr': 'Firefox', chromium: 'Chromium', 'google-chrome': 'Google Chrome' };

  async function handle(type, body) {
    switch (type) {
      case 'status':
        if (fake.holdStatus) return new Promise((resolve) => fake.heldStatus.push(() => resolve(statusSnapshot())));
        return statusSnapshot();
      case 'preferences': return { ok: true, preferences: preferencesSnapshot() };
      case 'start': startRecording(); return statusSnapshot();
      case 'stop': stopRecording(); return statusSnapshot();
      case 'bind-shortcut': {
        if (!fake.globalShortcut || fake.globalShortcut.state === 'unavailable') fail('This desktop offers no global shortcuts.');
        if (fake.globalShortcut.state === 'unbound') fake.globalShortcut = { state: 'binding', trigger: '' };
        return statusSnapshot();
      }
      case 'library-storage': {
        const summary = storageSummary(storedFiles());
        summary.canClear = !clearingGuard();
        return summary;
      }
      case 'prepare-library-clear': {
        if (clearingGuard()) fail(CLEAR_GUARD_TEXT);
        const files = storedFiles();
        if (!files.length) fail('The recording library is already empty.');
        fake.pendingClear = { token: uuid(), files: JSON.stringify(files) };
        return Object.assign(storageSummary(files), { token: fake.pendingClear.token });
      }
      case 'cancel-library-clear':
        if (fake.pendingClear && fake.pendingClear.token === (typeof body.token === 'string' ? body.token : '')) fake.pendingClear = null;
        return { ok: true };
      case 'clear-library': {
        if (clearingGuard()) fail(CLEAR_GUARD_TEXT);
        const token = typeof body.token === 'string' ? body.token : '';
        if (!fake.pendingClear || fake.pendingClear.token !== token) fail('This confirmation has expired. Cancel and try again.');
        const snapshot = fake.pendingClear.files;
        fake.pendingClear = null;
        const files = storedFiles();
        if (JSON.stringify(files) !== snapshot) fail('The library changed. Cancel and review the new size before trying again.');
        const staging = `Karvona recordings — ${uuid()}`;
        for (const id of fake.docs.keys()) fake.trashed.push(id);
        fake.docs.clear();
        fake.extraFiles = [];
        fake.current = null;
        publishState();
        return Object.assign(storageSummary(files), { ok: true, trashFolder: `/home/user/.local/share/Trash/files/${staging}` });
      }
      case 'list': return listRecordings();
      case 'get': return readMetadata(typeof body.id === 'string' ? body.id : '', body);
      case 'update': return updateMetadata(typeof body.id === 'string' ? body.id : '', isObject(body.session) ? body.session : {}, body);
      case 'delete': {
        const id = typeof body.id === 'string' ? body.id : '';
        if (fake.exportControl) fail('Wait for the export to finish before deleting recordings.');
        if (fake.current && fake.current.id === id && fake.isBusy) fail('Stop this recording before deleting it.');
        deleteRecording(id);
        return { ok: true };
      }
      case 'sample': return addSampleRecording(body);
      case 'set-export-bitrate': {
        const format = typeof body.format === 'string' ? body.format : '';
        const bitrate = isInt(body.bitrate) ? body.bitrate : 0;
        if (!(BITRATES[format] || []).includes(bitrate)) fail('Unsupported export bitrate for this format.');
        fake.prefs[`exportBitrate.${format}`] = bitrate;
        return { ok: true, preferences: preferencesSnapshot() };
      }
      case 'select-duration': {
        const seconds = isInt(body.seconds) ? body.seconds : 0;
        if (!AUTO_STOP.includes(seconds)) fail('Unsupported auto-stop time.');
        fake.prefs.optionalAutoStopSeconds = seconds;
        publishState();
        return { ok: true, preferences: preferencesSnapshot() };
      }
      case 'permissions': fake.permissionsOpened++; return { ok: true };
      case 'sources': {
        const rows = [{ id: '', name: 'Any browser (automatic)', automatic: true, browser: false, running: true, playing: fake.sources.some((s) => s[2]) }]
          .concat(fake.sources.map(([id, name, playing, running]) => ({ id, name, automatic: false, browser: true, running, playing })));
        if (fake.savedSource && !fake.sources.some((s) => s[0] === fake.savedSource)) {
          const known = KNOWN_BROWSERS[fake.savedSource];
          rows.push({ id: fake.savedSource, name: known || fake.savedSource, automatic: false, browser: Boolean(known), running: false, playing: false });
        }
        for (const row of rows) row.selected = row.id === fake.savedSource;
        return { ok: true, selected: fake.savedSource, sources: rows };
      }
      case 'set-source': {
        const id = body.id;
        // eslint-disable-next-line no-control-regex -- a source id never holds control characters
        if (typeof id !== 'string' || id.length > 256 || /[\u0000-\u001f\u007f]/.test(id)) fail('Choose a source from the list.');
        fake.savedSource = id;
        return { ok: true, selected: id };
      }
      case 'open-identification-link': {
        if (typeof body.url !== 'string') fail('Unsupported identification link.');
        let url;
        try { url = new URL(body.url); } catch { fail('Unsupported identification link.'); }
        if (url.protocol !== 'https:' || !LINK_HOSTS.includes(url.hostname)) fail('Unsupported identification link.');
        fake.openedLinks.push(body.url);
        return { ok: true };
      }
      case 'cancel-identification': {
        const entry = typeof body.requestId === 'string' ? fake.identifications.get(body.requestId) : null;
        if (entry) setTimeout(() => entry.deliver({ state: 'cancelled', message: 'Identification cancelled. Your information is unchanged.' }), 0);
        return { ok: true };
      }
      case 'identify': return identify(body);
      case 'export-status': return batchSnapshot();
      case 'identify-online': return identifyOnline(body);
      case 'identification-settings': return identificationSettings();
      case 'set-identification-settings': return setIdentificationSettings(body);
      case 'suggest-tracks': return suggestTracks(body);
      case 'set-track-art': return setTrackArt(body);
      case 'artwork': {
        const picture = typeof body.name === 'string' ? fake.pictures.get(body.name) : null;
        if (!picture) fail('This picture is no longer in the library.');
        return { mime: body.name.endsWith('.jpg') ? 'image/jpeg' : 'image/png', base64: picture };
      }
      case 'export-all': return exportAll(body);
      case 'set-stop-conditions': return setStopConditions(body);
      case 'set-when-stopped': return setWhenStopped(body);
      case 'choose-finish-folder': return chooseFinishFolder();
      case 'open-export-folder':
        if (!fake.finish || !fake.finish.folder) fail('No tracks were exported by themselves since Karvona started.');
        fake.openedFolders.push(fake.finish.folder);
        return { ok: true };
      case 'schedules': return schedulesReply();
      case 'set-schedule': return setSchedule(body);
      case 'delete-schedule':
        fake.schedules = fake.schedules.filter((s) => s.id !== body.id);
        return schedulesReply();
      case 'cancel-export':
        if (fake.exportControl) fake.exportControl.cancelled = true;
        return { ok: true };
      case 'export':
      case 'preview': return exportOrPreview(type, body);
      default: fail('Unsupported workspace request.');
    }
  }

  // The web view refuses deeper bodies before they reach the controller.
  function nestsDeeperThan(json, limit) {
    let depth = 0;
    for (let i = 0; i < json.length; i++) {
      const c = json[i];
      if (c === '"') {
        for (i++; i < json.length && json[i] !== '"'; i++) if (json[i] === '\\') i++;
      } else if (c === '[' || c === '{') {
        if (++depth > limit) return true;
      } else if (c === ']' || c === '}') {
        depth--;
      }
    }
    return false;
  }

  const handler = Object.freeze({
    postMessage(body) {
      return new Promise((resolve, reject) => {
        const json = JSON.stringify(body);
        if (json !== undefined && nestsDeeperThan(json, 512)) {
          reject(new Error('The request was refused: it nests arrays or objects more than 512 levels deep.'));
          return;
        }
        const parsed = json === undefined ? null : JSON.parse(json);
        fake.requests.push(parsed);
        if (isObject(parsed) && typeof parsed.type === 'string') fake.requestTimes[parsed.type] = performance.now();
        if (!isObject(parsed) || typeof parsed.type !== 'string') {
          reject(new Error('Unsupported workspace request.'));
          return;
        }
        setTimeout(() => {
          // Replies reach the page as the bridge hands them over: as text
          // parsed in the page. The time each type last arrived is kept for
          // the page benchmark.
          handle(parsed.type, parsed).then((value) => {
            const text = value === undefined ? undefined : JSON.stringify(value);
            fake.replyTimes[parsed.type] = performance.now();
            resolve(text === undefined ? undefined : localized(JSON.parse(text)));
          }, (error) => {
            const rejected = new Error(localizedText(error.message));
            if (error.code) rejected.code = error.code;
            reject(rejected);
          });
        }, 0);
      });
    },
  });
  Object.defineProperty(window, 'webkit', { value: Object.freeze({ messageHandlers: Object.freeze({ karvona: handler }) }) });

  // The app in the pseudo-locale (__fakeConfig.pseudo): the texts it shows
  // come marked, as the real app's do under LANGUAGE=en_XA.
  const TEXT_MEMBERS = new Set(['label', 'message', 'error', 'note']);
  function localizedText(text) {
    return config.pseudo && typeof text === 'string' && text ? `\u27E6${text}\u27E7` : text;
  }
  function localized(value) {
    if (!config.pseudo || value === null || typeof value !== 'object') return value;
    if (Array.isArray(value)) return value.map(localized);
    const out = {};
    for (const [key, member] of Object.entries(value)) {
      // The automatic choice's name is the app's text; programs' names are
      // theirs; a plain "Saved" note is stored in English, as a mark.
      const text = (TEXT_MEMBERS.has(key) && !(key === 'note' && member === 'Saved')) || (key === 'name' && value.automatic === true);
      out[key] = text && typeof member === 'string' ? localizedText(member) : localized(member);
    }
    return out;
  }

  // ---- test controls ----------------------------------------------------------------

  window.__fake = {
    raw: fake,
    addRecording(title, seconds, createdOffsetMs, extra) {
      const doc = Object.assign(makeSaved(uuid(), title, Date.now() - (createdOffsetMs || 0), seconds), extra || {});
      addDocument(doc, Math.round(seconds * 48000 * 4 + 4096), () => envelopeFor(seconds, doc.created % 997));
      return doc.id;
    },
    doc(id) { return clone(fake.docs.get(id).doc); },
    // Makes a recording's envelope now rather than when it is first asked for.
    prepareEnvelope(id) { return envelopeOf(fake.docs.get(id)).length; },
    // What the desktop reports of the global shortcut, published like any change.
    shortcut(state, trigger) {
      fake.globalShortcut = { state, trigger: trigger || '' };
      publishState();
    },
    // One health tick of the running session.
    health(frames, peak) {
      if (fake.state !== 'recording') return;
      fake.current.duration = frames / 48000;
      fake.current.frames = frames;
      fake.lastPeak = peak;
      const elapsed = (Date.now() - fake.started) / 1000;
      const silent = (elapsed > 5 || fake.forceElapsed) && !(peak > 0.00001);
      fake.errorMessage = silent
        ? (frames === 0 ? `No audio is arriving. Check ${fake.sourceName} playback.` : `${fake.sourceName} audio is arriving but is silent.`)
        : '';
      fake.errorCode = silent ? (frames === 0 ? 'noAudio' : 'silent') : '';
      publishState();
    },
    meter(reading) {
      if (fake.state !== 'recording' || !fake.current) return;
      const detail = Object.assign({ state: 'signal', ageMs: 12, peakDb: -80, rmsDb: -80, bands: new Array(16).fill(0), peakWarn: false, sampleRate: 48000 }, reading, { sessionId: fake.current.id });
      window.dispatchEvent(new CustomEvent('karvonameter', { detail: JSON.parse(JSON.stringify(detail)) }));
    },
    begin() { const f = fake.pendingBegin; fake.pendingBegin = null; if (f) f(); },
    finish() { const f = fake.pendingFinish; fake.pendingFinish = null; if (f) f(); },
    releaseStatus() { fake.holdStatus = false; for (const f of fake.heldStatus.splice(0)) f(); },
    exportStep(fraction) { if (fake.exportRun) fake.exportRun.step(fraction); },
    batchStep(index, value) { if (fake.batchRun) fake.batchRun.step(index, value); },
    batchRunning() { return Boolean(fake.batchRun); },
    finishExport() { if (fake.exportRun) fake.exportRun.finish(); },
    exporting() { return Boolean(fake.exportRun); },
    identifications() { return Array.from(fake.identifications.values(), (e) => e.body); },
    answerIdentification(result) {
      const entry = Array.from(fake.identifications.values())[0];
      if (entry) entry.deliver(result);
    },
    requestsOf(type) { return fake.requests.filter((r) => r && r.type === type); },
    // A finish the app reports (the status's "finish"), published.
    finished(outcome) {
      fake.finish = clone(outcome);
      publishState();
    },
    // Starts that the app found missed at its launch.
    missed(entries) { fake.missed = clone(entries); },
  };
})();
