#!/usr/bin/env node
// The workspace page in headless Chromium, against the stand-in native side
// of the page tests (replies handed over as text parsed in the page, as the
// app's bridge does), and the same scenarios on the page as it was before
// its list was virtualised (git commit $KARVONA_PAGE_BASELINE, default
// 0804b62), measured in the same run:
//
//   first screen  from the "list" reply of 10,000 recordings to the first
//                 frame that shows rows. Goal: under 300 ms.
//   scrolling     frame intervals while the list scrolls through 10,000
//                 recordings, and the rows in the DOM. Goal: 95 % of frames
//                 within 33 ms, at most 60 rows.
//   select        from a click on a recording to the frame that marks it.
//   open          from the "get" of a two-hour recording (360,000 levels) to
//                 the frame with its waveform. Goal: under 500 ms, and the
//                 page's heap grows by less than one copy of the envelope.
//
//   node bench/page_bench.js
'use strict';
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch } = require('../tests/page/e2e/cdp.js');

const ROOT = path.resolve(__dirname, '..');
const FAKE = fs.readFileSync(path.join(ROOT, 'tests/page/e2e/fake-native.js'), 'utf8');
const BASELINE = process.env.KARVONA_PAGE_BASELINE || '0804b62';
const RUNS = 3;
const ENVELOPE_BYTES = 360000 * 8;

// Notes, once per frame, when rows first show after the list reply and when
// the waveform was first drawn after the get request: hooks that work on
// either version of the page.
const PROBE = `(() => {
  const bench = window.__bench = { listShown: 0, waveCleared: 0, waveShown: 0 };
  const clear = CanvasRenderingContext2D.prototype.clearRect;
  CanvasRenderingContext2D.prototype.clearRect = function (...args) {
    if (this.canvas && this.canvas.id === 'waveform') bench.waveCleared = performance.now();
    return clear.apply(this, args);
  };
  const frame = () => requestAnimationFrame(() => {
    const fake = window.__fake && window.__fake.raw;
    const now = performance.now();
    if (fake && fake.replyTimes.list && !bench.listShown && document.querySelector('#recordings li')) bench.listShown = now;
    if (fake && fake.replyTimes.get && bench.waveCleared > fake.replyTimes.get && !bench.waveShown) bench.waveShown = now;
    frame();
  });
  frame();
})();`;

const folders = [];
function pageOf(ref) {
  if (!ref) return path.join(ROOT, 'resources/Flow/editor.html');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'karvona-page-baseline-'));
  folders.push(folder);
  const archive = execFileSync('git', ['-C', ROOT, 'archive', ref, 'resources/Flow'], { maxBuffer: 1 << 28 });
  execFileSync('tar', ['-x', '-C', folder], { input: archive });
  return path.join(folder, 'resources/Flow/editor.html');
}

const median = (values) => values.slice().sort((a, b) => a - b)[Math.floor(values.length / 2)];
const percentile = (values, p) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * p))];

async function openPage(browser, url, setup) {
  const page = await browser.newPage({ scripts: ['window.__fakeConfig = {};', FAKE, PROBE, `(${setup})();`] });
  await page.goto(url);
  return page;
}

function longLibrary() {
  for (let i = 0; i < 10000; i++) window.__fake.addRecording(`Recording ${i}`, 600, i * 60000);
}

async function firstScreen(browser, url) {
  const times = [];
  let page;
  for (let run = 0; run < RUNS; run++) {
    if (page) await page.close();
    page = await openPage(browser, url, longLibrary);
    await page.waitFor(() => window.__bench.listShown, [], 'the first rows', 60000);
    times.push(await page.evaluate(() => window.__bench.listShown - window.__fake.raw.replyTimes.list));
  }
  return { page, time: median(times) };
}

async function scrolling(page) {
  return page.evaluate(async () => {
    const viewport = document.getElementById('recordings-viewport') || document.getElementById('recordings');
    const scroller = viewport.scrollHeight > viewport.clientHeight ? viewport : document.querySelector('.library') || document.scrollingElement;
    const frames = [];
    let rows = 0;
    let last = await new Promise((resolve) => requestAnimationFrame(resolve));
    for (let i = 0; i < 300; i++) {
      scroller.scrollTop += scroller.clientHeight / 2;
      const now = await new Promise((resolve) => requestAnimationFrame(resolve));
      frames.push(now - last);
      last = now;
      rows = Math.max(rows, document.querySelectorAll('#recordings li').length);
    }
    const elements = document.getElementsByTagName('*').length;
    scroller.scrollTop = 0;
    for (let i = 0; i < 3; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
    return { frames, rows, elements };
  });
}

async function select(page) {
  const times = [];
  for (let i = 1; i <= RUNS; i++) {
    times.push(await page.evaluate(async (index) => {
      const button = document.querySelectorAll('#recordings li .recording-open')[index];
      const id = button.closest('li').dataset.id;
      const started = performance.now();
      button.click();
      for (;;) {
        // The time the frame's callbacks run, not the time its frame began.
        const now = await new Promise((resolve) => requestAnimationFrame(() => resolve(performance.now())));
        const row = document.querySelector(`#recordings li[data-id="${id}"]`);
        if (row && row.classList.contains('open')) return now - started;
        if (now - started > 60000) throw new Error('the selected row never showed as open');
      }
    }, i));
  }
  return median(times);
}

async function openLong(browser, url) {
  const times = [];
  const growths = [];
  for (let run = 0; run < RUNS; run++) {
    const page = await openPage(browser, url, () => {
      const id = window.__fake.addRecording('Two hours', 7200, 0);
      window.__fake.prepareEnvelope(id);
    });
    await page.waitFor(() => document.querySelector('#recordings li .recording-open'), [], 'the row', 30000);
    await page.send('HeapProfiler.collectGarbage');
    const before = (await page.send('Runtime.getHeapUsage')).usedSize;
    await page.evaluate(() => document.querySelector('#recordings li .recording-open').click());
    await page.waitFor(() => window.__bench.waveShown, [], 'the waveform', 60000);
    times.push(await page.evaluate(() => window.__bench.waveShown - window.__fake.raw.requestTimes.get));
    await page.send('HeapProfiler.collectGarbage');
    growths.push((await page.send('Runtime.getHeapUsage')).usedSize - before);
    await page.close();
  }
  return { time: median(times), growth: median(growths) };
}

const progress = (text) => { if (process.env.KARVONA_BENCH_VERBOSE) console.error(`page_bench: ${text}`); };

async function measure(browser, url) {
  progress(`first screen of ${url}`);
  const { page, time } = await firstScreen(browser, url);
  progress('scrolling');
  const scroll = await scrolling(page);
  progress('select');
  const selectTime = await select(page);
  await page.close();
  progress('open');
  const open = await openLong(browser, url);
  return {
    firstScreen: time,
    frameP95: percentile(scroll.frames, 0.95),
    frameMax: Math.max(...scroll.frames),
    rows: scroll.rows,
    elements: scroll.elements,
    select: selectTime,
    open: open.time,
    heapGrowth: open.growth,
  };
}

(async () => {
  const browser = await launch();
  try {
    const ours = await measure(browser, pathToFileURL(pageOf(null)).href);
    let before = null;
    try {
      before = await measure(browser, pathToFileURL(pageOf(BASELINE)).href);
    } catch (error) {
      console.log(`(no baseline: ${error.message.split('\n')[0]})`);
    }
    const ms = (v) => (v === undefined || v === null ? '–' : `${v.toFixed(1)} ms`);
    const mb = (v) => `${(v / 1048576).toFixed(2)} MiB`;
    const met = (ok) => (ok ? 'met' : 'NOT MET');
    const ratio = (a, b) => (b ? `${(a / b).toFixed(3)}x` : '–');
    const rows = [
      ['first screen, 10,000 recordings', ms(ours.firstScreen), before && ms(before.firstScreen), before && ratio(ours.firstScreen, before.firstScreen), `< 300 ms: ${met(ours.firstScreen < 300)}`],
      ['scrolling: 95 % of frames within', ms(ours.frameP95), before && ms(before.frameP95), '', `< 33 ms: ${met(ours.frameP95 < 33)}`],
      ['scrolling: longest frame', ms(ours.frameMax), before && ms(before.frameMax), '', ''],
      ['rows in the DOM (elements in all)', `${ours.rows} (${ours.elements})`, before && `${before.rows} (${before.elements})`, '', `<= 60 rows: ${met(ours.rows <= 60)}`],
      ['select a recording', ms(ours.select), before && ms(before.select), before && ratio(ours.select, before.select), ''],
      ['open a two-hour recording', ms(ours.open), before && ms(before.open), before && ratio(ours.open, before.open), `< 500 ms: ${met(ours.open < 500)}`],
      ['heap growth on opening it', mb(ours.heapGrowth), before && mb(before.heapGrowth), '', `< one envelope (${mb(ENVELOPE_BYTES)}): ${met(ours.heapGrowth < ENVELOPE_BYTES)}`],
    ];
    console.log(`\nPage goals (headless Chromium, medians of ${RUNS}; "before" is the page at ${BASELINE})`);
    const widths = [34, 20, 20, 9];
    console.log(['', 'this page', 'before', 'ratio', 'goal'].map((c, i) => (i < 4 ? c.padEnd(widths[i]) : c)).join(' '));
    for (const row of rows) console.log(row.map((c, i) => (i < 4 ? String(c || '').padEnd(widths[i]) : c)).join(' '));
  } finally {
    await browser.close();
    for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
  }
})().catch((error) => {
  console.error(error);
  process.exit(1);
});
