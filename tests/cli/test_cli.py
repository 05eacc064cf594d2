"""vorla-cli as people and scripts use it: exit codes, smart and plain
extraction, passwords from a descriptor and from a terminal without echo,
no bar when piped, a bar and a clean cancel on a terminal.

usage: test_cli.py BUILD_DIR [unittest args]"""
import json
import os
import pty
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

CLI = None


def run(*args, cwd=None, stdin=subprocess.DEVNULL, pass_fds=(), env=None):
    e = dict(os.environ, LANG="zh_CN.UTF-8", LANGUAGE="")
    e.pop("LC_ALL", None)
    e.pop("LC_MESSAGES", None)
    if env:
        e.update(env)
    return subprocess.run([CLI, *args], cwd=cwd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          pass_fds=pass_fds, env=e, timeout=120)


def run_with_password(password, *args, cwd=None):
    r, w = os.pipe()
    os.write(w, (password + "\n").encode())
    os.close(w)
    try:
        return run(*args, "--password-fd", str(r), cwd=cwd, pass_fds=(r,))
    finally:
        os.close(r)


def tree(root):
    out = []
    for d, dirs, files in os.walk(root):
        for n in dirs:
            out.append(os.path.relpath(os.path.join(d, n), root) + "/")
        for n in files:
            out.append(os.path.relpath(os.path.join(d, n), root))
    return sorted(out)


class Terminal:
    """The program on a pseudo-terminal: what it writes, and keys typed."""

    def __init__(self, *args, cwd=None):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            if cwd:
                os.chdir(cwd)
            os.environ["LANG"] = "zh_CN.UTF-8"
            os.execv(CLI, [CLI, *args])
        self.seen = b""
        self.pos = 0  # what read_until has matched so far ends here

    def read_until(self, what, timeout=30):
        """Waits for `what` after the last match."""
        end = time.time() + timeout
        while what not in self.seen[self.pos:]:
            left = end - time.time()
            if left <= 0:
                raise AssertionError(f"{what!r} not seen in {self.seen!r}")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                try:
                    chunk = os.read(self.fd, 4096)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError(f"{what!r} not seen before the end: {self.seen!r}")
                self.seen += chunk
        self.pos = self.seen.index(what, self.pos) + len(what)

    def type(self, text):
        os.write(self.fd, text.encode())

    def wait(self, timeout=60):
        end = time.time() + timeout
        while time.time() < end:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.2)
                if ready:
                    self.seen += os.read(self.fd, 4096)
            except OSError:
                pass
            pid, status = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                try:
                    while True:
                        chunk = os.read(self.fd, 4096)
                        if not chunk:
                            break
                        self.seen += chunk
                except OSError:
                    pass
                os.close(self.fd)
                return os.waitstatus_to_exitcode(status)
        os.kill(self.pid, signal.SIGKILL)
        raise AssertionError("the program did not end: " + repr(self.seen))


class Cli(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        os.makedirs(os.path.join(self.dir, "src/报告/sub"))
        for rel, text in (("报告/a.txt", "a"), ("报告/sub/b.txt", "b")):
            with open(os.path.join(self.dir, "src", rel), "w") as f:
                f.write(text)

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def zip_of(self, name, entries):
        with zipfile.ZipFile(self.path(name), "w") as z:
            for n, data in entries:
                z.writestr(n, data)
        return self.path(name)

    def test_exit_codes_and_usage(self):
        with open(self.path("not-an-archive.zip"), "w") as f:
            f.write("plain text")
        good = self.zip_of("good.zip", [("a.txt", "a")])
        cases = [
            ((), 2, "缺少命令"),
            (("q",), 2, "未知命令：q"),
            (("x",), 2, "缺少参数"),
            (("x", self.path("missing.zip")), 3, "无法打开文件："),
            (("x", self.path("not-an-archive.zip")), 3, "不是有效的 ZIP 压缩包"),
            (("x", good, "--overwrite"), 2, "只与 --plain 同用"),
            (("x", good, "-psecret"), 2, "密码不能写在命令行里"),
            (("x", good, "--password=secret"), 2, "密码不能写在命令行里"),
            (("l", good, good), 2, "l 只列一个压缩包"),
            (("a", self.path("out.xyz"), self.path("src")), 2, "无法从文件名判断格式"),
            (("a", self.path("out.zip"), self.path("nothing-here")), 3, "路径不存在"),
            (("x", "--help"), 0, None),
            (("l", "--help"), 0, None),
            (("a", "-h"), 0, None),
            (("t", "--help"), 0, None),
        ]
        for args, code, text in cases:
            with self.subTest(args=args):
                r = run(*args, cwd=self.dir)
                self.assertEqual(r.returncode, code, r.stderr.decode())
                if text:
                    self.assertIn(text, r.stderr.decode())
                else:
                    self.assertIn("用法：vorla-cli " + args[0] + " ", r.stdout.decode())
        r = run("l", good, env={"LANG": "en_US.UTF-8"})
        self.assertIn("1 files, 0 folders", r.stdout.decode())

    def test_extract_smart_then_plain_with_each_conflict_choice(self):
        top = self.zip_of("报告.zip", [("报告/", ""), ("报告/a.txt", "new a"), ("报告/sub/b.txt", "new b")])
        many = self.zip_of("many.zip", [("a.txt", "new a"), ("c.txt", "new c")])
        out = self.path("out")
        os.mkdir(out)
        with open(os.path.join(out, "keep"), "w") as f:
            f.write("old")
        r = run("x", top, many, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode().splitlines(),
                         [f"{top} → {out}/报告 (成功 2 个)", f"{many} → {out}/many (成功 2 个)"])
        self.assertEqual(tree(out), ["keep", "many/", "many/a.txt", "many/c.txt", "报告/", "报告/a.txt",
                                     "报告/sub/", "报告/sub/b.txt"])
        # Again: the names are taken, nothing is merged.
        r = run("x", top, "-o", out)
        self.assertEqual(r.stdout.decode(), f"{top} → {out}/报告 (2) (成功 2 个)\n")

        for choice, a_txt, meta in (("--skip", "a", "成功 1 个，已跳过 1 个（已存在）"),
                                    ("--overwrite", "new a", "成功 2 个"),
                                    ("--rename", "a", "成功 2 个")):
            with self.subTest(choice=choice):
                plain = self.path("plain" + choice)
                os.mkdir(plain)
                with open(os.path.join(plain, "a.txt"), "w") as f:
                    f.write("a")
                r = run("x", many, "-o", plain, "--plain", choice)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(r.stdout.decode(), f"{many} → {plain} ({meta})\n")
                with open(os.path.join(plain, "a.txt")) as f:
                    self.assertEqual(f.read(), a_txt)
                self.assertEqual(os.path.exists(os.path.join(plain, "a (2).txt")), choice == "--rename")

    def as_user(self):
        """The command prefix that runs the program as an ordinary user: root
        reads and writes through any mode, so the modes below would show
        nothing. The scratch folder is opened to that user."""
        if os.geteuid() != 0:
            return []
        os.chmod(self.dir, 0o755)
        return ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]

    def test_bad_input_gives_one_line_and_leaves_no_folder(self):
        prefix = self.as_user()
        good = self.zip_of("good.zip", [("a.txt", "a"), ("b.txt", "b")])
        os.chmod(good, 0o644)
        locked = self.zip_of("locked.zip", [("a.txt", "a"), ("b.txt", "b")])
        os.chmod(locked, 0o000)
        with open(self.path("plain.zip"), "w") as f:
            f.write("plain text, not an archive")
        os.chmod(self.path("plain.zip"), 0o644)
        out = self.path("out")
        os.mkdir(out)
        with open(os.path.join(out, "keep"), "w") as f:
            f.write("old")
        os.chmod(out, 0o777)
        shut = self.path("shut")  # a folder this user cannot write to
        os.mkdir(shut)
        with open(os.path.join(shut, "keep"), "w") as f:
            f.write("old")
        os.chmod(shut, 0o555)
        cases = [
            # what, archive, destination, exit status, texts on standard error
            ("missing", self.path("missing.zip"), out, 3, ["无法打开文件：", "(os error 2)"]),
            ("unreadable", locked, out, 3, ["无法打开文件：", "(os error 13)"]),
            ("not an archive", self.path("plain.zip"), out, 3, ["不是有效的 ZIP 压缩包"]),
            ("a folder", self.path("src"), out, 3, ["无法打开文件：", "(os error 21)"]),
            ("read-only destination", good, shut, 3, ["创建目录失败", "(os error 13)"]),
        ]
        for what, archive, dest, code, texts in cases:
            with self.subTest(what):
                r = subprocess.run([*prefix, CLI, "x", archive, "-o", dest], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=dict(os.environ, LANG="zh_CN.UTF-8", LANGUAGE=""),
                                   timeout=60)
                self.assertEqual(r.returncode, code, r.stderr.decode())
                lines = r.stderr.decode().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(archive + ": "), lines)
                for text in texts:
                    self.assertIn(text, lines[0])
                self.assertEqual(r.stdout, b"")
                self.assertEqual(tree(dest), ["keep"])

    def test_full_disk_leaves_no_folder(self):
        disk = self.path("disk")
        os.mkdir(disk)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", disk], capture_output=True)
        if mounted.returncode != 0:
            self.skipTest("a small file system needs mount rights: " + mounted.stderr.decode().strip())
        try:
            with open(os.path.join(disk, "keep"), "w") as f:
                f.write("old")
            # Stored, so each entry needs its full size on the disk.
            archive = self.path("wide.zip")
            with zipfile.ZipFile(archive, "w") as z:
                for n in ("a.bin", "b.bin"):
                    z.writestr(n, os.urandom(200 << 10))
            r = run("x", archive, "-o", disk)
            self.assertEqual(r.returncode, 1, r.stderr.decode())
            # Nothing came out: the line names the parent, where no folder was left.
            self.assertEqual(r.stdout.decode(), f"{archive} → {disk} (成功 0 个，失败 2 个)\n")
            for n in ("a.bin", "b.bin"):
                self.assertIn(f"  {n}：写入失败（写入失败：No space left on device (os error 28)）", r.stderr.decode())
            self.assertEqual(tree(disk), ["keep"])
        finally:
            subprocess.run(["umount", disk], check=True)

    def test_damaged_entries_give_status_1_and_their_lines(self):
        z = self.zip_of("bad.zip", [("good.txt", "good"), ("bad.txt", "x" * 1000)])
        data = bytearray(open(z, "rb").read())
        at = data.index(b"x" * 100)
        data[at] = ord("y")  # stored: the CRC no longer matches
        open(z, "wb").write(bytes(data))
        for command in ("x", "t"):
            with self.subTest(command=command):
                r = run(command, z, "-o", self.path("o-" + command)) if command == "x" else run(command, z)
                self.assertEqual(r.returncode, 1, r.stderr.decode())
                self.assertIn("bad.txt", r.stderr.decode())
                self.assertIn("失败 1 个", r.stdout.decode())

    def test_test_command_leaves_nothing_in_the_temporary_folder(self):
        scratch = self.path("scratch")
        os.mkdir(scratch)
        z = self.zip_of("ok.zip", [("a.txt", "a" * 5000), ("d/b.txt", "b")])
        r = run("t", z, env={"TMPDIR": scratch})
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stdout.decode(), f"{z}: 完好 (成功 2 个)\n")
        self.assertEqual(os.listdir(scratch), [])

    def test_create_picks_the_format_by_name_and_cuts_volumes(self):
        src = self.path("src/报告")
        with open(os.path.join(src, "big.bin"), "wb") as f:
            f.write(os.urandom(300000))
        # [name, extra arguments, the command that lists what was written, volumes]
        cases = [
            ("a.tar.zst", (), ["tar", "--zstd", "-tf"], 1),
            ("a.tgz", (), ["tar", "-tzf"], 1),
            ("a.pack", ("--format", "tar.xz"), ["tar", "-tJf"], 1),
            ("v.zip", ("--volume-size", "100K"), ["7z", "l"], 3),
        ]
        for name, extra, lister, volumes in cases:
            with self.subTest(name=name):
                out = self.path(name)
                r = run("a", out, src, *extra)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                first = out + ".001" if volumes > 1 else out
                self.assertTrue(r.stdout.decode().startswith(first + ": 3 个文件"), r.stdout.decode())
                if volumes > 1:
                    self.assertIn(f"{volumes} 个分卷", r.stdout.decode())
                    self.assertEqual([os.path.getsize(f"{out}.{k:03}") for k in range(1, volumes)], [102400] * (volumes - 1))
                    self.assertFalse(os.path.exists(f"{out}.{volumes + 1:03}"))
                listed = subprocess.run([*lister, first], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                self.assertEqual(listed.returncode, 0, listed.stdout.decode())
                self.assertIn("报告/sub/b.txt", listed.stdout.decode())
                r = run("t", first)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertIn("完好 (成功 3 个)", r.stdout.decode())
        for args, text in ((("a", self.path("q.zip"), src, "--volume-size", "0"), "--volume-size 需要一个大小"),
                           (("a", self.path("q.zip"), src, "--volume-size", "9X"), "--volume-size 需要一个大小"),
                           (("a", self.path("q.zip"), src, "--format", "rar"), "--format 只能是 vl, zip, 7z, tar")):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(text, r.stderr.decode())
        # A password for a tar is refused by the engine, and nothing is written.
        r = run_with_password("pw", "a", self.path("p.tar"), src)
        self.assertEqual(r.returncode, 1, r.stderr.decode())
        self.assertIn("所选格式不支持密码", r.stderr.decode())
        self.assertFalse(os.path.exists(self.path("p.tar")))

    def test_passwords_from_a_descriptor(self):
        sealed = self.path("sealed.vl")
        aes = self.path("aes.zip")
        for out in (sealed, aes):
            r = run_with_password("s3cret pw", "a", out, self.path("src/报告"))
            self.assertEqual(r.returncode, 0, r.stderr.decode())
            self.assertIn("已加密", r.stdout.decode())
        # A sealed .vl cannot even be listed without it.
        r = run("l", sealed)
        self.assertEqual(r.returncode, 3)
        self.assertIn("该压缩包已加密，请输入密码", r.stderr.decode())
        r = run_with_password("wrong", "l", sealed)
        self.assertEqual(r.returncode, 3)
        r = run_with_password("s3cret pw", "l", "--json", sealed)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(sorted(e["name"] for e in json.loads(r.stdout)), ["报告/a.txt", "报告/sub/b.txt"])
        # AES ZIP entries: refused one by one without it, written with it.
        out = self.path("o1")
        r = run("x", aes, "-o", out)
        self.assertEqual(r.returncode, 1)
        self.assertIn("需要密码", r.stderr.decode())
        self.assertFalse(os.path.exists(out + "/报告"), "a job that wrote nothing leaves nothing")
        r = run_with_password("s3cret pw", "x", aes, "-o", out)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(tree(out), ["报告/", "报告/a.txt", "报告/sub/", "报告/sub/b.txt"])
        # The password never shows in a process listing: it was never an argument.
        self.assertNotIn("s3cret", " ".join(sys.argv))

    def test_terminal_prompt_has_no_echo_and_piped_output_no_bar(self):
        zip_tool = subprocess.run(["zip", "-q", "-r", "-P", "tty pass", self.path("zc.zip"), "报告"],
                                  cwd=self.path("src"))
        self.assertEqual(zip_tool.returncode, 0)
        out = self.path("o")
        t = Terminal("x", self.path("zc.zip"), "-o", out)
        t.read_until("请输入密码".encode())
        t.type("wrong\n")
        t.read_until("密码错误，请重新输入".encode())
        t.type("tty pass\n")
        self.assertEqual(t.wait(), 0, t.seen.decode(errors="replace"))
        self.assertNotIn(b"tty pass", t.seen)
        self.assertNotIn(b"wrong\r", t.seen)
        self.assertEqual(tree(out), ["报告/", "报告/a.txt", "报告/sub/", "报告/sub/b.txt"])
        # On a terminal the bar is drawn and cleared; piped, never.
        self.assertIn(b"\x1b[K", t.seen)
        r = run("x", self.path("zc.zip"), "-o", self.path("o2"), "--password-fd", "0",
                stdin=open(os.devnull))
        self.assertNotIn(b"\r", r.stderr)
        self.assertNotIn(b"\x1b", r.stderr)

    def test_bash_completion(self):
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../packaging/vorla-cli.bash-completion")
        cases = [
            ("vorla-cli ", "1", ["--help", "a", "l", "t", "x"]),
            ("vorla-cli x --pl", "2", ["--plain"]),
            ("vorla-cli a out.zip --level ", "4", ["fast", "normal", "smallest"]),
            ("vorla-cli l --j", "2", ["--json"]),
        ]
        for line, cword, want in cases:
            with self.subTest(line=line):
                probe = ("source /usr/share/bash-completion/bash_completion; source \"$1\"; "
                         "COMP_LINE=\"$2\"; COMP_POINT=${#COMP_LINE}; read -ra COMP_WORDS <<<\"$2\"; "
                         "[[ \"$2\" == *' ' ]] && COMP_WORDS+=(''); COMP_CWORD=$3; "
                         "_vorla_cli; printf '%s\\n' \"${COMPREPLY[@]}\"")
                r = subprocess.run(["bash", "-c", probe, "-", script, line, cword], capture_output=True, text=True,
                                   cwd=self.dir, timeout=30)
                self.assertEqual(sorted(x for x in r.stdout.splitlines() if x), want, r.stderr)

    def test_interrupt_cancels_and_leaves_no_folder(self):
        big = self.path("big")
        os.mkdir(big)
        for i in range(8):
            with open(os.path.join(big, f"{i}.bin"), "wb") as f:
                f.write(os.urandom(24 << 20))
        archive = self.path("big.zip")
        r = run("a", archive, big, self.path("src/报告"), "--level", "fast")
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        out = self.path("o")
        os.mkdir(out)
        with open(os.path.join(out, "keep"), "w") as f:
            f.write("old")
        t = Terminal("x", archive, "-o", out)
        t.read_until(b"%")
        os.kill(t.pid, signal.SIGINT)
        self.assertEqual(t.wait(), 1, t.seen.decode(errors="replace"))
        self.assertIn("操作已取消".encode(), t.seen)
        self.assertEqual(os.listdir(out), ["keep"])


if __name__ == "__main__":
    build = sys.argv.pop(1)
    CLI = os.path.join(os.path.abspath(build), "vorla-cli")
    unittest.main()
