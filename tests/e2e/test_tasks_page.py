"""The Tasks page against the companion stand-in with one shared and one
local-only project: the header's facts and stages, cards opened with their
rows, accepting (pending, then confirmed; a second quick click refused), a
rate-limited accept that is queued and sent later, reason forms, labels and
priority, proposing (with the fall-back from the signed proposal and "You"
as creator after a reload), the pickup notice, "Done" with 40 cards, and a
session started on a task with real Claude Code against the scripted model."""
import json
import os
import time
import unittest

import harness
from base import _Display, start_claude_world

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


def write_json(path, doc):
    """Whole, through a temporary name: the stand-in may read it meanwhile."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


def task(n, state, title, **extra):
    t = {"number": n, "state": state, "title": title, "priority": "normal", "labels": [], "origin": "agent",
         "updated": "2026-01-01T00:00:00Z"}
    t.update(extra)
    return t


class TasksWorld:
    """A home with the stand-in on PATH, two projects in the workspace and the
    stand-in's task store and scenario."""

    def seed(self, home):
        self.home = home
        self.shared = os.path.join(home, "work", "app")
        self.local = os.path.join(home, "work", "tools")
        for d in (self.shared, self.local):
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(home, ".bash_profile"), "a") as f:
            f.write(f"\nexport PATH='{STANDIN_DIR}':\"$PATH\"\n")
        if not os.path.exists(os.path.join(home, ".profile")):
            with open(os.path.join(home, ".profile"), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\n")
        self.data = os.path.join(home, ".ondrel")
        write_json(os.path.join(home, ".local", "share", "com.ondrel.workspace", "workspace.json"), {
            "version": 1, "onboarded": True,
            "projects": [{"root": self.shared, "name": "app"}, {"root": self.local, "name": "tools"}]})

    def scenario(self, **extra):
        # No daemon routes: the cloud status is read through the command line,
        # which answers each project's part.
        doc = {"routes": [],
               "cloud_json": {"ok": True, "connected": True, "user": {"id": "ada@example.org"}, "org": {"id": "acme"},
                              "role": "owner", "org_slug": "acme", "instance": {"id": "inst-1"},
                              "web_url": "https://ondrel.example"},
               "cloud_projects": {self.shared: {"shared": True, "vault": "team/app"},
                                  self.local: {"shared": False}},
               "commands": {"tasks": [{"verb": "priority", "via": ["cli"]}],
                            "cloud.tasks": [{"verb": "priority", "via": ["cli"]}]},
               "worker_json": {"contract": "local-read/1", "kind": "cloud.worker.status", "mode": "paused"}}
        doc.update(extra)
        write_json(os.path.join(self.data, "standin-scenario.json"), doc)

    def store(self, shared, local):
        write_json(os.path.join(self.data, "standin-tasks.json"), {self.shared: shared, self.local: local})

    def read_store(self):
        with open(os.path.join(self.data, "standin-tasks.json")) as f:
            return json.load(f)

    # The card of a task, on the Tasks page of the test's `app`.
    def card(self, key):
        return f"#view-tasks .tk-card[data-tk-key=\"{key}\"]"

    def open_card(self, key):
        if not self.app.execute(f"return !!document.querySelector('{self.card(key)}.is-open');"):
            js_click(self.app, f"{self.card(key)} .tk-card-h")
        self.app.wait_for(f"!!document.querySelector('{self.card(key)}.is-open')")


def js_click(app, css):
    app.execute("document.querySelector(arguments[0]).click();", css)


def facts(app):
    return app.execute("return document.querySelector('#view-tasks .ui-ph-facts')?.textContent || '';")


def cards(app):
    return app.execute("return [...document.querySelectorAll('#view-tasks .tk-card')].map(c => c.dataset.tkKey);")


def open_tasks(app):
    # Clicked again when it does not show: right after a reload the boot's last jobs can still be settling.
    for attempt in range(6):
        app.execute("document.querySelector('#side-nav [data-view=\"tasks\"]').click();")
        try:
            app.wait_for("!!document.querySelector('#view-tasks .tk-page')", timeout=5)
            return
        except AssertionError:
            if attempt == 5:
                raise


# Every toast and every text the Tasks page showed, kept as they come (a
# toast replaces the one before it, and pending marks last only as long as
# the stand-in takes to answer).
SEEN = """
window.__seen = window.__seen || [];
new MutationObserver(() => {
  for (const e of document.querySelectorAll('.ui-toast-t, #view-tasks .tk-line')) {
    const t = e.textContent;
    if (!window.__seen.includes(t)) window.__seen.push(t);
  }
}).observe(document.body, {childList: true, subtree: true, characterData: true});
"""


def toasts_contain(app, text, timeout=60):
    app.wait_for(f"window.__seen.some(t => t.includes({json.dumps(text)}))", timeout=timeout)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class TasksPage(unittest.TestCase, TasksWorld):
    @classmethod
    def setUpClass(cls):
        import tempfile
        import shutil
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-tasks-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        world = TasksWorld()
        world.seed(os.path.join(cls.root, "home"))
        cls.world = world
        world.scenario(task_script=[{
            "when": "tasks decide 4",
            "json": {"contract": "local-read/1", "kind": "error",
                     "error": {"code": "rate_limited", "message": "Rate limited: retry in 1s"}},
            "exit": 1}])
        world.store([task(1, "open", "Fix login", goal="Sign-in works", acceptance="A test covers it"),
                     task(3, "proposed", "Add <b>dark</b> mode", created_by="mia"),
                     task(4, "proposed", "Queue the exports")],
                    [task(1, "open", "Tidy scripts")])
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=world.home)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute(SEEN)
        open_tasks(cls.app)
        cls.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 4", timeout=90)

    def test_1_facts_stages_and_an_opened_card(self):
        text = facts(self.app)
        self.assertIn("4 tasks: 3 shared with your team, 1 only on this computer", text)
        self.assertIn("4 open", text)
        self.assertIn("0 being worked on", text)
        self.assertIn("0 in review", text)
        self.app.wait_for("document.querySelector('#side-nav [data-view=\"tasks\"] .ui-row-c')?.textContent === '4'")
        stages = self.app.execute("return [...document.querySelectorAll('#tk-stages [data-id]')].map(b => b.dataset.id);")
        self.assertEqual(stages, ["open", "work", "review", "done"])
        key = f"{self.world.shared}#1"
        self.open_card(key)
        self.app.wait_for(f"document.querySelector('{self.card(key)}').textContent.includes('Sign-in works')", timeout=30)
        body = self.app.text_content(self.card(key))
        for words in ("Goal", "Done when", "A test covers it", "Created by", "Start a session"):
            self.assertIn(words, body)
        # The action row ends in "Ask the Orchestrator", after "Stop task"
        # (what it does is the last test's).
        labels = self.app.execute(f"return [...document.querySelectorAll('{self.card(key)} .tk-btns button')]"
                                  ".map(b => b.textContent.trim());")
        self.assertEqual(labels[0], "Start a session")
        self.assertEqual(labels[-1], "Ask the Orchestrator")
        self.assertLess(labels.index("Stop task"), len(labels) - 1)
        # Other people's text stays text.
        dark = f"{self.world.shared}#3"
        self.assertEqual(self.app.execute(f"return document.querySelector('{self.card(dark)} b');"), None)
        self.assertIn("Add <b>dark</b> mode", self.app.text_content(self.card(dark)))
        self.app.screenshot("tasks-page")

    def test_2_accept_pending_then_confirmed(self):
        key = f"{self.world.shared}#3"
        self.open_card(key)
        # Two quick clicks: the second is refused while the first is pending.
        accept = f"{self.card(key)} [data-tk-act=accept]"
        self.app.execute("document.querySelector(arguments[0]).click(); document.querySelector(arguments[0]).click();", accept)
        toasts_contain(self.app, "An action on this task is still pending.")
        toasts_contain(self.app, "Accepting · pending")
        toasts_contain(self.app, "#3: Proposal accepted.")
        self.assertEqual(next(t for t in self.world.read_store()[self.world.shared] if t["number"] == 3)["state"], "open")
        self.app.wait_for(f"document.querySelector('{self.card(key)} .tk-line').textContent.startsWith('Open')", timeout=60)

    def test_3_stopping_needs_a_reason(self):
        key = f"{self.world.shared}#1"
        self.open_card(key)
        js_click(self.app, f"{self.card(key)} [data-tk-act=\"stop\"]")
        self.app.wait_for("!!document.querySelector('[data-tk-reason]')")
        # The field opens with the focus, and what is typed outlives a redraw.
        self.app.wait_for("document.activeElement?.matches('[data-tk-reason]')")
        self.app.execute("const i = document.querySelector('[data-tk-reason]'); i.value = 'half a'; "
                         "i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.querySelector('#tk-stages [data-id=\"open\"]').click();")
        self.app.wait_for("document.querySelector('[data-tk-reason]')?.value === 'half a' && "
                          "document.activeElement?.matches('[data-tk-reason]')")
        self.app.execute("document.querySelector('[data-tk-reason]').value = '';")
        self.app.execute("document.querySelector('[data-tk-reason]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));")
        toasts_contain(self.app, "Stopping a task needs a short reason.")
        self.assertEqual(next(t for t in self.world.read_store()[self.world.shared] if t["number"] == 1)["state"], "open")
        self.app.execute("document.querySelector('[data-tk-reason]').dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.app.wait_for("!document.querySelector('[data-tk-reason]')")

    def test_4_rate_limited_accept_is_queued_then_sent(self):
        key = f"{self.world.shared}#4"
        self.open_card(key)
        js_click(self.app, f"{self.card(key)} [data-tk-act=\"accept\"]")
        toasts_contain(self.app, "the action is queued and retries automatically")
        toasts_contain(self.app, "#4: the queued accept was sent after your team's rate limit.", timeout=120)
        self.assertEqual(next(t for t in self.world.read_store()[self.world.shared] if t["number"] == 4)["state"], "open")

    def test_5_labels_and_priority(self):
        key = f"{self.world.shared}#1"
        self.open_card(key)
        field = f"{self.card(key)} [data-tk-labels]"
        # The editors show once the capability document names the priority way.
        self.app.wait_for(f"!!document.querySelector('{field}')", timeout=90)
        self.app.execute(f"const i = document.querySelector('{field}'); i.value = 'bad_label'; "
                         "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));")
        self.app.wait_for(f"document.querySelector('{self.card(key)}').textContent.includes('This label can only use letters a to z')")
        # Typed labels outlive a redraw; Escape gives the task's own back.
        self.app.execute(f"const i = document.querySelector('{field}'); i.focus(); i.value = 'typed, words'; "
                         "i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "document.querySelector('#tk-stages [data-id=\"open\"]').click();")
        self.app.wait_for(f"document.querySelector('{field}')?.value === 'typed, words'")
        self.app.execute(f"document.querySelector('{field}').dispatchEvent(new KeyboardEvent('keydown', {{key: 'Escape', bubbles: true}}));")
        self.app.wait_for(f"document.querySelector('{field}')?.value === ''")
        self.app.execute(f"const i = document.querySelector('{field}'); i.value = 'Big Task, ui'; "
                         "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));")
        deadline = time.time() + 60
        while time.time() < deadline:
            t = next(t for t in self.world.read_store()[self.world.shared] if t["number"] == 1)
            if t["labels"] == ["big-task", "ui"]:
                break
            time.sleep(0.3)
        self.assertEqual(t["labels"], ["big-task", "ui"])
        self.app.execute(f"const s = document.querySelector('{self.card(key)} [data-tk-prio]'); s.value = 'high'; "
                         "s.dispatchEvent(new Event('change', {bubbles: true}));")
        deadline = time.time() + 60
        while time.time() < deadline and next(t for t in self.world.read_store()[self.world.shared] if t["number"] == 1)["priority"] != "high":
            time.sleep(0.3)
        self.app.wait_for(f"document.querySelector('{self.card(key)}').textContent.includes('High')", timeout=60)

    def test_6_propose_checks_and_falls_back(self):
        js_click(self.app, "[data-tk-propose]")
        # The form opens with its title focused.
        self.app.wait_for("document.activeElement?.dataset?.tkForm === 'title'", timeout=5)
        self.app.execute("const i = document.querySelector('[data-tk-form=\"title\"]'); i.value = 'Tiny'; i.dispatchEvent(new Event('input', {bubbles: true}));")
        js_click(self.app, "[data-tk-form-act=\"propose\"]")
        self.app.wait_for("document.querySelector('.tk-form').textContent.includes('The title needs 5 characters or more.')")
        self.app.wait_for("document.querySelector('.tk-form').textContent.includes('Say when it is done')")
        for name, value, error in (("title", "Speed up the build", "The title needs 5 characters or more."),
                                   ("acceptance", "The build takes under a minute", "Say when it is done")):
            self.app.execute(f"const i = document.querySelector('[data-tk-form=\"{name}\"]'); i.value = {json.dumps(value)}; "
                             "i.dispatchEvent(new Event('input', {bubbles: true}));")
            # A valid value takes its field's error away at once, the hint back.
            self.app.wait_for(f"!document.querySelector('.tk-form').textContent.includes({json.dumps(error)})", timeout=2)
        self.assertIn("Required. One line, 5 characters or more.", self.app.text_content(".tk-form"))
        js_click(self.app, "[data-tk-form-act=\"propose\"]")
        toasts_contain(self.app, "Proposed task #5: Speed up the build. Your team sees it now; agents can take it once an owner approves it. Your team sees it as an agent's proposal, not yours.")
        self.app.wait_for(f"!!document.querySelector('{self.card(self.world.shared + '#5')}')", timeout=60)
        self.open_card(f"{self.world.shared}#5")
        self.app.wait_for(f"document.querySelector('{self.card(self.world.shared + '#5')}').textContent.includes('Proposed · from you')")
        # After a reload the task still shows "You" as its creator.
        self.app.reload()
        self.app.execute(SEEN)
        open_tasks(self.app)
        self.app.wait_for(f"!!document.querySelector('{self.card(self.world.shared + '#5')}')", timeout=90)
        self.open_card(f"{self.world.shared}#5")
        self.app.wait_for(f"/Created by\\s*You/.test(document.querySelector('{self.card(self.world.shared + '#5')}').textContent)", timeout=30)

    def test_7_done_shows_forty_and_the_older_count(self):
        # The newest is a reviewer's accepted work on its own branch.
        accepted = {"result": {"summary": "Exports are queued", "evidence": [{"kind": "branch", "ref": "feat/task-54"}]},
                    "verification": {"verdict": "accept", "by": "rev", "reason": "looks right"}}
        self.world.store([task(n, "done", f"Done {n}", updated=f"2026-01-01T00:{n:02d}:00Z", **(accepted if n == 54 else {}))
                          for n in range(10, 55)],
                         [task(1, "open", "Tidy scripts")])
        git = f"git -C {self.world.shared} -c user.email=a@b -c user.name=a"
        os.system(f"{git} init -q -b main && {git} commit -q --allow-empty -m one")
        # Choosing a stage reloads shared lists older than 15 seconds.
        time.sleep(16)
        js_click(self.app, "#tk-stages [data-id=\"done\"]")
        self.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 40", timeout=90)
        self.assertEqual(self.app.text_content("#view-tasks .tk-older").strip(), "5 older")
        self.assertEqual(cards(self.app)[0], f"{self.world.shared}#54")
        self.app.screenshot("tasks-done")

        # Its card opens the pull request from the task: here the folder has
        # another branch out, and the sheet says where the work is.
        key = f"{self.world.shared}#54"
        self.open_card(key)
        button = f"{self.card(key)} [data-tk-act=pull-request]"
        self.app.wait_for(f"document.querySelector('{button}')?.textContent.trim() === 'Open pull request'", timeout=30)
        self.assertIn("is-primary", self.app.execute(f"return document.querySelector('{button}').className;"))
        js_click(self.app, button)
        self.app.wait_for("document.getElementById('gp-sheet-t')?.textContent === 'Open pull request'", timeout=30)
        self.app.wait_for("document.querySelector('.gp-sheet')?.textContent.includes('The work is on feat/task-54')", timeout=30)
        self.app.screenshot("tasks-pull-request")
        js_click(self.app, ".gp-sheet .ui-dialog-f button")
        self.app.wait_for("!document.querySelector('.gp-sheet')", timeout=20)

    def open_project_tab(self, folder):
        app = self.app
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", os.path.basename(folder))
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     f".find(e => e.textContent.includes({json.dumps(app.shown_path(folder))})); o?.click(); return !!o; }})()", timeout=20)
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        app.wait_for("(() => { const t = [...document.querySelectorAll('[data-project-tab=\"tasks\"]')].find(e => e.offsetParent);"
                     " if (t?.classList.contains('is-on')) return true; t?.click(); return false; })()")

    def test_8_a_projects_tasks_tab_by_stage(self):
        self.world.store([task(n, "done", f"Done {n}", updated=f"2026-01-01T00:{n:02d}:00Z") for n in range(20, 31)]
                         + [task(15, "open", "Open one", priority="high"), task(16, "claimed", "Taken")],
                         [task(1, "open", "Tidy scripts")])
        time.sleep(16)  # the shared list is read again once it is a minute old or forced
        js_click(self.app, "#tk-stages [data-id=\"open\"]")
        self.open_project_tab(self.world.shared)
        tab = ".tk-ptab"
        self.app.wait_for(f"document.querySelectorAll('{tab} [data-tk-stage=\"done\"] .tk-card').length === 8", timeout=90)
        self.assertEqual(self.app.execute(f"return [...document.querySelectorAll('{tab} [data-tk-stage]')].map(e => e.dataset.tkStage);"),
                         ["open", "work", "done"])
        self.assertEqual(self.app.text_content(f"{tab} [data-tk-stage=\"done\"] .tk-older").strip(), "3 older")
        # Done is newest first; the tab counts the open tasks.
        first = self.app.execute(f"return document.querySelector('{tab} [data-tk-stage=\"done\"] .tk-card').dataset.tkKey;")
        self.assertEqual(first, f"{self.world.shared}#30")
        self.assertTrue(self.app.text_content(f"{tab} .tk-ptab-line").startswith("Shared with team/app"))
        # The vault's owner is not the signed-in team.
        self.assertEqual(self.app.text_content(f"{tab} .tk-ptab-share"), "Shared from another account")
        self.assertEqual(self.app.text_content('[data-project-tab="tasks"].is-on .ui-tab-c').strip(), "2")
        # "Stop sharing…" is in the page's menu, under Cloud, after "Propose task",
        # not in the tab; it asks first, and keeping the share changes nothing.
        self.assertFalse(self.app.execute(f"return !!document.querySelector('{tab} [data-stop-sharing]');"))
        self.assertEqual(self.project_menu(), ["Propose task", "Stop sharing…"])
        self.assertEqual(self.app.text_content(".ui-menu .ui-menu-h"), "Cloud")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')].find(b => b.textContent === 'Stop sharing…').click();")
        self.app.wait_for("document.querySelector('.ui-dialog h2')?.textContent.startsWith('Stop sharing “')", timeout=20)
        self.assertIn("Notes from this folder that were not sent yet are dropped.", self.app.text_content(".ui-dialog"))
        js_click(self.app, ".ui-dialog [data-action=cancel]")
        self.app.wait_for("!document.querySelector('.ui-dialog')", timeout=20)
        # A card opens in the tab as on the page.
        key = f"{self.world.shared}#15"
        js_click(self.app, f"{tab} .tk-card[data-tk-key=\"{key}\"] .tk-card-h")
        self.app.wait_for(f"!!document.querySelector('{tab} .tk-card[data-tk-key=\"{key}\"].is-open')")
        # Escape in its labels field brings the task's labels back here too.
        labels = f"{tab} [data-tk-labels=\"{key}\"]"
        self.app.wait_for(f"!!document.querySelector('{labels}')", timeout=60)
        self.app.execute(f"const i = document.querySelector('{labels}'); i.focus(); i.value = 'typed, words'; "
                         "i.dispatchEvent(new Event('input', {bubbles: true}));"
                         "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.app.wait_for(f"document.querySelector('{labels}')?.value === ''")
        self.app.screenshot("tasks-project-tab")
        # The tab's "Propose task" opens the form with its title focused.
        js_click(self.app, f"{tab} .tk-ptab-head [data-tk-propose]")
        self.app.wait_for("document.activeElement?.dataset?.tkForm === 'title'", timeout=5)
        js_click(self.app, f"{tab} [data-tk-form-act=\"cancel\"]")
        self.app.wait_for(f"!document.querySelector('{tab} .tk-form')")

        self.open_project_tab(self.world.local)
        self.app.wait_for(f"document.querySelector('{tab} .tk-ptab-line')?.textContent === 'Local to this computer'", timeout=60)
        self.assertEqual(self.app.execute(f"return document.querySelectorAll('{tab} .tk-card').length;"), 1)
        self.assertEqual(self.app.execute(f"return document.querySelectorAll('{tab} [data-stop-sharing]').length;"), 0)
        # Pickup claims shared tasks only: a local project's tab has no pickup notice.
        self.assertEqual(self.app.execute(f"return document.querySelectorAll('{tab} .tk-notice').length;"), 0)
        self.assertEqual(self.project_menu(), ["Propose task"])
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.ui-menu')")

    def project_menu(self):
        """Opens the shown tab's project menu; answers its entries."""
        self.app.wait_for("(() => { if (document.querySelector('.ui-menu')) return true; "
                          "[...document.querySelectorAll('[data-project-menu]')].find(e => e.offsetParent)?.click(); "
                          "return false; })()", timeout=30)
        return self.app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].map(b => b.textContent);")

    def test_9_the_account_row_and_menu(self):
        app = self.app
        app.wait_for("document.querySelector('#side-acct .side-acct-s')?.textContent !== 'Checking…'", timeout=60)
        tip = app.execute("return document.querySelector('#side-acct').title;")
        self.assertTrue(tip.startswith("Team · "), tip)
        # A team account this computer is connected to shows the team section.
        app.wait_for("document.getElementById('team-h')?.hidden === false")
        js_click(app, "#side-acct")
        app.wait_for("!!document.querySelector('.ui-menu')")
        items = app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].map(e => [e.textContent, e.disabled]);")
        self.assertEqual([i[0] for i in items][-2:], ["Open Ondrel in the browser", "Add a team…"])
        self.assertEqual(app.text_content(".ui-menu .ui-menu-h"), "Team")
        app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')].find(e => e.textContent === 'Add a team…').click();")
        app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Sign out and switch account')")
        js_click(app, ".ui-dialog [data-action='cancel']")
        app.wait_for("!document.querySelector('.ui-dialog')")

    def test_9z_ask_the_orchestrator_starts_her(self):
        # Without her running, "Ask the Orchestrator" on a card opens her
        # conversation and starts her (she takes the view: last of all).
        open_tasks(self.app)
        self.app.wait_for("!!document.querySelector('#view-tasks .tk-card')")
        key = self.app.execute("return document.querySelector('#view-tasks .tk-card').dataset.tkKey;")
        self.open_card(key)
        js_click(self.app, f"{self.card(key)} [data-tk-act=\"ask\"]")
        self.app.wait_for("document.getElementById('app').dataset.view === 'session' && "
                          "document.body.innerText.includes('Orchestrator · General')", timeout=30)


def claude_tasks_world(cls, script, prefix):
    """For a test class: real Claude Code against the scripted model
    (`start_claude_world`) in a home seeded as a TasksWorld, its shared
    project trusted; the world, also kept as `cls.world`."""
    start_claude_world(cls, script, prefix)
    world = TasksWorld()
    world.seed(cls.home.path)
    cls.home.trust(world.shared)
    cls.world = world
    world.scenario()
    return world


def claude_installed():
    import sys
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
    import rig
    return bool(rig.claude_binary())


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")) and claude_installed(),
                     "the stand-in or Claude Code is not installed")
class StartOnTask(unittest.TestCase, TasksWorld):
    SCRIPT = [{"text": "On it."}, {"text": "On it."}, {"text": "On it."}, {"text": "On it."}]

    @classmethod
    def setUpClass(cls):
        world = claude_tasks_world(cls, cls.SCRIPT, "ondrel-e2e-tasks-claude-")
        world.store([task(12, "open", "Fix login", goal="Sign-in works", acceptance="A test covers it"),
                     task(13, "open", "Speed up search", goal="Search answers in 100 ms", acceptance="A benchmark shows it")], [])
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=cls.home.path)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        open_tasks(cls.app)
        cls.app.wait_for("document.querySelectorAll('#view-tasks .tk-card').length === 2", timeout=90)

    def test_start_a_session_gives_the_first_prompt(self):
        key = f"{self.world.shared}#12"
        card = f"#view-tasks .tk-card[data-tk-key=\"{key}\"]"
        js_click(self.app, f"{card} .tk-card-h")
        self.app.wait_for(f"!!document.querySelector('{card} [data-tk-act=\"start\"]')", timeout=30)
        js_click(self.app, f"{card} [data-tk-act=\"start\"]")
        deadline = time.time() + 150
        wanted = json.dumps("Work on this shared task in this project.\n\nShared task #12: Fix login\n"
                            "Goal: Sign-in works\nDone when: A test covers it")[1:-1]
        while time.time() < deadline and not any(wanted in json.dumps(r["body"]) for r in self.model.requests("turn")):
            time.sleep(0.5)
        bodies = [b[max(0, b.find("task #12") - 200):b.find("task #12") + 400]
                  for b in (json.dumps(r["body"]) for r in self.model.requests("turn"))]
        self.assertTrue(any(wanted in json.dumps(r["body"]) for r in self.model.requests("turn")), bodies)
        self.assertTrue(any("First claim it with ctx_tasks (action claim, number 12)" in b for b in bodies), bodies)
        names = self.app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(e => e.textContent);")
        self.assertTrue(any("#12 Fix login" in n for n in names), names)
        # The session's inspector lists the task it works on.
        self.app.wait_for("document.querySelector('#insp-tasks:not([hidden]) .tk-insp-t')?.textContent?.startsWith('#12 · Fix login · Shared')", timeout=60)
        self.assertEqual(self.app.text_content("#insp-tasks .tk-insp-l"), "This session's tasks")
        # Its session runs, so the row's one button opens it.
        self.assertEqual(self.app.text_content("#insp-tasks .tk-insp-row [data-tk-act]"), "Open")
        self.assertEqual(self.app.execute("return document.querySelector('#insp-tasks .ui-sec-c')?.title;"),
                         "1 of this session · 2 open in the project")
        self.assertEqual(self.app.text_content("#insp-tasks .tk-insp-foot [data-tk-project]"), "1 more open in the project")
        self.app.screenshot("tasks-started")

    def test_the_new_session_form_starts_on_a_chosen_task(self):
        app = self.app
        # The session the test before started works in the project's folder,
        # which is no repository: a second session there waits until it ends.
        first = app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                            ".find(e => e.textContent.includes('#12 Fix login'))?.dataset.session;")
        if first:
            app.click_until(f'#side-sessions [data-session="{first}"]',
                            "document.querySelector('.sess-name')?.textContent.includes('#12 Fix login') && "
                            "document.getElementById('sess-kill')?.disabled === false", timeout=60)
            # The session header redraws as the session settles; a click on a replaced button is lost.
            app.click_until("#sess-kill", "document.getElementById('sess-resume')?.disabled === false",
                            timeout=20, attempts=3)
        # The session the test before started may still take the view as it
        # settles: the form is asked for again until it stays.
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden", timeout=20)
        app.execute("const f = document.getElementById('compose-folder'); f.value = arguments[0];"
                    "f.dispatchEvent(new Event('input', {bubbles: true}));"
                    "document.getElementById('compose-goal').value = 'Mind the flaky test';", self.world.shared)
        app.wait_for("document.querySelector('#compose-task legend')?.textContent === 'Open tasks in app'", timeout=60)
        self.assertIn("the goal you write", app.text_content("#compose-task"))
        # #12's session has ended: it is no longer tagged as running.
        if first:
            self.assertNotIn("running", app.execute(
                "return document.querySelector('#compose-task input[value$=\"#12\"]').closest('label').textContent;"))
        app.execute("document.querySelector('#compose-task input[value$=\"#13\"]').click();")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        wanted = "Shared task #13: Speed up search"
        deadline = time.time() + 150
        while time.time() < deadline and not any(wanted in json.dumps(r["body"]) for r in self.model.requests("turn")):
            time.sleep(0.5)
        bodies = [json.dumps(r["body"]) for r in self.model.requests("turn") if wanted in json.dumps(r["body"])]
        self.assertTrue(bodies, "no turn carried the task")
        self.assertIn("From the person: Mind the flaky test", bodies[0])
        app.wait_for("[...document.querySelectorAll('#side-sessions [data-session]')].some(e => e.textContent.includes('#13 Speed up search'))", timeout=30)
        self.assertEqual(app.execute("return document.getElementById('compose-goal').value;"), "")


if __name__ == "__main__":
    unittest.main()
