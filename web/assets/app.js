/* Vorla解压缩 page logic: frame, navigation and the three panels.
 *
 * Every call that touches files goes through the host bridge window.__vl
 * (invoke / open / save), installed by host.js inside the desktop window.
 * Anything that comes back from the engine or a dialog (names, paths,
 * messages) is inserted with textContent only, never parsed as markup.
 */
(function () {
  'use strict';

  // host.js installs the bridge only inside the desktop window; if it did not
  // load at all the page runs without one.
  if (typeof window.__vl === 'undefined') window.__vl = null;
  var VL = window.__vl;
  var IS_DESKTOP = !!(VL && typeof VL.invoke === 'function');

  var VERSION = '0.1.0';
  var DESKTOP_ONLY = '此功能需要在 Vorla解压缩 桌面版中使用：浏览器中无法读取或写入本机文件。';
  var UNKNOWN_ERROR = '发生未知错误';

  // ---- small helpers -------------------------------------------------------

  function $(id) { return document.getElementById(id); }

  // Builds an element; text is always set as plain text.
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  // Text after the last forward slash or backslash.
  function baseName(path) {
    var s = String(path);
    var i = Math.max(s.lastIndexOf('/'), s.lastIndexOf('\\'));
    return s.slice(i + 1);
  }

  // Last component of a folder path; "" for a root such as "/" or "E:\".
  function folderComponent(path) {
    var s = String(path).replace(/[\\/]+$/, '');
    var c = baseName(s);
    if (/^[A-Za-z]:$/.test(c)) return '';
    return c;
  }

  // fmtSize(n): byte count as text, units of 1024; "-" for a missing,
  // non-numeric or negative value. toFixed rounds an exact half up for
  // positive values, and n / 1024^k is exact for any byte count below 2^53.
  function fmtSize(n) {
    if (typeof n !== 'number' || !isFinite(n) || n < 0) return '-';
    if (n < 1024) return n + ' B';
    if (n < 1048576) return (n / 1024).toFixed(1) + ' KB';
    if (n < 1073741824) return (n / 1048576).toFixed(1) + ' MB';
    return (n / 1073741824).toFixed(2) + ' GB';
  }

  // ---- classification (a preview only; the engine decides for itself) ----

  var EX_TEXT = ['txt', 'md', 'json', 'xml', 'html', 'htm', 'css', 'js', 'mjs', 'ts', 'csv', 'log', 'ini',
    'conf', 'cfg', 'srt', 'ass', 'ssa', 'vtt', 'yml', 'yaml', 'py', 'java', 'c', 'cpp', 'h', 'go', 'rs',
    'php', 'sql', 'bat', 'sh', 'svg', 'doc', 'docx', 'xls', 'xlsx', 'ppt', 'pptx', 'pdf', 'epub'];
  var EX_IMG = ['png', 'jpg', 'jpeg', 'gif', 'bmp', 'webp', 'ico', 'tiff', 'heic', 'avif'];
  var EX_AV = ['mp4', 'mkv', 'avi', 'mov', 'wmv', 'flv', 'webm', 'mp3', 'wav', 'flac', 'aac', 'ogg', 'm4a', 'wma'];
  var EX_PACKED = ['zip', 'rar', '7z', 'gz', 'bz2', 'xz', 'tar', 'zst', 'iso', 'cab', 'apk'];
  var EX_DANGER = ['exe', 'bat', 'cmd', 'com', 'ps1', 'vbs', 'scr', 'msi', 'dll'];

  // Text after the last ".", lower-cased; a name without "." is its own
  // extension.
  function extOf(name) {
    var s = String(name);
    return s.slice(s.lastIndexOf('.') + 1).toLowerCase();
  }

  // classifyFile(name) -> {cls, icon, label, store}
  function classifyFile(name) {
    var ext = extOf(name);
    if (EX_TEXT.indexOf(ext) >= 0) return { cls: 'tx', icon: '文', label: '文本 · 高压缩', store: false };
    if (EX_IMG.indexOf(ext) >= 0) return { cls: 'img', icon: '图', label: '图片 · 适度', store: false };
    if (EX_AV.indexOf(ext) >= 0) return { cls: 'av', icon: '媒', label: '媒体 · 仅打包', store: true };
    if (EX_PACKED.indexOf(ext) >= 0) return { cls: 'pk', icon: '包', label: '已压缩 · 仅打包', store: true };
    if (String(name).toLowerCase().endsWith('.vle')) return { cls: 'pk', icon: '密', label: '加密包 · 仅打包', store: true };
    return { cls: 'ot', icon: '件', label: '常规压缩', store: false };
  }

  // ---- shared widgets ------------------------------------------------------

  // showResult(id, isErr, title, name, meta): fills a result box; the name
  // and meta lines appear only when not empty.
  function showResult(id, isErr, title, name, meta) {
    var box = $(id);
    box.replaceChildren();
    box.classList.toggle('err', !!isErr);
    box.appendChild(el('div', 'r-title', (isErr ? '⚠ ' : '✓ ') + title));
    if (name !== undefined && name !== null && String(name) !== '') box.appendChild(el('div', 'r-name', name));
    if (meta !== undefined && meta !== null && String(meta) !== '') box.appendChild(el('div', 'r-meta', meta));
    box.hidden = false;
    box.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }

  function setProgress(prefix, pct) {
    var bar = $(prefix + '-progress');
    bar.querySelector('.progress-fill').style.width = pct + '%';
    bar.querySelector('.progress-text').textContent = pct + '%';
  }

  function showProgress(prefix, pct) {
    setProgress(prefix, pct);
    $(prefix + '-progress').hidden = false;
  }

  function hideProgress(prefix) { $(prefix + '-progress').hidden = true; }

  function say(text) { window.alert(text); }

  // A refusal rejects with a plain string; anything else thrown is shown
  // as its text so that no failure goes unreported.
  function failText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return '';
  }

  // Runs an async click handler; a dialog that fails instead of answering
  // is reported in a message box rather than lost.
  function guarded(fn) {
    return function () {
      fn().catch(function (e) { say(failText(e) || UNKNOWN_ERROR); });
    };
  }

  // An answer as an ApiResult-shaped object, also for a rejected call.
  function invoke(cmd, args) {
    return VL.invoke(cmd, args).then(function (r) {
      if (!r || typeof r !== 'object') return { ok: false, msg: '', data: null };
      return r;
    }, function (e) {
      return { ok: false, msg: failText(e), data: null };
    });
  }

  // A dialog answer as a list of paths (empty when cancelled).
  function pathList(answer) {
    if (answer === null || answer === undefined) return [];
    var list = Array.isArray(answer) ? answer : [answer];
    return list.filter(function (p) { return typeof p === 'string' && p !== ''; });
  }

  function onePath(answer) {
    var list = pathList(answer);
    return list.length ? list[0] : null;
  }

  function iconSquare(c) { return el('span', 'ficon ' + c.cls, c.icon); }

  // ---- navigation ----------------------------------------------------------

  var steps = Array.prototype.slice.call(document.querySelectorAll('.step[data-nav]'));
  var PANELS = ['compress', 'extract', 'crypt'];

  function go(nav) {
    steps.forEach(function (s) {
      var on = s.getAttribute('data-nav') === nav;
      s.classList.toggle('active', on);
      s.setAttribute('aria-selected', on ? 'true' : 'false');
    });
    PANELS.forEach(function (p) { $('panel-' + p).hidden = p !== nav; });
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }

  steps.forEach(function (s) {
    s.addEventListener('click', function () { go(s.getAttribute('data-nav')); });
  });

  // ---- frame by mode -----------------------------------------------------------

  var ver = $('web-ver');
  if (IS_DESKTOP) {
    ver.textContent = '√ 桌面版 v' + VERSION;
    ver.classList.add('desktop');
    $('fb-float').hidden = true;
    $('fb-mask').hidden = true;
  } else {
    // No browser edition is built: say plainly what this page is.
    ver.textContent = '桌面版界面 v' + VERSION + ' · 浏览器中仅供浏览';
    $('vl-notice').hidden = false;
    $('fb-float').hidden = false;
    $('fb-float').addEventListener('click', function () { $('fb-mask').hidden = false; });
    $('fb-close').addEventListener('click', function () { $('fb-mask').hidden = true; });
    $('fb-mask').addEventListener('click', function (e) { if (e.target === $('fb-mask')) $('fb-mask').hidden = true; });
  }
  $('latest-log').hidden = true;

  // The page takes no dropped files; keep a drop from navigating away.
  ['dragover', 'drop'].forEach(function (type) {
    window.addEventListener(type, function (e) { e.preventDefault(); });
  });

  // ---- compress panel ----------------------------------------------------------

  var cz = { items: [], busy: false };

  var czFolderBtn = el('button', 'btn sm grey cz-folder', '选择文件夹');
  czFolderBtn.type = 'button';
  czFolderBtn.id = 'cz-folder';
  $('cz-drop').insertAdjacentElement('afterend', czFolderBtn);

  function czRedraw() {
    var items = cz.items;
    var total = 0;
    var stored = 0;
    items.forEach(function (it) {
      total += typeof it.size === 'number' ? it.size : 0;
      if (it.store) stored++;
    });
    $('cz-sum').textContent = '已选 ' + items.length + ' 项 · 合计 ' + fmtSize(total);

    var rows = items.map(function (it) {
      var row = el('div', 'row');
      var main = el('div', 'row-main');
      main.appendChild(el('span', 'row-name', it.name));
      main.lastChild.title = it.path;
      main.appendChild(el('span', 'row-sub', it.store ? '已压缩内容，直接打包，不重复压缩' : '按所选级别压缩'));
      row.appendChild(iconSquare(it));
      row.appendChild(main);
      row.appendChild(el('span', 'tag ' + (it.store ? 'store' : 'hi'), it.label));
      row.appendChild(el('span', 'row-size', fmtSize(it.size)));
      return row;
    });
    $('cz-items').replaceChildren.apply($('cz-items'), rows);

    var any = items.length > 0;
    $('cz-list').hidden = !any;
    $('cz-opts').hidden = !any;
    $('cz-go').disabled = !any || cz.busy;
    $('cz-hint').textContent = any
      ? '已识别 ' + items.length + ' 个文件，其中 ' + stored + ' 个媒体/已压缩内容将直接打包，' + (items.length - stored) + ' 个按压缩级别处理'
      : '点击选择文件或文件夹，将打包为 .vl 专属格式压缩包';
  }

  function czAdd(path, name, c, store) {
    cz.items.push({ name: name, path: path, size: -1, cls: c.cls, icon: c.icon, label: c.label, store: store });
    czRedraw();
  }

  async function czPickFiles() {
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }
    var paths = pathList(await VL.open({ multiple: true }));
    paths.forEach(function (p) {
      var name = baseName(p) || p;
      var c = classifyFile(name);
      czAdd(p, name, c, c.store);
    });
  }

  async function czPickFolders() {
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }
    var paths = pathList(await VL.open({ directory: true, multiple: true }));
    paths.forEach(function (p) {
      var comp = folderComponent(p);
      // A folder is tagged by its own name but never counted as stored:
      // the engine decides per file inside it.
      czAdd(p, (comp || 'folder') + '/', classifyFile(comp), false);
    });
  }

  var LEVEL_NOTES = { 1: '速度快，适合常用文件', 6: '速度与体积均衡，日常推荐', 9: '体积最小，压缩稍慢' };
  Array.prototype.forEach.call($('cz-level').querySelectorAll('button'), function (b) {
    b.addEventListener('click', function () {
      Array.prototype.forEach.call($('cz-level').querySelectorAll('button'), function (o) {
        o.classList.toggle('active', o === b);
      });
      // The desktop engine picks its method per file; the level is a
      // preference shown here only.
      $('cz-level-note').textContent = LEVEL_NOTES[b.getAttribute('data-level')];
    });
  });

  $('cz-enc').addEventListener('change', function () { $('cz-pw-row').hidden = !$('cz-enc').checked; });
  $('cz-clear').addEventListener('click', function () { cz.items = []; czRedraw(); });

  function czDone() {
    hideProgress('cz');
    cz.busy = false;
    $('cz-go').textContent = '开始压缩';
    $('cz-go').disabled = cz.items.length === 0;
  }

  async function czStart() {
    if (cz.busy || cz.items.length === 0) return;
    var enc = $('cz-enc').checked;
    var pw = $('cz-pw').value;
    if (enc) {
      if (pw.length < 4) { say('密码至少 4 位'); return; }
      if (pw !== $('cz-pw2').value) { say('两次输入的密码不一致'); return; }
    }
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }

    cz.busy = true;
    $('cz-go').disabled = true;
    $('cz-go').textContent = '压缩中…';
    showProgress('cz', 0);
    try {
      var defaultPath = 'Vorla打包_' + Date.now().toString(36) + (enc ? '.vle' : '.vl');
      var filter = enc ? { name: '加密压缩包', extensions: ['vle'] } : { name: 'Vorla压缩包', extensions: ['vl'] };
      var out = onePath(await VL.save({ defaultPath: defaultPath, filters: [filter] }));
      if (out === null) return;

      setProgress('cz', 10);
      var sources = cz.items.map(function (it) { return it.path; });
      var r = await invoke('arch_create', { sources: sources, outPath: out, password: enc ? pw : null });
      if (!r.ok) {
        showResult('cz-result', true, '压缩失败', '', r.msg || UNKNOWN_ERROR);
        return;
      }
      setProgress('cz', 100);
      var d = r.data || {};
      showResult('cz-result', false, enc ? '压缩并加密完成' : '压缩完成', out,
        d.count + ' 个文件 · ' + fmtSize(d.total_original) + ' → ' + fmtSize(d.total_compressed) +
        (enc ? ' · AES-256 加密' : ''));
    } catch (e) {
      showResult('cz-result', true, '压缩失败', '', failText(e) || UNKNOWN_ERROR);
    } finally {
      czDone();
    }
  }

  $('cz-drop').addEventListener('click', guarded(czPickFiles));
  czFolderBtn.addEventListener('click', guarded(czPickFolders));
  $('cz-go').addEventListener('click', czStart);

  // ---- extract panel -------------------------------------------------------------

  var ex = { path: null, name: '', password: null, entries: [], selection: new Set(), busy: false };

  function exUpdateBar() {
    var has = ex.entries.length > 0;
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
    $('ex-size').textContent = fmtSize(total);

    var warn = $('ex-warn');
    warn.replaceChildren();
    var lines = [];
    var locked = ex.entries.filter(function (e) { return e.locked; }).length;
    if (locked) lines.push(['发现 ', String(locked), ' 个可疑路径条目（含 ../ 或绝对路径），已锁定禁止解压']);
    var exes = files.filter(function (e) { return EX_DANGER.indexOf(extOf(e.name)) >= 0; });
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
      row.appendChild(iconSquare(e));
      row.appendChild(main);
      if (e.locked) row.appendChild(el('span', 'tag lock', '锁定'));
      row.appendChild(el('span', 'row-size', fmtSize(e.size)));
      return row;
    });
    $('ex-list').replaceChildren.apply($('ex-list'), rows);
    $('ex-list').hidden = rows.length === 0;
    exUpdateBar();
  }

  function exBuild(list) {
    ex.entries = (Array.isArray(list) ? list : []).map(function (a) {
      var name = String(a && a.name !== undefined ? a.name : '');
      var c = classifyFile(name);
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

  async function exOpen() {
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }
    var path = onePath(await VL.open({ multiple: false, filters: [{ name: '压缩包', extensions: ['vl', 'zip'] }] }));
    if (path === null) return;

    exReset();
    ex.path = path;
    ex.name = baseName(path);
    ex.password = null;

    var r = await invoke('arch_list', { path: path, password: null });
    if (!r.ok) {
      // Whatever went wrong, the likeliest cure is a password; only the
      // second attempt's message is shown.
      var typed = window.prompt('该压缩包可能设置了密码，请输入密码：');
      if (typed === null || typed === undefined) return;
      r = await invoke('arch_list', { path: path, password: String(typed) });
      if (!r.ok) { say(r.msg || UNKNOWN_ERROR); return; }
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
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }

    ex.busy = true;
    $('ex-go').textContent = '解压中…';
    exUpdateBar();
    try {
      var dir = onePath(await VL.open({ directory: true }));
      if (dir === null) return;
      var r = await invoke('arch_extract', {
        path: ex.path,
        names: taken.map(function (e) { return e.name; }),
        outDir: dir,
        password: ex.password
      });
      if (!r.ok) {
        showResult('ex-result', true, '解压失败', '', r.msg || UNKNOWN_ERROR);
        return;
      }
      var d = r.data || {};
      var errors = Array.isArray(d.errors) ? d.errors : [];
      var meta = '成功 ' + d.ok + ' 个';
      if (d.failed) meta += '，失败 ' + d.failed + ' 个';
      if (errors.length) meta += ' · ' + errors[0];
      showResult('ex-result', false, '解压完成', dir, meta);
    } catch (e) {
      showResult('ex-result', true, '解压失败', '', failText(e) || UNKNOWN_ERROR);
    } finally {
      ex.busy = false;
      $('ex-go').textContent = '开始解压';
      exUpdateBar();
    }
  }

  $('ex-drop').addEventListener('click', guarded(exOpen));
  $('ex-go').addEventListener('click', exStart);
  // "解压选中" extracts the selection exactly as "开始解压" does.
  $('ex-sel').addEventListener('click', exStart);

  // ---- encrypt / decrypt panel -----------------------------------------------------

  var cr = { mode: 'enc', path: null, name: '', busy: false };

  var CR_TEXT = {
    enc: {
      icon: 'ENC', text: '选择要加密的文件，或拖拽到此处', hint: '任意类型文件均可加密，生成 .vle 文件',
      pw2: '确认密码', go: '加密', busy: '加密中…', filters: [], cmd: 'vle_encrypt', done: '加密完成'
    },
    dec: {
      icon: 'DEC', text: '选择 .vle 加密文件，或拖拽到此处', hint: '仅支持本工具生成的 .vle 加密文件',
      pw2: '（解密无需确认）', go: '解密', busy: '解密中…', filters: [{ name: '加密文件', extensions: ['vle'] }],
      cmd: 'vle_decrypt', done: '解密完成'
    }
  };

  function crRefresh() {
    var t = CR_TEXT[cr.mode];
    $('cr-dz-icon').textContent = t.icon;
    $('cr-dz-text').textContent = t.text;
    $('cr-dz-hint').textContent = t.hint;
    $('cr-pw2').placeholder = t.pw2;
    $('cr-pw2').disabled = cr.mode === 'dec';
    if (!cr.busy) $('cr-go').textContent = t.go;
    $('cr-pw-row').hidden = false;
    $('cr-info').hidden = cr.path === null;
    $('cr-name').textContent = cr.path === null ? '' : cr.name;
    $('cr-size').textContent = '';
    $('cr-go').disabled = cr.busy || cr.path === null || $('cr-pw').value === '';
  }

  // Proposed output names: "report.pdf" -> "report.vle", "notes." ->
  // "notes..vle"; "report.VLE" -> "report".
  function crDefaultName(mode, name) {
    if (mode === 'enc') {
      var i = name.lastIndexOf('.');
      if (i >= 0 && i < name.length - 1) return name.slice(0, i) + '.vle';
      return name + '.vle';
    }
    return /\.vle$/i.test(name) ? name.slice(0, -4) : name;
  }

  Array.prototype.forEach.call($('cr-mode').querySelectorAll('button'), function (b) {
    b.addEventListener('click', function () {
      cr.mode = b.getAttribute('data-mode') === 'dec' ? 'dec' : 'enc';
      Array.prototype.forEach.call($('cr-mode').querySelectorAll('button'), function (o) {
        o.classList.toggle('active', o === b);
      });
      cr.path = null;
      cr.name = '';
      $('cr-pw').value = '';
      $('cr-pw2').value = '';
      $('cr-result').hidden = true;
      crRefresh();
    });
  });

  async function crPick() {
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }
    var path = onePath(await VL.open({ multiple: false, filters: CR_TEXT[cr.mode].filters }));
    if (path === null) return;
    cr.path = path;
    cr.name = baseName(path);
    crRefresh();
  }

  async function crStart() {
    if (cr.busy || cr.path === null) return;
    var mode = cr.mode;
    var t = CR_TEXT[mode];
    var pw = $('cr-pw').value;
    if (pw === '') { say('请输入密码'); return; }
    if (mode === 'enc') {
      if (pw.length < 4) { say('密码至少 4 位'); return; }
      if (pw !== $('cr-pw2').value) { say('两次输入的密码不一致'); return; }
    }
    if (!IS_DESKTOP) { say(DESKTOP_ONLY); return; }

    cr.busy = true;
    $('cr-go').disabled = true;
    $('cr-go').textContent = t.busy;
    showProgress('cr', 0);
    try {
      var out = onePath(await VL.save({ defaultPath: crDefaultName(mode, cr.name) }));
      if (out === null) return;
      setProgress('cr', 40);
      var r = await invoke(t.cmd, { inPath: cr.path, outPath: out, password: pw });
      if (!r.ok) {
        showResult('cr-result', true, '操作失败', '', r.msg || UNKNOWN_ERROR);
        return;
      }
      setProgress('cr', 100);
      showResult('cr-result', false, t.done, out, 'AES-256 · 已写入磁盘');
    } catch (e) {
      showResult('cr-result', true, '操作失败', '', failText(e) || UNKNOWN_ERROR);
    } finally {
      hideProgress('cr');
      cr.busy = false;
      $('cr-go').textContent = CR_TEXT[cr.mode].go;
      $('cr-go').disabled = cr.path === null || $('cr-pw').value === '';
    }
  }

  $('cr-drop').addEventListener('click', guarded(crPick));
  $('cr-pw').addEventListener('input', crRefresh);
  $('cr-go').addEventListener('click', crStart);

  // ---- exposed for tests and the console -------------------------------------

  window.IS_DESKTOP = IS_DESKTOP;
  window.fmtSize = fmtSize;
  window.classifyFile = classifyFile;
  window.showResult = showResult;
})();
