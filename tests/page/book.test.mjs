// The password book on the page: the 记住密码 box of each prompt (offered
// only while the keyring can store, kept only once the password proved
// right), saved passwords tried by the window before anyone is asked and
// sent by reference, the 密码本 view (masked, add, remove), and the recent
// archives on the extract panel. The window's side of the book runs against
// a real keyring in tests/keyring; here the bridge's book is the harness's.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, visible, tempDir, engine } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t, opts, nav = 'extract') => pageSession(suite, t, opts, nav);

// A sealed .vl (this program's), a ZIP by Info-ZIP's zip -P and a .vle
// file, each opened by its own password.
function inputs(t) {
  const dir = tempDir(t);
  const src = path.join(dir, 'src');
  fs.mkdirSync(src);
  fs.writeFileSync(path.join(src, '说明.txt'), '记住的密码打开这里\n');
  return (async () => {
    const sealed = path.join(dir, 'sealed.vl');
    assert.equal((await engine('arch_create', { sources: [path.join(src, '说明.txt')], outPath: sealed, password: 'vl right', format: 'vl' })).ok, true);
    const zip = path.join(dir, 'crypt.zip');
    execFileSync('zip', ['-q', '-P', 'zip right', zip, '说明.txt'], { cwd: src });
    const vle = path.join(dir, 'note.vle');
    assert.equal((await engine('vle_encrypt', { inPath: path.join(src, '说明.txt'), outPath: vle, password: 'vle right' })).ok, true);
    return { dir, sealed, zip, vle };
  })();
}

async function openArchive(s, p) {
  s.queueOpen(p);
  await s.page.click('#ex-drop');
}

test('记住密码 is offered only while the keyring can store, and keeps only a password that proved right', async (t) => {
  const { sealed } = await inputs(t);
  const cases = [
    { what: 'unlocked keyring', book: { state: 'available' }, offered: true },
    { what: 'locked keyring', book: { state: 'locked' }, offered: false },
    { what: 'no keyring', book: { state: 'absent' }, offered: false },
    { what: 'a window without the book', book: null, offered: false },
  ];
  for (const c of cases) {
    const s = await session(t, { book: c.book });
    const { page } = s;
    await openArchive(s, sealed);
    await page.waitForSelector('#pw-ask:not([hidden])');
    await s.idle();
    assert.equal(await visible(page, '#pw-ask-remember-row'), c.offered, c.what);
    // Ticked where it shows; a hidden box stores nothing even when ticked.
    await page.locator('#pw-ask-remember').evaluate((b) => { b.checked = true; });
    await page.fill('#pw-ask-input', 'vl wrong');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#pw-ask-error:not([hidden])');
    await page.fill('#pw-ask-input', 'vl right');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#pw-ask', { state: 'hidden' });
    await s.idle();
    // Nothing else changes with the keyring's state: the archive lists.
    assert.deepEqual(await page.locator('#ex-list .row-name').allTextContents(), ['说明.txt'], c.what);
    if (!c.book) continue;
    assert.deepEqual(s.book.saved.map((x) => [x.password, x.note]), c.offered ? [['vl right', 'sealed.vl']] : [], c.what);
    assert.equal(s.book.calls.filter((x) => x.action === 'add').length, c.offered ? 1 : 0, c.what);
    await s.close();
  }
});

test('saved passwords open archives without a question, and reach commands only by reference', async (t) => {
  const { dir, sealed, zip } = await inputs(t);
  const saved = [{ password: 'zip right' }, { password: 'vl right', note: 'sealed.vl' }, { password: 'newest wrong' }];
  const s = await session(t, { book: { saved } });
  const { page } = s;
  let asked = 0;
  await page.exposeFunction('__asked', () => { asked++; });
  await page.evaluate(() => new MutationObserver(() => {
    if (!document.getElementById('pw-ask').hidden) window.__asked();
  }).observe(document.getElementById('pw-ask'), { attributes: true }));

  // A sealed listing: the plain try fails, the window finds the password.
  await openArchive(s, sealed);
  await s.idle();
  assert.deepEqual(await page.locator('#ex-list .row-name').allTextContents(), ['说明.txt']);
  const listed = s.invokes.filter((c) => c.cmd === 'arch_list');
  assert.deepEqual(listed.map((c) => [c.savedPassword, c.args.password]), [[undefined, null], ['saved-1', 'vl right']]);
  assert.deepEqual(s.book.calls.map((c) => [c.action, c.args.path]), [['try', sealed]]);

  // Encrypted ZIP entries: tried again for this archive before extracting.
  await openArchive(s, zip);
  await s.idle();
  const out = path.join(dir, 'out');
  s.queueOpen(out);
  await page.click('#ex-all');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压');
  const extract = s.invokes.find((c) => c.cmd === 'arch_extract');
  assert.equal(extract.savedPassword, 'saved-2', 'the page sent the reference');
  assert.equal(fs.readFileSync(path.join(out, '说明.txt'), 'utf8'), '记住的密码打开这里\n');
  // Opening an entry takes the same reference.
  await page.dblclick('#ex-list .row');
  await s.idle();
  assert.equal(s.invokes.find((c) => c.cmd === 'entry_open').savedPassword, 'saved-2');
  assert.equal(fs.readFileSync(s.opened[0], 'utf8'), '记住的密码打开这里\n');
  assert.equal(asked, 0, 'no password question');
  // The saved passwords never reached the page.
  const html = await page.content();
  for (const x of saved) assert.equal(html.includes(x.password), false, x.password);
  assert.deepEqual(s.book.calls.filter((c) => c.action === 'add'), [], 'nothing stored again');
});

test('when no saved password opens it, the question comes, and a ticked box keeps the right answer as the newest', async (t) => {
  const { dir, zip } = await inputs(t);
  const s = await session(t, { book: { saved: [{ password: 'old wrong', note: 'x.zip' }] } });
  const { page } = s;
  await openArchive(s, zip);
  await s.idle();
  s.queueOpen(path.join(dir, 'out'));
  await page.click('#ex-all');
  await page.waitForSelector('#pw-ask:not([hidden])');
  await page.waitForSelector('#pw-ask-remember-row:not([hidden])');
  await page.check('#pw-ask-remember');
  await page.fill('#pw-ask-input', 'zip right');
  await page.keyboard.press('Enter');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压');
  assert.deepEqual(s.book.saved.map((x) => [x.password, x.note]), [['old wrong', 'x.zip'], ['zip right', 'crypt.zip']]);
  const stored = await page.evaluate(() => JSON.stringify([Object.entries(localStorage), Object.entries(sessionStorage)]));
  assert.equal(stored.includes('zip right'), false, 'nothing of it in the page\'s storage');
  assert.equal(fs.readFileSync(path.join(dir, 'out', '说明.txt'), 'utf8'), '记住的密码打开这里\n');
  // The next question starts unticked.
  await openArchive(s, zip);
  await s.idle();
  assert.equal(await page.isChecked('#pw-ask-remember'), false);
});

test('the 密码本 view lists saved passwords masked, adds and removes them, and says when the keyring cannot be used', async (t) => {
  const s = await session(t, { book: { saved: [{ password: 'alpha secret', note: '报告.zip' }, { password: 'beta secret' }] } }, null);
  const { page } = s;
  const rows = () => page.locator('#book-items .book-item').evaluateAll((li) => li.map((l) => [
    l.querySelector('.book-mask').textContent, l.querySelector('.book-note').textContent.replace(/ · .*/, '')]));
  assert.equal(await visible(page, '#book'), false);
  await page.click('#book-open');
  await s.idle();
  assert.deepEqual(await rows(), [['••••••••', '手动添加'], ['••••••••', '报告.zip']], 'newest first, masked');
  assert.match(await page.locator('#book-items .book-note').first().textContent(), / · \d{4}-\d\d-\d\d \d\d:\d\d$/);
  assert.equal((await page.locator('#book').textContent()).includes('secret'), false);

  await page.fill('#book-pw', 'gamma secret');
  await page.keyboard.press('Enter');
  await s.idle();
  assert.deepEqual((await rows()).map((r) => r[1]), ['手动添加', '手动添加', '报告.zip']);
  assert.equal(await page.inputValue('#book-pw'), '', 'the field is emptied');
  assert.deepEqual(s.book.saved.map((x) => x.password), ['alpha secret', 'beta secret', 'gamma secret']);
  // An empty field adds nothing.
  await page.click('#book-add-go');
  await s.idle();
  assert.equal(s.book.saved.length, 3);

  await page.locator('#book-items .book-remove').nth(2).click();
  await s.idle();
  assert.deepEqual(s.book.saved.map((x) => x.password), ['beta secret', 'gamma secret']);
  assert.equal(await page.locator('#book-items .book-item').count(), 2);
  await page.keyboard.press('Escape');
  assert.equal(await visible(page, '#book'), false);

  // Locked: no list, no field, and the reason.
  s.book.state = 'locked';
  await page.click('#book-open');
  await s.idle();
  assert.equal(await page.locator('#book-items .book-item').count(), 0);
  assert.equal(await visible(page, '#book-add'), false);
  assert.equal(await page.locator('#book-state').textContent(), '系统密钥环已锁定：请先在系统中解锁密钥环，再使用密码本');
  await page.click('#book-close');

  // A window without the book shows no button for it.
  const plain = await session(t, {}, null);
  assert.equal(await visible(plain.page, '#book-open'), false);
});

test('recent archives show on the extract panel while none is open; a gone one is marked and cannot be opened', async (t) => {
  const { zip } = await inputs(t);
  const s = await session(t, { recent: [
    { path: zip, name: 'crypt.zip', exists: true },
    { path: '/media/usb/旧.7z', name: '旧.7z', exists: false },
  ] });
  const { page } = s;
  await s.idle();
  assert.equal(await visible(page, '#ex-recent'), true);
  const items = await page.locator('#ex-recent-items .recent-item').evaluateAll((bs) => bs.map((b) => [
    b.querySelector('.recent-name').textContent, b.querySelector('.recent-where').textContent, b.disabled]));
  assert.deepEqual(items, [['crypt.zip', path.dirname(zip), false], ['旧.7z', '文件已不存在 · /media/usb', true]]);

  await page.locator('#ex-recent-items .recent-item').first().click();
  await s.idle();
  assert.deepEqual(await page.locator('#ex-list .row-name').allTextContents(), ['说明.txt']);
  assert.equal(await visible(page, '#ex-recent'), false, 'hidden while an archive is open');
  assert.deepEqual(s.recent.calls.filter((c) => c[0] === 'add'), [['add', zip]]);

  // Without the desktop's list, nothing shows.
  const plain = await session(t, {});
  await plain.idle();
  assert.equal(await visible(plain.page, '#ex-recent'), false);
});

test('decrypting a .vle: a saved password needs no typing; a typed one is kept when ticked and right', async (t) => {
  const { dir, vle } = await inputs(t);
  const run = async (s, out) => {
    await s.page.click('#cr-mode button:text-is("解密文件")');
    s.queueOpen(vle);
    await s.page.click('#cr-drop');
    await s.idle();
    return out;
  };
  const s = await session(t, { book: { saved: [{ password: 'vle right' }, { password: 'other' }] } }, 'crypt');
  const out = await run(s, path.join(dir, 'a.txt'));
  assert.equal(await visible(s.page, '#cr-saved'), true);
  assert.equal(await s.page.isDisabled('#cr-go'), false, 'no password needed in the field');
  s.queueSave(out);
  await s.page.click('#cr-go');
  await s.idle();
  const dec = s.invokes.find((c) => c.cmd === 'vle_decrypt');
  assert.equal(dec.savedPassword, 'saved-1');
  assert.equal(fs.readFileSync(out, 'utf8'), '记住的密码打开这里\n');

  const s2 = await session(t, { book: { saved: [] } }, 'crypt');
  const out2 = await run(s2, path.join(dir, 'b.txt'));
  assert.equal(await visible(s2.page, '#cr-saved'), false);
  assert.equal(await visible(s2.page, '#cr-remember-row'), true);
  await s2.page.check('#cr-remember');
  await s2.page.fill('#cr-pw', 'vle wrong');
  await s2.page.click('#cr-go');
  await s2.idle();
  assert.deepEqual(s2.book.saved, [], 'a wrong password is not kept');
  await s2.page.check('#cr-remember');
  await s2.page.fill('#cr-pw', 'vle right');
  s2.queueSave(out2);
  await s2.page.click('#cr-go');
  await s2.idle();
  assert.deepEqual(s2.book.saved.map((x) => [x.password, x.note]), [['vle right', 'note.vle']]);
  assert.equal(fs.readFileSync(out2, 'utf8'), '记住的密码打开这里\n');
});

test('the job window: its question offers 记住密码, and the next job finds the saved password', async (t) => {
  const { sealed } = await inputs(t);
  const job = { kind: 'extract-here', files: [sealed] };
  const s = await session(t, { page: 'job.html', launchJob: job, book: { saved: [] } }, null);
  const { page } = s;
  await page.waitForSelector('#jb-pw:not([hidden])');
  await page.waitForSelector('#jb-pw-remember-row:not([hidden])');
  await page.check('#jb-pw-remember');
  await page.fill('#jb-pw-input', 'vl right');
  await page.keyboard.press('Enter');
  await page.waitForSelector('#jb-close:not([hidden])');
  assert.deepEqual(s.book.saved.map((x) => [x.password, x.note]), [['vl right', 'sealed.vl']]);
  assert.equal(await page.locator('#jb-results .r-title').first().textContent(), '✓ 解压完成');

  const again = await session(t, { page: 'job.html', launchJob: job, book: { saved: s.book.saved } }, null);
  await again.page.waitForSelector('#jb-close:not([hidden])');
  assert.equal(await visible(again.page, '#jb-pw'), false);
  assert.equal(again.invokes.find((c) => c.cmd === 'arch_extract').savedPassword, 'saved-1');
  assert.equal(await again.page.locator('#jb-results .r-title').first().textContent(), '✓ 解压完成');
  assert.deepEqual(again.jobStatus, [0]);
});
