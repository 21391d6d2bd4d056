"""Turn checkpoints with the real Claude Code in its stream mode against the
scripted model: each prompt keeps a turn point of the project folder; the
second turn writes a file; going back to the point before that turn
removes it, and the undo brings it back. In the chat itself: the terminal
session's conversation shown before does not stand beside it, Enter sends,
the list says when a turn ended, the turn's card undoes and restores its
file, and "Edit from here" goes back before the message and comes back."""
import json
import os
import subprocess
import sys
import time
import unittest

from base import _Display, saved_claude_id, start_claude_world
import harness
from test_stream import PANE, start_from_composer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

TERMINAL = "7b6a5c4d-3e2f-4a1b-9c8d-7e6f5a4b3c2d"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class RewindTest(unittest.TestCase):
    SCRIPT = [
        {"text": "First turn done."},
        {"text": "Writing.", "tool_use": {"name": "Bash", "input": {"command": "echo second > second.txt",
                                                                   "description": "Write the file"}}},
        {"text": "Second turn done."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-rewind-")
        # A Claude Code terminal session from an earlier run, not started.
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "sessions": [
                {"id": TERMINAL, "name": "Terminal session", "kind": "agent", "agent": "claude", "cwd": cls.home.path,
                 "claudeSessionId": "3c1d2e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def wait_pane(self, words, timeout=90):
        try:
            self.app.wait_for(f"(document.querySelector('{PANE}')?.innerText || '').includes({words!r})",
                              timeout=timeout)
        except Exception:
            self.app.screenshot("rewind-failed")
            text = self.app.execute(f"return document.querySelector('{PANE}')?.innerText || '';")
            self.fail(f"{words!r} did not show in the pane; it shows:\n{text[-3000:]}")

    def keep_toasts(self):
        """Collects the text of every toast from now on (a later one replaces it)."""
        self.app.execute("window.__toasts = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
                         " if (n.classList?.contains('ui-toast')) window.__toasts.push(n.textContent); })"
                         ".observe(document.body, { childList: true });")

    def wait_toast(self, words):
        try:
            self.app.wait_for(f"window.__toasts.some(t => t.includes({words!r}))", timeout=90)
        except Exception:
            self.app.screenshot("rewind-failed")
            self.fail(f"{words!r} did not show; the toasts were {self.app.execute('return window.__toasts;')!r}")

    def claude_id(self, sid, until=lambda got: True):
        return saved_claude_id(self, self.home.path, sid, until)

    def call(self, cmd, args):
        answer = self.app.invoke(cmd, args)
        self.assertIn("ok", answer, f"{cmd}: {answer}")
        return answer["ok"]

    def test_going_back_removes_the_second_turns_file_and_undo_brings_it_back(self):
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "readme.txt"), "w") as f:
            f.write("hello\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@example.org"]
        subprocess.run(["git", "init", "-q"], cwd=folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=folder, check=True)

        # The terminal session's conversation shows beside its terminal...
        app = self.app
        app.click(f"#side-sessions [data-session='{TERMINAL}']")
        app.wait_for("document.getElementById('conv-pane')?.hidden === false", timeout=30)
        start_from_composer(app, folder, "Start.")
        self.wait_pane("First turn done.")
        app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)
        sid = app.execute(f"return [...document.querySelectorAll('#side-sessions [data-session]')]"
                          f".map(e => e.dataset.session).find(s => s !== '{TERMINAL}');")
        self.assertTrue(sid)
        self.assertEqual(len(self.call("rewind_points", {"id": sid})), 1)
        # ...but not beside the chat, whose pane is its conversation.
        self.assertTrue(app.execute("return document.getElementById('conv-pane').hidden;"))
        self.assertFalse(app.execute(f"return !!document.querySelector('[data-efh-id=\"{TERMINAL}\"], [data-efh-undo=\"{TERMINAL}\"]');"))
        # The turn ended: the list and the head say so.
        app.wait_for(f"(document.querySelector(`#side-sessions [data-session=\"{sid}\"] .ui-row-s`)?.textContent || '')"
                     ".includes('Claude Code chat · idle')", timeout=30)
        app.wait_for("(document.querySelector('#sess-head .sess-sub')?.textContent || '').startsWith('Claude Code chat · idle')")

        # The person adds a note between the turns: the next point holds it.
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("note\n")
        # A command's start shares a snapshot of the worktree up to a second
        # old: one taken before the note (the first turn's end takes one)
        # would stand in for the second turn's start and count the note as
        # the agent's. And a point saved within 1.5 s before a message may
        # be that message's: the first turn's point, kept as its start is
        # marked, is left well before the second message.
        time.sleep(2)
        # Enter sends, as Settings lists it; Shift+Enter adds a line first.
        app.send_keys("#pane-input", "Write the\ue008\ue007\ue008")
        self.assertEqual(app.execute("return document.getElementById('pane-input').value;"), "Write the\n")
        app.execute("document.getElementById('pane-input').value = '';")
        app.send_keys("#pane-input", "Write the file.\ue007")
        self.wait_pane("Use Bash")
        self.assertEqual(app.execute("return document.getElementById('pane-input').value;"), "")
        self.app.wait_for(f"document.querySelector(\"{PANE} button[data-answer='allow']\")", timeout=60)
        self.app.click(f"{PANE} button[data-answer='allow']")
        self.wait_pane("Second turn done.")
        self.app.wait_for("document.getElementById('pane-stop').disabled", timeout=60)
        second = os.path.join(folder, "second.txt")
        self.assertEqual(open(second).read(), "second\n")

        points = self.call("rewind_points", {"id": sid})
        self.assertEqual([p["n"] for p in points], [1, 2])
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=folder, capture_output=True, text=True,
                              check=True).stdout.strip()
        self.assertEqual(points[0]["head"], head)
        refs = subprocess.run(["git", "for-each-ref", "--format=%(refname)", "refs/ondrel/"], cwd=folder,
                              capture_output=True, text=True, check=True).stdout.split()
        self.assertEqual(refs, [f"refs/ondrel/turns/{sid}/1", f"refs/ondrel/turns/{sid}/2"])

        preview = self.call("rewind_preview", {"id": sid, "n": 2, "op": "efh-preview", "host": None})
        self.assertEqual(preview, {"files": [{"path": "second.txt", "status": "D"}], "left": [],
                                   "head_moved": False, "busy": None})
        back = self.call("rewind_restore", {"id": sid, "n": 2, "op": "efh-restore"})
        self.assertEqual(back["files"], [{"path": "second.txt", "status": "D"}])
        self.assertFalse(os.path.exists(second))
        self.assertEqual(open(os.path.join(folder, "readme.txt")).read(), "hello\n")
        self.assertEqual(open(os.path.join(folder, "notes.txt")).read(), "note\n")

        undo = self.call("rewind_undo", {"id": sid, "k": back["undo"], "op": "efh-undo"})
        self.assertGreater(undo["undo"], back["undo"])
        self.assertEqual(open(second).read(), "second\n")
        self.assertFalse(self.call("rewind_cancel", {"op": "efh-undo"}))
        self.app.screenshot("rewind-undone")

        self.turn_card_undoes_and_restores(sid, second)
        self.edit_from_here_and_back(sid, second)

    def turn_card_undoes_and_restores(self, sid, second):
        app = self.app
        card = f"{PANE} .rvc"
        app.wait_for(f"(document.querySelector('{card}')?.innerText || '').includes('second.txt')", timeout=60)
        self.assertIn("Changed 1 file", app.text_content(f"{card} .rvc-h"))
        # Review shows the turn's diff beside the chat.
        app.click(f"{card} [data-rvc-act='review']")
        app.wait_for("(document.querySelector('#rvs')?.innerText || '').includes('second.txt')"
                     " && document.querySelector('#rvs').getClientRects().length > 0", timeout=30)
        # It takes the inspector's place, widened; closing gives the inspector back.
        self.assertTrue(app.execute("return document.getElementById('app').classList.contains('is-wide')"
                                    " && !!document.querySelector('#insp > #rvs') && document.querySelector('#insp .insp-pad').hidden;"))
        app.screenshot("rewind-chat-card")
        # Away from the session it steps aside; it comes back with the session.
        app.open_settings_tab("help")
        app.wait_for("!document.getElementById('app').classList.contains('is-wide')"
                     " && document.querySelector('#rvs')?.hidden === true")
        app.open_session(sid, inspector=False)
        app.wait_for("document.getElementById('app').classList.contains('is-wide')"
                     " && (document.querySelector('#rvs')?.innerText || '').includes('second.txt')"
                     " && document.querySelector('#insp .insp-pad').hidden")
        app.click("#rvs [data-rvs-act='close']")
        app.wait_for("!document.getElementById('app').classList.contains('is-wide') && !document.querySelector('#insp .insp-pad').hidden")
        app.click(f"{card} [data-rvc-act='undo']")
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=30)
        # The count of the files that go back.
        self.assertTrue(app.text_content(".ui-dialog-b p").startswith("1 file goes back to how it was before this turn,"),
                        app.text_content(".ui-dialog-b p"))
        app.click(".ui-dialog [data-action='undo']")
        app.wait_for(f"!!document.querySelector(\"{card} [data-rvc-act='restore']\")", timeout=60)
        self.assertFalse(os.path.exists(second))
        app.click(f"{card} [data-rvc-act='restore']")
        app.wait_for(f"!!document.querySelector(\"{card} [data-rvc-act='undo']:not([disabled])\")", timeout=60)
        self.assertEqual(open(second).read(), "second\n")

    def edit_from_here_and_back(self, sid, second):
        app = self.app
        turns = len(self.model.requests("turn"))
        self.keep_toasts()
        mine = (f"[...document.querySelectorAll('{PANE} .pane-user')]"
                ".find(e => e.textContent === 'Write the file.')?.nextElementSibling")
        app.wait_for(f"!!{mine}?.querySelector('[data-efh]')", timeout=60)
        app.execute(f"{mine}.querySelector('[data-efh]').click();")
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=30)
        lines = app.execute("return [...document.querySelectorAll('.ui-dialog-b p')].map(p => p.textContent);")
        # The person's note from before the message stays.
        self.assertIn("second.txt (removed)", lines)
        self.assertFalse([x for x in lines if "notes.txt" in x], lines)
        self.assertTrue(any(x.startswith("1 message of yours and ") and x.endswith("kept in the session's history. Nothing is deleted.")
                            for x in lines), lines)
        before = self.claude_id(sid)
        app.click(".ui-dialog [data-action='edit']")
        self.wait_toast("Back to before your message. 1 file restored.")
        self.assertFalse(os.path.exists(second))
        self.assertTrue(os.path.exists(os.path.join(os.path.dirname(second), "notes.txt")))
        # Claude Code continues a conversation cut before the message; the
        # chat shows what came before and the message waits in its box.
        app.wait_for(f"document.querySelector('{PANE}').innerText.includes('First turn done.')"
                     f" && !document.querySelector('{PANE}').innerText.includes('Second turn done.')", timeout=60)
        app.wait_for("document.getElementById('pane-input').value === 'Write the file.'", timeout=30)
        app.wait_for(f"(document.querySelector(`#side-sessions [data-session=\"{sid}\"] .ui-row-s`)?.textContent || '')"
                     ".includes('Claude Code chat · idle')", timeout=60)
        # The workspace is saved a moment after the session took the cut copy.
        forked = self.claude_id(sid, lambda got: got != before)
        self.assertIn(f"--resume {forked}", subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout)
        self.assertEqual(len(self.model.requests("turn")), turns)
        app.screenshot("rewind-chat-edit")

        # Undo restore: the file and the whole conversation are back.
        app.wait_for(f"!!document.querySelector('{PANE} [data-efh-undo]')", timeout=60)
        app.click(f"{PANE} [data-efh-undo]")
        self.wait_toast("The folder and the conversation are back. 1 file restored.")
        self.assertEqual(open(second).read(), "second\n")
        self.wait_pane("Second turn done.")
        # Undo leaves the message box as the person has it.
        self.assertEqual(app.execute("return document.getElementById('pane-input').value;"), "Write the file.")
        app.screenshot("rewind-chat-undone")


if __name__ == "__main__":
    unittest.main()
