// The keyboard focus across redraws. A control that the redraw of an
// action replaced or hid gives the focus to the control now in its place
// (dom.js's regainFocus), so that Space or Enter pressed again acts on the
// page and not on its body; a click on a control disabled while it had
// the focus (setDisabled) does nothing.

import { focusMark, regainFocus } from '../dom.js';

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
  document.addEventListener('click', (event) => {
    const off = event.target instanceof Element ? event.target.closest('[aria-disabled="true"]') : null;
    if (!off) return;
    event.preventDefault();
    event.stopImmediatePropagation();
  }, true);
}

export { buildFocus };
