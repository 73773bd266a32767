"""The framework's plugin commands, called from the page in the real window:
dialogs, the opener, the shell's open and the key-value store."""

import json
import os
import subprocess
import time
import unittest

from harness import Driver, Sandbox, WindowTestCase, request_close, wait_for

# Stands in for every desktop handler: notes what it was asked to open.
HANDLER = """#!/bin/sh
echo "$1" >> "$HOME/opened.log"
"""


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)


class PluginTest(WindowTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        env = cls.sandbox.env
        apps = os.path.join(cls.sandbox.home, ".local", "share", "applications")
        os.makedirs(apps)
        handler = os.path.join(cls.sandbox.root, "handler.sh")
        with open(handler, "w") as f:
            f.write(HANDLER)
        os.chmod(handler, 0o755)
        with open(os.path.join(apps, "stand-in.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in\n"
                    f"Exec={handler} %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n")
        subprocess.run(["update-desktop-database", apps], env=env, stderr=subprocess.DEVNULL)
        for mime in ("x-scheme-handler/https", "x-scheme-handler/mailto", "inode/directory"):
            subprocess.run(["xdg-mime", "default", "stand-in.desktop", mime], env=env, check=True)
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def opened(self):
        try:
            with open(os.path.join(self.sandbox.home, "opened.log")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def start(self, cmd, args):
        """Calls `cmd` without waiting; its outcome lands in window.__outcome."""
        self.driver.execute(
            "window.__outcome = undefined;"
            "window.__MORVEX_BRIDGE__.invoke(arguments[0], arguments[1]).then("
            "  v => { window.__outcome = {ok: true, v: v === undefined ? null : v}; },"
            "  e => { window.__outcome = {ok: false, v: e}; });", cmd, args)

    def outcome(self):
        return wait_for(lambda: self.driver.execute("return window.__outcome || null"), timeout=30,
                        what="the dialog's answer")

    def dialog(self, title):
        found = wait_for(lambda: xdotool(self.sandbox.env, "search", "--name", f"^{title}$").stdout.split(),
                         timeout=30, what=f"the dialog {title!r}")
        return int(found[0])

    def test_store_keeps_values_in_a_file_of_the_data_folder(self):
        rid = self.call("plugin:store|load", {"path": "prefs.json", "options": {"defaults": {"a": 1}}})
        self.assertEqual(self.call("plugin:store|get_store", {"path": "prefs.json"}), rid)
        self.assertIsNone(self.call("plugin:store|get_store", {"path": "other.json"}))
        self.assertEqual(self.call("plugin:store|get", {"rid": rid, "key": "a"}), [1, True])
        self.call("plugin:store|set", {"rid": rid, "key": "theme", "value": {"mode": "dark", "é": [1.5]}})
        self.assertEqual(self.call("plugin:store|get", {"rid": rid, "key": "theme"}),
                         [{"mode": "dark", "é": [1.5]}, True])
        self.assertEqual(self.call("plugin:store|get", {"rid": rid, "key": "none"}), [None, False])
        self.assertTrue(self.call("plugin:store|has", {"rid": rid, "key": "theme"}))
        self.assertEqual(self.call("plugin:store|keys", {"rid": rid}), ["a", "theme"])
        self.assertEqual(self.call("plugin:store|length", {"rid": rid}), 2)
        self.assertEqual(self.call("plugin:store|entries", {"rid": rid}),
                         [["a", 1], ["theme", {"mode": "dark", "é": [1.5]}]])
        file = os.path.join(self.sandbox.home, ".morvex", "store", "prefs.json")
        with open(file, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"a": 1, "theme": {"mode": "dark", "é": [1.5]}})

        self.assertTrue(self.call("plugin:store|delete", {"rid": rid, "key": "a"}))
        self.assertFalse(self.call("plugin:store|delete", {"rid": rid, "key": "a"}))
        with open(file, encoding="utf-8") as f:
            self.assertEqual(json.load(f), {"theme": {"mode": "dark", "é": [1.5]}})
        # Changes made to the file elsewhere come in with reload.
        with open(file, "w", encoding="utf-8") as f:
            json.dump({"b": True}, f)
        self.call("plugin:store|reload", {"rid": rid})
        self.assertEqual(self.call("plugin:store|values", {"rid": rid}), [True])
        self.call("plugin:store|reset", {"rid": rid})
        self.assertEqual(self.call("plugin:store|entries", {"rid": rid}), [["a", 1]])
        self.call("plugin:store|clear", {"rid": rid})
        self.assertEqual(self.call("plugin:store|length", {"rid": rid}), 0)

        for path in ("../escape.json", "/etc/x.json", "a/../../b.json", ""):
            with self.subTest(path=path):
                ok, text = self.driver.invoke("plugin:store|load", {"path": path})
                self.assertFalse(ok)
                self.assertIn("invalid store path", text)
        self.assertEqual(self.driver.invoke("plugin:store|get", {"rid": 999, "key": "a"}),
                         (False, "resource id 999 is invalid"))

    def test_opener_and_shell_open_within_the_opener_scope(self):
        self.assertIsNone(self.call("plugin:opener|open_url", {"url": "https://example.com/a"}))
        self.assertIsNone(self.call("plugin:shell|open", {"path": "mailto:someone@example.com"}))
        wait_for(lambda: len(self.opened()) >= 2, what="the handler to be started")
        self.assertEqual(sorted(self.opened()[:2]), ["https://example.com/a", "mailto:someone@example.com"])
        for cmd, key in (("plugin:shell|open", "path"), ("plugin:opener|open_url", "url")):
            for url in ("file:///etc/passwd", "javascript:alert(1)", "/usr/bin/xterm"):
                with self.subTest(cmd=cmd, url=url):
                    self.assertEqual(self.driver.invoke(cmd, {key: url}), (False, f"Not allowed to open url {url}"))
        ok, text = self.driver.invoke("plugin:shell|open", {"path": "https://example.com", "with": "firefox"})
        self.assertFalse(ok)

    def test_reveal_item_in_dir_opens_the_folder_holding_it(self):
        folder = os.path.join(self.sandbox.root, "shown")
        os.makedirs(folder)
        item = os.path.join(folder, "note.txt")
        open(item, "w").close()
        before = len(self.opened())
        self.assertIsNone(self.call("plugin:opener|reveal_item_in_dir", {"paths": [item]}))
        wait_for(lambda: len(self.opened()) > before, what="the folder to be opened")
        # The desktop hands a local folder on as a path or as its file URI.
        self.assertIn(self.opened()[-1], (folder, "file://" + folder))
        ok, text = self.driver.invoke("plugin:opener|reveal_item_in_dir", {"paths": [item + ".gone"]})
        self.assertEqual((ok, text), (False, f"Path does not exist: {item}.gone"))

    def test_deep_link_get_current_is_null_without_a_link(self):
        self.assertIsNone(self.call("plugin:deep-link|get_current"))

    def test_dialogs_answer_their_call_when_closed(self):
        self.start("plugin:dialog|message", {"message": "Saved.", "title": "Probe message", "kind": "warning"})
        request_close(self.dialog("Probe message"))
        self.assertEqual(self.outcome(), {"ok": True, "v": "Cancel"})

        self.start("plugin:dialog|open", {"options": {"title": "Probe open", "multiple": True,
                                                      "filters": [{"name": "Text", "extensions": ["txt"]}]}})
        request_close(self.dialog("Probe open"))
        self.assertEqual(self.outcome(), {"ok": True, "v": None})

        self.start("plugin:dialog|save", {"options": {"title": "Probe save",
                                                      "defaultPath": os.path.join(self.sandbox.root, "out.txt")}})
        request_close(self.dialog("Probe save"))
        self.assertEqual(self.outcome(), {"ok": True, "v": None})
        # The page was never held: it answers while no dialog is open too.
        self.assertEqual(self.driver.invoke("get_app_version"), (True, "0.1.3"))



class StoreFilesTest(WindowTestCase):
    """The store's folder holding what a page must never read or write
    through: a FIFO and links leading out of it."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.store = os.path.join(cls.sandbox.home, ".morvex", "store")
        cls.outside = os.path.join(cls.sandbox.root, "outside")
        os.makedirs(cls.store)
        os.makedirs(cls.outside)
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def outside_files(self):
        return sorted(os.listdir(self.outside))

    def test_a_fifo_is_refused_at_once_and_other_commands_keep_answering(self):
        fifo = os.path.join(self.store, "fifo.json")
        os.mkfifo(fifo)
        self.addCleanup(self.release_readers, fifo)
        ok, text = self.driver.invoke("plugin:store|load", {"path": "fifo.json"})
        self.assertFalse(ok)
        self.assertIn("not a regular file", text)
        # More store calls than the window has workers, then commands that
        # need a worker of their own.
        r = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const bridge = window.__MORVEX_BRIDGE__;"
            "const settle = p => p.then(v => ({ok: true, v}), e => ({ok: false, v: e}));"
            "const stores = [];"
            "for (let i = 0; i < 12; i++) stores.push(settle(bridge.invoke('plugin:store|load', {path: 'fifo.json'})));"
            "const others = [settle(bridge.invoke('search_vault', {query: 'x', mode: 'keyword', topK: 5})),"
            "                settle(bridge.invoke('open_external_url', {url: 'file:///etc/passwd'}))];"
            "Promise.all([Promise.all(others), Promise.all(stores)]).then(([o, s]) => done({others: o, stores: s}));")
        self.assertEqual(r["others"], [{"ok": True, "v": []}, {"ok": False, "v": "URL not allowed"}])
        self.assertEqual(len(r["stores"]), 12)
        for answer in r["stores"]:
            self.assertFalse(answer["ok"])
        # The store itself still serves regular files.
        rid = self.driver.invoke("plugin:store|load", {"path": "after-fifo.json"})[1]
        self.assertEqual(self.driver.invoke("plugin:store|set", {"rid": rid, "key": "k", "value": 1}), (True, None))

    @staticmethod
    def release_readers(fifo):
        # Readers stuck in open() (a build that waits on FIFOs) are let go.
        for _ in range(32):
            try:
                fd = os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)
            except OSError:
                break
            os.close(fd)

    def test_links_below_the_store_folder_are_never_followed(self):
        secret = os.path.join(self.sandbox.root, "secret.json")
        with open(secret, "w") as f:
            json.dump({"secret": "outside"}, f)
        os.symlink(self.outside, os.path.join(self.store, "link"))
        os.symlink(secret, os.path.join(self.store, "filelink.json"))

        for path in ("link/evil.json", "filelink.json"):
            with self.subTest(path=path):
                ok, value = self.driver.invoke("plugin:store|load", {"path": path})
                if ok:
                    # What a build that follows the link does next.
                    self.driver.invoke("plugin:store|set", {"rid": value, "key": "k", "value": "planted"})
                self.assertFalse(ok, f"{path} was opened: {value}")
                self.assertIn("goes through a link", value)
        self.assertEqual(self.outside_files(), [])
        with open(secret) as f:
            self.assertEqual(json.load(f), {"secret": "outside"})

        # A folder made a link after its store was opened is not written through.
        ok, rid = self.driver.invoke("plugin:store|load", {"path": "later/prefs.json"})
        self.assertTrue(ok, rid)
        os.symlink(self.outside, os.path.join(self.store, "later"))
        ok, text = self.driver.invoke("plugin:store|set", {"rid": rid, "key": "k", "value": "planted"})
        self.assertFalse(ok)
        self.assertIn("goes through a link", text)
        self.assertEqual(self.outside_files(), [])

        # Real folders below the store folder are made and used.
        ok, rid = self.driver.invoke("plugin:store|load", {"path": "deep/er/prefs.json"})
        self.assertTrue(ok, rid)
        self.assertEqual(self.driver.invoke("plugin:store|set", {"rid": rid, "key": "k", "value": 2}), (True, None))
        with open(os.path.join(self.store, "deep", "er", "prefs.json")) as f:
            self.assertEqual(json.load(f), {"k": 2})


if __name__ == "__main__":
    unittest.main()
