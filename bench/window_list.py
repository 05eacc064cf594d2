#!/usr/bin/env python3
"""A big listing in the real window: the test build of the program
(vorla-automation, over WebKitWebDriver on a private Xvfb display) opens a ZIP
of N entries on the extract panel, as a drop does, and the page's own clock
times what a user waits for; then the program is started anew with the ZIP
on its command line, as `vorla FILE` starts it:

  first rows    from the drop to the first rows drawn, and the part of it
                after the engine's answer reached the page
  memory        the web process's resident memory once listed
  tick          ticking one row until the next frame shows it counted
  全选          ticking every entry
  scroll        the slowest of 20 jumps through the list, each until drawn
  filter        typing a filter, and clearing it, until drawn
  memory        also the program's resident memory once listed, and its peak
  extract all   every entry extracted through the window, as 全部解压 runs
                it (the page's busyRun and bar), against vl-invoke given the
                same arguments; when the bar first moved, the speed it showed
                (median) against the true one, and the program's peak memory
  launch        from starting the program to its first rows (wall clock,
                and of it the part after the page started), and the
                resident memory of the program's process (its peak, and of
                it the pages of mapped files: the system's libraries, shared
                with other processes) and of its web process once listed

  /usr/bin/python3 bench/window_list.py [--build DIR] [--entries N] [--rounds N]

Not part of the test command: build first (cmake --build build), then run.
Needs Xvfb, WebKitWebDriver and python3-xlib (scripts/deps.sh --test)."""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "window"))

from harness import Xvfb, wait_for  # noqa: E402
import test_window_progress as wp  # noqa: E402  (the window test's page session)

# Times the listing's answer on the page's clock: the host bridge hands the
# answer's text to JSON.parse (its object is frozen; JSON.parse is not).
WRAP = """
const parse = JSON.parse;
window.__list = null;
JSON.parse = function (text, reviver) {
  const big = typeof text === 'string' && text.length > 100000;
  const arrived = performance.now();
  const value = parse.call(JSON, text, reviver);
  if (big) window.__list = {arrived, parsed: performance.now(), bytes: text.length};
  return value;
};
"""

# Resolves with the time from the action to the second animation frame after
# it, when what the action changed has been drawn. (The page's policy allows
# no eval: the action is part of the script itself.)
def timed_script(action):
    return ("const done = arguments[arguments.length - 1]; const t0 = performance.now();\n" + action +
            "\nrequestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));")


def web_process_rss_mib(program_pid):
    """Resident memory of the web processes started by the program."""
    kib = 0
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            with open(f"/proc/{pid}/comm") as f:
                comm = f.read().strip()
            if ppid != program_pid or not comm.startswith("WebKitWebProces"):
                continue
            with open(f"/proc/{pid}/status") as f:
                kib += int(next(l for l in f if l.startswith("VmRSS:")).split()[1])
        except (OSError, StopIteration, ValueError, IndexError):
            continue
    return kib / 1024


def parent_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def program_pid(driver, name="vorla-automation"):
    """The program started by this run's WebDriver (other runs of the same
    program may be going on beside it on a shared machine)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            if os.path.basename(argv0) != name.encode():
                continue
            up = int(pid)
            while up > 1:
                up = parent_of(up)
                if up == driver.server.pid:
                    return int(pid)
        except (OSError, ValueError, IndexError):
            continue
    return None


def make_zip(path, entries):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for i in range(entries):
            z.writestr("folder%03d/file_%07d.txt" % (i % 500, i), b"x" * (i % 64))


def one_round(program, archive, entries, work):
    wp.PROGRAM = program
    xvfb = Xvfb()
    try:
        s = wp.Session(xvfb, work)
        try:
            d = s.d
            timed = lambda js: d.run_async(timed_script(js))
            d.run("document.querySelector('.step[data-nav=extract]').click();")
            d.run(WRAP)
            pid = program_pid(d)
            before = web_process_rss_mib(pid) if pid else float("nan")
            d.run("window.__drop = performance.now(); window.dispatchEvent(new CustomEvent('vl-files', {detail: "
                  "{paths: [arguments[0]], source: 'drop', x: -1, y: -1}}));", archive)
            # The first frame with rows, on the page's clock.
            d.run("""const l = document.getElementById('ex-list');
                     (function look() {
                       if (l.querySelector('.row')) window.__rows = performance.now();
                       else requestAnimationFrame(look);
                     })();""")
            wait_for(lambda: d.run("return !!window.__rows"), 300, interval=0.05, what="the first rows")
            t = d.run("return {drop: window.__drop, rows: window.__rows, list: window.__list};")
            count = d.run("return document.getElementById('ex-count').textContent;")
            if str(entries) not in count.replace(",", ""):
                raise SystemExit(f"listed {count!r}, expected {entries}")
            time.sleep(1)
            listed = web_process_rss_mib(pid) if pid else float("nan")
            r = {
                "first rows": t["rows"] - t["drop"],
                "answer arrived": t["list"]["arrived"] - t["drop"],
                "after the answer": t["rows"] - t["list"]["arrived"],
                "  of it JSON.parse": t["list"]["parsed"] - t["list"]["arrived"],
                "web process before MiB": before,
                "web process listed MiB": listed,
                "program listed MiB": process_rss_mib(pid) if pid else float("nan"),
                "program peak MiB": peak_rss_mib(pid) if pid else float("nan"),
            }
            r["tick"] = timed("document.querySelector('#ex-list .row-check:not(:disabled)').click();")
            r["全选"] = timed("document.getElementById('ex-check-all').click();")
            sel = d.run("return document.getElementById('ex-sel-count').textContent;")
            if str(entries) not in sel.replace(",", ""):
                raise SystemExit(f"全选 counted {sel!r}")
            r["scroll (slowest of 20)"] = max(
                timed(f"const l = document.getElementById('ex-list'); l.scrollTop = l.scrollHeight * {k} / 21;")
                for k in range(1, 21))
            r["filter"] = timed("const f = document.getElementById('ex-filter'); f.value = 'file_00012';"
                                "f.dispatchEvent(new Event('input'));")
            r["filter cleared"] = timed("const f = document.getElementById('ex-filter'); f.value = '';"
                                        "f.dispatchEvent(new Event('input'));")
            r["web process after MiB"] = web_process_rss_mib(pid) if pid else float("nan")
            return r
        finally:
            s.close()
    finally:
        xvfb.close()


def status_mib(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(next(l for l in f if l.startswith(key + ":")).split()[1]) / 1024
    except (OSError, StopIteration, ValueError):
        return float("nan")


def process_rss_mib(pid):
    return status_mib(pid, "VmRSS")


def file_rss_mib(pid):
    """The part of the resident memory that is pages of mapped files (the
    system's libraries, shared with other processes)."""
    return status_mib(pid, "RssFile")


def launch_round(program, archive, entries, work):
    """The program started with the archive on its command line, as
    `vorla FILE` starts it: from the launch to the first rows drawn, on the
    wall clock (the program's start included) and on the page's clock (from
    the page's start), then the memory of the program's own process and of
    its web process."""
    xvfb = Xvfb()
    d = None
    try:
        d = wp.Driver(xvfb)
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation", archive]}}}}
        started = time.monotonic()
        d.session = d.request("POST", "/session", caps)["sessionId"]
        d.s("POST", "/timeouts", {"script": 30000, "pageLoad": 30000})
        page = wait_for(lambda: d.run("return document.querySelector('#ex-list .row') ? performance.now() : null;"),
                        300, interval=0.02, what="the first rows")
        wall = time.monotonic() - started
        count = d.run("return document.getElementById('ex-count').textContent;")
        if str(entries) not in count.replace(",", ""):
            raise SystemExit(f"listed {count!r}, expected {entries}")
        time.sleep(1)
        pid = program_pid(d)
        return {
            "launch: first rows": wall * 1000,
            "launch: of it on the page": page,
            "launch: program MiB": process_rss_mib(pid) if pid else float("nan"),
            "launch: program peak MiB": peak_rss_mib(pid) if pid else float("nan"),
            "launch:   of it files MiB": file_rss_mib(pid) if pid else float("nan"),
            "launch: web process MiB": web_process_rss_mib(pid) if pid else float("nan"),
        }
    finally:
        if d is not None:
            d.close()
        xvfb.close()


def peak_rss_mib(pid):
    """The process's peak resident memory so far (VmHWM)."""
    return status_mib(pid, "VmHWM")


# Runs 全部解压's command through the page's own busyRun with the extract
# panel's bar (the folder dialog left out) and watches the bar every frame:
# when its fill first moves and each speed the line shows.
EXTRACT = """
const done = arguments[arguments.length - 1];
const P = window.VLPage;
const bar = document.getElementById('ex-progress');
const w = {t0: performance.now(), moved: null, speeds: []};
let line = '';
(function look() {
  if (w.end !== undefined) return;
  const now = performance.now() - w.t0;
  if (w.moved === null && parseFloat(bar.querySelector('.progress-fill').style.width) > 0) w.moved = now;
  const text = bar.querySelector('.progress-line').textContent;
  const m = text !== line && /([0-9.]+) (B|KB|MB|GB)\\/s/.exec(text);
  if (m) w.speeds.push(parseFloat(m[1]) * {B: 1, KB: 1024, MB: 1048576, GB: 1073741824}[m[2]]);
  line = text;
  requestAnimationFrame(look);
})();
P.busyRun({state: {busy: false}, button: document.getElementById('ex-all'), busyText: '', sync() {},
  progress: 'ex', result: 'ex-result', failTitle: '',
  run: async (step, command) => { w.answer = await command('arch_extract', arguments[0]); }
}).then(() => { w.end = performance.now() - w.t0; done(w); }, e => done({refused: String(e)}));
"""


def extract_round(program, vl_invoke, archive, entries, work, by_name=False):
    """Extracting every entry through the window, as 全部解压 runs it once
    the folder is chosen, against the headless driver given the same
    arguments; the program's peak memory meanwhile, when the bar first
    moved, and the speeds it showed against the true one (the entries'
    bytes over the whole time)."""
    wp.PROGRAM = program
    args = {"path": archive, "all": True, "outDir": os.path.join(work, "x_window"), "smart": True, "password": None}
    if by_name:
        del args["all"]
        with zipfile.ZipFile(archive) as z:
            args["names"] = z.namelist()
    os.makedirs(args["outDir"])
    xvfb = Xvfb()
    try:
        s = wp.Session(xvfb, work)
        try:
            d = s.d
            d.s("POST", "/timeouts", {"script": 600000, "pageLoad": 30000})
            d.run("document.querySelector('.step[data-nav=extract]').click();")
            pid = program_pid(d)
            before = peak_rss_mib(pid) if pid else float("nan")
            got = d.run_async(EXTRACT, args)
            if not isinstance(got.get("answer"), dict) or got["answer"].get("ok") != entries:
                raise SystemExit(f"window extraction: {str(got)[:300]}")
            peak = peak_rss_mib(pid) if pid else float("nan")
        finally:
            s.close()
    finally:
        xvfb.close()
    shutil.rmtree(args["outDir"], ignore_errors=True)
    with zipfile.ZipFile(archive) as z:
        true_speed = sum(i.file_size for i in z.infolist()) * 1000 / got["end"]
    args_file = os.path.join(work, "args.json")
    args["outDir"] = os.path.join(work, "x_engine")
    os.makedirs(args["outDir"])
    with open(args_file, "w") as f:
        json.dump(args, f)
    started = time.monotonic()
    with open(args_file, "rb") as f:
        r = subprocess.run([vl_invoke, "arch_extract", "-"], stdin=f, capture_output=True, check=True)
    engine_ms = (time.monotonic() - started) * 1000
    shutil.rmtree(args["outDir"], ignore_errors=True)
    if not json.loads(r.stdout)["ok"]:
        raise SystemExit(f"engine extraction: {r.stdout[:200]!r}")
    speeds = got["speeds"] or [float("nan")]
    return {"extract all: window": got["end"], "extract all: engine alone": engine_ms,
            "extract all: window / engine": got["end"] / engine_ms,
            "extract all: bar first moved": got["moved"] if got["moved"] is not None else float("nan"),
            "extract all: speed shown KB/s": statistics.median(speeds) / 1024,
            "extract all: true speed KB/s": true_speed / 1024,
            "extract all: program peak MiB": peak,
            "extract all:   before it MiB": before}


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--entries", type=int, default=100000)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--names", action="store_true",
                    help="extract by naming every entry (builds that do not take all: true)")
    a = ap.parse_args()
    program = os.path.join(a.build, "vorla-automation")
    if not os.path.exists(program):
        raise SystemExit(f"{program} not found: build first")
    work = tempfile.mkdtemp(prefix="vl-window-list-")
    try:
        archive = os.path.join(work, "big.zip")
        make_zip(archive, a.entries)
        print(f"{a.entries} entries ({os.path.getsize(archive) / 1e6:.1f} MB ZIP); "
              f"load average {os.getloadavg()[0]:.1f}, {os.cpu_count()} cores; median of {a.rounds} rounds")
        vl_invoke = os.path.join(a.build, "vl-invoke")
        rounds = [dict(one_round(program, archive, a.entries, work), **launch_round(program, archive, a.entries, work),
                       **extract_round(program, vl_invoke, archive, a.entries, work, a.names))
                  for _ in range(a.rounds)]
        for key in rounds[0]:
            values = [r[key] for r in rounds]
            unit, form = ("", ".2f") if key.endswith("/ engine") else ("", ".0f") if key.endswith(("MiB", "KB/s")) else (" ms", ".0f")
            print(f"  {key:30s} {statistics.median(values):8{form}}{unit}   "
                  f"(min {min(values):{form}}, max {max(values):{form}})")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
