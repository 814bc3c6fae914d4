// Suggested tracks' requests: asked of the native side from the silences
// (and the media player's marks), applied in one update that Undo takes
// back.

import { _, countText } from '../i18n.js';
import * as SG from '../suggestions.js';

function registerReview(store, native) {
  const { request, updates, adopt, say, fail } = native;

  store.handle('suggestTracks', async (settings) => {
    const id = store.state.openId;
    if (!id) return;
    try {
      const reply = await request(Object.assign({ type: 'suggest-tracks', id }, settings));
      store.dispatch('reviewShown', { reply, id });
    } catch (error) {
      fail(error);
    }
  });

  // Shown at once; the reply of the one update confirms it.
  async function replace(id, changes) {
    store.dispatch('tracksReplaced', changes);
    try {
      adopt(await updates.update(id, changes));
      return true;
    } catch (error) {
      fail(error);
      native.reloadOpenDocument(id);
      return false;
    }
  }

  store.handle('applySuggestions', async () => {
    const { review, openId: id, doc } = store.state;
    if (!review || !id || !doc) return;
    const before = SG.undoChanges(doc);
    const count = review.items.length;
    const changes = SG.changes(review.items, doc);
    store.dispatch('closeReview');
    if (await replace(id, changes)) {
      // The message's Undo sends the action that puts them back.
      store.dispatch('notify', { text: countText('Applied {count} track.', 'Applied {count} tracks.', count), kind: 'info', undo: { type: 'undoSuggestions', payload: { id, before } } });
    }
  });

  store.handle('undoSuggestions', async ({ id, before }) => {
    if (store.state.openId !== id) return;
    if (await replace(id, before)) say(_('The tracks are back as they were.'));
  });
}

export { registerReview };
