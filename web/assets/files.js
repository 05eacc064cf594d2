/* Vorla解压缩 page: files that come from the desktop rather than a dialog.
 *
 * The window hands files to the page as "vl-files" events on window
 * ({paths, source: "drop" | "launch", x, y}) and says while a drag is over
 * it with "vl-drag" ({over, x, y}). Loaded after common.js and before the
 * panels; each panel registers what it does with files through
 * window.VLFiles.panel(name, hooks), and this module decides which panel
 * gets them:
 *   drop    the panel under the drop point (a navigation step counts as
 *           its panel), else the panel shown;
 *   launch  archives to the extract panel, .vle files to the encrypt panel
 *           in decrypt mode, everything else into the compress list.
 * Hooks: take(paths, opts) receives the files (opts from offerPanel; for a
 * drop {drop: {x, y}}; else {}); accepts(path) (extract panel only) says whether a path is an archive
 * it opens.
 */
(function () {
  'use strict';

  var P = window.VLPage;
  var $ = P.$;
  var T = P.T;
  var PANELS = ['compress', 'extract', 'crypt'];
  var hooks = {};

  function shownPanel() {
    for (var i = 0; i < PANELS.length; i++) if (!$('panel-' + PANELS[i]).hidden) return PANELS[i];
    return PANELS[0];
  }

  function show(name) {
    if (!$('panel-' + name).hidden) return;
    var step = document.querySelector('.step[data-nav="' + name + '"]');
    if (step) step.click();
  }

  function panelAt(x, y) {
    if (typeof x !== 'number' || typeof y !== 'number' || x < 0 || y < 0) return shownPanel();
    var hit = document.elementFromPoint(x, y);
    var nav = hit && hit.closest('.step[data-nav]');
    if (nav && PANELS.indexOf(nav.getAttribute('data-nav')) >= 0) return nav.getAttribute('data-nav');
    var panel = hit && hit.closest('.panel');
    if (panel && !panel.hidden && PANELS.indexOf(panel.id.replace(/^panel-/, '')) >= 0) return panel.id.replace(/^panel-/, '');
    return shownPanel();
  }

  function isVle(path) { return /\.vle$/i.test(String(path)); }

  function isArchive(path) {
    var h = hooks.extract;
    return !!(h && typeof h.accepts === 'function' && h.accepts(path));
  }

  function hand(name, paths, opts) {
    if (!paths.length) return Promise.resolve();
    var h = hooks[name];
    if (!h || typeof h.take !== 'function') return Promise.resolve();
    return Promise.resolve()
      .then(function () { return h.take(paths, opts || {}); })
      .catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
  }

  // A launch sorts the files by kind; the panel of the first file is shown.
  // Names of files that are not there (a stale shortcut, a typo on the
  // command line) are reported in that panel's result box, not handed on: a
  // missing archive would otherwise be taken for one that needs a password.
  async function routeLaunch(paths) {
    var r = await P.invoke('path_stats', { paths: paths });
    var stats = r.ok && Array.isArray(r.data) ? r.data : [];
    var missing = paths.filter(function (p, i) { return stats[i] && stats[i].size === null; });
    var found = paths.filter(function (p) { return missing.indexOf(p) < 0; });
    var to = { compress: [], extract: [], crypt: [] };
    var kindOf = function (p) { return isArchive(p) ? 'extract' : isVle(p) ? 'crypt' : 'compress'; };
    found.forEach(function (p) { to[kindOf(p)].push(p); });
    var first = kindOf(paths[0]);
    show(first);
    // Opening an archive clears its panel's result box: the note comes after.
    await Promise.all(PANELS.map(function (name) { return hand(name, to[name]); }));
    if (missing.length) {
      P.showResult((first === 'compress' ? 'cz' : first === 'extract' ? 'ex' : 'cr') + '-result', true, T('files.missing'),
        missing[0], missing.length > 1 ? T('files.missingMore', { n: missing.length - 1 }) : '');
    }
  }

  function routeDrop(paths, x, y) {
    var name = panelAt(x, y);
    show(name);
    hand(name, paths, { drop: { x: x, y: y } });
  }

  // ---- the hover look while a drag is over the window ----------------------

  function setHover(on) {
    PANELS.forEach(function (name) {
      var zone = $('panel-' + name).querySelector('.dropzone');
      if (zone) zone.classList.toggle('drag-over', on && name === shownPanel());
    });
  }

  window.addEventListener('vl-drag', function (e) {
    var d = e.detail || {};
    setHover(d.over === true);
  });

  window.addEventListener('vl-files', function (e) {
    var d = e.detail || {};
    setHover(false);
    var paths = P.pathList(d.paths);
    if (!paths.length) return;
    if (d.source === 'launch') routeLaunch(paths).catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
    else routeDrop(paths, d.x, d.y);
  });

  // ---- shared with the panels ------------------------------------------------

  // Says that only the first of several files was taken.
  function ignoredRest(paths, what) {
    if (paths.length > 1) P.say(T('files.ignored', { what: what, n: paths.length - 1 }));
  }

  // Adds "打开所在文件夹" to a success result box; desktop only (needs reveal).
  function revealButton(boxId, path) {
    var VL = window.__vl;
    if (!VL || typeof VL.reveal !== 'function' || typeof path !== 'string' || path === '') return;
    var box = $(boxId);
    var b = P.el('button', 'btn sm grey r-reveal', T('files.reveal'));
    b.type = 'button';
    b.addEventListener('click', function () {
      Promise.resolve()
        .then(function () { return VL.reveal(path); })
        .catch(function (e) { P.say(P.failText(e) || P.UNKNOWN_ERROR); });
    });
    box.appendChild(b);
  }

  // Adds a button to a result box that hands `path` to another panel, shown
  // at once (an encrypted file opened as an archive, and the reverse).
  function offerPanel(boxId, label, name, path, opts) {
    var b = P.el('button', 'btn sm grey r-switch', label);
    b.type = 'button';
    b.addEventListener('click', function () {
      show(name);
      hand(name, [path], opts);
    });
    $(boxId).appendChild(b);
  }

  window.VLFiles = Object.freeze({
    panel: function (name, h) { hooks[name] = h; },
    offerPanel: offerPanel,
    isVle: isVle,
    ignoredRest: ignoredRest,
    revealButton: revealButton
  });
})();
