"""Teaching the Orchestrator from her Memory card, with the real Claude Code
as her agent against the scripted model and her memory in the companion
stand-in's knowledge store: the dialog's rules, one per line with their
bullets and blank lines dropped, reach her as one message asking her to
store each, and the person is told how many went."""
import json
import os
import sys
import time
import unittest

from base import STANDIN_DIR, SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT
from test_knowledge import ROUTES, memory_facts
from test_tasks_page import write_json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

ASKED = "Teach the Orchestrator — rules I typed myself. Store each as its own entry with ctx_knowledge remember"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorTeachTest(SessionTerminal, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, [{"text": "Stored both."}], "ondrel-e2e-orch-teach-")
        home = cls.home.path
        with open(os.path.join(home, ".rig", "env.sh"), "a") as f:
            f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\n")
        queen = os.path.join(home, ".local", "share", "com.ondrel.workspace", "queen")
        write_json(os.path.join(home, ".ondrel", "standin-scenario.json"),
                   {"routes": ROUTES, "knowledge_seed": {queen: memory_facts()}})
        write_json(os.path.join(home, ".local", "share", "com.ondrel.workspace", "workspace.json"),
                   {"version": 1, "onboarded": True})
        cls.app = harness.App(_Display(), home=home, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute_async(LISTEN_OUTPUT)

    def test_rules_typed_in_the_dialog_reach_her(self):
        app = self.app
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_prompt(queen)
        # Her details show her Memory card with its two links.
        app.click("#tb-insp")
        app.wait_for("document.querySelectorAll('#insp-memory .ui-row').length === 3", timeout=60)
        app.screenshot("orchestrator-memory-card")
        app.click("#mem-teach-open")
        app.wait_for("!!document.getElementById('mem-teach')")
        app.screenshot("orchestrator-teach")
        app.execute("document.getElementById('mem-teach').value = arguments[0];",
                    "- Releases only with my go\n\n  • Answer in two lines  \n")
        app.execute("document.querySelector('.ui-dialog [data-action=\"teach\"]').click();")
        app.wait_for(harness.toast_shown("Sent 2 rules to the Orchestrator."), timeout=30)
        deadline = time.time() + 120
        turns = []
        while time.time() < deadline and not turns:
            turns = [b for b in (json.dumps(r["body"], ensure_ascii=False) for r in self.model.requests("turn")) if ASKED in b]
            if not turns:
                app.invoke("write_pty", {"id": queen, "data": "\r"})
                time.sleep(2)
        self.assertTrue(turns, [json.dumps(r["body"])[-300:] for r in self.model.requests("turn")])
        self.assertIn(json.dumps("Nothing else.\n- Releases only with my go\n- Answer in two lines")[1:-1], turns[0])


if __name__ == "__main__":
    unittest.main()
