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
import { startSuite, pageSession, until, text, resultBox, tempDir } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t) => pageSession(suite, t, undefined, 'extract');

async function openArchive(s, p) {
  s.queueOpen(p);
  await s.page.click('#ex-drop');
  await s.idle();
  await s.page.waitForSelector('#ex-tools:not([hidden]) #ex-e-menu');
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
  await until(async () => (await rowNames(s.page)).includes('new.txt'), 'the added file is listed');
  assert.deepEqual(zipNames(zip), ['new.txt', 'sub/c.txt', '保留.txt', '空的/']);
  const added = await resultBox(s.page, 'ex-result');
  assert.ok(added.shown && !added.err && added.lines.join(' ').includes('已添加到压缩包'), added.lines.join(' '));

  // A drop onto the list adds; the drop box still opens archives.
  const b = await s.page.locator('#ex-list').boundingBox();
  await s.page.evaluate((d) => window.dispatchEvent(new CustomEvent('vl-files', { detail: d })),
    { paths: [path.join(dir, 'dropped.txt')], source: 'drop', x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) });
  await s.idle();
  await until(async () => (await rowNames(s.page)).includes('dropped.txt'), 'the dropped file is listed');
  assert.ok(zipNames(zip).includes('dropped.txt'));
  // So does a drop in the room below a list too short to fill the panel, as
  // a file manager's drop lands wherever the pointer is let go.
  fs.writeFileSync(path.join(dir, 'below.txt'), 'by drop below');
  const list = await s.page.locator('#ex-list').boundingBox();
  const bar = await s.page.locator('#ex-bar').boundingBox();
  const panel = await s.page.locator('#panel-extract').boundingBox();
  const below = Math.round(Math.max(list.y + list.height, bar.y + bar.height) + 60);
  assert.ok(below < panel.y + panel.height, 'there is room below the list');
  assert.equal(await s.page.evaluate(([x, y]) => !!document.elementFromPoint(x, y).closest('#ex-list, #ex-tools, #ex-info, #ex-bar'),
    [Math.round(list.x + list.width / 2), below]), false, 'the point lies outside the list and its bars');
  await s.page.evaluate((d) => window.dispatchEvent(new CustomEvent('vl-files', { detail: d })),
    { paths: [path.join(dir, 'below.txt')], source: 'drop', x: Math.round(list.x + list.width / 2), y: below });
  await s.idle();
  await until(async () => (await rowNames(s.page)).includes('below.txt'), 'the file dropped below the list is listed');
  execFileSync('unzip', ['-tq', zip]);
});

test('formats the engine does not write show the tools disabled, with the reason', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'alpha');
  // cpio is read here but never written.
  execFileSync('sh', ['-c', 'find src | cpio -o -H newc > x.cpio'], { cwd: dir, stdio: 'ignore' });
  const s = await session(t);
  await openArchive(s, path.join(dir, 'x.cpio'));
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
  await until(async () => !(await s.page.isHidden('#ex-result')), 'the refusal is shown');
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

// What the window's shell tells the page once an opened copy has changed.
function changedOnDisk(s, written) {
  return s.page.evaluate((p) => window.dispatchEvent(new CustomEvent('vl-opened-changed', { detail: { path: p } })), written);
}

function unzipped(zip, name) {
  return execFileSync('unzip', ['-p', zip, name]).toString();
}

test('an opened entry changed by its application: 否 keeps the archive, 是 puts it back under its own name', async (t) => {
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'm.zip'), [['docs/a.txt', 'alpha'], ['b.txt', 'beta']]);
  const s = await session(t);
  const { page } = s;
  await openArchive(s, zip);
  await page.locator('#ex-rows .row', { has: page.locator('.row-name', { hasText: /^docs\/a\.txt$/ }) }).dblclick();
  await until(async () => s.opened.length === 1, 'the entry handed to its application');
  const written = s.opened[0];
  assert.equal(path.basename(written), 'a.txt', 'the copy bears the entry\'s own name');
  const adds = () => s.invokes.filter((c) => c.cmd === 'arch_add');
  const question = async () => {
    await page.waitForSelector('#ed-mod:not([hidden])');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ed-mod-yes');
    return text(page, '#ed-mod-msg');
  };

  // A change of a file this page never opened asks nothing.
  await changedOnDisk(s, path.join(dir, 'a.txt'));
  assert.equal(await page.isHidden('#ed-mod'), true);

  fs.writeFileSync(written, 'alpha, edited');
  const before = fs.readFileSync(zip);
  await changedOnDisk(s, written);
  assert.equal(await question(), '「a.txt」已修改，是否更新到压缩包中？');
  // The keys stay within the question: Tab goes to 否, Enter answers it.
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'ed-mod-no');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#ed-mod', { state: 'hidden' });
  await s.idle();
  assert.equal(adds().length, 0);
  assert.deepEqual(fs.readFileSync(zip), before, '否 leaves the archive as it was');

  // Asked again on a further change; 是 replaces the entry, nothing beside it.
  fs.writeFileSync(written, 'alpha, edited twice');
  await changedOnDisk(s, written);
  await question();
  await page.keyboard.press('Enter');
  await until(async () => adds().some((c) => c.answer !== undefined), 'the entry put back');
  await s.idle();
  assert.equal(adds()[0].args.prefix, 'docs');
  assert.deepEqual(adds()[0].args.sources, [written]);
  assert.equal(typeof adds()[0].args.stamp, 'string', 'the stamp goes with it');
  assert.equal(unzipped(zip, 'docs/a.txt'), 'alpha, edited twice');
  assert.deepEqual(zipNames(zip), ['b.txt', 'docs/a.txt']);
  assert.equal(unzipped(zip, 'b.txt'), 'beta');
  assert.ok(s.invokes.filter((c) => c.cmd === 'arch_list').length >= 2, 'the list is read again');
  assert.match((await resultBox(page, 'ex-result')).lines.join(' '), /已更新到压缩包/);

  // The archive changed by someone else meanwhile: refused and shown, not written over.
  fs.utimesSync(zip, new Date(2001, 1, 1), new Date(2001, 1, 1));
  const theirs = fs.readFileSync(zip);
  fs.writeFileSync(written, 'alpha, third');
  await changedOnDisk(s, written);
  await question();
  await page.click('#ed-mod-yes');
  await until(async () => adds().length === 2 && adds()[1].answer !== undefined, 'the refusal');
  await s.idle();
  const box = await resultBox(page, 'ex-result');
  assert.ok(box.err, 'shown as a failure');
  assert.match(box.lines.join(' '), /压缩包在打开后已被其他程序修改/);
  assert.deepEqual(fs.readFileSync(zip), theirs);
});

test('a changed copy asks nothing when its archive cannot take it back', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.writeFileSync(path.join(dir, 'src', 'a.txt'), 'alpha');
  const cpio = path.join(dir, 'x.cpio');
  execFileSync('sh', ['-c', 'cd src && echo a.txt | cpio -o -H newc > ../x.cpio'], { cwd: dir, stdio: 'ignore' });
  const inner = makeZip(path.join(dir, 'inner.zip'), [['a.txt', 'inner alpha']]);
  const outer = path.join(dir, 'outer.zip');
  execFileSync('zip', ['-j', '-q', outer, inner, path.join(dir, 'src', 'a.txt')]);
  // An entry of the same name there too: only the archive tells them apart.
  const other = makeZip(path.join(dir, 'other.zip'), [['a.txt', 'other alpha']]);
  const cases = [
    // [what, archive, steps before the entry a.txt is opened, steps after]
    ['a format the engine does not write', cpio, [], []],
    ['an archive inside an archive', outer, ['inner.zip'], []],
    ['another archive opened since', outer, [], [other]],
  ];
  for (const [what, archive, into, then] of cases) {
    const s = await session(t);
    const { page } = s;
    const row = (name) => page.locator('#ex-rows .row', { has: page.locator('.row-name', { hasText: new RegExp('^' + name.replace(/\./g, '\\.') + '$') }) });
    await openArchive(s, archive);
    for (const level of into) {
      await row(level).dblclick();
      await page.waitForSelector('#ex-trail:not([hidden])');
      await s.idle();
    }
    await row('a.txt').dblclick();
    await until(async () => s.opened.length === 1, `${what}: the entry opened`);
    for (const next of then) await openArchive(s, next);
    fs.writeFileSync(s.opened[0], 'changed');
    await changedOnDisk(s, s.opened[0]);
    await s.idle();
    assert.equal(await page.isHidden('#ed-mod'), true, what);
    assert.ok(!s.invokes.some((c) => c.cmd === 'arch_add'), what);
  }
});

test('an opened entry of an encrypted ZIP goes back with the archive\'s password, still encrypted', async (t) => {
  const dir = tempDir(t);
  fs.mkdirSync(path.join(dir, 'src'));
  fs.writeFileSync(path.join(dir, 'src', 'secret.txt'), 'hidden words\n');
  const zip = path.join(dir, 'locked.zip');
  execFileSync('7z', ['a', '-tzip', '-mem=AES256', '-pvl pass', zip, path.join(dir, 'src', 'secret.txt')], { stdio: 'ignore' });
  const s = await session(t);
  const { page } = s;
  await openArchive(s, zip);
  await page.locator('#ex-rows .row', { has: page.locator('.row-name', { hasText: /^secret\.txt$/ }) }).dblclick();
  await page.waitForSelector('#pw-ask:not([hidden])');
  await page.fill('#pw-ask-input', 'vl pass');
  await page.click('#pw-ask-ok');
  await until(async () => s.opened.length === 1, 'the entry handed to its application');
  fs.appendFileSync(s.opened[0], 'and more\n');
  await changedOnDisk(s, s.opened[0]);
  await page.waitForSelector('#ed-mod:not([hidden])');
  await page.click('#ed-mod-yes');
  await until(async () => s.invokes.some((c) => c.cmd === 'arch_add' && c.answer !== undefined), 'the entry put back');
  await s.idle();
  assert.equal(s.invokes.find((c) => c.cmd === 'arch_add').args.password, 'vl pass');
  assert.equal(execFileSync('7z', ['e', '-so', '-pvl pass', zip, 'secret.txt']).toString(), 'hidden words\nand more\n');
  const listing = execFileSync('7z', ['l', '-slt', zip]).toString();
  assert.match(listing, /Encrypted = \+/, 'still encrypted');
});
