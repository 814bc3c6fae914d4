// The keyboard focus across redraws. A control that the redraw of an
// action replaced or hid gives the focus to the control now in its place
// (dom.js's regainFocus), so that Space or Enter pressed again acts on the
// page and not on its body; a click on a control disabled while it had
// the focus (setDisabled) does nothing, unless the control keeps what a
// press asks until it can act (data-keeps-presses).

import { focusMark, regainFocus, isFocusable } from '../dom.js';
import { MOVE_FOCUS } from '../keys.js';

function buildFocus(store) {
  let mark = null;
  // Each action draws at once; the focus is looked at once the actions
  // dispatched together have all drawn.
  store.observe(() => {
    const active = document.activeElement;
    if (!active || active === document.body) return;
    // A control that one of them gave the focus to is the one to keep.
    if (mark) {
      if (active !== mark.node) mark = focusMark(active);
      return;
    }
    mark = focusMark(active);
    queueMicrotask(() => {
      const lost = mark;
      mark = null;
      regainFocus(lost);
    });
  });
  // Tab or Shift+Tab off the page's last or first control hands the
  // keyboard to the window's header. The page gets it back with nothing
  // in it focused, where Space would do nothing: the control it left
  // from has it again.
  let tabbedFrom = null;
  let leftFrom = null;
  document.addEventListener('keydown', (event) => {
    tabbedFrom = event.key === MOVE_FOCUS && document.activeElement !== document.body ? document.activeElement : null;
  }, true);
  document.addEventListener('pointerdown', () => { tabbedFrom = null; }, true);
  window.addEventListener('blur', () => { leftFrom = tabbedFrom; });
  window.addEventListener('focus', () => {
    const back = leftFrom;
    leftFrom = null;
    if (back && back.isConnected && isFocusable(back) && (!document.activeElement || document.activeElement === document.body)) back.focus();
  });
  document.addEventListener('click', (event) => {
    const off = event.target instanceof Element ? event.target.closest('[aria-disabled="true"]:not([data-keeps-presses])') : null;
    if (!off) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
}

export { buildFocus };
