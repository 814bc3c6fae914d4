// The toolbar popup as the build stages it for Chromium, in headless
// Chromium, on a stand-in of the extension's APIs (the background's port and
// the native host): "This tab only" is reached and switched with the keyboard
// alone, Record then records the tab or the whole browser, and axe finds
// nothing in the popup with the switch on, off and held during a recording,
// in light and dark; under the pseudo-locale no text escaped the catalogue,
// and there and in German every text fits.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { pathToFileURL } = require('node:url');
const { launch } = require('./cdp.js');
const { assertAccessible, axeMissing } = require('./axe.js');

const ROOT = path.resolve(__dirname, '../../..');
const STAGE = process.env.KARVONA_STAGE || path.join(ROOT, 'build/stage');
const POPUP = path.join(STAGE, 'share/karvona/browser-extension/chromium/popup.html');

// The extension's APIs as the popup uses them. The background's port
// answers with a snapshot at once; window.__popup.status() passes on another
// status, and what the popup sent to the port and to the host is kept.
const STAND_IN = `(${() => {
  const sent = { port: [], host: [] };
  const listeners = [];
  const deliver = (message) => setTimeout(() => listeners.forEach((listener) => listener(message)), 0);
  const idle = { state: 'idle', error: '', exporting: false, preferences: { selectedSeconds: 0 }, session: null };
  window.__popup = {
    sent,
    status: (status) => deliver({ type: 'state', status, receivedAt: Date.now() }),
  };
  window.chrome = {
    i18n: { getUILanguage: () => 'en-US' },
    runtime: {
      id: 'stand-in',
      connect: () => {
        deliver({ type: 'snapshot', status: idle, receivedAt: Date.now(), meter: null, connection: { state: 'listening', message: '' } });
        return {
          onMessage: { addListener: (listener) => listeners.push(listener) },
          postMessage: (message) => {
            sent.port.push(message);
            if (message.type === 'record-tab') deliver({ type: 'reply', requestId: message.requestId, reply: { accepted: true, message: '' } });
          },
        };
      },
      sendNativeMessage: async (host, message) => {
        sent.host.push(message);
        return message.command === 'status' ? { accepted: true, message: '' } : { accepted: true, message: 'Request delivered.' };
      },
    },
    tabs: { query: async () => [{ id: 7, title: 'Tone A' }] },
    action: { getUserSettings: async () => ({ isOnToolbar: true }) },
  };
}})();`;

let browser;
test.before(async () => {
  assert.ok(fs.existsSync(POPUP), `the staged popup is missing: build first (${POPUP})`);
  browser = await launch();
});
test.after(async () => { if (browser) await browser.close(); });

async function openPopup(t, colorScheme, language) {
  const page = await browser.newPage({ width: 320, height: 480, colorScheme, scripts: [STAND_IN] });
  t.after(async () => {
    const errors = page.errors.slice();
    await page.close();
    assert.deepEqual(errors, [], 'the popup logged no errors');
  });
  await page.goto(`${pathToFileURL(POPUP).href}${language ? `?lang=${language}` : ''}`);
  await page.waitFor(() => document.activeElement && document.activeElement.id === 'record', [], 'the keyboard on Record');
  return page;
}

const switchState = (page) => page.evaluate(() => ({
  focused: document.activeElement.id,
  checked: document.getElementById('tab-only').checked,
  note: !document.getElementById('tab-only-note').hidden,
  kept: localStorage.getItem('karvona.tabOnly'),
}));

test('"This tab only" is reached with Tab, switched with Space, remembered, and decides what Record records', async (t) => {
  const page = await openPopup(t);
  await page.evaluate(() => localStorage.removeItem('karvona.tabOnly'));
  await page.press('Tab');
  assert.deepEqual(await switchState(page), { focused: 'tab-only', checked: true, note: true, kept: null });
  await page.press(' ');
  assert.deepEqual(await switchState(page), { focused: 'tab-only', checked: false, note: false, kept: 'off' });

  // Off: Record (reached back with Shift+Tab) starts the whole browser.
  await page.press('Tab', ['Shift']);
  await page.press('Enter');
  await page.waitFor(() => window.__popup.sent.host.some((m) => m.command === 'start'), [], 'a start');
  assert.deepEqual(await page.evaluate(() => window.__popup.sent.port.length), 0);
  assert.equal(await page.evaluate(() => 'tab' in window.__popup.sent.host.find((m) => m.command === 'start')), false);

  // A popup opened again comes as it was left; on again, Record records its tab.
  await page.goto(pathToFileURL(POPUP).href);
  await page.waitFor(() => document.activeElement.id === 'record', [], 'the keyboard on Record');
  await page.press('Tab');
  assert.deepEqual(await switchState(page), { focused: 'tab-only', checked: false, note: false, kept: 'off' });
  await page.press(' ');
  assert.deepEqual(await switchState(page), { focused: 'tab-only', checked: true, note: true, kept: 'on' });
  await page.press('Tab', ['Shift']);
  await page.press('Enter');
  const asked = await page.waitFor(() => window.__popup.sent.port.find((m) => m.type === 'record-tab'), [], 'a start of this tab');
  assert.deepEqual(asked.tab, { id: 7, title: 'Tone A' });
  assert.equal(await page.evaluate(() => window.__popup.sent.host.some((m) => m.command === 'start')), false);
});

test('accessibility: no axe violations in the popup with "This tab only" on, off and held while recording, light and dark',
  { skip: axeMissing }, async (t) => {
    for (const colorScheme of ['light', 'dark']) {
      const page = await openPopup(t, colorScheme);
      await page.evaluate(() => localStorage.removeItem('karvona.tabOnly'));
      await page.goto(pathToFileURL(POPUP).href);
      await page.waitFor(() => !document.getElementById('tab-only').disabled, [], 'the switch usable');
      await assertAccessible(page, `${colorScheme} popup, switch on,`);
      await page.click('#tab-only');
      await page.waitFor(() => document.getElementById('tab-only-note').hidden, [], 'the note gone');
      await assertAccessible(page, `${colorScheme} popup, switch off,`);
      await page.click('#tab-only');
      await page.evaluate(() => window.__popup.status({
        state: 'recording', error: '', exporting: false, preferences: { selectedSeconds: 0 },
        session: { id: 'r-1', state: 'recording', title: 'Tone A', duration: 12, durationLimitSeconds: null, tab: { token: 't-1' } },
      }));
      await page.waitFor(() => document.getElementById('tab-only').disabled, [], 'the switch held while recording');
      await assertAccessible(page, `${colorScheme} popup, recording,`);
    }
  });

// What escaped the catalogue (a word outside the pseudo-locale's ⟦ ⟧) and
// what does not fit: a text cut off, or one past the popup's edge.
const popupFaults = (page, pseudo) => page.evaluate((marked) => {
  const faults = [];
  const rest = (t) => { let s = t, b; do { b = s; s = s.replace(/\u27E6[^\u27E6\u27E7]*\u27E7/g, ' '); } while (s !== b); return s.replace(/\b(dB|REC|Tone A)\b/g, ' '); };
  const visit = (n) => {
    if (n.nodeType === 3) { if (marked && /\p{L}{2,}/u.test(rest(n.nodeValue))) faults.push(`unmarked: ${n.nodeValue.trim()}`); return; }
    if (n.nodeType !== 1 || ['SCRIPT', 'STYLE', 'TITLE'].includes(n.tagName) || n.getAttribute('translate') === 'no') return;
    for (const a of ['aria-label', 'title', 'alt']) if (marked && n.getAttribute(a) && /\p{L}{2,}/u.test(rest(n.getAttribute(a)))) faults.push(`unmarked ${a}: ${n.getAttribute(a)}`);
    if (n.getClientRects().length && Array.from(n.childNodes).some((c) => c.nodeType === 3 && c.nodeValue.trim())) {
      const r = n.getBoundingClientRect();
      const style = getComputedStyle(n);
      if (r.right > window.innerWidth + 1 || r.left < -1) faults.push(`${n.id || n.tagName} runs out of the popup`);
      const clips = ['hidden', 'clip'].includes(style.overflowX) || style.textOverflow === 'ellipsis' || n.tagName === 'BUTTON';
      if (clips && n.scrollWidth > n.clientWidth + 1) faults.push(`${n.id || n.tagName} cuts its text off: ${n.textContent.trim()}`);
    }
    n.childNodes.forEach(visit);
  };
  visit(document.body);
  return faults;
}, pseudo);

test('pseudo-locale and German: every text of the popup comes from the catalogue and fits, with "This tab only" on and while recording', async (t) => {
  for (const language of ['en_XA', 'de']) {
    const page = await openPopup(t, 'light', language);
    await page.evaluate(() => localStorage.removeItem('karvona.tabOnly'));
    await page.goto(`${pathToFileURL(POPUP).href}?lang=${language}`);
    await page.waitFor(() => !document.getElementById('tab-only').disabled && !document.getElementById('tab-only-note').hidden, [], 'the switch on');
    assert.deepEqual(await popupFaults(page, language === 'en_XA'), [], `${language}, switch on`);
    assert.equal(await page.evaluate(() => document.documentElement.lang), language === 'de' ? 'de' : 'en-XA');
    await page.evaluate(() => window.__popup.status({
      state: 'recording', error: '', exporting: false, preferences: { selectedSeconds: 180 },
      session: { id: 'r-1', state: 'recording', title: 'Tone A', duration: 75, durationLimitSeconds: 180, tab: { token: 't-1' } },
    }));
    await page.waitFor(() => document.getElementById('tab-only').disabled, [], 'recording');
    assert.deepEqual(await popupFaults(page, language === 'en_XA'), [], `${language}, recording`);
  }
});
