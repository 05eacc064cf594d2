// Progress and cancel of a running command, shared by all panels (busyRun):
// the bar's percentage and the line under it (phase, file, speed, time
// left), the cancel button's states, the cancelled result box, and the
// extract panel's bar. Texts come from progress events the test dispatches
// with a fixed clock; cancel runs through the real engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir } from './lib/harness.mjs';
import { makeVl } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const MiB = 1024 * 1024;

const session = (t, opts) => pageSession(suite, t, opts);

// The page's clock for the speed, set by the test from here on.
function fixClock(page) {
  return page.evaluate(() => {
    let now = 0;
    performance.now = () => now;
    window.__setNow = (ms) => { now = ms; };
  });
}

// What the bar of a panel shows: [shown, percentage, line, cancel button].
function barState(page, prefix) {
  return page.evaluate((prefix) => {
    const bar = document.getElementById(prefix + '-progress');
    const b = bar.querySelector('.progress-cancel');
    return {
      shown: !bar.hidden,
      pct: bar.querySelector('.progress-text').textContent,
      width: bar.querySelector('.progress-fill').style.width,
      line: bar.querySelector('.progress-line').textContent,
      cancel: b.hidden ? null : [b.textContent, b.disabled],
    };
  }, prefix);
}

function resultLook(page, id) {
  return page.evaluate((id) => {
    const box = document.getElementById(id);
    return { err: box.classList.contains('err'), warn: box.classList.contains('warn') };
  }, id);
}

// Puts one file on the compress panel's list and starts packing into `out`,
// holding the command; resolves once the page waits for it.
async function startHeldPack(s, file, out) {
  s.queueOpen([file]);
  await s.page.click('#cz-drop');
  await s.idle();
  const release = s.hold('invoke');
  s.queueSave(out);
  await s.page.click('#cz-go');
  await until(() => s.held === 'invoke', 'the command');
  return release;
}

test('the bar and the line under it follow the reports: phase, name, speed, time left', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const src = path.join(dir, 'a.txt');
  fs.writeFileSync(src, 'x');
  const release = await startHeldPack(s, src, path.join(dir, 'a.vl'));
  assert.deepEqual(await barState(page, 'cz'),
    { shown: true, pct: '0%', width: '0%', line: '', cancel: ['取消', false] }, 'running: the cancel button is there');
  await fixClock(page);

  const total = 100 * MiB;
  // [ms, report, percentage, line, fill where it is not the percentage]:
  // speed and time left appear once the reports span a second, over the
  // last three seconds only; the fill moves before the first whole percent.
  const steps = [
    [0, { phase: 'pack', done: 0, total, name: 'docs/报告.pdf' }, '0%', '正在压缩 docs/报告.pdf'],
    [500, { phase: 'pack', done: 10 * MiB, total, name: 'docs/报告.pdf' }, '10%', '正在压缩 docs/报告.pdf'],
    // A report without a name keeps the file it was on.
    [1000, { phase: 'pack', done: 20 * MiB, total, name: '' }, '20%', '正在压缩 docs/报告.pdf · 20 MB/s · 剩余约 4 秒'],
    [2000, { phase: 'pack', done: 50 * MiB, total, name: 'b.bin' }, '50%', '正在压缩 b.bin · 25 MB/s · 剩余约 2 秒'],
    // Older reports fall out of the window: the one at 1 s starts it, so
    // (60 - 20) MiB over 3 s.
    [4000, { phase: 'pack', done: 60 * MiB, total, name: '' }, '60%', '正在压缩 b.bin · 13 MB/s · 剩余约 3 秒'],
    // A stall shows no speed rather than an old one.
    [7600, { phase: 'pack', done: 60 * MiB, total, name: '' }, '60%', '正在压缩 b.bin'],
    [8000, { phase: 'pack', done: 60 * MiB, total, name: '' }, '60%', '正在压缩 b.bin'],
    // The key derivation: its own words, the bar stays.
    [8100, { phase: 'key', done: 0, total: 0, name: '' }, '60%', '正在生成密钥…'],
    // A new phase starts its speed afresh; slow work is told in minutes,
    // small speeds with one decimal.
    [9000, { phase: 'encrypt', done: 0, total: 2048 * MiB, name: '视频.mp4' }, '0%', '正在加密 视频.mp4'],
    [11000, { phase: 'encrypt', done: 10 * MiB, total: 2048 * MiB, name: '视频.mp4' }, '0%', '正在加密 视频.mp4 · 5.0 MB/s · 剩余约 7 分钟', '0.49%'],
    [12000, { phase: 'decrypt', done: 0, total: 1000, name: 'x.vle' }, '0%', '正在解密 x.vle'],
    [13000, { phase: 'decrypt', done: 999, total: 1000, name: 'x.vle' }, '99%', '正在解密 x.vle · 999 B/s · 剩余约 1 秒', '99.9%'],
    [14000, { phase: 'decrypt', done: 1000, total: 1000, name: 'x.vle' }, '100%', '正在解密 x.vle · 500 B/s'],
    [15000, { phase: 'extract', done: 5, total: 0, name: '空.txt' }, '100%', '正在解压 空.txt'],
  ];
  for (const [ms, report, pct, line, fill] of steps) {
    await page.evaluate((ms) => window.__setNow(ms), ms);
    await s.emitProgress(report);
    const st = await barState(page, 'cz');
    assert.deepEqual([st.pct, st.width, st.line], [pct, fill || pct, line], `${ms} ms`);
  }
  // Malformed reports change nothing.
  for (const bad of [null, 'pack', { phase: 'pack', done: -1, total: 5 }, { phase: 'pack', done: 'x', total: 5 }]) {
    await s.emitProgress(bad);
  }
  assert.equal((await barState(page, 'cz')).line, '正在解压 空.txt');

  release();
  await s.idle();
  await page.waitForFunction(() => document.getElementById('cz-go').textContent === '开始压缩');
  // The engine's own reports came last: the whole of a.txt.
  assert.deepEqual(await barState(page, 'cz'),
    { shown: false, pct: '100%', width: '100%', line: '正在压缩 a.txt', cancel: null }, 'done: bar and button gone');
  assert.deepEqual((await resultBox(page, 'cz-result')).lines[0], '✓ 压缩完成');
  // Events after the command are not the panel's any more.
  await s.emitProgress({ phase: 'pack', done: 1, total: 4, name: 'late' });
  assert.equal((await barState(page, 'cz')).pct, '100%');
});

test('cancel stops the running engine; the result box says 已取消', async (t) => {
  const s = await session(t);
  const { page } = s;
  await page.click('.step[data-nav=crypt]');
  const dir = tempDir(t);
  const src = path.join(dir, '大文件.bin');
  fs.writeFileSync(src, Buffer.alloc(48 * MiB, 1));
  s.queueOpen(src);
  await page.click('#cr-drop');
  await s.idle();
  await page.fill('#cr-pw', 'pass1');
  await page.fill('#cr-pw2', 'pass1');

  // The engine is stopped at its first report, still well before its end.
  const out = path.join(dir, 'out.vle');
  const paused = s.pauseAtProgress();
  s.queueSave(out);
  await page.click('#cr-go');
  const first = await paused;
  assert.deepEqual(first, { phase: 'encrypt', done: 0, total: 48 * MiB, name: '大文件.bin' });
  await page.waitForFunction(() => document.querySelector('#cr-progress .progress-line').textContent !== '');
  assert.ok(['正在加密 大文件.bin', '正在生成密钥…'].includes((await barState(page, 'cr')).line));
  assert.deepEqual((await barState(page, 'cr')).cancel, ['取消', false]);

  await page.click('#cr-progress .progress-cancel');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('cr-go').textContent === '加密');
  assert.equal(s.cancels, 1);
  const encrypts = () => s.invokes.filter((c) => c.cmd === 'vle_encrypt');
  assert.deepEqual(encrypts()[0].answer, { ok: false, msg: '操作已取消', code: 'cancelled', data: null });
  assert.deepEqual(await resultBox(page, 'cr-result'), { shown: true, err: false, lines: ['已取消'], elements: 1 });
  assert.deepEqual(await resultLook(page, 'cr-result'), { err: false, warn: true });
  const st = await barState(page, 'cr');
  assert.deepEqual([st.shown, st.cancel], [false, null]);
  assert.deepEqual(fs.readdirSync(dir), ['大文件.bin'], 'no output and no temporary');

  // The next run goes to its end: the whole count, then the success look.
  s.queueSave(out);
  await page.click('#cr-go');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('cr-go').textContent === '加密');
  assert.equal(encrypts()[1].answer.ok, true);
  const reports = s.progress.filter((r) => r.phase === 'encrypt');
  assert.deepEqual(reports.at(-1), { phase: 'encrypt', done: 48 * MiB, total: 48 * MiB, name: '大文件.bin' });
  assert.deepEqual((await resultBox(page, 'cr-result')).lines[0], '✓ 加密完成');
  assert.deepEqual(await resultLook(page, 'cr-result'), { err: false, warn: false });
  assert.equal(fs.statSync(out).size > 48 * MiB, true);
});

test('the extract panel shows its bar and cancel button while it extracts', async (t) => {
  const s = await session(t);
  const { page } = s;
  await page.click('.step[data-nav=extract]');
  const dir = tempDir(t);
  const vl = makeVl(path.join(dir, 'a.vl'), [{ name: 'a.txt', data: 'hello' }]);
  s.queueOpen(vl);
  await page.click('#ex-drop');
  await s.idle();
  await page.click('#ex-check-all');

  const out = path.join(dir, 'out');
  const release = s.hold('invoke', 'arch_extract');
  s.queueOpen(out);
  await page.click('#ex-go');
  await until(() => s.held === 'invoke', 'the command');
  assert.deepEqual(await barState(page, 'ex'), { shown: true, pct: '0%', width: '0%', line: '', cancel: ['取消', false] });
  await s.emitProgress({ phase: 'extract', done: 50, total: 200, name: 'a.txt' });
  assert.deepEqual(await barState(page, 'ex'),
    { shown: true, pct: '25%', width: '25%', line: '正在解压 a.txt', cancel: ['取消', false] });
  release();
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  // The real engine's reports reached the page too, ending at the total.
  assert.deepEqual(s.progress.at(-1), { phase: 'extract', done: 5, total: 5, name: '' });
  assert.deepEqual(await barState(page, 'ex'),
    { shown: false, pct: '100%', width: '100%', line: '正在解压 a.txt', cancel: null });
  assert.equal((await resultBox(page, 'ex-result')).lines[0], '✓ 解压完成');
  assert.equal(fs.readFileSync(path.join(out, 'a.txt'), 'utf8'), 'hello');
});

test('sealed packing and extraction report the key derivation', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const src = path.join(dir, 'a.txt');
  fs.writeFileSync(src, 'sealed content');
  s.queueOpen([src]);
  await page.click('#cz-drop');
  await s.idle();
  await page.check('#cz-enc');
  await page.fill('#cz-pw', 'pass1');
  await page.fill('#cz-pw2', 'pass1');
  const sealed = path.join(dir, 'sealed.vl');
  s.queueSave(sealed);
  await page.click('#cz-go');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('cz-go').textContent === '开始压缩');
  assert.equal(s.invokes[0].answer.ok, true, JSON.stringify(s.invokes[0].answer));
  // The key is derived while sealing, after the files are packed: one
  // "key" report, just before the last one.
  const phases = s.progress.map((r) => r.phase);
  assert.deepEqual(phases.filter((p) => p === 'key'), ['key'], phases.join());
  assert.equal(phases.indexOf('key'), phases.length - 2, phases.join());
  assert.deepEqual(s.progress.at(-1), { phase: 'pack', done: 14, total: 14, name: '' });

  s.progress.length = 0;
  await page.click('.step[data-nav=extract]');
  s.queueOpen(sealed);
  await page.click('#ex-drop');
  await page.waitForSelector('#pw-ask:not([hidden])');
  await page.fill('#pw-ask-input', 'pass1');
  await page.keyboard.press('Enter');
  await s.idle();
  s.queueOpen(path.join(dir, 'out'));
  await page.click('#ex-all');
  await s.idle();
  await page.waitForFunction(() => document.getElementById('ex-all').textContent === '全部解压' && document.getElementById('ex-go').textContent === '解压选中');
  assert.equal(s.progress[0].phase, 'key');
  assert.deepEqual(s.progress.at(-1), { phase: 'extract', done: 14, total: 14, name: '' });
});

test('without a cancel in the bridge no cancel button is offered', async (t) => {
  const s = await session(t, { cancel: false });
  const { page } = s;
  const dir = tempDir(t);
  const src = path.join(dir, 'a.txt');
  fs.writeFileSync(src, 'x');
  const release = await startHeldPack(s, src, path.join(dir, 'a.vl'));
  assert.equal(await page.evaluate(() => typeof window.__vl.cancel), 'undefined');
  const st = await barState(page, 'cz');
  assert.deepEqual([st.shown, st.cancel], [true, null]);
  release();
  await s.idle();
  assert.equal(await visible(page, '#cz-progress'), false);
  assert.equal(await text(page, '#cz-go'), '开始压缩');
});
