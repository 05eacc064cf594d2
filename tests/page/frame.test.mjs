// The page frame: head metadata, desktop and browser modes, navigation,
// widths, and the shared helpers fmtSize, classifyFile and showResult.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSuite, openPage, until, text, visible, resultBox } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

async function withPage(t, opts, fn) {
  const s = await openPage(suite, opts);
  t.after(() => s.close());
  await fn(s);
  assert.deepEqual(s.errors, [], 'no page errors or unexpected dialogs');
  assert.deepEqual(await s.page.evaluate(() => window.__cspViolations), [], 'no content-security violations');
}

test('head carries the title and the maker site metadata', async (t) => {
  await withPage(t, {}, async ({ page }) => {
    assert.equal(await page.title(), 'Vorla解压缩 - 在线压缩、解压、加密文件 | MIRELHUB');
    const head = await page.evaluate(() => ({
      description: document.querySelector('meta[name=description]')?.content,
      keywords: document.querySelector('meta[name=keywords]')?.content,
      canonical: document.querySelector('link[rel=canonical]')?.href,
      ogUrl: document.querySelector('meta[property="og:url"]')?.content,
      ogTitle: document.querySelector('meta[property="og:title"]')?.content,
      card: document.querySelector('meta[name="twitter:card"]')?.content,
      scripts: Array.from(document.scripts).map((s) => s.getAttribute('src')),
      inlineHandlers: Array.from(document.querySelectorAll('*')).filter((e) =>
        Array.from(e.attributes).some((a) => a.name.startsWith('on'))).length,
    }));
    assert.ok(head.description && head.keywords && head.ogTitle && head.card);
    assert.ok(head.canonical.startsWith('https://mirelhub.example/'));
    assert.ok(head.ogUrl.startsWith('https://mirelhub.example/'));
    assert.deepEqual(head.scripts, ['assets/i18n/zh.js', 'assets/i18n/en.js', 'assets/i18n.js', 'assets/host.js',
      'assets/book.js', 'assets/kinds.js', 'assets/common.js', 'assets/files.js', 'assets/compress.js',
      'assets/extract.js', 'assets/edit.js', 'assets/crypt.js', 'assets/bookview.js']);
    assert.equal(head.inlineHandlers, 0);
  });
});

test('desktop mode: frame texts, footer version, no feedback button or changelog', async (t) => {
  await withPage(t, {}, async ({ page }) => {
    assert.equal(await page.evaluate(() => window.IS_DESKTOP), true);
    assert.equal(await text(page, '#web-ver'), '√ 桌面版 v0.1.0');
    assert.equal(await page.locator('#web-ver').evaluate((e) => getComputedStyle(e).color), 'rgb(4, 120, 87)');
    assert.equal(await visible(page, '#fb-float'), false);
    assert.equal(await visible(page, '#fb-mask'), false);
    assert.equal(await visible(page, '#latest-log'), false);
    assert.equal(await visible(page, '#vl-notice'), false);

    assert.equal(await text(page, '.navbar .brand'), 'VLMIRELHUB');
    assert.equal(await text(page, '.tool-name'), 'Vorla解压缩');
    assert.equal(await text(page, '.tool-slogan'), '文件小一点，麻烦少一点');
    assert.deepEqual(await page.locator('.side-notes p').allTextContents(),
      ['数据全程在本机处理 · 不上传服务器', '压缩包可先看清单，按需解压']);
    assert.equal(await text(page, '.footer-note'), '数据全程在本机处理，不上传服务器');
    assert.equal(await page.locator('.footer-safe').evaluate((e) => getComputedStyle(e).color), 'rgb(4, 120, 87)');

    // A window, not a web page: the website's bars are gone, the title and
    // the version sit in the side bar, and no link can reload the page
    // (which would lose an opened archive).
    for (const sel of ['.navbar', '.topbar', '.navbar .nav-links', '.toolbox-link', '.footer-links']) {
      assert.equal(await visible(page, sel), false, sel);
    }
    assert.deepEqual(await page.evaluate(() => ['.tool-home', '.footer'].map((s) => !!document.querySelector('.sidebar ' + s))),
      [true, true]);
    await page.evaluate(() => { window.__stay = 1; });
    const url = page.url();
    await page.evaluate(() => document.querySelector('.navbar .brand').click());
    for (const sel of ['.tool-home', '.tool-logo']) await page.click(sel);
    await page.evaluate(() => document.querySelector('.footer-links a').click());
    await page.waitForTimeout(300);
    assert.equal(page.url(), url);
    assert.equal(await page.evaluate(() => window.__stay), 1, 'the page was not reloaded');
  });
});

test('browser mode: a visible notice, navigation works, actions explain they need the desktop program', async (t) => {
  await withPage(t, { desktop: false }, async (s) => {
    const { page } = s;
    assert.equal(await page.evaluate(() => window.IS_DESKTOP), false);
    assert.equal(await page.evaluate(() => window.__vl), null);
    assert.equal(await visible(page, '#vl-notice'), true);
    assert.match(await text(page, '#vl-notice'), /桌面/);
    assert.notEqual(await text(page, '#web-ver'), '√ 桌面版 v0.1.0');
    // The website's frame is whole here.
    assert.deepEqual(await page.locator('.navbar .nav-pill').allTextContents(), ['返回首页', '全部工具']);
    assert.equal(await page.locator('.tool-home').getAttribute('title'), '返回工具首页');
    assert.equal(await page.locator('.toolbox-link').getAttribute('title'), '返回 MIRELHUB 工具箱');
    assert.equal(await text(page, '.toolbox-link'), '← 工具箱');
    assert.equal(await text(page, '.footer-note'), '数据全程在本机浏览器处理，不上传服务器');
    assert.deepEqual(await page.locator('.footer-links a').evaluateAll((as) => as.map((a) => [a.textContent, a.getAttribute('href')])),
      [['隐私政策', '/privacy.html'], ['用户协议', '/terms.html'], ['免责声明', '/disclaimer.html'], ['版权声明', '/copyright.html']]);
    assert.equal(await visible(page, '#fb-float'), true);
    await page.click('#fb-float');
    assert.equal(await visible(page, '#fb-mask'), true);
    await page.click('#fb-close');
    assert.equal(await visible(page, '#fb-mask'), false);

    await page.click('#cz-drop');
    await page.click('.step[data-nav=extract]');
    assert.equal(await visible(page, '#panel-extract'), true);
    await page.click('#ex-drop');
    await page.click('.step[data-nav=crypt]');
    await page.click('#cr-drop');
    await until(() => s.alerts.length === 3, 'three alerts');
    for (const a of s.alerts) assert.match(a, /桌面版/);
    assert.equal(await visible(page, '#cr-info'), false);
  });
});

test('fmtSize', async (t) => {
  await withPage(t, {}, async ({ page }) => {
    const cases = [
      [-1, '-'], [undefined, '-'], [null, '-'], ['12', '-'], [NaN, '-'],
      [0, '0 B'], [1, '1 B'], [1023, '1023 B'],
      [1024, '1.0 KB'], [1280, '1.3 KB'], [1075, '1.0 KB'], [1536, '1.5 KB'], [1048575, '1024.0 KB'],
      [1048576, '1.0 MB'], [1572864, '1.5 MB'], [1073741823, '1024.0 MB'],
      [1073741824, '1.00 GB'], [1084479242, '1.01 GB'], [1207959552, '1.13 GB'], [1099511627776, '1024.00 GB'],
    ];
    const got = await page.evaluate((ns) => ns.map((n) => window.fmtSize(n)), cases.map((c) => c[0]));
    assert.deepEqual(got, cases.map((c) => c[1]));
  });
});

test('classifyFile: the engine table, .vle marked apart', async (t) => {
  await withPage(t, {}, async ({ page }) => {
    const cases = [
      ['notes.TXT', 'tx', '文', '文本 · 高压缩', false],
      ['report.pdf', 'tx', '文', '文本 · 高压缩', false],
      ['a.b.epub', 'tx', '文', '文本 · 高压缩', false],
      ['photo.JPEG', 'img', '图', '图片 · 适度', false],
      ['movie.mkv', 'av', '媒', '媒体 · 仅打包', true],
      ['song.wma', 'av', '媒', '媒体 · 仅打包', true],
      ['backup.tar', 'pk', '包', '已压缩 · 仅打包', true],
      ['app.apk', 'pk', '包', '已压缩 · 仅打包', true],
      ['secret.VLE', 'pk', '密', '加密包 · 仅打包', true],
      ['notes.toml', 'tx', '文', '文本 · 高压缩', false],
      ['Cargo.lock', 'tx', '文', '文本 · 高压缩', false],
      ['App.SLN', 'tx', '文', '文本 · 高压缩', false],
      ['app.csproj', 'tx', '文', '文本 · 高压缩', false],
      ['txt', 'tx', '文', '文本 · 高压缩', false],   // no ".": the name is its extension
      ['vle', 'pk', '包', '已压缩 · 仅打包', true],
      ['photo.', 'ot', '件', '常规压缩', false],
      ['', 'ot', '件', '常规压缩', false],
      ['setup.exe', 'ot', '件', '常规压缩', false],
    ];
    const got = await page.evaluate((names) => names.map((n) => {
      const c = window.classifyFile(n);
      return [n, c.cls, c.icon, c.label, c.store];
    }), cases.map((c) => c[0]));
    assert.deepEqual(got, cases);
  });
});

test('showResult: lines present only when not empty, error look, text never markup', async (t) => {
  await withPage(t, {}, async ({ page }) => {
    const evil = '<img src=x onerror=alert(1)>.txt';
    const cases = [
      [[false, '压缩完成', 'D:\\out.vl', '2 个文件'], { err: false, lines: ['✓ 压缩完成', 'D:\\out.vl', '2 个文件'] }],
      [[true, '压缩失败', '', '路径不存在：x'], { err: true, lines: ['⚠ 压缩失败', '路径不存在：x'] }],
      [[true, '操作失败', '', ''], { err: true, lines: ['⚠ 操作失败'] }],
      [[false, '解压完成', evil, '"&\'.zip'], { err: false, lines: ['✓ 解压完成', evil, '"&\'.zip'] }],
    ];
    for (const [args, want] of cases) {
      await page.evaluate((a) => window.showResult('cz-result', ...a), args);
      const box = await resultBox(page, 'cz-result');
      assert.equal(box.shown, true);
      assert.equal(box.err, want.err);
      assert.deepEqual(box.lines, want.lines);
      assert.equal(box.elements, want.lines.length, 'one plain element per line, no parsed markup');
    }
  });
});

test('widths: sidebar column, tab strip, three-column grid', async (t) => {
  const probe = (page) => page.evaluate(() => {
    const cs = (sel) => getComputedStyle(document.querySelector(sel));
    const steps = Array.from(document.querySelectorAll('.step')).map((s) => s.getBoundingClientRect());
    return {
      sidebarWidth: Math.round(document.querySelector('.sidebar').getBoundingClientRect().width),
      stepsInRow: steps.every((r) => Math.abs(r.top - steps[0].top) < 1),
      notes: cs('.side-notes').display !== 'none',
      slogan: cs('.tool-slogan').display !== 'none',
      grid: cs('.step-list').display === 'grid',
      segFull: Math.abs(document.querySelector('#cr-mode').getBoundingClientRect().width -
        document.querySelector('#panel-crypt .panel-title').getBoundingClientRect().width) < 1,
      scrollbarWidth: cs('.fl-items').scrollbarWidth,
    };
  });
  for (const [width, want] of [
    [1060, { sidebarWidth: 216, stepsInRow: false, notes: true, slogan: true, grid: false, segFull: false }],
    [900, { sidebarWidth: 216, stepsInRow: false, notes: true, slogan: true, grid: false, segFull: false }],
    [899, { stepsInRow: true, notes: false, slogan: true, grid: false, segFull: false }],
    [800, { stepsInRow: true, notes: false, slogan: true, grid: false, segFull: false }],
    [735, { stepsInRow: true, notes: false, slogan: true, grid: false, segFull: false }],
    [734, { stepsInRow: true, notes: false, slogan: false, grid: true, segFull: true }],
    [700, { stepsInRow: true, notes: false, slogan: false, grid: true, segFull: true }],
  ]) {
    await withPage(t, { width }, async ({ page }) => {
      await page.click('.step[data-nav=crypt]');
      const got = await probe(page);
      assert.notEqual(got.scrollbarWidth, 'none', 'where content scrolls, its scroll bar shows');
      for (const k of Object.keys(want)) assert.equal(got[k], want[k], `${k} at ${width} px`);
    });
  }
});
