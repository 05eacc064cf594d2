#!/usr/bin/env python3
"""Makes the archives of hard links, holes, entries without a file type and
damage, in OUT/links (OUT given as argument; make_arcs.py runs it).

GNU tar, GNU cpio, xorriso and bsdtar make the ordinary ones; tarfile and a
cpio newc writer here make the entries no tool writes on purpose (links
whose target is outside or missing, a mode without type bits); damaged
copies cut or flip bytes of those the tools made."""
import io
import os
import struct
import subprocess
import sys
import tarfile
import zlib

out = os.path.join(sys.argv[1], "links")
src = os.path.join(out, "src")


def run(*cmd, cwd=src, stdin=None, stdout=subprocess.DEVNULL):
    subprocess.run(cmd, cwd=cwd, check=True, stdin=stdin, stdout=stdout, stderr=subprocess.DEVNULL)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def read(name):
    with open(os.path.join(out, name), "rb") as f:
        return f.read()


# ---- hard links: data.txt, its link hard.txt, and an unrelated file ----
write(os.path.join(src, "data.txt"), b"linked data\n" * 100)
os.link(os.path.join(src, "data.txt"), os.path.join(src, "hard.txt"))
write(os.path.join(src, "zz.txt"), b"other\n")
members = ["data.txt", "hard.txt", "zz.txt"]
run("tar", "--format=gnu", "-cf", "../hl_gnu.tar", *members)
run("tar", "--format=pax", "-cf", "../hl_pax.tar", *members)
listing = ("\n".join(members) + "\n").encode()
for fmt in ("newc", "crc"):
    with open(os.path.join(out, "hl_%s.cpio" % fmt), "wb") as f:
        subprocess.run(["cpio", "-o", "-H", fmt], cwd=src, input=listing, stdout=f, stderr=subprocess.DEVNULL,
                       check=True)
run("xorriso", "-as", "mkisofs", "-R", "-o", "../hl.iso", ".")



# RAR 5, laid out here (stored, CRCs computed) as no free writer exists:
# hard.txt a file whose redirection record (type 5) names data.txt as the
# file it is a hard link of (redirection type 4).
def vint(n):
    b = bytearray()
    while True:
        b.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(b)


def rar5_header(body, data=b""):
    sized = vint(len(body)) + body
    return struct.pack("<I", zlib.crc32(sized)) + sized + data


def rar5_file(name, content):
    # type 2, flags: data area; data size, file flags (CRC-32 given), size,
    # attributes, CRC-32, method 0 (stored), host 1 (Unix), name
    return rar5_header(vint(2) + vint(2) + vint(len(content)) + vint(0x4) + vint(len(content)) + vint(0o100644) +
                       struct.pack("<I", zlib.crc32(content)) + vint(0) + vint(1) + vint(len(name)) + name, content)


def rar5_hard_link(name, to):
    record = vint(5) + vint(4) + vint(0) + vint(len(to)) + to  # redirection: hard link, flags, target
    extra = vint(len(record)) + record
    # type 2, flags: extra and (empty) data area; their sizes, no file flags,
    # size 0, attributes, method, host, name, the extra area
    return rar5_header(vint(2) + vint(3) + vint(len(extra)) + vint(0) + vint(0) + vint(0) + vint(0o100644) + vint(0) +
                       vint(1) + vint(len(name)) + name + extra)


with open(os.path.join(src, "data.txt"), "rb") as f:
    linked = f.read()
write(os.path.join(out, "hl5.rar"),
      b"Rar!\x1a\x07\x01\x00" + rar5_header(vint(1) + vint(0) + vint(0)) + rar5_file(b"data.txt", linked) +
      rar5_hard_link(b"hard.txt", b"data.txt") + rar5_file(b"zz.txt", b"other\n") + rar5_header(vint(5) + vint(0) + vint(0)))

# A set of three in cpio: the content travels with the last of them.
three = os.path.join(out, "three")
write(os.path.join(three, "one.txt"), b"three names\n")
for n in ("two.txt", "three.txt"):
    os.link(os.path.join(three, "one.txt"), os.path.join(three, n))
with open(os.path.join(out, "hl3.cpio"), "wb") as f:
    subprocess.run(["cpio", "-o", "-H", "newc"], cwd=three, input=b"one.txt\ntwo.txt\nthree.txt\n", stdout=f,
                   stderr=subprocess.DEVNULL, check=True)


def reg(name, content):
    i = tarfile.TarInfo(name)
    i.size = len(content)
    i.mode = 0o644
    return i, io.BytesIO(content)


def hard(name, to):
    i = tarfile.TarInfo(name)
    i.type = tarfile.LNKTYPE
    i.linkname = to
    return i, None


# Links whose target climbs out, is absolute or is not in the archive, and
# one in a folder of its own.
with tarfile.open(os.path.join(out, "hl_odd.tar"), "w", format=tarfile.GNU_FORMAT) as t:
    for info, content in [reg("data.txt", b"odd data\n"), hard("up.txt", "../data.txt"), hard("abs.txt", "/etc/passwd"),
                          hard("gone.txt", "nothere.txt"), hard("sub/h.txt", "data.txt"), hard("h2.txt", "data.txt")]:
        t.addfile(info, content)

# ---- holes: a 24 MiB file with 16 KiB of data, one named in GBK so that
# the walk holds it until the names' encoding is known ----
holes = os.path.join(out, "holes")
os.makedirs(holes, exist_ok=True)
gbk = "稀疏.bin".encode("gbk")
for leaf in (b"big.bin", gbk):
    with open(os.path.join(holes.encode(), leaf), "wb") as f:
        for at in (1 << 20, 20 << 20):
            f.seek(at)
            f.write(bytes(range(256)) * 32)
        f.truncate(24 << 20)
run("tar", "--sparse", "--format=gnu", "-cf", "../big_gnu.tar", "big.bin", cwd=holes)
run("tar", "--sparse", "--format=posix", "--sparse-version=1.0", "-cf", "../big_pax.tar", "big.bin", cwd=holes)
subprocess.run([b"tar", b"--sparse", b"--format=gnu", b"-cf", b"../gbk_sparse.tar", gbk], cwd=holes.encode(),
               check=True)
os.remove(os.path.join(holes.encode(), gbk))


# ---- a cpio entry whose mode has no file type bits ----
def newc(entries):
    body = b""
    for ino, (name, mode, content) in enumerate(entries + [("TRAILER!!!", 0, b"")], start=1):
        n = name.encode() + b"\0"
        head = b"070701" + b"".join(b"%08X" % v for v in (ino, mode, 0, 0, 1, 0, len(content), 0, 0, 0, 0, len(n), 0))
        body += head + n + b"\0" * ((4 - (len(head) + len(n)) % 4) % 4)
        body += content + b"\0" * ((4 - len(content) % 4) % 4)
    return body + b"\0" * ((512 - len(body) % 512) % 512)


write(os.path.join(out, "mode0.cpio"), newc([("m0.txt", 0, b"mode zero\n"), ("ok.txt", 0o100644, b"ok\n")]))

# ---- damage: a tar of three files, cut or flipped at several points ----
dmg = os.path.join(out, "dmg")
write(os.path.join(dmg, "a.txt"), b"first\n")
write(os.path.join(dmg, "b.bin"), bytes(range(256)) * 12)  # 3072 bytes: data 1536..4608
write(os.path.join(dmg, "c.txt"), b"third\n")
run("tar", "--format=gnu", "-cf", "../dmg.tar", "a.txt", "b.bin", "c.txt", cwd=dmg)
whole = read("dmg.tar")
write(os.path.join(out, "cut_head.tar"), whole[:1024 + 100])      # inside b.bin's header
write(os.path.join(out, "cut_data.tar"), whole[:1536 + 1000])     # inside b.bin's data
write(os.path.join(out, "cut_after.tar"), whole[:4608 + 200])     # inside c.txt's header
flipped = bytearray(whole)
flipped[1024 + 3] ^= 0x55  # b.bin's name: its header checksum fails
write(os.path.join(out, "flip_head.tar"), bytes(flipped))
nameless = bytearray(whole)
nameless[1024:1024 + 100] = bytes(100)  # b.bin's name gone, its header checksum made right again
nameless[1024 + 148:1024 + 156] = b" " * 8
nameless[1024 + 148:1024 + 156] = b"%06o\0 " % sum(nameless[1024:1024 + 512])
write(os.path.join(out, "no_name.tar"), bytes(nameless))
gz = subprocess.run(["gzip", "-n", "-c"], input=whole, capture_output=True, check=True).stdout
write(os.path.join(out, "cut.tar.gz"), gz[: len(gz) // 2])
run("7z", "a", "-bd", "-y", "-mx0", "-ms=off", "-mhc=off", "../dmg.7z", "a.txt", "b.bin", "c.txt", cwd=dmg)
seven = read("dmg.7z")
write(os.path.join(out, "cut.7z"), seven[: len(seven) // 2])

# A sparse entry whose recorded data is cut short, then a whole file: the
# entry after it must never be read from the middle of the data.
sp = os.path.join(out, "sp")
write(os.path.join(sp, "after.txt"), b"after\n")
with open(os.path.join(sp, "sparse.bin"), "wb") as f:
    f.seek(1 << 20)
    f.write(bytes(range(256)) * 64)
    f.truncate(3 << 20)
run("tar", "--sparse", "--format=gnu", "-cf", "../sp.tar", "sparse.bin", "after.txt", cwd=sp)
write(os.path.join(out, "cut_sparse.tar"), read("sp.tar")[:3000])  # inside the sparse entry's data

# RAR 4 and RAR 5 (laid out by make_arcs.py) cut inside b.bin's data.
for name in ("t.rar", "t5.rar"):
    with open(os.path.join(sys.argv[1], name), "rb") as f:
        whole = f.read()
    write(os.path.join(out, "cut_" + name), whole[: len(whole) * 2 // 3])
