"""Change review recorded from the real Claude Code (stream mode) against the
scripted model: a turn that writes one file with Write and makes another
with a Bash command is kept with both files as the agent's own, while a
file someone else changed in the same turn counts as outside."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display
import harness
from test_stream import PANE, start_from_composer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class ReviewRecordingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-review-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "review-project")
        script = [
            {"text": "Writing.", "tool_use": {"name": "Write", "input": {
                "file_path": os.path.join(cls.folder, "written.txt"), "content": "one\ntwo\n"}}},
            {"tool_use": {"name": "Bash", "input": {"command": "echo made > made.txt", "description": "Make a file"}}},
            {"text": "Both done."},
        ]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        os.makedirs(os.path.join(cls.folder, ".claude"))
        with open(os.path.join(cls.folder, "other.txt"), "w") as f:
            f.write("other\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org"]
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=cls.folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=cls.folder, check=True)
        # Bash runs without asking; Write asks, so the test can act before it.
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"]}}, f)
        # Claude Code has git ignore its local settings once it has started,
        # which may be after the turn's start is marked: ignored from the
        # start, the file does not go from the turn's own snapshots.
        with open(os.path.join(cls.folder, ".git", "info", "exclude"), "a") as f:
            f.write(".claude/settings.local.json\n")
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def turns(self, sid):
        answer = self.app.invoke("review_turns", {"id": sid, "cwd": self.folder, "host": None})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def wait_turns(self, sid, test, what, timeout=90):
        deadline = time.monotonic() + timeout
        while True:
            index = self.turns(sid)
            if test(index["turns"]):
                return index
            if time.monotonic() > deadline:
                self.app.screenshot("review-failed")
                self.fail(f"{what}: the turns are {json.dumps(index)}")
            time.sleep(0.2)

    def test_a_turn_with_write_and_bash_is_recorded_as_the_agents_own(self):
        start_from_composer(self.app, self.folder, "Write the files.")
        allow = f"{PANE} button[data-answer='allow']"
        self.app.wait_for(f"!!document.querySelector(\"{allow}\")", timeout=90)
        sid = self.app.execute("return document.querySelector('#side-sessions [data-session]')?.dataset.session;")
        self.assertTrue(sid)
        # The turn is open before the agent writes anything.
        self.wait_turns(sid, lambda t: len(t) == 1 and t[0]["end"] is None, "no open turn")
        with open(os.path.join(self.folder, "other.txt"), "w") as f:
            f.write("someone else\n")
        # A command's start may reuse a snapshot of the folder up to a second
        # old (one taken as Write was asked for, before this change): the
        # change is made older than that before the agent goes on.
        time.sleep(1.5)
        self.app.click(allow)
        self.app.wait_for(f"(document.querySelector('{PANE}')?.innerText || '').includes('Both done.')", timeout=120)
        self.assertEqual(open(os.path.join(self.folder, "made.txt")).read(), "made\n")

        index = self.wait_turns(sid, lambda t: len(t) == 1 and t[0]["files"] is not None, "the turn did not end")
        turn = index["turns"][0]
        self.assertEqual(sorted(turn["touched"]), ["made.txt", "written.txt"])
        self.assertEqual((turn["files"], turn["add"], turn["del"], turn["outside"]), (2, 3, 0, 1))
        self.assertTrue(index["git"])
        files = self.app.invoke("review_files", {"id": sid, "turn": turn["n"]})["ok"]
        self.assertEqual([(f["path"], f["own"]) for f in files],
                         [("made.txt", True), ("written.txt", True), ("other.txt", False)])
        self.app.screenshot("review-recorded")


if __name__ == "__main__":
    unittest.main()
