import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import * as K from '../../resources/Flow/keys.js';

const OVERLAY = new URL('../../platform/help-overlay.ui', import.meta.url);

// The groups of the Keyboard Shortcuts window: title → the accelerators of
// its shortcuts (each as GTK writes one: "<Shift><Alt>Page_Up").
function overlayGroups(text) {
  const unescape = (s) => s.replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');
  const property = (block, name) => {
    const found = block.match(new RegExp(`<property name="${name}">([^<]*)</property>`));
    return found ? unescape(found[1]) : null;
  };
  const groups = new Map();
  for (const group of text.split('<object class="GtkShortcutsGroup">').slice(1)) {
    const shortcuts = group.split('<object class="GtkShortcutsShortcut">');
    groups.set(property(shortcuts[0], 'title'), shortcuts.slice(1).map((s) => ({
      title: property(s, 'title'),
      accelerators: (property(s, 'accelerator') || '').split(/\s+/).filter(Boolean),
    })));
  }
  return groups;
}

// GTK's name of a key KeyboardEvent.key names.
const GTK_KEY = {
  ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right', PageUp: 'Page_Up', PageDown: 'Page_Down',
  Home: 'Home', End: 'End', Escape: 'Escape', Enter: 'Return',
};
const GTK_MODIFIER = { shiftKey: '<Shift>', altKey: '<Alt>' };
const gtk = (key) => {
  assert.ok(GTK_KEY[key], `no GTK name for ${key}`);
  return GTK_KEY[key];
};

// Every key (with its modifiers) the page's handlers take, by where it works.
function pageKeys() {
  const fine = GTK_MODIFIER[K.WAVEFORM_FINE];
  const select = GTK_MODIFIER[K.WAVEFORM_SELECT];
  const arrows = Object.keys(K.WAVEFORM_ARROWS).map(gtk);
  const pages = Object.keys(K.WAVEFORM_PAGES).map(gtk);
  const ends = Object.keys(K.WAVEFORM_ENDS).map(gtk);
  return new Map([
    ['Recording', [`${K.TOGGLE_RECORDING.ctrl ? '<Control>' : ''}${K.TOGGLE_RECORDING.key}`]],
    ['Recording list', [...K.LIST_NAVIGATION.map(gtk), gtk(K.CANCEL_RENAME)]],
    ['Waveform', [
      ...arrows, ...arrows.map((k) => fine + k), ...pages, ...ends,
      ...[...arrows, ...pages, ...ends].map((k) => select + k), ...arrows.map((k) => select + fine + k),
      gtk(K.WAVEFORM_MARK), gtk(K.WAVEFORM_DROP),
    ]],
  ]);
}

test('the Keyboard Shortcuts window lists every key the page handles, where it works, and nothing else of the page', () => {
  const groups = overlayGroups(fs.readFileSync(OVERLAY, 'utf8'));
  assert.deepEqual([...groups.keys()], ['Recording', 'Recording list', 'Waveform', 'General']);
  for (const [title, keys] of pageKeys()) {
    const shortcuts = groups.get(title);
    const listed = shortcuts.flatMap((s) => s.accelerators);
    assert.deepEqual([...listed].sort(), [...keys].sort(), title);
    assert.equal(new Set(listed).size, listed.length, `${title} lists a key twice`);
    for (const s of shortcuts) assert.ok(s.title && s.accelerators.length, `${title}: ${JSON.stringify(s)}`);
  }
  // The window's own keys, which GTK handles before the page sees them.
  assert.deepEqual(groups.get('General').flatMap((s) => s.accelerators).sort(), ['<Control>q', '<Control>question', 'F10']);
});

test('the window is read as GTK reads its groups', () => {
  const ui = `<object class="GtkShortcutsSection">
    <child><object class="GtkShortcutsGroup"><property name="title">A</property>
      <child><object class="GtkShortcutsShortcut"><property name="title">x</property><property name="accelerator">&lt;Shift&gt;Left Right</property></object></child>
    </object></child>
    <child><object class="GtkShortcutsGroup"><property name="title">B</property>
      <child><object class="GtkShortcutsShortcut"><property name="title">y</property><property name="accelerator">F10</property></object></child>
      <child><object class="GtkShortcutsShortcut"><property name="title">z</property><property name="accelerator">Home</property></object></child>
    </object></child>
  </object>`;
  assert.deepEqual(Object.fromEntries(overlayGroups(ui)), {
    A: [{ title: 'x', accelerators: ['<Shift>Left', 'Right'] }],
    B: [{ title: 'y', accelerators: ['F10'] }, { title: 'z', accelerators: ['Home'] }],
  });
});

test('every key handler of the page takes its keys from the key table', () => {
  const root = new URL('../../resources/Flow/', import.meta.url);
  const files = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(new URL(folder, root), { withFileTypes: true })) {
      if (entry.isDirectory()) walk(`${folder}${entry.name}/`);
      else if (entry.name.endsWith('.js') && `${folder}${entry.name}` !== 'keys.js') files.push(`${folder}${entry.name}`);
    }
  };
  walk('');
  const handlers = [];
  for (const file of files) {
    const text = fs.readFileSync(new URL(file, root), 'utf8');
    if (!/addEventListener\('key(down|up|press)'/.test(text)) continue;
    handlers.push(file);
    assert.match(text, /from '\.{1,2}\/keys\.js'/, `${file} handles keys without the key table`);
    assert.doesNotMatch(text, /\.key\s*===\s*'/, `${file} compares a key with a name of its own`);
  }
  assert.ok(handlers.length >= 3, `the key handlers were not found: ${handlers}`);
});
