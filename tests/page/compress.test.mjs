// The compress panel: choosing files and folders, the list and its tags,
// options, password rules, the save dialog and the arch_create flow.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { startSuite, pageSession, until, text, visible, resultBox, tempDir, engine } from './lib/harness.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.close(); });

const EVIL = '<img src=x onerror=alert(1)>.txt';
const QUOTES = '"&\'.zip';

const session = (t, opts) => pageSession(suite, t, opts);

// The commands run by packing; the list's own size look-ups (path_stats) aside.
function packs(s) {
  return s.invokes.filter((c) => c.cmd !== 'path_stats');
}

function rows(page) {
  return page.locator('#cz-items .row').evaluateAll((rs) => rs.map((r) => ({
    icon: r.querySelector('.ficon').className.replace('ficon ', '') + ':' + r.querySelector('.ficon').textContent,
    name: r.querySelector('.row-name').textContent,
    sub: r.querySelector('.row-sub').textContent,
    tag: r.querySelector('.tag').className.replace('tag ', '') + ':' + r.querySelector('.tag').textContent,
    size: r.querySelector('.row-size').textContent,
  })));
}

async function addFiles(s, paths) {
  s.queueOpen(paths);
  await s.page.click('#cz-drop');
  await s.idle();
}

async function addFolders(s, paths) {
  s.queueOpen(paths);
  await s.page.click('#cz-folder');
  await s.idle();
}

// Starts packing and answers the save dialog; waits until the panel is idle.
async function pack(s, savePath) {
  s.queueSave(savePath);
  await s.page.click('#cz-go');
  await s.idle();
  await s.page.waitForFunction(() => document.getElementById('cz-go').textContent === '开始压缩');
}

test('choosing files and folders fills the list, tags and summary', async (t) => {
  const s = await session(t);
  const { page } = s;
  assert.equal(await text(page, '#panel-compress .panel-title'), '压缩文件');
  assert.equal(await text(page, '#panel-compress .t-hl'), '能压缩的用力压，本来压不了的直接打包');
  assert.equal(await text(page, '#cz-drop .dz-icon'), 'ZIP');
  assert.equal(await text(page, '#cz-drop .dz-text'), '拖拽文件 / 文件夹到此处，或点击选择文件');
  assert.equal(await text(page, '#cz-hint'), '支持任意类型文件，可一次选择多个；拖入文件夹会自动收集其中所有文件');
  assert.equal(await page.evaluate(() => {
    const b = document.getElementById('cz-drop').nextElementSibling;
    return `${b.id}|${b.textContent}|${getComputedStyle(b).marginTop}`;
  }), 'cz-folder|选择文件夹|10px');
  assert.equal(await visible(page, '#cz-list'), false);
  assert.equal(await visible(page, '#cz-opts'), false);
  assert.equal(await page.isDisabled('#cz-go'), true);

  // A failing dialog is reported; cancelled and empty answers change nothing.
  await addFiles(s, new Error('dialog unavailable'));
  await until(() => s.alerts.length === 1, 'the message box');
  assert.match(s.alerts[0], /dialog unavailable/);
  await addFiles(s, null);
  await addFiles(s, []);
  await addFolders(s, null);
  assert.equal(await visible(page, '#cz-list'), false);
  assert.equal(await text(page, '#cz-hint'), '支持任意类型文件，可一次选择多个；拖入文件夹会自动收集其中所有文件');

  await addFiles(s, ['/home/u/report.pdf', 'C:\\Users\\u\\movie.MP4']);
  assert.equal(await text(page, '#cz-sum'), '已选 2 项 · 合计 -');
  assert.equal(await visible(page, '#cz-list'), true);
  assert.equal(await visible(page, '#cz-opts'), true);
  assert.equal(await page.isDisabled('#cz-go'), false);

  await addFolders(s, ['/home/u/music.mp3', '/home/u/photos/', 'D:\\']);
  await addFiles(s, ['/home/u/notes.toml', `/tmp/${EVIL}`, `/tmp/${QUOTES}`, '/home/u/report.pdf', '/tmp/trailing/']);
  assert.deepEqual(await rows(page), [
    { icon: 'tx:文', name: 'report.pdf', sub: '按所选级别压缩', tag: 'hi:文本 · 高压缩', size: '-' },
    { icon: 'av:媒', name: 'movie.MP4', sub: '已压缩内容，直接打包，不重复压缩', tag: 'store:媒体 · 仅打包', size: '-' },
    // A folder is tagged by its name but never counted as stored.
    { icon: 'av:媒', name: 'music.mp3/', sub: '按所选级别压缩', tag: 'hi:媒体 · 仅打包', size: '-' },
    { icon: 'ot:件', name: 'photos/', sub: '按所选级别压缩', tag: 'hi:常规压缩', size: '-' },
    { icon: 'ot:件', name: 'folder/', sub: '按所选级别压缩', tag: 'hi:常规压缩', size: '-' },
    { icon: 'tx:文', name: 'notes.toml', sub: '按所选级别压缩', tag: 'hi:文本 · 高压缩', size: '-' },
    { icon: 'tx:文', name: EVIL, sub: '按所选级别压缩', tag: 'hi:文本 · 高压缩', size: '-' },
    { icon: 'pk:包', name: QUOTES, sub: '已压缩内容，直接打包，不重复压缩', tag: 'store:已压缩 · 仅打包', size: '-' },
    { icon: 'tx:文', name: 'report.pdf', sub: '按所选级别压缩', tag: 'hi:文本 · 高压缩', size: '-' },
    // A path with nothing after its last separator shows whole.
    { icon: 'ot:件', name: '/tmp/trailing/', sub: '按所选级别压缩', tag: 'hi:常规压缩', size: '-' },
  ]);
  assert.equal(await page.locator('#panel-compress img').count(), 0, 'names are never markup');
  assert.equal(await text(page, '#cz-sum'), '已选 10 项 · 合计 -');
  assert.equal(await text(page, '#cz-hint'), '已识别 10 个文件，其中 2 个媒体/已压缩内容将直接打包，8 个按压缩级别处理');
  assert.deepEqual(s.dialogs.map((d) => d.options), [
    { multiple: true }, { multiple: true }, { multiple: true }, { directory: true, multiple: true },
    // Once something was chosen the dialogs start in its folder.
    { multiple: true }, { directory: true, multiple: true, folder: '/home/u' }, { multiple: true, folder: '/home/u' },
  ]);

  // The list survives a trip to the other panels.
  await page.click('.step[data-nav=extract]');
  await page.click('.step[data-nav=crypt]');
  await page.click('.step[data-nav=compress]');
  assert.equal((await rows(page)).length, 10);

  await page.click('#cz-clear');
  assert.equal(await text(page, '#cz-sum'), '已选 0 项 · 合计 0 B');
  assert.equal(await visible(page, '#cz-list'), false);
  assert.equal(await visible(page, '#cz-opts'), false);
  assert.equal(await page.isDisabled('#cz-go'), true);
  assert.equal(await text(page, '#cz-hint'), '点击选择文件或文件夹，将打包为 .vl 专属格式压缩包');
});

test('level buttons change only the mark and the note; the check box shows the password row', async (t) => {
  const s = await session(t);
  const { page } = s;
  await addFiles(s, ['/tmp/a.txt']);
  const level = () => page.evaluate(() => [
    Array.from(document.querySelectorAll('#cz-level button.active')).map((b) => b.textContent).join(),
    document.getElementById('cz-level-note').textContent,
  ]);
  assert.equal(await page.evaluate(() => document.getElementById('cz-level').previousElementSibling.textContent), '压缩级别');
  assert.deepEqual(await level(), ['极速', '速度快，适合常用文件']);
  await page.click('#cz-level button:text-is("均衡")');
  assert.deepEqual(await level(), ['均衡', '速度与体积均衡，日常推荐']);
  await page.click('#cz-level button:text-is("最小体积")');
  assert.deepEqual(await level(), ['最小体积', '体积最小，压缩稍慢']);

  assert.equal(await text(page, '#cz-enc-row'), '压缩后加密（AES-256，整个压缩包加密）');
  assert.equal(await visible(page, '#cz-pw-row'), false);
  await page.check('#cz-enc');
  assert.equal(await visible(page, '#cz-pw-row'), true);
  assert.deepEqual(await page.evaluate(() => ['cz-pw', 'cz-pw2'].map((id) => {
    const e = document.getElementById(id);
    return [e.type, e.placeholder, e.autocomplete];
  })), [['password', '设置密码', 'new-password'], ['password', '确认密码', 'new-password']]);
  await page.fill('#cz-pw', 'abcd');
  await page.uncheck('#cz-enc');
  assert.equal(await visible(page, '#cz-pw-row'), false);
  await page.check('#cz-enc');
  assert.equal(await page.inputValue('#cz-pw'), 'abcd', 'the fields keep their content');
});

test('password rules stop before any dialog; the default name and filter follow encryption', async (t) => {
  const s = await session(t);
  const { page } = s;
  await addFiles(s, ['/tmp/a.txt']);
  await page.check('#cz-enc');

  const cases = [
    ['abc', 'abc', '密码至少 4 位'],
    ['', '', '密码至少 4 位'],
    ['😀', '😀', '密码至少 4 位'],          // two UTF-16 code units
    ['abcd', 'abce', '两次输入的密码不一致'],
    ['abcd', '', '两次输入的密码不一致'],
  ];
  for (const [pw, pw2, alert] of cases) {
    await page.fill('#cz-pw', pw);
    await page.fill('#cz-pw2', pw2);
    await page.click('#cz-go');
    await until(() => s.alerts.length > 0, 'an alert');
    assert.deepEqual(s.alerts.splice(0), [alert], `${pw}/${pw2}`);
    assert.equal(await page.isDisabled('#cz-go'), false);
    assert.equal(await visible(page, '#cz-progress'), false);
  }
  assert.equal(s.dialogs.length, 1, 'only the file dialog was opened');

  // Two astral characters are four code units: accepted. Cancel the save
  // dialog and look at what it was asked.
  const before = Date.now();
  await page.fill('#cz-pw', '😀😀');
  await page.fill('#cz-pw2', '😀😀');
  const release = s.hold('save');
  await page.click('#cz-go');
  await until(() => s.held === 'save', 'the save dialog');
  assert.equal(await text(page, '#cz-go'), '压缩中…');
  assert.equal(await page.isDisabled('#cz-go'), true);
  assert.equal(await visible(page, '#cz-progress'), true);
  assert.equal(await text(page, '#cz-progress .progress-text'), '0%');
  s.queueSave(null);
  release();
  await s.idle();
  const after = Date.now();

  assert.equal(await text(page, '#cz-go'), '开始压缩');
  assert.equal(await page.isDisabled('#cz-go'), false);
  assert.equal(await visible(page, '#cz-progress'), false);
  assert.equal(await visible(page, '#cz-result'), false);
  assert.equal(packs(s).length, 0, 'a cancelled save runs nothing');

  // A sealed archive is a .vl like any other, named after its one source.
  const enc = s.dialogs[1].options;
  assert.deepEqual(enc, { defaultPath: '/tmp/a.vl', filters: [{ name: 'Vorla压缩包', extensions: ['vl'] }] });

  // Unticked: the password fields play no part. Several sources: the
  // time-stamped name, beside the first.
  await addFiles(s, ['/srv/b.txt']);
  await page.fill('#cz-pw', 'x');
  await page.uncheck('#cz-enc');
  s.queueSave(null);
  await page.click('#cz-go');
  await s.idle();
  assert.equal(s.alerts.length, 0);
  const plain = s.dialogs.at(-1).options;
  assert.deepEqual(plain.filters, [{ name: 'Vorla压缩包', extensions: ['vl'] }]);
  const m = /^\/tmp\/Vorla打包_([0-9a-z]+)\.vl$/.exec(plain.defaultPath);
  assert.ok(m, plain.defaultPath);
  assert.equal(m[1].length, 8);
  const stamp = parseInt(m[1], 36);
  assert.ok(stamp >= before && stamp <= Date.now(), 'the current time in base 36');
  assert.equal(after >= before, true);
});

test('the save dialog starts beside the first source, named after a single one', async (t) => {
  const s = await session(t);
  const { page } = s;
  const cases = [
    // [files, folders, format, proposal]
    [['/home/me/报告.docx'], [], 'vl', '/home/me/报告.vl'],
    [[], ['/home/me/项目'], 'vl', '/home/me/项目.vl'],
    [[], ['/home/me/v1.2'], 'zip', '/home/me/v1.2.zip'],
    [['/home/me/README'], [], 'zip', '/home/me/README.zip'],
    [['/home/me/.bashrc'], [], 'vl', '/home/me/.bashrc.vl'],
    [['/top.tar.gz'], [], 'vl', '/top.tar.vl'],
  ];
  for (const [files, folders, format, want] of cases) {
    if (await page.isVisible('#cz-clear')) await page.click('#cz-clear');
    if (files.length) await addFiles(s, files);
    if (folders.length) await addFolders(s, folders);
    await page.click(`#cz-format button[data-format=${format}]`);
    s.queueSave(null);
    await page.click('#cz-go');
    await s.idle();
    assert.equal(s.dialogs.at(-1).options.defaultPath, want, [...files, ...folders].join());
  }
  // The file dialogs start in the folder of the last files chosen.
  await addFiles(s, ['/srv/data/x.bin']);
  assert.equal(s.dialogs.at(-1).options.folder, '/', 'the folder of /top.tar.gz');
  await addFolders(s, ['/srv/other']);
  assert.equal(s.dialogs.at(-1).options.folder, '/srv/data');
  assert.equal(packs(s).length, 0);
});

test('packing files and a folder without a password', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'hello '.repeat(400));
  fs.writeFileSync(path.join(dir, 'photo.jpg'), Buffer.alloc(1500, 7));
  fs.mkdirSync(path.join(dir, 'docs'));
  fs.writeFileSync(path.join(dir, 'docs', 'plan.md'), '# plan\n');
  await addFiles(s, [path.join(dir, 'a.txt'), path.join(dir, 'photo.jpg')]);
  await addFolders(s, [path.join(dir, 'docs')]);
  // Typed but unticked: no rule applies and no password is sent.
  await page.check('#cz-enc');
  await page.fill('#cz-pw', 'abc');
  await page.uncheck('#cz-enc');

  const out = path.join(dir, 'out', 'packed.vl');
  const release = s.hold('invoke');
  s.queueSave(out);
  await page.click('#cz-go');
  await until(() => s.held === 'invoke', 'the command');
  // The bar starts at 0 % and follows the engine's reports from here on.
  assert.equal(await text(page, '#cz-progress .progress-text'), '0%');
  assert.equal(await page.isDisabled('#cz-go'), true);
  release();
  await s.idle();
  await page.waitForFunction(() => document.getElementById('cz-go').textContent === '开始压缩');

  assert.equal(packs(s).length, 1);
  const call = packs(s)[0];
  assert.deepEqual(call.args, {
    sources: [path.join(dir, 'a.txt'), path.join(dir, 'photo.jpg'), path.join(dir, 'docs')],
    outPath: out,
    password: null,
    level: 'fast',  // the 极速 button is the one marked at the start
    format: 'vl',   // and .vl the format marked
  });
  assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
  const d = call.answer.data;
  assert.equal(d.count, 3);
  assert.equal(d.total_original, 2400 + 1500 + 7);

  const box = await resultBox(page, 'cz-result');
  const fmt = await page.evaluate(([a, b]) => [window.fmtSize(a), window.fmtSize(b)], [d.total_original, d.total_compressed]);
  assert.deepEqual(box, { shown: true, err: false, lines: ['✓ 压缩完成', out, `3 个文件 · ${fmt[0]} → ${fmt[1]}`], elements: 3 });
  assert.equal(await visible(page, '#cz-progress'), false);
  assert.equal(await page.isDisabled('#cz-go'), false);
  assert.equal((await rows(page)).length, 3, 'the list stays');

  const listed = await engine('arch_list', { path: out });
  assert.deepEqual(listed.data.map((e) => e.name).sort(), ['a.txt', 'docs/plan.md', 'photo.jpg']);
});

test('packing with a password seals the archive', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'secret.txt'), 'top secret');
  await addFiles(s, [path.join(dir, 'secret.txt')]);
  await page.check('#cz-enc');
  await page.fill('#cz-pw', '密码pass');
  await page.fill('#cz-pw2', '密码pass');
  const out = path.join(dir, 'sealed.vle');
  await pack(s, out);

  assert.equal(packs(s)[0].args.password, '密码pass');
  const box = await resultBox(page, 'cz-result');
  assert.equal(box.err, false);
  assert.equal(box.lines[0], '✓ 压缩并加密完成');
  assert.equal(box.lines[1], out);
  assert.match(box.lines[2], /^1 个文件 · 10 B → \d+(\.\d)? (B|KB) · AES-256 加密$/);

  assert.deepEqual(await engine('arch_list', { path: out, password: null }),
    { ok: false, msg: '该压缩包已加密，请输入密码', code: 'needs_password', data: null });
  assert.equal((await engine('arch_list', { path: out, password: '密码pass' })).data[0].name, 'secret.txt');
});

test('an engine failure is shown under 压缩失败 and the list stays for a retry', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const gone = path.join(dir, EVIL);
  fs.writeFileSync(gone, 'x');
  fs.writeFileSync(path.join(dir, 'ok.txt'), 'ok');
  await addFiles(s, [path.join(dir, 'ok.txt'), gone]);
  fs.rmSync(gone);

  const out = path.join(dir, 'out.vl');
  await pack(s, out);
  assert.deepEqual(await resultBox(page, 'cz-result'),
    { shown: true, err: true, lines: ['⚠ 压缩失败', '路径不存在：' + gone], elements: 2 });
  assert.equal(fs.existsSync(out), false);
  assert.equal(await page.locator('img').count(), 0);
  assert.equal((await rows(page)).length, 2);

  // Put the file back and retry at once: the same list now packs.
  fs.writeFileSync(gone, 'back');
  await pack(s, out);
  assert.equal((await resultBox(page, 'cz-result')).lines[0], '✓ 压缩完成');
  assert.equal(packs(s).length, 2);
});

test('the format choice packs a ZIP, plain and with AES, named and filtered as .zip', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'hello zip '.repeat(300));
  fs.mkdirSync(path.join(dir, '文件夹', 'empty'), { recursive: true });
  fs.writeFileSync(path.join(dir, '文件夹', '图 😀.jpg'), Buffer.alloc(900, 3));
  await addFiles(s, [path.join(dir, 'a.txt')]);
  await addFolders(s, [path.join(dir, '文件夹')]);

  const format = () => page.evaluate(() => [
    Array.from(document.querySelectorAll('#cz-format button.active')).map((b) => b.textContent).join(),
    document.getElementById('cz-format-note').hidden,
    document.getElementById('cz-enc-text').textContent,
  ]);
  // .vl and ZIP first, then the other formats the engine writes, each by its suffix.
  const offered = await page.locator('#cz-format button').evaluateAll((bs) => bs.map((b) => b.getAttribute('data-format')));
  assert.deepEqual(offered.slice().sort(), (await page.evaluate(() => window.VL_ENGINE.packFormats.map((f) => f.name))).sort());
  assert.deepEqual((await page.locator('#cz-format button').allTextContents()).slice(0, 2),
    ['.vl（本工具专属，可整包加密）', '.zip（通用，任何电脑都能打开）']);
  assert.equal(await page.evaluate(() => document.getElementById('cz-format').previousElementSibling.textContent), '格式：');
  assert.deepEqual(await format(), ['.vl（本工具专属，可整包加密）', true, '压缩后加密（AES-256，整个压缩包加密）']);
  await page.click('#cz-format button[data-format=zip]');
  assert.deepEqual(await format(), ['.zip（通用，任何电脑都能打开）', false, '压缩后加密（AES-256，加密 ZIP 中的每个文件）']);
  assert.equal(await text(page, '#cz-format-note'), '加密的 ZIP 使用 AES-256，需用支持 AES 的解压工具打开');

  const sources = [path.join(dir, 'a.txt'), path.join(dir, '文件夹')];
  const names = ['a.txt', '文件夹/empty/', '文件夹/图 😀.jpg'];
  const cases = [
    { pw: null, out: path.join(dir, 'out', '包.zip'), title: '✓ 压缩完成', tail: '' },
    { pw: '密码 zip', out: path.join(dir, 'out', '加密.zip'), title: '✓ 压缩并加密完成', tail: ' · AES-256 加密' },
  ];
  for (const c of cases) {
    if (c.pw) {
      await page.check('#cz-enc');
      await page.fill('#cz-pw', c.pw);
      await page.fill('#cz-pw2', c.pw);
    }
    await pack(s, c.out);
    const save = s.dialogs[s.dialogs.length - 1];
    assert.equal(save.op, 'save');
    assert.equal(path.dirname(save.options.defaultPath), dir, 'beside the first source');
    assert.match(path.basename(save.options.defaultPath), /^压缩包_[0-9a-z]{8}\.zip$/);
    assert.deepEqual(save.options.filters, [{ name: 'ZIP 压缩包', extensions: ['zip'] }]);
    const call = s.invokes[s.invokes.length - 1];
    assert.deepEqual(call.args, { sources, outPath: c.out, password: c.pw, level: 'fast', format: 'zip' });
    assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
    const box = await resultBox(page, 'cz-result');
    assert.deepEqual(box.lines.slice(0, 2), [c.title, c.out]);
    assert.match(box.lines[2], new RegExp('^3 个文件 · .+ → .+' + c.tail + '$'));

    // Another program's reader opens it: unzip for the plain one, 7z with the password.
    const check = c.pw
      ? spawnSync('7z', ['t', '-p' + c.pw, c.out], { encoding: 'utf8' })
      : spawnSync('unzip', ['-t', c.out], { encoding: 'utf8' });
    assert.equal(check.status, 0, check.stdout + check.stderr);
    const listed = spawnSync('bsdtar', ['-tf', c.out], { encoding: 'utf8' });
    assert.deepEqual(listed.stdout.trim().split('\n').sort(), names);
  }

  // Back to .vl: the note goes and the check box speaks of .vle again.
  await page.click('#cz-format button[data-format=vl]');
  assert.deepEqual(await format(), ['.vl（本工具专属，可整包加密）', true, '压缩后加密（AES-256，整个压缩包加密）']);
});

test('a sealed .vl over the record limit is refused before any dialog; ZIP and plain go on', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  const big = path.join(dir, 'disk.img');
  fs.closeSync(fs.openSync(big, 'w'));
  fs.truncateSync(big, 2 ** 36);  // sparse: 64 GiB that take no room
  await addFiles(s, [big]);
  await page.check('#cz-enc');
  await page.fill('#cz-pw', 'pass1');
  await page.fill('#cz-pw2', 'pass1');
  const dialogs = s.dialogs.length;
  await page.click('#cz-go');
  await until(() => s.alerts.length > 0, 'an alert');
  assert.deepEqual(s.alerts.splice(0), ['加密压缩包的内容不能超过 64 GiB，请分开打包或不设密码']);
  assert.equal(s.dialogs.length, dialogs, 'no save dialog');
  // Without the password, or as ZIP, the save dialog comes (cancelled here).
  for (const step of [async () => page.uncheck('#cz-enc'),
    async () => { await page.check('#cz-enc'); await page.click('#cz-format button[data-format=zip]'); }]) {
    await step();
    s.queueSave(null);
    await page.click('#cz-go');
    await s.idle();
    assert.equal(s.dialogs.at(-1).op, 'save');
  }
  assert.equal(s.alerts.length, 0);
  assert.equal(packs(s).length, 0);
});

// Bytes that do not compress, the same on every run.
function noise(n, seed) {
  const b = Buffer.alloc(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i++) { x = (Math.imul(x, 1103515245) + 12345) >>> 0; b[i] = x >>> 24; }
  return b;
}

test('tar kinds and volumes: password only where the format encrypts, suffix and filter follow, a set is cut', async (t) => {
  const s = await session(t);
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'n.bin'), noise(2_500_000, 9));
  fs.mkdirSync(path.join(dir, '资料', '空'), { recursive: true });
  fs.writeFileSync(path.join(dir, '资料', 'b.txt'), 'b'.repeat(5000));
  const sources = [path.join(dir, 'n.bin'), path.join(dir, '资料')];
  await addFiles(s, [sources[0]]);
  await addFolders(s, [sources[1]]);
  const shown = () => page.evaluate(() => ['cz-enc-row', 'cz-vol-row', 'cz-vol-custom-row', 'cz-encnames-row']
    .map((id) => !document.getElementById(id).hidden));

  // .vl takes a password and no volumes (its reader takes one file).
  assert.deepEqual(await shown(), [true, false, false, false]);
  const cases = [
    // [format, volume choice, custom MB, password, the command that reads what was written]
    { format: 'tar.gz', vol: '0', pw: null, read: (out) => ['tar', ['-tzf', out]], volumes: 1 },
    { format: 'tar.zst', vol: 'custom', mb: '1', pw: null, volumes: 3,
      read: (out) => ['sh', ['-c', `cat '${out}'.0* | zstd -dc | tar -tf -`]] },
    { format: 'zip', vol: 'custom', mb: '1', pw: '分卷 密码', volumes: 3, read: (out) => ['7z', ['l', '-p分卷 密码', out + '.001']] },
  ];
  for (const c of cases) {
    await page.click(`#cz-format button[data-format="${c.format}"]`);
    const tar = c.format.startsWith('tar');
    assert.deepEqual((await shown()).slice(0, 2), [!tar, true], c.format);
    await page.selectOption('#cz-vol', c.vol);
    if (c.mb) {
      assert.equal(await visible(page, '#cz-vol-custom-row'), true);
      await page.fill('#cz-vol-custom', c.mb);
    }
    if (c.pw) {
      await page.check('#cz-enc');
      await page.fill('#cz-pw', c.pw);
      await page.fill('#cz-pw2', c.pw);
    }
    const out = path.join(dir, 'out', '包.' + c.format);
    await pack(s, out);
    const save = s.dialogs.at(-1);
    assert.ok(save.options.defaultPath.endsWith('n.' + c.format) || save.options.defaultPath.endsWith('.' + c.format),
      save.options.defaultPath);
    assert.deepEqual(save.options.filters[0].extensions, [c.format]);
    const call = packs(s).at(-1);
    const want = { sources, outPath: out, password: c.pw, level: 'fast', format: c.format };
    if (c.mb) want.volumeSize = Number(c.mb) * 1048576;
    assert.deepEqual(call.args, want);
    assert.equal(call.answer.ok, true, JSON.stringify(call.answer));
    const box = await resultBox(page, 'cz-result');
    assert.equal(box.lines[1], c.volumes > 1 ? out + '.001' : out);
    // Two files and the empty folder, in every format.
    assert.match(box.lines[2], new RegExp('^3 个文件 · .*' + (c.volumes > 1 ? ' · ' + c.volumes + ' 个分卷' : '')));
    for (let k = 1; k <= c.volumes && c.volumes > 1; k++) {
      assert.equal(fs.statSync(out + '.00' + k).size, k < c.volumes ? 1048576 : fs.statSync(out + '.00' + k).size);
    }
    assert.equal(fs.existsSync(out + '.00' + (c.volumes + 1)), false);
    const [cmd, argv] = c.read(out);
    const r = spawnSync(cmd, argv, { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stdout + r.stderr);
    assert.match(r.stdout, /资料\/b\.txt/);
    assert.match(r.stdout, /n\.bin/);
  }
  // A tar leaves no password behind: switching to one unticks it.
  await page.click('#cz-format button[data-format="tar"]');
  assert.equal(await page.isChecked('#cz-enc'), false);
  assert.deepEqual(await shown(), [false, true, true, false]);
});

test('a format the engine lists appears: 7z with a password offers 加密文件名, ticked, sent as encryptNames', async (t) => {
  const formats = [{ name: 'vl', password: true, volumes: false }, { name: 'zip', password: true, volumes: true },
    { name: '7z', password: true, volumes: true }, { name: 'tar', password: false, volumes: true }];
  const s = await session(t, { packFormats: formats });
  const { page } = s;
  const dir = tempDir(t);
  fs.writeFileSync(path.join(dir, 'a.txt'), 'a');
  await addFiles(s, [path.join(dir, 'a.txt')]);
  assert.deepEqual(await page.locator('#cz-format button').evaluateAll((bs) => bs.map((b) => b.getAttribute('data-format'))),
    ['vl', 'zip', '7z', 'tar']);
  await page.click('#cz-format button[data-format="7z"]');
  assert.equal(await visible(page, '#cz-encnames-row'), false, 'no password: nothing to encrypt the names with');
  await page.check('#cz-enc');
  assert.equal(await visible(page, '#cz-encnames-row'), true);
  assert.equal(await page.isChecked('#cz-encnames'), true, 'ticked by default');
  assert.equal(await text(page, '#cz-enc-text'), '压缩后加密（AES-256）');
  await page.fill('#cz-pw', 'pass7');
  await page.fill('#cz-pw2', 'pass7');
  const answer = { ok: true, msg: '', data: { out_path: path.join(dir, 'a.7z'), count: 1, total_original: 1,
    total_compressed: 100, encrypted: true, volumes: 1 } };
  for (const [tick, want] of [[true, true], [false, false]]) {
    if (!tick) await page.uncheck('#cz-encnames');
    s.fake('arch_create', answer);
    await pack(s, path.join(dir, 'a.7z'));
    assert.deepEqual(s.dialogs.at(-1).options.filters, [{ name: '7z 压缩包', extensions: ['7z'] }]);
    assert.deepEqual(packs(s).at(-1).args, { sources: [path.join(dir, 'a.txt')], outPath: path.join(dir, 'a.7z'),
      password: 'pass7', level: 'fast', format: '7z', encryptNames: want });
  }
  // Without a password the key is not sent at all.
  await page.uncheck('#cz-enc');
  s.fake('arch_create', answer);
  await pack(s, path.join(dir, 'b.7z'));
  assert.equal('encryptNames' in packs(s).at(-1).args, false);
});
