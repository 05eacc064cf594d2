#!/usr/bin/env python3
"""Writes the ZIP archives of the interop table into DIR, from DIR/src/a.txt
and DIR/src/b.txt (written first when DIR/src is not there), with the tools users make them with: Info-ZIP zip, 7z,
Python's zipfile, plus a few laid out by hand (zstd, data in front, an end
record flood, padded extra fields, a ZIP64 locator look-alike in a name)
and WinZip AES archives of 7z's changed afterwards (AE-1, damaged bytes).

Usage: zip_interop.py DIR
"""
import io
import os
import struct
import subprocess
import sys
import zipfile
import zlib

d = sys.argv[1]
src = os.path.join(d, "src")
# The two sources; zip_interop_test.cpp expects exactly these bytes back.
if not os.path.isdir(src):
    os.makedirs(src)
    with open(os.path.join(src, "a.txt"), "wb") as f:
        f.write("".join("line %d of a, the same words again\n" % i for i in range(400)).encode())
    with open(os.path.join(src, "b.txt"), "wb") as f:
        f.write(bytes((i * 7919) % 251 for i in range(3000)))
a = open(os.path.join(src, "a.txt"), "rb").read()


def run(*cmd):
    subprocess.run(cmd, cwd=src, check=True, stdout=subprocess.DEVNULL)


def out(name):
    return os.path.join(d, name)


run("zip", "-q", "-P", "pw", out("zip-pkware.zip"), "a.txt", "b.txt")
run("zip", "-q", "-Z", "bzip2", out("zip-bzip2.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=AES256", "-ppw", out("7z-aes256.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=AES128", "-mx0", "-ppw", out("7z-aes128-stored.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=AES128", "-ppw", out("7z-aes128.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=AES192", "-ppw", out("7z-aes192.zip"), "a.txt", "b.txt")
# WinZip AES over methods that libzip decrypts and libarchive decodes.
run("7z", "a", "-tzip", "-mem=AES256", "-mm=LZMA", "-ppw", out("7z-aes-lzma.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=AES256", "-mm=BZip2", "-ppw", out("7z-aes-bzip2.zip"), "a.txt", "b.txt")
run("7z", "a", "-tzip", "-mem=ZipCrypto", "-mm=LZMA", "-ppw", out("7z-pkware-lzma.zip"), "a.txt", "b.txt")
for m in ("Deflate64", "LZMA", "PPMd", "BZip2", "XZ"):
    run("7z", "a", "-tzip", "-mm=" + m, out("7z-%s.zip" % m.lower()), "a.txt", "b.txt")
for m, n in ((zipfile.ZIP_LZMA, "lzma"), (zipfile.ZIP_BZIP2, "bzip2")):
    with zipfile.ZipFile(out("py-%s.zip" % n), "w", m) as z:
        z.write(os.path.join(src, "a.txt"), "a.txt")
        z.write(os.path.join(src, "b.txt"), "b.txt")


def one_entry(method, comp, data, name=b"a.txt"):
    crc = zlib.crc32(data)
    lh = struct.pack("<IHHHHHIIIHH", 0x04034B50, 63, 0, method, 0, 0x5821, crc, len(comp), len(data), len(name), 0)
    ch = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 63, 63, 0, method, 0, 0x5821, crc, len(comp), len(data),
                     len(name), 0, 0, 0, 0, 0, 0)
    body = lh + name + comp
    cd = ch + name
    return body + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), len(body), 0)


zst = subprocess.run(["zstd", "-q", "-c"], input=a, capture_output=True, check=True).stdout
open(out("zstd.zip"), "wb").write(one_entry(93, zst, a))

# A self-extracting stub: 27 bytes in front, offsets left counting from the archive.
plain = open(out("zip-bzip2.zip"), "rb").read()
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("a.txt", a)
    z.writestr("b.txt", open(os.path.join(src, "b.txt"), "rb").read())
plain = buf.getvalue()
open(out("prepended.zip"), "wb").write(b"#!/bin/sh\nexit 0 # stub...\n" + plain)

# 5000 entries, then a 64 KiB comment holding end record copies.
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w") as z:
    z.writestr("a.txt", a)
    for i in range(5000):
        z.writestr("f%05d.txt" % i, b"x")
data = buf.getvalue()
at = data.rfind(b"PK\x05\x06")
end = data[at:at + 22]
comment = (end * (0xFFFF // 22)).ljust(0xFFFF, b"\0")
open(out("end-flood.zip"), "wb").write(data[:at] + end[:20] + struct.pack("<H", len(comment)) + comment)

# Extra fields followed by 1-3 zero bytes of alignment padding.
with zipfile.ZipFile(out("padded-extra.zip"), "w") as z:
    for pad, name in ((1, "a.txt"), (3, "b.txt")):
        info = zipfile.ZipInfo(name, (2024, 1, 1, 0, 0, 0))
        info.extra = struct.pack("<HH", 0xCAFE, 2) + b"ab" + b"\0" * pad
        z.writestr(info, open(os.path.join(src, name), "rb").read())

# The last name ends in what looks like a ZIP64 locator right before the end record.
tail = b"PK\x06\x07" + struct.pack("<IQI", 0, 5, 1)


class RawName(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return b"b" + tail, self.flag_bits


with zipfile.ZipFile(out("zip64-lookalike.zip"), "w") as z:
    z.writestr("a.txt", a)
    z.writestr(RawName("b", (2024, 1, 1, 0, 0, 0)), b"b")


# Names stored in a legacy code page with bit 11 clear, as Windows tools
# of each locale write them; one ASCII name beside them in each.
class LegacyName(zipfile.ZipInfo):
    codec = "ascii"

    def _encodeFilenameFlags(self):
        return self.filename.encode(self.codec), self.flag_bits & ~0x800


legacy = {
    "gbk": ("gbk", ["新建文件夹/报告.docx", "中文.txt"]),
    "big5": ("big5", ["繁體中文/報告.docx", "資料夾/說明文件.txt"]),
    "shift_jis": ("cp932", ["新しいフォルダー/報告書.docx", "テスト.txt"]),
    "cp437": ("cp437", ["Ölfässer.txt", "üéâäàåçêëèïîìÄÅÉ"]),
    "cp866": ("cp866", ["Документы/отчёт.doc", "Привет.txt"]),
}
for enc, (codec, names) in legacy.items():
    with zipfile.ZipFile(out("names-%s.zip" % enc), "w") as z:
        for i, n in enumerate(names + ["readme.txt"]):
            info = LegacyName(n, (2024, 1, 1, 0, 0, 0))
            info.codec = codec
            z.writestr(info, ("entry %d" % i).encode())


# WinZip AES archives of 7z's, changed where an entry's parts lie: a.txt
# damaged, b.txt intact. 7z writes AE-2 (CRC-32 0); turning the vendor
# version into 1 and storing a CRC-32 makes AE-1.
def entries_of(data):
    """(name, local header offset, central header offset, data offset, data length, AES strength) per entry."""
    end = data.rfind(b"PK\x05\x06")
    count, _, cd = struct.unpack_from("<HII", data, end + 10)
    out = []
    at = cd
    for _ in range(count):
        (_, _, _, _, _, _, _, _, comp, _, n, m, k, _, _, _, local) = struct.unpack_from("<IHHHHHHIIIHHHHHII", data, at)
        name = data[at + 46:at + 46 + n].decode()
        extra = data[at + 46 + n:at + 46 + n + m]
        strength = extra[extra.find(b"\x01\x99\x07\x00") + 4 + 6]
        ln, lm = struct.unpack_from("<HH", data, local + 26)
        out.append((name, local, at, local + 30 + ln + lm, comp, strength))
        at += 46 + n + m + k
    return out


def changed(src_zip, dst_zip, change):
    data = bytearray(open(out(src_zip), "rb").read())
    for name, local, central, start, comp, strength in entries_of(data):
        if name == "a.txt":
            change(data, local, central, start, comp, 4 + 4 * strength)
    open(out(dst_zip), "wb").write(bytes(data))


def flip(at):
    return lambda data, local, central, start, comp, salt: data.__setitem__(at(start, comp, salt),
                                                                             data[at(start, comp, salt)] ^ 0x01)


def ae1(crc):
    def change(data, local, central, start, comp, salt):
        for at in (data.find(b"\x01\x99\x07\x00\x02\x00AE", local), data.find(b"\x01\x99\x07\x00\x02\x00AE", central)):
            data[at + 4] = 1
        struct.pack_into("<I", data, local + 14, crc)
        struct.pack_into("<I", data, central + 16, crc)
    return change


run("7z", "a", "-tzip", "-mem=AES256", "-mx0", "-ppw", out("7z-aes256-stored.zip"), "a.txt", "b.txt")
# A ciphertext byte in the middle, stored and DEFLATE; the tag's last byte.
middle = lambda start, comp, salt: start + salt + 2 + (comp - salt - 2 - 10) // 2
changed("7z-aes256-stored.zip", "aes-cipher-stored.zip", flip(middle))
changed("7z-aes256.zip", "aes-cipher-deflate.zip", flip(middle))
changed("7z-aes192.zip", "aes-tag.zip", flip(lambda start, comp, salt: start + comp - 1))
crc_a = zlib.crc32(a)
changed("7z-aes256.zip", "aes-ae1.zip", ae1(crc_a))
changed("7z-aes128.zip", "aes-ae1-badcrc.zip", ae1(crc_a ^ 0x10))
# An entry of several extraction chunks (1 MiB each) whose tag is damaged:
# nothing of it may stay behind.
big = os.path.join(d, "big")
os.makedirs(big, exist_ok=True)
open(os.path.join(big, "a.txt"), "wb").write(b"".join(b"%08d some words of the big entry\n" % i for i in range(100000)))
open(os.path.join(big, "b.txt"), "wb").write(open(os.path.join(src, "b.txt"), "rb").read())
subprocess.run(["7z", "a", "-tzip", "-mem=AES256", "-ppw", out("7z-aes256-big.zip"), "a.txt", "b.txt"], cwd=big,
               check=True, stdout=subprocess.DEVNULL)
changed("7z-aes256-big.zip", "aes-tag-big.zip", flip(lambda start, comp, salt: start + comp - 10))
