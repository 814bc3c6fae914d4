// What every part of the page shares: the native channel and the one
// state object the views read and change. Nothing here touches the DOM.

import * as R from '../requests.js';

const request = R.connect(window);
// Update replies come without the envelope: the page keeps its own.
const updates = R.createUpdateQueue(request, { envelopeColumns: 0 });
const clearFlow = R.createClearFlow(request);

const app = {
  status: null,
  preferences: null,
  recordPending: false,
  recordings: [],
  // The recordings the list shows: the search's matches in the chosen order.
  shown: [],
  query: '',
  sortKey: 'newest',
  storage: null,
  renaming: null,
  openId: null,
  doc: null,
  // The open recording's envelope, cut to the waveform's width by the
  // native side: the page's only copy of it.
  envelope: new Float32Array(0),
  envelopeLength: 0,
  tracks: [],
  selected: -1,
  columns: null,
  columnsKey: '',
  cursor: 0,
  keyAnchor: null,
  draft: null,
  drag: null,
  focused: false,
  playhead: null,
  exporting: null,
  exportName: { edited: false },
  identify: null,
  previewURL: null,
  previewTrack: null,
  // Suggested tracks under review: { items, selected, reply }.
  review: null,
  batch: null,
};

// The open recording's length in seconds, 0 when none is open.
function duration() {
  const d = app.doc && app.doc.duration;
  return typeof d === 'number' && Number.isFinite(d) && d > 0 ? d : 0;
}

function selectedTrack() {
  return app.selected >= 0 ? app.tracks[app.selected] : null;
}

// The tracks the waveform shows: the suggestions while they are reviewed.
function shownTracks() {
  return app.review ? app.review.items : app.tracks;
}

export { app, clearFlow, duration, request, selectedTrack, shownTracks, updates };
