"""The Rules view against the companion stand-in: the team's decisions from
Ondrel beside the project's records, a record that cannot be read and one
that is skipped; a new rule saved as a draft in the project and read back,
and the same id refused with the core's sentence while the form keeps what
was typed. Then the project's plans: a plan that would be refused is not
sent and stays in the editor, a published plan offers its parts to their
agents, a release hands one over, the next version supersedes it, and a
release whose text changed meanwhile is refused and says so; a send Ondrel
did not confirm is not sent again before the plans are read again."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from base import STANDIN_DIR, _Display
from test_tasks_page import TasksWorld, js_click

ROUTES = [
    {"kind": "decisions.list", "method": "GET", "path": "/v1/local/decisions", "params": ["project_root"]},
    {"kind": "cloud.plan.updates", "method": "GET", "path": "/v1/local/cloud/plan/updates", "params": ["project_root"]},
]
TEAM = [
    {"id": "dec-team-tabs", "title": "Tabs for indents", "statement": "Indent with tabs.", "status": "active"},
    {"id": "dec-old", "title": "Old rule", "statement": "Gone.", "status": "superseded"},
]
PLAN_VERBS = [{"verb": v, "via": ["cli"]} for v in ("publish", "release", "updates")]
DIALOG = ".ui-dialog"


def texts(app, css):
    return app.execute("return [...document.querySelectorAll(arguments[0])].map(e => e.textContent);", css)


def set_value(app, css, value):
    app.execute("const e = document.querySelector(arguments[0]); e.value = arguments[1];"
                " e.dispatchEvent(new Event('input', {bubbles: true}));", css, value)


def click_action(app, action):
    app.execute(f"[...document.querySelectorAll('{DIALOG} [data-action=\"{action}\"]')].pop().click();")


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class RulesAndPlans(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-rules-plans-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        decisions = os.path.join(world.shared, ".ondrel", "decisions")
        write(os.path.join(decisions, "dec-team-tabs.toml"),
              'id = "dec-team-tabs"\ntitle = "Tabs for indents"\nstatement = """\nIndent with tabs."""\n')
        write(os.path.join(decisions, "dec-broken.toml"), 'id = "dec-other"\ntitle = "Half\n')
        write(os.path.join(cls.root, "dec-linked.toml"), 'id = "dec-linked"\n')
        os.symlink(os.path.join(cls.root, "dec-linked.toml"), os.path.join(decisions, "dec-linked.toml"))
        cls.set_scenario()
        world.store([], [])
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute("document.querySelector(\"#side [data-go='rules']\").click();")
        cls.app.wait_for("!!document.querySelector('#rl-records')", timeout=90)

    @classmethod
    def set_scenario(cls, **extra):
        cls.world.scenario(routes=ROUTES, commands={"cloud.plan": PLAN_VERBS}, plan_store=True,
                           answers={"decisions.list": {"decisions": TEAM}}, **extra)

    def plan_log(self, verb):
        path = os.path.join(self.world.data, "standin.log")
        with open(path) as f:
            lines = [json.loads(line) for line in f if line.strip()]
        return [l for l in lines if l.get("plan") == verb]

    def test_1_rules_show_and_a_draft_is_saved_once(self):
        app = self.app
        app.wait_for("!!document.querySelector('#rl-team')", timeout=60)
        self.assertEqual(app.execute("return document.getElementById('rl-project').selectedOptions[0].textContent;"), "app")
        team = app.text_content("#rl-team")
        for words in ("Tabs for indents", "Binding for every agent", "Also in this project", "Old rule", "Superseded"):
            self.assertIn(words, team)
        records = texts(app, "#rl-records .rl-rule")
        self.assertEqual(len(records), 2)
        self.assertIn("Not followed: line 2: the value of title cannot be read; its id dec-other is not its file name",
                      records[0])
        self.assertIn("In the team's list", records[1])
        self.assertIn("dec-linked.toml", app.text_content("#rl-skipped"))

        js_click(app, "[data-rl-act='new-rule']")
        app.wait_for("!!document.querySelector('#rl-d-title')")
        set_value(app, "#rl-d-title", "Keep secrets out of logs")
        self.assertEqual(app.execute("return document.querySelector('#rl-d-id').value;"), "dec-keep-secrets-out-of-logs")
        set_value(app, "#rl-d-statement", 'Never write a token to a log file, not even "redacted".')
        click_action(app, "save")
        app.wait_for(harness.toast_shown(
            "Draft saved in .ondrel/decisions/drafts/dec-keep-secrets-out-of-logs.toml. It stays on this computer."),
            timeout=60)
        path = os.path.join(self.world.shared, ".ondrel", "decisions", "drafts", "dec-keep-secrets-out-of-logs.toml")
        with open(path) as f:
            text = f.read()
        self.assertTrue(text.startswith('id = "dec-keep-secrets-out-of-logs"\n'))
        self.assertIn('statement = "Never write a token to a log file, not even \\"redacted\\"."', text)
        app.wait_for("(document.querySelector('#rl-drafts')?.textContent || '').includes('Keep secrets out of logs')",
                     timeout=60)

        # The same id again, then a record's id: refused with the core's
        # sentence, the form open with what was typed, nothing written.
        js_click(app, "[data-rl-act='new-rule']")
        app.wait_for("!!document.querySelector('#rl-d-title')")
        set_value(app, "#rl-d-title", "Keep secrets out of logs")
        set_value(app, "#rl-d-statement", "A second text.")
        for rule_id, sentence in [
            ("dec-keep-secrets-out-of-logs",
             ".ondrel/decisions/drafts/dec-keep-secrets-out-of-logs.toml is already there. Pick another id."),
            ("dec-team-tabs", ".ondrel/decisions/dec-team-tabs.toml is already there. Pick another id."),
            ("dec-Bad", "The id must start with dec- and use lowercase words joined by hyphens."),
        ]:
            with self.subTest(id=rule_id):
                set_value(app, "#rl-d-id", rule_id)
                click_action(app, "save")
                app.wait_for(f"document.querySelector('#rl-d-note')?.textContent === {json.dumps(sentence)}", timeout=60)
                self.assertEqual(app.execute("return document.querySelector('#rl-d-statement').value;"), "A second text.")
        with open(path) as f:
            self.assertEqual(f.read(), text)
        app.screenshot("rules-draft-refused")
        click_action(app, "cancel")
        app.wait_for(f"!document.querySelector('{DIALOG} #rl-d-title')")

    def test_2_a_plan_is_published_offered_released_and_superseded(self):
        app = self.app
        app.wait_for("!!document.querySelector(\"[data-rl-act='new-plan']\")", timeout=60)
        js_click(app, "[data-rl-act='new-plan']")
        app.wait_for("!!document.querySelector('#rl-editor')")
        set_value(app, "#rl-e-title", "Ship search")
        set_value(app, "#rl-e-goal", "Search works end to end.")
        set_value(app, "#rl-e-decisions", "dec-team-tabs")
        set_value(app, "#rl-p0-slot", "all")
        set_value(app, "#rl-p0-role", "backend")
        set_value(app, "#rl-p0-brief", "Build the index.")
        set_value(app, "#rl-p0-worker", "agent-7")
        js_click(app, "[data-rl-act='add-part']")
        app.wait_for("!!document.querySelector('#rl-p1-slot')")
        set_value(app, "#rl-p1-slot", "ui")
        set_value(app, "#rl-p1-role", "web")
        set_value(app, "#rl-p1-brief", "Draw the results.")
        set_value(app, "#rl-p1-worker", "agent-8")
        js_click(app, "[data-rl-act='publish']")
        app.wait_for("document.querySelector('#rl-e-note')?.textContent === 'Not delivered: a part has no valid name of its own.'")
        self.assertEqual(self.plan_log("publish"), [])
        # Nothing typed was lost.
        self.assertEqual(app.execute("return document.querySelector('#rl-p1-brief').value;"), "Draw the results.")
        app.execute("document.querySelector('#rl-e-note').scrollIntoView();")
        app.screenshot("rules-plan-editor")
        set_value(app, "#rl-p0-slot", "api")
        js_click(app, "[data-rl-act='publish']")
        app.wait_for(harness.toast_shown("Published version 1 of “Ship search”."), timeout=60)
        sent = json.loads(self.plan_log("publish")[-1]["stdin"])
        self.assertEqual(list(sent), ["idempotency_key", "body"])
        self.assertEqual(sent["body"], {"title": "Ship search", "goal": "Search works end to end.",
                                        "decisions": ["dec-team-tabs"], "sessions": [
                                            {"slot": "api", "role": "backend", "brief": "Build the index.",
                                             "folder": None, "worker_id": "agent-7"},
                                            {"slot": "ui", "role": "web", "brief": "Draw the results.", "folder": None,
                                             "worker_id": "agent-8"}]})

        offer = "[data-rl-act='release'][data-rl-agent='agent-7']"
        app.wait_for(f"!!document.querySelector(\"{offer}\")", timeout=60)
        self.assertIn("version 1", app.text_content("#rl-plan-list"))
        js_click(app, offer)
        app.wait_for(f"(document.querySelector('{DIALOG}')?.textContent || '').includes('Brief for api: Build the index.')")
        click_action(app, "release")
        app.wait_for(harness.toast_shown("Released to agent-7."), timeout=60)
        app.wait_for(f"!document.querySelector(\"{offer}\")", timeout=60)
        released = json.loads(self.plan_log("release")[-1]["stdin"])
        self.assertEqual((released["version"], released["goal"], released["brief"]),
                         (1, "Search works end to end.", "Build the index."))
        self.assertIn("agent-7 (api): released", app.text_content("#rl-plan-list"))

        # The next version from the published one.
        js_click(app, "[data-rl-act='edit-plan']")
        app.wait_for("!!document.querySelector('#rl-editor')")
        self.assertEqual(app.execute("return document.querySelector('#rl-p1-brief').value;"), "Draw the results.")
        set_value(app, "#rl-e-goal", "Search works end to end, fast.")
        js_click(app, "[data-rl-act='publish']")
        app.wait_for(harness.toast_shown("Published version 2 of “Ship search”."), timeout=60)
        sent = json.loads(self.plan_log("publish")[-1]["stdin"])
        self.assertEqual((sent["supersedes_version"], list(sent)[:3]),
                         (1, ["idempotency_key", "plan_id", "supersedes_version"]))
        offer = "[data-rl-act='release'][data-rl-agent='agent-8']"
        app.wait_for(f"(document.querySelector('#rl-plan-list')?.textContent || '').includes('version 2')"
                     f" && !!document.querySelector(\"{offer}\")", timeout=60)

        # Ondrel's text changes after the page read it: the release is refused.
        store_path = os.path.join(self.world.data, "standin-plans.json")
        with open(store_path) as f:
            store = json.load(f)
        for plans in store["roots"].values():
            for plan in plans["plans"]:
                plan["goal"] = "Something else."
        with open(store_path, "w") as f:
            json.dump(store, f)
        releases = len(self.plan_log("release"))
        js_click(app, offer)
        app.wait_for(f"!!document.querySelector('{DIALOG} [data-action=\"release\"]')")
        click_action(app, "release")
        note = "Not released: the text Ondrel holds is not the one you confirmed, so nothing was sent."
        app.wait_for(f"(document.querySelector('#rl-plan-list')?.textContent || '').includes({json.dumps(note)})",
                     timeout=60)
        self.assertEqual(len(self.plan_log("release")), releases)
        app.execute("document.querySelector('#rl-plans').scrollIntoView();")
        app.screenshot("rules-plans")

    def test_3_an_unconfirmed_send_waits_for_the_plans_to_be_read(self):
        # Ondrel keeps the plan but ends as if it failed, and the plans take
        # a while to read: Publish stays off until they show what happened.
        app = self.app
        self.set_scenario(plan_publish_unconfirmed=True, plan_updates_sleep_ms=3000)
        self.addCleanup(self.set_scenario)
        app.wait_for("!!document.querySelector(\"[data-rl-act='new-plan']\")", timeout=60)
        js_click(app, "[data-rl-act='new-plan']")
        app.wait_for("!!document.querySelector('#rl-editor')")
        set_value(app, "#rl-e-title", "Fix login")
        set_value(app, "#rl-e-goal", "Sign-in works again.")
        set_value(app, "#rl-p0-slot", "api")
        set_value(app, "#rl-p0-role", "backend")
        set_value(app, "#rl-p0-brief", "Find the fault.")
        sends = len(self.plan_log("publish"))
        js_click(app, "[data-rl-act='publish']")
        note = ("Ondrel did not confirm the plan; it may have been published. "
                "Look at the plans before you send it again.")
        app.wait_for(f"document.querySelector('#rl-e-note')?.textContent === {json.dumps(note)}", timeout=60)
        publish = "document.querySelector(\"[data-rl-act='publish']\")"
        self.assertTrue(app.execute(f"return {publish}.disabled;"))
        js_click(app, "[data-rl-act='publish']")
        app.wait_for("(document.querySelector('#rl-plan-list')?.textContent || '').includes('Fix login')", timeout=60)
        app.wait_for(f"!{publish}.disabled", timeout=30)
        self.assertEqual(len(self.plan_log("publish")), sends + 1)
        app.execute("document.querySelector('#rl-e-note').scrollIntoView({block: 'center'});")
        app.screenshot("rules-plan-unconfirmed")


if __name__ == "__main__":
    unittest.main()
