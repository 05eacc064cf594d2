/* Vorla解压缩 page: the 密码本 view, a dialog of its own opened from the side
 * bar: the saved passwords, each shown masked with what it was saved for
 * and when, 删除 for each, and a field to add one. The passwords themselves
 * never reach the page (book.js). */
(function () {
  'use strict';

  var P = window.VLPage;
  var B = window.VLBook;
  var $ = P.$;
  var el = P.el;
  var T = P.T;
  if (!B || !B.present) return;

  var MASK = '••••••••';

  function when(ms) {
    var d = new Date(Number(ms));
    if (!isFinite(d.getTime())) return '';
    var two = function (n) { return (n < 10 ? '0' : '') + n; };
    return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' + two(d.getHours()) + ':' + two(d.getMinutes());
  }

  function showState(text) {
    $('book-state').textContent = text || '';
    $('book-state').hidden = !text;
  }

  // The list as the keyring has it now; an unusable keyring says so, and
  // nothing can be added.
  async function refresh() {
    var st = await B.status();
    var usable = st.available;
    $('book-add').hidden = !usable;
    $('book-items').replaceChildren();
    $('book-empty').hidden = true;
    if (!usable) {
      showState(st.state === 'locked' ? T('book.locked') : T('book.absent'));
      return;
    }
    var r = await B.list();
    if (!r.ok) { showState(P.answerText(r)); return; }
    showState('');
    var items = Array.isArray(r.data) ? r.data : [];
    items.forEach(function (it) {
      var li = el('li', 'book-item');
      // The list's name says what its items are: the dots are for the eye.
      li.appendChild(el('span', 'book-mask', MASK));
      li.lastChild.setAttribute('aria-hidden', 'true');
      var note = [it.note ? String(it.note) : T('book.manual'), when(it.created)].filter(Boolean).join(' · ');
      li.appendChild(el('span', 'book-note', note));
      li.lastChild.title = note;
      var del = el('button', 'btn sm grey book-remove', T('book.remove'));
      del.type = 'button';
      del.setAttribute('aria-label', T('book.removeOne', { note: note }));
      del.addEventListener('click', P.guarded(async function () {
        var at = Array.prototype.indexOf.call($('book-items').children, li);
        del.disabled = true;
        var gone = await B.remove(it.id);
        if (!gone.ok) showState(P.answerText(gone));
        await refresh();
        // The focus goes on to the next saved password's 删除 (or the one
        // before it, or the field), never to the page behind the dialog.
        var rest = $('book-items').querySelectorAll('.book-remove');
        var next = rest[Math.min(at, rest.length - 1)] || (!$('book-add').hidden ? $('book-pw') : $('book-close'));
        if (!$('book').hidden) next.focus();
      }));
      li.appendChild(del);
      $('book-items').appendChild(li);
    });
    $('book-empty').hidden = items.length > 0;
  }

  function close() {
    $('book').hidden = true;
    $('book-pw').value = '';
    document.removeEventListener('keydown', onKey, true);
    $('book-open').focus();
  }
  function onKey(ev) {
    if (ev.key === 'Escape') { ev.preventDefault(); close(); }
  }

  $('book-open').hidden = !P.IS_DESKTOP;
  $('book-open').addEventListener('click', P.guarded(async function () {
    $('book').hidden = false;
    $('book-pw').value = '';
    document.addEventListener('keydown', onKey, true);
    // Into the dialog at once, onto its field once the keyring has answered.
    $('book-close').focus();
    await refresh();
    if (!$('book-add').hidden && !$('book').hidden) $('book-pw').focus();
  }));
  $('book-close').addEventListener('click', close);
  var addTyped = P.guarded(async function () {
    var pw = $('book-pw').value;
    if (pw === '') { $('book-pw').focus(); return; }
    $('book-add-go').disabled = true;
    try {
      var r = await B.add(pw);
      $('book-pw').value = '';
      if (!r.ok) showState(P.answerText(r));
      await refresh();
    } finally {
      $('book-add-go').disabled = false;
      $('book-pw').focus();
    }
  });
  $('book-add').addEventListener('submit', function (ev) { ev.preventDefault(); addTyped(); });
})();
