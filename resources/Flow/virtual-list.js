// A list that keeps only the rows in view (and a margin) in the DOM, so a
// library of thousands of recordings scrolls and updates like a short one.
// Rows have one fixed height; the list's padding stands in for the rows
// above and below. A row is drawn again only when its signature changes.

import * as library from './library.js';
import { LIST_NAVIGATION as NAVIGATION } from './keys.js';

// options: viewport (the scrolling element), list (the <ul> inside it),
// overscan (rows kept beyond each edge), key(item), signature(item),
// render(item) -> <li>, keep(key) (a row to keep as it is while out of
// view, such as one being renamed) and primary (selector of the element
// that arrow keys move focus between).
function create(options) {
  const { viewport, list } = options;
  const overscan = options.overscan === undefined ? 8 : options.overscan;
  let items = [];
  let indexByKey = new Map();
  let rowHeight = 0;
  const rendered = new Map();  // key → { node, signature }
  let range = { first: 0, last: 0 };
  let lostFocus = null;
  const basePadding = { top: parseFloat(getComputedStyle(list).paddingTop) || 0, bottom: parseFloat(getComputedStyle(list).paddingBottom) || 0 };

  function measure() {
    if (rowHeight || !items.length) return;
    // One row drawn on its own gives the height every row has.
    const probe = options.render(items[0]);
    probe.style.visibility = 'hidden';
    list.append(probe);
    rowHeight = probe.getBoundingClientRect().height || 0;
    probe.remove();
  }

  function rowFor(item) {
    const key = options.key(item);
    const signature = options.signature(item);
    const known = rendered.get(key);
    if (known && (known.signature === signature || (options.keep && options.keep(key)))) return known.node;
    const node = options.render(item);
    rendered.set(key, { node, signature });
    return node;
  }

  function update() {
    measure();
    const next = library.visibleRange(viewport.scrollTop - list.offsetTop, viewport.clientHeight, rowHeight || 1, items.length, overscan);
    const wanted = [];
    for (let i = next.first; i < next.last; i++) {
      const node = rowFor(items[i]);
      node.setAttribute('aria-posinset', String(i + 1));
      node.setAttribute('aria-setsize', String(items.length));
      wanted.push(node);
    }
    // The list keeps its whole height while rows come and go, so that a
    // layout in between never finds it shorter and pulls the scroll
    // position back.
    list.style.minHeight = `${basePadding.top + basePadding.bottom + items.length * rowHeight}px`;
    const keepSet = new Set(wanted);
    // A row that scrolls out with the focus hands it to the viewport,
    // which gives it back when the row returns; the focus of a row that
    // left the list is the page's to move. Nothing here may lay the page
    // out before the rows and padding are all in place: the browser would
    // clamp the scroll position to a list that is only partly there.
    const active = document.activeElement;
    const listed = (node) => Array.from(rendered).some(([key, entry]) => entry.node === node && indexByKey.has(key));
    let handOver = false;
    for (const child of Array.from(list.children)) {
      if (keepSet.has(child)) continue;
      if (active && child.contains(active) && listed(child)) {
        lostFocus = active.dataset ? active.dataset.focus : null;
        handOver = true;
      }
      child.remove();
    }
    for (let i = 0; i < wanted.length; i++) {
      if (list.children[i] !== wanted[i]) list.insertBefore(wanted[i], list.children[i] || null);
    }
    for (const [key, entry] of rendered) {
      if (!entry.node.isConnected && !(options.keep && options.keep(key))) rendered.delete(key);
    }
    list.style.paddingTop = `${basePadding.top + next.first * rowHeight}px`;
    list.style.paddingBottom = `${basePadding.bottom + (items.length - next.last) * rowHeight}px`;
    if (handOver) viewport.focus({ preventScroll: true });
    range = next;
    if (lostFocus && document.activeElement === viewport) {
      const back = list.querySelector(`[data-focus="${CSS.escape(lostFocus)}"]`);
      if (back) {
        back.focus({ preventScroll: true });
        lostFocus = null;
      }
    }
  }

  function setItems(next) {
    items = next;
    indexByKey = new Map(items.map((item, i) => [options.key(item), i]));
    update();
  }

  // Brings row `index` into view (as little scrolling as needed) and
  // returns its node.
  function reveal(index) {
    if (index < 0 || index >= items.length) return null;
    measure();
    const top = list.offsetTop + index * rowHeight + basePadding.top;
    if (top < viewport.scrollTop) viewport.scrollTop = top;
    else if (top + rowHeight > viewport.scrollTop + viewport.clientHeight) viewport.scrollTop = top + rowHeight - viewport.clientHeight;
    update();
    return rendered.has(options.key(items[index])) ? rendered.get(options.key(items[index])).node : null;
  }

  viewport.addEventListener('scroll', update, { passive: true });
  if (typeof ResizeObserver === 'function') new ResizeObserver(() => update()).observe(viewport);

  list.addEventListener('keydown', (event) => {
    if (!NAVIGATION.includes(event.key) || event.altKey || event.ctrlKey || event.metaKey) return;
    const from = event.target.closest && event.target.closest(options.primary);
    if (!from) return;
    const row = from.closest('li');
    const index = Number(row && row.getAttribute('aria-posinset')) - 1;
    if (!(index >= 0)) return;
    const page = Math.max(1, Math.floor(viewport.clientHeight / (rowHeight || 1)) - 1);
    const target = {
      ArrowDown: index + 1, ArrowUp: index - 1, Home: 0, End: items.length - 1, PageDown: index + page, PageUp: index - page,
    }[event.key];
    event.preventDefault();
    const node = reveal(Math.max(0, Math.min(items.length - 1, target)));
    const primary = node && node.querySelector(options.primary);
    if (primary) primary.focus({ preventScroll: true });
  });

  return {
    setItems,
    // Draws these rows again if they are in view and what they show
    // changed (or whatever they show, with force).
    refresh(keys, force) {
      for (const key of keys) {
        const index = indexByKey.get(key);
        const entry = rendered.get(key);
        if (index === undefined || !entry || !entry.node.isConnected) continue;
        const signature = options.signature(items[index]);
        if (!force && (signature === entry.signature || (options.keep && options.keep(key)))) continue;
        const node = options.render(items[index]);
        node.setAttribute('aria-posinset', entry.node.getAttribute('aria-posinset'));
        node.setAttribute('aria-setsize', entry.node.getAttribute('aria-setsize'));
        entry.node.replaceWith(node);
        rendered.set(key, { node, signature });
      }
    },
    reveal,
    indexOf(key) { return indexByKey.has(key) ? indexByKey.get(key) : -1; },
    nodeOf(key) {
      const entry = rendered.get(key);
      return entry && entry.node.isConnected ? entry.node : null;
    },
    get range() { return range; },
    get count() { return items.length; },
  };
}

export {
  create,
};
