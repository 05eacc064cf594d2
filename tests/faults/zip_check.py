#!/usr/bin/env python3
"""Reads a ZIP archive with Python's zipfile, a reader independent of the
engine, and compares it with what the packed sources say.

    zip_check.py ARCHIVE EXPECTED.json

EXPECTED holds "entries": [{name, folder, mode, mtime, content_hex|null}]
(compared by name; entries of one name in archive order), and "aes": whether file entries must be WinZip AES (then
their content is not read here). Checks per entry: the name as UTF-8 with
the language-encoding flag, the Unix mode, the DOS time and the extended
timestamp, the content (plain), the AES extra (encrypted); for the archive,
whether the ZIP64 end records are there when "zip64_end" asks. Prints every
difference and exits 1 when there is one."""
import json
import struct
import sys
import time
import zipfile


def extras(raw):
    found, at = {}, 0
    while at + 4 <= len(raw):
        tag, size = struct.unpack_from("<HH", raw, at)
        found[tag] = raw[at + 4 : at + 4 + size]
        at += 4 + size
    return found


def main():
    path, expected_path = sys.argv[1], sys.argv[2]
    with open(expected_path, encoding="utf-8") as f:
        want = json.load(f)
    problems = []
    z = zipfile.ZipFile(path)
    infos = sorted(z.infolist(), key=lambda i: i.filename)
    want["entries"].sort(key=lambda e: e["name"])
    if [i.filename for i in infos] != [e["name"] for e in want["entries"]]:
        problems.append(f"names {[i.filename for i in infos]!r} != {[e['name'] for e in want['entries']]!r}")
    for info, e in zip(infos, want["entries"]):
        n = e["name"]
        if not info.flag_bits & 0x800:
            problems.append(f"{n}: no UTF-8 flag")
        if info.create_system != 3:
            problems.append(f"{n}: made by {info.create_system}, not Unix")
        if info.external_attr >> 16 != e["mode"]:
            problems.append(f"{n}: mode {oct(info.external_attr >> 16)} != {oct(e['mode'])}")
        lt = time.localtime(e["mtime"])
        dos = (lt.tm_year, lt.tm_mon, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec // 2 * 2)
        if info.date_time != dos:
            problems.append(f"{n}: DOS time {info.date_time} != {dos}")
        ex = extras(info.extra)
        ut = ex.get(0x5455)
        if ut is None or ut[0] & 1 == 0 or struct.unpack_from("<i", ut, 1)[0] != e["mtime"]:
            problems.append(f"{n}: extended timestamp {ut!r}")
        encrypted = want["aes"] and not e["folder"]
        if encrypted:
            aes = ex.get(0x9901)
            if info.compress_type != 99 or not info.flag_bits & 1 or info.CRC != 0:
                problems.append(f"{n}: method {info.compress_type}, flags {info.flag_bits:#x}, CRC {info.CRC:#x}")
            if aes is None or aes[:5] != b"\x02\x00AE\x03" or struct.unpack_from("<H", aes, 5)[0] not in (0, 8):
                problems.append(f"{n}: AES extra {aes!r}")
        elif e["content_hex"] is not None:
            got = z.read(info)
            if got != bytes.fromhex(e["content_hex"]):
                problems.append(f"{n}: content differs ({len(got)} bytes read)")
        if info.is_dir() != e["folder"]:
            problems.append(f"{n}: folder {info.is_dir()}")
    if "zip64_end" in want:
        with open(path, "rb") as f:
            data = f.read()
        has = data.rfind(b"PK\x06\x06") != -1 and data.rfind(b"PK\x06\x07") != -1
        if has != want["zip64_end"]:
            problems.append(f"ZIP64 end records present: {has}")
    for p in problems[:30]:
        print(p)
    print(f"{len(problems)} difference(s)" if problems else "zipfile: ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
