"""The Log view in the running application: a day of the logbook as
sentences under Blocked and Reached, today's recorded questions left to
the sessions waiting now, the logbook state the interface loads at start
kept as it was stored, an auto-take store it cannot read set aside, a
real shell session's start and close written to the logbook, and the
Orchestrator's episode of the day read from her knowledge."""
import json
import os
import shutil
import tempfile
import time
import unittest

from base import StandinWorld, _Display
import harness

ENTER = "\ue007"
TERM = ".shell-term:not([hidden])"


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
        # An auto-take store the page cannot read: a byte-order mark before it.
        cls.marked = b"\xef\xbb\xbf" + json.dumps({"v": 2, "settings": {"on": False, "minutes": 30}, "taken": []}).encode()
        with open(os.path.join(data, "auto-answer.json"), "wb") as f:
            f.write(cls.marked)
        cls.folder = os.path.join(home, "project")
        os.makedirs(cls.folder)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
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
        # Two finishes of one session tell once (other tests may add more sentences).
        self.assertEqual(got.get("reached", []).count("fixer finished its work in app"), 1, got)
        # No session waits now, so today's recorded question is not told.
        self.assertNotIn("you", got)
        # An update without a summary tells nothing and is not counted as left out.
        self.assertEqual("", self.app.execute(
            "return document.querySelector('#view-log .log-leftout')?.textContent || '';"))

    def test_opening_the_log_keeps_the_task_mode(self):
        app = self.app
        app.execute("document.querySelector(\"[data-view='log']\").click();")
        app.wait_for("!!document.querySelector('#log-mode [data-id=\"round\"]')", timeout=30)
        app.click("#log-mode [data-id='round']")
        app.wait_for("!!document.getElementById('log-show-day')")
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+e")
        app.wait_for("!document.getElementById('view-overview').hidden", timeout=10)
        app.execute("document.querySelector(\"[data-view='log']\").click();")
        app.wait_for("!document.getElementById('view-log').hidden")
        self.assertIn("No attempts yet", app.text_content("#view-log"))
        app.click("#log-show-day")
        app.wait_for("!!document.getElementById('log-day')")

    def test_the_stored_state_survives_the_start(self):
        self.assertEqual(self.app.invoke("logbook_state_load"), {"ok": self.stored})
        with open(self.state_file) as f:
            self.assertEqual(json.load(f), self.stored)

    def test_a_shell_session_started_and_closed_is_written(self):
        app = self.app
        if app.execute("return document.getElementById('view-compose').hidden;"):
            app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];", self.folder)
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")
        app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        sid = app.execute("return document.querySelector('#side-sessions [aria-current]').dataset.session;")
        app.send_keys(f"{TERM} .xterm-helper-textarea", "exit" + ENTER)
        # The ended session is closed from its head (drawn again as the shell
        # ends, which can take a click).
        app.wait_for("/· ended ·/.test(document.querySelector('#sess-head .sess-sub')?.textContent ?? '')", timeout=60)
        app.click_until("#sess-close", f"!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")
        deadline = time.time() + 60
        closed = []
        while time.time() < deadline and not closed:
            r = app.invoke("logbook_query", {"kind": "session.closed", "limit": 10})
            closed = [e for e in r.get("ok", {}).get("events", []) if e.get("key") == sid]
            time.sleep(0.2)
        self.assertEqual(len(closed), 1, r)
        self.assertEqual(closed[0].get("project"), self.folder)
        started = app.invoke("logbook_query", {"kind": "session.started", "limit": 10})["ok"]["events"]
        self.assertEqual([(e.get("key"), e.get("project")) for e in started], [(sid, self.folder)])
        # The navigation's line under "Log" counted the interface's own
        # events since the start on top of today's count then.
        line = "document.querySelector('#side-nav [data-view=\"log\"] .ui-row-s')?.textContent || ''"
        app.wait_for(f"/^\\d+ events?$/.test({line})", timeout=30)
        shown = int(app.execute(f"return {line};").split()[0])
        self.assertGreaterEqual(shown, 2)

    def test_auto_take_is_switched_on_in_automations(self):
        app = self.app
        app.execute("document.querySelector(\"[data-view='automations']\").click();")
        app.wait_for("!!document.getElementById('auto-take-on')", timeout=30)
        self.assertEqual(app.text_content("#view-automations .ui-ph-facts"), "Questions wait for you")
        self.assertTrue(app.execute("return document.getElementById('auto-take-minutes').disabled;"))
        app.click("#auto-take-on")
        app.wait_for("document.getElementById('auto-take-on').getAttribute('aria-checked') === 'true'")
        self.assertIn("Answers for you after 15 min", app.text_content("#view-automations"))
        store = os.path.join(os.path.dirname(os.path.dirname(self.state_file)), "auto-answer.json")
        deadline = time.time() + 20
        doc = None
        while time.time() < deadline:
            if os.path.exists(store):
                with open(store) as f:
                    doc = json.load(f)
                if doc.get("settings", {}).get("on") is True:
                    break
            time.sleep(0.1)
        # The marked store was set aside at the start and the defaults saved afresh.
        self.assertEqual(doc, {"v": 2, "settings": {"on": True, "minutes": 15}, "taken": []})
        aside = [n for n in os.listdir(os.path.dirname(store)) if n.startswith("auto-answer.json.damaged-")]
        self.assertEqual(len(aside), 1, aside)
        with open(os.path.join(os.path.dirname(store), aside[0]), "rb") as f:
            self.assertEqual(f.read(), self.marked)
        app.screenshot("automations-auto-take")



class LogMemoryTest(StandinWorld, unittest.TestCase):
    """The Orchestrator's episodes, kept by the companion in its export shape
    ("value", "changed_at"): today's shows as the day's summary and names the
    navigation's line, though an older one comes first in the store."""

    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-log-memory-")
        queen = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "queen")
        os.makedirs(queen)
        now = time.gmtime()
        cls.today = time.strftime("%Y-%m-%d", now)
        cls.stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", now)
        cls.write_standin_scenario({"knowledge_seed": {os.path.realpath(queen): [
            {"category": "episode", "key": "episode-2020-01-01", "value": "An old day", "changed_at": "2020-01-01T09:00:00Z"},
            {"category": "episode", "key": f"episode-{cls.today}", "value": "Shipped the **parser**",
             "changed_at": cls.stamp},
            {"category": "gotcha", "key": "stale", "value": "Expired", "valid_until": "2020-01-02"},
        ]}})
        cls.start_standin_app()

    def test_todays_episode_is_the_days_summary(self):
        app = self.app
        app.execute("document.querySelector(\"[data-view='log']\").click();")
        app.wait_for("document.querySelector('#view-log .log-episode .log-md')?.textContent.includes('Shipped the parser')",
                     timeout=40)
        line = "document.querySelector('#side-nav [data-view=\"log\"] .ui-row-s')?.textContent || ''"
        app.wait_for(f"/Episode \\d\\d:\\d\\d/.test({line})", timeout=30)
        memory = app.invoke("logbook_memory", {"force": False})["ok"]
        self.assertEqual([f.get("text") for f in memory["episodes"]], ["Shipped the **parser**", "An old day"])
        self.assertEqual(memory["gotchas"], [])
        app.screenshot("log-day-episode")


if __name__ == "__main__":
    unittest.main()
