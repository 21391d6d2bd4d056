"""The Orchestrator on an ACP agent in the real application: the person
picks the agent in Settings › Agents & models (the test agent of tests/acp,
on the protocol's official SDK, plays "gemini" from the login PATH), starts
her with New session, writes to her in the chat and reads her answer there;
her agent runs in her own folder with her tools. Stopped by a usage limit,
she goes on in her chat once it has reset."""
import json
import os
import time
import unittest

import harness
from base import BootedTestCase, acp_received, start_acp_world

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")

ASK_DRAFT = "Start a session in one of my projects that says hello on the Ondrel bus."

SCENARIO = {
    "turns": [
        {"updates": [
            {"sessionUpdate": "available_commands_update",
             "availableCommands": [{"name": "compact", "description": "Compact the conversation"}]},
            {"sessionUpdate": "agent_message_chunk",
             "content": {"type": "text", "text": "Hello, I look after your sessions."}}]},
    ],
}


def choose(app, select_id, label):
    app.execute("const b = document.getElementById(arguments[0]); b.scrollIntoView({block: 'center'}); b.click();",
                select_id)
    app.wait_for("!!document.querySelector('.ui-menu')")
    app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();",
                label)


def choose_gemini_for_her(app):
    app.open_settings_tab("agents")
    # The ACP agents join the choice once the profiles and agents list are in.
    app.wait_for("JSON.parse(document.getElementById('set-queen-agent')?.dataset.options ?? '[]')"
                 ".some(o => o.value === 'gemini')", timeout=60)
    choose(app, "set-queen-agent", "Gemini CLI")
    app.wait_for("[...document.querySelectorAll('.ui-toast-t')].some(t => t.textContent === "
                 "'The Orchestrator starts on Gemini CLI from its next start.')")
    app.wait_for("document.getElementById('set-queen-agent').dataset.value === 'gemini'")


def start_her_and_write(app, words):
    """New session starts her; once she is idle, the words are sent in her chat."""
    app.click("#side-new")
    app.wait_for("[...document.querySelectorAll('#queen-list .ui-row-s')].some(s => s.textContent === "
                 "'Orchestrator · idle')", timeout=90)
    app.wait_for("document.getElementById('pane-send').disabled === false")
    app.execute("document.getElementById('pane-input').value = arguments[0];", words)
    # A status bar at the foot of the view may lie over the button.
    app.execute("document.getElementById('pane-send').click();")


class OrchestratorOnAcpTest(BootedTestCase):
    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, SCENARIO, "ondrel-e2e-queen-acp-", listed=True)
        # The companion's agent registry, empty: no messages yet.
        agents = os.path.join(cls.tmp, "home", ".local", "share", "ondrel", "agents")
        os.makedirs(agents, exist_ok=True)
        with open(os.path.join(agents, "registry.json"), "w") as f:
            json.dump({"agents": [], "scratchpad": []}, f)

    def received(self, method):
        return acp_received(self.log, method)

    def test_she_starts_on_the_chosen_agent_and_answers_in_the_chat(self):
        app = self.app
        choose_gemini_for_her(app)

        # New session starts her on it: her chat shows, no terminal.
        app.click("#side-new")
        app.wait_for("!document.getElementById('agent-pane').hidden", timeout=30)
        app.wait_for("document.querySelector('#queen-head .sess-name')?.textContent === 'Orchestrator · General'")
        app.wait_for("[...document.querySelectorAll('#queen-list .ui-row-s')].some(s => s.textContent === "
                     "'Orchestrator · idle')", timeout=90)
        app.wait_for("document.getElementById('pane-send').disabled === false")
        app.execute("document.getElementById('pane-input').value = 'Who are you?';")
        # A status bar at the foot of the view may lie over the button.
        app.execute("document.getElementById('pane-send').click();")
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')]"
                     ".some(e => e.textContent === 'Hello, I look after your sessions.')", timeout=90)
        # Her turn over, her row says she is idle.
        app.wait_for("[...document.querySelectorAll('#queen-list .ui-row-s')].some(s => s.textContent === "
                     "'Orchestrator · idle')", timeout=30)
        self.assertEqual([t.strip() for t in app.execute(
            "return [...document.querySelectorAll('#agent-pane .pane-user')].map(e => e.textContent);")],
            ["Who are you?"])
        app.screenshot("queen-acp-chat")

        # Her agent runs in her folder with her own tools, her brief before
        # the person's first words; the choice is kept in the workspace.
        new = self.received("session/new")
        self.assertEqual(len(new), 1)
        self.assertTrue(new[0]["params"]["cwd"].endswith("/queen"), new[0]["params"]["cwd"])
        self.assertIn("cloud", [s.get("name") for s in new[0]["params"]["mcpServers"]])
        first = self.received("session/prompt")[0]["params"]["prompt"][0]["text"]
        self.assertTrue(first.startswith("<cloud-brief>"), first[:80])
        self.assertTrue(first.endswith("Who are you?"), first[-80:])
        path = os.path.join(self.app.data_dir, "workspace.json")
        deadline = time.monotonic() + 20
        while True:
            with open(path) as f:
                stored = json.load(f).get("queenAgent")
            if stored == "gemini" or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(stored, "gemini")

        # "Ask the Orchestrator" in the empty Messages view shows her chat
        # with its draft in the message field, not sent.
        prompts = len(self.received("session/prompt"))
        app.execute("document.getElementById('pane-input').value = '';")
        app.key("ctrl+b")
        app.wait_for("!!document.getElementById('bus-ask')", timeout=30)
        app.execute("document.getElementById('bus-ask').click();")
        app.wait_for("!document.getElementById('agent-pane').hidden && document.getElementById('pane-input').value === "
                     + json.dumps(ASK_DRAFT))
        self.assertEqual(app.execute("return document.activeElement?.id;"), "pane-input")
        self.assertEqual(len(self.received("session/prompt")), prompts)

        # The project page's menu: "Propose task" opens her chat with its
        # draft; a chat field that already holds words keeps them.
        propose = f"Propose a task in the project project ({self.folder}): "
        for before, after in ((ASK_DRAFT, ASK_DRAFT), ("", propose)):
            app.execute("document.getElementById('pane-input').value = arguments[0];", before)
            app.execute("document.querySelector('#project-list [data-project]').click();")
            app.wait_for("document.getElementById('app').dataset.view === 'project'")
            # The shown tab's strip holds the menu (each tab draws its own).
            app.wait_for("(() => { if (document.querySelector('.ui-menu')) return true; "
                         "[...document.querySelectorAll('[data-project-menu]')].find(e => e.offsetParent)?.click(); "
                         "return false; })()", timeout=30)
            labels = app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].map(b => b.textContent);")
            self.assertIn("Propose task", labels)
            app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                        ".find(b => b.textContent === 'Propose task').click();")
            app.wait_for("document.getElementById('app').dataset.view !== 'project' && "
                         "!document.getElementById('agent-pane').hidden && document.getElementById('pane-input').value === "
                         + json.dumps(after))
        self.assertEqual(len(self.received("session/prompt")), prompts)
        with open(self.log) as f:
            self.assertEqual([line for line in f if '"schema_error"' in line], [])


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is missing")
class SignedOutAcpOrchestratorTest(BootedTestCase):
    """The companion lists her agent as not signed in: her start stops
    before the agent runs, and the sign-in card shows in her chat."""

    @classmethod
    def setUpClass(cls):
        gemini = {"id": "gemini", "name": "Gemini CLI", "installed": True,
                  "sign_in": {"state": "signed_out", "api_key_env": []}}
        start_acp_world(cls, SCENARIO, "ondrel-e2e-queen-acp-out-", [("ondrel", STANDIN)],
                        standin_scenario={"agents_cli": {"json": {"kind": "agents.list", "agents": [gemini]}}})
        gemini["binary"] = os.path.join(cls.tmp, "bin", "gemini")
        with open(os.path.join(cls.tmp, "home", ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump({"agents_cli": {"json": {"kind": "agents.list", "agents": [gemini]}}}, f)

    def test_her_chat_shows_the_sign_in_card(self):
        app = self.app
        choose_gemini_for_her(app)
        app.click("#side-new")
        card = "#agent-pane .signin-fail"
        try:
            app.wait_for(f"document.querySelector('{card} h3')?.textContent === 'Sign-in to the model failed'", timeout=60)
        finally:
            app.screenshot("queen-acp-signed-out")
        self.assertIn("Gemini CLI is not signed in on this computer", app.text_content(card))
        self.assertEqual(app.execute(f"return [...document.querySelectorAll('{card} button')].map(b => b.textContent.trim());"),
                         ["Sign in to Gemini CLI", "Run the Orchestrator on another agent"])
        # The chat's redraws keep it; the agent never ran.
        app.execute("document.getElementById('pane-input').value = 'x';")
        app.wait_for(f"!!document.querySelector('{card}') && !!document.querySelector('#agent-pane .pane-note.is-error')")
        self.assertEqual(acp_received(self.log, "session/new"), [])
        app.click(f"{card} button[data-fail-act='1']")
        app.wait_for("!document.getElementById('view-settings').hidden", timeout=30)



class LimitedAcpOrchestratorTest(BootedTestCase):
    """Her agent stops at a usage limit; armed to continue, she is sent the
    resume message in her chat once the limit has reset."""

    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, SCENARIO, "ondrel-e2e-queen-acp-limit-", listed=True)

    def test_she_continues_in_her_chat_after_the_reset(self):
        app = self.app
        choose_gemini_for_her(app)
        # Her agent reads its turns as it starts: the reset is 15 s from now,
        # and she is due a minute after it.
        reset = int(time.time()) + 15
        with open(self.scenario, "w") as f:
            json.dump({"turns": [
                {"error": {"code": -32603, "message": f"Usage limit reached|{reset}"}},
                {"updates": [{"sessionUpdate": "agent_message_chunk",
                              "content": {"type": "text", "text": "Picked up again."}}]}]}, f)
        start_her_and_write(app, "Do the work.")
        app.wait_for("document.querySelector('#agent-pane .pane-limit')?.innerText.includes('Google limit reached')",
                     timeout=90)
        app.click("#agent-pane button[data-limit='arm']")
        app.wait_for("document.querySelector('#agent-pane .pane-limit')?.innerText.includes('Continues at')")
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')]"
                     ".some(e => e.textContent === 'Picked up again.')", timeout=240)
        prompts = [p["params"]["prompt"][0]["text"] for p in acp_received(self.log, "session/prompt")]
        self.assertEqual(prompts[-1], "Your usage limit has reset. Continue where you stopped.")
        self.assertGreaterEqual(time.time(), reset + 60)


COMMAND_SCENARIO = {
    "turns": [{
        "requests": [
            {"method": "terminal/create", "params": {"command": "echo her-command"}},
            {"method": "terminal/wait_for_exit", "params": {"terminalId": "term-1"}}],
        "updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Ran it."}}]}],
}


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is missing")
class OrchestratorCommandsTest(BootedTestCase):
    """A command her agent runs through the companion's client calls shows
    in her terminal view, which her chat's switch key opens, as for any
    session over ACP."""

    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, COMMAND_SCENARIO, "ondrel-e2e-queen-acp-cmd-", [("ondrel", STANDIN)],
                        standin_scenario={"no_agents_cli": True})

    def switch_pane(self):
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+slash")

    def test_her_command_shows_in_her_terminal_view(self):
        app = self.app
        choose_gemini_for_her(app)
        # Terminal views on (Settings › Agents & models › Advanced).
        app.wait_for("!!document.getElementById('set-termviews')", timeout=30)
        app.click("#set-termviews")
        app.wait_for("document.getElementById('set-termviews').getAttribute('aria-checked') === 'true'")
        start_her_and_write(app, "Run it.")
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => e.textContent === 'Ran it.')",
                     timeout=90)
        self.switch_pane()
        rows = "document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent ?? ''"
        shown = app.wait_for(f"(t => t.includes('— exit 0') && t)({rows})", timeout=60)
        self.assertIn("term-1 $ echo her-command", shown)
        self.assertEqual(shown.count("her-command"), 2, shown)
        self.switch_pane()
        app.wait_for("!document.getElementById('agent-pane').hidden")


if __name__ == "__main__":
    unittest.main()
