"""What a screen reader finds in the real window: the program on a private
Xvfb display and D-Bus session (with the accessibility bus of at-spi2-core),
its accessibility tree read through python3-pyatspi as Orca reads it.

- The main window with an archive from the command line, in Chinese and in
  English (LANG): the panel tabs, the named buttons, the filter field, the
  entry list as a table with one row per entry.
- A job window packing a large file (driven by keys alone, xdotool): the
  form's fields named by their labels, then the progress bar and 取消 while
  it runs, and Escape cancels it.

usage: /usr/bin/python3 test_window_atspi.py PROGRAM ARTIFACT_DIR"""
import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import Process, Xvfb, wait_for

PROGRAM = ARTIFACTS = None
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"  # at-spi2-core


def walk(acc, depth=0, limit=60):
    """Every (role, name, accessible) below `acc`, depth first."""
    try:
        yield acc.getRoleName(), acc.name or "", acc
        count = acc.childCount if depth < limit else 0
    except Exception:  # an object that went away while it was read
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1, limit)


class AtspiTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        address = cls.bus.stdout.readline().decode().strip()
        if not address:
            cls.bus.kill()
            raise AssertionError("no private session bus")
        cls.xvfb = Xvfb()
        cls.runtime = tempfile.mkdtemp(prefix="vl-atspi-run-")
        # The accessibility bus, started here rather than on demand so that
        # it runs on this display with a folder of its own; the program and
        # pyatspi find it through the session bus and the display.
        os.environ.update(DBUS_SESSION_BUS_ADDRESS=address, DISPLAY=cls.xvfb.name, XDG_RUNTIME_DIR=cls.runtime)
        os.environ.pop("NO_AT_BRIDGE", None)
        cls.launcher = Process([LAUNCHER, "--launch-immediately"], env=dict(os.environ))
        import pyatspi
        cls.pyatspi = pyatspi
        cls.openbox = Process(["openbox"], env=cls.xvfb.env())
        cls.data = tempfile.mkdtemp(prefix="vl-atspi-")

    @classmethod
    def tearDownClass(cls):
        cls.launcher.stop()
        shutil.rmtree(cls.runtime, ignore_errors=True)
        cls.openbox.stop()
        cls.xvfb.close()
        cls.bus.terminate()
        cls.bus.wait(10)
        shutil.rmtree(cls.data, ignore_errors=True)

    def start(self, args, lang):
        env = self.xvfb.env(DBUS_SESSION_BUS_ADDRESS=os.environ["DBUS_SESSION_BUS_ADDRESS"],
                            XDG_RUNTIME_DIR=self.runtime, LANG=lang)
        for var in ("LANGUAGE", "LC_ALL", "LC_MESSAGES", "NO_AT_BRIDGE"):
            env.pop(var, None)
        proc = Process([PROGRAM, *args], env=env)
        self.addCleanup(proc.stop)
        return proc

    def app(self):
        desktop = self.pyatspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            a = desktop.getChildAtIndex(i)
            if a is not None and a.name == "com.mirelhub.vorla":
                return a
        return None

    def nodes(self):
        a = self.app()
        return list(walk(a)) if a is not None else []

    def find(self, role, name=None, timeout=30):
        def look():
            for r, n, acc in self.nodes():
                if r == role and (name is None or n == name):
                    return acc
            return None
        return wait_for(look, timeout, interval=0.2, what=f"{role} {name!r} in the accessibility tree")

    def shot(self, name):
        root = self.xvfb.x.screen().root
        harness.write_png(os.path.join(ARTIFACTS, name + ".png"), *self.xvfb.capture(root))

    def test_main_window_names_in_both_languages(self):
        archive = os.path.join(self.data, "docs.zip")
        subprocess.run(["python3", "-c", "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    z.writestr('a.txt', 'a'); z.writestr('sub/b.txt', 'bb'); z.writestr('c.txt', 'c')",
                        archive], check=True)
        cases = [
            # LANG, tabs, buttons, filter field, list
            ("zh_CN.UTF-8", ["压缩", "解压", "加密"], ["全部解压", "解压选中"], "筛选文件名", "压缩包内容"),
            ("en_US.UTF-8", ["Compress", "Extract", "Encrypt"], ["Extract all", "Extract selected"],
             "Filter by name", "Archive contents"),
        ]
        for lang, tabs, buttons, field, listname in cases:
            with self.subTest(lang=lang):
                proc = self.start([archive], lang)
                table = self.find("table", listname)
                names = [(r, n) for r, n, _ in self.nodes()]
                self.assertEqual([n for r, n in names if r == "page tab"], tabs)
                for b in buttons:
                    self.assertIn(("push button", b), names)
                self.assertIn(("entry", field), names)
                self.assertEqual(table.queryTable().nRows, 3, "one row per entry")
                self.shot("atspi-main-" + lang.split(".")[0])
                proc.stop()

    def test_job_window_form_progress_bar_and_cancel(self):
        big = os.path.join(self.data, "big.txt")
        with open(big, "wb") as f:
            # Text of random letters: compressed hard, so the pack takes seconds.
            for _ in range(64):
                f.write(base64.b64encode(os.urandom(3 * 1024 * 1024)))
        proc = self.start(["--compress", big], "zh_CN.UTF-8")
        name = self.find("entry", "文件名")
        for label in ("密码（可不填）", "确认密码"):
            self.find("password text", label, timeout=5)
        self.find("combo box", "格式", timeout=5)
        self.find("combo box", "压缩级别", timeout=5)
        self.shot("atspi-job-form")
        # Enter in the name field packs with what the form shows.
        name.queryComponent().grabFocus()
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], env=self.xvfb.env(), check=True)
        bar = self.find("progress bar", "进度", timeout=20)
        self.find("push button", "取消", timeout=5)
        self.shot("atspi-job-progress")
        value = bar.queryValue()
        self.assertEqual((value.minimumValue, value.maximumValue), (0, 100))
        subprocess.run(["xdotool", "key", "--clearmodifiers", "Escape"], env=self.xvfb.env(), check=True)
        self.find("push button", "关闭", timeout=30)
        self.assertEqual([f for f in os.listdir(self.data) if f.endswith(".zip")], [],
                         "a cancelled pack leaves nothing")
        proc.stop()


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTIFACTS, exist_ok=True)
    del sys.argv[1:3]
    unittest.main(verbosity=2)
