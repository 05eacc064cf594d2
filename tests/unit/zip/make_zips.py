#!/usr/bin/env python3
"""Writes the crafted ZIP archives of the ZIP reader tests into OUTDIR.

Usage: make_zips.py OUTDIR

Archives with special names, flags and extra fields come from Python's
zipfile; damaged ones are laid out by hand, one field at a time, so that each
shows exactly one defect. Everything is deterministic.
"""
import io
import os
import struct
import sys
import warnings
import zipfile
import zlib


class RawName(zipfile.ZipInfo):
    """An entry whose stored name bytes and bit 11 are given exactly."""

    def __init__(self, raw, utf8=False, extra=b""):
        super().__init__(raw.decode("latin-1"), date_time=(2024, 1, 2, 3, 4, 6))
        self.raw, self.utf8, self.extra = raw, utf8, extra

    def _encodeFilenameFlags(self):
        flags = (self.flag_bits | 0x800) if self.utf8 else (self.flag_bits & ~0x800)
        return self.raw, flags | getattr(self, "forced_flags", 0)  # zipfile clears flag_bits before writing


def unicode_path(stored, name, version=1):
    """Info-ZIP Unicode Path extra field (0x7075)."""
    body = struct.pack("<BI", version, zlib.crc32(stored)) + name.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(body)) + body


def with_zipfile(path, entries):
    warnings.simplefilter("ignore")  # duplicate names are wanted here
    with zipfile.ZipFile(path, "w") as z:
        for info, data in entries:
            z.writestr(info, data)


def deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def local_header(e, comp):
    return struct.pack(
        "<IHHHHHIIIHH",
        e.get("local_sig", 0x04034B50),  # signature
        20,                               # version needed
        e.get("flags", 0),                # general-purpose flags
        e["method"],                      # compression method
        0, 0x5821,                        # time, date
        e["crc"],                         # crc-32
        len(comp),                        # compressed size
        e["usize"],                       # uncompressed size
        e.get("local_name_len", len(e["name"])),  # name length
        e.get("local_extra_len", 0),      # extra length
    ) + e["name"]


def central_record(e, comp_len, offset):
    extra = b""
    if e.get("zip64_offset"):
        # The offset moves into a ZIP64 extra field (0x0001), 0xFFFFFFFF in its place.
        extra, offset = struct.pack("<HHQ", 0x0001, 8, offset), 0xFFFFFFFF
    return struct.pack(
        "<IHHHHHHIIIHHHHHII",
        0x02014B50,                       # signature
        20, 20,                           # version made by, needed
        e.get("flags", 0),
        e["method"],
        0, 0x5821,
        e["crc"],
        comp_len,
        e["usize"],
        len(e["name"]), len(extra), 0,    # name, extra, comment lengths
        0, 0, 0,                          # disk, internal and external attributes
        offset,                           # local header offset
    ) + e["name"] + extra


def end_record(count, cd_size, cd_offset, disk=0):
    return struct.pack("<IHHHHIIH", 0x06054B50, disk, disk, count, count, cd_size, cd_offset, 0)


def zip64_end_records(count, cd_size, cd_offset):
    """ZIP64 end record and its locator, then an end record that defers to them."""
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, count, count, cd_size, cd_offset)
    locator = struct.pack("<IIQI", 0x07064B50, 0, cd_offset + cd_size, 1)
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return end64 + locator + end


def by_hand(path, entries, disk=0, zip64_end=False):
    """entries: dicts with name, data, method (0/8) and optional overrides
    crc, usize (declared sizes), comp (stored bytes), local_sig,
    local_name_len, local_extra_len, zip64_offset (offset in a ZIP64 extra
    field) and offset (local header offset, from the file's size)."""
    out, cd, late = b"", b"", []
    for e in entries:
        comp = e.get("comp", deflate(e["data"]) if e["method"] == 8 else e["data"])
        e.setdefault("crc", zlib.crc32(e["data"]))
        e.setdefault("usize", len(e["data"]))
        offset = len(out)
        out += local_header(e, comp) + comp
        if "offset" in e:
            late.append((len(cd), e, len(comp)))
        cd += central_record(e, len(comp), offset)
    # Offsets given from the file's size: the records keep their length.
    size = len(out) + len(cd) + (98 if zip64_end else 22)
    for at, e, comp_len in late:
        record = central_record(e, comp_len, e["offset"](size))
        cd = cd[:at] + record + cd[at + len(record):]
    if zip64_end:
        end = zip64_end_records(len(entries), len(cd), len(out))
    else:
        end = end_record(len(entries), len(cd), len(out), disk)
    with open(path, "wb") as f:
        f.write(out + cd + end)


def bomb(path, count, size):
    """`count` central records that all point at one local header whose
    DEFLATE kernel expands to `size` zero bytes, each declaring that size."""
    kernel = deflate(b"\0" * size)
    e = {"name": b"kernel", "method": 8, "crc": zlib.crc32(b"\0" * size), "usize": size}
    out = local_header(e, kernel) + kernel
    cd = b""
    for i in range(count):
        cd += central_record(dict(e, name=b"bomb%02d" % i), len(kernel), 0)
    with open(path, "wb") as f:
        f.write(out + cd + end_record(count, len(cd), len(out)))


def to_zip64_end(path):
    """Replaces an archive's end record with ZIP64 end records (counts and
    offsets in them, the end record deferring to them)."""
    with open(path, "rb") as f:
        data = f.read()
    at = data.rindex(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack("<HII", data[at + 10:at + 20])
    front = at - cd_size - cd_offset  # bytes in front of the archive
    with open(path, "wb") as f:
        f.write(data[:at] + zip64_end_records(count, cd_size, cd_offset))
    return front


def walk_archive(path, count, front=b"", late_unicode=None):
    """`count` entries with unmarked GBK names of many lengths, comments and
    a timestamp field, `front` in front of the archive (offsets count from
    the archive's start): a directory of several read blocks whose names are
    guessed as one encoding. The names as they should list go to path + ".txt".
    `late_unicode`: the entry that carries a Unicode Path field."""
    names = []
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        for i in range(count):
            name = "目录%d/文件%05d%s.txt" % (i // 100, i, "长" * (i % 90))
            extra = struct.pack("<HHBI", 0x5455, 5, 1, 1700000000 + i)
            if i == late_unicode:
                name_raw = name.encode("gbk")
                extra += unicode_path(name_raw, "统一%d.txt" % i)
                name = "统一%d.txt" % i
            info = RawName(name.encode("gbk") if i != late_unicode else name_raw, extra=extra)
            info.comment = b"c" * (i % 13)
            z.writestr(info, b"x" * (i % 3))
            names.append(name)
    with open(path, "wb") as f:
        f.write(front + archive.getvalue())
    with open(path + ".txt", "w", encoding="utf-8") as f:
        f.write("\n".join(names) + "\n")


def main(outdir):
    j = lambda name: os.path.join(outdir, name)

    with_zipfile(j("names.zip"), [
        (RawName(b"\x80.txt"), b"cp437"),
        (RawName(b"\x80.txt", utf8=True), b"flagged"),
        (RawName("中文/说明.txt".encode("utf-8")), b"utf8 without bit 11"),
        (RawName("中文.txt".encode("gbk")), b"gbk"),
        (RawName(b"stored-name.txt", extra=unicode_path(b"stored-name.txt", "Unicodé.txt")), b"unicode path"),
        (RawName(b"stale.txt", extra=unicode_path(b"another name", "Ignored.txt")), b"stale unicode path"),
        (RawName(b"v2.txt", extra=unicode_path(b"v2.txt", "Ignored.txt", version=2)), b"unknown version"),
    ])

    with_zipfile(j("danger.zip"), [
        (RawName(b"../a.txt"), b"x"),
        (RawName(b"/etc/x"), b"x"),
        (RawName(b"C:\\x.txt"), b"x"),
        (RawName(b"C:/x.txt"), b"x"),
        (RawName(b"D:y"), b"x"),
        (RawName(b"docs/"), b""),
        (RawName(b"a\\b.txt"), b"backslash"),
        (RawName(b"Readme.txt"), b"readme"),
        (RawName(b"same.txt"), b"first"),
        (RawName(b"same.txt"), b"second"),
    ])

    by_hand(j("damaged.zip"), [
        {"name": b"good.txt", "data": b"good", "method": 0},
        {"name": b"badcrc.txt", "data": b"hello", "method": 0, "crc": 0x12345678},
        {"name": b"badcrc8.txt", "data": b"hello" * 1000, "method": 8, "crc": 0x12345678},
        {"name": b"badflate.txt", "data": b"hello", "method": 8, "comp": b"\xff\xff\xff\xff"},
        # Declared far smaller than the stream: within one chunk, and across many.
        {"name": b"forged-small.txt", "data": b"A" * 100, "method": 8, "usize": 10},
        {"name": b"forged.txt", "data": b"\0" * (3 << 20), "method": 8, "usize": 1000},
        {"name": b"big.bin", "data": bytes(range(256)) * 12289, "method": 8},  # 3 MiB + 256
    ])

    by_hand(j("badlocal.zip"), [
        {"name": b"broken.txt", "data": b"x", "method": 0, "local_sig": 0x04034B51},
        {"name": b"fine.txt", "data": b"fine", "method": 0},
    ])

    # Local headers that listing must refuse, each after a sound entry. Empty
    # entries too: their header is checked although no content follows it.
    fine = {"name": b"fine.txt", "data": b"fine", "method": 0}
    local = {
        "local-sig-empty.zip": ({"local_sig": 0x04034B51}, False),
        "local-cut.zip": ({"offset": lambda size: size - 28}, False),  # 28 of its 30 bytes are in the file
        "local-past-end.zip": ({"offset": lambda size: size + 1}, False),
        "local-name-past-end.zip": ({"local_name_len": 0xFFFF, "data": b"content"}, False),
        "local-extra-past-end.zip": ({"local_extra_len": 0xFFFF}, False),
        "zip64-offset-sig.zip": ({"local_sig": 0x04034B51, "zip64_offset": True}, False),
        "zip64-end-sig.zip": ({"local_sig": 0x04034B51}, True),
    }
    for name, (damage, zip64_end) in local.items():
        broken = dict({"name": b"broken.txt", "data": b"", "method": 0}, **damage)
        by_hand(j(name), [dict(fine), broken], zip64_end=zip64_end)
    # The same kind of archive, sound.
    by_hand(j("zip64-offsets.zip"), [dict(fine, zip64_offset=True),
                                     {"name": b"empty.txt", "data": b"", "method": 0, "zip64_offset": True},
                                     {"name": b"deflated.txt", "data": b"d" * 500, "method": 8, "zip64_offset": True}],
            zip64_end=True)

    by_hand(j("multidisk.zip"), [{"name": b"a.txt", "data": b"a", "method": 0}], disk=1)

    by_hand(j("badcd.zip"), [{"name": b"a.txt", "data": b"a", "method": 0}])
    with open(j("badcd.zip"), "r+b") as f:
        data = f.read()
        f.seek(data.index(b"PK\x01\x02") + 3)
        f.write(b"\x09")  # central directory signature PK\1\2 -> PK\1\9

    with_zipfile(j("empty.zip"), [])

    # A plain archive of the engine's own format (header magic "VLAR", no entries).
    with open(j("archive.vl.zip"), "wb") as f:
        f.write(b"VLAR" + b"\0" * 32 + struct.pack("<I", 0))

    bomb(j("bomb.zip"), 40, 8 << 20)

    # Entry facts a reader takes from the central directory: DOS times in and
    # out of their fields' ranges, Unix and DOS attributes (a link, set-user-ID),
    # extended timestamps (the first field counts, even when it holds no time),
    # names that libzip's strict reading leaves alone or converts, encryption
    # flags (bit 0, and bit 6 for strong encryption).
    def fact(name, data, when=(2024, 5, 6, 12, 34, 56), system=3, attr=0o100644 << 16, extra=b"", flags=0):
        info = RawName(name)
        info.date_time, info.create_system, info.external_attr = when, system, attr
        info.extra, info.forced_flags = extra, flags
        return info, data
    ut = lambda has, t: struct.pack("<HHBi", 0x5455, 5, has, t)
    with_zipfile(j("facts.zip"), [
        fact(b"script.sh", b"#!/bin/sh\n", attr=0o100755 << 16),
        fact(b"setuid", b"x", attr=0o104755 << 16, extra=ut(1, 1700000000)),
        fact(b"link", b"script.sh", attr=0o120777 << 16),
        fact(b"dos.txt", b"dos", system=0, attr=0x21),  # read-only, archive
        fact(b"readonly.txt", b"ro", attr=0o100444 << 16, when=(1980, 1, 1, 0, 0, 0)),
        fact(b"out-of-range.txt", b"x", when=(2107, 15, 31, 31, 63, 62)),
        fact(b"day-zero.txt", b"x", when=(2000, 0, 0, 0, 0, 0)),
        fact(b"dst-gap.txt", b"x", when=(2024, 3, 31, 2, 30, 0)),
        fact(b"before-1970.txt", b"x", extra=ut(1, -86400)),
        fact(b"no-mtime-flag.txt", b"x", extra=ut(6, 1700000000)),
        fact(b"short-ut.txt", b"x", extra=struct.pack("<HHB", 0x5455, 1, 1) + ut(1, 5)),
        fact(b"ctrl\x01name.txt", b"x"),
        fact(b"tab\tname.txt", b"x"),
        fact("中文.txt".encode("gbk"), b"gbk"),
        fact(b"claims-encrypted.txt", b"not really", flags=0x01),
        fact(b"strong.txt", b"x", flags=0x41),
    ])

    # Directories of several read blocks.
    walk_archive(j("walk-front.zip"), 3000, front=b"#!stub\n" * 111)
    walk_archive(j("walk-zip64.zip"), 3000, front=b"MZ" * 50)
    to_zip64_end(j("walk-zip64.zip"))
    walk_archive(j("walk-late-unicode.zip"), 3000, late_unicode=2900)
    walk_archive(j("walk-late-badlocal.zip"), 3000)
    with open(j("walk-late-badlocal.zip"), "r+b") as f:
        data = f.read()
        f.seek(data.rindex(b"PK\x03\x04") + 3)
        f.write(b"\x09")  # the last entry's local header signature


if __name__ == "__main__":
    main(sys.argv[1])
