"""Turn checkpoints with the real Claude Code in its stream mode against the
scripted model: each prompt keeps a turn point of the project folder; the
second turn writes a file; going back to the point before that turn
removes it, and the undo brings it back."""
import os
import subprocess
import sys
import unittest

from base import _Display, start_claude_world
import harness
from test_stream import PANE, start_from_composer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RewindTest(unittest.TestCase):
    SCRIPT = [
        {"text": "First turn done."},
        {"text": "Writing.", "tool_use": {"name": "Bash", "input": {"command": "echo second > second.txt",
                                                                   "description": "Write the file"}}},
        {"text": "Second turn done."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-rewind-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def wait_pane(self, words, timeout=90):
        try:
            self.app.wait_for(f"(document.querySelector('{PANE}')?.innerText || '').includes({words!r})",
                              timeout=timeout)
        except Exception:
            self.app.screenshot("rewind-failed")
            text = self.app.execute(f"return document.querySelector('{PANE}')?.innerText || '';")
            self.fail(f"{words!r} did not show in the pane; it shows:\n{text[-3000:]}")

    def call(self, cmd, args):
        answer = self.app.invoke(cmd, args)
        self.assertIn("ok", answer, f"{cmd}: {answer}")
        return answer["ok"]

    def test_going_back_removes_the_second_turns_file_and_undo_brings_it_back(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "readme.txt"), "w") as f:
            f.write("hello\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org"]
        subprocess.run(["git", "init", "-q"], cwd=folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=folder, check=True)

        start_from_composer(self.app, folder, "Start.")
        self.wait_pane("First turn done.")
        self.app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)
        sid = self.app.execute("return document.querySelector('#side-sessions [data-session]')?.dataset.session;")
        self.assertTrue(sid)
        self.assertEqual(len(self.call("rewind_points", {"id": sid})), 1)

        # The person adds a note between the turns: the next point holds it.
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("note\n")
        self.app.execute("document.getElementById('pane-input').value = 'Write the file.';")
        self.app.click("#pane-send")
        self.wait_pane("Use Bash")
        self.app.wait_for(f"document.querySelector(\"{PANE} button[data-answer='allow']\")", timeout=60)
        self.app.click(f"{PANE} button[data-answer='allow']")
        self.wait_pane("Second turn done.")
        self.app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)
        second = os.path.join(folder, "second.txt")
        self.assertEqual(open(second).read(), "second\n")

        points = self.call("rewind_points", {"id": sid})
        self.assertEqual([p["n"] for p in points], [1, 2])
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=folder, capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertEqual(points[0]["head"], head)
        refs = subprocess.run(["git", "for-each-ref", "--format=%(refname)", "refs/ondrel/"], cwd=folder,
                              capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(refs, [f"refs/ondrel/turns/{sid}/1", f"refs/ondrel/turns/{sid}/2"])

        preview = self.call("rewind_preview", {"id": sid, "n": 2, "op": "efh-preview", "host": None})
        self.assertEqual(preview, {"files": [{"path": "second.txt", "status": "D"}], "left": [],
                                   "head_moved": False, "busy": None})
        back = self.call("rewind_restore", {"id": sid, "n": 2, "op": "efh-restore"})
        self.assertEqual(back["files"], [{"path": "second.txt", "status": "D"}])
        self.assertFalse(os.path.exists(second))
        self.assertEqual(open(os.path.join(folder, "readme.txt")).read(), "hello\n")
        self.assertEqual(open(os.path.join(folder, "notes.txt")).read(), "note\n")

        undo = self.call("rewind_undo", {"id": sid, "k": back["undo"], "op": "efh-undo"})
        self.assertGreater(undo["undo"], back["undo"])
        self.assertEqual(open(second).read(), "second\n")
        self.assertFalse(self.call("rewind_cancel", {"op": "efh-undo"}))
        self.app.screenshot("rewind-undone")


if __name__ == "__main__":
    unittest.main()
