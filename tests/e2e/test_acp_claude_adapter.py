"""The Claude Agent ACP adapter, the published agent (tests/acp_agents) with
the Claude Code it runs, driven over ACP in the real application and
offline: its model is the scripted Anthropic-style server of tests/claude,
and its key and the server's address are set only in the person's
~/.bash_profile, so they reach it through the login environment. It plays
"gemini" from the login PATH (the agent table has no row of its own for
it); the companion stand-in on the login PATH serves the client calls it
is offered.

A turn answers in text. The next one would write a file: the card offers
the adapter's first allow option ("Always Allow") and its reject option;
"Reject" refuses, the model hears so and the file stays unwritten. A third
writes a file: the allow button is clicked and the file is there. A fourth,
on a slow stream, is stopped with Stop turn. The session is ended and resumed: the adapter
offers both session/load and session/resume, and Resume resumes, so the
next message goes on in the same conversation."""
import json
import os
import sys
import time
import unittest

from base import compose_acp_session, start_agent_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp_agents"))
import agents  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")


@unittest.skipUnless(agents.installed(), "the published agents are not installed (scripts/setup.sh installs them)")
class ClaudeAdapterOverAcpTest(agents.PaneReading, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        project = agents.class_folder(cls, "ondrel-e2e-claude-acp-")
        cls.model = agents.start_messages_model([
            {"text": "Hello from Claude."},
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(project, "other.md"),
                                                    "content": "no\n"}}},
            {"text": "Left other.md alone."},
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(project, "notes.md"),
                                                    "content": "one\n"}}},
            {"text": "Wrote notes.md."},
            {"text": "This answer is slow to come and is stopped before its end.", "delay": 2},
            {"text": "Nothing else."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        # Claude Code's own settings for an offline run as root (this
        # machine's tests run as root) go with the program.
        body = ("export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 IS_SANDBOX=1\n"
                + agents.wrapper(agents.CLAUDE_ADAPTER, "0.23.1"))
        start_agent_world(cls, {"gemini": body},
                          exports={"ANTHROPIC_BASE_URL": cls.model.base_url, "ANTHROPIC_API_KEY": "sk-ant-rig"},
                          extra_programs=[("ondrel", STANDIN)], standin_scenario={"no_agents_cli": True})
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def test_a_turn_an_allowed_and_a_refused_write_a_stop_and_the_conversation_resumed(self):
        started = time.time()
        compose_acp_session(self.app, self.folder, "Say hello")
        self.answered("Hello from Claude.", timeout=90)

        # Refused: one allow button (the adapter's first allow option, the
        # standing approval it lists first) and one deny button; the model is
        # told and the file is not written.
        self.send("Write other.md")
        self.assertEqual(self.wait_card(), {"text": "Use Write other.md", "buttons": ["Always Allow", "Reject"]})
        # The step keeps the title the call started with; the adapter's later
        # title comes in an update, which only ends a call.
        self.assertIn("Write", "".join(self.pane(".pane-step")))
        self.assertNotIn("other.md", "".join(self.pane(".pane-step")))
        # The card shows the text the write would put there.
        self.assertEqual(self.pane(".pane-ask-diff"), ["no"])
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(2)")
        self.answered("Left other.md alone.")
        self.assertFalse(os.path.exists(os.path.join(self.folder, "other.md")))
        refused = self.model.requests()[-1]["body"]["messages"][-1]["content"][0]
        self.assertEqual((refused["type"], refused.get("is_error")), ("tool_result", True))

        # Allowed: the card leaves the keyboard where it was.
        self.send("Write notes.md")
        self.wait_card()
        self.assertNotIn("pane-ask", self.app.execute("return document.activeElement?.closest('.pane-ask')?.className ?? '';"))
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(1)")
        self.answered("Wrote notes.md.")
        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "one\n")

        # Stopped while the answer streams.
        self.send("Tell me more")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => "
                          "e.textContent.startsWith('This answer'))", timeout=60)
        self.app.click("#pane-stop")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-note')].some(n => n.textContent === "
                          "'Stopped.')", timeout=30)

        # Ended and resumed: the pane still shows the conversation (the
        # adapter resumes without replaying it) and the next message goes on
        # in it.
        self.end_and_resume()
        self.assertIn("Hello from Claude.", self.pane(".pane-ai"))
        self.send("Anything else?")
        self.answered("Nothing else.", timeout=90)
        self.assertIn("Say hello", json.dumps(self.model.requests()[-1]["body"]["messages"]))
        # The answer shows before the turn's end reaches the pane.
        self.app.wait_for("document.getElementById('pane-stop').disabled === true", timeout=30)
        self.app.screenshot("claude-adapter-resumed")
        print(f"claude adapter: {time.time() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
