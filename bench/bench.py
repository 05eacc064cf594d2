#!/usr/bin/env python3
"""Times our vl-invoke commands against the usual tools, interleaved in one
session, and checks the results against our speed and memory targets.
Started by bench/run.sh, which builds the programs first; see the README's
"Benchmarks" section.

Every contender of a group runs once per round, in the same order, for
--warmup untimed rounds and then --rounds timed ones; the median wall time
counts. Before every timed run the
previous run's outputs are removed and the page cache is written back
(sync), outside the timing; with --drop-caches the cache is also dropped, so
every contender reads its input cold. Peak memory is the "Maximum resident
set size" of /usr/bin/time (for a pipeline: its largest process).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
MiB = 1 << 20
PASSWORD = "bench-password"
SHM_OUT = "/dev/shm/vl-bench-%d.out" % os.getpid()


def log(msg=""):
    print(msg, flush=True)


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def have(prog):
    return shutil.which(prog) is not None


def central_directory_size(path):
    """The size of a ZIP's central directory, from its (ZIP64) end record."""
    import struct
    with open(path, "rb") as f:
        f.seek(0, os.SEEK_END)
        size = f.tell()
        f.seek(max(0, size - 65557))
        tail = f.read()
    at = tail.rfind(b"PK\x05\x06")
    cd = struct.unpack_from("<I", tail, at + 12)[0]
    loc = tail.rfind(b"PK\x06\x07", 0, at)
    if cd == 0xFFFFFFFF or loc >= 0:
        z64 = struct.unpack_from("<Q", tail, loc + 8)[0]
        with open(path, "rb") as f:
            f.seek(z64)
            cd = struct.unpack("<Q", f.read(56)[40:48])[0]
    return cd


class Run:
    def __init__(self, wall, rss_kb, user, sys_, rc, out):
        self.wall, self.rss_kb, self.cpu, self.user, self.rc, self.out = wall, rss_kb, user + sys_, user, rc, out


class Bench:
    def __init__(self, a):
        self.a = a
        self.vl = os.path.join(a.build, "vl-invoke")
        self.ref = os.path.join(a.build, "vl-bench-ref")
        self.corpus = os.path.join(a.out, "corpus")
        self.work = os.path.join(a.out, "work")
        os.makedirs(self.work, exist_ok=True)
        self.results = {}  # group -> contender -> summary dict
        self.meta = {}     # the corpus's facts, once made
        self.targets = []  # (text, status, detail)

    def wait_quiet(self):
        """With --quiet-load L: wait (at most --quiet-wait seconds) until the
        one-minute load average is below L, so a busy machine does not skew a group."""
        if self.a.quiet_load is None:
            return
        deadline = time.time() + self.a.quiet_wait
        while loadavg() >= self.a.quiet_load and time.time() < deadline:
            time.sleep(10)
        if loadavg() >= self.a.quiet_load:
            log("warning: load still %.2f after waiting %d s" % (loadavg(), self.a.quiet_wait))

    # ---- one timed run ---------------------------------------------------------
    def prepare(self):
        os.sync()
        if self.a.drop_caches:
            with open("/proc/sys/vm/drop_caches", "w") as f:
                f.write("3\n")

    def timed(self, argv, stdin_data=None, stdin_file=None, cwd=None):
        self.prepare()
        tfile = SHM_OUT + ".time"
        with open(SHM_OUT, "wb") as out:
            stdin = subprocess.PIPE if stdin_data is not None else (
                open(stdin_file, "rb") if stdin_file else subprocess.DEVNULL)
            t0 = time.perf_counter()
            prio = ["nice", "-n", str(self.a.nice)] if self.a.nice else []
            p = subprocess.Popen(prio + ["/usr/bin/time", "-f", "%M %U %S", "-o", tfile] + argv, stdin=stdin, stdout=out,
                                 stderr=subprocess.PIPE, cwd=cwd, start_new_session=bool(self.a.nice))
            if self.a.nice:
                # With scheduler autogroups, niceness only ranks processes of one
                # session; the run's own session gets the same rank among sessions.
                try:
                    with open("/proc/%d/autogroup" % p.pid, "w") as f:
                        f.write(str(self.a.nice))
                except OSError:
                    pass
            _, err = p.communicate(stdin_data)
            wall = time.perf_counter() - t0
            if stdin_file:
                stdin.close()
        with open(tfile) as f:
            fields = f.read().split()[-3:]
        with open(SHM_OUT, "rb") as f:
            text = f.read()
        if p.returncode != 0:
            text += b"\n[stderr] " + err[-2000:]
        return Run(wall, int(fields[0]), float(fields[1]), float(fields[2]), p.returncode, text)

    # ---- a group of contenders, interleaved ------------------------------------
    def group(self, name, contenders):
        """contenders: list of dicts with key, label, argv (or a function giving
        (argv, kwargs)), optional clean (paths removed before each run), setup
        (called before each run, untimed),
        check (Run -> error text or None), output (path whose size is shown)."""
        self.wait_quiet()
        log("\n== %s  (load %.2f) ==" % (name, loadavg()))
        runs = {c["key"]: [] for c in contenders}
        broken = {}
        warm = self.a.warmup
        for r in range(warm + self.a.rounds):
            for c in contenders:
                if c["key"] in broken:
                    continue
                for path in c.get("clean", []):
                    if os.path.isdir(path):
                        shutil.rmtree(path)
                    elif os.path.lexists(path):
                        os.unlink(path)
                if "setup" in c:
                    c["setup"]()  # untimed: a fresh input for a contender that changes it
                run = self.timed(c["argv"], **c.get("kw", {}))
                err = c["check"](run) if "check" in c else (
                    None if run.rc == 0 else "exit %d: %s" % (run.rc, run.out[-300:].decode("utf-8", "replace")))
                if err:
                    broken[c["key"]] = err
                    log("  %-34s FAILED: %s" % (c["label"], err))
                    continue
                if r == 0 and "verify" in c:
                    verr = c["verify"]()
                    if verr:
                        broken[c["key"]] = verr
                        log("  %-34s WRONG RESULT: %s" % (c["label"], verr))
                        continue
                if r >= warm:
                    runs[c["key"]].append(run)
                log("  %-8s %-34s %8.3f s  cpu %7.2f s  user %7.2f s  rss %7.1f MiB" % (
                    "round %d" % (r - warm + 1) if r >= warm else "warm-up", c["label"], run.wall, run.cpu,
                    run.user, run.rss_kb / 1024))
        summary = {}
        for c in contenders:
            rs = runs[c["key"]]
            if not rs:
                summary[c["key"]] = {"label": c["label"], "error": broken.get(c["key"], "not run")}
                continue
            size = os.path.getsize(c["output"]) if c.get("output") and os.path.exists(c["output"]) else None
            summary[c["key"]] = {
                "label": c["label"], "median": statistics.median(x.wall for x in rs),
                "min": min(x.wall for x in rs), "max": max(x.wall for x in rs),
                "cpu": statistics.median(x.cpu for x in rs), "user": statistics.median(x.user for x in rs),
                "rss_kb": max(x.rss_kb for x in rs), "size": size,
                "rounds": len(rs), "info": c.get("info", False), "ours": c.get("ours", False)}
        self.results[name] = summary
        self.print_table(name, summary, contenders[0]["key"])
        return summary

    def print_table(self, name, summary, ours_key):
        ours = summary.get(ours_key, {}).get("median")
        log("\n  %-34s %9s %9s %9s %9s %9s %10s %12s" % ("contender", "median s", "min s", "max s", "cpu s",
                                                        "user s", "peak MiB", "output MB"))
        for key, s in summary.items():
            if "error" in s:
                log("  %-34s %s" % (s["label"], "n/a: " + s["error"][:90]))
                continue
            ratio = ""
            if ours and key != ours_key and not s.get("ours"):
                ratio = "   ours/this = %.2f" % (ours / s["median"])
            log("  %-34s %9.3f %9.3f %9.3f %9.2f %9.2f %10.1f %12s%s" % (
                s["label"], s["median"], s["min"], s["max"], s["cpu"], s["user"], s["rss_kb"] / 1024,
                "%.2f" % (s["size"] / 1e6) if s["size"] is not None else "-", ratio))

    # ---- targets ----------------------------------------------------------------
    def target(self, text, value, limit, unit_fmt="%.2f", by_min=None):
        """PASS/FAIL on the medians; by_min, the same figure from the fastest
        runs, is shown beside it (on a shared machine it is the steadier one)."""
        if value is None or limit is None:
            status = "N/A"
            detail = "missing measurement"
        else:
            status = "PASS" if value <= limit else "FAIL"
            detail = ("got " + unit_fmt + ", limit " + unit_fmt) % (value, limit)
            if by_min is not None:
                detail += (" (fastest runs: " + unit_fmt + ")") % by_min
        self.targets.append((text, status, detail))

    def info(self, text, value, by_min=None):
        """A ratio shown beside the targets, with no limit of its own."""
        detail = "missing measurement" if value is None else "got %.2f" % value
        if value is not None and by_min is not None:
            detail += " (fastest runs: %.2f)" % by_min
        self.targets.append((text, "INFO", detail))

    def ratio(self, group, ours, peer, field="median"):
        g = self.results.get(group, {})
        a, b = g.get(ours, {}).get(field), g.get(peer, {}).get(field)
        return a / b if a is not None and b else None

    def time_target(self, text, group, ours, peer, limit):
        self.target(text, self.ratio(group, ours, peer), limit, by_min=self.ratio(group, ours, peer, "min"))

    def value(self, group, key, field):
        return self.results.get(group, {}).get(key, {}).get(field)

    # ---- the groups ---------------------------------------------------------------
    def vl_check(self, expect=None):
        def check(run):
            if run.rc != 0:
                return "exit %d: %s" % (run.rc, run.out[-300:].decode("utf-8", "replace"))
            try:
                ans = json.loads(run.out.decode("utf-8"))
            except ValueError:
                return "not JSON: %r" % run.out[:200]
            if not ans.get("ok"):
                return "engine answered: %s" % ans.get("msg")
            return expect(ans["data"]) if expect else None
        return check

    def pack(self):
        mixed = os.path.join(self.corpus, "mixed")
        w = os.path.join(self.work, "pack")
        os.makedirs(w, exist_ok=True)
        ours_out = os.path.join(w, "ours.vl")
        n_files = self.meta["mixed"]["files"]
        cs = [
            {"key": "ours", "label": "ours arch_create", "clean": [ours_out], "output": ours_out,
             "argv": [self.vl, "arch_create", json.dumps({"sources": [mixed], "outPath": ours_out})],
             "check": self.vl_check(lambda d: None if d["count"] == n_files else "count %d" % d["count"])},
            {"key": "zip", "label": "zip -r (level 6)", "clean": [os.path.join(w, "zip.zip")],
             "output": os.path.join(w, "zip.zip"), "argv": ["zip", "-r", "-q", os.path.join(w, "zip.zip"), "mixed"],
             "kw": {"cwd": self.corpus}},
            {"key": "7z", "label": "7z a -tzip -mx1", "clean": [os.path.join(w, "7z.zip")],
             "output": os.path.join(w, "7z.zip"),
             "argv": ["7z", "a", "-tzip", "-mx1", "-bd", "-bso0", "-bsp0", os.path.join(w, "7z.zip"), "mixed"],
             "kw": {"cwd": self.corpus}},
            {"key": "pigz", "label": "tar | pigz -1 -p2", "clean": [os.path.join(w, "tgz.tar.gz")],
             "output": os.path.join(w, "tgz.tar.gz"),
             "argv": ["bash", "-c", "tar -cf - mixed | pigz -1 -p2 > %s" % os.path.join(w, "tgz.tar.gz")],
             "kw": {"cwd": self.corpus}},
            {"key": "ref", "label": "reference: libdeflate 2 threads", "info": True,
             "clean": [os.path.join(w, "ref.vl")], "output": os.path.join(w, "ref.vl"),
             "argv": [self.ref, "pack", os.path.join(w, "ref.vl"), mixed, "--threads", "2", "--flush"]},
        ]
        cs = [c for c in cs if c["key"] != "7z" or have("7z")]
        cs = [c for c in cs if c["key"] != "pigz" or have("pigz")]
        cs = [c for c in cs if c["key"] != "zip" or have("zip")]
        self.group("pack", cs)
        zip_size = self.value("pack", "zip", "size")
        ours_size = self.value("pack", "ours", "size")
        self.time_target("pack: time <= 0.40 x zip -r", "pack", "ours", "zip", 0.40)
        self.time_target("pack: time <= 1.0 x tar | pigz -1 -p2", "pack", "ours", "pigz", 1.0)
        self.target("pack: size <= 0.98 x zip -r", ours_size / zip_size if ours_size and zip_size else None, 0.98)
        rss = self.value("pack", "ours", "rss_kb")
        limit = (1.2 * ours_size + self.meta["mixed"]["largest_file"] + 64 * MiB) / MiB if ours_size else None
        self.target("pack: peak RSS <= 1.2 x archive + largest file + 64 MiB", rss / 1024 if rss else None, limit,
                    "%.1f MiB")

    def extract(self):
        w = os.path.join(self.work, "extract")
        os.makedirs(w, exist_ok=True)
        archive = os.path.join(self.work, "pack", "ours.vl")
        zipf = os.path.join(self.work, "pack", "zip.zip")
        if not os.path.exists(archive) or not os.path.exists(zipf):
            log("\n== extract: needs ours.vl and zip.zip from the pack group; run with --only pack,extract ==")
            return
        r = subprocess.run([self.vl, "arch_list", json.dumps({"path": archive})], capture_output=True)
        ans = json.loads(r.stdout.decode("utf-8"))
        if not ans.get("ok"):
            log("\n== extract: arch_list failed: %s ==" % ans.get("msg"))
            return
        names = [e["name"] for e in ans["data"]]
        x_ours = os.path.join(w, "x_ours")
        args_file = os.path.join(w, "extract_args.json")
        with open(args_file, "w") as f:
            json.dump({"path": archive, "names": names, "outDir": x_ours}, f, ensure_ascii=False)
        mixed = os.path.join(self.corpus, "mixed")

        def verify():
            r = subprocess.run(["diff", "-r", "-q", mixed, os.path.join(x_ours, "mixed")], capture_output=True)
            return None if r.returncode == 0 else "differs from the corpus: " + r.stdout.decode()[:300]

        cs = [
            {"key": "ours", "label": "ours arch_extract (all)", "clean": [x_ours],
             "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file}, "verify": verify,
             "check": self.vl_check(lambda d: None if d["ok"] == len(names) and d["failed"] == 0
                                    else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))},
            {"key": "unzip", "label": "unzip -q -o", "clean": [os.path.join(w, "x_unzip")],
             "argv": ["unzip", "-q", "-o", zipf, "-d", os.path.join(w, "x_unzip")]},
            {"key": "7z", "label": "7z x", "clean": [os.path.join(w, "x_7z")],
             "argv": ["7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + os.path.join(w, "x_7z"), zipf]},
            {"key": "ref", "label": "reference: libdeflate 2 threads", "info": True,
             "clean": [os.path.join(w, "x_ref")],
             "argv": [self.ref, "unpack", archive, os.path.join(w, "x_ref"), "--threads", "2", "--flush"]},
            # What keeping each destination old-or-complete costs (temporary
            # names renamed after the flush), and what the flush costs.
            {"key": "ref_atomic", "label": "reference: temporary names + renames", "info": True,
             "clean": [os.path.join(w, "x_ref_atomic")],
             "argv": [self.ref, "unpack", archive, os.path.join(w, "x_ref_atomic"), "--threads", "2", "--flush",
                      "--atomic"]},
            {"key": "ref_nf", "label": "reference: no flush", "info": True,
             "clean": [os.path.join(w, "x_ref_nf")],
             "argv": [self.ref, "unpack", archive, os.path.join(w, "x_ref_nf"), "--threads", "2"]},
            {"key": "list", "label": "ours arch_list (the page's first step)", "info": True, "ours": True,
             "argv": [self.vl, "arch_list", json.dumps({"path": archive})], "check": self.vl_check()},
        ]
        cs = [c for c in cs if c["key"] not in ("unzip", "7z") or have(c["argv"][0])]
        self.group("extract", cs)
        for c in cs:
            for p in c.get("clean", []):
                shutil.rmtree(p, ignore_errors=True)
        self.time_target("extract: time <= 0.5 x unzip -q -o", "extract", "ours", "unzip", 0.5)
        self.time_target("extract: time <= 0.6 x 7z x", "extract", "ours", "7z", 0.6)

    def crypt(self):
        w = os.path.join(self.work, "crypt")
        os.makedirs(w, exist_ok=True)
        big = os.path.join(self.corpus, "big.bin")
        key_file = os.path.join(w, "age.key")
        recipient = None
        if have("age-keygen"):
            if not os.path.exists(key_file):
                subprocess.run(["age-keygen", "-o", key_file], check=True, capture_output=True)
            with open(key_file) as f:
                for line in f:
                    if line.startswith("# public key:"):
                        recipient = line.split(":", 1)[1].strip()
        o = lambda n: os.path.join(w, n)  # noqa: E731

        def same(path):
            def verify():
                r = subprocess.run(["cmp", "-s", big, path])
                return None if r.returncode == 0 else "%s differs from big.bin" % path
            return verify

        # age asks for a passphrase on its terminal only: `script` gives it a
        # pseudo-terminal whose input is our pipe.
        age_p_enc = ["script", "-qec", "age -p -o %s %s" % (o("age_p.age"), big), "/dev/null"]
        age_p_dec = ["script", "-qec", "age -d -o %s %s" % (o("age_p.dec"), o("age_p.age")), "/dev/null"]
        pw2 = ("%s\n%s\n" % (PASSWORD, PASSWORD)).encode()
        enc = [
            {"key": "ours", "label": "ours vle_encrypt", "clean": [o("ours.vle")], "output": o("ours.vle"),
             "argv": [self.vl, "vle_encrypt", json.dumps({"inPath": big, "outPath": o("ours.vle"),
                                                          "password": PASSWORD})], "check": self.vl_check()},
            {"key": "ref", "label": "reference: streamed 8 MiB, flushed", "clean": [o("ref.vle")],
             "output": o("ref.vle"), "argv": [self.ref, "seal", big, o("ref.vle"), "--flush"]},
            {"key": "ref_nf", "label": "reference: streamed, no flush", "info": True, "clean": [o("ref_nf.vle")],
             "argv": [self.ref, "seal", big, o("ref_nf.vle")]},
            {"key": "age", "label": "age -p (scrypt passphrase)", "clean": [o("age_p.age")],
             "output": o("age_p.age"), "argv": age_p_enc, "kw": {"stdin_data": pw2}},
            {"key": "age_r", "label": "age -r (X25519 recipient)", "info": True, "clean": [o("age_r.age")],
             "argv": ["age", "-r", recipient or "", "-o", o("age_r.age"), big]},
            {"key": "openssl", "label": "openssl enc -aes-256-cbc -pbkdf2", "clean": [o("ossl.enc")],
             "argv": ["openssl", "enc", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:" + PASSWORD, "-in", big,
                      "-out", o("ossl.enc")]},
        ]
        if not (have("age") and have("script")):
            enc = [c for c in enc if not c["key"].startswith("age")]
        if not recipient:
            enc = [c for c in enc if c["key"] != "age_r"]
        if not have("openssl"):
            enc = [c for c in enc if c["key"] != "openssl"]
        self.group("encrypt " + self.big_label, enc)
        ok = {k for k, s in self.results["encrypt " + self.big_label].items() if "error" not in s}
        dec = [
            {"key": "ours", "label": "ours vle_decrypt", "clean": [o("ours.dec")], "verify": same(o("ours.dec")),
             "argv": [self.vl, "vle_decrypt", json.dumps({"inPath": o("ours.vle"), "outPath": o("ours.dec"),
                                                          "password": PASSWORD})], "check": self.vl_check()},
            {"key": "ref", "label": "reference: streamed 8 MiB, flushed", "clean": [o("ref.dec")],
             "argv": [self.ref, "open", o("ref.vle"), o("ref.dec"), "--flush"], "verify": same(o("ref.dec"))},
            {"key": "ref_nf", "label": "reference: streamed, no flush", "info": True, "clean": [o("ref_nf.dec")],
             "argv": [self.ref, "open", o("ref_nf.vle"), o("ref_nf.dec")]},
            {"key": "age", "label": "age -d (scrypt passphrase)", "clean": [o("age_p.dec")],
             "argv": age_p_dec, "kw": {"stdin_data": (PASSWORD + "\n").encode()}, "verify": same(o("age_p.dec"))},
            {"key": "age_r", "label": "age -d -i (X25519 identity)", "info": True, "clean": [o("age_r.dec")],
             "argv": ["age", "-d", "-i", key_file, "-o", o("age_r.dec"), o("age_r.age")]},
            {"key": "openssl", "label": "openssl enc -d -aes-256-cbc -pbkdf2", "clean": [o("ossl.dec")],
             "argv": ["openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-pass", "pass:" + PASSWORD, "-in",
                      o("ossl.enc"), "-out", o("ossl.dec")]},
        ]
        dec = [c for c in dec if c["key"] in ok]
        self.group("decrypt " + self.big_label, dec)
        for n in os.listdir(w):
            if n != "age.key":
                os.unlink(o(n))
        for g, verb in (("encrypt " + self.big_label, "vle_encrypt"), ("decrypt " + self.big_label, "vle_decrypt")):
            self.time_target("%s: time <= 0.5 x age" % verb, g, "ours", "age", 0.5)
            self.time_target("%s: time <= 1.3 x streamed reference" % verb, g, "ours", "ref", 1.3)
            rss = self.value(g, "ours", "rss_kb")
            self.target("%s: peak RSS <= 64 MiB" % verb, rss / 1024 if rss else None, 64.0, "%.1f MiB")

    def listing(self):
        zipf = os.path.join(self.corpus, "zip100k.zip")
        entries = self.meta["tiny"]["entries"]
        cs = [
            {"key": "ours", "label": "ours arch_list (ZIP)", "argv": [self.vl, "arch_list", json.dumps({"path": zipf})],
             "check": self.vl_check(lambda d: None if len(d) == entries else "%d entries" % len(d))},
            {"key": "unzip", "label": "unzip -l", "argv": ["unzip", "-l", zipf]},
        ]
        vl = os.path.join(self.corpus, "tiny100k.vl")
        if os.path.exists(vl):
            pick = "tiny100k/d%03d/f%06d.txt" % ((entries // 2) // 1000, entries // 2)
            xdir = os.path.join(self.work, "x_one")
            cs += [
                {"key": "vl_list", "label": "ours arch_list (.vl)", "info": True, "ours": True,
                 "argv": [self.vl, "arch_list", json.dumps({"path": vl})],
                 "check": self.vl_check(lambda d: None if len(d) == entries else "%d entries" % len(d))},
                {"key": "vl_one", "label": "ours arch_extract one (.vl)", "info": True, "ours": True, "clean": [xdir],
                 "argv": [self.vl, "arch_extract", json.dumps({"path": vl, "names": [pick], "outDir": xdir})],
                 "check": self.vl_check(lambda d: None if d["ok"] == 1 else "errors %s" % d["errors"])},
            ]
        else:
            log("\n(no tiny100k.vl: the engine could not pack it yet)")
        if not have("unzip"):
            cs = [c for c in cs if c["key"] != "unzip"]
        self.group(self.list_label, cs)
        self.time_target("list ZIP: time <= 0.5 x unzip -l", self.list_label, "ours", "unzip", 0.5)
        rss = self.value(self.list_label, "ours", "rss_kb")
        cd = central_directory_size(zipf) / MiB
        self.target("list ZIP: peak RSS <= 2 x central directory (%.1f MiB) + 32 MiB" % cd,
                    rss / 1024 if rss else None, 2 * cd + 32, "%.1f MiB")
        a = self.value(self.list_label, "vl_list", "median")
        b = self.value(self.list_label, "vl_one", "median")
        am = self.value(self.list_label, "vl_list", "min")
        bm = self.value(self.list_label, "vl_one", "min")
        self.target(".vl list + extract one: <= 0.5 s", a + b if a is not None and b is not None else None, 0.5,
                    "%.3f s", am + bm if am is not None and bm is not None else None)

    # ---- on demand: one file larger than memory, and the levels ------------------
    def huge(self):
        """A 4 GiB file (mixed 1 MiB blocks: text, noise, zeros), packed and
        extracted: ours streams it in pieces; zip/unzip for comparison."""
        src_dir = os.path.join(self.work, "huge-src")
        src = os.path.join(src_dir, "huge.dat")
        size = self.a.huge_mib * MiB
        if not os.path.exists(src) or os.path.getsize(src) != size:
            os.makedirs(src_dir, exist_ok=True)
            log("huge: making %s (%d MiB, once)" % (src, self.a.huge_mib))
            rnd = os.urandom(MiB)
            text = (b"vorla archive stream piece 0123456789 " * 30000)[:MiB]
            zero = bytes(MiB)
            with open(src, "wb") as f:
                for i in range(self.a.huge_mib):
                    f.write((text, rnd, zero, text)[i % 4])
        # The first 64 MiB (the mix repeats every 4 MiB): the largest file
        # the engine still reads whole, timed to extrapolate from.
        part_dir = os.path.join(self.work, "huge-part")
        part = os.path.join(part_dir, "part.dat")
        if not os.path.exists(part) or os.path.getsize(part) != 64 * MiB:
            os.makedirs(part_dir, exist_ok=True)
            with open(src, "rb") as f, open(part, "wb") as g:
                g.write(f.read(64 * MiB))
        scale = size / (64 * MiB)
        w = os.path.join(self.work, "huge")
        os.makedirs(w, exist_ok=True)
        ours, zipf, part_vl = os.path.join(w, "ours.vl"), os.path.join(w, "huge.zip"), os.path.join(w, "part.vl")
        cs = [
            {"key": "ours", "label": "ours arch_create (streamed)", "clean": [ours], "output": ours,
             "argv": [self.vl, "arch_create", json.dumps({"sources": [src], "outPath": ours})],
             "check": self.vl_check()},
            {"key": "part", "label": "ours arch_create 64 MiB (whole)", "info": True, "ours": True,
             "clean": [part_vl], "output": part_vl,
             "argv": [self.vl, "arch_create", json.dumps({"sources": [part], "outPath": part_vl})],
             "check": self.vl_check()},
        ]
        if have("zip"):
            cs.append({"key": "zip", "label": "zip (level 6)", "clean": [zipf], "output": zipf,
                       "argv": ["zip", "-q", zipf, "huge.dat"], "kw": {"cwd": src_dir}})
        pack_g = "huge pack %d MiB" % self.a.huge_mib
        self.group(pack_g, cs)
        out_o, out_z, out_p = os.path.join(w, "out-ours"), os.path.join(w, "out-zip"), os.path.join(w, "out-part")
        cs = [
            {"key": "ours", "label": "ours arch_extract (streamed)", "clean": [out_o],
             "argv": [self.vl, "arch_extract", json.dumps({"path": ours, "names": ["huge.dat"], "outDir": out_o})],
             "check": self.vl_check(lambda d: None if d["ok"] == 1 else "errors %r" % d["errors"])},
            {"key": "part", "label": "ours arch_extract 64 MiB (whole)", "info": True, "ours": True,
             "clean": [out_p],
             "argv": [self.vl, "arch_extract", json.dumps({"path": part_vl, "names": ["part.dat"], "outDir": out_p})],
             "check": self.vl_check(lambda d: None if d["ok"] == 1 else "errors %r" % d["errors"])},
        ]
        if have("unzip") and os.path.exists(zipf):
            cs.append({"key": "unzip", "label": "unzip", "clean": [out_z], "argv": ["unzip", "-q", "-o", zipf, "-d", out_z]})
        extract_g = "huge extract %d MiB" % self.a.huge_mib
        self.group(extract_g, cs)
        for p in (out_o, out_z, out_p):
            shutil.rmtree(p, ignore_errors=True)
        for verb, g, peer in (("pack", pack_g, "zip"), ("extract", extract_g, "unzip")):
            t, tp = self.value(g, "ours", "median"), self.value(g, "part", "median")
            self.target("huge %s: time <= 1.1 x the 64 MiB whole-file time x %.0f" % (verb, scale),
                        t / (tp * scale) if t and tp else None, 1.1)
            self.time_target("huge %s: time <= 0.5 x %s" % (verb, peer), g, "ours", peer, 0.5)
            rss = self.value(g, "ours", "rss_kb")
            self.target("huge %s: peak RSS <= 128 MiB" % verb, rss / 1024 if rss else None, 128.0, "%.1f MiB")

    def edit(self):
        """Deleting one small entry of a ZIP of --edit-mib MiB (stored entries
        of 16 MiB each, made once): ours copies every other entry as stored,
        writes a new directory, flushes it and moves it over the old archive.
        Against copying the file with cp, and zip -d for comparison. What
        each part of ours costs on this disk is priced beside it: the copy
        flushed (cp, then sync), the old file freed (rm of a cached copy),
        and all three as tools would do them (cp, sync, mv over the old
        file). Each run that changes a file gets a fresh copy of the archive,
        made outside the timing."""
        w = os.path.join(self.work, "edit")
        os.makedirs(w, exist_ok=True)
        pristine = os.path.join(w, "pristine.zip")
        size = self.a.edit_mib * MiB
        if not os.path.exists(pristine) or os.path.getsize(pristine) < size:
            log("edit: making %s (%d MiB, once)" % (pristine, self.a.edit_mib))
            import zipfile
            with zipfile.ZipFile(pristine, "w", zipfile.ZIP_STORED, allowZip64=True) as z:
                z.writestr("small.txt", b"the entry to delete\n")
                for i in range(max(1, self.a.edit_mib // 16)):
                    with z.open("part%03d.bin" % i, "w", force_zip64=True) as f:
                        for _ in range(16):
                            f.write(os.urandom(MiB))
        ours, peer, copy = os.path.join(w, "ours.zip"), os.path.join(w, "peer.zip"), os.path.join(w, "copy.zip")
        base, old = os.path.join(w, "base.zip"), os.path.join(w, "old.zip")

        def fresh(path):
            return lambda: shutil.copyfile(pristine, path)

        def gone(path):
            def verify():
                r = subprocess.run(["unzip", "-l", path], capture_output=True, text=True)
                return None if r.returncode == 0 and "small.txt" not in r.stdout else "small.txt still listed"
            return verify
        cs = [
            {"key": "ours", "label": "ours arch_delete", "setup": fresh(ours), "output": ours,
             "argv": [self.vl, "arch_delete", json.dumps({"path": ours, "names": ["small.txt"]})],
             "check": self.vl_check(), "verify": gone(ours)},
        ]
        if self.a.baseline:
            # Another build's program on the same work, interleaved: a change measured against what it changed.
            cs.append({"key": "baseline", "label": "ours, --baseline build", "setup": fresh(base), "info": True,
                       "argv": [os.path.join(self.a.baseline, "vl-invoke"), "arch_delete",
                                json.dumps({"path": base, "names": ["small.txt"]})],
                       "check": self.vl_check(), "verify": gone(base)})
        cs += [
            {"key": "cp", "label": "cp (the file copied)", "clean": [copy], "output": copy,
             "argv": ["cp", "--reflink=never", pristine, copy]},
            # What our flush before the move costs, for comparison.
            {"key": "cp_sync", "label": "cp, then sync of the copy", "clean": [copy], "info": True,
             "argv": ["sh", "-c", 'cp --reflink=never "$1" "$2" && sync "$2"', "sh", pristine, copy]},
            # What the move costs where it frees the old archive (its blocks and its cached pages).
            {"key": "rm", "label": "rm of a cached copy", "setup": fresh(old), "info": True, "argv": ["rm", old]},
            {"key": "cp_sync_mv", "label": "cp, sync, mv over the old file", "setup": fresh(old), "clean": [copy],
             "info": True,
             "argv": ["sh", "-c", 'cp --reflink=never "$1" "$2" && sync "$2" && mv "$2" "$3"', "sh", pristine, copy,
                      old]},
        ]
        if have("zip"):
            cs.append({"key": "zip", "label": "zip -d", "setup": fresh(peer), "info": True,
                       "argv": ["zip", "-q", "-d", peer, "small.txt"], "verify": gone(peer)})
        g = "edit: delete one entry of a %d MiB ZIP" % self.a.edit_mib
        self.group(g, cs)
        for p in (ours, peer, copy, base, old):
            if os.path.exists(p):
                os.unlink(p)
        self.time_target("edit: delete one entry of a %d MiB ZIP <= 1.2 x cp of the file" % self.a.edit_mib, g, "ours",
                         "cp", 1.2)
        self.info("edit: the same against cp, then sync of the copy", self.ratio(g, "ours", "cp_sync"),
                  self.ratio(g, "ours", "cp_sync", "min"))
        self.info("edit: the same against cp, sync, mv over the old file", self.ratio(g, "ours", "cp_sync_mv"),
                  self.ratio(g, "ours", "cp_sync_mv", "min"))
        if self.a.baseline:
            self.info("edit: ours against the --baseline build", self.ratio(g, "ours", "baseline"),
                      self.ratio(g, "ours", "baseline", "min"))

    def levels(self):
        """The three levels on the text files of the corpus: time and size."""
        mixed = os.path.join(self.corpus, "mixed")
        exts = (".txt", ".md", ".log", ".csv", ".json", ".xml", ".html", ".htm", ".c", ".h", ".cpp", ".py", ".js",
                ".css", ".ini", ".yaml", ".yml", ".tex", ".rst")
        texts = sorted(os.path.join(d, f) for d, _, fs in os.walk(mixed) for f in fs if f.lower().endswith(exts))
        if not texts:
            log("\n== levels: no text files in the corpus ==")
            return
        w = os.path.join(self.work, "levels")
        os.makedirs(w, exist_ok=True)
        cs = []
        for level in ("fast", "normal", "smallest"):
            out = os.path.join(w, level + ".vl")
            args = json.dumps({"sources": texts, "outPath": out, "level": level}).encode()
            cs.append({"key": level, "label": "ours level %s (%d text files)" % (level, len(texts)), "clean": [out],
                       "output": out, "argv": [self.vl, "arch_create", "-"], "kw": {"stdin_data": args},
                       "check": self.vl_check()})
        self.group("levels", cs)
        sizes = {k: self.value("levels", k, "size") for k in ("fast", "normal", "smallest")}
        self.target("levels: smallest size <= 0.97 x normal",
                    sizes["smallest"] / sizes["normal"] if sizes["smallest"] and sizes["normal"] else None, 0.97, "%.3f")
        self.time_target("levels: fast time <= 0.5 x normal", "levels", "fast", "normal", 0.5)

    def arc(self):
        """On demand only (--only arc): packing corpus/mixed into tar.zst against
        tar -I 'zstd -T0' -cf; extracting everything from a .tar.gz, a
        .tar.zst and a 7z of corpus/mixed, ours (libarchive behind the staged
        writer) against tar xzf, tar --zstd -xf and 7z x; then listing a 7z of
        the tiny entries against 7z l."""
        w = os.path.join(self.work, "arc")
        os.makedirs(w, exist_ok=True)
        mixed = os.path.join(self.corpus, "mixed")
        made = {"tgz": os.path.join(w, "mixed.tar.gz"), "tzst": os.path.join(w, "mixed.tar.zst"),
                "7z": os.path.join(w, "mixed.7z")}
        stamp = os.path.join(w, "scale")
        if not os.path.exists(stamp) or open(stamp).read() != str(self.a.scale):
            for p in made.values():
                if os.path.exists(p):
                    os.unlink(p)
            subprocess.run(["tar", "czf", made["tgz"], "mixed"], cwd=self.corpus, check=True)
            if have("zstd"):
                subprocess.run(["tar", "--zstd", "-cf", made["tzst"], "mixed"], cwd=self.corpus, check=True)
            if have("7z"):
                subprocess.run(["7z", "a", "-bd", "-bso0", "-bsp0", made["7z"], "mixed"], cwd=self.corpus, check=True)
            with open(stamp, "w") as f:
                f.write(str(self.a.scale))
        # Packing corpus/mixed into tar.zst: ours (libarchive's pax writer into
        # libzstd on every processor, level 3) against GNU tar through
        # zstd -T0 (its level 3 too). Each output must list the same files.
        if have("zstd"):
            n_files = self.meta["mixed"]["files"]
            z_ours, z_peer = os.path.join(w, "ours.tar.zst"), os.path.join(w, "peer.tar.zst")

            def listed(path):
                def verify():
                    r = subprocess.run(["sh", "-c", 'zstd -dc "$1" | tar -tf - | grep -vc "/$"', "sh", path],
                                       capture_output=True)
                    got = r.stdout.decode().strip()
                    return None if got == str(n_files) else "lists %s files, not %d" % (got, n_files)
                return verify

            name = "create mixed.tar.zst"
            self.group(name, [
                {"key": "ours", "label": "ours arch_create tar.zst", "clean": [z_ours], "output": z_ours,
                 "argv": [self.vl, "arch_create", json.dumps({"sources": [mixed], "outPath": z_ours,
                                                              "format": "tar.zst"})],
                 "verify": listed(z_ours)},
                {"key": "peer", "label": "tar -I 'zstd -T0' -cf", "clean": [z_peer], "output": z_peer,
                 "argv": ["tar", "-C", self.corpus, "-I", "zstd -T0", "-cf", z_peer, "mixed"],
                 "verify": listed(z_peer)},
            ])
            self.time_target(name + ": time <= 1.0 x tar -I 'zstd -T0' -cf", name, "ours", "peer", 1.0)

        titles = {"tgz": "mixed.tar.gz", "tzst": "mixed.tar.zst", "7z": "mixed.7z"}
        for kind, archive in made.items():
            if not os.path.exists(archive):
                continue
            r = subprocess.run([self.vl, "arch_list", json.dumps({"path": archive})], capture_output=True)
            ans = json.loads(r.stdout.decode("utf-8"))
            if not ans.get("ok"):
                log("\n== arc %s: arch_list failed: %s ==" % (kind, ans.get("msg")))
                continue
            names = [e["name"] for e in ans["data"]]
            files = sum(1 for n in names if not n.endswith("/"))
            x_ours, x_peer = os.path.join(w, "x_ours_" + kind), os.path.join(w, "x_peer_" + kind)
            args_file = os.path.join(w, "args_%s.json" % kind)
            with open(args_file, "w") as f:
                json.dump({"path": archive, "names": names, "outDir": x_ours}, f, ensure_ascii=False)

            def verify(x=x_ours):
                r = subprocess.run(["diff", "-r", "-q", mixed, os.path.join(x, "mixed")], capture_output=True)
                return None if r.returncode == 0 else "differs from the corpus: " + r.stdout.decode()[:300]

            if kind == "tgz":
                peer_c = {"key": "peer", "label": "tar xzf", "clean": [x_peer],
                          "argv": ["sh", "-c", 'mkdir -p "$2" && exec tar xzf "$1" -C "$2"', "sh", archive, x_peer]}
            elif kind == "tzst":
                peer_c = {"key": "peer", "label": "tar --zstd -xf", "clean": [x_peer],
                          "argv": ["sh", "-c", 'mkdir -p "$2" && exec tar --zstd -xf "$1" -C "$2"', "sh", archive,
                                   x_peer]}
            else:
                peer_c = {"key": "peer", "label": "7z x", "clean": [x_peer],
                          "argv": ["7z", "x", "-y", "-bd", "-bso0", "-bsp0", "-o" + x_peer, archive]}
            cs = [
                {"key": "ours", "label": "ours arch_extract (all, %s)" % kind, "clean": [x_ours],
                 "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file}, "verify": verify,
                 "output": archive,
                 "check": self.vl_check(lambda d, n=files: None if d["ok"] == n and d["failed"] == 0
                                        else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))},
                peer_c,
            ]
            name = "extract %s" % titles[kind]
            self.group(name, cs)
            for c in cs:
                for p in c.get("clean", []):
                    shutil.rmtree(p, ignore_errors=True)
            self.time_target("%s: time <= %s x %s" % (name, "1.3" if kind == "7z" else "1.0", peer_c["label"]),
                             name, "ours", "peer", 1.3 if kind == "7z" else 1.0)

        # Listing many entries: a 7z of the tiny files (made once).
        tiny7z = os.path.join(w, "tiny.7z")
        if have("7z"):
            if not os.path.exists(tiny7z):
                subprocess.run(["7z", "a", "-bd", "-bso0", "-bsp0", tiny7z, "tiny100k"], cwd=self.corpus, check=True)
            entries = self.meta["tiny"]["entries"]
            name = "list %s 7z" % "{:,}".format(entries)
            self.group(name, [
                {"key": "ours", "label": "ours arch_list (7z)", "argv": [self.vl, "arch_list",
                                                                     json.dumps({"path": tiny7z})],
                 "check": self.vl_check(lambda d: None if len(d) >= entries else "%d entries" % len(d))},
                {"key": "peer", "label": "7z l", "argv": ["7z", "l", "-bd", tiny7z]},
            ])
            self.time_target(name + ": time <= 1.0 x 7z l", name, "ours", "peer", 1.0)

    def zip(self):
        """On demand only (--only zip): packing corpus/mixed into ZIP, plain
        and with AES, ours against zip -r (level 6) and 7z; every archive is
        tested with unzip -t or 7z t before it counts. Then extracting zip -r's
        archive (against unzip and 7z x) and 7z's AES one (against 7z x -p)."""
        mixed = os.path.join(self.corpus, "mixed")
        w = os.path.join(self.work, "zip")
        os.makedirs(w, exist_ok=True)
        n_files = self.meta["mixed"]["files"]
        out = {k: os.path.join(w, k + ".zip") for k in ("ours", "zip", "7z", "ours_aes", "7z_aes")}

        def tested(path, password=None):
            def verify():
                argv = ["7z", "t", "-p" + password, path] if password else ["unzip", "-tqq", path]
                r = subprocess.run(argv, capture_output=True)
                return None if r.returncode == 0 else "test failed: " + (r.stdout + r.stderr).decode()[-300:]
            return verify

        def ours(key, password=None):
            args = {"sources": [mixed], "outPath": out[key], "format": "zip"}
            if password:
                args["password"] = password
            return {"key": key, "label": "ours arch_create zip" + (" AES" if password else ""), "clean": [out[key]],
                    "output": out[key], "argv": [self.vl, "arch_create", json.dumps(args)],
                    "verify": tested(out[key], password),
                    "check": self.vl_check(lambda d: None if d["count"] >= n_files else "count %d" % d["count"])}

        sevenz = ["7z", "a", "-tzip", "-bd", "-bso0", "-bsp0"]
        cs = [
            ours("ours"),
            {"key": "zip", "label": "zip -r (level 6)", "clean": [out["zip"]], "output": out["zip"],
             "argv": ["zip", "-r", "-q", out["zip"], "mixed"], "kw": {"cwd": self.corpus}},
            {"key": "7z", "label": "7z a -tzip -mx1", "clean": [out["7z"]], "output": out["7z"],
             "argv": sevenz + ["-mx1", out["7z"], "mixed"], "kw": {"cwd": self.corpus}},
        ]
        cs = [c for c in cs if c["key"] == "ours" or have(c["argv"][0])]
        self.group("zip", cs)
        zip_size, ours_size = self.value("zip", "zip", "size"), self.value("zip", "ours", "size")
        self.time_target("zip: time <= 0.40 x zip -r", "zip", "ours", "zip", 0.40)
        self.target("zip: size <= 1.01 x zip -r", ours_size / zip_size if ours_size and zip_size else None, 1.01)
        self.time_target("zip: time <= 1.0 x 7z a -tzip -mx1", "zip", "ours", "7z", 1.0)
        if have("7z"):
            self.group("zip AES", [
                ours("ours_aes", PASSWORD),
                {"key": "7z_aes", "label": "7z a -tzip -mem=AES256", "clean": [out["7z_aes"]],
                 "output": out["7z_aes"], "argv": sevenz + ["-mem=AES256", "-p" + PASSWORD, out["7z_aes"], "mixed"],
                 "kw": {"cwd": self.corpus}},
            ])
            self.time_target("zip AES: time <= 0.5 x 7z a -tzip -mem=AES256", "zip AES", "ours_aes", "7z_aes", 0.5)

        # Extracting a ZIP made by another tool: zip -r's archive, and 7z's
        # AES one (the archives the groups above left behind).

        def extract_group(title, archive, password, peers):
            if not os.path.exists(archive):
                log("\n== %s: %s is missing ==" % (title, archive))
                return False
            listed = subprocess.run([self.vl, "arch_list", json.dumps({"path": archive})], capture_output=True)
            names = [e["name"] for e in json.loads(listed.stdout.decode("utf-8"))["data"]]
            files = [n for n in names if not n.endswith("/")]
            x_ours = os.path.join(w, "x_ours")
            args_file = os.path.join(w, title.replace(" ", "_") + "_args.json")
            args = {"path": archive, "names": names, "outDir": x_ours}
            if password:
                args["password"] = password
            with open(args_file, "w") as f:
                json.dump(args, f, ensure_ascii=False)

            def verify():
                r = subprocess.run(["diff", "-r", "-q", mixed, os.path.join(x_ours, "mixed")], capture_output=True)
                return None if r.returncode == 0 else "differs from the corpus: " + r.stdout.decode()[:300]

            cs = [{"key": "ours", "label": "ours arch_extract (all)", "clean": [x_ours],
                   "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file}, "verify": verify,
                   "check": self.vl_check(lambda d: None if d["ok"] == len(files) and d["failed"] == 0
                                          else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))}]
            for key, label, argv in peers:
                cs.append({"key": key, "label": label, "clean": [os.path.join(w, "x_" + key)],
                           "argv": argv + [os.path.join(w, "x_" + key)] if key == "unzip" else argv})
            self.group(title, [c for c in cs if c["key"] == "ours" or have(c["argv"][0])])
            return True

        sevenx = ["7z", "x", "-y", "-bd", "-bso0", "-bsp0"]
        if extract_group("zip extract", out["zip"], None, [
                ("unzip", "unzip -q -o", ["unzip", "-q", "-o", out["zip"], "-d"]),
                ("7z", "7z x", sevenx + ["-o" + os.path.join(w, "x_7z"), out["zip"]])]):
            self.time_target("zip extract: time <= 0.5 x unzip", "zip extract", "ours", "unzip", 0.5)
            self.time_target("zip extract: time <= 0.6 x 7z x", "zip extract", "ours", "7z", 0.6)
        if have("7z") and extract_group("zip AES extract", out["7z_aes"], PASSWORD, [
                ("7z", "7z x -p", sevenx + ["-p" + PASSWORD, "-o" + os.path.join(w, "x_7z"), out["7z_aes"]])]):
            self.time_target("zip AES extract: time <= 0.6 x 7z x -p", "zip AES extract", "ours", "7z", 0.6)

    def sevenz(self):
        """On demand only (--only sevenz): 7z through the system's 7-Zip
        library in the confined helper. Packing corpus/mixed at normal
        against 7z a -mx5 (time and size; ours tested with 7z t), then
        extracting a header-encrypted 7z of it against 7z x -p, and a
        Deflate64 ZIP of it against 7z x."""
        if not have("7z"):
            log("\n== sevenz: needs 7z ==")
            return
        mixed = os.path.join(self.corpus, "mixed")
        w = os.path.join(self.work, "sevenz")
        os.makedirs(w, exist_ok=True)
        n_files = self.meta["mixed"]["files"]
        ours_7z, peer_7z = os.path.join(w, "ours.7z"), os.path.join(w, "peer.7z")

        def tested(path, password=None):
            def verify():
                argv = ["7z", "t"] + (["-p" + password] if password else []) + [path]
                r = subprocess.run(argv, capture_output=True)
                return None if r.returncode == 0 else "test failed: " + (r.stdout + r.stderr).decode()[-300:]
            return verify

        quiet = ["-bd", "-bso0", "-bsp0"]
        self.group("7z create", [
            {"key": "ours", "label": "ours arch_create 7z (normal)", "clean": [ours_7z], "output": ours_7z,
             "argv": [self.vl, "arch_create", json.dumps({"sources": [mixed], "outPath": ours_7z, "format": "7z"})],
             "verify": tested(ours_7z),
             "check": self.vl_check(lambda d: None if d["count"] >= n_files else "count %d" % d["count"])},
            {"key": "7z", "label": "7z a -mx5", "clean": [peer_7z], "output": peer_7z,
             "argv": ["7z", "a"] + quiet + ["-mx5", peer_7z, "mixed"], "kw": {"cwd": self.corpus}},
        ])
        ours_size, peer_size = self.value("7z create", "ours", "size"), self.value("7z create", "7z", "size")
        self.time_target("7z create: time <= 1.0 x 7z a -mx5", "7z create", "ours", "7z", 1.0)
        self.target("7z create: size <= 1.01 x 7z a -mx5", ours_size / peer_size if ours_size and peer_size else None,
                    1.01)

        # The same work with the helper unconfined (a bench-only build of it):
        # what the confinement costs.
        free_helper = os.path.join(self.a.build, "vl-bench-7z-helper-unconfined")

        def unconfined(c):
            if not os.path.exists(free_helper):
                return []
            c = dict(c)
            c["argv"] = ["env", "VORLA_7Z_HELPER=" + free_helper] + c["argv"]
            return [c]

        def extract_group(title, archive, password):
            listed = subprocess.run([self.vl, "arch_list", json.dumps({"path": archive, "password": password})],
                                    capture_output=True)
            names = [e["name"] for e in json.loads(listed.stdout.decode("utf-8"))["data"]]
            files = [n for n in names if not n.endswith("/")]
            x_ours, x_7z = os.path.join(w, "x_ours"), os.path.join(w, "x_7z")
            args_file = os.path.join(w, title.replace(" ", "_") + "_args.json")
            with open(args_file, "w") as f:
                json.dump({"path": archive, "names": names, "outDir": x_ours, "password": password}, f,
                          ensure_ascii=False)

            def verify():
                r = subprocess.run(["diff", "-r", "-q", mixed, os.path.join(x_ours, "mixed")], capture_output=True)
                return None if r.returncode == 0 else "differs from the corpus: " + r.stdout.decode()[:300]

            counted = self.vl_check(lambda d: None if d["ok"] == len(files) and d["failed"] == 0
                                    else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))
            self.group(title, [
                {"key": "ours", "label": "ours arch_extract (all)", "clean": [x_ours],
                 "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file}, "verify": verify,
                 "check": counted},
                {"key": "7z", "label": "7z x" + (" -p" if password else ""), "clean": [x_7z],
                 "argv": ["7z", "x", "-y"] + quiet + (["-p" + password] if password else []) + ["-o" + x_7z, archive]},
            ] + unconfined({"key": "free", "label": "ours, helper unconfined", "clean": [x_ours], "info": True,
                            "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file},
                            "verify": verify, "check": counted}))

        enc = os.path.join(w, "enc.7z")
        if not os.path.exists(enc):
            subprocess.run(["7z", "a"] + quiet + ["-p" + PASSWORD, "-mhe=on", enc, "mixed"], cwd=self.corpus, check=True)
        extract_group("7z AES extract", enc, PASSWORD)
        self.time_target("7z AES extract: time <= 1.0 x 7z x -p", "7z AES extract", "ours", "7z", 1.0)
        d64 = os.path.join(w, "d64.zip")
        if not os.path.exists(d64):
            subprocess.run(["7z", "a", "-tzip", "-mm=Deflate64"] + quiet + [d64, "mixed"], cwd=self.corpus, check=True)
        extract_group("Deflate64 extract", d64, None)
        self.time_target("Deflate64 extract: time <= 1.0 x 7z x", "Deflate64 extract", "ours", "7z", 1.0)
        for g in ("7z AES extract", "Deflate64 extract"):
            r = self.ratio(g, "ours", "free")
            if r is not None:
                log("  %s: confined / unconfined helper = %.2f" % (g, r))

        # Testing a 1 GiB 7z of big.bin (-mx1) against 7z t, where arch_test exists.
        big7z = os.path.join(w, "big.7z")
        probe = subprocess.run([self.vl, "arch_test", json.dumps({"path": os.path.join(w, "none.7z")})],
                               capture_output=True)
        if b"Command arch_test not found" in probe.stdout + probe.stderr:
            log("\n== 7z test: needs arch_test ==")
            return
        if not os.path.exists(big7z):
            subprocess.run(["7z", "a"] + quiet + ["-mx1", big7z, "big.bin"], cwd=self.corpus, check=True)
        tested_ok = self.vl_check(lambda d: None if d["ok"] == 1 and d["failed"] == 0
                                  else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))
        test_args = [self.vl, "arch_test", json.dumps({"path": big7z})]
        self.group("7z test (1 GiB)", [
            {"key": "ours", "label": "ours arch_test", "argv": test_args, "check": tested_ok},
            {"key": "7z", "label": "7z t", "argv": ["7z", "t"] + quiet + [big7z]},
        ] + unconfined({"key": "free", "label": "ours, helper unconfined", "info": True, "argv": test_args,
                        "check": tested_ok}))
        self.time_target("7z test: time <= 1.0 x 7z t", "7z test (1 GiB)", "ours", "7z", 1.0)

    # ---- corpus -------------------------------------------------------------------
    def small(self):
        """On demand only (--only small): extracting all of a ZIP of 250,000
        small files (10 to 2,000 bytes, deflated, in 400 folders; made once by
        make_corpus.py --only tiny250k) against unzip -q, with peak memory."""
        w = os.path.join(self.work, "small")
        os.makedirs(w, exist_ok=True)
        archive = os.path.join(self.corpus, "tiny250k.zip")
        if self.meta.get("tiny250k", {}).get("entries") != 250000 or not os.path.exists(archive):
            log("corpus: making tiny250k.zip (once; kept in %s)" % self.corpus)
            subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", self.corpus,
                            "--only", "tiny250k"], check=True)
        r = subprocess.run([self.vl, "arch_list", json.dumps({"path": archive})], capture_output=True)
        ans = json.loads(r.stdout.decode("utf-8"))
        if not ans.get("ok"):
            log("\n== small: arch_list failed: %s ==" % ans.get("msg"))
            return
        names = [e["name"] for e in ans["data"] if not e["name"].endswith("/")]
        x_ours, x_unzip = os.path.join(w, "x_ours"), os.path.join(w, "x_unzip")
        args_file = os.path.join(w, "args.json")
        with open(args_file, "w") as f:
            json.dump({"path": archive, "names": names, "outDir": x_ours}, f, ensure_ascii=False)

        def verify():
            r = subprocess.run(["diff", "-r", "-q", x_unzip, x_ours], capture_output=True)
            if os.path.isdir(x_unzip) and r.returncode != 0:
                return "differs from unzip's: " + r.stdout.decode()[:300]
            return None

        cs = [
            {"key": "unzip", "label": "unzip -q", "clean": [x_unzip],
             "argv": ["unzip", "-q", archive, "-d", x_unzip]},
            {"key": "ours", "label": "ours arch_extract (all)", "clean": [x_ours], "ours": True,
             "argv": [self.vl, "arch_extract", "-"], "kw": {"stdin_file": args_file}, "verify": verify,
             "check": self.vl_check(lambda d: None if d["ok"] == len(names) and d["failed"] == 0
                                    else "ok %d failed %d: %s" % (d["ok"], d["failed"], d["errors"][:2]))},
        ]
        if not have("unzip"):
            cs = cs[1:]
        name = "extract 250k tiny zip"
        summary = self.group(name, cs)
        for c in cs:
            for p in c.get("clean", []):
                shutil.rmtree(p, ignore_errors=True)
        ours, peer = summary.get("ours", {}), summary.get("unzip", {})
        if "rss_kb" in ours and "rss_kb" in peer:
            log("  peak memory: ours %.1f MiB, unzip %.1f MiB, ours/unzip = %.1f" % (
                ours["rss_kb"] / 1024, peer["rss_kb"] / 1024, ours["rss_kb"] / peer["rss_kb"]))
        self.time_target("%s: time <= 0.7 x unzip -q" % name, name, "ours", "unzip", 0.7)
        self.target("%s: peak RSS <= 128 MiB" % name,
                    ours["rss_kb"] / 1024 if "rss_kb" in ours else None, 128, unit_fmt="%.0f")

    def open_one(self):
        """On demand only (--only open): opening one entry of the 100,000-entry
        ZIP as a double-click does, entry_open writing it into the private
        folder up to the answer with the file's path (vl-invoke's start
        included), against unzip and 7z taking the same entry out."""
        zipf = os.path.join(self.corpus, "zip100k.zip")
        entries = self.meta["tiny"]["entries"]
        i = entries // 2
        pick = "d%03d/f%06d.txt" % (i // 1000, i)
        w = os.path.join(self.work, "open")
        os.makedirs(w, exist_ok=True)
        # Our private folders go below a runtime folder of the bench's own,
        # emptied before every run.
        runtime = os.path.join(w, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        saved = os.environ.get("XDG_RUNTIME_DIR")
        os.environ["XDG_RUNTIME_DIR"] = runtime

        def written(d):
            if not isinstance(d, str) or not d.startswith(runtime + "/") or not d.endswith("/" + pick):
                return "answered %r" % (d,)
            with open(d, "rb") as f:
                return None if f.read().startswith(b"entry %d " % i) else "wrong content in " + d
        x_unzip, x_7z = os.path.join(w, "x_unzip"), os.path.join(w, "x_7z")
        cs = [
            {"key": "ours", "label": "ours entry_open (ZIP)", "clean": [os.path.join(runtime, "vorla-open")],
             "argv": [self.vl, "entry_open", json.dumps({"path": zipf, "name": pick})],
             "check": self.vl_check(written)},
            {"key": "unzip", "label": "unzip -q (one entry)", "clean": [x_unzip],
             "argv": ["unzip", "-q", zipf, pick, "-d", x_unzip]},
            {"key": "7z", "label": "7z x (one entry)", "clean": [x_7z],
             "argv": ["7z", "x", "-bd", "-y", "-o" + x_7z, zipf, pick]},
        ]
        cs = [c for c in cs if c["key"] == "ours" or have(c["argv"][0])]
        name = "open one entry of {:,}".format(entries)
        try:
            self.group(name, cs)
        finally:
            if saved is None:
                del os.environ["XDG_RUNTIME_DIR"]
            else:
                os.environ["XDG_RUNTIME_DIR"] = saved
            shutil.rmtree(w, ignore_errors=True)
        self.target("%s: ours <= 0.3 s" % name, self.value(name, "ours", "median"), 0.3, "%.3f s",
                    by_min=self.value(name, "ours", "min"))

    def cli(self):
        """On demand only (--only cli): the terminal command. `vorla-cli x` of
        a ZIP of corpus/mixed against 7z x and unzip -q, and `vorla-cli l` of
        the 250,000-entry ZIP against 7z l and unzip -l (standard output to a
        file, as a pipe would take it)."""
        cli = os.path.join(self.a.build, "vorla-cli")
        if not os.path.exists(cli):
            log("\n== cli: %s not built ==" % cli)
            return
        w = os.path.join(self.work, "cli")
        os.makedirs(w, exist_ok=True)
        mixed_zip = os.path.join(self.corpus, "mixed-zip.zip")
        if not os.path.exists(mixed_zip):
            log("corpus: zipping mixed/ with zip -r (once)")
            subprocess.run(["zip", "-q", "-r", mixed_zip, "mixed"], cwd=self.corpus, check=True)
        tiny = os.path.join(self.corpus, "tiny250k.zip")
        if not os.path.exists(tiny):
            subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", self.corpus,
                            "--only", "tiny250k"], check=True)
        x = {k: os.path.join(w, "x_" + k) for k in ("ours", "7z", "unzip")}
        for d in x.values():
            os.makedirs(d, exist_ok=True)

        def verify():
            r = subprocess.run(["diff", "-r", "-q", os.path.join(x["unzip"], "mixed"), os.path.join(x["ours"], "mixed")],
                               capture_output=True)
            return None if r.returncode == 0 else "differs from unzip's: " + r.stdout.decode()[:300]
        contenders = [
            {"key": "ours", "label": "vorla-cli x", "clean": [os.path.join(x["ours"], "mixed")],
             "argv": [cli, "x", mixed_zip, "-o", x["ours"]], "verify": verify},
            {"key": "7z", "label": "7z x", "clean": [os.path.join(x["7z"], "mixed")],
             "argv": ["7z", "x", "-bd", "-y", "-o" + x["7z"], mixed_zip]},
            {"key": "unzip", "label": "unzip -q", "clean": [os.path.join(x["unzip"], "mixed")],
             "argv": ["unzip", "-q", "-o", mixed_zip, "-d", x["unzip"]]},
        ]
        # unzip runs first so that ours is checked against its tree.
        contenders = [c for c in contenders[2:] + contenders[:2] if c["key"] == "ours" or have(c["argv"][0])]
        self.group("cli x mixed zip", contenders)
        for d in x.values():
            shutil.rmtree(d, ignore_errors=True)
        self.time_target("cli x: time <= 0.6 x 7z x", "cli x mixed zip", "ours", "7z", 0.6)

        contenders = [
            {"key": "ours", "label": "vorla-cli l", "argv": [cli, "l", tiny]},
            {"key": "7z", "label": "7z l", "argv": ["7z", "l", tiny]},
            {"key": "unzip", "label": "unzip -l", "argv": ["unzip", "-l", tiny]},
        ]
        contenders = [c for c in contenders if c["key"] == "ours" or have(c["argv"][0])]
        self.group("cli l 250k zip", contenders)
        self.time_target("cli l: time <= 0.5 x 7z l", "cli l 250k zip", "ours", "7z", 0.5)

    def ensure_corpus(self):
        meta_path = os.path.join(self.corpus, "corpus.json")
        meta = {}
        if os.path.exists(meta_path):
            with open(meta_path) as f:
                meta = json.load(f)
        need = []
        if meta.get("mixed", {}).get("scale") != self.a.scale or not os.path.isdir(os.path.join(self.corpus, "mixed")):
            need.append("mixed")
        if meta.get("big", {}).get("bytes") != self.a.big_mib * MiB or not os.path.exists(
                os.path.join(self.corpus, "big.bin")):
            need.append("big")
        if meta.get("tiny", {}).get("entries") != self.a.entries or not os.path.exists(
                os.path.join(self.corpus, "zip100k.zip")):
            need.append("tiny")
        if "tiny" in need or "tiny_vl" not in meta or not os.path.exists(os.path.join(self.corpus, "tiny100k.vl")):
            need.append("vl")
        if need:
            log("corpus: making %s (once; kept in %s)" % (", ".join(need), self.corpus))
            subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), "--out", self.corpus,
                            "--scale", str(self.a.scale), "--big-mib", str(self.a.big_mib), "--entries",
                            str(self.a.entries), "--only", ",".join(need), "--vl-invoke", self.vl], check=True)
            with open(meta_path) as f:
                meta = json.load(f)
        self.meta = meta
        mib = meta["big"]["bytes"] // MiB
        self.big_label = "1 GiB" if mib == 1024 else "%d MiB" % mib
        self.list_label = "list {:,} entries".format(meta["tiny"]["entries"])
        m = meta["mixed"]
        log("corpus: mixed/ %d files, %.1f MB (largest file %.1f MB); big.bin %d MiB; %d tiny entries" % (
            m["files"], m["bytes"] / 1e6, m["largest_file"] / 1e6, meta["big"]["bytes"] // MiB,
            meta["tiny"]["entries"]))

    def report(self):
        log("\n== targets ==")
        for text, status, detail in self.targets:
            log("  %-4s  %-56s %s" % (status, text, detail))
        path = os.path.join(self.a.out, "results-%s.json" % time.strftime("%Y%m%d-%H%M%S"))
        with open(path, "w") as f:
            json.dump({"args": vars(self.a), "corpus": self.meta, "results": self.results,
                       "targets": self.targets}, f, indent=1, ensure_ascii=False)
        log("\nresults saved in %s" % path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", required=True, help="build folder with vl-invoke and vl-bench-ref")
    ap.add_argument("--out", default=os.path.join(HERE, "out"))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--warmup", type=int, default=1, help="untimed rounds first (the VM backs fresh memory slowly)")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("--big-mib", type=int, default=1024)
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--only", default="pack,extract,crypt,list",
                    help="groups to run; also on demand: huge (one --huge-mib file), levels, arc, zip, small, cli, edit, open, sevenz")
    ap.add_argument("--huge-mib", type=int, default=4096, help="size of the huge group's file")
    ap.add_argument("--edit-mib", type=int, default=1024, help="size of the ZIP the edit group deletes from")
    ap.add_argument("--baseline", help="another build folder whose vl-invoke the edit group times beside ours")
    ap.add_argument("--drop-caches", action="store_true", help="drop the page cache before every timed run (root)")
    ap.add_argument("--nice", type=int, default=0,
                    help="run every contender at this niceness (negative needs root): a steadier share of a busy machine")
    ap.add_argument("--quiet-load", type=float, help="before each group, wait until the load average is below this")
    ap.add_argument("--quiet-wait", type=int, default=600, help="longest wait for --quiet-load, in seconds")
    a = ap.parse_args()
    a.out = os.path.abspath(a.out)
    b = Bench(a)
    log("vl bench: %d rounds after %d warm-up, %s cache, niceness %d, load %.2f, %d CPUs" % (
        a.rounds, a.warmup, "cold" if a.drop_caches else "warm", a.nice, loadavg(), os.cpu_count()))
    if loadavg() > 0.5:
        log("warning: the machine is busy (load %.2f); timings will be noisy" % loadavg())
    steps = a.only.split(",")
    if set(steps) - {"edit"}:  # the edit group makes its own archive
        b.ensure_corpus()
    try:
        for step, fn in (("pack", b.pack), ("extract", b.extract), ("crypt", b.crypt), ("list", b.listing),
                         ("huge", b.huge), ("levels", b.levels), ("arc", b.arc), ("zip", b.zip),
                         ("small", b.small), ("cli", b.cli), ("edit", b.edit), ("open", b.open_one),
                         ("sevenz", b.sevenz)):
            if step in steps:
                fn()
    finally:
        for p in (SHM_OUT, SHM_OUT + ".time"):
            if os.path.exists(p):
                os.unlink(p)
    b.report()
    return 0


if __name__ == "__main__":
    sys.exit(main())
