// Request sequencing for the workspace channel: one reply per request, and
// the small rules that keep replies in order, coalesce refreshes, serialise
// document updates, poll export progress and run the two-step library clear.

import { _, N_ } from './i18n.js';

const NOT_CONNECTED = N_('The recorder is not connected.');

// The text to show for a failed request: the native side's own message.
function errorText(error) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  if (typeof error === 'string' && error) return error;
  return _('The request failed without a message.');
}

function connect(win) {
  const handler = win && win.webkit && win.webkit.messageHandlers && win.webkit.messageHandlers.karvona;
  return function request(body) {
    if (!handler) return Promise.reject(new Error(_(NOT_CONNECTED)));
    try {
      return Promise.resolve(handler.postMessage(body)).catch((error) => {
        throw error instanceof Error ? error : new Error(errorText(error));
      });
    } catch (error) {
      return Promise.reject(error instanceof Error ? error : new Error(errorText(error)));
    }
  };
}

// Replies can overtake each other; a reply is applied only when nothing
// issued after it has been applied already.
function createSequencer() {
  let issued = 0, applied = 0;
  return {
    next() { return ++issued; },
    accept(ticket) {
      if (ticket <= applied) return false;
      applied = ticket;
      return true;
    },
    get latest() { return issued; },
  };
}

// While one run is in flight, further calls share a single follow-up run,
// so a burst of change events costs at most two requests.
function coalesce(fn) {
  let running = null, queued = null;
  function run() {
    if (running) {
      if (!queued) {
        queued = running.catch(() => {}).then(() => {
          queued = null;
          return run();
        });
      }
      return queued;
    }
    running = Promise.resolve().then(fn);
    const done = () => { running = null; };
    running.then(done, done);
    return running;
  }
  return run;
}

// "update" replaces whole members, so two updates of one recording must
// reach the native side in order and each must carry the newest values.
// Changes made while one is in flight are merged into the next one.
// `extra` members go with every update request.
function createUpdateQueue(request, extra) {
  const lanes = new Map();
  function lane(id) {
    if (!lanes.has(id)) lanes.set(id, { busy: false, pending: null, waiters: [] });
    return lanes.get(id);
  }
  function pump(id) {
    const l = lane(id);
    if (l.busy || !l.pending) return;
    const changes = l.pending, waiters = l.waiters;
    l.pending = null;
    l.waiters = [];
    l.busy = true;
    // The lane is settled before the waiters hear of it, so that they see
    // whether more changes of the recording are still on the way.
    const settle = (deliver) => {
      l.busy = false;
      if (l.pending) pump(id);
      else lanes.delete(id);
      deliver();
    };
    request(Object.assign({}, extra, { type: 'update', id, session: changes })).then(
      (doc) => settle(() => waiters.forEach((w) => w.resolve(doc))),
      (error) => settle(() => waiters.forEach((w) => w.reject(error))),
    );
  }
  return {
    update(id, changes) {
      const l = lane(id);
      l.pending = Object.assign(l.pending || {}, changes);
      const done = new Promise((resolve, reject) => l.waiters.push({ resolve, reject }));
      pump(id);
      return done;
    },
    busy(id) {
      const l = lanes.get(id);
      return Boolean(l && (l.busy || l.pending));
    },
  };
}

// Runs a long request (export, preview) and polls "export-status" until it
// replies; onProgress sees every progress object that came back.
function withProgress(request, body, onProgress, options) {
  const interval = (options && options.interval) || 250;
  // Called as plain functions: a browser refuses setTimeout with another `this`.
  const timers = (options && options.timers) || { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) };
  let finished = false, timer = null;
  const poll = () => {
    timer = null;
    request({ type: 'export-status' }).then((progress) => {
      if (!finished) onProgress(progress);
    }, () => {}).then(() => {
      if (!finished) timer = timers.set(poll, interval);
    });
  };
  timer = timers.set(poll, interval);
  const stop = () => {
    finished = true;
    if (timer !== null) timers.clear(timer);
    timer = null;
  };
  return request(body).then((value) => { stop(); return value; }, (error) => { stop(); throw error; });
}

// The two-step clear: prepare gives the size and a token, then either the
// clear with that token or its cancellation. A token is spent by either.
function createClearFlow(request) {
  let token = null;
  return {
    async prepare() {
      if (token) {
        const old = token;
        token = null;
        await request({ type: 'cancel-library-clear', token: old }).catch(() => {});
      }
      const summary = await request({ type: 'prepare-library-clear' });
      token = summary && typeof summary.token === 'string' ? summary.token : null;
      return summary;
    },
    confirm() {
      if (!token) return Promise.reject(new Error(_('This confirmation has expired. Cancel and try again.')));
      const used = token;
      token = null;
      return request({ type: 'clear-library', token: used });
    },
    cancel() {
      if (!token) return Promise.resolve({ ok: true });
      const used = token;
      token = null;
      return request({ type: 'cancel-library-clear', token: used });
    },
    get pending() { return token !== null; },
  };
}

// Upper-case UUID for "requestId"; getRandomValues exists where
// randomUUID may not (randomUUID needs a secure context).
function newRequestId(cryptoImpl) {
  const c = cryptoImpl || (typeof crypto !== 'undefined' ? crypto : null);
  const bytes = new Uint8Array(16);
  if (c && c.getRandomValues) c.getRandomValues(bytes);
  else for (let i = 0; i < 16; i++) bytes[i] = Math.floor(Math.random() * 256);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').toUpperCase();
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

export {
  NOT_CONNECTED, errorText, connect, createSequencer, coalesce, createUpdateQueue, withProgress,
  createClearFlow, newRequestId, base64ToBytes,
};
