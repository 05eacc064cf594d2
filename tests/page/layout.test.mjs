// The window's layout with an archive open: the list takes the height that
// is left, the page itself never scrolls, a running task's progress and 取消
// stay in sight, and the keys that move through a list move the list.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { startSuite, openPage, tempDir, screenshot, until } from './lib/harness.mjs';
import { makeZip } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

function manyEntries(n) {
  const entries = [];
  for (let i = 0; i < n; i++) entries.push([`dir${i % 7}/file-${String(i).padStart(4, '0')}.txt`, 'x'.repeat(i % 50)]);
  return entries;
}

// Where things are, in the page's own pixels.
function measure(page) {
  return page.evaluate(() => {
    const box = (id) => document.getElementById(id).getBoundingClientRect();
    const list = document.getElementById('ex-list');
    const bar = document.getElementById('ex-bar');
    const row = list.querySelector('.row');
    return {
      viewH: window.innerHeight,
      pageScroll: document.scrollingElement.scrollHeight - window.innerHeight,
      listRows: Math.floor(list.clientHeight / (row ? row.getBoundingClientRect().height : 1)),
      listBottom: box('ex-list').bottom,
      barBottom: bar.hidden ? -1 : box('ex-bar').bottom,
    };
  });
}

for (const [width, height, rows] of [[1100, 700, 20], [1060, 720, 20], [720, 520, 6]]) {
  test(`an open archive at ${width} x ${height}: the list fills the panel, the buttons stay in sight`, async (t) => {
    const dir = tempDir(t);
    const zip = makeZip(path.join(dir, 'many.zip'), manyEntries(600));
    const s = await openPage(suite, { width, height });
    t.after(() => s.close());
    const { page } = s;
    await page.click('.step[data-nav=extract]');
    s.queueOpen(zip);
    await page.click('#ex-drop');
    await page.waitForSelector('#ex-list:not([hidden]) .row');
    await screenshot(page, `layout-open-${width}x${height}`);
    const m = await measure(page);
    assert.equal(m.pageScroll, 0, 'the page itself does not scroll');
    assert.ok(m.listRows >= rows, `${m.listRows} rows in view, wanted at least ${rows}`);
    assert.ok(m.barBottom > 0 && m.barBottom <= m.viewH, `the extract buttons end at ${m.barBottom} of ${m.viewH}`);

    // End and Home move the list, not the page.
    await page.focus('#ex-list');
    await page.keyboard.press('End');
    await until(() => page.evaluate(() => {
      const l = document.getElementById('ex-list');
      return l.scrollTop > 0 && l.scrollTop + l.clientHeight >= l.scrollHeight - 1;
    }), 'the list at its end');
    // The last entry is drawn once the list is at its end.
    await until(() => page.evaluate(() => Array.from(document.querySelectorAll('#ex-rows .row-name'))
      .some((e) => e.title === 'dir4/file-0599.txt')), 'the last row drawn');
    await page.keyboard.press('Home');
    await until(() => page.evaluate(() => document.getElementById('ex-list').scrollTop === 0), 'the list at its top');
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollTop), 0);
  });
}

test('progress and 取消 stay in sight while a long list is packed, at the smallest window', async (t) => {
  const dir = tempDir(t);
  const names = [];
  for (let i = 0; i < 40; i++) names.push(path.join(dir, `f${i}.txt`));
  const fs = await import('node:fs');
  for (const n of names) fs.writeFileSync(n, 'x');
  const s = await openPage(suite, { width: 720, height: 520 });
  t.after(() => s.close());
  const { page } = s;
  s.queueOpen(names);
  await page.click('#cz-drop');
  await s.idle();
  s.queueSave(path.join(dir, 'out.vl'));
  const release = s.hold('invoke', 'arch_create');
  await page.click('#cz-go');
  await until(() => s.held === 'invoke', 'the pack command held');
  await page.evaluate(() => window.dispatchEvent(new CustomEvent('vl-progress', { detail: { phase: 'pack', done: 1, total: 4, name: 'f1.txt' } })));
  const where = await page.evaluate(() => {
    const r = document.getElementById('cz-progress').getBoundingClientRect();
    const c = document.querySelector('#cz-progress .progress-cancel').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, cancel: c.bottom, viewH: window.innerHeight };
  });
  assert.ok(where.top >= 0 && where.bottom <= where.viewH, `progress at ${where.top}..${where.bottom} of ${where.viewH}`);
  assert.ok(where.cancel > 0 && where.cancel <= where.viewH, '取消 in sight');
  await screenshot(page, 'layout-packing-720x520');
  release();
  await s.idle();
});
