"""The framework's own commands that the window's permissions allow, called
from the page in the real window: every read-only query answers, the path
group gives the framework's values, and what the permissions leave out is
still refused."""

import json
import os
import unittest

from harness import Driver, Sandbox, WindowTestCase

CONFIG = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "config")

# Groups that create native objects for a page; no page of the product
# calls them and they are not built (the README names them).
NOT_BUILT = {"menu", "image", "tray"}
# Commands that act outside the page (dialogs, other programs); their own
# tests drive them.
ACTIONS = {"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
           "plugin:opener|open_url", "plugin:opener|reveal_item_in_dir", "plugin:shell|open"}
MOBILE_ONLY = {"plugin:window|activity_name": "activity_name exists only on Android",
               "plugin:window|scene_identifier": "scene_identifier exists only on iOS"}


def allowed_commands():
    """Every command identifier that the window's capability grants, read
    from the permission data in config/."""
    with open(os.path.join(CONFIG, "capabilities", "main.json")) as f:
        capability = json.load(f)
    with open(os.path.join(CONFIG, "permissions", "defaults.json")) as f:
        sets = json.load(f)
    found = set()

    def add(name):
        entry = sets[name]
        for inner in entry.get("permissions", []):
            add(inner)
        for command in entry.get("commands", []):
            found.add(f"plugin:{entry['group']}|{command}")

    for name in capability["permissions"]:
        add(name)
    return sorted(found)


class FrameworkQueriesTest(WindowTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        env = cls.sandbox.env
        cls.config_home = os.path.join(cls.sandbox.root, "config-home")
        cls.tmp = os.path.join(cls.sandbox.root, "tmp")
        os.makedirs(cls.config_home)
        os.makedirs(cls.tmp)
        with open(os.path.join(cls.config_home, "user-dirs.dirs"), "w") as f:
            f.write('XDG_MUSIC_DIR="$HOME/Tunes"\n')
        env["XDG_CONFIG_HOME"] = cls.config_home
        env["TMPDIR"] = cls.tmp
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def test_every_allowed_query_answers(self):
        commands = allowed_commands()
        self.assertEqual(len(commands), 113)
        rid = self.call("plugin:store|load", {"path": "probe/b.json"})
        # One set of arguments serves every command: each reads only its own.
        args = {"label": "main", "x": 1, "y": 1, "paths": ["a", "b"], "path": "probe/b.json",
                "directory": 21, "event": "probe", "handler": 1, "eventId": 1, "channelId": 1,
                "rid": rid, "key": "k", "value": 1, "options": {}}
        later = ["plugin:store|clear", "plugin:store|reset", "plugin:resources|close"]
        for cmd in [c for c in commands if c not in later] + later:
            group = cmd[len("plugin:"):].split("|")[0]
            if cmd in ACTIONS:
                continue
            with self.subTest(cmd=cmd):
                ok, value = self.driver.invoke(cmd, args)
                if group in NOT_BUILT:
                    self.assertEqual((ok, value), (False, f"Command {cmd} not found"))
                elif cmd in MOBILE_ONLY:
                    self.assertEqual((ok, value), (False, MOBILE_ONLY[cmd]))
                else:
                    self.assertTrue(ok, f"{cmd}: {value}")

    def test_window_and_web_view_queries_answer_in_physical_pixels(self):
        self.assertEqual(self.call("plugin:window|get_all_windows"), ["main"])
        self.assertEqual(self.call("plugin:webview|get_all_webviews"), [{"window_label": "main", "label": "main"}])
        inner = self.call("plugin:window|inner_size")
        self.assertEqual(self.call("plugin:webview|webview_size", {"label": "main"}), inner)
        self.assertEqual(self.call("plugin:webview|webview_position"), {"x": 0, "y": 0})
        # The page's own idea of its size, at the window's scale.
        scale = self.call("plugin:window|scale_factor")
        page = self.driver.execute("return {width: window.innerWidth, height: window.innerHeight}")
        self.assertEqual(inner, {"width": page["width"] * scale, "height": page["height"] * scale})
        for cmd in ("plugin:window|inner_position", "plugin:window|outer_position",
                    "plugin:window|cursor_position"):
            with self.subTest(cmd=cmd):
                self.assertEqual(sorted(self.call(cmd)), ["x", "y"])
        for cmd in ("plugin:window|is_enabled", "plugin:window|is_maximizable",
                    "plugin:window|is_minimizable"):
            with self.subTest(cmd=cmd):
                self.assertIs(self.call(cmd), True)
        self.assertIs(self.call("plugin:window|is_always_on_top"), False)
        self.assertEqual(self.call("plugin:window|theme"), "light")
        self.assertIsNone(self.call("plugin:window|internal_toggle_maximize"))
        self.assertIsNone(self.call("plugin:webview|internal_toggle_devtools"))

        # The test display is one 1280 x 800 screen.
        monitors = self.call("plugin:window|available_monitors")
        self.assertEqual(len(monitors), 1)
        monitor = monitors[0]
        self.assertEqual(sorted(monitor), ["name", "position", "scaleFactor", "size", "workArea"])
        self.assertEqual(monitor["size"], {"width": 1280 * scale, "height": 800 * scale})
        self.assertEqual(monitor["position"], {"x": 0, "y": 0})
        self.assertEqual(monitor["scaleFactor"], scale)
        self.assertEqual(self.call("plugin:window|current_monitor"), monitor)
        self.assertIn(self.call("plugin:window|primary_monitor"), (monitor, None))
        self.assertEqual(self.call("plugin:window|monitor_from_point", {"x": 10, "y": 700.5}), monitor)
        self.assertIsNone(self.call("plugin:window|monitor_from_point", {"x": -5000, "y": 10}))

        for cmd in ("plugin:window|title", "plugin:window|current_monitor"):
            with self.subTest(cmd=cmd):
                self.assertEqual(self.driver.invoke(cmd, {"label": "other"}), (False, "window not found"))
        self.assertEqual(self.driver.invoke("plugin:webview|webview_size", {"label": "other"}),
                         (False, "webview not found"))
        self.assertEqual(self.driver.invoke("plugin:window|monitor_from_point", {"x": 1}),
                         (False, "invalid args `y` for command `monitor_from_point`: "
                                 "command monitor_from_point missing required key y"))

    def test_app_queries_and_closing_a_resource(self):
        self.assertIsNone(self.call("plugin:app|bundle_type"))
        self.assertIsNone(self.call("plugin:app|register_listener", {"event": "back-button", "handler": 3}))
        self.assertIsNone(self.call("plugin:app|remove_listener", {"event": "back-button", "channelId": 3}))

        rid = self.call("plugin:store|load", {"path": "closing.json"})
        self.call("plugin:store|set", {"rid": rid, "key": "k", "value": 1})
        self.assertIsNone(self.call("plugin:resources|close", {"rid": rid}))
        self.assertEqual(self.driver.invoke("plugin:store|get", {"rid": rid, "key": "k"}),
                         (False, f"resource id {rid} is invalid"))
        self.assertEqual(self.driver.invoke("plugin:resources|close", {"rid": rid}),
                         (False, f"resource id {rid} is invalid"))
        self.assertIsNone(self.call("plugin:store|get_store", {"path": "closing.json"}))
        # Loaded again, it reads what was stored.
        again = self.call("plugin:store|load", {"path": "closing.json"})
        self.assertNotEqual(again, rid)
        self.assertEqual(self.call("plugin:store|get", {"rid": again, "key": "k"}), [1, True])

    def test_path_commands_give_the_frameworks_values(self):
        home = self.sandbox.home
        cwd = os.readlink(f"/proc/{self.driver.app_pid()}/cwd")
        data = os.path.join(home, ".local", "share")
        cases = [
            ("join", {"paths": ["a", "/b", "c/", "../d"]}, "a/b/d"),
            ("join", {"paths": ["", ""]}, "."),
            ("resolve", {"paths": ["a", "../b", "./c"]}, os.path.join(cwd, "b", "c")),
            ("resolve", {"paths": ["x", "/tmp/y", "z"]}, "/tmp/y/z"),
            ("resolve", {"paths": []}, cwd),
            ("normalize", {"path": "/a/./b//../c/"}, "/a/c/"),
            ("normalize", {"path": ".."}, ".."),
            ("normalize", {"path": ""}, "."),
            ("basename", {"path": "/x/report.final.pdf"}, "report.final.pdf"),
            ("basename", {"path": "/x/report.final.pdf", "ext": ".pdf"}, "report.final"),
            ("basename", {"path": "/x/dir/"}, "dir"),
            ("dirname", {"path": "/x/y/z.txt"}, "/x/y"),
            ("dirname", {"path": "z.txt"}, ""),
            ("extname", {"path": "/x/archive.tar.gz"}, "gz"),
            ("is_absolute", {"path": "/x"}, True),
            ("is_absolute", {"path": "x/y"}, False),
            ("resolve_directory", {"directory": 2}, os.path.join(home, ".cache")),
            ("resolve_directory", {"directory": 3}, self.config_home),
            ("resolve_directory", {"directory": 4}, data),
            ("resolve_directory", {"directory": 5}, data),
            ("resolve_directory", {"directory": 12}, self.tmp),
            ("resolve_directory", {"directory": 13}, os.path.join(self.config_home, "io.morvex.desktop")),
            ("resolve_directory", {"directory": 14}, os.path.join(data, "io.morvex.desktop")),
            ("resolve_directory", {"directory": 15}, os.path.join(data, "io.morvex.desktop")),
            ("resolve_directory", {"directory": 16}, os.path.join(home, ".cache", "io.morvex.desktop")),
            ("resolve_directory", {"directory": 17}, os.path.join(data, "io.morvex.desktop", "logs")),
            ("resolve_directory", {"directory": 21}, home),
            ("resolve_directory", {"directory": 21, "path": "notes/a.md"}, os.path.join(home, "notes", "a.md")),
            ("resolve_directory", {"directory": 22}, self.sandbox.runtime),
            ("resolve_directory", {"directory": 1}, os.path.join(home, "Tunes")),
        ]
        for name, args, expected in cases:
            with self.subTest(cmd=name, args=args):
                self.assertEqual(self.driver.invoke(f"plugin:path|{name}", args), (True, expected))

        failures = [
            ("dirname", {"path": "/"}, "path does not have a parent"),
            ("extname", {"path": "/x/.bashrc"}, "path does not have an extension"),
            ("basename", {"path": "a/.."}, "path does not have a basename"),
            ("resolve_directory", {"directory": 11}, "unknown path"),
            ("resolve_directory", {"directory": 99},
             "invalid args `directory` for command `resolve_directory`: "
             "invalid value: 99, expected a base directory from 1 to 23"),
            ("join", {"paths": "a"}, "invalid args `paths` for command `join`: expected a list of strings"),
            ("normalize", {}, "invalid args `path` for command `normalize`: "
                              "command normalize missing required key path"),
        ]
        for name, args, text in failures:
            with self.subTest(cmd=name, args=args):
                self.assertEqual(self.driver.invoke(f"plugin:path|{name}", args), (False, text))

    def test_commands_outside_the_permissions_are_refused(self):
        allowed = set(allowed_commands())
        for cmd in ("plugin:window|set_title", "plugin:window|create", "plugin:window|toggle_maximize",
                    "plugin:webview|set_webview_zoom", "plugin:webview|webview_close",
                    "plugin:app|app_hide", "plugin:app|set_app_theme", "plugin:path|read_file",
                    "plugin:resources|open", "plugin:store|drop", "plugin:fs|read_text_file"):
            with self.subTest(cmd=cmd):
                self.assertNotIn(cmd, allowed)
                self.assertEqual(self.driver.invoke(cmd, {"label": "main", "value": "x"}),
                                 (False, f"Command {cmd} not allowed"))
        self.assertEqual(self.call("plugin:window|title"), "Morvex")


class DarkDesktopTest(WindowTestCase):
    """A desktop set to a dark theme: the window's theme query says so."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        gtk = os.path.join(cls.sandbox.home, ".config", "gtk-3.0")
        os.makedirs(gtk)
        with open(os.path.join(gtk, "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-application-prefer-dark-theme=1\n")
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def test_theme_follows_the_desktop(self):
        self.assertEqual(self.driver.invoke("plugin:window|theme"), (True, "dark"))


if __name__ == "__main__":
    unittest.main()
