// The page decides on the engine's failure codes, never on its texts, and
// takes the engine's facts (codes, limits, texts, archive suffixes, version)
// from the generated assets/kinds.js instead of keeping copies.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { startSuite, openPage, text, visible, tempDir, KINDS_JS, WEB_ROOT } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

function loadEngine() {
  const window = {};
  vm.runInNewContext(fs.readFileSync(KINDS_JS, 'utf8'), { window, Object });
  return window.VL_ENGINE;
}

async function session(t) {
  const s = await openPage(suite);
  t.after(() => s.close());
  await s.page.click('.step[data-nav=extract]');
  return s;
}

test('the generated facts are the engine\'s, and no page script copies them', () => {
  const engine = loadEngine();
  for (const code of ['cancelled', 'wrong_password', 'unsupported_encryption', 'is_archive', 'is_encrypted_file']) {
    assert.equal(engine.codes[code], code);
  }
  assert.equal(engine.limits.sealedMax, 2 ** 36 - 32);
  assert.equal(engine.texts.sealedTooLarge, '加密压缩包的内容不能超过 64 GiB，请分开打包或不设密码');
  assert.match(engine.version, /^\d+\.\d+\.\d+$/);
  for (const ext of ['vl', 'zip', 'tar.gz', '7z.001']) assert.ok(engine.archiveSuffixes.includes(ext), ext);

  // Texts the page once compared answers with, and facts it once copied.
  const copies = ['操作已取消', '加密的 7z/RAR 压缩包暂不支持', '：密码错误', '这是压缩包，不是加密文件',
    '这是加密文件，不是压缩包', '加密压缩包的内容不能超过', "'tar.bz2'", `'${engine.version}'`];
  const dir = path.join(WEB_ROOT, 'assets');
  for (const name of fs.readdirSync(dir).filter((n) => n.endsWith('.js'))) {
    const source = fs.readFileSync(path.join(dir, name), 'utf8');
    for (const c of copies) assert.ok(!source.includes(c), `${name} holds its own copy of ${c}`);
  }
});

test('the open dialog offers the engine\'s suffixes and the page shows its version', async (t) => {
  const s = await session(t);
  const engine = loadEngine();
  s.queueOpen(null);
  await s.page.click('#ex-drop');
  await s.idle();
  assert.deepEqual(s.dialogs.at(-1).options.filters[0].extensions, [...engine.archiveSuffixes, 'vle']);
  assert.ok((await text(s.page, '#web-ver')).includes('v' + engine.version));
});

// A listing refused with a code the page knows is handled by its code,
// whatever the text; the same text under another code is not.
test('opening an archive switches on the answer\'s code, not its text', async (t) => {
  const s = await session(t);
  const open = async (answer) => {
    s.fake('arch_list', answer);
    s.queueOpen('/nowhere/a.7z');
    await s.page.click('#ex-drop');
    await s.idle();
  };

  await open({ ok: false, msg: '任意的说明文字', code: 'unsupported_encryption', data: null });
  assert.deepEqual(s.alerts, ['任意的说明文字'], 'said, and no password asked for');
  assert.equal(await visible(s.page, '#pw-ask'), false);

  await open({ ok: false, msg: '另一段文字', code: 'is_encrypted_file', data: null });
  assert.equal(await visible(s.page, '#ex-result'), true);
  assert.ok((await text(s.page, '#ex-result')).includes('另一段文字'));
  assert.equal(await visible(s.page, '#pw-ask'), false);

  // The old text of the encrypted 7z refusal, under a code that a password may cure.
  s.fake('arch_list', { ok: false, msg: '加密的 7z/RAR 压缩包暂不支持', code: 'damaged', data: null });
  s.queueOpen('/nowhere/b.7z');
  await s.page.click('#ex-drop');
  await s.page.waitForSelector('#pw-ask:not([hidden])');
  await s.page.keyboard.press('Escape');
  await s.idle();
  assert.equal(s.alerts.length, 1);
  assert.deepEqual(s.errors, []);
});

// Entries refused for a wrong password are known by the answer's
// wrongPassword list, whatever their lines say: only they are tried again,
// and only their lines give way to the second answer's.
test('a wrong password is retried for the entries the answer names', async (t) => {
  const s = await session(t);
  const dir = tempDir(t);
  const zip = makeZip(path.join(dir, 'two.zip'), [['a.txt', 'aaa'], ['b.txt', 'bbb']]);
  s.queueOpen(zip);
  await s.page.click('#ex-drop');
  await s.idle();
  // "全部解压" found its own folder; the retry goes into it, plainly.
  const placed = path.join(dir, 'two');
  s.fake('arch_extract', { ok: true, msg: '', data: {
    errors: ['a.txt 的一行别的说明', 'b.txt 的某种说法'], failed: 2, ok: 0,
    wrongPassword: [{ line: 1, name: 'b.txt' }], placed, againDir: placed } });
  s.fake('arch_extract', { ok: true, msg: '', data: { errors: [], failed: 0, ok: 1 } });
  s.queueOpen(dir);
  await s.page.click('#ex-all');
  await s.page.waitForSelector('#pw-ask:not([hidden])');
  await s.page.fill('#pw-ask-input', 'again');
  await s.page.keyboard.press('Enter');
  await s.idle();
  await s.page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  const extracts = s.invokes.filter((c) => c.cmd === 'arch_extract')
    .map((c) => [c.args.all, c.args.names, c.args.password, c.args.outDir, c.args.smart]);
  // The whole archive first, asked for as such; then the one entry by name.
  assert.deepEqual(extracts, [[true, undefined, null, dir, true], [undefined, ['b.txt'], 'again', placed, false]]);
  assert.equal(await text(s.page, '#ex-result .r-name'), placed);
  assert.equal(await text(s.page, '#ex-result .r-meta'), '成功 1 个，失败 1 个');
  assert.deepEqual(await s.page.locator('#ex-result .r-lines li').allTextContents(), ['a.txt 的一行别的说明']);
  assert.deepEqual(s.errors, []);
});
