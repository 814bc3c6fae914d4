// Identification of the selected track: the request (online or in the
// music folder), what it found, the links it offers, and taking a
// suggestion into the track's tags.

import { $ } from '../dom.js';
import * as O from '../identify-online.js';
import { suggestionsOf } from '../online.js';
import * as R from '../requests.js';
import * as G from '../tags.js';
import * as T from '../tracks.js';
import { app, duration, request, selectedTrack, updates } from './app.js';
import { adoptDocument } from './list.js';
import { confirmAction, fail, say } from './messages.js';
import { renderTagFields, saveTrackTags } from './tags.js';
import { renderTrackPanel } from './tracks.js';

async function identify() {
  const track = selectedTrack();
  if (!track || !app.openId) return;
  const range = T.identifyRange(track, duration());
  if (!range.ok) {
    say(range.hint, 'error');
    return;
  }
  const requestId = R.newRequestId();
  const run = { requestId, anchor: track.anchor, id: app.openId, result: null, error: null };
  app.identify = run;
  renderTrackPanel();
  try {
    // Online lookups take the whole track; the music folder its first seconds.
    run.result = await O.identifyRequest({
      id: run.id, requestId, track: { anchor: track.anchor, start: track.start, end: track.end, name: track.name },
    }, range);
  } catch (error) {
    run.error = R.errorText(error);
    if (app.identify === run) fail(error);
  }
  if (app.identify === run) renderTrackPanel();
}

// The selected track's Identify button and hint, and what a run found.
function renderTrackIdentify(track) {
  const range = T.identifyRange(track, duration());
  const identifying = app.identify && app.identify.anchor === track.anchor && !app.identify.result && !app.identify.error;
  $('track-identify').disabled = !range.ok || Boolean(identifying);
  $('identify-hint').textContent = O.hint(range, track.end - track.start);
  renderIdentify();
}

function renderIdentify() {
  const track = selectedTrack();
  const run = app.identify;
  const box = $('identify-box');
  const mine = Boolean(run && track && run.anchor === track.anchor && run.id === app.openId);
  box.hidden = !mine;
  if (!mine) return;
  const result = run.result;
  const matched = result && result.state === 'matched';
  let text;
  if (run.error) text = run.error;
  else if (!result) text = 'Listening for a match…';
  else if (matched && suggestionsOf(result).length) text = 'Suggestions from the online database; pick the right one:';
  else if (matched) {
    const described = G.describeSuggestion(result.suggestion);
    text = described ? `Suggestion: ${described}` : 'A match was found, but it carries no title, artist or genre.';
  } else if (typeof result.message === 'string' && result.message) text = result.message;
  else text = { 'no-match': 'No match found.', cancelled: 'Identification cancelled.' }[result.state] || 'Identification ended.';
  $('identify-text').textContent = text;
  O.renderSuggestions($('identify-suggestions'), result, run.anchor);
  $('identify-online').textContent = result && typeof result.onlineMessage === 'string' ? result.onlineMessage : '';
  $('identify-online').hidden = !$('identify-online').textContent;
  box.dataset.state = run.error ? 'error' : result ? result.state : 'running';
  $('identify-cancel').hidden = Boolean(result || run.error);
  $('identify-apply').hidden = !(matched && G.describeSuggestion(result.suggestion));
  $('identify-shazam').hidden = !(matched && typeof result.shazamURL === 'string');
  $('identify-store').hidden = !(matched && typeof result.appleMusicURL === 'string');
}

function openLink(url) {
  request({ type: 'open-identification-link', url }).catch(fail);
}

function buildIdentify() {
  $('track-identify').addEventListener('click', identify);
  $('identify-cancel').addEventListener('click', () => {
    const run = app.identify;
    if (!run || run.result) return;
    request({ type: 'cancel-identification', requestId: run.requestId }).catch(fail);
  });
  $('identify-apply').addEventListener('click', async () => {
    const run = app.identify;
    if (!run || !run.result || run.id !== app.openId) return;
    const tags = G.withSuggestion(G.tagsOfTrack(app.doc, run.anchor), run.result.suggestion);
    renderTagFields('ttag', tags);
    await saveTrackTags(run.anchor, tags);
    say('The suggestion is now in the track\'s tags.');
  });
  $('identify-shazam').addEventListener('click', () => app.identify && app.identify.result && openLink(app.identify.result.shazamURL));
  $('identify-store').addEventListener('click', () => app.identify && app.identify.result && openLink(app.identify.result.appleMusicURL));
  O.attach({
    request, say, fail, confirm: confirmAction, newRequestId: () => R.newRequestId(), errorText: R.errorText,
    update: (id, changes) => updates.update(id, changes), adopt: adoptDocument,
    state: () => ({ doc: app.doc, openId: app.openId, tracks: app.tracks }),
    showTrackTags: (anchor, tags) => {
      const track = selectedTrack();
      if (track && track.anchor === anchor) renderTagFields('ttag', tags);
    },
    settingsChanged: () => { if (selectedTrack()) renderTrackPanel(); },
  });
}

// A recording closed or another opened: an identification of one no
// longer shown would only keep the library from being cleared.
function resetIdentify() {
  const run = app.identify;
  if (run && !run.result && !run.error) request({ type: 'cancel-identification', requestId: run.requestId }).catch(fail);
  app.identify = null;
  O.reset();
}

export { buildIdentify, renderTrackIdentify, resetIdentify };
