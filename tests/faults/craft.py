#!/usr/bin/python3
"""Builds the hostile and ordinary inputs of the fault tests, byte by byte,
without using the engine: .vl archives, ZIP archives, 7z headers, ISO images
(xorriso's, rewritten) and .vle records.

    craft.py KIND OUT [ARGS...]

Every kind is deterministic (no randomness apart from the salt and nonce of
a sealed record). Run with Debian's /usr/bin/python3 (python3-cryptography).
"""
import os
import struct
import sys
import zlib

# The two entries of the ordinary archives; the tests know these contents.
A_TXT = b"alpha " * 100
B_TXT = b"bravo " * 1000


def raw_deflate(data, level=9):
    c = zlib.compressobj(level, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def crc(data):
    return zlib.crc32(data) & 0xFFFFFFFF


# ---- .vl -------------------------------------------------------------------

def vl_file(entries, data_region=b"", count=None, flags=0):
    """entries: (name bytes, method, original_size, compressed_size, offset, crc32)."""
    payload = struct.pack("<I", len(entries) if count is None else count)
    for name, method, orig, comp, off, c in entries:
        payload += struct.pack("<H", len(name)) + name
        payload += struct.pack("<BQQQI", method, orig, comp, off, c)
    payload += data_region
    return b"VLAR" + struct.pack("<HH", 1, flags) + bytes(28) + payload


def vl_plain_entries(items):
    """items: (name, method, content); lays the data region out in order."""
    entries, region = [], b""
    for name, method, content in items:
        stored = content if method == 0 else raw_deflate(content)
        entries.append((name, method, len(content), len(stored), len(region), crc(content)))
        region += stored
    return entries, region


def kind_vl(out):
    """Plain archive: a.txt stored, sub/b.txt compressed."""
    entries, region = vl_plain_entries([(b"a.txt", 0, A_TXT), (b"sub/b.txt", 1, B_TXT)])
    return vl_file(entries, region)


def kind_vl_sealed(out, password):
    """The entries of kind_vl, sealed under PASSWORD (read whole, unlike a plain archive)."""
    plain = kind_vl(out)
    record = seal(plain[36:], password)
    return b"VLAR" + struct.pack("<HH", 1, 1) + record[4:32] + record


def zeros_deflate(size):
    """One raw DEFLATE stream of `size` zero bytes, made a MiB at a time."""
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    mib = bytes(1 << 20)
    parts = []
    left = size
    while left:
        n = min(left, len(mib))
        parts.append(c.compress(mib[:n]))
        left -= n
    parts.append(c.flush())
    return b"".join(parts)


def kind_vl_bomb(out, mib="600"):
    """ok1.txt, then bomb.bin: a DEFLATE stream of MIB MiB of zeros that
    claims 16 bytes, then huge.txt whose original_size claims 2^63 bytes, then
    ok2.txt."""
    size = int(mib) << 20
    bomb = zeros_deflate(size)
    ok1, ok2, small = b"first entry\n", b"last entry\n", b"small but claims to be huge\n"
    region = ok1
    entries = [(b"ok1.txt", 0, len(ok1), len(ok1), 0, crc(ok1))]
    entries.append((b"bomb.bin", 1, 16, len(bomb), len(region), 0x12345678))
    region += bomb
    small_c = raw_deflate(small)
    entries.append((b"huge.txt", 2, 1 << 63, len(small_c), len(region), crc(small)))
    region += small_c
    entries.append((b"ok2.txt", 0, len(ok2), len(ok2), len(region), crc(ok2)))
    region += ok2
    return vl_file(entries, region)


def kind_vl_count(out):
    """A count of 2^32 - 1 followed by one real entry record and nothing else."""
    entries, region = vl_plain_entries([(b"a.txt", 0, A_TXT)])
    return vl_file(entries, region, count=0xFFFFFFFF)


def kind_vl_temp_names(out):
    """x.vlpart, then x, whose temporary file was once named x.vlpart."""
    entries, region = vl_plain_entries([(b"x.vlpart", 0, b"content of x.vlpart\n"), (b"x", 0, b"content of x\n")])
    return vl_file(entries, region)


def named_content(name):
    return b"content of " + name + b"\n"


def kind_vl_named(out, *names):
    """One stored entry per NAME, each holding "content of NAME\n"."""
    items = [(n.encode("utf-8", "surrogateescape"), 0, named_content(n.encode("utf-8", "surrogateescape")))
             for n in names]
    return vl_file(*vl_plain_entries(items))


def kind_vl_filled(out, name, mib, fill):
    """One stored entry NAME of MIB MiB of the byte FILL (one character)."""
    return vl_file(*vl_plain_entries([(name.encode(), 0, fill.encode() * (int(mib) << 20))]))


def kind_vl_forged(out):
    """Entries whose sizes and offsets lie, between two good ones."""
    good1, good2 = b"good one\n", b"good two\n"
    region = good1 + good2
    e = [(b"good1.txt", 0, len(good1), len(good1), 0, crc(good1))]
    e.append((b"past_end.bin", 0, 100, 100, len(region) - 4, 0))
    e.append((b"wraps.bin", 0, 8, 0xFFFFFFFFFFFFFFF8, 16, 0))
    e.append((b"offset_max.bin", 0, 1, 1, 0xFFFFFFFFFFFFFFFF, 0))
    e.append((b"short_stream.bin", 1, 1 << 40, 3, 0, 0))
    e.append((b"good2.txt", 0, len(good2), len(good2), len(good1), crc(good2)))
    return vl_file(e, region)


# ---- ZIP -------------------------------------------------------------------

def local_header(m):
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, m.get("flags", 0), m["method"], 0, 0x21, m["crc"],
                       m["csize"], m["usize"], len(m["name"]), 0) + m["name"] + m["data"]


def central_record(m, offset):
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, m.get("flags", 0), m["method"], 0, 0x21,
                       m["crc"], m["csize"], m["usize"], len(m["name"]), 0, 0, 0, 0, 0o100644 << 16,
                       offset) + m["name"]


def zip_file(members):
    """members: dicts with name, method, data (stored bytes), crc, csize and
    usize (the sizes written in both headers), optionally flags."""
    local, cd = b"", b""
    for m in members:
        cd += central_record(m, len(local))
        local += local_header(m)
    n = len(members)
    return local + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), len(local), 0)


def member(name, content, method=8):
    data = raw_deflate(content) if method == 8 else content
    return {"name": name, "method": method, "data": data, "crc": crc(content), "csize": len(data),
            "usize": len(content)}


def kind_zip(out):
    """a.txt stored, sub/ folder, sub/b.txt compressed."""
    d = member(b"sub/", b"", 0)
    return zip_file([member(b"a.txt", A_TXT, 0), d, member(b"sub/b.txt", B_TXT)])


def kind_zip_named(out, *names):
    """As vl-named, in a ZIP archive (stored members)."""
    return zip_file([member(n.encode("utf-8", "surrogateescape"), named_content(n.encode("utf-8", "surrogateescape")), 0)
                     for n in names])


def kind_zip_filled(out, name, mib, fill):
    """As vl-filled, in a ZIP archive."""
    return zip_file([member(name.encode(), fill.encode() * (int(mib) << 20), 0)])


def kind_zip_temp_names(out):
    """As vl-temp-names, in a ZIP archive."""
    return zip_file([member(b"x.vlpart", b"content of x.vlpart\n"), member(b"x", b"content of x\n")])


def kind_zip_wide(out):
    """As "zip", with 256 KiB of incompressible pad.bin between a.txt and the
    folder, so the entries lie far apart and each is read on its own."""
    import random
    pad = random.Random(7).randbytes(256 << 10)
    d = member(b"sub/", b"", 0)
    return zip_file([member(b"a.txt", A_TXT, 0), member(b"pad.bin", pad, 0), d, member(b"sub/b.txt", B_TXT)])


def kind_zip_overlap(out, count="1000", mib="64"):
    """COUNT central records named bomb0000.bin, ... that all point at one
    local header (kernel.bin) holding MIB MiB of zeros, then a real entry
    ok.txt with a header of its own."""
    size = int(mib) << 20
    kernel = zeros_deflate(size)
    k = {"name": b"kernel.bin", "method": 8, "data": kernel, "crc": crc(bytes(size)), "csize": len(kernel),
         "usize": size}
    ok = member(b"ok.txt", b"outside the overlap\n")
    local = local_header(k)
    ok_offset = len(local)
    local += local_header(ok)
    cd = b"".join(central_record(dict(k, name=b"bomb%04d.bin" % i), 0) for i in range(int(count)))
    cd += central_record(ok, ok_offset)
    n = int(count) + 1
    return local + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, n, n, len(cd), len(local), 0)


def kind_zip_lying(out, mib="64"):
    """Sizes that lie: small.bin claims 16 bytes but inflates to MIB MiB;
    huge.bin claims 4 GiB - 16 bytes but holds 12; then ok.txt."""
    size = int(mib) << 20
    kernel = zeros_deflate(size)
    small = {"name": b"small.bin", "method": 8, "data": kernel, "crc": crc(bytes(size)), "csize": len(kernel),
             "usize": 16}
    twelve = b"twelve bytes"
    huge = member(b"huge.bin", twelve)
    huge["usize"] = 0xFFFFFFF0
    ok = member(b"ok.txt", b"honest entry\n")
    return zip_file([small, huge, ok])


# ---- 7z and ISO 9660 ---------------------------------------------------------

def sevenzip_number(n):
    """A 7z NUMBER in its nine-byte form (0xFF, then eight bytes LE)."""
    return b"\xff" + struct.pack("<Q", n)


def kind_7z_counts(out, folders="1", streams="30000000", header="plain"):
    """A 7z of FOLDERS stored folders of one byte each, every folder claiming
    STREAMS streams, with no sizes or names for them: a reader that reserves
    and clears room for the streams before it looks for their bytes holds
    5 bytes per stream. HEADER: plain, or encoded (copy or lzma) so that the
    counts show only once the header is decoded."""
    import lzma
    f, n = int(folders), int(streams)
    num = sevenzip_number
    counts = b"\x01\x04"  # kHeader, kMainStreamsInfo
    counts += b"\x06" + num(0) + num(f) + b"\x09" + num(1) * f + b"\x00"  # kPackInfo: f sizes of 1
    counts += b"\x07\x0b" + num(f) + b"\x00" + b"\x01\x01\x00" * f  # kUnpackInfo, kFolder: one copy coder each
    counts += b"\x0c" + num(1) * f + b"\x00"  # kCodersUnpackSize, kEnd
    counts += b"\x08\x0d" + num(n) * f + b"\x00"  # kSubStreamsInfo, kNumUnpackStream, kEnd
    counts += b"\x00\x00"  # the ends of the streams and of the header
    body = b"\0" * f
    if header == "plain":
        next_header = counts
    else:
        if header == "copy":
            packed, coder = counts, b"\x01\x00"
        else:  # LZMA: the .lzma form's 13-byte head holds the 5 property bytes
            alone = lzma.compress(counts, format=lzma.FORMAT_ALONE)
            packed, coder = alone[13:], b"\x23\x03\x01\x01\x05" + alone[:5]
        next_header = b"\x17" + b"\x06" + num(len(body)) + num(1) + b"\x09" + num(len(packed)) + b"\x00"
        next_header += b"\x07\x0b" + num(1) + b"\x00" + b"\x01" + coder + b"\x0c" + num(len(counts)) + b"\x00\x00"
        body += packed
    start = struct.pack("<QQI", len(body), len(next_header), crc(next_header))
    return b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", crc(start)) + start + body + next_header


def kind_iso_ce_loop(out, hops="1"):
    """An ISO 9660 image with Rock Ridge, made by xorriso, holding b.txt and
    a file whose 200-letter name continues in a continuation area; that area
    is rewritten into HOPS areas in one block, each naming the next and the
    last the first (SUSP "CE"), a chain a reader may follow for ever."""
    import subprocess
    import tempfile
    block = 2048

    def both32(v):
        return struct.pack("<I", v) + struct.pack(">I", v)

    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        os.mkdir(src)
        for name, data in (("b.txt", b"x\n"), ("n" * 200, b"hello\n")):
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        image = os.path.join(tmp, "x.iso")
        subprocess.run(["xorriso", "-as", "mkisofs", "-R", "-o", image, src], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(image, "rb") as f:
            iso = bytearray(f.read())
    root = iso[16 * block + 156:16 * block + 190]  # the primary descriptor's root record
    extent, = struct.unpack_from("<I", root, 2)
    at = extent * block
    area = None
    while iso[at]:  # the root's records; the long name's holds the last "CE"
        rec = iso[at:at + iso[at]]
        name_len = rec[32]
        su = 33 + name_len + (1 - name_len % 2)
        while su + 4 <= len(rec) and rec[su + 2] >= 4:
            if rec[su:su + 2] == b"CE" and name_len > 1:
                area = struct.unpack_from("<I", rec, su + 4)[0], struct.unpack_from("<I", rec, su + 12)[0]
            su += rec[su + 2]
        at += iso[at]
    ce_block, offset = area
    n = int(hops)
    for i in range(n):
        nxt = offset + 28 * ((i + 1) % n)
        entry = b"CE" + bytes([28, 1]) + both32(ce_block) + both32(nxt) + both32(28)
        iso[ce_block * block + offset + 28 * i:ce_block * block + offset + 28 * (i + 1)] = entry
    return bytes(iso)


# ---- .vle ------------------------------------------------------------------

def seal(plain, password):
    """One sealed record: "VLE1", salt, nonce, ciphertext and tag."""
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
    salt, nonce = os.urandom(16), os.urandom(12)
    key = PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=210000).derive(
        password.encode("utf-8"))
    return b"VLE1" + salt + nonce + AESGCM(key).encrypt(nonce, plain, None)


def kind_vle(out, password, infile):
    """One sealed record of INFILE's bytes under PASSWORD."""
    with open(infile, "rb") as f:
        return seal(f.read(), password)


KINDS = {
    "vl": kind_vl,
    "vl-sealed": kind_vl_sealed,
    "vl-bomb": kind_vl_bomb,
    "vl-count": kind_vl_count,
    "vl-forged": kind_vl_forged,
    "vl-temp-names": kind_vl_temp_names,
    "vl-named": kind_vl_named,
    "vl-filled": kind_vl_filled,
    "zip": kind_zip,
    "zip-wide": kind_zip_wide,
    "zip-temp-names": kind_zip_temp_names,
    "zip-named": kind_zip_named,
    "zip-filled": kind_zip_filled,
    "zip-overlap": kind_zip_overlap,
    "zip-lying": kind_zip_lying,
    "7z-counts": kind_7z_counts,
    "iso-ce-loop": kind_iso_ce_loop,
    "vle": kind_vle,
}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in KINDS:
        sys.exit("usage: craft.py {%s} OUT [ARGS...]" % ",".join(KINDS))
    out = sys.argv[2]
    blob = KINDS[sys.argv[1]](out, *sys.argv[3:])
    with open(out, "wb") as f:
        f.write(blob)


if __name__ == "__main__":
    main()
