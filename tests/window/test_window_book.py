"""The password book and the recent archives in the real window, driven over
WebDriver on a private Xvfb display, with a real gnome-keyring-daemon on a
private session bus (run under tests/keyring/with_keyring.sh keyring): a
password typed with 记住密码 ticked lands in the keyring, a later launch
opens the archive from 最近打开 without asking, the 密码本 view shows it
masked, and once the keyring is locked the box is not offered while the
archive still opens with a typed password.

usage: with_keyring.sh keyring /usr/bin/python3 test_window_book.py PROGRAM VL_INVOKE ARTIFACT_DIR"""
import json
import os
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import TITLE, Xvfb, wait_for
from test_window_webdriver import Driver, WebDriverError

PROGRAM = VL_INVOKE = ARTIFACTS = None
PASSWORD = "窗口 pw 42"
SCHEMA = "com.mirelhub.vorla.Password"


def secret_service(method, *args):
    """A call to the session's Secret Service through gdbus; its printed answer."""
    r = subprocess.run(["gdbus", "call", "--session", "--dest", "org.freedesktop.secrets",
                        "--object-path", "/org/freedesktop/secrets", "--method",
                        f"org.freedesktop.Secret.Service.{method}", *args],
                       capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        raise AssertionError(f"gdbus {method}: {r.stderr}")
    return r.stdout


def saved_items():
    """The unlocked items of this program's schema, as object paths."""
    out = secret_service("SearchItems", "{'xdg:schema': '%s'}" % SCHEMA)
    unlocked = out.split("],")[0]
    return [p for p in unlocked.replace("(", "").replace("[", "").replace("objectpath", "").split(",")
            if "/org/freedesktop/secrets/collection/" in p]


class BookWindowTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vl-book-")
        src = os.path.join(self.tmp.name, "说明.txt")
        with open(src, "w", encoding="utf-8") as f:
            f.write("记住的密码\n")
        self.sealed = os.path.join(self.tmp.name, "sealed.vl")
        answer = subprocess.run([VL_INVOKE, "arch_create", json.dumps(
            {"sources": [src], "outPath": self.sealed, "password": PASSWORD, "format": "vl"})],
            capture_output=True, text=True, check=True)
        self.assertIn('"ok":true', answer.stdout)
        self.xvfb = Xvfb()
        self.driver = Driver(self.xvfb)

    def tearDown(self):
        self.driver.close()
        self.xvfb.close()
        self.tmp.cleanup()

    def launch(self, *files):
        """A new session of the program, started with `files`, its page loaded."""
        d = self.driver
        if d.session is not None:
            try:
                d.request("DELETE", f"/session/{d.session}", timeout=20)
            except WebDriverError:
                pass  # the driver may have lost the window already; the program goes either way
            d.session = None
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": PROGRAM, "args": ["--automation", *files]}}}}
        d.session = d.request("POST", "/session", caps)["sessionId"]
        d.s("POST", "/timeouts", {"script": 30000, "pageLoad": 30000})
        wait_for(lambda: d.run("return document.readyState === 'complete' && !!window.VLBook"), 20,
                 what="the page")
        # Counts every time the password question shows.
        d.run("window.__asked = 0; new MutationObserver(() => {"
              " if (!document.getElementById('pw-ask').hidden) window.__asked++; })"
              ".observe(document.getElementById('pw-ask'), {attributes: true});")
        return d

    def shown(self, d, element_id):
        return d.run(f"return !document.getElementById('{element_id}').hidden")

    def rows(self, d):
        return d.run("return Array.from(document.querySelectorAll('#ex-list .row-name')).map(e => e.textContent)")

    def screenshot(self, name):
        wins = self.xvfb.viewable_windows(TITLE)
        if wins:
            harness.write_png(os.path.join(ARTIFACTS, name + ".png"), *self.xvfb.capture(wins[0]))

    def answer_prompt(self, d, tick):
        d.run("const i = document.getElementById('pw-ask-input'); i.value = arguments[0];"
              "document.getElementById('pw-ask-remember').checked = arguments[1];"
              "document.getElementById('pw-ask-ok').click();", PASSWORD, tick)

    def test_remembered_in_the_keyring_then_opened_from_recent_without_a_question(self):
        self.assertEqual(saved_items(), [])
        # The archive from the command line: asked once, remembered.
        d = self.launch(self.sealed)
        wait_for(lambda: self.shown(d, "pw-ask"), 20, what="the password question")
        wait_for(lambda: self.shown(d, "pw-ask-remember-row"), 20, what="记住密码 offered")
        self.screenshot("book-prompt")
        self.answer_prompt(d, True)
        wait_for(lambda: self.rows(d) == ["说明.txt"], 20, what="the listing")
        wait_for(lambda: len(saved_items()) == 1, 20, what="the password in the keyring")
        listed = d.run_async("const done = arguments[0]; window.VLBook.list().then(done);")
        self.assertEqual([i["note"] for i in listed["data"]], ["sealed.vl"])
        self.assertNotIn(PASSWORD, json.dumps(listed, ensure_ascii=False))
        time.sleep(1)  # the toolkit writes the recent list a moment after a change

        # A later launch: the archive is among 最近打开 and opens unasked.
        d = self.launch()
        d.run("document.querySelector('.step[data-nav=extract]').click()")
        wait_for(lambda: self.shown(d, "ex-recent"), 20, what="最近打开")
        names = d.run("return Array.from(document.querySelectorAll('#ex-recent .recent-name')).map(e => e.textContent)")
        self.assertEqual(names[0], "sealed.vl")
        self.screenshot("book-recent")
        d.run("document.querySelector('#ex-recent .recent-item').click()")
        wait_for(lambda: self.rows(d) == ["说明.txt"], 30, what="the listing with the saved password")
        self.assertEqual(d.run("return window.__asked"), 0, "no password question")
        self.assertNotIn(PASSWORD, d.run("return document.documentElement.outerHTML"))

        # The 密码本 view: the one password, masked.
        d.run("document.getElementById('book-open').click()")
        wait_for(lambda: d.run("return document.querySelectorAll('#book-items .book-item').length") == 1, 20,
                 what="the password book's list")
        self.assertEqual(d.run("return document.querySelector('#book-items .book-mask').textContent"), "••••••••")
        self.screenshot("book-view")
        d.run("document.getElementById('book-close').click()")

        # Locked: not offered; the archive still opens with the typed password.
        secret_service("Lock", "['/org/freedesktop/secrets/aliases/default']")
        d = self.launch(self.sealed)
        wait_for(lambda: self.shown(d, "pw-ask"), 20, what="the password question")
        status = d.run_async("const done = arguments[0]; window.VLBook.status().then(done);")
        self.assertEqual(status, {"state": "locked", "available": False})
        self.assertFalse(self.shown(d, "pw-ask-remember-row"))
        self.answer_prompt(d, False)
        wait_for(lambda: self.rows(d) == ["说明.txt"], 20, what="the listing")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    PROGRAM, VL_INVOKE, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
