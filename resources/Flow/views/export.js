// Export: the form (target, format, bitrate, file name), an export or a
// preview with its progress, an export another page started, and the
// export of every track into a folder.

import { $, el } from '../dom.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import * as S from '../state.js';
import * as SG from '../suggestions.js';
import { app, request, selectedTrack } from './app.js';
import { ask, fail, say } from './messages.js';
import { playPreview } from './preview.js';
import { applyPreferences, refreshStatus } from './status.js';

function buildExport() {
  $('export-format').addEventListener('change', renderExportChoices);
  $('export-target').addEventListener('change', () => {
    app.exportName.edited = false;
    renderExportChoices();
  });
  $('export-name').addEventListener('input', () => { app.exportName.edited = true; });
  $('export-bitrate').addEventListener('change', async () => {
    const formatKey = $('export-format').value;
    const bitrate = Number($('export-bitrate').value);
    try {
      const reply = await request({ type: 'set-export-bitrate', format: formatKey, bitrate });
      applyPreferences(reply && reply.preferences);
    } catch (error) {
      fail(error);
      renderExportChoices();
    }
  });
  $('export-start').addEventListener('click', () => runExport('export'));
  $('export-all').addEventListener('click', exportAll);
  $('export-pattern').value = SG.DEFAULT_PATTERN;
  $('progress-cancel').addEventListener('click', async () => {
    try {
      await request({ type: 'cancel-export' });
      $('progress-label').textContent = 'Cancelling…';
    } catch (error) {
      fail(error);
    }
  });
}

function exportTarget() {
  const key = $('export-target').value;
  return key ? app.tracks.find((t) => F.trackKey(t.anchor) === key) || null : null;
}

function renderExportChoices() {
  const targetSelect = $('export-target');
  const previous = targetSelect.value;
  const options = [el('option', { value: '', text: 'Whole recording' })].concat(app.tracks.map((track) =>
    el('option', { value: F.trackKey(track.anchor), text: `${track.name} (${F.formatTime(track.start)} – ${F.formatTime(track.end)})` })));
  targetSelect.replaceChildren(...options);
  targetSelect.value = app.tracks.some((t) => F.trackKey(t.anchor) === previous) ? previous : '';

  const formatKey = $('export-format').value || 'mp3';
  const info = S.formatInfo(formatKey, app.preferences);
  const bitrateSelect = $('export-bitrate');
  const chosen = S.bitrateFor(formatKey, app.preferences);
  if (info.bitrates.length) {
    bitrateSelect.replaceChildren(...info.bitrates.map((b) => el('option', { value: b, text: `${b} kbit/s` })));
    bitrateSelect.value = String(chosen);
    bitrateSelect.disabled = false;
  } else {
    bitrateSelect.replaceChildren(el('option', { value: '', text: 'Lossless' }));
    bitrateSelect.disabled = true;
  }
  if (!app.exportName.edited && app.doc) $('export-name').value = S.exportFileName(app.doc, exportTarget());
  const busy = Boolean(app.exporting);
  $('export-start').disabled = busy || !app.doc;
  $('export-all').disabled = busy || !app.doc || !app.tracks.length;
  $('track-preview').disabled = busy;
  $('track-export').disabled = busy;
  for (const button of $('tracks').querySelectorAll('button[data-focus^="preview:"]')) button.disabled = busy;
}

// The format and bitrate the form shows, the bitrate as the app keeps it.
function chosenFormat() {
  const format = $('export-format').value || 'mp3';
  return { format, bitrate: S.bitrateFor(format, app.preferences) || 128 };
}

function trackPayload(track) {
  return track ? { anchor: track.anchor, start: track.start, end: track.end, name: track.name } : undefined;
}

async function runExport(kind) {
  if (app.exporting || !app.openId) return;
  const id = app.openId;
  const track = kind === 'preview' ? selectedTrack() : exportTarget();
  if (kind === 'preview' && !track) return;
  const name = $('export-name').value.trim() || S.exportFileName(app.doc, track);
  const body = kind === 'export'
    ? Object.assign({ type: 'export', id }, chosenFormat(), { filename: name })
    : { type: 'preview', id, format: 'm4a', bitrate: 128 };
  if (track) body.track = trackPayload(track);
  app.exporting = { kind };
  renderExportChoices();
  showProgress(kind === 'export' ? 'Choose where to save the file…' : 'Rendering preview…', null);
  try {
    const reply = await R.withProgress(request, body, onProgress);
    if (kind === 'export') say(`Exported “${name}”.`);
    else playPreview(reply && reply.base64, track, id);
  } catch (error) {
    fail(error);
  } finally {
    exportEnded();
  }
}

function exportEnded() {
  app.exporting = null;
  hideProgress();
  renderExportChoices();
  refreshStatus();
}

function onProgress(progress) {
  if (!progress || !progress.active) return;
  const kind = app.exporting ? app.exporting.kind : 'export';
  showProgress(progress.cancelled ? 'Cancelling…' : kind === 'export' ? 'Exporting…' : 'Rendering preview…', progress.fraction);
}

function showProgress(label, fraction) {
  $('progress').hidden = false;
  $('progress-label').textContent = label;
  const bar = $('progress-bar');
  if (typeof fraction === 'number') {
    bar.value = Math.max(0, Math.min(1, fraction));
    $('progress-value').textContent = `${Math.round(bar.value * 100)}%`;
  } else {
    bar.removeAttribute('value');
    $('progress-value').textContent = '';
  }
}

function hideProgress() {
  $('progress').hidden = true;
}

// A page loaded while an export runs still shows it and can cancel it.
async function followRunningExport() {
  try {
    let progress = await request({ type: 'export-status' });
    if (!progress || !progress.active) return;
    app.exporting = { kind: 'export', foreign: true };
    renderExportChoices();
    while (progress && progress.active && app.exporting && app.exporting.foreign) {
      showProgress(progress.cancelled ? 'Cancelling…' : 'An export is running…', progress.fraction);
      await new Promise((resolve) => setTimeout(resolve, 250));
      progress = await request({ type: 'export-status' });
    }
  } catch (error) {
    fail(error);
  }
  if (app.exporting && app.exporting.foreign) {
    app.exporting = null;
    hideProgress();
    renderExportChoices();
  }
}

// ---- export of every track

function askAboutCollisions(reply) {
  $('collisions-text').textContent = SG.collisionQuestion(reply);
  return ask('collisions');
}

function renderBatch(progress) {
  const list = $('batch-tracks');
  const rows = progress && Array.isArray(progress.tracks) ? progress.tracks : null;
  list.hidden = !rows;
  if (!rows) return;
  list.replaceChildren(...rows.map((row) => el('li', { class: `batch-track ${row.state}` }, [
    el('span', { class: 'batch-file', text: row.file }),
    el('span', { class: 'batch-state', text: row.state === 'exporting' ? `${Math.round((row.fraction || 0) * 100)}%` : SG.stateLabel(row.state) }),
  ])));
}

async function exportAll() {
  if (app.exporting || !app.openId || !app.tracks.length) return;
  const id = app.openId;
  const body = Object.assign({ type: 'export-all', id }, chosenFormat(), {
    pattern: $('export-pattern').value, tracks: app.tracks.map(trackPayload),
  });
  app.exporting = { kind: 'export-all' };
  renderExportChoices();
  showProgress('Choose a folder for the tracks…', null);
  const onBatchProgress = (progress) => {
    if (!progress || !progress.active) return;
    showProgress(progress.cancelled ? 'Cancelling…' : 'Exporting all tracks…', progress.fraction);
    renderBatch(progress);
  };
  try {
    let reply = await R.withProgress(request, body, onBatchProgress);
    if (reply && reply.state === 'collisions') {
      hideProgress();
      const choice = await askAboutCollisions(reply);
      showProgress('Exporting all tracks…', null);
      reply = await R.withProgress(request, { type: 'export-all', token: reply.token, collision: choice === 'cancel' ? '' : choice }, onBatchProgress);
    }
    renderBatch(reply);
    say(SG.summaryText(reply), reply && (reply.failed > 0) ? 'error' : 'info');
  } catch (error) {
    fail(error);
  } finally {
    exportEnded();
  }
}

export { buildExport, exportTarget, followRunningExport, renderExportChoices, runExport };
