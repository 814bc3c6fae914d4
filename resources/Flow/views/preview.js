// The preview of a track: rendered by the native side, played here, with
// the playhead drawn on the waveform while it plays.

import { $ } from '../dom.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import { app } from './app.js';
import { say } from './messages.js';
import { drawWaveform } from './recording.js';

function playPreview(base64, track, id) {
  if (typeof base64 !== 'string' || app.openId !== id) return;
  stopPreview();
  const blob = new Blob([R.base64ToBytes(base64)], { type: 'audio/mp4' });
  app.previewURL = URL.createObjectURL(blob);
  app.previewTrack = track;
  const audio = $('preview-audio');
  audio.src = app.previewURL;
  $('preview-label').textContent = `Preview of “${track.name}” (${F.formatTime(track.start)} – ${F.formatTime(track.end)})`;
  $('preview-box').hidden = false;
  const playing = audio.play();
  if (playing && playing.catch) playing.catch(() => {});
}

function stopPreview() {
  const audio = $('preview-audio');
  audio.pause();
  audio.removeAttribute('src');
  audio.load();
  if (app.previewURL) URL.revokeObjectURL(app.previewURL);
  app.previewURL = null;
  app.previewTrack = null;
  app.playhead = null;
  $('preview-box').hidden = true;
}

function followPlayhead() {
  const audio = $('preview-audio');
  if (!app.previewTrack || audio.paused) {
    app.playhead = null;
    drawWaveform();
    return;
  }
  app.playhead = app.previewTrack.start + audio.currentTime;
  drawWaveform();
  requestAnimationFrame(followPlayhead);
}

function buildPreview() {
  $('preview-audio').addEventListener('play', () => requestAnimationFrame(followPlayhead));
  $('preview-audio').addEventListener('error', () => {
    if (app.previewURL) say('This preview cannot be played here.', 'error');
  });
}

export { buildPreview, playPreview, stopPreview };
