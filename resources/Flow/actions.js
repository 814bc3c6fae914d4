// The page's state and every action that changes it (see store.js). A
// reducer takes the state and the action's payload and returns the members
// that change; `null` marks an action that is news only, heard by the
// views (store.on) or handled by the request layer (native/). Pure
// functions of the state and the models: no DOM, no requests.

import { _ } from './i18n.js';
import * as F from './format.js';
import * as S from './state.js';
import * as SG from './suggestions.js';
import * as T from './tracks.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function initialState() {
  return {
    // The header: the app's status, the preferences (with the choices the
    // app offers), a start or stop of this page not answered yet, the
    // programs the source picker offers.
    status: null,
    preferences: null,
    recordPending: false,
    // What a press of Record/Stop asked while the control moved ('start'
    // or 'stop'), done once it offers that; null when none is kept.
    recordKept: null,
    sources: null,
    // The library as the app listed it (newest first; `listed` once it
    // did), the search and the sort order the list shows it in, what it
    // takes on disk.
    listed: false,
    recordings: [],
    query: '',
    sortKey: 'newest',
    storage: null,
    // The open recording: its document without the envelope, the envelope
    // cut to the waveform's width (the page's only copy of it) and the
    // number of levels stored, its tracks and the selected one.
    openId: null,
    doc: null,
    envelope: new Float32Array(0),
    envelopeLength: 0,
    tracks: [],
    selected: -1,
    // The waveform: levels it can show (one per pixel column), the cursor,
    // the start of a keyboard selection, the range being marked, a drag
    // under way, whether it has the focus, where a preview plays.
    waveformColumns: 1024,
    cursor: 0,
    keyAnchor: null,
    draft: null,
    drag: null,
    focused: false,
    playhead: null,
    // Export: what runs ({ kind, foreign }), its progress ({ label,
    // fraction }), the tracks of an export of every track, the question
    // about files already there, the target chosen and whether the file
    // name was typed over.
    exporting: null,
    progress: null,
    exportRows: null,
    exportTarget: '',
    exportNameEdited: false,
    // A rendered preview ({ base64, track, id }).
    preview: null,
    // Identification of the selected track ({ requestId, anchor, id,
    // result, error }), of every track ({ token, id, tracks, results, done,
    // stopped, requestId }), and the online settings.
    identify: null,
    identifyAll: null,
    identifySettings: null,
    // Suggested tracks under review: { items, selected, reply }.
    review: null,
    // What the line under each tag field set says.
    tagSave: { rtag: '', ttag: '' },
    // The selected track's picture: { name, src } (src null if it failed).
    artwork: null,
    // Hands-free: the "schedules" reply, whether its dialog is open, the
    // last finish the page told of (handsfree.finishKey).
    schedules: null,
    handsFreeOpen: false,
    finishShown: '',
  };
}

// ---- what views read of the state

// The open recording's length in seconds, 0 when none is open.
function duration(state) {
  const d = state.doc && state.doc.duration;
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
}

function selectedTrack(state) {
  return state.selected >= 0 ? state.tracks[state.selected] || null : null;
}

// The tracks the waveform shows: the suggestions while they are reviewed.
function shownTracks(state) {
  return state.review ? state.review.items : state.tracks;
}

// The track the export form names, null for the whole recording.
function exportTrack(state) {
  const key = state.exportTarget;
  return key ? state.tracks.find((t) => F.trackKey(t.anchor) === key) || null : null;
}

// The name of the selected track's picture, '' when it has none.
function artName(state) {
  const track = selectedTrack(state);
  const art = state.doc && isObject(state.doc.trackArt) ? state.doc.trackArt : null;
  const name = track && art ? art[F.trackKey(track.anchor)] : '';
  return typeof name === 'string' ? name : '';
}

// ---- reducers

// What a recording closed, or another one opened, leaves behind.
const closedView = () => ({
  doc: null, envelope: new Float32Array(0), envelopeLength: 0, tracks: [], selected: -1, drag: null, draft: null,
  review: null, identify: null, identifyAll: null, preview: null, playhead: null, exportTarget: '', artwork: null,
});

// The waveform's envelope moves out of the document into one typed array.
function takeEnvelope(doc) {
  const levels = Array.isArray(doc.envelope) ? doc.envelope : [];
  const rest = Object.assign({}, doc);
  delete rest.envelope;
  delete rest.envelopeLength;
  return {
    doc: rest,
    envelope: Float32Array.from(levels, (v) => (typeof v === 'number' && v > 0 ? v : 0)),
    envelopeLength: typeof doc.envelopeLength === 'number' ? doc.envelopeLength : levels.length,
  };
}

// New tracks of the open document, taken from its changed members.
function replaced(state, changes) {
  const doc = Object.assign({}, state.doc, changes);
  const tracks = T.readTracks(doc);
  return { doc, tracks, selected: tracks.length ? 0 : -1 };
}

const clampCursor = (state, t) => Math.max(0, Math.min(duration(state), t));

const header = {
  statusReceived: (s, status) => (isObject(status)
    ? Object.assign({ status }, isObject(status.preferences) ? { preferences: status.preferences } : {}) : null),
  preferencesReceived: (s, preferences) => (isObject(preferences) ? { preferences } : null),
  recordPending: (s, pending) => ({ recordPending: Boolean(pending) }),
  recordKept: (s, action) => ({ recordKept: action === 'start' || action === 'stop' ? action : null }),
  sourcesReceived: (s, reply) => ({ sources: reply }),
  loadPreferences: null,
  refreshStatus: null,
  refreshSources: null,
  toggleRecording: null,
  bindShortcut: null,
  openSoundSettings: null,
  selectDuration: null,
  setSource: null,
  meterReading: null,
};

const library = {
  libraryListed: (s, list) => ({ listed: true, recordings: S.sortRecordings(Array.isArray(list) ? list : []) }),
  storageReceived: (s, storage) => ({ storage }),
  search: (s, query) => ({ query: String(query) }),
  sortBy: (s, key) => ({ sortKey: key }),
  // A document that came back from "update": the list shows it at once, and
  // the open view takes it unless more changes of it are still on the way
  // (settled false).
  documentAdopted(s, { doc, settled }) {
    if (!isObject(doc) || typeof doc.id !== 'string') return null;
    const listed = Object.assign({}, doc);
    delete listed.envelope;
    delete listed.envelopeLength;
    const change = {};
    const at = s.recordings.findIndex((d) => d.id === doc.id);
    if (at >= 0) {
      change.recordings = s.recordings.slice();
      change.recordings[at] = listed;
    }
    if (doc.id === s.openId && settled) {
      change.doc = Object.assign({}, listed);
      change.tracks = s.drag ? s.tracks : T.readTracks(change.doc);
      change.selected = Math.min(s.selected, change.tracks.length - 1);
    }
    return change;
  },
  refreshLibrary: null,
  refreshStorage: null,
  renameRecording: null,
  deleteRecording: null,
  addSample: null,
  clearLibrary: null,
};

const recording = {
  openRecording: (s, { id }) => Object.assign(s.openId === id ? {} : closedView(), { openId: id }),
  closeRecording: () => Object.assign(closedView(), { openId: null }),
  showDocument: (s, doc) => {
    const taken = takeEnvelope(doc);
    const tracks = T.readTracks(taken.doc);
    return Object.assign(taken, {
      tracks, selected: tracks.length ? 0 : -1, cursor: 0, keyAnchor: null, draft: null, exportNameEdited: false, review: null,
    });
  },
  envelopeRefined: (s, doc) => {
    const { envelope, envelopeLength } = takeEnvelope(doc);
    return { envelope, envelopeLength };
  },
  // After a failed save: what the document really holds, the same track
  // selected where it still is.
  documentReloaded(s, doc) {
    const anchor = selectedTrack(s) && selectedTrack(s).anchor;
    const taken = takeEnvelope(doc);
    const tracks = T.readTracks(taken.doc);
    return Object.assign(taken, { tracks, selected: tracks.findIndex((t) => t.anchor === anchor) });
  },
  // Members of the open document changed here, before the app confirms them.
  documentEdited: (s, changes) => (s.doc ? { doc: Object.assign({}, s.doc, changes) } : null),
  tracksReplaced: (s, changes) => (s.doc ? replaced(s, changes) : null),
  waveformResized: (s, columns) => ({ waveformColumns: Math.max(64, Math.ceil(columns)) }),
  waveformFocused: (s, focused) => ({ focused: Boolean(focused) }),
  focusWaveform: null,
  playheadMoved: (s, t) => ({ playhead: typeof t === 'number' ? t : null }),
  tagSaveState: (s, { prefix, text }) => ({ tagSave: Object.assign({}, s.tagSave, { [prefix]: text }) }),
  artworkLoaded: (s, artwork) => ({ artwork }),
  saveRecordingTags: null,
  saveTrackTags: null,
  setTrackPicture: null,
};

const tracks = {
  selectTrack: (s, index) => ({ selected: index }),
  addTrack(s, range) {
    const added = T.addTrack(s.tracks, range);
    return added ? { tracks: added.tracks, selected: added.tracks.indexOf(added.track) } : null;
  },
  renameTrack(s, name) {
    const track = selectedTrack(s);
    return track && name ? { tracks: s.tracks.map((t) => (t === track ? Object.assign({}, t, { name }) : t)) } : null;
  },
  setTrackRange(s, { start, end }) {
    const track = selectedTrack(s);
    if (!track) return null;
    const result = T.setRange(s.tracks, s.selected, start, end, duration(s));
    if (result.error) return null;
    const moved = result.tracks.find((t) => t.anchor === track.anchor);
    return { tracks: result.tracks, selected: result.tracks.indexOf(moved) };
  },
  removeTrack(s) {
    const track = selectedTrack(s);
    if (!track) return null;
    const rest = s.tracks.filter((t) => t !== track);
    return {
      tracks: rest, selected: Math.min(s.selected, rest.length - 1),
      exportTarget: s.exportTarget === F.trackKey(track.anchor) ? '' : s.exportTarget,
    };
  },
  // The cursor moved to `to`; with `select`, the range from where the
  // selection started is the one to mark.
  moveCursor(s, { to, select }) {
    if (!select) return { cursor: to, keyAnchor: null, draft: null };
    const anchor = s.keyAnchor === null ? s.cursor : s.keyAnchor;
    return { cursor: to, keyAnchor: anchor, draft: T.dragRange(s.tracks, anchor, to, duration(s)) };
  },
  dropSelection: () => ({ draft: null, keyAnchor: null }),
  // A pointer pressed on the waveform: { mode: 'edge' | 'select' |
  // 'create' | 'review-edge', index, edge, t0 }.
  startDrag: (s, drag) => Object.assign({ drag }, drag.mode === 'create' ? { draft: null } : {}),
  dragTo(s, t) {
    const drag = s.drag;
    if (!drag) return null;
    if (drag.mode === 'review-edge') {
      return { review: Object.assign({}, s.review, { items: SG.moveEdge(s.review.items, drag.index, drag.edge, t, duration(s)) }) };
    }
    if (drag.mode === 'edge') {
      return { tracks: T.moveEdge(s.tracks, drag.index, drag.edge, t, duration(s)), drag: Object.assign({}, drag, { moved: true }) };
    }
    if (drag.mode === 'create') return { draft: T.dragRange(s.tracks, drag.t0, t, duration(s)) };
    return null;
  },
  // The pointer let go at `t`: a drag that marked too short a range puts
  // the cursor there instead.
  endDrag(s, { cancelled, t }) {
    if (!s.drag) return null;
    if (s.drag.mode !== 'create') return { drag: null };
    const range = s.draft;
    const marks = range && range.end - range.start >= T.MIN_TRACK_SECONDS;
    return Object.assign({ drag: null, draft: null }, !cancelled && !marks ? { cursor: clampCursor(s, t), keyAnchor: null } : {});
  },
  saveTracks: null,
};

const exporting = {
  chooseExportTarget: (s, { key }) => ({ exportTarget: key || '', exportNameEdited: false }),
  exportNameEdited: () => ({ exportNameEdited: true }),
  exportStarted: (s, { kind, foreign }) => ({ exporting: { kind, foreign: Boolean(foreign) } }),
  exportProgress: (s, progress) => ({ progress: progress || null }),
  exportCancelling: (s) => ({ progress: s.progress ? Object.assign({}, s.progress, { label: _('Cancelling…') }) : s.progress }),
  exportRows: (s, reply) => ({ exportRows: isObject(reply) && Array.isArray(reply.tracks) ? reply.tracks : null }),
  exportEnded: () => ({ exporting: null, progress: null }),
  previewReady: (s, preview) => ({ preview }),
  previewStopped: () => ({ preview: null, playhead: null }),
  exportRecording: null,
  previewTrack: null,
  exportAll: null,
  cancelExport: null,
  setExportBitrate: null,
  followRunningExport: null,
};

const identification = {
  identifyStarted: (s, run) => ({ identify: run }),
  identifyFinished: (s, { requestId, result, error }) => (s.identify && s.identify.requestId === requestId
    ? { identify: Object.assign({}, s.identify, { result: result || null, error: error || null }) } : null),
  identifyAllChanged: (s, run) => ({ identifyAll: run }),
  stopIdentifyAll: (s) => (s.identifyAll ? { identifyAll: Object.assign({}, s.identifyAll, { stopped: true }) } : null),
  identificationSettingsReceived: (s, settings) => ({ identifySettings: isObject(settings) ? settings : null }),
  identifyTrack: null,
  cancelIdentification: null,
  applyIdentification: null,
  useSuggestion: null,
  openLink: null,
  identifyAll: null,
  refreshIdentificationSettings: null,
  saveIdentificationSettings: null,
};

const review = {
  suggestTracks: null,
  reviewShown: (s, { reply, id }) => {
    if (s.openId !== id) return null;
    const items = SG.fromReply(reply);
    return { review: { items, selected: items.length ? 0 : -1, reply } };
  },
  selectSuggestion: (s, index) => (s.review ? { review: Object.assign({}, s.review, { selected: index }) } : null),
  mergeSuggestion: (s, index) => (s.review
    ? { review: Object.assign({}, s.review, { items: SG.merge(s.review.items, index), selected: index }) } : null),
  dropSuggestion(s, index) {
    if (!s.review) return null;
    const items = SG.drop(s.review.items, index);
    return { review: Object.assign({}, s.review, { items, selected: Math.min(index, items.length - 1) }) };
  },
  closeReview: () => ({ review: null }),
  applySuggestions: null,
  undoSuggestions: null,
};

const handsFree = {
  schedulesReceived: (s, reply) => (isObject(reply) ? { schedules: reply } : null),
  handsFreeOpened: (s, open) => ({ handsFreeOpen: Boolean(open) }),
  finishShown: (s, key) => ({ finishShown: String(key) }),
  refreshSchedules: null,
  saveSchedule: null,
  deleteSchedule: null,
  setStopConditions: null,
  setWhenStopped: null,
  chooseFinishFolder: null,
  openExportFolder: null,
  undoFinish: null,
};

const messages = {
  // { text, kind: 'info' | 'error', undo: an action { type, payload } }
  notify: null,
  // Questions only the page can ask: { title, text, ok, danger (false for
  // a yes that loses nothing) } answered true or false, and the files already there before an export of every track,
  // answered with the choice.
  confirm: null,
  askCollisions: null,
};

const actions = Object.assign({}, header, library, recording, tracks, exporting, identification, review, handsFree, messages);

export { actions, artName, duration, exportTrack, initialState, selectedTrack, shownTracks };
