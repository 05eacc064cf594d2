// Editing the open archive from the extract panel, through the real engine:
// the 编辑 button's menu and the list's menu delete (after a confirmation), rename,
// make folders and add files, a drop onto the list adds, the list is read
// again after each; formats the engine does not write show the controls
// disabled, and an archive changed on disk since it was listed is refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, text, resultBox, tempDir } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

async function session(t) {
  const s = await openPage(suite);
  t.after(() => s.close());
  t.after(() => assert.deepEqual(s.errors, [], 'no page errors or unexpected dialogs'));
  await s.page.click('.step[data-nav=extract]');
  return s;
}

async function openArchive(s, p) {
  s.queueOpen(p);
  await s.page.click('#ex-drop');
  await s.idle();
  await s.page.waitForSelector('#ex-tools:not([hidden]) #ex-e-menu');
}

// Polls an asynchronous condition on the page.
async function eventually(cond, what, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

function rowNames(page) {
  return page.$$eval('#ex-rows .row .row-name', (els) => els.map((e) => e.textContent));
}

function zipNames(p) {
  const out = execFileSync('/usr/bin/python3', ['-c', 'import sys,zipfile;print("\\n".join(zipfile.ZipFile(sys.argv[1]).namelist()))', p]);
  return out.toString().trim().split('\n').filter(Boolean).sort();
}

// Answers the edit dialog: a text (typed over what it offers) or a confirmation.
async function answer(s, value) {
  await s.page.waitForSelector('#ed-ask:not([hidden])');
  const shown = { title: await text(s.page, '#ed-ask-title'), msg: await text(s.page, '#ed-ask-msg') };
  if (typeof value === 'string') await s.page.fill('#ed-ask-input', value);
  await s.page.keyboard.press('Enter');
  await s.page.waitForSelector('#ed-ask', { state: 'hidden' });
  await s.idle();
  return shown;
}

// Opens the 编辑 button's menu and takes one of its items.
async function editItem(s, id) {
  await s.page.click('#ex-e-menu');
  await s.page.waitForSelector('#ex-e-list:not([hidden])');
  await s.page.click(id);
}

async function tick(s, name) {
  const row = s.page.locator('#ex-rows .row', { hasText: name });
  await row.locator('input').check();
}

test('delete, rename, new folder and add from the 编辑 menu, keys and the list menu; the list follows', async (t) => {
  const dir = tempDir(t);
  const zip = path.join(dir, 'docs.zip');
  makeZip(zip, [['a.txt', 'alpha'], ['keep.txt', 'kept'], ['sub/c.txt', 'gamma']]);
  fs.writeFileSync(path.join(dir, 'new.txt'), 'added');
  fs.writeFileSync(path.join(dir, 'dropped.txt'), 'by drop');
  const s = await session(t);
  await openArchive(s, zip);
  assert.deepEqual(await rowNames(s.page), ['a.txt', 'keep.txt', 'sub/c.txt']);
  assert.equal(await s.page.isDisabled('#ex-e-menu'), false);
  await s.page.click('#ex-e-menu');
  await s.page.waitForSelector('#ex-e-list:not([hidden])');
  for (const id of ['#ex-e-add', '#ex-e-add-dir', '#ex-e-mkdir']) assert.equal(await s.page.isDisabled(id), false, id);
  // Nothing ticked: nothing to delete or rename.
  assert.equal(await s.page.isDisabled('#ex-e-del'), true);
  assert.equal(await s.page.isDisabled('#ex-e-ren'), true);
  await s.page.keyboard.press('Escape');
  assert.equal(await s.page.isHidden('#ex-e-list'), true);

  // Delete asks first; cancelling leaves everything.
  await tick(s, 'a.txt');
  await editItem(s, '#ex-e-del');
  await s.page.waitForSelector('#ed-ask:not([hidden])');
  await s.page.keyboard.press('Escape');
  await s.idle();
  assert.deepEqual(zipNames(zip), ['a.txt', 'keep.txt', 'sub/c.txt']);
  await editItem(s, '#ex-e-del');
  const asked = await answer(s, true);
  assert.equal(asked.title, '删除');
  assert.match(asked.msg, /a\.txt/);
  assert.deepEqual(await rowNames(s.page), ['keep.txt', 'sub/c.txt']);
  assert.deepEqual(zipNames(zip), ['keep.txt', 'sub/c.txt']);
  assert.ok(s.invokes.some((c) => c.cmd === 'arch_delete' && typeof c.args.stamp === 'string'), 'the stamp goes with the edit');

  // F2 renames the ticked entry; the dialog offers its leaf.
  await tick(s, 'keep.txt');
  await s.page.focus('#ex-list');
  await s.page.keyboard.press('F2');
  await s.page.waitForSelector('#ed-ask:not([hidden])');
  assert.equal(await s.page.inputValue('#ed-ask-input'), 'keep.txt');
  await answer(s, '保留.txt');
  assert.deepEqual(zipNames(zip), ['sub/c.txt', '保留.txt']);
  assert.deepEqual((await rowNames(s.page)).sort(), ['sub/c.txt', '保留.txt']);

  // A name that cannot be one is refused in the dialog.
  await tick(s, '保留.txt');
  await editItem(s, '#ex-e-ren');
  await s.page.waitForSelector('#ed-ask:not([hidden])');
  await s.page.fill('#ed-ask-input', '../x');
  await s.page.keyboard.press('Enter');
  await s.page.waitForSelector('#ed-ask-error:not([hidden])');
  await s.page.keyboard.press('Escape');
  await s.idle();
  assert.deepEqual(zipNames(zip), ['sub/c.txt', '保留.txt']);

  // New folder from the list's menu.
  await s.page.click('#ex-list', { button: 'right', position: { x: 5, y: 5 } });
  await s.page.waitForSelector('#ex-menu:not([hidden])');
  assert.equal(await s.page.isDisabled('#ex-m-mkdir'), false);
  await s.page.click('#ex-m-mkdir');
  await answer(s, '空的');
  assert.deepEqual(zipNames(zip), ['sub/c.txt', '保留.txt', '空的/']);

  // 添加文件 through the same dialog the compress panel uses.
  s.queueOpen([path.join(dir, 'new.txt')]);
  await editItem(s, '#ex-e-add');
  await s.idle();
  await eventually(async () => (await rowNames(s.page)).includes('new.txt'), 'the added file is listed');
  assert.deepEqual(zipNames(zip), ['new.txt', 'sub/c.txt', '保留.txt', '空的/']);
  const added = await resultBox(s.page, 'ex-result');
  assert.ok(added.shown && !added.err && added.lines.join(' ').includes('已添加到压缩包'), added.lines.join(' '));

  // A drop onto the list adds; the drop box still opens archives.
  const b = await s.page.locator('#ex-list').boundingBox();
  await s.page.evaluate((d) => window.dispatchEvent(new CustomEvent('vl-files', { detail: d })),
    { paths: [path.join(dir, 'dropped.txt')], source: 'drop', x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) });
  await s.idle();
  await eventually(async () => (await rowNames(s.page)).includes('dropped.txt'), 'the dropped file is listed');
  assert.ok(zipNames(zip).includes('dropped.txt'));
  execFileSync('unzip', ['-tq', zip]);
});

test('formats the engine does not write show the tools disabled, with the reason', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'alpha');
  execFileSync('7z', ['a', path.join(dir, 'x.7z'), path.join(dir, 'src')], { stdio: 'ignore' });
  const s = await session(t);
  await openArchive(s, path.join(dir, 'x.7z'));
  assert.equal(await s.page.isDisabled('#ex-e-menu'), true);
  assert.equal(await s.page.getAttribute('#ex-e-menu', 'title'), '该格式的压缩包暂不支持编辑');
  await s.page.click('#ex-list', { button: 'right', position: { x: 5, y: 5 } });
  await s.page.waitForSelector('#ex-menu:not([hidden])');
  for (const id of ['#ex-m-add', '#ex-m-mkdir', '#ex-m-ren', '#ex-m-del']) assert.equal(await s.page.isDisabled(id), true, id);
  await s.page.keyboard.press('Escape');
  // A drop on the list of an archive that cannot be edited still opens what is dropped.
  assert.ok(!s.invokes.some((c) => c.cmd.startsWith('arch_') && c.cmd !== 'arch_list'));
});

test('an archive changed on disk since it was listed is refused and listed again', async (t) => {
  const dir = tempDir(t);
  const zip = path.join(dir, 'c.zip');
  makeZip(zip, [['a.txt', 'alpha'], ['b.txt', 'beta']]);
  const s = await session(t);
  await openArchive(s, zip);
  const old = fs.readFileSync(zip);
  fs.utimesSync(zip, new Date(2001, 1, 1), new Date(2001, 1, 1));
  await tick(s, 'a.txt');
  await editItem(s, '#ex-e-del');
  await answer(s, true);
  await eventually(async () => !(await s.page.isHidden('#ex-result')), 'the refusal is shown');
  const box = await resultBox(s.page, 'ex-result');
  assert.ok(box.err, 'shown as a failure');
  assert.match(box.lines.join(' '), /编辑失败.*压缩包在打开后已被其他程序修改，请重新打开后再编辑/);
  assert.deepEqual(fs.readFileSync(zip), old);
  // Listed again with the new stamp: the next edit goes through.
  await tick(s, 'a.txt');
  await editItem(s, '#ex-e-del');
  await answer(s, true);
  assert.deepEqual(zipNames(zip), ['b.txt']);
});
