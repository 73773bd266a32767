"""The window answers at once while something slow holds the account or the
model: a keyring waiting on its unlock prompt, a model hub that never
answers."""

import json
import os
import socket
import sqlite3
import struct
import subprocess
import threading
import unittest

from harness import Driver, Sandbox, wait_for

SESSION = {"access_token": "tok", "refresh_token": None, "email": "a@example.com",
           "expires_at": None, "user_id": "u1"}
KEYRING_PASSWORD = "morvex-test"


def secret_service(env, method, *args):
    r = subprocess.run(["gdbus", "call", "--session", "-d", "org.freedesktop.secrets",
                        "-o", "/org/freedesktop/secrets", "-m", f"org.freedesktop.Secret.Service.{method}",
                        *args], env=env, capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def prompters_on(bus_address):
    """gcr-prompter processes started for this bus (the bus starts them
    detached, so they are told apart by their environment)."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/comm") as f:
                if f.read().strip() != "gcr-prompter":
                    continue
            with open(f"/proc/{entry}/environ", "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if f"DBUS_SESSION_BUS_ADDRESS={bus_address}".encode() in environ:
            found.append(int(entry))
    return found


class HungHub:
    """Accepts connections and never answers them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.held = []
        self.stopped = False
        threading.Thread(target=self._accept, daemon=True).start()

    def url(self):
        return f"http://127.0.0.1:{self.sock.getsockname()[1]}"

    def _accept(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.held.append(conn)

    def close(self):
        self.stopped = True
        self.sock.close()
        for c in self.held:
            c.close()


class ResponsiveWindowTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def open_window(self):
        self.driver = Driver(self.sandbox)
        self.addCleanup(self.driver.close)
        self.driver.wait_for_bridge()

    def start_keyring(self, locked):
        """A login keyring on the sandbox's bus holding the session; when
        `locked`, the next read asks for the password through the system
        prompter."""
        env = self.sandbox.env
        keyring = self.sandbox.spawn(["gnome-keyring-daemon", "--foreground", "--unlock",
                                      "--components=secrets"], stdin=subprocess.PIPE,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        keyring.stdin.write(KEYRING_PASSWORD.encode())
        keyring.stdin.close()
        wait_for(lambda: "true" in subprocess.run(
            ["gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o", "/org/freedesktop/DBus",
             "-m", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.secrets"],
            env=env, capture_output=True, text=True).stdout, what="the Secret Service")
        stored = subprocess.run(["secret-tool", "store", "--label=session", "service", "io.morvex.desktop",
                                 "account", "session"], input=json.dumps(SESSION), env=env,
                                capture_output=True, text=True, timeout=30)
        self.assertEqual(stored.returncode, 0, stored.stderr)
        if locked:
            secret_service(env, "Lock", "['/org/freedesktop/secrets/collection/login']")

    def test_a_locked_keyring_prompt_does_not_hold_the_window(self):
        self.start_keyring(locked=True)
        self.open_window()
        answer = self.driver.while_pending("get_session", {}, "get_app_version")
        self.assertEqual((answer["ok"], answer["v"]), (True, "0.1.3"))
        self.assertLess(answer["ms"], 5000)
        # The prompt is still up, and the call that needs the user waits for it.
        self.assertFalse(answer["slow_settled"])
        self.assertTrue(prompters_on(self.sandbox.env["DBUS_SESSION_BUS_ADDRESS"]), "no unlock prompt is up")

    def seed_model_vectors(self):
        """The user's database as an earlier build left it: one file whose
        vectors are the model's, so a search by meaning needs the model."""
        folder = os.path.join(self.sandbox.home, ".morvex", "users", SESSION["user_id"])
        os.makedirs(folder)
        schema = os.path.join(os.path.dirname(__file__), "..", "fixtures", "schema", "vault_db.sql")
        with open(schema) as f, sqlite3.connect(os.path.join(folder, "morvex.db")) as db:
            db.executescript(f.read())
            db.execute("INSERT INTO files(id, path, name, mime, size_bytes, status, chunk_count, updated_at) "
                       "VALUES('f1', '/nowhere/notes.md', 'notes.md', 'text/markdown', 5, 'indexed', 1, 1)")
            vector = struct.pack("<384f", *([384 ** -0.5] * 384))
            db.execute("INSERT INTO chunks(file_id, chunk_index, content, token_count, embedding) "
                       "VALUES('f1', 0, 'notes', 1, ?)", (vector,))

    def test_a_semantic_search_against_a_hung_hub_does_not_hold_the_window(self):
        hub = HungHub()
        self.addCleanup(hub.close)
        self.sandbox.env["MORVEX_MODEL_HUB"] = hub.url()
        self.sandbox.env["MORVEX_MODEL_CACHE"] = os.path.join(self.sandbox.root, "models")
        self.seed_model_vectors()
        self.start_keyring(locked=False)

        self.open_window()
        self.assertEqual(self.driver.invoke("get_session")[1]["user_id"], "u1")
        answer = self.driver.while_pending("search_vault", {"query": "x", "mode": "semantic", "topK": 5},
                                           "get_app_version")
        self.assertEqual((answer["ok"], answer["v"]), (True, "0.1.3"))
        self.assertLess(answer["ms"], 5000)
        self.assertFalse(answer["slow_settled"])
        wait_for(lambda: hub.held, what="the model download to reach the hub")


if __name__ == "__main__":
    unittest.main()
