#!/usr/bin/env python3
"""Builds the benchmark inputs under one folder (default bench/out/corpus).

    mixed/         a folder like a user's documents: text, images, media and
                   binaries in nested folders (scale 1.0: about 15,700 files,
                   301 MB: 121 MB text, 60 MB images, 100 MB media, 20 MB
                   binaries)
    big.bin        one large file of random bytes (default 1 GiB)
    zip100k.zip    a ZIP of many tiny entries (default 100,000)
    tiny100k/      the same tiny files as a folder, for packing our own
                   100,000-entry archive (tiny100k.vl, made by bench/run.sh
                   with vl-invoke, or here with --vl-invoke)
    tiny250k.zip   a ZIP of 250,000 small files (10 to 2,000 bytes, deflated)
                   in 400 folders two levels deep (--only tiny250k; not part
                   of the default set)
    corpus.json    the parameters and a summary (counts, bytes, largest file)

Deterministic: every choice comes from random.Random with a fixed seed, and
real files are picked from sorted lists. Real text, images and binaries are
taken from the machine (/usr/include, /usr/share/doc, /usr/share/icons,
/usr/lib, /usr/bin ...), so two machines with different packages installed
give different (but equally shaped) corpora; whatever the machine lacks is
made up with generated content of the same kind.

Run with Debian's /usr/bin/python3 (standard library only).
"""

import argparse
import json
import os
import random
import shutil
import stat
import subprocess
import sys
import zipfile

MB = 1000 * 1000
MiB = 1 << 20

# Per category at scale 1.0: (file count, total bytes).
MIX = {
    "text": (12000, 121 * MB),
    "images": (2000, 60 * MB),
    "media": (100, 100 * MB),
    "binaries": (1600, 20 * MB),
}
# Share of the text bytes taken from real files; the rest is generated.
REAL_TEXT_SHARE = 0.70
TEXT_EXTS = ("txt", "md", "json", "xml", "html", "css", "js", "csv", "log", "ini", "yml", "py", "c", "h",
             "cpp", "sh", "sql", "toml")
MAX_REAL_TEXT = 512 * 1024
MAX_REAL_BINARY = 128 * 1024
FILES_PER_FOLDER = 150

TEXT_ROOTS = ["/usr/include", "/usr/share/doc", "/usr/share/common-licenses", "/usr/share/perl5",
              "/usr/lib/python3"]
IMAGE_ROOTS = ["/usr/share/icons", "/usr/share/pixmaps", "/usr/share/doc", "/usr/share/help",
               "/usr/share/backgrounds", "/usr/share/images"]
BINARY_ROOTS = ["/usr/bin", "/usr/sbin", "/usr/lib/x86_64-linux-gnu", "/usr/libexec", "/usr/lib/gcc"]


def walk_sorted(root):
    """Regular files under root (links not followed), in sorted order."""
    out = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for f in sorted(filenames):
            p = os.path.join(dirpath, f)
            try:
                st = os.lstat(p)
            except OSError:
                continue
            if stat.S_ISREG(st.st_mode):
                out.append((p, st.st_size))
    return out


def read_head(path, n):
    try:
        with open(path, "rb") as f:
            return f.read(n)
    except OSError:
        return None


def looks_like_text(head):
    if not head or b"\0" in head:
        return False
    try:
        head.decode("utf-8")
    except UnicodeDecodeError as e:
        # A multi-byte character cut at the end of the sample is fine.
        return e.start >= len(head) - 4
    return True


def lognormal_sizes(rng, count, total, sigma, lo=1):
    """count sizes (bytes) whose sum is close to total, log-normally spread."""
    if count <= 0:
        return []
    raw = [rng.lognormvariate(0.0, sigma) for _ in range(count)]
    scale = total / sum(raw)
    return [max(lo, int(r * scale)) for r in raw]


class Placer:
    """Spreads files of one category over nested folders, names kept unique."""

    def __init__(self, root, category, rng):
        self.root, self.category, self.rng = root, category, rng
        self.n = 0
        self.names = set()
        self.folder = None

    def path_for(self, name):
        if self.n % FILES_PER_FOLDER == 0:
            k = self.n // FILES_PER_FOLDER
            self.folder = os.path.join(self.root, self.category, "g%02d" % (k // 10), "s%03d" % k)
            os.makedirs(self.folder, exist_ok=True)
            self.names = set()
        self.n += 1
        base, dot, ext = name.rpartition(".")
        if not dot:
            base, ext = name, ""
        candidate = name
        i = 1
        while candidate in self.names:
            candidate = "%s_%d%s" % (base, i, ("." + ext) if dot else "")
            i += 1
        self.names.add(candidate)
        return os.path.join(self.folder, candidate)


class Stats:
    def __init__(self):
        self.cat = {}
        self.largest = ("", 0)

    def add(self, category, path, size):
        c = self.cat.setdefault(category, {"files": 0, "bytes": 0, "real_files": 0})
        c["files"] += 1
        c["bytes"] += size
        if size > self.largest[1]:
            self.largest = (path, size)


def write(path, data, stats, category, real=False):
    with open(path, "wb") as f:
        f.write(data)
    stats.add(category, path, len(data))
    if real:
        stats.cat[category]["real_files"] += 1


# ---- generated content ------------------------------------------------------

class TextMaker:
    """Text with the statistics of real writing: words drawn (Zipf-like) from a
    vocabulary collected from real files, numbers, identifiers, dates."""

    def __init__(self, rng, sample_paths):
        self.rng = rng
        vocab = {}
        for p in sample_paths[:400]:
            data = read_head(p, 64 * 1024) or b""
            for w in data.decode("utf-8", "replace").split():
                w = w.strip(".,;:()[]{}\"'`")
                if 1 < len(w) < 20 and w.isprintable():
                    vocab[w] = vocab.get(w, 0) + 1
        words = sorted(vocab, key=lambda w: (-vocab[w], w))[:8000]
        if len(words) < 500:
            words += ["w%04x" % i for i in range(2000)]
        self.words = words
        self.weights = [1.0 / (i + 1) for i in range(len(words))]
        self.cn = ["报告", "数据", "文件", "说明", "会议", "记录", "项目", "计划", "总结", "压缩", "测试", "版本"]

    def prose(self, n):
        rng, out, size = self.rng, [], 0
        while size < n:
            k = rng.randint(6, 18)
            line = " ".join(rng.choices(self.words, self.weights, k=k))
            if rng.random() < 0.15:
                line = "%s %d %s" % (line, rng.randint(0, 99999), rng.choice(self.cn))
            line = line[0].upper() + line[1:] + ".\n"
            if rng.random() < 0.08:
                line += "\n"
            out.append(line)
            size += len(line.encode())
        return "".join(out).encode()[:n]

    def log(self, n):
        rng, out, size = self.rng, [], 0
        t = rng.randint(1_600_000_000, 1_700_000_000)
        levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
        while size < n:
            t += rng.randint(0, 5000)
            line = "%d.%03d %-5s [%s] %s id=%08x took=%dms\n" % (
                t // 1000, t % 1000, rng.choice(levels), rng.choice(self.words[:300]),
                " ".join(rng.choices(self.words, self.weights, k=rng.randint(3, 9))),
                rng.getrandbits(32), rng.randint(0, 2500))
            out.append(line)
            size += len(line.encode())
        return "".join(out).encode()[:n]

    def csv(self, n):
        rng, out, size = self.rng, ["id,name,city,amount,ratio,date\n"], 0
        i = 0
        while size < n:
            i += 1
            line = "%d,%s,%s,%d.%02d,%.4f,2024-%02d-%02d\n" % (
                i, rng.choice(self.words[:2000]), rng.choice(self.cn), rng.randint(0, 99999), rng.randint(0, 99),
                rng.random(), rng.randint(1, 12), rng.randint(1, 28))
            out.append(line)
            size += len(line.encode())
        return "".join(out).encode()[:n]

    def json(self, n):
        rng, out, size = self.rng, ["[\n"], 2
        while size < n:
            rec = '  {"id": %d, "name": "%s", "tags": ["%s", "%s"], "score": %.3f, "ok": %s},\n' % (
                rng.getrandbits(24), rng.choice(self.words[:3000]), rng.choice(self.words[:500]),
                rng.choice(self.cn), rng.random() * 100, rng.choice(["true", "false"]))
            out.append(rec)
            size += len(rec.encode())
        out.append("]\n")
        return "".join(out).encode()[:n]

    def make(self, kind, n):
        return {"log": self.log, "csv": self.csv, "json": self.json}.get(kind, self.prose)(n)


def fake_binary(rng, n):
    """Machine-code-like bytes: random runs, zero padding and repeated tables,
    roughly as compressible as real executables."""
    out = bytearray(b"\x7fELF\x02\x01\x01\0" + bytes(8))
    while len(out) < n:
        r = rng.random()
        k = rng.randint(16, 4096)
        if r < 0.45:
            out += rng.randbytes(k)
        elif r < 0.65:
            out += bytes(k)
        else:
            pat = rng.randbytes(rng.randint(4, 32))
            out += (pat * (k // len(pat) + 1))[:k]
    return bytes(out[:n])


# ---- the categories ---------------------------------------------------------

def make_text(root, rng, scale, stats):
    count = max(10, round(MIX["text"][0] * scale))
    total = int(MIX["text"][1] * scale)
    pool = []
    for r in TEXT_ROOTS:
        if os.path.isdir(r):
            pool += [(p, s) for p, s in walk_sorted(r) if 0 < s <= MAX_REAL_TEXT and not p.endswith(".gz")]
    rng.shuffle(pool)
    placer = Placer(root, "docs", rng)
    real_budget = int(total * REAL_TEXT_SHARE)
    real_count_budget = int(count * REAL_TEXT_SHARE)
    used_bytes = used_files = 0
    sample = []
    for p, s in pool:
        if used_files >= real_count_budget or used_bytes >= real_budget:
            break
        if s > real_budget - used_bytes:
            continue
        data = read_head(p, MAX_REAL_TEXT + 1)
        if data is None or not looks_like_text(data[:4096]):
            continue
        name = os.path.basename(p)
        ext = name.rpartition(".")[2].lower() if "." in name else ""
        if ext not in TEXT_EXTS:
            name += ".txt"
        write(placer.path_for(name), data, stats, "text", real=True)
        sample.append(p)
        used_bytes += len(data)
        used_files += 1
    maker = TextMaker(rng, sample)
    gen_count = count - used_files
    sizes = lognormal_sizes(rng, gen_count, total - used_bytes, 1.2)
    kinds = [("prose", "txt"), ("prose", "md"), ("log", "log"), ("csv", "csv"), ("json", "json"),
             ("prose", "html")]
    for i, n in enumerate(sizes):
        kind, ext = rng.choice(kinds)
        name = ("%s_%04d.%s" % (rng.choice(maker.cn), i, ext)) if rng.random() < 0.1 else "%s_%04d.%s" % (
            kind, i, ext)
        data = b"" if i < 3 else maker.make(kind, n)  # a few empty files, as real folders have
        write(placer.path_for(name), data, stats, "text")


def make_images(root, rng, scale, stats):
    count = max(5, round(MIX["images"][0] * scale))
    total = int(MIX["images"][1] * scale)
    pool = []
    for r in IMAGE_ROOTS:
        if os.path.isdir(r):
            for p, s in walk_sorted(r):
                low = p.lower()
                if s > 0 and low.endswith((".png", ".jpg", ".jpeg")):
                    pool.append((p, s))
    rng.shuffle(pool)
    placer = Placer(root, "photos", rng)
    used_bytes = used_files = 0
    for p, s in pool:
        if used_files >= count // 2 or used_bytes + s > total // 4:
            break
        data = read_head(p, s + 1)
        if data is None:
            continue
        write(placer.path_for(os.path.basename(p)), data, stats, "images", real=True)
        used_bytes += len(data)
        used_files += 1
    sizes = lognormal_sizes(rng, count - used_files, total - used_bytes, 0.9, lo=64)
    for i, n in enumerate(sizes):
        if rng.random() < 0.6:
            name, head = "IMG_%05d.jpg" % i, b"\xff\xd8\xff\xe0\0\x10JFIF\0"
        else:
            name, head = "shot_%05d.png" % i, b"\x89PNG\r\n\x1a\n"
        write(placer.path_for(name), head + rng.randbytes(max(0, n - len(head))), stats, "images")


def make_media(root, rng, scale, stats):
    count = max(3, round(MIX["media"][0] * scale))
    total = int(MIX["media"][1] * scale)
    placer = Placer(root, "media", rng)
    sizes = lognormal_sizes(rng, count, total, 0.8, lo=1024)
    for i, n in enumerate(sizes):
        ext = rng.choice(["mp4", "mp4", "mp3", "mp3", "mkv", "flac", "mov", "m4a"])
        write(placer.path_for("clip_%03d.%s" % (i, ext)), rng.randbytes(n), stats, "media")


def make_binaries(root, rng, scale, stats):
    count = max(5, round(MIX["binaries"][0] * scale))
    total = int(MIX["binaries"][1] * scale)
    pool = []
    for r in BINARY_ROOTS:
        if os.path.isdir(r):
            pool += [(p, s) for p, s in walk_sorted(r) if 1024 <= s <= MAX_REAL_BINARY]
    rng.shuffle(pool)
    placer = Placer(root, "bin", rng)
    used_bytes = used_files = 0
    for p, s in pool:
        if used_files >= count * 3 // 4 or used_bytes >= total * 3 // 4:
            break
        if s > total * 3 // 4 - used_bytes:
            continue
        data = read_head(p, s + 1)
        if data is None or data[:4] != b"\x7fELF":
            continue
        write(placer.path_for(os.path.basename(p)), data, stats, "binaries", real=True)
        used_bytes += len(data)
        used_files += 1
    sizes = lognormal_sizes(rng, count - used_files, total - used_bytes, 1.0, lo=256)
    for i, n in enumerate(sizes):
        name = rng.choice(["lib%04d.so", "tool%04d", "plugin%04d.dll", "data%04d.bin", "app%04d.exe"]) % i
        write(placer.path_for(name), fake_binary(rng, n), stats, "binaries")


def make_mixed(out, scale, seed):
    root = os.path.join(out, "mixed")
    if os.path.exists(root):
        shutil.rmtree(root)
    os.makedirs(root)
    stats = Stats()
    # One generator per category, so scaling one category leaves the others alone.
    make_text(root, random.Random(seed * 10 + 1), scale, stats)
    make_images(root, random.Random(seed * 10 + 2), scale, stats)
    make_media(root, random.Random(seed * 10 + 3), scale, stats)
    make_binaries(root, random.Random(seed * 10 + 4), scale, stats)
    return stats


def make_big(out, size, seed):
    rng = random.Random(seed * 10 + 5)
    path = os.path.join(out, "big.bin")
    left = size
    with open(path + ".part", "wb") as f:
        while left > 0:
            n = min(left, 8 * MiB)
            f.write(rng.randbytes(n))
            left -= n
    os.replace(path + ".part", path)


def tiny_files(count, seed):
    """(relative name, content) of count tiny text files in folders of 1,000."""
    rng = random.Random(seed * 10 + 6)
    for i in range(count):
        yield "d%03d/f%06d.txt" % (i // 1000, i), b"entry %d %08x\n" % (i, rng.getrandbits(32))


def make_tiny(out, count, seed):
    root = os.path.join(out, "tiny100k")
    if os.path.exists(root):
        shutil.rmtree(root)
    zpath = os.path.join(out, "zip100k.zip")
    with zipfile.ZipFile(zpath + ".part", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for name, data in tiny_files(count, seed):
            p = os.path.join(root, name)
            os.makedirs(os.path.dirname(p), exist_ok=True)
            with open(p, "wb") as f:
                f.write(data)
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(zpath + ".part", zpath)


def small_files(count, seed):
    """(relative name, content) of count small files, 10 to 2,000 bytes each,
    in 20 x 20 folders, one folder after another as archivers store them:
    text-like lines with a random part, so that DEFLATE has something to do
    but the files differ."""
    rng = random.Random(seed * 10 + 7)
    words = [b"alpha", b"beta", b"gamma", b"delta", b"omega", b"entry", b"value", b"item", b"record", b"note"]
    for i in range(count):
        folder = i * 400 // count
        n = int(10 * (200 ** rng.random()))  # log-uniform over 10 to 2,000
        parts = []
        size = 0
        while size < n:
            w = b"%s %d %08x\n" % (rng.choice(words), i, rng.getrandbits(32))
            parts.append(w)
            size += len(w)
        yield "p%02d/q%02d/s%06d.txt" % (folder // 20, folder % 20, i), b"".join(parts)[:n]


def make_tiny250k(out, count, seed):
    """A ZIP of `count` small deflated files (tiny250k.zip by default)."""
    zpath = os.path.join(out, "tiny250k.zip")
    with zipfile.ZipFile(zpath + ".part", "w", zipfile.ZIP_DEFLATED, allowZip64=True) as z:
        for name, data in small_files(count, seed):
            info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    os.replace(zpath + ".part", zpath)


def make_tiny_vl(out, vl_invoke):
    """Packs tiny100k/ with our own engine. Returns None or the refusal text."""
    src = os.path.join(out, "tiny100k")
    dest = os.path.join(out, "tiny100k.vl")
    args = json.dumps({"sources": [src], "outPath": dest})
    r = subprocess.run([vl_invoke, "arch_create", "-"], input=args.encode(), capture_output=True)
    text = r.stdout.decode("utf-8", "replace").strip()
    try:
        answer = json.loads(text)
    except ValueError:
        return text or r.stderr.decode("utf-8", "replace")
    return None if answer.get("ok") else answer.get("msg", text)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "out", "corpus"))
    ap.add_argument("--scale", type=float, default=1.0, help="size of mixed/ relative to the 301 MB mix")
    ap.add_argument("--big-mib", type=int, default=1024, help="size of big.bin in MiB")
    ap.add_argument("--entries", type=int, default=100000, help="entries of zip100k.zip and tiny100k/")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--small-entries", type=int, default=250000, help="entries of tiny250k.zip")
    ap.add_argument("--only", default="mixed,big,tiny,vl", help="comma list of: mixed, big, tiny, vl, tiny250k")
    ap.add_argument("--vl-invoke", help="vl-invoke program used to pack tiny100k.vl")
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    only = set(a.only.split(","))
    meta_path = os.path.join(a.out, "corpus.json")
    meta = {}
    if os.path.exists(meta_path):
        with open(meta_path) as f:
            meta = json.load(f)

    if "mixed" in only:
        print("making mixed/ (scale %g) ..." % a.scale, flush=True)
        st = make_mixed(a.out, a.scale, a.seed)
        meta["mixed"] = {"scale": a.scale, "seed": a.seed, "categories": st.cat,
                         "files": sum(c["files"] for c in st.cat.values()),
                         "bytes": sum(c["bytes"] for c in st.cat.values()),
                         "largest_file": st.largest[1],
                         "largest_path": os.path.relpath(st.largest[0], a.out)}
        print("  %d files, %.1f MB" % (meta["mixed"]["files"], meta["mixed"]["bytes"] / MB), flush=True)
    if "big" in only:
        print("making big.bin (%d MiB) ..." % a.big_mib, flush=True)
        make_big(a.out, a.big_mib * MiB, a.seed)
        meta["big"] = {"bytes": a.big_mib * MiB, "seed": a.seed}
    if "tiny" in only:
        print("making zip100k.zip and tiny100k/ (%d entries) ..." % a.entries, flush=True)
        make_tiny(a.out, a.entries, a.seed)
        meta["tiny"] = {"entries": a.entries, "seed": a.seed}
        meta.pop("tiny_vl", None)
    if "tiny250k" in only:
        print("making tiny250k.zip (%d entries) ..." % a.small_entries, flush=True)
        make_tiny250k(a.out, a.small_entries, a.seed)
        meta["tiny250k"] = {"entries": a.small_entries, "seed": a.seed}
    if "vl" in only and a.vl_invoke:
        print("packing tiny100k.vl with %s ..." % a.vl_invoke, flush=True)
        err = make_tiny_vl(a.out, a.vl_invoke)
        if err:
            print("  not made: %s" % err, flush=True)
        else:
            meta["tiny_vl"] = {"entries": meta.get("tiny", {}).get("entries", a.entries)}
    with open(meta_path, "w") as f:
        json.dump(meta, f, indent=1, ensure_ascii=False)
    return 0


if __name__ == "__main__":
    sys.exit(main())
