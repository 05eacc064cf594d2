/* Vorla解压缩 page: the extract panel (the list of a .vl or ZIP package
 * through arch_list, the chosen entries out through arch_extract). */
(function () {
  'use strict';

  var P = window.VLPage;
  var $ = P.$;
  var el = P.el;

  // Executables get a warning before they are taken out. A page-only list:
  // the engine treats these names like any other.
  var EX_DANGER = ['exe', 'bat', 'cmd', 'com', 'ps1', 'vbs', 'scr', 'msi', 'dll'];

  var ex = { path: null, name: '', password: null, entries: [], selection: new Set(), busy: false };

  function exUpdateBar() {
    var has = ex.entries.length > 0;
    if (!ex.busy) $('ex-go').textContent = '开始解压';
    $('ex-sel-count').textContent = String(ex.selection.size);
    $('ex-sel').disabled = ex.selection.size === 0 || ex.busy;
    $('ex-go').disabled = !has || ex.busy;
    $('ex-bar').hidden = !has;
  }

  function exReset() {
    ex.entries = [];
    ex.selection = new Set();
    $('ex-info').hidden = true;
    $('ex-warn').hidden = true;
    $('ex-warn').replaceChildren();
    $('ex-bar').hidden = true;
    $('ex-list').replaceChildren();
    $('ex-list').hidden = true;
    $('ex-go').disabled = true;
    exUpdateBar();
  }

  function exWarnLine(parts) {
    // parts alternate plain text and bold numbers.
    var frag = document.createDocumentFragment();
    parts.forEach(function (p, i) {
      frag.appendChild(i % 2 ? el('b', null, p) : document.createTextNode(p));
    });
    return frag;
  }

  function exDraw() {
    var files = ex.entries.filter(function (e) { return !e.dir; });
    var dirs = ex.entries.length - files.length;
    var total = files.reduce(function (s, e) { return s + (typeof e.size === 'number' ? e.size : 0); }, 0);
    $('ex-count').textContent = files.length + ' 个文件' + (dirs ? '，' + dirs + ' 个文件夹' : '');
    $('ex-size').textContent = P.fmtSize(total);

    var warn = $('ex-warn');
    warn.replaceChildren();
    var lines = [];
    var locked = ex.entries.filter(function (e) { return e.locked; }).length;
    if (locked) lines.push(['发现 ', String(locked), ' 个可疑路径条目（含 ../ 或绝对路径），已锁定禁止解压']);
    var exes = files.filter(function (e) { return EX_DANGER.indexOf(P.extOf(e.name)) >= 0; });
    if (exes.length) {
      var shown = exes.slice(0, 3).map(function (e) { return e.name; }).join('、') + (exes.length > 3 ? ' 等' : '');
      lines.push(['压缩包内含 ', String(exes.length), ' 个可执行文件（' + shown + '），解压前请注意来源']);
    }
    lines.forEach(function (l, i) {
      if (i) warn.appendChild(document.createElement('br'));
      warn.appendChild(exWarnLine(l));
    });
    warn.hidden = lines.length === 0;

    var rows = files.map(function (e) {
      var row = el('label', 'row' + (e.locked ? ' locked' : ''));
      var box = document.createElement('input');
      box.type = 'checkbox';
      box.className = 'row-check';
      box.checked = ex.selection.has(e);
      box.disabled = e.locked;
      box.addEventListener('change', function () {
        if (box.checked) ex.selection.add(e); else ex.selection.delete(e);
        exUpdateBar();
      });
      e.box = box;
      var main = el('span', 'row-main');
      main.appendChild(el('span', 'row-name', e.name));
      main.lastChild.title = e.name;
      main.appendChild(el('span', 'row-sub', e.locked ? '路径可疑 · 已锁定' : e.label));
      row.appendChild(box);
      row.appendChild(P.iconSquare(e));
      row.appendChild(main);
      if (e.locked) row.appendChild(el('span', 'tag lock', '锁定'));
      row.appendChild(el('span', 'row-size', P.fmtSize(e.size)));
      return row;
    });
    $('ex-list').replaceChildren.apply($('ex-list'), rows);
    $('ex-list').hidden = rows.length === 0;
    exUpdateBar();
  }

  function exBuild(list) {
    ex.entries = (Array.isArray(list) ? list : []).map(function (a) {
      var name = String(a && a.name !== undefined ? a.name : '');
      var c = P.classifyFile(name);
      return {
        name: name,
        size: a.original_size,
        dir: name.endsWith('/'),
        locked: a.danger === true,
        label: typeof a.algo_label === 'string' ? a.algo_label : '',
        cls: c.cls,
        icon: c.icon
      };
    });
    $('ex-name').textContent = ex.name;
    $('ex-info').hidden = false;
    exDraw();
  }

  // No password opens these: asking for one would only repeat the refusal.
  var EX_NO_PASSWORD = '加密的 7z/RAR 压缩包暂不支持';

  // The archives this panel opens: the open dialog's filter, and the test a
  // dropped or launched file must pass. Compound suffixes ('tar.gz') become
  // globs like *.tar.gz, any letter case.
  var EX_FILTER = { name: '压缩包', extensions: ['vl', 'zip',
    '7z', 'rar', 'tar', 'tar.gz', 'tgz', 'tar.bz2', 'tbz2', 'tar.xz', 'txz', 'tar.zst', 'tzst', 'tar.lz4',
    'gz', 'bz2', 'xz', 'zst', 'lz4', 'iso', 'cpio', 'cab', '7z.001'] };

  function exAccepts(path) {
    var lower = String(path).toLowerCase();
    return EX_FILTER.extensions.some(function (ext) { return lower.endsWith('.' + ext); });
  }

  async function exOpen() {
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    var path = P.onePath(await P.VL.open({ multiple: false, filters: [EX_FILTER] }));
    if (path === null) return;
    await exLoad(path);
  }

  // Lists the archive at `path`, asking for a password when the plain
  // listing fails.
  async function exLoad(path) {

    exReset();
    ex.path = path;
    ex.name = P.baseName(path);
    ex.password = null;

    var r = await P.invoke('arch_list', { path: path, password: null });
    if (!r.ok && r.msg === EX_NO_PASSWORD) { P.say(r.msg); return; }
    if (!r.ok) {
      // Whatever went wrong, the likeliest cure is a password; only the
      // second attempt's message is shown.
      var typed = window.prompt('该压缩包可能设置了密码，请输入密码：');
      if (typed === null || typed === undefined) return;
      r = await P.invoke('arch_list', { path: path, password: String(typed) });
      if (!r.ok) { P.say(r.msg || P.UNKNOWN_ERROR); return; }
      ex.password = String(typed);
    }
    exBuild(r.data);
  }

  $('ex-all').addEventListener('click', function () {
    ex.entries.forEach(function (e) { if (!e.locked) ex.selection.add(e); });
    ex.entries.forEach(function (e) { if (e.box && !e.box.disabled) e.box.checked = true; });
    exUpdateBar();
  });

  async function exStart() {
    if (ex.busy) return;
    var taken = Array.from(ex.selection).filter(function (e) { return !e.locked; });
    if (taken.length === 0) return;
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }

    await P.busyRun({
      state: ex, button: $('ex-go'), busyText: '解压中…', sync: exUpdateBar,
      progress: 'ex', result: 'ex-result', failTitle: '解压失败',
      run: async function (step, command) {
        var dir = P.onePath(await P.VL.open({ directory: true }));
        if (dir === null) return;
        var d = await command('arch_extract', {
          path: ex.path,
          names: taken.map(function (e) { return e.name; }),
          outDir: dir,
          password: ex.password
        });
        var errors = Array.isArray(d.errors) ? d.errors : [];
        var meta = '成功 ' + d.ok + ' 个';
        if (d.failed) meta += '，失败 ' + d.failed + ' 个';
        if (errors.length) meta += ' · ' + errors[0];
        P.showResult('ex-result', false, '解压完成', dir, meta);
        if (window.VLFiles) window.VLFiles.revealButton('ex-result', dir);
      }
    });
  }

  // A dropped or launched archive opens as if chosen in the dialog; of
  // several only the first.
  if (window.VLFiles) {
    window.VLFiles.panel('extract', {
      accepts: exAccepts,
      take: async function (paths) {
        if (ex.busy) { P.say('请等当前解压完成后再打开其他压缩包'); return; }
        var archives = paths.filter(exAccepts);
        if (!archives.length) { P.say('不是可以打开的压缩包：' + P.baseName(paths[0])); return; }
        window.VLFiles.ignoredRest(archives, '压缩包');
        await exLoad(archives[0]);
      }
    });
  }

  $('ex-drop').addEventListener('click', P.guarded(exOpen));
  $('ex-go').addEventListener('click', exStart);
  // "解压选中" extracts the selection exactly as "开始解压" does.
  $('ex-sel').addEventListener('click', exStart);
})();
