// Export's requests: a range or a track to a file, a preview, an export
// another page started, every track into a folder, the stored bitrate.

import { _, format } from '../i18n.js';
import * as R from '../requests.js';
import * as S from '../state.js';
import * as SG from '../suggestions.js';
import { exportTrack, selectedTrack } from '../actions.js';

function trackPayload(track) {
  return track ? { anchor: track.anchor, start: track.start, end: track.end, name: track.name } : undefined;
}

function registerExport(store, { request, say, fail }) {
  const progress = (label, fraction) => store.dispatch('exportProgress', { label, fraction: typeof fraction === 'number' ? fraction : null });
  // The format as the form shows it, the bitrate as the app keeps it.
  const chosen = (format) => ({ format, bitrate: S.bitrateFor(format, store.state.preferences) || 128 });

  function exportEnded() {
    store.dispatch('exportEnded');
    store.dispatch('refreshStatus');
  }

  function onProgress(reply) {
    if (!reply || !reply.active) return;
    const kind = store.state.exporting ? store.state.exporting.kind : 'export';
    progress(reply.cancelled ? _('Cancelling…') : kind === 'export' ? _('Exporting…') : _('Rendering preview…'), reply.fraction);
  }

  // kind 'export' (with the form's file name and format) or 'preview'.
  async function run(kind, form) {
    const state = store.state;
    if (state.exporting || !state.openId) return;
    const id = state.openId;
    const track = kind === 'preview' ? selectedTrack(state) : exportTrack(state);
    if (kind === 'preview' && !track) return;
    const name = (form && typeof form.name === 'string' ? form.name.trim() : '') || S.exportFileName(state.doc, track);
    const body = kind === 'export'
      ? Object.assign({ type: 'export', id }, chosen(form.format), { filename: name })
      : { type: 'preview', id, format: 'm4a', bitrate: 128 };
    if (track) body.track = trackPayload(track);
    store.dispatch('exportStarted', { kind });
    progress(kind === 'export' ? _('Choose where to save the file…') : _('Rendering preview…'), null);
    try {
      const reply = await R.withProgress(request, body, onProgress);
      if (kind === 'export') say(format(_('Exported “{name}”.'), { name }));
      else if (reply && typeof reply.base64 === 'string' && store.state.openId === id) store.dispatch('previewReady', { base64: reply.base64, track, id });
    } catch (error) {
      fail(error);
    } finally {
      exportEnded();
    }
  }

  store.handle('exportRecording', (form) => run('export', form));
  store.handle('previewTrack', () => run('preview'));

  store.handle('cancelExport', async () => {
    try {
      await request({ type: 'cancel-export' });
      store.dispatch('exportCancelling');
    } catch (error) {
      fail(error);
    }
  });

  store.handle('setExportBitrate', async ({ format, bitrate }) => {
    try {
      const reply = await request({ type: 'set-export-bitrate', format, bitrate });
      store.dispatch('preferencesReceived', reply && reply.preferences);
    } catch (error) {
      fail(error);
    }
  });

  // A page loaded while an export runs still shows it and can cancel it.
  const foreign = () => Boolean(store.state.exporting && store.state.exporting.foreign);
  store.handle('followRunningExport', async () => {
    try {
      let reply = await request({ type: 'export-status' });
      if (!reply || !reply.active) return;
      store.dispatch('exportStarted', { kind: 'export', foreign: true });
      while (reply && reply.active && foreign()) {
        progress(reply.cancelled ? _('Cancelling…') : _('An export is running…'), reply.fraction);
        await new Promise((resolve) => setTimeout(resolve, 250));
        reply = await request({ type: 'export-status' });
      }
    } catch (error) {
      fail(error);
    }
    if (foreign()) store.dispatch('exportEnded');
  });

  store.handle('exportAll', async (form) => {
    const state = store.state;
    if (state.exporting || !state.openId || !state.tracks.length) return;
    const body = Object.assign({ type: 'export-all', id: state.openId }, chosen(form.format), {
      pattern: form.pattern, tracks: state.tracks.map(trackPayload),
    });
    store.dispatch('exportStarted', { kind: 'export-all' });
    progress(_('Choose a folder for the tracks…'), null);
    const onBatchProgress = (reply) => {
      if (!reply || !reply.active) return;
      progress(reply.cancelled ? _('Cancelling…') : _('Exporting all tracks…'), reply.fraction);
      store.dispatch('exportRows', reply);
    };
    try {
      let reply = await R.withProgress(request, body, onBatchProgress);
      if (reply && reply.state === 'collisions') {
        store.dispatch('exportProgress', null);
        const choice = await store.dispatch('askCollisions', reply);
        progress(_('Exporting all tracks…'), null);
        const collision = choice === 'cancel' || typeof choice !== 'string' ? '' : choice;
        reply = await R.withProgress(request, { type: 'export-all', token: reply.token, collision }, onBatchProgress);
      }
      store.dispatch('exportRows', reply);
      say(SG.summaryText(reply), reply && (reply.failed > 0) ? 'error' : 'info');
    } catch (error) {
      fail(error);
    } finally {
      exportEnded();
    }
  });
}

export { registerExport };
