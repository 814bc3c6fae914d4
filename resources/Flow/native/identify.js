// Identification's requests: a track (online or in the music folder, with
// the consent question before the first online lookup), every track one
// after another, the online settings, taking a suggestion into the tags.

import { _ } from '../i18n.js';
import * as O from '../online.js';
import * as R from '../requests.js';
import * as G from '../tags.js';
import * as T from '../tracks.js';
import { duration, selectedTrack } from '../actions.js';

const trackBody = (track) => ({ anchor: track.anchor, start: track.start, end: track.end, name: track.name });

function registerIdentify(store, native) {
  const { request, updates, adopt, say, fail } = native;
  const settings = () => store.state.identifySettings;

  async function refreshSettings() {
    try {
      const reply = await request({ type: 'identification-settings' });
      store.dispatch('identificationSettingsReceived', reply && reply.settings);
    } catch (error) {
      store.dispatch('identificationSettingsReceived', null);
      fail(error);
    }
    return settings();
  }

  // Resolves true once saved.
  async function saveSettings(changes) {
    try {
      const reply = await request(Object.assign({ type: 'set-identification-settings' }, changes));
      store.dispatch('identificationSettingsReceived', reply && reply.settings);
      return true;
    } catch (error) {
      fail(error);
      return false;
    }
  }

  store.handle('refreshIdentificationSettings', refreshSettings);
  store.handle('saveIdentificationSettings', saveSettings);

  // Asked once, before the first lookup; the answer stays until changed in
  // the settings.
  async function askConsent() {
    const yes = await store.dispatch('confirm', {
      title: _('Look tracks up online?'),
      text: _('Karvona can send an acoustic fingerprint of a track and its length to the AcoustID service, which answers with recordings of the MusicBrainz database. Nothing else leaves your computer. Without it, only your music folder is searched. You can change this in Identification settings.'),
      ok: _('Allow online lookup'),
      danger: false,
    });
    await saveSettings({ consent: yes ? 'allowed' : 'declined' });
  }

  // The settings a lookup goes by, with the consent question asked first
  // where it is still open: nothing shows a lookup running behind it.
  async function settle() {
    if (!settings()) await refreshSettings();
    if (O.needsConsentQuestion(settings())) await askConsent();
  }

  // The identify request for a track: online the whole track, for the
  // music folder only `offlineRange` (its first seconds) when given.
  async function identifyRequest(body, offlineRange) {
    await settle();
    const type = O.requestTypeFor(settings());
    const out = Object.assign({}, body, { type });
    if (type === 'identify' && offlineRange) out.track = Object.assign({}, body.track, { start: offlineRange.start, end: offlineRange.end });
    return request(out);
  }

  store.handle('identifyTrack', async () => {
    const state = store.state;
    const track = selectedTrack(state);
    if (!track || !state.openId) return;
    const range = T.identifyRange(track, duration(state));
    if (!range.ok) {
      say(range.hint, 'error');
      return;
    }
    await settle();
    if (store.state.openId !== state.openId) return;
    const requestId = R.newRequestId();
    store.dispatch('identifyStarted', { requestId, anchor: track.anchor, id: state.openId, result: null, error: null });
    const mine = () => Boolean(store.state.identify && store.state.identify.requestId === requestId);
    try {
      const result = await identifyRequest({ id: state.openId, requestId, track: trackBody(track) }, range);
      store.dispatch('identifyFinished', { requestId, result });
    } catch (error) {
      const shown = mine();
      store.dispatch('identifyFinished', { requestId, error: R.errorText(error) });
      if (shown) fail(error);
    }
  });

  const cancel = (requestId) => request({ type: 'cancel-identification', requestId });
  store.handle('cancelIdentification', () => {
    const run = store.state.identify;
    if (run && !run.result) cancel(run.requestId).catch(fail);
  });

  store.handle('applyIdentification', async () => {
    const { identify: run, openId, doc } = store.state;
    if (!run || !run.result || run.id !== openId || !doc) return;
    const tags = G.withSuggestion(G.tagsOfTrack(doc, run.anchor), run.result.suggestion);
    await native.saveTags('ttag', { trackTags: G.trackTagsWith(doc, run.anchor, tags) });
    say(_('The suggestion is now in the track\'s tags.'));
  });

  // A picked online suggestion fills the track's tags and keeps the
  // recording it names.
  store.handle('useSuggestion', async ({ anchor, suggestion }) => {
    const { doc, openId } = store.state;
    if (!doc || !openId) return;
    const trackTags = G.trackTagsWith(doc, anchor, O.tagsWith(G.tagsOfTrack(doc, anchor), suggestion));
    const trackIdentifications = O.identificationsWith(doc, anchor, suggestion.recordingId);
    store.dispatch('documentEdited', { trackTags, trackIdentifications });
    try {
      adopt(await updates.update(openId, { trackTags, trackIdentifications }));
      say(_('The suggestion is now in the track\'s tags.'));
    } catch (error) {
      fail(error);
    }
  });

  store.handle('openLink', (url) => request({ type: 'open-identification-link', url }).catch(fail));

  // Every track, one after another: the native queue keeps the pace the
  // service allows.
  store.handle('identifyAll', async () => {
    const state = store.state;
    const current = state.identifyAll;
    if (current && current.done < current.tracks.length && !current.stopped) return;
    const tracks = state.tracks.filter((t) => t.end - t.start >= 3);
    if (!state.openId || !tracks.length) {
      say(_('Mark tracks first: each one is identified on its own.'), 'error');
      return;
    }
    await settle();
    if (store.state.openId !== state.openId) return;
    const token = {};
    const mine = () => store.state.identifyAll && store.state.identifyAll.token === token ? store.state.identifyAll : null;
    const change = (changes) => store.dispatch('identifyAllChanged', Object.assign({}, mine(), changes));
    store.dispatch('identifyAllChanged', { token, id: state.openId, tracks, results: [], done: 0, stopped: false, requestId: null });
    for (const track of tracks) {
      if (!mine() || mine().stopped) break;
      const requestId = R.newRequestId();
      change({ requestId });
      let outcome;
      try {
        outcome = { result: await identifyRequest({ id: state.openId, requestId, track: trackBody(track) }) };
      } catch (error) {
        outcome = { error: R.errorText(error) };
      }
      if (!mine()) break;
      change({ results: mine().results.concat([outcome]), done: mine().done + 1 });
    }
    if (mine()) change({ requestId: null });
  });

  store.on('stopIdentifyAll', (payload, before) => {
    const run = before.identifyAll;
    if (run && run.requestId && !run.stopped) cancel(run.requestId).catch(fail);
  });

  // A recording closed or another opened: an identification of one no
  // longer shown would only keep the library from being cleared.
  const withdraw = (before) => {
    const run = before.identify;
    if (run && !run.result && !run.error) cancel(run.requestId).catch(fail);
    const all = before.identifyAll;
    if (all && all.requestId && !all.stopped) cancel(all.requestId).catch(() => {});
  };
  store.on('openRecording', ({ id }, before) => { if (before.openId !== id) withdraw(before); });
  store.on('closeRecording', (payload, before) => withdraw(before));
}

export { registerIdentify };
