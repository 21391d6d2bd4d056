"""The Ondrel hint of a Claude Code session: a file read whole four times
gives a callout at the end of the conversation pane, below the transcript,
also on a wide window where the pane stands beside the terminal; it hides
while a sub-agent's transcript shows and comes back with the conversation."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "document.getElementById('conv-pane')"
HINT_SHOWS = "(() => { const h = document.getElementById('ou-hint'); return !!h && !h.hidden && h.getClientRects().length > 0; })()"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OndrelHintTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-hint-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "proj")
        os.makedirs(os.path.join(cls.folder, ".claude"))
        notes = os.path.join(cls.folder, "notes.txt")
        with open(notes, "w") as f:
            f.write("one\n")
        steps = [{"tool_use": {"name": "Read", "input": {"file_path": notes}}} for _ in range(4)]
        steps += [
            {"tool_use": {"name": "Task", "input": {"description": "Count files", "prompt": "Count the files",
                                                    "subagent_type": "general-purpose", "run_in_background": False}}},
            {"subagent": True, "text": "There are 2 files."},
            {"tool_use": {"name": "AskUserQuestion", "input": {"questions": [{
                "question": "Which colour?", "header": "Colour", "multiSelect": False,
                "options": [{"label": "Red", "description": "warm"}, {"label": "Blue", "description": "cool"}]}]}}},
            {"text": "Done."},
        ]
        cls.model = rig.start_model(steps, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Read", "Task"]}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_hint_below_the_transcript(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.folder, "Do the work.")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")
        try:
            app.wait_for(f"{PANE} && !!{PANE}.querySelector('.conv-ask')", timeout=120)
            app.wait_for(HINT_SHOWS, timeout=60)
        except Exception:
            app.screenshot("ondrel-hint-failed")
            raise
        geo = app.execute(
            "const box = e => { const b = e.getBoundingClientRect(); return [b.left, b.top, b.right, b.bottom]; };"
            f"const p = {PANE}, h = document.getElementById('ou-hint');"
            "return {wide: innerWidth > 900, last: p.lastElementChild === h, pane: box(p),"
            " items: box(p.querySelector('.conv-items')), hint: box(h), text: h.textContent};")
        app.screenshot("ondrel-hint")
        self.assertTrue(geo["wide"])
        self.assertTrue(geo["last"])
        left, top, right, bottom = geo["hint"]
        self.assertGreaterEqual(top, geo["items"][3] - 1)
        self.assertGreaterEqual(left, geo["pane"][0] - 1)
        self.assertLessEqual(right, geo["pane"][2] + 1)
        self.assertIn("Read notes.txt 4 times since its last change.", geo["text"])

        # A sub-agent's transcript: no hint; back to the conversation, and it
        # shows again, though only the pane was drawn.
        app.wait_for(f"!!{PANE}.querySelector('.conv-agent[data-agent]')", timeout=60)
        app.click("#conv-pane .conv-agent[data-agent]")
        app.wait_for(f"!!{PANE}.querySelector('[data-conv=back]')", timeout=10)
        app.wait_for(f"!{HINT_SHOWS}", timeout=10)
        app.click("#conv-pane [data-conv=back]")
        app.wait_for(HINT_SHOWS, timeout=3)


if __name__ == "__main__":
    unittest.main()
