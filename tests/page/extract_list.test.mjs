// The extract panel on real archives: a 100,000-entry listing drawn as a
// window of rows (filter, order, ticking all, panel switches), the question
// before overwriting and each answer (checked on disk), the looks of a
// result with failures, "全部解压", a new archive replacing the old one's
// view at once, and the page's own password question.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, visible, tempDir, engine } from './lib/harness.mjs';
import { makeVl, makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t) => pageSession(suite, t, undefined, 'extract');

async function openArchive(s, p) {
  s.queueOpen(p);
  await s.page.click('#ex-drop');
  await s.idle();
}

// The drawn rows: names, and how many elements the list holds in all.
function drawn(page) {
  return page.evaluate(() => {
    const list = document.getElementById('ex-list');
    const rows = Array.from(list.querySelectorAll('.row'))
      .sort((a, b) => parseFloat(a.style.top) - parseFloat(b.style.top));
    return {
      names: rows.map((r) => r.querySelector('.row-name').textContent),
      sizes: rows.map((r) => r.querySelector('.row-size').textContent),
      ticked: rows.filter((r) => r.querySelector('input').checked).length,
      elements: list.querySelectorAll('*').length,
      scrollHeight: list.scrollHeight,
      bar: document.querySelector('#ex-bar .selbar-count').textContent,
      match: document.getElementById('ex-match').textContent,
    };
  });
}

function outcome(page) {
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

// Waits for the next two frames, so that a scroll has been painted.
function frames(page) {
  return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

const BIG = 100000;
const bigName = (i) => `d${String(i % 100).padStart(2, '0')}/f${String(i).padStart(6, '0')}.txt`;

test('100,000 entries: a bounded window of rows, scrolling, filter, order, ticking all', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = path.join(dir, 'big.zip');
  // Entry i holds i % 50 bytes, so sizes repeat and the order by size has ties.
  execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(${BIG}):
        z.writestr('d%02d/f%06d.txt' % (i % 100, i), 'x' * (i % 50))
`, zip]);

  await openArchive(s, zip);
  let v = await drawn(page);
  assert.equal(await page.locator('#ex-count').textContent(), `${BIG} 个文件`);
  assert.deepEqual(v.names.slice(0, 3), [bigName(0), bigName(1), bigName(2)]);
  assert.ok(v.names.length >= 8 && v.names.length <= 40, `rows drawn: ${v.names.length}`);
  assert.ok(v.elements < 200, `elements in the list: ${v.elements}`);
  assert.equal(v.scrollHeight, BIG * 25, 'the list is as tall as all rows');

  // Scrolled to the middle: the rows there, and still only a window of them.
  await page.locator('#ex-list').evaluate((e) => { e.scrollTop = 50000 * 25; });
  await frames(page);
  v = await drawn(page);
  assert.ok(v.names.includes(bigName(50000)), v.names.join(','));
  assert.ok(!v.names.includes(bigName(0)));
  assert.ok(v.names.length <= 40);

  // Ticking a row far down, then the filter, order and 全选.
  await page.locator('#ex-list .row').filter({ has: page.locator('.row-name', { hasText: bigName(50001) }) }).locator('input').click();
  assert.equal((await drawn(page)).bar, '已选 1 项');

  await page.fill('#ex-filter', 'F09999');
  v = await drawn(page);
  assert.equal(v.match, '匹配 10 项');
  assert.deepEqual(v.names, Array.from({ length: 10 }, (_, k) => bigName(99990 + k)));

  await page.selectOption('#ex-sort', 'name-desc');
  v = await drawn(page);
  assert.deepEqual(v.names.slice(0, 2), [bigName(99999), bigName(99998)]);

  // 全选 with a filter ticks what the filter shows.
  await page.click('#ex-check-all');
  assert.equal((await drawn(page)).bar, '已选 11 项');
  await page.click('#ex-check-all');
  assert.equal((await drawn(page)).bar, '已选 1 项');

  await page.fill('#ex-filter', '');
  await page.selectOption('#ex-sort', 'size-desc');
  v = await drawn(page);
  // The largest entries hold 49 bytes; ties keep the archive's order.
  assert.deepEqual(v.names.slice(0, 2), [bigName(49), bigName(99)]);
  assert.equal(v.sizes[0], '49 B');

  await page.click('#ex-check-all');
  v = await drawn(page);
  assert.equal(v.bar, `已选 ${BIG} 项`);
  assert.equal(v.ticked, v.names.length);

  // A panel switch and back keeps list, order and selection, still as a window.
  await page.click('.step[data-nav=compress]');
  await page.click('.step[data-nav=extract]');
  await frames(page);
  v = await drawn(page);
  assert.equal(v.bar, `已选 ${BIG} 项`);
  assert.equal(v.names[0], bigName(49));
  assert.ok(v.names.length >= 8 && v.names.length <= 40);

  // The folder view: past a few hundred files the folders start closed, a
  // folder's box ticks all its files, and the rows stay a window.
  await page.selectOption('#ex-sort', 'tree');
  v = await drawn(page);
  assert.deepEqual(v.names.slice(0, 3), ['d00/', 'd01/', 'd02/']);
  assert.equal(v.scrollHeight, 100 * 25, 'one row per closed folder');
  assert.equal(v.ticked, v.names.length);
  assert.ok(v.elements < 200, `elements in the list: ${v.elements}`);
  await page.locator('#ex-list .folder-row').first().locator('input').click();
  assert.equal((await drawn(page)).bar, `已选 ${BIG - 1000} 项`);
  await page.locator('#ex-list .folder-row').nth(1).locator('.row-name').click();
  v = await drawn(page);
  assert.deepEqual(v.names.slice(0, 4), ['d00/', 'd01/', 'f000001.txt', 'f000101.txt']);
  assert.equal(v.scrollHeight, 1100 * 25);
});

test('the folder view: folders open for a small archive, ticked and closed as a whole, opened by a filter', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'tree.zip'), [['docs/', ''], ['docs/a.txt', 'aa'], ['docs/sub/b.txt', 'bbb'],
    ['c.txt', 'c'], ['../evil.txt', 'e']]);
  await openArchive(s, zip);
  await page.selectOption('#ex-sort', 'tree');
  let v = await drawn(page);
  // A locked entry stays at the top level under its whole name.
  assert.deepEqual(v.names, ['docs/', 'sub/', 'b.txt', 'a.txt', '../evil.txt', 'c.txt']);
  assert.deepEqual(v.sizes.slice(0, 2), ['5 B', '3 B'], 'a folder shows the size of all its files');

  await page.locator('#ex-list .folder-row').first().locator('input').click();
  v = await drawn(page);
  assert.equal(v.bar, '已选 2 项');
  assert.equal(v.ticked, 4, 'docs/, sub/ and their two files');

  await page.locator('#ex-list .folder-row').first().locator('.folder-toggle').click();
  v = await drawn(page);
  assert.equal(v.names[0], 'docs/');
  assert.ok(!v.names.includes('a.txt') && !v.names.includes('sub/'), v.names.join(','));

  // A filter shows the folders that hold a match, open.
  await page.fill('#ex-filter', 'b.t');
  v = await drawn(page);
  assert.deepEqual(v.names, ['docs/', 'sub/', 'b.txt']);

  await page.fill('#ex-filter', '');
  s.queueOpen(path.join(dir, 'out'));
  await page.click('#ex-go');
  await s.idle();
  assert.deepEqual(s.invokes.filter((c) => c.cmd === 'arch_extract').map((c) => c.args.names), [['docs/a.txt', 'docs/sub/b.txt']]);
});

test('existing targets: one question, and each answer on disk', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'three.zip'), [['a.txt', 'new a'], ['sub/b.txt', 'new b'], ['c.txt', 'new c']]);
  await openArchive(s, zip);
  // Every entry ticked: a chosen subset goes where it is sent, so the
  // question is asked ("全部解压" finds a folder of its own: see below).
  await page.click('#ex-check-all');

  // Each answer into its own folder holding a.txt and sub/b.txt already.
  const prepare = (name) => {
    const out = path.join(dir, name);
    fs.mkdirSync(path.join(out, 'sub'), { recursive: true });
    fs.writeFileSync(path.join(out, 'a.txt'), 'old a');
    fs.writeFileSync(path.join(out, 'sub', 'b.txt'), 'old b');
    return out;
  };
  const read = (out) => {
    const files = {};
    const walk = (d) => fs.readdirSync(d, { withFileTypes: true }).forEach((e) => {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p); else files[path.relative(out, p)] = fs.readFileSync(p, 'utf8');
    });
    walk(out);
    return files;
  };
  const cases = [
    { answer: '#ex-cf-overwrite', choice: 'overwrite', meta: '成功 3 个',
      files: { 'a.txt': 'new a', 'sub/b.txt': 'new b', 'c.txt': 'new c' } },
    { answer: '#ex-cf-skip', choice: 'skip', meta: '成功 1 个，已跳过 2 个（已存在）',
      files: { 'a.txt': 'old a', 'sub/b.txt': 'old b', 'c.txt': 'new c' } },
    { answer: '#ex-cf-rename', choice: 'rename', meta: '成功 3 个',
      files: { 'a.txt': 'old a', 'a (2).txt': 'new a', 'sub/b.txt': 'old b', 'sub/b (2).txt': 'new b', 'c.txt': 'new c' } },
  ];
  for (const c of cases) {
    const out = prepare(c.choice);
    s.queueOpen(out);
    await page.click('#ex-go');
    await page.waitForSelector('#ex-conflict:not([hidden])');
    assert.equal(await page.locator('#ex-cf-title').textContent(), '目标文件夹中已有 2 个同名文件');
    assert.equal(await page.locator('#ex-cf-names').textContent(), 'a.txt、sub/b.txt');
    assert.deepEqual(await page.locator('#ex-conflict button').allTextContents(), ['覆盖', '跳过', '保留两者（自动改名）', '取消']);
    await page.click(c.answer);
    await s.idle();
    await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
    assert.equal(await visible(page, '#ex-conflict'), false);
    assert.equal(s.invokes.at(-1).args.onConflict, c.choice);
    assert.deepEqual(read(out), c.files, c.choice);
    assert.deepEqual(await outcome(page), { look: 'ok', title: '✓ 解压完成', name: out, meta: c.meta, lines: [] });
  }

  // Escape backs out: nothing is extracted, the files stay as they were.
  const out = prepare('escape');
  const calls = s.invokes.length;
  s.queueOpen(out);
  await page.click('#ex-go');
  await page.waitForSelector('#ex-conflict:not([hidden])');
  await page.keyboard.press('Escape');
  await s.idle();
  assert.equal(await visible(page, '#ex-conflict'), false);
  assert.deepEqual(s.invokes.slice(calls).map((c) => c.cmd), ['extract_conflicts']);
  assert.deepEqual(read(out), { 'a.txt': 'old a', 'sub/b.txt': 'old b' });
  assert.equal(await page.isDisabled('#ex-go'), false);
});

test('failures never look like success: 部分完成 with the first 50 lines, all failed in the error look', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const bad = Array.from({ length: 60 }, (_, i) => ({ name: `bad${String(i).padStart(2, '0')}.txt`, data: 'x', crc: 1 }));
  const vl = makeVl(path.join(dir, 'damaged.vl'), [{ name: 'good.txt', data: 'good' }, ...bad]);
  await openArchive(s, vl);
  const out = path.join(dir, 'out');
  s.queueOpen(out);
  await page.click('#ex-all');
  await s.idle();
  const o = await outcome(page);
  assert.equal(o.look, 'partial');
  assert.equal(o.title, '⚠ 部分完成');
  assert.equal(o.meta, '成功 1 个，失败 60 个');
  assert.equal(o.lines.length, 51);
  assert.equal(o.lines[0], '校验失败（文件可能损坏）：bad00.txt');
  assert.equal(o.lines[49], '校验失败（文件可能损坏）：bad49.txt');
  assert.equal(o.lines[50], '…等 60 项');
  assert.equal(fs.readFileSync(path.join(out, 'good.txt'), 'utf8'), 'good');

  // Only failed entries: the error look, the lines listed all the same.
  await page.click('#ex-check-all');
  await page.locator('#ex-list .row').first().locator('input').click();  // good.txt off
  s.queueOpen(path.join(dir, 'out2'));
  await page.click('#ex-go');
  await s.idle();
  const e = await outcome(page);
  assert.equal(e.look, 'err');
  assert.equal(e.title, '⚠ 解压失败');
  assert.equal(e.meta, '成功 0 个，失败 60 个');
  assert.equal(e.lines.length, 51);

  // A later success shows the success look again, without lines.
  await page.click('#ex-check-all');
  await page.click('#ex-check-all');
  await page.locator('#ex-list .row').first().locator('input').click();
  s.queueOpen(path.join(dir, 'out3'));
  await page.click('#ex-go');
  await s.idle();
  assert.deepEqual(await outcome(page), { look: 'ok', title: '✓ 解压完成', name: path.join(dir, 'out3'), meta: '成功 1 个', lines: [] });
});

test('全部解压 extracts every entry but the locked ones; a new archive replaces the view at once', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'mixed.zip'), [['docs/', ''], ['docs/a.txt', 'aa'], ['../evil.txt', 'e'], ['b.txt', 'b']]);
  await openArchive(s, zip);
  // Two things at the top: they go to a new folder named after the archive,
  // which the bar tells before anything is asked.
  const out = path.join(dir, 'mixed');
  await page.waitForFunction(() => !document.getElementById('ex-dest').hidden);
  assert.equal(await page.locator('#ex-dest').textContent(), '解压到：' + out + '/');
  // Asked for the whole archive: the engine lists it again, leaving the locked entry out.
  assert.deepEqual(s.destinations.filter((c) => c.cmd === 'extract_destination').map((c) => c.args), [{ path: zip, all: true, parent: dir, password: null }]);
  s.queueOpen(dir);
  await page.click('#ex-all');
  await s.idle();
  assert.deepEqual(s.dialogs.at(-1).options, { directory: true, folder: dir });
  assert.deepEqual(s.invokes.at(-1).args, { path: zip, all: true, outDir: dir, password: null, smart: true });
  assert.equal(fs.readFileSync(path.join(out, 'docs', 'a.txt'), 'utf8'), 'aa');
  assert.equal(fs.readFileSync(path.join(out, 'b.txt'), 'utf8'), 'b');
  assert.equal(fs.existsSync(path.join(dir, 'evil.txt')), false);
  assert.deepEqual(await outcome(page), { look: 'ok', title: '✓ 解压完成', name: out, meta: '成功 2 个', lines: [] });
  // The name is taken now: the next one would get "(2)".
  await page.waitForFunction((want) => document.getElementById('ex-dest').textContent === want, '解压到：' + out + ' (2)/');
  assert.equal((await drawn(page)).bar, '已选 0 项', 'nothing was ticked for it');

  // Opening another archive: list, info and result go while it is read.
  await page.fill('#ex-filter', 'zzz');
  const other = makeZip(path.join(dir, 'other.zip'), [['o.txt', 'o']]);
  const release = s.hold('invoke');
  s.queueOpen(other);
  await page.click('#ex-drop');
  await until(() => s.held === 'invoke', 'the listing');
  assert.equal(await visible(page, '#ex-loading'), true);
  assert.equal(await page.locator('#ex-loading').textContent(), '正在读取清单…');
  assert.equal(await visible(page, '#ex-result'), false);
  assert.equal(await visible(page, '#ex-info'), false);
  assert.equal(await visible(page, '#ex-list'), false);
  release();
  await s.idle();
  assert.equal(await visible(page, '#ex-loading'), false);
  const v = await drawn(page);
  assert.deepEqual(v.names, ['o.txt']);
  assert.equal(v.match, '', 'the filter starts empty');
});

test('the password question: masked, shown on demand, 取消 and 确定', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'note.txt'), 'sealed');
  const vl = path.join(dir, 'sealed.vl');
  assert.equal((await engine('arch_create', { sources: [path.join(dir, 'note.txt')], outPath: vl, password: 'pw 1234' })).ok, true);

  // 取消: nothing listed, no message.
  s.queueOpen(vl);
  await page.click('#ex-drop');
  await page.waitForSelector('#pw-ask:not([hidden])');
  assert.equal(await page.locator('#pw-ask-msg').textContent(), '该压缩包可能设置了密码，请输入密码：');
  await page.click('#pw-ask-cancel');
  await s.idle();
  assert.equal(await visible(page, '#pw-ask'), false);
  assert.equal(await visible(page, '#ex-info'), false);
  assert.deepEqual(s.alerts, []);

  // The toggle shows and hides what was typed; 确定 lists with it.
  s.queueOpen(vl);
  await page.click('#ex-drop');
  await page.waitForSelector('#pw-ask:not([hidden])');
  assert.equal(await page.inputValue('#pw-ask-input'), '', 'the last answer is not kept');
  await page.fill('#pw-ask-input', 'pw 1234');
  const field = async () => [await page.getAttribute('#pw-ask-input', 'type'), await page.locator('#pw-ask-show').textContent()];
  assert.deepEqual(await field(), ['password', '显示']);
  await page.click('#pw-ask-show');
  assert.deepEqual(await field(), ['text', '隐藏']);
  await page.click('#pw-ask-show');
  assert.deepEqual(await field(), ['password', '显示']);
  await page.click('#pw-ask-ok');
  await s.idle();
  assert.deepEqual(s.invokes.at(-1).args, { path: vl, password: 'pw 1234', columns: true });
  assert.deepEqual((await drawn(page)).names, ['note.txt']);
  assert.equal(await page.inputValue('#pw-ask-input'), '', 'the field is emptied once answered');
});

test('encrypted ZIP entries: the password is asked before extracting, and again after a wrong one', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.writeFileSync(path.join(dir, 'src', 'a.txt'), '机密 '.repeat(300));
  fs.writeFileSync(path.join(dir, 'src', 'b.bin'), Buffer.from([0, 1, 2, 3, 255]));
  const zip = path.join(dir, 'aes.zip');
  execFileSync('7z', ['a', '-tzip', '-mem=AES256', '-pright pw', '-bso0', '-bsp0', zip, 'a.txt', 'b.bin'],
    { cwd: path.join(dir, 'src') });
  await openArchive(s, zip);
  assert.deepEqual(await page.locator('#ex-list .row-sub').allTextContents(),
    ['ZIP 条目 · 已加密', 'ZIP 条目 · 已加密'], 'listed without a password, marked');
  // Each answer is tried on the archive before the dialog closes: a wrong
  // one is told in the dialog, which asks again in place.
  const answer = async (text, { wrong = false } = {}) => {
    await page.waitForSelector('#pw-ask:not([hidden])');
    assert.equal(await page.locator('#pw-ask-msg').textContent(), '该压缩包可能设置了密码，请输入密码：');
    await page.fill('#pw-ask-input', text);
    await page.keyboard.press('Enter');
    if (wrong) {
      await page.waitForSelector('#pw-ask-error:not([hidden])');
      assert.equal(await page.locator('#pw-ask-error').textContent(), '密码错误，请重新输入');
      assert.equal(await page.inputValue('#pw-ask-input'), '', 'the field is emptied for the next try');
    } else {
      await page.waitForSelector('#pw-ask', { state: 'hidden' });
    }
  };
  const cmds = () => s.invokes.map((c) => c.cmd);
  const out = path.join(dir, 'out');
  const dialogs = s.dialogs.length;
  s.queueOpen(out);
  await page.click('#ex-all');
  await answer('wrong', { wrong: true });
  assert.equal(s.dialogs.length, dialogs, 'no folder is asked for while the password is wrong');
  await answer('right pw');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  assert.deepEqual(s.invokes.filter((c) => c.cmd === 'check_password').map((c) => c.args.password), ['wrong', 'right pw']);
  const extracts = s.invokes.filter((c) => c.cmd === 'arch_extract').map((c) => [c.args.all, c.args.password]);
  assert.deepEqual(extracts, [[true, 'right pw']]);
  assert.deepEqual(await outcome(page), { look: 'ok', title: '✓ 解压完成', name: out, meta: '成功 2 个', lines: [] });
  assert.equal(fs.readFileSync(path.join(out, 'a.txt'), 'utf8'), '机密 '.repeat(300));
  assert.deepEqual([...fs.readFileSync(path.join(out, 'b.bin'))], [0, 1, 2, 3, 255]);

  // The right password stays with the archive: no question the next time.
  const asked = s.invokes.length;
  s.queueOpen(path.join(dir, 'out2'));
  await page.click('#ex-all');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  assert.equal((await outcome(page)).meta, '成功 2 个');
  assert.equal(s.invokes.at(-1).args.password, 'right pw');
  assert.ok(s.invokes.length > asked);

  // Opened again, a wrong password and then giving up: nothing is asked or
  // written after it, and no folder is made.
  await openArchive(s, zip);
  const before = { calls: s.invokes.length, dialogs: s.dialogs.length };
  await page.click('#ex-all');
  await answer('wrong', { wrong: true });
  await page.keyboard.press('Escape');
  await page.waitForSelector('#pw-ask', { state: 'hidden' });
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  assert.deepEqual(cmds().slice(before.calls), ['check_password']);
  assert.equal(s.dialogs.length, before.dialogs);
  assert.equal(await visible(page, '#ex-result'), false);
});

// A ZIP whose names are GBK bytes without the UTF-8 mark, as Chinese
// Windows tools write them.
function makeGbkZip(file) {
  execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
class Raw(zipfile.ZipInfo):
    def _encodeFilenameFlags(self):
        return self.filename.encode("gbk"), self.flag_bits & ~0x800
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for n, d in (("报告/中文.txt", b"gbk"), ("readme.txt", b"ascii")):
        z.writestr(Raw(n, (2024, 1, 1, 0, 0, 0)), d)
`, file]);
  return file;
}

test('文件名编码: a choice lists the archive again at once, extraction sends it, a new archive starts at 自动', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const zip = makeGbkZip(path.join(dir, 'gbk.zip'));
  await openArchive(s, zip);
  assert.deepEqual((await drawn(page)).names, ['报告/中文.txt', 'readme.txt']);
  assert.equal(await page.inputValue('#ex-encoding'), '');

  const before = s.invokes.length;
  await page.selectOption('#ex-encoding', 'cp437');
  await s.idle();
  const relist = s.invokes.slice(before);
  assert.deepEqual(relist.map((c) => [c.cmd, c.args.encoding]), [['arch_list', 'cp437']]);
  const names = (await drawn(page)).names;
  assert.deepEqual(names, ['▒¿╕µ/╓╨╬─.txt', 'readme.txt']);

  const out = path.join(dir, 'out');
  s.queueOpen(out);
  await page.click('#ex-all');
  await s.idle();
  const extract = s.invokes.find((c) => c.cmd === 'arch_extract');
  assert.equal(extract.args.encoding, 'cp437');
  // A folder that is not there yet takes the files as they are.
  assert.deepEqual(extract.answer.data, { errors: [], failed: 0, ok: 2, placed: out, againDir: out });
  assert.equal(fs.readFileSync(path.join(out, '▒¿╕µ', '╓╨╬─.txt'), 'utf8'), 'gbk');

  // Back to the guess; then another archive opens under 自动 again.
  await page.selectOption('#ex-encoding', '');
  await s.idle();
  assert.equal(s.invokes.at(-1).cmd, 'arch_list');
  assert.equal(s.invokes.at(-1).args.encoding, undefined);
  assert.deepEqual((await drawn(page)).names, ['报告/中文.txt', 'readme.txt']);
  await page.selectOption('#ex-encoding', 'big5');
  await s.idle();
  await openArchive(s, zip);
  assert.equal(await page.inputValue('#ex-encoding'), '');
  assert.equal(s.invokes.at(-1).args.encoding, undefined);
  assert.deepEqual((await drawn(page)).names, ['报告/中文.txt', 'readme.txt']);
});
