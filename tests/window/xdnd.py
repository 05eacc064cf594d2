"""A small XDND drag source for the window tests: an X client of its own that
drags text/uri-list (file:// URIs) onto a target window the way a file
manager does, speaking the protocol directly (version 5): it owns
XdndSelection, sends XdndEnter / XdndPosition / XdndDrop, answers the
target's SelectionRequest and waits for XdndStatus and XdndFinished."""
import time
import urllib.parse

from Xlib import X, Xatom, display as xdisplay, protocol

VERSION = 5


def file_uris(paths):
    """The text/uri-list body for local paths (CRLF-terminated lines)."""
    return "".join("file://" + urllib.parse.quote(p) + "\r\n" for p in paths).encode()


class DragSource:
    def __init__(self, display_name):
        self.d = xdisplay.Display(display_name)
        root = self.d.screen().root
        # An unmapped window is enough to own a selection and receive messages.
        self.win = root.create_window(-10, -10, 1, 1, 0, X.CopyFromParent,
                                      event_mask=X.PropertyChangeMask)
        self.a = {n: self.d.intern_atom(n) for n in (
            "XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave", "XdndDrop",
            "XdndFinished", "XdndActionCopy", "XdndTypeList", "text/uri-list", "text/plain", "VL_TIME")}
        self.d.flush()

    def close(self):
        self.win.destroy()
        self.d.close()

    def _server_time(self):
        """A real server timestamp (the selection owner's and the drop's)."""
        self.win.change_property(self.a["VL_TIME"], Xatom.STRING, 8, b"t")
        self.d.flush()
        while True:
            e = self.d.next_event()
            if e.type == X.PropertyNotify and e.atom == self.a["VL_TIME"]:
                return e.time

    def _send(self, target, kind, data):
        message = protocol.event.ClientMessage(window=target, client_type=self.a[kind], data=(32, data + [0] * (5 - len(data))))
        target.send_event(message, event_mask=X.NoEventMask)
        self.d.flush()

    def _events(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.d.pending_events():
                yield self.d.next_event()
            else:
                time.sleep(0.01)

    def _answer(self, e, body):
        """Gives the dropped list to a SelectionRequest of the target."""
        prop = e.property or e.target
        if e.target == self.a["text/uri-list"]:
            e.requestor.change_property(prop, e.target, 8, body)
        else:
            prop = X.NONE
        notify = protocol.event.SelectionNotify(time=e.time, requestor=e.requestor, selection=e.selection,
                                                target=e.target, property=prop)
        e.requestor.send_event(notify, event_mask=X.NoEventMask)
        self.d.flush()

    def drag(self, target, root_x, root_y, body, while_over=None, drop=True, timeout=15):
        """Drags `body` (text/uri-list) onto `target` at root position (root_x, root_y).

        `while_over()` runs once the target has answered the position (the drag
        is over it); with drop False the drag is then left instead of dropped.
        Returns {"accepted": bool, "finished": bool, "requested": bool}."""
        # The window as seen through this client's own connection, so that the
        # messages leave with this client's flush.
        target = self.d.create_resource_object("window", target.id)
        t = self._server_time()
        self.win.set_selection_owner(self.a["XdndSelection"], t)
        self.d.flush()
        aware = target.get_full_property(self.a["XdndAware"], Xatom.ATOM)
        if aware is None:
            raise AssertionError("the target window is not XdndAware")
        version = min(VERSION, aware.value[0])
        src = self.win.id
        self._send(target, "XdndEnter", [src, version << 24, self.a["text/uri-list"], 0, 0])
        self._send(target, "XdndPosition", [src, 0, (root_x << 16) | root_y, t, self.a["XdndActionCopy"]])
        result = {"accepted": False, "finished": False, "requested": False}
        for e in self._events(timeout):
            if e.type == X.ClientMessage and e.client_type == self.a["XdndStatus"]:
                result["accepted"] = bool(e.data[1][1] & 1)
                break
            if e.type == X.SelectionRequest:
                self._answer(e, body)  # a target may look at the data early
        else:
            raise AssertionError("no XdndStatus from the target")
        if while_over is not None:
            while_over()
        if not drop:
            self._send(target, "XdndLeave", [src])
            for _ in self._events(1.0):
                pass
            return result
        self._send(target, "XdndDrop", [src, 0, t])
        for e in self._events(timeout):
            if e.type == X.SelectionRequest:
                result["requested"] = True
                self._answer(e, body)
            elif e.type == X.ClientMessage and e.client_type == self.a["XdndFinished"]:
                result["finished"] = True
                break
        return result
