// The open recording: its facts, its waveform, and what a pointer does on
// the waveform (select, mark a track by dragging, move a track's edge).

import { $ } from '../dom.js';
import { _, countText, format } from '../i18n.js';
import * as F from '../format.js';
import * as T from '../tracks.js';
import * as W from '../waveform.js';
import { duration, shownTracks } from '../actions.js';

const WAVE_HEIGHT = 190;

function renderFacts(doc) {
  // Titles are the user's words: no translation touches them.
  $('detail-title').setAttribute('translate', 'no');
  $('detail-title').textContent = F.recordingTitle(doc);
  const facts = [F.formatDate(doc.created), F.formatDuration(doc.duration)];
  if (typeof doc.sampleRate === 'number') facts.push(`${(doc.sampleRate / 1000).toLocaleString()} kHz`);
  if (typeof doc.channels === 'number') facts.push(doc.channels === 1 ? _('mono') : doc.channels === 2 ? _('stereo') : countText('{count} channel', '{count} channels', doc.channels));
  if (F.recordingNote(doc)) facts.push(F.recordingNote(doc));
  $('detail-meta').textContent = facts.join(' · ');
}

function buildRecording(store) {
  const canvas = $('waveform');
  let colors = null;
  // The envelope cut to the canvas's width, made again for a new envelope
  // or width.
  let cut = { envelope: null, width: 0, columns: null };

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

  function draw() {
    const s = store.state;
    if (!s.doc || $('detail-body').hidden) return;
    const width = Math.max(1, Math.floor(canvas.clientWidth));
    if (cut.envelope !== s.envelope || cut.width !== width) cut = { envelope: s.envelope, width, columns: W.columns(s.envelope, width) };
    if (!colors) readColors();
    const ratio = canvas.width / width;
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    const d = duration(s);
    W.draw(ctx, width, WAVE_HEIGHT, {
      duration: d, columns: cut.columns, tracks: shownTracks(s), selectedIndex: s.review ? s.review.selected : s.selected,
      draft: s.draft, cursor: s.cursor, focused: s.focused, playhead: s.playhead, colors,
    });
    canvas.setAttribute('aria-valuemax', d.toFixed(1));
    canvas.setAttribute('aria-valuenow', s.cursor.toFixed(1));
    const parts = [format(_('Cursor at {time} of {duration}'), { time: F.formatTime(s.cursor), duration: F.formatTime(d) })];
    if (s.draft) parts.push(format(_('selection {start} to {end}, Enter marks it as a track'), { start: F.formatTime(s.draft.start), end: F.formatTime(s.draft.end) }));
    canvas.setAttribute('aria-valuetext', parts.join(', '));
  }

  // Levels the waveform asks for: one per pixel column it can show. Before
  // the view is first shown, the panel's width stands in for the canvas's.
  const columns = () => canvas.clientWidth || ($('detail').clientWidth - 40) || 1024;

  function resize() {
    const ratio = window.devicePixelRatio || 1;
    const width = Math.max(1, Math.floor(canvas.clientWidth));
    canvas.width = Math.round(width * ratio);
    canvas.height = Math.round(WAVE_HEIGHT * ratio);
    draw();
    store.dispatch('waveformResized', columns());
  }

  function timeAt(event) {
    const rect = canvas.getBoundingClientRect();
    const x = Math.max(0, Math.min(rect.width, event.clientX - rect.left));
    return rect.width ? (x / rect.width) * duration(store.state) : 0;
  }

  const edgeTolerance = () => (6 / (canvas.getBoundingClientRect().width || 1)) * duration(store.state);

  function onPointerDown(event) {
    const s = store.state;
    if (event.button !== 0 || !duration(s)) return;
    const t = timeAt(event);
    const hit = T.hitTest(shownTracks(s), t, edgeTolerance());
    if (s.review) {
      // Under review only the suggestions' edges move.
      if (hit && hit.edge !== 'body') store.dispatch('startDrag', { mode: 'review-edge', index: hit.index, edge: hit.edge });
      if (hit) store.dispatch('selectSuggestion', hit.index);
      if (store.state.drag) canvas.setPointerCapture(event.pointerId);
      event.preventDefault();
      return;
    }
    if (hit && hit.edge !== 'body') {
      store.dispatch('startDrag', { mode: 'edge', index: hit.index, edge: hit.edge, moved: false });
      store.dispatch('selectTrack', hit.index);
    } else if (hit) {
      store.dispatch('startDrag', { mode: 'select' });
      store.dispatch('selectTrack', hit.index);
    } else {
      store.dispatch('startDrag', { mode: 'create', t0: t });
    }
    canvas.setPointerCapture(event.pointerId);
    canvas.focus({ preventScroll: true });
    event.preventDefault();
  }

  function onPointerMove(event) {
    const s = store.state;
    const t = timeAt(event);
    if (s.drag) {
      store.dispatch('dragTo', t);
      return;
    }
    const hit = duration(s) ? T.hitTest(shownTracks(s), t, edgeTolerance()) : null;
    canvas.style.cursor = hit && hit.edge !== 'body' ? 'ew-resize' : hit ? 'pointer' : 'crosshair';
  }

  function endDrag(event, cancelled) {
    const { drag, draft } = store.state;
    if (!drag) return;
    store.dispatch('endDrag', { cancelled, t: timeAt(event) });
    if (drag.mode === 'create' && !cancelled && draft && draft.end - draft.start >= T.MIN_TRACK_SECONDS) store.dispatch('addTrack', draft);
  }

  $('close-detail').addEventListener('click', () => store.dispatch('closeRecording'));
  canvas.addEventListener('pointerdown', onPointerDown);
  canvas.addEventListener('pointermove', onPointerMove);
  canvas.addEventListener('pointerup', (event) => endDrag(event, false));
  canvas.addEventListener('pointercancel', (event) => endDrag(event, true));
  canvas.addEventListener('focus', () => store.dispatch('waveformFocused', true));
  canvas.addEventListener('blur', () => store.dispatch('waveformFocused', false));
  store.on('focusWaveform', () => canvas.focus());
  if (typeof ResizeObserver === 'function') {
    const observer = new ResizeObserver(() => resize());
    observer.observe(canvas);
    // While no recording is open the panel's width is what the next one gets.
    new ResizeObserver(() => store.dispatch('waveformResized', columns())).observe($('detail'));
  } else {
    window.addEventListener('resize', resize);
  }
  const darkQuery = window.matchMedia('(prefers-color-scheme: dark)'); // not translated: a media query
  if (darkQuery.addEventListener) darkQuery.addEventListener('change', () => { readColors(); draw(); });
  readColors();
  store.dispatch('waveformResized', columns());

  // The panel shows a recording once its document came; while the next one
  // loads, the last one stays.
  store.watch((s) => [s.openId, s.doc], (s) => {
    if (s.doc) {
      renderFacts(s.doc);
      $('detail-empty').hidden = true;
      $('detail-body').hidden = false;
    } else if (!s.openId) {
      $('detail-body').hidden = true;
      $('detail-empty').hidden = false;
    }
  });
  // A document shown anew may meet a canvas of another size.
  store.on('showDocument', resize);
  store.watch((s) => [s.doc, s.envelope, s.tracks, s.review, s.selected, s.draft, s.cursor, s.focused, s.playhead], draw);
}

export { buildRecording };
