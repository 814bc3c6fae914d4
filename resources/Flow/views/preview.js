// The preview of a track: rendered by the native side, played here, with
// the playhead on the waveform while it plays.

import { $ } from '../dom.js';
import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as R from '../requests.js';

function buildPreview(store) {
  const audio = $('preview-audio');
  // The blob: address of what plays, and the preview it was made of.
  let playing = { preview: null, url: null };

  function stop() {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    if (playing.url) URL.revokeObjectURL(playing.url);
    playing = { preview: null, url: null };
    $('preview-box').hidden = true;
  }

  function play(preview) {
    stop();
    const blob = new Blob([R.base64ToBytes(preview.base64)], { type: 'audio/mp4' });
    playing = { preview, url: URL.createObjectURL(blob) };
    const track = preview.track;
    audio.src = playing.url;
    $('preview-label').textContent = format(_('Preview of “{name}” ({start} – {end})'), { name: track.name, start: F.formatTime(track.start), end: F.formatTime(track.end) });
    $('preview-box').hidden = false;
    const started = audio.play();
    if (started && started.catch) started.catch(() => {});
  }

  function followPlayhead() {
    const preview = store.state.preview;
    if (!preview || audio.paused) {
      store.dispatch('playheadMoved', null);
      return;
    }
    store.dispatch('playheadMoved', preview.track.start + audio.currentTime);
    requestAnimationFrame(followPlayhead);
  }

  audio.addEventListener('play', () => requestAnimationFrame(followPlayhead));
  audio.addEventListener('error', () => {
    if (playing.url) store.dispatch('notify', { text: _('This preview cannot be played here.'), kind: 'error' });
  });
  store.watch((s) => [s.preview], (s) => {
    if (s.preview && s.preview !== playing.preview) play(s.preview);
    else if (!s.preview && playing.preview) stop();
  });
}

export { buildPreview };
