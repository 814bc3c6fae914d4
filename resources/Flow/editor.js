// The workspace page's entry: each view under views/ wires its part of the
// page, then the page asks the native side for everything it shows. The
// rules live in the models beside this file; the views only ask, show and
// react.

import { fail } from './views/messages.js';
import { request } from './views/app.js';
import { buildExport, followRunningExport } from './views/export.js';
import { buildIdentify } from './views/identify.js';
import { buildKeyboard } from './views/keyboard.js';
import { buildList, refreshLibrary } from './views/list.js';
import { buildMeter } from './views/meter.js';
import { buildPictures } from './views/pictures.js';
import { buildPreview } from './views/preview.js';
import { buildRecording } from './views/recording.js';
import { buildReview } from './views/review.js';
import { applyPreferences, buildStatus, refreshSources, refreshStatus } from './views/status.js';
import { buildTags } from './views/tags.js';
import { buildTracks } from './views/tracks.js';

function start() {
  buildStatus();
  buildReview();
  buildPictures();
  buildMeter();
  buildList();
  buildRecording();
  buildTracks();
  buildTags();
  buildExport();
  buildPreview();
  buildIdentify();
  buildKeyboard();

  window.addEventListener('karvonachange', () => refreshStatus());
  window.addEventListener('karvonalibrarychange', () => refreshLibrary());

  // A fresh or reloaded page learns everything from its own requests.
  refreshStatus();
  request({ type: 'preferences' }).then((reply) => applyPreferences(reply && reply.preferences), fail);
  refreshLibrary();
  refreshSources();
  followRunningExport();
}

start();
