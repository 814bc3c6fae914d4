// The library: the list of recordings with its search and sort, renaming,
// deleting, the sample recording, clearing, and what the library takes on
// disk.

import { $, el, focusKey, restoreFocus } from '../dom.js';
import * as F from '../format.js';
import * as L from '../library.js';
import * as R from '../requests.js';
import * as S from '../state.js';
import * as T from '../tracks.js';
import * as V from '../virtual-list.js';
import { app, clearFlow, request, updates } from './app.js';
import { confirmAction, fail, say } from './messages.js';
import { closeRecording, openRecording, renderDetail, waveformColumns } from './recording.js';

const listSeq = R.createSequencer();

const refreshLibrary = R.coalesce(async () => {
  const ticket = listSeq.next();
  try {
    const list = await request({ type: 'list' });
    if (listSeq.accept(ticket)) {
      app.recordings = S.sortRecordings(Array.isArray(list) ? list : []);
      renderLibrary();
      if (app.openId && !app.recordings.some((doc) => doc.id === app.openId)) closeRecording();
    }
  } catch (error) {
    fail(error);
  }
  await refreshStorage();
});

const refreshStorage = R.coalesce(async () => {
  try {
    app.storage = await request({ type: 'library-storage' });
  } catch (error) {
    app.storage = null;
    fail(error);
  }
  renderStorage();
});

function renderStorage() {
  const storage = app.storage;
  $('storage-text').textContent = storage ? S.storageText(storage) : '';
  $('clear-library').disabled = !(storage && storage.canClear === true && storage.files > 0);
  $('clear-library').title = storage && storage.canClear === false ? 'Finish recording, exporting or identifying first.' : '';
}

// Only the rows in view are in the DOM; a row is drawn again only when
// what it shows changed, so selecting or saving touches its rows alone.
const recordingList = V.create({
  viewport: $('recordings-viewport'),
  list: $('recordings'),
  key: (doc) => doc.id,
  signature: (doc) => L.rowSignature(doc, doc.id === app.openId),
  render: recordingRow,
  keep: (id) => id === app.renaming,
  primary: '.recording-open',
});

function renderLibrary() {
  const key = focusKey();
  app.shown = L.order(L.filter(app.recordings, app.query), app.sortKey);
  recordingList.setItems(app.shown);
  const total = app.recordings.length;
  $('library-empty').hidden = total > 0;
  $('library-tools').hidden = total === 0;
  $('recordings-viewport').hidden = total === 0;
  const query = app.query.trim();
  $('library-count').textContent = !query || !total ? ''
    : app.shown.length ? `${F.plural(app.shown.length, 'recording', 'recordings')} of ${total} match “${query}”.`
      : `No recordings match “${query}”.`;
  restoreFocus(key);
}

function buildList() {
  const sort = $('library-sort');
  for (const option of L.SORTS) sort.append(el('option', { value: option.key, text: option.label }));
  sort.addEventListener('change', () => {
    app.sortKey = sort.value;
    $('recordings-viewport').scrollTop = 0;
    renderLibrary();
  });
  $('library-search').addEventListener('input', () => {
    app.query = $('library-search').value;
    $('recordings-viewport').scrollTop = 0;
    renderLibrary();
  });
  $('add-sample').addEventListener('click', addSample);
  $('clear-library').addEventListener('click', clearLibrary);
}

function recordingRow(doc) {
  const title = F.recordingTitle(doc);
  const open = doc.id === app.openId;
  const meta = `${F.formatDate(doc.created)} · ${F.formatDuration(doc.duration)}`;
  const note = typeof doc.note === 'string' ? doc.note : '';
  return el('li', { class: `recording${open ? ' open' : ''}`, 'data-id': doc.id }, [
    el('button', {
      type: 'button', class: 'recording-open', 'data-focus': `open:${doc.id}`, 'aria-current': open ? 'true' : null,
      onclick: () => openRecording(doc.id),
    }, [
      el('span', { class: 'recording-title', text: title }),
      el('span', { class: 'recording-meta', text: meta }),
      note ? el('span', { class: `recording-note${note === 'Saved' ? '' : ' notable'}`, text: note }) : null,
    ]),
    el('div', { class: 'recording-actions' }, [
      el('button', { type: 'button', class: 'quiet small', 'data-focus': `rename:${doc.id}`, 'aria-label': `Rename “${title}”`, text: 'Rename', onclick: () => startRename(doc.id) }),
      el('button', { type: 'button', class: 'quiet small danger-text', 'data-focus': `delete:${doc.id}`, 'aria-label': `Delete “${title}”`, text: 'Delete', onclick: () => deleteRecording(doc.id) }),
    ]),
  ]);
}

function startRename(id) {
  const doc = app.recordings.find((d) => d.id === id);
  const row = recordingList.reveal(recordingList.indexOf(id));
  if (!doc || !row) return;
  app.renaming = id;
  const input = el('input', { type: 'text', class: 'rename-input', value: typeof doc.title === 'string' ? doc.title : '', 'aria-label': 'New title', maxlength: 240 });
  const finish = () => {
    app.renaming = null;
    recordingList.refresh([id], true);
    restoreFocus(`rename:${id}`);
  };
  const form = el('form', { class: 'rename', autocomplete: 'off' }, [
    input,
    el('button', { type: 'submit', class: 'small', text: 'Save' }),
    el('button', { type: 'button', class: 'quiet small', text: 'Cancel', onclick: finish }),
  ]);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const title = input.value.trim();
    if (!title || title === doc.title) {
      finish();
      return;
    }
    input.disabled = true;
    try {
      const updated = await updates.update(id, { title, titleEdited: true });
      adoptDocument(updated);
      say(`Renamed to “${F.recordingTitle(updated)}”.`);
      finish();
    } catch (error) {
      input.disabled = false;
      input.focus();
      fail(error);
    }
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      finish();
    }
  });
  row.replaceChildren(form);
  input.focus();
  input.select();
}

// A document that came back from "update": the list shows it at once and
// the open view takes it unless more changes of it are still on the way.
function adoptDocument(doc) {
  if (!doc || typeof doc.id !== 'string') return;
  const listed = Object.assign({}, doc);
  delete listed.envelope;
  delete listed.envelopeLength;
  const at = app.recordings.findIndex((d) => d.id === doc.id);
  if (at >= 0) {
    app.recordings = app.recordings.slice();
    app.recordings[at] = listed;
  }
  renderLibrary();
  if (doc.id === app.openId && !updates.busy(doc.id)) {
    app.doc = Object.assign({}, listed);
    if (!app.drag) app.tracks = T.readTracks(app.doc);
    app.selected = Math.min(app.selected, app.tracks.length - 1);
    renderDetail();
  }
}

async function deleteRecording(id) {
  const doc = app.recordings.find((d) => d.id === id);
  const title = F.recordingTitle(doc);
  if (!(await confirmAction('Delete recording?', `Move “${title}” to the Trash? You can restore it from the Trash.`, 'Move to Trash'))) return;
  try {
    await request({ type: 'delete', id });
    if (app.openId === id) closeRecording();
    say(`Moved “${title}” to the Trash.`);
  } catch (error) {
    fail(error);
  }
  await refreshLibrary();
  if (!document.activeElement || document.activeElement === document.body) $('add-sample').focus();
}

async function addSample() {
  const button = $('add-sample');
  button.disabled = true;
  try {
    const doc = await request({ type: 'sample', envelopeColumns: waveformColumns() });
    say(`Added the sample recording “${F.recordingTitle(doc)}”.`);
    await refreshLibrary();
    if (doc && typeof doc.id === 'string') openRecording(doc.id, doc);
  } catch (error) {
    fail(error);
  } finally {
    button.disabled = false;
  }
}

async function clearLibrary() {
  let summary;
  try {
    summary = await clearFlow.prepare();
  } catch (error) {
    fail(error);
    await refreshStorage();
    return;
  }
  const ok = await confirmAction('Clear the whole library?', S.clearQuestion(summary), 'Move all to Trash');
  try {
    if (ok) {
      const result = await clearFlow.confirm();
      closeRecording();
      say(S.clearedText(result));
    } else {
      await clearFlow.cancel();
      say('Nothing was moved. Your library is unchanged.');
    }
  } catch (error) {
    fail(error);
  }
  await refreshLibrary();
}

export { adoptDocument, buildList, recordingList, refreshLibrary, refreshStorage };
