"""An opened entry that its application changes, in the real program (the
automation build) on a private Xvfb display with the real mouse (xdotool):
the stub default application adds a line to the file it is given (in place
for a .txt, through a temporary file renamed over it for a .md, as editors
save), the window asks whether to put it back, 是 updates the ZIP (read back
with unzip) and 否 leaves it as it was.

usage: /usr/bin/python3 test_window_modified.py AUTOMATION_PROGRAM ARTIFACT_DIR"""
import os
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import harness
from harness import Xvfb, wait_for
from test_window_webdriver import Driver

AUTOMATION = ARTIFACTS = None

# The stub default application: a line added, the way a .md's editor or a
# .txt's would save it; then it says which file it was given.
EDITOR = """import os, sys
path = sys.argv[2]
if path.endswith(".md"):
    with open(path) as f:
        text = f.read()
    temp = os.path.join(os.path.dirname(path), ".save-" + os.path.basename(path))
    with open(temp, "w") as f:
        f.write(text + "added by the editor\\n")
    os.replace(temp, path)
else:
    with open(path, "a") as f:
        f.write("added by the editor\\n")
with open(sys.argv[1], "a") as out:
    out.write(path + "\\n")
"""

QUESTION = """
const m = document.getElementById('ed-mod');
return m.hidden ? null : document.getElementById('ed-mod-msg').textContent;
"""

RECT = """
const row = arguments[0] ? Array.from(document.querySelectorAll('#ex-rows .row')).find(
  (r) => r.querySelector('.row-name').title === arguments[0]).querySelector('.row-name') : document.getElementById(arguments[1]);
const box = row.getBoundingClientRect();
return [box.left, box.top, box.width, box.height];
"""


class ModifiedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vl-modified-")
        cls.zip = os.path.join(cls.tmp.name, "notes.zip")
        with zipfile.ZipFile(cls.zip, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("notes.txt", "plain notes\n")
            z.writestr("docs/readme.md", "# readme\n")
            z.writestr("other.bin", bytes(range(256)))
        cls.record = os.path.join(cls.tmp.name, "edited.txt")
        cls.xvfb = Xvfb()
        env = cls.xvfb.env()
        editor = os.path.join(cls.tmp.name, "editor.py")
        with open(editor, "w") as f:
            f.write(EDITOR)
        harness.default_handler(env, "vl-test-edit", "Editor", editor, [cls.record], ["text/plain", "text/markdown"])
        cls.runtime = harness.private_runtime(cls.xvfb)
        cls.driver, cls.window = harness.start_program(Driver, cls.xvfb, AUTOMATION, cls.zip,
                                                       cleanup=(cls.xvfb.close, cls.tmp.cleanup))

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.xvfb.close()
        cls.tmp.cleanup()

    def xdo(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.xvfb.env(), check=True, timeout=20)

    def click(self, name=None, element=None, times=1):
        left, top, width, height = self.driver.run(RECT, name, element)
        origin = self.window.translate_coords(self.xvfb.x.screen().root, 0, 0)
        self.xdo("mousemove", -origin.x + int(left + min(width / 2, 60)), -origin.y + int(top + height / 2))
        self.xdo("click", "--repeat", times, "--delay", 80, 1)

    def edited(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return f.read().splitlines()

    def in_zip(self, name):
        return subprocess.run(["unzip", "-p", self.zip, name], check=True, capture_output=True, timeout=20).stdout

    def shot(self, name):
        harness.write_png(os.path.join(ARTIFACTS, name), *self.xvfb.capture(self.window))

    def open_and_edit(self, name):
        before = len(self.edited())
        self.click(name, times=2)
        wait_for(lambda: len(self.edited()) > before, 30, what=f"the editor to save {name}")
        return wait_for(lambda: self.driver.run(QUESTION), 30, what=f"the question about {name}")

    def test_yes_updates_the_zip_and_no_leaves_it(self):
        wait_for(lambda: self.driver.run("return document.querySelectorAll('#ex-rows .row').length") == 3, 30,
                 what="the archive to be listed")
        cases = [
            # entry, its leaf, the answer's button, what the ZIP holds after
            ("notes.txt", "notes.txt", "ed-mod-yes", b"plain notes\nadded by the editor\n"),
            ("docs/readme.md", "readme.md", "ed-mod-no", b"# readme\n"),
        ]
        for name, leaf, button, after in cases:
            with self.subTest(name=name):
                asked = self.open_and_edit(name)
                self.assertEqual(asked, f"「{leaf}」已修改，是否更新到压缩包中？")
                self.shot(f"modified-{leaf}.png")
                self.click(element=button)
                wait_for(lambda: self.driver.run(QUESTION) is None, 10, what="the question to close")
                if button == "ed-mod-yes":
                    wait_for(lambda: self.in_zip(name) == after, 30, what=f"{name} updated in the ZIP")
                    self.shot("modified-updated.png")
                else:
                    # Several events of one save asked once; nothing was written.
                    time.sleep(2)
                    self.assertIsNone(self.driver.run(QUESTION))
                self.assertEqual(self.in_zip(name), after)
        with zipfile.ZipFile(self.zip) as z:
            self.assertEqual(sorted(z.namelist()), ["docs/readme.md", "notes.txt", "other.bin"])
            self.assertEqual(z.read("other.bin"), bytes(range(256)))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    AUTOMATION, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:3])
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
