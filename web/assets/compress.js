/* Vorla解压缩 page: the compress panel (files and folders into a .vl or
 * encrypted .vle package, a plain or AES-encrypted ZIP, or whatever else
 * the engine writes, one file or a set of volumes, through arch_create). */
(function () {
  'use strict';

  var P = window.VLPage;
  var $ = P.$;
  var el = P.el;
  var fmtSize = P.fmtSize;
  var T = P.T;

  var cz = { items: [], busy: false };

  var czFolderBtn = el('button', 'btn sm grey cz-folder', T('cz.folder'));
  czFolderBtn.type = 'button';
  czFolderBtn.id = 'cz-folder';
  $('cz-drop').insertAdjacentElement('afterend', czFolderBtn);

  function czSync() {
    if (!cz.busy) $('cz-go').textContent = T('cz.go');
    $('cz-go').disabled = cz.items.length === 0 || cz.busy;
  }

  function czRedraw() {
    var items = cz.items;
    var total = 0;
    var stored = 0;
    var files = 0;
    items.forEach(function (it) {
      // One size not known yet (or not to be known) makes the total unknown.
      total = it.size >= 0 && total >= 0 ? total + it.size : -1;
      // A measured folder counts the files inside it.
      files += it.measured && it.dir ? it.files : 1;
      stored += it.measured && it.dir ? it.stored : it.store ? 1 : 0;
    });
    $('cz-sum').textContent = T('cz.sum', { n: items.length, size: fmtSize(total) });

    var rows = items.map(function (it) {
      var row = el('div', 'row');
      var main = el('div', 'row-main');
      main.appendChild(el('span', 'row-name', it.name));
      main.lastChild.title = it.path;
      main.appendChild(el('span', 'row-sub', it.store ? T('cz.rowStored') : T('cz.rowLevel')));
      row.appendChild(P.iconSquare(it));
      row.appendChild(main);
      row.appendChild(el('span', 'tag ' + (it.store ? 'store' : 'hi'), it.label));
      row.appendChild(el('span', 'row-size', fmtSize(it.size)));
      return row;
    });
    $('cz-items').replaceChildren.apply($('cz-items'), rows);

    var any = items.length > 0;
    $('cz-list').hidden = !any;
    $('cz-opts').hidden = !any;
    czSync();
    $('cz-hint').textContent = any
      ? T('cz.hintSome', { files: files, stored: stored, rest: files - stored })
      : T('cz.hintNone');
  }

  function czAdd(path, name, c, store, dir) {
    var it = { name: name, path: path, size: -1, cls: c.cls, icon: c.icon, label: c.label, store: store, dir: dir };
    cz.items.push(it);
    czRedraw();
    return it;
  }

  function czAddFile(p) {
    var name = P.baseName(p) || p;
    var c = P.classifyFile(name);
    return czAdd(p, name, c, c.store, false);
  }

  function czAddFolder(p) {
    var comp = P.folderComponent(p);
    // A folder is tagged by its own name but never counted as stored:
    // the engine decides per file inside it.
    return czAdd(p, (comp || 'folder') + '/', P.classifyFile(comp), false, true);
  }

  // Real sizes from the engine (path_stats): a folder's size and file count
  // cover everything inside it. Rows keep "-" when the engine cannot tell.
  function czApply(items, stats) {
    items.forEach(function (it, i) {
      var st = stats[i];
      if (!st || typeof st.size !== 'number') return;
      it.size = st.size;
      it.dir = st.dir === true;
      it.files = typeof st.files === 'number' ? st.files : 0;
      it.stored = typeof st.stored === 'number' ? st.stored : 0;
      it.measured = true;
    });
  }

  async function czStats(paths) {
    var r = await P.invoke('path_stats', { paths: paths });
    return r.ok && Array.isArray(r.data) ? r.data : [];
  }

  async function czMeasure(items) {
    if (!items.length) return;
    czApply(items, await czStats(items.map(function (it) { return it.path; })));
    czRedraw();
  }

  async function czPickFiles() {
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    var paths = P.pathList(await P.VL.open(P.inLastFolder('compress', { multiple: true })));
    if (paths.length) P.rememberFolder('compress', paths[0]);
    await czMeasure(paths.map(czAddFile));
  }

  async function czPickFolders() {
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    var paths = P.pathList(await P.VL.open(P.inLastFolder('compress', { directory: true, multiple: true })));
    if (paths.length) P.rememberFolder('compress', paths[0]);
    await czMeasure(paths.map(czAddFolder));
  }

  // Dropped or launched files and folders join the list as if chosen in the
  // dialogs; the engine tells folders from files.
  if (window.VLFiles) {
    window.VLFiles.panel('compress', {
      take: async function (paths) {
        var stats = await czStats(paths);
        var items = paths.map(function (p, i) { return stats[i] && stats[i].dir ? czAddFolder(p) : czAddFile(p); });
        czApply(items, stats);
        czRedraw();
      }
    });
  }

  // The engine still picks stored or compressed per file; the level sets how
  // hard it compresses what it compresses (arch_create's `level`).
  var LEVEL_NOTES = { 1: T('cz.levelNote1'), 6: T('cz.levelNote6'), 9: T('cz.levelNote9') };
  var LEVEL_ARGS = { 1: 'fast', 6: 'normal', 9: 'smallest' };
  function czLevel() {
    var b = $('cz-level').querySelector('button.active');
    return (b && LEVEL_ARGS[b.getAttribute('data-level')]) || 'normal';
  }
  P.segmented($('cz-level'), function (b) {
    $('cz-level-note').textContent = LEVEL_NOTES[b.getAttribute('data-level')];
  });

  // The formats offered are those the engine writes (VL_ENGINE.packFormats,
  // generated from its table), in its order; each says whether it takes a
  // password and volumes. Without the table, .vl and ZIP as always.
  var FORMAT_LABELS = { vl: T('cz.formatVl'), zip: T('cz.formatZip') };
  var FORMAT_FILTERS = { vl: T('filter.vl'), zip: T('filter.zip'), '7z': T('filter.7z') };
  var FORMATS = (Array.isArray(P.ENGINE.packFormats) && P.ENGINE.packFormats.length ? P.ENGINE.packFormats
    : [{ name: 'vl', password: true, volumes: false }, { name: 'zip', password: true, volumes: true }])
    .filter(function (f) { return f && typeof f.name === 'string'; });
  function formatInfo(name) {
    return FORMATS.filter(function (f) { return f.name === name; })[0] || FORMATS[0];
  }
  (function buildFormats() {
    var group = $('cz-format');
    var buttons = FORMATS.map(function (f, i) {
      var b = el('button', i === 0 ? 'active' : '', FORMAT_LABELS[f.name] || '.' + f.name);
      b.type = 'button';
      b.setAttribute('data-format', f.name);
      b.setAttribute('aria-pressed', i === 0 ? 'true' : 'false');
      return b;
    });
    group.replaceChildren.apply(group, buttons);
  })();

  // A sealed .vl becomes a .vle package; a ZIP stays a .zip with its files
  // encrypted one by one; a 7z encrypts its content (and, ticked, its names).
  var ENC_TEXT = { vl: T('cz.encVl'), zip: T('cz.encZip'), '7z': T('cz.enc7z') };
  function czFormat() {
    var b = $('cz-format').querySelector('button.active');
    return formatInfo(b ? b.getAttribute('data-format') : '').name;
  }
  // What the chosen format offers: the password where it encrypts, the
  // names' encryption for 7z with a password, volumes where they open again.
  function czFormatSync() {
    var f = formatInfo(czFormat());
    $('cz-format-note').hidden = f.name !== 'zip';
    $('cz-enc-text').textContent = ENC_TEXT[f.name] || ENC_TEXT.zip;
    $('cz-enc-row').hidden = !f.password;
    if (!f.password) $('cz-enc').checked = false;
    $('cz-pw-row').hidden = !$('cz-enc').checked;
    $('cz-encnames-row').hidden = !(f.name === '7z' && $('cz-enc').checked);
    $('cz-vol-row').hidden = !f.volumes;
    czVolumeSync();
  }
  P.segmented($('cz-format'), czFormatSync);

  // "分卷大小": the bytes of each volume, 0 for one file. A custom size is
  // typed in MB (MiB, as the presets count).
  var MB = 1048576;
  function czVolumeSize() {
    if (!formatInfo(czFormat()).volumes) return 0;
    var v = $('cz-vol').value;
    if (v !== 'custom') return Number(v) || 0;
    var n = Number($('cz-vol-custom').value);
    return Number.isFinite(n) && n >= 1 ? Math.floor(n) * MB : -1;
  }
  function czVolumeSync() {
    var custom = $('cz-vol').value === 'custom';
    $('cz-vol-custom-row').hidden = !custom;
    var size = czVolumeSize();
    var note = $('cz-vol-note');
    note.hidden = size <= 0;
    note.textContent = size > 0 ? T('vol.note', { size: fmtSize(size) }) : '';
  }
  $('cz-vol').addEventListener('change', czVolumeSync);
  $('cz-vol-custom').addEventListener('input', czVolumeSync);

  $('cz-enc').addEventListener('change', czFormatSync);
  $('cz-clear').addEventListener('click', function () { cz.items = []; czRedraw(); });

  // The proposed archive name: a single folder or file gives its own name
  // ("项目.vl", "报告.vl" for 报告.docx); several sources the time-stamped
  // name. A sealed archive is a .vl too (.vle is the encrypted-file type).
  function czOutName(items, format) {
    var ext = '.' + format;
    if (items.length === 1) {
      var base = P.baseName(items[0].path.replace(/\/+$/, ''));
      var dot = items[0].dir ? -1 : base.lastIndexOf('.');
      var stem = dot > 0 ? base.slice(0, dot) : base;
      if (stem) return stem + ext;
    }
    var stamp = Date.now().toString(36);
    return (format === 'vl' ? T('cz.vlStem') : T('cz.zipStem')) + stamp + ext;
  }

  var SEALED_MAX = (P.ENGINE.limits || {}).sealedMax;
  var SEALED_TOO_LARGE = (P.ENGINE.texts || {}).sealedTooLarge;

  // The sizes known so far (folders once measured), summed.
  function czKnownTotal() {
    return cz.items.reduce(function (sum, it) { return it.size >= 0 ? sum + it.size : sum; }, 0);
  }

  async function czStart() {
    if (cz.busy || cz.items.length === 0) return;
    var info = formatInfo(czFormat());
    var enc = info.password && $('cz-enc').checked;
    var pw = $('cz-pw').value;
    var volumeSize = czVolumeSize();
    if (volumeSize < 0) { P.say(T('vol.bad')); return; }
    if (enc) {
      if (pw.length < 4) { P.say(T('pw.short')); return; }
      if (pw !== $('cz-pw2').value) { P.say(T('pw.differ')); return; }
    }
    if (!P.IS_DESKTOP) { P.say(P.DESKTOP_ONLY); return; }
    // The one limit left that a choice of files can reach, told before any
    // dialog: a sealed .vl is one record of at most 2^36 - 32 bytes.
    if (enc && czFormat() === 'vl' && czKnownTotal() > SEALED_MAX) { P.say(P.LANG === 'zh' ? SEALED_TOO_LARGE : T('code.too_large')); return; }

    await P.busyRun(Object.assign(czTask(), {
      run: async function (step, command) {
        var format = info.name;
        var filter = { name: FORMAT_FILTERS[format] || T('filter.other', { format: format }), extensions: [format] };
        // Beside the first source, named after it when there is one source.
        var first = cz.items[0];
        var defaultPath = P.proposedPath(P.folderOf(first.path), czOutName(cz.items, format));
        var out = P.onePath(await P.VL.save({ defaultPath: defaultPath, filters: [filter] }));
        if (out === null) return;

        var sources = cz.items.map(function (it) { return it.path; });
        var args = { sources: sources, outPath: out, password: enc ? pw : null, level: czLevel(), format: format };
        if (format === '7z' && enc) args.encryptNames = $('cz-encnames').checked;
        if (volumeSize > 0) args.volumeSize = volumeSize;
        var d = await command('arch_create', args);
        czShowDone(out, d, enc);
      }
    }));
  }

  // The panel's long task, for busyRun: all but its work.
  function czTask() {
    return {
      state: cz, button: $('cz-go'), busyText: T('cz.busy'), sync: czSync,
      progress: 'cz', result: 'cz-result', failTitle: T('cz.failed')
    };
  }

  // A set of volumes is shown by its first volume, the file to open.
  function czShowDone(out, d, enc) {
    var volumes = Number(d.volumes) || 1;
    var shown = volumes > 1 && typeof d.out_path === 'string' ? d.out_path : out;
    P.showResult('cz-result', false, enc ? T('cz.doneEnc') : T('cz.done'), shown,
      T('cz.doneMeta', { n: d.count, from: fmtSize(d.total_original), to: fmtSize(d.total_compressed) }) +
      (volumes > 1 ? T('cz.doneVolumes', { n: volumes }) : '') + (enc ? T('cz.doneAes') : ''));
    if (window.VLFiles) window.VLFiles.revealButton('cz-result', shown);
  }

  // A pack that outlived the page: shown as if started here.
  P.onJob(['arch_create'], function (job) {
    var out = String(job.args.outPath || '');
    return {
      nav: 'compress', task: czTask(), where: out,
      done: function (d) { czShowDone(out, d, job.args.sealed === true); }
    };
  });

  czFormatSync();
  $('cz-drop').addEventListener('click', P.guarded(czPickFiles));
  czFolderBtn.addEventListener('click', P.guarded(czPickFolders));
  $('cz-go').addEventListener('click', czStart);
})();
