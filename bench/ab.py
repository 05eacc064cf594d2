#!/usr/bin/python3
"""Compares two builds of vl-invoke on the same work, interleaved, so that
whatever else the machine does weighs on both alike: pack a folder (.vl and
ZIP), extract all of it, encrypt and decrypt a large file, and extract all of
each archive given with --archives (made by other tools: zip, tar, 7z).
Prints the median wall time of each and the ratio new / old.

    bench/ab.py OLD_VL_INVOKE NEW_VL_INVOKE FOLDER BIG_FILE [--rounds N] [--archives A ...]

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


def extract_all(program, archive, dest):
    _, listing = invoke(program, "arch_list", {"path": archive})
    names = [e["name"] for e in listing["data"] if not e["name"].endswith("/")]
    os.mkdir(dest)
    elapsed, _ = invoke(program, "arch_extract", {"path": archive, "names": names, "outDir": dest})
    return elapsed


def one_round(program, folder, big, archives, scratch):
    times = {}
    out = os.path.join(scratch, "a.vl")
    times["pack"], _ = invoke(program, "arch_create", {"sources": [folder], "outPath": out})
    times["extract"] = extract_all(program, out, os.path.join(scratch, "x"))
    times["pack zip"], _ = invoke(program, "arch_create",
                                  {"sources": [folder], "outPath": os.path.join(scratch, "a.zip"), "format": "zip"})
    for k, archive in enumerate(archives):
        times["x " + os.path.basename(archive)] = extract_all(program, archive, os.path.join(scratch, f"a{k}"))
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
    ap.add_argument("--archives", nargs="*", default=[])
    a = ap.parse_args()
    results = {"old": [], "new": []}
    for r in range(a.rounds + 1):  # the first round warms the caches and is not counted
        for side in ("old", "new") if r % 2 == 0 else ("new", "old"):
            scratch = tempfile.mkdtemp(prefix="vl-ab-")
            try:
                t = one_round(getattr(a, side), a.folder, a.big, a.archives, scratch)
            finally:
                shutil.rmtree(scratch)
            if r > 0:
                results[side].append(t)
    print(f"{'work':<24} {'old s':>8} {'new s':>8} {'new/old':>8}")
    for work in results["old"][0]:
        old = statistics.median(t[work] for t in results["old"])
        new = statistics.median(t[work] for t in results["new"])
        print(f"{work:<24} {old:8.3f} {new:8.3f} {new / old:8.3f}")


if __name__ == "__main__":
    main()
