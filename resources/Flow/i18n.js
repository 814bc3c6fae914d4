// The page's and the popup's texts in the user's language. The English
// text is the key, as in the programs' gettext catalogue, from which the
// build makes one module per language (locale/<lang>.js); a text missing
// from it stays English. Numbers, dates and sizes follow the locale the
// app names (or the browser's, in the popup), never the engine's default.
//
//   _('Record')                                   a text
//   N_('…')                                       marked where written, translated where used
//   ngettext('{count} recording', '{count} recordings', n)
//   countText('{count} recording', '{count} recordings', n)   the same, {count} filled in
//   pgettext('button', 'Open')                    a text in a context
//   format(_('From {source}'), { source })        what varies, by name

const ENGLISH = { language: 'en', plural: (n) => (n === 1 ? 0 : 1), messages: {} };
let catalogue = ENGLISH;
let formatLocale = 'en';

function lookup(key) {
  const found = Object.prototype.hasOwnProperty.call(catalogue.messages, key) ? catalogue.messages[key] : undefined;
  return found;
}

function _(text) {
  const found = lookup(text);
  return typeof found === 'string' && found ? found : text;
}

const N_ = (text) => text;

function pgettext(context, text) {
  const found = lookup(`${context}\u0004${text}`);
  return typeof found === 'string' && found ? found : text;
}

function ngettext(one, many, count) {
  const forms = lookup(one);
  if (Array.isArray(forms)) {
    const form = forms[catalogue.plural(count)];
    if (form) return form;
  }
  return count === 1 ? one : many;
}

// A number of things: countText('{count} track', '{count} tracks', n), the
// number written for the locale.
function countText(one, many, count) {
  return format(ngettext(one, many, count), { count: formatNumber(count, { useGrouping: false }) });
}

// "{name}" takes values[name]; an unknown name stays as written.
function format(text, values) {
  return String(text).replace(/\{(\w+)\}/g, (whole, name) =>
    (values && Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole));
}

// The locale for Intl: a BCP 47 tag ("de-DE"), from the gettext form too.
function toLanguageTag(name) {
  const tag = String(name || '').replace(/[.@].*$/, '').replace(/_/g, '-');
  if (!tag || tag === 'C' || tag === 'POSIX') return '';
  try {
    return Intl.getCanonicalLocales(tag)[0] || '';
  } catch {
    return '';
  }
}

function locale() { return formatLocale; }

// Formatters are dear to make and the meter asks sixty times a second.
const formatters = new Map();
function formatNumber(value, options) {
  const key = `${formatLocale}|${JSON.stringify(options || {})}`;
  let formatter = formatters.get(key);
  if (!formatter) {
    formatter = new Intl.NumberFormat(formatLocale, options);
    formatters.set(key, formatter);
  }
  return formatter.format(value);
}

// "1.5" or "1,5": the locale's decimal mark.
function decimalMark() {
  const part = new Intl.NumberFormat(formatLocale).formatToParts(1.5).find((p) => p.type === 'decimal');
  return part ? part.value : '.';
}

// Loads the first catalogue of `languages` (gettext names: "de_DE", "de")
// that the build made; English when none. `localeName` picks the locale of
// numbers and dates, the catalogue's language when it is empty.
async function useLanguage(languages, localeName, base = new URL('./locale/', import.meta.url)) {
  catalogue = ENGLISH;
  for (const name of languages) {
    if (!/^[A-Za-z]{2,3}(_[A-Za-z0-9]{2,8})?$/.test(name || '') || /^en(_|$)/.test(name) && name !== 'en_XA') continue;
    try {
      const module = await import(new URL(`${name}.js`, base).href);
      catalogue = { language: module.language, plural: module.plural, messages: module.messages };
      break;
    } catch {
      // No catalogue of that language: the next one, or English.
    }
  }
  formatLocale = toLanguageTag(localeName) || toLanguageTag(catalogue.language) || 'en';
  return catalogue.language;
}

// For tests and for the popup's own choice: a catalogue module already loaded.
function setCatalogue(module, localeName) {
  catalogue = module ? { language: module.language, plural: module.plural, messages: module.messages } : ENGLISH;
  formatLocale = toLanguageTag(localeName) || toLanguageTag(catalogue.language) || 'en';
}

function language() { return catalogue.language; }

// The gettext names to try for a BCP 47 tag: "de-AT" -> ["de_AT", "de"].
function gettextNames(tag) {
  const parts = String(tag || '').split('-');
  if (!parts[0]) return [];
  const names = parts.length > 1 ? [`${parts[0]}_${parts[parts.length - 1].toUpperCase()}`, parts[0]] : [parts[0]];
  return names.map((n) => n.replace(/^[A-Za-z]+/, (l) => l.toLowerCase()));
}

// The first of `names` among the catalogues given (a module's namespace each).
function pickCatalogue(catalogues, names) {
  for (const name of names) if (Object.prototype.hasOwnProperty.call(catalogues, name)) return catalogues[name];
  return null;
}

// What the build reads out of the markup (karvona-po html), translated in
// place: text and the labelling attributes, outside script, style, title
// and whatever says translate="no". Whitespace is folded as there.
const ATTRIBUTES = ['aria-label', 'title', 'placeholder', 'alt', 'aria-description'];
const SKIPPED = new Set(['SCRIPT', 'STYLE', 'TITLE']);

function translateTree(root) {
  if (catalogue === ENGLISH) return;
  const visit = (node) => {
    if (node.nodeType === 3) {
      const raw = node.nodeValue;
      const text = raw.replace(/[ \t\n\r\f]+/g, ' ').trim();
      if (!text) return;
      const translated = _(text);
      if (translated !== text) {
        const lead = /^[ \t\n\r\f]/.test(raw) ? ' ' : '';
        const tail = /[ \t\n\r\f]$/.test(raw) ? ' ' : '';
        node.nodeValue = lead + translated + tail;
      }
      return;
    }
    if (node.nodeType !== 1 || SKIPPED.has(node.tagName) || node.getAttribute('translate') === 'no') return;
    for (const name of ATTRIBUTES) {
      const value = node.getAttribute(name);
      if (value) node.setAttribute(name, _(value.replace(/[ \t\n\r\f]+/g, ' ').trim()));
    }
    for (const child of node.childNodes) visit(child);
  };
  visit(root);
  if (root.ownerDocument && root === root.ownerDocument.documentElement) root.lang = toLanguageTag(catalogue.language);
}

export {
  _, N_, pgettext, ngettext, countText, format, locale, formatNumber, decimalMark, useLanguage, setCatalogue, language, translateTree,
  toLanguageTag, gettextNames, pickCatalogue,
};
