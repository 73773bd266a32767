"""The window's search in a locale whose decimal separator is a comma: the
window's process takes its locale from the environment, and no number may
depend on it."""

import json
import os
import sqlite3
import subprocess
import unittest

from harness import BINARY_DIR, Driver, EXECUTABLE, Sandbox, WindowTestCase

COMMA_LOCALE = "de_DE.UTF-8"
# A chunk of the fixture vault (tests/mcp_client/make_fixture.cpp).
CHUNK = "Watering happens every second morning before the heat."


class CommaLocaleSearchTest(WindowTestCase):
    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        env = cls.sandbox.env
        env.update(LANG=COMMA_LOCALE, LC_ALL=COMMA_LOCALE)
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
        assert "de_DE.utf8" in locales, "the de_DE.UTF-8 locale is missing: run scripts/setup.sh"
        subprocess.run([os.path.join(BINARY_DIR, "tests", "mcp_fixture")], env=env, check=True)
        # An unlocked keyring on this bus, where the session is moved at start:
        # a locked one would wait for a password prompt.
        subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"], input="morvex-test",
                       env=env, text=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=20)
        # Signed in as the fixture's user, as an earlier version stored it.
        with sqlite3.connect(os.path.join(cls.sandbox.home, ".morvex", "meta.db")) as meta:
            meta.execute("INSERT OR REPLACE INTO settings(key, value) VALUES('session_json', ?)",
                         (json.dumps({"access_token": "t", "user_id": "sdk-user"}),))
        meta.close()
        cls.driver = Driver(cls.sandbox)
        cls.driver.wait_for_bridge()

    def mcp_search(self, query):
        """The MCP server's hits for the query, over the same vault and locale."""
        request = {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
                   "params": {"name": "search_vault", "arguments": {"query": query}}}
        done = subprocess.run([EXECUTABLE, "--mcp"], input=json.dumps(request) + "\n", env=self.sandbox.env,
                              capture_output=True, text=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        reply = json.loads(done.stdout)
        self.assertNotIn("isError", reply["result"])
        return json.loads(reply["result"]["content"][0]["text"])

    def test_semantic_scores_keep_their_value(self):
        ok, hits = self.driver.invoke("search_vault", {"query": CHUNK, "mode": "semantic", "topK": 5})
        self.assertTrue(ok, hits)
        self.assertEqual(len(hits), 5)
        self.assertEqual(hits[0]["content"], CHUNK)
        self.assertAlmostEqual(hits[0]["score"], 1.0, places=5)
        # Scores below 1 are where a comma locale bites (0.87 read as 0).
        self.assertTrue(all(0 < abs(h["score"]) < 1 for h in hits[1:]), hits)
        served = self.mcp_search(CHUNK)
        self.assertEqual([(h["file_id"], h["chunk_index"], h["score"]) for h in hits],
                         [(h["file_id"], h["chunk_index"], h["score"]) for h in served])

    def test_keyword_hits_score_one_and_blank_queries_find_nothing(self):
        ok, hits = self.driver.invoke("search_vault", {"query": "watering", "mode": "keyword", "topK": 5})
        self.assertTrue(ok, hits)
        self.assertEqual([h["score"] for h in hits], [1.0])
        for mode in ("keyword", "semantic"):
            with self.subTest(mode=mode):
                self.assertEqual(self.driver.invoke("search_vault", {"query": " \t", "mode": mode, "topK": 5}),
                                 (True, []))


if __name__ == "__main__":
    unittest.main()
