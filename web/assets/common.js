/* Vorla解压缩 page: shared helpers, the frame and navigation.
 *
 * Loaded after host.js and kinds.js and before the panels (compress.js,
 * extract.js, crypt.js), which take what they need from window.VLPage.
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

  // The engine's facts (version, failure codes, limits, texts, archive
  // suffixes), written into assets/kinds.js at build time from its own
  // tables: the page keeps no copy of them.
  var ENGINE = window.VL_ENGINE || {};
  // Every text of the page comes from the language's catalog (i18n.js).
  var TEXT = window.VLText || { lang: 'zh', t: function (k) { return k; }, apply: function () {} };
  var T = TEXT.t;
  var CODES = ENGINE.codes || {};
  var VERSION = ENGINE.version || '';
  var DESKTOP_ONLY = T('desktopOnly');
  var UNKNOWN_ERROR = T('unknownError');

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

  // The name to give the folder an archive extracts into: its file name
  // without the longest of `suffixes` it ends in ("报告.tar.gz" -> "报告" with
  // 'tar.gz' among them), else without its last extension ("a.dat" -> "a");
  // "" when nothing is left to cut or nothing would be left.
  function archiveStem(path, suffixes) {
    var name = baseName(path);
    var lower = name.toLowerCase();
    var cut = 0;
    (suffixes || []).forEach(function (ext) {
      var s = '.' + String(ext).toLowerCase();
      if (s.length > cut && lower.length > s.length && lower.endsWith(s)) cut = s.length;
    });
    if (!cut && name.lastIndexOf('.') > 0) cut = name.length - name.lastIndexOf('.');
    var stem = name.slice(0, name.length - cut);
    return !cut || stem === '.' || stem === '..' ? '' : stem;
  }

  // The folder of an absolute path ("/a/b.txt" -> "/a", "/b.txt" -> "/"),
  // or "" when the path names no folder of this system.
  function folderOf(path) {
    var s = String(path);
    var i = s.lastIndexOf('/');
    if (s.charAt(0) !== '/' || i < 0) return '';
    return i === 0 ? '/' : s.slice(0, i);
  }

  // Dialogs start where the user works: each panel remembers, for this
  // session, the folder of the last file it took.
  var lastFolders = {};
  function rememberFolder(panel, path) {
    var f = folderOf(path);
    if (f) lastFolders[panel] = f;
  }
  function lastFolder(panel) { return lastFolders[panel] || ''; }
  // Open-dialog options with the panel's folder to start in, when known.
  function inLastFolder(panel, options) {
    var f = lastFolder(panel);
    if (f) options.folder = f;
    return options;
  }
  // A save dialog's proposal: the name in `folder` when there is one.
  function proposedPath(folder, name) {
    if (!folder) return name;
    return folder === '/' ? '/' + name : folder + '/' + name;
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

  // The extension lists are the engine's own, written into assets/kinds.js at
  // build time; the page keeps no copy of them.
  var KINDS = window.VL_KINDS || {};
  function kindList(key) { return Array.isArray(KINDS[key]) ? KINDS[key] : []; }
  var KIND_TEXT = kindList('text');
  var KIND_IMAGE = kindList('image');
  var KIND_MEDIA = kindList('media');
  var KIND_PACKED = kindList('packed');

  // Text after the last ".", lower-cased; a name without "." is its own
  // extension.
  function extOf(name) {
    var s = String(name);
    return s.slice(s.lastIndexOf('.') + 1).toLowerCase();
  }

  // classifyFile(name) -> {cls, icon, label, store}. The engine stores .vle
  // files as packed content; the page marks them as encrypted packages.
  function classifyFile(name) {
    var ext = extOf(name);
    if (ext === 'vle' && String(name).indexOf('.') >= 0) return { cls: 'pk', icon: T('kind.vleIcon'), label: T('kind.vle'), store: true };
    if (KIND_TEXT.indexOf(ext) >= 0) return { cls: 'tx', icon: T('kind.textIcon'), label: T('kind.text'), store: false };
    if (KIND_IMAGE.indexOf(ext) >= 0) return { cls: 'img', icon: T('kind.imageIcon'), label: T('kind.image'), store: false };
    if (KIND_MEDIA.indexOf(ext) >= 0) return { cls: 'av', icon: T('kind.mediaIcon'), label: T('kind.media'), store: true };
    if (KIND_PACKED.indexOf(ext) >= 0) return { cls: 'pk', icon: T('kind.packedIcon'), label: T('kind.packed'), store: true };
    return { cls: 'ot', icon: T('kind.otherIcon'), label: T('kind.other'), store: false };
  }

  // ---- shared widgets ------------------------------------------------------

  // showResult(id, isErr, title, name, meta): fills a result box; the name
  // and meta lines appear only when not empty.
  function showResult(id, isErr, title, name, meta) {
    var box = $(id);
    box.replaceChildren();
    // A failure interrupts a screen reader; anything else waits its turn.
    box.setAttribute('role', isErr ? 'alert' : 'status');
    box.classList.remove('partial');
    box.classList.toggle('err', !!isErr);
    box.classList.remove('warn');
    box.appendChild(el('div', 'r-title', (isErr ? '⚠ ' : '✓ ') + title));
    if (name !== undefined && name !== null && String(name) !== '') box.appendChild(el('div', 'r-name', name));
    if (meta !== undefined && meta !== null && String(meta) !== '') box.appendChild(el('div', 'r-meta', meta));
    box.hidden = false;
    box.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }

  // showOutcome(id, look, title, name, meta, lines): a result box in one of
  // three looks, so that a failure never shows as success: 'ok', 'partial'
  // (done in part) or 'err'. `lines` (the failures) are listed, the first 50
  // of them, then "…等 N 项" with N the number of all of them.
  var OUTCOME_LINES = 50;
  function showOutcome(id, look, title, name, meta, lines) {
    showResult(id, look === 'err', title, name, meta);
    var box = $(id);
    if (look === 'partial') {
      box.classList.add('partial');
      box.querySelector('.r-title').textContent = '⚠ ' + title;
    }
    var list = Array.isArray(lines) ? lines : [];
    if (look !== 'ok' && list.length) {
      var ul = el('ul', 'r-lines');
      list.slice(0, OUTCOME_LINES).forEach(function (l) { ul.appendChild(el('li', null, l)); });
      if (list.length > OUTCOME_LINES) ul.appendChild(el('li', 'r-more', T('outcome.more', { n: list.length })));
      box.appendChild(ul);
    }
  }

  // The bar moves with every report; a screen reader hears the share done
  // at most every ANNOUNCE_MS and only when it changed by ANNOUNCE_STEP, so
  // that it is not talked over twenty times a second.
  var ANNOUNCE_MS = 5000;
  var ANNOUNCE_STEP = 10;
  // `share`: the exact part done (0 to 100), for the fill alone: an
  // extraction of 250,000 small files takes most of a second for its first
  // whole percent, and the bar shows it moving before that.
  function setProgress(prefix, pct, share) {
    var bar = $(prefix + '-progress');
    var fill = typeof share === 'number' && isFinite(share) ? Math.round(share * 100) / 100 : pct;
    bar.querySelector('.progress-fill').style.width = fill + '%';
    bar.querySelector('.progress-text').textContent = pct + '%';
    var track = bar.querySelector('.progress-track');
    track.setAttribute('aria-valuenow', String(pct));
    track.setAttribute('aria-valuetext', pct + '%');
    announceProgress(bar, pct, performance.now());
  }
  function announceProgress(bar, pct, now) {
    var say = bar.querySelector('.progress-say');
    if (!say) return;
    var last = bar.vlSaid;
    if (pct === 0) { bar.vlSaid = { pct: 0, t: now }; say.textContent = ''; return; }
    if (last && pct < 100 && (now - last.t < ANNOUNCE_MS || Math.abs(pct - last.pct) < ANNOUNCE_STEP)) return;
    bar.vlSaid = { pct: pct, t: now };
    say.textContent = T('progress.say', { pct: pct });
  }

  function say(text) { window.alert(text); }

  // A refusal rejects with a plain string; anything else thrown is shown
  // as its text so that no failure goes unreported. A failed command's
  // text is the engine's own, in Chinese; in another language the page
  // says it in its own words by the command's code, and shows the engine's
  // text where it has none for that code.
  function failText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') {
      var own = codeText(typeof e.code === 'string' ? e.code : '');
      return own || e.message;
    }
    return '';
  }
  // The page's text for a failure code in the chosen language, '' where it
  // keeps the engine's (Chinese, and codes it has no text for).
  function codeText(code) {
    if (TEXT.lang === 'zh' || !code) return '';
    var key = 'code.' + code;
    var s = T(key);
    return s === key ? '' : s;
  }
  // The text of a failed answer ({ok:false, msg, code}).
  function answerText(r) {
    return (r && codeText(typeof r.code === 'string' ? r.code : '')) || (r && r.msg ? String(r.msg) : '') || UNKNOWN_ERROR;
  }

  // The machine code of a failed command (one of CODES), what the page
  // decides on; '' for a refusal or anything else thrown.
  function failCode(e) {
    return e && typeof e === 'object' && typeof e.code === 'string' ? e.code : '';
  }

  // Whether a password may cure a failure with this code: one is missing
  // (for the entries, or for the names themselves), or the one given is wrong.
  function asksPassword(code) {
    return code === CODES.needs_password || code === CODES.names_encrypted || code === CODES.wrong_password;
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

  // The data of a command that succeeded; a failed one throws its message
  // (empty when it gave none) and its code, for busyRun to report.
  async function invokeData(cmd, args) {
    var r = await invoke(cmd, args);
    if (!r.ok) throw { message: r.msg ? String(r.msg) : '', code: typeof r.code === 'string' ? r.code : '' };
    return r.data || {};
  }

  // ---- a running command: its progress line and its cancel button -----------

  var PHASE_WORDS = { pack: T('phase.pack'), extract: T('phase.extract'), encrypt: T('phase.encrypt'), decrypt: T('phase.decrypt'),
    edit: T('phase.edit') };
  var KEY_TEXT = T('phase.key');
  // Speed is the change over the reports of the last few seconds, and is
  // shown only once they span one second: the first reports of a command
  // say little about its pace.
  var SPEED_WINDOW_MS = 3000;
  var SPEED_MIN_SPAN_MS = 1000;

  // Bytes per second as "86 MB/s"; one decimal below 10 of a unit.
  function fmtSpeed(bps) {
    var units = ['B/s', 'KB/s', 'MB/s', 'GB/s'];
    var i = 0;
    while (bps >= 1024 && i < units.length - 1) { bps /= 1024; i++; }
    return (bps < 10 && i > 0 ? bps.toFixed(1) : String(Math.round(bps))) + ' ' + units[i];
  }

  // Seconds left as "剩余约 N 秒" (rounded up) or, from a minute on,
  // "剩余约 N 分钟".
  function fmtLeft(sec) {
    var s = Math.max(1, Math.ceil(sec));
    return s < 60 ? T('left.sec', { n: s }) : T('left.min', { n: Math.round(sec / 60) });
  }

  // The bar and the line under it follow the reports of one command.
  // update(detail, now): detail is a "vl-progress" event's {phase, done,
  // total, name}; now is in milliseconds.
  function progressView(prefix) {
    var line = $(prefix + '-progress').querySelector('.progress-line');
    var phase = null;
    var name = '';
    var samples = [];
    line.textContent = '';
    return {
      update: function (d, now) {
        if (!d || typeof d !== 'object') return;
        var p = String(d.phase);
        if (p === 'key') { phase = p; samples = []; line.textContent = KEY_TEXT; return; }
        var done = Number(d.done);
        var total = Number(d.total);
        if (!isFinite(done) || !isFinite(total) || done < 0 || total < 0) return;
        if (p !== phase) { phase = p; name = ''; samples = []; }
        var share = total > 0 ? Math.min(100, done * 100 / total) : 100;
        setProgress(prefix, Math.floor(share), share);
        if (typeof d.name === 'string' && d.name !== '') name = d.name;

        samples.push({ t: now, done: done });
        while (samples.length > 2 && samples[1].t <= now - SPEED_WINDOW_MS) samples.shift();
        var parts = [(PHASE_WORDS[p] || T('phase.other')) + (name ? ' ' + name : '')];
        var first = samples[0];
        if (now - first.t >= SPEED_MIN_SPAN_MS && done > first.done) {
          var speed = (done - first.done) * 1000 / (now - first.t);
          parts.push(fmtSpeed(speed));
          if (total > done) parts.push(fmtLeft((total - done) / speed));
        }
        line.textContent = parts.join(' · ');
      }
    };
  }

  function canCancel() { return !!(VL && typeof VL.cancel === 'function'); }

  // The cancel buttons ask the running command to stop; the command's own
  // answer (code "cancelled") ends the panel's task.
  Array.prototype.forEach.call(document.querySelectorAll('.progress-cancel'), function (b) {
    b.addEventListener('click', function () {
      if (!canCancel() || b.disabled) return;
      b.disabled = true;
      b.textContent = T('cancelling');
      Promise.resolve().then(function () { return VL.cancel(); }).catch(function () {});
    });
  });

  function showCancelButton(bar, on) {
    var b = bar.querySelector('.progress-cancel');
    b.hidden = !(on && canCancel());
    b.disabled = false;
    b.textContent = T('btn.cancel');
  }

  // The result box of a cancelled task: neither the success nor the error look.
  function showCancelled(id) {
    var box = $(id);
    box.replaceChildren();
    box.setAttribute('role', 'status');
    box.classList.remove('err');
    box.classList.add('warn');
    box.appendChild(el('div', 'r-title', T('cancelled')));
    box.hidden = false;
    box.scrollIntoView({ behavior: 'smooth', block: 'nearest' });
  }

  // busyRun(task): the one shape of a panel's long action.
  //   task.state      the panel's state; its busy flag is up while the task runs
  //   task.button     shows task.busyText while busy
  //   task.sync()     brings the panel's buttons in line with the state; called
  //                   once the flag is up and again once it is down
  //   task.progress   prefix of the panel's progress bar, shown from 0 % while
  //                   busy; null for a panel that shows none
  //   task.result, task.failTitle
  //                   anything task.run throws (a failed command included) is
  //                   shown in this result box as an error with this title; a
  //                   cancelled command shows "已取消" instead
  //   task.run(step, command, attach)
  //                   the work; step(pct) moves the progress bar;
  //                   command(cmd, args) runs an engine command as invokeData
  //                   does, with the bar following its progress reports and a
  //                   cancel button beside it while it runs; attach(job) does
  //                   the same for a job already running (see onJob), and
  //                   gives null when it ended before it could be followed
  async function busyRun(task) {
    var bar = task.progress ? $(task.progress + '-progress') : null;
    // What the last task ended with is not this one's: an old "已取消" or
    // failure must not stand beside the new task's progress.
    var box = $(task.result);
    box.hidden = true;
    box.replaceChildren();
    task.state.busy = true;
    task.button.textContent = task.busyText;
    task.sync();
    if (bar) {
      setProgress(task.progress, 0);
      bar.querySelector('.progress-line').textContent = '';
      showCancelButton(bar, false);
      bar.hidden = false;
    }
    async function follow(answer, last) {
      if (!bar) return answer();
      var view = progressView(task.progress);
      if (last) view.update(last, performance.now());
      var onProgress = function (e) { view.update(e.detail, performance.now()); };
      window.addEventListener('vl-progress', onProgress);
      showCancelButton(bar, true);
      try {
        return await answer();
      } finally {
        window.removeEventListener('vl-progress', onProgress);
        showCancelButton(bar, false);
      }
    }
    function command(cmd, args) {
      return follow(function () { return invokeData(cmd, args); }, null);
    }
    function attach(job) {
      return follow(async function () {
        var r = await VL.jobWait().catch(function (e) { return { ok: false, msg: failText(e), data: null }; });
        if (r === null || r === undefined) return null;
        if (!r.ok) throw { message: r.msg ? String(r.msg) : '', code: typeof r.code === 'string' ? r.code : '' };
        return r.data || {};
      }, job.progress);
    }
    try {
      await task.run(function step(pct) { if (bar) setProgress(task.progress, pct); }, command, attach);
    } catch (e) {
      if (failCode(e) === CODES.cancelled) showCancelled(task.result);
      else showResult(task.result, true, task.failTitle, '', failText(e) || UNKNOWN_ERROR);
    } finally {
      if (bar) bar.hidden = true;
      task.state.busy = false;
      task.sync();
    }
  }

  // ---- a job that outlived the page -------------------------------------------

  // The page can load anew while a job runs (its web process was restarted):
  // the panel that starts such a job shows it again, with progress, 取消 and
  // the result. onJob(commands, take): for a running job whose command is
  // among `commands` (job: {command, args, progress}), take(job) gives
  // {nav, task, where, done}: the panel to show, its busyRun task without
  // `run`, the path the job writes, and done(data) to show its answer.
  var jobPanels = [];
  function onJob(commands, take) { jobPanels.push({ commands: commands, take: take }); }
  var JOB_GONE = T('job.gone');

  function showJob(job, take) {
    var p = take(job);
    go(p.nav);
    return busyRun(Object.assign({}, p.task, {
      run: async function (step, command, attach) {
        var d = await attach(job);
        if (d === null) showResult(p.task.result, false, T('job.ended'), p.where, JOB_GONE);
        else p.done(d);
      }
    }));
  }

  // After every panel has registered, once.
  if (IS_DESKTOP && typeof VL.job === 'function') {
    window.addEventListener('load', function () {
      VL.job().then(function (job) {
        if (!job || typeof job.command !== 'string') return;
        var panel = jobPanels.find(function (p) { return p.commands.indexOf(job.command) >= 0; });
        if (!panel) return;
        if (!job.args || typeof job.args !== 'object') job.args = {};
        return showJob(job, panel.take);
      }).catch(function (e) { say(failText(e) || UNKNOWN_ERROR); });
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

  // Makes the buttons of a segmented control (a group of buttons, one
  // active) switch on click; onPick(button) follows.
  function segmented(group, onPick) {
    var buttons = Array.prototype.slice.call(group.querySelectorAll('button'));
    buttons.forEach(function (b) {
      b.addEventListener('click', function () {
        buttons.forEach(function (o) {
          o.classList.toggle('active', o === b);
          o.setAttribute('aria-pressed', o === b ? 'true' : 'false');
        });
        onPick(b);
      });
    });
  }

  // ---- navigation ----------------------------------------------------------

  var steps = Array.prototype.slice.call(document.querySelectorAll('.step[data-nav]'));
  var PANELS = ['compress', 'extract', 'crypt'];

  function go(nav) {
    steps.forEach(function (s) {
      var on = s.getAttribute('data-nav') === nav;
      s.classList.toggle('active', on);
      s.setAttribute('aria-selected', on ? 'true' : 'false');
      s.tabIndex = on ? 0 : -1;
    });
    PANELS.forEach(function (p) { $('panel-' + p).hidden = p !== nav; });
    window.scrollTo({ top: 0, behavior: 'smooth' });
  }

  steps.forEach(function (s) {
    s.addEventListener('click', function () { go(s.getAttribute('data-nav')); });
  });

  // ---- frame by mode -----------------------------------------------------------

  // In the program the website's frame has nowhere to go: its links would
  // reload the page and lose an opened archive. They are hidden, the logos
  // stay as plain titles, and no link can navigate.
  function desktopFrame() {
    document.documentElement.classList.add('in-app');
    document.querySelectorAll('.navbar .brand, .tool-home').forEach(function (a) { a.removeAttribute('href'); });
    document.querySelectorAll('.nav-links, .toolbox-link, .footer-links').forEach(function (n) { n.hidden = true; });
    // A desktop window, not a web page: the title and the version sit in the
    // side bar, and the panel beside it gets the whole height.
    var side = document.querySelector('.sidebar');
    side.insertBefore(document.querySelector('.tool-home'), side.firstChild);
    side.appendChild(document.querySelector('.footer'));
    var note = document.querySelector('.footer-note');
    if (note) {
      note.textContent = T('footer.noteApp');
      note.appendChild(el('b', 'footer-safe', T('footer.safe')));
    }
    document.addEventListener('click', function (e) {
      var a = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (a) e.preventDefault();
    }, true);
  }

  var ver = $('web-ver');
  if (IS_DESKTOP) {
    ver.textContent = T('ver.desktop', { v: VERSION });
    ver.classList.add('desktop');
    $('fb-float').hidden = true;
    $('fb-mask').hidden = true;
    desktopFrame();
  } else {
    // No browser edition is built: say plainly what this page is.
    ver.textContent = T('ver.web', { v: VERSION });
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

  // ---- keyboard -----------------------------------------------------------------

  // Dialogs of the page: while one is open, Tab and Shift+Tab go round its
  // own controls, and once it closes the focus goes back to where it was.
  function openMask() {
    return document.querySelector('.fb-mask:not([hidden])');
  }
  function tabbables(root) {
    return Array.prototype.filter.call(root.querySelectorAll(
      'button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])'), function (n) {
      return !n.disabled && n.tabIndex >= 0 && n.getClientRects().length > 0;
    });
  }
  var focusBefore = null;
  document.addEventListener('focusin', function (ev) {
    var t = ev.target;
    if (t && t.closest && !t.closest('.fb-mask') && t !== document.body) focusBefore = t;
  });
  document.addEventListener('keydown', function (ev) {
    var mask = openMask();
    if (!mask || ev.key !== 'Tab') return;
    var items = tabbables(mask);
    if (!items.length) { ev.preventDefault(); return; }
    var i = items.indexOf(document.activeElement);
    var next = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : (i < 0 || i === items.length - 1 ? 0 : i + 1);
    ev.preventDefault();
    items[next].focus();
  }, true);
  if (typeof MutationObserver === 'function') {
    Array.prototype.forEach.call(document.querySelectorAll('.fb-mask'), function (mask) {
      new MutationObserver(function () {
        if (!mask.hidden) return;
        var at = document.activeElement;
        if (at && at !== document.body && !mask.contains(at)) return;
        if (focusBefore && focusBefore.isConnected && focusBefore.getClientRects().length) focusBefore.focus();
      }).observe(mask, { attributes: true, attributeFilter: ['hidden'] });
    });
  }

  // The drop zones are buttons: Enter and Space open their dialog.
  Array.prototype.forEach.call(document.querySelectorAll('.dropzone[role=button]'), function (zone) {
    zone.addEventListener('keydown', function (ev) {
      if ((ev.key === 'Enter' || ev.key === ' ') && !ev.altKey && !ev.ctrlKey && !ev.metaKey) {
        ev.preventDefault();
        zone.click();
      }
    });
  });

  // The steps are tabs: the arrow keys, Home and End move between them.
  steps.forEach(function (s, i) {
    s.addEventListener('keydown', function (ev) {
      var to = { ArrowRight: i + 1, ArrowDown: i + 1, ArrowLeft: i - 1, ArrowUp: i - 1, Home: 0, End: steps.length - 1 }[ev.key];
      if (to === undefined || ev.altKey || ev.ctrlKey || ev.metaKey) return;
      ev.preventDefault();
      var next = steps[(to + steps.length) % steps.length];
      next.click();
      next.focus();
    });
  });

  function shownPanelName() {
    for (var i = 0; i < PANELS.length; i++) if (!$('panel-' + PANELS[i]).hidden) return PANELS[i];
    return PANELS[0];
  }

  // The window's shortcuts (shown in the tooltips): Ctrl+O opens in the
  // panel shown, Ctrl+1/2/3 switch panels, Ctrl+E extracts (the ticked
  // entries, else all), Escape cancels the running task. None acts while a
  // dialog of the page is open: that dialog has the keys.
  var PANEL_KEYS = { 1: 'compress', 2: 'extract', 3: 'crypt' };
  document.addEventListener('keydown', function (ev) {
    if (ev.defaultPrevented || openMask() || ev.altKey || ev.metaKey) return;
    var menus = [$('ex-menu'), $('ex-e-list')];
    if (menus.some(function (m) { return m && !m.hidden; })) return;
    var key = ev.key.length === 1 ? ev.key.toLowerCase() : ev.key;
    if (ev.ctrlKey && !ev.shiftKey && PANEL_KEYS[key]) {
      ev.preventDefault();
      var step = document.querySelector('.step[data-nav="' + PANEL_KEYS[key] + '"]');
      step.click();
      step.focus();
    } else if (ev.ctrlKey && !ev.shiftKey && key === 'o') {
      ev.preventDefault();
      var zone = $('panel-' + shownPanelName()).querySelector('.dropzone');
      if (zone && !zone.classList.contains('busy')) zone.click();
    } else if (ev.ctrlKey && !ev.shiftKey && key === 'e') {
      if (shownPanelName() !== 'extract') return;
      ev.preventDefault();
      var b = !$('ex-go').disabled ? $('ex-go') : $('ex-all');
      if (!b.disabled && !$('ex-bar').hidden) b.click();
    } else if (!ev.ctrlKey && key === 'Escape') {
      var cancel = $('panel-' + shownPanelName()).querySelector('.progress:not([hidden]) .progress-cancel');
      if (cancel && !cancel.hidden && !cancel.disabled) { ev.preventDefault(); cancel.click(); }
    }
  });

  // ---- shared with the panels ------------------------------------------------

  window.VLPage = Object.freeze({
    VL: VL,
    IS_DESKTOP: IS_DESKTOP,
    DESKTOP_ONLY: DESKTOP_ONLY,
    UNKNOWN_ERROR: UNKNOWN_ERROR,
    $: $,
    el: el,
    baseName: baseName,
    folderOf: folderOf,
    archiveStem: archiveStem,
    rememberFolder: rememberFolder,
    lastFolder: lastFolder,
    inLastFolder: inLastFolder,
    proposedPath: proposedPath,
    folderComponent: folderComponent,
    fmtSize: fmtSize,
    extOf: extOf,
    classifyFile: classifyFile,
    showResult: showResult,
    showOutcome: showOutcome,
    say: say,
    failText: failText,
    answerText: answerText,
    T: T,
    LANG: TEXT.lang,
    failCode: failCode,
    asksPassword: asksPassword,
    CODES: CODES,
    ENGINE: ENGINE,
    guarded: guarded,
    invoke: invoke,
    invokeData: invokeData,
    busyRun: busyRun,
    onJob: onJob,
    go: go,
    pathList: pathList,
    onePath: onePath,
    iconSquare: iconSquare,
    segmented: segmented
  });

  // Exposed for tests and the console.
  window.IS_DESKTOP = IS_DESKTOP;
  window.fmtSize = fmtSize;
  window.classifyFile = classifyFile;
  window.showResult = showResult;
})();
