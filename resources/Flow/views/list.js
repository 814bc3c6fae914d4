// The library: the list of recordings with its search and sort, renaming,
// deleting, the sample recording, clearing, and what the library takes on
// disk.

import { $, el, focusKey, restoreFocus, setDisabled } from '../dom.js';
import { _, format, formatNumber, ngettext } from '../i18n.js';
import * as F from '../format.js';
import * as K from '../keys.js';
import * as L from '../library.js';
import * as S from '../state.js';
import * as V from '../virtual-list.js';

function renderStorage(storage) {
  $('storage-text').textContent = storage ? S.storageText(storage) : '';
  setDisabled($('clear-library'), !(storage && storage.canClear === true && storage.files > 0));
  $('clear-library').title = storage && storage.canClear === false ? _('Finish recording, exporting or identifying first.') : '';
}

function renderCount(state, shown) {
  const total = state.recordings.length;
  // The row of a recording being made is in the list too.
  $('library-empty').hidden = total > 0 || S.isLive(state.status);
  $('library-tools').hidden = total === 0;
  $('recordings-viewport').hidden = total === 0;
  const query = state.query.trim();
  $('library-count').textContent = !query || !total ? ''
    : shown.length ? format(ngettext('{count} recording of {total} match “{query}”.', '{count} recordings of {total} match “{query}”.', shown.length),
      { count: formatNumber(shown.length, { useGrouping: false }), total: formatNumber(total, { useGrouping: false }), query })
      : format(_('No recordings match “{query}”.'), { query });
}

function buildList(store) {
  // The one row being renamed, kept as it is while the list changes.
  let renaming = null;

  function recordingRow(doc) {
    const title = F.recordingTitle(doc);
    const open = doc.id === store.state.openId;
    const meta = `${F.formatDate(doc.created)} · ${F.formatDuration(doc.duration)}`;
    const note = F.recordingNote(doc);
    return el('li', { class: `recording${open ? ' open' : ''}`, 'data-id': doc.id }, [
      el('button', {
        type: 'button', class: 'recording-open', 'data-focus': `open:${doc.id}`, 'aria-current': open ? 'true' : null,
        onclick: () => store.dispatch('openRecording', { id: doc.id }),
      }, [
        el('span', { class: 'recording-title', translate: 'no', text: title }),
        el('span', { class: 'recording-meta', text: meta }),
        note ? el('span', { class: `recording-note${doc.note === 'Saved' ? '' : ' notable'}`, text: note }) : null,
      ]),
      el('div', { class: 'recording-actions' }, [
        el('button', { type: 'button', class: 'quiet small', 'data-focus': `rename:${doc.id}`, 'aria-label': format(_('Rename “{title}”'), { title }), text: _('Rename'), onclick: () => startRename(doc.id) }),
        el('button', { type: 'button', class: 'quiet small danger-text', 'data-focus': `delete:${doc.id}`, 'aria-label': format(_('Delete “{title}”'), { title }), text: _('Delete'), onclick: () => deleteRecording(doc.id) }),
      ]),
    ]);
  }

  // Only the rows in view are in the DOM; a row is drawn again only when
  // what it shows changed, so selecting or saving touches its rows alone.
  const list = V.create({
    viewport: $('recordings-viewport'),
    list: $('recordings'),
    key: (doc) => doc.id,
    signature: (doc) => L.rowSignature(doc, doc.id === store.state.openId),
    render: recordingRow,
    keep: (id) => id === renaming,
    primary: '.recording-open',
  });

  function startRename(id) {
    const doc = store.state.recordings.find((d) => d.id === id);
    const row = list.reveal(list.indexOf(id));
    if (!doc || !row) return;
    renaming = id;
    const input = el('input', { type: 'text', class: 'rename-input', value: typeof doc.title === 'string' ? doc.title : '', 'aria-label': _('New title'), maxlength: 240 });
    const finish = () => {
      renaming = null;
      list.refresh([id], true);
      restoreFocus(`rename:${id}`);
    };
    const form = el('form', { class: 'rename', autocomplete: 'off' }, [
      input,
      el('button', { type: 'submit', class: 'small', text: _('Save') }),
      el('button', { type: 'button', class: 'quiet small', text: _('Cancel'), onclick: finish }),
    ]);
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const title = input.value.trim();
      if (!title || title === doc.title) {
        finish();
        return;
      }
      input.disabled = true;
      if (await store.dispatch('renameRecording', { id, title })) {
        finish();
      } else {
        input.disabled = false;
        input.focus();
      }
    });
    input.addEventListener('keydown', (event) => {
      if (event.key === K.CANCEL_RENAME) {
        event.preventDefault();
        finish();
      }
    });
    row.replaceChildren(form);
    input.focus();
    input.select();
  }

  async function deleteRecording(id) {
    await store.dispatch('deleteRecording', id);
    if (!document.activeElement || document.activeElement === document.body) $('add-sample').focus();
  }

  const sort = $('library-sort');
  for (const option of L.SORTS) sort.append(el('option', { value: option.key, text: _(option.label) }));
  sort.addEventListener('change', () => {
    $('recordings-viewport').scrollTop = 0;
    store.dispatch('sortBy', sort.value);
  });
  $('library-search').addEventListener('input', () => {
    $('recordings-viewport').scrollTop = 0;
    store.dispatch('search', $('library-search').value);
  });
  $('add-sample').addEventListener('click', async () => {
    const button = $('add-sample');
    setDisabled(button, true);
    try {
      await store.dispatch('addSample');
    } finally {
      setDisabled(button, false);
    }
  });
  $('clear-library').addEventListener('click', () => store.dispatch('clearLibrary'));

  // The recordings the list shows: the search's matches in the chosen order.
  store.watch((s) => [s.listed, s.recordings, s.query, s.sortKey, S.isLive(s.status)], (s) => {
    if (!s.listed) return;
    const key = focusKey();
    const shown = L.order(L.filter(s.recordings, s.query), s.sortKey);
    list.setItems(shown);
    renderCount(s, shown);
    restoreFocus(key);
  });
  // The rows of the recording opened and of the one it replaced; a closed
  // recording gives the focus back to its row.
  store.watch((s) => [s.openId], (s, before) => {
    const was = before ? before[0] : null;
    list.refresh([was, s.openId]);
    if (was && !s.openId) restoreFocus(`open:${was}`);
  });
  store.watch((s) => [s.storage], (s) => renderStorage(s.storage));
}

export { buildList };
