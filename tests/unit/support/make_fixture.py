#!/usr/bin/env python3
"""Runs a fixture script once into DIR: the script writes into a fresh
sibling folder, which becomes DIR, with a stamp file, only when the script
succeeded. Test programs find their files there instead of making them in
every test process.

Usage: make_fixture.py [--fresh] SCRIPT DIR
  --fresh  make it again even if DIR is already made (the CTest fixture's
           setup does this, so a changed script takes effect on the next run)
"""
import os
import shutil
import subprocess
import sys
import tempfile

STAMP = ".made"


def main(argv):
    fresh = argv[:1] == ["--fresh"]
    if fresh:
        argv = argv[1:]
    if len(argv) != 2:
        sys.exit(__doc__)
    script, target = os.path.abspath(argv[0]), os.path.abspath(argv[1])
    if not fresh and os.path.exists(os.path.join(target, STAMP)):
        return 0
    parent = os.path.dirname(target)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=os.path.basename(target) + ".", dir=parent)
    try:
        subprocess.run([sys.executable, script, work], check=True)
        open(os.path.join(work, STAMP), "w").close()
        old = target + ".old." + os.path.basename(work)
        if os.path.exists(target):
            os.rename(target, old)
        try:
            os.rename(work, target)
        except OSError:
            # Another process made it at the same moment: theirs is as good.
            if not os.path.exists(os.path.join(target, STAMP)):
                raise
        shutil.rmtree(old, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
