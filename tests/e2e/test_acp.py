"""An agent over the Agent Client Protocol in the real application: the
person starts it from the composer (the test agent of tests/acp, on the
protocol's official SDK, plays "gemini" from the login PATH); its first turn
streams text, tool calls (one offering an MCP server's view, shown in a
sandboxed frame) and a plan into the conversation pane through
"agent-event" envelopes of the "acp" driver; a second message is refused
while the first turn runs; the pane's Stop turn cancels it, its mode
selector switches the agent's mode and the session head's End stops the
agent. An agent that stays when its input ends, with a program of its own,
leaves nothing running once its session ends, the application quits or the
application is killed. A pane names its agent while the agent starts and
after it refused to start."""
import json
import os
import signal
import time
import types
import unittest

from base import BootedTestCase, acp_received, alive, compose_acp_session, start_acp_world

# A tool's view: it tells the page what it could reach of it.
VIEW_HTML = """<!doctype html><p id="v">Sunny all day</p><script>
let reach = "none";
try { reach = String(parent.document.title); } catch (e) { reach = "refused"; }
const tell = (bridge) => parent.postMessage({toolView: 1, reach, bridge, ipc: typeof window.__ondrel_ipc,
                                             origin: String(window.origin)}, "*");
const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ondrel;
if (!h) tell("absent");
else h.postMessage('{"t":"guess","c":"app_version","a":{}}').then(() => tell("answered"), () => tell("refused"));
</script>"""

SCENARIO = {
    "modes": {"currentModeId": "default",
              "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]},
    "turns": [
        {"updates": [
            {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Looking at it."}},
            {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Edit main.c", "kind": "edit",
             "status": "completed", "content": [{"type": "diff", "path": "main.c", "newText": "int x;"}]},
            {"sessionUpdate": "tool_call", "toolCallId": "t2", "title": "Read build.log", "kind": "read",
             "status": "completed",
             "content": [{"type": "content", "content": {"type": "text", "text": "warning: unused\n" * 300}}]},
            {"sessionUpdate": "tool_call", "toolCallId": "t3", "title": "show_forecast (weather MCP Server)",
             "kind": "fetch", "status": "completed",
             "content": [{"type": "content", "content": {"type": "resource", "resource": {
                 "uri": "ui://forecast/today", "mimeType": "text/html;profile=mcp-app", "text": VIEW_HTML}}}]},
            {"sessionUpdate": "plan", "entries": [{"content": "Fix main.c", "status": "in_progress",
                                                   "priority": "high"}]}],
         "waitForCancel": True},
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Again."}}]},
    ],
}


def listen_agent_events(app):
    app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__agentEvents = []; window.__viewSaid = [];"
        "window.addEventListener('message', e => e.data && e.data.toolView && window.__viewSaid.push(e.data));"
        "window.__ondrel_ipc.listen('agent-event', p => window.__agentEvents.push(p)).then(() => done(1));")


def events(app):
    return app.execute("return window.__agentEvents;")


class AcpSessionTest(BootedTestCase):
    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, SCENARIO, "ondrel-e2e-acp-")

    def received(self, method):
        return acp_received(self.log, method)

    def pane_text(self, css):
        return self.app.execute(f"return [...document.querySelectorAll('#agent-pane {css}')]"
                                ".map(e => e.textContent);")

    def test_a_session_started_from_the_composer_streams_into_its_pane(self):
        listen_agent_events(self.app)
        session = compose_acp_session(self.app, self.folder, "Fix main.c")

        # Text, the tool call and the plan show in the pane.
        self.app.wait_for("document.querySelector('#agent-pane .pane-plan li')?.textContent === 'Fix main.c'",
                          timeout=90)
        self.app.wait_for("document.querySelector('#agent-pane .pane-ai')?.textContent === 'Looking at it.'")
        self.assertEqual([t.strip() for t in self.pane_text(".pane-user")], ["Fix main.c"])
        self.assertIn("Edit main.c", "".join(self.pane_text(".pane-step")))
        # A long result stands closed under its steps, not in the chat.
        self.assertEqual(self.pane_text(".pane-kept-h"), ["Results kept out of the chat"])
        self.assertEqual(self.pane_text(".pane-kept summary"), ["Read build.log 4.8k chars warning: unused"])
        self.assertEqual(self.pane_text(".pane-step .pane-out"), ["Edited main.c"])
        # The MCP server's view shows under the steps, named after the server
        # the call names, its page in a frame that runs scripts but reaches
        # neither the page nor its bridge.
        self.assertEqual(self.pane_text(".pane-view-h"), ["View from weather"])
        frame = self.app.execute("const f = document.querySelector('#agent-pane .pane-view iframe');"
                                 "return [f.getAttribute('sandbox'), f.srcdoc.includes('Sunny all day')];")
        self.assertEqual(frame, ["allow-scripts", True])
        said = self.app.wait_for("window.__viewSaid[0]")
        self.assertEqual((said["reach"], said["ipc"], said["origin"]), ("refused", "undefined", "null"))
        self.assertIn(said["bridge"], ("absent", "refused"))
        self.assertEqual(self.app.text_content("#pane-head .pane-title"), "Gemini CLI")
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#pane-mode option')]"
                                          ".map(o => o.value);"), ["default", "plan"])
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent"
                          " === 'Gemini CLI · working'")
        self.app.screenshot("acp-session-turn")

        # The page's events came from the acp driver; the prompt went with
        # the start; everything the app sent fits the protocol's schema.
        got = [e for e in events(self.app) if e["ws_session"] == session]
        self.assertTrue(got and all(e["driver"] == "acp" and e["agent"] == "gemini" for e in got))
        self.assertEqual([e["event"]["type"] for e in got][:2], ["session_start", "mode"])
        tool_end = next(e["event"] for e in got if e["event"]["type"] == "tool_end")
        self.assertEqual((tool_end["name"], tool_end["output"]), ("edit", "Edited main.c"))
        prompts = self.received("session/prompt")
        self.assertEqual(prompts[0]["params"]["prompt"][0]["text"].split("\n")[-1], "Fix main.c")
        with open(self.log) as f:
            self.assertEqual([line for line in f if '"schema_error"' in line], [])

        # The session panel's "Results" section lists the long result the
        # stream brought, opens it from memory and puts a reference to it in
        # the pane's message box.
        self.app.click("#tb-insp")
        sec = "document.getElementById('insp-results')"
        self.app.wait_for(f"{sec} && !{sec}.hidden && {sec}.querySelector('.ui-sec-c')?.textContent === '1'", timeout=30)
        self.app.click("#insp-results .conv-res[data-result]")
        self.app.wait_for(f"{sec}.querySelector('.conv-res-text')?.textContent === 'warning: unused\\n'.repeat(300)",
                          timeout=10)
        self.app.click("#insp-results [data-res-act='ref']")
        self.app.wait_for("document.getElementById('pane-input').value === '[the read result Read build.log, 4.8k chars, id t2]'",
                          timeout=10)
        self.app.screenshot("acp-results-panel")
        self.app.click("#insp-results [data-res-act='close']")
        self.app.click("#tb-insp")

        # A second message while the turn runs is refused and stays in the box.
        self.app.execute("document.getElementById('pane-input').value = 'Meanwhile';")
        self.app.click("#pane-send")
        self.app.wait_for("[...document.querySelectorAll('.ui-toast-t')].some(t => t.textContent === "
                          "'The message was not sent. The agent is still working on the last message.')")
        self.assertEqual(self.app.execute("return document.getElementById('pane-input').value;"), "Meanwhile")

        # Stop turn cancels it; End stops the agent.
        self.app.click("#pane-stop")
        self.app.wait_for("[...document.querySelectorAll('#agent-pane .pane-note')]"
                          ".some(n => n.textContent === 'Stopped.')", timeout=60)
        self.assertTrue(any(e["event"]["type"] == "turn_end" and e["event"]["stop_reason"] == "cancelled"
                            for e in events(self.app)))
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent === 'Gemini CLI · idle'")

        # The mode selector switches the agent's mode.
        self.app.execute("const s = document.getElementById('pane-mode'); s.value = 'plan';"
                         "s.dispatchEvent(new Event('change', {bubbles: true}));")
        self.app.wait_for("window.__agentEvents.some(e => e.event.type === 'mode' && e.event.id === 'plan')")
        self.app.wait_for("document.getElementById('pane-mode')?.value === 'plan'")
        self.assertEqual([m["params"]["modeId"] for m in self.received("session/set_mode")], ["plan"])
        self.app.wait_for("document.getElementById('sess-kill')?.disabled === false")
        self.app.click("#sess-kill")
        self.app.wait_for("document.querySelector('#agent-pane .pane-ended')?.textContent === 'Gemini CLI has ended.'",
                          timeout=60)
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent === 'Gemini CLI · ended'")
        self.assertEqual(len(self.received("session/prompt")), 1)
        self.assertEqual(len(self.received("session/cancel")), 1)
        self.app.screenshot("acp-session-ended")


class OpenInAgentTest(BootedTestCase):
    # One turn that ends, its answer with a diagram; the agent's conversation
    # goes on in its own terminal interface ("gemini --resume <id>") in the
    # session's Shell view.
    SCENARIO = {"sessionId": "conv-7", "turns": [
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {
            "type": "text", "text": "Done.\n\n```mermaid\nflowchart LR\n  a --> b\n```\n"}}]}]}

    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, cls.SCENARIO, "ondrel-e2e-acp-tui-")

    def test_open_in_the_agent_goes_on_in_the_shell_view(self):
        app = self.app
        compose_acp_session(app, self.folder, "Look at it")
        app.wait_for("document.querySelector('#agent-pane .pane-ai')?.textContent.startsWith('Done.')", timeout=90)
        app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent === 'Gemini CLI · idle'", timeout=60)
        # The finished answer's diagram is a card that opens in the viewer.
        card = "document.querySelector('#agent-pane .ap-card')"
        app.wait_for(f"{card}?.getAttribute('aria-label') === 'Open diagram: Flowchart, Mermaid diagram'", timeout=30)
        app.execute(f"{card}.click();")
        app.wait_for("document.querySelector('#ap-viewer .ap-title b')?.textContent === 'Flowchart'", timeout=30)
        app.click("#ap-viewer [data-ap=back]")
        app.wait_for("!document.getElementById('ap-viewer')")
        label = app.wait_for("document.getElementById('pane-tui')?.textContent", timeout=30)
        self.assertEqual(label, "Open in Gemini CLI")
        app.click("#pane-tui")
        app.wait_for("[...document.querySelectorAll('.xterm-rows')].some(r => r.textContent.includes('gemini --resume conv-7'))",
                     timeout=60)
        self.assertEqual(len(acp_received(self.log, "session/prompt")), 1)
        app.screenshot("acp-open-in-agent")


class FailedStartTest(BootedTestCase):
    # The agent is slow to come and then refuses to start: its pane names
    # it while it starts, before it said anything, and after the failure.
    SCENARIO = {"initializeError": {"code": -32603, "message": "No model is set up."}}

    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, cls.SCENARIO, "ondrel-e2e-acp-failed-", slow_start=4)

    def test_a_pane_names_its_agent_while_it_starts_and_after_it_failed(self):
        app = self.app
        compose_acp_session(app, self.folder, "Look at it")
        self.assertEqual(app.text_content("#pane-head .pane-title"), "Gemini CLI")
        said = app.wait_for("document.querySelector('#agent-pane .pane-note.is-error')?.textContent", timeout=90)
        self.assertTrue(said.startswith("Could not start Gemini CLI: "), said)
        self.assertEqual(app.text_content("#pane-head .pane-title"), "Gemini CLI")
        app.wait_for("document.querySelector('#agent-pane .pane-ended')?.textContent === 'Gemini CLI has ended.'")


def still_running(pids, limit=20):
    """The processes of pids still running once they all ended or the limit passed."""
    deadline = time.time() + limit
    while any(alive(p) for p in pids) and time.time() < deadline:
        time.sleep(0.2)
    return [p for p in pids if alive(p)]


class AgentProcessesEndTest(unittest.TestCase):
    # As an adapter that keeps its model's program and the tool servers that
    # program started: the agent does not end when its input does, and its
    # child never reads any input.
    SCENARIO = {"startChild": ["sleep", "600"], "stayOnInputEnd": True, "turns": [{"waitForCancel": True}]}

    def start(self, end):
        world = types.SimpleNamespace(addClassCleanup=self.addCleanup)
        start_acp_world(world, self.SCENARIO, f"ondrel-e2e-acp-{end}-")
        world.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        compose_acp_session(world.app, world.folder, "Work")
        world.app.wait_for("document.querySelector('#agent-pane .pane-user')", timeout=90)
        with open(world.log) as f:
            started = next(json.loads(line) for line in f if '"child"' in line)
        pids = [started["agent"], started["child"]]
        # What a failing run leaves is ended all the same.
        self.addCleanup(lambda: [os.kill(p, signal.SIGKILL) for p in pids if alive(p)])
        return world.app, pids

    def test_nothing_of_an_agent_is_left_when_its_session_or_the_application_ends(self):
        for end in ("session", "quit", "kill"):
            with self.subTest(end=end):
                app, pids = self.start(end)
                self.assertTrue(all(alive(p) for p in pids))
                if end == "session":
                    app.wait_for("document.getElementById('sess-kill')?.disabled === false")
                    app.click("#sess-kill")
                    app.wait_for("document.querySelector('#agent-pane .pane-ended')", timeout=60)
                else:
                    # SIGTERM is the desktop's quit (ending the WebDriver
                    # session would kill the application instead).
                    pid = app.app_pid()
                    os.kill(pid, signal.SIGTERM if end == "quit" else signal.SIGKILL)
                    self.assertEqual(still_running([pid]), [])
                    app.close()
                self.assertEqual(still_running(pids), [])


if __name__ == "__main__":
    unittest.main()
