// Hands-free requests: the stop conditions, what happens when a recording
// stops and its folder, the schedules; and the news of a recording split and
// exported by itself, which the status carries.

import { _, format } from '../i18n.js';
import * as H from '../handsfree.js';

function registerHandsFree(store, native) {
  const { request, updates, adopt, say, fail } = native;
  const preferences = (reply) => store.dispatch('preferencesReceived', reply && reply.preferences);

  store.handle('setStopConditions', async (body) => {
    try {
      preferences(await request(Object.assign({ type: 'set-stop-conditions' }, body)));
      say(H.stopsNews(store.state.preferences));
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  });

  store.handle('setWhenStopped', async (body) => {
    try {
      preferences(await request(Object.assign({ type: 'set-when-stopped' }, body)));
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  });

  store.handle('chooseFinishFolder', async () => {
    try {
      preferences(await request({ type: 'choose-finish-folder' }));
      say(format(_('Tracks go to {folder}.'), { folder: H.whenStopped(store.state.preferences).folder }));
    } catch (error) {
      fail(error);
    }
  });

  store.handle('openExportFolder', () => request({ type: 'open-export-folder' }).catch(fail));

  // Missed starts are told once a page, when it first learns of them.
  let toldMissed = 0;
  const refresh = async () => {
    try {
      const reply = await request({ type: 'schedules' });
      store.dispatch('schedulesReceived', reply);
      const missed = Array.isArray(reply && reply.missed) ? reply.missed : [];
      for (const entry of missed.slice(toldMissed)) if (entry && typeof entry.message === 'string') say(entry.message, 'error');
      toldMissed = Math.max(toldMissed, missed.length);
    } catch (error) {
      fail(error);
    }
  };
  store.handle('refreshSchedules', refresh);

  store.handle('saveSchedule', async (schedule) => {
    try {
      const reply = await request({ type: 'set-schedule', schedule });
      store.dispatch('schedulesReceived', reply);
      const added = (reply.schedules || []).find((s) => s.title === schedule.title && s.time === schedule.time && s.date === schedule.date);
      const when = added && added.next ? H.spokenTime(added.next) : '';
      if (!when) say(_('Scheduled.'));
      else if (schedule.title) say(format(_('Scheduled “{title}” for {when}.'), { title: schedule.title, when }));
      else say(format(_('Scheduled a recording for {when}.'), { when }));
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  });

  store.handle('deleteSchedule', async ({ id, title }) => {
    try {
      store.dispatch('schedulesReceived', await request({ type: 'delete-schedule', id }));
      say(title ? format(_('Removed the schedule “{title}”.'), { title }) : _('Removed the schedule.'));
    } catch (error) {
      fail(error);
    }
  });

  // The tracks the finish applied go in one update, as they came.
  store.handle('undoFinish', async ({ id, before }) => {
    try {
      adopt(await updates.update(id, before));
      if (store.state.openId === id) native.reloadOpenDocument(id);
      say(_('The tracks are back as they were; the exported files stay where they are.'));
    } catch (error) {
      fail(error);
    }
  });

  // A recording finished by itself: the page tells what was written (the
  // desktop's notification is not shown while the window is in front), and
  // shows the recording's new tracks.
  store.watch((s) => [H.finishKey(s.status)], (s) => {
    const key = H.finishKey(s.status);
    if (!key || key === s.finishShown) return;
    const finish = s.status.finish;
    store.dispatch('finishShown', key);
    store.dispatch('notify', {
      text: finish.message,
      kind: finish.state === 'failed' ? 'error' : 'info',
      undo: finish.undo ? { type: 'undoFinish', payload: { id: finish.id, before: finish.undo } } : undefined,
      action: finish.folder ? { label: _('Open folder'), type: 'openExportFolder' } : undefined,
    });
    store.dispatch('refreshLibrary');
    if (s.openId === finish.id) native.reloadOpenDocument(finish.id);
  });

  // Schedules start and go while the page looks: the list follows the
  // status, which changes when one starts.
  store.watch((s) => [s.status && s.status.state], (s, before) => {
    if (before && s.status && s.status.state === 'starting') refresh();
  });

}

export { registerHandsFree };
