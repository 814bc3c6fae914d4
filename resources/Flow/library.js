// The recording list: which recordings a search and a sort order show, and
// which rows of a long list are on screen. Pure functions of the list the
// native side sent; the DOM side is virtual-list.js.

import { N_ } from './i18n.js';
import * as format from './format.js';

const SORTS = [
  { key: 'newest', label: N_('Newest first') },
  { key: 'oldest', label: N_('Oldest first') },
  { key: 'title', label: N_('Title') },
  { key: 'longest', label: N_('Longest first') },
];

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const number = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const collator = typeof Intl === 'object' ? new Intl.Collator(undefined, { sensitivity: 'base', numeric: true }) : null;

// Lower case without accents, so "cafe" finds "Café".
function folded(text) {
  return text.normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
}

// What a search looks through: the title, the note and the recording's
// tags. Kept per document object, so a search over thousands of
// recordings folds each text once.
const texts = new WeakMap();
function searchText(doc) {
  let text = texts.get(doc);
  if (text === undefined) {
    const parts = [format.recordingTitle(doc)];
    parts.push(format.recordingNote(doc));
    if (isObject(doc.tags)) for (const value of Object.values(doc.tags)) if (typeof value === 'string') parts.push(value);
    text = folded(parts.join('\n'));
    texts.set(doc, text);
  }
  return text;
}

// Every word of the query must occur; an empty query keeps everything.
function filter(list, query) {
  const terms = folded(typeof query === 'string' ? query : '').split(/\s+/).filter(Boolean);
  if (!terms.length) return list;
  return list.filter((doc) => {
    const text = searchText(doc);
    return terms.every((term) => text.includes(term));
  });
}

// `list` is newest first already (the native order); the other orders keep
// that order among equals.
function order(list, key) {
  const indexed = list.map((doc, i) => ({ doc, i }));
  const by = {
    oldest: (a, b) => number(a.doc.created) - number(b.doc.created) || a.i - b.i,
    title: (a, b) => (collator ? collator.compare(format.recordingTitle(a.doc), format.recordingTitle(b.doc)) : 0) || a.i - b.i,
    longest: (a, b) => number(b.doc.duration) - number(a.doc.duration) || a.i - b.i,
  }[key];
  if (!by) return list;
  return indexed.sort(by).map((e) => e.doc);
}

// Rows [first, last) to keep in the DOM: those in view and `overscan`
// more on each side.
function visibleRange(scrollTop, viewportHeight, rowHeight, count, overscan) {
  if (!(rowHeight > 0) || count <= 0) return { first: 0, last: 0 };
  const top = Math.max(0, Math.floor(scrollTop / rowHeight) - overscan);
  const bottom = Math.ceil((scrollTop + Math.max(0, viewportHeight)) / rowHeight) + overscan;
  const first = Math.min(top, count);
  return { first, last: Math.max(first, Math.min(count, bottom)) };
}

// The text a row shows; a row is drawn again only when this changes.
function rowSignature(doc, open) {
  return [format.recordingTitle(doc), doc.created, doc.duration, doc.note, open ? 1 : 0].join('\u0001');
}

export {
  SORTS, searchText, filter, order, visibleRange, rowSignature,
};
