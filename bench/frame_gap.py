#!/usr/bin/env python3
"""Long work and the window: how smoothly the page draws while a pack of
incompressible data runs, and what the progress reports cost.

  /usr/bin/python3 bench/frame_gap.py [--build DIR] [--mb N] [--rounds N]

1. The longest gap between two animation frames of the page (and the frame
   count) while the test build of the program (vorla-automation, over
   WebKitWebDriver on a private Xvfb display) packs N MB in three files, with
   the compress panel's bar following the reports.
2. The progress overhead: median wall time of `vl-invoke --progress` (reports
   read from a pipe) against plain `vl-invoke`, for arch_create and
   arch_extract of the same files, interleaved over --rounds rounds.

Not part of the test command: build first (cmake --build build), then run.
Needs Xvfb, WebKitWebDriver and python3-xlib (scripts/deps.sh --test)."""
import argparse
import json
import resource
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))

import test_window_progress as wp  # noqa: E402  (the window test's page scripts and session)
from harness import Xvfb, wait_for  # noqa: E402

MB = 1000 * 1000


def make_sources(folder, total_mb):
    per = total_mb // 3
    paths = []
    for i in range(3):
        p = os.path.join(folder, f"noise{i}.bin")
        with open(p, "wb") as f:
            for _ in range(per):
                f.write(os.urandom(MB))
        paths.append(p)
    return paths


def run_invoke(vl_invoke, progress, cmd, args):
    """Wall time and processor time (user + system) of one command; with
    progress, its reports are read from a pipe."""
    argv = [vl_invoke] + (["--progress"] if progress else []) + [cmd, json.dumps(args)]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE if progress else subprocess.DEVNULL)
    took = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
    answer = json.loads(r.stdout)
    if r.returncode != 0 or not answer.get("ok"):
        raise SystemExit(f"{cmd} failed: {r.stdout!r}")
    reports = r.stderr.count(b"\n") if progress else 0
    return took, cpu, reports


def overhead(vl_invoke, sources, work, rounds):
    archive = os.path.join(work, "o.vl")
    out_dir = os.path.join(work, "x")
    times = {(c, p): [] for c in ("pack", "extract") for p in (False, True)}
    cpus = {(c, p): [] for c in ("pack", "extract") for p in (False, True)}
    reports = {}
    for r in range(rounds):
        # Alternating which goes first: each run meets the previous one's
        # writes still going to disk.
        for progress in ((False, True) if r % 2 == 0 else (True, False)):
            if os.path.exists(archive):
                os.remove(archive)
            t, cpu, n = run_invoke(vl_invoke, progress, "arch_create",
                                   {"sources": sources, "outPath": archive, "password": None})
            times[("pack", progress)].append(t)
            cpus[("pack", progress)].append(cpu)
            reports[("pack", progress)] = n
            shutil.rmtree(out_dir, ignore_errors=True)
            names = [os.path.basename(s) for s in sources]
            t, cpu, n = run_invoke(vl_invoke, progress, "arch_extract",
                                   {"path": archive, "names": names, "outDir": out_dir, "password": None})
            times[("extract", progress)].append(t)
            cpus[("extract", progress)].append(cpu)
            reports[("extract", progress)] = n
    for c in ("pack", "extract"):
        plain = statistics.median(times[(c, False)])
        with_sink = statistics.median(times[(c, True)])
        print(f"{c:8s} plain {plain:6.2f} s   with progress {with_sink:6.2f} s   "
              f"ratio {with_sink / plain:5.3f}   (fastest runs {min(times[(c, True)]) / min(times[(c, False)]):5.3f}; "
              f"{reports[(c, True)]} reports)")
        # The wall time of a disk-bound command swings by more than the
        # reports could cost; processor time shows their cost itself.
        print(f"{'':8s} processor time: plain {statistics.median(cpus[(c, False)]):6.2f} s   with progress "
              f"{statistics.median(cpus[(c, True)]):6.2f} s   ratio "
              f"{statistics.median(cpus[(c, True)]) / statistics.median(cpus[(c, False)]):5.3f}")


def frame_gap(program, sources, work):
    wp.PROGRAM = program
    xvfb = Xvfb()
    try:
        s = wp.Session(xvfb, work)
        try:
            d = s.d
            d.run(wp.FRAMES)
            wait_for(lambda: d.run("return window.__frames.count > 10"), 10, what="animation frames")
            d.run("window.__frames.maxGap = 0; window.__frames.count = 0;")
            start = time.monotonic()
            d.run(wp.PACK, {"sources": sources, "outPath": os.path.join(work, "w.vl"), "password": None})
            wait_for(lambda: d.run("return window.__run.state") == "done", 600, interval=0.2, what="the pack")
            took = time.monotonic() - start
            f = d.run("return window.__frames;")
            run = d.run("return window.__run;")
            if not run.get("answer"):
                raise SystemExit(f"the pack failed: {run}")
            print(f"window pack {took:6.2f} s   frames {f['count']} ({f['count'] / took:.0f}/s)   "
                  f"longest frame gap {f['maxGap']:.0f} ms   progress events {len(f['events'])}   "
                  f"bar values {len(f['pcts'])}")
        finally:
            s.close()
    finally:
        xvfb.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--mb", type=int, default=300)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    program = os.path.join(a.build, "vorla-automation")
    vl_invoke = os.path.join(a.build, "vl-invoke")
    for p in (program, vl_invoke):
        if not os.path.exists(p):
            raise SystemExit(f"{p} not found: build first")
    work = tempfile.mkdtemp(prefix="vl-frame-gap-")
    try:
        sources = make_sources(work, a.mb)
        print(f"{a.mb} MB of incompressible data in 3 files; load average {os.getloadavg()[0]:.1f}, "
              f"{os.cpu_count()} cores")
        frame_gap(program, sources, work)
        overhead(vl_invoke, sources, work, a.rounds)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
