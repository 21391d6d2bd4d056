#!/usr/bin/env python3
"""Self-test of the Claude Code test rig: the real claude, offline, against
the scripted model. Skips (status 77) only when claude is not installed
(scripts/setup.sh installs it)."""
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rig  # noqa: E402

SKIP = 77


class RigTestCase(unittest.TestCase):
    """Each test gets a project folder; each run a scripted model and a HOME."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="claude-rig-test-")
        self.addCleanup(self.tmp.cleanup)
        self.project = os.path.join(os.path.realpath(self.tmp.name), "project")
        os.makedirs(self.project)

    def start(self, script):
        """A started model playing `script` and a HOME that uses it."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        model = rig.start_model(script, folder)
        self.addCleanup(model.stop)
        return model, rig.ClaudeHome(model, root=folder)

    def start_print(self, home, env=None):
        claude = rig.StreamJson(home, self.project, env=env)
        self.addCleanup(claude.close)
        return claude


class PrintModeTest(RigTestCase):
    SCRIPT = [
        {"text": "Writing the marker.",
         "tool_use": {"name": "Bash", "input": {"command": "echo hi > marker.txt && echo written",
                                                "description": "Write the marker"}}},
        {"text": "The marker is written."},
    ]

    def test_bash_call_is_asked_for_runs_and_reaches_the_model(self):
        model, home = self.start(self.SCRIPT)
        claude = self.start_print(home)
        claude.send_user("Write the marker.")
        ask = claude.next(lambda m: m["type"] == "control_request")
        self.assertEqual(ask["request"]["subtype"], "can_use_tool")
        self.assertEqual(ask["request"]["tool_name"], "Bash")
        self.assertFalse(os.path.exists(os.path.join(self.project, "marker.txt")),
                         "the command ran before it was allowed")
        claude.allow(ask)

        result = claude.next(lambda m: m["type"] == "result")
        self.assertFalse(result["is_error"], result)
        self.assertEqual(result["result"], "The marker is written.")
        with open(os.path.join(self.project, "marker.txt")) as f:
            self.assertEqual(f.read(), "hi\n")

        turns = model.requests("turn")
        self.assertEqual(len(turns), 2)
        self.assertEqual(model.requests("unscripted"), [])
        sent = turns[1]["body"]["messages"][-1]["content"]
        results = [b for b in sent if b.get("type") == "tool_result"]
        self.assertEqual([r["tool_use_id"] for r in results], ["toolu_rig_0_0"])
        self.assertIn("written", json.dumps(results[0]["content"]))
        self.assertFalse(results[0].get("is_error"))

        self.assertEqual(claude.close(), 0)
        transcripts = home.transcripts(self.project)
        self.assertEqual([os.path.basename(t) for t in transcripts], [result["session_id"] + ".jsonl"])
        with open(transcripts[0]) as f:
            self.assertIn("The marker is written.", f.read())


class TerminalTest(RigTestCase):
    def test_prompt_answers_a_typed_message(self):
        model, home = self.start([{"text": "Hello from the script."}])
        home.trust(self.project)
        term = rig.Terminal(home, self.project)
        self.addCleanup(term.close)
        term.wait_for("Claude Code")
        term.wait_for("for shortcuts")
        term.type("say hello")
        term.wait_for("say hello")
        term.type("\r")
        term.wait_for("Hello from the script.")
        # Claude Code's own side requests (the session title) took no turn.
        self.assertEqual(len(model.requests("turn")), 1)
        self.assertEqual(model.requests("unscripted"), [])


class ErrorTurnTest(RigTestCase):
    def test_error_turns_end_the_run_with_an_error_result(self):
        cases = [
            # (turn, words of the error result)
            ({"error": "authentication", "times": 100}, "Invalid API key"),
            ({"error": "usage_limit"}, "Credit balance is too low"),
        ]
        for turn, words in cases:
            with self.subTest(error=turn["error"]):
                model, home = self.start([turn])
                # Claude Code retries a 401 ten times with growing waits.
                claude = self.start_print(home, env={"CLAUDE_CODE_MAX_RETRIES": "1"})
                claude.send_user("Hello?")
                result = claude.next(lambda m: m["type"] == "result", timeout=60)
                self.assertTrue(result["is_error"], result)
                self.assertIn(words, result["result"])
                self.assertEqual(model.requests("unscripted"), [])


if __name__ == "__main__":
    if rig.claude_binary() is None:
        print("SKIP: Claude Code is not installed (scripts/setup.sh installs it into "
              f"{rig.AGENT_DIR}/node_modules)")
        sys.exit(SKIP)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
