"""A user's whole way through the account and cloud commands, in the real
application against the loopback stand-in of the maker's web API: sign-in
through the browser and a deep link handed to a second process, the vault
folder and files through the real dialogs, deletion and re-indexing, the
update check, onboarding, push, pull and sign-out.

Keystrokes drive the dialogs, so this runs on a display of its own
(tests/account_e2e.cmake)."""

import json
import os
import subprocess
import sys
import threading
import time
import unittest
import urllib.request

from harness import EXECUTABLE, Driver, Sandbox, wait_for

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
FAKE_API = os.path.join(ROOT, "tools", "fake_api", "server.py")

# Stands in for the user's browser: loads the page, and follows its
# redirect to the morvex:// link the way a browser hands a link to the
# registered application.
BROWSER = """#!/bin/sh
echo "$1" >> "$HOME/browser.log"
location=$(curl -s -o /dev/null -w '%{redirect_url}' "$1")
exec gio open "$location"
"""


def xdotool(env, *args):
    return subprocess.run(["xdotool", *args], env=env, capture_output=True, text=True, timeout=30)


def answer_dialog(env, title, path):
    """Types `path` into the dialog titled `title` and confirms it."""
    found = xdotool(env, "search", "--sync", "--name", f"^{title}$")
    window = found.stdout.split()[0]
    time.sleep(0.5)
    xdotool(env, "windowfocus", "--sync", window)
    for key in ("alt+Home", "ctrl+l"):
        xdotool(env, "key", key)
        time.sleep(0.3)
    xdotool(env, "type", "--delay", "5", path)
    time.sleep(0.5)
    xdotool(env, "key", "Return")


class AccountFlow(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        env = self.sandbox.env
        port_file = os.path.join(self.sandbox.root, "api-port")
        self.sandbox.spawn([sys.executable, FAKE_API, "--port", "0", "--port-file", port_file,
                            "--auto-sign-in", "--latest-version", "0.2.0", "--notes", "Faster search"],
                           stderr=subprocess.DEVNULL)
        wait_for(lambda: os.path.exists(port_file), what="the API stand-in")
        with open(port_file) as f:
            self.api = f"http://127.0.0.1:{f.read().strip()}"
        env["MORVEX_API_URL"] = self.api
        # An unlocked keyring on this bus for the session credential: a locked
        # one would wait for a password prompt.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="morvex-test",
                       env=env, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)

        # The morvex:// handler and a browser for http(s) links.
        subprocess.run(["bash", os.path.join(ROOT, "scripts", "install-desktop-entry.sh"), EXECUTABLE],
                       env=env, check=True, stdout=subprocess.DEVNULL)
        apps = os.path.join(self.sandbox.home, ".local", "share", "applications")
        browser = os.path.join(self.sandbox.root, "browser.sh")
        with open(browser, "w") as f:
            f.write(BROWSER)
        os.chmod(browser, 0o755)
        with open(os.path.join(apps, "stand-in-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Stand-in browser\n"
                    f"Exec={browser} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
        subprocess.run(["update-desktop-database", apps], env=env, stderr=subprocess.DEVNULL)
        for scheme in ("http", "https"):
            subprocess.run(["xdg-mime", "default", "stand-in-browser.desktop", f"x-scheme-handler/{scheme}"],
                           env=env, check=True)

        self.vault = os.path.join(self.sandbox.root, "vault")
        os.makedirs(self.vault)
        with open(os.path.join(self.vault, "welcome.md"), "w") as f:
            f.write("# Welcome\n\nThe vault's first note.\n")
        self.picks = os.path.join(self.sandbox.root, "picks")
        os.makedirs(self.picks)
        with open(os.path.join(self.picks, "report.txt"), "w") as f:
            f.write("Quarterly report: revenue grew.\n")

    def api_requests(self, path):
        with urllib.request.urlopen(self.api + "/__fake/requests") as r:
            return [q for q in json.load(r) if q["path"] == path]

    def api_post(self, path, body):
        req = urllib.request.Request(self.api + path, data=json.dumps(body).encode(), method="POST")
        urllib.request.urlopen(req).close()

    def call(self, driver, name, args=None):
        ok, value = driver.invoke(name, args)
        self.assertTrue(ok, f"{name}: {value}")
        return value

    def with_dialog(self, driver, name, title, path):
        answer = threading.Thread(target=answer_dialog, args=(self.sandbox.env, title, path))
        answer.start()
        try:
            return self.call(driver, name)
        finally:
            answer.join()

    def files(self, driver):
        return {f["name"]: f for f in self.call(driver, "list_files")}

    def test_sign_in_vault_files_cloud_and_sign_out(self):
        driver = Driver(self.sandbox)
        self.addCleanup(driver.close)
        driver.wait_for_bridge()
        driver.execute_async(
            "const done = arguments[arguments.length - 1]; const t = window.__MORVEX_BRIDGE__;"
            "window.__auth = [];"
            "const on = (name) => t.invoke('plugin:event|listen', {event: name, target: {kind: 'Any'},"
            "  handler: t.transformCallback(e => window.__auth.push([name, e.payload]))});"
            "Promise.all([on('desktop-auth-complete'), on('desktop-auth-error')]).then(done);")

        # Sign-in: the browser opens the page, which sends it to the deep link.
        state = self.call(driver, "start_login")
        events = wait_for(lambda: driver.execute("return window.__auth"), timeout=30, what="the sign-in")
        self.assertEqual(events, [["desktop-auth-complete", "ada@example.com"]])
        with open(os.path.join(self.sandbox.home, "browser.log")) as f:
            self.assertEqual(f.read().split(), [f"{self.api}/auth/sign-in?desktop=1&state={state}"])
        session = self.call(driver, "get_session")
        self.assertEqual(session, {"email": "ada@example.com", "logged_in": True, "user_id": "user-ada"})

        # The vault folder and a file added to it, through the real dialogs.
        chosen = self.with_dialog(driver, "pick_vault_folder", "Choose vault folder", self.vault)
        self.assertEqual(chosen, self.vault)
        self.assertEqual(self.call(driver, "get_vault_path"), self.vault)
        added = self.with_dialog(driver, "add_files_from_picker", "Add files to vault",
                                 os.path.join(self.picks, "report.txt"))
        self.assertEqual(added, 1)
        self.assertTrue(os.path.exists(os.path.join(self.vault, "report.txt")))
        files = wait_for(lambda: (lambda f: f if {"welcome.md", "report.txt"} <= set(f) and
                                  all(x["status"] == "indexed" for x in f.values()) else None)(self.files(driver)),
                         timeout=120, what="both files indexed")

        # Re-index one, delete the other from the index and the disk.
        self.assertIsNone(self.call(driver, "reindex_file", {"fileId": files["welcome.md"]["id"]}))
        self.assertIsNone(self.call(driver, "delete_file", {"fileId": files["report.txt"]["id"], "keepCloud": False}))
        self.assertFalse(os.path.exists(os.path.join(self.vault, "report.txt")))
        self.assertNotIn("report.txt", self.files(driver))

        # The update check and onboarding.
        update = self.call(driver, "check_for_updates")
        self.assertEqual(update["latest_version"], "0.2.0")
        self.assertTrue(update["update_available"])
        self.assertEqual(update["notes"], "Faster search")
        self.assertTrue(update["download_url"].startswith(self.api + "/download/"))
        self.assertFalse(self.call(driver, "get_desktop_onboarding_done"))
        self.assertIsNone(self.call(driver, "submit_desktop_onboarding", {
            "reason": "research", "audience": None, "aiTools": ["cursor"], "referralSource": None,
            "skipped": False}))
        self.assertTrue(self.call(driver, "get_desktop_onboarding_done"))

        # Push and pull.
        self.assertIsNone(self.call(driver, "cloud_sync_now"))
        pushed = json.loads(self.api_requests("/api/desktop/sync/push")[-1]["body"])
        self.assertEqual([f["path"] for f in pushed["files"]], [os.path.join(self.vault, "welcome.md")])
        self.api_post("/__fake/documents", {"documents": [{"id": "d1", "title": "From the cloud"}]})
        self.assertEqual(self.call(driver, "cloud_pull_now"), 1)
        with open(os.path.join(self.vault, "From the cloud.md")) as f:
            self.assertTrue(f.read().startswith("# From the cloud\n"))

        # Sign-out.
        self.assertIsNone(self.call(driver, "logout"))
        self.assertEqual(self.call(driver, "get_session"), {"email": None, "logged_in": False, "user_id": None})
        self.assertEqual(self.call(driver, "list_files"), [])
        self.assertIsNone(self.call(driver, "get_vault_path"))


if __name__ == "__main__":
    unittest.main()
