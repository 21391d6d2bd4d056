"""A side conversation about a Claude Code session in the real application,
with the real Claude Code against the scripted model: the question goes to
a fork of the session's conversation and the answer shows beside the
session; Stop ends a pending question; quitting the application ends the
question still running, with every process of its group. And the Ondrel
card of a session's details against the stand-in companion tool."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display, start_claude_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

GOAL = "Remember the word kumquat."
QUESTION = "What word did I ask you to remember?"
# Only side conversations run Claude Code with this option.
SIDE_MARK = "--permission-prompts"


def side_processes(home):
    """The side questions' programs of this test's home (other modules run
    side conversations at the same time)."""
    out = subprocess.run(["ps", "-eo", "pid=,args="], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if SIDE_MARK in line and home in line and "ps -eo" not in line]


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class SideChatTest(unittest.TestCase):
    SCRIPT = [
        {"text": "Noted: kumquat."},
        {"text": "You asked me to remember kumquat."},
        {"text": "This answer streams too slowly to finish.", "delay": 60},
        {"text": "This one is still streaming at quit.", "delay": 60},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-side-")
        # A side conversation gets the application's environment and the
        # login PATH: the model's address comes from the application here.
        cls.app = harness.App(_Display(), home=cls.home.path, env=dict(cls.home.exports, SHELL="/bin/bash"))
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def turns(self):
        return self.model.requests("turn")

    def wait_turns(self, n, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.turns()) < n:
            time.sleep(0.2)
        self.assertGreaterEqual(len(self.turns()), n, "the model was not asked")

    def ask(self, question):
        self.app.execute("document.getElementById('side-chat-q').value = arguments[0];", question)
        self.app.click("#side-chat-ask")

    def last_answer(self):
        return self.app.execute(
            "const a = [...document.querySelectorAll('#side-chat-log .side-chat-a')]; return a.length ? a[a.length - 1].textContent : '';")

    def test_ask_stop_and_quit(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", folder, GOAL)
        self.app.click("#compose-agent [data-id='claude']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.wait_turns(1)
        deadline = time.time() + 60
        while time.time() < deadline and not self.home.transcripts(folder):
            time.sleep(0.2)
        transcripts = self.home.transcripts(folder)
        self.assertEqual(len(transcripts), 1)

        # The question, asked beside the session, is answered from a fork.
        self.app.wait_for("document.getElementById('sess-side') !== null")
        self.app.click("#sess-side")
        self.app.wait_for("document.getElementById('side-chat') && !document.getElementById('side-chat').hidden")
        self.ask(f"\n  {QUESTION}  \n")
        self.app.wait_for("document.querySelector('#side-chat-log .side-chat-a:not(.muted)') !== null", timeout=150)
        self.assertEqual(self.last_answer(), "You asked me to remember kumquat.")
        sent = str(self.turns()[1]["body"]["messages"])
        self.assertIn(GOAL, sent)
        self.assertIn("Noted: kumquat.", sent)
        self.assertIn(QUESTION, sent)
        # The session's own conversation got nothing; the fork has a file of its own.
        with open(transcripts[0]) as f:
            self.assertNotIn(QUESTION, f.read())
        self.assertGreater(len(self.home.transcripts(folder)), 1)
        self.app.screenshot("side-chat-answer")

        # A blank question reaches the core and its refusal is shown.
        self.ask("  \n  ")
        self.app.wait_for("document.querySelector('#side-chat-log .side-chat-e:last-child .side-chat-a.is-error')"
                          "?.textContent === 'Write a question first.'", timeout=30)

        # Stop ends a pending question and its process.
        self.ask("Tell me slowly.")
        self.wait_turns(3)
        self.app.wait_for("!document.getElementById('side-chat-stop').disabled")
        self.app.click("#side-chat-stop")
        self.app.wait_for("document.querySelector('#side-chat-log .side-chat-e:last-child .side-chat-a')"
                          "?.textContent === 'Stopped before an answer.'", timeout=30)
        deadline = time.time() + 20
        while time.time() < deadline and side_processes(self.home.path):
            time.sleep(0.1)
        self.assertEqual(side_processes(self.home.path), [])
        self.app.screenshot("side-chat-stopped")

        # Quitting ends the question still running, with its group.
        self.ask("One more, slowly.")
        self.wait_turns(4)
        self.assertNotEqual(side_processes(self.home.path), [])
        pid = self.app.app_pid()
        self.assertIsNotNone(pid)
        os.kill(pid, signal.SIGTERM)
        deadline = time.time() + 30
        while time.time() < deadline and os.path.exists(f"/proc/{pid}/exe"):
            time.sleep(0.05)
        self.assertFalse(os.path.exists(f"/proc/{pid}/exe"))
        deadline = time.time() + 20
        while time.time() < deadline and side_processes(self.home.path):
            time.sleep(0.1)
        self.assertEqual(side_processes(self.home.path), [])


if __name__ == "__main__":
    unittest.main()


STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


class OndrelCardTest(unittest.TestCase):
    """The Ondrel card in a session's details, against the stand-in
    companion tool: the saved sessions and packages it lists, and a save."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-card-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        home = os.path.join(cls.root, "home")
        os.makedirs(os.path.join(home, ".ondrel"))
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\nPS1='$ '\n")
        cls.folder = os.path.join(home, "shop")
        os.makedirs(cls.folder)
        with open(os.path.join(home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump({"cli_tool_outcomes": {
                "ctx_session:status": {"out": "Task: fix the login page\n"},
                "ctx_session:list": {"out": "abc123 v4 | 12 calls | 3400 tok | fix login\n... +2\n"},
                "ctx_session:save": {"out": "Saved v5.\n"},
                "ctx_handoff:list": {"out": f"Packages:\n1. {cls.folder}/.ondrel/handoff/a.json\n"},
            }}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_lists_and_saves(self):
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];", self.folder)
        self.app.click("#compose-agent [data-id='shell']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.app.click("#tb-insp")
        self.app.wait_for("document.querySelector('#qv-card .qv-status')?.textContent === 'Task: fix the login page'", timeout=60)
        self.app.wait_for("document.querySelector('#qv-card .qv-list li span')?.textContent === 'abc123 v4 · 12 calls · fix login'", timeout=60)
        self.assertIn("3 saved", self.app.text("#qv-card"))
        self.app.wait_for("document.querySelector('#qv-card [data-qv-merge]')?.dataset.qvMerge?.endsWith('a.json')", timeout=60)
        self.app.screenshot("ondrel-card")
        self.app.click("#qv-save")
        self.app.wait_for(harness.toast_shown('Saved v5.'), timeout=60)
