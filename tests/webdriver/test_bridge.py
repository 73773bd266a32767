"""The window, its embedded page and the bridge, driven through WebDriver."""

import base64
import glob
import hashlib
import os
import unittest

from harness import BINARY_DIR, Driver, Sandbox, WindowTestCase


def bundle_hash():
    scripts = glob.glob(os.path.join(BINARY_DIR, "ui-dist", "assets", "*.js"))
    assert len(scripts) == 1, scripts
    with open(scripts[0], "rb") as f:
        digest = hashlib.sha256(f.read()).digest()
    return "'sha256-" + base64.b64encode(digest).decode() + "'"


# The served policy, whole: any added, dropped or widened source must show.
POLICY = ("default-src 'self'; "
          "connect-src 'self' https://morvex.io https://*.supabase.co; "
          "style-src 'self' 'unsafe-inline' https://fonts.googleapis.com; "
          "font-src 'self' https://fonts.gstatic.com; "
          "img-src 'self' data: blob:")


class BridgeTest(WindowTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def fetch(self, path):
        return self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(async r => done({status: r.status,"
            " type: r.headers.get('content-type'), csp: r.headers.get('content-security-policy'),"
            " text: await r.text()}), e => done({error: String(e)}));", path)

    def test_window_opens_at_its_size_with_the_embedded_page(self):
        info = self.driver.execute(
            "return {w: window.innerWidth, h: window.innerHeight, url: location.href,"
            " title: document.title, root: !!document.getElementById('root'),"
            " drawn: document.getElementById('root').childElementCount > 0}")
        self.assertEqual((info["w"], info["h"]), (1200, 800))
        self.assertEqual(info["url"], "morvex-app://localhost/index.html")
        self.assertEqual(info["title"], "Morvex Desktop")
        self.assertTrue(info["drawn"], "the bundle did not render into #root")

    def test_window_keeps_its_minimum_size(self):
        sid = self.driver.session
        self.driver._call("POST", f"/session/{sid}/window/rect", {"width": 500, "height": 400})
        time = __import__("time")
        time.sleep(0.5)
        size = self.driver.execute("return [window.innerWidth, window.innerHeight]")
        self.assertGreaterEqual(size[0], 900)
        self.assertGreaterEqual(size[1], 600)
        self.driver._call("POST", f"/session/{sid}/window/rect", {"width": 1200, "height": 800})
        time.sleep(0.5)

    def test_served_policy_names_the_bundle_hash(self):
        page = self.fetch("/index.html")
        self.assertEqual(page["status"], 200)
        self.assertTrue(page["type"].startswith("text/html"))
        self.assertEqual(page["csp"], POLICY + "; script-src 'self' " + bundle_hash())
        # The policy is enforced: an inline script of the page's own is refused.
        blocked = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "document.addEventListener('securitypolicyviolation', e => done(e.violatedDirective), {once: true});"
            "const s = document.createElement('script'); s.textContent = 'window.__inline = 1';"
            "document.body.appendChild(s); setTimeout(() => done(window.__inline ? 'ran' : 'silent'), 2000);")
        self.assertTrue(blocked.startswith("script-src"), blocked)

    def test_unknown_paths_get_the_page(self):
        index = self.fetch("/index.html")["text"]
        for path in ("/settings", "/assets/index-stale000.js", "/deep/route/"):
            with self.subTest(path=path):
                r = self.fetch(path)
                self.assertEqual(r["status"], 200)
                self.assertEqual(r["text"], index)
                self.assertTrue(r["type"].startswith("text/html"))
        style = [p for p in os.listdir(os.path.join(BINARY_DIR, "ui-dist", "assets")) if p.endswith(".css")][0]
        css = self.fetch("/assets/" + style)
        self.assertEqual(css["type"], "text/css")
        self.assertIsNone(css["csp"])

    def test_synchronous_commands_answer_from_the_page(self):
        cases = [
            ("get_session", {}, {"email": None, "logged_in": False, "user_id": None}),
            ("list_files", {}, []),
            ("search_vault", {"query": "x", "mode": "keyword", "topK": 5}, []),
            ("search_vault", {"query": "x", "mode": "semantic", "topK": 0}, []),
            ("get_vault_path", {}, None),
            ("get_app_version", {}, "0.1.3"),
            ("start_mcp_server", {}, 0),
            ("get_desktop_onboarding_done", {}, False),
            ("logout", {}, None),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd, args=args):
                self.assertEqual(self.driver.invoke(cmd, args), (True, want))
        ok, config = self.driver.invoke("get_mcp_config")
        self.assertTrue(ok)
        self.assertEqual(sorted(config), ["args", "command", "env"])
        self.assertEqual(config["args"], ["--mcp"])
        ok, status = self.driver.invoke("get_mcp_install_status")
        self.assertTrue(ok, status)
        self.assertEqual(status["cursor_configured"], False)
        ok, message = self.driver.invoke("install_mcp_client", {"client": "cursor"})
        self.assertTrue(ok, message)
        self.assertEqual(self.driver.invoke("get_mcp_install_status")[1]["cursor_configured"], True)

    def test_asynchronous_commands_answer_from_the_page(self):
        cases = [
            ("cloud_sync_now", {}, (False, "Not signed in")),
            ("cloud_pull_now", {}, (False, "Choose a vault folder first")),
            ("open_external_url", {"url": "file:///etc/passwd"}, (False, "URL not allowed")),
            ("pick_vault_folder", {}, (False, "Sign in first")),
            ("delete_file", {"fileId": "x", "keepCloud": 0}, None),
        ]
        for cmd, args, want in cases:
            with self.subTest(cmd=cmd):
                got = self.driver.invoke(cmd, args)
                if want is None:
                    self.assertFalse(got[0])
                    self.assertTrue(got[1].startswith("invalid args `keepCloud` for command `delete_file`: "), got)
                else:
                    self.assertEqual(got, want)

    def test_argument_and_name_failures(self):
        missing = ("invalid args `topK` for command `search_vault`: "
                   "command search_vault missing required key topK")
        self.assertEqual(self.driver.invoke("search_vault", {"query": "x", "mode": "keyword"}),
                         (False, missing))
        for bad in (5.5, -1, "5"):
            with self.subTest(topK=bad):
                ok, text = self.driver.invoke("search_vault", {"query": "x", "mode": "keyword", "topK": bad})
                self.assertFalse(ok)
                self.assertTrue(text.startswith("invalid args `topK` for command `search_vault`: "), text)
        ok, text = self.driver.invoke("install_mcp_client", {"client": 3})
        self.assertFalse(ok)
        self.assertTrue(text.startswith("invalid args `client` for command `install_mcp_client`: "), text)
        for name in ("list_file", "List_files", "nope"):
            with self.subTest(name=name):
                self.assertEqual(self.driver.invoke(name), (False, f"Command {name} not found"))

    def test_page_object_lives_under_our_own_globals_only(self):
        names = self.driver.execute(
            "const fresh = Object.getOwnPropertyNames(window).filter(n => n.startsWith('__'));"
            "return {names: fresh.sort(),"
            " bridge: Object.keys(window.__MORVEX_BRIDGE__ || {}).sort(),"
            " events: Object.keys(window.__MORVEX_EVENTS__ || {}).sort()}")
        injected = [n for n in names["names"] if n.endswith("__")]
        self.assertEqual(injected, ["__MORVEX_BRIDGE__", "__MORVEX_EVENTS__", "__MORVEX_IPC__"])
        self.assertEqual(names["bridge"], ["invoke", "transformCallback", "unregisterCallback"])
        self.assertEqual(names["events"], ["unregisterListener"])

    def test_event_listen_delivers_an_emitted_event(self):
        got = self.driver.execute_async(
            "const done = arguments[arguments.length - 1];"
            "const t = window.__MORVEX_BRIDGE__; const seen = [];"
            "const handler = t.transformCallback(e => seen.push(e));"
            "t.invoke('plugin:event|listen', {event: 'probe', target: {kind: 'Any'}, handler})"
            ".then(async id => {"
            "  await t.invoke('plugin:event|emit', {event: 'probe', payload: {n: 1, s: 'é\"'}});"
            "  await new Promise(r => setTimeout(r, 300));"
            "  window.__MORVEX_EVENTS__.unregisterListener('probe', id);"
            "  await t.invoke('plugin:event|unlisten', {event: 'probe', eventId: id});"
            "  await t.invoke('plugin:event|emit', {event: 'probe', payload: 2});"
            "  await new Promise(r => setTimeout(r, 300));"
            "  done({id, seen});"
            "}, e => done({error: e}));")
        self.assertNotIn("error", got)
        self.assertEqual(got["seen"], [{"event": "probe", "id": got["id"], "payload": {"n": 1, "s": 'é"'}}])

    def test_window_commands_outside_the_permissions_are_refused(self):
        self.assertEqual(self.driver.invoke("plugin:window|title"), (True, "Morvex"))
        for cmd in ("plugin:window|close", "plugin:window|set_size", "plugin:webview|create_webview"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.driver.invoke(cmd), (False, f"Command {cmd} not allowed"))
        ok, text = self.driver.invoke("plugin:opener|open_url", {"url": "file:///etc/passwd"})
        self.assertFalse(ok)
        self.assertIn("file:///etc/passwd", text)


if __name__ == "__main__":
    unittest.main()
