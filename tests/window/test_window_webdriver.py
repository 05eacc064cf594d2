"""Drives the test build of the program (vorla-automation) with WebKitWebDriver
on a private Xvfb display: the page set is served from the program with its
lookup rules and policy, the host bridge reaches the command bridge, refusals
arrive as plain strings, alert does not block while prompt stays the web
view's own, navigation away from the page set is refused, and the native file
dialogs answer the page.

usage: /usr/bin/python3 test_window_webdriver.py PROGRAM VL_INVOKE WEB_DIR ARTIFACT_DIR"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from Xlib import X

import harness
from harness import TITLE, Process, Xvfb, wait_for

PROGRAM = VL_INVOKE = WEB_DIR = ARTIFACTS = None
ORIGIN = "vorla://app/"
CSP = ("default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
       "connect-src 'self' ipc: vorla: https://mirelhub.example; font-src 'self'")


class WebDriverError(Exception):
    def __init__(self, status, error, message):
        super().__init__(f"{status} {error}: {message}")
        self.error = error


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    """Plain W3C WebDriver over HTTP, enough for these tests."""

    def __init__(self, xvfb):
        self.port = free_port()
        self.log = tempfile.TemporaryFile()
        self.server = Process(["WebKitWebDriver", f"--port={self.port}"], env=xvfb.env(),
                              stdout=self.log, stderr=self.log)
        self.base = f"http://127.0.0.1:{self.port}"
        self.session = None
        wait_for(self._ready, 20, interval=0.2, what="WebKitWebDriver to listen")

    def _ready(self):
        if self.server.proc.poll() is not None:
            raise AssertionError("WebKitWebDriver exited: " + self.log_text())
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-4000:]

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json; charset=utf-8"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read().decode() or "null")["value"]
        except urllib.error.HTTPError as e:
            value = json.loads(e.read().decode() or "{}").get("value", {})
            raise WebDriverError(e.code, value.get("error"), value.get("message")) from None

    def start_session(self, program, *args):
        """The program started for a session, with `args` after --automation."""
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": program, "args": ["--automation", *args]}}}}
        self.session = self.request("POST", "/session", caps)["sessionId"]
        self.s("POST", "/timeouts", {"script": 30000, "pageLoad": 30000})

    def s(self, method, path, body=None, timeout=60):
        return self.request(method, f"/session/{self.session}{path}", body, timeout)

    def run(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.s("POST", "/execute/async", {"script": script, "args": list(args)})

    def close(self):
        if self.session is not None:
            try:
                self.request("DELETE", f"/session/{self.session}", timeout=20)
            except Exception:
                pass
        self.server.stop()
        self.log.close()


# Calls window.__vl.invoke and reports how its promise settled.
INVOKE = """
const done = arguments[arguments.length - 1];
window.__vl.invoke(arguments[0], arguments[1]).then(
  v => done({settled: 'resolved', type: typeof v, value: v, keys: Object.keys(v)}),
  e => done({settled: 'rejected', type: typeof e, value: e}));
"""

# Starts a file dialog without waiting; the outcome lands in window.__dialog.
START_DIALOG = """
window.__dialog = undefined;
window.__vl[arguments[0]](arguments[1]).then(
  v => { window.__dialog = {settled: 'resolved', value: v}; },
  e => { window.__dialog = {settled: 'rejected', value: String(e)}; });
"""

FETCH = """
const done = arguments[arguments.length - 1];
fetch(arguments[0]).then(async r => done({status: r.status, type: r.headers.get('content-type'),
                                          csp: r.headers.get('content-security-policy'), text: await r.text()}),
                         e => done({error: String(e)}));
"""


class DriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()
        cls.driver = None
        try:
            cls.driver = Driver(cls.xvfb)
            cls.driver.start_session(PROGRAM)
        except Exception:
            if cls.driver is not None:
                sys.stderr.write(cls.driver.log_text())
                cls.driver.close()
            cls.xvfb.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.xvfb.close()

    def setUp(self):
        self.d = self.driver
        if self.d.s("GET", "/url") != ORIGIN + "index.html":
            self.d.s("POST", "/url", {"url": ORIGIN + "index.html"})
        wait_for(lambda: self.d.run("return document.readyState === 'complete' && !!window.__vl"), 20,
                 what="the page and its host bridge")

    def disk(self, rel):
        with open(os.path.join(WEB_DIR, rel), encoding="utf-8") as f:
            return f.read()

    def invoke(self, command, args):
        return self.d.run_async(INVOKE, command, args)

    # ---- the page set --------------------------------------------------------------

    def test_entry_page_and_host_bridge(self):
        self.assertEqual(self.d.s("GET", "/url"), ORIGIN + "index.html")
        self.assertEqual(self.d.run("return document.documentElement.outerHTML.length > 0 && "
                                    "typeof window.__vl.invoke"), "function")
        self.assertEqual(self.d.run("return [typeof __vl.open, typeof __vl.save]"), ["function", "function"])

    def test_unknown_page_is_answered_with_the_entry_page(self):
        index_title = self.d.s("GET", "/title")
        self.assertTrue(index_title)
        for page in ("privacy.html", "terms.html?from=footer", "index"):
            self.d.s("POST", "/url", {"url": ORIGIN + page})
            self.assertEqual(self.d.s("GET", "/url"), ORIGIN + page)
            self.assertEqual(self.d.s("GET", "/title"), index_title, page)
            self.assertEqual(self.d.run("return typeof window.__vl.invoke"), "function", page)

    def test_requests_follow_the_lookup_rules(self):
        cases = [
            ("assets/site.css?v=13", "assets/site.css", "text/css"),
            ("/assets/site.css", "assets/site.css", "text/css"),
            ("assets%2Fhost.js", "assets/host.js", "text/javascript"),
            ("assets/host.js", "assets/host.js", "text/javascript"),
            ("/", "index.html", "text/html"),
            ("index", "index.html", "text/html"),
            ("privacy.html", "index.html", "text/html"),
            ("assets/nothing-here.js", "index.html", "text/html"),
        ]
        for request, served, mime in cases:
            got = self.d.run_async(FETCH, request)
            self.assertNotIn("error", got, request)
            self.assertEqual(got["status"], 200, request)
            self.assertTrue(got["type"].startswith(mime), (request, got["type"]))
            self.assertEqual(got["csp"], CSP, request)
            self.assertEqual(got["text"], self.disk(served), request)

    def test_style_sheet_with_query_is_applied(self):
        loaded = self.d.run_async("""
            const done = arguments[arguments.length - 1];
            const link = document.createElement('link');
            link.rel = 'stylesheet';
            link.href = 'assets/site.css?v=13';
            link.onload = () => done(link.sheet.cssRules.length);
            link.onerror = () => done(-1);
            document.head.appendChild(link);""")
        self.assertGreater(loaded, 0)

    def test_policy_blocks_inline_script(self):
        blocked = self.d.run_async("""
            const done = arguments[arguments.length - 1];
            let violation = null;
            document.addEventListener('securitypolicyviolation', e => { violation = e.violatedDirective; });
            const s = document.createElement('script');
            s.textContent = 'window.__inline = 1;';
            document.head.appendChild(s);
            setTimeout(() => done({ran: window.__inline === 1, violation}), 200);""")
        self.assertEqual(blocked["ran"], False)
        self.assertTrue(blocked["violation"].startswith("script-src"), blocked)

    def test_navigation_outside_the_page_set_is_refused(self):
        for target in ("https://mirelhub.example/", "file:///etc/hostname", "about:srcdoc", "data:text/html,x"):
            self.d.run("location.href = arguments[0];", target)
            time.sleep(0.5)
            self.assertEqual(self.d.s("GET", "/url"), ORIGIN + "index.html", target)
        self.assertIsNone(self.d.run("return window.open('vorla://app/index.html');"))
        self.assertEqual(len(self.d.s("GET", "/window/handles")), 1)

    def test_reload_keeps_the_page_and_what_it_shows(self):
        # The page is the program: a reload is refused (the same decision
        # refuses the engine's own reload and back/forward), and what the
        # page holds stays.
        self.d.run("window.__kept = 'yes';")
        self.d.run("location.reload();")
        time.sleep(0.5)
        self.assertEqual(self.d.run("return window.__kept;"), "yes")
        # Nor do the keys browsers reload with, or a right-click's menu.
        win = self.xvfb.viewable_windows()[0]
        env = self.xvfb.env()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win.id)], env=env, check=True, timeout=10)
        for key in ("F5", "ctrl+r", "ctrl+shift+r", "alt+Left"):
            subprocess.run(["xdotool", "key", key], env=env, check=True, timeout=10)
        time.sleep(0.5)
        self.assertEqual(self.d.run("return window.__kept;"), "yes")
        before = {w.id for w in self.xvfb.x.screen().root.query_tree().children}
        geo = win.get_geometry()
        subprocess.run(["xdotool", "mousemove", "--window", str(win.id), str(geo.width // 2), str(geo.height // 2),
                        "click", "3"], env=env, check=True, timeout=10)
        time.sleep(1)
        popups = [w for w in self.xvfb.x.screen().root.query_tree().children
                  if w.id not in before and w.get_attributes().map_state == X.IsViewable]
        self.assertEqual(popups, [], "no menu opens outside the list")
        self.assertEqual(self.d.run("return window.__kept;"), "yes")

    # ---- the host bridge -----------------------------------------------------------

    def test_invoke_round_trips_a_command(self):
        args = {"path": "C:\\Users\\a\\Desktop\\Report.PDF"}
        got = self.invoke("classify_file", args)
        self.assertEqual((got["settled"], got["type"]), ("resolved", "object"))
        # The same answer as the headless driver gives for the same call.
        cli = subprocess.run([VL_INVOKE, "classify_file", json.dumps(args)], capture_output=True, timeout=30)
        self.assertEqual(cli.returncode, 0)
        self.assertEqual(got["value"], json.loads(cli.stdout))
        self.assertEqual(got["keys"], ["ok", "msg", "data"])
        self.assertEqual(got["value"]["data"]["name"], "Report.PDF")

    def test_a_big_answer_is_fetched_whole_and_once(self):
        """An answer of 256 KiB and more is not the reply's value: the reply
        is its number and the page fetches the text from its own origin.
        What the page gets is what the headless driver prints, non-ASCII
        names included, and the number answers only once."""
        import zipfile
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "names.zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
                for i in range(3000):
                    z.writestr("文件夹%02d/说明_%05d.txt" % (i % 30, i), b"x" * (i % 7))
            args = {"path": archive, "password": None}
            cli = subprocess.run([VL_INVOKE, "arch_list", json.dumps(args)], capture_output=True, timeout=60)
            self.assertEqual(cli.returncode, 0)
            self.assertGreater(len(cli.stdout), 256 * 1024)
            got = self.d.run_async("""
                const done = arguments[arguments.length - 1];
                (async () => {
                  const number = await window.webkit.messageHandlers.vl.postMessage(
                    {op: 'invoke', cmd: 'arch_list', args: arguments[0]});
                  const first = await fetch('/.answer/' + number).then(r => r.text());
                  const again = await fetch('/.answer/' + number).then(r => 'read ' + r.status, e => 'refused');
                  const through = await window.__vl.invoke('arch_list', arguments[0]);
                  return {type: typeof number, first, again, through};
                })().then(done, e => done({error: String(e)}));""", args)
            self.assertEqual(got.get("type"), "number", got.get("error"))
            self.assertEqual(got["first"], cli.stdout.decode("utf-8").rstrip("\n"))
            self.assertEqual(got["again"], "refused")
            self.assertEqual(got["through"], json.loads(cli.stdout))
            self.assertEqual(got["through"]["data"][1234]["name"], "文件夹04/说明_01234.txt")

    def test_refusals_reject_with_plain_text(self):
        cases = [
            ("zip_create", {}, "Command zip_create not found"),
            ("arch_list", {},
             "invalid args `path` for command `arch_list`: command arch_list missing required key path"),
            ("arch_extract", {"path": "a.vl", "outDir": "/tmp"},
             "invalid args `names` for command `arch_extract`: command arch_extract missing required key names"),
        ]
        for command, args, text in cases:
            got = self.invoke(command, args)
            self.assertEqual(got, {"settled": "rejected", "type": "string", "value": text}, command)

    def test_bytes_payload_is_refused(self):
        expected = ("invalid args `inPath` for command `vle_encrypt`: command vle_encrypt expected a value for key "
                    "inPath but the IPC call used a bytes payload")
        for payload in ("new Uint8Array([1, 2, 3])", "new ArrayBuffer(4)", "new DataView(new ArrayBuffer(2))"):
            got = self.d.run_async(f"""
                const done = arguments[arguments.length - 1];
                window.__vl.invoke('vle_encrypt', {payload}).then(
                  v => done({{settled: 'resolved', value: v}}),
                  e => done({{settled: 'rejected', type: typeof e, value: e}}));""")
            self.assertEqual(got, {"settled": "rejected", "type": "string", "value": expected}, payload)

    def test_alert_returns_at_once_and_shows_a_native_box(self):
        self.assertEqual(self.d.run("alert('已完成：1 个文件'); return 'went on';"), "went on")
        # Not the web view's own dialog: WebDriver sees no user prompt.
        with self.assertRaises(WebDriverError) as caught:
            self.d.s("GET", "/alert/text")
        self.assertEqual(caught.exception.error, "no such alert")
        x = self.xvfb
        def boxes_now():
            return [w for w in x.viewable_windows() if (x.width_of(w) or 1060) < 1060]

        boxes = wait_for(boxes_now, 10, what="the message box")
        self.assertEqual(len(boxes), 1)
        x.close_window(boxes[0])
        wait_for(lambda: not boxes_now(), 10, what="the message box to close")

    def test_prompt_is_the_web_views_own(self):
        self.d.run("window.__answer = undefined;"
                   "setTimeout(() => { window.__answer = prompt('请输入密码'); }, 0);")
        wait_for(lambda: self._prompt_text() == "请输入密码", 10, what="the prompt")
        self.d.s("POST", "/alert/text", {"text": "secret"})
        self.d.s("POST", "/alert/accept", {})
        self.assertEqual(wait_for(lambda: self.d.run("return window.__answer;"), 10), "secret")

    def _prompt_text(self):
        try:
            return self.d.s("GET", "/alert/text")
        except WebDriverError:
            return None

    # ---- native file dialogs --------------------------------------------------------

    def dialog_window(self, title):
        return wait_for(lambda: self.xvfb.viewable_windows(title), 15, what=f"the dialog {title}")[0]

    def dialog_result(self):
        try:
            return wait_for(lambda: self.d.run("return window.__dialog;"), 15, what="the dialog's answer")
        except AssertionError:
            root = self.xvfb.x.screen().root
            harness.write_png(os.path.join(ARTIFACTS, "dialog-failure.png"), *self.xvfb.capture(root))
            raise

    def type_into(self, win, keys):
        env = self.xvfb.env()
        # The chooser takes keys only once it has filled itself in, a moment after it maps.
        time.sleep(1)
        subprocess.run(["xdotool", "windowfocus", "--sync", str(win.id)], env=env, check=True, timeout=10)
        for step in keys:
            subprocess.run(["xdotool", *step], env=env, check=True, timeout=10)
            time.sleep(0.5)  # let the location entry's completion settle before Return

    def test_cancelled_dialogs_answer_null(self):
        for op, options, title in [("open", {"multiple": True}, "打开"),
                                   ("open", {"directory": True}, "选择文件夹"),
                                   ("save", {"defaultPath": "a.vl"}, "另存为")]:
            self.d.run(START_DIALOG, op, options)
            self.xvfb.close_window(self.dialog_window(title))
            self.assertEqual(self.dialog_result(), {"settled": "resolved", "value": None}, (op, options))

    def test_open_and_save_answer_absolute_paths(self):
        with tempfile.TemporaryDirectory() as tmp:
            chosen = os.path.join(tmp, "pack.vl")
            with open(chosen, "w") as f:
                f.write("x")
            target = os.path.join(tmp, "新建 压缩包.vl")
            # Ctrl+L opens the location entry of the open dialog; the typed path is taken as is.
            typed = [("key", "ctrl+l"), ("type", "--delay", "5", chosen), ("key", "Return")]
            cases = [
                ("open", {"multiple": False, "filters": [{"name": "压缩包", "extensions": ["vl", "zip"]}]},
                 "打开", typed, chosen),
                ("open", {"multiple": True}, "打开", typed, [chosen]),
                # An absolute proposal opens in its folder with its name filled in.
                ("save", {"defaultPath": target}, "另存为", [("key", "Return")], target),
            ]
            for op, options, title, keys, expected in cases:
                self.d.run(START_DIALOG, op, options)
                self.type_into(self.dialog_window(title), keys)
                self.assertEqual(self.dialog_result(), {"settled": "resolved", "value": expected}, (op, options))

    def test_a_folder_the_dialog_creates_is_left_to_extraction(self):
        """The folder dialog's name field creates the folder it names; the
        shell removes it again while it is empty, so that an extraction
        that writes nothing leaves nothing behind. A folder that was there
        before stays."""
        with tempfile.TemporaryDirectory() as tmp:
            kept = os.path.join(tmp, "kept")
            os.mkdir(kept)
            time.sleep(0.05)
            for name, stays in (("新的文件夹", False), ("kept", True)):
                self.d.run(START_DIALOG, "open", {"directory": True, "folder": tmp, "newFolder": name})
                self.type_into(self.dialog_window("选择文件夹"), [("key", "Return")])
                self.assertEqual(self.dialog_result(), {"settled": "resolved", "value": os.path.join(tmp, name)})
                self.assertEqual(os.path.isdir(os.path.join(tmp, name)), stays, name)

    # ---- an archive of another format, through the page ---------------------------

    def test_a_7z_opens_and_extracts_through_the_dialogs(self):
        with tempfile.TemporaryDirectory() as tmp:
            src = os.path.join(tmp, "src")
            os.makedirs(os.path.join(src, "docs"))
            files = {"docs/说明.txt": "第一行\n".encode() * 40, "b.bin": os.urandom(200000)}
            for rel, data in files.items():
                with open(os.path.join(src, rel), "wb") as f:
                    f.write(data)
            # Typed into the dialog: xdotool types ASCII reliably.
            archive = os.path.join(tmp, "files.7z")
            subprocess.run(["7z", "a", "-bd", "-y", archive, "docs", "b.bin"], cwd=src, check=True,
                           stdout=subprocess.DEVNULL, timeout=60)
            out = os.path.join(tmp, "out")
            os.mkdir(out)

            self.d.s("POST", "/url", {"url": ORIGIN + "index.html"})
            wait_for(lambda: self.d.run("return document.readyState === 'complete' && !!window.__vl"), 20,
                     what="the page")
            self.d.run("document.querySelector('.step[data-nav=extract]').click();"
                       "setTimeout(() => document.getElementById('ex-drop').click(), 0);")
            # The open dialog takes the typed path under its archive filter.
            self.type_into(self.dialog_window("打开"), [("key", "ctrl+l"), ("type", "--delay", "5", archive),
                                                        ("key", "Return")])
            names = wait_for(lambda: self.d.run(
                "return Array.from(document.querySelectorAll('#ex-list .row-name')).map(e => e.textContent);"),
                20, what="the listing")
            self.assertEqual(sorted(names), ["b.bin", "docs/说明.txt"])
            self.assertEqual(self.d.run("return document.getElementById('ex-name').textContent;"), "files.7z")

            self.d.run("setTimeout(() => document.getElementById('ex-all').click(), 0);")
            # The folder dialog starts in its recent list, where a typed path
            # goes nowhere: alt+Home leaves it for the home folder first. A
            # typed path ending in "/" then takes the dialog into that folder,
            # and with nothing picked in it, Open chooses the folder itself.
            self.type_into(self.dialog_window("选择文件夹"), [("key", "alt+Home"), ("key", "ctrl+l"),
                                                           ("type", "--delay", "5", out + "/"),
                                                           ("key", "Return"), ("key", "alt+o")])
            root = self.xvfb.x.screen().root
            try:
                lines = wait_for(lambda: self.d.run(
                    "const b = document.getElementById('ex-result');"
                    "return b.hidden || !b.textContent.includes('解压完成') ? null : b.innerText;"), 30,
                    what="the result box")
            finally:
                harness.write_png(os.path.join(ARTIFACTS, "extract-7z.png"), *self.xvfb.capture(root))
            self.assertIn("成功 2 个", lines)
            for rel, data in files.items():
                with open(os.path.join(out, rel), "rb") as f:
                    self.assertEqual(f.read(), data, rel)
            self.assertEqual(sorted(os.listdir(out)), ["b.bin", "docs"])

    def test_a_right_click_on_the_list_opens_its_menu_and_ticks_nothing(self):
        import zipfile
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "m.zip")
            with zipfile.ZipFile(archive, "w") as z:
                z.writestr("a.txt", "a")
                z.writestr("b.txt", "b")
            self.d.run("document.querySelector('.step[data-nav=extract]').click();"
                       "window.dispatchEvent(new CustomEvent('vl-files', {detail: "
                       "{paths: [arguments[0]], source: 'drop', x: -1, y: -1}}));", archive)
            box = wait_for(lambda: self.d.run(
                "const r = document.querySelector('#ex-rows .row'); if (!r) return null;"
                "const b = r.getBoundingClientRect(); return {x: b.left + b.width / 2, y: b.top + b.height / 2};"),
                20, what="the rows")
            win = self.xvfb.viewable_windows()[0]
            env = self.xvfb.env()
            subprocess.run(["xdotool", "mousemove", "--window", str(win.id), str(int(box["x"])), str(int(box["y"])),
                            "click", "3"], env=env, check=True, timeout=10)
            menu = wait_for(lambda: self.d.run(
                "const m = document.getElementById('ex-menu');"
                "return m.hidden ? null : Array.from(m.querySelectorAll('button')).map(b => b.textContent);"),
                10, what="the list's menu")
            # The edit items follow, for an archive the engine writes.
            self.assertEqual(menu, ["打开", "打开方式…", "快速查看", "解压选中项", "全选", "复制文件名",
                                    "添加文件…", "新建文件夹", "重命名", "删除"])
            self.assertEqual(self.d.run("return document.getElementById('ex-sel-count').textContent;"), "0",
                             "the right button ticks no row")
            root = self.xvfb.x.screen().root
            harness.write_png(os.path.join(ARTIFACTS, "list-menu.png"), *self.xvfb.capture(root))
            self.d.run("document.getElementById('ex-m-copy').click();")

    # ---- a long job --------------------------------------------------------------------

    def start_long_pack(self, tmp):
        """Starts packing 256 MB that does not compress, at the slowest level,
        as the page would; returns the archive's path."""
        src = os.path.join(tmp, "noise.txt")
        with open(src, "wb") as f:
            for _ in range(256):
                f.write(os.urandom(1 << 20))
        out = os.path.join(tmp, "noise.zip")
        self.d.run("window.__pack = undefined; window.__packing = false;"
                   "window.addEventListener('vl-progress', e => {"
                   "  if (e.detail.phase === 'pack' && e.detail.done > 0) window.__packing = true; });"
                   "window.__vl.invoke('arch_create', arguments[0]).then("
                   "  v => { window.__pack = v; }, e => { window.__pack = {refused: String(e)}; });",
                   {"sources": [src], "outPath": out, "password": None, "level": "smallest", "format": "zip"})
        wait_for(lambda: self.d.run("return window.__packing;"), 30, what="the pack under way")
        return out

    def test_a_listing_answers_while_a_pack_runs(self):
        import zipfile
        with tempfile.TemporaryDirectory() as tmp:
            small = os.path.join(tmp, "small.zip")
            with zipfile.ZipFile(small, "w") as z:
                z.writestr("a.txt", "a")
            self.start_long_pack(tmp)
            listed = self.invoke("arch_list", {"path": small, "password": None})
            self.assertEqual(listed["value"]["ok"], True, listed)
            self.assertEqual([e["name"] for e in listed["value"]["data"]], ["a.txt"])
            self.assertIsNone(self.d.run("return window.__pack === undefined ? null : window.__pack;"),
                              "the listing answered while the pack still ran")
            self.d.run("window.__vl.cancel();")
            done = wait_for(lambda: self.d.run("return window.__pack || null;"), 60, what="the cancelled pack")
            self.assertEqual(done.get("code"), "cancelled", done)

    def test_a_page_loaded_anew_shows_the_running_job(self):
        with tempfile.TemporaryDirectory() as tmp:
            out = self.start_long_pack(tmp)
            # What a restarted web process does: the page loads from the start.
            self.d.s("POST", "/url", {"url": ORIGIN + "index.html"})
            wait_for(lambda: self.d.run("return document.readyState === 'complete' && !!window.__vl"), 20,
                     what="the page loaded anew")
            view = wait_for(lambda: self.d.run(
                "const p = document.getElementById('cz-progress');"
                "return p.hidden ? null : {button: document.getElementById('cz-go').textContent,"
                " cancel: !p.querySelector('.progress-cancel').hidden};"), 20, what="the job's progress")
            self.assertEqual(view, {"button": "压缩中…", "cancel": True})
            root = self.xvfb.x.screen().root
            harness.write_png(os.path.join(ARTIFACTS, "job-after-reload.png"), *self.xvfb.capture(root))
            self.d.run("document.querySelector('#cz-progress .progress-cancel').click();")
            box = wait_for(lambda: self.d.run(
                "const b = document.getElementById('cz-result'); return b.hidden ? null : b.innerText;"), 60,
                what="the result")
            self.assertIn("已取消", box)
            self.assertFalse(os.path.exists(out))

    def test_a_100000_entry_zip_is_listed_with_a_bounded_number_of_rows(self):
        """The whole answer crosses from the engine to the page and the list
        draws only what is in view; the time to the first rows is printed
        (figures belong to a quiet machine, not to this check)."""
        import zipfile
        with tempfile.TemporaryDirectory() as tmp:
            archive = os.path.join(tmp, "big.zip")
            with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
                for i in range(100000):
                    z.writestr("folder%03d/file_%06d.txt" % (i // 1000, i), b"")
            self.d.run("document.querySelector('.step[data-nav=extract]').click();")
            started = time.monotonic()
            self.d.run("window.dispatchEvent(new CustomEvent('vl-files', {detail: "
                       "{paths: [arguments[0]], source: 'drop', x: -1, y: -1}}));", archive)
            wait_for(lambda: self.d.run("return document.querySelectorAll('#ex-list .row').length > 0"), 120,
                     interval=0.05, what="the first rows")
            first_rows = time.monotonic() - started
            print(f"100,000-entry ZIP: first rows after {first_rows:.2f} s (load average {os.getloadavg()[0]:.1f})",
                  file=sys.stderr)
            view = self.d.run("return {rows: document.querySelectorAll('#ex-list .row').length,"
                              " count: document.getElementById('ex-count').textContent,"
                              " first: document.querySelector('#ex-list .row-name').textContent};")
            self.assertLess(view["rows"], 200, "only the rows in view are elements")
            self.assertIn("100000", view["count"].replace(",", ""))
            self.assertEqual(view["first"], "folder000/file_000000.txt")
            # The end of the list is reached by scrolling and drawn there.
            last = self.d.run("const l = document.getElementById('ex-list'); l.scrollTop = l.scrollHeight;"
                              "return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(() => r("
                              "Array.from(l.querySelectorAll('.row-name')).map(e => e.textContent).pop()))));")
            self.assertEqual(last, "folder099/file_099999.txt")


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    PROGRAM, VL_INVOKE, WEB_DIR, ARTIFACTS = (os.path.abspath(a) for a in sys.argv[1:5])
    unittest.main(argv=sys.argv[:1] + sys.argv[5:], verbosity=2)  # then unittest's own arguments
