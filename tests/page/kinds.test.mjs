// The page's extension kinds come from the engine's one table: the generated
// assets/kinds.js agrees with the engine name by name, the page shows it, and
// no script under web/ keeps an extension list of its own.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { startSuite, openPage, engine, KINDS_JS, WEB_ROOT } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

// The generated table as the page sees it.
function loadKinds() {
  const window = {};
  vm.runInNewContext(fs.readFileSync(KINDS_JS, 'utf8'), { window, Object });
  return window.VL_KINDS;
}

function allExtensions(kinds) {
  return [...kinds.text, ...kinds.image, ...kinds.media, ...kinds.packed];
}

// Places where two or more of the given extensions stand next to each other
// as a list: quoted items separated by commas (an array literal), words
// separated by a single "|" (a pattern), or words separated by commas or
// spaces inside one string (a string to split).
function ownLists(source, exts) {
  // A dialog filter names the files a dialog offers, not kinds of content.
  source = source.replace(/extensions:\s*\[[^\]]*\]/g, 'extensions: []');
  const alt = [...exts].sort((a, b) => b.length - a.length)
    .map((e) => e.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')).join('|');
  const word = `(?<![\\w.$-])(?:${alt})(?![\\w-])`;
  const quoted = `['"\`](?:${alt})['"\`]`;
  const shapes = [
    new RegExp(`${quoted}\\s*,\\s*${quoted}`, 'g'),
    new RegExp(`${word}\\|(?!\\|)${word}`, 'g'),
  ];
  const found = shapes.flatMap((re) => Array.from(source.matchAll(re), (m) => m[0]));
  const inString = new RegExp(`${word}[\\s,]+${word}`);
  for (const m of source.matchAll(/'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\]|\\.)*`/g)) {
    if (inString.test(m[0].slice(1, -1))) found.push(m[0]);
  }
  return found;
}

function scripts(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((d) => {
    const p = path.join(dir, d.name);
    if (d.isDirectory()) return scripts(p);
    return d.name.endsWith('.js') ? [p] : [];
  });
}

test('no script under web/ keeps its own extension list', () => {
  const exts = allExtensions(loadKinds());

  // The check itself: lists in any of their usual shapes are found, the
  // page's own short lists (executables, dialog filters) are not.
  for (const planted of [
    "var EX_TEXT = ['txt', 'md', 'json'];",
    'const media = [\n  "mp4",\n  "mkv"\n];',
    'if (/\\.(toml|lock)$/i.test(name)) return true;',
    "var packed = 'zip rar 7z'.split(' ');",
    "const img = 'png,jpg';",
  ]) assert.notDeepEqual(ownLists(planted, exts), [], planted);
  for (const fine of [
    "extensions: ['vl', 'zip']",
    "filters: [{ name: '压缩包', extensions: ['zip',\n  '7z', 'rar', 'tar.gz', 'gz', 'xz'] }]",
    "var EX_DANGER = ['exe', 'bat', 'cmd', 'com', 'ps1'];",
    "filters: [{ name: '加密文件', extensions: ['vle'] }]",
    "$('cz-go').disabled = true; el('span', 'row-name', it.name);",
    'czAdd(path, name, c, store); if (c || h) go(ts);',
    "// the engine's lists: text, image, media; 'c' is the file's kind",
  ]) assert.deepEqual(ownLists(fine, exts), [], fine);

  const files = scripts(WEB_ROOT);
  assert.ok(files.some((f) => f.endsWith('common.js')), 'the page scripts were found');
  for (const file of files) {
    assert.deepEqual(ownLists(fs.readFileSync(file, 'utf8'), exts), [], path.relative(WEB_ROOT, file));
  }
});

test('the generated table: four lists, no extension in two of them', () => {
  const kinds = loadKinds();
  assert.deepEqual(Object.keys(kinds), ['text', 'image', 'media', 'packed']);
  const all = allExtensions(kinds);
  assert.equal(new Set(all).size, all.length);
  for (const e of all) assert.match(e, /^[a-z0-9]+$/);
});

// The page's preview and the engine's method choice agree for every extension
// of the table and for names around it (upper case, no extension, none listed).
test('the page classifies every name as the engine does', async (t) => {
  const s = await openPage(suite);
  t.after(() => s.close());
  const names = [
    ...allExtensions(loadKinds()).map((e) => 'f.' + e),
    'Cargo.lock', 'x.TOML', 'App.SLN', 'app.csproj', 'secret.VLE', 'vle', 'zip', 'txt', 'c',
    'x.m\u212Av', 'README', 'setup.exe', 'font.ttf', '.gitignore', 'notes.', 'a.tar.gz', 'doc.docx',
  ];
  const page = await s.page.evaluate((ns) => ns.map((n) => window.classifyFile(n)), names);
  const method = { tx: 2, img: 1, ot: 1, av: 0, pk: 0 };
  for (const [i, name] of names.entries()) {
    const r = await engine('classify_file', { path: name });
    assert.equal(r.ok, true, name);
    assert.deepEqual([method[page[i].cls], page[i].store], [r.data.algo, r.data.store], name);
  }
});

test('the compress list shows the engine\'s kinds', async (t) => {
  const s = await openPage(suite);
  t.after(() => s.close());
  s.queueOpen(['/p/Cargo.toml', '/p/yarn.lock', '/p/App.sln', '/p/app.csproj', '/p/pack.vle', '/p/clip.webm']);
  await s.page.click('#cz-drop');
  await s.idle();
  const rows = await s.page.locator('#cz-items .row').evaluateAll((rs) => rs.map((r) =>
    [r.querySelector('.row-name').textContent, r.querySelector('.ficon').textContent, r.querySelector('.tag').textContent]));
  assert.deepEqual(rows, [
    ['Cargo.toml', '文', '文本 · 高压缩'],
    ['yarn.lock', '文', '文本 · 高压缩'],
    ['App.sln', '文', '文本 · 高压缩'],
    ['app.csproj', '文', '文本 · 高压缩'],
    ['pack.vle', '密', '加密包 · 仅打包'],
    ['clip.webm', '媒', '媒体 · 仅打包'],
  ]);
  assert.deepEqual(s.errors, []);
  assert.deepEqual(await s.page.evaluate(() => window.__cspViolations), [], 'no content-security violations');
});
