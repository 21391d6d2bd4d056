"""A Developer restored from the stored workspace in the repository's main
checkout, with role rights enforced, is started again by the person: the
app asks for the worker's own worktree first, and the real Claude Code
starts there on a fresh conversation whose first message carries the goal
and the last reply of the earlier one; the session's record keeps the
worktree, its branch and the new conversation."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from base import SessionTerminal, _Display, claude_process, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
SID = "5d1e2c3b-4a5f-4e6d-8c7b-1a2b3c4d5e6f"
CONVERSATION = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d"
TERM = ".shell-term:not([hidden])"


def texts_of(messages):
    """Every text the messages carry, in order."""
    for m in messages:
        content = m.get("content")
        if isinstance(content, str):
            yield content
        else:
            for part in content or []:
                if isinstance(part, dict) and isinstance(part.get("text"), str):
                    yield part["text"]


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class WorkerWorktreeRestartTest(SessionTerminal, unittest.TestCase):
    SCRIPT = [{"text": "The login form is half done."}, {"text": "Carrying on in my worktree."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-worker-wt-")
        os.makedirs(os.path.join(cls.home.path, ".ondrel"))
        shutil.copy2(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        cls.repo = os.path.realpath(os.path.join(cls.home.path, "src", "app"))
        os.makedirs(cls.repo)
        git = ["git", "-C", cls.repo, "-c", "user.name=T", "-c", "user.email=t@example.invalid"]
        subprocess.run(["git", "init", "-q", "-b", "main", cls.repo], check=True)
        subprocess.run(git + ["commit", "-q", "--allow-empty", "-m", "one"], check=True)
        cls.home.trust(cls.repo)
        # The worker's earlier conversation, in the main checkout.
        ran = subprocess.run([rig.claude_binary(), "-p", "Build the login page.", "--session-id", CONVERSATION],
                             cwd=cls.repo, env=cls.home.env(), capture_output=True, text=True, timeout=120)
        assert ran.returncode == 0, ran.stderr
        cls.data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(cls.data, exist_ok=True)
        with open(os.path.join(cls.data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.repo, "name": "app"}],
                       "sessions": [{"id": SID, "name": "Builder", "kind": "agent", "agent": "claude",
                                     "cwd": cls.repo, "claudeSessionId": CONVERSATION, "role": "developer"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        registry = cls.app.invoke("roles_load")["ok"]
        registry["enforce_rights"] = True
        assert "ok" in cls.app.invoke("roles_save", {"registry": registry})

    def stored_session(self):
        with open(os.path.join(self.data, "workspace.json")) as f:
            return next(s for s in json.load(f)["sessions"] if s["id"] == SID)

    def test_a_restart_moves_the_worker_into_its_own_worktree(self):
        app = self.app
        app.execute_async(LISTEN_OUTPUT)
        app.click(f"#side-sessions [data-session='{SID}']")

        # The fresh conversation's first message reaches the model.
        deadline = time.time() + 120
        while time.time() < deadline and len(self.model.requests("turn")) < 2:
            time.sleep(0.3)
        turns = self.model.requests("turn")
        self.assertEqual(len(turns), 2, self.output(SID)[-2000:])
        worktrees = os.listdir(self.repo + "-wt")
        self.assertEqual(len(worktrees), 1, worktrees)
        folder = os.path.join(self.repo + "-wt", worktrees[0])
        branch = subprocess.run(["git", "-C", folder, "symbolic-ref", "--short", "HEAD"], capture_output=True,
                                text=True, check=True).stdout.strip()
        self.assertRegex(branch, r"^feat/work-[a-z0-9]{4}$")
        said = "\n".join(texts_of(turns[1]["body"]["messages"]))
        self.assertIn(f"You were restarted as developer and now work in your own worktree {folder} on branch "
                      f"{branch}. Your earlier conversation stays in {self.repo}; this is a fresh start", said)
        self.assertIn("Your goal:\nBuild the login page.", said)
        self.assertIn("Where it stood (your last reply, shortened):\nThe login form is half done.", said)
        self.assertIn(f"Go on from here in {folder}.", said)
        # A fresh conversation: the earlier one's turns are not sent again.
        self.assertNotIn("assistant", [m["role"] for m in turns[1]["body"]["messages"]])

        pid, argv, _ = claude_process(lambda argv, env: env.get("ONDREL_WS_SESSION") == SID)
        self.assertTrue(pid, "Claude Code did not start")
        self.assertEqual(os.path.realpath(os.readlink(f"/proc/{pid}/cwd")), os.path.realpath(folder))
        self.assertNotIn(CONVERSATION, argv)
        self.wait_output(SID, "Carrying on in my worktree.", timeout=60)

        # The record keeps the worktree, its branch and the new conversation.
        deadline = time.time() + 20
        while time.time() < deadline and self.stored_session()["cwd"] == self.repo:
            time.sleep(0.3)
        stored = self.stored_session()
        self.assertEqual(os.path.realpath(stored["cwd"]), os.path.realpath(folder))
        self.assertEqual(stored["branch"], branch)
        self.assertNotEqual(stored["claudeSessionId"], CONVERSATION)
        self.assertIn(stored["claudeSessionId"], argv)
        app.screenshot("worker-restarted-in-its-worktree")


if __name__ == "__main__":
    unittest.main()
