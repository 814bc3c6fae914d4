// The tag fields of the open recording and of its selected track.

import { $, el } from '../dom.js';
import * as G from '../tags.js';
import { app, selectedTrack, updates } from './app.js';
import { adoptDocument } from './list.js';
import { fail } from './messages.js';

function buildTagFields(prefix, container, onChange) {
  const grid = el('div', { class: 'tag-grid' });
  for (const field of G.FIELDS) {
    const id = `${prefix}-${field.key}`;
    grid.append(el('label', { class: `field${field.key === 'comment' ? ' wide' : ''}`, for: id }, [
      el('span', { text: field.label }),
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

// One field set's change goes to the open document at once and to the
// native side in turn; the line under the fields says how it went.
function saveTags(prefix, changes) {
  const id = app.openId;
  if (!id || !app.doc) return Promise.resolve();
  Object.assign(app.doc, changes);
  const state = $(`${prefix}-state`);
  state.textContent = 'Saving…';
  return updates.update(id, changes).then((doc) => {
    adoptDocument(doc);
    if (app.openId === id) state.textContent = 'Saved';
  }, (error) => {
    if (app.openId === id) state.textContent = '';
    fail(error);
  });
}

function saveRecordingTags() {
  if (app.doc) saveTags('rtag', { tags: G.compactTags(readTagFields('rtag')) });
}

function saveTrackTags(anchor, tags) {
  return app.doc ? saveTags('ttag', { trackTags: G.trackTagsWith(app.doc, anchor, tags) }) : Promise.resolve();
}

// The recording's tags and the selected track's, each saved when a field
// is left changed.
function buildTags() {
  buildTagFields('rtag', $('recording-tags'), saveRecordingTags);
  buildTagFields('ttag', $('track-tags'), () => {
    const track = selectedTrack();
    if (track) saveTrackTags(track.anchor, readTagFields('ttag'));
  });
}

export { buildTags, renderTagFields, saveTrackTags };
