"""The Orchestrator's services in the real application, with the real Claude
Code against the scripted model and the companion stand-in's daemon: her
conversation registers her as the Orchestrator with this computer's daemon,
her overview carries her usage read from her transcript, and her terminal's
end takes the registration back; Settings › Account shows her memory's
vault state and creates a Lead token (shown once, only its hash kept),
replaces and revokes it."""
import hashlib
import json
import os
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

from base import STANDIN_DIR, SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT
import test_orchestrator

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorServicesTest(SessionTerminal, unittest.TestCase):
    # Her second look comes once her first reply is in her transcript.
    SCRIPT = [
        {"text": "Looking.", "tool_use": {"name": "mcp__cloud__cloud_overview", "input": {}}},
        {"text": "Again.", "tool_use": {"name": "mcp__cloud__cloud_overview", "input": {}}},
        {"text": "All quiet."},
    ]
    # Typing to her until her model hears it.
    say = test_orchestrator.OrchestratorTest.say
    turns = test_orchestrator.OrchestratorTest.turns
    wait_turns = test_orchestrator.OrchestratorTest.wait_turns

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-orchsvc-")
        # The companion stand-in is the `ondrel` on her login PATH; its data
        # folder (the daemon's queens list among it) is ~/.ondrel.
        os.symlink(os.path.join(STANDIN_DIR, "ondrel"), os.path.join(cls.home.bin, "ondrel"))
        cls.standin_data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.standin_data, exist_ok=True)
        cls.addClassCleanup(cls.end_standin_daemon)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.app.execute_async(LISTEN_OUTPUT)

    @classmethod
    def end_standin_daemon(cls):
        try:
            with open(os.path.join(cls.standin_data, "daemon.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass

    def queens(self):
        try:
            with open(os.path.join(self.standin_data, "standin-queens.json")) as f:
                return [q.get("session_id") for q in json.load(f)]
        except (OSError, ValueError):
            return []

    def wait_queens(self, check, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline and not check(self.queens()):
            time.sleep(0.2)
        self.assertTrue(check(self.queens()), self.queens())

    def test_her_registration_lives_as_long_as_her_terminal(self):
        self.app.click("#side-new")
        queen = self.app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_queens(lambda listed: queen in listed)
        self.wait_prompt(queen)
        # The daemon listed her at once: no note in her terminal.
        self.assertNotIn("Orchestrator with Ondrel", self.output(queen))

        # Her overview gives her today's usage, read from her own transcript.
        self.say(queen, "How are things?")
        self.wait_turns(3)
        body = json.dumps(self.turns()[2]["body"])
        figures = re.findall(r'tokens_today[\\"]*:\s*(\w+)', body)
        self.assertEqual(len(figures), 2, body[-3000:])
        self.assertTrue(figures[-1].isdigit() and int(figures[-1]) > 0, figures)

        # Her terminal's program ends by itself (here: it is killed: the
        # login shell she runs in, and her Claude Code).
        own = os.path.join(self.app.data_dir, f"queen-mcp-{queen}.json")
        ps = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
        pids = [int(l.split(None, 1)[0]) for l in ps.splitlines() if own in l and "--effort medium" in l]
        self.assertTrue(pids, ps)
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        self.app.wait_for(f"window.__exits.includes({json.dumps(queen)})", timeout=60)
        self.wait_queens(lambda listed: queen not in listed)
        removes = [e for e in self.standin_requests() if e.get("path") == "/v1/local/queens/remove"]
        self.assertTrue(removes)

    def standin_requests(self):
        out = []
        try:
            with open(os.path.join(self.standin_data, "standin.log")) as f:
                for line in f:
                    out.append(json.loads(line))
        except FileNotFoundError:
            pass
        return out

    def lead_file(self):
        return os.path.join(self.app.data_dir, "lead-token.json")

    def fresh_token(self):
        text = self.app.wait_for("document.querySelector('#lead-fresh code')?.textContent", timeout=30)
        first = text.splitlines()[0]
        self.assertTrue(first.startswith("export ONDREL_CLOUD_LEAD='"), text)
        token = first.split("'")[1]
        self.assertEqual(len(token), 75)
        self.assertIn(f"X-Cloud-Lead: {token}", text)
        return token

    def test_lead_token_is_created_shown_once_replaced_and_revoked(self):
        self.app.open_settings_tab("account")
        self.app.wait_for("document.querySelector('#lead-token-row')?.textContent.includes('None')", timeout=30)
        # Her memory's card beside it: kept in her folder, not linked to a vault.
        vault = self.app.wait_for("(t => t && !t.includes('Checking') && t)"
                                  "(document.querySelector('#queen-vault-row')?.textContent)", timeout=30)
        self.assertIn(os.path.join(self.app.data_dir, "queen"), vault)
        self.assertIn("Only on this computer", vault)
        # The card draws itself again when its status read lands, which can
        # lose a click between press and release: clicked until it takes.
        self.app.click_until("#lead-create", "!!document.getElementById('lead-fresh')")
        token = self.fresh_token()
        with open(self.lead_file()) as f:
            kept = json.load(f)
        self.assertEqual(list(kept), ["sha256", "created"])
        self.assertEqual(kept["sha256"], hashlib.sha256(token.encode()).hexdigest())
        self.assertEqual(stat.S_IMODE(os.stat(self.lead_file()).st_mode), 0o600)
        with open(self.lead_file()) as f:
            self.assertNotIn(token, f.read())
        self.assertIn("Active", self.app.text_content("#lead-token-row"))
        self.app.screenshot("lead-token-created")

        # Shown once: Done takes it off the page; a replacement is another.
        self.app.click_until("#lead-done", "!document.getElementById('lead-fresh')")
        self.app.click_until("#lead-replace", "!!document.querySelector(\".ui-dialog [data-action='go']\")")
        self.app.click(".ui-dialog [data-action='go']")
        second = self.fresh_token()
        self.assertNotEqual(second, token)
        with open(self.lead_file()) as f:
            self.assertEqual(json.load(f)["sha256"], hashlib.sha256(second.encode()).hexdigest())

        self.app.click_until("#lead-revoke", "!!document.querySelector(\".ui-dialog [data-action='go']\")")
        self.app.click(".ui-dialog [data-action='go']")
        self.app.wait_for("document.querySelector('#lead-token-row')?.textContent.includes('None')"
                          " && !document.getElementById('lead-fresh')", timeout=30)
        self.assertFalse(os.path.exists(self.lead_file()))
        self.assertEqual(self.app.invoke("lead_token_status"), {"ok": {"active": False, "created": None}})


if __name__ == "__main__":
    unittest.main()
