// Small archives made in the tests: crafted .vl files (plain, stored
// entries, any names) and ZIP files written by Debian's python3 zipfile.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

export function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A plain .vl archive whose entries are stored (method 0) unless an entry
// says otherwise; `crc` overrides the checksum to make a damaged entry.
export function makeVl(file, entries) {
  const index = [];
  const data = [];
  let offset = 0n;
  for (const e of entries) {
    const name = Buffer.from(e.name, 'utf8');
    const content = Buffer.from(e.data ?? '');
    const rec = Buffer.alloc(31 + name.length);
    rec.writeUInt16LE(name.length, 0);
    name.copy(rec, 2);
    rec.writeUInt8(e.method ?? 0, 2 + name.length);
    rec.writeBigUInt64LE(BigInt(content.length), 3 + name.length);   // original_size
    rec.writeBigUInt64LE(BigInt(content.length), 11 + name.length);  // compressed_size
    rec.writeBigUInt64LE(offset, 19 + name.length);                  // offset
    rec.writeUInt32LE(e.crc ?? crc32(content), 27 + name.length);    // crc32
    index.push(rec);
    data.push(content);
    offset += BigInt(content.length);
  }
  const header = Buffer.alloc(36);
  header.write('VLAR', 0, 'latin1');
  header.writeUInt16LE(1, 4);
  const count = Buffer.alloc(4);
  count.writeUInt32LE(entries.length, 0);
  fs.writeFileSync(file, Buffer.concat([header, count, ...index, ...data]));
  return file;
}

const ZIP_SCRIPT = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for name, data in json.loads(sys.argv[2]):
        if name.endswith('/'):
            z.writestr(zipfile.ZipInfo(name), b'')
        else:
            z.writestr(zipfile.ZipInfo(name), data.encode('utf-8'), zipfile.ZIP_DEFLATED)
`;

// A ZIP file with the given [name, text] entries, names kept exactly
// (a name ending in "/" is a folder entry).
export function makeZip(file, entries) {
  execFileSync('/usr/bin/python3', ['-c', ZIP_SCRIPT, file, JSON.stringify(entries)]);
  return file;
}
