// Identification of the selected track: its button and hint, what a run
// found (online suggestions with Use and their MusicBrainz page each, or a
// match in the music folder), taking a suggestion into the tags.

import { $, el, setDisabled } from '../dom.js';
import { _, format } from '../i18n.js';
import * as O from '../online.js';
import * as G from '../tags.js';
import * as T from '../tracks.js';
import { duration, selectedTrack } from '../actions.js';

function runText(run) {
  const result = run.result;
  if (run.error) return run.error;
  if (!result) return _('Listening for a match…');
  if (result.state === 'matched' && O.suggestionsOf(result).length) return _('Suggestions from the online database; pick the right one:');
  if (result.state === 'matched') {
    const described = G.describeSuggestion(result.suggestion);
    return described ? format(_('Suggestion: {suggestion}'), { suggestion: described }) : _('A match was found, but it carries no title, artist or genre.');
  }
  if (typeof result.message === 'string' && result.message) return result.message;
  if (result.state === 'no-match') return _('No match found.');
  return result.state === 'cancelled' ? _('Identification cancelled.') : _('Identification ended.');
}

function renderIdentify(store, s) {
  const track = selectedTrack(s);
  if (!track) return;
  const range = T.identifyRange(track, duration(s));
  const run = s.identify;
  const identifying = run && run.anchor === track.anchor && !run.result && !run.error;
  setDisabled($('track-identify'), !range.ok || Boolean(identifying));
  const settings = s.identifySettings;
  $('identify-hint').textContent = O.hintFor(settings, range, track.end - track.start, settings && settings.minimumSeconds);

  const stored = O.storedPageOf(s.doc, track.anchor);
  $('track-musicbrainz').hidden = !stored;
  $('track-musicbrainz').dataset.url = stored;

  const box = $('identify-box');
  const mine = Boolean(run && run.anchor === track.anchor && run.id === s.openId);
  box.hidden = !mine;
  if (!mine) return;
  const result = run.result;
  const matched = result && result.state === 'matched';
  $('identify-text').textContent = runText(run);
  const suggestions = O.suggestionsOf(result);
  $('identify-suggestions').replaceChildren(...suggestions.map((suggestion, i) => el('li', { class: 'suggestion' }, [
    el('span', { class: 'suggestion-text', text: O.describe(suggestion) }),
    el('button', {
      type: 'button', class: 'small', 'data-suggestion': i, 'data-focus': `use:${i}`, text: _('Use'), 'aria-label': format(_('Use “{suggestion}”'), { suggestion: O.describe(suggestion) }),
      onclick: () => store.dispatch('useSuggestion', { anchor: run.anchor, suggestion }),
    }),
    ...(O.pageOf(suggestion) ? [el('button', {
      type: 'button', class: 'small quiet', 'data-page': i, text: _('Open on MusicBrainz'),
      'aria-label': format(_('Open “{suggestion}” on MusicBrainz'), { suggestion: O.describe(suggestion) }),
      onclick: () => store.dispatch('openLink', O.pageOf(suggestion)),
    })] : []),
  ])));
  $('identify-suggestions').hidden = suggestions.length === 0;
  $('identify-online').textContent = result && typeof result.onlineMessage === 'string' ? result.onlineMessage : '';
  $('identify-online').hidden = !$('identify-online').textContent;
  box.dataset.state = run.error ? 'error' : result ? result.state : 'running';
  $('identify-cancel').hidden = Boolean(result || run.error);
  $('identify-apply').hidden = !(matched && G.describeSuggestion(result.suggestion));
}

function buildIdentify(store) {
  $('track-identify').addEventListener('click', () => store.dispatch('identifyTrack'));
  $('identify-cancel').addEventListener('click', () => store.dispatch('cancelIdentification'));
  $('identify-apply').addEventListener('click', () => store.dispatch('applyIdentification'));
  $('track-musicbrainz').addEventListener('click', (event) => {
    if (event.currentTarget.dataset.url) store.dispatch('openLink', event.currentTarget.dataset.url);
  });
  store.watch((s) => [s.doc, s.tracks, s.selected, s.identify, s.identifySettings, s.openId], (s) => {
    if (s.doc) renderIdentify(store, s);
  });
}

export { buildIdentify };
