"""ACP sessions go on after the application restarts, with the published
agents of tests/acp_agents (Gemini CLI, Qwen Code, the Codex bridge and the
Claude Agent ACP adapter, which stands here in the place of Cursor's agent),
each offline against its scripted model. One turn with each, then the
application ends and starts again with the same home: each session shows
as not running, under its agent's name, with Resume ready and End off;
Resume continues the agent's saved conversation and the next message is
answered in it."""
import json
import os
import sys
import time
import unittest

from base import _Display, compose_acp_session, start_agent_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "acp_agents"))
import agents  # noqa: E402

# (agent id, the name its model answers with, the name its pane shows, the
# folder of its home it keeps its conversations in)
AGENTS = [("gemini", "Gemini", "Gemini CLI", ".gemini"), ("qwen", "Qwen", "Qwen Code", ".qwen"),
          ("codex", "Codex", "Codex CLI", ".codex"), ("cursor", "Cursor", "Cursor CLI", ".claude")]


@unittest.skipUnless(agents.installed(agents.QWEN, agents.GEMINI, agents.CODEX_ACP, agents.CLAUDE_ADAPTER),
                     "the published agents are not installed (scripts/setup.sh installs them)")
class AcpSessionsAfterARestartTest(agents.PaneReading, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        agents.class_folder(cls, "ondrel-e2e-acp-restart-")
        script = lambda name: [{"text": f"Hello from {name}."}, {"text": f"Again from {name}."}]  # noqa: E731
        def folder(agent):
            os.makedirs(os.path.join(cls.tmp, agent))
            return os.path.join(cls.tmp, agent)
        cls.models = {
            "qwen": agents.start_chat_model(script("Qwen"), folder("qwen")),
            "gemini": agents.start_gemini_model(script("Gemini"), folder("gemini")),
            "codex": agents.start_responses_model(script("Codex"), folder("codex")),
            "cursor": agents.start_messages_model(script("Cursor"), folder("cursor")),
        }
        for m in cls.models.values():
            cls.addClassCleanup(m.stop)
        exports = {"OPENAI_BASE_URL": cls.models["qwen"].base_url + "/v1", "OPENAI_API_KEY": "sk-rig",
                   "OPENAI_MODEL": "rig-model", **agents.gemini_exports(cls.models["gemini"]),
                   "RIG_API_KEY": agents.CODEX_EXPORTS["RIG_API_KEY"],
                   "ANTHROPIC_BASE_URL": cls.models["cursor"].base_url, "ANTHROPIC_API_KEY": "sk-ant-rig"}
        start_agent_world(cls, {"qwen": agents.wrapper(agents.QWEN, "0.24.4"),
                                "gemini": agents.wrapper(agents.GEMINI, "0.61.0"),
                                "codex-acp": agents.binary_wrapper(agents.CODEX_ACP, "0.16.0"),
                                # The Codex CLI the bridge stands for; the bridge carries its own.
                                "codex": "echo codex-cli 0.16.0\n",
                                # Claude Code's own settings for an offline run as root go with it.
                                "cursor-agent": "export CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 IS_SANDBOX=1\n"
                                                + agents.wrapper(agents.CLAUDE_ADAPTER, "0.23.1")},
                          exports=exports)
        os.makedirs(os.path.join(cls.home, ".qwen"))
        with open(os.path.join(cls.home, ".qwen", "settings.json"), "w") as f:
            json.dump({"security": {"auth": {"selectedType": "openai"}}, "tools": {"approvalMode": "default"},
                       "memory": {"enableManagedAutoMemory": False}, "ui": {"enableFollowupSuggestions": False},
                       "privacy": {"usageStatisticsEnabled": False}}, f)
        agents.gemini_home(cls.home)
        agents.codex_home(cls.home, cls.models["codex"])
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def restart(self):
        """The application ends (and its agents with it) and starts again
        with the same home."""
        self.app.close()
        type(self).app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=self.home)
        self.addClassCleanup(self.app.close)
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def wait_saved(self, folder, text, timeout=60):
        """Waits until the agent has written `text` to a file of its own
        folder: its conversation is saved and a restart may end it."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            for root, _, files in os.walk(os.path.join(self.home, folder)):
                for name in files:
                    try:
                        with open(os.path.join(root, name), errors="replace") as f:
                            if text in f.read():
                                return
                    except OSError:
                        pass
            time.sleep(0.5)
        self.fail(f"{folder} has no saved conversation with {text!r}")

    HEAD = ("({title: document.querySelector('#pane-head .pane-title')?.textContent,"
            " ended: document.querySelector('#agent-pane .pane-ended')?.textContent ?? null,"
            " resume: document.getElementById('sess-resume')?.disabled,"
            " end: document.getElementById('sess-kill')?.disabled,"
            " send: document.getElementById('pane-send').disabled})")

    def head(self):
        return self.app.execute(f"return {self.HEAD};")

    def wait_head(self, expected, timeout=30):
        """Waits until the head and the pane show `expected` (what head()
        answers); the assertion after it says what differs."""
        try:
            self.app.wait_for(f"JSON.stringify({self.HEAD}) === {json.dumps(json.dumps(expected, separators=(',', ':')))}",
                              timeout=timeout)
        except AssertionError:
            pass

    def test_each_agent_goes_on_after_the_app_restarts(self):
        started = time.time()
        ids = {}
        for agent, name, _, folder in AGENTS:
            with self.subTest(agent=agent, step="first turn"):
                ids[agent] = compose_acp_session(self.app, self.folder, "Say hello", agent=agent)
                self.answered(f"Hello from {name}.", timeout=120)
            if agent == "gemini":
                gemini_started = time.gmtime()
        for agent, name, _, folder in AGENTS:
            self.wait_saved(folder, f"Hello from {name}.")
        # Gemini CLI names a session's file by the minute the session began,
        # and a load in that same minute starts the file anew before it
        # looks for the session ("No previous sessions found for this
        # project."): the restart waits for the next minute.
        while time.gmtime()[:5] == gemini_started[:5]:
            time.sleep(1)

        self.restart()
        for agent, name, shown, _ in AGENTS:
            with self.subTest(agent=agent, step="after the restart"):
                self.app.click_until(f"#side-sessions [data-session='{ids[agent]}']",
                                     f"!document.getElementById('agent-pane').hidden"
                                     f" && document.querySelector('#pane-head .pane-title')?.textContent === '{shown}'",
                                     timeout=30, in_page=True)
                # The head and the pane draw the restored record as their
                # reads land, not with the title. Its agent has said nothing
                # to this page: the pane shows its head and the empty text.
                restored = {"title": shown, "ended": None, "resume": False, "end": True, "send": False}
                self.wait_head(restored)
                self.assertEqual(self.head(), restored)
                self.resume()
                self.send("And again")
                self.answered(f"Again from {name}.", timeout=120)
                self.assertEqual(self.head()["ended"], None)
                # Both turns were the model's, the second in the conversation
                # of the first; continuing it took none.
                self.assertEqual(len(self.models[agent].requests()), 2)
                self.assertIn("Say hello", json.dumps(self.models[agent].requests()[-1]["body"]))
                self.assertEqual(self.models[agent].requests("unscripted"), [])
        self.app.screenshot("acp-restart-resumed")
        print(f"acp restart: {time.time() - started:.1f}s", file=sys.stderr)


if __name__ == "__main__":
    unittest.main()
