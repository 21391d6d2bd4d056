"""Knowledge and the Orchestrator's memory against the companion stand-in's
knowledge store: the Knowledge panel beside a session, the project view's
entries with their filter and note, one forced reload after change events,
the Memory card's Forget with its undo and the queue a quit leaves, and the
Sources view that groups the entries by where they come from."""
import json
import os
import subprocess
import time
import unittest

import harness
from base import STANDIN_DIR, StandinWorld

ROUTES = [
    {"kind": "knowledge.list", "method": "GET", "path": "/v1/local/knowledge", "params": ["project_root", "limit"]},
    {"kind": "knowledge.removed", "method": "POST", "path": "/v1/local/knowledge/removed", "params": ["project_root"]},
]


def project_facts():
    facts = []
    for i in range(296):
        facts.append({"category": "fact", "key": f"k{i}", "value": f"Fact {i} about the build",
                      "changed_at": f"2025-01-01T00:{i // 60:02d}:{i % 60:02d}Z"})
    facts.append({"category": "fact", "key": "port", "value": "[conflicting] Port is 8080", "changed_at": "2024-01-01",
                  "imported_from": "cloud-vault:acme"})
    facts.append({"category": "fact", "key": "host", "value": "[conflicting] Host is db1", "changed_at": "2024-01-02"})
    facts.append({"category": "gotcha", "key": "gen", "value": "Never edit generated files", "changed_at": "2025-06-01",
                  "list": {"anchors": [{"path": "src/gen.rs", "symbol": "emit"}]}})
    facts.append({"category": "gotcha", "key": "tabs", "value": "Tabs only in Makefiles", "changed_at": "2025-06-02",
                  "list": {"anchors": [{"path": "src/gen.rs"}]}})
    return facts


def memory_facts():
    return [
        {"category": "decision", "key": "release-rule", "value": "Releases only with my go", "changed_at": "2025-05-01"},
        {"category": "preference", "key": "tone", "value": "Short answers", "changed_at": "2025-04-01"},
        {"category": "agent", "key": "a1", "value": "The parser agent is fast", "changed_at": "2025-03-01"},
    ]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class KnowledgeViews(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-knowledge-")
        cls.project = os.path.join(cls.root, "proj")
        os.makedirs(cls.project)
        app_data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        cls.queen = os.path.join(app_data, "queen")
        os.makedirs(app_data)
        # A project nothing is known about yet.
        cls.bare = os.path.join(cls.root, "bare")
        os.makedirs(cls.bare)
        cls.write_standin_scenario({"routes": ROUTES,
                                    "knowledge_seed": {cls.project: project_facts(), cls.queen: memory_facts(), cls.bare: []}})
        with open(os.path.join(app_data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "projects": [{"root": cls.bare, "name": "bare"}], "sessions": [
                {"id": "w1", "kind": "shell", "name": "work", "cwd": cls.project},
                {"id": "q1", "kind": "shell", "name": "Orchestrator · Main", "cwd": "", "queen": True, "conv": "cloud"},
            ], "queenConvs": [{"id": "cloud", "title": "Main", "named": "person", "created": 1, "used": 1}]}, f)
        cls.start_standin_app()

    def project_reads(self):
        return len([e for e in self.standin_log("GET", "/v1/local/knowledge?")
                    if "proj&" in e["path"] and e["path"].endswith("limit=1000")])

    def settle_live_channel(self):
        """The page re-reads every project's knowledge once when the live
        channel to the companion comes up; on a loaded machine that can come
        after the first read. Waits until the core's channel is live and the
        reads it causes are over."""
        app = self.app
        deadline = time.time() + 60
        while time.time() < deadline:
            live = app.invoke("ondrel_channel").get("ok", {}).get("live")
            if isinstance(live, dict) and live.get("live") is True:
                break
            time.sleep(0.2)
        seen, quiet_since = self.project_reads(), time.time()
        while time.time() - quiet_since < 3 and time.time() < deadline + 30:
            time.sleep(0.2)
            if self.project_reads() != seen:
                seen, quiet_since = self.project_reads(), time.time()

    def test_a_panel_entries_and_change_events(self):
        app = self.app
        self.app.open_session("w1")
        app.wait_for("document.querySelectorAll('#insp-knowledge .ui-row').length === 3", timeout=60)
        self.assertEqual(app.execute("return document.querySelector('#insp-knowledge .ui-sec-c').title;"),
                         "300 entries known in this project")
        self.assertEqual(app.execute("return document.querySelector('#insp-knowledge .ui-badge').textContent;"),
                         "2 conflicting")
        titles = app.execute("return [...document.querySelectorAll('#insp-knowledge .ui-row-t')].map(e => e.textContent);")
        self.assertEqual(titles, ["Host is db1", "Port is 8080", "Tabs only in Makefiles"])
        app.screenshot("knowledge-panel")

        # Shown again within 60 s: no new read.
        self.settle_live_channel()
        before = self.project_reads()
        app.execute("document.querySelector('#side-nav [data-view=\"log\"]').click();")
        app.wait_for("document.getElementById('app').dataset.view === 'log'")
        self.app.open_session("w1")
        app.wait_for("document.querySelectorAll('#insp-knowledge .ui-row').length === 3")
        self.assertEqual(self.project_reads(), before)

        # Two change events within 2 s: one forced read, two seconds after the first.
        ev = {"type": "knowledge_changed", "data": {"project_root": self.project + "/"}, "project_root": self.project}
        # (On a slow machine the panel's own minute may run out meanwhile and
        # read once more; two events never give two forced reads.)
        before = self.project_reads()
        app.execute("window.__ondrel_ipc_deliver([['ondrel-event', arguments[0]], ['ondrel-event', arguments[0]]]);", ev)
        deadline = time.time() + 20
        while time.time() < deadline and self.project_reads() == before:
            time.sleep(0.2)
        time.sleep(3)
        self.assertIn(self.project_reads(), (before + 1, before + 2))

        # The entries view: all facts in display order, the note, the filter.
        app.execute("document.querySelector('#insp-knowledge [data-kn-open].ui-btn, #insp-knowledge .kn-foot button').click();")
        app.wait_for("!!document.querySelector('#pk-rows')", timeout=30)
        reads_at_open = self.project_reads()
        self.assertEqual(app.text_content("#pk-foot"), "Newest 200 of 300.")
        self.assertEqual(app.execute("return document.querySelectorAll('#pk-rows .ui-row').length;"), 200)
        self.assertIn("Gotchas 2", app.text_content("#pk-kind"))
        app.send_keys("#pk-q", "gotcha")
        app.wait_for("document.querySelectorAll('#pk-rows .ui-row').length === 2")
        app.screenshot("knowledge-entries")
        # A change arriving while the person types draws the tab again from
        # the new answer, and the filter box keeps the focus and the caret.
        app.execute("const q = document.querySelector('#pk-q'); q.setSelectionRange(2, 2); q.closest('.kn-page').dataset.old = '1';")
        before = self.project_reads()
        app.execute("window.__ondrel_ipc_deliver([['ondrel-event', arguments[0]]]);", ev)
        app.wait_for("!document.querySelector('.kn-page')?.dataset.old && !!document.querySelector('#pk-rows')", timeout=30)
        self.assertGreater(self.project_reads(), before)
        self.assertEqual(app.execute("const q = document.activeElement;"
                                     " return [q.id, q.value, q.selectionStart, document.querySelectorAll('#pk-rows .ui-row').length];"),
                         ["pk-q", "gotcha", 2, 2])
        reads_at_open = self.project_reads()
        app.execute("const q = document.querySelector('#pk-q'); q.value = 'zebra'; q.dispatchEvent(new Event('input', {bubbles: true}));")
        app.wait_for("document.querySelector('.kn-none')?.textContent === 'Nothing matches.'")
        # Every tab of the project carries the count, and the capabilities the
        # tab asks for on the way read nothing again.
        app.execute("[...document.querySelectorAll('[data-project-tab=\"search\"]')].find(e => e.offsetParent)?.click();")
        visible_knowledge_tab = ("[...document.querySelectorAll('[data-project-tab=\"knowledge\"]')]"
                                 ".find(e => e.offsetParent)?.textContent")
        app.wait_for(f"{visible_knowledge_tab} === 'Knowledge 300'", timeout=30)
        time.sleep(5)
        self.assertEqual(self.project_reads(), reads_at_open)

    def test_b_memory_card_forget_and_queue(self):
        app = self.app
        self.app.open_session("q1", row="#side-queen [data-queen-session")
        app.wait_for("document.querySelectorAll('#insp-memory .ui-row').length === 3", timeout=60)
        self.assertEqual(app.execute("return document.querySelector('#insp-memory .mem-head .ui-badge').textContent;"), "3")
        app.screenshot("memory-card")
        # Forget, then undo: nothing reaches the tool.
        app.execute("document.querySelector('#insp-memory [data-mem-key=\"m:decision/release-rule\"] .ui-iconbtn').click();")
        app.wait_for("document.querySelectorAll('#insp-memory .ui-row').length === 2")
        app.wait_for(harness.toast_shown('Forgotten.'))
        app.execute("document.querySelector('.ui-toast [data-act]').click();")
        app.wait_for("document.querySelectorAll('#insp-memory .ui-row').length === 3")
        # Forget for real: removed after 6 s, and gone from the next read.
        app.execute("document.querySelector('#insp-memory [data-mem-key=\"m:decision/release-rule\"] .ui-iconbtn').click();")
        time.sleep(3)
        self.assertEqual(self.standin_log("POST", "/v1/local/knowledge/removed"), [])
        deadline = time.time() + 30
        while time.time() < deadline and not self.standin_log("POST", "/v1/local/knowledge/removed"):
            time.sleep(0.2)
        removed = self.standin_log("POST", "/v1/local/knowledge/removed")
        self.assertEqual([e["body"]["id"] for e in removed], ["decision/release-rule"])
        app.wait_for("document.querySelector('#insp-memory .mem-head .ui-badge')?.textContent === '2'", timeout=30)
        # A removal a quit cut off runs at the next start of the page.
        app.reload("localStorage.setItem('cloud.queen-memory.forget', JSON.stringify([{category: 'preference', key: 'tone'}]));",
                   timeout=40)
        deadline = time.time() + 30
        while time.time() < deadline and len(self.standin_log("POST", "/v1/local/knowledge/removed")) < 2:
            time.sleep(0.2)
        self.assertEqual(self.standin_log("POST", "/v1/local/knowledge/removed")[-1]["body"]["id"], "preference/tone")
        app.wait_for("localStorage.getItem('cloud.queen-memory.forget') === null", timeout=30)

    def test_b_memory_full_view_in_place_of_the_overview(self):
        app = self.app
        self.app.open_session("q1", row="#side-queen [data-queen-session")
        app.wait_for("!!document.querySelector('#insp-memory #mem-all')", timeout=60)
        others = ("return [...document.querySelectorAll('#insp .insp-pad > :not(#insp-memory)')]"
                  ".filter(e => e.offsetParent).map(e => e.id || e.className);")
        self.assertIn("insp-working", app.execute(others))
        app.click("#insp-memory #mem-all")
        app.wait_for("document.activeElement?.id === 'mem-q' && !!document.querySelector('#insp-memory #mem-list .ui-row')",
                     timeout=30)
        self.assertEqual(app.execute(others), [])
        app.screenshot("memory-full-view")
        app.click("#insp-memory #mem-back")
        app.wait_for("!!document.querySelector('#insp-memory #mem-all')")
        self.assertIn("insp-working", app.execute(others))

    def test_c_an_agent_explores_an_empty_project(self):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "bare")
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     f".find(e => e.textContent.includes({self.bare!r})); o?.click(); return !!o; }})()")
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        app.wait_for("(() => { const t = [...document.querySelectorAll('[data-project-tab=\"knowledge\"]')]"
                     ".find(e => e.offsetParent); if (t?.classList.contains('is-on')) return true; t?.click(); return false; })()")
        app.wait_for("document.querySelector('.empty-state-t')?.textContent === 'Nothing known yet'", timeout=60)
        app.screenshot("knowledge-empty")
        app.click("[data-kn-explore]")
        app.wait_for(harness.toast_shown("An agent is exploring the project"), timeout=60)
        names = app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.textContent);")
        self.assertTrue(any("Explore the project" in n for n in names), names)

    def test_d_sources(self):
        app = self.app
        self.app.open_session("w1")
        app.wait_for("!!document.querySelector('#insp-knowledge [data-kn-open].ui-btn, #insp-knowledge .kn-foot button')", timeout=60)
        app.execute("document.querySelector('#insp-knowledge [data-kn-open].ui-btn, #insp-knowledge .kn-foot button').click();")
        app.wait_for("!!document.querySelector('#pk-rows')", timeout=30)
        app.click("#pk-view [data-id=\"sources\"]")
        app.wait_for("document.querySelector('#pk-body')?.dataset.view === 'sources' && !!document.querySelector('#pk-body .ui-row')",
                     timeout=30)
        heads = app.execute("return [...document.querySelectorAll('#pk-body .ui-sec')].map(h => [h.querySelector('.ui-sec-l').textContent,"
                            " h.querySelector('.ui-sec-c').title || h.querySelector('.ui-sec-c').textContent]);")
        self.assertEqual(heads, [["Team", "1"], ["Code", "2"], ["No source given", "197"]])
        rows = app.execute("return Object.fromEntries([...document.querySelectorAll('#pk-body .ui-row')]"
                           ".map(r => [r.querySelector('.ui-row-t').textContent, r.querySelector('.ui-row-s').textContent]));")
        self.assertEqual(rows.get("src/gen.rs"), "2 entries · 2 gotchas")
        self.assertIn("Team · acme", rows)
        self.assertIn("Counted over the newest 200 of 300 entries.", app.text_content("#pk-body"))
        app.screenshot("knowledge-sources")
        # The session's panel opens the tab on its entries again.
        self.app.open_session("w1")
        app.wait_for("!!document.querySelector('#insp-knowledge .kn-foot button')", timeout=60)
        app.execute("document.querySelector('#insp-knowledge .kn-foot button').click();")
        app.wait_for("document.querySelector('#pk-body')?.dataset.view === 'entries' && !!document.querySelector('#pk-rows')", timeout=30)

    def test_z_a_forget_cut_off_by_quitting_runs_at_the_next_start(self):
        app = self.app
        self.app.open_session("q1", row="#side-queen [data-queen-session")
        app.wait_for("!!document.querySelector('#insp-memory [data-mem-key=\"m:agent/a1\"] .ui-iconbtn')", timeout=60)
        app.execute("document.querySelector('#insp-memory [data-mem-key=\"m:agent/a1\"] .ui-iconbtn').click();")
        app.wait_for(harness.toast_shown('Forgotten.'))
        pid = app.app_pid()
        # The press may end the window before its release reaches it.
        try:
            app.key("ctrl+q")
        except subprocess.CalledProcessError:
            pass
        deadline = time.time() + 30
        while harness.alive(pid) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(harness.alive(pid), "Ctrl+Q left the application running")
        app.close()
        self.start_standin_app()
        deadline = time.time() + 60
        while time.time() < deadline and not any(
                e["body"]["id"] == "agent/a1" for e in self.standin_log("POST", "/v1/local/knowledge/removed")):
            time.sleep(0.2)
        self.assertEqual([e["body"]["id"] for e in self.standin_log("POST", "/v1/local/knowledge/removed")][-1], "agent/a1")
        self.app.wait_for("localStorage.getItem('cloud.queen-memory.forget') === null", timeout=30)


if __name__ == "__main__":
    unittest.main()
