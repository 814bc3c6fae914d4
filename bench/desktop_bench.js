#!/usr/bin/env node
// The staged app in a real window, in a private session of its own (Xvfb,
// D-Bus, PulseAudio with a null sink), against floors measured in the same
// run, the runs of each comparison alternating:
//
//   recording  60 s of a browser's tone recorded with the window visible,
//              the same with the toolbar popup open in headless Chromium,
//              the same with pink noise (every reading differs, as
//              music's do), and the tone with the window hidden: the CPU time of the app and its WebKit
//              processes, beside `parec` writing the same stream to a file
//              and a bare WebKitGTK window of the same size whose page
//              redraws a 16-bar canvas ten times a second. Goals: visible
//              <= 10 % of a core, hidden <= 3x parec. Each recording must be
//              in the library afterwards with its length, and parec's file
//              as long.
//   memory     PSS of the app and its WebKit processes, idle, with an empty
//              library and with 10,000 recordings listed. Goals: <= 200 MiB
//              and <= 300 MiB.
//   launch     launch to the page ready (status and list shown), against
//              GNOME Sound Recorder's launch to its window (when installed)
//              and a bare WebKitGTK window's launch to its first frame.
//              Goal: <= 1.2x GNOME Sound Recorder, else the bare window.
//   list       10,000 recordings with the list cache of the previous launch:
//              launch to the first rows, and frames while scrolling them.
//              Goals: <= 300 ms; 95 % of frames <= 20 ms.
//
//   node bench/desktop_bench.js [recording] [memory] [launch] [list]
//
// KARVONA_BENCH_RUNS (default 5) runs of each, KARVONA_BENCH_RECORD_SECONDS
// (default 60) the recording's measured stretch. The 10,000 recordings are
// the listing benchmark's library (build/bench/bench-data/10000x10min, made by
// `KARVONA_BENCH_LIBRARIES=10000x10 build/bench/library_list_bench` when
// missing). KARVONA_WEBKIT_DEFAULTS is passed to the app: the web view's
// settings it names keep WebKit's defaults (see the web view host).
// KARVONA_BENCH_IDLE_SECONDS (default 15): how long the app idles before its
// memory is read. KARVONA_BENCH_COMPARE_PAGE=FOLDER[,FOLDER...]: the launch
// also alternates with the app showing those page folders, to weigh a page
// change before it is made. The page counts as ready, as the bare window's
// first frame does, at the frame after the one that shows it.
'use strict';
const { spawn, spawnSync, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
const BUILD = process.env.KARVONA_BUILD || path.join(ROOT, 'build');
const STAGE = path.join(BUILD, 'stage');
const RUNS = Number(process.env.KARVONA_BENCH_RUNS) || 5;
const RECORD_SECONDS = Number(process.env.KARVONA_BENCH_RECORD_SECONDS) || 60;
const IDLE_SECONDS = Number(process.env.KARVONA_BENCH_IDLE_SECONDS) || 15;
const LIBRARY_10K = path.join(BUILD, 'bench', 'bench-data', '10000x10min', 'Recordings');
const TICKS = Number(execFileSync('getconf', ['CLK_TCK']).toString()) || 100;
const SCHEME = 'karvona';
const verbose = (text) => { if (process.env.KARVONA_BENCH_VERBOSE) console.error(`desktop_bench: ${text}`); };
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];

// ---- processes ----------------------------------------------------------------

const started = [];

// A child whose output is read line by line; `lines` keeps them with the
// time each arrived.
function run(command, args, env, name) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  child.lines = [];
  child.waiters = [];
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const log = fs.createWriteStream(path.join(session.dir, `${name}.log`), { flags: 'a' });
  for (const stream of [child.stdout, child.stderr]) {
    let rest = '';
    stream.on('data', (data) => {
      log.write(data);
      rest += data.toString();
      const parts = rest.split('\n');
      rest = parts.pop();
      for (const line of parts) {
        child.lines.push({ at: Date.now(), line });
        child.waiters = child.waiters.filter((w) => !w(line));
      }
    });
  }
  started.push(child);
  return child;
}

// Resolves with the first line (seen before or after) that matches.
function lineOf(child, pattern, timeoutMs, what) {
  const seen = child.lines.find((l) => pattern.test(l.line));
  if (seen) return Promise.resolve(seen.line.match(pattern));
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), timeoutMs);
    child.waiters.push((line) => {
      const match = line.match(pattern);
      if (!match) return false;
      clearTimeout(timer);
      resolve(match);
      return true;
    });
  });
}

async function until(test, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function parentsOf() {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  return parents;
}

// The process and every descendant (the web and network processes, through
// their sandbox if there is one).
function tree(pid) {
  const parents = parentsOf();
  const pids = [pid];
  for (let i = 0; i < pids.length; i++) for (const [child, parent] of parents) if (parent === pids[i]) pids.push(child);
  return pids;
}

function cpuTicks(pids) {
  const ticks = new Map();
  for (const pid of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      ticks.set(pid, Number(fields[11]) + Number(fields[12]));
    } catch { /* gone */ }
  }
  return ticks;
}

// The share of one core a process tree used over `seconds`, sampled at both
// ends (a process that started meanwhile counts from zero).
async function cpuShare(pid, seconds) {
  const before = cpuTicks(tree(pid));
  const start = process.hrtime.bigint();
  // KARVONA_BENCH_PERF=FOLDER records a profile of each measured tree there.
  if (process.env.KARVONA_BENCH_PERF) {
    const out = path.join(process.env.KARVONA_BENCH_PERF, `perf-${pid}.data`);
    spawn('perf', ['record', '-g', '-o', out, '-p', tree(pid).join(','), '--', 'sleep', String(seconds)], { stdio: 'ignore' });
  }
  await sleep(seconds * 1000);
  const after = cpuTicks(tree(pid));
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  let used = 0;
  const byName = {};
  for (const [p, t] of after) {
    used += t - (before.get(p) || 0);
    let name = String(p);
    try { name = fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim(); } catch { /* gone */ }
    byName[name] = (byName[name] || 0) + (t - (before.get(p) || 0)) / TICKS / elapsed;
  }
  verbose(`CPU by process: ${Object.entries(byName).map(([n, v]) => `${n} ${(v * 100).toFixed(1)} %`).join(', ')}`);
  return used / TICKS / elapsed;
}

function pssMiB(pid) {
  let kib = 0;
  const byName = [];
  for (const p of tree(pid)) {
    try {
      const match = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+) kB/m);
      if (match) kib += Number(match[1]);
      if (match) byName.push(`${fs.readFileSync(`/proc/${p}/comm`, 'utf8').trim()} ${(Number(match[1]) / 1024).toFixed(0)} MiB`);
    } catch { /* gone */ }
  }
  verbose(`PSS by process: ${byName.join(', ')}`);
  return kib / 1024;
}

async function end(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const pids = tree(child.pid);
  try { process.kill(-child.pid, 'SIGTERM'); } catch { /* gone */ }
  const done = await Promise.race([child.exited.then(() => true), sleep(5000).then(() => false)]);
  for (const p of pids) try { process.kill(p, done ? 'SIGTERM' : 'SIGKILL'); } catch { /* gone */ }
  if (!done) await child.exited;
  // The web processes leave once their app has gone.
  await until(() => pids.every((p) => !fs.existsSync(`/proc/${p}`)), 10000, 'the processes to end').catch(() => {
    for (const p of pids) try { process.kill(p, 'SIGKILL'); } catch { /* gone */ }
  });
}

// ---- the private session ------------------------------------------------------

const session = { dir: fs.mkdtempSync('/tmp/karvona-desktop-bench-') };

async function startSession() {
  const d = session.dir;
  for (const f of ['runtime', 'logs']) fs.mkdirSync(path.join(d, f), { mode: 0o700 });
  const env = {
    PATH: process.env.PATH,
    LANG: 'C.UTF-8',
    XDG_RUNTIME_DIR: path.join(d, 'runtime'),
    GDK_BACKEND: 'x11',
    GTK_A11Y: 'none',
    NO_AT_BRIDGE: '1',
    GSETTINGS_BACKEND: 'memory',
  };
  // GTK's renderer, when one is chosen for the comparison.
  if (process.env.GSK_RENDERER) env.GSK_RENDERER = process.env.GSK_RENDERER;
  const displayFile = path.join(d, 'runtime', 'display');
  const displayFd = fs.openSync(displayFile, 'w');
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x1024x24'],
    { env, stdio: ['ignore', 'ignore', 'ignore', displayFd], detached: true });
  started.push(xvfb);
  await until(() => /^\d+\s*$/.test(fs.readFileSync(displayFile, 'utf8')), 20000, 'Xvfb');
  env.DISPLAY = `:${fs.readFileSync(displayFile, 'utf8').trim()}`;
  env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(d, 'runtime', 'bus')}`;
  run('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${env.DBUS_SESSION_BUS_ADDRESS}`], env, 'dbus');
  await until(() => fs.existsSync(path.join(d, 'runtime', 'bus')), 20000, 'dbus-daemon');
  fs.mkdirSync(path.join(d, 'runtime', 'pulse'), { mode: 0o700 });
  const socket = path.join(d, 'runtime', 'pulse', 'native');
  run('pulseaudio', ['--daemonize=no', '--system=false', '--use-pid-file=no', '-n', '--exit-idle-time=-1',
    '--disallow-exit', '--high-priority=no', '--realtime=no', '--log-target=stderr',
    '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    '-L', 'module-null-sink sink_name=bench_sink'], { ...env, HOME: d }, 'pulseaudio');
  env.PULSE_SERVER = `unix:${socket}`;
  await until(() => spawnSync('pactl', ['info'], { env }).status === 0, 20000, 'pulseaudio');
  session.env = env;
  session.maps = run(path.join(BUILD, 'bench', 'x_map_watch'), [], env, 'maps');
  await lineOf(session.maps, /^ready$/, 10000, 'the window watcher');
}

// The first top-level window titled `title` mapped at or after `since`.
function mapped(title, since) {
  for (const { line } of session.maps.lines) {
    const m = line.match(/^map (\d+) (0x[0-9a-f]+) (.*)$/);
    if (m && Number(m[1]) >= since && m[3] === title) return { at: Number(m[1]), id: m[2] };
  }
  return null;
}

// ---- the app --------------------------------------------------------------------

// The staged tree with a probe in the page that reports, through the page's
// console, when the page is ready and when rows first show, and scrolls the
// list when asked.
function probedStage(pageFolder = path.join(ROOT, 'resources', 'Flow')) {
  const copy = path.join(session.dir, pageFolder === path.join(ROOT, 'resources', 'Flow') ? 'stage' : `stage-${pageFolder.replace(/\W+/g, '-')}`);
  if (fs.existsSync(copy)) return copy;
  execFileSync('cp', ['-a', STAGE, copy]);
  // The page as it is in the tree, so that a page change needs no build.
  const flow = path.join(copy, 'share', 'karvona', 'Flow');
  fs.rmSync(flow, { recursive: true });
  execFileSync('cp', ['-a', pageFolder, flow]);
  fs.writeFileSync(path.join(flow, 'bench-probe.js'), `(() => {
  const report = (what, data) => console.log('karvona-bench ' + JSON.stringify({ what, ...data }));
  const at = () => Math.round(performance.timeOrigin + performance.now());
  let ready = false, rows = false, rowsTold = false;
  // The page's side of the start's timeline, in milliseconds since the epoch.
  const steps = { 'page-navigation': Math.round(performance.timeOrigin) };
  const step = (name) => { if (!(name in steps)) steps[name] = at(); };
  const timeline = () => {
    const nav = performance.getEntriesByType('navigation')[0];
    const since = (t) => Math.round(performance.timeOrigin + t);
    if (nav) {
      steps['page-html-read'] = since(nav.responseEnd);
      steps['page-html-parsed'] = since(nav.domInteractive);
      if (nav.domContentLoadedEventStart) steps['page-modules-run'] = since(nav.domContentLoadedEventStart);
    }
    const scripts = performance.getEntriesByType('resource').filter((e) => e.initiatorType === 'script' || e.name.endsWith('.js'));
    if (scripts.length) steps[\`page-\${scripts.length}-scripts-read\`] = since(Math.max(...scripts.map((e) => e.responseEnd)));
    for (const paint of performance.getEntriesByType('paint')) steps[\`page-\${paint.name}\`] = since(paint.startTime);
    report('timeline', { steps });
  };
  new MutationObserver(() => {
    const state = document.getElementById('session-state');
    if (state && state.textContent !== 'Connecting…') step('page-status-shown');
    const empty = document.getElementById('library-empty');
    if ((empty && !empty.hidden) || document.querySelector('#recordings li')) step('page-list-shown');
    const record = document.getElementById('record');
    // The page marks Record unavailable with aria-disabled, not disabled.
    const enabled = (button) => button && !button.disabled && button.getAttribute('aria-disabled') !== 'true';
    if (enabled(record)) step('page-record-enabled');
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
  const tick = () => requestAnimationFrame(() => {
    step('page-first-animation-frame');
    const record = document.getElementById('record');
    const empty = document.getElementById('library-empty');
    const row = document.querySelector('#recordings li');
    // Told at the next frame, as the bare window's first frame is: once
    // the frame that shows it has been drawn.
    const nextFrame = (done) => requestAnimationFrame(done);
    if (!ready && record && !record.disabled && record.getAttribute('aria-disabled') !== 'true' && (row || (empty && !empty.hidden))) {
      ready = true;
      const hasRow = !!row;
      nextFrame(() => { step('page-ready'); report('ready', { at: at() }); if (rowsTold || !hasRow) timeline(); });
    }
    if (!rows && row) {
      rows = true;
      nextFrame(() => { rowsTold = true; step('page-rows'); report('rows', { at: at() }); if ('page-ready' in steps) timeline(); });
    }
    if (!ready || !rows) tick();
  });
  tick();
  window.__benchScroll = async (count) => {
    const scroller = document.getElementById('recordings-viewport');
    const frames = [];
    let last = await new Promise((resolve) => requestAnimationFrame(resolve));
    for (let i = 0; i < count; i++) {
      scroller.scrollTop += scroller.clientHeight / 2;
      const now = await new Promise((resolve) => requestAnimationFrame(resolve));
      frames.push(now - last);
      last = now;
    }
    report('scroll', { frames });
  };
  addEventListener('keydown', (event) => { if (event.key === 'F9') window.__benchScroll(300); });
})();
`);
  const page = path.join(flow, 'editor.html');
  fs.writeFileSync(page, fs.readFileSync(page, 'utf8').replace('<title>', '<script src="bench-probe.js"></script>\n<title>'));
  return copy;
}

function userFolders(name) {
  const base = path.join(session.dir, 'users', name);
  const env = {};
  for (const [v, f] of [['HOME', 'home'], ['XDG_CONFIG_HOME', 'config'], ['XDG_DATA_HOME', 'data'], ['XDG_CACHE_HOME', 'cache'], ['XDG_STATE_HOME', 'state'], ['TMPDIR', 'tmp']]) {
    env[v] = path.join(base, f);
    fs.mkdirSync(env[v], { recursive: true });
  }
  return env;
}

function appEnv(folders) {
  const env = { ...session.env, ...folders, KARVONA_PAGE_CONSOLE: '1', KARVONA_START_MARKS: '1' };
  if (process.env.KARVONA_WEBKIT_DEFAULTS) env.KARVONA_WEBKIT_DEFAULTS = process.env.KARVONA_WEBKIT_DEFAULTS;
  return env;
}

async function launchApp(folders, name, page) {
  const program = path.join(probedStage(page), 'bin', 'karvona');
  const t0 = Date.now();
  const app = run(program, [], appEnv(folders), name);
  const ready = JSON.parse((await lineOf(app, /karvona-bench (\{"what":"ready".*\})/, 60000, 'the page'))[1]);
  const window = await until(() => mapped('Karvona', t0), 10000, 'the window');
  return { app, t0, ready: ready.at - t0, map: window.at - t0, window: window.id, timeline: () => timelineOf(app, t0, window.at) };
}

// Each step of the start, the app's (KARVONA_START_MARKS) and the page's,
// in milliseconds after the launch.
async function timelineOf(app, t0, mappedAt) {
  const page = JSON.parse((await lineOf(app, /karvona-bench (\{"what":"timeline".*\})/, 60000, 'the timeline'))[1]);
  const steps = { 'window-mapped (X)': mappedAt - t0 };
  for (const { line } of app.lines) {
    const m = line.match(/^karvona-start (.+) (\d+)$/);
    if (m) steps[m[1]] = Number(m[2]) - t0;
  }
  for (const [name, at] of Object.entries(page.steps)) steps[name] = at - t0;
  return steps;
}

function printTimeline(timelines) {
  const names = [...new Set(timelines.flatMap((t) => Object.keys(t)))];
  const rows = names.map((name) => [name, median(timelines.map((t) => t[name]).filter((v) => v !== undefined))]);
  rows.sort((a, b) => a[1] - b[1]);
  for (const [name, at] of rows) console.log(`    ${String(at).padStart(6)} ms  ${name}`);
}

function toolbar(folders, command) {
  spawnSync(path.join(probedStage(), 'bin', 'karvona'), [`${SCHEME}://${command}`], { env: appEnv(folders), timeout: 20000 });
}

function listed(folders) {
  const root = path.join(folders.XDG_DATA_HOME, 'Karvona', 'Recordings');
  return fs.existsSync(root) ? fs.readdirSync(root).filter((n) => n.endsWith('.json')) : [];
}

// ---- the browser ----------------------------------------------------------------

// A steady tone, or pink noise (whose every reading differs, as music's
// do), played by a client that says it is Firefox, for as long as asked.
function signal(seconds, kind) {
  const file = path.join(session.dir, `${kind}-${seconds}.wav`);
  const synth = kind === 'noise' ? ['pinknoise'] : ['sine', '440'];
  if (!fs.existsSync(file))
    execFileSync('sox', ['-n', '-r', '48000', '-c', '2', '-b', '16', file, 'synth', String(seconds), ...synth, 'vol', '0.5']);
  return file;
}

async function play(seconds, kind = 'tone') {
  const env = { ...session.env, PULSE_PROP: 'application.name=Firefox application.process.binary=firefox-esr' };
  const player = run('paplay', [signal(seconds, kind)], env, 'player');
  const input = await until(() => {
    const out = spawnSync('pactl', ['list', 'short', 'sink-inputs'], { env: session.env }).stdout.toString().trim();
    return out ? out.split('\n')[0].split('\t')[0] : null;
  }, 10000, 'the player');
  return { player, input };
}

// ---- scenarios --------------------------------------------------------------

const WARM_UP = 3;

// Headless Chromium with the staged extension, the user's native messaging
// manifests as the set-up script writes them, and the toolbar popup open in
// a tab, as while the user watches it; resolves with the browser once the
// popup's native host runs.
async function browserWithPopup(folders) {
  // Chromium keeps sockets in TMPDIR, which has to be short.
  const tmp = path.join(session.dir, 'c');
  fs.mkdirSync(tmp, { recursive: true });
  const env = { ...session.env, ...folders, TMPDIR: tmp };
  execFileSync('bash', [path.join(ROOT, 'scripts', 'native-messaging-hosts.sh'), path.join(probedStage(), 'lib', 'karvona', 'extension')], { env, stdio: 'ignore' });
  const extension = path.join(probedStage(), 'share', 'karvona', 'browser-extension', 'chromium');
  // An unpacked extension's id comes from its manifest's key.
  const key = JSON.parse(fs.readFileSync(path.join(extension, 'manifest.json'), 'utf8')).key;
  const id = [...crypto.createHash('sha256').update(Buffer.from(key, 'base64')).digest('hex').slice(0, 32)]
    .map((c) => String.fromCharCode(97 + parseInt(c, 16))).join('');
  const args = ['--headless=new', `--user-data-dir=${path.join(folders.XDG_CONFIG_HOME, 'chromium')}`, `--load-extension=${extension}`,
    '--no-first-run', '--no-default-browser-check', '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--password-store=basic', '--disable-gpu', '--remote-debugging-port=0', 'about:blank'];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const browser = run('chromium', args, env, 'chromium');
  const port = (await lineOf(browser, /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//, 30000, 'Chromium'))[1];
  const opened = await fetch(`http://127.0.0.1:${port}/json/new?chrome-extension://${id}/popup.html`, { method: 'PUT' });
  if (!opened.ok) throw new Error(`Chromium did not open the popup: ${opened.status}`);
  // The extension's status relay streams the popup's meter.
  browser.host = await until(() => tree(browser.pid).find((p) => {
    try { return fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('karvona-status'); } catch { return false; }
  }), 20000, 'the popup\'s status relay');
  return browser;
}

// `popup`: the toolbar popup open in a real browser meanwhile; the CPU of
// the relay that streams it the app's status and meter goes to popupHosts.
const popupHosts = [];
async function recordInApp(hidden, index, kind = 'tone', popup = false) {
  const folders = userFolders(`record-${hidden ? 'hidden' : 'visible'}-${kind}${popup ? '-popup' : ''}-${index}`);
  const { app, window } = await launchApp(folders, 'app-record');
  const { player } = await play(RECORD_SECONDS + WARM_UP + 20, kind);
  const browser = popup ? await browserWithPopup(folders) : null;
  try {
    toolbar(folders, 'start');
    const staging = path.join(folders.XDG_DATA_HOME, 'Karvona', '.staging');
    await until(() => fs.existsSync(staging) && fs.readdirSync(staging).length > 0, 20000, 'the recording');
    if (hidden) spawnSync('xdotool', ['windowunmap', window], { env: session.env });
    await sleep(WARM_UP * 1000);
    const written = (pid) => Number((fs.readFileSync(`/proc/${pid}/io`, 'utf8').match(/^wchar: (\d+)/m) || [0, 0])[1]);
    const hostBefore = browser ? cpuTicks([browser.host]).get(browser.host) : 0;
    const wroteBefore = browser ? written(browser.host) : 0;
    const share = await cpuShare(app.pid, RECORD_SECONDS);
    if (browser) {
      const hostAfter = cpuTicks([browser.host]).get(browser.host);
      if (hostAfter === undefined) throw new Error('the popup\'s status relay ended during the recording');
      popupHosts.push((hostAfter - hostBefore) / TICKS / RECORD_SECONDS);
      // Ten readings a second, each a message of a few hundred bytes.
      const rate = (written(browser.host) - wroteBefore) / RECORD_SECONDS;
      verbose(`the status relay wrote ${rate.toFixed(0)} bytes a second to the browser`);
      if (rate < 1000) throw new Error(`the popup got ${rate.toFixed(0)} bytes a second, not a meter's stream`);
    }
    if (hidden) spawnSync('xdotool', ['windowmap', window], { env: session.env });
    toolbar(folders, 'stop');
    // The document may be listed before its last write.
    let held = 0;
    await until(() => {
      const file = listed(folders)[0];
      if (!file) return false;
      try {
        held = JSON.parse(fs.readFileSync(path.join(folders.XDG_DATA_HOME, 'Karvona', 'Recordings', file), 'utf8')).duration;
      } catch { return false; }
      return held >= RECORD_SECONDS;
    }, 20000, 'the saved recording').catch(() => {
      throw new Error(`the recording holds ${held} s, not ${RECORD_SECONDS}`);
    });
    return share;
  } finally {
    await end(browser);
    await end(player);
    await end(app);
  }
}

// parec asks for the app's fragments of 20 ms, so that both wake as often.
async function recordWithParec() {
  const { player, input } = await play(RECORD_SECONDS + WARM_UP + 20);
  const file = path.join(session.dir, 'parec.wav');
  const parec = run('parec', [`--monitor-stream=${input}`, '--latency-msec=20', '--file-format=wav', '--format=float32le', '--rate=48000', '--channels=2', file], session.env, 'parec');
  try {
    await sleep(WARM_UP * 1000);
    const share = await cpuShare(parec.pid, RECORD_SECONDS);
    await end(parec);
    const seconds = (fs.statSync(file).size - 44) / (48000 * 2 * 4);
    // It ran for the warm-up and the measured stretch; what it held in its
    // buffers when it was ended is not written.
    if (!(seconds >= RECORD_SECONDS + WARM_UP - 5)) throw new Error(`parec wrote ${seconds.toFixed(1)} s, not ${RECORD_SECONDS + WARM_UP}`);
    return share;
  } finally {
    await end(parec);
    await end(player);
    fs.rmSync(file, { force: true });
  }
}

async function floorWindow(mode) {
  const t0 = Date.now();
  const floor = run(path.join(BUILD, 'bench', 'webkit_floor'), [mode], { ...session.env, ...userFolders('floor'), KARVONA_FLOOR_ACCELERATION: process.env.KARVONA_FLOOR_ACCELERATION || '' }, `floor-${mode}`);
  const ready = Number((await lineOf(floor, /^ready (\d+)$/, 30000, 'the bare window'))[1]);
  const window = await until(() => mapped('WebKit floor', t0), 10000, 'the bare window');
  return { floor, ready: ready - t0, map: window.at - t0 };
}

async function recordingFloor() {
  const { floor } = await floorWindow('canvas');
  try {
    await sleep(WARM_UP * 1000);
    return await cpuShare(floor.pid, RECORD_SECONDS);
  } finally {
    await end(floor);
  }
}

// KARVONA_BENCH_ONLY=name,name runs only those variants of each comparison.
async function alternate(all) {
  const only = (process.env.KARVONA_BENCH_ONLY || '').split(',').filter(Boolean);
  const variants = only.length ? Object.fromEntries(Object.entries(all).filter(([k]) => only.includes(k))) : all;
  const results = Object.fromEntries(Object.keys(variants).map((k) => [k, []]));
  const names = Object.keys(variants);
  for (let runIndex = 0; runIndex < RUNS; runIndex++) {
    // Each run starts with the next variant, so that none always goes first.
    for (let i = 0; i < names.length; i++) {
      const name = names[(i + runIndex) % names.length];
      verbose(`run ${runIndex + 1}/${RUNS}: ${name}`);
      results[name].push(await variants[name](runIndex));
    }
  }
  return results;
}

const pct = (v) => `${(v * 100).toFixed(1)} %`;
const ms = (v) => `${Math.round(v)} ms`;
const mib = (v) => `${v.toFixed(0)} MiB`;
const met = (ok) => (ok ? 'met' : 'NOT MET');
const figure = (values, format) => `${format(median(values))} (${format(Math.min(...values))}–${format(Math.max(...values))})`;

async function recordingScenario() {
  const r = await alternate({
    visible: (i) => recordInApp(false, i),
    music: (i) => recordInApp(false, i, 'noise'),
    popup: (i) => recordInApp(false, i, 'tone', true),
    hidden: (i) => recordInApp(true, i),
    parec: () => recordWithParec(),
    floor: () => recordingFloor(),
  });
  const visible = r.visible ? median(r.visible) : null;
  const floor = r.floor ? median(r.floor) : null, parec = r.parec ? median(r.parec) : null;
  console.log(`\nRecording ${RECORD_SECONDS} s (CPU of one core, medians of ${RUNS}, range)`);
  if (r.visible) console.log(`  app + web processes, window visible  ${figure(r.visible, pct)}   goal <= 10 %: ${met(visible <= 0.10)}`);
  if (r.popup && visible) {
    const popup = median(r.popup);
    console.log(`  the same, the toolbar popup open in Chromium ${figure(r.popup, pct)}   ${(popup / visible).toFixed(2)}x without it, goal <= 10 %: ${met(popup <= 0.10)}; its status relay ${figure(popupHosts, pct)}`);
  }
  if (r.music && floor) console.log(`  the same, pink noise (every reading new) ${figure(r.music, pct)}   ${(median(r.music) / floor).toFixed(2)}x the bare window`);
  if (r.hidden && parec) {
    const hidden = median(r.hidden);
    console.log(`  app + web processes, window hidden   ${figure(r.hidden, pct)}   ${(hidden / parec).toFixed(1)}x parec, goal <= 3x: ${met(hidden <= 3 * parec)}`);
  }
  if (r.parec) console.log(`  parec writing the same stream        ${figure(r.parec, pct)}`);
  if (floor) console.log(`  bare WebKitGTK window, 16-bar canvas ${figure(r.floor, pct)}${visible ? `   the app visible is ${(visible / floor).toFixed(2)}x` : ''}`);
}

async function idleMemory(library) {
  const folders = userFolders(`memory-${library ? '10k' : 'empty'}`);
  if (library) {
    fs.mkdirSync(path.join(folders.XDG_DATA_HOME, 'Karvona'), { recursive: true });
    const root = path.join(folders.XDG_DATA_HOME, 'Karvona', 'Recordings');
    if (!fs.existsSync(root)) fs.symlinkSync(LIBRARY_10K, root);
  }
  const { app } = await launchApp(folders, 'app-memory');
  try {
    if (library) await lineOf(app, /karvona-bench \{"what":"rows"/, 60000, 'the rows');
    await sleep(IDLE_SECONDS * 1000);
    return pssMiB(app.pid);
  } finally {
    await end(app);
  }
}

function ensureLibrary() {
  if (fs.existsSync(path.join(LIBRARY_10K, '..', 'complete'))) return true;
  const bench = path.join(BUILD, 'bench', 'library_list_bench');
  if (!fs.existsSync(bench)) return false;
  console.log('(making the library of 10,000 recordings once)');
  spawnSync(bench, ['--benchmark_filter=NONE'], { env: { ...process.env, KARVONA_BENCH_LIBRARIES: '10000x10' }, stdio: 'inherit' });
  return fs.existsSync(path.join(LIBRARY_10K, '..', 'complete'));
}

async function memoryScenario() {
  const withLibrary = ensureLibrary();
  const variants = { empty: () => idleMemory(false) };
  if (withLibrary) variants.library = () => idleMemory(true);
  const r = await alternate(variants);
  console.log(`\nIdle memory (PSS of the app and its WebKit processes ${IDLE_SECONDS} s after the page is ready, medians of ${RUNS}, range)`);
  if (r.empty) console.log(`  empty library                        ${figure(r.empty, mib)}   goal <= 200 MiB: ${met(median(r.empty) <= 200)}`);
  if (r.library) console.log(`  10,000 recordings listed             ${figure(r.library, mib)}   goal <= 300 MiB: ${met(median(r.library) <= 300)}`);
}

async function soundRecorder() {
  const t0 = Date.now();
  const child = run('gnome-sound-recorder', [], { ...session.env, ...userFolders('sound-recorder') }, 'sound-recorder');
  try {
    const window = await until(() => session.maps.lines.some((l) => {
      const m = l.line.match(/^map (\d+) \S+ (.*)$/);
      return m && Number(m[1]) >= t0 && /Sound Recorder|Recorder/i.test(m[2]);
    }) && session.maps.lines.find((l) => /^map/.test(l.line) && Number(l.line.split(' ')[1]) >= t0), 30000, 'GNOME Sound Recorder');
    return Number(window.line.split(' ')[1]) - t0;
  } finally {
    await end(child);
  }
}

async function launchScenario() {
  const folders = userFolders('launch');
  // One launch first, so that each measured one finds its folders made.
  await end((await launchApp(folders, 'app-launch')).app);
  const variants = {
    karvona: async () => {
      const launched = await launchApp(folders, 'app-launch');
      launched.steps = await launched.timeline();
      await end(launched.app);
      return launched;
    },
    floor: async () => {
      const launched = await floorWindow('empty');
      await end(launched.floor);
      return launched;
    },
  };
  // KARVONA_BENCH_COMPARE_PAGE=FOLDER[,FOLDER…]: the app with those page
  // folders too, alternating with the tree's, to weigh a change of the page.
  const compared = (process.env.KARVONA_BENCH_COMPARE_PAGE || '').split(',').filter(Boolean).map((f) => path.resolve(f));
  compared.forEach((folder, i) => {
    variants[`compared${i}`] = async () => {
      const launched = await launchApp(folders, `app-launch-compared${i}`, folder);
      launched.steps = await launched.timeline();
      await end(launched.app);
      return launched;
    };
  });
  const haveRecorder = spawnSync('sh', ['-c', 'command -v gnome-sound-recorder']).status === 0;
  if (haveRecorder) variants.recorder = soundRecorder;
  const r = await alternate(variants);
  console.log(`\nLaunch (medians of ${RUNS}, range)`);
  const ready = r.karvona ? median(r.karvona.map((l) => l.ready)) : null;
  if (r.karvona) {
    console.log(`  Karvona: launch to page ready        ${figure(r.karvona.map((l) => l.ready), ms)}   window mapped ${figure(r.karvona.map((l) => l.map), ms)}`);
    console.log('  Karvona\'s start, step by step (medians, ms after launch):');
    printTimeline(r.karvona.map((l) => l.steps));
  }
  const since = (l) => l.ready - l.steps['page-navigation'];
  if (r.karvona && compared.length) console.log(`  from the page's navigation to ready: ${figure(r.karvona.map(since), ms)}`);
  compared.forEach((folder, i) => {
    const c = r[`compared${i}`];
    if (!c) return;
    console.log(`  with the page of ${folder}: ready ${figure(c.map((l) => l.ready), ms)}, from its navigation ${figure(c.map(since), ms)}`);
    if (process.env.KARVONA_BENCH_VERBOSE) printTimeline(c.map((l) => l.steps));
  });
  if (r.floor) {
    const floorReady = r.floor.map((l) => l.ready);
    console.log(`  bare WebKitGTK window: first frame   ${figure(floorReady, ms)}${ready ? `   Karvona is ${(ready / median(floorReady)).toFixed(2)}x` : ''}`);
  }
  if (r.recorder) {
    const rec = median(r.recorder);
    console.log(`  GNOME Sound Recorder: window         ${figure(r.recorder, ms)}${ready ? `   goal Karvona <= 1.2x: ${(ready / rec).toFixed(2)}x, ${met(ready <= 1.2 * rec)}` : ''}`);
  } else if (!haveRecorder) {
    console.log('  (GNOME Sound Recorder is not installed: apt-get install gnome-sound-recorder)');
  }
}

async function listScenario() {
  if (!ensureLibrary()) {
    console.log('\n(no library of 10,000 recordings: build the benchmarks first)');
    return;
  }
  const folders = userFolders('list');
  fs.mkdirSync(path.join(folders.XDG_DATA_HOME, 'Karvona'), { recursive: true });
  const root = path.join(folders.XDG_DATA_HOME, 'Karvona', 'Recordings');
  if (!fs.existsSync(root)) fs.symlinkSync(LIBRARY_10K, root);
  // The first launch writes the list cache the measured ones start from.
  const first = await launchApp(folders, 'app-list');
  await lineOf(first.app, /karvona-bench \{"what":"rows"/, 120000, 'the rows');
  await sleep(3000);
  await end(first.app);
  const rows = [], frames = [], timelines = [];
  for (let i = 0; i < RUNS; i++) {
    const launched = await launchApp(folders, 'app-list');
    try {
      const seen = JSON.parse((await lineOf(launched.app, /karvona-bench (\{"what":"rows".*\})/, 60000, 'the rows'))[1]);
      rows.push(seen.at - launched.t0);
      timelines.push(await launched.timeline());
      await sleep(1000);
      let perf = null;
      if (process.env.KARVONA_BENCH_PERF) {
        const out = path.join(process.env.KARVONA_BENCH_PERF, `perf-scroll-${i}.data`);
        perf = spawn('perf', ['record', '-g', '-o', out, '-p', tree(launched.app.pid).join(','), '--', 'sleep', '8'], { stdio: 'ignore' });
      }
      spawnSync('xdotool', ['key', '--window', launched.window, 'F9'], { env: session.env });
      const scroll = JSON.parse((await lineOf(launched.app, /karvona-bench (\{"what":"scroll".*\})/, 60000, 'the scrolling'))[1]);
      frames.push(...scroll.frames);
      if (perf) await new Promise((resolve) => perf.on('exit', resolve));
    } finally {
      await end(launched.app);
    }
  }
  const p95 = frames.slice().sort((a, b) => a - b)[Math.floor(frames.length * 0.95)];
  console.log(`\n10,000 recordings with the list cache (medians of ${RUNS}, range)`);
  console.log(`  launch to the first rows             ${figure(rows, ms)}   goal <= 300 ms: ${met(median(rows) <= 300)}`);
  console.log('  the start, step by step (medians, ms after launch):');
  printTimeline(timelines);
  console.log(`  scrolling: 95 % of frames within     ${p95.toFixed(1)} ms (median ${median(frames).toFixed(1)} ms)   goal <= 20 ms: ${met(p95 <= 20)}`);
}

const SCENARIOS = { recording: recordingScenario, memory: memoryScenario, launch: launchScenario, list: listScenario };

// An interrupted run still ends what it started.
for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => { process.exitCode = 130; stopAll().finally(() => process.exit()); });

let stopping = null;
function stopAll() {
  stopping = stopping || (async () => {
    for (const child of started.reverse()) await end(child).catch(() => {});
    if (!process.env.KARVONA_BENCH_KEEP) fs.rmSync(session.dir, { recursive: true, force: true });
  })();
  return stopping;
}

(async () => {
  const chosen = process.argv.slice(2).length ? process.argv.slice(2) : Object.keys(SCENARIOS);
  for (const name of chosen) if (!SCENARIOS[name]) throw new Error(`no scenario "${name}"`);
  if (!fs.existsSync(path.join(BUILD, 'bench', 'webkit_floor'))) throw new Error('build the benchmarks first (bench/run.sh does)');
  await startSession();
  console.log(`Desktop benchmark in ${session.dir} (${os.cpus().length} cores, ${RUNS} runs)`);
  for (const name of chosen) await SCENARIOS[name]();
})().catch((error) => {
  console.error(`desktop_bench: ${error.stack || error}`);
  process.exitCode = 1;
}).finally(stopAll);
