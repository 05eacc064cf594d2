"""The real window at 100 %, 150 % and 200 % (GDK_SCALE, GDK_DPI_SCALE), light
and dark (GTK's prefer-dark setting), Chinese and English (LANG), at its start
size and at its minimum size: the test build (vorla-automation) driven over
WebDriver on a private Xvfb display shows each panel, with files in the
compress list and an archive listed, and no text is cut off (no element
whose text is wider or taller than the element clips it, save those cut on
purpose with an ellipsis; nothing past the window's edge; no sideways
scrolling). Every state is saved as a screenshot for a person to look at.

usage: /usr/bin/python3 test_window_scale.py PROGRAM ARTIFACT_DIR"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import Xvfb, wait_for
from test_window_webdriver import Driver, ORIGIN

PROGRAM = ARTIFACTS = None
MIN_W, MIN_H = 720, 520

# Elements whose own text does not fit them, in page pixels.
CLIPPED = """
const out = [];
const W = window.innerWidth;
for (const el of document.querySelectorAll('body *')) {
  if (!el.getClientRects().length || el.closest('[hidden]')) continue;
  const ox = getComputedStyle(el).overflowX;
  if ((ox === 'auto' || ox === 'scroll') && el.scrollWidth > el.clientWidth + 1)
    out.push(`${el.tagName.toLowerCase()}.${String(el.className).split(' ')[0]} scrolls sideways: ` +
             `${el.scrollWidth} in ${el.clientWidth}`);
  const own = Array.from(el.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
  if (!own) continue;
  const cs = getComputedStyle(el);
  if (cs.textOverflow === 'ellipsis') continue;
  const r = el.getBoundingClientRect();
  const name = el.tagName.toLowerCase() + (el.id ? '#' + el.id : '') +
    (el.className ? '.' + String(el.className).split(' ')[0] : '');
  const text = el.textContent.trim().slice(0, 30);
  const cut = (a) => a !== 'visible';
  if (cut(cs.overflowX) && el.scrollWidth > el.clientWidth + 1 && cs.overflowX !== 'auto' && cs.overflowX !== 'scroll')
    out.push(`${name} "${text}": ${el.scrollWidth} wide in ${el.clientWidth}`);
  if (cut(cs.overflowY) && el.scrollHeight > el.clientHeight + 1 && cs.overflowY !== 'auto' && cs.overflowY !== 'scroll')
    out.push(`${name} "${text}": ${el.scrollHeight} tall in ${el.clientHeight}`);
  if (r.width > 0 && (r.right > W + 1 || r.left < -1))
    out.push(`${name} "${text}": past the window's edge (${Math.round(r.left)}..${Math.round(r.right)} of ${W})`);
}
if (document.documentElement.scrollWidth > W + 1)
  out.push(`the page scrolls sideways: ${document.documentElement.scrollWidth} of ${W}`);
return out;
"""

SHOW = "document.querySelector('.step[data-nav=\"' + arguments[0] + '\"]').click();"
LAUNCH = "window.dispatchEvent(new CustomEvent('vl-files', {detail: {paths: arguments[0], source: 'launch'}}));"


class ScaleTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.data = tempfile.mkdtemp(prefix="vl-scale-")
        cls.files = []
        for name in ("年度报告（最终版）.docx", "a-rather-long-file-name-for-the-list.txt"):
            with open(os.path.join(cls.data, name), "w") as f:
                f.write("x" * 100)
            cls.files.append(os.path.join(cls.data, name))
        cls.archive = os.path.join(cls.data, "docs.zip")
        subprocess.run(["python3", "-c", "import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    for i in range(40): z.writestr('folder/sub/file-%02d.txt' % i, 'x' * i)",
                        cls.archive], check=True)
        cls.xvfb = Xvfb(1600, 1200)

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.close()
        shutil.rmtree(cls.data, ignore_errors=True)

    def session(self, scale, dpi, dark, lang):
        config = tempfile.mkdtemp(prefix="vl-scale-config-")
        self.addCleanup(shutil.rmtree, config, True)
        if dark:
            os.makedirs(os.path.join(config, "gtk-3.0"))
            with open(os.path.join(config, "gtk-3.0", "settings.ini"), "w") as f:
                f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        env = {k: v for k, v in self.xvfb.env().items() if k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
        env.update(GDK_SCALE=scale, GDK_DPI_SCALE=dpi, LANG=lang, XDG_CONFIG_HOME=config)
        saved = self.xvfb.env
        self.xvfb.env = lambda **extra: dict(env, **extra)  # the driver starts the program with these
        try:
            d = Driver(self.xvfb)
        finally:
            self.xvfb.env = saved
        self.addCleanup(d.close)
        d.start_session(PROGRAM)
        page = ORIGIN + "index.html" + ("" if lang.startswith("zh") else "?lang=en")
        if d.s("GET", "/url") != page:
            d.s("POST", "/url", {"url": page})
        wait_for(lambda: d.run("return document.readyState === 'complete' && !!window.VLPage"), 30, what="the page")
        return d

    def shot(self, name):
        root = self.xvfb.x.screen().root
        harness.write_png(os.path.join(ARTIFACTS, name + ".png"), *self.xvfb.capture(root))

    def check_panels(self, d, tag, problems):
        for panel in ("compress", "extract", "crypt"):
            d.run(SHOW, panel)
            d.run("return new Promise((r) => setTimeout(r, 400));")
            for p in d.run(CLIPPED):
                problems.append(f"{tag} {panel}: {p}")
            self.shot(f"scale-{tag}-{panel}")

    def test_every_scale_scheme_and_language(self):
        problems = []
        for pct, scale, dpi in (("100", "1", "1"), ("150", "1", "1.5"), ("200", "2", "1")):
            for dark in (False, True):
                for lang in ("zh_CN.UTF-8", "en_US.UTF-8"):
                    tag = f"{pct}-{'dark' if dark else 'light'}-{lang[:2]}"
                    with self.subTest(tag):
                        d = self.session(scale, dpi, dark, lang)
                        d.run(LAUNCH, [*self.files, self.archive])
                        wait_for(lambda: d.run("return document.getElementById('ex-list').getAttribute('aria-rowcount')")
                                 == "40", 30, what="the archive listed")
                        wait_for(lambda: not d.run("return document.getElementById('cz-list').hidden"), 30,
                                 what="the compress list")
                        want_dark = d.run("return matchMedia('(prefers-color-scheme: dark)').matches")
                        self.assertEqual(want_dark, dark, "the page follows the desktop's scheme")
                        self.assertEqual(d.run("return document.documentElement.lang"),
                                         "zh-CN" if lang.startswith("zh") else "en")
                        # The first size fits the screen (1600×1200 pixels): at 200 % that is
                        # less than the window asks for.
                        w, h = d.run("return [window.innerWidth * devicePixelRatio, window.innerHeight * devicePixelRatio]")
                        if w > 1600 or h > 1200:
                            problems.append(f"{tag}: the window ({w}×{h} pixels) is larger than the screen")
                        self.check_panels(d, tag, problems)
                        if pct == "100":
                            d.s("POST", "/window/rect", {"width": MIN_W, "height": MIN_H})
                            wait_for(lambda: d.run("return window.innerWidth") <= MIN_W, 10, what="the minimum size")
                            self.check_panels(d, tag + "-min", problems)
                        d.close()
        self.assertEqual(problems, [])


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, ARTIFACTS = sys.argv[1], sys.argv[2]
    os.makedirs(ARTIFACTS, exist_ok=True)
    del sys.argv[1:3]
    unittest.main(verbosity=2)
