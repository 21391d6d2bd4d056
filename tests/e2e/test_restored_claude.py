"""A Claude Code session restored from the stored workspace, with no keeper
left (as after a reboot), stays parked until the person opens it, and then
continues its conversation: the real Claude Code is given the conversation
to resume rather than a new start under its id, which it refuses ("Session
ID … is already in use")."""
import json
import os
import subprocess
import sys
import time
import unittest

from base import SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

SID = "3e5b1d2c-7f4a-4c8e-9b1d-2a3c4e5f6a7b"
CONVERSATION = "8c2d4e6f-1a3b-4c5d-8e7f-9a0b1c2d3e4f"
TERM = ".shell-term:not([hidden])"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RestoredClaudeTest(SessionTerminal, unittest.TestCase):
    SCRIPT = [{"text": "The first answer."}, {"text": "Carried on."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-restored-")
        cls.project = os.path.join(cls.home.path, "work", "app")
        os.makedirs(cls.project, exist_ok=True)
        cls.home.trust(cls.project)
        # The conversation's first turn, as an earlier run of the app left it.
        ran = subprocess.run([rig.claude_binary(), "-p", "Remember the word lantern.", "--session-id", CONVERSATION],
                             cwd=cls.project, env=cls.home.env(), capture_output=True, text=True, timeout=120)
        assert ran.returncode == 0, ran.stderr
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}],
                       "sessions": [{"id": SID, "name": "Lantern", "kind": "agent", "agent": "claude",
                                     "cwd": cls.project, "claudeSessionId": CONVERSATION}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    def test_opening_continues_the_stored_conversation(self):
        app = self.app
        app.execute_async(LISTEN_OUTPUT)
        # Nothing starts it before the person opens it.
        time.sleep(2)
        self.assertNotIn(SID, [m.get("id") for m in app.kept_sessions()])
        app.click(f"#side-sessions [data-session='{SID}']")
        app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null", timeout=30)
        # Claude Code runs on the stored conversation: its input opens, and
        # the next message reaches the model with what came before.
        self.wait_output(SID, "for shortcuts", timeout=90)
        self.assertNotIn("already in use", self.output(SID))
        app.invoke("write_pty", {"id": SID, "data": "What was the word?"})
        deadline = time.time() + 90
        while time.time() < deadline and len(self.model.requests("turn")) < 2:
            app.invoke("write_pty", {"id": SID, "data": "\r"})
            for _ in range(10):
                if len(self.model.requests("turn")) >= 2:
                    break
                time.sleep(0.3)
        turns = self.model.requests("turn")
        self.assertEqual(len(turns), 2, self.output(SID)[-2000:])
        second = json.dumps(turns[1]["body"])
        self.assertIn("Remember the word lantern.", second)
        self.assertIn("What was the word?", second)
        self.wait_output(SID, "Carried on.", timeout=60)


if __name__ == "__main__":
    unittest.main()
