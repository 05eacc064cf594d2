// The job window: what the file manager's menu asked for (extract here,
// extract to, compress to), archive after archive, with one bar, 取消, a
// password question per archive that needs one, and a line per archive at
// the end. The engine decides where files go (the smart rule of
// arch_extract); this page only follows it.
(function () {
  'use strict';

  var VL = window.__vl;
  var BOOK = window.VLBook && window.VLBook.present ? window.VLBook : null;
  var CODES = (window.VL_ENGINE && window.VL_ENGINE.codes) || {};
  var TEXT = window.VLText || { lang: 'zh', t: function (k) { return k; } };
  var T = TEXT.t;
  var UNKNOWN = T('unknownError');
  // A failed answer's text: the engine's own in Chinese, else the page's
  // words for its code where it has them.
  function answerText(r) {
    if (TEXT.lang !== 'zh' && r && typeof r.code === 'string' && r.code) {
      var own = T('code.' + r.code);
      if (own !== 'code.' + r.code) return own;
    }
    return (r && r.msg) || UNKNOWN;
  }
  function $(id) { return document.getElementById(id); }
  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function baseName(p) { return String(p).replace(/\/+$/, '').split('/').pop(); }
  function folderOf(p) {
    var s = String(p).replace(/\/+$/, '');
    var i = s.lastIndexOf('/');
    return i > 0 ? s.slice(0, i) : '/';
  }
  function bytes(n) {
    if (!(n >= 0)) return '';
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var u = 0;
    while (n >= 1024 && u < units.length - 1) { n /= 1024; u++; }
    return (u === 0 ? String(n) : n.toFixed(1)) + ' ' + units[u];
  }

  async function call(cmd, args) {
    try {
      var r = await VL.invoke(cmd, args);
      return r && typeof r === 'object' ? r : { ok: false, msg: '', data: null };
    } catch (e) {
      return { ok: false, msg: typeof e === 'string' ? e : String(e && e.message || e), data: null };
    }
  }

  // ---- the bar --------------------------------------------------------------

  var started = 0;
  var said = { pct: 0, t: 0 };
  function onProgress(e) {
    var d = e.detail || {};
    var done = Number(d.done), total = Number(d.total);
    if (!isFinite(done) || !isFinite(total) || total <= 0) return;
    var pct = Math.min(100, Math.floor(done * 100 / total));
    $('jb-progress').querySelector('.progress-fill').style.width = pct + '%';
    $('jb-progress').querySelector('.progress-text').textContent = pct + '%';
    // The task bar shows how far it is too.
    document.title = $('jb-title').textContent + ' ' + pct + '% - Vorla解压缩';
    var track = $('jb-progress').querySelector('.progress-track');
    track.setAttribute('aria-valuenow', String(pct));
    track.setAttribute('aria-valuetext', pct + '%');
    // Said aloud every ten per cent, at most every five seconds.
    var now = performance.now();
    if (pct === 100 || (pct - said.pct >= 10 && now - said.t >= 5000)) {
      said = { pct: pct, t: now };
      $('jb-progress').querySelector('.progress-say').textContent = T('progress.say', { pct: pct });
    }
    var parts = [bytes(done) + ' / ' + bytes(total)];
    var secs = (performance.now() - started) / 1000;
    if (secs >= 1 && done > 0) {
      var speed = done / secs;
      parts.push(bytes(speed) + '/s');
      if (total > done) {
        var left = Math.ceil((total - done) / speed);
        parts.push(left >= 60 ? T('job.leftMin', { m: Math.floor(left / 60), s: left % 60 }) : T('job.leftSec', { s: left }));
      }
    }
    if (d.name) parts.push(String(d.name));
    $('jb-progress').querySelector('.progress-line').textContent = parts.join(' · ');
  }

  // One long command with the bar and 取消.
  var cancelled = false;
  async function run(cmd, args) {
    // 解压到「名称」/: every extraction of the job into a folder of its own.
    if (cmd === 'arch_extract' && ownFolder) args.ownFolder = true;
    started = performance.now();
    $('jb-progress').querySelector('.progress-fill').style.width = '0%';
    $('jb-progress').querySelector('.progress-text').textContent = '0%';
    $('jb-progress').querySelector('.progress-line').textContent = '';
    $('jb-cancel').disabled = false;
    $('jb-cancel').textContent = T('btn.cancel');
    said = { pct: 0, t: performance.now() };
    $('jb-progress').querySelector('.progress-say').textContent = '';
    $('jb-progress').hidden = false;
    window.addEventListener('vl-progress', onProgress);
    try {
      return await call(cmd, args);
    } finally {
      window.removeEventListener('vl-progress', onProgress);
      $('jb-progress').hidden = true;
    }
  }
  $('jb-cancel').addEventListener('click', function () {
    cancelled = true;
    $('jb-cancel').disabled = true;
    $('jb-cancel').textContent = T('cancelling');
    Promise.resolve().then(function () { return VL.cancel(); }).catch(function () {});
  });

  // ---- the password question -------------------------------------------------

  // Resolves with a password that `check` accepts, or null when the user
  // skips the archive. A wrong one is told in place.
  function askPassword(name, check) {
    var input = $('jb-pw-input');
    $('jb-pw-msg').textContent = T('job.needsPassword', { name: name });
    $('jb-pw-error').hidden = true;
    input.value = '';
    if (BOOK) BOOK.offer($('jb-pw-remember-row'), $('jb-pw-remember')).catch(function () {});
    $('jb-pw').hidden = false;
    input.focus();
    return new Promise(function (resolve) {
      var busy = false;
      function close(value) {
        $('jb-pw').hidden = true;
        input.value = '';
        $('jb-pw-ok').removeEventListener('click', ok);
        $('jb-pw-skip').removeEventListener('click', skip);
        input.removeEventListener('keydown', key);
        resolve(value);
      }
      async function ok() {
        if (busy) return;
        busy = true;
        $('jb-pw-ok').disabled = true;
        $('jb-pw-ok').textContent = T('pw.checking');
        var typed = input.value;
        var right = await check(typed);
        busy = false;
        $('jb-pw-ok').disabled = false;
        $('jb-pw-ok').textContent = T('btn.ok');
        if (right) {
          if (BOOK) BOOK.keep($('jb-pw-remember'), typed, name).catch(function () {});
          close(typed);
          return;
        }
        $('jb-pw-error').hidden = false;
        input.select();
        input.focus();
      }
      function skip() { close(null); }
      function key(e) {
        if (e.key === 'Enter') { e.preventDefault(); ok(); }
        if (e.key === 'Escape') { e.preventDefault(); skip(); }
      }
      $('jb-pw-ok').addEventListener('click', ok);
      $('jb-pw-skip').addEventListener('click', skip);
      input.addEventListener('keydown', key);
    });
  }

  // ---- results ------------------------------------------------------------------

  function addResult(look, title, name, meta, lines, reveal, action) {
    var li = el('li', 'result job-result' + (look === 'ok' ? '' : look === 'partial' ? ' partial' : look === 'warn' ? ' warn' : ' err'));
    li.appendChild(el('div', 'r-title', title));
    li.appendChild(el('div', 'r-name', name));
    if (meta) li.appendChild(el('div', 'r-meta', meta));
    if (lines && lines.length) {
      var ul = el('ul', 'r-lines');
      lines.slice(0, 20).forEach(function (l) { ul.appendChild(el('li', null, String(l))); });
      if (lines.length > 20) ul.appendChild(el('li', 'r-more', T('job.moreLines', { n: lines.length - 20 })));
      li.appendChild(ul);
    }
    if (reveal) {
      var b = el('button', 'btn sm grey r-reveal', T('files.reveal'));
      b.type = 'button';
      b.addEventListener('click', function () { VL.reveal(reveal).catch(function () {}); });
      li.appendChild(b);
    }
    if (action) {
      var a = el('button', 'btn sm primary r-reveal', action.label);
      a.type = 'button';
      a.addEventListener('click', async function () {
        a.disabled = true;
        if (!(await action.run(li))) a.disabled = false;
      });
      li.appendChild(a);
    }
    $('jb-results').appendChild(li);
    return li;
  }

  function counts(d) {
    var s = T('count.ok', { n: Number(d.ok) || 0 });
    if (d.failed) s += T('count.failed', { n: d.failed });
    if (d.skipped) s += T('count.skipped', { n: d.skipped });
    return s;
  }

  // ---- the jobs -----------------------------------------------------------------

  // 解压到「名称」/: each archive into a new folder named after it, whatever
  // it holds (the engine names it, "(2)" when taken).
  var ownFolder = false;

  async function extractOne(path, parent) {
    var name = baseName(path);
    var listed = await call('arch_list', { path: path, password: null, columns: true });
    var password = null;
    // A saved password that opens the archive, as the window's reference
    // to it: tried before anyone is asked.
    var saved = null;
    var needs = !listed.ok && (listed.code === CODES.needs_password || listed.code === CODES.names_encrypted ||
      listed.code === CODES.wrong_password);
    if (needs && BOOK) {
      saved = await BOOK.tryFor(path);
      if (saved !== null) {
        var opened = await call('arch_list', { path: path, password: null, savedPassword: saved, columns: true });
        if (opened.ok) { listed = opened; needs = false; } else saved = null;
      }
    }
    if (needs) {
      password = await askPassword(name, async function (pw) {
        var again = await call('arch_list', { path: path, password: pw, columns: true });
        if (again.ok) listed = again;
        return again.ok;
      });
      if (password === null) { addResult('warn', T('job.skipped'), name, T('job.noPassword')); return true; }
    }
    if (!listed.ok) { addResult('err', T('ex.cannotOpen'), name, answerText(listed)); return true; }
    var list = listed.data || {};
    var all = list.names || [], flags = list.flags || [];
    var names = [], encrypted = false, unsafe = 0;
    for (var i = 0; i < all.length; i++) {
      if (flags[i] & 1) { unsafe++; continue; }
      if (flags[i] & 2) encrypted = true;
      names.push(all[i]);
    }
    if (encrypted && password === null && saved === null && BOOK) saved = await BOOK.tryFor(path);
    if (encrypted && password === null && saved === null) {
      password = await askPassword(name, async function (pw) {
        var c = await call('check_password', { path: path, password: pw });
        return !!(c.ok && c.data && (c.data.right || !c.data.needed));
      });
      if (password === null) { addResult('warn', T('job.skipped'), name, T('job.noPassword')); return true; }
    }
    var args = { path: path, names: names, outDir: parent, password: password, smart: true };
    if (saved !== null) args.savedPassword = saved;
    var d = await run('arch_extract', args);
    if (!d.ok) {
      if (d.code === CODES.cancelled) { addResult('warn', T('cancelled'), name, ''); return false; }
      // A folder that cannot be written to (read-only, another user's):
      // another folder can be chosen for this archive.
      var elsewhere = d.code === CODES.permission ? {
        label: T('job.extractTo'),
        run: async function (li) {
          var chosen = await VL.open({ directory: true });
          chosen = Array.isArray(chosen) ? chosen[0] : chosen;
          if (!chosen) return false;
          // This archive's outcome is the retry's from now on.
          li.classList.add('retried');
          $('jb-close').hidden = true;
          await extractOne(path, chosen);
          await finish();
          return true;
        }
      } : null;
      addResult('err', T('ex.failed'), name, answerText(d), null, null, elsewhere);
      return true;
    }
    var r = d.data || {};
    var lines = (r.errors || []).slice();
    if (unsafe) lines.unshift(T('job.unsafe', { n: unsafe }));
    var look = r.failed || unsafe ? (r.ok ? 'partial' : 'err') : 'ok';
    var title = look === 'ok' ? '✓ ' + T('ex.done') : look === 'partial' ? T('ex.partial') : T('ex.failed');
    var meta = name + ' · ' + counts(r);
    // Only an archive every entry of which came out, without a line.
    if (look === 'ok' && !r.skipped && $('jb-delete').checked) {
      var vols = await call('archive_volumes', { path: path });
      var paths = vols.ok && Array.isArray(vols.data) ? vols.data : [path];
      var stayed = [];
      try { stayed = await VL.trash(paths); } catch (e) { stayed = [String(e)]; }
      if (Array.isArray(stayed) && stayed.length) {
        look = 'partial';
        title = T('job.notDeleted');
        lines = stayed.map(String);
      } else {
        meta += T('job.trashed');
      }
    }
    addResult(look, title, r.placed || parent, meta, lines, r.placed || null);
    return true;
  }

  // The formats the engine writes (VL_ENGINE.packFormats) in its order, but
  // ZIP first as the file managers' own menus offer it; without the table
  // ZIP and .vl.
  var FORMAT_LABELS = { zip: T('job.formatZip'), vl: T('job.formatVl'), '7z': T('job.format7z') };
  var ENGINE_FORMATS = ((window.VL_ENGINE || {}).packFormats || []).filter(function (f) { return f && typeof f.name === 'string'; });
  function formatInfo(name) {
    return ENGINE_FORMATS.filter(function (f) { return f.name === name; })[0] ||
      { name: name, password: name === 'zip' || name === 'vl', volumes: name === 'zip' };
  }
  function buildFormats() {
    if (!ENGINE_FORMATS.length) return;
    var zipFirst = ENGINE_FORMATS.filter(function (f) { return f.name === 'zip'; })
      .concat(ENGINE_FORMATS.filter(function (f) { return f.name !== 'zip'; }));
    var options = zipFirst.map(function (f) {
      var o = document.createElement('option');
      o.value = f.name;
      o.textContent = FORMAT_LABELS[f.name] || '.' + f.name;
      return o;
    });
    $('jb-format').replaceChildren.apply($('jb-format'), options);
  }
  // What the chosen format offers: a password, 加密文件名 (7z with a
  // password), volumes.
  function syncFormat() {
    var f = formatInfo($('jb-format').value);
    $('jb-pw1-row').hidden = $('jb-pw2-row').hidden = !f.password;
    if (!f.password) $('jb-pw1').value = $('jb-pw2').value = '';
    $('jb-encnames-row').hidden = !(f.name === '7z' && $('jb-pw1').value);
    $('jb-vol-row').hidden = !f.volumes;
    $('jb-vol-custom-row').hidden = !f.volumes || $('jb-vol').value !== 'custom';
  }
  function volumeSize() {
    if (!formatInfo($('jb-format').value).volumes) return 0;
    if ($('jb-vol').value !== 'custom') return Number($('jb-vol').value) || 0;
    var n = Number($('jb-vol-custom').value);
    return Number.isFinite(n) && n >= 1 ? Math.floor(n) * 1048576 : -1;
  }

  // "压缩…": name, format, level, volumes and an optional password, asked
  // in the window first. Resolves with the arch_create arguments, or null.
  function askCompress(job) {
    var first = String(job.files[0]);
    var base = job.files.length > 1 ? baseName(folderOf(first)) : baseName(first).replace(/\.[^.]+$/, '') || baseName(first);
    $('jb-title').textContent = T('job.compress');
    $('jb-now').textContent = job.files.length > 1 ? T('job.items', { n: job.files.length }) : baseName(first);
    $('jb-name').value = base || 'Archive';
    buildFormats();
    ['jb-format', 'jb-vol', 'jb-pw1'].forEach(function (id) {
      $(id).addEventListener(id === 'jb-pw1' ? 'input' : 'change', syncFormat);
    });
    syncFormat();
    $('jb-form').hidden = false;
    $('jb-name').focus();
    $('jb-name').select();
    return new Promise(function (resolve) {
      function done(value) {
        $('jb-form').hidden = true;
        $('jb-pw1').value = $('jb-pw2').value = '';
        resolve(value);
      }
      $('jb-form').addEventListener('submit', function (e) {
        e.preventDefault();
        var name = $('jb-name').value.trim();
        var error = '';
        if (!name || /[\/]/.test(name) || name === '.' || name === '..') error = T('job.badName');
        else if ($('jb-pw1').value !== $('jb-pw2').value) error = T('pw.differ');
        else if (volumeSize() < 0) error = T('vol.bad');
        $('jb-form-error').textContent = error;
        $('jb-form-error').hidden = !error;
        if (error) return;
        var format = $('jb-format').value;
        if (!name.toLowerCase().endsWith('.' + format)) name += '.' + format;
        var args = { sources: job.files, outPath: folderOf(first) + '/' + name, format: format, level: $('jb-level').value };
        if ($('jb-pw1').value && formatInfo(format).password) {
          args.password = $('jb-pw1').value;
          if (format === '7z') args.encryptNames = $('jb-encnames').checked;
        }
        if (volumeSize() > 0) args.volumeSize = volumeSize();
        done(args);
      });
      $('jb-form-cancel').addEventListener('click', function () { done(null); });
    });
  }

  async function compress(job) {
    var args;
    if (job.kind === 'compress') {
      args = await askCompress(job);
      if (!args) { addResult('warn', T('cancelled'), T('job.notCompressed'), ''); return; }
    } else {
      var target = String(job.target || '');
      args = { sources: job.files, outPath: target, format: /\.zip$/i.test(target) ? 'zip' : 'vl' };
    }
    var out = args.outPath;
    // A name that is taken gets "(2)", "(3)", … before its format's suffix
    // ("x (2).tar.gz"); a set is known by its first volume. Nothing is replaced.
    var suffix = '.' + String(args.format || '');
    var cut = out.toLowerCase().endsWith(suffix) ? out.length - suffix.length : out.search(/\.[^./]+$/);
    var taken = function (p) { return args.volumeSize ? p + '.001' : p; };
    var stats = await call('path_stats', { paths: [taken(out)] });
    for (var k = 2; stats.ok && stats.data && stats.data[0] && stats.data[0].size !== null && k < 1000; k++) {
      args.outPath = cut > 0 ? out.slice(0, cut) + ' (' + k + ')' + out.slice(cut) : out + ' (' + k + ')';
      stats = await call('path_stats', { paths: [taken(args.outPath)] });
    }
    $('jb-title').textContent = T('phase.pack');
    document.title = T('phase.pack') + ' - Vorla解压缩';
    $('jb-now').textContent = baseName(args.outPath);
    var d = await run('arch_create', args);
    if (!d.ok) {
      addResult(d.code === CODES.cancelled ? 'warn' : 'err', d.code === CODES.cancelled ? T('cancelled') : T('cz.failed'),
        baseName(args.outPath), d.code === CODES.cancelled ? '' : answerText(d));
      return;
    }
    var r = d.data || {};
    var written = Number(r.volumes) > 1 && r.out_path ? String(r.out_path) : args.outPath;
    addResult('ok', '✓ ' + T('cz.done'), written, T('ex.nFiles', { n: Number(r.count) || 0 }) + ' · ' + bytes(Number(r.total_compressed || 0)) +
      (Number(r.volumes) > 1 ? T('cz.doneVolumes', { n: r.volumes }) : '') + (r.encrypted ? T('job.encrypted') : ''), null, written);
  }

  async function main() {
    if (!VL || typeof VL.launchJob !== 'function') { $('jb-title').textContent = T('job.onlyJob'); return; }
    var job = await VL.launchJob();
    if (!job || !Array.isArray(job.files)) { $('jb-title').textContent = T('job.none'); return; }
    if (job.kind === 'compress-to' || job.kind === 'compress') {
      await compress(job);
    } else {
      // Asked for by the menu item, or ticked in an earlier job window.
      $('jb-delete').checked = job.deleteAfter === true || localStorage.getItem('vl.job.deleteAfter') === '1';
      $('jb-delete-row').hidden = false;
      var parent = job.target ? String(job.target) : null;
      var beside = job.kind === 'extract-here' || job.kind === 'extract-folder';
      ownFolder = job.kind === 'extract-folder';
      if (job.kind === 'extract-to' && !parent) {
        var chosen = await VL.open({ directory: true, folder: folderOf(job.files[0]) });
        parent = Array.isArray(chosen) ? chosen[0] : chosen;
        if (!parent) { addResult('warn', T('cancelled'), T('job.noFolder'), ''); }
      }
      for (var i = 0; i < job.files.length && (parent || beside); i++) {
        var path = job.files[i];
        $('jb-title').textContent = job.files.length > 1 ? T('job.extractingOf', { i: i + 1, n: job.files.length }) : T('phase.extract');
        document.title = $('jb-title').textContent + ' - Vorla解压缩';
        $('jb-now').textContent = baseName(path);
        var go = await extractOne(path, beside ? folderOf(path) : parent);
        if (!go || cancelled) {
          for (var j = i + 1; j < job.files.length; j++) addResult('warn', T('cancelled'), baseName(job.files[j]), '');
          break;
        }
      }
    }
    await finish();
  }

  // The end of the queue (and of a retry after it): the title, 关闭, and the
  // exit status, failed while any archive's last attempt failed.
  async function finish() {
    var failed = Array.prototype.some.call($('jb-results').children, function (li) {
      return !li.classList.contains('retried') && !/^result job-result$/.test(li.className);
    });
    $('jb-title').textContent = failed ? T('job.doneProblems') : T('job.allDone');
    document.title = $('jb-title').textContent + ' - Vorla解压缩';
    $('jb-now').textContent = '';
    $('jb-close').hidden = false;
    $('jb-close').focus();
    await VL.launchJob(failed ? 1 : 0);
  }

  $('jb-delete').addEventListener('change', function () {
    try { localStorage.setItem('vl.job.deleteAfter', $('jb-delete').checked ? '1' : '0'); } catch (e) { /* kept for this window only */ }
  });
  $('jb-close').addEventListener('click', function () { window.close(); });
  // Escape cancels a running job, and closes the window at the end.
  document.addEventListener('keydown', function (e) {
    if (e.key !== 'Escape' || !$('jb-pw').hidden) return;
    if (!$('jb-progress').hidden && !$('jb-cancel').disabled) $('jb-cancel').click();
    else if (!$('jb-close').hidden) window.close();
  });
  ['dragover', 'drop'].forEach(function (type) {
    window.addEventListener(type, function (e) { e.preventDefault(); });
  });
  main().catch(function (e) {
    addResult('err', UNKNOWN, String(e && e.message || e), '');
    $('jb-close').hidden = false;
    VL.launchJob(1).catch(function () {});
  });
})();
