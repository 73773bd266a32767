"""Client set-up from the page under a file-size limit: the rewrite fails
with the system's error, the application stays up and the old
configuration stays whole."""

import json
import os
import subprocess
import unittest

from harness import Driver, Sandbox


class InstallUnderAFileSizeLimitTest(unittest.TestCase):
    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.close)
        self.folder = os.path.join(self.sandbox.home, ".config", "Claude")
        self.config = os.path.join(self.folder, "claude_desktop_config.json")
        os.makedirs(self.folder)
        self.original = json.dumps({"mcpServers": {"other": {"command": "x" * 200_000}}}, indent=2)
        with open(self.config, "w") as f:
            f.write(self.original)
        self.driver = Driver(self.sandbox)
        self.addCleanup(self.driver.close)
        self.driver.wait_for_bridge()

    def set_limit(self, pid, soft):
        subprocess.run(["prlimit", f"--pid={pid}", f"--fsize={soft}:unlimited"], check=True)

    def test_a_write_past_the_limit_fails_and_keeps_the_old_file(self):
        pid = self.driver.app_pid()
        # Well below the new file, well above anything else the process
        # writes meanwhile.
        self.set_limit(pid, 64 * 1024)
        self.assertEqual(self.driver.invoke("install_mcp_client", {"client": "claude"}),
                         (False, "File too large (os error 27)"))
        with open(self.config) as f:
            self.assertEqual(f.read(), self.original)
        self.assertEqual(os.listdir(self.folder), ["claude_desktop_config.json"])

        # Still the same process, and the same call works once the limit goes.
        self.assertEqual(self.driver.app_pid(), pid)
        self.set_limit(pid, "unlimited")
        ok, message = self.driver.invoke("install_mcp_client", {"client": "claude"})
        self.assertTrue(ok, message)
        with open(self.config) as f:
            self.assertEqual(sorted(json.load(f)["mcpServers"]), ["morvex", "other"])


if __name__ == "__main__":
    unittest.main()
