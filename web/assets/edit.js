/* Vorla解压缩 page: editing the archive open in the extract panel — files
 * and folders added (the toolbar, the list's menu, or a drop onto the
 * list), entries deleted (after a confirmation; the Delete key), renamed
 * (F2), and new folders, from the 编辑 button's menu and the list's own. Each edit is one engine command (arch_add,
 * arch_delete, arch_rename, arch_new_folder) with progress and 取消, sent
 * with the stamp the archive had when it was listed, so that an archive
 * changed meanwhile is refused; the list is read again after each. Formats
 * the engine does not write show the controls disabled. */
(function () {
  'use strict';

  var P = window.VLPage;
  var X = window.VLExtract;
  if (!P || !X) return;
  var $ = P.$;
  var T = P.T;
  var ex = X.state;

  var NOT_EDITABLE = T('ed.notEditable');
  var MENU = ['ex-m-add', 'ex-m-mkdir', 'ex-m-ren', 'ex-m-del'];

  function canEdit() { return !!ex.path && ex.editable && !ex.busy && P.IS_DESKTOP; }

  // The name an entry or a folder of the folder view has in the archive.
  function nameOf(t) { return t.folder ? t.path + '/' : t.name; }

  // What an edit acts on: the entry under the menu, else the ticked ones,
  // else the list's keyboard row while the list has the focus.
  function targets() {
    var at = X.menuAt();
    if (at) return [at];
    if (ex.selection.size) return Array.from(ex.selection);
    var row = document.activeElement === $('ex-list') ? X.activeEntry() : null;
    return row ? [row] : [];
  }

  // The folder new things go into: the folder under the menu, or the one an
  // entry under it is in; else the top.
  function folderHere() {
    var at = X.menuAt();
    if (!at) return '';
    if (at.folder) return at.path;
    var cut = at.name.lastIndexOf('/');
    return cut > 0 ? at.name.slice(0, cut) : '';
  }

  function sync() {
    // Shown for any archive listed, an empty one too: something may be added to it.
    if (ex.path && !$('ex-info').hidden) $('ex-tools').hidden = false;
    var b = $('ex-e-menu');
    b.disabled = !canEdit();
    if (!ex.busy) b.textContent = T('ed.menu');
    if (ex.path && !ex.editable) b.title = NOT_EDITABLE;
    else b.removeAttribute('title');
    if (b.disabled) closeEditMenu();
    if (!ex.busy && changed.size && !asking) P.guarded(askChanged)();
  }

  // ---- the 编辑 button's menu ------------------------------------------------

  function editItems() {
    return Array.prototype.filter.call($('ex-e-list').querySelectorAll('button'), function (x) { return !x.disabled; });
  }
  function openEditMenu() {
    if (!canEdit()) return;
    var n = targets().length;
    $('ex-e-ren').disabled = n !== 1;
    $('ex-e-del').disabled = n === 0;
    var menu = $('ex-e-list');
    menu.hidden = false;
    $('ex-e-menu').setAttribute('aria-expanded', 'true');
    var r = $('ex-e-menu').getBoundingClientRect();
    var w = menu.offsetWidth, h = menu.offsetHeight;
    menu.style.left = Math.max(0, Math.min(r.left, window.innerWidth - w - 4)) + 'px';
    menu.style.top = Math.max(0, Math.min(r.bottom + 4, window.innerHeight - h - 4)) + 'px';
    var first = editItems()[0];
    if (first) first.focus();
  }
  function closeEditMenu() {
    if ($('ex-e-list').hidden) return;
    if ($('ex-e-list').contains(document.activeElement)) $('ex-e-menu').focus();
    $('ex-e-list').hidden = true;
    $('ex-e-menu').setAttribute('aria-expanded', 'false');
  }
  $('ex-e-menu').addEventListener('click', function () {
    if ($('ex-e-list').hidden) openEditMenu();
    else closeEditMenu();
  });
  document.addEventListener('mousedown', function (ev) {
    if (!$('ex-e-list').contains(ev.target) && ev.target !== $('ex-e-menu')) closeEditMenu();
  }, true);
  document.addEventListener('keydown', function (ev) {
    if ($('ex-e-list').hidden) return;
    var items = editItems();
    var i = items.indexOf(document.activeElement);
    if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); closeEditMenu(); $('ex-e-menu').focus(); }
    else if (ev.key === 'ArrowDown' && items.length) { ev.preventDefault(); items[(i + 1) % items.length].focus(); }
    else if (ev.key === 'ArrowUp' && items.length) { ev.preventDefault(); items[(i - 1 + items.length) % items.length].focus(); }
    else if (ev.key === 'Tab') closeEditMenu();
  }, true);
  window.addEventListener('blur', closeEditMenu);
  window.addEventListener('resize', closeEditMenu);

  // A question with a text field (value given) or without one (a
  // confirmation): resolves to the text, true, or null when cancelled.
  function ask(title, message, value, check) {
    var mask = $('ed-ask'), input = $('ed-ask-input'), error = $('ed-ask-error');
    $('ed-ask-title').textContent = title;
    $('ed-ask-msg').textContent = message;
    var field = typeof value === 'string';
    input.hidden = !field;
    input.value = field ? value : '';
    error.hidden = true;
    mask.hidden = false;
    if (field) { input.focus(); input.select(); } else $('ed-ask-ok').focus();
    return new Promise(function (resolve) {
      function done(v) {
        mask.hidden = true;
        $('ed-ask-ok').removeEventListener('click', ok);
        $('ed-ask-cancel').removeEventListener('click', cancel);
        document.removeEventListener('keydown', onKey, true);
        $('ex-list').focus();
        resolve(v);
      }
      function ok() {
        if (!field) { done(true); return; }
        var why = check ? check(input.value) : '';
        if (why) { error.textContent = why; error.hidden = false; return; }
        done(input.value);
      }
      function cancel() { done(null); }
      function onKey(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); cancel(); }
        else if (ev.key === 'Enter') { ev.preventDefault(); ev.stopPropagation(); ok(); }
      }
      $('ed-ask-ok').addEventListener('click', ok);
      $('ed-ask-cancel').addEventListener('click', cancel);
      document.addEventListener('keydown', onKey, true);
    });
  }

  // A name for one entry: not empty, no "/" at either end, no "." or ".." part.
  function nameProblem(v) {
    var s = String(v).trim();
    if (!s) return T('ed.nameEmpty');
    if (s.split('/').some(function (p) { return p === '' || p === '.' || p === '..'; })) return T('ed.nameBad');
    return '';
  }

  // Runs one edit command with the archive's stamp, password and name
  // encoding, asking for the password where the engine wants one, then lists
  // the archive again. `button` shows the work.
  async function run(button, busyText, cmd, args, doneTitle) {
    if (!canEdit()) return;
    var path = ex.path;
    var back = document.activeElement;
    try {
      await runIn(button, busyText, cmd, args, doneTitle, path);
    } finally {
      // Listing again hides and redraws the list, which drops the focus:
      // it goes back where it was, else onto the list.
      if (!document.activeElement || document.activeElement === document.body) {
        var to = back && back !== document.body && back.isConnected && back.getClientRects().length ? back : $('ex-list');
        if (to.getClientRects().length) to.focus();
      }
    }
  }
  async function runIn(button, busyText, cmd, args, doneTitle, path) {
    await P.busyRun(Object.assign(X.task(button), {
      busyText: busyText,
      failTitle: T('ed.failed'),
      sync: function () { X.sync(); sync(); },
      run: async function (step, command) {
        var full = Object.assign({ path: path, password: ex.password, stamp: ex.stamp }, args);
        if (ex.encoding) full.encoding = ex.encoding;
        if (ex.password === null && ex.savedRef !== null) full.savedPassword = ex.savedRef;
        var d;
        for (var tries = 0; ; tries++) {
          try {
            d = await command(cmd, full);
            break;
          } catch (e) {
            var code = P.failCode(e);
            if (code === P.CODES.changed) {
              // Someone else's change is shown as it now is, never written over.
              await X.load(path, { password: ex.password, savedRef: ex.savedRef, encoding: ex.encoding });
              throw e;
            }
            if (tries > 2 || !P.asksPassword(code)) throw e;
            var typed = await X.askPassword(code === P.CODES.wrong_password ? T('ed.wrongPw') : T('ed.needPw'),
              function (pw) { return X.passwordRight(pw); });
            if (typed === null || typed === undefined) return;
            ex.password = full.password = String(typed);
            delete full.savedPassword;
          }
        }
        await X.load(path, { password: ex.password, savedRef: ex.savedRef, encoding: ex.encoding });
        P.showResult('ex-result', false, doneTitle, ex.name, T('ed.count', { n: d && typeof d.count === 'number' ? d.count : 0 }));
      }
    }));
  }

  async function addPaths(paths, button) {
    if (!paths || !paths.length) return;
    await run(button || $('ex-e-menu'), T('ed.adding'), 'arch_add', { sources: paths, prefix: folderHere() || null },
      T('ed.added'));
  }

  async function addChosen(directory) {
    if (!canEdit()) return;
    var prefix = folderHere();
    X.closeMenu();
    var opts = directory ? { directory: true, multiple: true } : { multiple: true };
    var paths = P.pathList(await P.VL.open(P.inLastFolder('compress', opts)));
    if (!paths.length) return;
    await run($('ex-e-menu'), T('ed.adding'), 'arch_add', { sources: paths, prefix: prefix || null },
      T('ed.added'));
  }

  async function removeChosen() {
    var ts = targets();
    X.closeMenu();
    if (!canEdit() || !ts.length) return;
    var names = ts.map(nameOf);
    var shown = names.slice(0, 3).join(T('ed.nameSep')) + (names.length > 3 ? T('ed.andMore', { n: names.length }) : '');
    var yes = await ask(T('ed.delete'), T('ed.deleteAsk', { names: shown }));
    if (!yes) return;
    await run($('ex-e-menu'), T('ed.deleting'), 'arch_delete', { names: names }, T('ed.deleted'));
  }

  async function renameChosen() {
    var ts = targets();
    X.closeMenu();
    if (!canEdit() || ts.length !== 1) return;
    var from = nameOf(ts[0]);
    var bare = from.replace(/\/+$/, '');
    var cut = bare.lastIndexOf('/');
    var dir = cut >= 0 ? bare.slice(0, cut + 1) : '';
    var typed = await ask(T('ed.rename'), bare, bare.slice(dir.length), nameProblem);
    if (typed === null) return;
    var to = dir + String(typed).trim();
    if (to === bare) return;
    await run($('ex-e-menu'), T('ed.renaming'), 'arch_rename', { from: from, to: to }, T('ed.renamed'));
  }

  async function newFolder() {
    var prefix = folderHere();
    X.closeMenu();
    if (!canEdit()) return;
    var typed = await ask(T('ed.mkdir'), prefix ? T('ed.mkdirIn', { folder: prefix }) : T('ed.mkdirTop'), T('ed.mkdir'),
      nameProblem);
    if (typed === null) return;
    await run($('ex-e-menu'), T('ed.making'), 'arch_new_folder', { name: String(typed).trim(), prefix: prefix || null },
      T('ed.made'));
  }

  var guard = function (f) { return P.guarded(function () { closeEditMenu(); return f(); }); };
  $('ex-e-add').addEventListener('click', guard(function () { return addChosen(false); }));
  $('ex-e-add-dir').addEventListener('click', guard(function () { return addChosen(true); }));
  $('ex-e-mkdir').addEventListener('click', guard(newFolder));
  $('ex-e-ren').addEventListener('click', guard(renameChosen));
  $('ex-e-del').addEventListener('click', guard(removeChosen));
  $('ex-m-add').addEventListener('click', guard(function () { return addChosen(false); }));
  $('ex-m-mkdir').addEventListener('click', guard(newFolder));
  $('ex-m-ren').addEventListener('click', guard(renameChosen));
  $('ex-m-del').addEventListener('click', guard(removeChosen));

  // The menu's edit items follow what it opened on (extract.js opened it first).
  $('ex-list').addEventListener('contextmenu', function () {
    var on = canEdit();
    var n = targets().length;
    $('ex-m-add').disabled = !on;
    $('ex-m-mkdir').disabled = !on;
    $('ex-m-ren').disabled = !on || n !== 1;
    $('ex-m-del').disabled = !on || n === 0;
    MENU.forEach(function (id) {
      if (ex.path && !ex.editable) $(id).title = NOT_EDITABLE;
      else $(id).removeAttribute('title');
    });
  });

  // Delete and F2 on the list, as in a file manager.
  $('ex-list').addEventListener('keydown', function (ev) {
    if (ev.altKey || ev.ctrlKey || ev.metaKey || !$('ex-menu').hidden) return;
    if (ev.key === 'Delete') { ev.preventDefault(); guard(removeChosen)(); }
    else if (ev.key === 'F2') { ev.preventDefault(); guard(renameChosen)(); }
  });
  // Ticks and focus change what delete and rename act on.
  $('ex-list').addEventListener('change', sync);
  $('ex-list').addEventListener('focusin', sync);

  // ---- an opened entry changed by its application ----------------------------

  // Copies whose change is waiting to be asked about: one question at a
  // time, and none while a job runs.
  var changed = new Set();
  var asking = false;

  function leafOf(name) { return name.slice(name.lastIndexOf('/') + 1); }

  // Where the changed copy at `written` goes back to, or null when nothing
  // is asked: its archive is no longer the open one, or cannot be edited,
  // or the entry is gone, or the copy's name is not the entry's own (an
  // add would then make a second entry beside it).
  function changedEntry(written) {
    var from = ex.opened.get(written);
    if (!from || from.archive !== ex.path || !ex.editable) return null;
    if (!ex.entries.some(function (e) { return !e.folder && e.name === from.name; })) return null;
    if (P.baseName(written) !== leafOf(from.name)) return null;
    return from;
  }

  // 是 or 否 (Escape, or closing it, is 否): resolves to true or false.
  function askUpdate(message) {
    var mask = $('ed-mod');
    $('ed-mod-msg').textContent = message;
    mask.hidden = false;
    $('ed-mod-yes').focus();
    return new Promise(function (resolve) {
      function done(v) {
        mask.hidden = true;
        $('ed-mod-yes').removeEventListener('click', yes);
        $('ed-mod-no').removeEventListener('click', no);
        document.removeEventListener('keydown', onKey, true);
        $('ex-list').focus();
        resolve(v);
      }
      function yes() { done(true); }
      function no() { done(false); }
      function onKey(ev) {
        if (ev.key === 'Escape') { ev.preventDefault(); ev.stopPropagation(); no(); }
        else if (ev.key === 'Enter') {
          // Taken here: the list below must not open its entry as well.
          ev.preventDefault(); ev.stopPropagation();
          if (document.activeElement === $('ed-mod-no')) no(); else yes();
        }
        // Tab goes round the two buttons as in every dialog (common.js).
      }
      $('ed-mod-yes').addEventListener('click', yes);
      $('ed-mod-no').addEventListener('click', no);
      document.addEventListener('keydown', onKey, true);
    });
  }

  async function askChanged() {
    while (!asking && !ex.busy && changed.size) {
      var written = changed.values().next().value;
      changed.delete(written);
      var from = changedEntry(written);
      if (!from) continue;
      asking = true;
      var yes;
      try {
        yes = await askUpdate(T('ed.modAsk', { name: leafOf(from.name) }));
      } finally {
        asking = false;
      }
      // The list may have moved on while the question was up.
      if (!yes || changedEntry(written) !== from || !canEdit()) continue;
      var cut = from.name.lastIndexOf('/');
      await run($('ex-e-menu'), T('ed.updating'), 'arch_add',
        { sources: [written], prefix: cut > 0 ? from.name.slice(0, cut) : null }, T('ed.updated'));
    }
  }

  window.addEventListener('vl-opened-changed', function (ev) {
    var written = ev.detail && typeof ev.detail.path === 'string' ? ev.detail.path : null;
    if (written === null || !ex.opened.has(written)) return;
    changed.add(written);
    P.guarded(askChanged)();
  });

  window.VLEdit = Object.freeze({
    sync: sync,
    // Whether a drop at (x, y) lands on the open archive: its list, tools or
    // facts, or the room below a list too short to fill the panel, never the
    // box that opens another archive.
    takesDrop: function (at) {
      if (!canEdit() || !at || typeof at.x !== 'number' || typeof at.y !== 'number') return false;
      var hit = document.elementFromPoint(at.x, at.y);
      if (!hit || !hit.closest('#panel-extract') || hit.closest('#ex-drop, #ex-recent')) return false;
      if (hit.closest('#ex-list, #ex-tools, #ex-info, #ex-bar')) return true;
      var list = $('ex-list').getBoundingClientRect();
      return list.height > 0 && at.y >= list.top;
    },
    add: function (paths) { return addPaths(paths); }
  });
  sync();
})();
