// The extension's background: keeps the status relay connected, so that the
// toolbar button shows what the app is doing whether or not the popup is
// open, and passes each checked message on to open popups.
//
// Chromium runs it as a module service worker, Firefox as a module event
// page. An open native port keeps either alive.
import * as format from './format.js';
import * as i18n from './i18n.js';
import { catalogues } from './locale/languages.js';
import * as meter from './meter.js';
import * as state from './state.js';
import { createTabOnly } from './tab_only.js';
import { openSessionStore } from './tab_store.js';
import { createToolbar } from './toolbar.js';

const ext = globalThis.browser || globalThis.chrome;
// The browser's own language, as for the extension's name in _locales/.
i18n.setCatalogue(i18n.pickCatalogue(catalogues, i18n.gettextNames(ext.i18n.getUILanguage())), ext.i18n.getUILanguage());
const toolbar = createToolbar(format, state, meter, i18n);
const sessionStore = openSessionStore();
const tabOnly = createTabOnly({
  tabs: ext.tabs,
  load: () => sessionStore.load().catch(() => null),
  // Muting goes on without storage; only a restart would then forget it.
  save: (value) => sessionStore.save(value).catch(() => {}),
  extensionId: ext.runtime.id,
  now: Date.now,
});

const shared = {
  status: null,
  receivedAt: 0,
  meter: null,
  connection: { state: 'connecting', message: '' },
};
let relay = null;
let staleTimer = null;
const popups = new Set();

function post(message) {
  for (const port of popups) {
    try {
      port.postMessage(message);
    } catch {
      popups.delete(port);
    }
  }
}

function snapshot() {
  return { type: 'snapshot', status: shared.status, receivedAt: shared.receivedAt, meter: shared.meter, connection: shared.connection };
}

function showBadge() {
  const now = Date.now();
  const b = toolbar.badge(shared.status, shared.connection, shared.receivedAt, now);
  ext.action.setBadgeText({ text: b.text });
  ext.action.setBadgeBackgroundColor({ color: b.color });
  if (ext.action.setBadgeTextColor) ext.action.setBadgeTextColor({ color: '#ffffff' });
  ext.action.setTitle({ title: b.title });
  // A busy status that is not followed by another in time shows as such.
  clearTimeout(staleTimer);
  staleTimer = null;
  if (shared.status && shared.status.state !== 'idle' && !toolbar.stale(shared.status, shared.receivedAt, now)) {
    staleTimer = setTimeout(showBadge, toolbar.SILENCE_MS + 100);
  }
}

function setConnection(state, message) {
  shared.connection = { state, message: message || '' };
  // Without the live status nothing would tell when a recording of one tab
  // ends.
  if (state !== 'listening') tabOnly.relayGone();
  showBadge();
  post({ type: 'connection', connection: shared.connection });
}

function receive(raw) {
  const message = toolbar.readRelayMessage(raw);
  if (!message) return;
  if (message.kind === 'state') {
    shared.status = message.status;
    shared.receivedAt = Date.now();
    if (message.status.state !== 'recording') shared.meter = null;
    tabOnly.status(message.status);
    showBadge();
    post({ type: 'state', status: shared.status, receivedAt: shared.receivedAt });
  } else if (message.kind === 'meter') {
    shared.meter = message.meter;
    post({ type: 'meter', meter: message.meter });
  } else {
    setConnection(message.state, message.message);
  }
}

// A relay that could not be had: not set up for this browser, or gone.
function lostRelay(error) {
  const why = error && error.message;
  setConnection(toolbar.hostMissing(why) ? 'missing' : 'disconnected', toolbar.hostProblem(why));
}

function connectRelay() {
  if (relay) return;
  let port;
  try {
    port = ext.runtime.connectNative(toolbar.RELAY_HOST);
  } catch (error) {
    lostRelay(error);
    return;
  }
  // A problem already shown stays until the relay says how this attempt went.
  relay = port;
  port.onMessage.addListener(receive);
  port.onDisconnect.addListener((gone) => {
    // Firefox names the reason on the port, Chromium in lastError.
    const error = (gone && gone.error) || ext.runtime.lastError;
    if (relay === port) relay = null;
    // A relay that said why it could not listen has said the better reason.
    if (shared.connection.state === 'failed') setConnection('failed', shared.connection.message);
    else lostRelay(error);
  });
}

// Record from the popup with "This tab only": the other tabs are muted
// first, then the start goes to the app with the tab's token and title.
async function recordTab(port, request) {
  const tab = request.tab;
  let reply;
  if (!tab || !Number.isInteger(tab.id)) {
    reply = { accepted: false, message: i18n._('Karvona could not tell which tab to record.') };
  } else {
    const title = typeof tab.title === 'string' ? tab.title.slice(0, 1024) : '';
    const token = tabOnly.start({ id: tab.id, title });
    await tabOnly.settled();
    reply = await toolbar.sendCommand(ext, { command: 'start', tab: { token, title } });
    if (!reply.accepted) tabOnly.startFailed(token);
  }
  try {
    port.postMessage({ type: 'reply', requestId: request.requestId, reply });
  } catch {
    // The popup closed meanwhile.
  }
}

ext.runtime.onConnect.addListener((port) => {
  if (port.name !== 'popup' || !port.sender || port.sender.id !== ext.runtime.id) return;
  popups.add(port);
  port.onDisconnect.addListener(() => popups.delete(port));
  port.onMessage.addListener((message) => {
    if (message && message.type === 'record-tab') recordTab(port, message);
  });
  // A relay that went away is tried again whenever the popup opens.
  connectRelay();
  port.postMessage(snapshot());
});

ext.tabs.onUpdated.addListener((tabId, change, tab) => tabOnly.tabUpdated(tabId, change, tab));
ext.tabs.onRemoved.addListener((tabId) => tabOnly.tabRemoved(tabId));
setInterval(() => tabOnly.check(), 500);

// Listening for start-up gets the background started with the browser. A
// start of the browser or of the extension gives back what was muted before.
ext.runtime.onStartup.addListener(() => tabOnly.restarted());
ext.runtime.onInstalled.addListener(() => tabOnly.restarted());
tabOnly.resume();
showBadge();
connectRelay();
