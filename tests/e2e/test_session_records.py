"""What a session left behind, in the interface: the replay sheet of the
companion stand-in's recorded activity, the session metrics block, and the
real Claude Code's conversation listed among the Sessions page's closed
conversations with its title once the session is closed, resumed from
there."""
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

from base import _Display, wait_claude_ended
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
GOAL = "Tidy the notes of the garden project."
EVENTS = [
    {"seq": 1, "session_id": "s", "kind": "turn_start", "at": "2026-01-01T10:00:00.000Z"},
    {"seq": 2, "session_id": "s", "kind": "shell", "tool": "Bash", "target": "ls -la", "outcome": "exit 0", "at": "2026-01-01T10:00:05.000Z"},
    {"seq": 3, "session_id": "s", "kind": "file_write", "tool": "Write", "target": "notes.md", "at": "2026-01-01T10:00:09.000Z"},
    {"seq": 4, "session_id": "s", "kind": "turn_end", "at": "2026-01-01T10:00:12.000Z"},
]


def stop_standin_daemon(pid_file):
    try:
        with open(pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
@unittest.skipUnless(os.path.exists(STANDIN), "the companion stand-in is not built")
class SessionRecordsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-records-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "garden")
        script = [
            {"tool_use": {"name": "Bash", "input": {"command": "echo listing; seq 1 200", "description": "List"}}},
            {"text": "The notes are tidy."},
        ]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        os.symlink(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        cls.data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(cls.data, exist_ok=True)
        cls.addClassCleanup(stop_standin_daemon, os.path.join(cls.data, "daemon.pid"))
        cls.scenario({"activity_events": EVENTS})
        os.makedirs(os.path.join(cls.folder, ".claude"))
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Bash"]}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def scenario(cls, doc):
        # The daemon has no route for a session's statistics: the command
        # line lists the read (its list is kept ten minutes, so from the start).
        doc = {"capabilities_cli": {"json": {"kinds": ["session.stats"]}}, **doc}
        path = os.path.join(cls.data, "standin-scenario.json")
        with open(path + ".tmp", "w") as f:
            json.dump(doc, f)
        os.replace(path + ".tmp", path)

    def wait(self, expr, what, timeout=60):
        try:
            return self.app.wait_for(expr, timeout=timeout)
        except AssertionError:
            self.app.screenshot("records-failed")
            self.fail(f"{what}; the page shows:\n{self.app.execute('return document.body.innerText;')[:3000]}")

    def test_replay_metrics_and_closed_conversation(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.folder, GOAL)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait("!document.getElementById('view-session').hidden && !!document.getElementById('sess-head')?.dataset.id",
                  "the session did not open")
        sid = app.execute("return document.getElementById('sess-head').dataset.id;")

        # The metrics block shows the figures of the session's statistics.
        self.scenario({"activity_events": EVENTS, "session_stats": {sid: {
            "kind": "session.stats", "tokens": {"saved": 4200, "input": 9000},
            "tools": {"composed": 3, "calls": 12}, "knowledge": {"written": 2}}}})
        self.wait("!document.getElementById('sess-metrics')?.hidden && "
                  "document.getElementById('sess-metrics').textContent.includes('Compose share')", "no metrics block", 60)
        text = app.text("#sess-metrics")
        for words in ("Session metrics", "Tokens saved", "4,200", "25% (3 of 12)", "Knowledge written"):
            self.assertIn(words, text)

        # The replay sheet lists the recorded events, newest first.
        self.wait("!!document.querySelector('#conv-pane .conv-state.is-idle')", "Claude Code did not finish", 120)
        row = f"#side-sessions [data-session={json.dumps(sid)}]"
        app.execute("const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
                    "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                    " clientX: r.left + 20, clientY: r.top + 8}));", row)
        self.wait("!!document.querySelector('.ui-menu.is-actions')", "the session's menu did not open", 30)
        app.execute("[...document.querySelectorAll('.ui-menu.is-actions .ui-menu-i')]"
                    ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === 'Replay…').click();")
        self.wait("document.querySelectorAll('#replay-sheet .replay-ev').length === 4", "the replay did not fill")
        rows = app.execute("return [...document.querySelectorAll('#replay-sheet .replay-ev')].map(e => e.querySelector('.replay-k').textContent + '|' + e.querySelector('.replay-t').textContent);")
        self.assertEqual(rows, ["turn end|", "file write|Write notes.md", "shell|Bash ls -la · exit 0", "turn start|"])
        self.assertIn("4 events", app.text("#replay-sheet .replay-sum"))
        app.screenshot("records-replay")
        app.click(".ui-dialog [data-action='cancel']")
        self.wait("!document.getElementById('replay-sheet')", "the sheet did not close", 10)

        # Closed, the conversation is listed with its title and resumes. The
        # close is recorded in the token ledger with the project folder and
        # the tokens of the session's transcript.
        app.click("#sess-close")
        record = None
        for _ in range(100):
            ledgers = [os.path.join(d, "token-ledger.json") for d, _, files in os.walk(self.home.path)
                       if "token-ledger.json" in files]
            if ledgers:
                with open(ledgers[0]) as f:
                    record = next((r for r in json.load(f) if r["key"] == sid), None)
            if record:
                break
            time.sleep(0.1)
        self.assertIsNotNone(record, "the close was not recorded in the token ledger")
        self.assertEqual(record["cwd"], self.folder)
        self.assertIsNotNone(record["tokens"])
        # It is listed once its program has ended.
        wait_claude_ended(self, sid)
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+e")
        self.wait("!document.getElementById('view-overview')?.hidden", "the Sessions page did not open", 10)
        row = "[...document.querySelectorAll('#overview-closed [data-conversation]')]" \
              f".find(r => r.textContent.includes({json.dumps(GOAL)}))"
        self.wait(f"!!{row}", "the closed conversation is not listed", 60)
        self.assertIn("Recent conversations", app.text_content("#overview-closed"))
        self.assertIn(self.folder, app.execute(f"return {row}.textContent;"))
        title = app.execute(f"return {row}.querySelector('.ui-row-t').textContent;")
        self.assertTrue(title.startswith("Tidy the notes"), title)
        app.screenshot("records-closed")
        app.execute(f"{row}.click();")
        self.wait(f"!document.getElementById('view-session').hidden && "
                  f"document.querySelector('#sess-head .sess-name')?.textContent === {json.dumps(title)}", "it did not resume", 30)
        self.wait(f"!{row}", "the resumed conversation is still listed as closed", 10)


if __name__ == "__main__":
    unittest.main()
