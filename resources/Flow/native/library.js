// The library's requests: the list and what it takes on disk, renaming,
// deleting, the sample recording, clearing the whole library.

import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import * as S from '../state.js';

function registerLibrary(store, { request, updates, clearFlow, adopt, say, fail }) {
  const listSeq = R.createSequencer();

  const refreshStorage = R.coalesce(async () => {
    try {
      store.dispatch('storageReceived', await request({ type: 'library-storage' }));
    } catch (error) {
      store.dispatch('storageReceived', null);
      fail(error);
    }
  });

  const refreshLibrary = R.coalesce(async () => {
    const ticket = listSeq.next();
    try {
      const list = await request({ type: 'list' });
      if (listSeq.accept(ticket)) {
        store.dispatch('libraryListed', list);
        const { openId, recordings } = store.state;
        if (openId && !recordings.some((doc) => doc.id === openId)) store.dispatch('closeRecording');
      }
    } catch (error) {
      fail(error);
    }
    await refreshStorage();
  });

  store.handle('refreshLibrary', () => refreshLibrary());
  store.handle('refreshStorage', () => refreshStorage());

  // Resolves true once renamed; a failure is told and resolves false.
  store.handle('renameRecording', async ({ id, title }) => {
    try {
      const updated = await updates.update(id, { title, titleEdited: true });
      adopt(updated);
      say(format(_('Renamed to “{title}”.'), { title: F.recordingTitle(updated) }));
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  });

  store.handle('deleteRecording', async (id) => {
    const doc = store.state.recordings.find((d) => d.id === id);
    const title = F.recordingTitle(doc);
    const ok = await store.dispatch('confirm', {
      title: _('Delete recording?'), text: format(_('Move “{title}” to the Trash? You can restore it from the Trash.'), { title }), ok: _('Move to Trash'),
    });
    if (!ok) return;
    try {
      await request({ type: 'delete', id });
      if (store.state.openId === id) store.dispatch('closeRecording');
      say(format(_('Moved “{title}” to the Trash.'), { title }));
    } catch (error) {
      fail(error);
    }
    await refreshLibrary();
  });

  store.handle('addSample', async () => {
    try {
      const doc = await request({ type: 'sample', envelopeColumns: store.state.waveformColumns });
      say(format(_('Added the sample recording “{title}”.'), { title: F.recordingTitle(doc) }));
      await refreshLibrary();
      if (doc && typeof doc.id === 'string') store.dispatch('openRecording', { id: doc.id, known: doc });
    } catch (error) {
      fail(error);
    }
  });

  store.handle('clearLibrary', async () => {
    let summary;
    try {
      summary = await clearFlow.prepare();
    } catch (error) {
      fail(error);
      await refreshStorage();
      return;
    }
    const ok = await store.dispatch('confirm', { title: _('Clear the whole library?'), text: S.clearQuestion(summary), ok: _('Move all to Trash') });
    try {
      if (ok) {
        const result = await clearFlow.confirm();
        store.dispatch('closeRecording');
        say(S.clearedText(result));
      } else {
        await clearFlow.cancel();
        say(_('Nothing was moved. Your library is unchanged.'));
      }
    } catch (error) {
      fail(error);
    }
    await refreshLibrary();
  });
}

export { registerLibrary };
