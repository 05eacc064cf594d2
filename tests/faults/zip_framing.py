#!/usr/bin/env python3
"""Writes into DIR the archives of the framing table: a ZIP holding a ZIP
(zip keeps .zip files stored, so the inner archive's end record lies in the
outer one's last 64 KiB), first, last and alone, with and without a comment,
ZIP64, behind a self-extracting stub; extra fields followed by 1 to 3 bytes
too few for a field header, in the local header, the central one or both;
two directory records of one empty entry. Python's zipfile extracts each
into DIR/py/NAME/, and DIR/expect.json holds what it lists.

Usage: zip_framing.py DIR
"""
import io
import json
import os
import shutil
import struct
import subprocess
import sys
import zipfile
import zlib

d = sys.argv[1]
work = os.path.join(d, "work")
proj = os.path.join(work, "proj")
os.makedirs(proj, exist_ok=True)
made = []


def out(name):
    made.append(name)
    return os.path.join(d, name)


def zip_cli(name, *args, comment=None, cwd=work):
    cmd = ["zip", "-q"] + (["-z"] if comment is not None else []) + [out(name)] + list(args)
    subprocess.run(cmd, cwd=cwd, check=True, input=(comment or "").encode(), stdout=subprocess.DEVNULL)


with open(os.path.join(work, "another_file.txt"), "w") as f:
    f.write("another\n")
subprocess.run(["zip", "-q", os.path.join(proj, "small.zip"), "another_file.txt"], cwd=work, check=True)
subprocess.run(["zip", "-q", "-fz", os.path.join(proj, "small64.zip"), "another_file.txt"], cwd=work, check=True)
with open(os.path.join(proj, "notes.txt"), "w") as f:
    f.write("".join("%d\n" % i for i in range(1, 1001)))

zip_cli("inner-first.zip", "proj/small.zip", "proj/notes.txt")
zip_cli("inner-last.zip", "proj/notes.txt", "proj/small.zip")
zip_cli("inner-alone.zip", "proj/small.zip")
zip_cli("inner-comment.zip", "proj/notes.txt", "proj/small.zip", comment="a comment\n")
zip_cli("inner-zip64.zip", "proj/notes.txt", "proj/small64.zip")
zip_cli("inner-tree.zip", "-r", "proj")
with zipfile.ZipFile(out("inner-python.zip"), "w", zipfile.ZIP_STORED) as z:
    z.write(os.path.join(proj, "small.zip"), "proj/small.zip")
    z.write(os.path.join(proj, "notes.txt"), "proj/notes.txt")
    z.comment = b"comment after the stored archive"
# A stub in front: offsets left counting from the archive's own start.
stub = b"#!/bin/sh\nexit 0 # self-extracting stub\n" + bytes(range(256)) * 4
with open(os.path.join(d, "inner-last.zip"), "rb") as f:
    plain = f.read()
with open(out("inner-stub.zip"), "wb") as f:
    f.write(stub + plain)


def handmade(name, entries, records=None):
    """A stored archive laid out by hand: entries are (name, data, local
    extra, central extra); records lists the entry index of each central
    record, in order (one each by default)."""
    body = b""
    offsets = []
    for n, data, lx, cx in entries:
        offsets.append(len(body))
        crc = zlib.crc32(data)
        body += struct.pack("<IHHHHHIIIHH", 0x04034B50, 10, 0, 0, 0, 0x5821, crc, len(data), len(data),
                            len(n), len(lx)) + n + lx + data
    cd = b""
    for k in records if records is not None else range(len(entries)):
        n, data, lx, cx = entries[k]
        cd += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, 10, 0, 0, 0, 0x5821, zlib.crc32(data),
                          len(data), len(data), len(n), len(cx), 0, 0, 0, 0o100644 << 16, offsets[k]) + n + cx
    count = len(records) if records is not None else len(entries)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(cd), len(body), 0)
    with open(out(name), "wb") as f:
        f.write(body + cd + end)


ut = struct.pack("<HHB", 0x5455, 1, 0)  # an extended timestamp field with flags only
for k in (1, 2, 3):
    tail = bytes([0x5A] * k)
    for where in ("local", "central", "both"):
        lx = tail if where in ("local", "both") else b""
        cx = tail if where in ("central", "both") else b""
        handmade("short-extra-%d-%s.zip" % (k, where),
                 [(b"a.txt", b"first entry\n", lx, cx), (b"b.txt", b"second entry\n", ut + lx, ut + cx)])
handmade("empty-twice.zip", [(b"empty.txt", b"", b"", b""), (b"a.txt", b"text\n", b"", b"")], records=[0, 0, 1])

# What zipfile lists of each, and whether it extracts it: a zipfile with
# the overlap check (3.11.4 and Debian's 3.11.2) refuses the repeated
# records of the empty entry, which older ones and 7z extract.
expect = {}
for name in made:
    with zipfile.ZipFile(os.path.join(d, name)) as z:
        to = os.path.join(d, "py", name)
        shutil.rmtree(to, ignore_errors=True)
        try:
            z.extractall(to)
            extracted = True
        except zipfile.BadZipFile:
            extracted = False
        expect[name] = {"names": z.namelist(), "extracted": extracted}
with open(os.path.join(d, "expect.json"), "w") as f:
    json.dump(expect, f, ensure_ascii=False)
