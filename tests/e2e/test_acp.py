"""An agent over the Agent Client Protocol in the real application: the page
starts it with agent_start (the test agent of tests/acp, on the protocol's
official SDK, plays "gemini" from the login PATH), its first turn streams
text, a tool call and a plan that reach the page as "agent-event"
envelopes of the "acp" driver, and a second message is refused while the
first turn runs; cancel ends the turn and stop ends the agent."""
import json
import unittest

from base import BootedTestCase, start_acp_world

SESSION = "e2e-acp-1"

SCENARIO = {
    "modes": {"currentModeId": "default",
              "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]},
    "turns": [
        {"updates": [
            {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Looking at it."}},
            {"sessionUpdate": "tool_call", "toolCallId": "t1", "title": "Edit main.c", "kind": "edit",
             "status": "completed", "content": [{"type": "diff", "path": "main.c", "newText": "int x;"}]},
            {"sessionUpdate": "plan", "entries": [{"content": "Fix main.c", "status": "in_progress",
                                                   "priority": "high"}]}],
         "waitForCancel": True},
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Again."}}]},
    ],
}


def listen_agent_events(app):
    app.execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__agentEvents = [];"
        "window.__ondrel_ipc.listen('agent-event', p => window.__agentEvents.push(p)).then(() => done(1));")


def events(app):
    return app.execute("return window.__agentEvents;")


class AcpSessionTest(BootedTestCase):
    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, SCENARIO, "ondrel-e2e-acp-")

    def received(self, method):
        out = []
        with open(self.log) as f:
            for line in f:
                entry = json.loads(line)
                if entry.get("in", {}).get("method") == method:
                    out.append(entry["in"])
        return out

    def test_agent_start_streams_a_turn_into_the_page(self):
        listen_agent_events(self.app)
        started = self.app.invoke("agent_start", {
            "id": SESSION, "agent": "gemini", "cwd": self.folder, "prompt": "Fix main.c", "person": True,
            "files": []})
        self.assertIn("ok", started, started)
        self.assertEqual(started["ok"]["agent_session_id"], "sess-1")
        self.assertIsInstance(started["ok"]["pid"], int)

        self.app.wait_for("(window.__agentEvents || []).some(e => e.event.type === 'plan')", timeout=90)
        got = [e for e in events(self.app) if e["ws_session"] == SESSION]
        self.assertTrue(all(e["driver"] == "acp" and e["agent"] == "gemini" for e in got))
        types = [e["event"]["type"] for e in got]
        self.assertEqual(types[:2], ["session_start", "mode"])
        self.assertIn("turn_start", types)
        message = next(e["event"] for e in got if e["event"]["type"] == "message")
        self.assertEqual(message, {"type": "message", "text": "Looking at it.", "thought": False})
        tool_end = next(e["event"] for e in got if e["event"]["type"] == "tool_end")
        self.assertEqual((tool_end["name"], tool_end["output"]), ("edit", "Edited main.c"))
        plan = next(e["event"] for e in got if e["event"]["type"] == "plan")
        self.assertEqual(plan["entries"][0]["content"], "Fix main.c")
        self.app.screenshot("acp-session-turn")

        # The prompt went with the start; everything the app sent fits the
        # protocol's schema.
        prompts = self.received("session/prompt")
        self.assertEqual(prompts[0]["params"]["prompt"][0]["text"].split("\n")[-1], "Fix main.c")
        with open(self.log) as f:
            errors = [line for line in f if '"schema_error"' in line]
        self.assertEqual(errors, [])

        # Prompt, cancel and stop through the page's agent commands.
        second = self.app.invoke("agent_prompt", {"id": SESSION, "text": "Meanwhile", "files": []})
        self.assertEqual(second, {"err": "The agent is still working on the last message."})
        self.assertEqual(self.app.invoke("agent_cancel", {"id": SESSION}), {"ok": None})
        self.app.wait_for("window.__agentEvents.some(e => e.event.type === 'turn_end' && "
                          "e.event.stop_reason === 'cancelled')", timeout=90)
        self.assertEqual(self.app.invoke("agent_stop", {"id": SESSION}), {"ok": None})
        self.app.wait_for("window.__agentEvents.some(e => e.event.type === 'exit')", timeout=90)
        self.assertEqual(len(self.received("session/prompt")), 1)


if __name__ == "__main__":
    unittest.main()
