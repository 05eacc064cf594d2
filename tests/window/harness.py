"""Shared pieces of the window tests: a private Xvfb display, X window
queries through python3-xlib, started processes that are always stopped, and
a plain PNG writer for screenshots. Runs on Debian's /usr/bin/python3."""
import os
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zlib

from Xlib import X, Xatom, display as xdisplay, protocol

TITLE = "Vorla解压缩"
SCREEN_W, SCREEN_H = 1280, 800


def wait_for(predicate, timeout, interval=0.1, what="condition"):
    """Polls `predicate` until it returns a true value (returned) or fails after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Process:
    """A started program in its own process group; stop() ends the whole group."""

    def __init__(self, argv, env=None, stdout=None, stderr=None, pass_fds=()):
        self.argv = argv
        self.proc = subprocess.Popen(argv, env=env, stdout=stdout or subprocess.DEVNULL,
                                     stderr=stderr or subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                                     start_new_session=True, pass_fds=pass_fds)

    @property
    def pid(self):
        return self.proc.pid

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(timeout=5)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                pass
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self.proc.wait(timeout=5)
        else:
            # Children of the group may outlive its leader (a driver's browser).
            try:
                os.killpg(self.proc.pid, signal.SIGKILL)
            except (ProcessLookupError, PermissionError):
                pass


class Xvfb:
    """A virtual display on the first free display number (Xvfb picks it)."""

    def __init__(self, width=SCREEN_W, height=SCREEN_H):
        # Programs started on this display keep their data (the web view's
        # store, the toolkit's recent files) here, not in the user's home.
        self.home = tempfile.TemporaryDirectory(prefix="vl-window-")
        read_fd, write_fd = os.pipe()
        try:
            self.server = Process(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                                   "-nolisten", "tcp", "-noreset"], pass_fds=(write_fd,))
        finally:
            os.close(write_fd)
        try:
            number = self._read_display(read_fd)
        except Exception:
            self.server.stop()
            self.home.cleanup()
            raise
        finally:
            os.close(read_fd)
        self.name = f":{number}"
        self.x = xdisplay.Display(self.name)

    @staticmethod
    def _read_display(fd):
        text = b""
        deadline = time.monotonic() + 20
        os.set_blocking(fd, False)
        while not text.endswith(b"\n"):
            if time.monotonic() > deadline:
                raise AssertionError("Xvfb did not report its display number")
            try:
                chunk = os.read(fd, 32)
            except BlockingIOError:
                time.sleep(0.05)
                continue
            if not chunk:
                raise AssertionError("Xvfb exited before it reported its display number")
            text += chunk
        return int(text.strip())

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "DISPLAY")}
        env["DISPLAY"] = self.name
        for var in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"):
            env[var] = os.path.join(self.home.name, var.lower())
        env.update(extra)
        return env

    def close(self):
        try:
            self.x.close()
        except Exception:
            pass
        self.server.stop()
        self.home.cleanup()

    # ---- window queries ------------------------------------------------------

    def atom(self, name):
        return self.x.intern_atom(name)

    def title_of(self, win):
        try:
            prop = win.get_full_property(self.atom("_NET_WM_NAME"), self.atom("UTF8_STRING"))
            if prop is not None:
                value = prop.value
                return value.decode("utf-8", "replace") if isinstance(value, bytes) else str(value)
            name = win.get_wm_name()
            return name.decode("latin-1") if isinstance(name, bytes) else name
        except Exception:  # the window went away while we looked
            return None

    def viewable_windows(self, title=TITLE):
        """Mapped top-level windows (children of the root: Xvfb runs no window manager) with `title`
        (None: any title)."""
        found = []
        for win in self.x.screen().root.query_tree().children:
            try:
                if win.get_attributes().map_state != X.IsViewable:
                    continue
            except Exception:
                continue
            if title is None or self.title_of(win) == title:
                found.append(win)
        return found

    def width_of(self, win):
        """The window's width, or None once it is gone (a closing box can go
        between listing the windows and asking for one's size)."""
        try:
            return win.get_geometry().width
        except Exception:
            return None

    def close_window(self, win):
        """What a window manager sends when the user clicks the close button."""
        message = protocol.event.ClientMessage(
            window=win, client_type=self.atom("WM_PROTOCOLS"),
            data=(32, [self.atom("WM_DELETE_WINDOW"), X.CurrentTime, 0, 0, 0]))
        win.send_event(message, event_mask=X.NoEventMask)
        self.x.flush()

    def capture(self, win):
        """The window's pixels as (width, height, rows of RGB bytes)."""
        geo = win.get_geometry()
        image = win.get_image(0, 0, geo.width, geo.height, X.ZPixmap, 0xFFFFFFFF)
        data = image.data if isinstance(image.data, bytes) else bytes(image.data)
        stride = len(data) // geo.height
        rows = []
        for y in range(geo.height):
            line = data[y * stride:y * stride + geo.width * 4]
            rgb = bytearray(geo.width * 3)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]  # BGRX on a 24-bit screen
            rows.append(bytes(rgb))
        return geo.width, geo.height, rows


class Weston:
    """A Wayland desktop inside an Xvfb display: weston with its X11 backend
    shows its one output as an X window at the display's top left, so that
    xdotool's input to the display reaches Wayland clients, and what they
    show is captured from that window. Its socket goes into `runtime`."""

    def __init__(self, xvfb, runtime, width, height, scale=1):
        """An output of `width`×`height` pixels at `scale`."""
        self.xvfb = xvfb
        self.runtime = runtime
        self.width, self.height = width, height
        self.socket = f"vl-wayland-{os.getpid()}"
        self.log = tempfile.TemporaryFile()
        # The CPU renderer: the same pixels on every machine, no GL needed.
        self.server = Process(["weston", "--backend=x11-backend.so", "--use-pixman", "--no-config",
                               f"--socket={self.socket}", f"--width={width // scale}", f"--height={height // scale}",
                               f"--scale={scale}", "--idle-time=0"],
                              env=xvfb.env(XDG_RUNTIME_DIR=runtime), stdout=self.log, stderr=self.log)
        try:
            wait_for(self._up, 30, what="weston's socket")
            self.window = wait_for(lambda: [w for w in xvfb.viewable_windows(None)
                                            if (xvfb.title_of(w) or "").startswith("Weston Compositor")], 30,
                                   what="weston's output window")[0]
        except Exception:
            self.close()
            raise

    def _up(self):
        if self.server.proc.poll() is not None:
            raise AssertionError("weston exited: " + self.log_text())
        return os.path.exists(os.path.join(self.runtime, self.socket))

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode("utf-8", "replace")[-4000:]

    def env(self, **extra):
        """What a Wayland client of this desktop runs with: no X display at all."""
        env = self.xvfb.env(XDG_RUNTIME_DIR=self.runtime, WAYLAND_DISPLAY=self.socket, GDK_BACKEND="wayland")
        del env["DISPLAY"]
        env.update(extra)
        return env

    def resync_pointer(self):
        """The X11 backend moves weston's pointer by the X pointer's relative
        motion, which drifts once the pointer was clamped at an edge; the
        enter event of its window sets it absolutely. So every gesture first
        leaves the window and comes back."""
        subprocess.run(["xdotool", "mousemove", str(self.width + 20), str(self.height + 20)],
                       env=self.xvfb.env(), check=True, timeout=20)
        time.sleep(0.15)

    def capture(self):
        return self.xvfb.capture(self.window)

    def close(self):
        self.server.stop()
        self.log.close()


def drag(xdo, start, end, before_release=None):
    """A mouse drag as a hand makes it: press, twelve steps, a rest over
    the target (drag-and-drop needs motion and time to settle), release.
    before_release runs while the button is still down."""
    xdo("mousemove", *start)
    time.sleep(0.3)
    xdo("mousedown", 1)
    x, y = start
    for i in range(1, 13):
        xdo("mousemove", x + (end[0] - x) * i // 12, y + (end[1] - y) * i // 12)
        time.sleep(0.08)
    time.sleep(0.4)
    if before_release:
        before_release()
    xdo("mouseup", 1)


def start_program(driver_class, xvfb, *args, cleanup=()):
    """Starts the program through a `driver_class` session on `xvfb` with the
    command-line `args` and waits for its window; returns (driver, window).
    When the session does not come up, the program's log goes to standard
    error, the driver is closed, each of `cleanup` runs and the error is
    raised again, so a failed start leaves no display or folder behind."""
    driver = None
    try:
        driver = driver_class(xvfb)
        driver.start_session(*args)
    except Exception:
        if driver is not None:
            sys.stderr.write(driver.log_text())
            driver.close()
        for step in cleanup:
            step()
        raise
    window = wait_for(lambda: xvfb.viewable_windows(), 30, what="the window")[0]
    return driver, window


def default_handler(env, desktop_id, name, script, args, types):
    """A stub application, the default for the MIME `types` on one display
    only: `/usr/bin/python3 SCRIPT ARGS… FILE`. Its .desktop file goes below
    the display's XDG_DATA_HOME, the defaults into its XDG_CONFIG_HOME. It
    takes startup notification, as desktop applications do, so that a
    launch with the display's context hands it DESKTOP_STARTUP_ID."""
    apps = os.path.join(env["XDG_DATA_HOME"], "applications")
    os.makedirs(apps, exist_ok=True)
    with open(os.path.join(apps, desktop_id + ".desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName={name}\n"
                f"Exec=/usr/bin/python3 {script} {' '.join(args)} %f\nMimeType={';'.join(types)};\n"
                "StartupNotify=true\n")
    os.makedirs(env["XDG_CONFIG_HOME"], exist_ok=True)
    with open(os.path.join(env["XDG_CONFIG_HOME"], "mimeapps.list"), "w") as f:
        f.write("[Default Applications]\n" + "".join(f"{t}={desktop_id}.desktop\n" for t in types))


def private_runtime(xvfb):
    """A runtime folder of the display's own (0700), where the program keeps
    its private folder; programs started later get it through xvfb.env()."""
    runtime = os.path.join(xvfb.home.name, "runtime")
    os.makedirs(runtime, mode=0o700)
    os.environ["XDG_RUNTIME_DIR"] = runtime
    return runtime


def write_png(path, width, height, rows):
    """Writes 8-bit RGB rows as a PNG file."""
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + row for row in rows)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(png)


def is_brand_orange(r, g, b):
    """Close to a brand orange: the icon's #f97316 .. #ea580c, or the page's
    darker gradient #c2410c .. #9a3412 (white text on it keeps 4.5:1)."""
    return r >= 145 and 45 <= g <= 135 and b <= 60 and r - g >= 90


def picture_stats(rows, step=3):
    """(distinct colours, brand-orange pixels) over a grid of every `step`-th pixel."""
    colours, orange = set(), 0
    for row in rows[::step]:
        for x in range(0, len(row) - 2, 3 * step):
            r, g, b = row[x], row[x + 1], row[x + 2]
            colours.add((r, g, b))
            if is_brand_orange(r, g, b):
                orange += 1
    return len(colours), orange
