// The open recording's tracks: their list, the selected track's panel
// (name, range, remove), marking by typed times.

import { $, el, focusKey, restoreFocus, setDisabled } from '../dom.js';
import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as T from '../tracks.js';
import { duration, selectedTrack } from '../actions.js';

function renderList(store, s) {
  const key = focusKey();
  const busy = Boolean(s.exporting);
  $('tracks').replaceChildren(...s.tracks.map((track, index) => {
    const selected = index === s.selected;
    const anchorKey = F.trackKey(track.anchor);
    return el('li', { class: `track${selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select', 'aria-pressed': selected ? 'true' : 'false', 'data-focus': `track:${anchorKey}`,
        onclick: () => store.dispatch('selectTrack', index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'track-name', translate: 'no', text: track.name }),
        el('span', { class: 'track-range', text: `${F.formatTime(track.start)} – ${F.formatTime(track.end)}` }),
        el('span', { class: 'track-length', text: F.formatDuration(track.end - track.start) }),
      ]),
      el('button', {
        type: 'button', class: 'quiet small', 'data-focus': `preview:${anchorKey}`, 'aria-label': format(_('Preview “{name}”'), { name: track.name }), text: _('Preview'),
        disabled: busy, onclick: () => { store.dispatch('selectTrack', index); store.dispatch('previewTrack'); },
      }),
    ]);
  }));
  restoreFocus(key);
}

function renderRange(track) {
  if (document.activeElement !== $('track-start')) $('track-start').value = F.formatTime(track.start);
  if (document.activeElement !== $('track-end')) $('track-end').value = F.formatTime(track.end);
}

function renderPanel(s) {
  const track = selectedTrack(s);
  $('track-panel').hidden = Boolean(s.review) || !track;
  setDisabled($('track-preview'), Boolean(s.exporting));
  setDisabled($('track-export'), Boolean(s.exporting));
  if (!track) return;
  $('track-heading').textContent = track.name;
  if (document.activeElement !== $('track-name')) $('track-name').value = track.name;
  renderRange(track);
}

function buildTracks(store) {
  $('track-name').addEventListener('change', () => {
    const track = selectedTrack(store.state);
    const name = $('track-name').value.trim();
    if (!track) return;
    if (name) store.dispatch('renameTrack', name);
    else $('track-name').value = track.name;
  });

  const onRangeEdit = () => {
    const s = store.state;
    const track = selectedTrack(s);
    if (!track) return;
    const start = F.parseTime($('track-start').value);
    const end = F.parseTime($('track-end').value);
    const result = T.setRange(s.tracks, s.selected, start, end, duration(s));
    if (result.error) {
      store.dispatch('notify', { text: result.error, kind: 'error' });
      $('track-start').value = F.formatTime(track.start);
      $('track-end').value = F.formatTime(track.end);
      return;
    }
    store.dispatch('setTrackRange', { start, end });
  };
  $('track-start').addEventListener('change', onRangeEdit);
  $('track-end').addEventListener('change', onRangeEdit);

  // A track marked by typing its start and end.
  $('add-track').addEventListener('submit', (event) => {
    event.preventDefault();
    const s = store.state;
    const start = F.parseTime($('add-start').value);
    const end = F.parseTime($('add-end').value);
    const probe = T.setRange(s.tracks.concat([{ anchor: -1, start: 0, end: 0, name: '' }]), s.tracks.length, start, end, duration(s));
    if (probe.error) {
      store.dispatch('notify', { text: probe.error, kind: 'error' });
      return;
    }
    $('add-start').value = '';
    $('add-end').value = '';
    store.dispatch('addTrack', { start, end });
  });

  $('track-remove').addEventListener('click', () => {
    if (!selectedTrack(store.state)) return;
    store.dispatch('removeTrack');
    const next = selectedTrack(store.state);
    restoreFocus(next ? `track:${F.trackKey(next.anchor)}` : '');
    if (!next) store.dispatch('focusWaveform');
  });
  $('track-preview').addEventListener('click', () => store.dispatch('previewTrack'));
  // The export form takes the selected track as its target.
  $('track-export').addEventListener('click', () => {
    const track = selectedTrack(store.state);
    if (track) store.dispatch('chooseExportTarget', { key: F.trackKey(track.anchor), focus: true });
  });

  // While an edge is dragged only the panel's times follow; the list is
  // drawn again when the edge is let go.
  const dragging = (s) => Boolean(s.drag && s.drag.mode === 'edge');
  store.watch((s) => [s.doc, s.tracks, s.selected, s.review, s.exporting, dragging(s)], (s) => {
    if (!s.doc) return;
    for (const id of ['tracks', 'add-track']) $(id).hidden = Boolean(s.review);
    $('tracks-empty').hidden = Boolean(s.review) || s.tracks.length > 0;
    if (!dragging(s)) renderList(store, s);
  });
  store.watch((s) => [s.doc, s.tracks, s.selected, s.review, s.exporting], (s) => {
    if (s.doc) renderPanel(s);
  });
}

export { buildTracks };
