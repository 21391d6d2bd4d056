"""What an ACP agent asks of the application, in the real application: the
person starts the test agent of tests/acp (on the protocol's official SDK)
from the composer; it asks for permission and then a question, which show as
cards in the conversation pane and are answered there; then it writes and
reads a file and runs a command, which go through the companion tool's
client calls (the stand-in `ondrel` on the login PATH, working for real in
the project folder), and the command's "acp-terminal" start, output and end
show in the session's terminal view, which the chat's switch key opens."""
import json
import os
import unittest

from base import compose_acp_session, start_acp_world
import harness

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")

SCENARIO = {
    "turns": [{
        "permission": {"toolCall": {"toolCallId": "t1", "title": "Write notes.md", "kind": "edit",
                                    "rawInput": {"file_path": "notes.md"}},
                       "options": [{"optionId": "always", "name": "Always allow", "kind": "allow_always"},
                                   {"optionId": "yes", "name": "Allow once", "kind": "allow_once"},
                                   {"optionId": "no", "name": "Reject", "kind": "reject_once"}]},
        "requests": [
            {"method": "elicitation/create",
             "params": {"message": "Which colour?",
                        "requestedSchema": {"type": "object",
                                            "properties": {"pick": {"type": "string", "enum": ["red", "blue"]}}}}},
            {"method": "fs/write_text_file", "params": {"path": "notes.md", "content": "line one\nline two\n"}},
            {"method": "fs/read_text_file", "params": {"path": "notes.md", "line": 2, "limit": 1}},
            {"method": "terminal/create", "params": {"command": "cat notes.md; exit 3"}},
            {"method": "terminal/wait_for_exit", "params": {"terminalId": "term-1"}},
            {"method": "terminal/output", "params": {"terminalId": "term-1"}},
        ],
    }],
}


class AcpAsksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The stand-in lists no agents, so the app looks on the login PATH
        # and finds the test agent as gemini.
        start_acp_world(cls, SCENARIO, "ondrel-e2e-acp-asks-", [("ondrel", STANDIN)],
                        standin_scenario={"no_agents_cli": True})

    def agent_log(self, key):
        with open(self.log) as f:
            entries = [json.loads(line) for line in f]
        return [e[key] for e in entries if key in e]

    def card(self):
        return self.app.execute(
            "const c = document.querySelector('#agent-pane .pane-ask');"
            "return c && {group: c.getAttribute('aria-label'), text: c.querySelector('.pane-ask-t').textContent,"
            " buttons: [...c.querySelectorAll('.pane-ask-a > button')].map(b => b.textContent)};")

    def switch_pane(self):
        # The key is the page's, not the terminal's: pressed with the focus
        # on the page.
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+slash")

    def test_cards_answered_in_the_pane_then_files_and_a_terminal_through_the_companion(self):
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ev = [];"
            "window.__ondrel_ipc.listen('agent-event', p => window.__ev.push(p)).then(() => done(1));")
        # Terminal views on (Settings › Agents & models › Advanced).
        self.app.open_settings_tab("agents")
        self.app.wait_for("!!document.getElementById('set-termviews')", timeout=30)
        self.app.click("#set-termviews")
        self.app.wait_for("document.getElementById('set-termviews').getAttribute('aria-checked') === 'true'")
        session = compose_acp_session(self.app, self.folder, "Take notes")

        # The permission card: the first allow option and the first reject
        # option; nothing is written before the answer.
        self.app.wait_for("document.querySelector('#agent-pane .pane-ask')?.getAttribute('aria-label')"
                          " === 'Permission'", timeout=90)
        self.assertEqual(self.card(), {"group": "Permission", "text": "Use Write notes.md",
                                       "buttons": ["Always allow", "Reject"]})
        self.assertFalse(os.path.exists(os.path.join(self.folder, "notes.md")))
        self.app.screenshot("acp-asks-permission")
        ask = next(e["event"] for e in self.app.execute("return window.__ev;")
                   if e["event"]["type"] == "needs_permission")
        self.app.click("#agent-pane .pane-ask-a > button")
        # The answer is marked on the session, not written into the chat.
        self.app.wait_for("document.querySelector('#agent-pane .pane-ask')?.getAttribute('aria-label')"
                          " !== 'Permission'", timeout=60)
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#agent-pane .pane-note')]"
                                          ".map(n => n.textContent);"), [])
        self.assertEqual(self.app.invoke("agent_respond", {"id": session, "requestId": ask["request_id"],
                                                           "optionId": "yes"}),
                         {"err": "This question was already answered."})

        # The question card offers the schema's choices.
        self.app.wait_for("document.querySelector('#agent-pane .pane-ask')?.getAttribute('aria-label')"
                          " === 'Question'", timeout=60)
        self.assertEqual(self.card(), {"group": "Question", "text": "Which colour?",
                                       "buttons": ["red", "blue"]})
        self.app.click("#agent-pane .pane-ask-a > button[data-answer='blue']")

        self.app.wait_for("window.__ev.some(e => e.ws_session === " + json.dumps(session) +
                          " && e.event.type === 'turn_end')", timeout=120)
        self.app.screenshot("acp-asks-after-turn")

        # The session's terminal view: the command, its output and how it
        # ended; the same key goes back to the chat.
        rows = "document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent ?? ''"
        self.switch_pane()
        # (Read in the same look as the wait: the view may draw its rows again.)
        shown = self.app.wait_for(f"(t => t.includes('— exit 3') && t)({rows})", timeout=60)
        for part in ("term-1 $ cat notes.md; exit 3", "line one", "line two"):
            self.assertIn(part, shown)
        self.assertTrue(self.app.execute("return document.getElementById('agent-pane').hidden;"))
        self.app.screenshot("acp-asks-terminal-view")
        self.switch_pane()
        self.app.wait_for("!document.getElementById('agent-pane').hidden")

        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "line one\nline two\n")
        self.assertEqual(self.agent_log("client_error"), [])
        by_method = {a["method"]: a["answer"] for a in self.agent_log("client_answer")}
        self.assertEqual(by_method["elicitation/create"], {"action": "accept", "content": {"pick": "blue"}})
        self.assertEqual(by_method["fs/read_text_file"], {"content": "line two\n"})
        self.assertEqual(by_method["terminal/create"], {"terminalId": "term-1"})
        self.assertEqual(by_method["terminal/wait_for_exit"], {"exitCode": 3, "signal": None})
        self.assertEqual(by_method["terminal/output"]["output"], "line one\nline two\n")
        self.assertEqual(self.agent_log("answer")[0], {"outcome": {"outcome": "selected", "optionId": "always"}})
        self.assertEqual(self.app.invoke("agent_stop", {"id": session}), {"ok": None})


if __name__ == "__main__":
    unittest.main()
