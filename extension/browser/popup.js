// The popup: shows what the background passes on from the relay, and sends
// each choice as one native message to the command handler. Opening it asks
// the app for its status, so that a fresh popup shows the truth.
import * as format from './format.js';
import * as i18n from './i18n.js';
import install from './install.js';
import * as M from './meter.js';
import * as state from './state.js';
import { createToolbar } from './toolbar.js';

const ext = globalThis.browser || globalThis.chrome;
// The browser's language, as for the extension's name; "?lang=" picks
// another (the tests' pseudo-locale).
const uiLanguage = ext.i18n.getUILanguage();
const askedLanguage = new URLSearchParams(window.location.search).get('lang');
await i18n.useLanguage(askedLanguage ? [askedLanguage] : i18n.gettextNames(uiLanguage), uiLanguage);
i18n.translateTree(document.documentElement);
const T = createToolbar(format, state, M, i18n);
const $ = (id) => document.getElementById(id);
const browserKind = T.browserKind(typeof ext.runtime.getBrowserInfo === 'function',
  navigator.userAgentData ? navigator.userAgentData.brands.map((b) => b.brand) : []);

const app = {
  status: null,
  receivedAt: 0,
  connection: { state: 'connecting', message: '' },
  reply: null,
  pending: null,
  focused: false,
};
const meter = M.createMeter();
const bandFills = [];
let meterFrame = 0;
let lastMeterAt = -Infinity;

// The offered times, rebuilt when a status brings other ones.
let shownChoices = '';
function renderChoices() {
  const choices = T.autoStopChoices(app.status);
  const key = JSON.stringify(choices);
  if (key === shownChoices) return;
  shownChoices = key;
  $('auto-stop').replaceChildren(...choices.map((choice) => {
    const option = document.createElement('option');
    option.value = String(choice.seconds);
    option.textContent = choice.label;
    return option;
  }));
}
renderChoices();
for (let i = 0; i < M.BANDS; i++) {
  const band = document.createElement('div');
  band.className = 'band';
  const fill = document.createElement('div');
  fill.className = 'band-fill';
  band.append(fill);
  $('bands').append(band);
  bandFills.push(fill);
}

function render() {
  const view = T.popupView(app.status, app.connection, app.reply, app.pending, app.receivedAt, Date.now(), T.setupHint(install, browserKind));
  // Without its helpers the popup has nothing to offer but what to do.
  document.body.dataset.setUp = String(view.setUp);
  $('state').textContent = view.label;
  $('state').dataset.recording = String(view.recording);
  $('clock').textContent = view.clock;
  $('limit').textContent = view.limit;
  const record = $('record');
  record.textContent = view.button.label;
  record.disabled = view.button.disabled || !view.button.action;
  record.dataset.action = view.button.action || '';
  $('auto-stop').disabled = view.autoStop.disabled;
  $('meter').hidden = !view.recording;
  const message = $('message');
  message.textContent = view.message;
  message.hidden = !view.message;
  message.dataset.tone = view.tone;
  renderTabOnly();
  // The first usable state puts the keyboard on the main button.
  if (!app.focused && !record.disabled) {
    app.focused = true;
    if (document.activeElement === document.body || !document.activeElement) record.focus();
  }
  renderStops();
}

function showChoice() {
  renderChoices();
  if (app.status) $('auto-stop').value = String(T.autoStopSeconds(app.status));
}

function drawMeter() {
  meterFrame = 0;
  const now = performance.now();
  const view = T.meterView(meter.frame(now));
  $('peak-fill').style.width = `${view.peak}%`;
  $('rms-fill').style.width = `${view.rms}%`;
  $('peak-hold').style.left = `${view.hold}%`;
  view.bands.forEach((height, i) => {
    bandFills[i].style.height = `${height}%`;
  });
  $('peak-value').textContent = view.peakText;
  $('rms-value').textContent = view.rmsText;
  $('peak-bar').setAttribute('aria-valuetext', view.peakText);
  $('rms-bar').setAttribute('aria-valuetext', view.rmsText);
  $('meter-state').textContent = view.label;
  $('clip').hidden = !view.clip;
  // Keep drawing while the peak hold falls back.
  if (now - lastMeterAt < 3500) scheduleMeter();
}

function scheduleMeter() {
  if (!meterFrame) meterFrame = requestAnimationFrame(drawMeter);
}

function takeStatus(status, receivedAt) {
  app.status = status;
  app.receivedAt = receivedAt;
  meter.setSession(state.sessionId(status));
  if (!status || status.state !== 'recording') meter.reset();
  showChoice();
  scheduleMeter();
}

function takeMeter(reading) {
  if (reading && meter.accept(reading, performance.now())) {
    lastMeterAt = performance.now();
    scheduleMeter();
  }
}

async function send(action, value) {
  const message = T.command(action, value, app.status);
  if (!message) return;
  // Only a start or stop holds the Record button back until it is answered.
  if (action === 'start' || action === 'stop') app.pending = action;
  app.reply = null;
  render();
  app.reply = await T.sendCommand(ext, message);
  app.pending = null;
  if (!app.reply.accepted) showChoice();
  render();
}

// "This tab only": remembered per browser, on until turned off. Record then
// records the tab the popup was opened on, through the background, which
// mutes the other tabs while the recording runs.
const TAB_ONLY_KEY = 'karvona.tabOnly';
const tabReplies = new Map();
let nextTabRequest = 1;

function showTabOnly() {
  const input = $('tab-only');
  input.checked = localStorage.getItem(TAB_ONLY_KEY) !== 'off';
  $('tab-only-note').hidden = !input.checked;
}

function renderTabOnly() {
  // It is chosen for the next start, and needs the live status to know
  // when that recording ends.
  const idle = Boolean(app.status) && app.status.state === 'idle' && !app.pending;
  $('tab-only').disabled = !idle || app.connection.state !== 'listening';
}

async function recordThisTab() {
  let tab = null;
  try {
    [tab] = await ext.tabs.query({ active: true, currentWindow: true });
  } catch {
    // Answered below as a tab it could not tell.
  }
  app.pending = 'start';
  app.reply = null;
  render();
  const requestId = nextTabRequest++;
  const answered = new Promise((resolve) => tabReplies.set(requestId, resolve));
  port.postMessage({ type: 'record-tab', requestId, tab: tab ? { id: tab.id, title: tab.title } : null });
  app.reply = await answered;
  app.pending = null;
  if (!app.reply.accepted) showChoice();
  render();
}

function record(action) {
  if (action === 'start' && $('tab-only').checked && !$('tab-only').disabled) recordThisTab();
  else send(action);
}

$('tab-only').addEventListener('change', (event) => {
  localStorage.setItem(TAB_ONLY_KEY, event.currentTarget.checked ? 'on' : 'off');
  showTabOnly();
});
showTabOnly();

// The stops besides the duration, as the app keeps them: each switch sends
// its own change.
function renderStops() {
  const view = T.stopChoices(app.status);
  for (const kind of ['player', 'silence']) {
    const box = $(`stop-${kind}`);
    if (!box.dataset.busy) box.checked = view[kind].on;
    box.disabled = view.disabled;
    $(`stop-${kind}-label`).textContent = view[kind].label;
  }
}

for (const kind of ['player', 'silence']) {
  $(`stop-${kind}`).addEventListener('change', async (event) => {
    const box = event.currentTarget;
    box.dataset.busy = '1';
    try {
      await send('stop-when', { [kind]: box.checked });
    } finally {
      delete box.dataset.busy;
      renderStops();
    }
  });
}

$('record').addEventListener('click', (event) => record(event.currentTarget.dataset.action));
$('open').addEventListener('click', () => send('open'));
$('auto-stop').addEventListener('change', (event) => send('duration', event.currentTarget.value));

const port = ext.runtime.connect({ name: 'popup' });
port.onMessage.addListener((message) => {
  if (!message || typeof message !== 'object') return;
  if (message.type === 'snapshot') {
    app.connection = message.connection || app.connection;
    takeStatus(message.status, message.receivedAt);
    takeMeter(message.meter);
  } else if (message.type === 'state') {
    takeStatus(message.status, message.receivedAt);
  } else if (message.type === 'meter') {
    takeMeter(message.meter);
  } else if (message.type === 'connection') {
    app.connection = message.connection;
  } else if (message.type === 'reply' && tabReplies.has(message.requestId)) {
    const resolve = tabReplies.get(message.requestId);
    tabReplies.delete(message.requestId);
    resolve(T.readReply(message.reply) || { accepted: false, message: '' });
  }
  render();
});

// Where the button is not in the toolbar (Chromium puts it in the
// Extensions menu), one line says how to keep it there.
if (ext.action && typeof ext.action.getUserSettings === 'function') {
  Promise.resolve(ext.action.getUserSettings()).then((settings) => {
    if (!settings || settings.isOnToolbar !== false) return;
    $('pin').textContent = T.pinHint(browserKind);
    $('pin').hidden = false;
  }, () => {});
}

// A busy status that is not followed by another shows as not answering.
setInterval(render, 1000);
render();
send('status');
