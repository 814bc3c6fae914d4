// What the user is told and asked: the messages under the header and the
// page's modal dialogs. Every part of the page tells through the "notify"
// action; the questions ("confirm", "askCollisions") are answered here.

import { $, el } from '../dom.js';
import * as SG from '../suggestions.js';

// Failures carry the native side's own text and stay until dismissed.
// `undo` and `action` ({ label }) are actions a button of the message sends.
function say(store, { text, kind, undo, action }) {
  const box = $('messages');
  kind = kind || 'info';
  // One piece of news at a time; failures stay until dismissed.
  for (const old of box.querySelectorAll('.message')) {
    if (old.dataset.text === text || (kind !== 'error' && !old.classList.contains('error'))) old.remove();
  }
  const item = el('div', { class: `message ${kind}`, 'data-text': text }, [
    el('p', { text }),
    // A message with an Undo button stays while it is of use.
    undo ? el('button', { type: 'button', class: 'quiet small', text: 'Undo', onclick: () => { item.remove(); store.dispatch(undo.type, undo.payload); } }) : null,
    action ? el('button', { type: 'button', class: 'quiet small', text: action.label, onclick: () => store.dispatch(action.type, action.payload) }) : null,
    el('button', { type: 'button', class: 'message-close', 'aria-label': 'Dismiss message', text: '×', onclick: () => item.remove() }),
  ]);
  box.append(item);
  while (box.children.length > 3) box.firstElementChild.remove();
  if (kind !== 'error') setTimeout(() => item.remove(), 8000);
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

function buildMessages(store) {
  store.on('notify', (message) => say(store, message));
  store.handle('confirm', async ({ title, text, ok }) => {
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = ok;
    return (await ask('confirm')) === 'ok';
  });
  store.handle('askCollisions', (reply) => {
    $('collisions-text').textContent = SG.collisionQuestion(reply);
    return ask('collisions');
  });
}

export { buildMessages };
