// The open recording: its facts, its waveform, and what a pointer does on
// the waveform (select, mark a track by dragging, move a track's edge).

import { $, restoreFocus } from '../dom.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import * as G from '../tags.js';
import * as T from '../tracks.js';
import * as SG from '../suggestions.js';
import * as W from '../waveform.js';
import { app, duration, request, shownTracks } from './app.js';
import { renderExportChoices } from './export.js';
import { resetIdentify } from './identify.js';
import { recordingList } from './list.js';
import { fail } from './messages.js';
import { stopPreview } from './preview.js';
import { renderReview, selectSuggestion } from './review.js';
import { renderTagFields } from './tags.js';
import { addTrack, renderTrackPanel, renderTrackRange, renderTracks, saveTracks, selectTrack } from './tracks.js';

const docSeq = R.createSequencer();

async function openRecording(id, known) {
  const before = app.openId;
  if (app.openId !== id) resetView();
  app.openId = id;
  recordingList.refresh([before, id]);
  const ticket = docSeq.next();
  if (known && Array.isArray(known.envelope)) {
    docSeq.accept(ticket);
    showDocument(known);
    return;
  }
  try {
    const doc = await request({ type: 'get', id, envelopeColumns: waveformColumns() });
    if (docSeq.accept(ticket) && app.openId === id) showDocument(doc);
  } catch (error) {
    if (app.openId === id) closeRecording();
    fail(error);
  }
}

// The waveform's envelope moves out of the document into one typed array.
function takeEnvelope(doc) {
  const levels = Array.isArray(doc.envelope) ? doc.envelope : [];
  app.envelope = Float32Array.from(levels, (v) => (typeof v === 'number' && v > 0 ? v : 0));
  app.envelopeLength = typeof doc.envelopeLength === 'number' ? doc.envelopeLength : levels.length;
  app.columnsKey = '';
  const rest = Object.assign({}, doc);
  delete rest.envelope;
  delete rest.envelopeLength;
  return rest;
}

function showDocument(doc) {
  doc = takeEnvelope(doc);
  app.doc = doc;
  app.tracks = T.readTracks(doc);
  app.selected = app.tracks.length ? 0 : -1;
  app.cursor = 0;
  app.keyAnchor = null;
  app.draft = null;
  app.columnsKey = '';
  app.exportName.edited = false;
  app.review = null;
  $('detail-empty').hidden = true;
  $('detail-body').hidden = false;
  renderDetail();
  resizeWaveform();
}

function resetView() {
  resetIdentify();
  app.doc = null;
  app.envelope = new Float32Array(0);
  app.envelopeLength = 0;
  app.tracks = [];
  app.selected = -1;
  app.drag = null;
  app.draft = null;
  app.review = null;
  stopPreview();
}

function closeRecording() {
  const wasOpen = app.openId;
  app.openId = null;
  resetView();
  $('detail-body').hidden = true;
  $('detail-empty').hidden = false;
  recordingList.refresh([wasOpen]);
  if (wasOpen) restoreFocus(`open:${wasOpen}`);
}

function renderDetail() {
  const doc = app.doc;
  if (!doc) return;
  $('detail-title').textContent = F.recordingTitle(doc);
  const facts = [F.formatDate(doc.created), F.formatDuration(doc.duration)];
  if (typeof doc.sampleRate === 'number') facts.push(`${(doc.sampleRate / 1000).toLocaleString()} kHz`);
  if (typeof doc.channels === 'number') facts.push(doc.channels === 1 ? 'mono' : doc.channels === 2 ? 'stereo' : `${doc.channels} channels`);
  if (typeof doc.note === 'string' && doc.note) facts.push(doc.note);
  $('detail-meta').textContent = facts.join(' · ');
  renderTracks();
  renderTrackPanel();
  renderTagFields('rtag', G.readTags(doc.tags));
  renderExportChoices();
  renderReview();
  drawWaveform();
}

// ---- waveform ------------------------------------------------------------------

const canvas = $('waveform');
const WAVE_HEIGHT = 190;
let colors = null;

function readColors() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  colors = {
    background: v('--wave-bg'), wave: v('--wave'), centre: v('--wave-centre'), track: v('--track'),
    trackSelected: v('--track-selected'), draft: v('--draft'), edge: v('--edge'), edgeSelected: v('--accent'),
    label: v('--text'), cursor: v('--text'), playhead: v('--playhead'), axisLine: v('--line'), axisText: v('--muted'),
    font: getComputedStyle(document.body).fontFamily,
  };
}

function resizeWaveform() {
  const ratio = window.devicePixelRatio || 1;
  const width = Math.max(1, Math.floor(canvas.clientWidth));
  canvas.width = Math.round(width * ratio);
  canvas.height = Math.round(WAVE_HEIGHT * ratio);
  drawWaveform();
  refineEnvelope();
}

// Levels the waveform asks for: one per pixel column it can show. Before
// the view is first shown, the panel's width stands in for the canvas's.
function waveformColumns() {
  const width = canvas.clientWidth || ($('detail').clientWidth - 40) || 1024;
  return Math.max(64, Math.ceil(width));
}

// A waveform grown wider (a larger window, zooming out) than the levels
// it has asks for a finer envelope, which replaces the one it had.
const envelopeSeq = R.createSequencer();
let refineTimer = 0;
function refineEnvelope() {
  clearTimeout(refineTimer);
  const columns = waveformColumns();
  if (!app.doc || app.envelope.length >= Math.min(columns, app.envelopeLength)) return;
  const id = app.openId;
  refineTimer = setTimeout(async () => {
    const ticket = envelopeSeq.next();
    try {
      const doc = await request({ type: 'get', id, envelopeColumns: columns });
      if (envelopeSeq.accept(ticket) && app.openId === id && app.doc) {
        takeEnvelope(doc);
        drawWaveform();
      }
    } catch (error) {
      fail(error);
    }
  }, 150);
}

function drawWaveform() {
  if (!app.doc || $('detail-body').hidden) return;
  const width = Math.max(1, Math.floor(canvas.clientWidth));
  if (app.columnsKey === '' || !app.columns || app.columns.length !== width) {
    app.columns = W.columns(app.envelope, width);
    app.columnsKey = `${app.openId}:${width}`;
  }
  if (!colors) readColors();
  const ratio = canvas.width / width;
  const ctx = canvas.getContext('2d');
  ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
  W.draw(ctx, width, WAVE_HEIGHT, {
    duration: duration(), columns: app.columns, tracks: shownTracks(), selectedIndex: app.review ? app.review.selected : app.selected,
    draft: app.draft, cursor: app.cursor, focused: app.focused, playhead: app.playhead, colors,
  });
  canvas.setAttribute('aria-valuemax', duration().toFixed(1));
  canvas.setAttribute('aria-valuenow', app.cursor.toFixed(1));
  const parts = [`Cursor at ${F.formatTime(app.cursor)} of ${F.formatTime(duration())}`];
  if (app.draft) parts.push(`selection ${F.formatTime(app.draft.start)} to ${F.formatTime(app.draft.end)}, Enter marks it as a track`);
  canvas.setAttribute('aria-valuetext', parts.join(', '));
}

function timeAt(event) {
  const rect = canvas.getBoundingClientRect();
  const x = Math.max(0, Math.min(rect.width, event.clientX - rect.left));
  return rect.width ? (x / rect.width) * duration() : 0;
}

function edgeTolerance() {
  const width = canvas.getBoundingClientRect().width || 1;
  return (6 / width) * duration();
}

function onPointerDown(event) {
  if (event.button !== 0 || !duration()) return;
  const t = timeAt(event);
  const hit = T.hitTest(shownTracks(), t, edgeTolerance());
  if (app.review) {
    // Under review only the suggestions' edges move.
    if (hit && hit.edge !== 'body') app.drag = { mode: 'review-edge', index: hit.index, edge: hit.edge };
    if (hit) selectSuggestion(hit.index);
    if (app.drag) canvas.setPointerCapture(event.pointerId);
    event.preventDefault();
    return;
  }
  if (hit && hit.edge !== 'body') {
    app.drag = { mode: 'edge', index: hit.index, edge: hit.edge, moved: false };
    selectTrack(hit.index);
  } else if (hit) {
    app.drag = { mode: 'select' };
    selectTrack(hit.index);
  } else {
    app.drag = { mode: 'create', t0: t };
    app.draft = null;
  }
  canvas.setPointerCapture(event.pointerId);
  canvas.focus({ preventScroll: true });
  event.preventDefault();
}

function onPointerMove(event) {
  const t = timeAt(event);
  const drag = app.drag;
  if (!drag) {
    const hit = duration() ? T.hitTest(shownTracks(), t, edgeTolerance()) : null;
    canvas.style.cursor = hit && hit.edge !== 'body' ? 'ew-resize' : hit ? 'pointer' : 'crosshair';
    return;
  }
  if (drag.mode === 'review-edge') {
    app.review.items = SG.moveEdge(app.review.items, drag.index, drag.edge, t, duration());
    renderReview();
    drawWaveform();
  } else if (drag.mode === 'edge') {
    app.tracks = T.moveEdge(app.tracks, drag.index, drag.edge, t, duration());
    drag.moved = true;
    renderTrackRange();
    drawWaveform();
  } else if (drag.mode === 'create') {
    app.draft = T.dragRange(app.tracks, drag.t0, t, duration());
    drawWaveform();
  }
}

function endDrag(event, cancelled) {
  const drag = app.drag;
  if (!drag) return;
  app.drag = null;
  if (drag.mode === 'edge' && drag.moved && !cancelled) {
    renderTracks();
    saveTracks();
  } else if (drag.mode === 'create') {
    const range = app.draft;
    app.draft = null;
    if (!cancelled && range && range.end - range.start >= T.MIN_TRACK_SECONDS) {
      addTrack(range);
    } else if (!cancelled) {
      app.cursor = Math.max(0, Math.min(duration(), timeAt(event)));
      app.keyAnchor = null;
    }
  }
  drawWaveform();
}

function buildRecording() {
  $('close-detail').addEventListener('click', closeRecording);
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerup', (event) => endDrag(event, false));
  canvas.addEventListener('pointercancel', (event) => endDrag(event, true));
  canvas.addEventListener('focus', () => { app.focused = true; drawWaveform(); });
  canvas.addEventListener('blur', () => { app.focused = false; drawWaveform(); });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => resizeWaveform()).observe(canvas);
  else window.addEventListener('resize', resizeWaveform);
  const darkQuery = window.matchMedia('(prefers-color-scheme: dark)');
  const onTheme = () => { readColors(); drawWaveform(); };
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', onTheme);
  readColors();
}

export {
  buildRecording, canvas, closeRecording, drawWaveform, openRecording, renderDetail, takeEnvelope, waveformColumns,
};
