// The page's modules depend one way: the entry (editor.js) on everything,
// each view only on the models and the DOM helpers, the request layer
// (native/) only on the models and itself, the models only on each other,
// and no chain of imports comes back to where it started.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const PAGE = path.resolve(__dirname, '../../resources/Flow');

// The page's helpers that touch the DOM; every other module beside the
// entry is a model.
const DOM_HELPERS = ['dom.js', 'virtual-list.js'];

function modules(root, folder) {
  const out = [];
  for (const entry of fs.readdirSync(path.join(root, folder || ''), { withFileTypes: true })) {
    const rel = path.posix.join(folder || '', entry.name);
    if (entry.isDirectory()) out.push(...modules(root, rel));
    else if (entry.name.endsWith('.js')) out.push(rel);
  }
  return out;
}

// Every module a file names: static imports, re-exports and import().
function importsOf(root, file) {
  const text = fs.readFileSync(path.join(root, file), 'utf8').replace(/\/\*[\s\S]*?\*\/|^\s*\/\/.*$/gm, '');
  const found = [];
  for (const m of text.matchAll(/(?:^|[\s;])(?:import|export)\s*(?:[\w*{}\s,$]+\s+from\s*)?['"]([^'"]+)['"]|\bimport\(\s*['"]([^'"]+)['"]\s*\)/g)) {
    found.push(m[1] || m[2]);
  }
  return found;
}

function kindOf(file) {
  if (file === 'editor.js') return 'entry';
  if (file.startsWith('views/')) return 'view';
  if (file.startsWith('native/')) return 'request layer';
  if (DOM_HELPERS.includes(file)) return 'DOM helper';
  return 'model';
}

// What each kind may import.
const ALLOWED = {
  entry: ['view', 'request layer', 'DOM helper', 'model'],
  view: ['DOM helper', 'model'],
  'request layer': ['request layer', 'model'],
  'DOM helper': ['DOM helper', 'model'],
  model: ['model'],
};

// The faults of the page under `root`: imports of a kind that may not
// use the other, imports of files that are not there, loops.
function faults(root) {
  const files = modules(root);
  const graph = new Map();
  const wrong = [];
  for (const file of files) {
    const targets = [];
    for (const spec of importsOf(root, file)) {
      if (!spec.startsWith('.')) {
        wrong.push(`${file} imports ${spec}, which is not a file of the page`);
        continue;
      }
      const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), spec));
      if (!files.includes(target)) {
        wrong.push(`${file} imports ${spec}, which is not there`);
        continue;
      }
      targets.push(target);
      const from = kindOf(file), to = kindOf(target);
      if (!ALLOWED[from].includes(to)) wrong.push(`${file} (a ${from}) imports ${target} (a ${to})`);
    }
    graph.set(file, targets);
  }
  const done = new Set();
  const visit = (file, trail) => {
    if (trail.includes(file)) {
      wrong.push(`imports loop: ${trail.slice(trail.indexOf(file)).concat(file).join(' → ')}`);
      return;
    }
    if (done.has(file)) return;
    for (const next of graph.get(file) || []) visit(next, trail.concat(file));
    done.add(file);
  };
  for (const file of files) visit(file, []);
  return { files, wrong };
}

test('the page\'s modules import only downwards, without loops', () => {
  const { files, wrong } = faults(PAGE);
  assert.ok(files.includes('editor.js') && files.filter((f) => f.startsWith('views/')).length >= 11, 'the page is where it was');
  assert.deepEqual(wrong, []);
});

test('a view importing a view, a model importing the DOM, a missing file and a loop are each named', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'karvona-imports-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const write = (file, text) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), text);
  };
  write('editor.js', "import { buildA } from './views/a.js';\nimport './native/index.js';\n");
  write('views/a.js', "// import { x } from './b.js';  (a comment does not count)\nimport { b } from './b.js';\nexport const buildA = b;\n");
  write('views/b.js', "import { $ } from '../dom.js';\nexport { b } from '../model.js';\n");
  write('native/index.js', "const later = () => import('../views/b.js');\nexport { later };\n");
  write('dom.js', 'export const $ = 1;\n');
  write('model.js', "import { $ } from './dom.js';\nimport { c } from './other.js';\nexport const b = $ + c;\n");
  write('other.js', "import { b } from './model.js';\nimport { d } from './gone.js';\nexport const c = b + d;\n");
  assert.deepEqual(faults(root).wrong.sort(), [
    'imports loop: model.js → other.js → model.js',
    'model.js (a model) imports dom.js (a DOM helper)',
    'native/index.js (a request layer) imports views/b.js (a view)',
    'other.js imports ./gone.js, which is not there',
    'views/a.js (a view) imports views/b.js (a view)',
  ]);
});
