"""Project intelligence against the companion stand-in's knowledge store:
an entry's sheet opened from the project's Knowledge tab lists what is
linked to it, draws the map, and previews an anchored file; the project's
Intelligence tab shows the code index, explains, lists a source's items,
and knowledge entries are made and removed through the companion tool."""
import json
import os
import shutil
import signal
import tempfile
import time
import unittest

import harness
from base import _Display

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")

ROUTES = [
    {"kind": "knowledge.list", "method": "GET", "path": "/v1/local/knowledge", "params": ["project_root", "limit"]},
    {"kind": "policy.sessions", "method": "GET", "path": "/v1/local/policy/sessions"},
]


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class KnowledgeGraph(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-intel-")
        cls.home = os.path.join(cls.root, "home")
        cls.data = os.path.join(cls.home, ".ondrel")
        cls.project = os.path.join(cls.root, "proj")
        os.makedirs(cls.data)
        os.makedirs(os.path.join(cls.project, "src"))
        with open(os.path.join(cls.project, "src", "db.rs"), "w") as f:
            f.write("use std::fs;\n\npub fn open(path: &str) {\n    fs::read(path);\n}\n")
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\n")
        facts = [
            {"category": "decision", "key": "db", "value": "Use WAL for the store", "changed_at": "2025-06-03"},
            {"category": "gotcha", "key": "locks", "value": "Readers wait for the writer", "changed_at": "2025-06-02"},
            {"category": "procedure", "key": "backup", "value": "Copy the file with the writer stopped", "changed_at": "2025-06-01"},
        ]
        edges = [
            {"from": "decision/db", "to": "gotcha/locks", "relation": "depends_on"},
            {"from": "procedure/backup", "to": "decision/db", "relation": "depends_on"},
            {"from": "decision/db", "to": "file:src/db.rs#open", "relation": "references"},
        ]
        with open(os.path.join(cls.data, "standin-knowledge.json"), "w") as f:
            json.dump({cls.project: {"facts": facts, "edges": edges}}, f)
        snapshot = {"result": {"truncated": True, "items": [
            {"id": 41, "title": "Crash on <start>", "url": "https://github.example/o/r/issues/41", "state": "open",
             "author": "ada", "labels": [{"name": "bug"}]}]}}
        outcomes = {
            "ctx_index:status": {"out": json.dumps({"graph_index": "ready", "bm25_index": "idle",
                                                    "disk": {"code_graph": {"file_count": 12}}}) + "\n"},
            "ctx_compose": {"out": "Found 2 results in 40 indexed chunks.\n## Ranked files\n1. `src/db.rs:3`\n- src/main.rs\n"},
            "ctx_provider:query": {"out": json.dumps(snapshot) + "\n"},
        }
        policy = {"contract": "local-read/1", "kind": "policy.sessions",
                  "installed": {"version": 3, "key_id": "team-key-1", "state": "in_force", "nudges": False, "acked": False,
                                "vaults": [{"roots": [cls.project + "/"], "policy": "vault", "ns": "acme", "name": "proj"}]}}
        with open(os.path.join(cls.data, "standin-scenario.json"), "w") as f:
            json.dump({"routes": ROUTES, "intel_tool_outcomes": outcomes,
                       "route_bodies": {"policy.sessions": {"body": json.dumps(policy)}}}, f)
        app_data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(app_data)
        with open(os.path.join(app_data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "sessions": [{"id": "w1", "kind": "shell", "name": "work", "cwd": cls.project}]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        try:
            with open(os.path.join(cls.data, "daemon.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(cls.root, ignore_errors=True)

    def related_runs(self):
        runs = 0
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    argv = json.loads(line).get("argv", [])
                    runs += argv[:2] == ["knowledge", "related"]
        except FileNotFoundError:
            pass
        return runs

    def open_project_knowledge(self):
        app = self.app
        app.open_session("w1")
        app.wait_for("!!document.querySelector('#insp-knowledge [data-kn-open].ui-btn, #insp-knowledge .kn-foot button')", timeout=60)
        app.execute("document.querySelector('#insp-knowledge [data-kn-open].ui-btn, #insp-knowledge .kn-foot button').click();")
        app.wait_for("!!document.querySelector('#pk-rows [data-kn-entry=\"decision/db\"]')", timeout=30)

    def tool_calls(self, tool):
        calls = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    entry = json.loads(line)
                    if entry.get("tool_call") == tool:
                        calls.append(entry["arguments"])
        except FileNotFoundError:
            pass
        return calls

    def test_entry_sheet_lists_maps_and_previews(self):
        app = self.app
        self.open_project_knowledge()
        asked = time.monotonic()
        app.execute("document.querySelector('#pk-rows [data-kn-entry=\"decision/db\"]').click();")

        # The linked list: what it needs, what needs it, and the code it names.
        app.wait_for("document.querySelectorAll('#kg-sheet .kg-group').length === 3", timeout=60)
        groups = app.execute("return [...document.querySelectorAll('#kg-sheet .kg-group')].map(e => e.textContent);")
        self.assertEqual(groups, ["Depends on", "Needed by", "References"])
        self.assertEqual(app.text_content("#kg-sheet .kg-heading"), "Use WAL for the store")
        # The entry's status, as the project's knowledge list gives it, stands under its text.
        self.assertEqual(app.text_content("#kg-sheet .kg-heading + .ui-badge"), "provisional")
        titles = app.execute("return [...document.querySelectorAll('#kg-sheet .ui-row-t')].map(e => e.textContent);")
        self.assertEqual(titles, ["Readers wait for the writer", "Copy the file with the writer stopped", "open · src/db.rs"])
        app.screenshot("intel-linked")

        # The map: the root and its three neighbours, and the caption.
        app.execute("document.querySelector('#kg-show [data-id=\"map\"]').click();")
        app.wait_for("document.querySelectorAll('#kg-sheet .kg-mark').length === 4")
        self.assertEqual(app.text_content("#kg-sheet .kg-caption"), "3 linked within two steps")
        # Keys move between the map's nodes: End reaches the root, drawn last.
        app.execute("document.querySelector('#kg-sheet .kg-mark').focus();"
                    "document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'End', bubbles: true}));")
        self.assertTrue(app.execute("return document.activeElement.classList.contains('kg-root');"))
        app.screenshot("intel-map")

        # The symbol's file opens as a preview; Back returns to the entry,
        # whose graph is still fresh, so the tool is not run again.
        runs = self.related_runs()
        app.execute("document.querySelector('#kg-sheet [data-kg-node=\"file:src/db.rs#open\"]')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true}));")
        app.wait_for("!!document.querySelector('#kg-sheet .kg-file')", timeout=30)
        self.assertIn("pub fn open(path: &str) {", app.text_content("#kg-sheet .kg-file"))
        # The symbol's declaring line is picked out; the file can go to the editor or have its path copied.
        self.assertIn("pub fn open(path: &str) {", app.text_content("#kg-sheet .kg-hit"))
        self.assertTrue(app.text_content("#kg-sheet .kg-where").endswith("/src"))
        labels = app.execute("return [...document.querySelectorAll('#kg-sheet [data-kg-open], #kg-sheet [data-kg-copy]')]"
                             ".map(e => e.textContent.trim());")
        self.assertEqual(labels, ["Open in editor", "Copy path"])
        app.screenshot("intel-preview")
        app.execute("document.querySelector('#kg-sheet [data-kg-back]').click();")
        app.wait_for("document.querySelectorAll('#kg-sheet .kg-mark, #kg-sheet .kg-group').length > 0")
        # Escape goes back one page too, and from the entry closes the
        # sheet; the project view behind stays where it is.
        shown = "document.getElementById('kg-sheet').open && !!document.querySelector('#kg-sheet .kg-file')"
        view = "return document.getElementById('app').dataset.view;"
        behind = app.execute(view)
        app.execute("document.querySelector('#kg-sheet [data-kg-node=\"file:src/db.rs#open\"]')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true}));")
        app.wait_for(shown, timeout=30)
        app.key("Escape")
        app.wait_for("document.getElementById('kg-sheet').open"
                     " && document.querySelectorAll('#kg-sheet .kg-mark, #kg-sheet .kg-group').length > 0")
        # The client keeps a graph 30 s: on a machine so loaded that the steps above took longer, it is asked again.
        if time.monotonic() - asked < 25:
            self.assertEqual(self.related_runs(), runs)
        app.key("Escape")
        app.wait_for("!document.getElementById('kg-sheet').open")
        self.assertEqual(app.execute(view), behind)

        # The project's map: the first entry in the middle; a click on a
        # linked entry centres it.
        app.execute("document.querySelector('#pk-show [data-id=\"map\"]').click();")
        app.wait_for("document.querySelectorAll('.kg-project-map .kg-mark').length === 4", timeout=60)
        self.assertIn("Use WAL for the store", app.text_content(".kg-project-map .kg-centre"))
        app.screenshot("intel-project-map")
        app.execute("document.querySelector('.kg-project-map [data-kg-node=\"gotcha/locks\"]')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true}));")
        app.wait_for("document.querySelector('.kg-project-map')?.dataset.kgCentre === 'gotcha/locks'"
                     " && !!document.querySelector('.kg-project-map .kg-root[data-kg-node=\"gotcha/locks\"]')", timeout=60)
        self.assertIn("Readers wait for the writer", app.text_content(".kg-project-map .kg-centre"))
        self.assertTrue(app.text_content(".kg-project-map .kg-caption").endswith(" · Click an entry to center it."))
        # Under a filter the centre goes back to the first listed entry; a
        # linked entry the filter leaves out still becomes the centre.
        app.execute("document.querySelector('#pk-kind [data-id=\"decision\"]').click();")
        app.wait_for("document.querySelector('.kg-project-map')?.dataset.kgCentre === 'decision/db'"
                     " && !!document.querySelector('.kg-project-map [data-kg-node=\"gotcha/locks\"]')", timeout=60)
        app.execute("document.querySelector('.kg-project-map [data-kg-node=\"gotcha/locks\"]')"
                    ".dispatchEvent(new MouseEvent('click', {bubbles: true}));")
        app.wait_for("document.querySelector('.kg-project-map')?.dataset.kgCentre === 'gotcha/locks'"
                     " && !!document.querySelector('.kg-project-map .kg-root[data-kg-node=\"gotcha/locks\"]')", timeout=60)
        self.assertIn("Readers wait for the writer", app.text_content(".kg-project-map .kg-centre"))
        app.execute("document.querySelector('#pk-kind [data-id=\"all\"]').click();")
        app.execute("document.querySelector('#pk-show [data-id=\"list\"]').click();")
        app.wait_for("!!document.querySelector('#pk-rows')")

    def test_intelligence_tab_and_knowledge_actions(self):
        app = self.app
        self.open_project_knowledge()
        app.wait_for("!!document.querySelector('.ui-tab[data-project-tab=\"intel\"]')")
        app.execute("document.querySelector('.ui-tab[data-project-tab=\"intel\"]').click();")

        # The index state as the tool reports it.
        app.wait_for("!!document.querySelector('#in-index .in-index-rows')", timeout=60)
        self.assertEqual(app.execute("return [...document.querySelectorAll('#in-index li')].map(e => e.textContent);"),
                         ["Code graph ready", "Text search not built"])
        self.assertIn("12 files", app.text_content("#in-index"))
        # Building the index does not ask its state again before 30 seconds are up.
        statuses = sum(a.get("action") == "status" for a in self.tool_calls("ctx_index"))
        app.execute("document.querySelector('[data-in=\"build\"]').click();")
        app.wait_for("!!document.querySelector('#in-index-note')", timeout=60)
        calls = self.tool_calls("ctx_index")
        self.assertEqual([a.get("action") for a in calls].count("build"), 1)
        self.assertEqual(sum(a.get("action") == "status" for a in calls), statuses)

        # Explain this: the places the compose answer ranks.
        app.execute("const q = document.getElementById('in-question'); q.value = 'How is the store opened?';"
                    "document.querySelector('[data-in=\"explain\"]').click();")
        app.wait_for("document.querySelectorAll('#in-code-card .in-places li').length === 2", timeout=60)
        self.assertEqual(app.execute("return [...document.querySelectorAll('#in-code-card .in-places li')].map(e => e.textContent);"),
                         ["src/db.rs:3", "src/main.rs"])
        self.assertEqual(self.tool_calls("ctx_compose")[-1], {"task": "How is the store opened?", "path": self.project})

        # A source: GitHub's open issues as a snapshot, the title escaped.
        app.execute("document.querySelector('[data-in=\"list\"]').click();")
        app.wait_for("document.querySelectorAll('#in-source-card .in-item').length === 1", timeout=60)
        self.assertIn("Crash on <start>", app.text_content("#in-source-card .in-item a"))
        self.assertIn("More exist than shown.", app.text_content("#in-source-card"))
        # Remembering is offered (by the tool), so an item can become an entry.
        self.assertEqual(app.text_content("#in-source-card [data-in-remember]").strip(), "Remember")
        # This Ondrel lists no policies: the Policies box gives the update hint.
        app.wait_for("(document.querySelector('.in-body [data-pl-rules]')?.textContent || '')"
                     ".includes('Update to Ondrel 3.12.6 or newer to see the project\\'s policies here.')", timeout=60)
        # The policy the companion enforces for this folder.
        app.wait_for("!!document.querySelector('#in-enforced')", timeout=60)
        self.assertEqual(app.execute("return [...document.querySelectorAll('#in-enforced dd')].map(e => e.textContent);"),
                         ["This vault's own policy for @acme/proj · Version 3", "Your team, the vault's entry in its policy",
                          "In force, signed with key team-key-1 and verified", "With the periodic pull from your team", "Not yet"])
        query = self.tool_calls("ctx_provider")[-1]
        self.assertEqual(query, {"action": "query", "provider": "github", "resource": "issues", "mode": "snapshot",
                                 "limit": 50, "state": "open"})
        app.screenshot("intel-tab")

        # A new entry from the Knowledge tab, its key made from the text.
        app.execute("document.querySelector('.ui-tab[data-project-tab=\"knowledge\"]').click();")
        app.wait_for("!!document.querySelector('[data-in-new]')", timeout=30)
        app.execute("document.querySelector('[data-in-new]').click();")
        app.wait_for("!!document.getElementById('in-kn-value')")
        app.execute("document.getElementById('in-kn-value').value = 'Backups run at night';"
                    "document.querySelector('.ui-veil [data-action=\"remember\"]').click();")
        app.wait_for("!!document.querySelector('#pk-rows [data-kn-entry=\"fact/backups-run-at-night\"]')", timeout=60)

        # Remove an entry from its sheet, after the confirmation.
        app.execute("document.querySelector('#pk-rows [data-kn-entry=\"procedure/backup\"]').click();")
        app.wait_for("!!document.querySelector('#kg-sheet [data-in-entry=\"remove\"]')", timeout=60)
        actions = app.execute("return [...document.querySelectorAll('#kg-sheet [data-in-entry]')].map(e => e.dataset.inEntry);")
        self.assertEqual(actions, ["edit", "history", "remove"])
        app.screenshot("intel-entry-actions")
        app.execute("document.querySelector('#kg-sheet [data-in-entry=\"remove\"]').click();")
        app.wait_for("!!document.querySelector('.ui-veil [data-action=\"remove\"]')")
        self.assertIn(f"Ondrel forgets procedure/backup in {self.project}.", app.text_content(".ui-veil .ui-dialog-b"))
        app.execute("document.querySelector('.ui-veil [data-action=\"remove\"]').click();")
        app.wait_for("!document.querySelector('#pk-rows [data-kn-entry=\"procedure/backup\"]')", timeout=60)
        self.assertEqual(self.tool_calls("ctx_knowledge")[-1], {"action": "remove", "category": "procedure", "key": "backup"})
        app.execute("document.querySelector('#kg-sheet [data-kg-close]')?.click();")


if __name__ == "__main__":
    unittest.main()
