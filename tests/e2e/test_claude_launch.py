"""A Claude Code session started by the real application, with the real
Claude Code against the scripted model: the goal reaches the model, the
answer shows in the session's terminal, a Bash call runs once it is allowed
in the terminal, the hooks reach the page as agent events, the transcript
is written, and the session resumes its conversation."""
import json
import os
import subprocess
import sys
import time
import unittest
import uuid

from base import _Display, plain, start_claude_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

GOAL = "Write the marker; it's $(touch pwned) `touch pwned2` and ! stay text."

# Collects the decoded output of every terminal in window.__pty[id], and the
# ids of terminals whose program ended in window.__exits.
LISTEN_OUTPUT = """
const done = arguments[arguments.length - 1];
window.__pty = {};
window.__dec = {};
window.__ondrel_ipc.listen('pty-output', p => {
  const bytes = Uint8Array.from(atob(p.data), c => c.charCodeAt(0));
  window.__dec[p.id] = window.__dec[p.id] || new TextDecoder();
  window.__pty[p.id] = (window.__pty[p.id] || '') + window.__dec[p.id].decode(bytes, {stream: true});
}).then(() => window.__ondrel_ipc.listen('agent-event', p => window.__agentEvents.push(p)))
  .then(() => window.__ondrel_ipc.listen('pty-exit', p => window.__exits.push(p.id)))
  .then(() => done(1));
window.__agentEvents = [];
window.__exits = [];
"""


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class ClaudeSessionTest(unittest.TestCase):
    SCRIPT = [
        {"text": "Looking.", "tool_use": {"name": "Bash", "input": {"command": "echo hi > marker.txt",
                                                                   "description": "Write the marker"}}},
        {"text": "The marker is written."},
        {"text": "Resumed fine."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-launch-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)

    def output(self, sid):
        return self.app.execute("return window.__pty[arguments[0]] || '';", sid)

    def screen(self, sid):
        """The rows the session's terminal shows now."""
        return self.app.execute(
            "return document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '';",
            sid)

    def wait_output(self, sid, words, timeout=90, since=0, on_screen=True):
        """Waits for the words in the terminal's output from offset `since`
        on or, with `on_screen`, in the rows it shows now: Claude Code redraws
        only what changed, so a line the stream carries in pieces is whole
        only on the screen."""
        deadline = time.time() + timeout
        while time.time() < deadline:
            if plain(words) in plain(self.output(sid)[since:]):
                return
            if on_screen and plain(words) in plain(self.screen(sid)):
                return
            time.sleep(0.2)
        self.fail(f"it shows:\n{plain(self.output(sid))[-1500:]}\n{words!r} did not show in the terminal\n"
                  f"{self.diagnosis()}")

    def diagnosis(self):
        """What the model was asked and what Claude Code runs, for a failure."""
        asked = [(r["kind"], r["path"], r["turn"], isinstance(r["body"], dict) and r["body"].get("model"))
                 for r in self.model.requests(None)]
        ps = subprocess.run(["ps", "-eo", "pid,ppid,etimes,args", "--forest"], capture_output=True, text=True).stdout
        lines = ps.splitlines()
        start = next((i for i, line in enumerate(lines) if " keeper " in line), len(lines))
        tree = "\n".join(line[:240] for line in lines[start:start + 40])
        return f"model requests: {asked}\nprocesses:\n{tree}"

    def show_in_view(self, folder):
        """Opens a shell in the session view and hands its terminal to the
        Claude session: its id, once the shell has ended."""
        self.app.execute("document.getElementById('compose-shell').click();")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.app.execute("document.getElementById('shell-folder').value = arguments[0];", folder)
        self.app.click("#shell-open")
        sid = self.app.wait_for("document.querySelector('#shell-tabs .ui-tab[data-id]')?.dataset.id")
        self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent.trim().length > 0",
                          timeout=30)
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": sid}))
        # The shell's output stream has ended once its exit is told: the
        # Claude session's output then comes as events this test reads.
        self.app.wait_for(f"window.__exits.includes({json.dumps(sid)})", timeout=30)
        return sid

    def spawn(self, sid, folder, conversation, resume):
        return self.app.invoke("spawn_session", {
            "id": sid, "kind": "claude", "cwd": folder, "claudeSessionId": conversation, "resume": resume,
            "prompt": GOAL, "person": True, "cols": 120, "rows": 36})

    def test_start_allow_a_tool_and_resume(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        sid = self.show_in_view(folder)
        conversation = str(uuid.uuid4())

        started = self.spawn(sid, folder, conversation, False)
        self.assertIn("ok", started, started)
        # No trust or onboarding question: the goal goes straight to the model.
        deadline = time.time() + 90
        while time.time() < deadline and not any(GOAL in str(r["body"]) for r in self.model.requests("turn")):
            time.sleep(0.2)
        self.assertTrue(any(GOAL in str(r["body"]) for r in self.model.requests("turn")), self.output(sid)[-2000:])
        self.assertFalse(os.path.exists(os.path.join(folder, "pwned")) or os.path.exists(os.path.join(folder, "pwned2")))

        self.wait_output(sid, "Looking.")
        self.wait_output(sid, "Do you want to proceed?")
        marker = os.path.join(folder, "marker.txt")
        self.assertFalse(os.path.exists(marker), "the tool waits for the person")
        # The question reads keys once it is drawn and listening; on a busy
        # machine the first Enter can come before that and is dropped, so it
        # is pressed again while the tool still waits (as a person would).
        deadline = time.time() + 90
        while not os.path.exists(marker) and time.time() < deadline:
            self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "\r"}))
            for _ in range(25):
                if os.path.exists(marker):
                    break
                time.sleep(0.2)
        self.wait_output(sid, "The marker is written.")
        self.assertTrue(os.path.exists(marker))
        self.app.screenshot("claude-session")

        self.app.wait_for("window.__agentEvents.some(e => e.event.type === 'turn_end')", timeout=60)
        got = self.app.execute("return window.__agentEvents.filter(e => e.ws_session === arguments[0]);", sid)
        types = [g["event"]["type"] for g in got]
        for t in ("session_start", "turn_start", "tool_start", "tool_end", "turn_end"):
            self.assertIn(t, types)
        self.assertEqual({g["agent_session_id"] for g in got}, {conversation})
        self.assertEqual([os.path.basename(t) for t in self.home.transcripts(folder)], [conversation + ".jsonl"])

        # Ended and started again with --resume: the conversation goes on.
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": sid}))
        # The terminal's output so far is the first run's: the resumed run is
        # read from here on (its prompt, not the first one's, says it listens).
        resumed_from = len(self.output(sid))
        self.assertIn("ok", self.spawn(sid, folder, conversation, True))
        ps = ""
        deadline = time.time() + 60
        while time.time() < deadline and f"--resume {conversation}" not in ps:
            ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
            time.sleep(0.2)
        self.assertIn(f"--resume {conversation}", ps)
        turns = len(self.model.requests("turn"))
        # The screen still shows the first run's prompt: only the stream says
        # the resumed one listens.
        self.wait_output(sid, "for shortcuts", since=resumed_from, on_screen=False)
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "carry on please"}))
        self.wait_output(sid, "carry on please", since=resumed_from)
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "\r"}))
        self.wait_output(sid, "Resumed fine.", since=resumed_from)
        later = self.model.requests("turn")[turns:]
        self.assertTrue(later and GOAL in str(later[-1]["body"]), "the resumed turn carries the conversation")
        self.assertEqual(len(self.home.transcripts(folder)), 1)
        self.app.screenshot("claude-session-resumed")
        self.assertIn("ok", self.app.invoke("kill_pty", {"id": sid}))


if __name__ == "__main__":
    unittest.main()
