// The header's requests: the status and the record control, the
// preferences and the auto-stop, the source picker, the global shortcut.

import { _, format } from '../i18n.js';
import * as F from '../format.js';
import * as R from '../requests.js';
import * as S from '../state.js';

function registerStatus(store, { request, say, fail }) {
  const statusSeq = R.createSequencer();
  const busy = (s) => Boolean(s && (s.state !== 'idle' || s.exporting));

  function applyStatus(status, ticket) {
    if (!statusSeq.accept(ticket) || !status || typeof status !== 'object') return;
    const before = store.state.status;
    store.dispatch('statusReceived', status);
    // What may be cleared changes when a recording or an export starts or ends.
    if (busy(before) !== busy(status)) store.dispatch('refreshStorage');
  }

  // A request whose reply is the status; a newer one asked meanwhile wins.
  async function askStatus(body) {
    const ticket = statusSeq.next();
    try {
      applyStatus(await request(body), ticket);
    } catch (error) {
      fail(error);
    }
  }

  const refreshStatus = R.coalesce(() => askStatus({ type: 'status' }));
  store.handle('refreshStatus', () => refreshStatus());
  store.handle('bindShortcut', () => askStatus({ type: 'bind-shortcut' }));

  store.handle('toggleRecording', async () => {
    const control = S.recordControl(store.state.status, store.state.recordPending);
    if (!control.action || control.disabled) return;
    store.dispatch('recordPending', true);
    try {
      await askStatus({ type: control.action });
    } finally {
      store.dispatch('recordPending', false);
    }
  });

  store.handle('openSoundSettings', () => request({ type: 'permissions' }).catch(fail));

  store.handle('loadPreferences', () =>
    request({ type: 'preferences' }).then((reply) => store.dispatch('preferencesReceived', reply && reply.preferences), fail));

  store.handle('selectDuration', async (seconds) => {
    try {
      const reply = await request({ type: 'select-duration', seconds });
      store.dispatch('preferencesReceived', reply && reply.preferences);
      say(seconds ? format(_('New recordings stop after {time}.'), { time: F.formatDuration(seconds) }) : _('New recordings run until you stop them.'));
    } catch (error) {
      fail(error);
    }
  });

  const refreshSources = R.coalesce(async () => {
    try {
      store.dispatch('sourcesReceived', await request({ type: 'sources' }));
    } catch (error) {
      fail(error);
    }
  });
  store.handle('refreshSources', () => refreshSources());

  store.handle('setSource', async ({ id, label }) => {
    try {
      await request({ type: 'set-source', id });
      say(id ? format(_('New recordings record {program}.'), { program: String(label || '').replace(/ — .*$/, '') }) : _('New recordings record the browser that plays.'));
    } catch (error) {
      fail(error);
    }
  });
}

export { registerStatus };
