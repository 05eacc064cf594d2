// Inside an open archive: the quick view pane (raster images drawn from
// the engine's sniffed bytes, text shown as text whatever its name, the
// facts of anything else), archives inside archives with their path bar,
// 打开方式…, and the drag gesture that hands entries to the window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { startSuite, pageSession, until, text, tempDir } from './lib/harness.mjs';
import { crc32 } from './lib/fixtures.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const session = (t, opts) => pageSession(suite, t, opts, 'extract');

async function openArchive(s, file) {
  s.queueOpen(file);
  await s.page.click('#ex-drop');
  await s.page.waitForSelector('#ex-list:not([hidden]) .row');
  await s.idle();
}

// A ZIP of [name, Buffer|string] written by Python's zipfile.
function zipOf(file, entries) {
  const list = entries.map(([n, d]) => [n, Buffer.from(d).toString('base64')]);
  execFileSync('/usr/bin/python3', ['-c', `
import base64, json, sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    for n, d in json.load(sys.stdin):
        z.writestr(n, base64.b64decode(d))
`, file], { input: JSON.stringify(list) });
  return file;
}

// A real PNG of w×h red pixels, so that the image has to decode to show.
function png(w, h) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; ihdr[9] = 2;  // 8 bits, RGB
  const rows = [];
  for (let y = 0; y < h; y++) rows.push(Buffer.from([0, ...Array(w).fill([255, 0, 0]).flat()]));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(Buffer.concat(rows))), chunk('IEND', Buffer.alloc(0))]);
}

function rowOf(page, name) {
  return page.locator('#ex-rows .row', { has: page.locator(`.row-name[title="${name}"]`) });
}

async function peekAt(s, name) {
  await rowOf(s.page, name).click({ button: 'right' });
  await s.page.click('#ex-m-peek');
  await s.idle();
  return s.page.evaluate(() => {
    const pane = document.getElementById('ex-peek');
    const img = pane.querySelector('img');
    const pre = pane.querySelector('pre');
    const facts = {};
    const dts = pane.querySelectorAll('dt');
    dts.forEach((dt) => { facts[dt.textContent] = dt.nextElementSibling.textContent; });
    return {
      shown: !pane.hidden,
      name: document.getElementById('ex-peek-name').textContent,
      state: document.getElementById('ex-peek-state').textContent,
      img: img ? { src: img.src.slice(0, 22), width: img.naturalWidth, complete: img.complete } : null,
      text: pre ? pre.textContent : null,
      // Whatever markup an entry holds never becomes elements of the pane.
      elements: Array.from(pane.querySelector('.peek-body').querySelectorAll('*')).map((e) => e.tagName.toLowerCase()),
      facts,
      ran: window.__ran === undefined ? null : window.__ran,
    };
  });
}

const SVG = '<svg xmlns="http://www.w3.org/2000/svg" onload="window.__ran=\'svg\'"><script>window.__ran=\'svg-script\'</script>'
  + '<image href="http://127.0.0.1:9/x.png"/></svg>';
const HTML = '<html><body><script>window.__ran="html"</script><img src="x" onerror="window.__ran=\'img\'">'
  + '<iframe src="http://127.0.0.1:9/"></iframe></body></html>';
// 中文文本，我们读的是汉字 in GBK: not UTF-8, read in the guessed encoding.
const GBK = Buffer.from('d6d0cec4cec4b1bea3acced2c3c7b6c1b5c4cac7babad7d60a', 'hex');

test('quick view: images drawn, text shown as text (hostile SVG and HTML too, no script run), other kinds by their facts', async (t) => {
  const dir = tempDir(t);
  const zip = zipOf(path.join(dir, 'q.zip'), [
    ['pics/red.png', png(3, 2)],
    ['gbk.txt', GBK],
    ['evil.svg', SVG],
    ['evil.html', HTML],
    ['disguised.png', HTML],  // an image by name, markup by content
    ['data.bin', Buffer.from([0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 0, 0])],
  ]);
  const s = await session(t);
  const { page } = s;
  await openArchive(s, zip);

  const red = await peekAt(s, 'pics/red.png');
  assert.equal(red.shown, true);
  assert.equal(red.name, 'red.png');
  await page.waitForFunction(() => document.querySelector('#ex-peek img')?.complete);
  const drawn = await page.evaluate(() => document.querySelector('#ex-peek img').naturalWidth);
  assert.equal(drawn, 3, 'the PNG decoded from the bytes the engine gave');
  assert.equal(red.img.src, 'data:image/png;base64,');
  assert.equal(red.text, null);
  assert.equal(red.facts['大小'], '73 B');

  const gbk = await peekAt(s, 'gbk.txt');
  assert.equal(gbk.text, '中文文本，我们读的是汉字\n');
  assert.equal(gbk.facts['编码'], 'GBK');
  assert.deepEqual(gbk.elements, ['pre']);

  for (const [name, content] of [['evil.svg', SVG], ['evil.html', HTML], ['disguised.png', HTML]]) {
    const v = await peekAt(s, name);
    assert.equal(v.text, content, `${name} is shown as its text`);
    assert.equal(v.img, null, name);
    assert.deepEqual(v.elements, ['pre'], name);
    assert.equal(v.ran, null, `${name} ran no script`);
  }

  const bin = await peekAt(s, 'data.bin');
  assert.equal(bin.state, '此类文件无法预览');
  assert.equal(bin.text, null);
  assert.equal(bin.facts['名称'], 'data.bin');
  assert.equal(bin.facts['大小'], '10 B');
  assert.ok(bin.facts['修改时间'], 'the time the entry was stored');
  assert.equal(bin.facts['方法'] !== undefined, true);
  // Its open button hands it to the desktop's default application.
  await page.click('#ex-peek-open');
  await until(() => s.opened.length === 1, 'the opened file');
  assert.deepEqual([...fs.readFileSync(s.opened[0])], [0x7f, 0x45, 0x4c, 0x46, 0, 1, 2, 3, 0, 0]);

  // While the pane is open a click on another row shows that one.
  await rowOf(page, 'gbk.txt').click();
  await s.idle();
  assert.equal(await text(page, '#ex-peek-name'), 'gbk.txt');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#ex-peek').isHidden(), true);
  assert.deepEqual(await page.evaluate(() => window.__cspViolations), []);
  assert.equal(s.invokes.filter((c) => c.cmd === 'entry_peek').length, 7);
});

test('a long text shows its first 256 KB and says so', async (t) => {
  const dir = tempDir(t);
  const line = 'abcdefghij'.repeat(9) + '行\n';  // 93 bytes
  const zip = zipOf(path.join(dir, 'long.zip'), [['log.txt', line.repeat(4000)]]);
  const s = await session(t);
  await openArchive(s, zip);
  const v = await peekAt(s, 'log.txt');
  assert.equal(v.state, '只显示前 256 KB');
  assert.ok(v.text.length < line.repeat(4000).length && Buffer.byteLength(v.text) <= 256 * 1024, String(v.text.length));
  assert.ok(line.repeat(4000).startsWith(v.text), 'the head, cut at a character');
});

test('archives inside archives: a path bar, extraction and opening from the inner level, back up to the outer list', async (t) => {
  const dir = tempDir(t);
  const deep = path.join(dir, 'src');
  fs.mkdirSync(path.join(deep, 'd'), { recursive: true });
  fs.writeFileSync(path.join(deep, 'd', '最里.txt'), 'deepest');
  const tar = path.join(dir, '最里.tar');
  execFileSync('bsdtar', ['-cf', tar, '-C', deep, 'd']);
  const inner = path.join(dir, '内层.7z');
  fs.writeFileSync(path.join(dir, 'note.txt'), 'inner note');
  execFileSync('7z', ['a', '-bd', '-bso0', inner, tar, path.join(dir, 'note.txt')]);
  const outer = zipOf(path.join(dir, '外层.zip'), [
    ['a/内层.7z', fs.readFileSync(inner)],
    ['fake.zip', 'not an archive at all'],
    ['top.txt', 'top'],
  ]);
  const s = await session(t);
  const { page } = s;
  await openArchive(s, outer);
  assert.equal(await page.locator('#ex-trail').isHidden(), true, 'no path bar for the archive itself');

  // A name that promises an archive and content that does not: opened as a file.
  await rowOf(page, 'fake.zip').dblclick();
  await until(() => s.opened.length === 1, 'fake.zip handed to the default application');
  assert.equal(fs.readFileSync(s.opened[0], 'utf8'), 'not an archive at all');

  await rowOf(page, 'a/内层.7z').dblclick();
  await page.waitForSelector('#ex-trail:not([hidden])');
  await s.idle();
  const trail = () => page.evaluate(() => Array.from(document.querySelectorAll('#ex-trail > *')).map((e) => e.textContent));
  assert.deepEqual(await trail(), ['外层.zip', '›', '内层.7z']);
  assert.equal(await text(page, '#ex-name'), '内层.7z');

  await rowOf(page, '最里.tar').dblclick();
  await page.waitForFunction(() => document.querySelectorAll('#ex-trail > *').length === 5);
  await s.idle();
  assert.deepEqual(await trail(), ['外层.zip', '›', '内层.7z', '›', '最里.tar']);

  // Opening an entry from the innermost level.
  await rowOf(page, 'd/最里.txt').dblclick();
  await until(() => s.opened.length === 2, 'the innermost entry opened');
  assert.equal(fs.readFileSync(s.opened[1], 'utf8'), 'deepest');

  // Extracting from there: the folder dialog starts beside the outer archive.
  await rowOf(page, 'd/最里.txt').locator('input').check();
  const out = path.join(dir, 'out');
  s.queueOpen(out);
  await page.click('#ex-go');
  await s.idle();
  await until(() => s.invokes.some((c) => c.cmd === 'arch_extract' && c.answer !== undefined), 'the extraction');
  await s.idle();
  assert.equal(s.dialogs.at(-1).options.folder, dir);
  assert.equal(fs.readFileSync(path.join(out, 'd', '最里.txt'), 'utf8'), 'deepest');

  // Back up one level, then to the outer list.
  await page.click('#ex-trail button >> nth=1');
  await page.waitForFunction(() => document.getElementById('ex-name').textContent === '内层.7z');
  await s.idle();
  assert.deepEqual(await trail(), ['外层.zip', '›', '内层.7z']);
  await page.click('#ex-trail button >> nth=0');
  await page.waitForFunction(() => document.getElementById('ex-name').textContent === '外层.zip');
  await s.idle();
  assert.equal(await page.locator('#ex-trail').isHidden(), true);
  assert.equal(await rowOf(page, 'top.txt').count(), 1);
  assert.equal(s.invokes.filter((c) => c.cmd === 'arch_list').at(-1).args.path, outer);
});

test('打开方式… hands the written entry to the application chooser; a drag hands the window what to write', async (t) => {
  const dir = tempDir(t);
  const zip = zipOf(path.join(dir, 'd.zip'), [['docs/a.txt', 'a'], ['docs/sub/b.txt', 'b'], ['c.txt', 'c'], ['e.txt', 'e']]);
  const s = await session(t);
  const { page } = s;
  await openArchive(s, zip);

  await rowOf(page, 'c.txt').click({ button: 'right' });
  await page.click('#ex-m-open-with');
  await until(() => s.openedWith.length === 1, 'the chooser');
  assert.equal(fs.readFileSync(s.openedWith[0], 'utf8'), 'c');

  // Press, move a few pixels with the button held: one drag of that row.
  const drag = async (name, dy = 0) => {
    const box = await rowOf(page, name).boundingBox();
    await page.mouse.move(box.x + 60, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 64, box.y + box.height / 2 + 1);  // within the slop: not yet
    await page.mouse.move(box.x + 90, box.y + box.height / 2 + dy);
    await page.mouse.up();
    await s.idle();
  };
  await drag('c.txt');
  assert.equal(s.dragsOut.length, 1);
  assert.deepEqual(s.dragsOut[0], { path: zip, names: ['c.txt'], items: ['c.txt'], password: null });

  // A ticked row drags every ticked entry.
  await rowOf(page, 'e.txt').locator('input').check();
  await rowOf(page, 'docs/a.txt').locator('input').check();
  await drag('e.txt');
  assert.deepEqual(s.dragsOut[1].items, ['e.txt', 'docs/a.txt']);
  assert.deepEqual(s.dragsOut[1].names, ['e.txt', 'docs/a.txt']);

  // In the folder view a folder drags whole.
  await page.selectOption('#ex-sort', 'tree');
  await s.idle();
  const folder = page.locator('#ex-rows .folder-row', { has: page.locator('.row-name', { hasText: /^sub\/$/ }) });
  const box = await folder.boundingBox();
  await page.mouse.move(box.x + 200, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 240, box.y + box.height / 2 + 20);
  await page.mouse.up();
  await s.idle();
  assert.deepEqual(s.dragsOut[2].items, ['docs/sub/']);
  assert.deepEqual(s.dragsOut[2].names, ['docs/sub/b.txt']);
  assert.equal(s.dragsOut.length, 3, 'a click without moving drags nothing');
});

test('a large entry opens with the panel\'s bar and 取消; cancelled, nothing is handed on', async (t) => {
  const dir = tempDir(t);
  const MiB = 1024 * 1024;
  const zip = zipOf(path.join(dir, 'big.zip'), [['big.log', Buffer.alloc(24 * MiB, 0x61)]]);
  const s = await session(t);
  const { page } = s;
  await openArchive(s, zip);

  const paused = s.pauseAtProgress();
  t.after(() => s.resume());  // a failed check leaves no engine stopped
  await rowOf(page, 'big.log').dblclick();
  const first = await paused;
  assert.deepEqual([first.phase, first.done, first.total], ['extract', 0, 24 * MiB]);
  await page.waitForSelector('#ex-progress:not([hidden]) .progress-cancel:not([hidden])');
  await page.click('#ex-progress .progress-cancel');
  await s.idle();
  await page.waitForSelector('#ex-progress', { state: 'hidden' });
  assert.equal(s.cancels, 1);
  assert.equal(s.invokes.find((c) => c.cmd === 'entry_open').answer.code, 'cancelled');
  assert.equal(await text(page, '#ex-result'), '已取消');
  assert.deepEqual(s.opened, []);

  await rowOf(page, 'big.log').dblclick();
  await until(() => s.opened.length === 1, 'the opened file');
  assert.equal(fs.statSync(s.opened[0]).size, 24 * MiB);
});
