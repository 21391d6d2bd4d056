"""The Messages view against the companion stand-in: conversations from its
bus list, fan-out, unread counts and the New line, search, Show older, task
buttons, a post from the composer and a needs-you choice that reaches the
service as a post."""
import json
import os
import time
import unittest

import harness
from datetime import datetime, timedelta, timezone

from base import STANDIN_DIR, StandinWorld

ROUTES = [
    {"kind": "presence.list", "method": "GET", "path": "/v1/local/presence", "params": ["all", "all_projects"]},
    {"kind": "bus.list", "method": "GET", "path": "/v1/local/bus", "params": ["all", "limit"]},
    {"kind": "agent.post", "method": "POST", "path": "/v1/local/agent/post"},
]


def stamp(minutes_ago):
    t = datetime.now(timezone.utc) - timedelta(minutes=minutes_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def messages():
    out = []
    # An old pair conversation long enough for "Show older".
    for n in range(160):
        out.append({"id": f"old-{n}", "from": "ann", "to": "bob", "category": "status",
                    "message": f"step {n}", "timestamp": stamp(300 - n), "read_by": ["bob"]})
    # One text to three sessions: shown once, in "To everyone".
    for n, to in enumerate(["bob", "cid", "dee"]):
        out.append({"id": f"fan-{n}", "from": "ann", "to": to, "category": "info",
                    "message": "Please rebase on main.", "timestamp": stamp(30 - n), "read_by": []})
    out.append({"id": "thr-1", "from": "bob", "to": "cid", "category": "question",
                "message": "Which schema wins?", "timestamp": stamp(10), "thread": "schema-talk", "read_by": []})
    out.append({"id": "task-1", "from": "local-tasks", "to": None, "category": "task",
                "message": "Task #4 is ready for review.", "timestamp": stamp(5),
                "task_action": {"task": 4, "actions": ["verify", "show"]}, "read_by": []})
    out.append({"id": "me-1", "from": "cid", "to": "cloud-person", "category": "question",
                "message": "May I drop the old table?", "timestamp": stamp(1), "read_by": []})
    # Team channels: one of a project here, one of a vault no project links.
    out.append({"id": "team-1", "from": "ada", "to": "#team/app", "category": "progress",
                "message": "Parser merged.", "timestamp": stamp(20), "remote_address": "#team/app", "read_by": []})
    out.append({"id": "team-2", "from": "eve", "to": "#else/where", "category": "progress",
                "message": "Not yours.", "timestamp": stamp(20), "remote_address": "#else/where", "read_by": []})
    out.sort(key=lambda m: m["timestamp"])
    return out


# A decision conflict in the agents' words, with a link to its request.
CONFLICT = {"id": "dc1", "kind": "decision-conflict", "repo": "app", "ref": "!5",
            "title": "!5: fix(parser): Draft: keep tabs at 3fa9c0d1e",
            "why": "It was undrafted by the cloud-agent; posted to the agent bus.",
            "url": "https://forge.example/app/-/merge_requests/5",
            "decision": {"title": "Tabs in the parser", "statement": "The parser keeps tabs.",
                         "source_ref": "https://forge.example/adr/3"},
            "change": {"ref": "!5", "path": "src/parse.ts", "line": 12,
                       "excerpt": "s.replace(/\\t/g, ' ')", "message": "Turns tabs into blanks."}}

# An opener that writes down what it was asked to open.
OPENER = '#!/bin/sh\necho "$@" >> "$(dirname "$0")/opened.log"\n'

# The view redraws whole while a test works, so a pointer click can land on
# a button that was replaced between press and release: click from script.
def js_click(app, css):
    app.execute("document.querySelector(arguments[0]).click();", css)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class MessagesView(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-bus-")
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        os.makedirs(os.path.dirname(workspace))
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]}, f)
        scenario = {"routes": ROUTES,
                    "cloud_json": {"ok": True, "connected": True, "user": {"id": "ada@example.org"},
                                   "org": {"id": "acme"}, "role": "owner", "org_slug": "acme"},
                    "cloud_projects": {cls.project: {"shared": True, "vault": "team/app"}},
                    "answers": {
            "presence.list": {"agents": [{"agent_id": "ann", "alive": True, "display_name": "Ann"}]},
            "bus.list": {"messages": messages()},
            "agent.post": {"ids": ["posted-1"]}}}
        cls.write_standin_scenario(scenario)
        state = os.path.join(cls.home, "riduzarador-ivuvur", "state")
        os.makedirs(state)
        with open(os.path.join(state, "needs-you.json"), "w") as f:
            json.dump({"items": [{"id": "q1", "title": "Ship the parser?", "kind": "decision",
                                  "options": ["ship", "wait"]},
                                 CONFLICT,
                                 {"id": "q2", "title": "Stale parser request", "kind": "stuck-mr",
                                  "repo": "app", "ref": "!9", "options": ["close", "rebase"]}]}, f)
        # A Landing host on this computer that reports two tasks changing
        # the same code.
        landing = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "queue")
        os.makedirs(os.path.join(landing, "etc"))
        os.makedirs(os.path.join(landing, "state"))
        with open(os.path.join(landing, "etc", "ondrel-host.toml"), "w") as f:
            f.write("")
        with open(os.path.join(landing, "state", "status.json"), "w") as f:
            json.dump({"v": 1, "projects": [{
                "name": "app", "target_branch": "main",
                "queue": [{"number": 7, "state": "waiting", "title": "Fix parse", "position": 1},
                          {"number": 12, "state": "waiting", "title": "Add lexer", "position": 2}],
                "claims": [{"kind": "conflict", "a": 12, "b": 7, "units": ["src/b.rs", "src/a.rs#fn:App:run"]}]}]}, f)
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        opener = os.path.join(cls.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER)
        os.chmod(opener, 0o755)
        cls.start_standin_app(env={"PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        cls.app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        cls.app.wait_for("!!document.querySelector('#bus-convs')", timeout=90)

    def open_conv(self, key):
        self.app.execute(f"document.querySelector('[data-conv=\"{key}\"]').click();")
        self.app.wait_for(f"document.querySelector('[data-conv=\"{key}\"]')?.classList.contains('is-active')")

    def posts(self):
        return [e["body"] for e in self.standin_log("POST", "/v1/local/agent/post")
                if e["path"] == "/v1/local/agent/post"]

    def test_conversations_fanout_and_search(self):
        app = self.app
        keys = app.execute("return [...document.querySelectorAll('#bus-convs [data-conv]')].map(e => e.dataset.conv);")
        self.assertEqual(sorted(keys), ["dm:Ann::bob", "dm:You::cid", "schema-talk"])
        titles = app.execute("return [...document.querySelectorAll('#bus-convs .bus-row-t')].map(e => e.textContent);")
        self.assertIn("Ann · bob", titles)
        # Top to bottom: the two fixed rows, who works on what, then the conversations.
        rows = app.execute("return [...document.querySelectorAll('.bus-list [data-conv]')].map(e => e.dataset.conv);")
        self.assertEqual(rows[:4], ["all", "broadcast", "leases", "diaries"])
        # (A team channel joins them once the project's cloud state is read.)
        self.assertEqual(sorted(r for r in rows[4:] if not r.startswith("cloud:")), sorted(keys))
        # The newest message shows at the foot of All activity, which is open
        # at start: it counts as read once it has been on screen and the
        # marks go. (Leaving the view before that leaves it unread.)
        app.wait_for("!document.querySelector('[data-conv=\"dm:You::cid\"] .bus-unread')", timeout=60)
        self.open_conv("broadcast")
        rebase = app.execute("return [...document.querySelectorAll('#bus-msgs .bus-m')].filter(e => e.textContent.includes('Please rebase')).map(e => e.textContent);")
        self.assertEqual(len(rebase), 1)
        self.assertIn("to 3 sessions", rebase[0])
        app.screenshot("messages-broadcast")
        # Unread counts on the rows: the old pair conversation was never on
        # screen; the newest message was (at the foot of All activity), so it
        # counts as read once the marks go.
        self.assertEqual(app.execute(
            "return document.querySelector('[data-conv=\"dm:Ann::bob\"] .bus-unread')?.textContent;"), "99+")
        app.wait_for("!document.querySelector('[data-conv=\"dm:You::cid\"] .bus-unread')", timeout=20)
        # Show older in the long pair conversation.
        self.open_conv("dm:Ann::bob")
        self.assertEqual(app.execute("return document.querySelectorAll('#bus-msgs .bus-m').length;"), 150)
        self.assertIn("Show older · 10", app.text_content("#bus-older"))
        # (The view may redraw between press and release: click again.)
        app.click_until("#bus-older", "document.querySelectorAll('#bus-msgs .bus-m').length === 160",
                        timeout=10, in_page=True)
        # The web view's own menu (Copy) opens over message text and fields,
        # nowhere else.
        menu = ("const el = arguments[0] ? document.querySelector(arguments[0]) : document.body.appendChild("
                "Object.assign(document.createElement('div'), {contentEditable: 'true'}));"
                "const ev = new MouseEvent('contextmenu', {bubbles: true, cancelable: true});"
                "el.dispatchEvent(ev); if (!arguments[0]) el.remove(); return ev.defaultPrevented;")
        for where, suppressed in [("#bus-msgs .bus-m-text", False), ("#bus-search", False),
                                  ("#bus-msgs .bus-m-head", True), ("#side-nav", True), (None, True)]:
            with self.subTest(where=where or "editable element"):
                self.assertEqual(app.execute(menu, where), suppressed)
        # Search.
        app.send_keys("#bus-search", "zebra")
        app.wait_for("document.querySelector('#bus-nomatch')?.textContent === 'Nothing matches “zebra”.'")
        # The open pair's messages are only hidden: it is no new pair.
        app.wait_for("document.querySelector('.bus-scroll')?.textContent === 'No messages here.'")
        # Coming back to Messages starts with no filter, and a search that
        # showed older messages leaves the newest 150 shown again.
        back = ("document.querySelector('#bus-search')?.value === '' && !document.querySelector('#bus-nomatch')"
                " && document.querySelectorAll('#bus-msgs .bus-m').length === 150")
        app.click('#side-nav [data-view="tasks"]')
        app.click('#side-nav [data-view="bus"]')
        app.wait_for(back)
        app.send_keys("#bus-search", "step")
        app.click_until("#bus-older", "document.querySelectorAll('#bus-msgs .bus-m').length === 160",
                        timeout=10, in_page=True)
        app.click('#side-nav [data-view="tasks"]')
        app.click('#side-nav [data-view="bus"]')
        app.wait_for(back)
        # New message: without sessions the menu says so and offers nothing.
        js_click(app, "#bus-new-msg")
        app.wait_for("!!document.querySelector('#bus-new-menu')")
        self.assertEqual(app.execute(
            "return [...document.querySelectorAll('#bus-new-menu [data-open]')].map(b => [b.textContent, b.disabled]);"),
            [["No session is running", True]])
        js_click(app, "#bus-new-msg")
        app.wait_for("!document.querySelector('#bus-new-menu')")

    def test_drafts_stay_with_their_conversation(self):
        app = self.app
        field = "return document.querySelector('#bus-input').value;"
        self.open_conv("all")
        app.send_keys("#bus-input", "draft of all")
        self.open_conv("broadcast")
        self.assertEqual(app.execute(field), "")
        # A send that fails keeps its text, in its own conversation.
        self.open_conv("dm:You::cid")
        app.send_keys("#bus-input", "Hello cid")
        js_click(app, "#bus-send")
        app.wait_for("document.querySelector('#bus-not-sent')?.textContent.includes("
                     "'cid is not a running session here. Nothing was sent.')", timeout=20)
        self.assertEqual(app.execute(field), "Hello cid")
        self.open_conv("all")
        self.assertEqual(app.execute(field), "draft of all")
        self.open_conv("dm:You::cid")
        self.assertEqual(app.execute(field), "Hello cid")
        for conv in ("dm:You::cid", "all"):
            self.open_conv(conv)
            app.execute("const i = document.querySelector('#bus-input'); i.value = '';"
                        "i.dispatchEvent(new Event('input', {bubbles: true}));")

    def test_task_buttons_and_new_line(self):
        app = self.app
        self.open_conv("all")
        labels = app.execute("return [...document.querySelectorAll('[data-task]')].map(b => b.textContent);")
        self.assertEqual(labels, ["View task", "Check result"])
        # The person read up to now; a later message shows under the New line.
        app.execute("document.querySelector('#side-nav [data-view]:not([data-view=\"bus\"])').click();")
        msgs = messages()
        msgs.append({"id": "late-1", "from": "bob", "to": "cloud-person", "category": "info",
                     "message": "One more thing.", "timestamp": stamp(-1), "read_by": []})
        with open(os.path.join(self.data, "standin-scenario.json")) as f:
            scenario = json.load(f)
        scenario["answers"]["bus.list"] = {"messages": msgs}
        with open(os.path.join(self.data, "standin-scenario.json"), "w") as f:
            json.dump(scenario, f)
        # Outside the view, a newer message to the person marks the navigation.
        app.wait_for("!!document.querySelector('#side-nav [aria-label=\"Unread messages for you\"]')", timeout=40)
        app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        app.wait_for("!!document.querySelector('#bus-new')", timeout=40)
        after = app.execute("let t = ''; for (let e = document.querySelector('#bus-new').nextElementSibling; e; e = e.nextElementSibling) t += e.textContent; return t;")
        self.assertIn("One more thing.", after)

    def test_open_questions_group_in_the_sidebar(self):
        app = self.app
        app.wait_for("!!document.querySelector('#side-needs-d [data-ny-pick]')", timeout=60)
        self.assertEqual(app.text_content("#side-needs-d .ui-sec-l"), "Open questions")
        rows = app.execute("return [...document.querySelectorAll('#side-needs-d [data-ny-pick]')].map(r => r.textContent);")
        # (The choice test answers the other item first; answered items stay hidden.)
        self.assertTrue(any("keep tabs" in r and "Decide" in r for r in rows), rows)

    def test_open_questions_chip_leads_to_the_group(self):
        app = self.app
        app.wait_for("!!document.querySelector('#ny-open') && !!document.querySelector('#side-needs-d [data-ny-pick]')", timeout=60)
        # With the sidebar closed and the group folded, the chip opens both
        # and puts the focus on the group's first row; no list of its own.
        app.execute("document.querySelector('#side-needs-d .ui-sec-btn').click();")
        app.wait_for("!document.querySelector('#side-needs-d [data-ny-pick]')")
        app.click("#tb-side")
        app.wait_for("document.getElementById('app').classList.contains('is-side-closed')")
        app.click("#ny-open")
        app.wait_for("!document.getElementById('app').classList.contains('is-side-closed')")
        app.wait_for("document.activeElement === document.querySelector('#side-needs-d .ui-list button')")
        self.assertFalse(app.execute("return !!document.querySelector('.ui-veil');"))
        app.screenshot("needs-you-chip")

    def test_needs_you_choice_posts_to_the_bus(self):
        app = self.app
        # The rule is drafted for the project the person has open.
        js_click(app, f"#project-list [data-project={json.dumps(self.project)}]")
        app.wait_for("document.getElementById('app').dataset.view === 'project'", timeout=30)
        app.wait_for("!!document.querySelector('#ny-open')", timeout=60)
        app.click("#ny-open")
        app.wait_for("!!document.activeElement?.closest('#side-needs-d')")
        app.click("#side-needs-d [data-ny-pick]")
        app.wait_for("!!document.querySelector('[data-action=\"opt:ship\"]')")
        app.click("[data-action='opt:ship']")
        deadline = time.time() + 30
        while time.time() < deadline and not self.posts():
            time.sleep(0.2)
        body = self.posts()[-1]
        self.assertEqual(body["broadcast"], True)
        self.assertEqual(body["thread"], "needs-you")
        self.assertIn("Ship", body["message"])
        # The sent choice offers to record it as a rule of the project: the
        # Rules view opens with a decision draft filled from the item, which
        # is saved in the project's drafts.
        app.wait_for("[...document.querySelectorAll('.ui-toast [data-act]')].some(b => b.textContent === 'Record as rule')", timeout=10)
        app.execute("[...document.querySelectorAll('.ui-toast [data-act]')].find(b => b.textContent === 'Record as rule').click();")
        app.wait_for("document.getElementById('app').dataset.view === 'rules'", timeout=30)
        app.wait_for("[...document.querySelectorAll('.ui-dialog h2')].some(h => h.textContent === 'New rule · app')", timeout=30)
        self.assertEqual(app.execute("return document.querySelector('#rl-d-title').value;"), "Ship the parser?")
        self.assertEqual(app.execute("return document.querySelector('#rl-d-id').value;"), "dec-ship-the-parser")
        self.assertIn("From owner-answer: needs-you:q1", app.text_content(".ui-dialog"))
        app.execute("document.querySelector('#rl-d-statement').value = 'Ship the parser once its tests pass.';")
        app.execute("[...document.querySelectorAll('.ui-dialog [data-action=\"save\"]')].pop().click();")
        app.wait_for(harness.toast_shown("Draft saved in .ondrel/decisions/drafts/dec-ship-the-parser.toml."), timeout=60)
        with open(os.path.join(self.project, ".ondrel", "decisions", "drafts", "dec-ship-the-parser.toml")) as f:
            draft = f.read()
        self.assertIn('title = "Ship the parser?"', draft)
        self.assertIn('statement = "Ship the parser once its tests pass."', draft)
        self.assertIn('ref = "needs-you:q1"', draft)
        app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        app.wait_for("!!document.querySelector('#bus-convs')", timeout=30)

    def open_item(self, words):
        """Goes to the Open questions group and picks the item whose row holds `words`."""
        app = self.app
        app.wait_for("!!document.querySelector('#ny-open')", timeout=60)
        js_click(app, "#ny-open")
        pick = f"[...document.querySelectorAll('#side-needs-d [data-ny-pick]')].find(b => b.textContent.includes({words!r}))"
        app.wait_for("!!" + pick, timeout=60)
        app.execute(pick + ".click();")

    def open_conflict(self):
        self.open_item("keep tabs")
        self.app.wait_for("!!document.querySelector('.ui-dialog .ny-facts')")

    def test_a_dangerous_choice_is_marked_and_confirmed(self):
        app = self.app
        self.open_item("Stale parser request")
        app.wait_for("!!document.querySelector('.ui-dialog [data-action=\"opt:close\"]')")
        buttons = app.execute("return [...document.querySelectorAll('.ui-dialog-f button')].map(b => [b.textContent, b.classList.contains('is-armed')]);")
        self.assertEqual(buttons, [["Close MR", True], ["Rebase", False]])
        app.screenshot("needs-you-dangerous")
        js_click(app, ".ui-dialog [data-action='opt:close']")
        app.wait_for("[...document.querySelectorAll('.ui-dialog h2')].some(h => h.textContent === 'Close MR app!9?')")
        self.assertTrue(app.execute("return document.querySelector('.ui-dialog [data-action=\"yes\"]').classList.contains('is-armed');"))
        # "Back" returns to the sheet, and nothing was sent.
        js_click(app, ".ui-dialog [data-action='cancel']")
        app.wait_for("!!document.querySelector('.ui-dialog [data-action=\"opt:close\"]')")
        self.assertFalse(any("Stale parser request" in p.get("message", "") for p in self.posts()))
        app.execute("document.querySelector('.ui-veil').click();")
        app.wait_for("!document.querySelector('.ui-veil')")

    def test_landing_overlap_sheet_lists_its_code(self):
        app = self.app
        self.open_item("Two tasks change the same code")
        app.wait_for("!!document.querySelector('.ui-dialog .ny-units')")
        self.assertEqual(app.text_content(".ny-units figcaption"), "Code")
        self.assertEqual(app.execute("return document.querySelector('.ny-units code').textContent;"),
                         "src/a.rs (function run)\nsrc/b.rs")
        labels = app.execute("return [...document.querySelectorAll('.ui-dialog-f button')].map(b => b.textContent);")
        self.assertIn("Open both", labels)
        self.assertNotIn("Land !7 first", labels)
        # A sheet with choices closes from outside it, not from a "Close" button.
        self.assertNotIn("Close", labels)
        app.execute("document.querySelector('.ui-veil').click();")
        app.wait_for("!document.querySelector('.ui-dialog .ny-units')")

    def test_decision_conflict_sheet_and_its_link(self):
        app = self.app
        self.open_conflict()
        self.assertEqual(app.text_content(".ui-dialog h2"), "!5: keep tabs")
        self.assertEqual(app.text_content(".ny-summary"), "It was marked ready by the agent.")
        facts = app.execute("return [...document.querySelectorAll('.ui-dialog .ny-facts')].map(dl => [...dl.children].map(e => e.textContent));")
        self.assertEqual(facts[0], ["Decision", "Tabs in the parser", "Rule", "The parser keeps tabs.",
                                    "Source", "Where it was decided", "Change", "!5 · src/parse.ts:12",
                                    "Breaks it", "Turns tabs into blanks."])
        self.assertEqual(facts[1][:4], ["Where", "app!5", "Runs on", "This computer"])
        self.assertEqual(app.text_content(".ny-change figcaption"), "The change")
        self.assertEqual(app.text_content(".ny-change code"), "s.replace(/\\t/g, ' ')")
        labels = app.execute("return [...document.querySelectorAll('.ui-dialog-f button')].map(b => b.textContent);")
        self.assertEqual(labels, ["Open link", "Fix change", "Supersede decision", "Override once"])
        app.screenshot("needs-you-conflict")
        log = os.path.join(self.bin, "opened.log")
        js_click(app, ".ui-dialog [data-action='link']")
        # The opener's shell makes the file before it writes the line: read
        # once the line is whole.
        deadline = time.time() + 20
        opened = ""
        while time.time() < deadline and not opened.endswith("\n"):
            time.sleep(0.2)
            if os.path.exists(log):
                with open(log) as f:
                    opened = f.read()
        self.assertEqual(opened.split(), ["https://forge.example/app/-/merge_requests/5"])
        # An opener that cannot run: the person reads why.
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o644)
        try:
            self.open_conflict()
            js_click(app, ".ui-dialog [data-action='link']")
            app.wait_for("[...document.querySelectorAll('.ui-toast')].some(t => t.textContent.startsWith('Could not open the link. '))", timeout=20)
        finally:
            os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)

    def test_team_channel_and_its_composer(self):
        app = self.app
        # Only the channel of a project here is listed, once its link is read.
        app.wait_for("!!document.querySelector('[data-conv=\"cloud:#team/app\"]')", timeout=60)
        self.assertIsNone(app.execute("return document.querySelector('[data-conv=\"cloud:#else/where\"]');"))
        self.open_conv("cloud:#team/app")
        self.assertEqual(app.text_content(".bus-conv-head .bus-facts"), "Team channel · Sent from this computer")
        self.assertEqual(app.execute("return document.querySelector('#bus-input').placeholder;"),
                         "Message everyone on team/app")
        js_click(app, "#bus-as")
        app.wait_for("!!document.querySelector('#bus-as-menu')")
        js_click(app, "[data-kind='progress']")
        app.wait_for("document.querySelector('#bus-as')?.textContent === 'Progress'")
        # No chat key on this computer: nothing is signed or posted, the
        # draft stays and the reason shows in the Not sent box.
        before = len(self.posts())
        app.send_keys("#bus-input", "Release is Friday.")
        js_click(app, "#bus-send")
        app.wait_for("!!document.querySelector('#bus-not-sent')", timeout=30)
        self.assertIn("Not sent", app.text_content("#bus-not-sent"))
        self.assertEqual(app.execute("return document.querySelector('#bus-input').value;"), "Release is Friday.")
        self.assertEqual(len(self.posts()), before)
    # Last: it reloads the page.
    def test_zz_what_was_made_under_an_earlier_account(self):
        app = self.app
        # This computer was last signed in to another account of the team.
        app.wait_for("!!localStorage.getItem('ondrel.account.last.v3')", timeout=60)
        app.execute("localStorage.setItem('ondrel.account.last.v3', JSON.stringify({account: 'u=0ther', name: 'Bo'}));"
                    "localStorage.removeItem('ondrel.account.earlier.v3'); location.reload();")
        app.wait_for("!!localStorage.getItem('ondrel.account.earlier.v3')", timeout=90)
        earlier = json.loads(app.execute("return localStorage.getItem('ondrel.account.earlier.v3');"))
        self.assertEqual((earlier["name"], earlier["projects"], earlier["sessions"]), ("Bo", [self.project], []))
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+e")
        app.wait_for("!!document.querySelector('#overview-earlier .ui-notice')", timeout=30)
        self.assertEqual(app.text_content("#overview-earlier .ui-notice-t"), "From your earlier account")
        self.assertEqual(app.text_content("#overview-earlier .ui-notice-b"), "1 project here was made while Bo was signed in.")
        app.click("#overview-earlier-dismiss")
        app.wait_for("!document.querySelector('#overview-earlier .ui-notice')")
        self.assertIsNone(app.execute("return localStorage.getItem('ondrel.account.earlier.v3');"))



@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class DirectToClosedSession(StandinWorld, unittest.TestCase):
    """A message one session sent another that is closed now shows the
    closed conversation's name with its project, not a bare "Agent session"."""

    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-bus-dm-")
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        os.makedirs(os.path.dirname(workspace))
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]}, f)
        cls.write_standin_scenario({"routes": ROUTES, "answers": {"presence.list": {"agents": []},
                                                                  "bus.list": {"messages": []}}})
        # Claude Code's transcript of the receiving conversation, which no
        # open session runs.
        folder = os.path.join(cls.home, ".claude", "projects", "".join(c if c.isalnum() else "-" for c in cls.project))
        os.makedirs(folder)
        line = lambda d: json.dumps(d, separators=(",", ":")) + "\n"  # noqa: E731
        with open(os.path.join(folder, "0a1b2c3d-0000-4000-8000-00000000c10d.jsonl"), "w") as f:
            f.write(line({"type": "user", "cwd": cls.project, "timestamp": stamp(20),
                          "message": {"role": "user", "content": "Tidy the lexer tests"}}))
            f.write(line({"type": "assistant", "timestamp": stamp(19),
                          "message": {"role": "assistant", "content": [{"type": "text", "text": "Done. " * 400}]}}))
            f.write(line({"type": "user", "cwd": cls.project, "timestamp": stamp(2), "message": {
                "role": "user",
                "content": '<cross-session-message from-name="Ann">Please look at the parser too.</cross-session-message>'}}))
        cls.bin = os.path.join(cls.home, "bin")
        os.makedirs(cls.bin)
        opener = os.path.join(cls.bin, "xdg-open")
        with open(opener, "w") as f:
            f.write(OPENER)
        os.chmod(opener, 0o755)
        cls.start_standin_app(env={"PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        # A click before the page has finished its boot can go unheard.
        cls.app.click_until("#side-nav [data-view=\"bus\"]", "!!document.querySelector('#bus-convs')",
                            timeout=30, in_page=True)

    def test_the_receiver_is_named(self):
        key = "dm:Ann::Tidy the lexer tests (app)"
        self.app.wait_for(f"!!document.querySelector('[data-conv={json.dumps(key)}]')", timeout=60)
        self.app.execute(f"document.querySelector('[data-conv={json.dumps(key)}]').click();")
        self.app.wait_for("document.body.innerText.includes('Please look at the parser too.')", timeout=20)
        self.assertNotIn("Agent session", self.app.text_content("#view-bus"))
        self.app.screenshot("messages-dm-closed")



@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class FirstLoadFails(StandinWorld, unittest.TestCase):
    """Ondrel is installed but its service does not start and it wrote no
    list of agents yet: the first load fails with the reason as recorded."""

    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-bus-fail-")
        workspace = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json")
        os.makedirs(os.path.dirname(workspace))
        with open(workspace, "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": []}, f)
        cls.write_standin_scenario({"daemon_no_start": True})
        cls.start_standin_app()
        cls.app.click_until("#side-nav [data-view=\"bus\"]", "!!document.querySelector('#view-bus .bus-error')",
                            timeout=60, in_page=True)

    def test_the_error_line_and_try_again(self):
        app = self.app
        error = app.text_content("#view-bus .bus-error")
        self.assertTrue(error.startswith("Messages could not be loaded."), error)
        self.assertIn("agents/registry.json: No such file or directory (os error 2)", error)
        self.assertIn("Try again", error)
        app.screenshot("messages-first-load-fails")
        js_click(app, "#bus-retry")
        time.sleep(1)
        self.assertEqual(app.text_content("#view-bus .bus-error"), error)
