// Files from the desktop: "vl-files" events (drops and launches) routed to
// the panels, the hover look during "vl-drag", the real sizes of the compress
// list (path_stats) and the "打开所在文件夹" button of success results.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir, engine } from './lib/harness.mjs';
import { makeVl, makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t, opts) => pageSession(suite, t, opts);

// What the tests drop: a text file, a folder tree, a ZIP, a .vl and a .vle.
function inputs(t) {
  const dir = tempDir(t);
  const p = (...parts) => path.join(dir, ...parts);
  fs.writeFileSync(p('notes.txt'), 'x'.repeat(1500));
  fs.mkdirSync(p('photos', 'trip'), { recursive: true });
  fs.writeFileSync(p('photos', 'a.txt'), 'y'.repeat(2048));
  fs.writeFileSync(p('photos', 'trip', 'b.mp4'), 'z'.repeat(1024));
  fs.writeFileSync(p('photos', 'trip', 'c.bin'), 'w'.repeat(10));
  fs.mkdirSync(p('empty'));
  makeZip(p('one.zip'), [['inside/readme.txt', 'hello'], ['two.txt', 'again']]);
  makeVl(p('two.vl'), [{ name: 'only.txt', data: 'vl entry' }]);
  fs.writeFileSync(p('secret.vle'), 'not really sealed');
  return { dir, p };
}

function send(page, type, detail) {
  return page.evaluate(([type, detail]) => window.dispatchEvent(new CustomEvent(type, { detail })), [type, detail]);
}

// The middle of an element, in page pixels as the window reports drops.
async function centre(page, selector) {
  const b = await page.locator(selector).boundingBox();
  return { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
}

async function drop(s, paths, at) {
  const where = at ? await centre(s.page, at) : { x: -1, y: -1 };
  await send(s.page, 'vl-files', { paths, source: 'drop', x: where.x, y: where.y });
  await s.idle();
}

async function launch(s, paths) {
  await send(s.page, 'vl-files', { paths, source: 'launch', x: -1, y: -1 });
  await s.idle();
}

function shown(page) {
  return page.evaluate(() => ['compress', 'extract', 'crypt'].filter((p) => !document.getElementById('panel-' + p).hidden));
}

function czRows(page) {
  return page.locator('#cz-items .row').evaluateAll((rs) => rs.map((r) =>
    r.querySelector('.row-name').textContent + ' ' + r.querySelector('.row-size').textContent));
}

function crState(page) {
  return page.evaluate(() => ({
    mode: document.querySelector('#cr-mode .active').getAttribute('data-mode'),
    icon: document.getElementById('cr-dz-icon').textContent,
    name: document.getElementById('cr-info').hidden ? null : document.getElementById('cr-name').textContent,
  }));
}

test('a drop goes to the panel under the drop point', async (t) => {
  const s = await session(t);
  const { page } = s;
  const { p } = inputs(t);

  // Compress: files and folders join the list with their real sizes.
  await drop(s, [p('notes.txt'), p('photos'), p('empty')], '#cz-drop');
  assert.deepEqual(await shown(page), ['compress']);
  assert.deepEqual(await czRows(page), ['notes.txt 1.5 KB', 'photos/ 3.0 KB', 'empty/ 0 B']);
  assert.equal(await text(page, '#cz-sum'), '已选 3 项 · 合计 4.5 KB');
  assert.equal(await text(page, '#cz-hint'), '已识别 4 个文件，其中 1 个媒体/已压缩内容将直接打包，3 个按压缩级别处理');
  assert.deepEqual(s.invokes.map((c) => c.cmd), ['path_stats']);

  // Extract: the first archive opens, the rest are named as ignored.
  await page.click('.step[data-nav=extract]');
  await drop(s, [p('one.zip'), p('two.vl'), p('notes.txt')], '#ex-drop');
  assert.deepEqual(await shown(page), ['extract']);
  assert.equal(await text(page, '#ex-name'), 'one.zip');
  assert.equal(await text(page, '#ex-count'), '2 个文件');
  assert.deepEqual(s.alerts, ['一次只能打开一个压缩包，其余 1 个已忽略']);
  // A file that is no archive is refused by name, and the listing stays.
  await drop(s, [p('notes.txt')], '#ex-drop');
  assert.deepEqual(s.alerts.slice(1), ['不是可以打开的压缩包：notes.txt']);
  assert.equal(await text(page, '#ex-name'), 'one.zip');

  // Encrypt: the file becomes the chosen one; a .vle switches to decrypting.
  await page.click('.step[data-nav=crypt]');
  await drop(s, [p('notes.txt')], '#cr-drop');
  assert.deepEqual(await crState(page), { mode: 'enc', icon: 'ENC', name: 'notes.txt' });
  await drop(s, [p('secret.vle')], '#panel-crypt .panel-title');
  assert.deepEqual(await crState(page), { mode: 'dec', icon: 'DEC', name: 'secret.vle' });
  await drop(s, [p('notes.txt')], '#cr-drop');
  assert.deepEqual(await crState(page), { mode: 'enc', icon: 'ENC', name: 'notes.txt' });

  // On a navigation step: that step's panel is shown and takes the file.
  await drop(s, [p('two.vl')], '.step[data-nav=extract]');
  assert.deepEqual(await shown(page), ['extract']);
  assert.equal(await text(page, '#ex-name'), 'two.vl');

  // Anywhere else (the title, or no position): the panel shown.
  await drop(s, [p('one.zip')], '.sidebar .tool-home');
  assert.equal(await text(page, '#ex-name'), 'one.zip');
  await page.click('.step[data-nav=compress]');
  await drop(s, [p('two.vl')]);
  assert.deepEqual(await shown(page), ['compress']);
  assert.equal((await czRows(page)).at(-1), 'two.vl 87 B');
  assert.equal(s.alerts.length, 2);
});

test('a launch sorts its files by kind', async (t) => {
  const s = await session(t);
  const { page } = s;
  const { p } = inputs(t);

  await launch(s, [p('two.vl'), p('notes.txt'), p('secret.vle'), p('photos'), p('one.zip')]);
  // The first file's panel is shown; of two archives the first opens.
  assert.deepEqual(await shown(page), ['extract']);
  assert.equal(await text(page, '#ex-name'), 'two.vl');
  assert.equal(await text(page, '#ex-count'), '1 个文件');
  assert.deepEqual(s.alerts, ['一次只能打开一个压缩包，其余 1 个已忽略']);
  assert.deepEqual(await crState(page), { mode: 'dec', icon: 'DEC', name: 'secret.vle' });
  assert.deepEqual(await czRows(page), ['notes.txt 1.5 KB', 'photos/ 3.0 KB']);

  // A .vle alone opens the encrypt panel; plain files the compress panel.
  await launch(s, [p('secret.vle')]);
  assert.deepEqual(await shown(page), ['crypt']);
  await launch(s, [p('empty')]);
  assert.deepEqual(await shown(page), ['compress']);
  assert.deepEqual(await czRows(page), ['notes.txt 1.5 KB', 'photos/ 3.0 KB', 'empty/ 0 B']);
  // Files that are not there are named in the shown panel's result box
  // and go nowhere: no password prompt for a missing archive.
  await launch(s, [p('gone.zip'), p('gone.txt'), p('two.vl')]);
  assert.deepEqual(await shown(page), ['extract']);
  assert.deepEqual(await resultBox(page, 'ex-result').then((b) => [b.err, b.lines]),
    [true, ['⚠ 找不到文件', p('gone.zip'), '另有 1 个文件也找不到']]);
  assert.equal(await text(page, '#ex-name'), 'two.vl');
  assert.equal((await czRows(page)).length, 3);
  assert.deepEqual(s.prompts, []);
  // Archive names in any case.
  fs.copyFileSync(p('one.zip'), p('ONE.ZIP'));
  await launch(s, [p('ONE.ZIP')]);
  assert.deepEqual(await shown(page), ['extract']);
  assert.equal(await text(page, '#ex-name'), 'ONE.ZIP');
});

test('a drag over the window lights the drop zone of the panel shown', async (t) => {
  const s = await session(t);
  const { page } = s;
  const lit = () => page.evaluate(() => Array.from(document.querySelectorAll('.dropzone.drag-over')).map((e) => e.id));
  const border = () => page.evaluate(() => getComputedStyle(document.getElementById('ex-drop')).borderColor);
  await page.click('.step[data-nav=extract]');
  await page.mouse.move(0, 0);
  const plain = await border();
  await send(page, 'vl-drag', { over: true, x: 300, y: 300 });
  assert.deepEqual(await lit(), ['ex-drop']);
  await page.waitForTimeout(250);
  assert.notEqual(await border(), plain, 'the hover look shows');
  await send(page, 'vl-drag', { over: false, x: -1, y: -1 });
  assert.deepEqual(await lit(), []);
  // A drop ends the look as well.
  await send(page, 'vl-drag', { over: true, x: 300, y: 300 });
  await send(page, 'vl-files', { paths: [], source: 'drop', x: 300, y: 300 });
  assert.deepEqual(await lit(), []);
});

test('the compress list shows real sizes from the engine', async (t) => {
  const s = await session(t);
  const { page } = s;
  const { p } = inputs(t);
  s.queueOpen([p('photos'), p('empty')]);
  await page.click('#cz-folder');
  await s.idle();
  s.queueOpen([p('notes.txt'), p('missing.txt')]);
  await page.click('#cz-drop');
  await s.idle();
  // A path the engine cannot look at keeps "-", and with it the total.
  assert.deepEqual(await czRows(page), ['photos/ 3.0 KB', 'empty/ 0 B', 'notes.txt 1.5 KB', 'missing.txt -']);
  assert.equal(await text(page, '#cz-sum'), '已选 4 项 · 合计 -');
  assert.equal(await text(page, '#cz-hint'), '已识别 5 个文件，其中 1 个媒体/已压缩内容将直接打包，4 个按压缩级别处理');
  assert.deepEqual(s.invokes.map((c) => c.args), [{ paths: [p('photos'), p('empty')] }, { paths: [p('notes.txt'), p('missing.txt')] }]);
  fs.writeFileSync(p('missing.txt'), 'now here');
  await page.click('#cz-clear');
  s.queueOpen([p('missing.txt'), p('photos', 'trip')]);
  await page.click('#cz-drop');
  await s.idle();
  assert.deepEqual(await czRows(page), ['missing.txt 8 B', 'trip 1.0 KB']);
  assert.equal(await text(page, '#cz-sum'), '已选 2 项 · 合计 1.0 KB');
});

test('success results offer to open the folder of the output', async (t) => {
  const s = await session(t, { reveal: true });
  const { page } = s;
  const { p } = inputs(t);
  const button = (id) => page.locator(`#${id} .r-reveal`);

  await drop(s, [p('notes.txt')], '#cz-drop');
  s.queueSave(p('out.vl'));
  await page.click('#cz-go');
  await s.idle();
  assert.equal((await resultBox(page, 'cz-result')).lines[0], '✓ 压缩完成');
  assert.equal(await button('cz-result').textContent(), '打开所在文件夹');
  await button('cz-result').click();
  await until(() => s.reveals.length === 1, 'reveal');
  assert.deepEqual(s.reveals, [p('out.vl')]);

  await page.click('.step[data-nav=extract]');
  await drop(s, [p('one.zip')], '#ex-drop');
  await page.click('#ex-check-all');
  s.queueOpen(p('x'));
  fs.mkdirSync(p('x'));
  await page.click('#ex-go');
  await s.idle();
  await button('ex-result').click();
  await until(() => s.reveals.length === 2, 'reveal');
  assert.equal(s.reveals[1], p('x'));

  await page.click('.step[data-nav=crypt]');
  await drop(s, [p('notes.txt')], '#cr-drop');
  await page.fill('#cr-pw', 'pass1234');
  await page.fill('#cr-pw2', 'pass1234');
  s.queueSave(p('notes.vle'));
  await page.click('#cr-go');
  await s.idle();
  await button('cr-result').click();
  await until(() => s.reveals.length === 3, 'reveal');
  assert.equal(s.reveals[2], p('notes.vle'));

  // A failed run offers nothing to open.
  s.queueSave(p('notes.txt', 'under-a-file.vle'));
  await page.click('#cr-go');
  await s.idle();
  assert.equal((await resultBox(page, 'cr-result')).err, true);
  assert.equal(await button('cr-result').count(), 0);
});

test('without reveal in the bridge there is no folder button', async (t) => {
  const s = await session(t);
  const { page } = s;
  const { p } = inputs(t);
  await drop(s, [p('notes.txt')], '#cz-drop');
  s.queueSave(p('out.vl'));
  await page.click('#cz-go');
  await s.idle();
  const box = await resultBox(page, 'cz-result');
  assert.equal(box.shown, true);
  assert.equal(box.err, false);
  assert.equal(await page.locator('#cz-result button').count(), 0);
  assert.equal(await visible(page, '#cz-result'), true);
});

test('an encrypted file opened as an archive, and a sealed archive opened for decrypting, lead to the other panel', async (t) => {
  const s = await session(t);
  const { page } = s;
  const { p } = inputs(t);
  const isFile = '这是加密文件，不是压缩包：请在「加密」面板解密';
  const isArchive = '这是压缩包，不是加密文件：请在「解压」面板打开';
  assert.equal((await engine('vle_encrypt', { inPath: p('notes.txt'), outPath: p('notes.txt.vle'), password: 'pw12' })).ok, true);
  assert.equal((await engine('arch_create', { sources: [p('notes.txt')], outPath: p('pack.vle'), password: 'pw12' })).ok, true);

  // The extract panel's dialog offers .vle; an encrypted file is named as such.
  await page.click('.step[data-nav=extract]');
  s.queueOpen(p('notes.txt.vle'));
  await page.click('#ex-drop');
  await s.idle();
  assert.ok(s.dialogs.at(-1).options.filters[0].extensions.includes('vle'));
  assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['⚠ 无法打开', 'notes.txt.vle', isFile, '去解密']);
  await page.click('#ex-result .r-switch');
  await s.idle();
  assert.deepEqual(await shown(page), ['crypt']);
  assert.equal(await page.getAttribute('#cr-mode button.active', 'data-mode'), 'dec');
  await page.fill('#cr-pw', 'pw12');
  s.queueSave(p('back.txt'));
  await page.click('#cr-go');
  await s.idle();
  assert.equal(fs.readFileSync(p('back.txt'), 'utf8'), 'x'.repeat(1500));

  // The reverse: a sealed archive named .vle, chosen for decrypting.
  await drop(s, [p('pack.vle')], '#cr-drop');
  await page.fill('#cr-pw', 'pw12');
  s.queueSave(p('unused.txt'));
  await page.click('#cr-go');
  await s.idle();
  assert.deepEqual((await resultBox(page, 'cr-result')).lines, ['⚠ 操作失败', 'pack.vle', isArchive, '去解压']);
  assert.equal(fs.existsSync(p('unused.txt')), false);
  await page.click('#cr-result .r-switch');
  await page.waitForSelector('#pw-ask:not([hidden])');
  await page.fill('#pw-ask-input', 'pw12');
  await page.keyboard.press('Enter');
  await s.idle();
  assert.deepEqual(await shown(page), ['extract']);
  assert.deepEqual(await page.locator('#ex-list .row .row-name').allTextContents(), ['notes.txt']);
});
