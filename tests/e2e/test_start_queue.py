"""The Queue page: the starts that wait for a slot of the working-session
budget, by conversation, as the workspace stored them (the budget leaves
both conversations no slot, so they keep waiting). An entry moves down
within its conversation only, and the new order is stored; a cancelled
entry goes, its toast offers Undo for a few seconds, and Undo puts it back
in its place."""
import json
import os
import tempfile
import time
import unittest
import shutil

import harness
from base import _Display, saved_workspace


def start(n, conv, prompt, at):
    return {"id": f"q-{n}", "conv": conv, "tool": "cloud_start_session", "at": at,
            "args": {"cwd": "/nowhere", "prompt": prompt, "role": "developer"}}


class StartQueuePage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-queue-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        home = os.path.join(cls.root, "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        now = int(time.time() * 1000)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "queenConvs": [{"id": "cloud", "title": "General", "created": now, "used": now},
                                      {"id": "c-web", "title": "Web work", "created": now, "used": now}],
                       "pacemaker": {"total": 8, "shares": {"cloud": 0, "c-web": 0}},
                       "startQueue": [start(1, "cloud", "Write the export page", now - 600_000),
                                      start(2, "c-web", "Fix the banner", now - 300_000),
                                      start(3, "cloud", "Review the export page", now - 60_000)]}, f)
        cls.app = harness.App(_Display(), home=home, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def rows(self):
        return self.app.execute(
            "return [...document.querySelectorAll('#view-queue .queue-sec')].map(s => "
            "[s.getAttribute('aria-label'), [...s.querySelectorAll('.ui-setrow-t')].map(t => t.textContent)]);")

    def test_the_queue_by_conversation_moved_and_cancelled_with_undo(self):
        app = self.app
        # The Queue page is one of the palette's commands.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('.ui-palette')")
        app.execute("[...document.querySelectorAll('.ui-palette-o')]"
                    ".find(o => o.querySelector('.ui-palette-t')?.textContent === 'Projects › Queue').click();")
        app.wait_for("document.querySelectorAll('#view-queue .queue-row').length === 3", timeout=30)
        self.assertEqual(self.rows(), [["General", ["Write the export page", "Review the export page"]],
                                       ["Web work", ["Fix the banner"]]])
        self.assertIn("3 starts wait", app.text_content("#view-queue"))
        self.assertIn("#1 · queued 10 min ago · new session", app.text_content('#view-queue [data-queued="q-1"]'))
        # The first of a conversation cannot go up, its last not down.
        self.assertTrue(app.execute("return document.querySelector(\"[data-queued='q-1'] [data-qv='up']\").disabled;"))
        self.assertTrue(app.execute("return document.querySelector(\"[data-queued='q-2'] [data-qv='down']\").disabled;"))
        app.screenshot("start-queue")

        app.click("[data-queued='q-1'] [data-qv='down']")
        app.wait_for("document.querySelector('#view-queue .queue-sec .queue-row')?.dataset.queued === 'q-3'")
        self.assertEqual(self.rows()[0], ["General", ["Review the export page", "Write the export page"]])
        doc = saved_workspace(self, app, lambda d: any(e.get("order") for e in d.get("startQueue", [])))
        self.assertEqual([(e["id"], e.get("order")) for e in doc["startQueue"] if e["conv"] == "cloud"],
                         [("q-3", 1), ("q-1", 2)])

        app.click("[data-queued='q-3'] [data-qv='cancel']")
        app.wait_for("!document.querySelector(\"[data-queued='q-3']\")")
        app.wait_for("document.querySelector('.ui-toast-t')?.textContent === '\u201cReview the export page\u201d will not start.'")
        saved_workspace(self, app, lambda d: sorted(e["id"] for e in d.get("startQueue", [])) == ["q-1", "q-2"])
        app.click(".ui-toast [data-act]")
        app.wait_for("document.querySelectorAll('#view-queue .queue-row').length === 3")
        self.assertEqual(self.rows()[0], ["General", ["Review the export page", "Write the export page"]])
        saved_workspace(self, app, lambda d: len(d.get("startQueue", [])) == 3)
        app.screenshot("start-queue-undone")


if __name__ == "__main__":
    unittest.main()
