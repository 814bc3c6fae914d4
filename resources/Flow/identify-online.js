// Online identification in the page: Identification settings (consent,
// application key, service address), the consent question before the first
// lookup, the suggestion list with its Use buttons, and Identify all tracks.

import { $, el } from './dom.js';
import {
  describe, hintFor, identificationsWith, keyText, needsConsentQuestion, progressText, requestTypeFor, suggestionsOf,
  tagsWith,
} from './online.js';
import * as tags from './tags.js';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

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

export { attach, identifyRequest, renderSuggestions, reset, refreshSettings, hint };
