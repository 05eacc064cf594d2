// The extract panel with a large listing in Debian's Chromium, through the
// page tests' bridge over the real vl-invoke: time from the archive's choice
// to the first rows, to 全选 over all of them, and the page's memory.
//
//   node bench/page_list.mjs [ENTRIES]     (default 100000; build first)
//
// Prints one line per measure. Uses tests/page/node_modules (playwright-core).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startSuite, openPage } from '../tests/page/lib/harness.mjs';

const entries = Number(process.argv[2] || 100000);
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-bench-page-'));
const zip = path.join(dir, 'big.zip');
execFileSync('/usr/bin/python3', ['-c', `
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    for i in range(int(sys.argv[2])):
        z.writestr('d%03d/file-%07d.txt' % (i % 500, i), 'x' * (i % 64))
`, zip, String(entries)]);

// Resident memory of the browser's renderer processes, in MiB.
function rendererRss() {
  let kib = 0;
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes('--type=renderer')) continue;
      const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (m) kib += Number(m[1]);
    } catch { /* gone */ }
  }
  return (kib / 1024).toFixed(0);
}

const suite = await startSuite();
try {
  const s = await openPage(suite);
  const { page } = s;
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    const m = (await cdp.send('Performance.getMetrics')).metrics.find((x) => x.name === 'JSHeapUsedSize');
    return (m.value / 1048576).toFixed(1);
  };
  await page.click('.step[data-nav=extract]');
  console.log(`entries                 ${entries}`);
  console.log(`before: JS heap ${await heap()} MiB, renderer RSS ${rendererRss()} MiB`);

  // The page's own clock: when the listing's answer arrived, parsed.
  await page.evaluate(() => {
    const bridge = window.__vl;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args) => {
      const sent = performance.now();
      return invoke(cmd, args).then((r) => {
        if (cmd === 'arch_list') window.__listMs = [sent, performance.now()];
        return r;
      });
    };
  });
  s.queueOpen(zip);
  const t0 = Date.now();
  await page.click('#ex-drop');
  await page.waitForSelector('#ex-list .row', { timeout: 600000 });
  const total = Date.now() - t0;
  const [sent, answered] = await page.evaluate(() => window.__listMs);
  const drawnAt = await page.evaluate(() => performance.now());
  console.log(`first rows              ${total} ms from the click`);
  console.log(`  listing answered      ${(answered - sent).toFixed(0)} ms after the call (engine + test bridge transfer + parse)`);
  console.log(`  page work after it    <= ${(drawnAt - answered).toFixed(0)} ms (building the entries, drawing)`);
  const rows = await page.locator('#ex-list .row').count();
  console.log(`row elements            ${rows}`);
  console.log(`listed: JS heap ${await heap()} MiB, renderer RSS ${rendererRss()} MiB`);

  let t = Date.now();
  await page.click('#ex-check-all');
  await page.waitForFunction((n) => document.getElementById('ex-sel-count').textContent === String(n), entries);
  console.log(`全选                    ${Date.now() - t} ms`);
  t = Date.now();
  await page.fill('#ex-filter', 'file-00012');
  console.log(`filter                  ${Date.now() - t} ms`);
  await page.fill('#ex-filter', '');
  t = Date.now();
  await page.selectOption('#ex-sort', 'name-desc');
  console.log(`sort by name            ${Date.now() - t} ms`);
  t = Date.now();
  for (let k = 1; k <= 20; k++) {
    await page.locator('#ex-list').evaluate((e, k) => { e.scrollTop = e.scrollHeight * k / 21; }, k);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  console.log(`20 scroll jumps         ${Date.now() - t} ms`);
  console.log(`after: JS heap ${await heap()} MiB, renderer RSS ${rendererRss()} MiB`);
  await s.close();
} finally {
  await suite.close();
  fs.rmSync(dir, { recursive: true, force: true });
}
