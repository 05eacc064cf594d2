"""Files reaching the real program from the desktop, on a private Xvfb display:
a file named on the command line opens in its panel, files dragged onto the
window by an XDND drag source land in the panel under the drop point (seen in
the page through WebDriver on the test build), and a second launch hands its
file to the first window, whose page then shows it.

usage: /usr/bin/python3 test_window_files.py AUTOMATION_PROGRAM PROGRAM VL_INVOKE ARTIFACT_DIR"""
import json
import os
import subprocess
import sys
import tempfile
import unittest
import zipfile

import harness
from harness import Process, Xvfb, wait_for
from test_window_webdriver import Driver
from xdnd import DragSource, file_uris

AUTOMATION = PROGRAM = VL_INVOKE = ARTIFACTS = None


def make_inputs(folder):
    """A ZIP written by Python's zipfile, a .vl made by the engine, a .vle, a file and a folder."""
    p = lambda *parts: os.path.join(folder, *parts)
    with zipfile.ZipFile(p("a.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("docs/readme.txt", "hello " * 100)
        z.writestr("pic.png", b"\x89PNG" + bytes(300))
        z.writestr("notes.md", "# notes")
    with open(p("notes.txt"), "w") as f:
        f.write("n" * 3000)
    os.makedirs(p("photos", "trip"))
    with open(p("photos", "trip", "b.mp4"), "wb") as f:
        f.write(bytes(5000))
    with open(p("photos", "c.txt"), "w") as f:
        f.write("c" * 120)
    run = subprocess.run([VL_INVOKE, "arch_create", "-"], capture_output=True, timeout=60,
                         input=json.dumps({"sources": [p("notes.txt"), p("photos")], "outPath": p("b.vl")}).encode())
    assert run.returncode == 0 and json.loads(run.stdout)["ok"], run.stdout
    run = subprocess.run([VL_INVOKE, "vle_encrypt", "-"], capture_output=True, timeout=60,
                         input=json.dumps({"inPath": p("notes.txt"), "outPath": p("c.vle"),
                                           "password": "pw1234"}).encode())
    assert run.returncode == 0 and json.loads(run.stdout)["ok"], run.stdout
    return p


# The page state these tests look at.
STATE = """
const $ = (id) => document.getElementById(id);
return {
  shown: ['compress', 'extract', 'crypt'].filter((p) => !$('panel-' + p).hidden),
  exName: $('ex-info').hidden ? null : $('ex-name').textContent,
  exCount: $('ex-count').textContent,
  czRows: Array.from(document.querySelectorAll('#cz-items .row')).map((r) =>
    r.querySelector('.row-name').textContent + ' ' + r.querySelector('.row-size').textContent),
  czSum: $('cz-sum').textContent,
  crMode: document.querySelector('#cr-mode .active').getAttribute('data-mode'),
  crName: $('cr-info').hidden ? null : $('cr-name').textContent,
  lit: Array.from(document.querySelectorAll('.dropzone.drag-over')).map((e) => e.id),
  files: window.__files || [],
};
"""

# Records what the shell hands over, to compare the drop position.
RECORD = """
if (!window.__recording) {
  window.__recording = true;
  window.__files = [];
  window.__drags = [];
  window.addEventListener('vl-files', (e) => window.__files.push(e.detail));
  window.addEventListener('vl-drag', (e) => window.__drags.push(e.detail.over));
}
"""

RECT = """
const r = document.querySelector(arguments[0]).getBoundingClientRect();
return [r.left, r.top, r.width, r.height];
"""


class FilesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vl-files-")
        cls.p = staticmethod(make_inputs(cls.tmp.name))
        cls.xvfb = Xvfb()
        # The command line names an archive: the program opens with it.
        cls.driver, cls.window = harness.start_program(Driver, cls.xvfb, AUTOMATION, cls.p("a.zip"),
                                                       cleanup=(cls.xvfb.close, cls.tmp.cleanup))

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.xvfb.close()
        cls.tmp.cleanup()

    def state(self):
        return self.driver.run(STATE)

    def shot(self, name, win=None):
        harness.write_png(os.path.join(ARTIFACTS, name), *self.xvfb.capture(win or self.window))

    def root_point(self, selector):
        """The middle of a page element in root coordinates (the page fills the window)."""
        left, top, width, height = self.driver.run(RECT, selector)
        origin = self.window.translate_coords(self.xvfb.x.screen().root, 0, 0)
        return -origin.x + int(left + width / 2), -origin.y + int(top + height / 2), int(left + width / 2), int(top + height / 2)

    def show(self, panel):
        self.driver.run("document.querySelector('.step[data-nav=' + arguments[0] + ']').click()", panel)

    def drag(self, paths, selector, while_over=None, drop=True):
        rx, ry, px, py = self.root_point(selector)
        source = DragSource(self.xvfb.name)
        try:
            result = source.drag(self.window, rx, ry, file_uris(paths), while_over=while_over, drop=drop)
        finally:
            source.close()
        return result, (px, py)

    def test_1_launch_opens_the_named_archive(self):
        got = wait_for(lambda: (lambda s: s if s["exName"] == "a.zip" else None)(self.state()), 30,
                       what="the launched archive to be listed")
        self.assertEqual(got["shown"], ["extract"])
        self.assertEqual(got["exCount"], "3 个文件")

    def test_2_drops_land_in_the_panel_under_the_drop_point(self):
        wait_for(lambda: self.state()["exName"] == "a.zip", 30, what="the page")
        self.driver.run(RECORD)
        p = self.p

        # Compress: a file and a folder join the list with their real sizes;
        # while the drag is over the window the drop zone shows its hover look.
        self.show("compress")
        lit = []
        result, at = self.drag([p("notes.txt"), p("photos")], "#cz-drop",
                               while_over=lambda: lit.append(wait_for(lambda: self.state()["lit"], 10,
                                                                      what="the hover look")))
        self.assertEqual(result, {"accepted": True, "finished": True, "requested": True})
        self.assertEqual(lit, [["cz-drop"]])
        got = wait_for(lambda: (lambda s: s if len(s["czRows"]) == 2 and "-" not in s["czSum"] else None)(self.state()),
                       20, what="the compress list")
        self.assertEqual(got["czRows"], ["notes.txt 2.9 KB", "photos/ 5.0 KB"])
        self.assertEqual(got["czSum"], "已选 2 项 · 合计 7.9 KB")
        self.assertEqual(got["lit"], [])
        files = got["files"][-1]
        self.assertEqual(files["source"], "drop")
        self.assertEqual(files["paths"], [p("notes.txt"), p("photos")])
        self.assertLessEqual(abs(files["x"] - at[0]) + abs(files["y"] - at[1]), 2, (files, at))

        # Extract: the dropped archive opens.
        self.show("extract")
        self.drag([p("b.vl")], "#ex-drop")
        got = wait_for(lambda: (lambda s: s if s["exName"] == "b.vl" else None)(self.state()), 20,
                       what="the dropped archive")
        self.assertEqual(got["exCount"], "3 个文件")

        # Encrypt: a .vle becomes the chosen file, in decrypt mode.
        self.show("crypt")
        self.drag([p("c.vle")], "#cr-drop")
        got = wait_for(lambda: (lambda s: s if s["crName"] == "c.vle" else None)(self.state()), 20,
                       what="the dropped .vle")
        self.assertEqual((got["shown"], got["crMode"]), (["crypt"], "dec"))

        # Onto the extract step while the encrypt panel is shown: the archive opens there.
        self.drag([p("a.zip")], '.step[data-nav="extract"]')
        got = wait_for(lambda: (lambda s: s if s["exName"] == "a.zip" else None)(self.state()), 20,
                       what="the archive dropped on the step")
        self.assertEqual(got["shown"], ["extract"])

        # A drag that leaves again takes the hover look with it and drops nothing.
        before = len(self.state()["files"])
        self.drag([p("notes.txt")], "#ex-drop", drop=False)
        wait_for(lambda: self.state()["lit"] == [], 10, what="the hover look to go")
        self.assertEqual(self.driver.run("return window.__drags.slice(-2)"), [True, False])
        self.assertEqual(len(self.state()["files"]), before)

    def test_3_second_launch_hands_its_file_to_the_first_window(self):
        """The plain program under a private session bus; its page is seen through the window's pixels:
        the active step (orange) moves from compress to extract once b.vl arrives."""
        wait_for(lambda: self.state()["exName"], 30, what="the page")
        steps = {n: self.driver.run(RECT, f'.step[data-nav="{n}"]') for n in ("compress", "extract")}
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().decode().strip()
        self.assertTrue(address, "a private session bus")
        env = self.xvfb.env(DBUS_SESSION_BUS_ADDRESS=address)
        others = {w.id for w in self.xvfb.viewable_windows()}
        first = Process([PROGRAM], env=env)
        self.addCleanup(first.stop)
        win = wait_for(lambda: [w for w in self.xvfb.viewable_windows() if w.id not in others], 30,
                       what="the first window")[0]

        def active():
            rows = self.xvfb.capture(win)[2]
            found = []
            for name, (left, top, width, height) in steps.items():
                y, x = int(top + height / 2), int(left + 5)  # inside the pill, left of the dot
                r, g, b = rows[y][3 * x:3 * x + 3]
                if harness.is_brand_orange(r, g, b):
                    found.append(name)
            return found

        wait_for(lambda: active() == ["compress"], 30, what="the first page to be drawn")
        second = subprocess.run([PROGRAM, self.p("b.vl")], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        wait_for(lambda: active() == ["extract"], 20, what="the handed-over archive to show")
        self.shot("files-second-launch.png", win)
        self.assertEqual(len([w for w in self.xvfb.viewable_windows() if w.id not in others]), 1,
                         "the second launch opened no window of its own")
        self.xvfb.close_window(win)
        self.assertEqual(first.wait(timeout=20), 0)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    AUTOMATION, PROGRAM, VL_INVOKE, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)
