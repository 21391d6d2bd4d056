"""The Orchestrator moves with "Move everything", with the application
running as a throwaway account that is also the host's account (a private
sshd on loopback, reached as the alias "box", the default host). On an
agent over ACP (the test agent of tests/acp as "gemini") she runs on this
computer, and the move holds her here with its reason. Back on her real
Claude Code (against the scripted model) she answers a turn here; the move
sheet plans her running session as her group, stops her here, brings her
conversation into her folder on the host and starts her there, where her
next turn carries the whole conversation. Runs only as root (it adds the
account)."""
import json
import os
import sys
import time
import unittest

import test_add_computer_account as account
from base import ACP_AGENT
import test_orchestrator_acp as on_acp
import test_move_sheet as move
import test_orchestrator_on_host as on_host

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

BRIEF_MARK = on_host.BRIEF_MARK


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OrchestratorMovesEverything(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-orch-move-"
    SCRIPT = [{"text": "Hello from here."}, {"text": "Resumed there."}]
    ACP_SCENARIO = {"turns": [{"updates": [
        {"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Gemini here."}}]}]}

    @classmethod
    def prepare(cls):
        cls.host_account()
        # "gemini" on the login PATH runs the ACP test agent; the app lists
        # the agents it finds itself, as the companion stand-in lists none.
        os.makedirs(os.path.join(cls.home, ".ondrel"), exist_ok=True)
        with open(os.path.join(cls.home, ".ondrel", "standin-scenario.json"), "w") as f:
            json.dump({"no_agents_cli": True}, f)
        scenario = os.path.join(cls.home, "acp-scenario.json")
        with open(scenario, "w") as f:
            json.dump(cls.ACP_SCENARIO, f)
        gemini = os.path.join(cls.home, ".local", "bin", "gemini")
        with open(gemini, "w") as f:
            f.write(f"#!/bin/sh\n[ \"$1\" = --version ] && echo 0.1.0 && exit 0\n"
                    f"exec node '{ACP_AGENT}' '{scenario}'\n")
        os.chmod(gemini, 0o755)
        for path in (scenario, gemini, os.path.join(cls.home, ".ondrel"), os.path.join(cls.home, ".ondrel", "standin-scenario.json")):
            os.chown(path, *cls.owner())
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "box"}, f)
        os.chown(os.path.join(data, "remote-hosts.json"), *cls.owner())
        return None

    @classmethod
    def owner(cls):
        st = os.stat(cls.home)
        return st.st_uid, st.st_gid

    turns = on_host.OrchestratorOnHost.turns
    wait_until = on_host.OrchestratorOnHost.wait_until

    def say(self, queen, text, turns):
        """Types `text` into her terminal until a turn beyond `turns` reaches the model."""
        self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": text}))
        deadline = time.time() + 120
        while time.time() < deadline and len(self.turns()) <= turns:
            self.assertIn("ok", self.app.invoke("write_pty", {"id": queen, "data": "\r"}))
            time.sleep(2)
        self.wait_until(lambda: len(self.turns()) > turns, f"{text!r} did not reach the model")

    lead = move.MoveSheet.lead

    def test_a_on_an_acp_agent_she_runs_here_and_stays(self):
        app = self.app
        on_acp.choose_gemini_for_her(app)
        app.click("#side-new")
        queen = app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        app.wait_for("!document.getElementById('agent-pane').hidden", timeout=30)
        app.wait_for("[...document.querySelectorAll('#queen-list .ui-row-s')].some(s => s.textContent === "
                     "'Orchestrator · idle')", timeout=90)
        app.wait_for("document.getElementById('pane-send').disabled === false", timeout=90)
        app.execute("document.getElementById('pane-input').value = 'Who are you?';")
        app.execute("document.getElementById('pane-send').click();")
        app.wait_for("[...document.querySelectorAll('#agent-pane .pane-ai')].some(e => e.textContent === 'Gemini here.')",
                     timeout=90)

        # Only Claude Code sessions move: the default host's card counts
        # nothing and says so.
        app.open_settings_tab("hosts")
        app.wait_for("document.querySelector('[data-act=\"move-everything-card\"]')?.disabled === true && "
                     "document.querySelector('[data-act=\"move-everything-card\"]').previousElementSibling?.textContent === "
                     "'Every session of this app already runs there.'", timeout=60)
        app.screenshot("orchestrator-acp-stays")
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [queen]}), {"ok": []})

        # Ended, she takes Claude Code again at her next start.
        app.invoke("agent_stop", {"id": queen})
        type(self).queen = queen
        on_acp.choose(app, "set-queen-agent", "Claude Code")
        app.wait_for("document.getElementById('set-queen-agent').dataset.value === 'claude'")

    def test_b_her_running_session_moves_to_the_host_with_her_conversation(self):
        app = self.app
        queen = self.queen
        app.click(f'#side [data-queen-session="{queen}"]')
        rows = f".shell-term[data-id=\"{queen}\"] .xterm-rows"
        app.wait_for(f"document.querySelector('{rows}')?.textContent.includes('\u276f')", timeout=120)
        self.say(queen, "Say hello here.", 0)
        app.wait_for(f"document.querySelector('{rows}')?.textContent.includes('Hello from here.')", timeout=120)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [queen]}), {"ok": []})

        # The default host's card offers her; the sheet plans her group.
        app.open_settings_tab("hosts")
        app.wait_for("!!document.querySelector('[data-act=\"move-everything-card\"]:not([disabled])')", timeout=60)
        app.click('[data-act="move-everything-card"]')
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent"
                     ".startsWith('1 session and conversations in 1 group can move.')", timeout=180)
        title = app.execute("return document.querySelector('#move-sheet .move-group-t').textContent;")
        text = app.execute("return document.querySelector('#move-sheet .move-group-b').textContent;")
        self.assertEqual(title, "Orchestrator \u00b7 General")
        self.assertIn("private folder", text)
        self.assertIn("1 conversation", text)
        app.screenshot("orchestrator-move-plan")
        app.click("#move-sheet [data-act='run']")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.startsWith('1 of 1 on Box.')",
                     timeout=300)
        self.assertEqual(self.lead(), "1 of 1 on Box.",
                         app.execute("return document.querySelector('#move-sheet .move-ns')?.textContent ?? '';"))
        app.screenshot("orchestrator-move-done")
        app.click("#move-sheet [data-act='close']")

        # She runs on box now, in her folder there, with her conversation.
        self.wait_until(lambda: app.invoke("remote_live_sessions", {"alias": "box", "ids": [queen]}) == {"ok": [queen]},
                        "she did not start on the host", timeout=120)
        app.click(f'#side [data-queen-session="{queen}"]')
        app.wait_for(f"document.querySelector('{rows}')?.textContent.includes('Hello from here.')", timeout=120)
        self.say(queen, "Go on there.", 1)
        second = json.dumps(self.turns()[1]["body"])
        for said in (BRIEF_MARK, "Say hello here.", "Hello from here.", "Go on there."):
            self.assertIn(said, second)
        app.wait_for(f"document.querySelector('{rows}')?.textContent.includes('Resumed there.')", timeout=120)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [queen]}), {"ok": [queen]})
        app.screenshot("orchestrator-moved")

if __name__ == "__main__":
    unittest.main()
