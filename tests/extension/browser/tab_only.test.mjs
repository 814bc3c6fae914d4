// "This tab only": which tabs are muted and given back, the user's own
// changes, and what a restart of the extension or the browser gives back.
// The browser is a fake of the tabs API as both browsers document it:
// `audible` stays true for a muted tab that plays, and `mutedInfo` says who
// muted it ("user", or "extension" with that extension's id).
import test from 'node:test';
import assert from 'node:assert/strict';
import { createTabOnly, mutedByUs, shouldMute, statusVerdict, SILENCE_MS, START_MS } from '../../../extension/browser/tab_only.js';

const US = 'karvona-extension-id';

class FakeBrowser {
  constructor() {
    this.tabs = new Map();
    this.events = [];
    this.updates = [];
    const browser = this;
    this.api = {
      async query(q) {
        return [...browser.tabs.values()].filter((t) => (q.audible === undefined || t.audible === q.audible) &&
          (q.muted === undefined || t.mutedInfo.muted === q.muted)).map((t) => structuredClone(t));
      },
      async get(id) {
        if (!browser.tabs.has(id)) throw new Error(`No tab with id: ${id}.`);
        return structuredClone(browser.tabs.get(id));
      },
      async update(id, { muted }) {
        browser.updates.push([id, muted]);
        browser.setMuted(id, muted, 'extension', US);
      },
    };
  }

  add(id, { audible = false, muted = null } = {}) {
    this.tabs.set(id, { id, audible, mutedInfo: muted ? { muted: true, ...muted } : { muted: false } });
  }
  setMuted(id, muted, reason, extensionId) {
    const tab = this.tabs.get(id);
    if (!tab) throw new Error(`No tab with id: ${id}.`);
    tab.mutedInfo = reason === 'extension' ? { muted, reason, extensionId } : { muted, reason };
    this.events.push([id, { mutedInfo: structuredClone(tab.mutedInfo) }]);
  }
  play(id, audible = true) {
    this.tabs.get(id).audible = audible;
    this.events.push([id, { audible }]);
  }
  navigate(id) { this.events.push([id, { status: 'loading' }]); }
  userMutes(id, muted) { this.setMuted(id, muted, 'user'); }
  muted() { return [...this.tabs.values()].filter((t) => t.mutedInfo.muted).map((t) => t.id).sort((a, b) => a - b); }
  // The browser tells the extension what changed, in order.
  async tell(tabOnly) {
    while (this.events.length) {
      const [id, change] = this.events.shift();
      await tabOnly.tabUpdated(id, change, this.tabs.has(id) ? structuredClone(this.tabs.get(id)) : undefined);
    }
  }
}

function setUp() {
  const browser = new FakeBrowser();
  const clock = { now: 1000 };
  const storage = { value: null, writes: 0 };
  const make = () => createTabOnly({
    tabs: browser.api, extensionId: US, now: () => clock.now,
    load: async () => structuredClone(storage.value),
    save: async (v) => { storage.value = structuredClone(v); storage.writes++; },
  });
  return { browser, clock, storage, make };
}

const recording = (token, state = 'recording') => ({ state, session: { id: 'S', tab: { token } } });
const idle = { state: 'idle', session: { id: 'S', state: 'saved' } };

// Tab 1 is recorded; 2 plays; 3 plays but the user muted it; 4 is silent;
// 5 plays, muted by another extension.
async function recordingTab1() {
  const s = setUp();
  s.browser.add(1, { audible: true });
  s.browser.add(2, { audible: true });
  s.browser.add(3, { audible: true, muted: { reason: 'user' } });
  s.browser.add(4);
  s.browser.add(5, { audible: true, muted: { reason: 'extension', extensionId: 'someone-else' } });
  const tabOnly = s.make();
  const token = tabOnly.start({ id: 1, title: 'Tone A' });
  await tabOnly.settled();
  await s.browser.tell(tabOnly);
  return { ...s, tabOnly, token };
}

test('the decisions: who muted a tab, which tab to mute, what a status says', () => {
  const session = { token: 'T', tabId: 1, seen: false, released: [9] };
  const tab = (id, audible, mutedInfo = { muted: false }) => ({ id, audible, mutedInfo });
  const mute = [
    [tab(2, true), true],
    [tab(2, false), false],
    [tab(1, true), false],
    [tab(9, true), false],
    [tab(2, true, { muted: true, reason: 'user' }), false],
    [tab(2, true, { muted: true, reason: 'extension', extensionId: 'other' }), false],
  ];
  for (const [t, expected] of mute) assert.equal(shouldMute(t, session), expected, JSON.stringify(t));
  // A tab loading a page, silent yet.
  const loading = [[tab(2, false), true], [tab(1, false), false], [tab(9, false), false],
    [tab(2, false, { muted: true, reason: 'user' }), false]];
  for (const [t, expected] of loading) assert.equal(shouldMute(t, session, true), expected, `loading ${JSON.stringify(t)}`);
  assert.equal(shouldMute(tab(2, true), null), false);

  assert.equal(mutedByUs(tab(2, true, { muted: true, reason: 'extension', extensionId: US }), US), true);
  for (const info of [{ muted: false, reason: 'extension', extensionId: US }, { muted: true, reason: 'user' },
    { muted: true, reason: 'extension', extensionId: 'other' }, { muted: true, reason: 'capture' }]) {
    assert.equal(mutedByUs(tab(2, true, info), US), false, JSON.stringify(info));
  }

  const verdicts = [
    [recording('T'), false, 'ours'], [recording('T', 'starting'), false, 'ours'], [recording('T', 'stopping'), true, 'ours'],
    [idle, false, 'waiting'], [recording('other'), false, 'waiting'], [{ state: 'recording' }, false, 'waiting'],
    [idle, true, 'ended'], [recording('other'), true, 'ended'], [{ state: 'idle', session: { tab: { token: 'T' } } }, true, 'ended'],
    [null, true, 'ended'],
  ];
  for (const [status, seen, expected] of verdicts) {
    assert.equal(statusVerdict({ ...session, seen }, status), expected, `${JSON.stringify(status)} seen ${seen}`);
  }
});

test('a recording mutes the other tabs that play, also those that start later, and gives back exactly those', async () => {
  const { browser, tabOnly, token, storage } = await recordingTab1();
  assert.deepEqual(browser.muted(), [2, 3, 5], 'tab 2 muted; 3 and 5 were already');
  assert.deepEqual(browser.updates, [[2, true]]);
  assert.deepEqual(storage.value.muted, [2]);
  assert.equal(storage.value.token, token);

  // The app shows the recording; a new tab plays, a silent one starts to, a
  // tab navigates and plays again after a silence, a new tab loads a page
  // and is muted before it plays.
  await tabOnly.status(recording(token, 'starting'));
  await tabOnly.status(recording(token));
  browser.add(6);
  browser.play(6);
  browser.play(4);
  browser.play(2, false);
  browser.play(2, true);
  browser.add(8);
  browser.navigate(8);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [2, 3, 4, 5, 6, 8]);
  assert.deepEqual(storage.value.muted, [2, 6, 4, 8]);
  // The recorded tab itself is never muted, even when it plays again or
  // loads another page.
  browser.play(1, false);
  browser.play(1, true);
  browser.navigate(1);
  await browser.tell(tabOnly);
  assert.ok(!browser.muted().includes(1));

  // Saving still belongs to the recording; idle ends it.
  await tabOnly.status(recording(token, 'stopping'));
  assert.deepEqual(browser.muted(), [2, 3, 4, 5, 6, 8]);
  await tabOnly.status(idle);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [3, 5], "the user's and the other extension's mutes stay");
  assert.equal(tabOnly.current(), null);
  assert.equal(storage.value, null);
  // After it, playing and loading tabs are left alone.
  browser.add(7);
  browser.play(7);
  browser.navigate(6);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [3, 5]);
});

test("the user's changes during the recording stay as the user made them", async () => {
  const { browser, tabOnly, token } = await recordingTab1();
  await tabOnly.status(recording(token));
  browser.add(6, { audible: true });
  browser.play(6);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [2, 3, 5, 6]);

  // Unmuted by the user: not muted again, even when it plays anew.
  browser.userMutes(2, false);
  await browser.tell(tabOnly);
  browser.play(2, false);
  browser.play(2, true);
  // The user's own muted tab, unmuted: the user's choice too.
  browser.userMutes(3, false);
  // Unmuted, then muted again by the user: the user's mute now.
  browser.userMutes(6, false);
  browser.userMutes(6, true);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [5, 6]);
  // A tab closed during the recording is forgotten.
  browser.add(8, { audible: true });
  browser.play(8);
  await browser.tell(tabOnly);
  browser.tabs.delete(8);
  await tabOnly.tabRemoved(8);
  assert.ok(!tabOnly.current().muted.includes(8));

  await tabOnly.status(idle);
  await browser.tell(tabOnly);
  assert.deepEqual(browser.muted(), [5, 6]);
  assert.deepEqual(browser.updates.filter(([, muted]) => !muted), [], 'nothing of ours was left to give back');
});

test('a recording that is never shown, that fails to start or whose status stops coming is given back', async (t) => {
  const cases = [
    ['the start was refused', async ({ tabOnly, token }) => tabOnly.startFailed(token)],
    ['the app never showed it', async ({ tabOnly, clock }) => {
      // Statuses of the app as it was before the start do not end it.
      await tabOnly.status(idle);
      clock.now += START_MS - 1;
      await tabOnly.check();
      assert.notEqual(tabOnly.current(), null);
      clock.now += 2;
      await tabOnly.check();
    }],
    ['the app went (kill -9) during the recording', async ({ tabOnly, token, clock }) => {
      await tabOnly.status(recording(token));
      for (let i = 0; i < 10; i++) {
        clock.now += 500;
        await tabOnly.status(recording(token));
        await tabOnly.check();
      }
      clock.now += SILENCE_MS;
      await tabOnly.check();
      assert.notEqual(tabOnly.current(), null, 'not before the silence is long enough');
      clock.now += 1;
      await tabOnly.check();
    }],
    ['another recording took its place', async ({ tabOnly, token }) => {
      await tabOnly.status(recording(token));
      await tabOnly.status(recording('other'));
    }],
    ['the relay went away', async ({ tabOnly, token }) => {
      await tabOnly.status(recording(token));
      await tabOnly.relayGone();
    }],
  ];
  for (const [name, end] of cases) {
    await t.test(name, async () => {
      const s = await recordingTab1();
      assert.deepEqual(s.browser.muted(), [2, 3, 5]);
      await end(s);
      assert.deepEqual(s.browser.muted(), [3, 5]);
      assert.equal(s.tabOnly.current(), null);
      assert.equal(s.storage.value, null);
    });
  }
});

test('a new start gives back what the previous one muted before muting again', async () => {
  const { browser, tabOnly, token } = await recordingTab1();
  await tabOnly.status(recording(token));
  // Now tab 2 is recorded: tab 1 plays and is muted, 2 is given back.
  const second = tabOnly.start({ id: 2, title: 'Tone B' });
  await tabOnly.settled();
  await browser.tell(tabOnly);
  assert.notEqual(second, token);
  assert.deepEqual(browser.muted(), [1, 3, 5]);
  assert.deepEqual(tabOnly.current().muted, [1]);
  assert.deepEqual(tabOnly.current().released, [], 'giving back is not the user unmuting');
});

test('the background started again takes the recording up; the extension or browser started again gives it back', async (t) => {
  await t.test('a background woken during the recording goes on when the status still shows it', async () => {
    const { browser, tabOnly, token, make, clock } = await recordingTab1();
    await tabOnly.status(recording(token));
    const woken = make();
    await woken.resume();
    // Nothing is muted until a status says the recording still runs.
    browser.add(6, { audible: true });
    browser.play(6);
    await browser.tell(woken);
    assert.deepEqual(browser.muted(), [2, 3, 5]);
    clock.now += 400;
    await woken.status(recording(token));
    assert.deepEqual(browser.muted(), [2, 3, 5, 6]);
    await woken.status(idle);
    assert.deepEqual(browser.muted(), [3, 5]);
  });

  await t.test('a background woken after the app went gives back after the silence', async () => {
    const { browser, tabOnly, token, make, clock } = await recordingTab1();
    await tabOnly.status(recording(token));
    const woken = make();
    await woken.resume();
    clock.now += SILENCE_MS + 1;
    await woken.check();
    assert.deepEqual(browser.muted(), [3, 5]);
  });

  await t.test('the extension reloaded gives back at once', async () => {
    const { browser, tabOnly, token, make } = await recordingTab1();
    await tabOnly.status(recording(token));
    const reloaded = make();
    await reloaded.resume();
    await reloaded.restarted();
    assert.deepEqual(browser.muted(), [3, 5]);
    assert.equal(reloaded.current(), null);
    // The app still records that tab; the reloaded extension leaves it be.
    await reloaded.status(recording(token));
    browser.play(2, false);
    browser.play(2, true);
    await browser.tell(reloaded);
    assert.deepEqual(browser.muted(), [3, 5]);
  });

  await t.test('the browser restarted: its tabs have new ids, and those this extension muted are given back', async () => {
    const { browser, tabOnly, token, storage } = await recordingTab1();
    await tabOnly.status(recording(token));
    // The browser restores its tabs, mutes included, under new ids.
    const restored = new FakeBrowser();
    let id = 100;
    for (const tab of browser.tabs.values()) restored.tabs.set(id, { ...structuredClone(tab), id: id++ });
    const restarted = createTabOnly({
      tabs: restored.api, extensionId: US, now: () => 0,
      load: async () => structuredClone(storage.value), save: async (v) => { storage.value = v; },
    });
    await restarted.resume();
    await restarted.restarted();
    assert.deepEqual(restored.muted(), [102, 104], "the user's tab and the other extension's stay muted");
    assert.equal(storage.value, null);
  });

  await t.test('a background that finds no recording kept still gives back what this extension muted', async () => {
    const { browser, make, storage } = await recordingTab1();
    storage.value = null;
    await make().resume();
    assert.deepEqual(browser.muted(), [3, 5]);
  });
});
