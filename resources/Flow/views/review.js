// Suggested tracks: asked for with the silence settings, reviewed with
// merge, drop and moved edges, applied in one update that Undo takes back.

import { $, el, setDisabled } from '../dom.js';
import { _, countText, format, formatNumber } from '../i18n.js';
import * as F from '../format.js';
import * as SG from '../suggestions.js';

function renderReview(store, s) {
  const review = s.review;
  $('review').hidden = !review;
  $('suggest-box').hidden = Boolean(review);
  if (!review) return;
  const items = review.items;
  $('review-basis').textContent = SG.basisText(review.reply, items.length);
  $('review-note').textContent = s.tracks.length
    ? countText('Applying replaces the {count} track marked now. Drag an edge on the waveform to move it.',
      'Applying replaces the {count} tracks marked now. Drag an edge on the waveform to move it.', s.tracks.length)
    : _('Drag an edge on the waveform to move it.');
  $('review-list').replaceChildren(...items.map((item, index) => {
    const who = [item.tags.artist, item.tags.album].filter(Boolean).join(' · ');
    return el('li', { class: `track${index === review.selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select review-select', 'aria-pressed': index === review.selected ? 'true' : 'false',
        'data-focus': `review:${index}`, onclick: () => store.dispatch('selectSuggestion', index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'review-text' }, [
          el('span', { class: 'track-name', translate: 'no', text: item.name }),
          el('span', { class: 'review-meta', text: [`${F.formatTime(item.start)} – ${F.formatTime(item.end)}`, who].filter(Boolean).join(' · ') }),
        ]),
      ]),
      index + 1 < items.length ? el('button', {
        type: 'button', class: 'quiet small', 'aria-label': format(_('Merge “{name}” with the next track'), { name: item.name }), text: _('Merge'), 'data-focus': `merge:${index}`,
        onclick: () => store.dispatch('mergeSuggestion', index),
      }) : null,
      el('button', {
        type: 'button', class: 'quiet small danger-text', 'aria-label': format(_('Drop “{name}”'), { name: item.name }), text: _('Drop'), 'data-focus': `drop:${index}`,
        onclick: () => store.dispatch('dropSuggestion', index),
      }),
    ]);
  }));
  setDisabled($('review-apply'), !items.length);
}

function buildReview(store) {
  $('silence-db').value = String(SG.DEFAULT_THRESHOLD_DB);
  $('silence-seconds').value = formatNumber(SG.DEFAULT_MINIMUM_SILENCE, { useGrouping: false });
  $('suggest-tracks').addEventListener('click', async () => {
    if (!store.state.openId) return;
    const settings = SG.silenceSettings($('silence-db').value, $('silence-seconds').value);
    if (settings.error) {
      store.dispatch('notify', { text: settings.error, kind: 'error' });
      return;
    }
    const button = $('suggest-tracks');
    setDisabled(button, true);
    $('suggest-state').textContent = _('Looking for tracks…');
    try {
      await store.dispatch('suggestTracks', settings);
    } finally {
      setDisabled(button, false);
      $('suggest-state').textContent = '';
    }
  });
  // A review that opens with suggestions puts the focus on the first.
  store.on('reviewShown', () => {
    const first = store.state.review && store.state.review.items.length ? $('review-list').querySelector('button') : null;
    if (first) first.focus();
  });
  $('review-apply').addEventListener('click', () => store.dispatch('applySuggestions'));
  $('review-cancel').addEventListener('click', () => {
    store.dispatch('closeReview');
    $('suggest-tracks').focus();
  });
  store.watch((s) => [s.doc, s.review, s.tracks], (s) => {
    if (!s.doc) return;
    const had = $('review').contains(document.activeElement);
    renderReview(store, s);
    // A review that closed with the keyboard in it (Apply) hands it to
    // the tracks it made.
    if (had && !s.review) {
      const next = $('tracks').querySelector('.track-select') || $('suggest-tracks');
      next.focus();
    }
  });
}

export { buildReview };
