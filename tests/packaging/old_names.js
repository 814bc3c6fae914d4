// The first builds' names ("safari" and "tessel", in any case) in a tree the
// package installs or the build stages: in the names of its files and in
// what they hold, programs and compressed files included. What may remain:
//
//   karvonasafari-tessel         the old link scheme, still accepted
//   com.apple.Safari             the old default preference value, still read
//   com.karvona.safari.tessel    the old id, as <id> of the AppStream data's
//                                <replaces> and <provides>, and in the
//                                maintainer scripts that remove the old
//                                conffiles (with .relay and .json)
//
//   node old_names.js TREE...    prints every other one and fails if there is one
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const zlib = require('node:zlib');

const TOKEN = /[A-Za-z0-9._-]*(?:safari|tessel)[A-Za-z0-9._-]*/gi;
const NAME = /safari|tessel/i;
const ANYWHERE = new Set(['karvonasafari-tessel', 'com.apple.Safari']);
const OLD_ID = /^com\.karvona\.safari\.tessel(\.relay)?(\.json)?$/;
const MAINTAINER_SCRIPT = /(^|\/)DEBIAN\/(preinst|postinst|postrm)$/;
const APPSTREAM = /(^|\/)share\/metainfo\/[^/]+\.metainfo\.xml$/;

// The members of a zip archive (an .xpi), inflated.
function zipMembers(bytes) {
  const members = [];
  const end = bytes.lastIndexOf(Buffer.from('PK\x05\x06', 'latin1'));
  if (end < 0) return members;
  let at = bytes.readUInt32LE(end + 16);
  for (let i = bytes.readUInt16LE(end + 10); i > 0; i--) {
    const method = bytes.readUInt16LE(at + 10);
    const size = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const skip = nameLength + bytes.readUInt16LE(at + 30) + bytes.readUInt16LE(at + 32);
    const name = bytes.toString('utf8', at + 46, at + 46 + nameLength);
    const local = bytes.readUInt32LE(at + 42);
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const data = bytes.subarray(start, start + size);
    members.push({ name, bytes: method === 8 ? zlib.inflateRawSync(data) : data });
    at += 46 + skip;
  }
  return members;
}

// What a program holds but its machine code: the data, the names of its
// symbols, its debugging information. A constant the compiler folded into
// instructions appears there in pieces, with instruction bytes around them,
// and the same constant is in the data or the debugging information anyway.
// Files that are not 64-bit ELF come back whole.
function withoutMachineCode(bytes) {
  const elf = bytes.length > 64 && bytes.readUInt32BE(0) === 0x7f454c46 && bytes[4] === 2 && bytes[5] === 1;
  if (!elf) return bytes;
  const table = Number(bytes.readBigUInt64LE(0x28));
  const size = bytes.readUInt16LE(0x3a);
  const parts = [];
  for (let i = 0; i < bytes.readUInt16LE(0x3c); i++) {
    const header = table + i * size;
    const type = bytes.readUInt32LE(header + 4);
    const flags = Number(bytes.readBigUInt64LE(header + 8));
    const SHT_NOBITS = 8, SHF_EXECINSTR = 4;
    if (type === SHT_NOBITS || flags & SHF_EXECINSTR) continue;
    const offset = Number(bytes.readBigUInt64LE(header + 0x18));
    parts.push(bytes.subarray(offset, offset + Number(bytes.readBigUInt64LE(header + 0x20))), Buffer.from([0]));
  }
  return Buffer.concat(parts);
}

// Every occurrence in one file's bytes (and in the members of an archive)
// that may not remain there, as "file: token".
function offendingTokens(file, bytes) {
  if (file.endsWith('.gz')) return offendingTokens(file.slice(0, -3), zlib.gunzipSync(bytes));
  if (file.endsWith('.xpi')) {
    return zipMembers(bytes).flatMap((m) => [
      ...(NAME.test(m.name) ? [`${file}!${m.name}: the name`] : []),
      ...offendingTokens(`${file}!${m.name}`, m.bytes),
    ]);
  }
  let text = withoutMachineCode(bytes).toString('latin1');
  if (APPSTREAM.test(file)) {
    text = text.replace(/<(replaces|provides)>[^]*?<\/\1>/g, (block) => block.replace(/<id>com\.karvona\.safari\.tessel<\/id>/g, ''));
  }
  const found = new Set();
  for (const [token] of text.matchAll(TOKEN)) {
    if (ANYWHERE.has(token)) continue;
    if (OLD_ID.test(token) && MAINTAINER_SCRIPT.test(file)) continue;
    found.add(`${file}: ${token}`);
  }
  return [...found];
}

// Every name and occurrence under `root` that may not be there.
function offenders(root) {
  const out = [];
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      const relative = path.relative(root, full);
      if (NAME.test(entry.name)) out.push(`${relative}: the name`);
      if (entry.isDirectory()) walk(full);
      else if (entry.isSymbolicLink()) {
        if (NAME.test(fs.readlinkSync(full))) out.push(`${relative}: the link's target`);
      } else if (entry.isFile()) out.push(...offendingTokens(relative, fs.readFileSync(full)));
    }
  };
  walk(root);
  return out;
}

module.exports = { offenders, offendingTokens };

if (require.main === module) {
  const found = process.argv.slice(2).flatMap((root) => offenders(root).map((o) => `${root}/${o}`));
  for (const line of found) console.log(line);
  process.exitCode = found.length ? 1 : 0;
}
