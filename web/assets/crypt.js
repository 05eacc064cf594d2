/* Vorla解压缩 page: the encrypt / decrypt panel (one file to or from .vle
 * through vle_encrypt and vle_decrypt). */
(function () {
  'use strict';

  var P = window.VLPage;
  var $ = P.$;
  var T = P.T;

  // savedRef: in decrypt mode, a saved password that opens the chosen file,
  // as the window's reference to it (the page never sees the password).
  var cr = { mode: 'enc', path: null, name: '', busy: false, savedRef: null };
  var BOOK = window.VLBook && window.VLBook.present ? window.VLBook : null;

  var CR_TEXT = {
    enc: {
      icon: 'ENC', text: T('cr.encDrop'), hint: T('cr.encHint'),
      pw2: T('pw.confirm'), go: T('cr.goEnc'), busy: T('cr.busyEnc'), filters: [], cmd: 'vle_encrypt', done: T('cr.doneEnc')
    },
    dec: {
      icon: 'DEC', text: T('cr.decDrop'), hint: T('cr.decHint'),
      pw2: T('cr.pw2Dec'), go: T('cr.goDec'), busy: T('cr.busyDec'), filters: [{ name: T('filter.vle'), extensions: ['vle'] }],
      cmd: 'vle_decrypt', done: T('cr.doneDec')
    }
  };

  function crSync() {
    if (!cr.busy) $('cr-go').textContent = CR_TEXT[cr.mode].go;
    var saved = cr.mode === 'dec' && cr.savedRef !== null;
    $('cr-go').disabled = cr.busy || cr.path === null || ($('cr-pw').value === '' && !saved);
    $('cr-saved').hidden = !saved;
  }

  function crRefresh() {
    var t = CR_TEXT[cr.mode];
    $('cr-dz-icon').textContent = t.icon;
    $('cr-dz-text').textContent = t.text;
    $('cr-dz-hint').textContent = t.hint;
    $('cr-pw2').placeholder = t.pw2;
    $('cr-pw2').setAttribute('aria-label', t.pw2);
    $('cr-pw2').disabled = cr.mode === 'dec';
    $('cr-pw-row').hidden = false;
    $('cr-info').hidden = cr.path === null;
    $('cr-name').textContent = cr.path === null ? '' : cr.name;
    crSync();
  }

  // The chosen file's size, once the engine has looked ("-" when it cannot).
  function crChosen(path) {
    cr.path = path;
    cr.name = path === null ? '' : P.baseName(path);
    cr.savedRef = null;
    $('cr-size').textContent = '';
    crRefresh();
    if (BOOK) {
      if (cr.mode === 'dec' && path !== null) BOOK.offer($('cr-remember-row'), $('cr-remember')).catch(function () {});
      else $('cr-remember-row').hidden = true;
    }
    if (path === null || !P.IS_DESKTOP) return;
    P.invoke('path_stats', { paths: [path] }).then(function (r) {
      if (cr.path !== path) return;
      var st = r.ok && Array.isArray(r.data) ? r.data[0] : null;
      $('cr-size').textContent = st && typeof st.size === 'number' ? P.fmtSize(st.size) : '-';
      // A .vle file that a saved password opens needs no typing. Its key is
      // checked by reading it whole, once per saved password: past
      // CR_TRY_SAVED_UP_TO the user types it rather than wait for that.
      if (BOOK && cr.mode === 'dec' && st && typeof st.size === 'number' && st.size <= CR_TRY_SAVED_UP_TO) {
        BOOK.tryFor(path).then(function (ref) {
          if (cr.path !== path || cr.mode !== 'dec') return;
          cr.savedRef = ref;
          crSync();
        });
      }
    });
  }
  var CR_TRY_SAVED_UP_TO = 64 * 1024 * 1024;

  // Proposed output names keep the file's own extension, so decrypting gives
  // back the name it had: "report.pdf" -> "report.pdf.vle" -> "report.pdf";
  // "report.VLE" -> "report".
  function crDefaultName(mode, name) {
    if (mode === 'enc') return name + '.vle';
    return /\.vle$/i.test(name) ? name.slice(0, -4) : name;
  }

  P.segmented($('cr-mode'), function (b) {
    cr.mode = b.getAttribute('data-mode') === 'dec' ? 'dec' : 'enc';
    $('cr-pw').value = '';
    $('cr-pw2').value = '';
    $('cr-result').hidden = true;
    crChosen(null);
  });

  async function crPick() {
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    var path = P.onePath(await P.VL.open(P.inLastFolder('crypt', { multiple: false, filters: CR_TEXT[cr.mode].filters })));
    if (path === null) return;
    P.rememberFolder('crypt', path);
    crChosen(path);
  }

  async function crStart() {
    if (cr.busy || cr.path === null) return;
    var mode = cr.mode;
    var t = CR_TEXT[mode];
    var pw = $('cr-pw').value;
    var saved = mode === 'dec' && pw === '' ? cr.savedRef : null;
    if (pw === '' && saved === null) { P.say(T('pw.empty')); return; }
    if (mode === 'enc') {
      if (pw.length < 4) { P.say(T('pw.short')); return; }
      if (pw !== $('cr-pw2').value) { P.say(T('pw.differ')); return; }
    }
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }

    await P.busyRun(Object.assign(crTask(t), {
      run: async function (step, command) {
        // A wrong password is told before anything is asked: the key check
        // reads the file, not the disk it would go to.
        if (mode === 'dec' && saved === null) {
          $('cr-progress').querySelector('.progress-line').textContent = T('pw.verifying');
          var check = await P.invoke('check_password', { path: cr.path, password: pw });
          $('cr-progress').querySelector('.progress-line').textContent = '';
          if (check.ok && check.data && check.data.right === false) {
            P.showResult('cr-result', true, T('pw.wrong'), cr.name, '');
            $('cr-pw').focus();
            $('cr-pw').select();
            return;
          }
          if (check.ok && check.data && check.data.right === true && BOOK) {
            BOOK.keep($('cr-remember'), pw, cr.name).catch(function () {});
          }
          // Anything else (not a .vle, unreadable) is told by the command
          // itself, as before.
        }
        // The result goes beside the file unless the user picks elsewhere.
        var proposal = P.proposedPath(P.folderOf(cr.path), crDefaultName(mode, cr.name));
        var out = P.onePath(await P.VL.save({ defaultPath: proposal }));
        if (out === null) return;
        try {
          var args = { inPath: cr.path, outPath: out, password: pw };
          if (saved !== null) args.savedPassword = saved;
          await command(t.cmd, args);
        } catch (e) {
          // A sealed archive (often named .vle) chosen for decrypting: the
          // answer names it, and the page offers the way to the extract panel.
          if (P.failCode(e) !== P.CODES.is_archive || !window.VLFiles) throw e;
          P.showResult('cr-result', true, T('cr.failed'), cr.name, P.failText(e));
          window.VLFiles.offerPanel('cr-result', T('cr.toExtract'), 'extract', cr.path, { any: true });
          return;
        }
        crShowDone(t, out);
      }
    }));
  }

  // The panel's long task in mode text `t`, for busyRun: all but its work.
  function crTask(t) {
    return {
      state: cr, button: $('cr-go'), busyText: t.busy, sync: crSync,
      progress: 'cr', result: 'cr-result', failTitle: T('cr.failed')
    };
  }

  function crShowDone(t, out) {
    P.showResult('cr-result', false, t.done, out, T('cr.doneMeta'));
    if (window.VLFiles) window.VLFiles.revealButton('cr-result', out);
  }

  // An encryption or decryption that outlived the page: shown as if started here.
  P.onJob(['vle_encrypt', 'vle_decrypt'], function (job) {
    var mode = job.command === 'vle_encrypt' ? 'enc' : 'dec';
    var t = CR_TEXT[mode];
    if (mode !== cr.mode) $('cr-mode').querySelector('[data-mode="' + mode + '"]').click();
    var out = String(job.args.outPath || '');
    return { nav: 'crypt', task: crTask(t), where: out, done: function () { crShowDone(t, out); } };
  });

  // A dropped or launched file becomes the chosen file; a .vle switches to
  // decrypt mode, anything else to encrypt mode.
  if (window.VLFiles) {
    window.VLFiles.panel('crypt', {
      take: function (paths, opts) {
        if (cr.busy) { P.say(T('cr.busyWait')); return; }
        window.VLFiles.ignoredRest(paths, T('what.file'));
        var mode = opts.mode || (window.VLFiles.isVle(paths[0]) ? 'dec' : 'enc');
        if (mode !== cr.mode) $('cr-mode').querySelector('[data-mode="' + mode + '"]').click();
        P.rememberFolder('crypt', paths[0]);
        crChosen(paths[0]);
      }
    });
  }

  $('cr-drop').addEventListener('click', P.guarded(crPick));
  $('cr-pw').addEventListener('input', crRefresh);
  $('cr-go').addEventListener('click', crStart);
})();
