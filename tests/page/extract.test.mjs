// The extract panel: opening .vl and ZIP archives (with the password
// prompt), the info rows, warnings, locked entries, selection, and the
// arch_extract flow with its result box.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir, engine } from './lib/harness.mjs';
import { makeVl, makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const EVIL = '<img src=x onerror=alert(1)>.txt';
const QUOTES = '"&\'.zip';
const PROMPT = '该压缩包可能设置了密码，请输入密码：';

const session = (t, opts) => pageSession(suite, t, opts, 'extract');

// Opens an archive and answers the page's password question once per
// answer (null: Escape), noting each question's text in s.prompts; a
// window.prompt would be an unexpected dialog.
async function openArchive(s, p, ...promptAnswers) {
  s.queueOpen(p);
  await s.page.click('#ex-drop');
  for (const a of promptAnswers) {
    await s.page.waitForSelector('#pw-ask:not([hidden])');
    s.prompts.push(await text(s.page, '#pw-ask-msg'));
    assert.equal(await s.page.getAttribute('#pw-ask-input', 'type'), 'password', 'the field is masked');
    assert.equal(await s.page.inputValue('#pw-ask-input'), '', 'the field starts empty');
    if (a === null) {
      await s.page.keyboard.press('Escape');
    } else {
      await s.page.fill('#pw-ask-input', a);
      await s.page.keyboard.press('Enter');
    }
    await s.page.waitForSelector('#pw-ask', { state: 'hidden' });
  }
  await s.idle();
}

// Starts the extraction with a button and answers the folder dialog.
async function extract(s, dir, button = '#ex-go') {
  s.queueOpen(dir);
  await s.page.click(button);
  await s.idle();
  await s.page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
}

function view(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      info: $('ex-info').hidden ? null : [$('ex-name').textContent, $('ex-count').textContent, $('ex-size').textContent],
      warn: $('ex-warn').hidden ? null : $('ex-warn').innerText,
      warnBold: Array.from($('ex-warn').querySelectorAll('b')).map((b) => b.textContent),
      bar: $('ex-bar').hidden ? null : $('ex-bar').querySelector('.selbar-count').textContent,
      all: $('ex-all').disabled ? 'off' : 'on',
      go: $('ex-go').disabled ? 'off' : 'on',
      rows: Array.from($('ex-list').querySelectorAll('.row')).map((r) => {
        const box = r.querySelector('input');
        return [
          (box.checked ? 'x' : ' ') + (box.disabled ? 'D' : ' '),
          r.querySelector('.ficon').className.replace('ficon ', '') + ':' + r.querySelector('.ficon').textContent,
          r.querySelector('.row-name').textContent,
          r.querySelector('.row-sub').textContent,
          r.querySelector('.tag') ? r.querySelector('.tag').textContent : '',
          r.querySelector('.row-size').textContent,
        ];
      }),
    };
  });
}

// The result box's look and its parts, the failure lines one by one.
function partialView(page) {
  return page.evaluate(() => {
    const box = document.getElementById('ex-result');
    const part = (sel) => (box.querySelector(sel) ? box.querySelector(sel).textContent : null);
    return {
      look: box.hidden ? 'hidden' : box.classList.contains('err') ? 'err' : box.classList.contains('partial') ? 'partial' : 'ok',
      title: part('.r-title'), name: part('.r-name'), meta: part('.r-meta'),
      lines: Array.from(box.querySelectorAll('.r-lines li')).map((li) => li.textContent),
    };
  });
}

function tick(page, name) {
  return page.locator('#ex-list .row').filter({ has: page.locator('.row-name', { hasText: name }) }).locator('input').click();
}

test('panel texts before any archive', async (t) => {
  const s = await session(t);
  const { page } = s;
  assert.equal(await text(page, '#panel-extract .panel-title'), '解压文件');
  assert.equal(await text(page, '#panel-extract .t-hl'), '先看清单，不用全部解压');
  assert.equal(await text(page, '#ex-drop .dz-text'), '拖拽压缩包到此处，或点击选择文件');
  assert.equal(await text(page, '#ex-drop .dz-hint'), '支持 .zip .7z .rar .tar.gz .tar.xz 等常见格式；内容先在本机解析出清单');
  assert.deepEqual([await text(page, '#ex-name'), await text(page, '#ex-count'), await text(page, '#ex-size')], ['-', '-', '-']);
  assert.deepEqual(await view(page), { info: null, warn: null, warnBold: [], bar: null, all: 'off', go: 'off', rows: [] });
  // A cancelled dialog changes nothing.
  await openArchive(s, null);
  assert.equal(s.invokes.length, 0);
  assert.deepEqual(s.dialogs[0].options, { multiple: false, filters: [{ name: '压缩包', extensions: [
    'vl', 'zip', '7z', 'rar', 'tar', 'tar.gz', 'tgz', 'tar.bz2', 'tbz2', 'tbz', 'tar.xz', 'txz',
    'tar.zst', 'tzst', 'tar.lz4', 'gz', 'bz2', 'xz', 'zst', 'lz4', 'iso', 'cpio', 'cab', '7z.001', 'vle'] }] });
  // The new folder proposed for extracting: the archive's name without its suffix.
  const stems = await page.evaluate(() => ['/a/报告.zip', '/a/src.tar.gz', '/a/x.TAR.ZST', '/a/v1.2.7z', '/a/noext',
    '/a/.zip', '/a/...zip', '/a/b.tar', '/a/备份.dat', '/a/.hidden'].map(
    (p) => window.VLPage.archiveStem(p, ['zip', '7z', 'tar', 'gz', 'tar.gz', 'zst', 'tar.zst'])));
  assert.deepEqual(stems, ['报告', 'src', 'x', 'v1.2', '', '', '', 'b', '备份', '']);
});

test('a ZIP archive with a folder entry: rows, selection and the names sent', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'docs.zip'), [['docs/', ''], ['docs/a.txt', 'aaaa'], ['b.txt', 'bb']]);
  await openArchive(s, zip);
  assert.deepEqual(s.invokes[0].args, { path: zip, password: null, columns: true });
  assert.equal(s.prompts.length, 0);
  assert.deepEqual(await view(page), {
    info: ['docs.zip', '2 个文件，1 个文件夹', '6 B'],
    warn: null, warnBold: [], bar: '已选 0 项', all: 'on', go: 'off',
    rows: [
      ['  ', 'tx:文', 'docs/a.txt', 'ZIP 条目', '', '4 B'],
      ['  ', 'tx:文', 'b.txt', 'ZIP 条目', '', '2 B'],
    ],
  });

  // With nothing ticked only "全部解压" can start, and it stands out.
  assert.equal(await page.isDisabled('#ex-go'), true);
  assert.deepEqual(await page.evaluate(() => ['ex-all', 'ex-go'].map((id) => document.getElementById(id).className)),
    ['btn sm primary', 'btn sm grey']);

  await tick(page, 'b.txt');
  assert.equal((await view(page)).bar, '已选 1 项');
  assert.equal((await view(page)).go, 'on');
  const out1 = path.join(dir, 'out1');
  await extract(s, out1);
  assert.deepEqual(s.dialogs.at(-1).options, { directory: true, folder: dir, newFolder: 'docs' },
    'starts in the archive\'s folder and proposes a folder named after it');
  // The conflict question comes first; with nothing in the way no choice is sent.
  assert.deepEqual(s.invokes[1], { cmd: 'extract_conflicts', args: { path: zip, names: ['b.txt'], outDir: out1 },
    answer: { ok: true, msg: '', data: [] } });
  assert.deepEqual(s.invokes[2].args, { path: zip, names: ['b.txt'], outDir: out1, password: null });
  assert.deepEqual(await resultBox(page, 'ex-result'), { shown: true, err: false, lines: ['✓ 解压完成', out1, '成功 1 个'], elements: 3 });
  assert.equal(fs.readFileSync(path.join(out1, 'b.txt'), 'utf8'), 'bb');

  // "全选" ticks every row and extracts nothing by itself.
  await page.click('#ex-check-all');
  const v = await view(page);
  assert.equal(v.bar, '已选 2 项');
  assert.deepEqual(v.rows.map((r) => r[0]), ['x ', 'x ']);
  assert.equal(s.invokes.length, 3);

  // "解压选中" starts the same extraction, in selection order.
  const out2 = path.join(dir, 'out2');
  await extract(s, out2, '#ex-go');
  assert.deepEqual(s.invokes[4].args.names, ['b.txt', 'docs/a.txt']);
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', out2, '成功 2 个']);
  assert.equal(fs.readFileSync(path.join(out2, 'docs', 'a.txt'), 'utf8'), 'aaaa');

  // Unticking removes from the selection; list and selection survive a panel switch.
  await tick(page, 'docs/a.txt');
  await page.click('.step[data-nav=crypt]');
  await page.click('.step[data-nav=extract]');
  const w = await view(page);
  assert.equal(w.bar, '已选 1 项');
  assert.deepEqual(w.rows.map((r) => r[0]), ['  ', 'x ']);

  // A cancelled folder dialog restores the button and runs nothing.
  s.queueOpen(null);
  await page.click('#ex-go');
  await s.idle();
  assert.equal(await text(page, '#ex-go'), '解压选中');
  assert.equal(await page.isDisabled('#ex-go'), false);
  assert.equal(s.invokes.length, 5);

  // Cancelling the archive dialog keeps the current archive.
  await openArchive(s, null);
  assert.equal((await view(page)).rows.length, 2);
});

test('locked entries and executables: warnings, disabled rows, never requested', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const vl = makeVl(path.join(dir, 'mixed.vl'), [
    { name: '../evil.txt', data: 'evil' },
    { name: 'setup.exe', data: 'MZ' },
    { name: 'tools/run.BAT', data: 'echo' },
    { name: 'lib/x.dll', data: 'd' },
    { name: 'c.cmd', data: 'c' },
    { name: 'i.msi', data: 'm' },
    { name: 'readme.md', data: 'read me' },
  ]);
  await openArchive(s, vl);
  const v = await view(page);
  assert.deepEqual(v.info, ['mixed.vl', '7 个文件', '20 B']);
  assert.equal(v.warn,
    '发现 1 个可疑路径条目（含 ../ 或绝对路径），已锁定禁止解压\n' +
    '压缩包内含 5 个可执行文件（setup.exe、tools/run.BAT、lib/x.dll 等），解压前请注意来源');
  assert.deepEqual(v.warnBold, ['1', '5']);
  assert.deepEqual(v.rows[0], [' D', 'tx:文', '../evil.txt', '路径可疑 · 已锁定', '锁定', '4 B']);
  assert.deepEqual(v.rows[1], ['  ', 'ot:件', 'setup.exe', '仅打包（媒体/已压缩内容）', '', '2 B']);

  // The locked check box cannot be ticked.
  await page.locator('#ex-list .row input').first().click({ force: true });
  assert.equal((await view(page)).bar, '已选 0 项');

  await page.click('#ex-check-all');
  const w = await view(page);
  assert.equal(w.bar, '已选 6 项');
  assert.equal(w.rows[0][0], ' D');
  const out = path.join(dir, 'out');
  await extract(s, out);
  assert.deepEqual(s.invokes.at(-1).args.names, ['setup.exe', 'tools/run.BAT', 'lib/x.dll', 'c.cmd', 'i.msi', 'readme.md']);
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', out, '成功 6 个']);
  assert.equal(fs.existsSync(path.join(dir, 'evil.txt')), false);
  assert.equal(fs.existsSync(path.join(out, 'evil.txt')), false);
});

test('three executables are listed without 等; a locked folder entry counts as locked', async (t) => {
  const s = await session(t);
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'three.zip'), [
    ['../up/', ''], ['a.exe', 'a'], ['b.ps1', 'b'], ['c.vbs', 'c'], ['/etc/passwd', 'p'],
  ]);
  await openArchive(s, zip);
  const v = await view(s.page);
  assert.deepEqual(v.info, ['three.zip', '4 个文件，1 个文件夹', '4 B']);
  assert.equal(v.warn,
    '发现 2 个可疑路径条目（含 ../ 或绝对路径），已锁定禁止解压\n' +
    '压缩包内含 3 个可执行文件（a.exe、b.ps1、c.vbs），解压前请注意来源');
  assert.deepEqual(v.rows.map((r) => r[0] + r[2]), ['  a.exe', '  b.ps1', '  c.vbs', ' D/etc/passwd']);
  await s.page.click('#ex-check-all');
  assert.equal((await view(s.page)).bar, '已选 3 项');
});

test('a password-protected .vl: prompt, retry, and the password reused for extraction', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'note.txt'), 'sealed note');
  const vl = path.join(dir, 'sealed.vl');
  const made = await engine('arch_create', { sources: [path.join(dir, 'note.txt')], outPath: vl, password: 'pw 1234' });
  assert.equal(made.ok, true, JSON.stringify(made));

  // Cancelling the prompt leaves the view empty and shows no message.
  await openArchive(s, vl, null);
  assert.deepEqual(s.prompts, [PROMPT]);
  assert.equal(s.alerts.length, 0);
  assert.equal((await view(page)).info, null);

  // The right one (a wrong one is told in the dialog itself: desktop.test.mjs).
  await openArchive(s, vl, 'pw 1234');
  assert.deepEqual(s.invokes.slice(-2).map((c) => c.args.password), [null, 'pw 1234']);
  assert.deepEqual((await view(page)).info, ['sealed.vl', '1 个文件', '11 B']);
  await tick(page, 'note.txt');
  const out = path.join(dir, 'out');
  await extract(s, out);
  assert.deepEqual(s.invokes.at(-1).args, { path: vl, names: ['note.txt'], outDir: out, password: 'pw 1234' });
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', out, '成功 1 个']);
  assert.equal(fs.readFileSync(path.join(out, 'note.txt'), 'utf8'), 'sealed note');

  // A plain archive opened next forgets the password, and the result box stays.
  const plain = makeVl(path.join(dir, 'plain.vl'), [{ name: 'p.txt', data: 'p' }]);
  await openArchive(s, plain);
  await tick(page, 'p.txt');
  await extract(s, out);
  assert.equal(s.invokes.at(-1).args.password, null);
  assert.equal(s.prompts.length, 2);
});

test('a ZIP that cannot be listed still brings the prompt, then shows the listing error', async (t) => {
  const s = await session(t);
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'x.txt'), 'x');
  const zip = path.join(dir, 'locked.zip');
  execFileSync('zip', ['-q', '-j', zip, path.join(dir, 'x.txt')]);
  // A damaged local header: encrypted entries list without a password.
  const bytes = fs.readFileSync(zip);
  bytes.write('XXXX', 0, 'latin1');
  fs.writeFileSync(zip, bytes);
  await openArchive(s, zip, 'pw');
  await until(() => s.alerts.length === 1, 'the message box');
  assert.deepEqual(s.prompts, [PROMPT]);
  assert.deepEqual(s.alerts, ['读取压缩包条目失败：invalid Zip archive: invalid local file header signature']);
  assert.equal((await view(s.page)).info, null);
});

test('extraction with failed entries shows 部分完成 with the failures; a whole failure shows 解压失败', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const vl = makeVl(path.join(dir, 'damaged.vl'), [
    { name: 'good.txt', data: 'good' },
    { name: 'bad1.txt', data: 'bad one', crc: 1 },
    { name: 'bad2.txt', data: 'bad two', crc: 2 },
  ]);
  await openArchive(s, vl);
  await page.click('#ex-check-all');
  const out = path.join(dir, 'out');
  const release = s.hold('invoke');
  s.queueOpen(out);
  await page.click('#ex-go');
  await until(() => s.held === 'invoke', 'the command');
  assert.equal(await text(page, '#ex-go'), '解压中…');
  assert.equal(await page.isDisabled('#ex-go'), true);
  assert.equal(await page.isDisabled('#ex-all'), true);
  assert.equal(await visible(page, '#ex-progress'), true, 'the bar shows while the command runs');
  release();
  await s.idle();
  assert.equal(await text(page, '#ex-go'), '解压选中');
  // A failure never shows in the success look: the partial look, every failure listed.
  assert.deepEqual(await partialView(page), {
    look: 'partial', title: '⚠ 部分完成', name: out, meta: '成功 1 个，失败 2 个',
    lines: ['校验失败（文件可能损坏）：bad1.txt', '校验失败（文件可能损坏）：bad2.txt'],
  });

  // The archive disappears between listing and extraction.
  fs.rmSync(vl);
  await extract(s, path.join(dir, 'out2'));
  const box = await resultBox(page, 'ex-result');
  assert.equal(box.err, true);
  assert.equal(box.lines.length, 2);
  assert.equal(box.lines[0], '⚠ 解压失败');
  assert.equal(box.lines[1], s.invokes.at(-1).answer.msg);
  assert.ok(box.lines[1].length > 0);
  assert.equal(await page.isDisabled('#ex-go'), false);
  assert.equal((await view(page)).rows.length, 3, 'list and selection stay');
});

test('names with markup characters are shown as text in rows, info and results', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zipDir = path.join(dir, EVIL);
  fs.mkdirSync(zipDir);
  const zip = makeZip(path.join(zipDir, QUOTES), [[EVIL, 'e'], [`a/${QUOTES}.exe`, 'q']]);
  await openArchive(s, zip);
  const v = await view(page);
  assert.equal(v.info[0], QUOTES);
  assert.deepEqual(v.rows.map((r) => r[2]), [EVIL, `a/${QUOTES}.exe`]);
  assert.equal(v.warn, `压缩包内含 1 个可执行文件（a/${QUOTES}.exe），解压前请注意来源`);
  const out = path.join(dir, `${EVIL}-out`);
  await extract(s, out, '#ex-all');
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', out, '成功 2 个']);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal(fs.readFileSync(path.join(out, EVIL), 'utf8'), 'e');
});

test('the bar tells where 全部解压 puts the files: one top folder or file straight into the archive\'s folder', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const shown = () => page.evaluate(() => {
    const d = document.getElementById('ex-dest');
    return d.hidden ? null : d.textContent;
  });
  const cases = [
    { name: 'top.zip', entries: [['报告/', ''], ['报告/a.txt', 'a'], ['报告/b/c.txt', 'c']], dest: '报告/' },
    { name: 'one.zip', entries: [['a.txt', 'a']], dest: 'a.txt' },
  ];
  for (const c of cases) {
    await openArchive(s, makeZip(path.join(dir, c.name), c.entries));
    await page.waitForFunction(() => !document.getElementById('ex-dest').hidden);
    assert.equal(await shown(), '解压到：' + path.join(dir, c.dest), c.name);
  }
  // Ticking something makes "解压选中" the button, and the line goes.
  await tick(page, 'a.txt');
  assert.equal(await shown(), null);
  await tick(page, 'a.txt');
  assert.equal(await shown(), '解压到：' + path.join(dir, 'a.txt'));
});

test('double-click or Enter on an entry opens it from a private folder; folders and locked entries are not opened', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'open.zip'), [['docs/a.txt', 'aaa'], ['b.txt', 'bb'], ['../evil.txt', 'e']]);
  await openArchive(s, zip);
  const row = (name) => page.locator('#ex-list .row').filter({ has: page.locator('.row-name', { hasText: name }) });
  await row('b.txt').dblclick();
  await until(() => s.opened.length === 1, 'the opened file');
  const opened = s.invokes.find((c) => c.cmd === 'entry_open');
  assert.deepEqual(opened.args, { path: zip, name: 'b.txt', password: null });
  assert.equal(s.opened[0], opened.answer.data);
  assert.equal(fs.readFileSync(s.opened[0], 'utf8'), 'bb');
  // Only its owner may look into the folder it was written to.
  assert.equal(fs.statSync(path.dirname(path.dirname(s.opened[0]))).mode & 0o777, 0o700);
  assert.equal((await view(page)).bar, '已选 0 项', 'a double-click ticks nothing in the end');

  await row('docs/a.txt').locator('input').focus();
  await page.keyboard.press('Enter');
  await until(() => s.opened.length === 2, 'the second opened file');
  assert.ok(s.opened[1].endsWith('/docs/a.txt'), s.opened[1]);
  assert.equal(fs.readFileSync(s.opened[1], 'utf8'), 'aaa');

  await row('evil.txt').dblclick({ force: true });
  await s.idle();
  assert.equal(s.opened.length, 2, 'a locked entry is not opened');
  assert.deepEqual(s.errors, []);
});

// A byte of `name`'s stored data flipped, in a ZIP made by Python.
function damage(zip, name) {
  execFileSync('/usr/bin/python3', ['-c', `
import struct, sys, zipfile
i = zipfile.ZipFile(sys.argv[1]).getinfo(sys.argv[2])
with open(sys.argv[1], 'r+b') as f:
    f.seek(i.header_offset); h = f.read(30); n, e = struct.unpack('<HH', h[26:30])
    at = i.header_offset + 30 + n + e + i.compress_size // 2
    f.seek(at); b = f.read(1); f.seek(at); f.write(bytes([b[0] ^ 0x5a]))
`, zip, name]);
}

test('测试 checks every entry without writing: passed, damaged, a password asked and asked again', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const text = (n) => Array.from({ length: 4000 }, (_, i) => `${n} line ${i}\n`).join('');
  const good = makeZip(path.join(dir, 'good.zip'), [['文档/a.txt', text('a')], ['文档/b.txt', text('b')], ['空/', '']]);
  const bad = makeZip(path.join(dir, 'bad.zip'), [['文档/a.txt', text('a')], ['文档/b.txt', text('b')]]);
  damage(bad, '文档/b.txt');
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'c.txt'), text('c'));
  execFileSync('7z', ['a', '-tzip', '-pright pw', '-mem=AES256', path.join(dir, 'locked.zip'), 'c.txt'], { cwd: src });
  const before = fs.readdirSync(dir).sort();

  const tests = () => s.invokes.filter((c) => c.cmd === 'arch_test');
  const cases = [
    { zip: good, answers: [], lines: ['✓ 测试通过 · 2 个文件', 'good.zip'], partial: false },
    { zip: bad, answers: [], lines: ['⚠ 测试发现问题', 'bad.zip', '通过 1 个，有问题 1 个'], partial: true, entry: '文档/b.txt' },
    // A wrong answer is told in place by the check before the test runs.
    { zip: path.join(dir, 'locked.zip'), answers: ['wrong', 'right pw'], lines: ['✓ 测试通过 · 1 个文件', 'locked.zip'],
      partial: false, password: 'right pw' },
  ];
  for (const c of cases) {
    await openArchive(s, c.zip);
    assert.equal(await page.isDisabled('#ex-test'), false);
    const n = tests().length;
    await page.click('#ex-test');
    for (const a of c.answers) {
      await page.waitForSelector('#pw-ask:not([hidden])');
      await page.fill('#pw-ask-input', a);
      await page.keyboard.press('Enter');
      if (a !== c.password) await page.waitForFunction(() => document.getElementById('pw-ask-input').value === '');
    }
    await s.idle();
    await page.waitForFunction(() => document.getElementById('ex-test').textContent === '测试');
    assert.equal(tests().length, n + 1);
    const call = tests().at(-1);
    assert.deepEqual(call.args, { path: c.zip, password: c.password ?? null });
    assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
    const box = await resultBox(page, 'ex-result');
    assert.deepEqual(box.lines.slice(0, c.lines.length), c.lines);
    if (c.entry) {
      assert.equal(box.lines.length, c.lines.length + 1);
      assert.match(box.lines.at(-1), new RegExp(c.entry));
    }
  }
  assert.deepEqual(fs.readdirSync(dir).sort(), before, 'nothing written');
});

test('测试 shows progress and 取消 stops it', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const big = path.join(dir, 'big.bin');
  fs.writeFileSync(big, Buffer.alloc(96 * 1048576, 7));
  const zip = path.join(dir, 'big.zip');
  execFileSync('zip', ['-q0', zip, 'big.bin'], { cwd: dir });
  await openArchive(s, zip);
  const paused = s.pauseAtProgress();
  await page.click('#ex-test');
  const first = await paused;
  assert.equal(first.phase, 'extract');
  assert.equal(await page.textContent('#ex-test'), '测试中…');
  assert.equal(await visible(page, '#ex-progress .progress-cancel'), true);
  await page.click('#ex-progress .progress-cancel');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-test').textContent === '测试');
  assert.deepEqual(s.invokes.filter((c) => c.cmd === 'arch_test')[0].answer,
    { ok: false, msg: '操作已取消', code: 'cancelled', data: null });
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['已取消']);
});
