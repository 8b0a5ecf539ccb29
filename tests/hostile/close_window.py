#!/usr/bin/env python3
"""Runs a windowed program on the current X display, waits for its top-level
window, asks it to close as a window manager would (WM_DELETE_WINDOW; the first viewable window whose
title holds TITLE) and
waits for the program to end.

Start:  close_window.py TITLE SECONDS PROGRAM [ARGS...]
Prints "WINDOW <title>" once the window is up, then "EXIT <status>" (the
program's exit status, or 128 + signal); exits 1 when the window never
appeared or the program did not end in time (it is then killed). The
program's own output passes through.
"""
import ctypes
import ctypes.util
import select
import subprocess
import sys
import time

X = ctypes.CDLL(ctypes.util.find_library("X11"))
X.XOpenDisplay.restype = ctypes.c_void_p
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ctypes.c_ulong
X.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
X.XInternAtom.restype = ctypes.c_ulong
X.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
X.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                         ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.POINTER(ctypes.c_ulong)),
                         ctypes.POINTER(ctypes.c_uint)]
X.XFetchName.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_char_p)]
X.XFree.argtypes = [ctypes.c_void_p]
X.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
X.XFlush.argtypes = [ctypes.c_void_p]
X.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p]
X.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
X.XPending.argtypes = [ctypes.c_void_p]
X.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
X.XConnectionNumber.argtypes = [ctypes.c_void_p]


class WindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


def viewable(dpy, w):
    attrs = WindowAttributes()
    return X.XGetWindowAttributes(dpy, w, ctypes.byref(attrs)) and attrs.map_state == 2  # IsViewable


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


def windows(dpy, win):
    root, parent = ctypes.c_ulong(), ctypes.c_ulong()
    children, n = ctypes.POINTER(ctypes.c_ulong)(), ctypes.c_uint()
    if not X.XQueryTree(dpy, win, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children),
                        ctypes.byref(n)):
        return
    found = [children[i] for i in range(n.value)]
    if children:
        X.XFree(children)
    for w in found:
        yield w
        yield from windows(dpy, w)


def title(dpy, w):
    name = ctypes.c_char_p()
    if X.XFetchName(dpy, w, ctypes.byref(name)) and name.value is not None:
        text = name.value.decode("utf-8", "replace")
        X.XFree(name)
        return text
    return ""


# Windows come and go while the program starts: an X error (a window that
# vanished between listing and asking) is no reason to end.
ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
X.XSetErrorHandler.argtypes = [ctypes.c_void_p]


def find(dpy, want):
    for w in windows(dpy, X.XDefaultRootWindow(dpy)):
        if want in title(dpy, w) and viewable(dpy, w):
            return w
    return None


def answers_ping(dpy, target, seconds):
    """Asks the window whether its program is handling window-manager
    messages (_NET_WM_PING, which the toolkit answers from its event loop by
    sending the message back to the root window); True once it answered."""
    root = X.XDefaultRootWindow(dpy)
    # The answer goes to the root window for StructureNotify listeners.
    X.XSelectInput(dpy, root, 1 << 17)  # StructureNotifyMask
    protocols = X.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ping = X.XInternAtom(dpy, b"_NET_WM_PING", 0)
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = target
    ev.xclient.message_type = protocols
    ev.xclient.format = 32
    ev.xclient.data[0] = ping
    ev.xclient.data[1] = 0  # CurrentTime
    ev.xclient.data[2] = target
    X.XSendEvent(dpy, target, 0, 0, ctypes.byref(ev))
    X.XFlush(dpy)
    deadline = time.monotonic() + seconds
    fd = X.XConnectionNumber(dpy)
    while True:
        while X.XPending(dpy):
            got = XEvent()
            X.XNextEvent(dpy, ctypes.byref(got))
            c = got.xclient
            if c.type == 33 and c.message_type == protocols and c.data[0] == ping and c.data[2] == target:
                return True
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        select.select([fd], [], [], left)


def send_close(dpy, target):
    ev = XEvent()
    ev.xclient.type = 33  # ClientMessage
    ev.xclient.window = target
    ev.xclient.message_type = X.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.xclient.format = 32
    ev.xclient.data[0] = X.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.xclient.data[1] = 0  # CurrentTime
    X.XSendEvent(dpy, target, 0, 0, ctypes.byref(ev))
    X.XFlush(dpy)


def main():
    want, seconds, argv = sys.argv[1], float(sys.argv[2]), sys.argv[3:]
    proc = subprocess.Popen(argv)
    dpy = X.XOpenDisplay(None)
    if not dpy:
        print("no X display", flush=True)
        proc.kill()
        return 1
    X.XSetErrorHandler(ERROR_HANDLER)
    deadline = time.monotonic() + seconds
    target = None
    while target is None and time.monotonic() < deadline and proc.poll() is None:
        target = find(dpy, want)
        if target is None:
            time.sleep(0.2)
    if target is None:
        print("no window titled %r (program %s)" % (want, "ended" if proc.poll() is not None else "running"),
              flush=True)
        proc.kill()
        proc.wait()
        return 1
    print("WINDOW %s" % title(dpy, target), flush=True)
    # Start-up has finished once the program's event loop answers the
    # window manager; the close request is sent only then.
    answers_ping(dpy, target, 10)
    target = None
    settle = time.monotonic() + 10
    while target is None and time.monotonic() < settle and proc.poll() is None:
        target = find(dpy, want)
        if target is None:
            time.sleep(0.2)
    if target is None:
        print("the window went away by itself (program %s)" % ("ended" if proc.poll() is not None else "running"),
              flush=True)
        proc.kill()
        proc.wait()
        return 1
    # A window that Qt replaced just then misses the request: ask again, the
    # window found afresh, until the program ends or time runs out.
    status = None
    while status is None:
        if target is not None:
            send_close(dpy, target)
        try:
            status = proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            if time.monotonic() > deadline:
                print("still running after the close request", flush=True)
                proc.kill()
                proc.wait()
                return 1
            target = find(dpy, want)
    print("EXIT %d" % (status if status >= 0 else 128 - status), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
