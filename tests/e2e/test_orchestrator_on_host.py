"""The Orchestrator on an SSH host, with the application running as a
throwaway account that is also the host's account (a private sshd on
loopback, reached as the alias "box"): spawn_session with the host and
`queen` starts her real Claude Code (against the scripted model) in the
host's private tmux server, in her own folder there; her first turn carries
her brief, her tool call reaches this app through the host's bridge and is
answered by the page as hers, and she is registered with the companion on
that host. Ended and opened again from the sidebar, her own start
continues her conversation there, as after a move. Runs only as root (it
adds the account)."""
import json
import os
import subprocess
import sys
import time
import unittest
import uuid

import test_add_computer_account as account
import test_move_sheet as move

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

BRIEF_MARK = "the person sees you as the Orchestrator"
HER_FOLDER = "~/ondrel-orchestrator"


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorOnHost(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-orch-on-host-"
    SCRIPT = [
        {"text": "Looking at the roles.", "tool_use": {"name": "mcp__cloud__cloud_roles", "input": {}}},
        {"text": "The roles are known."},
        {"text": "Resumed there."},
    ]

    @classmethod
    def prepare(cls):
        cls.host_account()
        # Her second conversation's session, as the page keeps it, runs on
        # box. Not her default one: the page starts that one by itself at
        # start-up, and here the test starts her.
        cls.sid, cls.conversation = str(uuid.uuid4()), str(uuid.uuid4())
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True,
                       "queenConvs": [{"id": "cloud", "title": "General", "created": 1, "used": 1},
                                      {"id": "c-box", "title": "On box", "created": 2, "used": 2}],
                       "sessions": [{"id": cls.sid, "name": "Orchestrator \u00b7 On box", "kind": "agent",
                                     "agent": "claude", "cwd": "", "host": "box", "queen": True, "conv": "c-box",
                                     "claudeSessionId": cls.conversation}]}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", data], check=True)
        # Her folder there, as the host's set-up makes it.
        her = os.path.join(cls.home, "ondrel-orchestrator")
        os.makedirs(her, mode=0o700, exist_ok=True)
        subprocess.run(["chown", f"{cls.user}:", her], check=True)
        return None

    def turns(self):
        return self.model.requests("turn")

    def wait_until(self, check, what, timeout=180):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if check():
                return
            time.sleep(0.5)
        self.fail(f"{what}: {[json.dumps(r['body'])[-400:] for r in self.turns()]}")

    def test_she_runs_on_the_host_with_her_tools_and_is_registered_there(self):
        app = self.app
        sid, conversation = self.sid, self.conversation
        # Her model from Ondrel does not reach another computer.
        refused = app.invoke("spawn_session", {"id": sid, "kind": "claude", "host": "box", "cwd": HER_FOLDER,
                                               "queen": True, "modelSource": "ondrel", "claudeSessionId": conversation,
                                               "resume": False, "cols": 120, "rows": 32})
        self.assertIn("the model gateway does not reach a session on another computer", json.dumps(refused))
        started = app.invoke("spawn_session", {"id": sid, "kind": "claude", "host": "box", "cwd": HER_FOLDER,
                                               "queen": True, "prompt": "Which roles are there?",
                                               "claudeSessionId": conversation, "resume": False, "cols": 120,
                                               "rows": 32})
        self.assertIn("ok", started, started)
        self.wait_until(lambda: len(self.turns()) >= 2, "her two turns did not reach the model")
        first, second = (json.dumps(r["body"]) for r in self.turns()[:2])
        self.assertIn(BRIEF_MARK, first)
        self.assertIn("Which roles are there?", first)
        # Her tool ran in this app: the page answered with the roles.
        result = second[second.rfind("tool_result"):]
        self.assertIn("developer", result.lower(), result[:1500])
        self.assertNotIn("did not answer in time", second)
        # She runs there, in her own folder.
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        self.assertTrue(os.path.isdir(os.path.join(self.home, "ondrel-orchestrator")))
        # Registered with the companion of that host.
        deadline = time.time() + 60
        listed = ""
        while time.time() < deadline and sid not in listed:
            listed = self.as_user("~/.local/bin/ondrel queens --json 2>/dev/null || true")
            time.sleep(1)
        self.assertIn(sid, listed)

        # Ended there and opened again from the sidebar, as after a move:
        # her conversation's session is kept as running on box (its record
        # names no folder there, so the page starts her in hers), and her
        # own start continues the conversation there.
        app.invoke("kill_pty", {"id": sid, "host": "box"})
        self.wait_until(lambda: app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}) == {"ok": []},
                        "her session there did not end", timeout=60)
        app.click(f'#side [data-queen-session="{sid}"]')
        app.wait_for(f"document.querySelector('.shell-term[data-id=\"{sid}\"] .xterm-rows')?.textContent"
                     ".includes('The roles are known.')", timeout=120)
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) < 3:
            self.assertIn("ok", app.invoke("write_pty", {"id": sid, "data": "Go on there.\r"}))
            time.sleep(3)
        self.wait_until(lambda: len(self.turns()) >= 3, "her resumed turn did not reach the model")
        third = json.dumps(self.turns()[2]["body"])
        for said in (BRIEF_MARK, "Which roles are there?", "The roles are known.", "Go on there."):
            self.assertIn(said, third)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        app.screenshot("orchestrator-on-host")


if __name__ == "__main__":
    unittest.main()
