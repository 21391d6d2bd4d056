"""The Codex ACP bridge, the published agent (tests/acp_agents) with the
native Codex it carries, driven over ACP in the real application and
offline: its model is the scripted Responses API server of tests/acp_agents,
named as a model provider in Codex's config.toml, and Codex asks before
every command it runs.

The person asks for a file: Codex's permission request names the command
it wants to run, the card shows it and offers Codex's first allow option,
"Yes, proceed", and its first reject option; allowed, the
command writes the file. A slow answer is stopped with the stop button."""
import os
import sys
import time
import unittest

from base import compose_acp_session, start_agent_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp_agents"))
import agents  # noqa: E402

COMMAND = "printf 'one\\ntwo\\n' > notes.md"


@unittest.skipUnless(agents.installed(agents.CODEX_ACP),
                     "the Codex bridge is not installed (scripts/setup.sh installs it)")
class CodexOverAcpTest(agents.PaneReading, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        agents.class_folder(cls, "ondrel-e2e-codex-")
        cls.model = agents.start_responses_model([
            {"tool_calls": {"name": "exec_command", "arguments": {"cmd": COMMAND}}},
            {"text": "Wrote notes.md."},
            {"text": "This answer is slow to come and is stopped before its end.", "delay": 10},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        start_agent_world(cls, {"codex-acp": agents.binary_wrapper(agents.CODEX_ACP, "0.16.0"),
                                # The Codex CLI the bridge stands for; the bridge carries its own.
                                "codex": "echo codex-cli 0.16.0\n"},
                          exports=agents.CODEX_EXPORTS)
        agents.codex_home(cls.home, cls.model)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def test_a_command_allowed_that_writes_a_file_and_a_stop(self):
        started = time.time()
        compose_acp_session(self.app, self.folder, "Write the notes", agent="codex")

        card = self.wait_card(timeout=120)
        self.assertEqual(card["text"], f"Use {COMMAND}")
        self.assertEqual(len(card["buttons"]), 2, card)
        self.assertEqual(card["buttons"][0], "Yes, proceed")
        self.assertTrue(card["buttons"][1].startswith("No, and tell Codex"), card)
        # The card shows the command as Codex runs it.
        self.assertEqual(self.pane(".pane-ask-d"), [f"/bin/bash -lc {COMMAND}"])
        self.app.screenshot("codex-permission")
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(1)")
        self.answered("Wrote notes.md.", timeout=90)
        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "one\ntwo\n")

        # Stopped while the answer streams.
        self.send("Tell me more")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => "
                          "e.textContent.startsWith('This answer'))", timeout=60)
        self.app.click("#pane-stop")
        self.app.wait_for(harness.toast_shown("Stopped Codex CLI"), timeout=30)
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-note')].some(n => n.textContent === "
                          "'Stopped.')", timeout=30)
        self.assertFalse(self.pane(".pane-ai")[-1].endswith("before its end."))
        print(f"codex: {time.time() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
