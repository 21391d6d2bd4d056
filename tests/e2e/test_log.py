"""The Log view in the running application: a day of the logbook as
sentences under Blocked and Reached, today's recorded questions left to
the sessions waiting now, and the logbook state the interface loads at
start kept as it was stored."""
import json
import os
import shutil
import tempfile
import time
import unittest

from base import _Display
import harness


class LogViewTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The state is in place before the application starts.
        root = tempfile.mkdtemp(prefix="ondrel-log-")
        cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        home = os.path.join(root, "home")
        data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, mode=0o700)
        os.makedirs(os.path.join(data, "logbook"), mode=0o700)
        cls.state_file = os.path.join(data, "logbook", "state.json")
        cls.stored = {"busT": 1234, "digestDay": "2026-01-02"}
        with open(cls.state_file, "w") as f:
            json.dump(cls.stored, f)
        cls.app = harness.App(_Display(), home=home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_a_day_as_sentences(self):
        now = int(time.time() * 1000)
        for i, ev in enumerate([
            {"kind": "session.finished", "session": "fixer", "key": "k1", "project": "/w/app"},
            {"kind": "session.finished", "session": "fixer", "key": "k1", "project": "/w/app"},
            {"kind": "session.failed", "session": "tester", "key": "k2", "project": "/w/app"},
            {"kind": "session.asked", "session": "writer", "key": "k3"},
            {"kind": "pipeline.update_failed"},
            {"kind": "app.updated"},
        ]):
            r = self.app.invoke("logbook_append", {"event": {**ev, "t": now - 1000 + i}})
            self.assertIn("ok", r, r)
        self.app.execute("document.querySelector(\"[data-view='log']\").click();")
        texts = ("return Object.fromEntries([...document.querySelectorAll('#view-log .log-sec')]"
                 ".map(s => [s.dataset.section, [...s.querySelectorAll('.log-st-text')].map(t => t.textContent)]));")
        self.app.wait_for("document.querySelector('#view-log .log-sec')", timeout=30)
        got = self.app.execute(texts)
        self.assertEqual(got.get("blocked"), ["tester stopped with an error in app", "A session was stopped"])
        self.assertEqual(got.get("reached"), ["fixer finished its work in app"])
        # No session waits now, so today's recorded question is not told.
        self.assertNotIn("you", got)
        self.assertIn("1 sentence left out", self.app.execute(
            "return document.querySelector('#view-log .log-leftout')?.textContent || '';"))

    def test_the_stored_state_survives_the_start(self):
        self.assertEqual(self.app.invoke("logbook_state_load"), {"ok": self.stored})
        with open(self.state_file) as f:
            self.assertEqual(json.load(f), self.stored)


if __name__ == "__main__":
    unittest.main()
