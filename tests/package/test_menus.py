"""The file managers' menus as each file manager runs them: the launcher's
actions pass desktop-file-validate; every Exec line, expanded the way its
file manager expands it, starts `vorla` with one job and the files after
"--"; Thunar's .tap script is run as Thunar runs it; the Nautilus extension
is loaded against a stand-in of Nautilus's Python module and its items are
activated. A stand-in `vorla` on PATH records what it was started with.

usage: test_menus.py SOURCE_DIR BUILD_DIR"""
import configparser
import importlib.util
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time
import types
import unittest

SRC = BUILD = None
FILES = ["/home/u/报告.zip", "/home/u/b c.7z"]


class Recorder:
    """A `vorla` on PATH that appends its arguments to a file."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "calls")
        script = os.path.join(self.dir.name, "vorla")
        with open(script, "w") as f:
            # Arguments as the bytes they are, undecodable ones shown as \xNN.
            f.write("#!%s\nimport json, os, sys\nargs = [os.fsencode(a).decode('utf-8', 'backslashreplace') "
                    "for a in sys.argv[1:]]\nwith open(%r, 'a') as f:\n    f.write(json.dumps(args) + '\\n')\n"
                    % (sys.executable, self.log))
        os.chmod(script, 0o755)
        self.env = dict(os.environ, PATH=self.dir.name + os.pathsep + os.environ["PATH"])

    def calls(self, expect=1, timeout=10):
        end = time.time() + timeout
        while time.time() < end:
            if os.path.exists(self.log):
                with open(self.log) as f:
                    lines = f.read().splitlines()
                if len(lines) >= expect:
                    return [json.loads(x) for x in lines]
            time.sleep(0.05)
        return []


def key_file(path, group):
    p = configparser.RawConfigParser(strict=False, delimiters=("=",))
    p.optionxform = str
    p.read(path, encoding="utf-8")
    return p[group]


def expand(exec_line, files):
    """Desktop-entry field codes as the file managers expand them: %F the
    files; Nemo's %N and %f the first one's name, %e (Nemo) and %w (Caja)
    that name without its extension."""
    first = os.path.basename(files[0])
    out = []
    for word in shlex.split(exec_line):
        if word == "%F":
            out += files
        else:
            word = word.replace("%N", first).replace("%f", first).replace("%e", os.path.splitext(first)[0])
            word = word.replace("%w", os.path.splitext(first)[0])
            out.append(word.replace("%%", "%"))
    return out


class Menus(unittest.TestCase):
    def recorder(self):
        rec = Recorder()
        self.addCleanup(rec.dir.cleanup)
        return rec

    def menu(self, name):
        return os.path.join(BUILD, "menus", name)

    def test_launcher_validates_and_its_actions_start_jobs(self):
        launcher = os.path.join(SRC, "packaging/com.mirelhub.vorla.desktop")
        r = subprocess.run(["desktop-file-validate", launcher], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        entry = key_file(launcher, "Desktop Entry")
        self.assertEqual(entry["Actions"], "extract-here;extract-to;")
        for action, job in (("extract-here", "--extract-here"), ("extract-to", "--extract-to")):
            group = key_file(launcher, "Desktop Action " + action)
            self.assertEqual(expand(group["Exec"], FILES), ["vorla", job, "--", *FILES])
            self.assertTrue(group["Name[zh_CN]"].startswith("解压到"))

    def test_dolphin_and_caja_entries_validate_but_for_their_own_keys(self):
        # KIO reads a service menu only with Type=Service, which the desktop
        # entry format does not know (Dolphin shows none of its actions with
        # Type=Application); Caja's actions are Type=Action. Every other
        # complaint of the validator is a fault: a bad key, an action without
        # its group, an Exec line it cannot split.
        expected = (
            'required key "Name" in group "Desktop Entry" is not present',
            'key "MimeType" is present in group "Desktop Entry", but the type is "Service"',
            'key "Actions" is present in group "Desktop Entry", but the type is "Service"',
            'contains value "all/all" which is an invalid MIME type',
            'value "Action" for key "Type" in group "Desktop Entry" is not a registered type value',
            'file contains key "Tooltip" in group "Desktop Entry"',
            'file contains key "Profiles" in group "Desktop Entry"',
        )
        for name in ("vorla-servicemenu.desktop", "vorla-compress-servicemenu.desktop",
                     "vorla-caja-extract-here.desktop", "vorla-caja-extract-to.desktop",
                     "vorla-caja-extract-folder.desktop", "vorla-caja-compress-to.desktop",
                     "vorla-caja-compress.desktop"):
            with self.subTest(menu=name):
                r = subprocess.run(["desktop-file-validate", self.menu(name)], capture_output=True, text=True)
                lines = [x for x in (r.stdout + r.stderr).splitlines() if x.strip()]
                self.assertEqual([x for x in lines if not any(e in x for e in expected)], [])

    def test_exec_lines_of_nemo_caja_and_dolphin(self):
        cases = [
            ("vorla-extract-here.nemo_action", "Nemo Action", ["--extract-here", "--", *FILES]),
            ("vorla-extract-to.nemo_action", "Nemo Action", ["--extract-to", "--", *FILES]),
            ("vorla-extract-folder.nemo_action", "Nemo Action", ["--extract-into-folder", "--", *FILES]),
            ("vorla-compress.nemo_action", "Nemo Action", ["--compress-to", "--", "报告.zip", *FILES]),
            ("vorla-compress-ask.nemo_action", "Nemo Action", ["--compress", "--", *FILES]),
            ("vorla-compress-servicemenu.desktop", "Desktop Action compress", ["--compress", "--", *FILES]),
            ("vorla-caja-extract-here.desktop", "X-Action-Profile archives", ["--extract-here", "--", *FILES]),
            ("vorla-caja-extract-to.desktop", "X-Action-Profile archives", ["--extract-to", "--", *FILES]),
            ("vorla-caja-extract-folder.desktop", "X-Action-Profile archives", ["--extract-into-folder", "--", *FILES]),
            ("vorla-caja-compress-to.desktop", "X-Action-Profile any", ["--compress-to", "--", ".zip", *FILES]),
            ("vorla-caja-compress.desktop", "X-Action-Profile any", ["--compress", "--", *FILES]),
            ("vorla-servicemenu.desktop", "Desktop Action extractHere", ["--extract-here", "--", *FILES]),
            ("vorla-servicemenu.desktop", "Desktop Action extractTo", ["--extract-to", "--", *FILES]),
            ("vorla-compress-servicemenu.desktop", "Desktop Action compressZip", ["--compress-to", "--", ".zip", *FILES]),
        ]
        for name, group, args in cases:
            with self.subTest(menu=name, group=group):
                g = key_file(self.menu(name), group)
                self.assertEqual(expand(g["Exec"], FILES), ["vorla", *args])
        # Nemo writes the first file's name into the labels: without its extension.
        for name, group, label in (("vorla-compress.nemo_action", "Nemo Action", "压缩为「报告.zip」"),
                                   ("vorla-extract-folder.nemo_action", "Nemo Action", "解压到「报告」/"),
                                   ("vorla-caja-compress-to.desktop", "Desktop Entry", "压缩为「报告.zip」"),
                                   ("vorla-caja-extract-folder.desktop", "Desktop Entry", "解压到「报告」/")):
            with self.subTest(label=name):
                g = key_file(self.menu(name), group)
                self.assertEqual(expand(g["Name[zh_CN]"], FILES), [label])
        # Archives only, and never the encrypted files, which are not extracted.
        for name, group, key in (("vorla-extract-here.nemo_action", "Nemo Action", "Mimetypes"),
                                 ("vorla-extract-folder.nemo_action", "Nemo Action", "Mimetypes"),
                                 ("vorla-caja-extract-here.desktop", "X-Action-Profile archives", "MimeTypes"),
                                 ("vorla-caja-extract-folder.desktop", "X-Action-Profile archives", "MimeTypes"),
                                 ("vorla-servicemenu.desktop", "Desktop Entry", "MimeType")):
            types_ = key_file(self.menu(name), group)[key].strip(";").split(";")
            self.assertIn("application/zip", types_)
            self.assertIn("application/x-7z-compressed", types_)
            self.assertNotIn("application/x-vorla-encrypted", types_)

    def test_thunar_tap_script(self):
        tap = os.path.join(SRC, "packaging/menus/com.mirelhub.vorla.tap")
        cases = [
            ("extract-here", FILES, 0, ["--extract-here", "--", *FILES]),
            ("extract-to", FILES, 0, ["--extract-to", "--", *FILES]),
            ("create", ["/home/u/-a", "/home/u/b"], 0, ["--compress", "--", "/home/u/-a", "/home/u/b"]),
            ("rename", FILES, 1, None),
            ("extract-here", [], 1, None),
        ]
        for action, files, code, args in cases:
            with self.subTest(action=action, files=files):
                rec = self.recorder()
                r = subprocess.run([tap, action, "/home/u", *files], env=rec.env, capture_output=True, text=True)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(rec.calls(1 if args else 0, timeout=0.3 if not args else 10),
                                 [args] if args else [])

    def test_installed_in_a_scratch_root_where_each_file_manager_looks(self):
        root = tempfile.TemporaryDirectory()
        self.addCleanup(root.cleanup)
        # With DESTDIR the install touches nothing outside the scratch root
        # but the build tree's list of installed files, which would then name
        # /usr paths for an uninstall: the list of a real install is kept.
        manifest = os.path.join(BUILD, "install_manifest.txt")
        kept = open(manifest, "rb").read() if os.path.exists(manifest) else None
        try:
            r = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"], capture_output=True, text=True,
                               env=dict(os.environ, DESTDIR=root.name), timeout=120)
        finally:
            if kept is None:
                if os.path.exists(manifest):
                    os.remove(manifest)
            else:
                with open(manifest, "wb") as f:
                    f.write(kept)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        usr = os.path.join(root.name, "usr")
        # Where Debian 12's file managers read their menus from.
        for rel in ("share/applications/com.mirelhub.vorla.desktop",
                    "share/nemo/actions/vorla-extract-here.nemo_action",
                    "share/nemo/actions/vorla-compress.nemo_action",
                    "share/file-manager/actions/vorla-caja-extract-here.desktop",
                    "share/kio/servicemenus/vorla-servicemenu.desktop",
                    "share/nautilus-python/extensions/vorla-nautilus.py",
                    "libexec/thunar-archive-plugin/com.mirelhub.vorla.tap"):
            with self.subTest(installed=rel):
                self.assertTrue(os.path.isfile(os.path.join(usr, rel)))
        launcher = os.path.join(usr, "share/applications/com.mirelhub.vorla.desktop")
        r = subprocess.run(["desktop-file-validate", launcher], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        # Thunar finds the script by the launcher's name and runs it as
        # SCRIPT ACTION FOLDER FILE…; it must be executable where it lies.
        tap = os.path.join(usr, "libexec/thunar-archive-plugin/com.mirelhub.vorla.tap")
        rec = self.recorder()
        r = subprocess.run([tap, "extract-here", "/home/u", *FILES], env=rec.env, capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(rec.calls(1), [["--extract-here", "--", *FILES]])
        ext = os.path.join(usr, "share/nautilus-python/extensions/vorla-nautilus.py")
        r = subprocess.run([sys.executable, "-m", "py_compile", ext], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_nautilus_extension(self):
        # A stand-in of what nautilus-python gives an extension.
        class MenuItem:
            def __init__(self, name, label):
                self.name, self.label, self.handlers = name, label, []

            def connect(self, signal, fn):
                self.handlers.append((signal, fn))

            def set_submenu(self, menu):
                self.submenu = menu

            def activate(self):
                for signal, fn in self.handlers:
                    if signal == "activate":
                        fn(self)

        class Info:
            def __init__(self, path, mime):
                self.path, self.mime = path, mime

            def get_uri(self):
                from urllib.parse import quote
                return "file://" + quote(self.path)

            def get_mime_type(self):
                return self.mime

        repo = types.ModuleType("gi.repository")
        repo.GObject = types.SimpleNamespace(GObject=type("GObject", (), {}))
        class Menu:
            def __init__(self):
                self.items = []

            def append_item(self, item):
                self.items.append(item)

        repo.Nautilus = types.SimpleNamespace(MenuProvider=type("MenuProvider", (), {}), MenuItem=MenuItem, Menu=Menu)
        gi = types.ModuleType("gi")
        gi.repository = repo
        saved = {k: sys.modules.get(k) for k in ("gi", "gi.repository")}
        sys.modules.update({"gi": gi, "gi.repository": repo})
        try:
            spec = importlib.util.spec_from_file_location("vorla_nautilus", self.menu("vorla-nautilus.py"))
            ext = importlib.util.module_from_spec(spec)
            spec.loader.exec_module(ext)
        finally:
            for k, v in saved.items():
                if v is None:
                    sys.modules.pop(k, None)
                else:
                    sys.modules[k] = v

        archives = [Info("/home/u/报告.zip", "application/zip"), Info("/home/u/b c.7z", "application/x-7z-compressed")]
        mixed = [archives[0], Info("/home/u/notes.txt", "text/plain")]
        # A name that is not UTF-8 reaches the program byte for byte.
        latin1 = Info("/home/u/r\u00e9sum\u00e9.txt", "text/plain")
        latin1.get_uri = lambda: "file:///home/u/r%E9sum%E9.txt"
        cases = [
            ("zh_CN.UTF-8", archives, ["解压到此处", "解压到…", "压缩为「u.zip」", "压缩…"],
             [["--extract-here", "--", *FILES], ["--extract-to", "--", *FILES],
              ["--compress-to", "--", "u.zip", *FILES], ["--compress", "--", *FILES]]),
            ("en_GB.UTF-8", mixed[1:], ["Compress to \u201cnotes.zip\u201d", "Compress…"],
             [["--compress-to", "--", "notes.zip", "/home/u/notes.txt"], ["--compress", "--", "/home/u/notes.txt"]]),
            ("zh_CN.UTF-8", mixed, ["压缩为「u.zip」", "压缩…"],
             [["--compress-to", "--", "u.zip", "/home/u/报告.zip", "/home/u/notes.txt"],
              ["--compress", "--", "/home/u/报告.zip", "/home/u/notes.txt"]]),
        ]
        # One archive: also into a folder named as the program names it.
        for leaf, stem in (("报告.zip", "报告"), ("src.tar.gz", "src"), ("a.7z.001", "a"), ("x.part01.rar", "x"),
                           ("x.split.003", "x"), ("v1.2.tgz", "v1.2"), (".zip", ".zip")):
            one = Info("/home/u/" + leaf, "application/zip")
            cases.append(("zh_CN.UTF-8", [one], ["解压到此处", "解压到「%s」/" % stem, "解压到…",
                                                 "压缩为「%s.zip」" % (os.path.splitext(leaf)[0] or leaf), "压缩…"], None))
        cases.append(("en_GB.UTF-8", [archives[0]],
                      ["Extract Here", "Extract to \u201c报告/\u201d", "Extract To…", "Compress to \u201c报告.zip\u201d",
                       "Compress…"],
                      [["--extract-here", "--", FILES[0]], ["--extract-into-folder", "--", FILES[0]],
                       ["--extract-to", "--", FILES[0]], ["--compress-to", "--", "报告.zip", FILES[0]],
                       ["--compress", "--", FILES[0]]]))
        cases.append(("zh_CN.UTF-8", [latin1], ["压缩为「r\ufffdsum\ufffd.zip」", "压缩…"],
                      [["--compress-to", "--", "r\\xe9sum\\xe9.zip", "/home/u/r\\xe9sum\\xe9.txt"],
                       ["--compress", "--", "/home/u/r\\xe9sum\\xe9.txt"]]))
        for lang, files, labels, calls in cases:
            with self.subTest(lang=lang, files=[f.path for f in files]):
                rec = self.recorder()
                old_env = dict(os.environ)
                os.environ.clear()
                os.environ.update(rec.env, LANG=lang)
                for var in ("LANGUAGE", "LC_ALL", "LC_MESSAGES"):
                    os.environ.pop(var, None)
                try:
                    top = ext.VorlaMenu().get_file_items(files)
                    self.assertEqual([i.label for i in top], ["Vorla解压缩"])
                    items = top[0].submenu.items
                    self.assertEqual([i.label for i in items], labels)
                    for item in items if calls else ():
                        item.activate()
                finally:
                    os.environ.clear()
                    os.environ.update(old_env)
                if calls:
                    self.assertEqual(sorted(map(json.dumps, rec.calls(len(calls)))), sorted(map(json.dumps, calls)))
        # Nothing offered for files that are not local.
        remote = Info("/x", "application/zip")
        remote.get_uri = lambda: "sftp://host/x.zip"
        self.assertEqual(ext.VorlaMenu().get_file_items([remote]), [])


if __name__ == "__main__":
    SRC, BUILD = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    del sys.argv[1:3]
    unittest.main()
