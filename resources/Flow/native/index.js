// The request layer: the only part of the page that talks to the native
// side. It handles the actions that ask something of the app, turns the
// replies and the app's window events into actions, and keeps no copy of
// a reply outside the store. No DOM.

import * as R from '../requests.js';
import { registerExport } from './export.js';
import { registerHandsFree } from './handsfree.js';
import { registerIdentify } from './identify.js';
import { registerLibrary } from './library.js';
import { registerRecording } from './recording.js';
import { registerReview } from './review.js';
import { registerStatus } from './status.js';

// Connects `store` to the app through `win` (the page's window) and
// returns start(), which asks for everything a fresh page shows.
function connectNative(store, win) {
  const request = R.connect(win);
  const native = {
    request,
    // Update replies come without the envelope: the page keeps its own.
    updates: R.createUpdateQueue(request, { envelopeColumns: 0 }),
    clearFlow: R.createClearFlow(request),
    say: (text, kind) => store.dispatch('notify', { text, kind: kind || 'info' }),
    // A request the user called off is news, not a failure.
    fail: (error) => store.dispatch('notify', { text: R.errorText(error), kind: error && error.code === 'cancelled' ? 'info' : 'error' }),
  };
  // A document that came back from "update" or another request that
  // changes one.
  native.adopt = (doc) => {
    if (doc && typeof doc.id === 'string') store.dispatch('documentAdopted', { doc, settled: !native.updates.busy(doc.id) });
  };
  for (const register of [registerStatus, registerLibrary, registerRecording, registerExport, registerIdentify, registerReview, registerHandsFree]) {
    register(store, native);
  }

  win.addEventListener('karvonachange', () => store.dispatch('refreshStatus'));
  win.addEventListener('karvonalibrarychange', () => store.dispatch('refreshLibrary'));
  win.addEventListener('karvonameter', (event) => store.dispatch('meterReading', event.detail));
  win.addEventListener('karvonaopenrecording', (event) => {
    const id = event.detail && event.detail.id;
    if (typeof id === 'string') store.dispatch('openRecording', { id });
  });

  return function start() {
    // A fresh or reloaded page learns everything from its own requests.
    store.dispatch('refreshIdentificationSettings');
    store.dispatch('refreshStatus');
    store.dispatch('loadPreferences');
    store.dispatch('refreshLibrary');
    store.dispatch('refreshSources');
    store.dispatch('followRunningExport');
    // Starts missed while Karvona was not running are told at once.
    store.dispatch('refreshSchedules');
  };
}

export { connectNative };
