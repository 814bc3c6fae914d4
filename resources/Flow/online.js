// Online identification: the rules (which request a track gets, how a
// suggestion reads and what it fills in) and, in the page, the settings
// (consent, application key, service address), the suggestion list and the
// identification of every track of a recording in one go.
(function (root, factory) {
  if (typeof module === 'object' && module.exports) module.exports = factory(require('./format.js'), require('./tags.js'));
  else (root.Karvona = root.Karvona || {}).online = factory(root.Karvona.format, root.Karvona.tags);
})(typeof self !== 'undefined' ? self : this, function (format, tags) {
  'use strict';

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v.trim() : '');

  // Online only with the user's yes; the native side says the rest (no key,
  // a track too short) and falls back to the music folder itself.
  function requestTypeFor(settings) {
    return isObject(settings) && settings.consent === 'allowed' && settings.available !== false ? 'identify-online' : 'identify';
  }

  function needsConsentQuestion(settings) {
    return isObject(settings) && settings.consent === 'unasked' && settings.available !== false;
  }

  function suggestionsOf(result) {
    return isObject(result) && Array.isArray(result.suggestions) ? result.suggestions.filter(isObject) : [];
  }

  // "Title — Artist · Album (Year) · 93 % match"
  function describe(suggestion) {
    if (!isObject(suggestion)) return '';
    const head = [text(suggestion.title), text(suggestion.artist)].filter(Boolean).join(' — ');
    const album = text(suggestion.album);
    const year = text(suggestion.year);
    const parts = [head || 'Untitled recording'];
    if (album || year) parts.push(album && year ? `${album} (${year})` : album || year);
    if (typeof suggestion.score === 'number') parts.push(`${Math.round(Math.max(0, Math.min(1, suggestion.score)) * 100)} % match`);
    return parts.join(' · ');
  }

  // A picked suggestion fills title, artist, album and year; the other tags stay.
  function tagsWith(current, suggestion) {
    const out = tags.readTags(current);
    if (isObject(suggestion)) for (const key of ['title', 'artist', 'album', 'year']) if (text(suggestion[key])) out[key] = text(suggestion[key]);
    return out;
  }

  // "trackIdentifications" is replaced whole, so the complete object goes
  // with one track's recording set.
  function identificationsWith(doc, anchor, recordingId) {
    const key = format.trackKey(anchor);
    const next = {};
    const current = doc && isObject(doc.trackIdentifications) ? doc.trackIdentifications : {};
    for (const [k, v] of Object.entries(current)) if (k !== key) next[k] = v;
    if (key && text(recordingId)) next[key] = { musicBrainzRecordingId: text(recordingId) };
    return next;
  }

  function keyText(settings) {
    const key = isObject(settings) && isObject(settings.clientKey) ? settings.clientKey : {};
    if (!key.set) return 'No application key yet.';
    return typeof key.hint === 'string' ? `A key is set (${key.hint}).` : 'A key is set.';
  }

  // What the Identify button will do with a track of `seconds`.
  function hintFor(settings, range, seconds, minimum) {
    if (!range || !range.ok || requestTypeFor(settings) !== 'identify-online') return range ? range.hint : '';
    const least = typeof minimum === 'number' ? minimum : 30;
    return seconds >= least
      ? 'Looks the whole track up online, then in your music folder if nothing is found.'
      : `Too short to look up online (${least} seconds at least): listens to its first 12 seconds for your music folder.`;
  }

  function progressText(done, total) {
    return done < total ? `Identifying track ${done + 1} of ${total}…` : `Identified ${total} track${total === 1 ? '' : 's'}.`;
  }

  const rules = { requestTypeFor, needsConsentQuestion, suggestionsOf, describe, tagsWith, identificationsWith, keyText, hintFor, progressText };
  if (typeof document === 'undefined') return rules;

  // ---- the page's part ------------------------------------------------------------

  const $ = (id) => document.getElementById(id);
  function el(tag, attrs, children) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(attrs || {})) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'class') node.className = value;
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else node.setAttribute(key, value === true ? '' : String(value));
    }
    for (const child of [].concat(children || [])) if (child) node.append(child);
    return node;
  }

  let ctx = null;
  let settings = null;
  let batch = null;

  async function refreshSettings() {
    try {
      const reply = await ctx.request({ type: 'identification-settings' });
      settings = reply && reply.settings;
    } catch (error) {
      settings = null;
      ctx.fail(error);
    }
    renderSettings();
    ctx.settingsChanged();
    return settings;
  }

  async function saveSettings(changes) {
    try {
      const reply = await ctx.request(Object.assign({ type: 'set-identification-settings' }, changes));
      settings = reply && reply.settings;
      renderSettings();
      ctx.settingsChanged();
      return true;
    } catch (error) {
      ctx.fail(error);
      return false;
    }
  }

  function renderSettings() {
    const box = $('identification-settings');
    if (!box) return;
    const s = settings || {};
    $('online-consent').checked = s.consent === 'allowed';
    $('online-key-state').textContent = keyText(s);
    if (document.activeElement !== $('online-url')) $('online-url').value = typeof s.serviceURL === 'string' && s.serviceURL !== s.defaultServiceURL ? s.serviceURL : '';
    $('online-url').placeholder = typeof s.defaultServiceURL === 'string' ? s.defaultServiceURL : '';
    $('online-register').textContent = typeof s.registrationURL === 'string' ? s.registrationURL : '';
  }

  function buildSettings() {
    const side = document.querySelector('.side-section');
    if (!side) return;
    const box = el('details', { id: 'identification-settings', class: 'identification-settings' }, [
      el('summary', { text: 'Identification settings' }),
      el('label', { class: 'check' }, [
        el('input', { id: 'online-consent', type: 'checkbox', onchange: (e) => saveSettings({ consent: e.target.checked ? 'allowed' : 'declined' }) }),
        el('span', { text: 'Look tracks up online: send an acoustic fingerprint of the track and its length to the AcoustID service' }),
      ]),
      el('p', { class: 'muted small', text: 'Online lookup needs an application key of your own; the public service is free for non-commercial use. Get a key at:' }),
      el('p', { class: 'small mono', id: 'online-register' }),
      el('form', { class: 'inline-form', id: 'online-key-form', autocomplete: 'off' }, [
        el('label', {}, [el('span', { text: 'Application key' }), el('input', { id: 'online-key', type: 'password', size: 16, autocomplete: 'off' })]),
        el('button', { type: 'submit', class: 'quiet', text: 'Save key' }),
      ]),
      el('p', { class: 'muted small', id: 'online-key-state' }),
      el('form', { class: 'inline-form', id: 'online-url-form', autocomplete: 'off' }, [
        el('label', {}, [el('span', { text: 'Service address' }), el('input', { id: 'online-url', type: 'text', size: 22 })]),
        el('button', { type: 'submit', class: 'quiet', text: 'Save address' }),
      ]),
    ]);
    side.append(box);
    $('online-key-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      const input = $('online-key');
      if (await saveSettings({ clientKey: input.value })) {
        input.value = '';
        ctx.say(settings && settings.clientKey && settings.clientKey.set ? 'The application key is saved.' : 'The application key is removed.');
      }
    });
    $('online-url-form').addEventListener('submit', async (event) => {
      event.preventDefault();
      if (await saveSettings({ serviceURL: $('online-url').value })) ctx.say('The service address is saved.');
    });
  }

  // Asked once, before the first lookup; the answer stays until changed in
  // the settings.
  async function askConsent() {
    const yes = await ctx.confirm('Look tracks up online?',
      'Karvona can send an acoustic fingerprint of a track and its length to the AcoustID service, which answers with recordings of the MusicBrainz database. Nothing else leaves your computer. Without it, only your music folder is searched. You can change this in Identification settings.',
      'Allow online lookup');
    await saveSettings({ consent: yes ? 'allowed' : 'declined' });
    return settings;
  }

  // The identify request for a track, asking for consent first if it never
  // was: online the whole track, for the music folder only `offlineRange`
  // (its first seconds) when given.
  async function identifyRequest(body, offlineRange) {
    if (!settings) await refreshSettings();
    if (needsConsentQuestion(settings)) await askConsent();
    const type = requestTypeFor(settings);
    const out = Object.assign({}, body, { type });
    if (type === 'identify' && offlineRange && isObject(body.track))
      out.track = Object.assign({}, body.track, { start: offlineRange.start, end: offlineRange.end });
    return ctx.request(out);
  }

  async function pick(anchor, suggestion) {
    const state = ctx.state();
    if (!state.doc || !state.openId) return;
    const next = tagsWith(tags.tagsOfTrack(state.doc, anchor), suggestion);
    const trackTags = tags.trackTagsWith(state.doc, anchor, next);
    const trackIdentifications = identificationsWith(state.doc, anchor, suggestion.recordingId);
    state.doc.trackTags = trackTags;
    state.doc.trackIdentifications = trackIdentifications;
    ctx.showTrackTags(anchor, next);
    try {
      ctx.adopt(await ctx.update(state.openId, { trackTags, trackIdentifications }));
      ctx.say('The suggestion is now in the track\'s tags.');
    } catch (error) {
      ctx.fail(error);
    }
  }

  // The suggestions of an online answer as a list with a button each.
  function renderSuggestions(container, result, anchor) {
    const list = suggestionsOf(result);
    container.replaceChildren(...list.map((s, i) => el('li', { class: 'suggestion' }, [
      el('span', { class: 'suggestion-text', text: describe(s) }),
      el('button', { type: 'button', class: 'small', 'data-suggestion': i, text: 'Use', 'aria-label': `Use “${describe(s)}”`, onclick: () => pick(anchor, s) }),
    ])));
    container.hidden = list.length === 0;
  }

  function renderBatch() {
    const box = $('identify-all-box');
    if (!box) return;
    box.hidden = !batch;
    if (!batch) return;
    $('identify-all-progress').textContent = progressText(batch.done, batch.tracks.length);
    $('identify-all-cancel').hidden = batch.done >= batch.tracks.length || batch.stopped;
    $('identify-all-list').replaceChildren(...batch.tracks.map((track, i) => {
      const outcome = batch.results[i];
      const best = suggestionsOf(outcome && outcome.result)[0];
      let line = i < batch.done ? 'No suggestion.' : i === batch.done && !batch.stopped ? 'Listening…' : 'Not identified.';
      if (outcome && outcome.error) line = outcome.error;
      else if (best) line = describe(best);
      else if (outcome && outcome.result && outcome.result.state === 'matched' && outcome.result.suggestion) line = tags.describeSuggestion(outcome.result.suggestion) || line;
      else if (outcome && outcome.result && typeof outcome.result.message === 'string') line = outcome.result.message;
      return el('li', { class: 'batch-row' }, [
        el('span', { class: 'batch-name', text: `${i + 1}. ${track.name}` }),
        el('span', { class: 'batch-result', text: line }),
        best ? el('button', { type: 'button', class: 'small', text: 'Use', 'aria-label': `Use for “${track.name}”`, onclick: () => pick(track.anchor, best) }) : null,
      ]);
    }));
  }

  // Every track, one after another: the native queue keeps the pace the
  // service allows.
  async function identifyAll() {
    const state = ctx.state();
    if (batch && batch.done < batch.tracks.length && !batch.stopped) return;
    const tracks = state.tracks.filter((t) => t.end - t.start >= 3);
    if (!state.openId || !tracks.length) {
      ctx.say('Mark tracks first: each one is identified on its own.', 'error');
      return;
    }
    const run = { id: state.openId, tracks, results: [], done: 0, stopped: false, requestId: null };
    batch = run;
    renderBatch();
    for (const track of tracks) {
      if (run.stopped || batch !== run) break;
      run.requestId = ctx.newRequestId();
      try {
        const result = await identifyRequest({ id: run.id, requestId: run.requestId, track: { anchor: track.anchor, start: track.start, end: track.end, name: track.name } });
        run.results.push({ result });
      } catch (error) {
        run.results.push({ error: ctx.errorText(error) });
      }
      run.done++;
      if (batch === run) renderBatch();
    }
    run.requestId = null;
    if (batch === run) renderBatch();
  }

  function buildBatch() {
    const heading = $('tracks-heading');
    if (!heading) return;
    const button = el('button', { id: 'identify-all', type: 'button', class: 'quiet small', text: 'Identify all tracks', onclick: identifyAll });
    heading.after(button);
    const box = el('div', { id: 'identify-all-box', class: 'identify', hidden: true }, [
      el('p', { id: 'identify-all-progress', role: 'status' }),
      el('ol', { id: 'identify-all-list', class: 'batch' }),
      el('button', { id: 'identify-all-cancel', type: 'button', class: 'quiet small', text: 'Stop', onclick: () => {
        if (!batch) return;
        batch.stopped = true;
        if (batch.requestId) ctx.request({ type: 'cancel-identification', requestId: batch.requestId }).catch(ctx.fail);
        renderBatch();
      } }),
    ]);
    button.after(box);
  }

  // A recording closed or another one opened: its batch goes.
  function reset() {
    if (batch && batch.requestId && !batch.stopped) ctx.request({ type: 'cancel-identification', requestId: batch.requestId }).catch(() => {});
    if (batch) batch.stopped = true;
    batch = null;
    renderBatch();
  }

  function attach(context) {
    ctx = context;
    buildSettings();
    buildBatch();
    refreshSettings();
  }

  const hint = (range, seconds) => hintFor(settings, range, seconds, settings && settings.minimumSeconds);

  return Object.assign({}, rules, { attach, identifyRequest, renderSuggestions, reset, refreshSettings, hint });
});
