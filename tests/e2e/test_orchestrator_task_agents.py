"""The Orchestrator, the real Claude Code against the scripted model, starts
sessions on shared tasks of the companion stand-in. Qwen Code (published,
over ACP) runs tools without asking, so her start on it is refused in the
words she reads; on the ACP agent she names next (the published Claude
adapter playing "gemini", on a scripted model of its own) the session runs
in the app's chat with the task's brief as its first message, as a
Developer ward of her conversation (role rights are off: Ondrel enforces
them for Claude Code only); the third start, naming no agent, runs
on Claude Code. Both are filed into the sidebar's "Tasks" folder, and her
tool results say so."""
import json
import os
import sys
import time
import unittest

from base import SessionTerminal, _Display, saved_workspace, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT
from test_tasks_page import TasksWorld, task, write_json

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp_agents"))
import agents  # noqa: E402
import rig  # noqa: E402

ON_QWEN = {"name": "mcp__cloud__cloud_start_on_task", "input": {"project": "app", "task": 12, "agent": "qwen"}}
ON_ACP = {"name": "mcp__cloud__cloud_start_on_task", "input": {"project": "app", "task": 12, "agent": "gemini"}}
ON_DEFAULT = {"name": "mcp__cloud__cloud_start_on_task", "input": {"project": "app", "task": "#13"}}


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
@unittest.skipUnless(agents.installed(), "the published agents are not installed (scripts/setup.sh installs them)")
class OrchestratorTaskAgentsTest(SessionTerminal, unittest.TestCase):
    # Her three starts, then her word; the Claude Code worker's first turn
    # may come before or after hers.
    SCRIPT = [{"text": "Starting it.", "tool_use": ON_QWEN}, {"text": "Another agent.", "tool_use": ON_ACP},
              {"text": "And the next.", "tool_use": ON_DEFAULT}, {"text": "Done."}, {"text": "Done."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-orch-task-agents-")
        adapter_log = os.path.join(cls.tmp, "adapter-model")
        os.makedirs(adapter_log)
        cls.adapter = agents.start_messages_model([{"text": "Claimed #12."}], adapter_log)
        cls.addClassCleanup(cls.adapter.stop)
        home = cls.home.path
        world = TasksWorld()
        world.seed(home)
        cls.world = world
        cls.home.trust(world.shared)
        world.scenario(no_agents_cli=True)
        world.store([task(12, "open", "Fix login", goal="Sign-in works", acceptance="A test covers it"),
                     task(13, "open", "Speed up search", goal="Search answers in 100 ms", acceptance="A benchmark shows it")],
                    [])
        # On the login PATH: Qwen Code, and the Claude adapter as "gemini"
        # on its own scripted model (Claude Code's settings for an offline
        # run as root go with it).
        programs = {
            "qwen": agents.wrapper(agents.QWEN, "0.24.4"),
            "gemini": (f"export ANTHROPIC_BASE_URL='{cls.adapter.base_url}' ANTHROPIC_API_KEY=sk-ant-rig "
                       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 IS_SANDBOX=1\n"
                       + agents.wrapper(agents.CLAUDE_ADAPTER, "0.23.1")),
        }
        for name, body in programs.items():
            with open(os.path.join(cls.home.bin, name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(os.path.join(cls.home.bin, name), 0o755)
        write_json(os.path.join(home, ".local", "share", "com.ondrel.workspace", "workspace.json"), {
            "version": 1, "onboarded": True, "queenMay": "execute",
            "projects": [{"root": world.shared, "name": "app"}, {"root": world.local, "name": "tools"}]})
        cls.app = harness.App(_Display(), home=home, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        cls.app.execute_async(LISTEN_OUTPUT)
        # Role rights that Ondrel enforces are for Claude Code only: off here,
        # so the Developer may run on an ACP agent.
        registry = cls.app.invoke("roles_load")["ok"]
        registry["enforce_rights"] = False
        assert "ok" in cls.app.invoke("roles_save", {"registry": registry})

    def turns(self):
        return [json.dumps(r["body"]) for r in self.model.requests("turn")]

    def wait_turn(self, words, timeout=180):
        deadline = time.time() + timeout
        while time.time() < deadline and not any(all(w in b for w in words) for b in self.turns()):
            time.sleep(0.5)
        found = [b for b in self.turns() if all(w in b for w in words)]
        self.assertTrue(found, [b[-400:] for b in self.turns()])
        return found[0]

    def test_her_starts_on_tasks_pick_their_agents_and_land_in_tasks(self):
        app = self.app
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_prompt(queen)
        self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "Put #12 and #13 to work."}))
        deadline = time.time() + 90
        while time.time() < deadline and not self.turns():
            self.assertIn("ok", app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(2)

        # Qwen is refused; the adapter got the task's brief as its first
        # message.
        self.wait_turn(["Qwen Code runs tools without asking for approval, so only the person can start it. "
                        "Pick another agent."])
        deadline = time.time() + 180
        brief = "Shared task #12: Fix login"
        while time.time() < deadline and not any(brief in json.dumps(r["body"]) for r in self.adapter.requests()):
            time.sleep(0.5)
        self.assertTrue(any(brief in json.dumps(r["body"]) for r in self.adapter.requests()),
                        ([json.dumps(r["body"])[-300:] for r in self.adapter.requests()],
                         [b[b.rfind("tool_result"):][:400] for b in self.turns() if "tool_result" in b]))

        # Her tool results: on Qwen as a Developer, then on Claude Code as the
        # default, each filed into "Tasks".
        first = self.wait_turn(["#12 Fix login", "work on the task"])
        for words in ('\\"role\\": \\"Developer\\"', '\\"folder\\": \\"Tasks\\"', '\\"project\\": \\"~/work/app\\"'):
            self.assertIn(words, first)
        second = self.wait_turn(["#13 Speed up search", '\\"folder\\": \\"Tasks\\"'])
        self.assertIn('\\"task\\": 13', second)

        # Each session is filed under its agent's own conversation id once
        # that is known, a save after the one that lists it.
        def both_filed(d):
            tasks = {s["task"]: s for s in d.get("sessions", []) if s.get("task")}
            folder = [f["id"] for f in d.get("folders", []) if f.get("name") == "Tasks"]
            filed = {m for m, f in d.get("assign", {}).items() if f in folder}
            return len(tasks) == 2 and all(tasks.get(n, {}).get("claudeSessionId") in filed for n in (12, 13))

        doc = saved_workspace(self, app, both_filed, timeout=60)
        by_task = {s["task"]: s for s in doc["sessions"] if s.get("task")}
        self.assertEqual({k: by_task[12].get(k) for k in ("agent", "acp", "role", "ward", "wardOf")},
                         {"agent": "gemini", "acp": True, "role": "developer", "ward": True, "wardOf": "cloud"})
        self.assertEqual((by_task[13].get("agent"), by_task[13].get("role")), ("claude", "developer"))
        tasks_folder = [f for f in doc["folders"] if f.get("name") == "Tasks"]
        self.assertEqual(len(tasks_folder), 1, doc["folders"])
        members = [m for m, f in doc["assign"].items() if f == tasks_folder[0]["id"]]
        self.assertIn(by_task[12]["claudeSessionId"], members)
        self.assertIn(by_task[13]["claudeSessionId"], members)
        app.wait_for("[...document.querySelectorAll('#side *')].some(e => e.textContent.trim() === 'Tasks')", timeout=30)
        app.screenshot("orchestrator-task-agents")

        # The ACP worker's chat shows its first message, the task's brief.
        app.pointer_click(f'#side-sessions [data-session="{by_task[12]["id"]}"]')
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-user')]"
                     f".some(e => e.textContent.includes({json.dumps(brief)}))", timeout=60)
        app.screenshot("orchestrator-task-agents-acp-worker")


if __name__ == "__main__":
    unittest.main()
