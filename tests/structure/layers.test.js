// The layers point one way: a source file includes only headers of its own
// layer and of the layers its layer links (as CMake's karvona_layer() calls
// say), and no chain of includes comes back to where it started.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');

// Each layer and the layers it uses directly, from the build's own files.
function declaredLayers() {
  const layers = new Map();
  for (const file of ['CMakeLists.txt', 'platform/CMakeLists.txt']) {
    const text = fs.readFileSync(path.join(ROOT, file), 'utf8').replace(/#.*$/gm, '');
    for (const [, args] of text.matchAll(/karvona_layer\(([^)]*)\)/g)) {
      const words = args.split(/\s+/).filter(Boolean);
      if (words[0] === 'name') continue;  // the function's own definition
      const uses = [];
      let inUses = false;
      for (const word of words.slice(1)) {
        if (/^[A-Z_]+$/.test(word)) inUses = word === 'USES';
        else if (inUses) uses.push(word);
      }
      layers.set(words[0], uses);
    }
  }
  return layers;
}

// Everything a layer may include: itself and what it links, all the way down.
function reachable(layers) {
  const out = new Map();
  const visit = (name, trail) => {
    if (out.has(name)) return out.get(name);
    assert.ok(!trail.includes(name), `layers link in a loop: ${[...trail, name].join(' → ')}`);
    const set = new Set([name]);
    for (const used of layers.get(name) || []) for (const n of visit(used, [...trail, name])) set.add(n);
    out.set(name, set);
    return set;
  };
  for (const name of layers.keys()) visit(name, []);
  return out;
}

function sources(folder) {
  const out = [];
  for (const entry of fs.readdirSync(path.join(ROOT, folder), { withFileTypes: true })) {
    const rel = path.join(folder, entry.name);
    if (entry.isDirectory()) out.push(...sources(rel));
    else if (/\.(cpp|h)$/.test(entry.name)) out.push(rel);
  }
  return out;
}

const includesOf = (file) =>
  Array.from(fs.readFileSync(path.join(ROOT, file), 'utf8').matchAll(/^\s*#\s*include\s+"([^"]+)"/gm), (m) => m[1]);

test('the layers are the ones the build declares, linked without loops', () => {
  const layers = declaredLayers();
  assert.deepEqual([...layers.keys()].sort(),
    ['app', 'audio', 'capture', 'common', 'export', 'extension', 'identify', 'library', 'platform', 'workspace']);
  reachable(layers);
  assert.deepEqual(layers.get('common'), []);
});

test('no source file includes a header of a layer above its own', () => {
  const layers = declaredLayers();
  const allowed = reachable(layers);
  const wrong = [];
  for (const layer of layers.keys()) {
    for (const file of sources(layer)) {
      for (const header of includesOf(file)) {
        const target = header.split('/')[0];
        if (!layers.has(target)) continue;  // a system or generated header
        // The app's programs wire the platform layer in; they are built with it.
        const wiring = layer === 'app' && target === 'platform';
        if (!allowed.get(layer).has(target) && !wiring) wrong.push(`${file} includes ${header}`);
      }
    }
  }
  assert.deepEqual(wrong, []);
});

test('no chain of includes between the project\'s files comes back to its start', () => {
  const layers = declaredLayers();
  const graph = new Map();
  for (const layer of layers.keys()) {
    for (const file of sources(layer)) {
      graph.set(file, includesOf(file).filter((h) => layers.has(h.split('/')[0]) && fs.existsSync(path.join(ROOT, h))));
    }
  }
  const state = new Map();
  const loops = [];
  const visit = (file, trail) => {
    if (state.get(file) === 'done') return;
    if (state.get(file) === 'open') {
      loops.push([...trail.slice(trail.indexOf(file)), file].join(' → '));
      return;
    }
    state.set(file, 'open');
    for (const next of graph.get(file) || []) visit(next, [...trail, file]);
    state.set(file, 'done');
  };
  for (const file of graph.keys()) visit(file, []);
  assert.deepEqual(loops, []);
});
