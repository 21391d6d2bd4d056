"""Who works on what, in the Messages view, against the companion stand-in's
daemon with two projects: the "Files in use" pane (lease rows, releasing
one's own and an agent's lease, reserving, the not-offered notice) and the
"Agent notes" pane (one project's diaries, copying them, a briefing
preview)."""
import json
import os
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
from base import STANDIN_DIR, StandinWorld

ROUTES = [
    {"kind": "presence.list", "method": "GET", "path": "/v1/local/presence", "params": ["all", "all_projects"]},
    {"kind": "bus.list", "method": "GET", "path": "/v1/local/bus", "params": ["all", "limit"]},
    {"kind": "bus.leases", "method": "GET", "path": "/v1/local/bus/leases", "params": ["project_root"]},
    {"kind": "bus.claim", "method": "POST", "path": "/v1/local/bus/claim"},
    {"kind": "bus.release", "method": "POST", "path": "/v1/local/bus/release"},
]


def stamp(minutes_ahead):
    t = datetime.now(timezone.utc) + timedelta(minutes=minutes_ahead)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def lease(ref, owner, path, minutes, kind="path", resource=None):
    return {"lease_ref": ref, "resource_kind": kind, "resource_ref": resource or f"project-path:p/{path}",
            "path": path, "owner_agent_id": owner, "expires_at": stamp(minutes)}


def diary(agent, root, updated, entries):
    return {"agent_id": agent, "agent_type": "claude", "project_root": root, "updated_at": updated,
            "entries": [{"entry_type": t, "content": c, "timestamp": "2025-03-01T10:00:00Z"} for t, c in entries]}


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class CoordinationPanes(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-leases-")
        cls.alpha = os.path.join(cls.root, "work", "alpha")
        cls.beta = os.path.join(cls.root, "work", "beta")
        for d in (cls.alpha, cls.beta):
            os.makedirs(d)
        cls.scenario = {
            "routes": ROUTES,
            "tool_calls": {"project_root": True},
            "answers": {"presence.list": {"agents": [{"agent_id": "ann", "alive": True, "display_name": "Ann"}]},
                        "bus.list": {"messages": [{"id": "m1", "from": "ann", "to": "bob", "category": "status",
                                                   "message": "Starting on the parser.", "timestamp": stamp(-2),
                                                   "read_by": []}]}},
            "leases": [lease("l-own", "cloud-person", "docs/guide.md", 90),
                       lease("l-ann", "ann", "src/main.c", 30),
                       lease("l-util", "ann", "lib/util.c", 45),
                       {"lease_ref": "l-sym", "resource_kind": "symbol", "resource_ref": "project-symbolref:0a1b2c3d",
                        "owner_agent_id": "bob", "expires_at": stamp(-5)}],
            "tool_outcomes": {"ctx_agent": {"text": "{\"files\": [\"docs/guide.md\"]}"}},
        }
        cls.write_scenario()
        diaries = os.path.join(cls.data, "agents", "diaries")
        os.makedirs(os.path.join(diaries, "claude"))
        with open(os.path.join(diaries, "ann.json"), "w") as f:
            # The root carries a trailing slash: still the alpha project.
            json.dump(diary("ann", cls.alpha + "/", "2025-03-02T10:00:00Z",
                            [("discovery", "The parser is generated."), ("blocker", "CI is red on main.")]), f)
        with open(os.path.join(diaries, "claude", "bob.json"), "w") as f:
            json.dump(diary("bob", cls.beta, "2025-03-01T09:00:00Z", [("decision", "Keep the old schema.")]), f)
        app_data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(app_data)
        with open(os.path.join(app_data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "projects": [{"root": cls.alpha, "name": "alpha"}, {"root": cls.beta, "name": "beta"}]}, f)
        cls.start_standin_app({"ONDREL_DATA_DIR": cls.data})
        # The Messages view's first read starts the stand-in's daemon; the
        # panes then go through it.
        sock = os.path.join(cls.data, "daemon.sock")
        deadline = time.monotonic() + 90
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.2)
        cls.app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        # The bus (and with it the agents' names) has been read.
        cls.app.wait_for("!!document.querySelector('#bus-convs') && !!document.querySelector('#coord-rows')", timeout=90)

    @classmethod
    def write_scenario(cls, **changes):
        cls.write_standin_scenario({**cls.scenario, **changes})

    def open_pane(self, key):
        self.app.execute(f"document.querySelector('[data-conv=\"{key}\"]').click();")
        self.app.wait_for(f"!!document.querySelector('#coord-{key}-pane')")

    def toast(self, text):
        self.app.wait_for(f"document.querySelector('.ui-toast-t')?.textContent === {json.dumps(text)}", timeout=30)

    def lease_rows(self):
        return self.app.execute(
            "return [...document.querySelectorAll('#coord-leases .coord-head')].map(h => ["
            "h.querySelector('.coord-title').textContent, h.querySelector('.coord-meta').textContent, h.dataset.open]);")

    def refresh(self):
        self.app.click("#coord-refresh")
        self.app.wait_for("!document.querySelector('#coord-refresh.is-spinning')", timeout=60)

    def logged(self, key):
        out = []
        with open(os.path.join(self.data, "standin.log")) as f:
            for line in f:
                e = json.loads(line)
                if key(e):
                    out.append(e)
        return out

    def test_1_files_in_use_and_releasing(self):
        app = self.app
        self.open_pane("leases")
        app.wait_for("!!document.querySelector('#coord-leases')", timeout=60)
        # Two projects: the select names both.
        self.assertEqual(app.execute("return [...document.querySelectorAll('#coord-project option')].map(o => o.textContent);"),
                         ["alpha", "beta"])
        rows = {r[0]: r[1] for r in self.lease_rows()}
        self.assertRegex(rows["docs/guide.md"], r"^You · 1 h (29|30) min left$")
        self.assertRegex(rows["src/main.c"], r"^Ann · (29|30) min left$")
        self.assertEqual(rows["Symbol 0a1b2c3d"], "bob · Expired")
        gets = self.logged(lambda e: e.get("method") == "GET" and e.get("path", "").startswith("/v1/local/bus/leases"))
        self.assertTrue(gets[-1]["path"].endswith("project_root=" + self.alpha.replace("/", "%2F")), gets[-1]["path"])
        app.screenshot("leases-list")

        # One's own lease: the question speaks of "your" reservation.
        # The pane redraws as its periodic read lands, which can take a
        # pointer click between press and release: each step is clicked
        # again until it shows.
        app.click_until('[data-open="l:l-own"]', "!!document.querySelector('#coord-release')", timeout=30)
        app.click_until("#coord-release", "!!document.querySelector('.coord-ask')", timeout=30)
        self.assertEqual(app.text_content(".coord-ask-t"), "Release your reservation of guide.md?")
        self.assertEqual(app.text_content(".coord-ask-b"), "Others can reserve it right away.")
        app.click_until("#coord-release-cancel",
                        "!document.querySelector('.coord-ask') && !!document.querySelector('#coord-release')", timeout=30)

        # An agent's lease: the agent is not asked.
        app.click('[data-open="l:l-ann"]')
        app.click_until("#coord-release", "(document.querySelector('.coord-ask-t')?.textContent || '').includes('Ann')", timeout=30)
        self.assertEqual(app.text_content(".coord-ask-t"), "Release Ann’s reservation of main.c?")
        self.assertIn("The agent is not asked", app.text_content(".coord-ask-b"))
        app.screenshot("leases-release-question")
        app.click_until("#coord-release-yes", harness.toast_shown('Released main.c.'), timeout=30, in_page=True)
        self.toast("Released main.c.")
        app.wait_for("![...document.querySelectorAll('#coord-leases .coord-title')].some(t => t.textContent === 'src/main.c')", timeout=30)
        release = self.logged(lambda e: e.get("path") == "/v1/local/bus/release")[-1]
        self.assertEqual(release["body"], {"agent": "ann", "lease": "l-ann"})

    def test_2_reserving(self):
        app = self.app
        self.open_pane("leases")
        app.wait_for("!!document.querySelector('#coord-leases')", timeout=60)
        app.click("#coord-adv-leases")
        app.wait_for("!!document.querySelector('#coord-reserve')")
        self.assertEqual(app.execute("return document.querySelector('#coord-resource').placeholder;"), "docs/guide.md")
        enabled = "return !document.querySelector('#coord-reserve-go').disabled;"
        self.assertFalse(app.execute(enabled))
        app.send_keys("#coord-resource", "notes.md")
        for minutes, ok in (("0", False), ("61", False), ("", False), ("15", True)):
            app.execute("const m = document.querySelector('#coord-minutes'); m.value = arguments[0];"
                        "m.dispatchEvent(new Event('input', {bubbles: true}));", minutes)
            self.assertEqual(app.execute(enabled), ok, minutes)
        app.click("#coord-reserve-go")
        self.toast("You hold notes.md for 15 min.")
        app.wait_for("[...document.querySelectorAll('#coord-leases .coord-title')].some(t => t.textContent === 'notes.md')", timeout=30)
        claim = self.logged(lambda e: e.get("path") == "/v1/local/bus/claim")[-1]["body"]
        self.assertEqual(claim, {"project_root": self.alpha, "agent": "cloud-person", "resource_kind": "path",
                                 "resource": "notes.md", "minutes": "15"})

        def refused(resource, note):
            app.execute("const r = document.querySelector('#coord-resource'); r.value = arguments[0];"
                        "r.dispatchEvent(new Event('input', {bubbles: true}));", resource)
            app.click("#coord-reserve-go")
            app.wait_for(f"document.querySelector('#coord-reserve .ui-callout')?.textContent.includes({json.dumps(note)})", timeout=30)
            self.assertIn("Not reserved", app.text_content("#coord-reserve .ui-callout"))

        refused("docs/guide.md", "You hold it already.")
        refused("lib/util.c", "Ann holds it.")
        app.screenshot("leases-reserve-refused")

    def test_3_not_available(self):
        app = self.app
        self.open_pane("leases")
        self.write_scenario(lease_routes={"bus.leases": "404"}, lease_cli="unknown")
        try:
            self.refresh()
            app.wait_for("document.querySelector('#coord-leases-pane .ui-callout')?.textContent.includes('Not available')", timeout=60)
            body = app.text_content("#coord-leases-pane .ui-callout")
            self.assertIn("This version of Ondrel cannot show which files agents are editing.", body)
            self.assertIn("It needs Ondrel 3.12.3 or newer.", body)
            self.assertFalse(app.execute("return !!document.querySelector('#coord-adv-leases, #coord-reserve');"))
            app.screenshot("leases-not-available")
        finally:
            self.write_scenario()
            self.refresh()

    def test_4_agent_notes_and_briefing(self):
        app = self.app
        self.open_pane("diaries")
        app.wait_for("!!document.querySelector('#coord-diaries')", timeout=60)
        titles = app.execute("return [...document.querySelectorAll('#coord-diaries .coord-title')].map(t => t.textContent);")
        self.assertEqual(titles, ["Ann"])
        app.click('#coord-diaries .coord-head')
        app.wait_for("!!document.querySelector('.coord-timeline')")
        self.assertEqual(app.execute("return [...document.querySelectorAll('.coord-timeline .coord-text')].map(t => t.textContent);"),
                         ["CI is red on main.", "The parser is generated."])
        self.assertEqual(app.text_content(".coord-timeline .coord-tag"), "Blocked")
        app.execute("Object.defineProperty(navigator, 'clipboard', {configurable: true, value: {writeText: async (t) => { window.__copied = t; }}});")
        app.click("[data-copy-diary]")
        self.toast("Notes copied as JSON.")
        copied = json.loads(app.execute("return window.__copied;"))
        self.assertEqual([e["content"] for e in copied["entries"]], ["The parser is generated.", "CI is red on main."])
        app.screenshot("diaries-open")

        # The briefing preview goes through the service's tool call.
        app.click("#coord-adv-diaries")
        app.wait_for("!!document.querySelector('#coord-brief')")
        self.assertTrue(app.execute("return document.querySelector('#coord-brief-go').disabled;"))
        app.send_keys("#coord-task", "Update the setup steps")
        app.click("#coord-brief-go")
        app.wait_for("document.querySelector('#coord-brief-out code')?.textContent.includes('docs/guide.md')", timeout=60)
        # A briefing that is JSON is coloured by its tokens.
        self.assertEqual(app.text_content("#coord-brief-out .tok-key"), '"files"')
        call = self.logged(lambda e: e.get("path") == "/v1/tools/call")[-1]["body"]
        self.assertEqual(call["name"], "ctx_agent")
        self.assertEqual(call["arguments"], {"action": "brief", "message": "Update the setup steps"})
        self.write_scenario(tool_outcomes={"ctx_agent": {"text": ""}})
        app.click("#coord-brief-go")
        app.wait_for("document.querySelector('#coord-brief-out code')?.textContent === 'Ondrel answered with nothing.'", timeout=60)
        self.write_scenario()
        app.screenshot("diaries-briefing")

        # The other project shows only its own notes.
        app.execute("const s = document.querySelector('#coord-project'); s.value = arguments[0];"
                    "s.dispatchEvent(new Event('change', {bubbles: true}));", self.beta)
        app.wait_for("[...document.querySelectorAll('#coord-diaries .coord-title')].map(t => t.textContent).join() === 'bob'", timeout=60)

    def test_5_a_long_list_keeps_its_place(self):
        app = self.app
        self.open_pane("leases")
        many = [lease(f"l-{i:02}", "ann", f"src/f{i:02}.c", 30) for i in range(40)]
        self.write_scenario(lease_faults={"leases": {"kind": "bus.leases", "leases": many}})
        try:
            self.refresh()
            app.wait_for("document.querySelectorAll('#coord-leases .coord-head').length === 40", timeout=60)
            pane = "document.querySelector('#coord-leases-pane')"
            self.assertGreater(app.execute(f"return {pane}.scrollHeight - {pane}.clientHeight;"), 0)
            # The list is read from its top, and a row opened there stays in view.
            self.assertEqual(app.execute(f"return {pane}.scrollTop;"), 0)
            app.click_until('[data-open="l:l-00"]', "!!document.querySelector('#coord-release')", timeout=30)
            self.assertEqual(app.execute(f"return {pane}.scrollTop;"), 0)
            self.assertTrue(app.execute(f"const p = {pane}.getBoundingClientRect();"
                                        "const b = document.querySelector('#coord-release').getBoundingClientRect();"
                                        "return b.top >= p.top && b.bottom <= p.bottom;"))
            app.screenshot("leases-long-list")
        finally:
            self.write_scenario()
            self.refresh()


if __name__ == "__main__":
    unittest.main()
