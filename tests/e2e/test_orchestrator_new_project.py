"""The Orchestrator starts a worker in a folder of no known project, with
the real Claude Code as her agent and the worker's against the scripted
model: the worker starts there with her goal, and the folder's repository
becomes one of the app's projects, saved with the workspace and shown in
the sidebar."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from base import SessionTerminal, _Display, saved_workspace, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

BRIEF_MARK = "the person sees you as the Orchestrator"
GOAL = "Count the files here"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorNewProjectTest(SessionTerminal, unittest.TestCase):
    # Hers first; the last two (the worker's first turn and hers after the
    # tool) may come in either order.
    SCRIPT = [None, {"text": "Done."}, {"text": "Done."}]

    @classmethod
    def setUpClass(cls):
        cls.project = None
        start_claude_world(cls, cls.script(), "ondrel-e2e-orch-newproj-")
        cls.addClassCleanup(shutil.rmtree, os.path.dirname(cls.project), ignore_errors=True)
        os.makedirs(cls.project, exist_ok=True)
        subprocess.run("git init -q -b main && git -c user.name=t -c user.email=t@example.com commit -q --allow-empty -m one",
                       shell=True, cwd=cls.project, check=True)
        os.makedirs(os.path.join(cls.project, "docs"))
        cls.home.trust(os.path.join(cls.project, "docs"))
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "queenMay": "execute"}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)

    @classmethod
    def script(cls):
        import tempfile
        # The folder is named before the world exists: under a fresh place.
        cls.project = os.path.join(tempfile.mkdtemp(prefix="ondrel-e2e-newproj-"), "shop")
        start = {"name": "mcp__cloud__cloud_start_session", "input": {
            "name": "Counter", "cwd": os.path.join(cls.project, "docs"), "prompt": GOAL, "role": "researcher"}}
        return [{"text": "Starting it.", "tool_use": start}, *cls.SCRIPT[1:]]

    def turns(self):
        return self.model.requests("turn")

    def test_a_start_in_an_unknown_folder_makes_its_project_known(self):
        app = self.app
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_prompt(queen)
        self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "Count the files in the shop."}))
        deadline = time.time() + 90
        while time.time() < deadline and not self.turns():
            self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(2)
        deadline = time.time() + 180
        while time.time() < deadline and not any(GOAL in json.dumps(r["body"]) and BRIEF_MARK not in json.dumps(r["body"])
                                                 for r in self.turns()):
            time.sleep(0.5)
        self.assertTrue(any(GOAL in json.dumps(r["body"]) and BRIEF_MARK not in json.dumps(r["body"]) for r in self.turns()),
                        [json.dumps(r["body"])[-300:] for r in self.turns()])
        doc = saved_workspace(self, app, lambda d: any(p.get("root") == self.project for p in d.get("projects", [])),
                              timeout=30)
        self.assertEqual([p["root"] for p in doc["projects"]], [self.project])
        app.wait_for("[...document.querySelectorAll('#side *')].some(e => e.textContent.trim() === 'shop')", timeout=30)
        app.screenshot("orchestrator-new-project")


if __name__ == "__main__":
    unittest.main()
