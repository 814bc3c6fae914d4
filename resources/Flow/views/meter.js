// The live meter: peak and RMS bars, the spectrum bands, the clip warning.
// Readings come as "meterReading" actions, which change no state.

import { $, el } from '../dom.js';
import * as F from '../format.js';
import * as M from '../meter.js';
import * as S from '../state.js';

// Events only store the newest reading; one animation frame draws it, so
// the page never queues work behind the ten readings a second, and draws
// nothing while no reading arrives.
const meter = M.createMeter();
let meterFrame = 0;
let settleTimer = 0;
let lastMeterEvent = -Infinity;
const meterNodes = {};
const shown = { peak: null, rms: null, state: null, clip: null, styles: new Map() };
// Bar lengths in steps finer than the meter's pixels: a reading that moves
// nothing by a step (a steady tone, silence) changes no style, and the page
// is not drawn again.
const STEPS = 400;
const step = (fraction) => Math.round(fraction * STEPS) / STEPS;

function setStyle(node, property, value) {
  let styles = shown.styles.get(node);
  if (!styles) shown.styles.set(node, (styles = {}));
  if (styles[property] === value) return;
  styles[property] = value;
  node.style[property] = value;
}

function buildBands() {
  const bands = $('bands');
  meterNodes.bands = [];
  for (let i = 0; i < M.BANDS; i++) {
    const bar = el('div', { class: 'band' }, [el('div', { class: 'band-fill' })]);
    bands.append(bar);
    meterNodes.bands.push(bar.firstChild);
  }
  for (const id of ['peak-fill', 'peak-hold', 'rms-fill', 'peak-value', 'rms-value', 'peak-bar', 'rms-bar', 'meter-state', 'clip', 'meter']) meterNodes[id] = $(id);
}

// Readings belong to the session the status names; they stop with it.
function showSession(status) {
  meter.setSession(S.sessionId(status));
  if (!status || status.state !== 'recording') meter.reset();
  scheduleMeter();
}

function scheduleMeter() {
  if (!meterFrame) meterFrame = requestAnimationFrame(drawMeter);
}

function drawMeter() {
  meterFrame = 0;
  const now = performance.now();
  const frame = meter.frame(now);
  const n = meterNodes;
  setStyle(n['peak-fill'], 'clipPath', `inset(0 ${((1 - step(frame.peak)) * 100).toFixed(2)}% 0 0)`);
  setStyle(n['rms-fill'], 'transform', `scaleX(${step(frame.rms)})`);
  setStyle(n['peak-hold'], 'left', `${(step(frame.hold) * 100).toFixed(2)}%`);
  for (let i = 0; i < frame.bands.length; i++) setStyle(n.bands[i], 'transform', `scaleY(${step(frame.bands[i])})`);
  const peakText = F.formatDb(frame.peakDb), rmsText = F.formatDb(frame.rmsDb);
  if (shown.peak !== peakText) {
    n['peak-value'].textContent = peakText;
    n['peak-bar'].setAttribute('aria-valuenow', frame.peakDb.toFixed(0));
    n['peak-bar'].setAttribute('aria-valuetext', peakText);
    shown.peak = peakText;
  }
  if (shown.rms !== rmsText) {
    n['rms-value'].textContent = rmsText;
    n['rms-bar'].setAttribute('aria-valuenow', frame.rmsDb.toFixed(0));
    n['rms-bar'].setAttribute('aria-valuetext', rmsText);
    shown.rms = rmsText;
  }
  if (shown.state !== frame.state) {
    n['meter-state'].textContent = frame.label;
    n.meter.dataset.state = frame.state;
    shown.state = frame.state;
  }
  if (shown.clip !== frame.clip) {
    n.clip.hidden = !frame.clip;
    shown.clip = frame.clip;
  }
  // Should the readings stop, the hold still falls and the clip warning
  // times out: a few redraws a second until they rest. A reading that
  // arrives in time replaces them.
  clearTimeout(settleTimer);
  settleTimer = now - lastMeterEvent < 3500 ? setTimeout(scheduleMeter, 250) : 0;
}

function buildMeter(store) {
  buildBands();
  store.on('meterReading', (reading) => {
    if (meter.accept(reading, performance.now())) {
      lastMeterEvent = performance.now();
      scheduleMeter();
    }
  });
  store.watch((s) => [s.status], (s) => showSession(s.status));
  drawMeter();
}

export { buildMeter };
