"""A restart while a session asks, with the real Claude Code against the
scripted model: a Claude Code terminal session waits for a permission when
the application quits, and again when it is killed (kill -9); each time it
comes back saying it asks and listed under "Needs you", not working, while
its terminal, kept running, still shows the question. Allowed then, it goes
on."""
import json
import os
import signal
import sys
import time
import unittest

from base import SessionTerminal, _Display, plain, start_asking_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RestartAsksTest(SessionTerminal, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # A short prefix: the keeper's socket path under it has a limit.
        start_asking_world(cls, "ondrel-ra-")
        cls.app = None
        cls.addClassCleanup(lambda: cls.app and cls.app.close())

    def start_app(self):
        app = type(self).app = harness.App(_Display(), home=self.home.path, env={"SHELL": "/bin/bash"})
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        app.execute_async(LISTEN_OUTPUT)
        return app

    def wait(self, expr, timeout=60, shot="restart-asks-failed"):
        try:
            return self.app.wait_for(expr, timeout=timeout)
        except Exception:
            self.app.screenshot(shot)
            raise

    def asks(self, sid, shot):
        """The session's row says it asks for the permission, it is under
        "Needs you" and its terminal shows the question."""
        row = f"#side-sessions [data-session={json.dumps(sid)}]"
        needs = f"#needs-list [data-session={json.dumps(sid)}]"
        self.wait(f"!!document.querySelector({json.dumps(needs)})", timeout=90, shot=shot + "-failed")
        self.assertIn("asks permission: Bash", self.app.text_content(row))
        self.assertNotIn("working", self.app.text_content(row))
        self.assertIn("asks permission: Bash", self.app.text_content(needs))
        self.app.open_session(sid, inspector=False)
        self.wait_screen(sid, "Do you want to proceed?")
        self.app.screenshot(shot)

    def wait_screen(self, sid, words, timeout=90):
        """`words` show on the session's terminal now."""
        deadline = time.time() + timeout
        screen = ""
        while time.time() < deadline:
            screen = self.app.execute(
                "return document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '';", sid)
            if plain(words) in plain(screen):
                return
            time.sleep(0.3)
        self.fail(f"{words!r} does not show; the terminal shows {screen!r}")

    def test_a_permission_asked_survives_a_quit_and_a_kill(self):
        app = self.start_app()
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.wait("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.project, "Make the file")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        sid = self.wait("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
        self.wait_output(sid, "Do you want to proceed?", timeout=150)
        self.asks(sid, "restart-asks-before")

        # Quit: Claude Code waits on under its keeper.
        self.assertEqual([m["id"] for m in app.kept_sessions()], [sid])
        app.close(keep_sessions=True)
        app = self.start_app()
        self.asks(sid, "restart-asks-after-quit")

        # Killed: the same.
        os.kill(app.app_pid(), signal.SIGKILL)
        app.close(keep_sessions=True)
        app = self.start_app()
        self.asks(sid, "restart-asks-after-kill")

        # Allowed in its terminal: it goes on and no longer needs the person.
        app.invoke("write_pty", {"id": sid, "data": "\r"})
        self.wait_output(sid, "Left it.", timeout=90)
        self.wait(f"!document.querySelector('#needs-list [data-session={json.dumps(sid)}]')", timeout=90)
        self.assertTrue(os.path.exists(os.path.join(self.project, "made.txt")))


if __name__ == "__main__":
    unittest.main()
