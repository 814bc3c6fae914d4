// The header's requests: the status and the record control, the
// preferences and the auto-stop, the source picker, the global shortcut.

import { _, N_, format } from '../i18n.js';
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
    doKept();
  }

  // A press kept while the control moved is done once it stands, if it
  // then offers what the press asked (a recording started from the
  // toolbar meanwhile is not stopped by a press that meant Record).
  function doKept() {
    const kept = store.state.recordKept;
    const control = S.recordControl(store.state.status, store.state.recordPending);
    if (!kept || control.next) return;
    store.dispatch('recordKept', null);
    if (control.action === kept && !control.disabled) store.dispatch('toggleRecording');
  }

  const KEPT_TEXTS = {
    stop: N_('Stops as soon as the recording has started.'),
    start: N_('Records again as soon as this recording is saved.'),
    first: N_('Records as soon as Karvona is ready.'),
  };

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
    const { status, recordPending, recordKept } = store.state;
    const control = S.recordControl(status, recordPending);
    if (control.next) {
      // Each press counts: a second one while the control moves calls
      // the kept one off.
      const keep = recordKept ? null : control.next;
      store.dispatch('recordKept', keep);
      const told = status ? KEPT_TEXTS[keep] : KEPT_TEXTS.first;
      say(keep ? _(told) : _('Called off.'));
      return;
    }
    if (control.action && control.disabled && status && status.exporting) say(_('A recording can start once the export has finished.'));
    if (!control.action || control.disabled) return;
    store.dispatch('recordPending', true);
    try {
      await askStatus({ type: control.action });
    } finally {
      store.dispatch('recordPending', false);
      doKept();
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
