// The page's few DOM helpers: elements by id, new elements, and the
// keyboard focus kept across redraws: given back to the control that
// replaced the focused one, kept on a control that is disabled meanwhile.

const $ = (id) => document.getElementById(id);

// el('button', { class, text, onclick, 'aria-label': … }, children): "text"
// sets the text, "on…" adds a listener, null, undefined and false leave an
// attribute out and true sets it empty.
function el(tag, attrs, children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === 'text') node.textContent = value;
    else if (key === 'class') node.className = value;
    else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? '' : String(value));
  }
  for (const child of [].concat(children || [])) if (child) node.append(child);
  return node;
}

// Controls that a redraw replaces carry data-focus="<kind>:<key>", so the
// focus can move to the new control of the same key.
function focusKey() {
  const active = document.activeElement;
  return active && active.dataset ? active.dataset.focus : undefined;
}

function restoreFocus(key) {
  if (!key) return;
  const target = document.querySelector(`[data-focus="${CSS.escape(key)}"]`);
  if (target) target.focus();
}

const FOCUSABLE = 'button, input, select, textarea, summary, [href], [tabindex]:not([tabindex="-1"])'; // not translated: a selector

const isShown = (node) => Boolean(node && node.isConnected && !node.closest('[hidden], [inert]') && node.getClientRects().length);
const isFocusable = (node) => isShown(node) && !node.disabled;

// What a focused control is found again by after a redraw: its key or id,
// and where it sat among its parents' children.
function focusMark(node) {
  const path = [];
  for (let child = node; child && child.parentElement && child !== document.body; child = child.parentElement) {
    path.push({ node: child, parent: child.parentElement, index: Array.prototype.indexOf.call(child.parentElement.children, child) });
  }
  return { node, key: node.dataset ? node.dataset.focus : undefined, id: node.id, path };
}

// Puts the focus back after a redraw took it from the control of `mark`:
// on the control of the same key or id, else on the nearest control where
// the lost one sat. With `force`, also when the focus is elsewhere (a
// dialog that closed). Leaves a focus that something else has set alone.
function regainFocus(mark, force) {
  if (!mark) return;
  const active = document.activeElement;
  if (!force && active && active !== document.body && active !== mark.node) return;
  if (isFocusable(mark.node)) {
    if (active !== mark.node) mark.node.focus();
    return;
  }
  const successor = (mark.key && document.querySelector(`[data-focus="${CSS.escape(mark.key)}"]`)) || (mark.id && document.getElementById(mark.id));
  if (isFocusable(successor)) {
    successor.focus();
    return;
  }
  // The first parent still shown: the control now where the lost one
  // was, or after it, or before it.
  for (const { parent, index } of mark.path) {
    if (!isShown(parent)) continue;
    const children = Array.from(parent.children);
    const order = children.slice(index).concat(children.slice(0, index).reverse());
    for (const child of order) {
      const target = child.matches(FOCUSABLE) && isFocusable(child) ? child : Array.from(child.querySelectorAll(FOCUSABLE)).find(isFocusable);
      if (target) {
        target.focus();
        return;
      }
    }
  }
}

// Disables a control, unless it has the focus: then it only says so
// (aria-disabled, drawn as disabled), keeps the focus and ignores clicks,
// so that the keyboard stays where it was while the page is busy.
function setDisabled(node, disabled) {
  const soft = Boolean(disabled) && document.activeElement === node;
  node.disabled = Boolean(disabled) && !soft;
  if (soft) node.setAttribute('aria-disabled', 'true');
  else node.removeAttribute('aria-disabled');
}

// Whether a control is disabled in either way.
const isDisabled = (node) => Boolean(node.disabled || node.getAttribute('aria-disabled') === 'true');

export { $, el, focusKey, restoreFocus, focusMark, regainFocus, setDisabled, isDisabled, isFocusable };
