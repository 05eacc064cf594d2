"""Inside an open archive, in the real program (the automation build) on a
private Xvfb display, with the real mouse (xdotool): a double-click opens an
entry with the desktop's default application (a stub handler registered in
the display's own XDG folders records the path it was given), entries
dragged out of the list reach the project's drop target (tests/window/
drop_target.c) as files that exist when it takes them, a drag dropped
nowhere leaves nothing behind, and a double-click on an archive inside the
archive lists it under a path bar.

usage: /usr/bin/python3 test_window_inside.py AUTOMATION_PROGRAM DROP_TARGET ARTIFACT_DIR"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness
from harness import Process, Xvfb, wait_for
from test_window_webdriver import Driver

AUTOMATION = DROP_TARGET = ARTIFACTS = None

# The stub default application: it appends {path, content, startup} to the
# record; `startup` is the startup notification id it was launched with.
RECORDER = """import json, os, sys
with open(sys.argv[2], "rb") as f:
    content = f.read().decode("utf-8", "replace")
with open(sys.argv[1], "a") as out:
    out.write(json.dumps({"path": sys.argv[2], "content": content,
                          "startup": os.environ.get("DESKTOP_STARTUP_ID")}) + "\\n")
"""

STATE = """
const $ = (id) => document.getElementById(id);
return {
  name: $('ex-info').hidden ? null : $('ex-name').textContent,
  rows: Array.from(document.querySelectorAll('#ex-rows .row .row-name')).map((e) => e.title),
  trail: $('ex-trail').hidden ? null : Array.from($('ex-trail').children).map((e) => e.textContent),
  ticked: $('ex-sel-count').textContent,
};
"""

RECT = """
const row = Array.from(document.querySelectorAll('#ex-rows .row')).find(
  (r) => r.querySelector('.row-name').title === arguments[0]);
const box = (arguments[1] ? row.querySelector(arguments[1]) : row).getBoundingClientRect();
return [box.left, box.top, box.width, box.height];
"""


def make_archives(folder):
    p = lambda *parts: os.path.join(folder, *parts)
    os.makedirs(p("in"))
    with open(p("in", "deep.txt"), "w") as f:
        f.write("from the inner archive")
    subprocess.run(["7z", "a", "-bd", "-bso0", p("inner.7z"), p("in", "deep.txt")], check=True, timeout=60)
    with zipfile.ZipFile(p("outer.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("notes.txt", "plain notes")
        z.writestr("pic.jpg", b"\xff\xd8\xff\xe0" + bytes(60))
        z.writestr("docs/a.txt", "aaaa")
        z.writestr("docs/sub/b.txt", "bb")
        z.write(p("inner.7z"), "nested/inner.7z")
    return p("outer.zip")


class InsideTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vl-inside-")
        cls.outer = make_archives(cls.tmp.name)
        cls.record = os.path.join(cls.tmp.name, "opened.jsonl")
        cls.xvfb = Xvfb()
        env = cls.xvfb.env()
        # The stub handler, the default for plain text and JPEG on this display only.
        recorder = os.path.join(cls.tmp.name, "record.py")
        with open(recorder, "w") as f:
            f.write(RECORDER)
        harness.default_handler(env, "vl-test-open", "Recorder", recorder, [cls.record], ["text/plain", "image/jpeg"])
        # The private folder goes below the display's own runtime folder.
        cls.runtime = harness.private_runtime(cls.xvfb)
        cls.drops = tempfile.TemporaryFile(mode="w+")
        cls.target = Process([DROP_TARGET, "1180", "0", "100", "800"], env=cls.xvfb.env(XDG_RUNTIME_DIR=cls.runtime),
                             stdout=cls.drops)
        cls.driver, cls.window = harness.start_program(Driver, cls.xvfb, AUTOMATION, cls.outer,
                                                       cleanup=(cls.target.stop, cls.xvfb.close, cls.tmp.cleanup))
        wait_for(lambda: cls.xvfb.viewable_windows("vl-drop-target"), 30, what="the drop target")

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.target.stop()
        cls.drops.close()
        cls.xvfb.close()
        cls.tmp.cleanup()

    def state(self):
        return self.driver.run(STATE)

    def listed(self, name):
        return wait_for(lambda: (lambda s: s if s["name"] == name and s["rows"] else None)(self.state()), 30,
                        what=f"{name} to be listed")

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.xvfb.env(), check=True, timeout=20)

    def point(self, name, part=None):
        """The root coordinates of a row's middle (or of an element inside it)."""
        left, top, width, height = self.driver.run(RECT, name, part)
        origin = self.window.translate_coords(self.xvfb.x.screen().root, 0, 0)
        return -origin.x + int(left + min(width / 2, 120)), -origin.y + int(top + height / 2)

    def private_files(self):
        found = []
        for root, _, files in os.walk(os.path.join(self.runtime, "vorla-open")):
            found += [os.path.join(root, f) for f in files]
        return sorted(found)

    def drag_to(self, start, end):
        harness.drag(self.xdo, start, end)

    def drop_lines(self):
        self.drops.seek(0)
        return [json.loads(l) for l in self.drops.read().splitlines() if l.strip()][1:]  # after {"ready"}

    def opened(self):
        """The stub handler's record so far: one JSON line per file it was given."""
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(l) for l in f.read().splitlines()]

    def next_opened(self, before, what):
        return wait_for(lambda: (lambda got: got[-1] if len(got) > before else None)(self.opened()), 30, what=what)

    def shot(self, name):
        harness.write_png(os.path.join(ARTIFACTS, name), *self.xvfb.capture(self.window))

    def test_1_double_click_opens_with_the_default_application(self):
        self.listed("outer.zip")
        for name, content in (("notes.txt", "plain notes"), ("pic.jpg", "\ufffd\ufffd\ufffd\ufffd" + "\x00" * 60)):
            before = len(self.opened())
            self.xdo("mousemove", *self.point(name, ".row-name"))
            self.xdo("click", "--repeat", 2, "--delay", 80, 1)
            got = self.next_opened(before, f"the stub handler to get {name}")
            self.assertEqual(got["content"], content)
            self.assertTrue(got["path"].startswith(os.path.join(self.runtime, "vorla-open") + "/"), got["path"])
            self.assertTrue(got["path"].endswith("/" + name), got["path"])
            # Launched with the display's context: the application's window
            # can come up in front of this one.
            self.assertTrue(got["startup"], got)
        self.assertEqual(self.state()["ticked"], "0", "a double-click ticks nothing in the end")

    def test_2_drag_out_reaches_the_drop_target(self):
        self.listed("outer.zip")
        target = (1230, 400)
        # Nowhere: out of the window onto the bare root window; nothing is written.
        before = self.private_files()
        self.drag_to(self.point("notes.txt"), (40, 780))
        time.sleep(1)
        self.assertEqual(self.private_files(), before)
        self.assertEqual(self.drop_lines(), [])

        # One entry.
        self.drag_to(self.point("docs/a.txt"), target)
        wait_for(lambda: len(self.drop_lines()) == 1, 20, what="the first drop")
        got = self.drop_lines()[0]
        self.assertEqual(len(got["uris"]), 1)
        self.assertTrue(got["uris"][0].endswith("/docs/a.txt"), got)
        self.assertEqual(got["seen"], [{"file": 4}])

        # Several: the ticked ones, whichever of them is dragged.
        for name in ("notes.txt", "pic.jpg", "docs/sub/b.txt"):
            self.xdo("mousemove", *self.point(name, "input"))
            self.xdo("click", 1)
            time.sleep(0.6)  # apart: no double-click
        wait_for(lambda: self.state()["ticked"] == "3", 10, what="three ticks")
        self.drag_to(self.point("pic.jpg"), target)
        wait_for(lambda: len(self.drop_lines()) == 2, 20, what="the second drop")
        got = self.drop_lines()[1]
        self.assertEqual([u.rsplit("/", 1)[1] for u in got["uris"]], ["notes.txt", "pic.jpg", "b.txt"])
        self.assertEqual(got["seen"], [{"file": 11}, {"file": 64}, {"file": 2}])
        self.assertEqual(self.state()["ticked"], "3", "the drag changed no tick")
        self.shot("inside-drag-out.png")

        # A folder of the folder view, whole, with what is below it.
        self.driver.run("const s = document.getElementById('ex-sort'); s.value = 'tree';"
                        "s.dispatchEvent(new Event('change'));"
                        "document.getElementById('ex-check-all').click();"
                        "if (document.getElementById('ex-check-all').checked) document.getElementById('ex-check-all').click();")
        wait_for(lambda: self.state()["ticked"] == "0", 10, what="no ticks")
        left, top, width, height = self.driver.run(
            "const r = Array.from(document.querySelectorAll('#ex-rows .folder-row')).find("
            "(r) => r.querySelector('.row-name').textContent === 'docs/');"
            "const b = r.querySelector('.row-size').getBoundingClientRect(); return [b.left, b.top, b.width, b.height];")
        origin = self.window.translate_coords(self.xvfb.x.screen().root, 0, 0)
        self.drag_to((-origin.x + int(left + width / 2), -origin.y + int(top + height / 2)), target)
        wait_for(lambda: len(self.drop_lines()) == 3, 20, what="the folder's drop")
        got = self.drop_lines()[2]
        self.assertEqual(len(got["uris"]), 1)
        self.assertTrue(got["uris"][0].endswith("/docs"), got)
        self.assertEqual(got["seen"], [{"dir": ["a.txt", "sub"]}])

    def test_3_nested_archive_opens_under_a_path_bar(self):
        self.listed("outer.zip")
        self.xdo("mousemove", *self.point("nested/inner.7z", ".row-name"))
        self.xdo("click", "--repeat", 2, "--delay", 80, 1)
        got = self.listed("inner.7z")
        self.assertEqual(got["trail"], ["outer.zip", "›", "inner.7z"])
        self.assertEqual(got["rows"], ["deep.txt"])
        self.shot("inside-nested.png")
        # An entry of the inner archive opens like any other.
        before = len(self.opened())
        self.xdo("mousemove", *self.point("deep.txt", ".row-name"))
        self.xdo("click", "--repeat", 2, "--delay", 80, 1)
        self.assertEqual(self.next_opened(before, "the inner entry to be opened")["content"], "from the inner archive")
        # Back up through the path bar.
        self.driver.run("document.querySelector('#ex-trail button').click()")
        got = self.listed("outer.zip")
        self.assertIsNone(got["trail"])


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    AUTOMATION, DROP_TARGET, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
