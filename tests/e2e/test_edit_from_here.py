"""Going back in a Claude Code terminal session with the real Claude Code
against the scripted model: two messages, the second typed with real keys
and with characters a shell would take for its own, writes a file; "Edit
from here" under it, pressed with the pointer, shows what goes back,
restores the folder, starts Claude Code again on a conversation cut before
that message with the message back in its box, so the model's next request
carries only the first turn; "Undo restore" brings the file and the
conversation back."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display, plain
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "document.getElementById('conv-pane')"
# Typed with real keys into Claude Code's box, characters a shell or a
# paste could take for its own included.
MESSAGE = 'Second message: "quoted" & $HOME `tick` \'q\' \u00e9.'


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class EditFromHereTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-efh-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "project")
        cls.file = os.path.join(cls.folder, "x.md")
        cls.model = rig.start_model([
            {"text": "First turn done."},
            {"tool_use": {"name": "Write", "input": {"file_path": cls.file, "content": "written\n"}}},
            {"text": "Second turn done."},
            {"text": "Edited turn done."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        os.makedirs(os.path.join(cls.folder, ".claude"))
        with open(os.path.join(cls.folder, "readme.txt"), "w") as f:
            f.write("hello\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=cls.folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=cls.folder, check=True)
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Write"]}}, f)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def wait_pane(self, words, timeout=120):
        try:
            self.app.wait_for(f"({PANE}?.innerText || '').includes({words!r})", timeout=timeout)
        except Exception:
            self.app.screenshot("efh-failed")
            # Which conversation the session follows, and what each transcript ends with.
            files = []
            for t in self.home.transcripts(self.folder):
                with open(t, errors="replace") as f:
                    lines = f.read().splitlines()
                files.append(f"{os.path.basename(t)}: {len(lines)} lines, last {lines[-1][:300] if lines else ''!r}")
            self.fail(f"{words!r} did not show; the session follows {self.claude_id()}; transcripts:\n"
                      + "\n".join(files) + f"\nthe pane shows:\n{self.app.execute(f'return {PANE}?.innerText;')}")

    def screen(self, sid):
        return self.app.execute(
            "return document.querySelector(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows`)?.textContent || '';", sid)

    def input_line(self, sid):
        """What Claude Code's message box holds now: the text after the
        last prompt mark on its screen."""
        lines = self.app.execute(
            "return [...document.querySelectorAll(`.shell-term[data-id=\"${arguments[0]}\"] .xterm-rows > div`)]"
            ".map(e => e.textContent);", sid)
        boxed = [line for line in lines if "\u276f" in line]
        return boxed[-1].split("\u276f", 1)[1].strip() if boxed else None

    def wait_input(self, sid, ok, what, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if ok(self.input_line(sid)):
                return
            time.sleep(0.3)
        self.app.screenshot("efh-input-failed")
        self.fail(f"the message box does not hold {what}: {self.input_line(sid)!r}; the screen:\n{self.screen(sid)}")

    def claude_id(self):
        with open(os.path.join(self.home.path, ".local", "share", "com.ondrel.workspace", "workspace.json")) as f:
            return [s for s in json.load(f)["sessions"] if s.get("kind") == "agent"][0]["claudeSessionId"]

    def wait_claude_id(self, ok, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.claude_id()
            if ok(got):
                return got
            time.sleep(0.2)
        self.fail(f"the session's conversation is {self.claude_id()}")

    def type_keys(self, sid, keys):
        """Types into the session's terminal with keys from the X server, as
        a person does: the pointer puts the focus there first."""
        app = self.app
        app.click(f'.shell-term[data-id="{sid}"] .xterm-screen')
        app.wait_for("!!document.activeElement?.closest?.('.xterm')")
        subprocess.run(["xdotool", "windowfocus", "--sync", app.window_id()], env=app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", keys], env=app.env, check=True)

    def type_text(self, sid, text):
        """Types `text` piece by piece. xdotool types a character the
        keyboard map lacks (é) by mapping a spare key to it for a moment; on a
        busy machine the key can arrive before the map, and the character is
        lost. Such a character is typed again until the box shows it, as a
        person would."""
        done = ""
        first = True
        for piece in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]", text):
            want = (done + piece).strip()
            for attempt in range(4):
                if first:
                    self.type_keys(sid, piece)
                    first = False
                else:
                    subprocess.run(["xdotool", "type", "--delay", "20", piece], env=self.app.env, check=True)
                deadline = time.time() + 5
                while time.time() < deadline and (self.input_line(sid) or "") != want:
                    time.sleep(0.2)
                if (self.input_line(sid) or "") == want or piece.isascii():
                    break
            done += piece

    def send(self, sid, text):
        # Claude Code reads keys once it listens: the message is typed, then
        # Enter pressed until the model is asked.
        asked = len(self.model.requests("turn"))
        self.type_text(sid, text)
        self.wait_input(sid, lambda got: got == text, "what was typed")
        deadline = time.time() + 60
        while len(self.model.requests("turn")) == asked and time.time() < deadline:
            self.app.key("Return")
            time.sleep(1.5)

    def test_edit_from_here_and_undo(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.folder, "First message.")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")
        sid = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session")
        self.wait_pane("First turn done.")
        app.wait_for(f"{PANE}.querySelector('.conv-state')?.classList.contains('is-idle')", timeout=60)
        first_id = self.claude_id()

        self.send(sid, MESSAGE)
        self.wait_pane("Second turn done.")
        self.assertEqual(open(self.file).read(), "written\n")
        app.wait_for(f"{PANE}.querySelector('.conv-state')?.classList.contains('is-idle')", timeout=60)

        # The second turn kept a point (the first one's start can come before
        # Claude Code runs its hooks): the second message offers going back.
        # Enter in the dialog goes back, as its primary action.
        lines = self.edit_second_message(by_key=True)
        self.assertIn("1 file goes back to how it was:", lines)
        self.assertIn("x.md (removed)", lines)
        self.assertIn("1 message of yours and 1 answer are hidden, kept in the session's history. Nothing is deleted.",
                      lines)
        forked = self.went_back(sid, first_id)
        # The message is back in the box, not sent, and the caret is there.
        self.wait_input(sid, lambda got: got == MESSAGE, "the message")
        app.wait_for(f"!!document.activeElement?.closest('.shell-term[data-id=\"{sid}\"] .xterm')", timeout=30)
        subprocess.run(["xdotool", "windowfocus", "--sync", app.window_id()], env=app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", " More."], env=app.env, check=True)
        self.wait_input(sid, lambda got: got == MESSAGE + " More.", "the message with what was typed after it")

        # Undo, before anything is sent: the file and the conversation are back.
        app.wait_for("!!document.querySelector('[data-efh-undo]')", timeout=60)
        app.execute("document.querySelector('[data-efh-undo]').click();")
        app.wait_for(harness.toast_shown('The folder and the conversation are back. 1 file restored.'),
                     timeout=90)
        self.assertEqual(open(self.file).read(), "written\n")
        self.wait_claude_id(lambda got: got == first_id)
        self.wait_pane("Second turn done.")
        # The restored conversation's box is empty: Enter would send nothing
        # again. Claude Code has drawn its box there once its hint shows.
        self.wait_input(sid, lambda got: got == "", "nothing")
        time.sleep(3)  # a paste still waiting would have come by now
        self.assertEqual(self.input_line(sid), "", self.screen(sid))
        app.screenshot("efh-undone")

        # Going back again and sending the message: the model is asked with
        # the first turn only.
        self.edit_second_message()
        forked_again = self.went_back(sid, first_id)
        self.assertNotEqual(forked_again, forked)
        asked = len(self.model.requests("turn"))
        deadline = time.time() + 60
        while len(self.model.requests("turn")) == asked and time.time() < deadline:
            app.invoke("write_pty", {"id": sid, "data": "\r"})
            time.sleep(1.5)
        body = json.dumps(self.model.requests("turn")[-1]["body"])
        for words in ("First message.", "First turn done.", MESSAGE):
            self.assertIn(json.dumps(words)[1:-1], body)
        self.assertNotIn("Second turn done.", body)
        self.wait_pane("Edited turn done.")

    def edit_second_message(self, by_key=False):
        """Presses "Edit from here" under the second message and confirms,
        with the pointer or with Enter: the dialog's lines."""
        app = self.app
        second = ("[...document.querySelectorAll('#conv-pane .conv-turn.is-user')]"
                  f".find(e => e.querySelector('.conv-text').textContent === {json.dumps(MESSAGE)})")
        app.wait_for(f"!!{second}?.querySelector('[data-efh]')", timeout=60)
        # Pressed with the pointer, as a person does. The pane can draw the
        # turn again between marking its button and the press (a late read
        # of the transcript): marked again then.
        for attempt in range(5):
            app.execute(f"const b = {second}.querySelector('[data-efh]'); b.id = 'efh-second'; b.scrollIntoView();")
            try:
                app.click("#efh-second")
                break
            except harness.WebDriverError as e:
                if attempt == 4 or not ("no such element" in str(e) or "stale element" in str(e)):
                    raise
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=30)
        lines = app.execute("return [...document.querySelectorAll('.ui-dialog-b p')].map(p => p.textContent);")
        app.screenshot("efh-dialog")
        if by_key:
            app.key("Return")
        else:
            app.click(".ui-dialog [data-action='edit']")
        return lines

    def went_back(self, sid, first_id):
        """Waits for the file to go and Claude Code to resume a cut
        conversation with the message in its box: that conversation's id."""
        self.app.wait_for(harness.toast_shown('Back to before your message. 1 file restored.'),
                          timeout=90)
        self.assertFalse(os.path.exists(self.file))
        forked = self.wait_claude_id(lambda got: got != first_id)
        transcripts = [os.path.basename(t) for t in self.home.transcripts(self.folder)]
        self.assertIn(forked + ".jsonl", transcripts)
        self.assertIn(first_id + ".jsonl", transcripts)
        # The screen of the Claude Code before (its conversation whole, the
        # second answer in it) can still show until the cut one draws.
        def cut_screen():
            screen = plain(self.screen(sid))
            return screen if plain("Second turn done.") not in screen else ""
        deadline = time.time() + 90
        while time.time() < deadline and plain(MESSAGE) not in cut_screen():
            time.sleep(0.3)
        self.assertIn(plain(MESSAGE), cut_screen())
        ps = subprocess.run(["ps", "-eo", "args"], capture_output=True, text=True).stdout
        self.assertIn(f"--resume {forked}", ps)
        # On a slow machine the Claude Code it replaced can still be ending: wait until one process has run
        # the cut conversation for a few seconds before anything is typed into it.
        deadline, seen, since = time.time() + 60, None, time.time()
        while time.time() < deadline:
            pids = subprocess.run(["pgrep", "-f", f"--resume {forked}"], capture_output=True, text=True).stdout.split()
            if pids != seen:
                seen, since = pids, time.time()
            elif len(pids) == 1 and time.time() - since >= 4:
                break
            time.sleep(0.3)
        self.assertIn(plain(MESSAGE), cut_screen())
        self.app.screenshot("efh-restarted")
        return forked

if __name__ == "__main__":
    unittest.main()
