// The popup: shows what the background passes on from the relay, and sends
// each choice as one native message to the command handler. Opening it asks
// the app for its status, so that a fresh popup shows the truth.
import * as format from './format.js';
import * as M from './meter.js';
import * as state from './state.js';
import { createToolbar } from './toolbar.js';

const ext = globalThis.browser || globalThis.chrome;
const T = createToolbar(format, state, M);
const $ = (id) => document.getElementById(id);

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
  const view = T.popupView(app.status, app.connection, app.reply, app.pending, app.receivedAt, Date.now());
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
  // The first usable state puts the keyboard on the main button.
  if (!app.focused && !record.disabled) {
    app.focused = true;
    if (document.activeElement === document.body || !document.activeElement) record.focus();
  }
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
  try {
    const raw = await ext.runtime.sendNativeMessage(T.COMMAND_HOST, message);
    app.reply = T.readReply(raw) || { accepted: false, message: 'Karvona\u2019s helper gave an answer this extension does not understand.' };
  } catch (error) {
    app.reply = { accepted: false, message: T.hostProblem(error && error.message) };
  }
  app.pending = null;
  if (!app.reply.accepted) showChoice();
  render();
}

$('record').addEventListener('click', (event) => send(event.currentTarget.dataset.action));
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
  }
  render();
});

// A busy status that is not followed by another shows as not answering.
setInterval(render, 1000);
render();
send('status');
