"""The team stop in the real application, on a computer that belongs to no
team (the stand-in companion tool says so): "Stop everything" writes
freeze.json, parks a real Claude Code session (against the scripted model)
and leaves a shell running; the release removes the file. A computer whose
membership cannot be read refuses agent starts."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from base import _Display, start_claude_world

import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
TERM = ".shell-term:not([hidden])"
# The note above the composer: its title and its text, a line apart.
NOTE = ("(n => n && n.querySelector('.tc-note-t').textContent + '\\n' + n.querySelector('.tc-note-b').textContent)"
        "(document.querySelector('.tc-composer .tc-note'))")


def use_standin(home, scenario):
    """The stand-in companion tool first on the login PATH, with its scenario."""
    os.symlink(STANDIN, os.path.join(home.bin, "ondrel"))
    data = os.path.join(home.path, ".ondrel")
    os.makedirs(data, exist_ok=True)
    with open(os.path.join(data, "standin-scenario.json"), "w") as f:
        json.dump(scenario, f)


def compose(app, folder, agent, goal=""):
    if app.execute("return document.getElementById('view-compose').hidden;"):
        # Clicked again if a redraw of the sidebar took the press (the shell just started redraws it).
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden", timeout=10)
    app.execute("document.getElementById('compose-folder').value = arguments[0];"
                "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
    app.click(f"#compose-agent [data-id='{agent}']")
    before = set(app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session);"))
    app.click("#compose-start")
    app.wait_for("!document.getElementById('view-session').hidden")
    app.wait_for(f"[...document.querySelectorAll('#side-sessions [data-session]')].length === {len(before) + 1}")
    rows = app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session);")
    return next(r for r in rows if r not in before)


def row_sub(app, sid):
    return app.execute("return document.querySelector(`#side-sessions [data-session='${arguments[0]}'] .ui-row-s`)?.textContent || '';", sid)


def toast_has(text):
    return f"[...document.querySelectorAll('.ui-toast .ui-toast-t')].some(t => t.textContent.includes({json.dumps(text)}))"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class TeamStopTest(unittest.TestCase):
    SCRIPT = [{"text": "Working on it."}, {"text": "More."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-team-")
        use_standin(cls.home, {"routes": [], "cloud_json": {"ok": True, "connected": False, "available": True}})
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_stop_everything_parks_agents_keeps_shells_and_releases(self):
        folder = os.path.join(self.home.path, "proj")
        os.makedirs(folder, exist_ok=True)
        self.home.trust(folder)
        shell = compose(self.app, folder, "shell")
        agent = compose(self.app, folder, "claude", "Say hello")
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes('Working on it.')",
                          timeout=120)
        self.assertIn("running", row_sub(self.app, shell))

        # Ctrl+E from outside the terminal, which has the keys.
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+e")
        self.app.wait_for("document.querySelector('[data-team-stop=stop]') !== null", timeout=60)
        self.app.click("[data-team-stop=stop]")
        self.app.wait_for("document.querySelector('[data-ts-field=reason]') !== null")
        # An empty reason is refused at the field.
        self.app.click("[data-team-stop=confirm-stop]")
        self.app.wait_for("document.querySelector('.ts-error')?.textContent === 'Say why.'")
        # The field as the stop reads it: the sheet drawn again with its
        # error may take keys typed while it redraws.
        reason = "Deploy broke <b>prod</b>"
        for _ in range(3):
            self.app.execute("const f = document.querySelector('[data-ts-field=reason]'); if (f) f.value = '';")
            self.app.send_keys("[data-ts-field=reason]", reason)
            try:
                self.app.wait_for(f"document.querySelector('[data-ts-field=reason]')?.value === {json.dumps(reason)}",
                                  timeout=10)
                break
            except AssertionError:
                continue
        self.app.click("[data-team-stop=confirm-stop]")
        freeze = os.path.join(self.app.data_dir, "freeze.json")
        deadline = time.time() + 60
        while time.time() < deadline and not os.path.exists(freeze):
            time.sleep(0.1)
        self.assertTrue(os.path.exists(freeze),
                        self.app.execute("return document.querySelector('.ts-error')?.textContent || 'no error shown'"))
        with open(freeze) as f:
            record = json.load(f)
        self.assertEqual((record["reason"], record["source"], record["by"]), ("Deploy broke <b>prod</b>", "local", "app"))
        self.assertEqual(os.stat(freeze).st_mode & 0o777, 0o600)
        self.app.wait_for(toast_has("Stopped on this computer. 1 session stopped."), timeout=30)
        self.app.wait_for("document.querySelector('#team-stop .ts-title')?.textContent.startsWith('Stopped on this computer since ')")
        # The reason is shown as text, never as markup.
        self.assertIn("<b>prod</b>", self.app.text("#team-stop .ts-title"))
        # Held, the agent is parked (its row rests, its terminal shows no end)
        # and starts again when opened.
        self.app.wait_for(f"(document.querySelector(`#side-sessions [data-session='{agent}'] .ui-row-s`)?.textContent || '').includes('idle')", timeout=30)
        self.assertNotIn("process ended", self.app.text_content(f'.shell-term[data-id="{agent}"] .xterm-rows'))
        self.assertIn("running", row_sub(self.app, shell))
        self.assertEqual(self.app.invoke("team_stop_local")["ok"]["frozen"]["reason"], "Deploy broke <b>prod</b>")
        self.app.screenshot("team-stopped")
        # The Orchestrator is held back like every other agent.
        self.app.execute("document.getElementById('side-new').click();")
        queen = self.app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.app.wait_for(f"document.querySelector('.shell-term[data-id=\"{queen}\"] .xterm-rows')?.textContent"
                          ".includes('Team stopped: an admin must release it.')", timeout=60)
        self.app.wait_for(toast_has("did not start: Team stopped: an admin must release it."))
        self.assertFalse(self.app.execute(f"return document.querySelector('.shell-term[data-id=\"{queen}\"] .xterm-rows')"
                                          ".textContent.includes('Could not start');"))
        self.app.screenshot("team-stopped-orchestrator")
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+e")
        self.app.wait_for("document.querySelector('[data-team-stop=release]')?.getClientRects().length > 0", timeout=30)

        self.app.click("[data-team-stop=release]")
        self.app.wait_for("document.querySelector('[data-team-stop=confirm-release]') !== null")
        self.app.click("[data-team-stop=confirm-release]")
        self.app.wait_for(toast_has("Released on this computer."), timeout=30)
        self.assertFalse(os.path.exists(freeze))
        self.app.wait_for("document.getElementById('team-stop').hidden")
        self.app.wait_for("document.querySelector('[data-team-stop=stop]') !== null")
        self.app.screenshot("team-released")


class UnknownMembershipTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-team-unknown-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        start_chat_app(cls, {"routes": [], "cloud_out": "no answer\n", "cloud_exit": 1})

    def test_agent_starts_are_refused(self):
        folder = os.path.join(self.app.home, "proj")
        os.makedirs(folder, exist_ok=True)
        compose(self.app, folder, "claude", "Do it")
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes('Team stop state unknown')",
                          timeout=60)
        self.app.wait_for(toast_has("did not start: Team stop state unknown: no new agents until the cloud answers."))
        # The reason stands in the terminal as worded.
        self.assertNotIn("Could not start", self.app.text_content(f"{TERM} .xterm-rows"))
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+e")
        self.app.wait_for("document.querySelector('[data-team-stop=none]')?.disabled === true", timeout=30)
        self.assertEqual(self.app.execute("return document.querySelector('[data-team-stop=none]').title;"),
                         "Waiting for the cloud: it is not known yet whether this computer belongs to a team.")
        self.app.screenshot("team-unknown")


CHAT_ROUTES = [
    {"kind": "chat.channels", "method": "GET", "path": "/v1/local/chat/channels", "params": ["archived", "cursor", "limit"]},
    {"kind": "chat.messages", "method": "GET", "path": "/v1/local/chat/channels/{id}/messages", "params": ["tail"]},
    {"kind": "chat.read", "method": "POST", "path": "/v1/local/chat/read"},
    {"kind": "chat.post", "method": "POST", "path": "/v1/local/chat/post"},
    {"kind": "chat.replies", "method": "GET", "path": "/v1/local/chat/replies", "params": ["channel", "message", "tail"]},
    {"kind": "chat.mentions", "method": "GET", "path": "/v1/local/chat/mentions", "params": ["unread"]},
    {"kind": "cloud.members.list", "method": "GET", "path": "/v1/local/cloud/members"},
]


def start_chat_app(cls, scenario):
    """The application with the stand-in companion tool first on the login PATH."""
    home = os.path.join(cls.root, "home")
    os.makedirs(os.path.join(home, ".ondrel"), exist_ok=True)
    with open(os.path.join(home, ".ondrel", "standin-scenario.json"), "w") as f:
        json.dump(scenario, f)
    cls.scenario = scenario
    bin_dir = os.path.join(cls.root, "bin")
    os.makedirs(bin_dir)
    os.symlink(STANDIN, os.path.join(bin_dir, "ondrel"))
    for name in (".bash_profile", ".profile"):
        with open(os.path.join(home, name), "w") as f:
            f.write(f"export PATH='{bin_dir}':\"$PATH\"\n")
    cls.home = home
    cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
    cls.addClassCleanup(cls.app.close)
    cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)


class TeamChatTest(unittest.TestCase):
    """The Chat view of a team member against the stand-in's chat routes."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-team-chat-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        scenario = {
            "routes": CHAT_ROUTES,
            "cloud_json": {"ok": True, "connected": True, "account": "ada@example.org", "role": "member",
                           "org_slug": "acme", "team_stop_offered": True},
            "team_routes": {
                "chat.channels": {"body": {"kind": "chat.channels", "viewer": {"can_post": True},
                                           "items": [{"id": "c1", "name": "general", "topic": "<i>all</i>", "last_seq": 2, "unread": 1},
                                                     {"id": "c2", "name": "random", "last_seq": 2},
                                                     {"id": "d1", "kind": "dm", "members": [{"id": "u2", "name": "Bo"}], "last_seq": 2},
                                                     {"id": "c8", "name": "old", "last_seq": 9, "unread": 5,
                                                      "archived_at": "2026-01-02T03:04:05Z"}]}},
                "chat.messages": {"body": {"kind": "chat.messages", "last_seq": 2, "read_seq": 1,
                                           "items": [{"id": "m1", "seq": 1, "author": {"id": "u2", "name": "Bo"}, "body": "<img src=x onerror=alert(1)> hi", "reply_count": 1},
                                                     {"id": "m2", "seq": 2, "author": {"id": "u2", "name": "Bo"}, "body": "ping @orchestrator"}]}},
                "chat.mentions": {"body": {"kind": "chat.mentions", "items": [
                    {"channel_id": "c1", "unread": True,
                     "message": {"id": "m2", "channel_id": "c1", "seq": 2, "author": {"id": "u2", "name": "Bo"}, "body": "ping @orchestrator"}},
                    {"channel_id": "c9", "unread": True,
                     "message": {"id": "m2", "channel_id": "c9", "seq": 2, "author": {"id": "u2", "name": "Bo"}, "body": "ping"}}]}},
                "chat.replies": {"body": {"kind": "chat.replies", "last_seq": 3,
                                          "parent": {"id": "m1", "seq": 1, "author": {"id": "u2", "name": "Bo"}, "body": "first"},
                                          "items": [{"id": "r1", "seq": 3, "parent_id": "m1", "author": {"id": "u1", "name": "Ada"}, "body": "a reply"}]}},
            },
        }
        start_chat_app(cls, scenario)

    def failing(self, *kinds, status=500, code="internal"):
        """Makes the given team routes fail from now on (none: all answer again)."""
        scenario = json.loads(json.dumps(self.scenario))
        for kind in kinds:
            scenario["team_routes"][kind] = {"status": status,
                                             "body": {"kind": "error", "error": {"code": code, "message": "boom"}}}
        with open(os.path.join(self.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(scenario, f)

    def composer(self):
        return self.app.execute("const b = document.querySelector('[data-tc-input]');"
                                "return [b.dataset.tcInput, b.value, document.activeElement === b];")

    def log(self):
        with open(os.path.join(self.home, ".ondrel", "standin.log")) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_channels_messages_read_marker_and_a_refused_send(self):
        self.app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=30)
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for("document.querySelector('[data-tc-channel=c1]') !== null", timeout=60)
        self.app.click("[data-tc-channel=c1]")
        self.app.wait_for("document.querySelectorAll('.tc-msg').length === 2", timeout=60)
        # The team's text is shown as text: no element comes from it.
        self.assertEqual(self.app.execute("return document.querySelectorAll('.tc-body img, .tc-row i').length;"), 0)
        self.assertIn("<img src=x onerror=alert(1)> hi", self.app.text(".tc-msg .tc-body"))
        self.assertEqual(self.app.execute("return document.querySelectorAll('.tc-msg.is-fresh').length;"), 1)
        deadline = time.time() + 30
        while time.time() < deadline and not any(e.get("path") == "/v1/local/chat/read" for e in self.log()):
            time.sleep(0.2)
        posted = [e for e in self.log() if e.get("path") == "/v1/local/chat/read"]
        self.assertEqual(posted[0]["body"], {"channel": "c1", "seq": 2})
        gets = [e["path"] for e in self.log() if str(e.get("path", "")).startswith("/v1/local/chat/channels")]
        self.assertIn("/v1/local/chat/channels?limit=500", gets)
        self.assertIn("/v1/local/chat/channels/c1/messages?tail=100", gets)

        self.app.execute("document.querySelector('[data-tc-input]').value = 'x'.repeat(8001);")
        self.app.click("[data-tc-send]")
        self.app.wait_for(f"{NOTE} === 'Not sent\\nA message holds 8000 characters at most; this one has 8001.'")
        self.app.execute("document.querySelector('[data-tc-input]').value = 'hello team';")
        self.app.click("[data-tc-send]")
        # The companion offers no signing route here (and the test's session
        # may have no keyring): the message is refused before anything posts.
        self.app.wait_for(f"(t => t.startsWith('Not sent\\n') && !t.includes('8000 characters'))({NOTE} || '')")
        self.assertEqual(self.app.execute("return document.querySelector('[data-tc-input]').value;"), "hello team")
        self.assertFalse(any(e.get("path") == "/v1/local/chat/post" for e in self.log()))
        self.app.screenshot("team-chat")

    def test_members_in_account_settings(self):
        self.app.open_settings_tab("account")
        self.app.wait_for("document.querySelectorAll('#cloud-account .ui-setrow.is-child').length === 2", timeout=60)
        text = self.app.text_content("#cloud-account")
        self.assertIn("Team members", text)
        self.assertIn("ada@example.com (you) · 1 computer connected now", text)
        self.assertIn("No computers connected now", text)
        self.assertIn("Owner", text)
        self.assertEqual(self.app.execute("return document.querySelector('#ca-members [data-ca-open]').dataset.caOpen;"),
                         "https://cloud.ondrel.com/app/?to=members")
        self.assertTrue(any(e.get("team_route", {}).get("kind") == "cloud.members.list" for e in self.log()))

    def test_mention_of_an_unlisted_channel_and_the_header_count(self):
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for("document.querySelector('[data-tc-mention=c9]') !== null", timeout=60)
        self.assertIn("a channel: ping", self.app.text_content("[data-tc-mention=c9]"))
        # The archived channel is neither listed nor counted.
        self.assertIsNone(self.app.execute("return document.querySelector('[data-tc-channel=c8]');"))
        header = self.app.text_content("[data-tc-part=header]")
        self.assertIn("2 channels", header)
        self.assertIn("1 new", header)
        self.app.click("[data-tc-mention=c9]")
        self.app.wait_for("document.querySelector('.tc-conv-head h3')?.textContent === 'Channel'"
                          " && document.querySelectorAll('.tc-msg').length === 2", timeout=60)
        self.app.screenshot("team-chat-unlisted-mention")

    def test_thread_from_a_mentioned_message(self):
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for("document.querySelector('[data-tc-mention=c1][data-tc-msg=m2]') !== null", timeout=60)
        self.assertIn("general: ping @orchestrator", self.app.text_content("[data-tc-mention=c1]"))
        self.app.click("[data-tc-mention=c1]")
        self.app.wait_for("document.querySelector('[data-tc-act=reply][data-tc-msg=m1]')?.disabled === false", timeout=60)
        self.app.click("[data-tc-act=reply][data-tc-msg=m1]")
        self.app.wait_for("document.querySelector('.tc-conv-head h3')?.textContent === 'Thread in # general'"
                          " && document.querySelectorAll('.tc-msg').length === 2", timeout=60)
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('.tc-msg .tc-body')].map(e => e.textContent);"),
                         ["first", "a reply"])
        self.assertEqual(self.app.execute("return document.querySelector('[data-tc-input]').placeholder;"), "Reply in this thread")
        paths = [e["path"] for e in self.log() if str(e.get("path", "")).startswith("/v1/local/chat/replies")]
        self.assertTrue(paths and all(q in paths[0] for q in ("channel=c1", "message=m1", "tail=100")), paths)
        self.app.click("[data-tc-back]")
        self.app.wait_for("document.querySelector('.tc-conv-head h3')?.textContent === '# general'", timeout=30)
        # Back again closes the conversation pane; the channel stays selected
        # and its row opens it again.
        self.app.click("[data-tc-back]")
        self.app.wait_for("document.querySelector('.tc-conv')?.offsetParent === null", timeout=30)
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('.tc-row.is-on')].map(e => e.dataset.tcChannel);"), ["c1"])
        self.app.screenshot("team-chat-pane-closed")
        self.app.click("[data-tc-channel=c1]")
        self.app.wait_for("document.querySelector('.tc-conv')?.offsetParent !== null"
                          " && document.querySelector('.tc-conv-head h3')?.textContent === '# general'", timeout=30)

    def test_drafts_focus_and_shown_messages_survive_redraws(self):
        self.addCleanup(self.failing)
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for("document.querySelector('[data-tc-channel=c2]') !== null", timeout=60)
        self.app.click("[data-tc-channel=c1]")
        self.app.wait_for("document.querySelectorAll('.tc-msg').length === 2", timeout=60)
        # An earlier test may have left its own draft here.
        self.app.execute("const b = document.querySelector('[data-tc-input]'); b.value = '';"
                         "b.dispatchEvent(new Event('input', {bubbles: true}));")
        self.app.send_keys("[data-tc-input]", "draft one")
        # A redraw of the composer (here its note) keeps the focus and the text.
        self.app.execute("document.querySelector('[data-tc-input]').value += 'x'.repeat(8001);"
                         "document.querySelector('[data-tc-send]').click();")
        self.app.wait_for("document.querySelector('.tc-note')?.textContent.includes('8000 characters')")
        self.assertEqual(self.composer(), ["chat:c1", "draft one" + "x" * 8001, True])
        self.app.execute("const b = document.querySelector('[data-tc-input]'); b.value = 'draft one';"
                         "b.dispatchEvent(new Event('input', {bubbles: true}));")
        # Each conversation and thread keeps its own draft.
        steps = [
            ("[data-tc-channel=c2]", "chat:c2", "", "draft two"),
            ("[data-tc-channel=c1]", "chat:c1", "draft one", None),
            ("[data-tc-act=reply][data-tc-msg=m1]", "chat:c1\nm1", "", "in the thread"),
            ("[data-tc-back]", "chat:c1", "draft one", None),
            ("[data-tc-act=reply][data-tc-msg=m1]", "chat:c1\nm1", "in the thread", None),
            ("[data-tc-back]", "chat:c1", "draft one", None),
            ("[data-tc-channel=c2]", "chat:c2", "draft two", None),
        ]
        for css, key, draft, typed in steps:
            with self.subTest(click=css):
                self.app.wait_for(f"document.querySelector({json.dumps(css)})?.disabled === false", timeout=30)
                self.app.click(css)
                self.app.wait_for(f"document.querySelector('[data-tc-input]')?.dataset.tcInput === {json.dumps(key)}", timeout=30)
                self.assertEqual(self.composer()[:2], [key, draft])
                if typed:
                    self.app.send_keys("[data-tc-input]", typed)

        # A failed reload takes the shown messages down and says why.
        self.failing("chat.messages", status=404, code="not_found")
        self.app.click("[data-tc-channel=c1]")
        self.app.wait_for("document.querySelector('.tc-failed')?.textContent.includes("
                          "'This channel is gone or you are no longer in it.')", timeout=30)
        self.assertEqual(self.app.execute("return document.querySelectorAll('.tc-msg').length;"), 0)
        self.failing()
        # A direct message that answers "not_found" later says it is gone over
        # the messages it showed.
        self.app.click("[data-tc-channel=d1]")
        self.app.wait_for("document.querySelector('[data-tc-input]')?.dataset.tcInput === 'chat:d1'"
                          " && document.querySelectorAll('.tc-msg').length === 2", timeout=30)
        self.failing("chat.messages", status=404, code="not_found")
        self.app.click("[data-tc-channel=c2]")
        self.app.wait_for("document.querySelector('[data-tc-input]')?.dataset.tcInput === 'chat:c2'", timeout=30)
        self.app.click("[data-tc-channel=d1]")
        self.app.wait_for("document.querySelector('.tc-failed')?.textContent.includes("
                          "'This channel is gone or you are no longer in it.')", timeout=30)
        self.assertEqual(self.app.execute("return document.querySelectorAll('.tc-msg').length;"), 0)
        self.app.screenshot("team-chat-dm-gone")

        # A thread that could not be loaded is loaded again by its own retry.
        self.failing("chat.replies")
        self.app.click("[data-tc-channel=c2]")
        self.app.wait_for("document.querySelector('[data-tc-act=reply][data-tc-msg=m1]')?.disabled === false", timeout=30)
        self.app.click("[data-tc-act=reply][data-tc-msg=m1]")
        self.app.wait_for("document.querySelector('.tc-failed [data-tc-retry]') !== null", timeout=30)
        self.failing()
        self.app.click(".tc-failed [data-tc-retry]")
        self.app.wait_for("document.querySelectorAll('.tc-msg').length === 2", timeout=30)
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('.tc-msg .tc-body')].map(e => e.textContent);"),
                         ["first", "a reply"])


class TeamChatReconnectTest(unittest.TestCase):
    """A team whose Ondrel no longer accepts this computer."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-team-chat-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        refused = {"status": 403, "body": {"kind": "error", "error": {"code": "not_connected", "message": "gone"}}}
        start_chat_app(cls, {
            "routes": CHAT_ROUTES,
            "cloud_json": {"ok": True, "connected": True, "account": "ada@example.org", "role": "member", "org_slug": "acme"},
            "team_routes": {"chat.channels": refused, "chat.mentions": refused},
        })

    def test_the_list_warns_with_a_title_a_text_and_the_reconnect_button(self):
        self.app.wait_for("document.querySelector(\"#side [data-go='teamchat']\") !== null", timeout=30)
        self.app.execute("document.querySelector(\"#side [data-go='teamchat']\").click();")
        self.app.wait_for("document.querySelector('.tc-list .tc-warn') !== null", timeout=60)
        warn = self.app.execute("const w = document.querySelector('.tc-list .tc-warn');"
                                "return [w.querySelector('.tc-warn-t')?.textContent, w.querySelector('p')?.textContent,"
                                " w.querySelector('[data-tc-connect]')?.textContent.trim()];")
        self.assertEqual(warn, ["This computer is no longer connected to your team",
                                "Your team's Ondrel no longer accepts this computer. Reconnect it to your team, then try again.",
                                "Reconnect this computer"])
        self.app.screenshot("team-chat-reconnect")


if __name__ == "__main__":
    unittest.main()
