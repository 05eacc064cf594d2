#!/usr/bin/env python3
"""Makes the archives the arc tests read, in the folder given as argument.

Real tools make the ordinary archives (tar, 7z, bsdtar, gzip, xz, zstd, lz4);
Python's tarfile makes tars with raw GBK names and entries of every type; the
RAR 4 and RAR 5 archives are laid out here record by record (stored, CRCs
computed), as no free RAR writer exists; damaged copies flip or cut bytes of
those. The source files are in OUT/src, the archives in OUT."""
import gzip
import io
import os
import random
import struct
import subprocess
import sys
import tarfile
import zlib

out = sys.argv[1]
src = os.path.join(out, "src")


def run(*cmd, cwd=src):
    subprocess.run(cmd, cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


rnd = random.Random(7)
files = {
    "docs/a.txt": b"hello\n",
    "b.bin": bytes(rnd.getrandbits(8) for _ in range(300_000)),
    "中文/说明.txt": "说明文字\n".encode() * 50,
}
for name, data in files.items():
    write(os.path.join(src, name), data)
names = list(files)

# ---- ordinary archives from real tools ----
run("tar", "--format=gnu", "-cf", "../gnu.tar", *names)
run("tar", "--format=ustar", "-cf", "../ustar.tar", *names)
run("tar", "--format=pax", "-czf", "../pax.tar.gz", *names)
run("tar", "-cJf", "../t.tar.xz", *names)
run("tar", "-cjf", "../t.tar.bz2", *names)
run("tar", "--zstd", "-cf", "../t.tar.zst", *names)
run("tar", "-I", "lz4", "-cf", "../t.tar.lz4", *names)
run("7z", "a", "-bd", "-y", "../solid.7z", *names)
run("7z", "a", "-bd", "-y", "-ms=off", "../nonsolid.7z", *names)
run("7z", "a", "-bd", "-y", "-v100k", "../split.7z", *names)
run("7z", "a", "-bd", "-y", "-psecret", "../enc.7z", *names)
run("7z", "a", "-bd", "-y", "-psecret", "-mhe=on", "../henc.7z", *names)
run("bsdtar", "--format", "newc", "-cf", "../t.cpio", *names)
run("bsdtar", "--format", "iso9660", "-cf", "../t.iso", *names)
with open(os.path.join(src, "b.bin"), "rb") as f:
    data = f.read()
write(os.path.join(out, "b.bin.gz"), gzip.compress(data, mtime=0))
subprocess.run(["xz", "-c", os.path.join(src, "b.bin")], check=True, stdout=open(os.path.join(out, "b.bin.xz"), "wb"))
subprocess.run(["zstd", "-q", "-c", os.path.join(src, "b.bin")], check=True, stdout=open(os.path.join(out, "b.bin.zst"), "wb"))
subprocess.run(["bzip2", "-c", os.path.join(src, "b.bin")], check=True,
               stdout=open(os.path.join(out, "b.bin.bz2"), "wb"))

# A tar cut in two inside b.bin, each piece compressed on its own and the
# two joined: gzip members, zstd frames, xz and bzip2 streams that follow
# each other, which readers take as one stream.
plain = open(os.path.join(out, "gnu.tar"), "rb").read()
for suffix, tool in (("gz", ["gzip", "-c"]), ("zst", ["zstd", "-q", "-c"]), ("xz", ["xz", "-c"]),
                     ("bz2", ["bzip2", "-c"])):
    pieces = [subprocess.run(tool, input=part, check=True, capture_output=True).stdout
              for part in (plain[:100_001], plain[100_001:])]
    write(os.path.join(out, "joined.tar." + suffix), b"".join(pieces))

# A compressed tar larger than the decoder runs ahead: 64 MiB of zeros, then
# a small file.
big = os.path.join(out, "big")
write(os.path.join(big, "zeros.bin"), bytes(64 << 20))
write(os.path.join(big, "after.txt"), b"after")
run("tar", "-czf", "../big.tar.gz", "zeros.bin", "after.txt", cwd=big)
run("tar", "--zstd", "-cf", "../big.tar.zst", "zeros.bin", "after.txt", cwd=big)
os.remove(os.path.join(big, "zeros.bin"))

# A sparse file in GNU tar's sparse records and in pax 1.0: holes before,
# between and after its data (the last one only in the recorded size).
holes = os.path.join(out, "holes")
os.makedirs(holes, exist_ok=True)
with open(os.path.join(holes, "sparse.bin"), "wb") as f:
    for at in (1 << 20, 3 << 20):
        f.seek(at)
        f.write(bytes(range(256)) * 16)
    f.truncate(5 << 20)
run("tar", "--sparse", "--format=gnu", "-cf", "../sparse_gnu.tar", "sparse.bin", cwd=holes)
run("tar", "--sparse", "--format=posix", "--sparse-version=1.0", "-cf", "../sparse_pax.tar", "sparse.bin", cwd=holes)

# ---- tarfile: raw GBK names, dangerous names, entries of every type ----
def tar_with(path, members, encoding="utf-8", fmt=tarfile.GNU_FORMAT):
    with tarfile.open(path, "w", format=fmt, encoding=encoding) as t:
        for info, content in members:
            t.addfile(info, io.BytesIO(content) if content is not None else None)


def reg(name, content):
    i = tarfile.TarInfo(name)
    i.size = len(content)
    return i, content


def special(name, kind, link=""):
    i = tarfile.TarInfo(name)
    i.type = kind
    i.linkname = link
    return i, None


tar_with(os.path.join(out, "gbk.tar"), [reg("中文/说明.txt", files["中文/说明.txt"])], encoding="gbk")
# Many raw GBK names among ASCII ones, for the walk that starts before the
# names' encoding is known: entries named in GBK are held until it is, and
# must come out as a walk that knew it from the start gives them (the first
# of two entries with one name wins). "spill" holds more than the walk keeps
# in memory (16 MiB); "link" has a link named in ASCII pointing at a GBK name,
# then a file of the same name.
first, second = reg("文档/第一.txt", b"first"), reg("文档/第一.txt", b"second")
last = reg("最后.txt", b"last")
folder = special("目录", tarfile.DIRTYPE)
for name, members in [
    ("held", [reg("a.txt", b"a"), first, folder, reg("b.txt", b"b"), second, last]),
    ("spill", [reg("a.txt", b"a"), first, reg("数据.bin", bytes(range(251)) * (70 << 10)), reg("c.txt", b"c"), second,
               last]),
    ("link", [reg("a.txt", b"a"), first, special("link", tarfile.SYMTYPE, "文档/第一.txt"), reg("link", b"later"),
              second, last]),
]:
    tar_with(os.path.join(out, "gbk_%s.tar" % name), members, encoding="gbk")
    run("gzip", "-f", os.path.join(out, "gbk_%s.tar" % name))
tar_with(os.path.join(out, "danger.tar"), [reg("../evil.txt", b"x"), reg("/abs.txt", b"y"), reg("ok.txt", b"fine")])
tar_with(os.path.join(out, "types.tar"), [
    reg("plain.txt", b"plain"),
    special("hard.txt", tarfile.LNKTYPE, "plain.txt"),
    special("fifo", tarfile.FIFOTYPE),
    special("link.txt", tarfile.SYMTYPE, "plain.txt"),
    special("sub/up.txt", tarfile.SYMTYPE, "../plain.txt"),
    special("out.txt", tarfile.SYMTYPE, "../outside.txt"),
    special("abs.txt", tarfile.SYMTYPE, "/etc/passwd"),
    special("dev", tarfile.CHRTYPE),
    reg("after.txt", b"after"),
])

# ---- damaged copies ----
def flip(src_name, dst_name, at):
    d = bytearray(open(os.path.join(out, src_name), "rb").read())
    at = at if at >= 0 else len(d) + at
    d[at] ^= 0x55
    write(os.path.join(out, dst_name), bytes(d))


# A stored 7z, each file its own stream: a flipped byte of b.bin fails its CRC.
run("7z", "a", "-bd", "-y", "-mx0", "-ms=off", "../stored.7z", *names)
stored = open(os.path.join(out, "stored.7z"), "rb").read()
flip("stored.7z", "stored_bad.7z", stored.index(data[1000:1032]) + 5)
flip("b.bin.gz", "b_badcrc.bin.gz", -8)   # the CRC-32 of the gzip trailer
flip("b.bin.xz", "b_bad.bin.xz", len(open(os.path.join(out, "b.bin.xz"), "rb").read()) // 2)
flip("b.bin.bz2", "b_bad.bin.bz2", len(open(os.path.join(out, "b.bin.bz2"), "rb").read()) // 2)
flip("b.bin.zst", "b_badsum.bin.zst", -2)  # the frame checksum (zstd(1) writes one)
for name in ("t.tar.xz", "pax.tar.gz", "t.tar.zst"):
    whole = open(os.path.join(out, name), "rb").read()
    write(os.path.join(out, "cut." + name.split(".", 1)[1]), whole[: len(whole) * 2 // 3])
# A gzip of 64 MiB of zeros whose trailer claims 10 bytes.
bomb = bytearray(gzip.compress(bytes(64 << 20), compresslevel=9, mtime=0))
bomb[-4:] = struct.pack("<I", 10)
write(os.path.join(out, "zeros.gz"), bytes(bomb))

# ---- RAR 4 and RAR 5, stored ----
def rar4(path, entries):
    def block(kind, flags, body, extra=b""):
        head = struct.pack("<BHH", kind, flags, 7 + len(body)) + body
        return struct.pack("<H", zlib.crc32(head) & 0xFFFF) + head + extra

    out_b = b"Rar!\x1a\x07\x00" + block(0x73, 0, b"\0" * 6)
    for name, content in entries:
        body = struct.pack("<IIBIIBBHI", len(content), len(content), 3, zlib.crc32(content), 0x5A210000, 20, 0x30,
                           len(name), 0o100644) + name
        out_b += block(0x74, 0x8000, body, content)
    out_b += block(0x7B, 0x4000, b"")
    write(path, out_b)


def vint(n):
    b = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        b.append(byte | (0x80 if n else 0))
        if not n:
            return bytes(b)


def rar5(path, entries):
    def header(body, data=b""):
        sized = vint(len(body)) + body
        return struct.pack("<I", zlib.crc32(sized)) + sized + data

    out_b = b"Rar!\x1a\x07\x01\x00" + header(vint(1) + vint(0) + vint(0))
    for name, content in entries:
        body = (vint(2) + vint(2) + vint(len(content)) + vint(0x4) + vint(len(content)) + vint(0o100644) +
                struct.pack("<I", zlib.crc32(content)) + vint(0) + vint(1) + vint(len(name)) + name)
        out_b += header(body, content)
    out_b += header(vint(5) + vint(0) + vint(0))
    write(path, out_b)


rar_entries = [(n.encode(), files[n]) for n in names]
rar4(os.path.join(out, "t.rar"), rar_entries)
rar5(os.path.join(out, "t5.rar"), rar_entries)
rar4(os.path.join(out, "gbk.rar"), [("中文/说明.txt".encode("gbk"), files["中文/说明.txt"])])

# Hard links, holes, entries without a file type and damage: in OUT/links.
subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "make_links.py"), out],
               check=True)
