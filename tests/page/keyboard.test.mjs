// Every flow with key presses alone (no click, no fill): pack, extract all,
// extract a selection, encrypt, decrypt, the password question, the
// conflict question, cancel and editing the open archive, each against the
// real engine, and the password book; dialogs keep the focus inside and
// give it back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, openPage, tempDir, engine } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const active = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return a ? (a.id ? '#' + a.id : a.tagName.toLowerCase() + (a.dataset.mode ? `[data-mode=${a.dataset.mode}]` : '')) : '';
});

// Tab (or Shift+Tab) until the focus is on `selector`; fails if it never gets there.
async function tabTo(page, selector, { back = false, max = 60 } = {}) {
  for (let i = 0; i < max; i++) {
    if (await page.evaluate((s) => document.activeElement && document.activeElement.matches(s), selector)) return;
    await page.keyboard.press(back ? 'Shift+Tab' : 'Tab');
  }
  throw new Error(`Tab never reached ${selector}; the focus is on ${await active(page)}`);
}

async function resultOf(page, id) {
  await page.waitForFunction((id) => !document.getElementById(id).hidden, id);
  return page.evaluate((id) => {
    const box = document.getElementById(id);
    return { look: box.classList.contains('err') ? 'err' : box.classList.contains('partial') ? 'partial'
      : box.classList.contains('warn') ? 'warn' : 'ok', title: box.querySelector('.r-title').textContent };
  }, id);
}

const FLOWS = [
  ['pack files with Ctrl+1, Ctrl+O and Enter', async (s, dir) => {
    const { page } = s;
    await page.keyboard.press('Control+1');
    s.queueOpen([path.join(dir, 'a.txt'), path.join(dir, 'b.txt')]);
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#cz-go');
    s.queueSave(path.join(dir, 'out.vl'));
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'cz-result'), { look: 'ok', title: '✓ 压缩完成' });
    const listed = await engine('arch_list', { path: path.join(dir, 'out.vl'), password: null });
    assert.deepEqual(listed.data.map((e) => e.name).sort(), ['a.txt', 'b.txt']);
  }],
  ['extract all with Ctrl+2, Ctrl+O and Ctrl+E', async (s, dir) => {
    const { page } = s;
    await page.keyboard.press('Control+2');
    s.queueOpen(path.join(dir, 'docs.zip'));
    await page.keyboard.press('Control+O');
    await s.idle();
    const out = path.join(dir, 'all');
    fs.mkdirSync(out);
    s.queueOpen(out);
    await page.keyboard.press('Control+E');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'ex-result'), { look: 'ok', title: '✓ 解压完成' });
    assert.equal(fs.readFileSync(path.join(out, 'docs', 'sub', 'b.txt'), 'utf8'), 'bb');
  }],
  ['extract a selection: arrows to the row, Space ticks it, Ctrl+E', async (s, dir) => {
    const { page } = s;
    await page.keyboard.press('Control+2');
    s.queueOpen(path.join(dir, 'docs.zip'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#ex-list');
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Space');
    assert.equal(await page.textContent('#ex-sel-count'), '1');
    const ticked = await page.evaluate(() => {
      const row = document.getElementById(document.getElementById('ex-list').getAttribute('aria-activedescendant'));
      return [row.getAttribute('aria-rowindex'), row.getAttribute('aria-selected'), row.querySelector('.row-name').textContent];
    });
    assert.deepEqual(ticked, ['2', 'true', 'docs/sub/b.txt']);
    const out = path.join(dir, 'some');
    fs.mkdirSync(out);
    s.queueOpen(out);
    await page.keyboard.press('Control+E');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'ex-result'), { look: 'ok', title: '✓ 解压完成' });
    assert.deepEqual(fs.readdirSync(path.join(out, 'docs')), ['sub']);
    assert.equal(fs.readFileSync(path.join(out, 'docs', 'sub', 'b.txt'), 'utf8'), 'bb');
  }],
  ['encrypt: Ctrl+3, Ctrl+O, typed passwords, Enter', async (s, dir) => {
    const { page } = s;
    await page.keyboard.press('Control+3');
    s.queueOpen(path.join(dir, 'a.txt'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#cr-pw');
    await page.keyboard.type('secret12');
    await page.keyboard.press('Tab');
    await page.keyboard.type('secret12');
    await tabTo(page, '#cr-go');
    s.queueSave(path.join(dir, 'a.txt.vle'));
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'cr-result'), { look: 'ok', title: '✓ 加密完成' });
    assert.ok(fs.statSync(path.join(dir, 'a.txt.vle')).size > 5);
  }],
  ['decrypt: the mode chosen with Tab and Enter', async (s, dir) => {
    const { page } = s;
    await engine('vle_encrypt', { inPath: path.join(dir, 'a.txt'), outPath: path.join(dir, 'sealed.vle'), password: 'secret12' });
    await page.keyboard.press('Control+3');
    await tabTo(page, '[data-mode=dec]');
    await page.keyboard.press('Enter');
    assert.equal(await page.getAttribute('[data-mode=dec]', 'aria-pressed'), 'true');
    s.queueOpen(path.join(dir, 'sealed.vle'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#cr-pw');
    await page.keyboard.type('secret12');
    await tabTo(page, '#cr-go');
    s.queueSave(path.join(dir, 'opened.txt'));
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'cr-result'), { look: 'ok', title: '✓ 解密完成' });
    assert.equal(fs.readFileSync(path.join(dir, 'opened.txt'), 'utf8'), 'hello');
  }],
  ['the password question: typed and Enter, focus back on the list', async (s, dir) => {
    const { page } = s;
    await engine('arch_create', { sources: [path.join(dir, 'a.txt')], outPath: path.join(dir, 'locked.zip'),
      password: 'pw123456', format: 'zip' });
    await page.keyboard.press('Control+2');
    s.queueOpen(path.join(dir, 'locked.zip'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#ex-list');
    await page.keyboard.press('Space');
    const out = path.join(dir, 'pw');
    fs.mkdirSync(out);
    s.queueOpen(out);
    await page.keyboard.press('Control+E');
    await page.waitForFunction(() => !document.getElementById('pw-ask').hidden);
    assert.equal(await active(page), '#pw-ask-input');
    await page.keyboard.type('wrong');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('pw-ask-error').hidden);
    assert.equal(await active(page), '#pw-ask-input', 'asked again in place');
    await page.keyboard.type('pw123456');
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'ex-result'), { look: 'ok', title: '✓ 解压完成' });
    assert.equal(fs.readFileSync(path.join(out, 'a.txt'), 'utf8'), 'hello');
    assert.equal(await active(page), '#ex-list', 'the focus came back from the dialog');
  }],
  ['the conflict question: Tab stays inside, Escape backs out, Enter keeps both', async (s, dir) => {
    const { page } = s;
    const out = path.join(dir, 'taken');
    fs.mkdirSync(path.join(out, 'docs'), { recursive: true });
    fs.writeFileSync(path.join(out, 'docs', 'a.txt'), 'old');
    await page.keyboard.press('Control+2');
    s.queueOpen(path.join(dir, 'docs.zip'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#ex-list');
    await page.keyboard.press('Home');
    await page.keyboard.press('Space');
    s.queueOpen(out);
    await page.keyboard.press('Control+E');
    await page.waitForFunction(() => !document.getElementById('ex-conflict').hidden);
    assert.equal(await active(page), '#ex-cf-rename');
    const seen = new Set();
    for (let i = 0; i < 9; i++) {
      await page.keyboard.press(i % 3 ? 'Tab' : 'Shift+Tab');
      seen.add(await active(page));
    }
    assert.deepEqual([...seen].sort(), ['#ex-cf-cancel', '#ex-cf-overwrite', '#ex-cf-rename', '#ex-cf-skip']);
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('ex-conflict').hidden);
    assert.equal(await active(page), '#ex-list', 'the focus came back from the dialog');
    assert.deepEqual(fs.readdirSync(path.join(out, 'docs')), ['a.txt']);

    s.queueOpen(out);
    await page.keyboard.press('Control+E');
    await page.waitForFunction(() => !document.getElementById('ex-conflict').hidden);
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(fs.readdirSync(path.join(out, 'docs')).sort(), ['a (2).txt', 'a.txt']);
    assert.equal(fs.readFileSync(path.join(out, 'docs', 'a.txt'), 'utf8'), 'old');
    assert.equal(fs.readFileSync(path.join(out, 'docs', 'a (2).txt'), 'utf8'), 'a');
  }],
  ['cancel a running pack with Escape', async (s, dir) => {
    const { page } = s;
    const big = path.join(dir, 'big.bin');
    fs.writeFileSync(big, crypto.randomBytes(24 * 1024 * 1024));
    await page.keyboard.press('Control+1');
    s.queueOpen([big]);
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#cz-go');
    const paused = s.pauseAtProgress();
    s.queueSave(path.join(dir, 'big.vl'));
    await page.keyboard.press('Enter');
    await paused;
    await page.waitForFunction(() => !document.querySelector('#cz-progress .progress-cancel').hidden);
    await page.keyboard.press('Escape');
    await s.idle();
    assert.deepEqual(await resultOf(page, 'cz-result'), { look: 'warn', title: '已取消' });
    assert.equal(s.cancels, 1);
    assert.equal(fs.existsSync(path.join(dir, 'big.vl')), false);
  }],
  ['edit the open archive: F2 and Delete on the keyboard row, the 编辑 menu with Enter and the arrows', async (s, dir) => {
    const { page } = s;
    const zip = path.join(dir, 'docs.zip');
    const names = async () => (await engine('arch_list', { path: zip, password: null })).data.map((e) => e.name).sort();
    await page.keyboard.press('Control+2');
    s.queueOpen(zip);
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#ex-list');
    await page.keyboard.press('Home');
    await page.keyboard.press('F2');
    await page.waitForFunction(() => !document.getElementById('ed-ask').hidden);
    assert.equal(await active(page), '#ed-ask-input');
    assert.equal(await page.inputValue('#ed-ask-input'), 'a.txt', 'the row the keys are on');
    await page.keyboard.type('c.txt');
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await names(), ['docs/c.txt', 'docs/sub/b.txt']);
    assert.equal(await active(page), '#ex-list', 'the focus came back from the dialog');

    await page.keyboard.press('End');
    await page.keyboard.press('Delete');
    await page.waitForFunction(() => !document.getElementById('ed-ask').hidden);
    assert.equal(await active(page), '#ed-ask-ok', 'a confirmation has no field');
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await names(), ['docs/c.txt']);
    assert.equal(await active(page), '#ex-list');

    await tabTo(page, '#ex-e-menu');
    await page.keyboard.press('Enter');
    assert.equal(await active(page), '#ex-e-add', 'the menu takes the focus');
    assert.equal(await page.getAttribute('#ex-e-menu', 'aria-expanded'), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await active(page), '#ex-e-menu', 'Escape gives it back');
    assert.equal(await page.isHidden('#ex-e-list'), true);
    await page.keyboard.press('Enter');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(page), '#ex-e-mkdir');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('ed-ask').hidden);
    assert.equal(await active(page), '#ed-ask-input');
    await page.keyboard.type('made');
    await page.keyboard.press('Enter');
    await s.idle();
    assert.deepEqual(await names(), ['docs/c.txt', 'made/']);
  }],
  ['quick view and an archive inside the archive: the menu key, arrows, Enter and the path bar', async (s, dir) => {
    const { page } = s;
    execFileSync('zip', ['-q', '-j', path.join(dir, 'outer.zip'), path.join(dir, 'a.txt'), path.join(dir, 'docs.zip')]);
    await page.keyboard.press('Control+2');
    s.queueOpen(path.join(dir, 'outer.zip'));
    await page.keyboard.press('Control+O');
    await s.idle();
    await tabTo(page, '#ex-list');
    await page.keyboard.press('Home');
    await page.keyboard.press('ContextMenu');
    await page.waitForFunction(() => !document.getElementById('ex-menu').hidden);
    assert.equal(await active(page), '#ex-m-open', 'the menu opens on the keyboard row');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await active(page), '#ex-m-peek');
    await page.keyboard.press('Enter');
    await page.waitForSelector('#ex-peek-body pre');
    await s.idle();
    assert.equal(await page.textContent('#ex-peek-name'), 'a.txt');
    assert.equal(await active(page), '#ex-list', 'the keys are back on the list');
    await page.keyboard.press('ArrowDown');
    await page.waitForFunction(() => document.getElementById('ex-peek-name').textContent === 'docs.zip');
    await s.idle();
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('ex-peek').hidden);
    assert.equal(await active(page), '#ex-list');

    await page.keyboard.press('Enter');
    await page.waitForSelector('#ex-trail:not([hidden])');
    await s.idle();
    assert.deepEqual(await page.$$eval('#ex-rows .row-name', (r) => r.map((n) => n.textContent)).then((n) => n.sort()),
      ['docs/a.txt', 'docs/sub/b.txt']);
    assert.equal(await active(page), '#ex-list', 'the inner list has the keys');
    await tabTo(page, '#ex-trail button', { back: true });
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.getElementById('ex-trail').hidden);
    await s.idle();
    assert.deepEqual(await page.$$eval('#ex-rows .row-name', (r) => r.map((n) => n.textContent)).then((n) => n.sort()),
      ['a.txt', 'docs.zip']);
    assert.equal(await active(page), '#ex-list', 'back up, the keys are on the list');
  }],
  ['the password book: the focus goes in, Tab stays inside, a removed password keeps it there, Escape gives it back', async (s) => {
    const { page } = s;
    await tabTo(page, '#book-open');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#book-items .book-remove').length === 2);
    await s.idle();
    assert.equal(await active(page), '#book-pw');
    const seen = new Set();
    for (let i = 0; i < 10; i++) {
      await page.keyboard.press(i % 4 ? 'Tab' : 'Shift+Tab');
      seen.add(await page.evaluate(() => (document.activeElement.closest('#book') ? '' : 'outside ')
        + (document.activeElement.id || document.activeElement.className)));
    }
    assert.deepEqual([...seen].sort(), ['book-add-go', 'book-close', 'book-pw', 'btn sm grey book-remove']);
    const said = await page.$$eval('#book-items .book-remove', (bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.match(said.join('\n'), /^删除：b\.zip · \d{4}-\d\d-\d\d \d\d:\d\d\n删除：a\.zip · /, 'each 删除 says which password');
    await tabTo(page, '#book-items li:first-child .book-remove');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#book-items .book-remove').length === 1);
    await s.idle();
    assert.deepEqual(s.book.saved.map((b) => b.note), ['a.zip']);
    assert.equal(await page.evaluate(() => document.activeElement.className), 'btn sm grey book-remove',
      'the focus moved on to the password left');
    await tabTo(page, '#book-pw');
    await page.keyboard.type('typed one');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => document.querySelectorAll('#book-items .book-remove').length === 2);
    await s.idle();
    assert.deepEqual(s.book.saved.map((b) => b.password), ['one', 'typed one']);
    assert.equal(await active(page), '#book-pw');
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('book').hidden);
    assert.equal(await active(page), '#book-open', 'the focus came back from the dialog');
  }, { book: { state: 'available', saved: [{ password: 'one', note: 'a.zip' }, { password: 'two', note: 'b.zip' }] } }],
];

for (const [name, flow, opts] of FLOWS) {
  test(`keys only: ${name}`, async (t) => {
    const dir = tempDir(t);
    fs.writeFileSync(path.join(dir, 'a.txt'), 'hello');
    fs.writeFileSync(path.join(dir, 'b.txt'), 'world');
    makeZip(path.join(dir, 'docs.zip'), [['docs/a.txt', 'a'], ['docs/sub/b.txt', 'bb']]);
    const s = await openPage(suite, opts);
    t.after(() => s.close());
    // Nothing but the keyboard: any click would be a mouse.
    await s.page.evaluate(() => {
      window.__clicks = 0;
      document.addEventListener('mousedown', () => { window.__clicks++; }, true);
    });
    await flow(s, dir);
    assert.equal(await s.page.evaluate(() => window.__clicks), 0);
    assert.deepEqual(s.errors, []);
  });
}
