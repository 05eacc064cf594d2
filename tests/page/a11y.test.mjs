// axe-core over every panel in each state a user meets (empty, a list of
// 100,000 entries, busy, a dialog open, an error, done in part), in the
// light and the dark scheme and in Chinese and English: no violation of
// impact "serious" or "critical" (names, roles, contrast, structure).
// Also: every text key the page uses has both a Chinese and an English text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { startSuite, openPage, tempDir, WEB_ROOT } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

const require = createRequire(import.meta.url);
const AXE = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

// The serious and critical violations on the page as it is now, one line each.
async function axeProblems(page) {
  // evaluate runs outside the page's content-security policy, which
  // allows no inline script.
  await page.evaluate(AXE);
  // Colours are measured once the panel has faded in.
  await page.evaluate(() => Promise.all(document.getAnimations().map((a) => a.finished)));
  const found = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 4) }));
  });
  return found.filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.join(' | ')}`);
}

const N = 100000;
function bigListing() {
  const names = new Array(N);
  for (let i = 0; i < N; i++) names[i] = `folder${i % 50}/file-${i}.txt`;
  return {
    ok: true, msg: '', data: {
      count: N, names, sizes: names.map((_, i) => i), labels: ['最佳压缩（文本类）'], label: names.map(() => 0),
      flags: names.map((_, i) => (i === 3 ? 1 : 0)),
    },
  };
}

// The extract panel with `file` of the state's folder listed.
async function listed(s, dir, file = 'docs.zip') {
  await s.page.click('.step[data-nav=extract]');
  s.queueOpen(path.join(dir, file));
  await s.page.click('#ex-drop');
  await s.idle();
}

// Each state: how to reach it from a fresh page (`s` is the harness page),
// and what the window's bridge has (the password book, recent files).
const STATES = [
  ['compress, empty', async () => {}],
  ['compress, files chosen', async (s, dir) => {
    s.queueOpen([path.join(dir, 'a.txt'), path.join(dir, 'b.jpg')]);
    await s.page.click('#cz-drop');
    await s.idle();
    await s.page.check('#cz-enc');
  }],
  ['compress, busy', async (s, dir) => {
    s.queueOpen([path.join(dir, 'a.txt')]);
    await s.page.click('#cz-drop');
    await s.idle();
    s.hold('invoke', 'arch_create');
    s.queueSave(path.join(dir, 'out.vl'));
    await s.page.click('#cz-go');
    await s.page.waitForFunction(() => !document.getElementById('cz-progress').hidden);
    await s.page.evaluate(() => window.dispatchEvent(new CustomEvent('vl-progress',
      { detail: { phase: 'pack', done: 40, total: 100, name: 'a.txt' } })));
  }],
  ['compress, ZIP in volumes of a size typed in', async (s, dir) => {
    s.queueOpen([path.join(dir, 'a.txt')]);
    await s.page.click('#cz-drop');
    await s.idle();
    await s.page.click('#cz-format button[data-format=zip]');
    await s.page.selectOption('#cz-vol', 'custom');
    await s.page.check('#cz-enc');
    await s.page.waitForFunction(() => !document.getElementById('cz-vol-note').hidden);
  }],
  ['extract, empty', async (s) => { await s.page.click('.step[data-nav=extract]'); }],
  ['extract, quick view of a text entry', async (s, dir) => {
    await listed(s, dir);
    await s.page.locator('#ex-rows .row').first().click({ button: 'right' });
    await s.page.click('#ex-m-peek');
    await s.page.waitForSelector('#ex-peek-body pre');
  }],
  ['extract, an archive inside the archive', async (s, dir) => {
    await listed(s, dir, 'outer.zip');
    await s.page.locator('#ex-rows .row').first().dblclick();
    await s.page.waitForSelector('#ex-trail:not([hidden])');
    await s.idle();
  }],
  ['extract, tested', async (s, dir) => {
    await listed(s, dir);
    await s.page.click('#ex-test');
    await s.idle();
    await s.page.waitForFunction(() => !document.getElementById('ex-result').hidden);
  }],
  ['extract, 100,000 entries', async (s, dir) => {
    await s.page.click('.step[data-nav=extract]');
    s.fake('arch_list', bigListing());
    s.queueOpen(path.join(dir, 'big.zip'));
    await s.page.click('#ex-drop');
    await s.idle();
    await s.page.waitForFunction(() => document.getElementById('ex-list').getAttribute('aria-rowcount') === '100000');
    await s.page.focus('#ex-list');
    await s.page.keyboard.press('ArrowDown');
    await s.page.keyboard.press('Space');
  }],
  ['extract, password dialog open with 记住密码', async (s, dir) => {
    await s.page.click('.step[data-nav=extract]');
    s.fake('arch_list', { ok: false, msg: '需要密码', code: 'needs_password', data: null });
    s.queueOpen(path.join(dir, 'locked.zip'));
    await s.page.click('#ex-drop');
    await s.page.waitForFunction(() => !document.getElementById('pw-ask-remember-row').hidden);
  }, () => ({ book: { state: 'available' } })],
  ['extract, recent archives, one of them gone', async (s) => {
    await s.page.click('.step[data-nav=extract]');
    await s.page.waitForFunction(() => !document.getElementById('ex-recent').hidden);
  }, (dir) => ({ recent: [{ path: path.join(dir, 'docs.zip'), name: 'docs.zip', exists: true },
    { path: path.join(dir, 'gone.zip'), name: 'gone.zip', exists: false }] })],
  ['extract, the 编辑 menu open', async (s, dir) => {
    await listed(s, dir);
    await s.page.click('#ex-e-menu');
    await s.page.waitForFunction(() => !document.getElementById('ex-e-list').hidden);
  }],
  ['extract, the rename question', async (s, dir) => {
    await listed(s, dir);
    await s.page.focus('#ex-list');
    await s.page.keyboard.press('F2');
    await s.page.waitForFunction(() => !document.getElementById('ed-ask').hidden);
  }],
  ['password book, two saved', async (s) => {
    await s.page.click('#book-open');
    await s.page.waitForFunction(() => document.querySelectorAll('#book-items li').length === 2);
    await s.idle();
  }, () => ({ book: { state: 'available', saved: [{ password: 'one', note: 'a.zip' }, { password: 'two' }] } })],
  ['password book, locked keyring', async (s) => {
    await s.page.click('#book-open');
    await s.page.waitForFunction(() => !document.getElementById('book-state').hidden);
  }, () => ({ book: { state: 'locked' } })],
  ['extract, done in part', async (s, dir) => {
    await listed(s, dir);
    s.fake('arch_extract', { ok: true, msg: '', data: { ok: 1, failed: 1, skipped: 0, errors: ['b.txt：数据损坏'], placed: dir } });
    s.queueOpen(dir);
    await s.page.click('#ex-all');
    await s.idle();
    await s.page.waitForFunction(() => document.getElementById('ex-result').classList.contains('partial'));
  }],
  ['extract, conflict dialog open', async (s, dir) => {
    await listed(s, dir);
    await s.page.click('#ex-check-all');
    s.fake('extract_conflicts', { ok: true, msg: '', data: ['a.txt'] });
    s.queueOpen(dir);
    await s.page.click('#ex-go');
    await s.page.waitForFunction(() => !document.getElementById('ex-conflict').hidden);
  }],
  ['crypt, error', async (s, dir) => {
    await s.page.click('.step[data-nav=crypt]');
    s.queueOpen(path.join(dir, 'a.txt'));
    await s.page.click('#cr-drop');
    await s.idle();
    await s.page.fill('#cr-pw', 'secret1');
    await s.page.fill('#cr-pw2', 'secret1');
    s.fake('vle_encrypt', { ok: false, msg: '磁盘空间不足', code: 'no_space', data: null });
    s.queueSave(path.join(dir, 'a.txt.vle'));
    await s.page.click('#cr-go');
    await s.idle();
    await s.page.waitForFunction(() => document.getElementById('cr-result').classList.contains('err'));
  }],
];

for (const lang of ['zh', 'en']) {
  for (const colorScheme of ['light', 'dark']) {
    test(`axe: every state, ${lang}, ${colorScheme}`, async (t) => {
      const dir = tempDir(t);
      fs.writeFileSync(path.join(dir, 'a.txt'), 'hello');
      fs.writeFileSync(path.join(dir, 'b.jpg'), 'x');
      makeZip(path.join(dir, 'docs.zip'), [['a.txt', 'a'], ['b.txt', 'bb']]);
      execFileSync('zip', ['-q', '-j', path.join(dir, 'outer.zip'), path.join(dir, 'docs.zip')]);
      const problems = [];
      for (const [name, reach, opts] of STATES) {
        const s = await openPage(suite, { lang, colorScheme, ...(opts ? opts(dir) : {}) });
        try {
          await reach(s, dir);
          for (const p of await axeProblems(s.page)) problems.push(`${name}: ${p}`);
          assert.deepEqual(s.errors, [], name);
          assert.equal(await s.page.evaluate(() => document.documentElement.lang), lang === 'en' ? 'en' : 'zh-CN');
        } finally {
          await s.close();
        }
      }
      assert.deepEqual(problems, []);
    });
  }
}

// The job window's page, each of its parts shown in turn as its job shows
// them (the form, the bar with 取消, the password question, the results).
for (const lang of ['zh', 'en']) {
  for (const colorScheme of ['light', 'dark']) {
    test(`axe: the job window's parts, ${lang}, ${colorScheme}`, async (t) => {
      const s = await openPage(suite, { desktop: false, lang, colorScheme });
      t.after(() => s.close());
      await s.page.goto(suite.server.url + 'job.html' + (lang === 'en' ? '?lang=en' : ''));
      await s.page.waitForFunction(() => document.getElementById('jb-title').textContent !== '');
      const problems = [];
      for (const part of ['jb-form', 'jb-progress', 'jb-delete-row', 'jb-pw']) {
        await s.page.evaluate((id) => {
          for (const n of document.querySelectorAll('#jb-form, #jb-progress, #jb-delete-row, #jb-pw')) n.hidden = n.id !== id;
        }, part);
        for (const p of await axeProblems(s.page)) problems.push(`${part}: ${p}`);
      }
      assert.deepEqual(problems, []);
      const label = await s.page.evaluate(() => document.querySelector('label[for=jb-name]').textContent);
      assert.equal(label, lang === 'en' ? 'File name' : '文件名');
    });
  }
}

// The catalogs: the page's every key in both languages, and an English page
// that shows no Chinese outside names, the product's name and what the
// engine said.
test('catalogs: every key the page uses has a text in both languages', async () => {
  const load = (lang) => {
    const w = {};
    new Function('window', fs.readFileSync(path.join(WEB_ROOT, `assets/i18n/${lang}.js`), 'utf8'))(w);
    return w.VL_I18N[lang];
  };
  const zh = load('zh');
  const en = load('en');
  const used = new Set();
  for (const f of fs.readdirSync(path.join(WEB_ROOT, 'assets')).filter((n) => n.endsWith('.js'))) {
    for (const m of fs.readFileSync(path.join(WEB_ROOT, 'assets', f), 'utf8').matchAll(/\bT\('([\w.]*\w)'/g)) used.add(m[1]);
  }
  for (const f of ['index.html', 'job.html']) {
    for (const m of fs.readFileSync(path.join(WEB_ROOT, f), 'utf8').matchAll(/data-i18n[\w-]*="([\w.]+)"/g)) used.add(m[1]);
  }
  assert.ok(used.size > 150, `found ${used.size} keys`);
  const missing = [...used].filter((k) => !(k in en) || (!(k in zh) && !k.startsWith('code.') && !k.startsWith('ex.label')));
  assert.deepEqual(missing, []);
  assert.deepEqual(Object.keys(zh).filter((k) => !(k in en)), [], 'every Chinese text has an English one');
});

test('English page: no Chinese text left in what it shows', async (t) => {
  const dir = tempDir(t);
  makeZip(path.join(dir, 'docs.zip'), [['a.txt', 'a'], ['sub/b.txt', 'bb']]);
  const s = await openPage(suite, { lang: 'en', book: { state: 'available', saved: [{ password: 'one' }] },
    recent: [{ path: path.join(dir, 'docs.zip'), name: 'docs.zip', exists: true },
      { path: path.join(dir, 'gone.zip'), name: 'gone.zip', exists: false }] });
  t.after(() => s.close());
  execFileSync('zip', ['-q', '-j', path.join(dir, 'outer.zip'), path.join(dir, 'docs.zip')]);
  const chinese = () => s.page.evaluate(() => {
    const out = [];
    const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT | NodeFilter.SHOW_ELEMENT);
    for (let n = walk.currentNode; n; n = walk.nextNode()) {
      if (n.nodeType === 1) {
        for (const a of ['title', 'placeholder', 'aria-label']) {
          const v = n.getAttribute(a);
          if (v && /[\u4e00-\u9fff]/.test(v.replace(/Vorla解压缩/g, ''))) out.push(`${a}: ${v}`);
        }
        continue;
      }
      const el = n.parentElement;
      if (!el || el.closest('[hidden]') || !el.getClientRects().length) continue;
      const v = n.textContent.replace(/Vorla解压缩/g, '');
      if (/[\u4e00-\u9fff]/.test(v)) out.push(v.trim());
    }
    return out;
  });
  assert.deepEqual(await chinese(), [], 'compress panel');
  s.queueOpen([path.join(dir, 'docs.zip')]);
  await s.page.click('#cz-drop');
  await s.idle();
  await s.page.click('#cz-format button[data-format=zip]');
  await s.page.selectOption('#cz-vol', '104857600');
  await s.page.check('#cz-enc');
  assert.deepEqual(await chinese(), [], 'compress panel, ZIP in volumes');
  await s.page.click('#book-open');
  await s.page.waitForFunction(() => document.querySelectorAll('#book-items li').length === 1);
  await s.idle();
  assert.deepEqual(await chinese(), [], 'the password book');
  await s.page.keyboard.press('Escape');
  await s.page.click('.step[data-nav=extract]');
  await s.page.waitForFunction(() => !document.getElementById('ex-recent').hidden);
  assert.deepEqual(await chinese(), [], 'extract panel with recent archives');
  s.queueOpen(path.join(dir, 'docs.zip'));
  await s.page.click('#ex-drop');
  await s.idle();
  await s.page.selectOption('#ex-sort', 'tree');
  assert.deepEqual(await chinese(), [], 'extract panel with a list');
  assert.equal(await s.page.textContent('#ex-all'), 'Extract all');
  await s.page.click('#ex-e-menu');
  assert.deepEqual(await chinese(), [], 'the 编辑 menu');
  await s.page.click('#ex-e-mkdir');
  await s.page.waitForFunction(() => !document.getElementById('ed-ask').hidden);
  assert.deepEqual(await chinese(), [], 'the new folder question');
  assert.equal(await s.page.inputValue('#ed-ask-input'), 'New folder');
  await s.page.keyboard.press('Escape');
  await s.page.selectOption('#ex-sort', '');
  await s.page.locator('#ex-rows .row', { hasText: 'a.txt' }).click({ button: 'right' });
  await s.page.click('#ex-m-peek');
  await s.page.waitForSelector('#ex-peek-body pre');
  await s.idle();
  assert.deepEqual(await chinese(), [], 'quick view');
  await s.page.click('#ex-test');
  await s.idle();
  await s.page.waitForFunction(() => !document.getElementById('ex-result').hidden);
  assert.deepEqual(await chinese(), [], 'tested');
  s.queueOpen(path.join(dir, 'outer.zip'));
  await s.page.click('#ex-drop');
  await s.idle();
  await s.page.locator('#ex-rows .row').first().dblclick();
  await s.page.waitForSelector('#ex-trail:not([hidden])');
  await s.idle();
  assert.deepEqual(await chinese(), [], 'an archive inside the archive');
  await s.page.click('.step[data-nav=crypt]');
  assert.deepEqual(await chinese(), [], 'crypt panel');
});

// A failure is told in the page's own words for its code in English, and
// as the engine said it in Chinese; a code without a text keeps the
// engine's message.
test('failure texts by code', async (t) => {
  const cases = [
    // [lang, code, engine text, shown]
    ['zh', 'no_space', '写入失败：磁盘空间不足 (os error 28)', '写入失败：磁盘空间不足 (os error 28)'],
    ['en', 'no_space', '写入失败：磁盘空间不足 (os error 28)', 'The disk is full'],
    ['en', 'wrong_password', '密码错误', 'Wrong password'],
    ['en', 'made_up_code', '某个新的失败', '某个新的失败'],
  ];
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'hello');
  for (const [lang, code, msg, shown] of cases) {
    const s = await openPage(suite, { lang });
    try {
      await s.page.click('.step[data-nav=crypt]');
      s.queueOpen(path.join(dir, 'a.txt'));
      await s.page.click('#cr-drop');
      await s.idle();
      await s.page.fill('#cr-pw', 'secret1');
      await s.page.fill('#cr-pw2', 'secret1');
      s.fake('vle_encrypt', { ok: false, msg, code, data: null });
      s.queueSave(path.join(dir, 'a.txt.vle'));
      await s.page.click('#cr-go');
      await s.idle();
      assert.equal(await s.page.textContent('#cr-result .r-meta'), shown, `${lang} ${code}`);
      assert.equal(await s.page.getAttribute('#cr-result', 'role'), 'alert', 'an error interrupts');
    } finally {
      await s.close();
    }
  }
});
