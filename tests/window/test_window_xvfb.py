"""Starts the real program on a private Xvfb display and checks its one
window: title, size, minimum size, position, icon, the page drawn in it, and a
clean exit when the window is closed. Started with arguments it must behave
exactly the same.

usage: /usr/bin/python3 test_window_xvfb.py PROGRAM ARTIFACT_DIR THREAD_REFUSER"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import harness
from harness import TITLE, Process, Xvfb, wait_for

PROGRAM = ARTIFACTS = THREAD_REFUSER = None


def web_processes(pid):
    """Ids of the page processes the program started (its WebKitWebProcess children)."""
    found = []
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return found
    for task in tasks:
        try:
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children = [int(c) for c in f.read().split()]
        except FileNotFoundError:
            continue
        for child in children:
            try:
                with open(f"/proc/{child}/comm") as f:
                    if f.read().strip().startswith("WebKitWebProces"):
                        found.append(child)
            except FileNotFoundError:
                pass
    return found
WIDTH, HEIGHT, MIN_W, MIN_H = 1060, 720, 720, 520


class WindowTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.xvfb = Xvfb()

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.close()

    def start(self, args, **env):
        out = tempfile.TemporaryFile()
        err = tempfile.TemporaryFile()
        proc = Process([PROGRAM, *args], env=self.xvfb.env(**env), stdout=out, stderr=err)
        self.addCleanup(proc.stop)
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        return proc, out, err

    def open_window(self, args, **env):
        x = self.xvfb
        proc, out, err = self.start(args, **env)
        wins = wait_for(lambda: x.viewable_windows() or proc.proc.poll() is not None, 30, what="the window")
        self.assertIsNone(proc.proc.poll(), "the program ended before its window appeared")
        return proc, out, wins[0]

    def wait_drawn(self, win, shot_name):
        """Waits until the page shows: many colours and the brand orange of the active step and logo."""
        x = self.xvfb

        def drawn():
            colours, orange = harness.picture_stats(x.capture(win)[2])
            return colours >= 40 and orange >= 30
        try:
            wait_for(drawn, 30, interval=0.5, what="the page to be drawn")
        finally:
            harness.write_png(os.path.join(ARTIFACTS, shot_name), *x.capture(win))

    def close_cleanly(self, proc, out, win):
        """Closing the window ends the program with status 0 and nothing on standard output."""
        self.xvfb.close_window(win)
        self.assertEqual(proc.wait(timeout=20), 0)
        self.assertEqual(self.xvfb.viewable_windows(), [])
        out.seek(0)
        self.assertEqual(out.read(), b"", "nothing is written on standard output")

    def check_window(self, args, shot_name):
        x = self.xvfb
        proc, out, win = self.open_window(args)

        geo = win.get_geometry()
        self.assertEqual((geo.width, geo.height), (WIDTH, HEIGHT))
        pos = win.translate_coords(x.x.screen().root, 0, 0)
        self.assertLessEqual(abs(-pos.x - (harness.SCREEN_W - WIDTH) // 2), 1, "centred horizontally")
        self.assertLessEqual(abs(-pos.y - (harness.SCREEN_H - HEIGHT) // 2), 1, "centred vertically")

        hints = win.get_wm_normal_hints()
        self.assertTrue(hints.flags & 16, "WM_NORMAL_HINTS carries a minimum size")  # PMinSize
        self.assertEqual((hints.min_width, hints.min_height), (MIN_W, MIN_H))
        self.assertFalse(hints.flags & 32, "no maximum size")  # PMaxSize

        # The program icon: a 256 x 256 picture in _NET_WM_ICON, orange inside.
        icon = win.get_full_property(x.atom("_NET_WM_ICON"), x.atom("CARDINAL"))
        self.assertIsNotNone(icon, "the window has an icon")
        values, sizes, i = list(icon.value), [], 0
        while len(values) - i >= 2:
            w, h = values[i], values[i + 1]
            if w == 256 and h == 256:
                argb = values[i + 2 + 128 * 256 + 40]  # row 128, column 40: inside the square
                self.assertTrue(harness.is_brand_orange((argb >> 16) & 255, (argb >> 8) & 255, argb & 255),
                                hex(argb))
            sizes.append((w, h))
            i += 2 + w * h
        self.assertIn((256, 256), sizes)

        self.wait_drawn(win, shot_name)
        # Counted once the page is up, so a late second window would be seen.
        self.assertEqual(len(x.viewable_windows()), 1, "exactly one window titled " + TITLE)
        self.close_cleanly(proc, out, win)

    def test_window_without_arguments(self):
        self.check_window([], "window.png")

    def test_files_on_the_command_line_open_the_window(self):
        # A file that does not exist still opens the window; the page reports it.
        self.check_window(["/nonexistent/archive.vl"], "window-with-arguments.png")

    def test_the_page_follows_the_desktops_dark_preference(self):
        # Each desktop's way of saying "dark", as files in a settings folder
        # of the case's own: GTK's prefer-dark setting, and GNOME's
        # colour-scheme (through GSettings' key-file store).
        gtk = "gtk-3.0/settings.ini"
        gnome = "glib-2.0/settings/keyfile"
        keyfile = {"GSETTINGS_BACKEND": "keyfile"}
        cases = [
            # name, files, environment, dark
            ("no preference", {}, {}, False),
            ("GTK prefer-dark", {gtk: "[Settings]\ngtk-application-prefer-dark-theme=1\n"}, {}, True),
            ("GNOME colour-scheme", {gnome: "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n"}, keyfile, True),
            ("GNOME default scheme", {gnome: "[org/gnome/desktop/interface]\ncolor-scheme='default'\n"}, keyfile, False),
        ]
        for name, files, env, dark in cases:
            with self.subTest(name):
                config = tempfile.mkdtemp(prefix="vl-theme-")
                self.addCleanup(shutil.rmtree, config, True)
                for rel, text in files.items():
                    os.makedirs(os.path.dirname(os.path.join(config, rel)), exist_ok=True)
                    with open(os.path.join(config, rel), "w") as f:
                        f.write(text)
                proc, out, win = self.open_window([], XDG_CONFIG_HOME=config, **env)
                self.wait_drawn(win, "theme-" + name.replace(" ", "-") + ".png")
                rows = self.xvfb.capture(win)[2]
                # The middle of the panel: its background.
                y, x = len(rows) * 3 // 4, len(rows[0]) // 3 // 2 + 200
                r, g, b = rows[y][3 * x:3 * x + 3]
                self.assertEqual((r + g + b) / 3 < 80, dark, (name, (r, g, b)))
                self.close_cleanly(proc, out, win)

    def test_command_line_options(self):
        no_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            # args, LANG, exit status, start of standard output, standard error
            (["--help"], "en_US.UTF-8", 0, b"Usage: vorla [FILE", b""),
            (["-h", "x.vl"], "en_US.UTF-8", 0, b"Usage: vorla [FILE", b""),
            (["--help"], "zh_CN.UTF-8", 0, "用法：vorla [文件".encode(), b""),
            (["--help"], "C.UTF-8", 0, "用法：vorla [文件".encode(), b""),  # no language chosen
            (["--version"], "en_US.UTF-8", 0, b"vorla 0.1.0\n", b""),
            (["--automation"], "C.UTF-8", 2, b"", b"unknown option --automation\n"),  # only the test build knows it
            (["--bogus", "x.vl"], "C.UTF-8", 2, b"", b"unknown option --bogus\n"),
        ]
        for args, lang, status, out, err in cases:
            env = {k: v for k, v in no_display.items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
            run = subprocess.run([PROGRAM, *args], env=dict(env, LANG=lang), capture_output=True, timeout=30)
            self.assertEqual(run.returncode, status, args)
            self.assertTrue(run.stdout.startswith(out), (args, run.stdout))
            self.assertTrue(run.stderr.startswith(err), (args, run.stderr))
        self.assertEqual(self.xvfb.viewable_windows(), [], "no window was shown")

    def test_second_launch_hands_its_files_to_the_first_window(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        address = bus.stdout.readline().decode().strip()
        self.assertTrue(address, "a private session bus")
        env = self.xvfb.env(DBUS_SESSION_BUS_ADDRESS=address)

        first = Process([PROGRAM], env=env)
        self.addCleanup(first.stop)
        win = wait_for(lambda: self.xvfb.viewable_windows(), 30, what="the first window")[0]
        self.wait_drawn(win, "window-first-instance.png")
        before = self.xvfb.capture(win)[2]
        second = subprocess.run([PROGRAM, "/nonexistent/b.vl"], env=env, capture_output=True, timeout=30)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, b"")
        self.assertIsNone(first.proc.poll(), "the first program still runs")
        self.assertEqual(len(self.xvfb.viewable_windows()), 1, "the second launch opened no window of its own")
        # The page answers the handed-over file (it looks the file up, then
        # shows the extract panel); closing before that would find a command
        # running and ask first.
        wait_for(lambda: self.xvfb.capture(win)[2] != before, 20, interval=0.2, what="the page to take the file")
        self.xvfb.close_window(win)
        self.assertEqual(first.wait(timeout=20), 0)

    def run_job(self, args, env, shot, keys=(), when=lambda title: title == TITLE):
        """Starts a job window; once `when` holds for its title, types `keys` into it
        (xdotool steps; ("sleep", s) waits); waits until its title says it
        finished, takes a picture, closes it and gives the exit status."""
        job = Process([PROGRAM, *args], env=env)
        self.addCleanup(job.stop)
        done = ("全部完成 - " + TITLE, "完成，但有问题 - " + TITLE)
        if keys:
            win = wait_for(lambda: [w for w in self.xvfb.viewable_windows(None) if w.id != self.main_win
                                    and when(self.xvfb.title_of(w) or "")], 30, interval=0.05,
                           what="the job window's title")[0]
            xenv = self.xvfb.env()
            subprocess.run(["xdotool", "windowfocus", "--sync", str(win.id)], env=xenv, check=True, timeout=10)
            for step in keys:
                if step[0] == "sleep":
                    time.sleep(float(step[1]))
                else:
                    subprocess.run(["xdotool", *step], env=xenv, check=True, timeout=10)

        def finished():
            return [w for w in self.xvfb.viewable_windows(None) if self.xvfb.title_of(w) in done]
        try:
            win = wait_for(finished, 30, interval=0.2, what="the job window to finish")[0]
        finally:
            for w in self.xvfb.viewable_windows(None):
                if w.id != getattr(self, "main_win", None):
                    harness.write_png(os.path.join(ARTIFACTS, shot), *self.xvfb.capture(w))
        self.xvfb.close_window(win)
        return job.wait(timeout=20)

    def test_a_job_from_the_file_manager_runs_in_its_own_window(self):
        """vorla --extract-here, as the file manager's menu starts it while the
        main window is open: a window of its own, each archive to its smart
        place, and an exit status that says whether all came out."""
        import zipfile
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(bus.wait, 10)
        self.addCleanup(bus.terminate)
        env = self.xvfb.env(DBUS_SESSION_BUS_ADDRESS=bus.stdout.readline().decode().strip())
        main = Process([PROGRAM], env=env)
        self.addCleanup(main.stop)
        main_win = wait_for(lambda: self.xvfb.viewable_windows(), 30, what="the main window")[0]
        self.main_win = main_win.id
        self.wait_drawn(main_win, "window-before-job.png")

        with tempfile.TemporaryDirectory() as tmp:
            def make(name, entries):
                with zipfile.ZipFile(os.path.join(tmp, name), "w") as z:
                    for n, data in entries:
                        z.writestr(n, data)
                return os.path.join(tmp, name)
            top = make("报告.zip", [("报告/a.txt", "a"), ("报告/sub/b.txt", "b")])
            many = make("many.zip", [("x.txt", "x"), ("y.txt", "y")])
            with open(os.path.join(tmp, "bad.zip"), "w") as f:
                f.write("not an archive")
            for archives, status, shot in (([top, many], 0, "job-window.png"),
                                           ([os.path.join(tmp, "bad.zip")], 1, "job-window-failed.png")):
                self.assertEqual(self.run_job(["--extract-here", "--", *archives], env, shot), status, archives)
            self.assertEqual(sorted(os.listdir(tmp)), ["bad.zip", "many", "many.zip", "报告", "报告.zip"])
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "many"))), ["x.txt", "y.txt"])
            # 解压到「名称」/: a folder named after the archive even around
            # its one top folder, numbered as 报告 is taken now.
            self.assertEqual(self.run_job(["--extract-into-folder", "--", top], env, "job-window-own-folder.png"), 0)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "报告 (2)"))), ["报告"])
            with open(os.path.join(tmp, "报告 (2)", "报告", "sub", "b.txt")) as f:
                self.assertEqual(f.read(), "b")

            # "解压后删除压缩包": the archive that came out whole goes to the
            # trash, the damaged one stays.
            data = os.path.join(tmp, "data")
            gone = make("gone.zip", [("g.txt", "g")])
            kept = make("kept.zip", [("k.txt", "k" * 200), ("k2.txt", "k")])
            with open(kept, "r+b") as f:
                raw = f.read()
                f.seek(raw.index(b"k" * 100))
                f.write(b"x")  # stored: its CRC no longer matches
            status = self.run_job(["--delete-after", "--extract-here", "--", gone, kept],
                                  dict(env, XDG_DATA_HOME=data), "job-window-delete-after.png")
            self.assertEqual(status, 1, "one archive had a damaged entry")
            self.assertFalse(os.path.exists(gone))
            self.assertTrue(os.path.exists(os.path.join(tmp, "kept", "k2.txt")))
            self.assertTrue(os.path.exists(kept))
            self.assertEqual(os.listdir(os.path.join(data, "Trash", "files")), ["gone.zip"])
            with open(os.path.join(tmp, "g.txt")) as f:
                self.assertEqual(f.read(), "g")
            with open(os.path.join(tmp, "报告", "sub", "b.txt")) as f:
                self.assertEqual(f.read(), "b")
            # A password asked in the window: a wrong one is told in place,
            # the right one opens the archive.
            locked_src = os.path.join(tmp, "locked-src")
            os.makedirs(os.path.join(locked_src, "密"))
            with open(os.path.join(locked_src, "密", "s.txt"), "w") as f:
                f.write("secret")
            subprocess.run(["zip", "-q", "-r", "-P", "right", os.path.join(tmp, "locked.zip"), "密"], cwd=locked_src,
                           check=True)
            # A sealed .vl cannot even be listed without its password.
            r, w = os.pipe()
            os.write(w, b"right\n")
            os.close(w)
            made = subprocess.run([os.path.join(os.path.dirname(PROGRAM), "vorla-cli"), "a",
                                   os.path.join(tmp, "sealed.vl"), os.path.join(locked_src, "密"),
                                   "--password-fd", str(r)], pass_fds=(r,), capture_output=True, timeout=60)
            os.close(r)
            self.assertEqual(made.returncode, 0, made.stderr)
            os.rename(os.path.join(locked_src, "密"), os.path.join(locked_src, "密-src"))
            answer = [("type", "--delay", "30", "wrong"), ("key", "Return"), ("sleep", "1.5"),
                      ("type", "--delay", "30", "right"), ("key", "Return")]
            keys = [("sleep", "1.5"), *answer, ("sleep", "2.5"), *answer]
            # Three archives under one window: after the two that ask, one that does not.
            third = make("third.zip", [("t1.txt", "t"), ("t2.txt", "t")])
            status = self.run_job(["--extract-here", "--", os.path.join(tmp, "locked.zip"), os.path.join(tmp, "sealed.vl"),
                                   third], env, "job-window-password.png", keys=keys)
            self.assertEqual(status, 0)
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "third"))), ["t1.txt", "t2.txt"])
            with open(os.path.join(tmp, "密", "s.txt")) as f:
                self.assertEqual(f.read(), "secret")
            with open(os.path.join(tmp, "密 (2)", "s.txt")) as f:
                self.assertEqual(f.read(), "secret")

            # An archive in a folder nobody may write to: the job says so
            # (and offers 解压到…), and makes nothing.
            shut = os.path.join(tmp, "shut")
            os.mkdir(shut)
            if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", shut],
                              capture_output=True).returncode == 0:
                try:
                    with zipfile.ZipFile(os.path.join(shut, "ro.zip"), "w") as z:
                        z.writestr("a.txt", "a")
                        z.writestr("b.txt", "b")
                    subprocess.run(["mount", "-o", "remount,ro", shut], check=True)
                    status = self.run_job(["--extract-here", "--", os.path.join(shut, "ro.zip")], env,
                                          "job-window-read-only.png")
                    self.assertEqual(status, 1)
                    self.assertEqual(os.listdir(shut), ["ro.zip"])
                finally:
                    subprocess.run(["umount", shut], check=True)
            os.rmdir(shut)

            # 压缩为「名称」.zip beside the folder, its taken name numbered;
            # then 压缩…, its name and password typed into the window.
            src = os.path.join(tmp, "报告")
            self.assertEqual(self.run_job(["--compress-to", "--", ".zip", src], env, "job-window-compress-to.png"), 0)
            with zipfile.ZipFile(os.path.join(tmp, "报告 (2).zip")) as z:
                self.assertEqual(sorted(n for n in z.namelist() if not n.endswith("/")), ["报告/a.txt", "报告/sub/b.txt"])
            # name, 格式, 分卷大小, 压缩级别, then the two password fields
            typed = [("sleep", "1.5"), ("type", "--delay", "30", "packed"), ("key", "Tab"), ("key", "Tab"),
                     ("key", "Tab"), ("key", "Tab"), ("type", "--delay", "30", "pw"), ("key", "Tab"), ("type", "--delay", "30", "pw"),
                     ("key", "Return")]
            self.assertEqual(self.run_job(["--compress", "--", src], env, "job-window-compress.png", keys=typed), 0)
            packed = os.path.join(tmp, "packed.zip")
            for password, code in (("pw", 0), ("wrong", 2)):
                r = subprocess.run(["7z", "t", "-p" + password, packed], capture_output=True, timeout=60)
                self.assertEqual(r.returncode, code, (password, r.stdout[-300:]))

            # Escape cancels: the archive being extracted leaves nothing.
            big_src = os.path.join(tmp, "big-src")
            os.makedirs(big_src)
            for i in range(8):
                with open(os.path.join(big_src, "%d.bin" % i), "wb") as f:
                    f.write(os.urandom(64 << 20))
            subprocess.run(["zip", "-q", "-0", "-r", os.path.join(tmp, "big.zip"), "."], cwd=big_src, check=True)
            before = sorted(os.listdir(tmp))
            status = self.run_job(["--extract-here", "--", os.path.join(tmp, "big.zip")], env, "job-window-cancelled.png",
                                  keys=[("key", "Escape")], when=lambda title: "%" in title)
            self.assertEqual(status, 1)
            self.assertEqual(sorted(os.listdir(tmp)), before, "a cancelled job leaves no folder")
        self.assertIsNone(main.proc.poll(), "the main window's program still runs")
        self.assertEqual(self.xvfb.viewable_windows(), [main_win], "the job took nothing to the main window")
        self.xvfb.close_window(main_win)
        self.assertEqual(main.wait(timeout=20), 0)

    def test_page_comes_back_after_its_web_process_dies(self):
        proc, out, win = self.open_window([])
        self.wait_drawn(win, "window-before-crash.png")
        pages = wait_for(lambda: web_processes(proc.pid), 10, what="the web process")
        for pid in pages:
            os.kill(pid, signal.SIGKILL)
        wait_for(lambda: web_processes(proc.pid) and not set(web_processes(proc.pid)) & set(pages), 20,
                 what="a new web process")
        self.wait_drawn(win, "window-after-crash.png")
        self.assertIsNone(proc.proc.poll())
        self.close_cleanly(proc, out, win)

    def test_fatal_startup_errors(self):
        no_display = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        cases = [
            ("no display", no_display, b"cannot open the window: no display is available\n"),
            ("no configuration thread", self.xvfb.env(LD_PRELOAD=THREAD_REFUSER),
             b"unable to create thread with 8MiB stack\n"),
        ]
        for name, env, message in cases:
            run = subprocess.run([PROGRAM], env=env, capture_output=True, timeout=30)
            self.assertNotEqual(run.returncode, 0, name)
            self.assertEqual(run.stdout, b"", name)
            self.assertEqual(run.stderr, message, name)
        self.assertEqual(self.xvfb.viewable_windows(), [], "no window was shown")


if __name__ == "__main__":
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    PROGRAM, ARTIFACTS, THREAD_REFUSER = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)  # then unittest's own arguments
