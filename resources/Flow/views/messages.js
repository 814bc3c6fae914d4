// What the user is told and asked: the messages at the foot of the window and the
// page's modal dialogs. Every part of the page tells through the "notify"
// action; the questions ("confirm", "askCollisions") are answered here.

import { $, el, focusMark, regainFocus } from '../dom.js';
import { _ } from '../i18n.js';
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
    undo ? el('button', { type: 'button', class: 'quiet small', text: _('Undo'), onclick: () => { item.remove(); store.dispatch(undo.type, undo.payload); } }) : null,
    action ? el('button', { type: 'button', class: 'quiet small', text: action.label, onclick: () => store.dispatch(action.type, action.payload) }) : null,
    el('button', { type: 'button', class: 'message-close', 'aria-label': _('Dismiss message'), text: '×', onclick: () => item.remove() }),
  ]);
  box.append(item);
  while (box.children.length > 3) box.firstElementChild.remove();
  // A message that has the keyboard stays until the focus leaves it.
  const expire = () => {
    if (item.contains(document.activeElement)) item.addEventListener('focusout', () => setTimeout(expire, 2000), { once: true });
    else item.remove();
  };
  if (kind !== 'error') setTimeout(expire, 8000);
}

// A modal dialog of the page, answered with the value of the button that
// closed it ('' for Escape); the focus goes back to where it was, or to
// what took the place of a control redrawn meanwhile.
function ask(id) {
  const dialog = $(id);
  const active = document.activeElement;
  const back = active && active !== document.body ? focusMark(active) : null;
  return new Promise((resolve) => {
    // The close of an earlier question may still be on its way when this
    // one opens: only a close that leaves the dialog shut answers.
    const closed = () => {
      if (dialog.open) return;
      dialog.removeEventListener('close', closed);
      resolve(dialog.returnValue);
      regainFocus(back, true);
    };
    // Opened once the key or click that asked is done with: the rest of an
    // Enter pressed on a button (its keypress) would otherwise land on the
    // dialog's first button and answer at once.
    setTimeout(() => {
      dialog.returnValue = '';
      dialog.showModal();
      dialog.addEventListener('close', closed);
      $(`${id}-cancel`).focus();
    }, 0);
  });
}

function buildMessages(store) {
  store.on('notify', (message) => say(store, message));
  // A question whose yes loses nothing (danger: false) has a plain button.
  store.handle('confirm', async ({ title, text, ok, danger }) => {
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = ok;
    $('confirm-ok').className = danger === false ? 'primary' : 'danger';
    return (await ask('confirm')) === 'ok';
  });
  store.handle('askCollisions', (reply) => {
    $('collisions-text').textContent = SG.collisionQuestion(reply);
    return ask('collisions');
  });
}

export { buildMessages };
