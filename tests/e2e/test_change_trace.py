"""A done task whose head commit carries a change envelope (a real git note
under refs/notes/eccp) offers "Show change trace" on the Tasks page, and the
sheet shows what the note recorded; its plan link opens in the browser (a
recording xdg-open) without a question."""
import json
import os
import subprocess
import time
import unittest

import harness
from base import _Display
from test_tasks_page import STANDIN_DIR, TasksWorld, js_click, open_tasks, task


def git(cwd, *args):
    return subprocess.run(["git", "-c", "user.name=Ada", "-c", "user.email=ada@example.org", *args], cwd=cwd,
                          check=True, capture_output=True, text=True).stdout.strip()


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ChangeTrace(unittest.TestCase):
    PLAN = "https://plans.corp.internal/p/7"

    @classmethod
    def setUpClass(cls):
        import shutil
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-trace-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        repo = world.shared
        git(repo, "init", "-q", "-b", "main")
        with open(os.path.join(repo, "login.txt"), "w") as f:
            f.write("fixed\n")
        git(repo, "add", "login.txt")
        git(repo, "commit", "-qm", "Fix the login")
        head = git(repo, "rev-parse", "HEAD")
        cls.head = head
        cls.bin = os.path.join(cls.root, "bin")
        os.makedirs(cls.bin)
        cls.opened = os.path.join(cls.root, "opened.txt")
        with open(os.path.join(cls.bin, "xdg-open"), "w") as f:
            f.write("#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$OPENED\"\n")
        os.chmod(os.path.join(cls.bin, "xdg-open"), 0o755)
        envelope = {"schema": "ondrel.change-envelope/v1", "head": head, "class": "L",
                    "intent": {"task": "Keep <b>users</b> signed in", "plan_url": cls.PLAN},
                    "evidence": {"checks": [{"name": "login test", "result": "pass"}]}}
        git(repo, "notes", "--ref=eccp", "add", "-m", json.dumps(envelope), head)
        world.scenario(capabilities_cli={"json": {"kinds": ["task.trace"]}})
        refs = [{"kind": "commit", "ref": head}, {"kind": "mr", "ref": "!57"}]
        world.store([task(2, "done", "Fix login", result={"summary": "Done", "refs": refs, "evidence": refs})], [])
        cls.app = harness.App(_Display(), home=world.home,
                              env={"SHELL": "/bin/bash", "OPENED": cls.opened,
                                   "PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        open_tasks(cls.app)
        js_click(cls.app, "#tk-stages [data-id=\"done\"]")
        cls.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 1", timeout=90)

    def test_the_action_opens_the_sheet(self):
        card = f"#view-tasks .tk-card[data-tk-key=\"{self.world.shared}#2\"]"
        js_click(self.app, f"{card} .tk-card-h")
        # Presence is asked in the background; the button comes with its answer.
        show = f"{card} [data-ct-act=\"show\"]"
        self.app.wait_for(f"!!document.querySelector('{show}')", timeout=60)
        js_click(self.app, show)
        dialog = ".ui-dialog.is-sheet"
        self.app.wait_for(f"!!document.querySelector('{dialog} .ct-sheet')", timeout=60)
        self.assertEqual(self.app.text_content(f"{dialog} h2").strip(), "Change trace !57")
        body = self.app.text_content(f"{dialog} .ui-dialog-b")
        for words in ("What it was for, what it was made from", "Keep <b>users</b> signed in", "L (local)",
                      "login test: Passed", self.head[:10]):
            self.assertIn(words, body)
        self.assertEqual(self.app.execute(f"return document.querySelector('{dialog} .ct-sheet b');"), None)
        self.app.screenshot("change-trace")
        link = f"{dialog} [data-ct-link]"
        self.assertEqual(self.app.text_content(link).strip(), "Open the plan on plans.corp.internal")
        js_click(self.app, link)
        self.app.wait_for(f"!!document.querySelector('{dialog}')", timeout=5)
        # The opener may have made the file and not yet written its line.
        for _ in range(100):
            if os.path.exists(self.opened) and os.path.getsize(self.opened):
                break
            time.sleep(0.1)
        with open(self.opened) as f:
            self.assertEqual(f.read().splitlines(), [self.PLAN])
        self.assertFalse(self.app.execute("return [...document.querySelectorAll('.ui-dialog h2')]"
                                          ".some(h => h.textContent.includes('Open this link?'));"))
        js_click(self.app, f"{dialog} [data-action=\"cancel\"]")
        self.app.wait_for(f"!document.querySelector('{dialog}')", timeout=30)


if __name__ == "__main__":
    unittest.main()
