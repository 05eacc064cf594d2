// The extract panel with archives the libarchive reader opens: a 7z and a
// .tar.gz made by the real tools are listed through the test bridge and one
// entry of each extracted; a 7z with encrypted names asks its password at
// listing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, pageSession, resultBox, tempDir } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const NOTE = '第一行\nsecond line\n';
const BIG = Buffer.alloc(70000, 'xyz');

// src/docs/说明.txt and src/big.bin, packed by `tool` into dir/name.
function make(dir, name, tool) {
  const src = path.join(dir, 'src');
  fs.mkdirSync(path.join(src, 'docs'), { recursive: true });
  fs.writeFileSync(path.join(src, 'docs', '说明.txt'), NOTE);
  fs.writeFileSync(path.join(src, 'big.bin'), BIG);
  const out = path.join(dir, name);
  if (tool === '7z') execFileSync('7z', ['a', '-bd', '-y', out, 'docs', 'big.bin'], { cwd: src, stdio: 'ignore' });
  else if (tool === '7z-enc') execFileSync('7z', ['a', '-bd', '-y', '-pzz', '-mhe=on', out, 'big.bin'], { cwd: src, stdio: 'ignore' });
  else execFileSync('tar', ['czf', out, 'docs', 'big.bin'], { cwd: src });
  return out;
}

const session = (t) => pageSession(suite, t, undefined, 'extract');

function rows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#ex-list .row')).map((r) => [
    r.querySelector('.row-name').textContent, r.querySelector('.row-size').textContent,
  ]));
}

for (const [name, tool] of [['files.7z', '7z'], ['files.tar.gz', 'tar']]) {
  test(`a ${name} is listed and one entry extracted`, async (t) => {
    const s = await session(t);
    const { page } = s;
    const dir = tempDir(t);
    const archive = make(dir, name, tool);

    s.queueOpen(archive);
    await page.click('#ex-drop');
    await s.idle();
    assert.equal(s.prompts.length, 0);
    assert.equal(await page.textContent('#ex-name'), name);
    const listed = await rows(page);
    assert.deepEqual(listed.map((r) => r[0]).sort(), ['big.bin', 'docs/说明.txt']);

    await page.locator('#ex-list .row').filter({ has: page.locator('.row-name', { hasText: '说明.txt' }) })
      .locator('input').click();
    const out = path.join(dir, 'out');
    s.queueOpen(out);
    await page.click('#ex-go');
    await s.idle();
    await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
    assert.deepEqual(s.invokes.at(-1).args, { path: archive, names: ['docs/说明.txt'], outDir: out, password: null });
    assert.deepEqual((await resultBox(page, 'ex-result')).lines, ['✓ 解压完成', out, '成功 1 个']);
    assert.equal(fs.readFileSync(path.join(out, 'docs', '说明.txt'), 'utf8'), NOTE);
    assert.deepEqual(fs.readdirSync(out), ['docs']);
  });
}

// The question says the names are encrypted, and a wrong answer that the
// list cannot be read: the engine's code tells this case from any other.
for (const [lang, ask, wrong] of [
  ['zh', '该压缩包的文件名已加密，请输入密码：', '密码错误，无法读取文件列表'],
  ['en', 'The file names in this archive are encrypted. Please enter the password:',
    'Wrong password: the list of files cannot be read'],
]) {
  test(`a 7z with encrypted names asks its password at listing, again after a wrong one, and extracts with it (${lang})`, async (t) => {
    const s = await openPage(suite, { lang });
    t.after(() => s.close());
    t.after(() => assert.deepEqual(s.errors, [], 'no page errors or unexpected dialogs'));
    await s.page.click('.step[data-nav=extract]');
    const { page } = s;
    const dir = tempDir(t);
    const archive = make(dir, 'secret.7z', '7z-enc');
    s.queueOpen(archive);
    await page.click('#ex-drop');
    await page.waitForSelector('#pw-ask:not([hidden])');
    assert.equal(await page.locator('#pw-ask-msg').textContent(), ask);
    assert.equal(await page.locator('#pw-ask-error').isVisible(), false, 'nothing is wrong before an answer');
    await page.fill('#pw-ask-input', 'wrong');
    await page.click('#pw-ask-ok');
    await page.waitForSelector('#pw-ask-error:not([hidden])');
    assert.equal(await page.locator('#pw-ask-error').textContent(), wrong);
    assert.equal(await page.locator('#pw-ask-msg').textContent(), ask, 'asked again in the same words');
    assert.equal(await page.evaluate(() => document.querySelectorAll('#ex-list .row').length), 0, 'nothing listed yet');
    await page.fill('#pw-ask-input', 'zz');
    await page.click('#pw-ask-ok');
    await s.idle();
    assert.deepEqual(s.invokes.filter((c) => c.cmd === 'arch_list').map((c) => c.args.password), [null, 'wrong', 'zz']);
    await page.locator('#ex-list .row').filter({ has: page.locator('.row-name', { hasText: 'big.bin' }) })
      .locator('input').click();
    const out = path.join(dir, 'out');
    s.queueOpen(out);
    await page.click('#ex-go');
    await s.idle();
    assert.deepEqual(s.invokes.at(-1).args, { path: archive, names: ['big.bin'], outDir: out, password: 'zz' });
    assert.deepEqual(fs.readFileSync(path.join(out, 'big.bin')), BIG);
    assert.deepEqual(s.alerts, []);
  });
}
