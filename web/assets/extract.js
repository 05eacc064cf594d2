/* Vorla解压缩 page: the extract panel (the list of a .vl or ZIP package
 * through arch_list, the chosen entries out through arch_extract). */
(function () {
  'use strict';

  var P = window.VLPage;
  var $ = P.$;
  var el = P.el;
  var T = P.T;

  // Executables get a warning before they are taken out. A page-only list:
  // the engine treats these names like any other.
  var EX_DANGER = ['exe', 'bat', 'cmd', 'com', 'ps1', 'vbs', 'scr', 'msi', 'dll'];

  // The list draws only the rows in view: an archive may hold hundreds of
  // thousands of entries, and one element each would take minutes and
  // gigabytes. Rows have one fixed height (site.css .entrylist .row), so a
  // row's place follows from its index alone.
  var ROW_H = 25;
  var VIEW_ROWS = 12;  // the list's height in rows at most, in a browser
  var OVERSCAN = 4;    // rows drawn beyond each edge, so a scroll step shows no gap
  // Browsers cap an element's height (Chromium near 33.5 million pixels):
  // past this the scroll range stands for all rows in proportion.
  var MAX_SPACE = 8000000;

  var ex = {
    path: null, name: '', password: null,
    savedRef: null,       // a saved password that opens the archive, as the window's reference to it
    entries: [],          // every entry, folders too, in archive order
    files: [],            // the entries that get a row
    matched: [],          // files after the filter, in the chosen order
    matchedFree: 0,       // how many of them are not locked
    shown: [],            // the rows: matched files, or in the folder view folders and the files of open ones
    open: new Set(),      // folder view: the folders shown open (their paths)
    selection: new Set(), // ticked entries, in the order they were ticked
    busy: false,
    active: -1,           // the row the keyboard is on (index in shown), or -1
    opening: false,       // an archive is being opened (listed, or its password asked)
    loading: 0,           // the listing in flight; a newer one wins
    // Entries handed to an application, by the written copy's path: the
    // archive and the entry each came from (edit.js offers a changed one
    // back to the archive).
    opened: new Map()
  };

  function exUpdateBar() {
    var has = ex.entries.length > 0;
    var some = ex.selection.size > 0;
    if (!ex.busy) {
      $('ex-all').textContent = T('ex.all');
      $('ex-go').textContent = T('ex.go');
      $('ex-test').textContent = T('ex.test');
    }
    $('ex-sel-count').textContent = String(ex.selection.size);
    $('ex-go').disabled = !some || ex.busy;
    $('ex-all').disabled = !has || ex.busy;
    $('ex-test').disabled = !has || ex.busy;
    // The button that does what the user most likely wants stands out:
    // everything until something is ticked, then the ticked entries.
    $('ex-all').classList.toggle('primary', !some);
    $('ex-all').classList.toggle('grey', some);
    $('ex-go').classList.toggle('primary', some);
    $('ex-go').classList.toggle('grey', !some);
    $('ex-bar').hidden = !has;
    // Where "全部解压" puts the files, while it is the button that stands out.
    $('ex-dest').hidden = some || !ex.dest;
    $('panel-extract').classList.toggle('ex-open', has);
    $('ex-tools').hidden = ex.files.length === 0;
    // Ticks hold unlocked files only: without a filter every tick is in view
    // and counting them takes no walk over the list.
    var free = ex.matchedFree, ticked = 0;
    if (ex.matched.length === ex.files.length) {
      ticked = ex.selection.size;
    } else {
      for (var i = 0; i < ex.matched.length; i++) if (ex.selection.has(ex.matched[i])) ticked++;
    }
    var all = $('ex-check-all');
    all.checked = free > 0 && ticked === free;
    all.indeterminate = ticked > 0 && ticked < free;
    all.disabled = free === 0;
    exRecentShown();
    if (window.VLEdit) window.VLEdit.sync();
  }

  function exReset() {
    ex.active = -1;
    ex.stamp = null;
    ex.editable = false;
    ex.entries = [];
    ex.files = [];
    ex.matched = [];
    ex.matchedFree = 0;
    ex.shown = [];
    ex.open = new Set();
    ex.tree = null;
    ex.selection = new Set();
    ex.dest = null;
    $('ex-dest').textContent = '';
    $('ex-info').hidden = true;
    $('ex-warn').hidden = true;
    $('ex-warn').replaceChildren();
    $('ex-bar').hidden = true;
    $('ex-filter').value = '';
    $('ex-sort').value = '';
    $('ex-encoding').value = ex.encoding = '';
    $('ex-match').textContent = '';
    $('ex-rows').replaceChildren();
    $('ex-rows').style.height = '0px';
    $('ex-list').hidden = true;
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

  // ---- the rows in view ----------------------------------------------------

  function exRow(e, top) {
    if (e.folder) return exFolderRow(e, top);
    if (!e.cls) {
      var c = P.classifyFile(e.name);
      e.cls = c.cls;
      e.icon = c.icon;
    }
    var row = el('label', 'row' + (e.locked ? ' locked' : ''));
    row.style.top = top + 'px';
    row.vlEntry = e;
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'row-check';
    box.checked = ex.selection.has(e);
    box.disabled = e.locked;
    box.addEventListener('change', function () {
      if (box.checked) ex.selection.add(e); else ex.selection.delete(e);
      row.setAttribute('aria-selected', box.checked ? 'true' : 'false');
      exUpdateBar();
    });
    var main = el('span', 'row-main');
    // In the folder view a file row shows its last name part, indented.
    var inTree = ex.tree !== null;
    main.appendChild(el('span', 'row-name', inTree && !e.locked ? P.baseName(e.name) : e.name));
    main.lastChild.title = e.name;
    if (inTree) row.style.paddingLeft = (14 + 22 * e.depth) + 'px';
    main.appendChild(el('span', 'row-sub', e.locked ? T('ex.rowLocked') : e.encrypted ? T('ex.rowEncrypted', { label: e.label }) : e.label));
    row.appendChild(box);
    row.appendChild(P.iconSquare(e));
    row.appendChild(main);
    if (e.locked) row.appendChild(el('span', 'tag lock', T('ex.locked')));
    row.appendChild(el('span', 'row-size', P.fmtSize(e.size)));
    return row;
  }

  // ---- the folder view -------------------------------------------------------

  // Past this many files the folders start closed.
  var OPEN_FOLDERS_UP_TO = 300;

  // Folders of the matched files: {path, name, depth, dirs, files, all},
  // `all` every file below it, in order. Files without a folder sit at the top level.
  function exTree(files) {
    var root = { path: '', depth: -1, dirs: [], files: [], all: [], index: {} };
    for (var i = 0; i < files.length; i++) {
      var f = files[i];
      var node = root;
      node.all.push(f);
      if (f.locked) {  // a suspicious path is shown whole, outside any folder
        f.depth = 0;
        root.files.push(f);
        continue;
      }
      var parts = f.name.split('/');
      for (var k = 0; k < parts.length - 1; k++) {
        if (parts[k] === '') continue;
        var path = node.path ? node.path + '/' + parts[k] : parts[k];
        var next = node.index[path];
        if (!next) {
          next = { folder: true, path: path, name: parts[k], depth: node.depth + 1, dirs: [], files: [], all: [], index: {} };
          node.index[path] = next;
          node.dirs.push(next);
        }
        node = next;
        node.all.push(f);
      }
      f.depth = node.depth + 1;
      node.files.push(f);
    }
    return root;
  }

  // The rows of the folder view: each folder, and inside the open ones
  // their folders and files. A filter opens every folder that holds a match.
  function exTreeRows(root, all) {
    var rows = [];
    (function walk(node) {
      node.dirs.forEach(function (d) {
        rows.push(d);
        if (all || ex.open.has(d.path)) walk(d);
      });
      for (var i = 0; i < node.files.length; i++) rows.push(node.files[i]);
    })(root);
    return rows;
  }

  function exFolderRow(d, top) {
    var row = el('div', 'row folder-row');
    row.style.top = top + 'px';
    row.vlEntry = d;
    row.style.paddingLeft = (14 + 22 * d.depth) + 'px';
    var free = 0, ticked = 0, size = 0;
    for (var i = 0; i < d.all.length; i++) {
      var f = d.all[i];
      if (typeof f.size === 'number') size += f.size;
      if (f.locked) continue;
      free++;
      if (ex.selection.has(f)) ticked++;
    }
    var box = document.createElement('input');
    box.type = 'checkbox';
    box.className = 'row-check';
    box.checked = free > 0 && ticked === free;
    box.indeterminate = ticked > 0 && ticked < free;
    box.disabled = free === 0;
    box.title = T('ex.tickFolder');
    box.addEventListener('change', function () {
      d.all.forEach(function (f) {
        if (f.locked) return;
        if (box.checked) ex.selection.add(f); else ex.selection.delete(f);
      });
      exPaint();
      exUpdateBar();
    });
    var open = ex.open.has(d.path) || $('ex-filter').value.trim() !== '';
    var toggle = el('button', 'folder-toggle', open ? '▾' : '▸');
    toggle.type = 'button';
    toggle.setAttribute('aria-expanded', String(open));
    var main = el('span', 'row-main');
    main.appendChild(el('span', 'row-name', d.name + '/'));
    main.lastChild.title = d.path + '/';
    main.appendChild(el('span', 'row-sub', T('ex.nFiles', { n: d.all.length })));
    var flip = function () {
      if (ex.open.has(d.path)) ex.open.delete(d.path); else ex.open.add(d.path);
      exRefreshRows();
    };
    toggle.addEventListener('click', flip);
    main.addEventListener('click', flip);
    row.appendChild(box);
    row.appendChild(toggle);
    row.appendChild(main);
    row.appendChild(el('span', 'row-size', P.fmtSize(size)));
    return row;
  }

  function exSpace(n) { return Math.min(n * ROW_H, MAX_SPACE); }

  // Draws the rows that meet the list's visible part, and no others.
  function exPaint() {
    var list = $('ex-list');
    var n = ex.shown.length;
    var height = list.clientHeight || Math.min(n, VIEW_ROWS) * ROW_H;
    var top = list.scrollTop;
    // The row (fractional) at the top edge: the scroll offset in rows, or,
    // for a list taller than MAX_SPACE, the same share of all rows.
    var space = exSpace(n);
    var at = space === n * ROW_H ? top / ROW_H
      : top / Math.max(1, space - height) * Math.max(0, n - height / ROW_H);
    var first = Math.max(0, Math.floor(at) - OVERSCAN);
    var last = Math.min(n, Math.ceil(at + height / ROW_H) + OVERSCAN);
    var rows = [];
    for (var i = first; i < last; i++) rows.push(exGridRow(exRow(ex.shown[i], Math.round(top + (i - at) * ROW_H)), i));
    $('ex-rows').replaceChildren.apply($('ex-rows'), rows);
    // The focus stays on the list; a screen reader follows the row the keys are on.
    if (ex.active >= first && ex.active < last) list.setAttribute('aria-activedescendant', 'ex-row-' + ex.active);
    else list.removeAttribute('aria-activedescendant');
  }

  // A drawn row as a row of the grid: its place among all rows (only some
  // are drawn), ticked or not, and its parts as cells. The list itself is
  // the one stop of the Tab key; its rows are reached with the arrow keys.
  function exGridRow(row, i) {
    var e = row.vlEntry;
    row.id = 'ex-row-' + i;
    row.vlIndex = i;
    row.setAttribute('role', 'row');
    row.setAttribute('aria-rowindex', String(i + 1));
    var ticked = e.folder ? row.querySelector('.row-check').checked : ex.selection.has(e);
    row.setAttribute('aria-selected', ticked ? 'true' : 'false');
    row.classList.toggle('active', i === ex.active);
    if (e.folder) row.setAttribute('aria-expanded', ex.open.has(e.path) || $('ex-filter').value.trim() !== '' ? 'true' : 'false');
    // The tick box and the folder's toggle are for the mouse: the row says
    // whether it is ticked or open, and Space and the arrows do the same.
    Array.prototype.forEach.call(row.children, function (c) {
      if (c.tagName === 'INPUT' || c.tagName === 'BUTTON') {
        c.tabIndex = -1;
        c.setAttribute('aria-hidden', 'true');
      } else {
        c.setAttribute('role', 'gridcell');
      }
    });
    var icon = row.querySelector('.ficon');
    if (icon) icon.setAttribute('aria-hidden', 'true');
    return row;
  }

  // Scrolls the list so that row i is in view and makes it the keyboard's row.
  function exSetActive(i) {
    var n = ex.shown.length;
    if (n === 0) { ex.active = -1; exPaint(); return; }
    i = Math.max(0, Math.min(n - 1, i));
    ex.active = i;
    var list = $('ex-list');
    var height = list.clientHeight || Math.min(n, VIEW_ROWS) * ROW_H;
    var perView = height / ROW_H;
    var space = exSpace(n);
    var top = list.scrollTop;
    var proportional = space !== n * ROW_H;
    var span = Math.max(0, n - perView);
    var at = !proportional ? top / ROW_H : top / Math.max(1, space - height) * span;
    if (i < at) at = i;
    else if (i + 1 > at + perView) at = i + 1 - perView;
    list.scrollTop = !proportional ? Math.round(at * ROW_H) : Math.round(at / Math.max(1, span) * Math.max(1, space - height));
    exPaint();
    // An open quick view follows the keys as it follows the clicks.
    if (!$('ex-peek').hidden && exOpenable(ex.shown[i]) && ex.shown[i] !== peek.entry) exPeekSoon(ex.shown[i]);
  }

  // Ticks or unticks the entry of row i (a folder of the folder view: every
  // unlocked file below it).
  function exToggleRow(i) {
    var e = ex.shown[i];
    if (!e) return;
    if (e.folder) {
      var free = e.all.filter(function (f) { return !f.locked; });
      var all = free.length > 0 && free.every(function (f) { return ex.selection.has(f); });
      free.forEach(function (f) { if (all) ex.selection.delete(f); else ex.selection.add(f); });
    } else if (!e.locked) {
      if (ex.selection.has(e)) ex.selection.delete(e); else ex.selection.add(e);
    }
    exPaint();
    exUpdateBar();
  }

  function exTickAll(on) {
    ex.matched.forEach(function (e) {
      if (e.locked) return;
      if (on) ex.selection.add(e); else ex.selection.delete(e);
    });
    exPaint();
    exUpdateBar();
  }

  var paintQueued = false;
  function exPaintSoon() {
    if (paintQueued) return;
    paintQueued = true;
    requestAnimationFrame(function () { paintQueued = false; exPaint(); });
  }
  $('ex-list').addEventListener('scroll', exPaintSoon);
  // The window's list grows and shrinks with the window.
  if (typeof ResizeObserver === 'function') new ResizeObserver(exPaintSoon).observe($('ex-list'));

  // The filter and the order give ex.shown; the list starts at its top.
  function exArrange() {
    var needle = $('ex-filter').value.trim().toLowerCase();
    var shown = needle ? ex.files.filter(function (e) {
      if (e.lower === undefined) e.lower = e.name.toLowerCase();
      return e.lower.indexOf(needle) >= 0;
    }) : ex.files.slice();
    var order = $('ex-sort').value;
    // Code-unit order: a locale-aware comparison takes seconds on 100,000 names.
    var byName = function (a, b) { return a.name < b.name ? -1 : a.name > b.name ? 1 : a.index - b.index; };
    var sizeOf = function (e) { return typeof e.size === 'number' ? e.size : -1; };
    if (order === 'name' || order === 'tree') shown.sort(byName);
    else if (order === 'name-desc') shown.sort(function (a, b) { return byName(b, a); });
    else if (order === 'size') shown.sort(function (a, b) { return sizeOf(a) - sizeOf(b) || a.index - b.index; });
    else if (order === 'size-desc') shown.sort(function (a, b) { return sizeOf(b) - sizeOf(a) || a.index - b.index; });
    ex.matched = shown;
    ex.matchedFree = 0;
    for (var i = 0; i < shown.length; i++) if (!shown[i].locked) ex.matchedFree++;
    $('ex-match').textContent = needle ? T('ex.matched', { n: shown.length }) : '';
    ex.tree = order === 'tree' ? exTree(shown) : null;
    ex.active = -1;
    $('ex-list').scrollTop = 0;
    exRefreshRows();
  }

  // The rows from the matched files (the folder view opens and closes
  // folders without filtering again), keeping the scroll offset.
  function exRefreshRows() {
    var filtered = $('ex-filter').value.trim() !== '';
    ex.shown = ex.tree ? exTreeRows(ex.tree, filtered) : ex.matched;
    var n = ex.shown.length;
    var list = $('ex-list');
    if (ex.active >= n) ex.active = n - 1;
    list.setAttribute('aria-rowcount', String(n));
    $('ex-rows').style.height = exSpace(n) + 'px';
    // In the window the list takes the panel's free height (site.css), up
    // to what its rows need; in a browser it shows a few rows.
    if (P.IS_DESKTOP) {
      list.style.height = '';
      list.style.maxHeight = (Math.max(n, 1) * ROW_H + 4) + 'px';
      list.style.minHeight = (Math.min(Math.max(n, 1), 5) * ROW_H + 2) + 'px';
    } else {
      list.style.height = (Math.min(Math.max(n, 1), VIEW_ROWS) * ROW_H + 2) + 'px';
    }
    list.hidden = ex.files.length === 0;
    exPaint();
    exUpdateBar();
  }

  function exDraw() {
    var files = ex.files;
    var dirs = ex.entries.length - files.length;
    var total = 0;
    for (var i = 0; i < files.length; i++) if (typeof files[i].size === 'number') total += files[i].size;
    $('ex-count').textContent = T('ex.nFiles', { n: files.length }) + (dirs ? T('ex.nFolders', { n: dirs }) : '');
    $('ex-size').textContent = P.fmtSize(total);

    var warn = $('ex-warn');
    warn.replaceChildren();
    var lines = [];
    var locked = ex.entries.filter(function (e) { return e.locked; }).length;
    if (locked) lines.push([T('ex.warnLocked1'), String(locked), T('ex.warnLocked2')]);
    var exes = files.filter(function (e) { return EX_DANGER.indexOf(P.extOf(e.name)) >= 0; });
    if (exes.length) {
      var shown = exes.slice(0, 3).map(function (e) { return e.name; }).join(T('list.sep')) + (exes.length > 3 ? T('list.etc') : '');
      lines.push([T('ex.warnExe1'), String(exes.length), T('ex.warnExe2', { names: shown })]);
    }
    lines.forEach(function (l, i) {
      if (i) warn.appendChild(document.createElement('br'));
      warn.appendChild(exWarnLine(l));
    });
    warn.hidden = lines.length === 0;
    exArrange();
  }

  // One entry of the list. The icon is worked out when its row is first drawn.
  function exEntry(i, name, size, label, flags) {
    name = String(name === undefined || name === null ? '' : name);
    return {
      index: i,
      name: name,
      size: typeof size === 'number' ? size : undefined,
      dir: name.endsWith('/'),
      locked: (flags & 1) !== 0,
      // The engine's labels are Chinese; other languages say only whether
      // the entry is stored as it is.
      label: P.LANG !== 'zh' ? T((flags & 4) ? 'ex.labelStored' : 'ex.labelPacked') : typeof label === 'string' ? label : '',
      encrypted: (flags & 2) !== 0
    };
  }

  // The entries of arch_list's answer: column by column (what this page asks
  // for), or one object per entry.
  function exEntries(list) {
    var out = [];
    if (list && !Array.isArray(list) && Array.isArray(list.names)) {
      var names = list.names, sizes = list.sizes || [], labels = list.labels || [], label = list.label || [];
      var flags = list.flags || [];
      out = new Array(names.length);
      for (var k = 0; k < names.length; k++) out[k] = exEntry(k, names[k], sizes[k], labels[label[k]], flags[k] | 0);
      return out;
    }
    var raw = Array.isArray(list) ? list : [];
    for (var i = 0; i < raw.length; i++) {
      var a = raw[i] || {};
      out.push(exEntry(i, a.name, a.original_size, a.algo_label, (a.danger === true ? 1 : 0) | (a.encrypted === true ? 2 : 0)));
    }
    return out;
  }

  function exBuild(list) {
    var entries = exEntries(list);
    var files = [];
    for (var i = 0; i < entries.length; i++) if (!entries[i].dir) files.push(entries[i]);
    ex.entries = entries;
    ex.files = files;
    // Small archives show their folders open in the folder view.
    ex.open = new Set();
    if (files.length <= OPEN_FOLDERS_UP_TO) {
      files.forEach(function (f) {
        var parts = f.name.split('/');
        for (var k = 1; k < parts.length; k++) ex.open.add(parts.slice(0, k).filter(Boolean).join('/'));
      });
    }
    $('ex-name').textContent = ex.name;
    $('ex-info').hidden = false;
    // The open archive's layout first: drawn without it, the list would be
    // laid out as tall as all its rows.
    $('panel-extract').classList.toggle('ex-open', entries.length > 0);
    exDraw();
    exShowDestination();
  }

  // "解压到：…/报告/": where "全部解压" puts the files when the dialog's
  // first folder, the archive's own, is taken; the engine decides it by the
  // same rule as the extraction.
  async function exShowDestination() {
    var ticket = ex.loading;
    var parent = exHome();
    ex.dest = null;
    $('ex-dest').textContent = '';
    if (!P.IS_DESKTOP || !parent || ex.entries.length === 0) { exUpdateBar(); return; }
    // Every unlocked entry, which the engine lists again itself: sending
    // the names of a big archive held the page up longer than listing it.
    var args = exWithPassword({ path: ex.path, all: true, parent: parent });
    if (ex.encoding) args.encoding = ex.encoding;
    var r = await P.invoke('extract_destination', args);
    if (ticket !== ex.loading || !r.ok || !r.data) return;
    ex.dest = String(r.data.path || '');
    var shown = r.data.folder === false ? ex.dest : ex.dest + '/';
    $('ex-dest').textContent = T('ex.dest', { path: shown });
    $('ex-dest').title = shown;
    exUpdateBar();
  }

  // The archives this panel opens, as the engine lists them: the open
  // dialog's filter, and the test a dropped or launched file must pass.
  // Compound suffixes ('tar.gz') become globs like *.tar.gz, any letter case.
  var EX_FILTER = { name: T('filter.archives'), extensions: (P.ENGINE.archiveSuffixes || []).slice() };

  // The open dialog also offers .vle: sealed archives were long given that
  // name. An encrypted file opened here is named as such, with the way to
  // the decrypt panel.
  var EX_DIALOG_FILTER = { name: EX_FILTER.name, extensions: EX_FILTER.extensions.concat(['vle']) };

  function exAccepts(path) {
    var lower = String(path).toLowerCase();
    return EX_FILTER.extensions.some(function (ext) { return lower.endsWith('.' + ext); });
  }

  // ---- opening an archive --------------------------------------------------

  function exLoading(on) {
    $('ex-loading').hidden = !on;
    $('ex-drop').classList.toggle('busy', on);
    exRecentShown();
  }

  // ---- the password book -------------------------------------------------------

  var BOOK = window.VLBook && window.VLBook.present ? window.VLBook : null;

  // The archive's password in a command's arguments: the one typed, or the
  // reference to a saved one, which the window swaps for the password.
  function exWithPassword(args) {
    args.password = ex.password;
    if (ex.savedRef !== null) args.savedPassword = ex.savedRef;
    return args;
  }
  function exHasPassword() { return ex.password !== null || ex.savedRef !== null; }

  // Before the user is asked: whether a saved password opens the archive
  // (the window tries them, newest first, without writing anything).
  async function exTrySaved() {
    if (!BOOK) return false;
    var ref = await BOOK.tryFor(ex.path, ex.encoding);
    if (ref === null) return false;
    ex.savedRef = ref;
    ex.password = null;
    return true;
  }

  // Remembers a password that proved right when its prompt's box was ticked.
  function exKeep(password) {
    if (!BOOK) return;
    BOOK.keep($('pw-ask-remember'), password, ex.name).catch(function () {});
  }

  // ---- recent archives -----------------------------------------------------------

  // The archives opened last, from the desktop's recent files, while no
  // archive is open; one that is gone is shown as such and cannot be chosen.
  var HAS_RECENT = P.IS_DESKTOP && typeof P.VL.recent === 'function';
  function exRecentShown() {
    $('ex-recent').hidden = !HAS_RECENT || ex.entries.length > 0 || ex.opening ||
      $('ex-recent-items').children.length === 0;
  }
  async function exRecent() {
    if (!HAS_RECENT) return;
    var list = await P.VL.recent('list').catch(function () { return []; });
    var rows = (Array.isArray(list) ? list : []).filter(function (it) {
      return it && typeof it.path === 'string';
    }).map(function (it) {
      var b = el('button', 'recent-item' + (it.exists ? '' : ' missing'));
      b.type = 'button';
      b.appendChild(el('span', 'recent-name', typeof it.name === 'string' && it.name ? it.name : P.baseName(it.path)));
      b.appendChild(el('span', 'recent-where', (it.exists ? '' : T('recent.gone')) + P.folderOf(it.path)));
      b.title = it.path;
      b.disabled = !it.exists;
      b.addEventListener('click', function () {
        if (ex.busy) return;
        exLoad(it.path).catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
      });
      return b;
    });
    $('ex-recent-items').replaceChildren.apply($('ex-recent-items'), rows);
    exRecentShown();
  }
  exRecent();

  var EX_WRONG_PASSWORD = T('pw.wrong');

  // Asks for a password in the page: a masked field with a show/hide
  // toggle; Enter or 确定 gives the text, Escape or 取消 gives null. Never
  // window.prompt, which shows what is typed.
  // With `check`, an answer is tried before the dialog closes: check(text)
  // resolves true (right: the dialog gives it), false (wrong: the dialog
  // says so and asks again in place) or rejects (the dialog closes and the
  // promise rejects with it). `wrong` opens the dialog saying the last
  // password was wrong; `wrongText` says so in other words than the usual.
  function exAskPassword(message, check, wrong, wrongText) {
    var mask = $('pw-ask');
    var input = $('pw-ask-input');
    var show = $('pw-ask-show');
    var error = $('pw-ask-error');
    $('pw-ask-msg').textContent = message;
    error.textContent = wrongText || EX_WRONG_PASSWORD;
    error.hidden = !wrong;
    input.value = '';
    input.type = 'password';
    show.textContent = T('pw.show');
    show.setAttribute('aria-pressed', 'false');
    if (BOOK) BOOK.offer($('pw-ask-remember-row'), $('pw-ask-remember')).catch(function () {});
    mask.hidden = false;
    input.focus();
    return new Promise(function (resolve, reject) {
      var checking = false;
      function toggle() {
        var shown = input.type === 'password';
        input.type = shown ? 'text' : 'password';
        show.textContent = shown ? T('pw.hide') : T('pw.show');
        show.setAttribute('aria-pressed', shown ? 'true' : 'false');
        input.focus();
      }
      function busy(on) {
        checking = on;
        input.disabled = on;
        $('pw-ask-ok').disabled = on;
        $('pw-ask-ok').textContent = on ? T('pw.checking') : T('btn.ok');
      }
      // Closes the dialog; it gives `value`, or fails with `failure` when one is given.
      function done(value, failure) {
        busy(false);
        mask.hidden = true;
        input.value = '';
        input.type = 'password';
        show.removeEventListener('click', toggle);
        $('pw-ask-ok').removeEventListener('click', ok);
        $('pw-ask-cancel').removeEventListener('click', cancel);
        document.removeEventListener('keydown', onKey, true);
        if (failure !== undefined) reject(failure);
        else resolve(value);
      }
      async function ok() {
        if (checking) return;
        var value = input.value;
        if (!check) { done(value); return; }
        busy(true);
        var right;
        try {
          right = await check(value);
        } catch (e) {
          done(null, e === undefined ? P.UNKNOWN_ERROR : e);
          return;
        }
        busy(false);
        if (right) { exKeep(value); done(value); return; }
        error.hidden = false;
        input.value = '';
        input.focus();
      }
      function cancel() { if (!checking) done(null); }
      function onKey(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); cancel(); }
        else if (ev.key === 'Enter' && ev.target === input) { ev.preventDefault(); ok(); }
      }
      show.addEventListener('click', toggle);
      $('pw-ask-ok').addEventListener('click', ok);
      $('pw-ask-cancel').addEventListener('click', cancel);
      document.addEventListener('keydown', onKey, true);
    });
  }

  async function exOpen() {
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    if (ex.busy) return;
    var path = P.onePath(await P.VL.open(P.inLastFolder('extract', { multiple: false, filters: [EX_DIALOG_FILTER] })));
    if (path === null) return;
    await exLoad(path);
  }

  // Lists the archive at `path`, asking for a password when the plain
  // listing fails.
  // `opts`: the same archive listed again after an edit, or a level of a
  // nested archive: trail (the levels above it), the password, saved
  // password reference and encoding it was listed with before, listed (its
  // plain listing, already made).
  async function exLoad(path, opts) {
    opts = opts || {};

    // The old archive's list, info and result go at once: nothing of it may
    // pass for the new one while that is read.
    exReset();
    exPeekClose();
    $('ex-result').hidden = true;
    $('ex-result').replaceChildren();
    ex.path = path;
    ex.name = P.baseName(path);
    ex.trail = opts.trail || [];
    exDrawTrail();
    if (!ex.trail.length) P.rememberFolder('extract', path);
    ex.password = typeof opts.password === 'string' ? opts.password : null;
    ex.savedRef = typeof opts.savedRef === 'string' ? opts.savedRef : null;
    var ticket = ++ex.loading;
    var mine = function () { return ticket === ex.loading; };

    // Until it is listed or given up (its password question included).
    ex.opening = true;
    exLoading(true);
    try {
      // Taken before the listing: an edit refuses an archive changed since.
      // An archive inside another is a copy in the private folder: edits
      // to it would never reach the outer one, so none are offered.
      var st = await P.invoke('archive_stamp', { path: path });
      if (!mine()) return;
      ex.stamp = st.ok && st.data ? String(st.data.stamp) : null;
      ex.editable = !!(st.ok && st.data && st.data.editable) && !ex.trail.length;
      var first = { path: path, password: ex.password, columns: true };
      if (ex.savedRef !== null) first.savedPassword = ex.savedRef;
      if (opts.encoding) first.encoding = opts.encoding;
      var r = opts.listed || await P.invoke('arch_list', first);
      if (r.ok && opts.encoding) { ex.encoding = opts.encoding; $('ex-encoding').value = opts.encoding; }
      if (!mine()) return;
      // No password opens these: asking for one would only repeat the refusal.
      if (!r.ok && r.code === P.CODES.unsupported_encryption) { exLoading(false); P.say(P.answerText(r)); return; }
      if (!r.ok && r.code === P.CODES.is_encrypted_file) {
        exLoading(false);
        P.showResult('ex-result', true, T('ex.cannotOpen'), ex.name, P.answerText(r));
        if (window.VLFiles) window.VLFiles.offerPanel('ex-result', T('ex.toDecrypt'), 'crypt', path, { mode: 'dec' });
        return;
      }
      if (!r.ok) {
        // A saved password first: the window tries them without asking.
        var ref = BOOK ? await BOOK.tryFor(path) : null;
        if (!mine()) return;
        if (ref !== null) {
          var opened = await P.invoke('arch_list', { path: path, password: null, savedPassword: ref, columns: true });
          if (!mine()) return;
          if (opened.ok) { r = opened; ex.savedRef = ref; }
        }
      }
      if (!r.ok) {
        // Whatever went wrong, the likeliest cure is a password. A wrong one
        // is told in the dialog, which asks again; any other failure of the
        // listing with a password is shown as it is. Encrypted names are
        // known to need one: the question and a wrong answer say so.
        exLoading(false);
        var names = r.code === P.CODES.names_encrypted;
        var listed = null;
        var typed;
        try {
          typed = await exAskPassword(names ? T('ex.askNamesPassword') : EX_ASK_PASSWORD, async function (pw) {
            var again = await P.invoke('arch_list', { path: path, password: pw, columns: true });
            if (again.ok) { listed = again; return true; }
            if (again.code === P.CODES.wrong_password) return false;
            throw P.answerText(again);
          }, false, names ? T('ex.namesWrongPassword') : undefined);
        } catch (e) {
          if (mine()) P.say(P.failText(e) || P.UNKNOWN_ERROR);
          return;
        }
        if (!mine()) return;
        if (typed === null || typed === undefined || listed === null) return;
        r = listed;
        ex.password = String(typed);
      }
      exBuild(r.data);
      // Damage cut the listing short: what is shown is what could be read.
      if (r.damaged) P.say(r.damaged);
      if (HAS_RECENT) P.VL.recent('add', path).then(exRecent, function () {});
    } finally {
      if (mine()) {
        ex.opening = false;
        exLoading(false);
      }
    }
  }

  // ---- ticking, filter, order ----------------------------------------------

  $('ex-check-all').addEventListener('change', function () { exTickAll($('ex-check-all').checked); });
  $('ex-filter').addEventListener('input', exArrange);
  // A hidden panel's list has no height and may lose its scroll offset:
  // the rows are drawn again once it shows.
  document.querySelector('.step[data-nav=extract]').addEventListener('click', function () {
    if (ex.shown.length) exPaint();
  });
  $('ex-sort').addEventListener('change', exArrange);

  // ---- extracting ----------------------------------------------------------

  // Asks once what to do with targets that exist: "overwrite", "skip",
  // "rename", or null when the user backs out.
  function exAskConflict(names) {
    var mask = $('ex-conflict');
    $('ex-cf-title').textContent = T('cf.title', { n: names.length });
    var shown = names.slice(0, 5).join(T('list.sep')) + (names.length > 5 ? T('list.etc') : '');
    $('ex-cf-names').textContent = shown;
    mask.hidden = false;
    $('ex-cf-rename').focus();
    return new Promise(function (resolve) {
      var picks = { 'ex-cf-overwrite': 'overwrite', 'ex-cf-skip': 'skip', 'ex-cf-rename': 'rename', 'ex-cf-cancel': null };
      function done(choice) {
        mask.hidden = true;
        Object.keys(picks).forEach(function (id) { $(id).removeEventListener('click', onClick); });
        document.removeEventListener('keydown', onKey, true);
        resolve(choice);
      }
      function onClick(ev) { done(picks[ev.currentTarget.id]); }
      function onKey(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); done(null); }
      }
      Object.keys(picks).forEach(function (id) { $(id).addEventListener('click', onClick); });
      document.addEventListener('keydown', onKey, true);
    });
  }

  function exShowOutcome(dir, d) {
    var ok = Number(d.ok) || 0;
    var failed = Number(d.failed) || 0;
    var skipped = Number(d.skipped) || 0;
    var errors = Array.isArray(d.errors) ? d.errors : [];
    var meta = T('count.ok', { n: ok });
    if (failed) meta += T('count.failed', { n: failed });
    if (skipped) meta += T('count.skipped', { n: skipped });
    // A failure never shows in the success look.
    var look = failed === 0 ? 'ok' : ok === 0 && skipped === 0 ? 'err' : 'partial';
    var title = look === 'ok' ? T('ex.done') : look === 'partial' ? T('ex.partial') : T('ex.failed');
    P.showOutcome('ex-result', look, title, dir, meta, errors);
  }

  var EX_ASK_PASSWORD = T('ex.askPassword');
  // The entries the engine refused for a wrong password: [{name, line}],
  // `line` the index of the entry's line in d.errors.
  function exWrongList(d) {
    return (Array.isArray(d.wrongPassword) ? d.wrongPassword : []).filter(function (w) {
      return w && typeof w.name === 'string';
    });
  }

  // The names among `names` refused for a wrong password.
  function exWrongPassword(d, names) {
    var wrong = new Set(exWrongList(d).map(function (w) { return w.name; }));
    return names.filter(function (n) { return wrong.has(n); });
  }

  // Whether `pw` opens the open archive's encrypted entries.
  async function exPasswordRight(pw) {
    var args = { path: ex.path, password: pw };
    if (ex.encoding) args.encoding = ex.encoding;
    var d = await P.invokeData('check_password', args);
    return d.right === true || d.needed === false;
  }

  // The first answer with the entries in `retried` replaced by the second's.
  function exJoinOutcomes(first, retried, second) {
    var again = new Set(retried);
    var gone = new Set();
    exWrongList(first).forEach(function (w) { if (again.has(w.name)) gone.add(w.line); });
    var kept = (first.errors || []).filter(function (l, i) { return !gone.has(i); });
    var wrong = exWrongList(second).map(function (w) { return { name: w.name, line: kept.length + w.line }; });
    return {
      ok: (Number(first.ok) || 0) + (Number(second.ok) || 0),
      failed: (Number(first.failed) || 0) - retried.length + (Number(second.failed) || 0),
      skipped: (Number(first.skipped) || 0) + (Number(second.skipped) || 0),
      errors: kept.concat(second.errors || []),
      wrongPassword: wrong
    };
  }

  // Extracts `taken`; `button` shows that it is under way. `smart`: the
  // whole archive, to the folder the engine's smart rule picks below the
  // chosen one (one top-level folder straight in, else a new folder named
  // after the archive); otherwise to the chosen folder itself.
  async function exStart(taken, button, smart) {
    if (ex.busy) return;
    taken = taken.filter(function (e) { return !e.locked; });
    if (taken.length === 0) return;
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }

    await P.busyRun(Object.assign(exTask(button), {
      run: async function (step, command) {
        // The folder dialog starts in the archive's own folder.
        var start = exHome();
        // Encrypted entries need the password before anything is asked,
        // and it is tried on the archive before a folder is chosen.
        var encrypted = taken.some(function (e) { return e.encrypted; });
        if (encrypted && !exHasPassword() && !(await exTrySaved())) {
          var typed = await exAskPassword(EX_ASK_PASSWORD, function (pw) { return exPasswordRight(pw); });
          if (typed === null || typed === undefined) return;
          ex.password = String(typed);
        }
        // A chosen subset is offered a new folder named after the archive;
        // the whole archive finds its own folder below the chosen one.
        var where = { directory: true };
        if (start) where.folder = start;
        var stem = P.archiveStem(ex.path, EX_DIALOG_FILTER.extensions);
        if (stem && !smart) where.newFolder = stem;
        var dir = P.onePath(await P.VL.open(where));
        if (dir === null) return;
        var names = taken.map(function (e) { return e.name; });
        // The whole archive is asked for as such: a list of every name
        // would be copied through the window before the engine saw one.
        var args = exWithPassword(smart ? { path: ex.path, all: true, outDir: dir } : { path: ex.path, names: names, outDir: dir });
        if (ex.encoding) args.encoding = ex.encoding;
        if (smart) {
          // Nothing is ever written over there: the files go to an empty
          // folder or to one the engine makes under a free name.
          args.smart = true;
        } else {
          var clash = await P.invokeData('extract_conflicts', { path: ex.path, names: names, outDir: dir });
          if (Array.isArray(clash) && clash.length) {
            var choice = await exAskConflict(clash);
            if (choice === null) return;
            args.onConflict = choice;
          }
        }
        var d = await command('arch_extract', args);
        // Entries refused for a wrong password are tried again with the next
        // answer, until they open or the user gives up; the others stay done.
        // After a smart extraction they go where the first ones went, plainly.
        var retry = smart ? (d && d.againDir ? { outDir: d.againDir, smart: false } : null) : {};
        for (;;) {
          var wrong = exWrongPassword(d, args.names || names);
          if (!wrong.length || retry === null) break;
          var again = await exAskPassword(EX_ASK_PASSWORD, null, true);
          if (again === null || again === undefined) break;
          ex.password = String(again);
          ex.savedRef = null;
          args = Object.assign({}, args, retry, { names: wrong, password: ex.password });
          delete args.savedPassword;
          delete args.all;
          var second = await command('arch_extract', args);
          // Asked without a check: it proved right once no entry refused it.
          if (!exWrongPassword(second, wrong).length) exKeep(ex.password);
          d = Object.assign(exJoinOutcomes(d, wrong, second), { placed: d.placed });
        }
        exShowDone(dir, d);
        if (smart) exShowDestination();
      }
    }));
  }

  // The panel's long task, shown on `button`, for busyRun: all but its work.
  function exTask(button) {
    return {
      state: ex, button: button, busyText: T('ex.busy'), sync: exUpdateBar,
      progress: 'ex', result: 'ex-result', failTitle: T('ex.failed')
    };
  }

  // `dir` the folder chosen; a smart extraction's answer says where its
  // files went (`placed`), and that is what is shown and opened.
  function exShowDone(dir, d) {
    var where = d && d.placed ? String(d.placed) : dir;
    exShowOutcome(where, d);
    if (window.VLFiles) window.VLFiles.revealButton('ex-result', where);
  }

  // ---- testing the archive ------------------------------------------------------

  // "测试": every entry decoded and checked by the engine (arch_test), nothing
  // written. Passing: "✓ 测试通过 · N 个文件"; else the entries' lines. A
  // wrong password is asked again for as extraction asks, and the whole
  // archive tested again with it.
  async function exTest() {
    if (ex.busy || ex.entries.length === 0) return;
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    await P.busyRun(Object.assign(exTask($('ex-test')), {
      busyText: T('ex.testing'), failTitle: T('ex.testFailed'),
      run: async function (step, command) {
        var encrypted = ex.entries.some(function (e) { return e.encrypted; });
        if (encrypted && ex.password === null) {
          var typed = await exAskPassword(EX_ASK_PASSWORD, function (pw) { return exPasswordRight(pw); });
          if (typed === null || typed === undefined) return;
          ex.password = String(typed);
        }
        var args = { path: ex.path, password: ex.password };
        if (ex.encoding) args.encoding = ex.encoding;
        var d = await command('arch_test', args);
        while (exWrongList(d).length) {
          var again = await exAskPassword(EX_ASK_PASSWORD, null, true);
          if (again === null || again === undefined) break;
          ex.password = String(again);
          d = await command('arch_test', Object.assign({}, args, { password: ex.password }));
        }
        exShowTested(d);
      }
    }));
  }

  function exShowTested(d) {
    var ok = Number(d.ok) || 0;
    var failed = Number(d.failed) || 0;
    if (failed === 0) {
      P.showOutcome('ex-result', 'ok', T('ex.testPassed', { n: ok }), ex.name, '', []);
      return;
    }
    P.showOutcome('ex-result', ok === 0 ? 'err' : 'partial', T('ex.testProblems'), ex.name,
      T('ex.testCounts', { ok: ok, failed: failed }), Array.isArray(d.errors) ? d.errors : []);
  }

  // ---- opening one entry -------------------------------------------------------

  // The entry written whole into a private folder of the program's (with
  // the archive's password, a saved one tried and then asked first when it
  // is encrypted): its path, or null when the user backed out or it failed
  // (then said).
  async function exWriteEntry(e) {
    if (e.encrypted && !exHasPassword() && !(await exTrySaved())) {
      var typed = await exAskPassword(EX_ASK_PASSWORD, function (pw) { return exPasswordRight(pw); });
      if (typed === null || typed === undefined) return null;
      ex.password = String(typed);
    }
    var args = exWithPassword({ path: ex.path, name: e.name });
    if (ex.encoding) args.encoding = ex.encoding;
    if (typeof e.size === 'number' && e.size > OPEN_QUIETLY_UP_TO) {
      // A large entry takes a while: the panel's bar, 取消 and result box,
      // as an extraction has them.
      var written = null;
      await P.busyRun(Object.assign(exTask($('ex-go')), {
        busyText: T('ex.opening'), failTitle: T('ex.cannotOpen'),
        run: async function (step, command) { written = String(await command('entry_open', args)); }
      }));
      return written;
    }
    var r = await P.invoke('entry_open', args);
    if (!r.ok) { P.say(P.answerText(r)); return null; }
    return String(r.data);
  }
  var OPEN_QUIETLY_UP_TO = 8 * 1024 * 1024;

  function exOpenable(e) { return !!e && !e.folder && !e.locked; }

  // Double-click or Enter on an entry: an archive inside the archive opens
  // in the list (its name says so and its content bears it out); any other
  // file opens with the desktop's default application for its type.
  // Folders and locked entries are not opened.
  async function exOpenEntry(e) {
    if (!exOpenable(e) || ex.busy) return;
    if (!P.IS_DESKTOP || typeof P.VL.openFile !== 'function') return;
    var written = await exWriteEntry(e);
    if (written === null) return;
    var from = { archive: ex.path, name: e.name };
    if (exAccepts(e.name) && await exDescend(written)) return;
    try {
      await P.VL.openFile(written);
      ex.opened.set(written, from);
    } catch (err) {
      P.say(P.failText(err) || P.UNKNOWN_ERROR);
    }
  }

  // 打开方式…: the desktop's application chooser for the entry.
  async function exOpenEntryWith(e) {
    if (!exOpenable(e) || ex.busy) return;
    if (!P.IS_DESKTOP || typeof P.VL.openWith !== 'function') return;
    var written = await exWriteEntry(e);
    if (written === null) return;
    var from = { archive: ex.path, name: e.name };
    try {
      // Kept even when the user backs out: the shell watches only a file it
      // handed to an application, so such a copy never reports a change.
      ex.opened.set(written, from);
      await P.VL.openWith(written);
    } catch (err) {
      P.say(P.failText(err) || P.UNKNOWN_ERROR);
    }
  }

  function exOpenRow(target) {
    var row = target && target.closest && target.closest('.row');
    if (!row || !row.vlEntry) return false;
    exOpenEntry(row.vlEntry).catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
    return true;
  }
  $('ex-rows').addEventListener('dblclick', function (ev) { exOpenRow(ev.target); });
  $('ex-list').addEventListener('keydown', function (ev) {
    if (ev.key !== 'Enter' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    if (ev.target === $('ex-list')) return;  // the keyboard's row: below
    if (exOpenRow(ev.target)) ev.preventDefault();
  });

  // The keys of the list (its rows are not focused one by one): arrows,
  // Home/End and Page Up/Down move, Space ticks, Enter opens an entry or a
  // folder of the folder view, Left/Right close and open a folder, Ctrl+A
  // ticks every entry shown.
  $('ex-list').addEventListener('keydown', function (ev) {
    if (ev.target !== $('ex-list') || ev.altKey || ev.metaKey) return;
    var n = ex.shown.length;
    if (!n) return;
    var i = ex.active < 0 ? 0 : ex.active;
    var page = Math.max(1, Math.floor(($('ex-list').clientHeight || ROW_H) / ROW_H) - 1);
    if (ev.ctrlKey) {
      if (ev.key === 'a' || ev.key === 'A') {
        ev.preventDefault();
        exTickAll(!(ex.matchedFree > 0 && ex.matched.every(function (e) { return e.locked || ex.selection.has(e); })));
      }
      return;
    }
    var to = { ArrowDown: i + 1, ArrowUp: i - 1, Home: 0, End: n - 1, PageDown: i + page, PageUp: i - page }[ev.key];
    if (ex.active < 0 && to !== undefined && ev.key !== 'Home' && ev.key !== 'End') to = 0;
    var e = ex.shown[i];
    if (to !== undefined) { ev.preventDefault(); exSetActive(to); return; }
    if (ev.key === ' ') { ev.preventDefault(); ex.active = i; exToggleRow(i); return; }
    if (e && e.folder && (ev.key === 'Enter' || ev.key === 'ArrowRight' || ev.key === 'ArrowLeft')) {
      var isOpen = ex.open.has(e.path);
      if ((ev.key === 'ArrowRight' && isOpen) || (ev.key === 'ArrowLeft' && !isOpen)) return;
      ev.preventDefault();
      ex.active = i;
      if (isOpen) ex.open.delete(e.path); else ex.open.add(e.path);
      exRefreshRows();
      return;
    }
    if (ev.key === 'Enter' && e) {
      ev.preventDefault();
      exOpenEntry(e).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); });
    }
  });
  // Marks row i as the keyboard's row among the rows drawn, without drawing
  // them again (a click in progress must find its row still there).
  function exMarkActive(i) {
    ex.active = i;
    var at = null;
    Array.prototype.forEach.call($('ex-rows').children, function (r) {
      r.classList.toggle('active', r.vlIndex === i);
      if (r.vlIndex === i) at = r;
    });
    if (at) $('ex-list').setAttribute('aria-activedescendant', at.id);
  }
  // The list gets the focus on its first row in view.
  $('ex-list').addEventListener('focus', function () {
    if (ex.active >= 0 || !ex.shown.length) return;
    var first = null;
    var top = $('ex-list').getBoundingClientRect().top;
    Array.prototype.forEach.call($('ex-rows').children, function (r) {
      if (first === null && r.getBoundingClientRect().top >= top - 1) first = r.vlIndex;
    });
    exMarkActive(first === null ? 0 : first);
  });
  // A click makes its row the keyboard's row.
  $('ex-rows').addEventListener('mousedown', function (ev) {
    var row = ev.target.closest ? ev.target.closest('.row') : null;
    if (row && typeof row.vlIndex === 'number') exMarkActive(row.vlIndex);
    // A press on a row may keep the focus where it was (a drag out starts
    // there): the list takes it, as a click on it would give it.
    if (row && document.activeElement !== $('ex-list')) $('ex-list').focus({ preventScroll: true });
  });

  // ---- dragging entries out ---------------------------------------------------

  // Pressing on a row and moving it a few pixels with the button held drags
  // the entry out (or every ticked entry, when it is one of them); the
  // window's own drag source takes over from there, so that file managers
  // get a list of files under X11 and Wayland alike.
  var DRAG_SLOP = 6;
  var press = null;
  function exDragItems(e) {
    var taken = ex.selection.has(e) ? Array.from(ex.selection) : [e];
    var items = [], names = [], seen = new Set();
    taken.forEach(function (t) {
      var files = t.folder ? t.all.filter(function (f) { return !f.locked; }) : t.locked ? [] : [t];
      if (!files.length && !t.folder) return;
      items.push(t.folder ? t.path + '/' : t.name);
      files.forEach(function (f) { if (!seen.has(f.name)) { seen.add(f.name); names.push(f.name); } });
    });
    return { items: items, names: names };
  }
  $('ex-rows').addEventListener('mousedown', function (ev) {
    press = null;
    if (ev.button !== 0 || !P.IS_DESKTOP || typeof P.VL.dragOut !== 'function') return;
    var row = ev.target.closest ? ev.target.closest('.row') : null;
    if (ev.detail > 1 || !row || !row.vlEntry || row.vlEntry.locked) return;
    if (ev.target.closest('.folder-toggle')) return;
    press = { entry: row.vlEntry, x: ev.clientX, y: ev.clientY };
    // Not the web view's own text selection or drag, which would otherwise
    // start from the same press and take the pointer.
    if (ev.target.tagName !== 'INPUT') ev.preventDefault();
  });
  document.addEventListener('mouseup', function () { press = null; });
  // The click that ends a drag (where the window's drag did not take the
  // button over) ticks nothing.
  var dragged = false;
  $('ex-rows').addEventListener('click', function (ev) {
    if (!dragged) return;
    dragged = false;
    ev.preventDefault();
    ev.stopPropagation();
  }, true);
  $('ex-rows').addEventListener('mousedown', function () { dragged = false; }, true);
  document.addEventListener('mousemove', function (ev) {
    if (!press || (ev.buttons & 1) === 0) { press = null; return; }
    if (Math.abs(ev.clientX - press.x) < DRAG_SLOP && Math.abs(ev.clientY - press.y) < DRAG_SLOP) return;
    var e = press.entry;
    press = null;
    if (ex.busy) return;
    var what = exDragItems(e);
    if (!what.items.length) return;
    if (what.names.some(function (n) {
      var f = ex.entries.find(function (x) { return x.name === n; });
      return f && f.encrypted;
    }) && !exHasPassword()) { P.say(T('ex.dragLocked')); return; }
    ev.preventDefault();
    dragged = true;
    var args = exWithPassword({ path: ex.path, names: what.names, items: what.items });
    if (ex.encoding) args.encoding = ex.encoding;
    Promise.resolve(P.VL.dragOut(args)).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); });
  });

  // ---- archives inside archives ---------------------------------------------

  // The levels above the open archive, outermost first: {path, name,
  // password, encoding}. An inner archive is read from its copy in the
  // private folder; the list goes back up through the path bar.
  ex.trail = [];

  // The folder the user's own archive sits in: dialogs start there and the
  // smart destination is found there, also for an archive inside it.
  function exHome() {
    return P.folderOf(ex.trail.length ? ex.trail[0].path : ex.path);
  }

  // Opens the archive written at `inner` one level below the open one.
  // False (nothing changed) when its content is no archive after all.
  async function exDescend(inner) {
    var r = await P.invoke('arch_list', { path: inner, password: null, columns: true });
    var locked = !r.ok && P.asksPassword(r.code);
    if (!r.ok && !locked) return false;
    var trail = ex.trail.concat([{ path: ex.path, name: ex.name, password: ex.password, savedRef: ex.savedRef,
      encoding: ex.encoding || '' }]);
    await exLoad(inner, { trail: trail, listed: r.ok ? r : null });
    exListKeepsFocus();
    return true;
  }

  // Listing another level hides and redraws the list, which drops the
  // focus (from the list, or from the path bar's button that went away):
  // the keys stay on the list.
  function exListKeepsFocus() {
    var at = document.activeElement;
    if ((!at || at === document.body) && !$('ex-list').hidden) $('ex-list').focus();
  }

  // Back up to level `i` of the trail.
  function exAscend(i) {
    if (ex.busy || i < 0 || i >= ex.trail.length) return;
    var level = ex.trail[i];
    exLoad(level.path, { trail: ex.trail.slice(0, i), password: level.password, savedRef: level.savedRef,
      encoding: level.encoding })
      .then(exListKeepsFocus)
      .catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
  }

  // 外层.zip › 内层.7z › …: shown only inside a nested archive.
  function exDrawTrail() {
    var bar = $('ex-trail');
    var parts = [];
    ex.trail.forEach(function (level, i) {
      var b = el('button', 'trail-up', level.name);
      b.type = 'button';
      b.title = T('ex.trailUp', { name: level.name });
      b.addEventListener('click', function () { exAscend(i); });
      var sep = el('span', 'trail-sep', '›');
      sep.setAttribute('aria-hidden', 'true');
      parts.push(b, sep);
    });
    if (ex.trail.length) {
      var here = el('span', 'trail-here', ex.name);
      here.setAttribute('aria-current', 'location');
      parts.push(here);
    }
    bar.replaceChildren.apply(bar, parts);
    bar.hidden = ex.trail.length === 0;
  }

  // ---- quick view ----------------------------------------------------------------

  var PEEK_UP_TO = 64 * 1024 * 1024;  // larger entries show their facts only
  var PEEK_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp'];
  var peek = { entry: null, ticket: 0 };

  function exPeekFacts(e, d) {
    var facts = [[T('peek.name'), e.name], [T('peek.size'), P.fmtSize(d && typeof d.size === 'number' ? d.size : e.size)]];
    if (d && typeof d.mtime === 'number') {
      facts.push([T('peek.mtime'), new Date(d.mtime * 1000).toLocaleString(P.LANG === 'zh' ? 'zh-CN' : 'en-GB')]);
    }
    if (e.label) facts.push([T('peek.method'), e.label]);
    if (e.encrypted) facts.push([T('peek.encrypted'), T('peek.yes')]);
    if (d && d.kind === 'text' && d.encoding) facts.push([T('peek.encoding'), String(d.encoding).toUpperCase()]);
    var list = $('ex-peek-facts');
    var items = [];
    facts.forEach(function (f) { items.push(el('dt', null, f[0]), el('dd', null, String(f[1]))); });
    list.replaceChildren.apply(list, items);
  }

  function exPeekClose() {
    // The focus inside the pane goes back to the list it belongs to.
    if ($('ex-peek').contains(document.activeElement) && !$('ex-list').hidden) $('ex-list').focus();
    peek.entry = null;
    peek.ticket++;
    $('ex-peek').hidden = true;
    $('ex-peek-body').replaceChildren();
    $('panel-extract').classList.remove('ex-peeking');
  }

  // Shows `e` in the pane: a raster image drawn from the bytes the engine
  // sniffed (the type is the engine's, never the name's), text as text
  // (markup included: it is never parsed), anything else by its facts.
  async function exPeek(e) {
    if (!exOpenable(e)) return;
    var ticket = ++peek.ticket;
    peek.entry = e;
    $('ex-peek').hidden = false;
    $('panel-extract').classList.add('ex-peeking');
    // Beside the list, below the archive's facts and the path bar.
    var top = ($('ex-tools').hidden ? $('ex-list') : $('ex-tools')).getBoundingClientRect().top;
    $('ex-peek').style.top = Math.max(8, Math.round(top)) + 'px';
    $('ex-peek-name').textContent = P.baseName(e.name);
    $('ex-peek-name').title = e.name;
    $('ex-peek-body').replaceChildren();
    $('ex-peek-state').textContent = '';
    exPeekFacts(e, null);
    var canOpen = P.IS_DESKTOP && typeof P.VL.openFile === 'function';
    $('ex-peek-open').hidden = !canOpen;
    $('ex-peek-open-with').hidden = !(P.IS_DESKTOP && typeof P.VL.openWith === 'function');
    if (!P.IS_DESKTOP) return;
    if (typeof e.size === 'number' && e.size > PEEK_UP_TO) { $('ex-peek-state').textContent = T('peek.tooLarge'); return; }
    if (e.encrypted && !exHasPassword()) { $('ex-peek-state').textContent = T('peek.locked'); return; }
    $('ex-peek-state').textContent = T('peek.reading');
    var args = exWithPassword({ path: ex.path, name: e.name });
    if (ex.encoding) args.encoding = ex.encoding;
    var r = await P.invoke('entry_peek', args);
    if (ticket !== peek.ticket) return;
    $('ex-peek-state').textContent = '';
    if (!r.ok) { $('ex-peek-state').textContent = P.answerText(r); return; }
    var d = r.data || {};
    exPeekFacts(e, d);
    var body = $('ex-peek-body');
    if (d.kind === 'image' && PEEK_TYPES.indexOf(d.type) >= 0 && typeof d.data === 'string') {
      var img = document.createElement('img');
      img.alt = P.baseName(e.name);
      img.src = 'data:' + d.type + ';base64,' + d.data;
      img.addEventListener('error', function () {
        if (ticket === peek.ticket) $('ex-peek-state').textContent = T('peek.badImage');
      });
      body.replaceChildren(img);
    } else if (d.kind === 'text') {
      body.replaceChildren(el('pre', 'peek-text', String(d.text || '')));
      if (d.truncated) $('ex-peek-state').textContent = T('peek.truncated');
    } else {
      $('ex-peek-state').textContent = T('peek.none');
    }
  }
  function exPeekSoon(e) { exPeek(e).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); }); }

  $('ex-peek-close').addEventListener('click', exPeekClose);
  $('ex-peek-open').addEventListener('click', function () {
    if (peek.entry) exOpenEntry(peek.entry).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); });
  });
  $('ex-peek-open-with').addEventListener('click', function () {
    if (peek.entry) exOpenEntryWith(peek.entry).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); });
  });
  // While the pane is open, the entry clicked last is the one it shows.
  $('ex-rows').addEventListener('click', function (ev) {
    if ($('ex-peek').hidden || ev.button !== 0) return;
    var row = ev.target.closest ? ev.target.closest('.row') : null;
    if (row && row.vlEntry && exOpenable(row.vlEntry) && row.vlEntry !== peek.entry) exPeekSoon(row.vlEntry);
  });
  document.addEventListener('keydown', function (ev) {
    if (ev.key !== 'Escape' || ev.defaultPrevented || $('ex-peek').hidden) return;
    if (document.querySelector('.fb-mask:not([hidden])') || !$('ex-menu').hidden || !$('ex-e-list').hidden) return;
    exPeekClose();
  });

  // ---- the list's own menu ----------------------------------------------------

  // Right-click on the list (or the menu key on it) opens the program's menu,
  // never the web view's. `at` is the entry (file or folder of the folder
  // view) under the pointer, or null.
  var menuAt = null;
  function exMenuTicked() {
    if (ex.selection.size) return Array.from(ex.selection);
    if (!menuAt) return [];
    if (menuAt.folder) return menuAt.all.filter(function (f) { return !f.locked; });
    return menuAt.locked ? [] : [menuAt];
  }
  function exMenuOpen(x, y, at) {
    menuAt = at || null;
    var menu = $('ex-menu');
    var one = exOpenable(menuAt);
    $('ex-m-open').disabled = ex.busy || !one;
    $('ex-m-open-with').disabled = ex.busy || !one || !(P.IS_DESKTOP && typeof P.VL.openWith === 'function');
    $('ex-m-peek').disabled = !one;
    $('ex-m-extract').disabled = ex.busy || exMenuTicked().length === 0;
    $('ex-m-all').disabled = ex.matchedFree === 0;
    $('ex-m-copy').disabled = !menuAt && ex.selection.size === 0;
    menu.hidden = false;
    // Inside the window, however near its edge the click was.
    var w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(0, Math.min(x, window.innerWidth - w - 4)) + 'px';
    menu.style.top = Math.max(0, Math.min(y, window.innerHeight - h - 4)) + 'px';
    var first = menu.querySelector('button:not(:disabled)');
    if (first) first.focus();
  }
  function exMenuClose() {
    if ($('ex-menu').hidden) return;
    // Whatever an item does next, the keys are back on the list.
    if ($('ex-menu').contains(document.activeElement) && !$('ex-list').hidden) $('ex-list').focus();
    $('ex-menu').hidden = true;
    menuAt = null;
  }
  $('ex-list').addEventListener('contextmenu', function (ev) {
    ev.preventDefault();
    var row = ev.target.closest ? ev.target.closest('.row') : null;
    // The menu key (no pointer) opens it for what is ticked; with nothing
    // ticked, on the keyboard's row, as a right click there would.
    if (ev.button !== 2) {
      var r = $('ex-list').getBoundingClientRect();
      var on = ex.selection.size === 0 && ex.active >= 0 ? document.getElementById('ex-row-' + ex.active) : null;
      var at = on ? on.getBoundingClientRect() : null;
      exMenuOpen(r.left + 16, at ? at.bottom : r.top + 16, on && on.vlEntry ? on.vlEntry : null);
    } else {
      exMenuOpen(ev.clientX, ev.clientY, row ? row.vlEntry || null : null);
    }
  });
  // The right button opens the menu and nothing else: a row is a label,
  // which some engines would also tick on it.
  ['mousedown', 'mouseup', 'click', 'auxclick'].forEach(function (type) {
    $('ex-list').addEventListener(type, function (ev) {
      if (ev.button === 2) ev.preventDefault();
    }, true);
  });
  // Anywhere else, the page shows no menu at all.
  document.addEventListener('contextmenu', function (ev) {
    if (!ev.defaultPrevented && !(ev.target.closest && ev.target.closest('input[type=text], input[type=search], input[type=password]'))) ev.preventDefault();
  });
  document.addEventListener('mousedown', function (ev) {
    if (!$('ex-menu').contains(ev.target)) exMenuClose();
  }, true);
  document.addEventListener('keydown', function (ev) {
    if ($('ex-menu').hidden) return;
    var items = Array.prototype.filter.call($('ex-menu').querySelectorAll('button'), function (b) { return !b.disabled; });
    var i = items.indexOf(document.activeElement);
    if (ev.key === 'Escape') { ev.preventDefault(); exMenuClose(); $('ex-list').focus(); }
    else if (ev.key === 'ArrowDown' && items.length) { ev.preventDefault(); items[(i + 1) % items.length].focus(); }
    else if (ev.key === 'ArrowUp' && items.length) { ev.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
    else if (ev.key === 'Tab') exMenuClose();
  }, true);
  $('ex-list').addEventListener('scroll', exMenuClose);
  window.addEventListener('blur', exMenuClose);
  window.addEventListener('resize', exMenuClose);

  [['ex-m-open', exOpenEntry], ['ex-m-open-with', exOpenEntryWith], ['ex-m-peek', exPeek]].forEach(function (item) {
    $(item[0]).addEventListener('click', function () {
      var e = menuAt;
      exMenuClose();
      if (exOpenable(e)) item[1](e).catch(function (err) { P.say(P.failText(err) || P.UNKNOWN_ERROR); });
    });
  });
  $('ex-m-extract').addEventListener('click', function () {
    var taken = exMenuTicked();
    exMenuClose();
    if (taken.length) exStart(taken, $('ex-go'));
  });
  $('ex-m-all').addEventListener('click', function () {
    exMenuClose();
    ex.matched.forEach(function (e) { if (!e.locked) ex.selection.add(e); });
    exPaint();
    exUpdateBar();
  });
  // The full name in the archive of the entry under the pointer, or of every
  // ticked entry, one per line.
  $('ex-m-copy').addEventListener('click', function () {
    var names = menuAt ? [menuAt.folder ? menuAt.path + '/' : menuAt.name]
      : Array.from(ex.selection).map(function (e) { return e.name; });
    exMenuClose();
    if (!names.length) return;
    var text = names.join('\n');
    var put = P.VL && typeof P.VL.copy === 'function' ? P.VL.copy(text)
      : navigator.clipboard ? navigator.clipboard.writeText(text) : Promise.reject(T('ex.noClipboard'));
    Promise.resolve(put).catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
  });

  // Home and End, Page Up and Page Down move the list wherever the focus is
  // not in a field of its own.
  document.addEventListener('keydown', function (ev) {
    if ($('ex-list').hidden || $('panel-extract').hidden || ev.defaultPrevented) return;
    if (document.querySelector('.fb-mask:not([hidden])') || !$('ex-menu').hidden || !$('ex-e-list').hidden) return;
    var t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'SELECT' || t.tagName === 'TEXTAREA') && t.type !== 'checkbox') return;
    if (t === $('ex-list')) return;  // the list scrolls itself
    var list = $('ex-list');
    var to = { Home: 0, End: list.scrollHeight, PageUp: list.scrollTop - list.clientHeight, PageDown: list.scrollTop + list.clientHeight }[ev.key];
    if (to === undefined || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    ev.preventDefault();
    list.scrollTop = to;
  });

  // An extraction that outlived the page: its progress, 取消 and outcome
  // come back; the list is gone with the old page.
  P.onJob(['arch_extract'], function (job) {
    var dir = String(job.args.outDir || '');
    return { nav: 'extract', task: exTask($('ex-all')), where: dir, done: function (d) { exShowDone(dir, d); } };
  });
  P.onJob(['arch_test'], function (job) {
    var where = String(job.args.path || '');
    return {
      nav: 'extract', task: Object.assign(exTask($('ex-test')), { busyText: T('ex.testing'), failTitle: T('ex.testFailed') }),
      where: where, done: exShowTested
    };
  });

  // A dropped or launched archive opens as if chosen in the dialog; of
  // several only the first.
  if (window.VLFiles) {
    window.VLFiles.panel('extract', {
      accepts: exAccepts,
      take: async function (paths, opts) {
        // Files dropped onto an open archive's list go into it.
        if (opts.drop && window.VLEdit && window.VLEdit.takesDrop(opts.drop)) return window.VLEdit.add(paths);
        if (ex.busy) { P.say(T('ex.busyWait')); return; }
        var archives = paths.filter(function (p) { return opts.any || exAccepts(p) || window.VLFiles.isVle(p); });
        if (!archives.length) { P.say(T('ex.notArchive', { name: P.baseName(paths[0]) })); return; }
        window.VLFiles.ignoredRest(archives, T('what.archive'));
        await exLoad(archives[0]);
      }
    });
  }

  // What the editing tools (edit.js) work with: the state, the listing
  // again, what the menu and the ticks point at, the password question.
  window.VLExtract = Object.freeze({
    state: ex,
    load: exLoad,
    ticked: exMenuTicked,
    menuAt: function () { return menuAt; },
    // The entry or folder the list's keys are on, or null.
    activeEntry: function () { return ex.active >= 0 && ex.active < ex.shown.length ? ex.shown[ex.active] : null; },
    closeMenu: exMenuClose,
    task: exTask,
    sync: exUpdateBar,
    askPassword: exAskPassword,
    passwordRight: exPasswordRight
  });

  // ---- file name encoding ----------------------------------------------------

  // "文件名编码": names stored without a UTF-8 mark are read in the chosen
  // encoding ("" is the engine's guess). A change lists the open archive
  // again at once; extraction sends the same choice, so that the engine
  // finds the names as they were listed. A new archive starts at 自动.
  $('ex-encoding').addEventListener('change', P.guarded(async function () {
    if (!ex.path || ex.busy) return;
    var chosen = $('ex-encoding').value;
    var args = exWithPassword({ path: ex.path, columns: true });
    if (chosen) args.encoding = chosen;
    var ticket = ++ex.loading;
    exLoading(true);
    try {
      var r = await P.invoke('arch_list', args);
      if (ticket !== ex.loading) return;
      if (!r.ok) { $('ex-encoding').value = ex.encoding || ''; P.say(P.answerText(r)); return; }
      ex.encoding = chosen;  // what the rows were listed with
      // Ticks belong to the old names; the filter and the order stay.
      ex.selection = new Set();
      exBuild(r.data);
    } finally {
      if (ticket === ex.loading) exLoading(false);
    }
  }));

  $('ex-drop').addEventListener('click', P.guarded(exOpen));
  // "解压选中" takes the ticked entries, "全部解压" every one.
  $('ex-go').addEventListener('click', function () {
    if (ex.busy || ex.selection.size === 0) return;
    exStart(Array.from(ex.selection), $('ex-go'));
  });
  $('ex-test').addEventListener('click', function () { exTest().catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); }); });
  $('ex-all').addEventListener('click', function () {
    if (ex.busy || ex.entries.length === 0) return;
    exStart(ex.entries.slice(), $('ex-all'), true);
  });
})();
