"""Live overlaps are found at the repository's top: two running sessions in
two linked worktrees of one project, one of them in a subfolder of its
worktree, whose agents wrote the same file (by its path in the repository)
make one "Two running sessions change the same code" item in the sidebar's
Open questions, naming the file as the repository names it. The transcripts are
written as Claude Code writes them; started again, the sessions' terminals
find no Claude Code and stay open in a shell, so both run."""
import datetime
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

ALPHA = "6b1f3c2e-1d4a-4c5b-9e8f-7a6b5c4d3e2f"
BETA = "7c2e4d3f-2e5b-4d6c-8f9a-8b7c6d5e4f3a"
ALPHA_CONV = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d"
BETA_CONV = "2b3c4d5e-6f7a-4b8c-9d0e-1f2a3b4c5d6e"


def transcript_line(path, when):
    return json.dumps({"type": "assistant", "timestamp": when, "sessionId": "x",
                       "message": {"role": "assistant", "content": [
                           {"type": "tool_use", "id": "t1", "name": "Write", "input": {"file_path": path, "content": "x\n"}}]}})


class OverlapAtTopTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-overlap-top-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        home = os.path.join(cls.root, "home")
        cls.repo = os.path.join(cls.root, "app")
        os.makedirs(os.path.join(cls.repo, "src"))
        git = lambda *a: subprocess.run(["git", "-C", cls.repo, *a], check=True, capture_output=True)  # noqa: E731
        git("init", "-q")
        with open(os.path.join(cls.repo, "src", "table.txt"), "w") as f:
            f.write("one\n")
        git("add", ".")
        git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one")
        # Where the application makes a project's worktrees.
        wt_a = os.path.join(cls.repo + "-wt", "a")
        wt_b = os.path.join(cls.repo + "-wt", "b")
        git("worktree", "add", "-q", "-b", "a", wt_a)
        git("worktree", "add", "-q", "-b", "b", wt_b)
        for name in (".bash_profile", ".profile"):
            os.makedirs(home, exist_ok=True)
            with open(os.path.join(home, name), "w") as f:
                f.write("PS1='$ '\n")
        now = datetime.datetime.now(datetime.timezone.utc)
        stamp = lambda minutes: (now - datetime.timedelta(minutes=minutes)).strftime("%Y-%m-%dT%H:%M:%S.000Z")  # noqa: E731
        projects = os.path.join(home, ".claude", "projects")
        for folder, conv, path, minutes in (("-a", ALPHA_CONV, os.path.join(wt_a, "src", "table.txt"), 20),
                                            ("-b", BETA_CONV, os.path.join(wt_b, "src", "table.txt"), 5)):
            os.makedirs(os.path.join(projects, folder), exist_ok=True)
            with open(os.path.join(projects, folder, f"{conv}.jsonl"), "w") as f:
                f.write(transcript_line(path, stamp(minutes)) + "\n")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)

        def session(sid, conv, name, cwd):
            return {"id": sid, "name": name, "kind": "agent", "agent": "claude", "cwd": cwd, "claudeSessionId": conv}
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.repo, "name": "app"}],
                       # Alpha works in a subfolder of its worktree: its
                       # paths are still read from the worktree's top.
                       "sessions": [session(ALPHA, ALPHA_CONV, "Alpha", os.path.join(wt_a, "src")),
                                    session(BETA, BETA_CONV, "Beta", wt_b)]}, f)
        cls.app = harness.App(_Display(), home=home,
                              env={"SHELL": "/bin/bash", "CLAUDE_CONFIG_DIR": os.path.join(home, ".claude")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        # Each session starts again once opened: its terminal runs.
        for sid in (ALPHA, BETA):
            cls.app.click(f"#side-sessions [data-session='{sid}']")
            cls.app.wait_for("!document.getElementById('view-session').hidden")
            deadline = time.monotonic() + 60
            while "ok" not in cls.app.invoke("write_pty", {"id": sid, "data": ""}):
                assert time.monotonic() < deadline, f"the terminal of {sid} did not start"
                time.sleep(0.1)

    def test_two_worktrees_overlap_at_the_top(self):
        app = self.app
        app.wait_for("document.querySelector('#side-needs-d [data-ny-pick]') !== null", timeout=60)
        rows = app.execute("return [...document.querySelectorAll('#side-needs-d [data-ny-pick]')].map(r => r.textContent);")
        self.assertEqual(len(rows), 1, rows)
        self.assertIn("Two running sessions change the same code", rows[0])
        self.assertIn("Let Alpha finish first", rows[0])
        for sid in (ALPHA, BETA):
            self.assertNotIn("ended", app.execute(f"return document.querySelector(\"#side-sessions [data-session='{sid}']\").textContent;"))
        app.screenshot("overlap-top-decisions")
        app.click("#side-needs-d [data-ny-pick]")
        sheet = app.wait_for("document.querySelector('.ui-veil')?.textContent")
        self.assertIn("Alpha and Beta both change src/table.txt.", sheet)
        # A sheet with choices has no "Close" button beside them.
        buttons = app.execute("return [...document.querySelectorAll('.ui-veil .ui-dialog-f button')].map(b => b.textContent.trim());")
        self.assertNotIn("Close", buttons)
        self.assertIn("Dismiss", buttons)
        app.screenshot("overlap-top-sheet")


if __name__ == "__main__":
    unittest.main()
