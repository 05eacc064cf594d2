// The encrypt/decrypt panel: mode switch and refresh rules, password
// rules, default output names, and the vle_encrypt / vle_decrypt flows.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const EVIL = '<img src=x onerror=alert(1)>.txt';

const session = (t, opts) => pageSession(suite, t, opts, 'crypt');

function state(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      mode: Array.from(document.querySelectorAll('#cr-mode button.active')).map((b) => b.textContent).join(),
      icon: $('cr-dz-icon').textContent,
      text: $('cr-dz-text').textContent,
      hint: $('cr-dz-hint').textContent,
      info: $('cr-info').hidden ? null : [$('cr-name').textContent, $('cr-size').textContent],
      pwRow: !$('cr-pw-row').hidden,
      pw2: [$('cr-pw2').placeholder, $('cr-pw2').disabled],
      go: [$('cr-go').textContent, $('cr-go').disabled],
    };
  });
}

// The commands that write: the others only look (sizes, a password check).
// The size as the page writes it.
function sizeText(n) {
  return n < 1024 ? n + ' B' : (n / 1024).toFixed(1) + ' KB';
}

function jobs(s) {
  return s.invokes.filter((c) => c.cmd === 'vle_encrypt' || c.cmd === 'vle_decrypt');
}

async function choose(s, p) {
  s.queueOpen(p);
  await s.page.click('#cr-drop');
  await s.idle();
}

async function run(s, savePath) {
  s.queueSave(savePath);
  await s.page.click('#cr-go');
  await s.idle();
}

const ENC = { icon: 'ENC', text: '选择要加密的文件，或拖拽到此处', hint: '任意类型文件均可加密，生成 .vle 文件' };
const DEC = { icon: 'DEC', text: '选择 .vle 加密文件，或拖拽到此处', hint: '仅支持本工具生成的 .vle 加密文件' };

test('load state, refresh on choosing and typing, mode switch resets', async (t) => {
  const s = await session(t);
  const { page } = s;
  assert.equal(await text(page, '#panel-crypt .panel-title'), '加密 / 解密文件');
  assert.deepEqual(await page.locator('#panel-crypt .panel-intro span').evaluateAll((es) => es.map((e) => `${e.className}:${e.textContent}`)),
    ['t-hl:AES-256', 't-em:.vle']);
  assert.deepEqual(await page.evaluate(() => ['cr-pw', 'cr-pw2'].map((id) => {
    const e = document.getElementById(id);
    return [e.type, e.placeholder, e.autocomplete];
  })), [['password', '输入密码', 'new-password'], ['password', '确认密码', 'new-password']]);
  // The markup's texts until the first refresh.
  assert.deepEqual(await state(page), {
    mode: '加密文件', icon: 'ENC', text: '选择要加密的文件，或拖拽到此处', hint: '加密生成 .vle 文件；解密时请选择 .vle 文件',
    info: null, pwRow: true, pw2: ['确认密码', false], go: ['加密', true],
  });

  // Cancelled: nothing changes.
  await choose(s, null);
  assert.equal((await state(page)).hint, '加密生成 .vle 文件；解密时请选择 .vle 文件');

  await choose(s, 'C:\\Users\\me\\' + EVIL);
  assert.deepEqual(s.dialogs.map((d) => d.options), [{ multiple: false, filters: [] }, { multiple: false, filters: [] }]);
  assert.deepEqual(await state(page), { mode: '加密文件', ...ENC, info: [EVIL, '-'], pwRow: true, pw2: ['确认密码', false], go: ['加密', true] });
  assert.equal(await page.locator('img').count(), 0);

  await page.fill('#cr-pw', 'a');
  assert.equal((await state(page)).go[1], false);
  await page.fill('#cr-pw', '');
  assert.equal((await state(page)).go[1], true, 'an empty password disables the button at once');
  await page.fill('#cr-pw2', 'typing here does not refresh');
  await page.fill('#cr-pw', 'abcd');
  await page.evaluate(() => window.showResult('cr-result', false, '加密完成', 'x', 'y'));

  // Switching to dec forgets the file, empties both fields, hides the result.
  await page.click('#cr-mode button:text-is("解密文件")');
  assert.deepEqual(await state(page), { mode: '解密文件', ...DEC, info: null, pwRow: true, pw2: ['（解密无需确认）', true], go: ['解密', true] });
  assert.deepEqual([await page.inputValue('#cr-pw'), await page.inputValue('#cr-pw2')], ['', '']);
  assert.equal(await visible(page, '#cr-result'), false);
  await choose(s, '/home/me/a.vle');
  assert.deepEqual(s.dialogs.at(-1).options, { multiple: false, filters: [{ name: '加密文件', extensions: ['vle'] }] });
  assert.deepEqual((await state(page)).info, ['a.vle', '-']);
  await choose(s, '/home/me/a.vle');
  assert.equal(s.dialogs.at(-1).options.folder, '/home/me', 'the dialog starts where the last file was');

  // The state survives a trip to another panel.
  await page.fill('#cr-pw', 'k');
  await page.click('.step[data-nav=compress]');
  await page.click('.step[data-nav=crypt]');
  assert.deepEqual((await state(page)).info, ['a.vle', '-']);
  assert.equal(await page.inputValue('#cr-pw'), 'k');

  // Clicking the active button resets too.
  await page.click('#cr-mode button:text-is("解密文件")');
  assert.equal((await state(page)).info, null);
  assert.equal(await page.inputValue('#cr-pw'), '');
  await page.click('#cr-mode button:text-is("加密文件")');
  assert.deepEqual(await state(page), { mode: '加密文件', ...ENC, info: null, pwRow: true, pw2: ['确认密码', false], go: ['加密', true] });
});

test('encryption password rules stop before the save dialog', async (t) => {
  const s = await session(t);
  const { page } = s;
  await choose(s, '/tmp/report.pdf');
  for (const [pw, pw2, alert] of [
    ['abc', 'abc', '密码至少 4 位'],
    ['😀', '😀', '密码至少 4 位'],
    ['abcd', 'abcD', '两次输入的密码不一致'],
  ]) {
    await page.fill('#cr-pw', pw);
    await page.fill('#cr-pw2', pw2);
    await page.click('#cr-go');
    await until(() => s.alerts.length > 0, 'an alert');
    assert.deepEqual(s.alerts.splice(0), [alert]);
  }
  assert.equal(s.dialogs.length, 1);
  assert.deepEqual(jobs(s), []);
});

test('default output names', async (t) => {
  const s = await session(t);
  const { page } = s;
  const cases = [
    ['enc', '/d/report.pdf', '/d/report.pdf.vle'],
    ['enc', 'C:\\docs\\archive.tar.gz', 'archive.tar.gz.vle'],
    ['enc', '/d/README', '/d/README.vle'],
    ['enc', '/d/.bashrc', '/d/.bashrc.vle'],
    ['enc', '/d/合同扫描件.pdf', '/d/合同扫描件.pdf.vle'],
    ['enc', '/d.x/plain', '/d.x/plain.vle'],
    ['enc', '/top.txt', '/top.txt.vle'],
    ['dec', '/d/report.vle', '/d/report'],
    ['dec', '/d/合同扫描件.pdf.vle', '/d/合同扫描件.pdf'],
    ['dec', 'D:\\x\\REPORT.VLE', 'REPORT'],
    ['dec', '/d/a.Vle', '/d/a'],
    ['dec', '/d/data.bin', '/d/data.bin'],
    ['dec', '/d/x.vle.txt', '/d/x.vle.txt'],
  ];
  for (const [mode, file, want] of cases) {
    await page.click(`#cr-mode button[data-mode=${mode}]`);
    await choose(s, file);
    await page.fill('#cr-pw', 'pass1');
    if (mode === 'enc') await page.fill('#cr-pw2', 'pass1');
    await run(s, null);   // cancel the save dialog
    assert.deepEqual(s.dialogs.at(-1), { op: 'save', options: { defaultPath: want } }, file);
    // After a cancel: progress hidden, the button back to its mode text.
    const st = await state(page);
    assert.deepEqual(st.go, [mode === 'enc' ? '加密' : '解密', false]);
    assert.equal(await visible(page, '#cr-progress'), false);
  }
  assert.deepEqual(jobs(s), []);
  assert.equal(s.alerts.length, 0, 'a one-character password is fine for decryption');
});

test('encrypting and decrypting a file through the engine', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const src = path.join(dir, '报告.txt');
  fs.writeFileSync(src, '季度报告 '.repeat(100));

  await choose(s, src);
  assert.deepEqual((await state(page)).info, ['报告.txt', '1.3 KB'], 'the size the engine found');
  await page.fill('#cr-pw', 'correct horse');
  await page.fill('#cr-pw2', 'correct horse');
  const sealed = path.join(dir, 'out', '报告.vle');
  const release = s.hold('invoke');
  s.queueSave(sealed);
  await page.click('#cr-go');
  await until(() => s.held === 'invoke', 'the command');
  assert.deepEqual((await state(page)).go, ['加密中…', true]);
  assert.equal(await visible(page, '#cr-progress'), true);
  assert.equal(await text(page, '#cr-progress .progress-text'), '0%');
  release();
  await s.idle();

  assert.deepEqual(s.dialogs.at(-1).options, { defaultPath: path.join(dir, '报告.txt.vle') }, 'beside the file');
  assert.deepEqual(jobs(s)[0].args, { inPath: src, outPath: sealed, password: 'correct horse' });
  assert.deepEqual(await resultBox(page, 'cr-result'),
    { shown: true, err: false, lines: ['✓ 加密完成', sealed, 'AES-256 · 已写入磁盘'], elements: 3 });
  assert.equal(await visible(page, '#cr-progress'), false);
  assert.deepEqual((await state(page)).go, ['加密', false]);
  assert.equal(await page.inputValue('#cr-pw'), 'correct horse', 'fields stay');
  assert.ok(fs.statSync(sealed).size > 0);

  // Decrypt: a wrong one-character password is told before anything is
  // asked, and the field is ready for the next try.
  await page.click('#cr-mode button[data-mode=dec]');
  await choose(s, sealed);
  assert.deepEqual((await state(page)).info, ['报告.vle', sizeText(fs.statSync(sealed).size)]);
  await page.fill('#cr-pw', 'x');
  const back = path.join(dir, 'back', '报告.txt');
  const dialogs = s.dialogs.length;
  await page.click('#cr-go');
  await s.idle();
  assert.equal(s.dialogs.length, dialogs, 'no save dialog for a wrong password');
  assert.deepEqual(jobs(s).length, 1);
  assert.deepEqual(s.invokes.at(-1), { cmd: 'check_password', args: { path: sealed, password: 'x' },
    answer: { ok: true, msg: '', data: { needed: true, right: false } } });
  assert.deepEqual(await resultBox(page, 'cr-result'),
    { shown: true, err: true, lines: ['⚠ 密码错误，请重新输入', '报告.vle'], elements: 2 });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'cr-pw');
  assert.deepEqual((await state(page)).go, ['解密', false]);

  await page.fill('#cr-pw', 'correct horse');
  await run(s, back);
  assert.deepEqual(s.dialogs.at(-1).options, { defaultPath: path.join(path.dirname(sealed), '报告') });
  assert.deepEqual(await resultBox(page, 'cr-result'),
    { shown: true, err: false, lines: ['✓ 解密完成', back, 'AES-256 · 已写入磁盘'], elements: 3 });
  assert.equal(fs.readFileSync(back, 'utf8'), fs.readFileSync(src, 'utf8'));

  // A file that is not a .vle: the engine's message unchanged.
  await choose(s, src);
  await run(s, path.join(dir, 'nope'));
  const box = await resultBox(page, 'cr-result');
  assert.equal(box.err, true);
  assert.equal(box.lines[0], '⚠ 操作失败');
  assert.equal(box.lines[1], s.invokes.at(-1).answer.msg);
});
