"""Claude Code in a terminal session that its model stops with a usage
limit: the session's card stands over its terminal, and its button sets
the session to continue at the reset and back."""
import os
import sys
import unittest

from base import _Display, start_claude_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class TerminalLimitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Claude Code retries once: both requests of the turn get the limit.
        script = [{"error": "rate_limit", "retry_after": 0, "times": 2,
                   "message": "Claude AI usage limit reached"}]
        start_claude_world(cls, script, "ondrel-e2e-term-limit-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @staticmethod
    def part(sid, inner):
        """A script expression: the text of `inner` in the session's terminal."""
        return f"(document.querySelector('.shell-term[data-id=\"{sid}\"] {inner}')?.textContent || '')"

    def screen(self, sid):
        return self.app.execute("return " + self.part(sid, ".xterm-rows") + ";")

    def test_the_card_over_the_terminal_sets_the_session_to_continue(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", folder, "Do the work.")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        sid = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
        try:
            app.wait_for(self.part(sid, ".term-limit") + ".includes('Anthropic limit reached')", timeout=120)
        except Exception:
            app.screenshot("terminal-limit-no-card")
            self.fail(f"no limit card over the terminal; it shows:\n{self.screen(sid)[-2000:]}")
        card = self.part(sid, ".term-limit")
        button = f".shell-term[data-id='{sid}'] .term-limit button[data-limit]"
        # Claude Code's message here names no reset time: the card offers to
        # try again after a wait.
        self.assertIn("Try again at", app.execute(f"return {card};"))
        app.screenshot("terminal-limit-card")

        app.click(button)
        app.wait_for(f"{card}.includes('Waiting') && {card}.includes('Continues at')", timeout=30)
        self.assertIn("Don't continue", app.execute(f"return {card};"))
        app.click(button)
        app.wait_for(f"{card}.includes('Anthropic limit reached') && {card}.includes('Try again at')", timeout=30)


if __name__ == "__main__":
    unittest.main()
