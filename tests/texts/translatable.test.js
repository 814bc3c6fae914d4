// Every text a user reads goes through the catalogue: a quoted text of the
// programs, the page or the popup that reads as words and is not inside
// _(), N_(), P_(), C_() (C++) or _(), N_(), ngettext(), pgettext() (the
// page) fails here, unless it goes where no user reads it (the log, the
// developer console, a comparison, a selector). The browser tests under
// the pseudo-locale check the page and the popup once more, as drawn.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const CXX_FOLDERS = ['app', 'audio', 'capture', 'common', 'export', 'extension', 'identify', 'library', 'platform', 'workspace'];
const JS_FOLDERS = ['resources/Flow', 'extension/browser'];


const TRANSLATING = new Set(['_', 'N_', 'P_', 'C_', 'ngettext', 'countText', 'pgettext']);
// Calls whose texts no user reads: the log, the console, parsing and
// selectors, and failures of the program's own logic.
const UNREAD_CXX = new Set([
  'write', 'logLine', 'logError', 'logEvent', 'evaluateJavaScript', 'g_source_set_static_name', 'g_debug', 'g_info', 'g_message', 'g_warning', 'g_critical',
  'g_log', 'g_log_structured', 'logic_error', 'invalid_argument', 'out_of_range', 'assert', 'static_assert',
  'g_signal_connect', 'g_signal_connect_data', 'g_object_new', 'g_object_set', 'g_variant_new', 'g_dbus_proxy_call',
  'g_dbus_connection_call', 'g_dbus_proxy_call_sync', 'g_dbus_connection_call_sync', 'g_variant_lookup',
  'g_variant_lookup_value', 'g_dbus_connection_signal_subscribe',
]);
const UNREAD_JS = new Set([
  'log', 'warn', 'error', 'info', 'debug', 'querySelector', 'querySelectorAll', 'matches', 'closest',
  'addEventListener', 'removeEventListener', 'dispatchEvent', 'CustomEvent', 'Event', 'getAttribute', 'import', 'Error', 'TypeError', 'RangeError',
]);

// A template's text without its ${…} parts, which may nest braces.
function withoutSubstitutions(text) {
  let out = '', depth = 0;
  for (let k = 0; k < text.length; k++) {
    if (depth === 0 && text[k] === '$' && text[k + 1] === '{') { depth = 1; k++; continue; }
    if (depth > 0) {
      if (text[k] === '{') depth++;
      else if (text[k] === '}') depth--;
      continue;
    }
    out += text[k];
  }
  return out;
}

// The quoted texts of a source with the call each one stands in (the
// innermost named one), whether one of those calls translates it, and
// whether it is compared; comments are skipped.
function literals(source, cxx) {
  const out = [];
  const calls = [];  // [name, depth] of each open parenthesis
  // Each open brace, and whether it opens a function's body or a block
  // (after "=>" or ")"): a text in a callback is not its caller's argument.
  const braces = [];
  let i = 0, line = 1, lastWord = '', lastToken = '', keyBefore = '';
  const nameBefore = () => lastWord;
  while (i < source.length) {
    const c = source[i];
    if (c === '\n') { line++; i++; continue; }
    if (c === '/' && source[i + 1] === '/') { i = source.indexOf('\n', i); if (i < 0) break; continue; }
    if (c === '/' && source[i + 1] === '*') {
      const end = source.indexOf('*/', i + 2);
      line += (source.slice(i, end).match(/\n/g) || []).length;
      i = end + 2;
      continue;
    }
    if (cxx && c === 'R' && source[i + 1] === '"') {
      const open = source.indexOf('(', i + 2);
      if (open < 0) { i++; continue; }
      const delimiter = `)${source.slice(i + 2, open)}"`;
      const close = source.indexOf(delimiter, open);
      line += (source.slice(i, close).match(/\n/g) || []).length;
      i = close + delimiter.length;
      lastToken = 'literal';
      continue;
    }
    if (c === '"' || c === '`' || (c === "'" && !cxx)) {
      let j = i + 1, text = '';
      const startLine = line;
      while (j < source.length && source[j] !== c) {
        if (source[j] === '\\') {
          const next = source[j + 1];
          const hex = /^u([0-9a-fA-F]{4})/.exec(source.slice(j + 1, j + 6));
          if (hex) { text += String.fromCharCode(parseInt(hex[1], 16)); j += 6; continue; }
          text += next === 'n' ? '\n' : next === 't' ? '\t' : next;
          j += 2;
          continue;
        }
        if (source[j] === '\n') line++;
        text += source[j++];
      }
      const compared = /^(===|!==|==|!=|case|in)$/.test(lastToken);
      // A class list (class: '…', className = '…') names styles, not words.
      const styles = (lastToken === ':' && keyBefore === 'class') || (lastToken === '=' && keyBefore === 'className');
      // What stays as written says so on its line: // not translated: why
      const lineEnd = source.indexOf('\n', j);
      const kept = /\/\/ not translated/.test(source.slice(source.lastIndexOf('\n', i) + 1, lineEnd < 0 ? undefined : lineEnd));
      if (c === '`') text = withoutSubstitutions(text);
      const names = calls.map((call) => call.name);
      out.push({ text, line: startLine, call: names[names.length - 1] || '', names, compared: compared || styles || kept });
      i = j + 1;
      lastToken = 'literal';
      continue;
    }
    if (cxx && c === "'") {  // a character, or a digit separator
      const end = source.indexOf("'", i + (source[i + 1] === '\\' ? 3 : 2));
      i = end > i && end - i <= 8 ? end + 1 : i + 1;
      continue;
    }
    if (!cxx && c === '/' && /^(|[(,=:[!&|?{};+\-*%<>~^]|return|typeof|case)$/.test(lastToken)) {  // a regular expression
      let j = i + 1, inClass = false;
      while (j < source.length && source[j] !== '\n' && (inClass || source[j] !== '/')) {
        if (source[j] === '\\') j++;
        else if (source[j] === '[') inClass = true;
        else if (source[j] === ']') inClass = false;
        j++;
      }
      i = j + 1;
      lastToken = 'literal';
      continue;
    }
    if (/[A-Za-z_$]/.test(c)) {
      let j = i;
      while (j < source.length && /[\w$]/.test(source[j])) j++;
      lastWord = source.slice(i, j);
      lastToken = lastWord;
      i = j;
      continue;
    }
    if (c === '(') { calls.push({ name: lastToken === lastWord ? nameBefore() : '' }); lastToken = '('; i++; continue; }
    if (c === ')') { calls.pop(); lastToken = ')'; i++; continue; }
    if (!cxx && c === '{') {
      const body = lastToken === '>' || lastToken === ')';
      braces.push(body);
      if (body) calls.push({ name: '' });
    } else if (!cxx && c === '}') {
      if (braces.pop()) calls.pop();
    }
    if (/\s/.test(c)) { i++; continue; }
    const op = source.slice(i, i + 3);
    if (op === '===' || op === '!==') { lastToken = op; i += 3; continue; }
    if (op.startsWith('==') || op.startsWith('!=')) { lastToken = op.slice(0, 2); i += 2; continue; }
    if (c === ':' || c === '=') keyBefore = lastWord;
    lastToken = c;
    lastWord = '';
    i++;
  }
  return out;
}

// Names of products, the same in every language.
const PRODUCT_NAMES = new Set(['Karvona', 'Firefox', 'Chromium', 'Brave', 'Vivaldi', 'Opera', 'Epiphany', 'Opus']);

// Reads as words a user might see: two words or more, or one capitalised
// word (the page's "Record", a button's "_Export" with its mnemonic).
// Names of things (camelCase, ids, paths, format strings without words,
// products) do not.
function readsAsText(raw) {
  const text = raw.replace(/^_(?=[A-Z])/, '');
  const words = text.match(/[A-Za-z][a-z]+/g) || [];
  if (PRODUCT_NAMES.has(text.trim())) return false;
  if (/^\s*$/.test(text) || /^[\w$./:#-]*$/.test(text) && !/^[A-Z][a-z]+$/.test(text)) return false;
  if (/^(https?|file|data|blob|karvona):/.test(text)) return false;
  if (words.length >= 2 && /\s/.test(text.trim())) return true;
  return /^[A-Z][a-z]+\s*[.…:]*$/.test(text.trim());
}

function untranslatedIn(file) {
  const cxx = /\.(cpp|h)$/.test(file);
  const source = fs.readFileSync(path.join(ROOT, file), 'utf8');
  const unread = cxx ? UNREAD_CXX : UNREAD_JS;
  return literals(source, cxx)
    .filter((l) => readsAsText(l.text) && !l.compared && !l.names.some((n) => TRANSLATING.has(n)) && !unread.has(l.call))
    .map((l) => `${file}:${l.line}: ${l.text.slice(0, 90)}`);
}

function filesIn(folder, pattern) {
  const out = [];
  for (const entry of fs.readdirSync(path.join(ROOT, folder), { withFileTypes: true })) {
    const rel = path.join(folder, entry.name);
    if (entry.isDirectory()) { if (!['ThirdParty', 'icons', 'locale', '_locales'].includes(entry.name)) out.push(...filesIn(rel, pattern)); } else if (pattern.test(entry.name)) out.push(rel);
  }
  return out;
}

test('the scanner finds texts outside the catalogue and leaves the rest alone', () => {
  const cases = [
    ['throw RecorderError("Could not read the file.");', true, 1],
    ['throw RecorderError(_("Could not read the file."));', true, 0],
    ['gtk_button_new_with_label("Close");', true, 1],
    ['gtk_file_chooser_native_new(_("Export"), parent, action, _("_Export"), "_Cancel");', true, 1],
    ['gtk_window_set_title(window, "Karvona");', true, 0],
    ['auto t = formatText(_("From %s"), name);', true, 0],
    ['log_.write(LogLevel::Error, "export", "the encoder said no");', true, 0],
    ['constexpr const char* kText = N_("The disk is full.");', true, 0],
    ['json["state"] = "recording"; // "Some words here"', true, 0],
    ["button.textContent = 'Stop recording';", false, 1],
    ["button.textContent = _('Stop recording');", false, 0],
    ["label = 'Record';", false, 1],
    ["if (event.key === 'Enter') go();", false, 0],
    ["console.warn('the page lost its channel');", false, 0],
    ["button.addEventListener('click', () => { state.textContent = 'Looking for tracks…'; });", false, 1],
    ["button.addEventListener('click', () => { state.textContent = _('Looking for tracks…'); });", false, 0],
    ["const t = format(ngettext('{count} track', '{count} tracks', n), { count: n });", false, 0],
    ["document.querySelector('#record .label');", false, 0],
    ["el('button', { class: 'quiet small', text: _('Rename') });", false, 0],
    ["const KEYS = ['Home', 'End']; // not translated: key names", false, 0],
    ["const t = `${a} of ${b}`;", false, 0],
    ["const t = `Track ${n}`;", false, 1],
  ];
  for (const [source, cxx, count] of cases) {
    const found = literals(source, cxx).filter((l) => readsAsText(l.text) && !l.compared
      && !l.names.some((n) => TRANSLATING.has(n)) && !(cxx ? UNREAD_CXX : UNREAD_JS).has(l.call));
    assert.equal(found.length, count, source);
  }
});

test('every text of the programs, the page and the popup is in the catalogue', () => {
  const files = [
    ...CXX_FOLDERS.flatMap((f) => filesIn(f, /\.(cpp|h)$/)),
    ...JS_FOLDERS.flatMap((f) => filesIn(f, /\.js$/)),
  ];
  assert.deepEqual(files.flatMap(untranslatedIn), []);
});

// What xgettext makes of the sources (the build's template): every text the
// page or the popup passes to _() or N_() is in it, also where xgettext's
// reading of a line would lose it (a call inside a template's ${…}).
const TEMPLATE = process.env.KARVONA_POT || path.join(ROOT, 'build/po/karvona.pot');
test('every text the page and the popup translate is in the extracted template', { skip: !fs.existsSync(TEMPLATE) && 'no build' }, () => {
  const pot = fs.readFileSync(TEMPLATE, 'utf8');
  // Each entry's text and the files its references name.
  const ids = new Map();
  for (const entry of pot.split(/\n\n+/)) {
    const files = new Set(Array.from(entry.matchAll(/^#: (.*)$/gm), (m) => m[1].split(' ').map((r) => r.replace(/:\d+$/, ''))).flat());
    const id = /^msgid ((?:"(?:[^"\\]|\\.)*"\n?)+)/m.exec(entry);
    if (id) ids.set(id[1].trim().split('\n').map((part) => JSON.parse(part)).join(''), files);
  }
  const missing = [];
  for (const file of JS_FOLDERS.flatMap((f) => filesIn(f, /\.js$/))) {
    for (const l of literals(fs.readFileSync(path.join(ROOT, file), 'utf8'), false)) {
      const found = ids.get(l.text);
      if ((l.call === '_' || l.call === 'N_') && l.text && !l.text.includes('${') && !(found && found.has(file))) missing.push(`${file}:${l.line}: ${l.text}`);
    }
  }
  assert.deepEqual(missing, []);
});

module.exports = { literals, readsAsText };
