/* Vorla解压缩 page: the password book (密码本), shared by the main window's
 * page and the job window's. Loaded after host.js; installs window.VLBook.
 *
 * The passwords live in the desktop's keyring, reached through the window
 * (window.__vl.keyring). A saved password never comes back to the page:
 * tryFor() has the window try them on a file and answers a reference, which
 * a command takes as `savedPassword` in place of `password`. Nothing here
 * keeps a password: no storage, no log, no variable beyond the call.
 *
 * Every password prompt uses the same hook: offer(row, box) before it shows
 * (the 记住密码 box appears only when the keyring can store), and
 * keep(box, password, note) once the password proved right.
 */
(function () {
  'use strict';

  var VL = window.__vl;
  var present = !!(VL && typeof VL.keyring === 'function');

  // A call's answer ({ok, msg, data}); a refusal or a broken bridge counts
  // as a failed answer, so that the book's trouble never stops a prompt.
  function call(action, args) {
    if (!present) return Promise.resolve({ ok: false, msg: '', data: null });
    return Promise.resolve().then(function () { return VL.keyring(action, args || {}); }).then(function (r) {
      return r && typeof r === 'object' ? r : { ok: false, msg: '', data: null };
    }, function (e) {
      return { ok: false, msg: typeof e === 'string' ? e : String(e && e.message || e), data: null };
    });
  }

  // {state, available}: "available", "locked" or "absent" (also without a window).
  function status() {
    return call('status').then(function (r) {
      var d = r.ok && r.data ? r.data : {};
      return { state: typeof d.state === 'string' ? d.state : 'absent', available: d.available === true };
    });
  }

  function available() { return status().then(function (s) { return s.available; }); }

  // The reference of the newest saved password that opens `path`, or null.
  function tryFor(path, encoding) {
    if (!present) return Promise.resolve(null);
    var args = { path: String(path) };
    if (encoding) args.encoding = encoding;
    return call('try', args).then(function (r) {
      return r.ok && r.data && typeof r.data.ref === 'string' ? r.data.ref : null;
    });
  }

  // Shows the 记住密码 row of a prompt, unticked, only while the keyring can
  // store; hidden until that is known.
  function offer(row, box) {
    if (!row || !box) return Promise.resolve(false);
    row.hidden = true;
    box.checked = false;
    if (!present) return Promise.resolve(false);
    var ticket = (row.vlOffer = (row.vlOffer || 0) + 1);
    return available().then(function (on) {
      if (row.vlOffer === ticket) row.hidden = !on;
      return on;
    });
  }

  // Stores `password` when its prompt's box is ticked (and shown), then
  // unticks it. Resolves true when stored.
  function keep(box, password, note) {
    if (!box || !box.checked || typeof password !== 'string' || password === '') return Promise.resolve(false);
    var row = box.closest ? box.closest('label') : null;
    box.checked = false;
    if (row && row.hidden) return Promise.resolve(false);
    var args = { password: password };
    if (note) args.note = String(note);
    return call('add', args).then(function (r) { return r.ok === true; });
  }

  window.VLBook = Object.freeze({
    present: present,
    status: status,
    available: available,
    tryFor: tryFor,
    offer: offer,
    keep: keep,
    // [{id, note, created}] newest first, no password among them.
    list: function () { return call('list'); },
    add: function (password, note) {
      var args = { password: String(password) };
      if (note) args.note = String(note);
      return call('add', args);
    },
    remove: function (id) { return call('remove', { id: String(id) }); }
  });
})();
