"""Drives morvex-desktop end to end: each App gets its own HOME, runtime
folder and session bus, and a WebKitWebDriver session on its window."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

EXECUTABLE = os.environ.get("MORVEX_EXECUTABLE", "")
BINARY_DIR = os.environ.get("MORVEX_BINARY_DIR", "")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for(predicate, timeout=15.0, step=0.1, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    raise AssertionError(f"timed out waiting for {what}")


class Sandbox:
    """A private HOME, runtime folder and session bus."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="morvex-wd-")
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        os.makedirs(self.home)
        os.makedirs(self.runtime, mode=0o700)
        os.chmod(self.runtime, 0o700)
        self.env = dict(os.environ, HOME=self.home, XDG_RUNTIME_DIR=self.runtime)
        for key in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"):
            self.env.pop(key, None)
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1", "--nopidfile"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = self.bus.stdout.readline().strip()
        self.bus.stdout.close()
        self.children = []

    def spawn(self, args, **kw):
        p = subprocess.Popen(args, env=kw.pop("env", self.env), **kw)
        self.children.append(p)
        return p

    def close(self):
        for p in reversed(self.children):
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.bus.terminate()
        self.bus.wait()
        shutil.rmtree(self.root, ignore_errors=True)


class Driver:
    """A WebDriver session on morvex-desktop --automation."""

    def __init__(self, sandbox, extra_args=(), log_path=None):
        self.sandbox = sandbox
        self.port = free_port()
        # The application's standard error goes where the driver's does.
        log = open(log_path or os.environ.get("MORVEX_WD_LOG", os.devnull), "a")
        self.process = sandbox.spawn(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=log, stderr=log)
        log.close()
        self.base = f"http://127.0.0.1:{self.port}"
        wait_for(self._ready, what="WebKitWebDriver")
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": EXECUTABLE, "args": ["--automation", *extra_args]}}}}
        self.session = self._call("POST", "/session", caps)["sessionId"]

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=1):
                return True
        except (urllib.error.URLError, ConnectionError, OSError):
            return False

    def _call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.read().decode()}") from None

    def execute(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/sync",
                          {"script": script, "args": list(args)})

    def execute_async(self, script, *args):
        return self._call("POST", f"/session/{self.session}/execute/async",
                          {"script": script, "args": list(args)})

    def wait_for_bridge(self):
        wait_for(lambda: self.execute(
            "return document.readyState === 'complete' && !!window.__MORVEX_BRIDGE__"),
            what="the page and its bridge")

    def invoke(self, cmd, args=None):
        """(ok, value) of one command call from inside the page."""
        r = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__MORVEX_BRIDGE__.invoke(arguments[0], arguments[1])"
            "  .then(v => done({ok: true, v: v === undefined ? null : v}),"
            "        e => done({ok: false, v: (e instanceof Error) ? 'Error: ' + e.message : e}));",
            cmd, {} if args is None else args)
        return r["ok"], r["v"]

    def while_pending(self, slow_cmd, slow_args, cmd, args=None):
        """Starts `slow_cmd`, then calls `cmd` and times its answer:
        {ok, v, ms, slow_settled}."""
        return self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const bridge = window.__MORVEX_BRIDGE__; let settled = false;"
            "bridge.invoke(arguments[0], arguments[1]).then(() => { settled = true; },"
            "                                           () => { settled = true; });"
            "const start = performance.now();"
            "bridge.invoke(arguments[2], arguments[3])"
            "  .then(v => done({ok: true, v, ms: performance.now() - start, slow_settled: settled}),"
            "        e => done({ok: false, v: e, ms: performance.now() - start, slow_settled: settled}));",
            slow_cmd, slow_args, cmd, {} if args is None else args)

    def app_pid(self):
        """The application's process: the one child of the driver."""
        return wait_for(lambda: next(iter(child_pids(self.process.pid)), None), what="the application")

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)


def child_pids(pid, name=None):
    """Children of `pid`, optionally only those whose command name is `name`
    (cut to the kernel's 15 characters)."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        if ppid == pid and (name is None or comm == name[:15]):
            found.append(int(entry))
    return found


def visible_windows(env, pid, name="^Morvex$"):
    """Visible windows of one process: tests share the display."""
    r = subprocess.run(["xdotool", "search", "--all", "--pid", str(pid), "--onlyvisible", "--name", name],
                       env=env, capture_output=True, text=True)
    return [int(w) for w in r.stdout.split()]


def request_close(window_id):
    """What the window manager's close button does: WM_DELETE_WINDOW."""
    import ctypes
    import ctypes.util

    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                    ("data", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]

    dpy = x.XOpenDisplay(None)
    assert dpy, "no X display"
    ev = ClientMessage()
    ev.type = 33  # ClientMessage
    ev.window = window_id
    ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    ev.format = 32
    ev.data[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    ev.data[1] = 0
    x.XSendEvent(dpy, window_id, 0, 0, ctypes.byref(ev))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


def gdbus(env, *args):
    r = subprocess.run(["gdbus", "call", "--session", *args], env=env, capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip()


WATCHER = ("-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher")


def watcher_ready(env):
    """Whether a StatusNotifier watcher answers on the bus."""
    r = subprocess.run(["gdbus", "call", "--session", *WATCHER, "-m", "org.freedesktop.DBus.Properties.Get",
                        "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"],
                       env=env, capture_output=True, text=True)
    return r.returncode == 0


def register_tray_host(env, name="org.kde.StatusNotifierHost-morvex-test"):
    """What a panel that shows the items tells the watcher."""
    gdbus(env, *WATCHER, "-m", "org.kde.StatusNotifierWatcher.RegisterStatusNotifierHost", name)


def tray_item(env):
    """(bus name, object path) of our StatusNotifierItem, once registered."""
    out = gdbus(env, "-d", "org.kde.StatusNotifierWatcher", "-o", "/StatusNotifierWatcher", "-m",
                "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierWatcher",
                "RegisteredStatusNotifierItems")
    names = [n for n in out.split("'")[1::2] if n]
    if not names:
        return None
    entry = names[0]
    if "/" in entry:
        bus, path = entry.split("/", 1)
        return bus, "/" + path
    # A bare bus name: the object is the one that serves the item's interface.
    tree = subprocess.run(["gdbus", "introspect", "--session", "-d", entry, "-o", "/", "-r"],
                          env=env, capture_output=True, text=True).stdout
    node = None
    for line in tree.splitlines():
        line = line.strip()
        if line.startswith("node /"):
            node = line.split()[1]
        elif line.startswith("interface org.kde.StatusNotifierItem ") and node:
            return entry, node
    return None


def tray_menu_click(env, label):
    bus, path = tray_item(env)
    menu = gdbus(env, "-d", bus, "-o", path, "-m", "org.freedesktop.DBus.Properties.Get",
                 "org.kde.StatusNotifierItem", "Menu")
    menu_path = menu.split("'")[1]
    layout = gdbus(env, "-d", bus, "-o", menu_path, "-m", "com.canonical.dbusmenu.GetLayout",
                   "--", "0", "-1", "[]")
    # Items read "(<id>, {... 'label': <'Text'> ...}, [])".
    import re
    for item_id, body in re.findall(r"\((\d+), \{([^}]*)\}", layout):
        if f"'label': <'{label}'>" in body:
            gdbus(env, "-d", bus, "-o", menu_path, "-m", "com.canonical.dbusmenu.Event",
                  "--", item_id, "clicked", '<"">', "0")
            return [m for m in re.findall(r"'label': <'([^']*)'>", layout)]
    raise AssertionError(f"no menu item {label!r} in {layout}")


class WindowTestCase(unittest.TestCase):
    """Tests that share one app's window: setUpClass sets `sandbox` and
    `driver`; they are closed after the last test."""

    @classmethod
    def tearDownClass(cls):
        cls.driver.close()
        cls.sandbox.close()

    def call(self, cmd, args=None):
        """The value of a command that must succeed."""
        ok, value = self.driver.invoke(cmd, args)
        self.assertTrue(ok, f"{cmd}: {value}")
        return value
