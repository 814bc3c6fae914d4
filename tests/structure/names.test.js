// The source tree is named for what Karvona does on Linux: no file and no
// identifier of the C++, the JavaScript or the build carries the first
// builds' names ("safari", "tessel"). Texts may: the old link scheme, the old
// default preference value and the old id where the move from them is made
// are strings, which this check leaves to the package's (tests/packaging).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

const ROOT = path.resolve(__dirname, '../..');
const OLD = /safari|tessel/i;

function trackedFiles() {
  try {
    return execFileSync('git', ['-C', ROOT, 'ls-files', '-z'], { encoding: 'utf8' }).split('\0').filter(Boolean);
  } catch {
    // Not a git checkout (an exported tree): every file but the builds'.
    const files = [];
    const walk = (folder) => {
      for (const entry of fs.readdirSync(path.join(ROOT, folder), { withFileTypes: true })) {
        const relative = path.join(folder, entry.name);
        if (entry.isDirectory() && !/^(\.git|build.*|node_modules)$/.test(entry.name)) walk(relative);
        else if (entry.isFile()) files.push(relative);
      }
    };
    walk('');
    return files;
  }
}

// The words of source code left once comments and string literals are gone.
function codeWords(text, language) {
  const patterns = {
    c: /\/\/[^\n]*|\/\*[^]*?\*\/|R"([^(]*)\([^]*?\)\1"|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'/g,
    js: /\/\/[^\n]*|\/\*[^]*?\*\/|`(?:\\.|[^`\\])*`|"(?:\\.|[^"\\\n])*"|'(?:\\.|[^'\\\n])*'|\/(?![*/])(?:\\.|\[[^\]\n]*\]|[^/\\\n])+\/[a-z]*/g,
    cmake: /#[^\n]*|"(?:\\.|[^"\\])*"/g,
  };
  return text.replace(patterns[language], ' ').match(/[A-Za-z_$][\w$.-]*/g) || [];
}

function languageOf(file) {
  if (/\.(cpp|h)$/.test(file)) return 'c';
  if (/\.(js|mjs)$/.test(file)) return 'js';
  if (/(^|\/)CMakeLists\.txt$|\.cmake$/.test(file)) return 'cmake';
  return null;
}

test('no file of the tree is named for the first builds', () => {
  assert.deepEqual(trackedFiles().filter((file) => OLD.test(file)), []);
});

test('no identifier of the C++, the JavaScript or the build is', () => {
  const found = [];
  for (const file of trackedFiles()) {
    const language = languageOf(file);
    if (!language) continue;
    const words = codeWords(fs.readFileSync(path.join(ROOT, file), 'utf8'), language);
    for (const word of new Set(words.filter((w) => OLD.test(w)))) found.push(`${file}: ${word}`);
  }
  assert.deepEqual(found, []);
});

test('the words of code are found outside its comments and strings', () => {
  assert.deepEqual(codeWords('int kSafariName = 1; // Safari\nconst char* s = "tessel"; /* tessel */', 'c'), ['int', 'kSafariName', 'const', 'char', 's']);
  assert.deepEqual(codeWords('auto r = R"x(Safari "q")x"; SafariRecorder r;', 'c'), ['auto', 'r', 'SafariRecorder', 'r']);
  assert.deepEqual(codeWords("const HOST = 'com.karvona.safari.tessel'; let safariHost = `x${1}`; x = /tessel/i;", 'js'),
    ['const', 'HOST', 'let', 'safariHost', 'x']);
  assert.deepEqual(codeWords('add_executable(Karvona_Safari main.cpp) # Safari\nset(x "tessel")', 'cmake'),
    ['add_executable', 'Karvona_Safari', 'main.cpp', 'set', 'x']);
});
