"""The application's MCP endpoint in the running application: the agent
endpoint answers the `tools` and `call` modes, the official MCP SDK and the
MCP Inspector's command line over the `mcp` bridge; both clients ask for a
newer protocol version than 2025-06-18 and go on with the one they asked
for, which the endpoint answers as asked; an admitted call goes to the page,
which carries it out (`cloud_history` reads the logbook); forgetting a Rovur
conversation removes only its own configuration file. Both transports take a
message as it comes: arguments reach the tool, whose own sentence says what
is wrong with them, "jsonrpc" is not looked at, and a missing method is an
unknown one."""
import json
import os
import subprocess
import urllib.error
import urllib.request

from base import BootedTestCase
import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_CLIENT = os.path.join(HERE, "..", "mcp", "client.mjs")
SDK = os.path.join(HERE, "..", "mcp", "node_modules", "@modelcontextprotocol", "sdk")
INSPECTOR = os.path.join(HERE, "..", "mcp", "node_modules", "@modelcontextprotocol", "inspector-cli", "build", "index.js")


class McpEndpointTest(BootedTestCase):
    def mode(self, *args):
        return subprocess.run([harness.APP, *args], env=self.app.env, capture_output=True, text=True, timeout=120)

    # (message, what answers it): "error" with its code, or "tool" with
    # whether the result is an error and a text it holds.
    CONFORMANCE = [
        ({"method": "tools/call", "params": {"name": "cloud_session", "arguments": {}}},
         ("tool", True, 'No session called "". Call cloud_overview for the names.')),
        ({"method": "tools/call", "params": {"name": "cloud_session", "arguments": {"session": 7}}},
         ("tool", True, 'No session called "". Call cloud_overview for the names.')),
        ({"method": "tools/call", "params": {"name": "cloud_overview", "arguments": "detail"}},
         ("tool", False, "sessions")),
        ({"method": "tools/call", "params": {"name": "cloud_overview", "arguments": {"detail": False}}},
         ("tool", False, "sessions")),
        ({}, ("error", -32601)),
        ({"jsonrpc": "1.0", "method": "ping"}, ("result", {})),
        ({"method": 7}, ("error", -32601)),
        ({"method": "ping"}, ("result", {})),
    ]

    def requests(self):
        out = []
        for n, (message, _) in enumerate(self.CONFORMANCE):
            m = {"jsonrpc": "2.0", "id": n + 1, **message}
            out.append(json.dumps({k: v for k, v in m.items()}))
        return out

    def check(self, transport, answers):
        self.assertEqual(len(answers), len(self.CONFORMANCE), (transport, answers))
        for (message, want), got in zip(self.CONFORMANCE, answers):
            with self.subTest(transport=transport, message=message):
                if want[0] == "error":
                    self.assertEqual(got.get("error", {}).get("code"), want[1], got)
                elif want[0] == "result":
                    self.assertEqual(got.get("result"), want[1], got)
                else:
                    result = got.get("result", {})
                    self.assertEqual(result.get("isError", False), want[1], got)
                    self.assertIn(want[2], result["content"][0]["text"])

    def post(self, body, headers=None):
        with open(os.path.join(self.app.data_dir, "agent-endpoint.json")) as f:
            ep = json.load(f)
        req = urllib.request.Request(f"http://127.0.0.1:{ep['port']}{ep['path']}", data=body.encode(),
                                     headers={"Content-Type": "application/json", **(headers or {})})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return r.status, json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            return e.code, None

    def test_both_transports_take_messages_as_they_come(self):
        lines = self.requests()
        self.check("http", [self.post(line)[1] for line in lines])
        r = subprocess.run([harness.APP, "mcp"], input="\n".join(lines) + "\n", env=self.app.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        answers = sorted((json.loads(line) for line in r.stdout.splitlines()), key=lambda a: a.get("id") or 0)
        self.check("stdio", answers)
        # The protocol version a request names is not looked at.
        ping = lines[-1]
        for version in ("1999-01-01", "2025-06-18"):
            self.assertEqual(self.post(ping, {"MCP-Protocol-Version": version}), (200, {
                "jsonrpc": "2.0", "id": len(lines), "result": {}}))

    def test_the_modes_reach_the_running_app_and_the_page_answers(self):
        listed = self.mode("tools")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        lines = listed.stdout.splitlines()
        self.assertEqual(len(lines), 40)
        self.assertEqual(lines[0], "cloud_overview\tevery agent")

        called = self.mode("call", "cloud_history")
        self.assertEqual((called.returncode, called.stderr), (0, ""))
        self.assertIn("since", json.loads(called.stdout)["range"])
        refused = self.mode("call", "cloud_folder", '{"action":"create","name":"x"}')
        self.assertEqual(refused.returncode, 1)
        self.assertTrue(refused.stderr.startswith("cloud_folder is a Rovur tool"), refused.stderr)

    def test_the_official_sdk_calls_through_the_bridge(self):
        if not os.path.isdir(SDK):
            self.skipTest("the MCP SDK is not installed (scripts/setup.sh installs it)")
        r = subprocess.run(["node", SDK_CLIENT, "stdio", harness.APP, "cloud_history"], env=self.app.env,
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        seen = json.loads(r.stdout)
        self.assertNotIn("error", seen)
        self.assertEqual(len(seen["tools"]), 40)
        self.assertEqual(len(seen["readOnly"]), 14)
        # The SDK asks for its newest version and goes on with it.
        self.assertEqual(seen["protocol"], "2025-11-25")
        self.assertFalse(seen["call"].get("isError", False), seen["call"])
        self.assertIn("since", json.loads(seen["call"]["content"][0]["text"])["range"])

    def test_the_inspector_lists_and_calls_through_the_bridge(self):
        if not os.path.isfile(INSPECTOR):
            self.skipTest("the MCP Inspector is not installed (scripts/setup.sh installs it)")

        def inspector(*args):
            # It finds its own package.json from the folder it runs in.
            r = subprocess.run(["node", INSPECTOR, harness.APP, "mcp", *args], env=self.app.env,
                               cwd=os.path.dirname(INSPECTOR), capture_output=True, text=True, timeout=120)
            self.assertEqual(r.returncode, 0, r.stderr)
            return json.loads(r.stdout)

        tools = inspector("--method", "tools/list")["tools"]
        self.assertEqual(len(tools), 40)
        self.assertEqual(tools[0]["name"], "cloud_overview")
        called = inspector("--method", "tools/call", "--tool-name", "cloud_history")
        self.assertFalse(called.get("isError", False), called)
        self.assertIn("since", json.loads(called["content"][0]["text"])["range"])

    def test_forgetting_a_conversation_removes_only_its_file(self):
        data = self.app.data_dir
        conv = "0f4b2c1e-8a7d-4e2b-9c3a-5d6e7f801234"
        names = [f"queen-mcp-{conv}.json", "queen-mcp-1234.json", "queen-mcp.json"]
        for n in names:
            with open(os.path.join(data, n), "w") as f:
                f.write("{}")
        for session in [conv, conv, "../queen-mcp", "a" * 65]:
            self.assertEqual(self.app.invoke("queen_forget_conversation", {"session": session}), {"ok": None})
        self.assertEqual([os.path.exists(os.path.join(data, n)) for n in names], [False, True, True])
