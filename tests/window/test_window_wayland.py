"""The program as a Wayland client: the real program (the automation build)
in a weston desktop nested in a private Xvfb display (harness.Weston), with
the real mouse (xdotool, through weston's X window). Entries of a ZIP made
by `zip` and of a 7z made by `7z` dragged out of the list reach the
project's drop target (tests/window/drop_target.c, a Wayland client of the
same desktop) byte for byte: one entry, three ticked ones, a whole folder;
a drag dropped where nothing takes files (weston's panel) writes nothing;
a double-click opens an entry with the desktop's default application (a
stub handler records what it got); a file dragged from another program
(the drop target's drag source mode) onto the open ZIP reaches the page
where it was dropped and is added; and the window never touches the X
display.

Weston places each new window where it likes, so the page's place on the
screen is found from a marker the test paints into the page.

Exits with 77 (skipped) where weston is not installed.

usage: /usr/bin/python3 test_window_wayland.py AUTOMATION_PROGRAM DROP_TARGET ARTIFACT_DIR"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import zipfile

import harness
from harness import Process, Weston, Xvfb, wait_for
from test_window_inside import RECT, STATE
from test_window_webdriver import Driver

AUTOMATION = DROP_TARGET = ARTIFACTS = None


# The stub default application: it appends {path, content} to the record.
RECORDER = """import json, sys
with open(sys.argv[2], "rb") as f:
    content = f.read().decode("utf-8", "replace")
with open(sys.argv[1], "a") as out:
    out.write(json.dumps({"path": sys.argv[2], "content": content}) + "\\n")
"""

# A block of pure green at the page's top left corner, over everything.
MARK = """
const m = document.createElement('div');
m.id = 'vl-test-mark';
m.style.cssText = 'position:fixed;left:0;top:0;width:16px;height:16px;background:#00ff00;z-index:2147483647';
document.body.appendChild(m);
return [window.innerWidth, window.innerHeight, window.devicePixelRatio];
"""

FILES = {
    "notes.txt": b"plain notes\n",
    "blob.bin": bytes((i * 7 + 3) % 251 for i in range(70000)),
    "docs/a.txt": b"aaaa\n",
    "docs/sub/b.txt": b"bb\n",
    "docs/\u4e2d\u6587.txt": "\u4e2d\u6587\u5185\u5bb9\n".encode(),
}


def make_archives(folder):
    """The same tree as a ZIP by `zip` and as a 7z by `7z`."""
    tree = os.path.join(folder, "tree")
    for name, data in FILES.items():
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        with open(os.path.join(tree, name), "wb") as f:
            f.write(data)
    made = {}
    for kind, argv in (("zip", ["zip", "-qr"]), ("7z", ["7z", "a", "-bd", "-bso0"])):
        out = os.path.join(folder, "made." + kind)
        subprocess.run(argv + [out, "notes.txt", "blob.bin", "docs"], cwd=tree, check=True, timeout=60)
        made[kind] = out
    return made


def tree_of(path):
    """{relative name: bytes} of the files below `path` (or of the file itself)."""
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return {os.path.basename(path): f.read()}
    got = {}
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            with open(full, "rb") as f:
                got[os.path.relpath(full, os.path.dirname(path))] = f.read()
    return got


class WaylandTest(unittest.TestCase):
    # Weston's output in pixels, inside a larger X screen (the pointer needs
    # room outside it), and its scale.
    OUT_W, OUT_H, SCALE = 1700, 950, 1

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vl-wayland-")
        cls.archives = make_archives(cls.tmp.name)
        cls.record = os.path.join(cls.tmp.name, "opened.jsonl")
        cls.xvfb = Xvfb(cls.OUT_W + 100, cls.OUT_H + 50)
        cls.runtime = harness.private_runtime(cls.xvfb)
        cls.weston = cls.target = cls.driver = None
        try:
            cls.weston = Weston(cls.xvfb, cls.runtime, cls.OUT_W, cls.OUT_H, cls.SCALE)
            env = cls.weston.env()
            recorder = os.path.join(cls.tmp.name, "record.py")
            with open(recorder, "w") as f:
                f.write(RECORDER)
            harness.default_handler(env, "vl-test-open", "Recorder", recorder, [cls.record], ["text/plain"])
            # What another program offers to be dropped on the window.
            cls.offered = os.path.join(cls.tmp.name, "\u62d6\u5165 1.txt")
            with open(cls.offered, "wb") as f:
                f.write(b"dropped in\n")
            # Maximized first, so that it fills the desktop behind the window.
            cls.drops = tempfile.TemporaryFile(mode="w+")
            cls.target = Process([DROP_TARGET, "--maximized"], env=env, stdout=cls.drops)
            wait_for(lambda: cls.drop_lines_of(cls.drops, ready=True), 30, what="the drop target")
            time.sleep(1)  # mapped and maximized before the window comes
            cls.driver = Driver(cls.weston)
            cls.driver.start_session(AUTOMATION, cls.archives["zip"])
        except Exception:
            if cls.driver is not None:
                sys.stderr.write(cls.driver.log_text())
            if cls.weston is not None:
                sys.stderr.write(cls.weston.log_text())
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.driver is not None:
            cls.driver.close()
        if cls.target is not None:
            cls.target.stop()
            cls.drops.close()
        if cls.weston is not None:
            cls.weston.close()
        cls.driver = cls.target = cls.weston = None
        cls.xvfb.close()
        cls.tmp.cleanup()

    @staticmethod
    def drop_lines_of(stream, ready=False):
        stream.seek(0)
        lines = [json.loads(l) for l in stream.read().splitlines() if l.strip()]
        return lines[:1] if ready else lines[1:]  # after {"ready"}

    def drop_lines(self):
        return self.drop_lines_of(self.drops)

    # ---- the page on the screen -----------------------------------------------

    def find_block(self, colour):
        """(x, y, width, height) on weston's output of the first block of `colour` (RGB bytes), or None."""
        _, _, rows = self.weston.capture()
        run = colour * 8
        for y, row in enumerate(rows):
            at = row.find(run)
            while at >= 0 and at % 3:
                at = row.find(run, at + 1)
            if at < 0:
                continue
            end = at
            while row[end:end + 3] == colour:
                end += 3
            bottom = y
            while bottom < len(rows) and rows[bottom][at:at + 3] == colour:
                bottom += 1
            return at // 3, y, (end - at) // 3, bottom - y
        return None

    def page_origin(self):
        """Where the page's top left corner is on weston's output (in its pixels), and the page's size
        (in the page's)."""
        width, height, ratio = self.driver.run(MARK)
        self.assertEqual(ratio, self.SCALE, "the page is drawn at the output's scale")

        try:
            x, y, _, _ = wait_for(lambda: self.find_block(b"\x00\xff\x00"), 10, interval=0.3,
                                  what="the marker painted into the page")
        finally:
            self.driver.run("document.getElementById('vl-test-mark').remove()")
        return x, y, width, height

    def listed(self, name):
        return wait_for(lambda: (lambda s: s if s["name"] == name and s["rows"] else None)(self.driver.run(STATE)),
                        30, what=f"{name} to be listed")

    def open_archive(self, path):
        """As the shell hands over a file from a later launch."""
        self.driver.run("window.dispatchEvent(new CustomEvent('vl-files', {detail: "
                        "{paths: [arguments[0]], source: 'launch', x: -1, y: -1}}))", path)
        self.listed(os.path.basename(path))
        self.origin = self.page_origin()

    def point(self, name, part=None, folder=False):
        """The output coordinates of a row's middle (or of an element inside it)."""
        if folder:
            left, top, width, height = self.driver.run(
                "const r = Array.from(document.querySelectorAll('#ex-rows .folder-row')).find("
                "(r) => r.querySelector('.row-name').textContent === arguments[0]);"
                "const b = r.querySelector('.row-size').getBoundingClientRect();"
                "return [b.left, b.top, b.width, b.height];", name)
        else:
            left, top, width, height = self.driver.run(RECT, name, part)
        return self.to_screen(left + min(width / 2, 120), top + height / 2)

    def to_screen(self, x, y):
        """A point of the page on weston's output."""
        ox, oy, _, _ = self.origin
        return ox + int(x * self.SCALE), oy + int(y * self.SCALE)

    def free_spot(self):
        """A point of the drop target beside the window (its shadows kept clear of)."""
        ox, oy, width, _ = self.origin
        left, right = ox, self.OUT_W - (ox + width * self.SCALE)
        self.assertGreater(max(left, right), 120 * self.SCALE, "room beside the window")
        x = left // 2 if left > right else self.OUT_W - right // 2
        return x, oy + 200 * self.SCALE

    # ---- the mouse ----------------------------------------------------------

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.xvfb.env(), check=True, timeout=20)

    def click(self, at, repeat=1):
        self.weston.resync_pointer()
        self.xdo("mousemove", *at)
        time.sleep(0.3)
        self.xdo("click", "--repeat", repeat, "--delay", 80, 1)

    def drag_to(self, start, end, shot=None):
        self.weston.resync_pointer()
        harness.drag(self.xdo, start, end, (lambda: self.shot(shot)) if shot else None)

    def shot(self, name):
        harness.write_png(os.path.join(ARTIFACTS, name), *self.weston.capture())

    def private_files(self):
        found = []
        for root, _, files in os.walk(os.path.join(self.runtime, "vorla-open")):
            found += [os.path.join(root, f) for f in files]
        return sorted(found)

    def dropped(self, count, what):
        """The next drop line: the files it names as they are on disk now."""
        wait_for(lambda: len(self.drop_lines()) == count, 20, what=what)
        got = self.drop_lines()[-1]
        self.assertNotIn("missing", got["seen"], got)
        files = {}
        for uri in got["uris"]:
            self.assertTrue(uri.startswith("file://"), uri)
            files.update(tree_of(urllib.parse.unquote(urllib.parse.urlparse(uri).path)))
        return files

    # ---- the tests --------------------------------------------------------------

    def test_1_the_window_is_a_wayland_client(self):
        self.listed("made.zip")
        self.assertEqual(self.xvfb.viewable_windows(), [], "no X window of the program's")
        ox, oy, width, height = self.page_origin()
        # The first size as asked for where the output has room for it; on a
        # smaller one (in logical pixels) shorter, so that the window with
        # its title bar (under 40) and weston's panel (32) fits.
        out_w, out_h = self.OUT_W // self.SCALE, self.OUT_H // self.SCALE
        self.assertEqual(width, 1060)
        if out_h >= 720 + 40 + 48 + 32:
            self.assertEqual(height, 720)
        else:
            self.assertLessEqual(height + 40 + 32, out_h)
        self.assertTrue(0 <= ox and ox + width * self.SCALE <= self.OUT_W and 0 <= oy, (ox, oy))
        self.shot(f"wayland-window-{self.SCALE}x.png")

    def test_2_double_click_opens_with_the_default_application(self):
        self.open_archive(self.archives["zip"])
        def record():
            if not os.path.exists(self.record):
                return []
            with open(self.record) as f:
                return [json.loads(l) for l in f.read().splitlines()]

        before = len(record())
        self.click(self.point("notes.txt", ".row-name"), repeat=2)

        def opened():
            got = record()
            return got[-1] if len(got) > before else None

        got = wait_for(opened, 30, what="the stub handler to get notes.txt")
        self.assertEqual(got["content"], "plain notes\n")
        self.assertTrue(got["path"].startswith(os.path.join(self.runtime, "vorla-open") + "/"), got["path"])

    def test_3_drags_out_of_a_zip_and_a_7z(self):
        for kind in ("zip", "7z"):
            with self.subTest(kind):
                self.drag_out_of(self.archives[kind])

    def test_4_a_file_dropped_from_another_program_is_added(self):
        archive = self.archives["zip"]
        self.open_archive(archive)
        self.driver.run("window.__vlDrops = [];"
                        "window.addEventListener('vl-files', (e) => window.__vlDrops.push(e.detail));")
        # The source comes up last, over the window, wherever weston puts it.
        lines = tempfile.TemporaryFile(mode="w+")
        source = Process([DROP_TARGET, "--offer", self.offered], env=self.weston.env(), stdout=lines)
        try:
            sx, sy, sw, sh = wait_for(lambda: self.find_block(b"\xff\x00\xff"), 20, interval=0.3,
                                      what="the drag source on the screen")
            # A point of the list's row that the source does not cover.
            left, top, width, height = self.driver.run(RECT, "docs/a.txt", None)
            spots = [(x, int(top + height / 2)) for x in range(int(left) + 20, int(left + width) - 20, 40)]
            clear = 30 * self.SCALE
            page_at = next(p for p in spots if not (sx - clear <= self.to_screen(*p)[0] <= sx + sw + clear and
                                                    sy - clear <= self.to_screen(*p)[1] <= sy + sh + clear))
            self.drag_to((sx + sw // 2, sy + sh // 2), self.to_screen(*page_at),
                         shot=f"wayland-drop-in-{self.SCALE}x.png")
            got = wait_for(lambda: self.driver.run("return window.__vlDrops"), 20, what="the drop on the window")[0]
        finally:
            source.stop()
            lines.close()
        self.assertEqual((got["source"], got["paths"]), ("drop", [self.offered]))
        # The drop point in the page's own pixels: the page decides by it
        # which panel, and whether the open archive, takes the files.
        self.assertLessEqual(abs(got["x"] - page_at[0]) + abs(got["y"] - page_at[1]), 2, (got, page_at, self.origin))
        name = os.path.basename(self.offered)
        wait_for(lambda: name in zipfile.ZipFile(archive).namelist(), 30, what="the dropped file in the ZIP")
        with zipfile.ZipFile(archive) as z:
            self.assertEqual(z.read(name), b"dropped in\n")

    def drag_out_of(self, archive):
        self.open_archive(archive)
        drops = len(self.drop_lines())
        target = self.free_spot()

        # Onto weston's panel, which takes no files: nothing is written.
        before = self.private_files()
        self.drag_to(self.point("notes.txt"), (self.OUT_W // 2, 12))
        time.sleep(1.5)
        self.assertEqual(self.private_files(), before, "a drag dropped nowhere writes nothing")
        self.assertEqual(len(self.drop_lines()), drops)

        # One entry.
        self.drag_to(self.point("blob.bin"), target)
        self.assertEqual(self.dropped(drops + 1, "the first drop"), {"blob.bin": FILES["blob.bin"]})

        # Three ticked ones, whichever of them is dragged.
        for name in ("notes.txt", "blob.bin", "docs/a.txt"):
            self.click(self.point(name, "input"))
            time.sleep(0.6)  # apart: no double-click
        wait_for(lambda: self.driver.run(STATE)["ticked"] == "3", 10, what="three ticks")
        self.drag_to(self.point("docs/a.txt"), target,
                     shot=f"wayland-drag-{os.path.basename(archive)}-{self.SCALE}x.png")
        self.assertEqual(self.dropped(drops + 2, "the second drop"),
                         {"notes.txt": FILES["notes.txt"], "blob.bin": FILES["blob.bin"], "a.txt": FILES["docs/a.txt"]})

        # A folder of the folder view, whole, with what is below it.
        self.driver.run("const s = document.getElementById('ex-sort'); s.value = 'tree';"
                        "s.dispatchEvent(new Event('change'));"
                        "const all = document.getElementById('ex-check-all'); all.click();"
                        "if (all.checked) all.click();")
        wait_for(lambda: self.driver.run(STATE)["ticked"] == "0", 10, what="no ticks")
        self.drag_to(self.point("docs/", folder=True), target)
        self.assertEqual(self.dropped(drops + 3, "the folder's drop"),
                         {n: d for n, d in FILES.items() if n.startswith("docs/")})
        self.driver.run("const s = document.getElementById('ex-sort'); s.value = '';"
                        "s.dispatchEvent(new Event('change'));")


class WaylandScaleTest(WaylandTest):
    """The same at 200 %, on an output of 1700×650 logical pixels: too short
    for the window's first height."""
    OUT_W, OUT_H, SCALE = 3400, 1300, 2


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    if shutil.which("weston") is None:
        print("weston is not installed: skipped")
        sys.exit(77)
    AUTOMATION, DROP_TARGET, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
