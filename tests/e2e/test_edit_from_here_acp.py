"""Going back in a session of an agent over ACP (the test agent of tests/acp
on the protocol's SDK, as "gemini"): two messages, the second followed by
a new file in the folder; "Edit from here" under the second, pressed with
the pointer, shows what goes back, stops the agent, restores the folder and
starts the agent on a fresh conversation with the message back in the
chat's box; the message sent from there carries the conversation before it
once. "Undo restore" brings the file back and continues the conversation
the session had."""
import json
import os
import subprocess
import time

from base import BootedTestCase, acp_received, compose_acp_session, start_acp_world
import harness

PANE = "document.getElementById('agent-pane')"
SECOND = "Second message: \"quoted\" & $HOME \u00e9."

SCENARIO = {
    # Each start of the agent opens a conversation of its own; the agent
    # continues a saved one without replaying it.
    "sessionIds": ["conv-first", "conv-again", "conv-third"],
    "agentCapabilities": {"sessionCapabilities": {"resume": {}}},
    "turns": [
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "First answer."}}]},
        {"updates": [{"sessionUpdate": "agent_message_chunk", "content": {"type": "text", "text": "Second answer."}}]},
    ],
}


class AcpEditFromHereTest(BootedTestCase):
    @classmethod
    def setUpClass(cls):
        start_acp_world(cls, SCENARIO, "ondrel-e2e-acp-efh-")
        with open(os.path.join(cls.folder, "readme.txt"), "w") as f:
            f.write("hello\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org"]
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=cls.folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=cls.folder, check=True)
        cls.file = os.path.join(cls.folder, "x.md")

    def keep_toasts(self):
        self.app.execute("window.__toasts = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
                         " if (n.classList?.contains('ui-toast')) window.__toasts.push(n.textContent); })"
                         ".observe(document.body, { childList: true, subtree: true });")

    def wait_toast(self, words, timeout=90):
        try:
            self.app.wait_for(f"{harness.toast_shown(words)} || window.__toasts.some(t => t.includes({words!r}))",
                              timeout=timeout)
        except Exception:
            self.app.screenshot("acp-efh-failed")
            self.fail(f"{words!r} did not show; the toasts were {self.app.execute('return window.__toasts;')!r};"
                      f" the pane shows:\n{self.app.execute(f'return {PANE}.innerText;')}")

    def wait_idle(self, answers):
        self.app.wait_for(f"[...{PANE}.querySelectorAll('.pane-ai')].length === {answers}", timeout=90)
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s')?.textContent === 'Gemini CLI · idle'",
                          timeout=60)

    def send(self, text):
        self.app.execute("const f = document.getElementById('pane-input'); f.value = arguments[0];"
                         "f.dispatchEvent(new Event('input', {bubbles: true}));", text)
        self.app.click("#pane-send")

    def conversation_id(self, sid):
        with open(os.path.join(self.home, ".local", "share", "com.ondrel.workspace", "workspace.json")) as f:
            return next(s for s in json.load(f)["sessions"] if s["id"] == sid).get("claudeSessionId")

    def wait_conversation(self, sid, want):
        deadline = time.time() + 30
        while time.time() < deadline and self.conversation_id(sid) != want:
            time.sleep(0.2)
        self.assertEqual(self.conversation_id(sid), want)

    def test_edit_from_here_starts_afresh_and_undo_comes_back(self):
        app = self.app
        sid = compose_acp_session(app, self.folder, "First message.")
        self.wait_idle(1)
        self.wait_conversation(sid, "conv-first")
        # The second message's point is kept well after the first one's.
        time.sleep(2)
        self.send(SECOND)
        self.wait_idle(2)
        with open(self.file, "w") as f:
            f.write("written\n")

        # "Edit from here" stands under the second message, and the pointer presses it.
        second = (f"[...{PANE}.querySelectorAll('.pane-user')].find(e => e.textContent === {json.dumps(SECOND)})"
                  "?.nextElementSibling?.querySelector('[data-efh]')")
        app.wait_for(f"!!{second}", timeout=60)
        app.execute(f"{second}.setAttribute('id', 'efh-second');")
        app.click("#efh-second")
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=30)
        lines = app.execute("return [...document.querySelectorAll('.ui-dialog-b p')].map(p => p.textContent);")
        self.assertIn("x.md (removed)", lines)
        self.assertIn("1 message of yours and 1 answer are hidden. Nothing is deleted.", lines)
        self.keep_toasts()
        app.click(".ui-dialog [data-action='edit']")

        self.wait_toast("Back to before your message. 1 file restored.")
        self.assertFalse(os.path.exists(self.file))
        # The agent was asked to stop, and started again on a new conversation
        # that it opened afresh; the message waits in the box, not sent.
        self.wait_conversation(sid, "conv-again")
        self.assertEqual(len(acp_received(self.log, "session/new")), 2)
        self.assertEqual(acp_received(self.log, "session/resume"), [])
        app.wait_for(f"document.getElementById('pane-input')?.value === {json.dumps(SECOND)}", timeout=30)
        self.assertEqual(app.execute(f"return {PANE}.querySelectorAll('.pane-user, .pane-ai').length;"), 0)
        self.assertEqual(len(acp_received(self.log, "session/prompt")), 2)
        app.screenshot("acp-efh-back")

        # Undo brings the file back and continues the conversation before.
        app.click(".ui-toast [data-act='0']")
        self.wait_toast("The folder and the conversation are back. 1 file restored.")
        self.assertEqual(open(self.file).read(), "written\n")
        self.wait_conversation(sid, "conv-first")
        resumed = acp_received(self.log, "session/resume")
        self.assertEqual([m["params"]["sessionId"] for m in resumed], ["conv-first"])
        self.assertIn(SECOND, app.execute(f"return {PANE}.innerText;"))

        # Going back again and sending the edited message: the fresh
        # conversation's first prompt carries the one before it, once.
        app.wait_for(f"!!{second}", timeout=60)
        app.execute(f"{second}.setAttribute('id', 'efh-second');")
        app.click("#efh-second")
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=30)
        app.click(".ui-dialog [data-action='edit']")
        self.wait_toast("Back to before your message. 1 file restored.")
        self.wait_conversation(sid, "conv-third")
        app.wait_for(f"document.getElementById('pane-input')?.value === {json.dumps(SECOND)}", timeout=30)
        self.send(SECOND + " Edited.")
        self.wait_idle(1)
        prompt = acp_received(self.log, "session/prompt")[-1]["params"]["prompt"][0]["text"]
        self.assertEqual(prompt, "For context only, the conversation so far (this session started again from this point):"
                                 "\n\nPerson: First message.\n\nAgent: First answer.\n\n---\n\n" + SECOND + " Edited.")
        self.send("Third.")
        self.wait_idle(2)
        self.assertEqual(acp_received(self.log, "session/prompt")[-1]["params"]["prompt"][0]["text"], "Third.")
        app.screenshot("acp-efh-sent")
