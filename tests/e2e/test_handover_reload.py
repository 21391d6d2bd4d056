"""A hand-over to a new session outlives a reload of the page: the new
receiver, stored but not started when the page reloads, gets the hand-over
as its first message when the person starts it (the real Claude Code against
the scripted model receives it), and the waiting list in the web view's
storage is empty once it went out; a waiting hand-over whose receiver is not
the new session made for it is let go at boot."""
import json
import os
import sys
import time
import unittest

from base import SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

RECEIVER = "5d7c1c52-8a3e-4d0e-9a55-1f2e3d4c5b6a"
OTHER = "0c8f7e6d-5b4a-4392-8d1c-0b9a8f7e6d5c"
TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"


def record(rid):
    return {"v": "cloud.handover/1", "id": rid, "at": "2026-12-19T10:00:00.000Z",
            "from": {"name": "Parser", "session": "gone-1", "cwd": "/tmp"}, "to": None, "then": "end", "task": None,
            "stage": None, "goal": "Finish the tokenizer", "status": "Half the cases pass", "git": None,
            "questions": [], "bus": [], "tests": None, "facts": [], "sessions": ["gone-1"]}


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class HandoverReloadTest(SessionTerminal, unittest.TestCase):
    SCRIPT = [{"text": "Taking it over."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-ho-reload-")
        cls.project = os.path.join(cls.home.path, "work", "parser")
        os.makedirs(cls.project, exist_ok=True)
        cls.home.trust(cls.project)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        def session(sid, cid, name, rec):
            return {"id": sid, "name": name, "kind": "agent", "agent": "claude", "cwd": cls.project, "claudeSessionId": cid,
                    **({"handover": rec} if rec else {})}
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "parser"}],
                       "sessions": [session(RECEIVER, "9a1b2c3d-4e5f-4a6b-8c7d-0e1f2a3b4c5d", "Parser · continued", record("mj1-aaaa1111")),
                                    session(OTHER, "1f2e3d4c-5b6a-4978-8a1b-2c3d4e5f6a7b", "Someone else", None)]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")

    def waiting(self):
        return self.app.execute("return JSON.parse(localStorage.getItem('cloud.handovers') ?? 'null');")

    def test_the_new_receiver_gets_its_first_message_after_a_reload(self):
        app = self.app
        # The page kept two hand-overs when it went away, as a hand-over does
        # before its receiver starts.
        entries = [{"rec": record("mj1-aaaa1111"), "saved": True, "fromKey": "gone-1", "toKey": RECEIVER, "done": False},
                   {"rec": record("mj1-bbbb2222"), "saved": False, "fromKey": "gone-2", "toKey": OTHER, "done": False}]
        app.reload("localStorage.setItem('cloud.handovers', JSON.stringify(arguments[0].map(e => ({...e, at: Date.now()}))));",
                   entries)
        # The one for a session that is not its new receiver is let go at boot.
        app.wait_for("JSON.parse(localStorage.getItem('cloud.handovers') ?? '[]').length === 1", timeout=30)
        self.assertEqual(self.waiting()[0]["toKey"], RECEIVER)
        app.execute_async(LISTEN_OUTPUT)

        app.click(f"#side-sessions [data-session='{RECEIVER}']")
        app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null", timeout=30)
        deadline = time.time() + 120
        while time.time() < deadline and not self.model.requests("turn"):
            app.send_keys(f"{TERM} .xterm-helper-textarea", ENTER)
            for _ in range(20):
                if self.model.requests("turn"):
                    break
                time.sleep(0.5)
        turns = self.model.requests("turn")
        self.assertTrue(turns, self.output(RECEIVER)[-2000:])
        first = json.dumps(turns[0]["body"])
        self.assertIn("Hand-over from Parser: you continue its work now.", first)
        self.assertIn('kept in the project\'s knowledge as \\"handover-mj1-aaaa1111\\"', first)
        self.assertIn("Goal: Finish the tokenizer", first)
        self.wait_output(RECEIVER, "Taking it over.", timeout=120)
        # Delivered: nothing waits any more.
        app.wait_for("localStorage.getItem('cloud.handovers') === null", timeout=30)


if __name__ == "__main__":
    unittest.main()
