#!/usr/bin/python3
"""Compares two builds of vl-invoke on the same work, interleaved, so that
whatever else the machine does weighs on both alike: pack a folder, extract
all of it, encrypt and decrypt a large file. Prints the median wall time of
each and the ratio new / old.

    bench/ab.py OLD_VL_INVOKE NEW_VL_INVOKE FOLDER BIG_FILE [--rounds N]

Nothing is kept: each run writes into a fresh temporary folder."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def invoke(program, command, args):
    started = time.perf_counter()
    # Through standard input: a list of many names passes the system's limit
    # for one argument.
    run = subprocess.run([program, command, "-"], input=json.dumps(args), capture_output=True, text=True)
    elapsed = time.perf_counter() - started
    answer = json.loads(run.stdout) if run.returncode == 0 else {"ok": False, "msg": run.stdout}
    if not answer.get("ok"):
        raise SystemExit(f"{program} {command} failed: {answer.get('msg')}")
    return elapsed, answer


def one_round(program, folder, big, scratch):
    times = {}
    out = os.path.join(scratch, "a.vl")
    times["pack"], _ = invoke(program, "arch_create", {"sources": [folder], "outPath": out})
    _, listing = invoke(program, "arch_list", {"path": out})
    names = [e["name"] for e in listing["data"] if not e["name"].endswith("/")]
    dest = os.path.join(scratch, "x")
    os.mkdir(dest)
    times["extract"], _ = invoke(program, "arch_extract", {"path": out, "names": names, "outDir": dest})
    enc = os.path.join(scratch, "big.vle")
    times["encrypt"], _ = invoke(program, "vle_encrypt", {"inPath": big, "outPath": enc, "password": "pw"})
    times["decrypt"], _ = invoke(program, "vle_decrypt",
                                 {"inPath": enc, "outPath": os.path.join(scratch, "big.out"), "password": "pw"})
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("folder")
    ap.add_argument("big")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    results = {"old": [], "new": []}
    for r in range(a.rounds + 1):  # the first round warms the caches and is not counted
        for side in ("old", "new") if r % 2 == 0 else ("new", "old"):
            scratch = tempfile.mkdtemp(prefix="vl-ab-")
            try:
                t = one_round(getattr(a, side), a.folder, a.big, scratch)
            finally:
                shutil.rmtree(scratch)
            if r > 0:
                results[side].append(t)
    print(f"{'work':<8} {'old s':>8} {'new s':>8} {'new/old':>8}")
    for work in ("pack", "extract", "encrypt", "decrypt"):
        old = statistics.median(t[work] for t in results["old"])
        new = statistics.median(t[work] for t in results["new"])
        print(f"{work:<8} {old:8.3f} {new:8.3f} {new / old:8.3f}")


if __name__ == "__main__":
    main()
