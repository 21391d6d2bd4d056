"""What an ACP agent asks of the application, in the real application: the
test agent of tests/acp (on the protocol's official SDK) asks for
permission, which waits for the person and is answered through
agent_respond; then it writes and reads a file and runs a command, which go
through the companion tool's client calls (the stand-in `ondrel` on the
login PATH, working for real in the project folder), and the command's
start, output and end reach the page as "acp-terminal" events."""
import json
import os
import unittest

from base import start_acp_world
import harness

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
SESSION = "e2e-acp-asks-1"

SCENARIO = {
    "turns": [{
        "permission": {"toolCall": {"toolCallId": "t1", "title": "Write notes.md", "kind": "edit",
                                    "rawInput": {"file_path": "notes.md"}},
                       "options": [{"optionId": "yes", "name": "Allow once", "kind": "allow_once"},
                                   {"optionId": "no", "name": "Reject", "kind": "reject_once"}]},
        "requests": [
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
        start_acp_world(cls, SCENARIO, "ondrel-e2e-acp-asks-", [("ondrel", STANDIN)])

    def agent_log(self, key):
        with open(self.log) as f:
            entries = [json.loads(line) for line in f]
        return [e[key] for e in entries if key in e]

    def test_a_permission_then_files_and_a_terminal_through_the_companion(self):
        self.app.execute_async(
            "const done = arguments[arguments.length - 1];"
            "window.__ev = []; window.__term = [];"
            "Promise.all([window.__ondrel_ipc.listen('agent-event', p => window.__ev.push(p)),"
            " window.__ondrel_ipc.listen('acp-terminal', p => window.__term.push(p))]).then(() => done(1));")
        started = self.app.invoke("agent_start", {
            "id": SESSION, "agent": "gemini", "cwd": self.folder, "prompt": "Take notes", "person": True,
            "files": []})
        self.assertIn("ok", started, started)

        self.app.wait_for("window.__ev.some(e => e.event.type === 'needs_permission')", timeout=90)
        ask = next(e["event"] for e in self.app.execute("return window.__ev;")
                   if e["event"]["type"] == "needs_permission")
        self.assertTrue(ask["request_id"].startswith("perm-"), ask)
        self.assertEqual((ask["tool"], ask["detail"]), ("Write notes.md", ""))
        self.assertEqual([o["kind"] for o in ask["options"]], ["allow_once", "reject_once"])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "notes.md")))

        self.assertEqual(self.app.invoke("agent_respond", {"id": SESSION, "requestId": ask["request_id"],
                                                           "optionId": "yes"}), {"ok": None})
        self.assertEqual(self.app.invoke("agent_respond", {"id": SESSION, "requestId": ask["request_id"],
                                                           "optionId": "yes"}),
                         {"err": "This question was already answered."})

        self.app.wait_for("window.__ev.some(e => e.ws_session === arguments[0] && e.event.type === 'turn_end')"
                          .replace("arguments[0]", repr(SESSION)), timeout=120)
        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "line one\nline two\n")
        answers = self.agent_log("client_answer")
        self.assertEqual(self.agent_log("client_error"), [])
        by_method = {a["method"]: a["answer"] for a in answers}
        self.assertEqual(by_method["fs/read_text_file"], {"content": "line two\n"})
        self.assertEqual(by_method["terminal/create"], {"terminalId": "term-1"})
        self.assertEqual(by_method["terminal/wait_for_exit"], {"exitCode": 3, "signal": None})
        self.assertEqual(by_method["terminal/output"]["output"], "line one\nline two\n")
        self.assertEqual(self.agent_log("answer")[0], {"outcome": {"outcome": "selected", "optionId": "yes"}})

        term = self.app.execute("return window.__term;")
        self.assertEqual(term[0]["command"], "cat notes.md; exit 3")
        self.assertEqual(term[-1]["exited"], True)
        self.assertEqual(term[-1]["exit_code"], 3)
        self.assertIn("line one", "".join(t["data"] for t in term))
        self.app.screenshot("acp-asks-after-turn")
        self.assertEqual(self.app.invoke("agent_stop", {"id": SESSION}), {"ok": None})


if __name__ == "__main__":
    unittest.main()
