"""The window stays alive during long work: the test build of the program
(vorla-automation) driven over WebDriver on a private Xvfb display packs a few
hundred MB of incompressible data while the page counts animation frames.
The page keeps drawing, progress arrives and moves the bar, the cancel button
stops the command and leaves nothing behind, and closing the window during a
pack asks first and, on 取消任务并退出, ends the program with status 0.

The page's own busyRun runs the command with the compress panel's bar (the
test hook window.VLPage), so no file dialog is needed.

usage: /usr/bin/python3 test_window_progress.py PROGRAM ARTIFACT_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import TITLE, Xvfb, wait_for
from test_window_webdriver import Driver, ORIGIN

PROGRAM = ARTIFACTS = None
MB = 1000 * 1000
FILES = 3
FILE_SIZE = 100 * MB
# How smoothly the page draws (its longest frame gap) is measured by the
# bench (bench/frame_gap.py) on a quiet machine. Here, on a machine shared
# with other work, no duration can tell a slow page from a stopped one, so
# the test asks for an order of events instead: frames drawn between progress
# reports. A page blocked by the command gets all reports at once when it
# ends and draws no frame between them, however fast or slow the machine.
MIN_STATES_DRAWN = 2

# Counts animation frames and keeps the longest gap between two of them, the
# bar percentages and progress reports seen, and how many reports had come at
# each frame.
FRAMES = """
const f = window.__frames = {count: 0, maxGap: 0, last: performance.now(), pcts: [], events: [], drawnAt: []};
window.addEventListener('vl-progress', e => f.events.push(e.detail));
const bar = document.querySelector('#cz-progress .progress-text');
function tick() {
  const now = performance.now();
  f.maxGap = Math.max(f.maxGap, now - f.last);
  f.last = now;
  f.count++;
  if (f.drawnAt.at(-1) !== f.events.length) f.drawnAt.push(f.events.length);
  if (!document.getElementById('cz-progress').hidden && f.pcts.at(-1) !== bar.textContent) f.pcts.push(bar.textContent);
  requestAnimationFrame(tick);
}
requestAnimationFrame(tick);
"""

# Packs through the page's busyRun with the compress panel's bar and result
# box; the outcome lands in window.__run.
PACK = """
const P = window.VLPage;
const run = window.__run = {state: 'running', answer: null};
P.busyRun({
  state: {busy: false}, button: document.getElementById('cz-go'), busyText: '压缩中…', sync() {},
  progress: 'cz', result: 'cz-result', failTitle: '压缩失败',
  run: async (step, command) => { run.answer = await command('arch_create', arguments[0]); }
}).then(() => {
  run.state = 'done';
  run.box = Array.from(document.getElementById('cz-result').children).map(c => c.textContent);
  run.boxClass = document.getElementById('cz-result').className;
});
"""

BAR = """
const bar = document.getElementById('cz-progress');
const b = bar.querySelector('.progress-cancel');
return {shown: !bar.hidden, pct: bar.querySelector('.progress-text').textContent,
        line: bar.querySelector('.progress-line').textContent, cancel: b.hidden ? null : b.textContent};
"""


def make_sources(folder):
    paths = []
    for i in range(FILES):
        p = os.path.join(folder, f"noise{i}.bin")
        with open(p, "wb") as f:
            for _ in range(FILE_SIZE // MB):
                f.write(os.urandom(MB))
        paths.append(p)
    return paths


class Session:
    """One program under WebDriver; `status_file` receives its exit status
    (the driver starts the program through a small wrapper that records it)."""

    def __init__(self, xvfb, folder):
        self.status_file = os.path.join(folder, "status")
        self.wrapper = os.path.join(folder, "program.sh")
        with open(self.wrapper, "w") as f:
            f.write(f'#!/bin/sh\n"{PROGRAM}" "$@"\necho $? > "{self.status_file}"\n')
        os.chmod(self.wrapper, 0o755)
        self.d = Driver(xvfb)
        try:
            self.d.start_session(self.wrapper)
            if self.d.s("GET", "/url") != ORIGIN + "index.html":
                self.d.s("POST", "/url", {"url": ORIGIN + "index.html"})
            wait_for(lambda: self.d.run("return document.readyState === 'complete' && !!window.VLPage"), 20,
                     what="the page")
        except Exception:
            sys.stderr.write(self.d.log_text())
            self.d.close()
            raise

    def status(self):
        try:
            with open(self.status_file) as f:
                text = f.read().strip()
            return int(text) if text else None
        except FileNotFoundError:
            return None

    def close(self):
        self.d.close()


class ProgressTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="vl-progress-")
        cls.sources = make_sources(cls.data)
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.close()
        shutil.rmtree(cls.data, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="vl-progress-run-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.s = Session(self.xvfb, self.work)
        self.addCleanup(self.s.close)
        self.d = self.s.d
        self.out = os.path.join(self.work, "out")
        os.mkdir(self.out)

    def start_pack(self, name):
        self.d.run(FRAMES)
        wait_for(lambda: self.d.run("return window.__frames.count > 10"), 30, what="animation frames")
        self.d.run("window.__frames.maxGap = 0; window.__frames.count = 0;")
        self.pack_started = time.monotonic()
        self.d.run(PACK, {"sources": self.sources, "outPath": os.path.join(self.out, name), "password": None})

    # Called once the command has answered: frames came between its reports.
    def check_kept_drawing(self):
        f = self.frames()
        took_ms = (time.monotonic() - self.pack_started) * 1000
        reports = len(f["events"])
        between = [n for n in f["drawnAt"] if 0 < n < reports]
        print(f"frames drawn after {len(between)} of {reports} reports; longest frame gap {f['maxGap']:.0f} ms "
              f"in {took_ms:.0f} ms of the command, load average {os.getloadavg()[0]:.1f}", file=sys.stderr)
        self.assertGreaterEqual(len(between), MIN_STATES_DRAWN,
                                f"frames drawn after {between} of {reports} reports: the page kept drawing")

    def frames(self):
        return self.d.run("return window.__frames;")

    def shot(self, name):
        root = self.xvfb.x.screen().root
        harness.write_png(os.path.join(ARTIFACTS, name + ".png"), *self.xvfb.capture(root))

    def test_page_keeps_drawing_and_the_bar_moves_during_a_pack(self):
        started = time.monotonic()
        self.start_pack("all.vl")
        wait_for(lambda: self.d.run(BAR)["line"].startswith("正在压缩 "), 30, interval=0.05, what="the progress line")
        self.shot("progress-running")
        wait_for(lambda: self.d.run("return window.__run.state") == "done", 300, interval=0.2, what="the pack")
        took = time.monotonic() - started
        run = self.d.run("return window.__run;")
        self.assertEqual(run["answer"]["count"], FILES, run)
        f = self.frames()
        print(f"\npack of {FILES * FILE_SIZE // MB} MB: {took:.1f} s, {f['count']} frames, "
              f"longest frame gap {f['maxGap']:.0f} ms, {len(f['events'])} progress events", file=sys.stderr)
        events = f["events"]
        self.assertGreater(len(events), 5)
        total = FILES * FILE_SIZE
        self.assertTrue(all(e["phase"] == "pack" and e["total"] == total for e in events), events[:3])
        dones = [e["done"] for e in events]
        self.assertEqual(dones, sorted(dones))
        self.assertEqual(dones[-1], total)
        # The bar moved through values between its ends.
        inner = [p for p in f["pcts"] if p not in ("0%", "100%")]
        self.assertGreaterEqual(len(inner), 3, f["pcts"])
        self.assertEqual(sorted(os.listdir(self.out)), ["all.vl"])
        self.assertFalse(self.d.run(BAR)["shown"])
        self.check_kept_drawing()

    def test_cancel_button_stops_the_pack_and_leaves_nothing(self):
        self.start_pack("cancelled.vl")
        # Well inside the work: past the first file.
        wait_for(lambda: any(e["done"] > FILE_SIZE for e in self.frames()["events"]), 120, interval=0.05,
                 what="progress past the first file")
        self.assertEqual(self.d.run(BAR)["cancel"], "取消")
        self.d.run("document.querySelector('#cz-progress .progress-cancel').click();")
        clicked = time.monotonic()
        wait_for(lambda: self.d.run("return window.__run.state") == "done", 60, interval=0.02, what="the answer")
        latency = time.monotonic() - clicked
        print(f"\ncancel during a pack answered after {latency * 1000:.0f} ms", file=sys.stderr)
        run = self.d.run("return window.__run;")
        self.assertEqual(run["box"], ["已取消"])
        self.assertIn("warn", run["boxClass"].split())
        self.assertNotIn("err", run["boxClass"].split())
        self.assertEqual(self.d.run(BAR)["shown"], False)
        self.assertEqual(os.listdir(self.out), [], "no archive and no temporary")
        self.check_kept_drawing()

    def test_closing_during_a_pack_asks_and_quits_with_status_0(self):
        self.start_pack("closed.vl")
        wait_for(lambda: self.frames()["events"], 30, interval=0.05, what="progress")
        x = self.xvfb
        main = wait_for(lambda: x.viewable_windows(), 10, what="the window")
        self.assertEqual(len(main), 1)
        x.close_window(main[0])
        question = wait_for(lambda: [w for w in x.viewable_windows() if w.id != main[0].id], 10,
                            what="the close question")[0]
        self.shot("close-question")
        self.assertEqual(self.s.status(), None, "the program waits for the answer")
        # The right one of the two buttons (继续, 取消任务并退出).
        geo = question.get_geometry()
        env = x.env()
        subprocess.run(["xdotool", "mousemove", "--window", str(question.id), str(geo.width - 60),
                        str(geo.height - 25), "click", "1"], env=env, check=True, timeout=10)
        status = wait_for(lambda: self.s.status() is not None and [self.s.status()], 60, what="the program to exit")
        self.assertEqual(status, [0])
        self.assertEqual(os.listdir(self.out), [], "no archive and no temporary")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
