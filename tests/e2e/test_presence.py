"""Who works on other computers, in the side bar: the team's workers that
the companion stand-in's presence document names, a shared project's ones
among its sessions and the rest with the sessions outside any project, the
person's own workers left out; escaped where they enter the page. The project
page lists its workers under "On other computers" in its Sessions tab, and
only there, and keeps the rows as they are while a menu is open. The Orchestrator's panel lists the team's agents at
work under "Working", with their roles and machines."""
import copy
import json
import os
import time
import unittest

import harness
from base import StandinWorld

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class PresenceTest(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-presence-")
        project = os.path.join(cls.home, "work", "web")
        os.makedirs(project)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": project, "name": "web", "vault": "web"}],
                       "sessions": [{"id": "q1", "kind": "shell", "name": "Orchestrator · Main", "cwd": "", "queen": True,
                                     "conv": "cloud"}],
                       "queenConvs": [{"id": "cloud", "title": "Main", "named": "person", "created": 1, "used": 1}]}, f)
        cls.scenario = {
            "presence_workers": [
                {"worker_id": "wkr_team", "state": "active", "last_seen": "2030-01-01T10:00:00Z", "person_name": "Mia <b>",
                 "machine_name": "gpu-box.lan", "address": "acme/#web", "working_on": "the parser"},
                {"worker_id": "wkr_else", "state": "idle", "last_seen": "2030-01-01T09:00:00Z", "instance": "pi"},
                {"worker_id": "wkr_mine", "state": "active", "last_seen": "2030-01-01T11:00:00Z"},
                {"worker_id": "wkr_rev", "kind": "agent", "state": "active", "last_seen": "2030-01-01T08:00:00Z",
                 "display_name": "Night reviewer", "role": "code_reviewer", "instance": "ci-7.lan"},
                {"worker_id": "wkr_dev", "kind": "agent", "state": "active", "last_seen": "2030-01-01T07:00:00Z",
                 "role": "developer", "instance": "build2"},
                {"worker_id": "wkr_ada", "kind": "person", "state": "active", "last_seen": "2030-01-01T06:00:00Z",
                 "person_name": "Ada", "instance": "laptop"},
            ],
            "worker_list_out": "wkr_mine running\n",
            # The daemon has no presence route: the command line lists the read.
            "capabilities_cli": {"json": {"kinds": ["cloud.presence"]}},
        }
        cls.write_standin_scenario(cls.scenario)
        cls.start_standin_app()

    def test_the_side_bar_lists_other_computers_workers(self):
        app = self.app
        app.wait_for("document.querySelectorAll('#side-sessions [data-worker]').length === 5", timeout=60)
        rows = app.execute("return [...document.querySelectorAll('#side-sessions [data-worker]')]"
                           ".map(r => [r.dataset.worker, r.closest('[data-group]').dataset.group,"
                           " r.innerText.replace(/\\s+/g, ' ').trim()]);")
        self.assertEqual([r[0] for r in rows], ["wkr_team", "wkr_else", "wkr_rev", "wkr_dev", "wkr_ada"])
        # The shared project's worker among its sessions, the others with
        # the sessions outside any project.
        project = os.path.join(self.home, "work", "web")
        self.assertEqual([r[1] for r in rows], ["p:" + project] + ["p:-"] * 4)
        self.assertIn("Mia <b> · gpu-box", rows[0][2])
        self.assertIn("Working", rows[0][2])
        self.assertIn("wkr_else · pi Idle", rows[1][2])
        # Each row as on the project page: what it works on, the badge of a
        # worker with no person, its age, and the hover text.
        self.assertIn("working on the parser", rows[0][2])
        self.assertNotIn("Other computer", rows[0][2])
        self.assertIn("Other computer", rows[1][2])
        self.assertRegex(rows[1][2], r"\d+ (min|h|d) ago")
        tip = app.execute("return document.querySelector('#side-sessions [data-worker=wkr_team]').title;")
        self.assertIn("working on the parser", tip)
        self.assertIn("Last seen ", tip)
        self.assertFalse(app.execute("return !!document.querySelector('#side-sessions b');"))
        app.screenshot("presence-side-bar")

    def test_her_panel_lists_the_agents_at_work_elsewhere(self):
        app = self.app
        app.open_session("q1", row="#side-queen [data-queen-session")
        app.wait_for("document.querySelectorAll('#insp-working [data-working-worker]').length === 3", timeout=60)
        rows = app.execute("return [...document.querySelectorAll('#insp-working [data-working-worker]')]"
                           ".map(r => [r.dataset.workingWorker, [...r.querySelectorAll('.ui-row-t, .ui-row-s')]"
                           ".map(e => e.textContent).join(' | ')]);")
        # Agents only, the person Ada left out; named by display name, else
        # role, else "Agent".
        self.assertEqual([r[0] for r in rows], ["wkr_team", "wkr_rev", "wkr_dev"])
        # The machine is the instance, whole; none without one.
        self.assertEqual(rows[0][1], "Agent")
        self.assertEqual(rows[1][1], "Night reviewer | Code Reviewer · ci-7.lan")
        self.assertEqual(rows[2][1], "Developer | build2")

    def test_the_project_page_keeps_its_rows_while_a_menu_is_open(self):
        app = self.app
        project = os.path.join(self.home, "work", "web")
        entry = f"#side-projects [data-project={json.dumps(project)}]"
        app.click_until(entry, "document.getElementById('app').dataset.view === 'project'")
        app.show_project_tab("sessions")
        rows = "document.querySelectorAll('#presence-section li.pr-row').length"
        app.wait_for(f"{rows} === 1", timeout=60)
        self.assertEqual(app.text_content("#presence-section .pr-head").split(), ["On", "other", "computers", "1"])
        app.execute("document.querySelector('#presence-section li.pr-row').dataset.probe = '1';")
        # A render pass with the list unchanged (the project opened again):
        # the row stays.
        app.click(entry)
        probe = "!!document.querySelector('#presence-section li.pr-row[data-probe]')"
        self.assertTrue(app.execute(f"return {probe};"))
        app.screenshot("presence-sessions-tab")
        # The section belongs to the Sessions tab: the other tabs do not show it.
        shown = "!!document.querySelector('#presence-section')?.offsetParent"
        for tab in ("files", "git", "tasks"):
            app.show_project_tab(tab)
            self.assertFalse(app.execute(f"return {shown};"), tab)
        app.screenshot("presence-tasks-tab")
        app.show_project_tab("sessions")
        app.wait_for(f"{rows} === 1", timeout=30)

        later = copy.deepcopy(self.scenario)
        later["presence_workers"].append({"worker_id": "wkr_new", "state": "active", "last_seen": "2030-01-01T10:30:00Z",
                                          "address": "acme/#web"})
        app.execute("const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
                    "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                    " clientX: r.left + 20, clientY: r.top + 8}));", entry)
        app.wait_for("!!document.querySelector('.ui-menu')")
        app.execute("document.querySelector('#presence-section li.pr-row').dataset.probe = '2';")
        try:
            self.write_standin_scenario(later)
            time.sleep(13)  # past the next ask
            self.assertTrue(app.execute("return !!document.querySelector('.ui-menu');"))
            self.assertEqual(app.execute(f"return {rows};"), 1)
            self.assertTrue(app.execute(f"return {probe};"))
            self.assertFalse(app.execute("return !!document.querySelector('#side-sessions [data-worker=wkr_new]');"))
            # Once the menu closes, the new worker comes.
            app.execute("document.body.click();")
            app.wait_for("!document.querySelector('.ui-menu')")
            app.wait_for(f"{rows} === 2", timeout=30)
            app.wait_for("!!document.querySelector('#side-sessions [data-worker=wkr_new]')", timeout=30)
        finally:
            self.write_standin_scenario(self.scenario)


if __name__ == "__main__":
    unittest.main()
