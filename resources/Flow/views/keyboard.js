// The keyboard: the waveform's cursor and marking keys, the in-window
// record shortcut, and the desktop's global shortcut.

import { $ } from '../dom.js';
import * as H from '../shortcut.js';
import * as T from '../tracks.js';
import { app, duration } from './app.js';
import { say } from './messages.js';
import { canvas, drawWaveform, openRecording } from './recording.js';
import { askStatus } from './status.js';
import { addTrack } from './tracks.js';

// Arrows move the cursor (Alt for tenths), Shift with them selects a range
// that Enter marks as a track and Escape drops.
function onWaveformKey(event) {
  const d = duration();
  if (!d) return;
  // Suggestions under review are changed in their list, not marked anew.
  if (app.review && (event.shiftKey || event.key === 'Enter')) return;
  const steps = { ArrowLeft: -1, ArrowRight: 1, PageUp: -10, PageDown: 10 };
  let next = null;
  if (event.key in steps) next = app.cursor + steps[event.key] * (event.altKey ? 0.1 : 1);
  else if (event.key === 'Home') next = 0;
  else if (event.key === 'End') next = d;
  if (next !== null) {
    event.preventDefault();
    next = Math.max(0, Math.min(d, Math.round(next * 10) / 10));
    if (event.shiftKey) {
      if (app.keyAnchor === null) app.keyAnchor = app.cursor;
      app.cursor = next;
      app.draft = T.dragRange(app.tracks, app.keyAnchor, app.cursor, d);
    } else {
      app.cursor = next;
      app.keyAnchor = null;
      app.draft = null;
    }
    drawWaveform();
  } else if (event.key === 'Enter' && app.draft) {
    event.preventDefault();
    const range = app.draft;
    app.draft = null;
    app.keyAnchor = null;
    if (range.end - range.start >= T.MIN_TRACK_SECONDS) addTrack(range);
    else say('A track must be at least half a second long.', 'error');
    drawWaveform();
  } else if (event.key === 'Escape' && app.draft) {
    event.preventDefault();
    app.draft = null;
    app.keyAnchor = null;
    drawWaveform();
  }
}

// ---- the desktop: shortcuts, recordings opened from a notification

function renderShortcut(status) {
  const shortcut = H.describe(status);
  $('shortcut-row').hidden = !shortcut.text;
  $('shortcut-text').textContent = shortcut.text;
  $('bind-shortcut').hidden = !shortcut.canBind;
}

function buildKeyboard() {
  canvas.addEventListener('keydown', onWaveformKey);
  $('bind-shortcut').addEventListener('click', () => askStatus({ type: 'bind-shortcut' }));
  // The in-window shortcut does what the Record/Stop button would.
  document.addEventListener('keydown', (event) => {
    if (!H.isToggleKey(event)) return;
    event.preventDefault();
    if (!$('record').disabled) $('record').click();
  });
  window.addEventListener('karvonaopenrecording', (event) => {
    const id = event.detail && event.detail.id;
    if (typeof id === 'string') openRecording(id);
  });
}

export { buildKeyboard, renderShortcut };
