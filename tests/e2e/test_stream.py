"""Claude Code in its stream mode, started from the composer of the real
application against the scripted model: the conversation pane shows the
turn, a Bash call waits for Allow in the pane and then runs, a question is
answered from its card, a second message makes a second turn, and ending
the session ends the program. A usage limit shows its reset time, and the
session armed to continue picks up by itself once the reset has passed."""
import os
import shutil
import sys
import tempfile
import time
import unittest

from base import _Display, start_claude_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "#agent-pane"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class StreamSessionTest(unittest.TestCase):
    SCRIPT = [
        {"text": "Looking.", "tool_use": {"name": "Bash", "input": {
            "command": "echo ran > marker.txt; head -c 5000 /dev/zero | tr '\\0' z",
            "description": "Write the marker"}}},
        {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [
            {"question": "Which colour?", "header": "Colour", "multiSelect": False,
             "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]},
            {"question": "Which sizes?", "header": "Sizes", "multiSelect": True,
             "options": [{"label": "Small", "description": "fits"}, {"label": "Large", "description": "roomy"}]}]}}},
        {"text": "The marker is written and blue it is."},
        {"text": "Second turn done."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-stream-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def pane_text(self):
        return self.app.execute(f"return document.querySelector('{PANE}')?.innerText || '';")

    def wait_pane(self, words, timeout=90):
        try:
            self.app.wait_for(f"(document.querySelector('{PANE}')?.innerText || '').includes({words!r})",
                              timeout=timeout)
        except Exception:
            self.app.screenshot("stream-failed")
            self.fail(f"{words!r} did not show in the pane; it shows:\n{self.pane_text()[-3000:]}")

    def test_two_turns_with_a_permission_and_a_question(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        start_from_composer(self.app, folder, "Write the marker.")

        # The permission card: the tool waits until Allow is pressed.
        self.wait_pane("Use Bash")
        self.wait_pane("echo ran > marker.txt")
        self.assertFalse(os.path.exists(os.path.join(folder, "marker.txt")), "the tool waits for the person")
        self.app.screenshot("stream-permission")
        self.app.click(f"{PANE} button[data-answer='allow']")

        # The questions, one step each: a choice answers the first; the
        # second takes several, and Answer with none chosen sends nothing.
        # Both answers reach the model together.
        self.wait_pane("Which colour?")
        self.assertEqual(open(os.path.join(folder, "marker.txt")).read(), "ran\n")
        self.wait_pane("Claude · Question 1 of 2")
        self.assertNotIn("Dismiss", self.app.text_content(f"{PANE} .pane-ask"))
        self.app.screenshot("stream-question")
        self.app.click(f"{PANE} button[data-answer='Blue']")
        self.wait_pane("Claude · Question 2 of 2")
        self.wait_pane("Which sizes?")
        self.app.click("#pane-step-send")
        time.sleep(2)
        self.assertIn("Which sizes?", self.app.text_content(f"{PANE} .pane-ask"))
        self.assertFalse(any("Blue" in str(r["body"]) for r in self.model.requests("turn")), "nothing was answered yet")
        self.app.click(f"{PANE} button[data-pick='1'][data-label='Large']")
        self.app.click("#pane-step-send")
        self.wait_pane("The marker is written and blue it is.")
        self.assertTrue(any("Blue" in str(r["body"]) and "Large" in str(r["body"]) for r in self.model.requests("turn")))
        self.app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)

        # A second turn from the pane's own message field.
        self.app.execute("document.getElementById('pane-input').value = 'Now the second part.';")
        self.app.click("#pane-send")
        self.wait_pane("Second turn done.")
        self.assertTrue(any("Now the second part." in str(r["body"]) for r in self.model.requests("turn")))
        self.app.screenshot("stream-second-turn")
        rows = self.app.execute("return [...document.querySelectorAll('#side-sessions [data-session] .ui-row-s')]"
                                ".map(r => r.textContent);")
        self.assertTrue(any("Claude Code chat" in r for r in rows), rows)

        # The session panel's "Results" section lists the long Bash output
        # from the transcript, reads it in full (the stream brought it cut)
        # and puts a reference to it in the pane's message box.
        self.app.click("#tb-insp")
        sec = "document.getElementById('insp-results')"
        self.app.wait_for(f"{sec} && !{sec}.hidden && {sec}.querySelector('.ui-sec-c')?.textContent === '1'", timeout=30)
        self.app.click("#insp-results .conv-res[data-result]")
        self.app.wait_for(f"{sec}.querySelector('.conv-res-text')?.textContent === 'z'.repeat(5000)", timeout=30)
        self.assertTrue(self.app.text("#insp-results .conv-res-n").startswith("5.0k chars"))
        self.app.execute("document.getElementById('pane-input').value = '';")
        self.app.click("#insp-results [data-res-act='ref']")
        self.app.wait_for("document.getElementById('pane-input').value.startsWith('[the Bash result echo ran > marker.txt;')",
                          timeout=10)
        self.app.screenshot("stream-results-panel")
        self.app.click("#insp-results [data-res-act='close']")
        self.app.click("#tb-insp")

        # Ending the session ends Claude Code.
        self.app.click("#sess-kill")
        self.wait_pane("Claude has ended.", timeout=30)
        self.app.screenshot("stream-ended")


def start_from_composer(app, folder, goal):
    if app.execute("return document.getElementById('view-compose').hidden;"):
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
    app.wait_for("!document.getElementById('view-compose').hidden")
    app.execute("document.getElementById('compose-folder').value = arguments[0];"
                "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
    app.click("#compose-agent [data-id='claude-chat']")
    app.click("#compose-start")
    app.wait_for(f"!document.querySelector('{PANE}').hidden")


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class StreamLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-limit-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # Claude Code retries once (CLAUDE_CODE_MAX_RETRIES=1): two requests
        # get the limit. It resets 20 s from now; the session continues a
        # minute after that.
        cls.reset = int(time.time()) + 20
        script = [{"error": "rate_limit", "retry_after": 0, "times": 2,
                   "message": f"Claude AI usage limit reached|{cls.reset}"},
                  {"text": "Picked up again."}]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_the_wait_shows_its_reset_and_the_session_continues_by_itself(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        start_from_composer(self.app, folder, "Do the work.")
        self.app.wait_for(f"document.querySelector('{PANE}').innerText.includes('Anthropic limit reached')",
                          timeout=90)
        self.assertIn("Resets at", self.app.execute(f"return document.querySelector('{PANE} .pane-limit').innerText;"))
        self.app.click(f"{PANE} button[data-limit='arm']")
        self.app.wait_for(f"document.querySelector('{PANE} .pane-limit')?.innerText.includes('Continues at')")
        self.app.screenshot("stream-limit-waiting")
        # Due a minute after the reset; the check runs every 30 s.
        self.app.wait_for(f"document.querySelector('{PANE}').innerText.includes('Picked up again.')", timeout=240)
        self.assertTrue(any("Your usage limit has reset. Continue where you stopped." in str(r["body"])
                            for r in self.model.requests("turn")))
        self.assertGreaterEqual(time.time(), self.reset + 60)
        self.app.screenshot("stream-limit-resumed")


if __name__ == "__main__":
    unittest.main()
