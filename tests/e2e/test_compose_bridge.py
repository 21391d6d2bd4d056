"""An agent that needs its ACP bridge, in the new-session composer: Codex is
on the login PATH without its bridge, beside an npm (and the node it runs
with) that fails, so the composer lists Codex with "Needs setup", its set-up
note and a Set up button, says that the agent needs its bridge, and does not
offer it to start; Set up runs the set-up, whose failure shows in its row."""
import shutil
import tempfile
import unittest

from base import start_agent_world

NPM_FAILS = "echo 'npm error code E404' >&2\necho 'npm error 404 Not Found - GET https://registry.npmjs.org/x' >&2\nexit 1\n"
ROW = '#compose-bridges [data-bridge-agent="codex"]'


class ComposeBridgeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-bridge-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        start_agent_world(cls, {"codex": "echo 'codex-cli 0.1.0'\n", "node": "echo v22.1.0\n", "npm": NPM_FAILS})
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def row_text(self):
        return self.app.execute(f"return document.querySelector({ROW!r} + ' .compose-bridge-t')?.textContent ?? '';")

    def test_needs_setup_in_the_composer(self):
        app = self.app
        if app.execute("return document.getElementById('view-compose').hidden;"):
            app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.wait_for(f"!!document.querySelector({ROW!r})", timeout=60)
        self.assertIn("Needs setup", app.text_content(ROW))
        self.assertTrue(self.row_text().startswith("Needs the Codex bridge. Set up installs codex-acp 2.6.0"), self.row_text())
        # No agent over ACP is ready: the composer says so, and Codex is not
        # offered as an agent to start.
        app.wait_for("document.querySelector('.compose-bridge-say')?.textContent === "
                     "'Your agent needs its bridge before it can start here.'")
        self.assertFalse(app.execute("return !!document.querySelector(\"#compose-agent [data-id='acp:codex']\");"))
        app.screenshot("compose-bridge")

        # Set up: npm fails, and the row says why.
        app.click(ROW + ' [data-compose-setup="codex"]')
        app.wait_for(f"!(document.querySelector({ROW!r} + ' .compose-bridge-t')?.textContent ?? '').startsWith('Needs the')"
                     f" && !document.querySelector({ROW!r} + ' [aria-busy]')", timeout=90)
        self.assertTrue(self.row_text().startswith("Could not set up the Codex bridge: a pinned package is no longer on registry.npmjs.org."),
                        self.row_text())


if __name__ == "__main__":
    unittest.main()
