// The keyboard: the waveform's cursor and marking keys, the in-window
// record shortcut, and the desktop's global shortcut.

import { $ } from '../dom.js';
import { _ } from '../i18n.js';
import * as H from '../shortcut.js';
import * as K from '../keys.js';
import * as T from '../tracks.js';
import { duration } from '../actions.js';

// Arrows move the cursor (Alt for tenths), Shift with them selects a range
// that Enter marks as a track and Escape drops.
function onWaveformKey(store, event) {
  const state = store.state;
  const d = duration(state);
  if (!d) return;
  const select = event[K.WAVEFORM_SELECT];
  // Suggestions under review are changed in their list, not marked anew.
  if (state.review && (select || event.key === K.WAVEFORM_MARK)) return;
  let next = null;
  if (event.key in K.WAVEFORM_ARROWS) next = state.cursor + K.WAVEFORM_ARROWS[event.key] * (event[K.WAVEFORM_FINE] ? 0.1 : 1);
  else if (event.key in K.WAVEFORM_PAGES) next = state.cursor + K.WAVEFORM_PAGES[event.key];
  else if (K.WAVEFORM_ENDS[event.key] === 'start') next = 0;
  else if (K.WAVEFORM_ENDS[event.key] === 'end') next = d;
  if (next !== null) {
    event.preventDefault();
    store.dispatch('moveCursor', { to: Math.max(0, Math.min(d, Math.round(next * 10) / 10)), select });
  } else if (event.key === K.WAVEFORM_MARK && state.draft) {
    event.preventDefault();
    const range = state.draft;
    store.dispatch('dropSelection');
    if (range.end - range.start >= T.MIN_TRACK_SECONDS) store.dispatch('addTrack', range);
    else store.dispatch('notify', { text: _('A track must be at least half a second long.'), kind: 'error' });
  } else if (event.key === K.WAVEFORM_DROP && state.draft) {
    event.preventDefault();
    store.dispatch('dropSelection');
  }
}

function renderShortcut(status) {
  const shortcut = H.describe(status);
  $('shortcut-row').hidden = !shortcut.text;
  $('shortcut-text').textContent = shortcut.text;
  $('bind-shortcut').hidden = !shortcut.canBind;
}

function buildKeyboard(store) {
  $('waveform').addEventListener('keydown', (event) => onWaveformKey(store, event));
  $('bind-shortcut').addEventListener('click', () => store.dispatch('bindShortcut'));
  // The in-window shortcut does what the Record/Stop button would.
  document.addEventListener('keydown', (event) => {
    if (!H.isToggleKey(event)) return;
    event.preventDefault();
    store.dispatch('toggleRecording');
  });
  store.watch((s) => [s.status], (s) => renderShortcut(s.status));
}

export { buildKeyboard };
