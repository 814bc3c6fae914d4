// No text the app or its page shows names macOS things a Linux user cannot
// act on. Internal names and wire keys ("shazamURL", "karvona-native-host",
// "com.apple.Safari") are one word each; what a user reads has spaces, so a
// quoted text with a space and one of the words below fails the test.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const WORDS = ['Safari', 'Shazam', 'ShazamKit', 'App ID', 'Screen & System Audio', 'Technology Preview'];
const SOURCE_FOLDERS = ['app', 'capture', 'common', 'export', 'extension', 'identify', 'library', 'platform', 'workspace'];

// The quoted texts of C++ or JavaScript source, comments left out.
function quotedTexts(source) {
  const texts = [];
  let i = 0;
  while (i < source.length) {
    const c = source[i];
    if (c === '/' && source[i + 1] === '/') {
      i = source.indexOf('\n', i);
      if (i < 0) break;
    } else if (c === '/' && source[i + 1] === '*') {
      i = source.indexOf('*/', i + 2);
      if (i < 0) break;
      i += 2;
    } else if (c === 'R' && source[i + 1] === '"' && !/[\w]/.test(source[i - 1] || '')) {
      const open = source.indexOf('(', i + 2);
      const delimiter = `)${source.slice(i + 2, open)}"`;
      const close = source.indexOf(delimiter, open);
      texts.push(source.slice(open + 1, close));
      i = close + delimiter.length;
    } else if (c === '"' || c === '`' || (c === "'" && /[^\w]/.test(source[i - 1] || ' '))) {
      let j = i + 1, text = '';
      while (j < source.length && source[j] !== c) {
        if (source[j] === '\\') { text += source[j + 1]; j += 2; } else text += source[j++];
        if (c !== '`' && source[j] === '\n') break;
      }
      texts.push(text);
      i = j + 1;
    } else {
      i++;
    }
  }
  return texts;
}

// What a reader of the page sees: its text and its labelling attributes.
function pageTexts(html) {
  const visible = html.replace(/<(script|style)[\s\S]*?<\/\1>/g, ' ').replace(/<!--[\s\S]*?-->/g, ' ');
  const texts = [];
  for (const [, name, value] of visible.matchAll(/\s([\w-]+)="([^"]*)"/g)) {
    if (['aria-label', 'title', 'placeholder', 'alt', 'value', 'content', 'aria-description'].includes(name)) texts.push(value);
  }
  texts.push(visible.replace(/<[^>]*>/g, ' '));
  return texts;
}

// The README as a reader sees it, code blocks and inline code left out.
function proseOf(markdown) {
  return [markdown.replace(/```[\s\S]*?```/g, ' ').replace(/^( {4}|\t).*$/gm, ' ').replace(/`[^`\n]*`/g, ' ')];
}

const offending = (texts) => texts.filter((t) => /\s/.test(t.trim()) && WORDS.some((w) => t.includes(w)));

function filesIn(folder, pattern) {
  const out = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    if (entry.isDirectory()) out.push(...filesIn(full, pattern));
    else if (pattern.test(entry.name)) out.push(full);
  }
  return out;
}

test('the scanner finds user texts and leaves names, keys and comments alone', () => {
  const cases = [
    ['x = "Open Safari with a visible window";', ['Open Safari with a visible window']],
    ['// Safari does this\n x = "shazamURL";', []],
    ['/* "Shazam could not" */ y = "com.apple.Safari";', []],
    ['s = R"HTML(<p>No match in Shazam</p>)HTML";', ['<p>No match in Shazam</p>']],
    ["msg = 'Allow it in Screen & System Audio Recording';", ['Allow it in Screen & System Audio Recording']],
    ['t = `needs ShazamKit for its App ID`;', ['needs ShazamKit for its App ID']],
    ["c = 'x'; d = \"Shazam_Catalog\";", []],
  ];
  for (const [source, expected] of cases) assert.deepEqual(offending(quotedTexts(source)), expected, source);
  assert.deepEqual(offending(pageTexts('<button id="identify-shazam" aria-label="Ask Shazam">Look it up</button>')), ['Ask Shazam']);
  assert.deepEqual(offending(pageTexts('<script>const s = "Safari recording";</script><p>Browser</p>')), []);
  assert.deepEqual(offending(proseOf('Set `captureBundleIdentifier=com.apple.Safari`.\n\n    Safari old\n\nUse Safari now.')).length, 1);
});

test('no user text of the app, the page or the README names macOS things', () => {
  const found = [];
  for (const folder of SOURCE_FOLDERS) {
    for (const file of filesIn(path.join(ROOT, folder), /\.(cpp|h)$/)) {
      for (const text of offending(quotedTexts(fs.readFileSync(file, 'utf8')))) found.push(`${path.relative(ROOT, file)}: ${text}`);
    }
  }
  for (const file of filesIn(path.join(ROOT, 'resources'), /\.(js|html)$/)) {
    const source = fs.readFileSync(file, 'utf8');
    const texts = file.endsWith('.html') ? pageTexts(source) : quotedTexts(source);
    for (const text of offending(texts)) found.push(`${path.relative(ROOT, file)}: ${text.trim().slice(0, 200)}`);
  }
  for (const text of offending(proseOf(fs.readFileSync(path.join(ROOT, 'README.md'), 'utf8')))) {
    for (const line of text.split('\n')) if (WORDS.some((w) => line.includes(w))) found.push(`README.md: ${line.trim()}`);
  }
  assert.deepEqual(found, []);
});
