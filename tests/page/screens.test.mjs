// Screenshots of each panel, filled the way a user would fill it, at the
// window's start size and in the two narrower layouts. Saved to
// tests/page/artifacts/ for a person to look at; never compared by pixel.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, tempDir, screenshot, ARTIFACTS } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const SIZES = [[1060, 720], [800, 720], [700, 720]];

for (const [width, height] of SIZES) {
  test(`panels at ${width} x ${height}`, async (t) => {
    const dir = tempDir(t);
    for (const n of ['报告.docx', 'photo.jpg', 'movie.mp4', '<img src=x onerror=alert(1)>.txt']) {
      fs.writeFileSync(path.join(dir, n), 'x');
    }
    fs.mkdirSync(path.join(dir, 'music.mp3'));
    const zip = makeZip(path.join(dir, 'docs.zip'), [
      ['docs/', ''], ['docs/a.txt', 'a'], ['b.txt', 'bb'], ['../evil.txt', 'e'], ['tools/setup.exe', 'x'],
    ]);

    const s = await openPage(suite, { width, height });
    t.after(() => s.close());
    const { page } = s;

    await screenshot(page, `compress-empty-${width}`);
    s.queueOpen(['报告.docx', 'photo.jpg', 'movie.mp4', '<img src=x onerror=alert(1)>.txt'].map((n) => path.join(dir, n)));
    await page.click('#cz-drop');
    await s.idle();
    s.queueOpen([path.join(dir, 'music.mp3')]);
    await page.click('#cz-folder');
    await s.idle();
    await page.check('#cz-enc');
    await page.fill('#cz-pw', 'secret');
    await page.fill('#cz-pw2', 'secret');
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `compress-${width}`);

    await page.click('.step[data-nav=extract]');
    s.queueOpen(zip);
    await page.click('#ex-drop');
    await s.idle();
    const listed = await page.locator('#ex-info').isVisible();
    if (listed) await page.click('#ex-check-all');
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `extract-${width}`);

    await page.click('.step[data-nav=crypt]');
    s.queueOpen(path.join(dir, '报告.docx'));
    await page.click('#cr-drop');
    await s.idle();
    await page.fill('#cr-pw', 'secret');
    await page.evaluate(() => window.showResult('cr-result', false, '加密完成', '/tmp/报告.vle', 'AES-256 · 已写入磁盘'));
    await page.evaluate(() => window.scrollTo(0, 0));
    await screenshot(page, `crypt-${width}`);

    assert.ok(listed, 'the ZIP archive was listed');
    for (const name of ['compress', 'extract', 'crypt']) {
      assert.ok(fs.statSync(path.join(ARTIFACTS, `${name}-${width}.png`)).size > 10000);
    }
  });
}
