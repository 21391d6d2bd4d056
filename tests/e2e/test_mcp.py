"""The application's MCP endpoint in the running application: the agent
endpoint answers the `tools` and `call` modes, the official MCP SDK and the
MCP Inspector's command line over the `mcp` bridge; both clients ask for a
newer protocol version than the endpoint speaks and go on with the one it
answers; an admitted call goes to the page, which carries it out
(`cloud_history` reads the logbook); forgetting a Rovur conversation
removes only its own configuration file."""
import json
import os
import subprocess

from base import BootedTestCase
import harness

HERE = os.path.dirname(os.path.abspath(__file__))
SDK_CLIENT = os.path.join(HERE, "..", "mcp", "client.mjs")
SDK = os.path.join(HERE, "..", "mcp", "node_modules", "@modelcontextprotocol", "sdk")
INSPECTOR = os.path.join(HERE, "..", "mcp", "node_modules", "@modelcontextprotocol", "inspector-cli", "build", "index.js")


class McpEndpointTest(BootedTestCase):
    def mode(self, *args):
        return subprocess.run([harness.APP, *args], env=self.app.env, capture_output=True, text=True, timeout=120)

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
        # The SDK asks for its newest version; the endpoint answers its own.
        self.assertEqual(seen["protocol"], "2025-06-18")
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
