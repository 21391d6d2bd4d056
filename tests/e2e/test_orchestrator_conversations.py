"""The Orchestrator's conversations let go from the sidebar, with her
conversations and sessions restored from the workspace: a topic
conversation ended from its menu moves under Ended with its notice, and its
MCP file is gone; opened again from there it is back among the open ones;
removed, it leaves the list and its file goes too; the main conversation's
menu offers only a fresh start."""
import json
import os
import shutil
import tempfile
import unittest

from base import _Display
import harness
from test_health import harness_wait as wait_until

MENU = ".ui-menu.is-actions"

DATA = os.path.join(".local", "share", "com.ondrel.workspace")
RELEASE = "0b7c2d1e-1111-4222-8333-944455556666"
NOTES = "1c8d3e2f-2222-4333-8444-a55566667777"
MAIN = "2d9e4f30-3333-4444-8555-b66677778888"


def queen_session(sid, conv, title):
    return {"id": sid, "name": f"Orchestrator · {title}", "kind": "agent", "agent": "claude", "cwd": "",
            "queen": True, "conv": conv, "claudeSessionId": sid}


class OrchestratorConversationsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="ondrel-e2e-orch-convs-")
        cls.addClassCleanup(shutil.rmtree, cls.home, True)
        cls.data = os.path.join(cls.home, DATA)
        os.makedirs(cls.data)
        convs = [
            {"id": "cloud", "title": "General", "named": "queen", "created": 1, "used": 1},
            {"id": "c-0a1b2c3d", "title": "Release 3.12", "named": "person", "created": 2, "used": 2},
            {"id": "c-1e2f3a4b", "title": "Notes", "named": "person", "created": 3, "used": 3},
        ]
        sessions = [queen_session(MAIN, "cloud", "General"), queen_session(RELEASE, "c-0a1b2c3d", "Release 3.12"),
                    queen_session(NOTES, "c-1e2f3a4b", "Notes")]
        with open(os.path.join(cls.data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "queenConvs": convs, "sessions": sessions}, f)
        cls.app = harness.App(_Display(), home=cls.home, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        # Each conversation's own MCP file, as her start leaves it.
        for sid in (MAIN, RELEASE, NOTES):
            with open(cls.config(sid), "w") as f:
                f.write("{}")

    @classmethod
    def config(cls, sid):
        return os.path.join(cls.data, f"queen-mcp-{sid}.json")

    def menu(self, sid):
        app = self.app
        app.execute("const el = document.querySelector(`#side-queen [data-queen-session=\"${arguments[0]}\"]`);"
                    "const r = el.getBoundingClientRect();"
                    "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                    " clientX: r.left + 10, clientY: r.top + 5}));", sid)
        app.wait_for(f"!!document.querySelector('{MENU}')", timeout=30)
        return app.execute(f"return [...document.querySelectorAll('{MENU} .ui-menu-i')].map(b => b.textContent.trim());")

    def choose(self, label):
        self.app.execute(f"[...document.querySelectorAll('{MENU} .ui-menu-i')]"
                         ".find(b => b.textContent.trim().startsWith(arguments[0])).click();", label)
        self.app.wait_for(f"!document.querySelector('{MENU}')")

    def open_titles(self):
        return self.app.execute("return [...document.querySelectorAll('#queen-list [data-queen-session] .ui-row-t')]"
                                ".map(e => e.textContent);")

    def toast_seen(self, words):
        """True once a toast said `words`, though it may have closed by now
        or given its place to the next toast: the page keeps what its toasts
        said from the first call on."""
        self.app.execute("if (!window.__toastsSaid) { window.__toastsSaid = [];"
                         " new MutationObserver(() => document.querySelectorAll('.ui-toast')"
                         ".forEach(t => window.__toastsSaid.push(t.textContent)))"
                         ".observe(document.body, { childList: true, subtree: true, characterData: true }); }")
        return f"window.__toastsSaid.some(t => t.includes({json.dumps(words)})) || {harness.toast_shown(words)}"

    def ended_titles(self):
        return self.app.execute("return [...document.querySelectorAll('#queen-ended [data-queen-ended] .ui-row-t')]"
                                ".map(e => e.textContent);")

    def test_ending_reopening_and_removing(self):
        app = self.app
        app.wait_for("document.querySelectorAll('#queen-list [data-queen-session]').length === 3", timeout=30)
        # The main conversation is only started afresh.
        entries = self.menu(MAIN)
        self.assertIn("Start afresh", entries)
        self.assertNotIn("End conversation", entries)
        app.key("Escape")
        app.wait_for(f"!document.querySelector('{MENU}')")

        self.assertIn("End conversation", self.menu(RELEASE))
        ended = self.toast_seen("Ended “Release 3.12” · reopen it under Ended")
        self.choose("End conversation")
        app.wait_for(ended, timeout=15)
        app.wait_for("document.querySelectorAll('#queen-ended [data-queen-ended]').length === 1")
        app.screenshot("orchestrator-conversation-ended")
        self.assertEqual(self.ended_titles(), ["Release 3.12"])
        self.assertNotIn("Release 3.12", self.open_titles())
        self.assertTrue(wait_until(lambda: not os.path.exists(self.config(RELEASE)), 15))
        self.assertTrue(os.path.exists(self.config(MAIN)))

        # Opened again from Ended, it is an open conversation once more.
        app.execute("document.querySelector('#queen-ended [data-queen-ended] .ui-row-btn').click();")
        app.wait_for("!document.querySelector('#queen-ended')", timeout=15)
        self.assertIn("Release 3.12", self.open_titles())

        self.menu(NOTES)
        removed = self.toast_seen("Removed “Notes”")
        self.choose("Remove conversation")
        app.wait_for(removed, timeout=15)
        app.wait_for("document.querySelectorAll('#queen-list [data-queen-session]').length === 2")
        self.assertNotIn("Notes", self.open_titles())
        self.assertTrue(wait_until(lambda: not os.path.exists(self.config(NOTES)), 15))
        # The workspace no longer holds it or its session.
        def saved():
            with open(os.path.join(self.data, "workspace.json")) as f:
                w = json.load(f)
            return (all(c["id"] != "c-1e2f3a4b" for c in w.get("queenConvs", []))
                    and all(s["id"] != NOTES for s in w.get("sessions", [])))
        self.assertTrue(wait_until(saved, 15))


if __name__ == "__main__":
    unittest.main()
