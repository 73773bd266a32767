"""Drives morvex-desktop end to end: each App gets its own HOME, runtime
folder and session bus, and a WebKitWebDriver session on its window."""

import json
import os
import shutil
import socket
import subprocess
import tempfile
import time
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

    def __init__(self, sandbox, extra_args=()):
        self.sandbox = sandbox
        self.port = free_port()
        self.process = sandbox.spawn(["WebKitWebDriver", f"--port={self.port}"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
            "return document.readyState === 'complete' && !!window.__TAURI_INTERNALS__"),
            what="the page and its bridge")

    def invoke(self, cmd, args=None):
        """(ok, value) of one command call from inside the page."""
        r = self.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__TAURI_INTERNALS__.invoke(arguments[0], arguments[1])"
            "  .then(v => done({ok: true, v: v === undefined ? null : v}),"
            "        e => done({ok: false, v: (e instanceof Error) ? 'Error: ' + e.message : e}));",
            cmd, {} if args is None else args)
        return r["ok"], r["v"]

    def close(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=10)
        except Exception:
            pass
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(5)
