// The tag fields of the open recording and of its selected track, each
// saved when a field is left changed.

import { $, el } from '../dom.js';
import { _ } from '../i18n.js';
import * as G from '../tags.js';
import { selectedTrack } from '../actions.js';

function buildTagFields(prefix, container, onChange) {
  const grid = el('div', { class: 'tag-grid' });
  for (const field of G.FIELDS) {
    const id = `${prefix}-${field.key}`;
    grid.append(el('label', { class: `field${field.key === 'comment' ? ' wide' : ''}`, for: id }, [
      el('span', { text: _(field.label) }),
      el('input', { id, type: 'text', autocomplete: 'off', 'data-tag': field.key, inputmode: field.key === 'year' || field.key === 'trackNumber' ? 'numeric' : null, onchange: onChange }),
    ]));
  }
  container.append(grid, el('p', { class: 'save-state muted small', id: `${prefix}-state`, 'aria-live': 'polite' }));
}

function renderTagFields(prefix, tags) {
  for (const field of G.FIELDS) {
    const input = $(`${prefix}-${field.key}`);
    if (document.activeElement !== input) input.value = tags[field.key];
  }
}

function readTagFields(prefix) {
  const out = {};
  for (const field of G.FIELDS) out[field.key] = $(`${prefix}-${field.key}`).value;
  return out;
}

function buildTags(store) {
  buildTagFields('rtag', $('recording-tags'), () => {
    if (store.state.doc) store.dispatch('saveRecordingTags', readTagFields('rtag'));
  });
  buildTagFields('ttag', $('track-tags'), () => {
    const track = selectedTrack(store.state);
    if (track) store.dispatch('saveTrackTags', { anchor: track.anchor, tags: readTagFields('ttag') });
  });
  store.watch((s) => [s.doc], (s) => {
    if (s.doc) renderTagFields('rtag', G.readTags(s.doc.tags));
  });
  const anchor = (s) => (selectedTrack(s) ? selectedTrack(s).anchor : null);
  store.watch((s) => [s.doc, anchor(s)], (s) => {
    if (s.doc && anchor(s) !== null) renderTagFields('ttag', G.tagsOfTrack(s.doc, anchor(s)));
  });
  store.watch((s) => [s.tagSave], (s) => {
    $('rtag-state').textContent = s.tagSave.rtag;
    $('ttag-state').textContent = s.tagSave.ttag;
  });
}

export { buildTags };
