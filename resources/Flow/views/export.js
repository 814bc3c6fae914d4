// Export: the form (target, format, bitrate, file name), the progress of
// an export or a preview, the tracks of an export of every track.

import { $, el, setDisabled } from '../dom.js';
import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as S from '../state.js';
import * as SG from '../suggestions.js';
import { exportTrack } from '../actions.js';

// The export formats the app offers, rebuilt only when they change so
// that an open list is left alone.
let shownFormats = '';
function renderFormats(preferences) {
  const select = $('export-format');
  const offered = S.choices(preferences).formats;
  const key = JSON.stringify(offered);
  if (key === shownFormats) return;
  shownFormats = key;
  const value = select.value;
  select.replaceChildren(...offered.map((f) => el('option', { value: f.key, text: f.label })));
  if (offered.some((f) => f.key === value)) select.value = value;
}

function renderForm(s) {
  const targetSelect = $('export-target');
  const options = [el('option', { value: '', text: _('Whole recording') })].concat(s.tracks.map((track) =>
    el('option', { value: F.trackKey(track.anchor), text: format(_('{name} ({start} – {end})'), { name: track.name, start: F.formatTime(track.start), end: F.formatTime(track.end) }) })));
  targetSelect.replaceChildren(...options);
  const target = exportTrack(s);
  targetSelect.value = target ? F.trackKey(target.anchor) : '';

  const formatKey = $('export-format').value || 'mp3';
  const info = S.formatInfo(formatKey, s.preferences);
  const bitrateSelect = $('export-bitrate');
  if (info.bitrates.length) {
    bitrateSelect.replaceChildren(...info.bitrates.map((b) => el('option', { value: b, text: format(_('{rate} kbit/s'), { rate: b }) })));
    bitrateSelect.value = String(S.bitrateFor(formatKey, s.preferences));
    bitrateSelect.disabled = false;
  } else {
    bitrateSelect.replaceChildren(el('option', { value: '', text: _('Lossless') }));
    bitrateSelect.disabled = true;
  }
  if (!s.exportNameEdited && s.doc) $('export-name').value = S.exportFileName(s.doc, target);
  const busy = Boolean(s.exporting);
  setDisabled($('export-start'), busy || !s.doc);
  setDisabled($('export-all'), busy || !s.doc || !s.tracks.length);
}

function renderProgress(progress) {
  $('progress').hidden = !progress;
  if (!progress) return;
  $('progress-label').textContent = progress.label;
  const bar = $('progress-bar');
  if (typeof progress.fraction === 'number') {
    bar.value = Math.max(0, Math.min(1, progress.fraction));
    $('progress-value').textContent = `${Math.round(bar.value * 100)}%`;
  } else {
    bar.removeAttribute('value');
    $('progress-value').textContent = '';
  }
}

function renderRows(rows) {
  const list = $('batch-tracks');
  list.hidden = !rows;
  if (!rows) return;
  list.replaceChildren(...rows.map((row) => el('li', { class: `batch-track ${row.state}` }, [
    el('span', { class: 'batch-file', text: row.file }),
    el('span', { class: 'batch-state', text: row.state === 'exporting' ? `${Math.round((row.fraction || 0) * 100)}%` : SG.stateLabel(row.state) }),
  ])));
}

function buildExport(store) {
  const format = () => $('export-format').value || 'mp3';
  const redraw = () => renderForm(store.state);
  $('export-format').addEventListener('change', redraw);
  $('export-target').addEventListener('change', () => store.dispatch('chooseExportTarget', { key: $('export-target').value }));
  $('export-name').addEventListener('input', () => {
    if (!store.state.exportNameEdited) store.dispatch('exportNameEdited');
  });
  $('export-bitrate').addEventListener('change', async () => {
    await store.dispatch('setExportBitrate', { format: format(), bitrate: Number($('export-bitrate').value) });
    // A refused bitrate goes back to the stored one.
    redraw();
  });
  $('export-start').addEventListener('click', () => store.dispatch('exportRecording', { name: $('export-name').value, format: format() }));
  $('export-all').addEventListener('click', () => store.dispatch('exportAll', { pattern: $('export-pattern').value, format: format() }));
  $('export-pattern').value = SG.DEFAULT_PATTERN;
  $('progress-cancel').addEventListener('click', () => store.dispatch('cancelExport'));
  store.on('chooseExportTarget', ({ focus }) => { if (focus) $('export-name').focus(); });

  store.watch((s) => [s.preferences], (s) => renderFormats(s.preferences));
  store.watch((s) => [s.doc, s.tracks, s.exportTarget, s.exportNameEdited, s.preferences, s.exporting], renderForm);
  store.watch((s) => [s.progress], (s) => renderProgress(s.progress));
  store.watch((s) => [s.exportRows], (s) => renderRows(s.exportRows));
}

export { buildExport };
