// The open recording's requests: its document and a finer envelope when
// the waveform grows, saving its tracks and tags, its tracks' pictures.

import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as G from '../tags.js';
import * as R from '../requests.js';
import * as T from '../tracks.js';
import { artName, selectedTrack } from '../actions.js';

function registerRecording(store, native) {
  const { request, updates, adopt, say, fail } = native;
  const docSeq = R.createSequencer();

  store.handle('openRecording', async ({ id, known }) => {
    const ticket = docSeq.next();
    if (known && Array.isArray(known.envelope)) {
      docSeq.accept(ticket);
      store.dispatch('showDocument', known);
      return;
    }
    try {
      const doc = await request({ type: 'get', id, envelopeColumns: store.state.waveformColumns });
      if (docSeq.accept(ticket) && store.state.openId === id) store.dispatch('showDocument', doc);
    } catch (error) {
      if (store.state.openId === id) store.dispatch('closeRecording');
      fail(error);
    }
  });

  // A waveform grown wider (a larger window, zooming out) than the levels
  // it has asks for a finer envelope, which replaces the one it had.
  const envelopeSeq = R.createSequencer();
  let refineTimer = 0;
  store.handle('waveformResized', () => {
    clearTimeout(refineTimer);
    const { doc, envelope, envelopeLength, waveformColumns: columns, openId: id } = store.state;
    if (!doc || envelope.length >= Math.min(columns, envelopeLength)) return;
    refineTimer = setTimeout(async () => {
      const ticket = envelopeSeq.next();
      try {
        const fresh = await request({ type: 'get', id, envelopeColumns: columns });
        if (envelopeSeq.accept(ticket) && store.state.openId === id && store.state.doc) store.dispatch('envelopeRefined', fresh);
      } catch (error) {
        fail(error);
      }
    }, 150);
  });

  // After a failed save the page shows what the document really holds.
  async function reloadOpenDocument(id) {
    if (updates.busy(id)) return;
    try {
      const doc = await request({ type: 'get', id, envelopeColumns: store.state.waveformColumns });
      if (store.state.openId === id && !updates.busy(id)) store.dispatch('documentReloaded', doc);
    } catch (error) {
      fail(error);
    }
  }
  native.reloadOpenDocument = reloadOpenDocument;

  // The tracks go to the document as "settings" and "trackNames"; "update"
  // replaces both whole, so each save carries all tracks.
  function saveTracks(extra) {
    const { openId: id, doc, tracks } = store.state;
    if (!id || !doc) return Promise.resolve();
    const changes = Object.assign({}, T.writeTracks(tracks, doc.settings), extra || {});
    store.dispatch('documentEdited', changes);
    return updates.update(id, changes).then(adopt, (error) => {
      fail(error);
      reloadOpenDocument(id);
    });
  }

  store.handle('saveTracks', () => saveTracks());
  store.handle('addTrack', (range, before) => {
    const track = selectedTrack(store.state);
    if (store.state.tracks === before.tracks || !track) return undefined;
    const saved = saveTracks();
    say(format(_('Marked “{name}” from {start} to {end}.'), { name: track.name, start: F.formatTime(track.start), end: F.formatTime(track.end) }));
    return saved;
  });
  const saveIfChanged = (payload, before) => (store.state.tracks !== before.tracks ? saveTracks() : undefined);
  store.handle('renameTrack', saveIfChanged);
  store.handle('setTrackRange', saveIfChanged);
  store.handle('removeTrack', (payload, before) => {
    const track = selectedTrack(before);
    if (!track || store.state.tracks === before.tracks) return undefined;
    const saved = saveTracks({ trackTags: G.trackTagsWithout(before.doc, track.anchor) });
    say(format(_('Removed “{name}”.'), { name: track.name }));
    return saved;
  });
  store.handle('endDrag', ({ cancelled }, before) => {
    const drag = before.drag;
    return drag && drag.mode === 'edge' && drag.moved && !cancelled ? saveTracks() : undefined;
  });

  // One field set's change goes to the open document at once and to the
  // native side in turn; the line under the fields says how it went.
  function saveTags(prefix, changes) {
    const { openId: id, doc } = store.state;
    if (!id || !doc) return Promise.resolve();
    store.dispatch('documentEdited', changes);
    store.dispatch('tagSaveState', { prefix, text: _('Saving…') });
    return updates.update(id, changes).then((saved) => {
      adopt(saved);
      if (store.state.openId === id) store.dispatch('tagSaveState', { prefix, text: _('Saved') });
    }, (error) => {
      if (store.state.openId === id) store.dispatch('tagSaveState', { prefix, text: '' });
      fail(error);
    });
  }
  native.saveTags = saveTags;

  store.handle('saveRecordingTags', (tags) => saveTags('rtag', { tags: G.compactTags(tags) }));
  store.handle('saveTrackTags', ({ anchor, tags }) => {
    const doc = store.state.doc;
    return doc ? saveTags('ttag', { trackTags: G.trackTagsWith(doc, anchor, tags) }) : Promise.resolve();
  });

  // The selected track's picture, asked for when the track or its picture
  // changes; a newer question wins.
  let artTicket = 0;
  store.watch((s) => [s.openId, artName(s)], async (s) => {
    const name = artName(s);
    if (!name || (s.artwork && s.artwork.name === name && s.artwork.src)) return;
    const ticket = ++artTicket;
    try {
      const picture = await request({ type: 'artwork', id: s.openId, name });
      if (ticket === artTicket) store.dispatch('artworkLoaded', { name, src: `data:${picture.mime};base64,${picture.base64}` });
    } catch {
      if (ticket === artTicket) store.dispatch('artworkLoaded', { name, src: null });
    }
  });

  store.handle('setTrackPicture', async ({ anchor, name, base64 }) => {
    const id = store.state.openId;
    if (!id) return;
    try {
      adopt(await request({ type: 'set-track-art', id, anchor, base64 }));
      say(base64 ? format(_('“{name}” has a new picture.'), { name }) : format(_('Removed the picture of “{name}”.'), { name }));
    } catch (error) {
      fail(error);
    }
  });
}

export { registerRecording };
