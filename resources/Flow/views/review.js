// Suggested tracks: asked of the native side from the silences (and the
// media player's marks), reviewed with merge, drop and moved edges, applied
// in one update that Undo takes back.

import { $, el } from '../dom.js';
import * as F from '../format.js';
import * as SG from '../suggestions.js';
import * as T from '../tracks.js';
import { app, request, selectedTrack, updates } from './app.js';
import { adoptDocument } from './list.js';
import { fail, say, sayWithUndo } from './messages.js';
import { drawWaveform, renderDetail } from './recording.js';
import { reloadOpenDocument } from './tracks.js';

async function suggestTracks() {
  const id = app.openId;
  if (!id) return;
  const settings = SG.silenceSettings($('silence-db').value, $('silence-seconds').value);
  if (settings.error) {
    say(settings.error, 'error');
    return;
  }
  const button = $('suggest-tracks');
  button.disabled = true;
  $('suggest-state').textContent = 'Looking for tracks…';
  try {
    const reply = await request(Object.assign({ type: 'suggest-tracks', id }, settings));
    if (app.openId !== id) return;
    const items = SG.fromReply(reply);
    app.review = { items, selected: items.length ? 0 : -1, reply };
    renderReview();
    drawWaveform();
    if (items.length) $('review-list').querySelector('button').focus();
  } catch (error) {
    fail(error);
  } finally {
    button.disabled = false;
    $('suggest-state').textContent = '';
  }
}

function selectSuggestion(index) {
  if (!app.review) return;
  app.review.selected = index;
  renderReview();
  drawWaveform();
}

function renderReview() {
  const review = app.review;
  $('review').hidden = !review;
  for (const id of ['tracks', 'add-track', 'suggest-box']) $(id).hidden = Boolean(review);
  $('tracks-empty').hidden = Boolean(review) || app.tracks.length > 0;
  $('track-panel').hidden = Boolean(review) || !selectedTrack();
  if (!review) return;
  const items = review.items;
  $('review-basis').textContent = SG.basisText(review.reply, items.length);
  $('review-note').textContent = app.tracks.length
    ? `Applying replaces the ${F.plural(app.tracks.length, 'track', 'tracks')} marked now. Drag an edge on the waveform to move it.`
    : 'Drag an edge on the waveform to move it.';
  $('review-list').replaceChildren(...items.map((item, index) => {
    const who = [item.tags.artist, item.tags.album].filter(Boolean).join(' · ');
    return el('li', { class: `track${index === review.selected ? ' selected' : ''}` }, [
      el('button', {
        type: 'button', class: 'track-select review-select', 'aria-pressed': index === review.selected ? 'true' : 'false',
        'data-focus': `review:${index}`, onclick: () => selectSuggestion(index),
      }, [
        el('span', { class: 'track-number', text: String(index + 1) }),
        el('span', { class: 'review-text' }, [
          el('span', { class: 'track-name', text: item.name }),
          el('span', { class: 'review-meta', text: [`${F.formatTime(item.start)} – ${F.formatTime(item.end)}`, who].filter(Boolean).join(' · ') }),
        ]),
      ]),
      index + 1 < items.length ? el('button', {
        type: 'button', class: 'quiet small', 'aria-label': `Merge “${item.name}” with the next track`, text: 'Merge',
        onclick: () => { app.review.items = SG.merge(app.review.items, index); selectSuggestion(index); },
      }) : null,
      el('button', {
        type: 'button', class: 'quiet small danger-text', 'aria-label': `Drop “${item.name}”`, text: 'Drop',
        onclick: () => {
          app.review.items = SG.drop(app.review.items, index);
          selectSuggestion(Math.min(index, app.review.items.length - 1));
        },
      }),
    ]);
  }));
  $('review-apply').disabled = !items.length;
}

async function applyReview() {
  const id = app.openId;
  if (!app.review || !id || !app.doc) return;
  const before = SG.undoChanges(app.doc);
  const changes = SG.changes(app.review.items, app.doc);
  const count = app.review.items.length;
  app.review = null;
  // Shown at once; the reply of the one update confirms it.
  const show = (change) => {
    Object.assign(app.doc, change);
    app.tracks = T.readTracks(app.doc);
    app.selected = app.tracks.length ? 0 : -1;
    renderDetail();
  };
  show(changes);
  try {
    adoptDocument(await updates.update(id, changes));
    sayWithUndo(`Applied ${F.plural(count, 'track', 'tracks')}.`, async () => {
      if (app.openId !== id) return;
      show(before);
      try {
        adoptDocument(await updates.update(id, before));
        say('The tracks are back as they were.');
      } catch (error) {
        fail(error);
        reloadOpenDocument(id);
      }
    });
  } catch (error) {
    fail(error);
    reloadOpenDocument(id);
  }
}

function buildReview() {
  $('silence-db').value = String(SG.DEFAULT_THRESHOLD_DB);
  $('silence-seconds').value = String(SG.DEFAULT_MINIMUM_SILENCE);
  $('suggest-tracks').addEventListener('click', suggestTracks);
  $('review-apply').addEventListener('click', applyReview);
  $('review-cancel').addEventListener('click', () => {
    app.review = null;
    renderReview();
    drawWaveform();
    $('suggest-tracks').focus();
  });
}

export { buildReview, renderReview, selectSuggestion };
