// The check of the first builds' names finds them where a package or a
// staged tree would hide them, and lets pass only what may remain.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const zlib = require('node:zlib');
const { offenders } = require('./old_names.js');

// A zip archive of stored and deflated members, as an .xpi is.
function zip(members) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  members.forEach(([name, text], i) => {
    const raw = Buffer.from(text);
    const method = i % 2 ? 8 : 0;
    const data = method ? zlib.deflateRawSync(raw) : raw;
    const fileName = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(raw.length, 22);
    local.writeUInt16LE(fileName.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(raw.length, 24);
    central.writeUInt16LE(fileName.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, fileName, data);
    centrals.push(central, fileName);
    offset += 30 + fileName.length + data.length;
  });
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(members.length, 8);
  end.writeUInt16LE(members.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

test('the old names are found in file names, links, programs, compressed files and archives', (t) => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'old-names-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const write = (file, bytes) => {
    fs.mkdirSync(path.dirname(path.join(root, file)), { recursive: true });
    fs.writeFileSync(path.join(root, file), bytes);
  };
  // What may remain.
  write('usr/bin/karvona', Buffer.concat([Buffer.from([0, 1, 2]), Buffer.from('karvonasafari-tessel\0com.apple.Safari\0')]));
  write('usr/share/metainfo/app.karvona.Karvona.metainfo.xml',
    '<replaces>\n  <id>com.karvona.safari.tessel</id>\n</replaces>\n<provides>\n  <id>com.karvona.safari.tessel</id>\n</provides>\n');
  write('DEBIAN/postrm', 'dpkg-maintscript-helper rm_conffile /etc/x/com.karvona.safari.tessel.relay.json 0.1.0 -- "$@"\n');
  // What may not.
  write('usr/lib/karvona/Karvona_Safari', 'x');
  write('usr/lib/karvona/extension/host', Buffer.from('\x7fELF\0COM_KARVONA_SAFARI_TESSEL\0'));
  write('usr/share/applications/app.karvona.Karvona.desktop', 'Icon=com.karvona.safari.tessel\n');
  write('usr/share/metainfo/other.metainfo.xml', '<launchable>com.karvona.safari.tessel.desktop</launchable><provides><id>com.karvona.safari.tessel</id></provides>');
  write('usr/share/man/man1/karvona.1.gz', zlib.gzipSync('.B Karvona_Safari_Extension\n'));
  write('usr/share/karvona/browser-extension/karvona-firefox.xpi',
    zip([['manifest.json', '{"name": "Karvona"}'], ['toolbar.js', "const HOST = 'com.karvona.safari.tessel';"], ['tessel.png', '']]));
  fs.symlinkSync('../lib/karvona/Karvona_Safari', path.join(root, 'usr/bin/old'));

  assert.deepEqual(offenders(root).sort(), [
    'usr/bin/old: the link\'s target',
    'usr/lib/karvona/Karvona_Safari: the name',
    'usr/lib/karvona/extension/host: COM_KARVONA_SAFARI_TESSEL',
    'usr/share/applications/app.karvona.Karvona.desktop: com.karvona.safari.tessel',
    'usr/share/karvona/browser-extension/karvona-firefox.xpi!tessel.png: the name',
    'usr/share/karvona/browser-extension/karvona-firefox.xpi!toolbar.js: com.karvona.safari.tessel',
    'usr/share/man/man1/karvona.1: Karvona_Safari_Extension',
    'usr/share/metainfo/other.metainfo.xml: com.karvona.safari.tessel.desktop',
  ]);
});
