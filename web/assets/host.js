// Host bridge of the desktop program. Loaded before the page logic; installs
// window.__vl = { invoke, open, save, cancel, reveal, keyring, recent, … } and a native,
// non-blocking alert when the window shell's message handler is present.
// Anywhere else (a browser, the page tests with their own bridge) it changes
// nothing.
(function () {
  'use strict';

  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vl;
  if (!handler || typeof handler.postMessage !== 'function') return;

  // Every failure reaches the page as plain text: a refusal of the engine
  // arrives as its own text, anything else as its message.
  function asText(reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  }

  // A big answer is not in the reply: the reply is its number, and its
  // text is fetched from the page set's origin, once.
  function fetchAnswer(number) {
    return fetch('/.answer/' + number, { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw 'the answer could not be read';
      return response.text();
    });
  }

  // Sends one call to the shell; the promise settles with the shell's reply
  // text parsed as JSON, or rejects with a plain string.
  function call(message) {
    var sent;
    try {
      sent = handler.postMessage(message);
    } catch (e) {
      return Promise.reject(asText(e));
    }
    return Promise.resolve(sent).then(
      function (reply) { return typeof reply === 'number' ? fetchAnswer(reply) : reply; },
      function (e) { throw asText(e); }
    ).then(
      function (text) { return JSON.parse(text); },
      function (e) { throw asText(e); }
    );
  }

  // Raw bytes instead of an arguments object. The shell refuses such a call;
  // it is flagged because bytes reach the shell as an ordinary object.
  function isBytes(value) {
    return ArrayBuffer.isView(value) ||
      /^\[object (Shared)?ArrayBuffer\]$/.test(Object.prototype.toString.call(value));
  }

  function options(value) {
    return value === undefined || value === null ? {} : value;
  }

  window.__vl = Object.freeze({
    // The answer of the engine's command (ok, msg, data); a refusal rejects.
    invoke: function (cmd, args) {
      if (isBytes(args)) return call({ op: 'invoke', cmd: String(cmd), bytes: true });
      return call({ op: 'invoke', cmd: String(cmd), args: args === undefined ? {} : args });
    },
    // null when cancelled; a path, or an array of paths when options.multiple.
    open: function (opts) {
      return call({ op: 'open', options: options(opts) });
    },
    // null when cancelled, else the chosen path.
    save: function (opts) {
      return call({ op: 'save', options: options(opts) });
    },
    // Asks the running command to stop; its own invoke then answers with
    // the code "cancelled". Progress arrives meanwhile as "vl-progress"
    // events on window ({phase, done, total, name}); files dropped on the
    // window or handed over by a later launch as "vl-files" ({paths,
    // source, x, y}).
    cancel: function () {
      return call({ op: 'cancel' });
    },
    // Shows the folder holding `path` in the file manager.
    reveal: function (path) {
      return call({ op: 'reveal', path: String(path) });
    },
    // The job running now, as {command, args (no password), progress}, or
    // null: a page loaded while one runs shows it.
    job: function () {
      return call({ op: 'job' });
    },
    // The running job's own answer once it ends (as invoke would give it),
    // or null at once when none runs.
    jobWait: function () {
      return call({ op: 'job-wait' });
    },
    // Puts `text` on the desktop's clipboard.
    copy: function (text) {
      return call({ op: 'copy', text: String(text) });
    },
    // Opens a file written by entry_open with the desktop's default
    // application for its type. While the window is open the shell watches
    // such a file (and one handed on through openWith); once it has changed
    // and settled, a "vl-opened-changed" event ({path}) arrives on window.
    openFile: function (path) {
      return call({ op: 'open-file', path: String(path) });
    },
    // 打开方式…: the desktop's application chooser for a file written by
    // entry_open; the answer is the chosen application's id, or null.
    openWith: function (path) {
      return call({ op: 'open-with', path: String(path) });
    },
    // Starts a drag of archive entries out of the window (while the mouse
    // button is held): {path, names (every file to write), items (what is
    // dragged: files and folders "x/"), password, encoding}. The files are
    // written when a drop target asks for them; the answer, once the drag
    // ends, is {dropped}.
    dragOut: function (what) {
      var w = what || {};
      return call({
        op: 'drag-out', path: String(w.path), names: (w.names || []).map(String), items: (w.items || []).map(String),
        password: typeof w.password === 'string' ? w.password : null,
        encoding: typeof w.encoding === 'string' ? w.encoding : null
      });
    },
    // Moves `paths` to the desktop's trash; the answer lists the ones that
    // stayed, as "path: reason".
    trash: function (paths) {
      return call({ op: 'trash', paths: (paths || []).map(String) });
    },
    // One call of the password book (book.js): the answer as invoke gives
    // it. Saved passwords themselves never come back.
    keyring: function (action, args) {
      return call({ op: 'keyring', action: String(action), args: args === undefined ? {} : args });
    },
    // The desktop's recent files: recent('list') gives this program's
    // archives, newest first, as [{path, name, exists}]; recent('add', path)
    // and recent('remove', path) change the list.
    recent: function (action, path) {
      var m = { op: 'recent', action: String(action) };
      if (path !== undefined) m.path = String(path);
      return call(m);
    },
    // A job window's job ({kind, files, target}), or null in the main
    // window; with `status`, also the exit status the program ends with.
    launchJob: function (status) {
      return call(status === undefined ? { op: 'launch-job' } : { op: 'launch-job', status: Number(status) });
    }
  });

  // The native message box does not hold the page up: alert returns at once.
  window.alert = function alert(message) {
    var text = message === undefined ? '' : String(message);
    try {
      Promise.resolve(handler.postMessage({ op: 'alert', text: text })).catch(function () {});
    } catch (e) {
      // Nothing to show it with; the page goes on either way.
    }
  };
})();
