// The page's few DOM helpers: elements by id, new elements, and the focus
// that a redrawn list gives back to the control it had.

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

export { $, el, focusKey, restoreFocus };
