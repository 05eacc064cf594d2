#!/usr/bin/python3
"""Writes the seed inputs of every fuzz target, one folder per target:

    make_seeds.py OUT_DIR   ->   OUT_DIR/<target>/<seed name>

Seeds are made here rather than committed, each named after the one thing it
shows. Sealed seeds come twice: with the full 210000-iteration key (they open
in normal builds) and with a 1-iteration key (they open in fuzzing builds,
whose key derivation runs one iteration). Run with Debian's /usr/bin/python3
(python3-cryptography).
"""
import hashlib
import os
import shutil
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "faults"))
import craft  # noqa: E402  (the fault tests' builders of .vl and ZIP files)

FIXED_SALT = bytes(range(16))
FIXED_NONCE = bytes(range(100, 112))


def seal(plain, password, iterations):
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), FIXED_SALT, iterations, 32)
    return b"VLE1" + FIXED_SALT + FIXED_NONCE + AESGCM(key).encrypt(FIXED_NONCE, plain, None)


def vl_sealed(payload, password, iterations, flags=1):
    rec = seal(payload, password, iterations)
    return b"VLAR" + struct.pack("<HH", 1, flags) + rec[4:32] + rec


def vl_of(items, **kw):
    entries, region = craft.vl_plain_entries(items)
    return craft.vl_file(entries, region, **kw)


def payload_of(vl):
    return vl[36:]


def archive_seeds():
    s = {}
    # The 79-byte example: one stored entry a.txt holding "abc".
    s["example_79_bytes"] = vl_of([(b"a.txt", 0, b"abc")])
    s["two_entries"] = craft.kind_vl(None)
    s["forged_sizes"] = craft.kind_vl_forged(None)
    s["count_4294967295"] = craft.kind_vl_count(None)
    s["short_35_bytes"] = s["example_79_bytes"][:35]
    s["header_only_36_bytes"] = s["example_79_bytes"][:36]
    s["count_zero_40_bytes"] = craft.vl_file([])
    s["count_3_two_records"] = vl_of([(b"x", 0, b"1"), (b"y", 0, b"2")], count=3)
    s["flags_2_plain"] = vl_of([(b"a.txt", 0, b"abc")], flags=2)
    s["version_0"] = b"VLAR\x00\x00" + s["example_79_bytes"][6:]
    s["trailing_bytes"] = s["example_79_bytes"] + b"unreferenced tail"
    s["name_not_utf8"] = vl_of([(b"bad\xff\xfe.txt", 0, b"x"), (b"\xc3", 0, b"y")])
    s["empty_name"] = vl_of([(b"", 0, b"e")])
    s["long_name"] = vl_of([(b"d/" * 500 + b"f.txt", 1, b"long name content" * 10)])
    s["same_name_twice"] = vl_of([(b"dup.txt", 0, b"first"), (b"dup.txt", 0, b"second")])
    s["dangerous_names"] = vl_of([(b"../evil.txt", 0, b"e"), (b"/etc/hosts", 0, b"h"), (b"C:x", 0, b"c"),
                                  (b"a\\b.txt", 0, b"b"), (b"..", 0, b"d"), (b"a/../b", 0, b"f"), (b"1:x", 0, b"g")])
    entries, region = craft.vl_plain_entries([(b"m7.bin", 0, b"seven")])
    s["method_7"] = craft.vl_file([(entries[0][0], 7) + entries[0][2:]], region)
    entries, region = craft.vl_plain_entries([(b"crc.txt", 0, b"changed")])
    s["crc_mismatch"] = craft.vl_file([entries[0][:5] + (entries[0][5] ^ 1,)], region)
    plain = s["two_entries"]
    for it, tag in ((1, "fuzzing_key"), (210000, "full_key")):
        s["sealed_" + tag] = vl_sealed(payload_of(plain), "pw", it)
        s["sealed_flags_3_" + tag] = vl_sealed(payload_of(plain), "pw", it, flags=3)
    s["sealed_short_body"] = craft.vl_file([], flags=1)[:36] + b"VLE1" + bytes(20)
    s["sealed_empty_password_fuzzing_key"] = vl_sealed(payload_of(plain), "", 1)
    return s


def extract_seeds():
    s = archive_seeds()
    s["deflate_bomb_4_mib"] = craft.kind_vl_bomb(None, "4")
    return s


def record_seeds():
    s = {}
    for n in (0, 3, 31, 32, 33, 47, 48):
        s["magic_then_zeros_%d" % n] = (b"VLE1" + bytes(60))[:n]
    s["lower_case_magic_48"] = b"vle1" + bytes(44)
    for it, tag in ((1, "fuzzing_key"), (210000, "full_key")):
        s["empty_plain_" + tag] = seal(b"", "pw", it)
        s["hello_" + tag] = seal(b"hello", "pw", it)
    rec = seal(b"tampered", "pw", 1)
    s["tag_flipped_fuzzing_key"] = rec[:-1] + bytes([rec[-1] ^ 1])
    s["sixteen_blocks_fuzzing_key"] = seal(bytes(range(256)), "pw", 1)
    return s


def zip_seeds():
    m = craft.member
    s = {}
    s["three_entries"] = craft.kind_zip(None)
    s["sizes_lie_1_mib"] = craft.kind_zip_lying(None, "1")
    s["overlap_10_entries_1_mib"] = craft.kind_zip_overlap(None, "10", "1")
    s["dangerous_names"] = craft.zip_file([m(b"../a.txt", b"a"), m(b"/etc/x", b"x"), m(b"C:\\x.txt", b"c"),
                                           m(b"C:/x.txt", b"d"), m(b"D:y", b"y"), m(b"a\\b.txt", b"b"),
                                           m(b"./", b"", 0), m(b".", b"dot", 0)])
    enc = m(b"secret.txt", b"hidden")
    enc["flags"] = 1
    s["encrypted_entry"] = craft.zip_file([enc, m(b"open.txt", b"visible")])
    bz = m(b"bzip2.bin", b"not really bzip2", 0)
    bz["method"] = 12
    s["method_12"] = craft.zip_file([bz])
    s["end_record_only"] = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0, 0, 0, 0, 0)
    s["cp437_name"] = craft.zip_file([m(b"\x80.txt", b"c")])
    u = m(b"\x80.txt", b"u")
    u["flags"] = 0x800
    s["utf8_flag_invalid_byte"] = craft.zip_file([u])
    bad = m(b"crc.txt", b"checksum")
    bad["crc"] ^= 1
    s["crc_mismatch"] = craft.zip_file([bad, m(b"ok.txt", b"fine")])
    dd = m(b"described.txt", b"sizes after the data")
    dd["flags"] = 8
    s["data_descriptor_flag"] = craft.zip_file([dd])
    s["multi_disk"] = craft.kind_zip(None)[:-22] + struct.pack("<IHHHHIIH", 0x06054B50, 1, 1, 3, 3, 0, 0, 0)
    # Info-ZIP Unicode Path extra field (0x7075): version 1, CRC of the stored name, UTF-8 name.
    stored, real = b"x.txt", "ü.txt".encode()
    extra = struct.pack("<HHB", 0x7075, 5 + len(real), 1) + struct.pack("<I", zlib.crc32(stored)) + real
    s["unicode_path_extra"] = zip_with_extra(stored, b"content", extra)
    s["zip64_end_record"] = zip64_single(b"z64.txt", b"zip64 content")
    return s


def zip_with_extra(name, content, extra):
    crc = zlib.crc32(content)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0x21, crc, len(content), len(content), len(name),
                        len(extra)) + name + extra + content
    cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0x21, crc, len(content), len(content),
                     len(name), len(extra), 0, 0, 0, 0, 0) + name + extra
    return local + cd + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 1, 1, len(cd), len(local), 0)


def zip64_single(name, content):
    """One stored entry whose sizes and offset live in a ZIP64 extra field,
    found through a ZIP64 end record and locator."""
    crc = zlib.crc32(content)
    n = len(content)
    x64_local = struct.pack("<HHQQ", 1, 16, n, n)
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF, len(name),
                        len(x64_local)) + name + x64_local + content
    x64_cd = struct.pack("<HHQQQ", 1, 24, n, n, 0)
    cd = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 45, 45, 0, 0, 0, 0x21, crc, 0xFFFFFFFF, 0xFFFFFFFF,
                     len(name), len(x64_cd), 0, 0, 0, 0, 0xFFFFFFFF) + name + x64_cd
    cd_off = len(local)
    end64_off = cd_off + len(cd)
    end64 = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, 1, 1, len(cd), cd_off)
    locator = struct.pack("<IIQI", 0x07064B50, 0, end64_off, 1)
    eocd = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return local + cd + end64 + locator + eocd


def dispatch_seeds():
    # The target's work folder holds a.vl, sealed.vl (password "pw"), a.zip,
    # a.vle (password "pw"), plain.txt and dir/x.txt.
    calls = {
        "create_plain": ("arch_create", '{"sources":["plain.txt","dir"],"outPath":"out/new.vl","password":null}'),
        "create_sealed": ("arch_create", '{"sources":["dir/x.txt"],"outPath":"s.vl","password":""}'),
        "create_missing_source": ("arch_create", '{"sources":["nope"],"outPath":"n.vl"}'),
        "list_vl": ("arch_list", '{"path":"a.vl"}'),
        "list_sealed": ("arch_list", '{"path":"sealed.vl","password":"pw"}'),
        "list_zip": ("arch_list", '{"path":"a.zip","password":null}'),
        "extract_vl": ("arch_extract", '{"path":"a.vl","names":["a.txt","sub/b.txt","x"],"outDir":"o"}'),
        "extract_sealed": ("arch_extract", '{"path":"sealed.vl","names":["a.txt"],"outDir":"","password":"pw"}'),
        "extract_zip": ("arch_extract", '{"path":"a.zip","names":["a.txt","d/","d/b.txt"],"outDir":"z"}'),
        "encrypt": ("vle_encrypt", '{"inPath":"plain.txt","outPath":"p.vle","password":"pw"}'),
        "encrypt_in_place": ("vle_encrypt", '{"inPath":"plain.txt","outPath":"plain.txt","password":"pw"}'),
        "decrypt": ("vle_decrypt", '{"inPath":"a.vle","outPath":"dec/a.txt","password":"pw"}'),
        "decrypt_wrong_password": ("vle_decrypt", '{"inPath":"a.vle","outPath":"w.txt","password":"no"}'),
        "check_password_sealed": ("check_password", '{"path":"sealed.vl","password":"pw"}'),
        "check_password_zip": ("check_password", '{"path":"a.zip","password":"no","encoding":"gbk"}'),
        "classify": ("classify_file", '{"path":"C:\\\\Users\\\\a\\\\Report.PDF"}'),
        "unknown_command": ("zip_create", "{}"),
        "missing_key": ("arch_extract", '{"path":"a.vl","outDir":"o"}'),
        "wrong_type": ("vle_encrypt", '{"inPath":"a","outPath":"b","password":null}'),
        "not_json": ("arch_list", "{path"),
        "args_array": ("classify_file", "[1,2]"),
    }
    return {k: (c + "\n" + a).encode() for k, (c, a) in calls.items()}


def name_seeds():
    names = ["a.txt", "a\\b/c.txt", "/etc/x", "dir/", "a//./b", "../x", "a/../b", "..", "C:/x", "c:x", "C:",
             "1:x", "ab:c", "", "/", "\\", "..\\..\\x", "a/./", ".", "./", "C:\\x.txt", "D:y", "a:\\b",
             "x/..\x00/y", "\u00fc/\u4e2d.txt"]
    return {"name_%02d" % i: n.encode() for i, n in enumerate(names)}


def arc_seeds():
    """Small archives of the kinds src/arc/ reads, made with the standard
    library (tar, gzip, bzip2, xz), laid out by hand (cpio, sparse tar, 7z
    headers) or by xorriso (an ISO image with Rock Ridge)."""
    import bz2
    import gzip
    import io
    import lzma
    import tarfile

    def tar_of(members, fmt=tarfile.GNU_FORMAT, encoding="utf-8"):
        buf = io.BytesIO()
        with tarfile.open(fileobj=buf, mode="w", format=fmt, encoding=encoding) as t:
            for name, content, kind in members:
                info = tarfile.TarInfo(name)
                info.type = kind
                info.size = len(content) if kind == tarfile.REGTYPE else 0
                if kind in (tarfile.LNKTYPE, tarfile.SYMTYPE):
                    info.linkname = "a.txt"
                t.addfile(info, io.BytesIO(content) if kind == tarfile.REGTYPE else None)
        return buf.getvalue()

    plain = tar_of([("d/", b"", tarfile.DIRTYPE), ("d/a.txt", b"hello", tarfile.REGTYPE),
                    ("../up.txt", b"x", tarfile.REGTYPE), ("hard", b"", tarfile.LNKTYPE),
                    ("sym", b"", tarfile.SYMTYPE), ("fifo", b"", tarfile.FIFOTYPE)])
    newc = b""
    for name, content in ((b"a.txt", b"hi"), (b"TRAILER!!!", b"")):
        head = b"070701" + b"".join(b"%08X" % v for v in (1, 0o100644, 0, 0, 1, 0, len(content), 0, 0, 0, 0,
                                                        len(name) + 1, 0))
        rec = head + name + b"\0"
        rec += b"\0" * (-len(rec) % 4) + content
        newc += rec + b"\0" * (-len(rec) % 4)
    # A zstd frame of one raw block (single segment, a one-byte content size).
    def zstd_raw(data):
        data = data[:255]
        block = struct.pack("<I", 1 | len(data) << 3)[:3]
        return b"\x28\xb5\x2f\xfd\x20" + bytes([len(data)]) + block + data

    skippable = struct.pack("<II", 0x184D2A50, 3) + b"abc"
    stub = b"\x7fELF" + bytes(range(256)) * 8
    # An empty 7z: the signature header only, its start header all zeros.
    seven_empty = b"7z\xbc\xaf\x27\x1c\x00\x04" + struct.pack("<I", zlib.crc32(bytes(20))) + bytes(20)

    def vint(n):
        out = bytearray()
        while True:
            byte, n = n & 0x7F, n >> 7
            out.append(byte | (0x80 if n else 0))
            if not n:
                return bytes(out)

    def rar5_header(body, data=b""):
        sized = vint(len(body)) + body
        return struct.pack("<I", zlib.crc32(sized)) + sized + data

    rar5_mixed = b"Rar!\x1a\x07\x01\x00" + rar5_header(vint(1) + vint(0) + vint(0))
    for name, content, enc in ((b"a.txt", b"plain", False), (b"s.txt", b"secret", True)):
        rec = vint(1) + vint(0) + vint(0) + bytes([15]) + bytes(32)
        extra = vint(len(rec)) + rec if enc else b""
        stored = content + bytes(-len(content) % 16) if enc else content
        body = (vint(2) + vint(0x2 | (0x1 if enc else 0)) + (vint(len(extra)) if enc else b"") + vint(len(stored)) +
                vint(0x4) + vint(len(content)) + vint(0o100644) + struct.pack("<I", zlib.crc32(content)) + vint(0) +
                vint(1) + vint(len(name)) + name + extra)
        rar5_mixed += rar5_header(body, stored)
    rar5_mixed += rar5_header(vint(5) + vint(0) + vint(0))
    # A CAB header whose sizes fit: what the scan after a stub accepts.
    cab_head = b"MSCF" + struct.pack("<IIIIIBBHHHHH", 0, 80, 0, 44, 0, 3, 1, 1, 0, 0, 0, 0) + bytes(40)
    # GNU tar's old sparse form: a map of (offset, size) pairs in the header.
    sparse = tarfile.TarInfo("holes.bin")
    sparse.type = tarfile.GNUTYPE_SPARSE
    sparse.size = 512
    head = bytearray(sparse.tobuf(tarfile.GNU_FORMAT))
    head[386:386 + 24] = b"%011o\0%011o\0" % (4096, 512)  # first map entry: 512 bytes at 4096
    head[483:483 + 12] = b"%011o\0" % 8192  # the file's real size
    head[148:156] = b" " * 8
    head[148:156] = b"%06o\0 " % sum(head[:512])
    gnu_sparse = bytes(head[:512]) + bytes(range(256)) * 2 + bytes(1024)
    # A cpio (newc) file and a hard link to it, the content with the last name.
    linked = b""
    for name, content in ((b"a.txt", b""), (b"b.txt", b"both names\n"), (b"TRAILER!!!", b"")):
        nlink = 2 if name != b"TRAILER!!!" else 1
        head = b"070701" + b"".join(b"%08X" % v for v in (7, 0o100644, 0, 0, nlink, 0, len(content), 0, 0, 0, 0,
                                                        len(name) + 1, 0))
        rec = head + name + b"\0"
        rec += b"\0" * (-len(rec) % 4) + content
        linked += rec + b"\0" * (-len(rec) % 4)
    iso = {}
    if shutil.which("xorriso"):
        iso["iso_rock_ridge_ring"] = craft.kind_iso_ce_loop(None, "2")
    return {
        **iso,
        "sevenzip_stream_counts": craft.kind_7z_counts(None, "1", "30000000", "plain"),
        "sevenzip_lzma_header": craft.kind_7z_counts(None, "1", "30000000", "lzma"),
        "tar_gnu_sparse": gnu_sparse,
        "cpio_hard_link": linked,
        "tar_types": plain,
        "tar_pax": tar_of([("中文.txt", b"text", tarfile.REGTYPE)], fmt=tarfile.PAX_FORMAT),
        "tar_gbk": tar_of([("中文.txt", b"text", tarfile.REGTYPE)], encoding="gbk"),
        "tar_gz": gzip.compress(plain, mtime=0),
        "tar_bz2": bz2.compress(plain),
        "tar_xz": lzma.compress(plain),
        "single_gz": gzip.compress(b"just one file\n" * 100, mtime=0),
        "cpio_newc": newc,
        "gz_members": gzip.compress(b"a", mtime=0) + gzip.compress(b"b", mtime=0),
        "gz_empty": gzip.compress(b"", mtime=0),
        "zst_skippable": skippable + zstd_raw(plain) + skippable + zstd_raw(b"more"),
        "lz4_legacy": b"\x02\x21\x4c\x18" + struct.pack("<I", 6) + b"\x50hello",
        "tar_empty": bytes(10240),
        "stub_7z_empty": stub + seven_empty,
        "stub_rar5_encrypted": stub + rar5_mixed,
        "stub_cab_header": stub + cab_head,
    }


def sevenz_seeds():
    """Records of the 7z helper (src/sevenz/protocol.hpp) as the engine reads them."""
    def frame(t, payload):
        return t + struct.pack("<I", len(payload)) + payload

    def entry(index, name, size, flags=16, attrib=0):
        return frame(b"E", struct.pack("<IBQQIqQH", index, flags, size, 0, attrib, 0, 0, 5) + b"LZMA2" + name)

    def data(b):
        return frame(b"D", struct.pack("<Q", 0) + b)

    ok = frame(b"R", struct.pack("<iQ", 0, 0))
    count = frame(b"C", struct.pack("<I", 3))
    link_mode = (0o120777 << 16) | 0x8000
    return {
        "walk": count + entry(0, b"d", 0, flags=1 | 16) + entry(1, b"d/b", 5) + data(b"hello") + ok
        + entry(2, b"l", 3, attrib=link_mode) + data(b"../") + ok + frame(b"Z", b""),
        "fatal": count + entry(0, b"a", 2) + data(b"x") + frame(b"F", struct.pack("<Bi", 5, 0)),
        "wrong": count + entry(0, b"a", 2, flags=16 | 2) + frame(b"R", struct.pack("<iQ", 9, 0)) + frame(b"Z", b""),
    }


TARGETS = {
    "sevenz_records": sevenz_seeds,
    "arc_extract": arc_seeds,
    "parse_archive": archive_seeds,
    "vl_extract": extract_seeds,
    "decrypt_bytes": record_seeds,
    "zip_extract": zip_seeds,
    "zip_directory": zip_seeds,
    "dispatch": dispatch_seeds,
    "entry_names": name_seeds,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_seeds.py OUT_DIR")
    for target, make in TARGETS.items():
        folder = os.path.join(sys.argv[1], target)
        os.makedirs(folder, exist_ok=True)
        for name, blob in make().items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(blob)


if __name__ == "__main__":
    main()
