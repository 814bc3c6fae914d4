// The open recording's tracks: their list, the selected track's panel
// (name, range, remove), marking by typed times, and saving them.

import { $, el, focusKey, restoreFocus } from '../dom.js';
import * as F from '../format.js';
import * as G from '../tags.js';
import * as T from '../tracks.js';
import { app, duration, request, selectedTrack, updates } from './app.js';
import { renderExportChoices, runExport } from './export.js';
import { renderTrackIdentify } from './identify.js';
import { adoptDocument } from './list.js';
import { fail, say } from './messages.js';
import { renderTrackArt } from './pictures.js';
import { canvas, drawWaveform, renderDetail, takeEnvelope, waveformColumns } from './recording.js';
import { renderTagFields } from './tags.js';

function selectTrack(index) {
  app.selected = index;
  renderTracks();
  renderTrackPanel();
  drawWaveform();
}

function addTrack(range) {
  const added = T.addTrack(app.tracks, range);
  if (!added) return;
  app.tracks = added.tracks;
  app.selected = app.tracks.indexOf(added.track);
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  saveTracks();
  say(`Marked “${added.track.name}” from ${F.formatTime(added.track.start)} to ${F.formatTime(added.track.end)}.`);
}

// The tracks go to the document as "settings" and "trackNames"; "update"
// replaces both whole, so each save carries all tracks.
function saveTracks(extra) {
  const id = app.openId;
  if (!id || !app.doc) return Promise.resolve();
  const written = T.writeTracks(app.tracks, app.doc.settings);
  Object.assign(app.doc, written, extra || {});
  return updates.update(id, Object.assign({}, written, extra || {})).then(adoptDocument, (error) => {
    fail(error);
    reloadOpenDocument(id);
  });
}

// After a failed save the page shows what the document really holds.
async function reloadOpenDocument(id) {
  if (updates.busy(id)) return;
  try {
    const doc = await request({ type: 'get', id, envelopeColumns: waveformColumns() });
    if (app.openId === id && !updates.busy(id)) {
      const selectedAnchor = selectedTrack() && selectedTrack().anchor;
      app.doc = takeEnvelope(doc);
      app.tracks = T.readTracks(doc);
      app.selected = app.tracks.findIndex((t) => t.anchor === selectedAnchor);
      renderDetail();
    }
  } catch (error) {
    fail(error);
  }
}

function renderTracks() {
  const key = focusKey();
  const list = $('tracks');
  list.replaceChildren(...app.tracks.map((track, index) => {
    const selected = index === app.selected;
    const anchorKey = F.trackKey(track.anchor);
    return el('li', { class: `track${selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select', 'aria-pressed': selected ? 'true' : 'false', 'data-focus': `track:${anchorKey}`,
        onclick: () => selectTrack(index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'track-name', text: track.name }),
        el('span', { class: 'track-range', text: `${F.formatTime(track.start)} – ${F.formatTime(track.end)}` }),
        el('span', { class: 'track-length', text: F.formatDuration(track.end - track.start) }),
      ]),
      el('button', {
        type: 'button', class: 'quiet small', 'data-focus': `preview:${anchorKey}`, 'aria-label': `Preview “${track.name}”`, text: 'Preview',
        onclick: () => { selectTrack(index); runExport('preview'); },
      }),
    ]);
  }));
  $('tracks-empty').hidden = app.tracks.length > 0;
  restoreFocus(key);
}

function renderTrackRange() {
  const track = selectedTrack();
  if (!track) return;
  if (document.activeElement !== $('track-start')) $('track-start').value = F.formatTime(track.start);
  if (document.activeElement !== $('track-end')) $('track-end').value = F.formatTime(track.end);
}

function renderTrackPanel() {
  const track = selectedTrack();
  $('track-panel').hidden = !track;
  if (!track) return;
  $('track-heading').textContent = track.name;
  if (document.activeElement !== $('track-name')) $('track-name').value = track.name;
  renderTrackRange();
  renderTagFields('ttag', G.tagsOfTrack(app.doc, track.anchor));
  renderTrackArt(track);
  renderTrackIdentify(track);
}

function onNameEdit() {
  const track = selectedTrack();
  const name = $('track-name').value.trim();
  if (!track) return;
  if (!name) {
    $('track-name').value = track.name;
    return;
  }
  app.tracks = app.tracks.map((t) => (t === track ? Object.assign({}, t, { name }) : t));
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  drawWaveform();
  saveTracks();
}

function onRangeEdit() {
  const track = selectedTrack();
  if (!track) return;
  const start = F.parseTime($('track-start').value);
  const end = F.parseTime($('track-end').value);
  const result = T.setRange(app.tracks, app.selected, start, end, duration());
  if (result.error) {
    say(result.error, 'error');
    $('track-start').value = F.formatTime(track.start);
    $('track-end').value = F.formatTime(track.end);
    return;
  }
  const moved = result.tracks.find((t) => t.anchor === track.anchor);
  app.tracks = result.tracks;
  app.selected = app.tracks.indexOf(moved);
  renderTracks();
  renderTrackPanel();
  drawWaveform();
  saveTracks();
}
// A track marked by typing its start and end.
function onAddTrack(event) {
  event.preventDefault();
  const start = F.parseTime($('add-start').value);
  const end = F.parseTime($('add-end').value);
  const probe = T.setRange(app.tracks.concat([{ anchor: -1, start: 0, end: 0, name: '' }]), app.tracks.length, start, end, duration());
  if (probe.error) {
    say(probe.error, 'error');
    return;
  }
  $('add-start').value = '';
  $('add-end').value = '';
  addTrack({ start, end });
}

function removeTrack() {
  const track = selectedTrack();
  if (!track) return;
  app.tracks = app.tracks.filter((t) => t !== track);
  app.selected = Math.min(app.selected, app.tracks.length - 1);
  const trackTags = G.trackTagsWithout(app.doc, track.anchor);
  renderTracks();
  renderTrackPanel();
  renderExportChoices();
  drawWaveform();
  saveTracks({ trackTags });
  say(`Removed “${track.name}”.`);
  const next = selectedTrack();
  restoreFocus(next ? `track:${F.trackKey(next.anchor)}` : '');
  if (!next) canvas.focus();
}

// Export of the selected track: the export form takes it as its target.
function exportSelected() {
  const track = selectedTrack();
  if (!track) return;
  $('export-target').value = F.trackKey(track.anchor);
  app.exportName.edited = false;
  renderExportChoices();
  $('export-name').focus();
}

function buildTracks() {
  $('track-name').addEventListener('change', onNameEdit);
  $('track-start').addEventListener('change', onRangeEdit);
  $('track-end').addEventListener('change', onRangeEdit);
  $('add-track').addEventListener('submit', onAddTrack);
  $('track-remove').addEventListener('click', removeTrack);
  $('track-preview').addEventListener('click', () => runExport('preview'));
  $('track-export').addEventListener('click', exportSelected);
}

export {
  addTrack, buildTracks, reloadOpenDocument, renderTrackPanel, renderTrackRange, renderTracks, saveTracks, selectTrack,
};
