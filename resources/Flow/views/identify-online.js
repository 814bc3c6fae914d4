// Online identification's own controls: Identification settings (consent,
// application key, service address) and Identify all tracks with its
// progress and a Use button for each track's best suggestion.

import { $, el } from '../dom.js';
import { _, format } from '../i18n.js';
import * as O from '../online.js';
import * as G from '../tags.js';

function renderSettings(settings) {
  const s = settings || {};
  $('online-consent').checked = s.consent === 'allowed';
  $('online-key-state').textContent = O.keyText(s);
  if (document.activeElement !== $('online-url')) $('online-url').value = typeof s.serviceURL === 'string' && s.serviceURL !== s.defaultServiceURL ? s.serviceURL : '';
  $('online-url').placeholder = typeof s.defaultServiceURL === 'string' ? s.defaultServiceURL : '';
  $('online-register').textContent = typeof s.registrationURL === 'string' ? s.registrationURL : '';
}

function batchLine(batch, i) {
  const outcome = batch.results[i];
  const best = O.suggestionsOf(outcome && outcome.result)[0];
  const line = i < batch.done ? _('No suggestion.') : i === batch.done && !batch.stopped ? _('Listening…') : _('Not identified.');
  if (outcome && outcome.error) return { line: outcome.error, best };
  if (best) return { line: O.describe(best), best };
  const result = outcome && outcome.result;
  if (result && result.state === 'matched' && result.suggestion) return { line: G.describeSuggestion(result.suggestion) || line, best };
  if (result && typeof result.message === 'string') return { line: result.message, best };
  return { line, best };
}

function renderBatch(store, batch) {
  $('identify-all-box').hidden = !batch;
  if (!batch) return;
  $('identify-all-progress').textContent = O.progressText(batch.done, batch.tracks.length);
  $('identify-all-cancel').hidden = batch.done >= batch.tracks.length || batch.stopped;
  $('identify-all-list').replaceChildren(...batch.tracks.map((track, i) => {
    const { line, best } = batchLine(batch, i);
    return el('li', { class: 'batch-row' }, [
      el('span', { class: 'batch-name', text: `${i + 1}. ${track.name}` }),
      el('span', { class: 'batch-result', text: line }),
      best ? el('button', {
        type: 'button', class: 'small', text: _('Use'), 'aria-label': format(_('Use for “{name}”'), { name: track.name }), 'data-focus': `use-all:${i}`,
        onclick: () => store.dispatch('useSuggestion', { anchor: track.anchor, suggestion: best }),
      }) : null,
    ]);
  }));
}

function buildIdentifyOnline(store) {
  const save = (changes) => store.dispatch('saveIdentificationSettings', changes);
  $('online-consent').addEventListener('change', (event) => save({ consent: event.target.checked ? 'allowed' : 'declined' }));
  $('online-key-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const input = $('online-key');
    if (!(await save({ clientKey: input.value }))) return;
    input.value = '';
    const s = store.state.identifySettings;
    store.dispatch('notify', { text: s && s.clientKey && s.clientKey.set ? _('The application key is saved.') : _('The application key is removed.') });
  });
  $('online-url-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    if (await save({ serviceURL: $('online-url').value })) store.dispatch('notify', { text: _('The service address is saved.') });
  });
  $('identify-all').addEventListener('click', () => store.dispatch('identifyAll'));
  $('identify-all-cancel').addEventListener('click', () => store.dispatch('stopIdentifyAll'));
  store.watch((s) => [s.identifySettings], (s) => renderSettings(s.identifySettings));
  store.watch((s) => [s.identifyAll], (s) => renderBatch(store, s.identifyAll));
  // Offered once there are tracks to identify.
  store.watch((s) => [s.tracks.length > 0, Boolean(s.review)], (s) => { $('identify-all').hidden = !s.tracks.length || Boolean(s.review); });
}

export { buildIdentifyOnline };
