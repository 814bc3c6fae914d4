// "This tab only": while Karvona records one tab, every other tab of this
// browser that plays is muted, and afterwards exactly the tabs muted here are
// given back. A tab that begins to load a page is muted then, before it can
// play: muted once it is heard, its first hundredths of a second would reach
// the recording. A tab the user muted stays muted; a tab the user unmutes during
// the recording is left as the user set it and not muted again.
//
// The bookkeeping is kept in storage after every change, so that the
// extension started again (reloaded, the browser restarted, Chromium's worker
// woken) still knows what to give back. Tab ids do not survive a browser
// restart, so giving back also looks for every tab that the browser says this
// extension muted (mutedInfo.reason "extension" with its id): only this code
// mutes tabs, and only while a recording runs.
//
// Everything runs one step at a time, in the order it was asked for.

const BUSY = ['starting', 'recording', 'stopping'];
// The app publishes its status every half second while it records: this
// long without one means it is gone (killed, crashed).
export const SILENCE_MS = 3000;
// A start that the status has not shown this long after it was asked for did
// not happen (the app could not be started, or was busy).
export const START_MS = 30000;
const TOKEN_CHARS = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// Whether the browser says this extension muted the tab.
export function mutedByUs(tab, extensionId) {
  const info = tab && tab.mutedInfo;
  return Boolean(info && info.muted && info.reason === 'extension' && info.extensionId === extensionId);
}

// Whether a tab should be muted now: it plays (or is `loading` a page), is
// not the recorded one, is not muted already and the user has not unmuted it
// during this recording.
export function shouldMute(tab, session, loading = false) {
  if (!session || !tab || !(tab.audible || loading) || tab.id === session.tabId) return false;
  if (tab.mutedInfo && tab.mutedInfo.muted) return false;
  return !session.released.includes(tab.id);
}

// What a status says of the session: 'ours' while the app records it,
// 'waiting' until the app has shown it first, 'ended' once it has shown it
// and no longer does.
export function statusVerdict(session, status) {
  const tab = status && isObject(status.session) && isObject(status.session.tab) ? status.session.tab : null;
  if (status && BUSY.includes(status.state) && tab && tab.token === session.token) return 'ours';
  return session.seen ? 'ended' : 'waiting';
}

// A fresh session's token: what the app's status names the recording by.
export function newToken(random = Math.random) {
  let token = '';
  for (let i = 0; i < 22; i++) token += TOKEN_CHARS[Math.floor(random() * TOKEN_CHARS.length)];
  return token;
}

// `api`: {tabs: {query, get, update} as the browser's tabs API, load() and
// save(session) of the storage, extensionId, now()}.
export function createTabOnly(api) {
  let session = null;
  let lastStatusAt = 0;
  // A session taken up from storage, not muting until a status shows it.
  let resumed = false;
  // Tabs unmuted when giving back, whose change is still to be told.
  const unmuting = new Set();
  let queue = Promise.resolve();
  const run = (step) => {
    queue = queue.then(step).catch(() => {});
    return queue;
  };
  const save = () => api.save(session ? { ...session, muted: [...session.muted], released: [...session.released] } : null);

  async function mute(tab, loading = false) {
    if (resumed || !shouldMute(tab, session, loading)) return;
    // Written down first: a tab muted and then forgotten would stay muted.
    if (!session.muted.includes(tab.id)) session.muted.push(tab.id);
    await save();
    try {
      await api.tabs.update(tab.id, { muted: true });
    } catch {
      // The tab went meanwhile.
    }
  }

  async function muteOthers() {
    const playing = await api.tabs.query({ audible: true });
    for (const tab of playing) await mute(tab);
  }

  async function unmute(tab) {
    if (!mutedByUs(tab, api.extensionId)) return;
    unmuting.add(tab.id);
    try {
      await api.tabs.update(tab.id, { muted: false });
    } catch {
      // Gone meanwhile.
    }
  }

  async function giveBack() {
    const ids = session ? session.muted : [];
    session = null;
    resumed = false;
    for (const id of ids) {
      let tab = null;
      try {
        tab = await api.tabs.get(id);
      } catch {
        continue;
      }
      await unmute(tab);
    }
    // Tabs of an earlier run of the browser, known by new ids.
    for (const tab of await api.tabs.query({ muted: true })) await unmute(tab);
    await save();
  }

  return {
    // The session, or null; a copy.
    current: () => (session ? JSON.parse(JSON.stringify(session)) : null),
    // Waits until every step asked for so far is done.
    settled: () => run(() => {}),

    // Begins muting for a recording of `tab` ({id, title}); the token to
    // send with the start. A session still running is given back first.
    start(tab) {
      const token = newToken();
      run(async () => {
        if (session) await giveBack();
        session = {
          token, tabId: tab.id, title: typeof tab.title === 'string' ? tab.title : '',
          startedAt: api.now(), seen: false, muted: [], released: [],
        };
        await save();
        await muteOthers();
      });
      return token;
    },

    // The start did not reach the app.
    startFailed(token) {
      return run(async () => {
        if (session && session.token === token) await giveBack();
      });
    },

    // A status from the relay.
    status(status) {
      return run(async () => {
        if (!session) return;
        lastStatusAt = api.now();
        const verdict = statusVerdict(session, status);
        if (verdict === 'ended') {
          await giveBack();
        } else if (verdict === 'ours') {
          if (!session.seen) {
            session.seen = true;
            await save();
          }
          if (resumed) {
            resumed = false;
            await muteOthers();
          }
        }
      });
    },

    // The relay went away: nothing tells when the recording ends any more.
    relayGone() {
      return run(async () => {
        if (session) await giveBack();
      });
    },

    // Run every half second or so: a recording whose status stopped coming
    // (the app is gone) or whose start never showed ends here.
    check() {
      return run(async () => {
        if (!session) return;
        const now = api.now();
        const silent = now - lastStatusAt > SILENCE_MS;
        if (session.seen || resumed ? silent : now - session.startedAt > START_MS) await giveBack();
      });
    },

    // tabs.onUpdated.
    tabUpdated(tabId, change, tab) {
      return run(async () => {
        if (!isObject(change)) return;
        if (isObject(change.mutedInfo) && !change.mutedInfo.muted && unmuting.delete(tabId)) return;
        if (!session) return;
        if (isObject(change.mutedInfo)) {
          const at = session.muted.indexOf(tabId);
          if (!change.mutedInfo.muted) {
            // Unmuted by someone else than this code (which unmutes only when
            // giving back): the user's choice stays.
            if (at >= 0) session.muted.splice(at, 1);
            if (!session.released.includes(tabId)) session.released.push(tabId);
            await save();
          } else if (at >= 0 && !mutedByUs({ mutedInfo: change.mutedInfo }, api.extensionId)) {
            // Muted again by the user: theirs to unmute.
            session.muted.splice(at, 1);
            await save();
          }
        }
        const loading = change.status === 'loading';
        if (change.audible === true || change.mutedInfo || loading) {
          await mute(tab && tab.id === tabId ? tab : await api.tabs.get(tabId), loading);
        }
      });
    },

    tabRemoved(tabId) {
      return run(async () => {
        if (!session) return;
        session.muted = session.muted.filter((id) => id !== tabId);
        session.released = session.released.filter((id) => id !== tabId);
        await save();
      });
    },

    // The background started: a session an earlier run kept is taken up
    // again, and goes on when the next status still shows it (Chromium
    // stops an idle worker and starts it again). Tabs muted by a run that
    // left no session are given back.
    resume() {
      return run(async () => {
        const stored = await api.load();
        if (!session && isObject(stored) && typeof stored.token === 'string') {
          session = {
            token: stored.token, tabId: stored.tabId, title: String(stored.title || ''),
            startedAt: Number(stored.startedAt) || 0, seen: stored.seen === true,
            muted: Array.isArray(stored.muted) ? stored.muted.filter(Number.isInteger) : [],
            released: Array.isArray(stored.released) ? stored.released.filter(Number.isInteger) : [],
          };
          resumed = true;
          lastStatusAt = api.now();
        } else if (!session) {
          await giveBack();
        }
      });
    },

    // The browser or the extension itself has just started (not merely its
    // background): what an earlier run muted is given back, whatever the app
    // still does, for the tab it recorded is gone or another.
    restarted() {
      return run(async () => {
        if (session) await giveBack();
      });
    },
  };
}
