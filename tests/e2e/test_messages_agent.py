"""A message from the Messages view to a real Claude Code session (against
the scripted model): "New message" opens the session's conversation, the
composer posts to the session's bus agent through the companion stand-in's
`agent.post` and types the message into the session, whose next model turn
carries it; the reply shows in the conversation. The first turn streams
slowly, so the message is mostly sent while that turn still closes (the
agent, or what the page read of its transcript, still at work): it must go
once the turn has ended. An agent driven over ACP in its own pane is offered
the same way, and the message goes to it as its next prompt."""
import json
import os
import time
import unittest

import harness
from base import _Display, acp_received, compose_acp_session, start_acp_world, start_claude_world
from test_team import compose, use_standin

import sys
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

TERM = ".shell-term:not([hidden])"
ROUTES = [
    {"kind": "presence.list", "method": "GET", "path": "/v1/local/presence", "params": ["all", "all_projects"]},
    {"kind": "bus.list", "method": "GET", "path": "/v1/local/bus", "params": ["all", "limit"]},
    {"kind": "agent.post", "method": "POST", "path": "/v1/local/agent/post"},
]
TEXT = "Please rebase on main before lunch."
STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")


def scenario():
    return {"routes": ROUTES, "cloud_json": {"ok": True, "connected": False, "available": True},
            "answers": {"presence.list": {"agents": []}, "bus.list": {"messages": []},
                        "agent.post": {"ids": ["posted-1"]}}}


def standin_posts(home):
    try:
        with open(os.path.join(home, ".ondrel", "standin.log")) as f:
            lines = [json.loads(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []
    return [e["body"] for e in lines if e.get("path") == "/v1/local/agent/post" and "body" in e]


def open_pair_from_new_message(test, app, name):
    """Opens the Messages view and, from New message, the pair conversation
    with the session `name` once its entry can be chosen."""
    # Clicked again while it does not show: a redraw of the sidebar may
    # have replaced the row under the click.
    try:
        app.wait_for("!!document.querySelector('#bus-new-msg') || "
                     "void document.querySelector('#side-nav [data-view=\"bus\"]')?.click()", timeout=60)
    finally:
        if not app.execute("return !!document.querySelector('#bus-new-msg');"):
            print("the Messages view did not draw:", app.execute(
                "return [document.getElementById('app')?.dataset.view,"
                " [...document.querySelectorAll('[id^=view-]')].filter(v => !v.hidden).map(v => v.id),"
                " document.getElementById('view-bus')?.innerHTML.slice(0, 300)];"))
            app.screenshot("messages-agent-no-view")
    find = ("return [...document.querySelectorAll('.bus-menu-i[data-open^=\"dm:\"]')]"
            ".find(e => e.dataset.open.slice(3).split('::').includes(arguments[0]) && !e.disabled)?.dataset.open ?? null;")
    deadline = time.time() + 60
    while True:
        app.execute("document.querySelector('#bus-new-msg').click();")
        conv = app.execute(find, name)
        if conv:
            break
        test.assertLess(time.time(), deadline, "the session never showed in New message: " + app.execute(
            "return document.querySelector('#bus-new-menu')?.textContent ?? '';"))
        app.execute("document.querySelector('#bus-new-msg').click();")
        time.sleep(0.5)
    app.execute("document.querySelector(`.bus-menu-i[data-open=\"${arguments[0]}\"]`).click();", conv)
    app.wait_for(f"(document.querySelector('#bus-input')?.placeholder || '').endsWith({json.dumps(name)})", timeout=30)


def send_until_posted(test, app, home):
    """Sends TEXT from the open composer until the companion took a post.
    The page learns of the bus agent with its next bus read (every 30 s
    while the companion's event stream is live): until then the send says
    the session has no Ondrel on the bus and keeps the text."""
    deadline = time.time() + 90
    while not standin_posts(home):
        test.assertLess(time.time(), deadline, app.execute("return document.querySelector('#bus-not-sent')?.textContent ?? '';"))
        app.execute("const i = document.querySelector('#bus-input'); i.value = arguments[0];"
                    "i.dispatchEvent(new Event('input', {bubbles: true}));"
                    "document.querySelector('#bus-send').click();", TEXT)
        for _ in range(20):
            if standin_posts(home) or app.execute("return !!document.querySelector('#bus-not-sent');"):
                break
            time.sleep(0.2)
        if not standin_posts(home):
            if app.execute("return !!document.querySelector('#bus-not-sent');"):
                # A send that failed keeps the text in the field.
                test.assertEqual(app.execute("return document.querySelector('#bus-input').value;"), TEXT)
            time.sleep(1)
    [post] = standin_posts(home)
    return post


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class MessageToAgentSession(unittest.TestCase):
    # 0.5 s between stream events: the turn ends some 1.5 s after its text
    # shows.
    SCRIPT = [{"text": "Ready when you are.", "delay": 0.5}, {"text": "Rebased as asked."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-bus-agent-")
        cls.scenario = scenario()
        use_standin(cls.home, cls.scenario)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def play(self):
        with open(os.path.join(self.home.path, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(self.scenario, f)

    def test_a_message_reaches_the_session_and_its_model(self):
        app = self.app
        folder = os.path.join(self.home.path, "proj")
        os.makedirs(folder, exist_ok=True)
        self.home.trust(folder)
        sid = compose(app, folder, "claude", "Say you are ready")
        app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes('Ready when you are.')",
                     timeout=120)
        name = app.execute("return document.querySelector(`#side-sessions [data-session='${arguments[0]}'] .ui-row-t`)?.textContent;", sid)
        # The session's Ondrel on the bus: the companion lists its agent.
        self.scenario["answers"]["presence.list"] = {"agents": [
            {"agent_id": "claude-proj-1", "alive": True, "display_name": name, "app_session_id": sid}]}
        self.play()
        open_pair_from_new_message(self, app, name)

        turns = len(self.model.requests("turn"))
        post = send_until_posted(self, app, self.home.path)
        self.assertEqual(post["to"], ["claude-proj-1"])
        self.assertEqual(post["message"], TEXT)
        # Typed into the session as well: its next turn carries the text.
        deadline = time.time() + 120
        while time.time() < deadline and len(self.model.requests("turn")) == turns:
            time.sleep(0.5)
        self.assertGreater(len(self.model.requests("turn")), turns, "the message did not reach the model")
        body = json.dumps(self.model.requests("turn")[-1]["body"])
        self.assertIn(TEXT, body)
        self.assertIn("sent from Ondrel Messages", body)
        app.wait_for("!document.querySelector('#bus-not-sent')", timeout=10)


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is not built")
class MessageToAcpSession(unittest.TestCase):
    """The test agent of tests/acp plays "gemini"; it has no terminal, its
    pane is where it runs."""
    TURNS = {"turns": [
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Ready."}}]},
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Rebased."}}]},
    ]}

    @classmethod
    def setUpClass(cls):
        # The agents come from the login PATH, not from the companion's list.
        cls.standin = {**scenario(), "no_agents_cli": True}
        start_acp_world(cls, cls.TURNS, "ondrel-e2e-bus-acp-", extra_programs=[("ondrel", STANDIN)],
                        standin_scenario=cls.standin)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def test_a_message_reaches_the_agent_as_its_next_prompt(self):
        app = self.app
        sid = compose_acp_session(app, self.folder, "Say hi")
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => e.textContent === 'Ready.')",
                     timeout=90)
        name = app.execute("return document.querySelector(`#side-sessions [data-session='${arguments[0]}'] .ui-row-t`)?.textContent;", sid)
        self.standin["answers"]["presence.list"] = {"agents": [
            {"agent_id": "gemini-proj-1", "alive": True, "display_name": name, "app_session_id": sid}]}
        with open(os.path.join(self.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(self.standin, f)
        open_pair_from_new_message(self, app, name)
        post = send_until_posted(self, app, self.home)
        self.assertEqual((post["to"], post["message"]), (["gemini-proj-1"], TEXT))
        # Its next prompt is the message under the header.
        deadline = time.time() + 60
        while len(acp_received(self.log, "session/prompt")) < 2:
            self.assertLess(time.time(), deadline, "the message did not reach the agent")
            time.sleep(0.3)
        prompt = json.dumps(acp_received(self.log, "session/prompt")[1]["params"]["prompt"])
        self.assertIn(TEXT, prompt)
        self.assertIn("sent from Ondrel Messages", prompt)
        app.wait_for("!document.querySelector('#bus-not-sent')", timeout=10)
        app.screenshot("messages-acp-sent")

        # A post the companion refuses keeps the text in its conversation,
        # under "Not sent"...
        field = "return document.querySelector('#bus-input').value;"
        self.standin["status"] = {"/v1/local/agent/post": 500}
        with open(os.path.join(self.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(self.standin, f)
        app.execute("const i = document.querySelector('#bus-input'); i.value = 'Refused one';"
                    "i.dispatchEvent(new Event('input', {bubbles: true}));"
                    "document.querySelector('#bus-send').click();")
        app.wait_for("!!document.querySelector('#bus-not-sent')", timeout=30)
        self.assertEqual(app.execute(field), "Refused one")
        # ...until a send to the same session from "All activity" goes out:
        # the view moves there with neither the old box nor the old draft.
        del self.standin["status"]
        with open(os.path.join(self.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump(self.standin, f)
        app.execute("document.querySelector('[data-conv=\"all\"]').click();")
        app.wait_for("document.querySelector('[data-conv=\"all\"]')?.classList.contains('is-active')", timeout=10)
        app.execute("document.querySelector('#bus-to').click();")
        app.wait_for(f"!!document.querySelector({json.dumps('[data-target=' + json.dumps('session:' + name) + ']')})",
                     timeout=10)
        posts = len(standin_posts(self.home))
        app.execute(f"document.querySelector({json.dumps('[data-target=' + json.dumps('session:' + name) + ']')}).click();"
                    "const i = document.querySelector('#bus-input'); i.value = 'Sent from all';"
                    "i.dispatchEvent(new Event('input', {bubbles: true}));"
                    "document.querySelector('#bus-send').click();")
        app.wait_for(f"(document.querySelector('#bus-input')?.placeholder || '').endsWith({json.dumps(name)})", timeout=30)
        # The view moves as the send starts; the post itself may land a moment later.
        deadline = time.time() + 30
        while time.time() < deadline and len(standin_posts(self.home)) <= posts:
            time.sleep(0.1)
        self.assertEqual(standin_posts(self.home)[posts:][-1]["message"], "Sent from all")
        self.assertFalse(app.execute("return !!document.querySelector('#bus-not-sent');"))
        self.assertEqual(app.execute(field), "")


if __name__ == "__main__":
    unittest.main()
