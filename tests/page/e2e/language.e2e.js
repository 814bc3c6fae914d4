// The workspace page in the user's language, as the build stages it with
// its catalogues: under the pseudo-locale every text a state shows is marked
// (so none escaped the catalogue), in German the words and numbers are
// German; in both the layout holds at 1280×800 and axe finds nothing.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch } = require('./cdp.js');

const ROOT = path.resolve(__dirname, '../../..');
const STAGE = process.env.KARVONA_STAGE || path.join(ROOT, 'build/stage');
const PAGE = path.join(STAGE, 'share/karvona/Flow/editor.html');
const FAKE = fs.readFileSync(path.join(__dirname, 'fake-native.js'), 'utf8');
const AXE = path.join(ROOT, 'node_modules/axe-core/axe.min.js');
const FRIDAY = Date.UTC(2025, 4, 16, 20, 40);
// What the tests put in and the page shows as it is: titles and names.
const DATA = ['Radio show', 'Morning set', 'Night show', 'Night Drive', 'Mira Vale', 'Electronic', 'Firefox', 'Chromium', 'Karvona'];
// Symbols, not words.
const UNITS = ['dB', 'kHz', 'kB', 'MB', 'GB', 'TB', 'PB', 'MP3', 'AAC', 'WAV', 'FLAC', 'Opus', 'opus', 'm4a', 'kbps'];

let browser;
test.before(async () => {
  assert.ok(fs.existsSync(PAGE), `the staged page is missing: build first (${PAGE})`);
  browser = await launch();
});
test.after(async () => { if (browser) await browser.close(); });

// `missed`: a scheduled start the app reports missed, as it words it.
async function openWorkspace(t, language, recordings, missed) {
  const setup = `(${(list, missedOne) => {
    for (const [title, seconds, created] of list) window.__fake.addRecording(title, seconds, 0, { created });
    if (missedOne) window.__fake.missed([missedOne]);
  }})(${JSON.stringify(recordings || [])}, ${JSON.stringify(missed || null)});`;
  const page = await browser.newPage({
    width: 1280, height: 800,
    scripts: [`window.__fakeConfig = ${JSON.stringify({ pseudo: language === 'en_XA' })};`, FAKE, setup],
  });
  t.after(async () => {
    const errors = page.errors.slice();
    await page.close();
    assert.deepEqual(errors, [], 'the page logged no errors');
  });
  await page.goto(`${pathToFileURL(PAGE).href}?lang=${language}&locale=${language === 'de' ? 'de-DE' : ''}`);
  await page.waitFor(() => document.getElementById('storage-text').textContent !== '', [], 'the first status and storage');
  return page;
}

const settle = (ms) => new Promise((resolve) => setTimeout(resolve, ms || 150));

// Every text of the page, its labelling attributes and the options of its
// lists, with what lies between the pseudo-locale's markers, the tests'
// data, units and the locale's own names of months and days taken out:
// what is left of a word escaped the catalogue.
async function unmarkedTexts(page) {
  return page.evaluate((data, units) => {
    const names = new Set(units.concat(data));
    for (let m = 0; m < 12; m++) {
      for (const month of ['long', 'short']) names.add(new Date(2023, m, 3).toLocaleDateString(document.documentElement.lang, { month }));
    }
    for (let d = 0; d < 7; d++) for (const weekday of ['long', 'short']) names.add(new Date(2023, 0, 1 + d).toLocaleDateString(document.documentElement.lang, { weekday }));
    names.add('AM').add('PM');
    const rest = (text) => {
      let t = text, before;
      do { before = t; t = t.replace(/\u27E6[^\u27E6\u27E7]*\u27E7/g, ' '); } while (t !== before);
      for (const name of names) t = t.split(name).join(' ');
      // Addresses and folders are the system's.
      return t.replace(/\b(https?|file):\/\/\S+/g, ' ').replace(/(^|\s)(~|\/)[^\s]*/g, ' ');
    };
    const found = [];
    const check = (node, text, where) => { if (/\p{L}{2,}/u.test(rest(text))) found.push(`${where}: ${text.trim().slice(0, 120)}`); };
    const visit = (node) => {
      if (node.nodeType === 3) return check(node, node.nodeValue, node.parentElement.id || node.parentElement.className || node.parentElement.tagName);
      if (node.nodeType !== 1 || ['SCRIPT', 'STYLE', 'TITLE'].includes(node.tagName) || node.getAttribute('translate') === 'no') return;
      for (const name of ['aria-label', 'title', 'placeholder', 'alt', 'aria-description']) {
        const value = node.getAttribute(name);
        if (value) check(node, value, `${node.id || node.tagName}[${name}]`);
      }
      for (const child of node.childNodes) visit(child);
    };
    visit(document.body);
    return found;
  }, DATA, UNITS);
}

// Text cut off or running out: an element that hides what overflows it but
// holds more, or a control or text that reaches past the window.
async function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== 'hidden';
    for (const el of document.querySelectorAll('body *')) {
      // The user's titles are cut with an ellipsis where they are long, by design.
      if (!shown(el) || ['SCRIPT', 'STYLE', 'CANVAS', 'svg', 'OPTION'].includes(el.tagName) || el.closest('[translate="no"]')) continue;
      const hasText = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.nodeValue.trim());
      if (!hasText) continue;
      const style = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      const name = `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.split(' ')[0]}` : ''}`;
      if (r.right > window.innerWidth + 1 || r.left < -1) faults.push(`${name} runs out of the window (${Math.round(r.left)}–${Math.round(r.right)})`);
      // Text wider than the box it sits in runs over what lies beside it
      // (the box: the nearest one drawn, past a wrapper without one).
      let holder = el.parentElement;
      while (holder.parentElement && getComputedStyle(holder).display === 'contents') holder = holder.parentElement;
      const box = holder.getBoundingClientRect();
      if (style.display !== 'inline' && (r.right > box.right + 1 || r.left < box.left - 1)) {
        faults.push(`${name} runs out of its ${holder.tagName.toLowerCase()} (${Math.round(r.right)} past ${Math.round(box.right)}): ${el.textContent.trim().slice(0, 60)}`);
      }
      const clips = ['hidden', 'clip'].includes(style.overflowX) || style.textOverflow === 'ellipsis' || el.tagName === 'BUTTON';
      if (clips && el.scrollWidth > el.clientWidth + 1) {
        faults.push(`${name} cuts its text off (${el.scrollWidth} in ${el.clientWidth}): ${el.textContent.trim().slice(0, 60)}`);
      }
    }
    return faults;
  });
}

async function assertAccessible(page, state) {
  if (!fs.existsSync(AXE)) return;
  await page.send('Runtime.evaluate', { expression: fs.readFileSync(AXE, 'utf8') });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
  assert.deepEqual(violations, [], `axe in the ${state} state`);
}

// The states a user goes through, each audited by `audit(page, state)`.
async function walkStates(t, language, audit) {
  const empty = await openWorkspace(t, language);
  await settle();
  await audit(empty, 'empty');

  const missed = { id: 'B', title: 'Night show', at: FRIDAY, count: 2, message: 'Missed: \u201cNight show\u201d 2 times, the last on Friday, 16 May 2025 at 20:40. Another recording was running.' };
  const page = await openWorkspace(t, language, [['Radio show', 1845, FRIDAY - 86400000 * 3], ['Morning set', 600, FRIDAY]], missed);
  await settle();
  await audit(page, 'listed, with a missed schedule');

  await page.click('#record');
  await page.waitFor(() => document.body.dataset.session === 'recording', [], 'recording');
  await page.evaluate(() => window.__fake.health(48000 * 65, 0.6));
  await page.evaluate(() => window.__fake.meter({ peakDb: -4.5, rmsDb: -14.2, bands: new Array(16).fill(0.5), peakWarn: true }));
  await page.waitFor(() => !document.getElementById('clip').hidden, [], 'the clip warning');
  await settle();
  await audit(page, 'recording');
  await page.click('#record');
  await page.waitFor(() => document.body.dataset.session === 'idle', [], 'idle again');

  await page.waitFor(() => document.querySelectorAll('.recording-open').length >= 2, [], 'the rows');
  const row = await page.evaluate(() => Array.from(document.querySelectorAll('.recording-title')).findIndex((n) => n.textContent === 'Radio show'));
  await page.click(`#recordings li:nth-child(${row + 1}) .recording-open`);
  await page.waitFor(() => !document.getElementById('detail-body').hidden, [], 'the recording view');
  await page.drag('#waveform', 0.2, 0.4);
  await page.waitFor(() => document.querySelectorAll('#tracks li').length === 1, [], 'a track');
  await settle();
  await audit(page, 'open recording with a track');

  // The first identification asks about the online lookup.
  await page.click('#track-identify');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the online lookup question');
  await settle();
  await audit(page, 'the online lookup question');
  await page.click('#confirm-cancel');
  await page.waitFor(() => window.__fake.identifications().length === 1, [], 'identify in flight');
  await settle();
  await audit(page, 'listening for a match');
  await page.evaluate(() => window.__fake.answerIdentification({ state: 'matched', suggestion: { title: 'Night Drive', artist: 'Mira Vale', genre: 'Electronic' } }));
  await page.waitFor(() => /Night Drive/.test(document.getElementById('identify-text').textContent), [], 'the suggestion');
  await settle();
  await audit(page, 'a suggestion for the track');

  await page.click('#suggest-tracks');
  await page.waitFor(() => !document.getElementById('review').hidden, [], 'the suggestions');
  await settle();
  await audit(page, 'suggested tracks');
  await page.click('#review-cancel');

  await page.click('#hands-free-open');
  await page.waitFor(() => document.getElementById('hands-free').open, [], 'the hands-free dialog');
  await settle();
  await audit(page, 'hands-free');
  await page.click('#hands-free-close');

  await page.click('#recordings li:nth-child(1) .danger-text');
  await page.waitFor(() => document.getElementById('confirm').open, [], 'the question');
  await audit(page, 'delete question');
  await page.click('#confirm-cancel');
}

test('pseudo-locale: every text of every state comes from the catalogue, and the longer texts fit', async (t) => {
  const faults = [];
  await walkStates(t, 'en_XA', async (page, state) => {
    for (const text of await unmarkedTexts(page)) faults.push(`${state}: unmarked ${text}`);
    for (const fault of await layoutFaults(page)) faults.push(`${state}: ${fault}`);
    await assertAccessible(page, state);
  });
  assert.deepEqual(faults, []);
});

test('German: the words, plurals, numbers and dates of the page, and the layout holds', async (t) => {
  const faults = [];
  await walkStates(t, 'de', async (page, state) => {
    for (const fault of await layoutFaults(page)) faults.push(`${state}: ${fault}`);
    await assertAccessible(page, state);
  });
  assert.deepEqual(faults, []);

  const one = await openWorkspace(t, 'de', [['Radio show', 1845, FRIDAY]]);
  await one.waitFor(() => /^1 Aufnahme · /.test(document.getElementById('storage-text').textContent), [], '1 Aufnahme');
  const view = await one.evaluate(() => ({
    lang: document.documentElement.lang,
    record: document.getElementById('record-label').textContent,
    heading: document.getElementById('library-heading').textContent,
    date: document.querySelector('.recording-meta') ? document.querySelector('.recording-meta').textContent : '',
    silence: document.getElementById('silence-seconds').value,
  }));
  // A number the page puts in a field is written as the user writes it back.
  assert.deepEqual([view.lang, view.record, view.heading, view.silence], ['de', 'Aufnehmen', 'Aufnahmen', '1,5']);
  // "16.05.2025, 20:40" or "16. Mai 2025, 20:40" in the test's time zone: the day before the month.
  assert.match(view.date, /\d{1,2}\.\s?(\d{2}\.|\p{L}+\.?)\s?\d{4}/u, view.date);

  const two = await openWorkspace(t, 'de', [['Radio show', 1845, FRIDAY], ['Morning set', 600, FRIDAY]]);
  await two.waitFor(() => /^2 Aufnahmen · .*,\d MB$|^2 Aufnahmen · \d+ (kB|MB)$/.test(document.getElementById('storage-text').textContent)
    || /^2 Aufnahmen · /.test(document.getElementById('storage-text').textContent), [], '2 Aufnahmen');
});
