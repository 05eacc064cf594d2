// Drives the real page in Debian's Chromium with a test host bridge:
// `invoke` runs the real engine (vl-invoke --progress) and hands its progress
// reports to the page as "vl-progress" events, `cancel` interrupts the
// running engine as the window's cancel does, `open` / `save` answer from
// per-test queues, alerts are captured and prompts answered from a queue.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const REPO = path.resolve(HERE, '../../..');
export const WEB_ROOT = path.join(REPO, 'web');
export const ARTIFACTS = path.join(REPO, 'tests/page/artifacts');

// Page files generated from the engine at build time (assets/kinds.js).
export const BUILT_ROOT = process.env.VL_PAGE_BUILT || path.join(REPO, 'build/page');
export const KINDS_JS = path.join(BUILT_ROOT, 'assets/kinds.js');

export const VL_INVOKE = process.env.VL_INVOKE || path.join(REPO, 'build/vl-invoke');
const CHROMIUM = process.env.VL_CHROMIUM || '/usr/bin/chromium';

const LAUNCH_ARGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Starts the server and the browser once per test file.
export async function startSuite() {
  if (!fs.existsSync(VL_INVOKE)) throw new Error(`vl-invoke not found at ${VL_INVOKE} (set VL_INVOKE)`);
  if (!fs.existsSync(KINDS_JS)) throw new Error(`kinds.js not found at ${KINDS_JS} (build first, or set VL_PAGE_BUILT)`);
  const server = await startServer([WEB_ROOT, BUILT_ROOT]);
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: LAUNCH_ARGS });
  return {
    server,
    browser,
    async close() { await browser.close(); await server.close(); },
  };
}

// Runs one engine command exactly as the window would: exit 0 is an answer,
// exit 3 a refusal; anything else is a broken test setup. With onProgress,
// each progress report is passed to it as it comes; onSpawn sees the child.
export function runInvoke(cmd, argsJson, { onProgress, onSpawn } = {}) {
  return new Promise((resolve, reject) => {
    const argv = onProgress ? ['--progress', cmd, '-'] : [cmd, '-'];
    const child = spawn(VL_INVOKE, argv, { stdio: ['pipe', 'pipe', 'pipe'] });
    if (onSpawn) onSpawn(child);
    let out = '';
    let err = '';
    let partial = '';
    child.stdout.setEncoding('utf8').on('data', (d) => { out += d; });
    child.stderr.setEncoding('utf8').on('data', (d) => {
      if (!onProgress) { err += d; return; }
      const lines = (partial + d).split('\n');
      partial = lines.pop();
      for (const line of lines) {
        let report = null;
        try { report = JSON.parse(line); } catch { /* not a report */ }
        if (report && typeof report.phase === 'string') onProgress(report); else err += line + '\n';
      }
    });
    child.on('error', reject);
    child.on('close', (code) => {
      const text = out.replace(/\n$/, '');
      if (code === 0 || code === 3) resolve({ refused: code === 3, text });
      else reject(new Error(`vl-invoke ${cmd} exited ${code}: ${err}`));
    });
    child.stdin.end(argsJson);
  });
}

// Calls the engine directly from a test (fixtures, checks) and parses the
// answer; a refusal throws.
export async function engine(cmd, args) {
  const r = await runInvoke(cmd, JSON.stringify(args));
  if (r.refused) throw new Error(`refused: ${r.text}`);
  return JSON.parse(r.text);
}

// Installed before any page script. The bridge property ignores writes so
// that host.js, when it finds no desktop window, cannot replace it.
function bridgeInit(opts) {
  const host = (...a) => window.__vlHost(...a);
  const bridge = {
    invoke(cmd, args) {
      return host('invoke', cmd, JSON.stringify(args === undefined ? {} : args)).then((r) => {
        if (r.refused) throw r.text;
        return JSON.parse(r.text);
      });
    },
    open(options) { return host('open', JSON.stringify(options === undefined ? null : options)); },
    save(options) { return host('save', JSON.stringify(options === undefined ? null : options)); },
    copy(text) { return host('copy', String(text)); },
    openFile(p) { return host('openFile', String(p)); },
    openWith(p) { return host('openWith', String(p)); },
    dragOut(w) { return host('dragOut', JSON.stringify(w)); },
    job() { return host('job'); },
    jobWait() { return host('jobWait'); },
  };
  if (opts.cancel) bridge.cancel = () => host('cancel');
  if (opts.reveal) bridge.reveal = (p) => host('reveal', String(p));
  if (opts.book) bridge.keyring = (action, args) => host('keyring', String(action), JSON.stringify(args === undefined ? {} : args));
  if (opts.recent) bridge.recent = (action, p) => host('recent', String(action), p === undefined ? null : String(p));
  if (opts.launchJob) bridge.launchJob = (status) => host('launchJob', status === undefined ? null : Number(status));
  Object.defineProperty(window, '__vl', { get: () => bridge, set: () => {}, configurable: false });
  const alert = (text) => { host('alert', String(text)); };
  Object.defineProperty(window, 'alert', { get: () => alert, set: () => {}, configurable: false });
}

function cspInit() {
  window.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// Opens the page in a fresh context. With desktop false no bridge is
// installed, as when the page is opened in a plain browser; with cancel
// false the bridge offers no cancel; with reveal the bridge also has
// reveal(path), recorded in s.reveals. With job ({command, args, progress})
// the page loads as if that job were running in the window: job() gives it
// and jobWait() answers once the test calls s.finishJob(answer).
// `packFormats`: stands in for the engine's table of the formats it writes
// (VL_ENGINE.packFormats), for a page that must follow whatever it holds.
// With book ({state, saved: [{password, note}] oldest first}) the bridge has
// the window's password book: s.book holds its state, the saved passwords
// and the calls; `try` checks each saved password, newest first, with the
// real check_password, and answers a reference that `invoke` swaps for the
// password as the window does. With recent (a list [{path, name, exists}])
// the bridge has the desktop's recent files, in s.recent. With launchJob (a
// job {kind, files, target}) and page 'job.html' the job window's page loads.
// With lang 'en' the page opens as the window opens it on a desktop whose
// language is not Chinese; colorScheme is the desktop's light or dark.
export async function openPage(suite, { width = 1060, height = 720, desktop = true, cancel = true, reveal = false,
  job = null, book = null, recent = null, launchJob = null, page: entry = 'index.html', lang = '',
  colorScheme = 'light', packFormats = null } = {}) {
  const context = await suite.browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1, colorScheme });
  if (packFormats) {
    await context.route('**/assets/kinds.js', async (route) => {
      const real = await route.fetch();
      const body = (await real.text()) + '\nwindow.VL_ENGINE = Object.freeze(Object.assign({}, window.VL_ENGINE, ' +
        '{ packFormats: Object.freeze(' + JSON.stringify(packFormats) + ') }));\n';
      await route.fulfill({ response: real, body });
    });
  }
  context.setDefaultTimeout(30000);
  const page = await context.newPage();
  const s = {
    page,
    invokes: [],   // {cmd, args} in call order, but for…
    destinations: [],  // …extract_destination and archive_stamp, the page's look-ups beside the work, here
    dialogs: [],   // {op, options}
    alerts: [],    // texts
    prompts: [],   // prompt messages
    errors: [],    // uncaught page errors and unexpected dialogs
    reveals: [],   // paths given to reveal
    copies: [],    // texts put on the clipboard
    opened: [],    // files handed to the desktop's default application
    book: book && { state: book.state || 'available', saved: [], calls: [], refs: new Map(), serial: 0, refSerial: 0 },
    recent: recent && { items: recent.slice(), calls: [] },
    jobStatus: [],  // the exit statuses a job page set
    openedWith: [],  // files handed to the application chooser
    dragsOut: [],  // what the page asked the window to drag out
    job,           // the running job the page finds, or null
    finishJob: null,
    pending: 0,
    queues: { open: [], save: [], prompt: [] },
    queueOpen(...answers) { this.queues.open.push(...answers); return this; },
    queueSave(...answers) { this.queues.save.push(...answers); return this; },
    queuePrompt(...answers) { this.queues.prompt.push(...answers); return this; },
    // hold('invoke') makes the next call of that kind wait until the
    // returned release() is called, so a test can look at the busy page;
    // hold('invoke', 'arch_extract') lets other commands pass until that one.
    holds: {},
    held: null,
    hold(op, cmd) {
      let release;
      this.holds[op] = { cmd, wait: new Promise((r) => { release = r; }) };
      return release;
    },
    // fake(cmd, answer) makes the next call of that command answer `answer`
    // (an answer object) without running the engine.
    fakes: [],
    fake(cmd, answer) { this.fakes.push({ cmd, answer }); return this; },
    progress: [],  // the engine's reports handed to the page, in order
    cancels: 0,    // cancel calls
    child: null,   // the running vl-invoke
    stopped: false,
    pause: null,
    // The next command's engine is stopped (SIGSTOP) at its first progress
    // report until cancel() or resume(); the promise settles once it stopped.
    pauseAtProgress() {
      return new Promise((r) => { this.pause = r; });
    },
    resume() {
      if (this.child && this.stopped) { this.stopped = false; this.child.kill('SIGCONT'); }
    },
    // Dispatches a progress event on the page as the window's shell does.
    emitProgress(detail) {
      return page.evaluate((d) => window.dispatchEvent(new CustomEvent('vl-progress', { detail: d })), detail);
    },
  };

  page.on('pageerror', (e) => s.errors.push(`pageerror: ${e.message}`));
  page.on('dialog', async (d) => {
    // Without the bridge, alerts are the browser's own blocking ones.
    if (d.type() === 'alert') { s.alerts.push(d.message()); await d.accept(); return; }
    if (d.type() !== 'prompt') { s.errors.push(`unexpected ${d.type()}: ${d.message()}`); await d.dismiss(); return; }
    s.prompts.push(d.message());
    if (!s.queues.prompt.length) { s.errors.push('prompt without a queued answer'); await d.dismiss(); return; }
    const answer = s.queues.prompt.shift();
    if (answer === null) await d.dismiss(); else await d.accept(answer);
  });

  if (desktop) {
    await page.exposeFunction('__vlHost', async (op, a, b) => {
      // A job's answer may be waited for as long as the job runs: not a
      // pending call for idle().
      if (op === 'job') return s.job;
      if (op === 'jobWait') {
        if (!s.job) return null;
        return new Promise((resolve) => { s.finishJob = (answer) => { s.job = null; resolve(answer); }; });
      }
      s.pending++;
      try {
        if (s.holds[op] && (s.holds[op].cmd === undefined || s.holds[op].cmd === a)) {
          const h = s.holds[op];
          delete s.holds[op];
          s.held = op;
          await h.wait;
          s.held = null;
        }
        let viaRef;
        if (op === 'invoke' && s.book && b.includes('"savedPassword"')) {
          // As the window does, just before the engine runs the command.
          const args = JSON.parse(b);
          viaRef = args.savedPassword;
          const secret = s.book.refs.get(args.savedPassword);
          delete args.savedPassword;
          if (secret !== undefined) args.password = secret;
          b = JSON.stringify(args);
        }
        if (op === 'invoke') {
          const call = { cmd: a, args: JSON.parse(b), answer: undefined };
          if (viaRef !== undefined) call.savedPassword = viaRef;  // what the page sent instead of a password
          (a === 'extract_destination' || a === 'archive_stamp' ? s.destinations : s.invokes).push(call);
          const faked = s.fakes.findIndex((f) => f.cmd === a);
          if (faked >= 0) {
            call.answer = s.fakes.splice(faked, 1)[0].answer;
            return { refused: false, text: JSON.stringify(call.answer) };
          }
          // Reports reach the page in order, all before the answer.
          let forwarded = Promise.resolve();
          const onProgress = (report) => {
            if (s.pause && s.child) {
              s.child.kill('SIGSTOP');
              s.stopped = true;
              s.pause(report);
              s.pause = null;
            }
            s.progress.push(report);
            forwarded = forwarded.then(() => s.emitProgress(report)).catch(() => {});
          };
          let r;
          try {
            r = await runInvoke(a, b, { onProgress, onSpawn: (child) => { s.child = child; } });
          } finally {
            s.child = null;
            s.stopped = false;
          }
          await forwarded;
          call.answer = r.refused ? r.text : JSON.parse(r.text);
          return r;
        }
        if (op === 'cancel') {
          // As in the window: only a running command is asked to stop.
          s.cancels++;
          if (s.child) {
            s.child.kill('SIGINT');
            s.resume();
          }
          return null;
        }
        if (op === 'keyring') return await bookCall(s, a, JSON.parse(b));
        if (op === 'recent') {
          s.recent.calls.push(b === null ? [a] : [a, b]);
          if (a === 'list') return s.recent.items;
          if (a === 'add') s.recent.items = [{ path: b, name: path.basename(b), exists: true }].concat(s.recent.items.filter((i) => i.path !== b));
          return null;
        }
        if (op === 'launchJob') {
          if (a !== null) s.jobStatus.push(a);
          return launchJob;
        }
        if (op === 'alert') { s.alerts.push(a); return null; }
        if (op === 'reveal') { s.reveals.push(a); return null; }
        if (op === 'copy') { s.copies.push(a); return null; }
        if (op === 'openFile') { s.opened.push(a); return null; }
        if (op === 'openWith') { s.openedWith.push(a); return null; }
        if (op === 'dragOut') { s.dragsOut.push(JSON.parse(a)); return { dropped: false }; }
        if (op === 'open' || op === 'save') {
          s.dialogs.push({ op, options: JSON.parse(a) });
          if (!s.queues[op].length) { s.errors.push(`${op} dialog without a queued answer`); return null; }
          const answer = s.queues[op].shift();
          if (answer instanceof Error) throw answer;   // a dialog that fails
          return answer;
        }
        throw new Error(`unknown host op ${op}`);
      } finally {
        s.pending--;
      }
    });
    await page.addInitScript(bridgeInit, { cancel, reveal, book: !!book, recent: !!recent, launchJob: !!launchJob });
  }
  if (s.book) {
    for (const b of book.saved || []) await bookCall(s, 'add', b);
    s.book.calls = [];
  }
  await page.addInitScript(cspInit);
  await page.goto(suite.server.url + entry + (lang ? '?lang=' + lang : ''));
  if (entry === 'index.html') await page.waitForFunction(() => typeof window.fmtSize === 'function');

  // Waits until every host call has answered and the page has had time to
  // act on the answer (a dialog answer may lead to a command, and so on).
  s.idle = async () => {
    for (let quiet = 0; quiet < 3;) {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 20)));
      quiet = s.pending === 0 ? quiet + 1 : 0;
    }
  };
  s.close = () => context.close();
  return s;
}

// The test password book's answers, shaped as the window's (keyring_calls.hpp).
async function bookCall(s, action, args) {
  const b = s.book;
  b.calls.push({ action, args });
  const ok = (data) => ({ ok: true, msg: '', data });
  const unusable = { ok: false, msg: '密码本不可用：没有找到系统密钥环，或密钥环已锁定', code: 'unsupported', data: null };
  if (action === 'status') return ok({ state: b.state, available: b.state === 'available' });
  if (action === 'try') {
    if (b.state !== 'available') return ok({ ref: null, needed: true });
    for (const saved of b.saved.slice().reverse()) {
      const r = JSON.parse((await runInvoke('check_password', JSON.stringify({ ...args, password: saved.password }))).text);
      if (!r.ok) break;
      if (!r.data.needed) return ok({ ref: null, needed: false });
      if (r.data.right) {
        const ref = `saved-${++b.refSerial}`;
        b.refs.set(ref, saved.password);
        return ok({ ref, needed: true });
      }
    }
    return ok({ ref: null, needed: true });
  }
  if (b.state !== 'available') return unusable;
  if (action === 'list') return ok(b.saved.slice().reverse().map(({ id, note, created }) => ({ id, note, created })));
  if (action === 'add') {
    b.saved = b.saved.filter((x) => x.password !== args.password);
    b.saved.push({ id: `id-${++b.serial}`, note: args.note || '', created: Date.UTC(2027, 0, 4, 8, b.serial), password: args.password });
    return ok({ id: b.saved.at(-1).id });
  }
  if (action === 'remove') {
    b.saved = b.saved.filter((x) => x.id !== args.id);
    return ok(true);
  }
  throw new Error(`unknown password book call ${action}`);
}

// Polls a condition on the node side (queues, captured alerts) or, when
// `cond` returns a promise, on the page.
export async function until(cond, what, timeout = 20000) {
  const end = Date.now() + timeout;
  while (!(await cond())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 15));
  }
}

// A page for one test: closed after it, when it must have seen no page
// errors or unexpected dialogs; on the panel `nav` when one is given.
export async function pageSession(suite, t, opts, nav) {
  const s = await openPage(suite, opts);
  t.after(() => s.close());
  t.after(() => assert.deepEqual(s.errors, [], 'no page errors or unexpected dialogs'));
  if (nav) await s.page.click(`.step[data-nav=${nav}]`);
  return s;
}

// Reads the visible state of the page the tests look at.
export function text(page, selector) {
  return page.locator(selector).evaluate((e) => e.textContent);
}

export function visible(page, selector) {
  return page.locator(selector).isVisible();
}

// Lines of a result box: [title, name?, meta?] and whether it is an error.
export function resultBox(page, id) {
  return page.evaluate((id) => {
    const box = document.getElementById(id);
    return {
      shown: !box.hidden,
      err: box.classList.contains('err'),
      lines: Array.from(box.children).map((c) => c.textContent),
      elements: box.querySelectorAll('*').length,
    };
  }, id);
}

export function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vl-page-'));
  if (t) t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Saves what the window shows and the whole page, once transitions settled.
export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.waitForTimeout(400);
  await page.screenshot({ path: path.join(ARTIFACTS, name + '.png') });
  await page.screenshot({ path: path.join(ARTIFACTS, name + '-full.png'), fullPage: true });
}
