// What the user is told and asked: the messages under the header and the
// page's modal dialogs.

import { $, el } from '../dom.js';
import * as R from '../requests.js';

// Every outcome the user should hear about goes here; failures carry the
// native side's own text and stay until dismissed.
function say(text, kind) {
  const box = $('messages');
  kind = kind || 'info';
  // One piece of news at a time; failures stay until dismissed.
  for (const old of box.querySelectorAll('.message')) {
    if (old.dataset.text === text || (kind !== 'error' && !old.classList.contains('error'))) old.remove();
  }
  const item = el('div', { class: `message ${kind}`, 'data-text': text }, [
    el('p', { text }),
    el('button', { type: 'button', class: 'message-close', 'aria-label': 'Dismiss message', text: '×', onclick: () => item.remove() }),
  ]);
  box.append(item);
  while (box.children.length > 3) box.firstElementChild.remove();
  if (kind !== 'error') setTimeout(() => item.remove(), 8000);
}

// A request the user called off is news, not a failure.
function fail(error) {
  say(R.errorText(error), error && error.code === 'cancelled' ? 'info' : 'error');
}

// A modal dialog of the page, answered with the value of the button that
// closed it ('' for Escape); the focus goes back to where it was.
function ask(id) {
  const dialog = $(id);
  const back = document.activeElement;
  dialog.returnValue = '';
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => {
      resolve(dialog.returnValue);
      if (back && back.isConnected && typeof back.focus === 'function') back.focus();
    }, { once: true });
    dialog.showModal();
    $(`${id}-cancel`).focus();
  });
}

async function confirmAction(title, text, okLabel) {
  $('confirm-title').textContent = title;
  $('confirm-text').textContent = text;
  $('confirm-ok').textContent = okLabel;
  return (await ask('confirm')) === 'ok';
}

// A message with an Undo button that stays while it is of use.
function sayWithUndo(text, undo) {
  say(text);
  const item = Array.from($('messages').querySelectorAll('.message')).find((m) => m.dataset.text === text);
  if (!item) return;
  const button = el('button', { type: 'button', class: 'quiet small', text: 'Undo', onclick: () => { item.remove(); undo(); } });
  item.insertBefore(button, item.lastChild);
}

export { ask, confirmAction, fail, say, sayWithUndo };
