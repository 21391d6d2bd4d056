"""The project settings sheet's Rules section against the companion stand-in:
opened from the project page, it shows the Cloud, project and personal layers
and the recorded changes; adding a project rule with a quote in its reason
sends the change at the layer's revision and says it was saved. The
Intelligence tab draws the same layers, and the project page's settings
button opens the sheet from there too."""
import json
import os
import unittest

import harness
from base import _Display
from test_tasks_page import STANDIN_DIR, TasksWorld, js_click

LAYERS = {
    "cloud": {"state": "in_force", "signature": "verified", "key_id": "k7", "vault": "team/app", "version": 3,
              "rules": [{"id": "cloud:secrets", "name": "secrets", "match": "secrets/**", "action": "never_send",
                         "origin": {"vault": "team/app", "version": 3}, "locked": True}]},
    "project": {"rules": [{"id": "project:logs", "name": "logs", "match": "logs/**", "action": "exclude",
                           "origin": {"level": "project"}}],
                "revision": "p1", "editable": True, "exists": True, "file": ".ondrel/rules.json"},
    "personal": {"rules": [], "revision": "u1", "editable": True, "enforced": False},
}
POLICY_VERBS = [{"verb": v, "via": ["cli"]} for v in ("layers", "change", "history")]


def palette_pick(app, query, test):
    """Types the query into the palette and picks the first option for which
    the script `test` (of `o`) holds."""
    js_click(app, "#tb-search")
    app.wait_for("!!document.querySelector('#pal-q')", timeout=30)
    app.send_keys("#pal-q", query)
    options = "[...document.querySelectorAll('.ui-palette-o')]"
    app.wait_for(f"{options}.some(o => {test})", timeout=30)
    app.execute(f"{options}.find(o => {test}).click();")


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class PolicyRules(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import shutil
        import tempfile
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-rules-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        world.scenario(commands={"policy": POLICY_VERBS}, policies={"layers": LAYERS})
        world.store([], [])
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def log_lines(self):
        path = os.path.join(self.world.data, "standin.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_the_sheet_shows_the_layers_and_adds_a_rule(self):
        app = self.app
        palette_pick(app, "app", "o.textContent.trim().startsWith('app')")
        app.wait_for("!!document.querySelector('#view-project [data-project-settings]')", timeout=30)
        js_click(app, "#view-project [data-project-settings]")
        sheet = ".ui-dialog.is-sheet"
        app.wait_for(f"!!document.querySelector('{sheet} [data-pl-act=\"add\"]')", timeout=90)
        self.assertEqual(app.text_content(f"{sheet} h2").strip(), "Project settings · app")
        body = app.text_content(f"{sheet} #pl-rules")
        for words in ("In force · signed by key k7", "Set in Cloud team/app · version 3", "never send", "secrets/**",
                      "Locked · from vault team/app · version 3", "Project rules", "logs/**", "this project",
                      "Shown and stored; Ondrel does not apply them yet.", ".ondrel/rules.json", "Changes (1)"):
            self.assertIn(words, body)
        # Escape in the rule form closes the form, not the sheet under it.
        js_click(app, f"{sheet} [data-pl-act=\"add\"][data-pl-level=\"project\"]")
        app.wait_for("!!document.querySelector('#pl-f-name')", timeout=30)
        app.key("Escape")
        app.wait_for("!document.querySelector('#pl-f-name')")
        self.assertTrue(app.execute(f"return !!document.querySelector('{sheet}');"))
        js_click(app, f"{sheet} [data-pl-act=\"add\"][data-pl-level=\"project\"]")
        app.wait_for("!!document.querySelector('#pl-f-name')", timeout=30)
        app.send_keys("#pl-f-name", "builds")
        app.send_keys("#pl-f-match", "build/**")
        app.send_keys("#pl-f-reason", "it's generated")
        app.execute("[...document.querySelectorAll('.ui-dialog [data-action=\"save\"]')].pop().click();")
        app.wait_for(f"(document.querySelector('{sheet} .pl-outcome')?.textContent || '').includes('Added project rule builds')",
                     timeout=90)
        changes = [l["policy_change"] for l in self.log_lines() if "policy_change" in l]
        self.assertEqual(len(changes), 1)
        self.assertEqual((changes[0]["level"], changes[0]["op"], changes[0]["expected_revision"]), ("project", "add", "p1"))
        self.assertEqual(changes[0]["rule"], {"name": "builds", "match": "build/**", "action": "exclude",
                                              "reason": "it's generated"})
        app.screenshot("policy-rules")
        app.execute("document.querySelector('.ui-dialog.is-sheet [data-action=\"cancel\"]').click();")
        app.wait_for("!document.querySelector('.ui-dialog.is-sheet')")

    def test_the_intelligence_tab_draws_the_layers_and_the_page_opens_the_sheet(self):
        app = self.app
        palette_pick(app, "app", "o.textContent.trim().startsWith('app')")
        app.wait_for("!!document.querySelector('#view-project .ui-tab[data-project-tab=\"intel\"]')", timeout=30)
        js_click(app, "#view-project .ui-tab[data-project-tab=\"intel\"]")
        # The same layers as the sheet, drawn in the tab's Policies section.
        box = "#view-project [data-pl-rules][data-pl-place=\"tab\"]"
        app.wait_for(f"(document.querySelector('{box}')?.textContent || '').includes('logs/**')", timeout=90)
        body = app.text_content(box)
        for words in ("In force · signed by key k7", "never send", "secrets/**", "Project rules", "this project",
                      "Your rules", "Changes ("):
            self.assertIn(words, body)
        self.assertTrue(app.execute(f"return !!document.querySelector('{box} [data-pl-act=\"add\"][data-pl-level=\"project\"]');"))
        app.screenshot("policy-rules-intel-tab")
        # The project page's own settings button opens the sheet.
        js_click(app, "#view-project [data-project-settings]")
        sheet = ".ui-dialog.is-sheet"
        app.wait_for(f"(document.querySelector('{sheet} #pl-rules')?.textContent || '').includes('logs/**')", timeout=60)
        self.assertEqual(app.text_content(f"{sheet} h2").strip(), "Project settings · app")
        app.execute(f"document.querySelector('{sheet} [data-action=\"cancel\"]').click();")
        app.wait_for(f"!document.querySelector('{sheet}')")


if __name__ == "__main__":
    unittest.main()
