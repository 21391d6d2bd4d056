"""Gemini CLI, the published agent (tests/acp_agents), driven over ACP in the
real application and offline: its model is the scripted Gemini API server of
tests/acp_agents (GOOGLE_GEMINI_BASE_URL in the person's ~/.bash_profile,
with an API key). The companion stand-in on the login PATH serves client
calls, so Gemini reads and writes its files over ACP.

The person asks for a change to a file that exists: Gemini's permission
request carries the change as a diff, and the card shows the changed lines
before its allow button ("Allow for this session", in a folder Gemini
trusts) writes them through the companion tool. A slow answer is
stopped with the stop button ("Stopped Gemini CLI"); another is steered: a
message sent with the steering key while the turn runs stops the turn
("Steering Gemini CLI: its turn stopped, your message goes next") and is
answered next."""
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


@unittest.skipUnless(agents.installed(agents.GEMINI), "Gemini CLI is not installed (scripts/setup.sh installs it)")
class GeminiOverAcpTest(agents.PaneReading, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        project = agents.class_folder(cls, "ondrel-e2e-gemini-")
        cls.model = agents.start_gemini_model([
            {"tool_calls": {"name": "write_file",
                            "arguments": {"file_path": os.path.join(project, "notes.md"),
                                          "content": "one\nTWO\nthree\n"}}},
            {"text": "Changed notes.md."},
            {"text": "This answer is slow to come and is stopped before its end.", "delay": 10},
            {"text": "This answer is steered away by a new message before its end.", "delay": 10},
            {"text": "Going the new way."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        start_agent_world(
            cls, {"gemini": agents.wrapper(agents.GEMINI, "0.61.0")}, exports=agents.gemini_exports(cls.model),
            extra_programs=[("ondrel", STANDIN)], standin_scenario={"no_agents_cli": True})
        agents.gemini_home(cls.home)
        # The card's allow button is Gemini's first allow option, "Allow for
        # this session", which Gemini takes only in a folder it trusts.
        with open(os.path.join(cls.home, ".gemini", "trustedFolders.json"), "w") as f:
            json.dump({cls.folder: "TRUST_FOLDER"}, f)
        with open(os.path.join(cls.folder, "notes.md"), "w") as f:
            f.write("one\ntwo\nthree\n")
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def stop_text(self):
        return self.app.execute("return document.getElementById('pane-stop').disabled;")

    def test_a_change_shown_and_allowed_a_stop_and_a_steered_turn(self):
        started = time.time()
        compose_acp_session(self.app, self.folder, "Change the notes")

        # The card shows the change it asks about, not only the file.
        card = self.wait_card(timeout=120)
        self.assertEqual(card["text"], "Use Writing to notes.md")
        self.assertEqual(self.pane(".pane-ask-diff"), ["  one\n- two\n+ TWO\n  three"])
        self.app.screenshot("gemini-permission-diff")
        # Its first allow option is the standing one: allowed, Gemini goes on
        # editing without asking and says so before its answer.
        self.assertEqual(card["buttons"], ["Allow for this session", "Reject"])
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(1)")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => "
                          "e.textContent.endsWith('Changed notes.md.'))", timeout=90)
        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "one\nTWO\nthree\n")

        # The stop button stops a turn and says so.
        self.send("Tell me more")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => "
                          "e.textContent.startsWith('This answer is slow'))", timeout=60)
        self.app.click("#pane-stop")
        self.app.wait_for(harness.toast_shown("Stopped Gemini CLI"), timeout=30)
        self.app.wait_for("document.getElementById('pane-stop').disabled === true", timeout=60)

        # A message sent with the steering key while a turn runs stops the
        # turn and goes next.
        self.send("Tell me even more")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => "
                          "e.textContent.startsWith('This answer is steered'))", timeout=60)
        self.app.execute("document.getElementById('pane-input').value = 'Go another way';")
        self.app.click("#pane-input")
        self.app.key("ctrl+shift+Return")
        self.app.wait_for(harness.toast_shown("Steering Gemini CLI: its turn stopped, your message goes next"), timeout=30)
        self.asked("Go another way", timeout=60)
        self.answered("Going the new way.", timeout=90)
        users = [u.strip() for u in self.pane(".pane-user")]
        self.assertEqual(users[-2:], ["Tell me even more", "Go another way"])
        # The steered turn ended before the message went: it is the model's
        # next turn, with the stopped answer's request before it.
        turns = self.model.requests()
        self.assertEqual(len(turns), 5)
        self.assertIn("Go another way", json.dumps(turns[-1]["body"]["contents"][-1]))
        print(f"gemini: {time.time() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
