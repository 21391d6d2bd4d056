"""Qwen Code, the published agent (tests/acp_agents), driven over ACP in the
real application and offline: its model is the scripted chat-completions
server of tests/acp_agents, and its key and the server's address are set
only in the person's ~/.bash_profile, so they reach it through the login
environment. The companion stand-in on the login PATH serves client calls,
so Qwen writes its files over ACP (fs/write_text_file, answered null).

The person asks for files: Qwen's step is named "WriteFile" as its tool
call says, and the permission request for it, which brings a title and a
path of its own, leaves the step as it is; the card names the call as the
request does and offers Qwen's first allow option (the standing approval it
lists first) and its reject option; the first file is refused with "Reject"
and stays unwritten. The second is allowed and written through the
companion tool. The session is ended and resumed: Qwen offers both session/load
and session/resume, and Resume resumes, so the next message goes on in the
same conversation."""
import json
import os
import sys
import time
import unittest

from base import compose_acp_session, start_agent_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp_agents"))
import agents  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")


@unittest.skipUnless(agents.installed(), "the published agents are not installed (scripts/setup.sh installs them)")
class QwenOverAcpTest(agents.PaneReading, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        project = agents.class_folder(cls, "ondrel-e2e-qwen-")
        cls.model = agents.start_chat_model([
            {"tool_calls": {"name": "write_file",
                            "arguments": {"file_path": os.path.join(project, "other.md"), "content": "no\n"}}},
            {"tool_calls": {"name": "write_file",
                            "arguments": {"file_path": os.path.join(project, "notes.md"), "content": "one\ntwo\n"}}},
            {"text": "Wrote notes.md."},
            {"text": "Nothing else."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        start_agent_world(
            cls, {"qwen": agents.wrapper(agents.QWEN, "0.24.4")},
            exports={"OPENAI_BASE_URL": cls.model.base_url + "/v1", "OPENAI_API_KEY": "sk-rig",
                     "OPENAI_MODEL": "rig-model"},
            extra_programs=[("ondrel", STANDIN)], standin_scenario={"no_agents_cli": True})
        # Qwen asks before it edits, and runs no side work of its own
        # (memory notes, follow-up suggestions) that would take model turns.
        os.makedirs(os.path.join(cls.home, ".qwen"))
        with open(os.path.join(cls.home, ".qwen", "settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "openai"}}, "tools": {"approvalMode": "default"},
                       "memory": {"enableManagedAutoMemory": False}, "ui": {"enableFollowupSuggestions": False},
                       "privacy": {"usageStatisticsEnabled": False}}, f)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def test_a_file_written_over_acp_a_refusal_and_the_conversation_resumed(self):
        started = time.time()
        compose_acp_session(self.app, self.folder, "Write the notes", agent="qwen")

        # The card names the call as the permission request does and offers
        # one allow button (Qwen's first allow option) and one deny button.
        self.assertEqual(self.wait_card(timeout=90), {"text": "Use Writing to other.md",
                                                      "buttons": ["Allow All Edits", "Reject"]})
        self.assertIn("WriteFile", "".join(self.pane(".pane-step")))
        self.assertNotIn("Writing to other.md", "".join(self.pane(".pane-step")))
        # Its profile says it may run tools unasked: the pane's head says so.
        self.assertEqual(self.app.execute("const b = document.querySelector('#pane-head .ui-badge');"
                                          "return b ? [b.textContent, b.title] : null;"),
                         ["Runs tools without asking for approval",
                          "Runs tools without asking for approval: Ondrel cannot ask you before its tools run."])
        self.assertEqual(self.pane(".pane-ask-diff"), ["no"])
        self.app.screenshot("qwen-permission")
        # Refused, the file is not written.
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(2)")
        self.app.wait_for("document.getElementById('pane-stop').disabled === true", timeout=60)
        self.assertFalse(os.path.exists(os.path.join(self.folder, "other.md")))

        # The second file is allowed.
        self.send("And notes.md")
        self.wait_card()
        self.app.click("#agent-pane .pane-ask-a > button:nth-child(1)")
        self.answered("Wrote notes.md.")
        with open(os.path.join(self.folder, "notes.md")) as f:
            self.assertEqual(f.read(), "one\ntwo\n")
        # Qwen said it wrote the file because the companion tool confirmed it.
        self.assertIn("Successfully created and wrote to new file",
                      json.dumps(self.model.requests()[-1]["body"]["messages"][-1]))

        # Ended and resumed: the next message goes on in the same conversation.
        self.end_and_resume()
        self.send("Anything else?")
        self.answered("Nothing else.", timeout=90)
        self.assertIn("Write the notes", json.dumps(self.model.requests()[-1]["body"]["messages"]))
        # The answer shows before the turn's end reaches the pane.
        self.app.wait_for("document.getElementById('pane-stop').disabled === true", timeout=30)
        self.assertIsNone(self.app.execute("return document.querySelector('#agent-pane .pane-ended');"))
        self.app.screenshot("qwen-resumed")
        # One write went through the companion tool: the allowed one.
        with open(os.path.join(self.home, ".ondrel", "standin.log")) as f:
            calls = [json.loads(line).get("client_call") for line in f]
        self.assertEqual([c[1] for c in calls if c and c[1].startswith("fs-")], ["fs-write"])
        print(f"qwen: {time.time() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
