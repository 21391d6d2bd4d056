"""The companion tool in Settings › Ondrel and on the start screen: the
stand-in `ondrel` first on the login PATH of the test's HOME, or no
companion tool at all. No installation is ever run here."""
import os
import shutil
import signal
import tempfile
import time
import unittest

import harness
from base import _Display

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


def make_home(path_dir=None):
    """A HOME whose login shell puts `path_dir` first on PATH (when given)."""
    root = tempfile.mkdtemp(prefix="ondrel-e2e-home-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    profile = f"export PATH='{path_dir}':\"$PATH\"\n" if path_dir else ""
    for name in (".bash_profile", ".profile"):
        with open(os.path.join(home, name), "w") as f:
            f.write(profile)
    return root, home


class CompanionCase(unittest.TestCase):
    path_dir = None

    @classmethod
    def setUpClass(cls):
        cls.root, cls.home = make_home(cls.path_dir)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        # A daemon of the stand-in that outlived the application.
        try:
            with open(os.path.join(cls.home, ".ondrel", "daemon.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(cls.root, ignore_errors=True)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class StandinCompanion(CompanionCase):
    path_dir = STANDIN_DIR

    def test_settings_show_the_version_and_a_live_connection(self):
        self.app.open_settings_tab("ondrel")
        self.app.wait_for("document.querySelector('#set-ondrel-tool')?.textContent.includes('3.12.17')", timeout=40)
        row = self.app.text_content("#set-ondrel-tool")
        self.assertIn("Context, agent bus and hooks for every session.", row)
        self.assertNotIn("Older than this app needs", row)
        # A current tool wants no installation anywhere.
        self.assertIsNone(self.app.execute("return document.querySelector('[data-qv-install]');"))
        self.assertEqual(self.app.execute("return document.getElementById('compose-ondrel').hidden;"), True)
        # Watching the HOME folder opens an event stream to the stand-in's daemon.
        self.assertEqual(self.app.invoke("ondrel_watch", {"roots": [self.home]}), {"ok": None})
        self.app.wait_for("document.querySelector('#set-connection')?.textContent.includes('Live')", timeout=60)
        conn = self.app.text_content("#set-connection")
        self.assertIn("Changes arrive from this computer's local service as they happen.", conn)
        self.assertIn("Live · 3.12.17", conn)
        answer = self.app.invoke("ondrel_channel")["ok"]
        self.assertEqual(answer["live"]["live"], True)
        self.app.screenshot("ondrel-settings-standin")


class MissingCompanion(CompanionCase):
    def test_missing_tool_offers_the_installation(self):
        status = self.app.invoke("ondrel_local_status")["ok"]
        self.assertEqual(status["state"], "missing")
        # The start screen shows the installation offer without starting it.
        self.app.wait_for("document.querySelector('#compose-ondrel')?.hidden === false", timeout=40)
        self.assertIn("Ondrel is not on this computer yet", self.app.text_content("#compose-ondrel"))
        self.assertIsNotNone(self.app.execute("return document.getElementById('ondrel-start-install');"))
        self.app.screenshot("ondrel-start-missing")

        self.app.open_settings_tab("ondrel")
        self.app.wait_for("!!document.querySelector('#set-ondrel-tool [data-qv-install=\"install\"]')", timeout=40)
        row = self.app.text_content("#set-ondrel-tool")
        self.assertIn("Unreachable", row)
        self.assertIn("ondrel not found on the login PATH", row)
        button = self.app.execute("const b = document.querySelector('#set-ondrel-tool [data-qv-install]');"
                                  "return [b.textContent, b.dataset.qvCaller];")
        self.assertEqual(button, ["Install Ondrel", "settings"])
        self.assertIn("Command line", self.app.text_content("#set-connection"))
        self.app.screenshot("ondrel-settings-missing")

        # The button asks first; Cancel installs nothing.
        self.app.click("#set-ondrel-tool [data-qv-install]")
        self.app.wait_for("!!document.querySelector('.ui-dialog')")
        dialog = self.app.text_content(".ui-dialog")
        self.assertIn("Install Ondrel first?", dialog)
        self.assertIn("The app installs Ondrel 3.12.17 for your user (no administrator rights)", dialog)
        self.assertNotIn("Start without Ondrel", dialog)
        self.app.screenshot("ondrel-install-confirm")
        self.app.click(".ui-dialog [data-action=\"cancel\"]")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "ondrel-install.lock")))
        self.assertEqual(self.app.invoke("ondrel_local_status")["ok"]["state"], "missing")


if __name__ == "__main__":
    unittest.main()
