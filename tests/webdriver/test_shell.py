"""The process around the window: the tray, closing, quitting and the
hand-over of deep links to the running process."""

import json
import os
import signal
import sqlite3
import subprocess
import time
import unittest

from harness import (EXECUTABLE, Driver, Sandbox, child_pids, gdbus, register_tray_host, request_close,
                     tray_item, tray_menu_click, visible_windows, wait_for, watcher_ready)

CALLBACK = "morvex://auth/callback?code=a%20b&state=s1"


class TrayTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def start_app(self):
        log_path = os.path.join(self.sandbox.root, "app.log")
        with open(log_path, "w") as log:
            app = self.sandbox.spawn([EXECUTABLE], stdout=subprocess.DEVNULL, stderr=log)

        def shown():
            if app.poll() is not None:
                with open(log_path, errors="replace") as f:
                    raise AssertionError(f"the application ended with {app.returncode}: {f.read()}")
            return self.windows(app)
        # A loaded machine (the UI suites run beside this one) can be slow to map it.
        wait_for(shown, timeout=60, what="the main window")
        return app

    def windows(self, app):
        return visible_windows(self.sandbox.env, app.pid)

    def start_watcher(self, host=True):
        """The notification area: a watcher and, unless `host` is false, a
        panel that shows its items."""
        watcher = self.sandbox.spawn(["status-notifier-watcher"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(lambda: watcher_ready(self.sandbox.env), what="the watcher")
        if host:
            register_tray_host(self.sandbox.env)
        return watcher

    def stop_watcher(self, watcher):
        watcher.terminate()
        watcher.wait(5)
        self.sandbox.children.remove(watcher)

    def test_the_icon_registers_with_a_watcher_that_starts_after_the_app(self):
        # As at login: the app is up before the panel.
        app = self.start_app()
        time.sleep(1.0)
        self.start_watcher()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        # The watcher shows the icon, so closing hides.
        time.sleep(0.5)
        request_close(self.windows(app)[0])
        wait_for(lambda: not self.windows(app), what="the window to hide")
        time.sleep(0.5)
        self.assertIsNone(app.poll(), "closing ended the process")
        tray_menu_click(self.sandbox.env, "Quit")
        self.assertEqual(app.wait(15), 0)

    def test_close_quits_while_the_watcher_has_no_host_to_show_the_icon(self):
        self.start_watcher(host=False)
        app = self.start_app()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        time.sleep(0.5)
        request_close(self.windows(app)[0])
        self.assertEqual(app.wait(15), 0)

    def test_the_hidden_window_comes_back_when_the_watcher_goes_and_the_icon_follows_the_next(self):
        watcher = self.start_watcher(host=False)
        app = self.start_app()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        # A host that comes later makes the icon seen: closing now hides.
        register_tray_host(self.sandbox.env)
        time.sleep(0.5)
        request_close(self.windows(app)[0])
        wait_for(lambda: not self.windows(app), what="the window to hide")

        self.stop_watcher(watcher)
        wait_for(lambda: self.windows(app), what="the window to come back")
        self.assertIsNone(app.poll())

        # The next watcher gets the icon again, and with it hiding.
        self.start_watcher()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item with the new watcher")
        time.sleep(0.5)
        request_close(self.windows(app)[0])
        wait_for(lambda: not self.windows(app), what="the window to hide again")
        time.sleep(0.5)
        self.assertIsNone(app.poll(), "closing ended the process")
        tray_menu_click(self.sandbox.env, "Quit")
        self.assertEqual(app.wait(15), 0)

    def test_close_hides_while_a_tray_is_connected_and_quit_ends_with_0(self):
        self.start_watcher()
        app = self.start_app()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        window = self.windows(app)[0]

        request_close(window)
        wait_for(lambda: not self.windows(app), what="the window to hide")
        time.sleep(0.5)
        self.assertIsNone(app.poll(), "closing ended the process")

        labels = tray_menu_click(self.sandbox.env, "Show Morvex")
        self.assertEqual(labels, ["Show Morvex", "Quit"])
        wait_for(lambda: self.windows(app), what="the window to come back")

        tray_menu_click(self.sandbox.env, "Quit")
        self.assertEqual(app.wait(15), 0)

    def test_a_second_start_brings_the_hidden_window_back_and_exits(self):
        self.start_watcher()
        app = self.start_app()
        wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        request_close(self.windows(app)[0])
        wait_for(lambda: not self.windows(app), what="the window to hide")
        second = self.sandbox.spawn([EXECUTABLE], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(15), 0)
        wait_for(lambda: self.windows(app), what="the window to come back")
        self.assertIsNone(app.poll())

    def test_a_left_click_on_the_icon_shows_the_hidden_window(self):
        self.start_watcher()
        app = self.start_app()
        bus, path = wait_for(lambda: tray_item(self.sandbox.env), what="the tray item")
        request_close(self.windows(app)[0])
        wait_for(lambda: not self.windows(app), what="the window to hide")
        # What a notification-area host sends for a left click.
        gdbus(self.sandbox.env, "-d", bus, "-o", path, "-m", "org.kde.StatusNotifierItem.Activate", "0", "0")
        wait_for(lambda: self.windows(app), what="the window to come back")
        self.assertIsNone(app.poll())

    def test_no_display_ends_the_start_with_101_and_says_why(self):
        env = dict(self.sandbox.env)
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        app = self.sandbox.spawn([EXECUTABLE], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE, text=True)
        _, err = app.communicate(timeout=30)
        self.assertEqual(app.returncode, 101, err)
        self.assertIn("cannot open the display", err.splitlines()[-1])

    def test_an_unusable_data_folder_ends_the_start_with_101(self):
        with open(os.path.join(self.sandbox.home, ".morvex"), "w") as f:
            f.write("not a folder")
        app = self.sandbox.spawn([EXECUTABLE], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True)
        _, err = app.communicate(timeout=30)
        self.assertEqual(app.returncode, 101)
        self.assertTrue(err.splitlines()[-1].startswith("open meta db: "), err)

    def test_close_quits_when_no_tray_is_connected(self):
        app = self.start_app()
        time.sleep(1.0)
        request_close(self.windows(app)[0])
        self.assertEqual(app.wait(15), 0)


# meta.db as earlier versions wrote it: the six schema statements and no more.
with open(os.path.join(os.path.dirname(__file__), "..", "fixtures", "schema", "vault_db.sql")) as schema_file:
    STORED_SCHEMA = schema_file.read()


def files_holding(root, needle):
    """Files under `root` whose bytes hold `needle`."""
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, "rb") as f:
                    if needle in f.read():
                        found.append(os.path.relpath(path, root))
            except OSError:
                pass  # sockets, files gone meanwhile
    return found


class TerminateTest(unittest.TestCase):
    """SIGTERM, as a logout or a shutdown sends it, ends the app as its Quit
    does; the session an earlier version kept in plain text leaves no trace."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        # Nothing of this test may reach the maker's real API.
        self.sandbox.env["MORVEX_API_URL"] = "http://127.0.0.1:9"
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="morvex-test",
                       env=self.sandbox.env, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=20)
        self.meta = os.path.join(self.sandbox.home, ".morvex", "meta.db")
        os.makedirs(os.path.dirname(self.meta))
        tag = f"{os.getpid()}-{time.monotonic_ns()}"
        self.tokens = [f"access-token-{tag}".encode(), f"refresh-token-{tag}".encode()]
        db = sqlite3.connect(self.meta)
        db.executescript(STORED_SCHEMA)
        db.execute("INSERT INTO settings(key, value) VALUES('session_json', ?)",
                   (json.dumps({"access_token": self.tokens[0].decode(), "refresh_token": self.tokens[1].decode(),
                                "user_id": "term-user"}),))
        db.commit()
        db.close()

    def session_json(self):
        db = sqlite3.connect(f"file:{self.meta}?mode=ro", uri=True)
        try:
            row = db.execute("SELECT value FROM settings WHERE key = 'session_json'").fetchone()
        finally:
            db.close()
        return row[0] if row else None

    def assert_no_token(self, when):
        for token in self.tokens:
            self.assertEqual(files_holding(self.sandbox.home, token), [], f"{token.decode()} {when}")

    def test_sigterm_quits_with_0_and_leaves_no_log_and_no_token(self):
        log_path = os.path.join(self.sandbox.root, "app.log")
        with open(log_path, "w") as log:
            app = self.sandbox.spawn([EXECUTABLE], stdout=subprocess.DEVNULL, stderr=log)

        def moved():
            if app.poll() is not None:
                with open(log_path, errors="replace") as f:
                    raise AssertionError(f"the application ended with {app.returncode}: {f.read()}")
            return self.session_json() == ""
        wait_for(moved, timeout=60, what="the session to move into the keyring")
        # The emptied value is committed first; the checkpoint that copies it
        # over the old page and cuts the log follows at once.
        try:
            wait_for(lambda: not any(files_holding(self.sandbox.home, t) for t in self.tokens), timeout=10,
                     what="the tokens to leave every file")
        except AssertionError:
            pass
        self.assert_no_token("while the app runs")

        app.send_signal(signal.SIGTERM)
        self.assertEqual(app.wait(30), 0)
        for db in (self.meta, os.path.join(self.sandbox.home, ".morvex", "users", "term-user", "morvex.db")):
            log = db + "-wal"
            self.assertTrue(not os.path.exists(log) or os.path.getsize(log) == 0,
                            f"{log} keeps {os.path.getsize(log) if os.path.exists(log) else 0} bytes")
        self.assert_no_token("after the app ended")


class PageCrashTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def painted(self, window):
        """Whether the window shows more than one colour (a blank page shows one)."""
        r = subprocess.run(["import", "-window", str(window), "-format", "%[fx:standard_deviation]", "info:"],
                           env=self.sandbox.env, capture_output=True, text=True, timeout=30)
        return r.returncode == 0 and float(r.stdout.strip() or 0) > 0.01

    # A WebDriver session ends with its page's process, so the window is
    # watched from outside: its web process, its pixels and its log.
    def test_a_crashed_page_is_reloaded_a_bounded_number_of_times(self):
        log = open(os.path.join(self.sandbox.root, "app.log"), "w")
        app = self.sandbox.spawn([EXECUTABLE], stdout=subprocess.DEVNULL, stderr=log)
        log.close()
        window = wait_for(lambda: visible_windows(self.sandbox.env, app.pid), what="the window")[0]

        def crash():
            web = wait_for(lambda: child_pids(app.pid, "WebKitWebProcess"), what="the web process")
            wait_for(lambda: self.painted(window), timeout=30, what="the page to paint")
            for pid in web:
                os.kill(pid, signal.SIGKILL)
            return set(web)

        def log_lines(text):
            with open(os.path.join(self.sandbox.root, "app.log"), errors="replace") as f:
                return [line for line in f if text in line]

        def reloads():
            return log_lines("web process of window main")

        try:
            for n in range(1, 4):
                old = crash()
                wait_for(lambda: len(reloads()) == n, what=f"crash {n} to be logged")
                self.assertIn("crashed; reloading the page", reloads()[-1])
                wait_for(lambda: set(child_pids(app.pid, "WebKitWebProcess")) - old, what="a new web process")
                # The old frame can stay on screen while the new process starts;
                # killing it before the page is back would not count as a crash.
                wait_for(lambda: len(log_lines("page of window main is back")) == n, timeout=60,
                         what=f"reload {n} to finish")

            # A fourth crash within the minute: the page stays down.
            crash()
            wait_for(lambda: len(reloads()) == 4, what="the last crash to be logged")
            self.assertIn("not reloading again", reloads()[-1])
            time.sleep(2)
            self.assertEqual(child_pids(app.pid, "WebKitWebProcess"), [])
            self.assertIsNone(app.poll())
        except AssertionError as e:
            with open(os.path.join(self.sandbox.root, "app.log"), errors="replace") as f:
                raise AssertionError(f"{e}\nthe app's log:\n{f.read()[-4000:]}") from None


class DeepLinkTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)

    def current(self, driver):
        ok, value = driver.invoke("plugin:deep-link|get_current")
        self.assertTrue(ok, value)
        return value

    def test_url_given_to_a_second_start_reaches_the_first(self):
        driver = Driver(self.sandbox)
        self.addCleanup(driver.close)
        driver.wait_for_bridge()
        self.assertIsNone(self.current(driver))
        driver.execute_async(
            "const done = arguments[arguments.length - 1]; const t = window.__MORVEX_BRIDGE__;"
            "window.__authErrors = [];"
            "t.invoke('plugin:event|listen', {event: 'desktop-auth-error', target: {kind: 'Any'},"
            " handler: t.transformCallback(e => window.__authErrors.push(e.payload))}).then(done);")
        second = self.sandbox.spawn([EXECUTABLE, CALLBACK], stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(15), 0)
        self.assertEqual(wait_for(lambda: self.current(driver), what="the URL"), [CALLBACK])
        # The sign-in task ran for it: no sign-in was pending here.
        errors = wait_for(lambda: driver.execute("return window.__authErrors"), what="the sign-in outcome")
        self.assertEqual(errors, ["Desktop state mismatch"])

    def test_hand_over_without_a_session_bus_uses_the_private_socket(self):
        driver = Driver(self.sandbox)
        self.addCleanup(driver.close)
        driver.wait_for_bridge()
        env = dict(self.sandbox.env, DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent/bus")
        second = self.sandbox.spawn([EXECUTABLE, CALLBACK + "2"], env=env, stderr=subprocess.DEVNULL)
        self.assertEqual(second.wait(15), 0)
        self.assertEqual(wait_for(lambda: self.current(driver), what="the URL"), [CALLBACK + "2"])
        socket = os.path.join(self.sandbox.runtime, "io.morvex.desktop.sock")
        self.assertEqual(os.stat(socket).st_mode & 0o777, 0o600)

    def test_installed_entry_routes_links_to_the_running_process(self):
        script = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "install-desktop-entry.sh")
        subprocess.run(["bash", script, EXECUTABLE], env=self.sandbox.env, check=True,
                       stdout=subprocess.DEVNULL)
        query = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/morvex"],
                               env=self.sandbox.env, capture_output=True, text=True)
        self.assertEqual(query.stdout.strip(), "io.morvex.desktop.desktop")
        driver = Driver(self.sandbox)
        self.addCleanup(driver.close)
        driver.wait_for_bridge()
        url = "morvex://auth/callback?code=x%2By&state=s3"
        subprocess.run(["gio", "open", url], env=self.sandbox.env, check=True, timeout=20)
        self.assertEqual(wait_for(lambda: self.current(driver), what="the URL"), [url])

    def test_url_given_to_the_first_start_arrives_after_set_up(self):
        driver = Driver(self.sandbox, extra_args=[CALLBACK])
        self.addCleanup(driver.close)
        driver.wait_for_bridge()
        self.assertEqual(self.current(driver), [CALLBACK])


if __name__ == "__main__":
    unittest.main()
