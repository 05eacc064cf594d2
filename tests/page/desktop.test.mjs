// What the page does as a desktop program: its own menu on the list, a job
// that outlived the page shown again, and a wrong password told in the
// password dialog itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir, engine } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t, opts) => pageSession(suite, t, opts);

async function openZip(s, zip) {
  await s.page.click('.step[data-nav=extract]');
  s.queueOpen(zip);
  await s.page.click('#ex-drop');
  await s.page.waitForSelector('#ex-list:not([hidden]) .row');
  await s.idle();
}

function rowOf(page, name) {
  return page.locator('#ex-rows .row', { has: page.locator(`.row-name[title="${name}"]`) });
}

function menuState(page) {
  return page.evaluate(() => {
    const m = document.getElementById('ex-menu');
    return m.hidden ? null : Array.from(m.querySelectorAll('button')).map((b) => b.textContent + (b.disabled ? ' (off)' : ''));
  });
}

test('right-click on the list opens the program\'s menu: extract the entry, tick all, copy its name', async (t) => {
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'm.zip'), [['docs/a.txt', 'aaaa'], ['b.txt', 'bb'], ['c.txt', 'c']]);
  const s = await session(t);
  const { page } = s;
  await openZip(s, zip);

  // Anywhere but the list: no menu of any kind.
  await page.click('#ex-info', { button: 'right' });
  assert.equal(await menuState(page), null);

  await rowOf(page, 'b.txt').click({ button: 'right' });
  // The edit items follow, for an archive the engine writes.
  assert.deepEqual(await menuState(page), ['打开', '打开方式…', '快速查看', '解压选中项', '全选', '复制文件名', '添加文件…', '新建文件夹', '重命名', '删除']);
  await page.click('#ex-m-copy');
  assert.equal(await menuState(page), null);
  assert.deepEqual(s.copies, ['b.txt']);

  // Escape closes it and nothing happens.
  await rowOf(page, 'c.txt').click({ button: 'right' });
  await page.keyboard.press('Escape');
  assert.equal(await menuState(page), null);
  assert.equal(s.invokes.filter((i) => i.cmd === 'arch_extract').length, 0);

  // With nothing ticked, "解压选中项" takes the entry under the pointer.
  const out = path.join(dir, 'out');
  s.queueOpen(out);
  await rowOf(page, 'c.txt').click({ button: 'right' });
  await page.click('#ex-m-extract');
  await s.idle();
  await until(() => s.invokes.some((i) => i.cmd === 'arch_extract' && i.answer !== undefined), 'the extraction');
  await s.idle();
  assert.deepEqual(s.invokes.find((i) => i.cmd === 'arch_extract').args.names, ['c.txt']);
  assert.equal(fs.readFileSync(path.join(out, 'c.txt'), 'utf8'), 'c');
  assert.deepEqual(fs.readdirSync(out), ['c.txt']);

  // "全选" ticks every entry; then the menu works on the ticked ones, and
  // copies their names one per line when no row is under the pointer.
  await rowOf(page, 'b.txt').click({ button: 'right' });
  await page.click('#ex-m-all');
  assert.equal(await text(page, '#ex-sel-count'), '3');
  await page.evaluate(() => document.getElementById('ex-list').dispatchEvent(
    new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 0 })));
  // No entry under the pointer: nothing to open, look at or rename.
  assert.deepEqual(await menuState(page), ['打开 (off)', '打开方式… (off)', '快速查看 (off)', '解压选中项', '全选', '复制文件名', '添加文件…', '新建文件夹', '重命名 (off)', '删除']);
  await page.click('#ex-m-copy');
  assert.deepEqual(s.copies.at(-1).split('\n').sort(), ['b.txt', 'c.txt', 'docs/a.txt']);
});

test('a job that outlived the page comes back with its progress, 取消 and result', async (t) => {
  const job = {
    command: 'arch_extract',
    args: { path: '/data/big.zip', names: ['a.txt', 'b.txt'], outDir: '/data/big' },
    progress: { phase: 'extract', done: 50, total: 200, name: 'a.txt' },
  };
  const s = await session(t, { job });
  const { page } = s;
  await page.waitForSelector('#ex-progress:not([hidden])');
  assert.equal(await visible(page, '#panel-extract'), true, 'the job\'s panel is shown');
  assert.equal(await text(page, '#ex-progress .progress-text'), '25%');
  assert.equal(await text(page, '#ex-progress .progress-line'), '正在解压 a.txt');
  assert.equal(await visible(page, '#ex-progress .progress-cancel'), true);
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('vl-progress',
    { detail: { phase: 'extract', done: 150, total: 200, name: 'b.txt' } })));
  assert.equal(await text(page, '#ex-progress .progress-text'), '75%');

  await page.click('#ex-progress .progress-cancel');
  await until(() => s.cancels === 1, 'the cancel');
  s.finishJob({ ok: true, msg: '', data: { ok: 1, failed: 0, skipped: 0, errors: [] } });
  await page.waitForSelector('#ex-progress', { state: 'hidden' });
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', '/data/big', '成功 1 个']);

  // A pack, sealed: its own panel and words; the password never reaches the page.
  const pack = { command: 'arch_create', args: { sources: ['/data/d'], outPath: '/data/d.vl', sealed: true }, progress: null };
  const p = await session(t, { job: pack });
  await p.page.waitForSelector('#cz-progress:not([hidden])');
  assert.equal(await text(p.page, '#cz-go'), '压缩中…');
  p.finishJob({ ok: true, msg: '', data: { count: 3, total_original: 2048, total_compressed: 1024 } });
  await p.page.waitForSelector('#cz-progress', { state: 'hidden' });
  assert.deepEqual((await resultBox(p.page, 'cz-result')).lines,
    ['✓ 压缩并加密完成', '/data/d.vl', '3 个文件 · 2.0 KB → 1.0 KB · AES-256 加密']);

  // A job that failed shows its failure; one that ended unseen says so.
  const crypt = { command: 'vle_decrypt', args: { inPath: '/data/x.vle', outPath: '/data/x' }, progress: null };
  const c = await session(t, { job: crypt });
  await c.page.waitForSelector('#cr-progress:not([hidden])');
  c.finishJob({ ok: false, code: 'wrong_password', msg: '密码错误', data: null });
  await c.page.waitForSelector('#cr-progress', { state: 'hidden' });
  assert.deepEqual((await resultBox(c.page, 'cr-result')).lines, ['⚠ 操作失败', '密码错误']);
});

test('a wrong password for a sealed .vl is told in the dialog, which asks again in place', async (t) => {
  const dir = tempDir(t);
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, 'a.txt'), 'secret text');
  const vl = path.join(dir, 'sealed.vl');
  const made = await engine('arch_create', { sources: [src], outPath: vl, password: 'right-one', level: 'fast', format: 'vl' });
  assert.equal(made.ok, true);

  const s = await session(t);
  const { page } = s;
  await page.click('.step[data-nav=extract]');
  s.queueOpen(vl);
  await page.click('#ex-drop');
  await page.waitForSelector('#pw-ask:not([hidden])');
  assert.equal(await visible(page, '#pw-ask-error'), false);
  await page.fill('#pw-ask-input', 'wrong');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#pw-ask-error:not([hidden])');
  assert.equal(await text(page, '#pw-ask-error'), '密码错误，请重新输入');
  assert.equal(await visible(page, '#pw-ask'), true, 'the same dialog stays');
  assert.equal(await page.inputValue('#pw-ask-input'), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'pw-ask-input');
  assert.deepEqual(s.alerts, []);

  await page.fill('#pw-ask-input', 'right-one');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#pw-ask', { state: 'hidden' });
  await page.waitForSelector('#ex-list:not([hidden]) .row');
  assert.equal(await text(page, '#ex-name'), 'sealed.vl');
  assert.deepEqual(s.invokes.filter((i) => i.cmd === 'arch_list').map((i) => i.args.password), [null, 'wrong', 'right-one']);
  assert.deepEqual(s.alerts, []);
});
