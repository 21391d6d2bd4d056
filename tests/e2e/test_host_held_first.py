"""A new Claude Code session on an SSH host whose first message's file
cannot be copied there: it starts without the message, which waits with
its file in the session's own box; the box comes back, text and chip, after
the application restarts; a send while the host still refuses the copy
keeps everything, and once the copy works the message and its file reach
the agent there. Runs only as root (it adds the account)."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import test_add_computer_account as account
import test_host_session as host
import test_terminal
from base import _Display

BOX = "#sess-held-box .sess-held"


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(host.rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class HeldFirstMessage(host.HostSession):
    PREFIX = "ondrel-e2e-held-"
    SCRIPT = [{"text": "Held message read."}]
    test_claude_code_on_the_host_from_the_composer = None

    def block_copies(self, blocked):
        """A file where the host keeps attachments stops every copy there."""
        att = "~/.local/share/reror-oradod/att"
        self.as_user(f"mkdir -p ~/.local/share/reror-oradod && echo 'not a folder' > {att}" if blocked else f"rm {att}")

    def restart(self):
        """The application ends and starts again with the same home."""
        old = self.app
        old.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-held-old-")  # close() removes it, not the home
        old.close()
        type(self).app = account.AccountApp(_Display(), self.user, self.home, self.tmp)
        self.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def wait_live(self, sid, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}) == {"ok": [sid]}:
                return
            time.sleep(0.5)
        self.fail(f"{sid} did not start on the host:\n{self.output()[-1500:]}")

    def tmux_session(self, sid):
        """The host's tmux session of `sid`: its id, when it was made and its pane's program."""
        return self.as_user(f"tmux -L cloud display-message -p -t =cloud-{sid}: "
                            "'#{session_id} #{session_created} #{pane_pid}'").strip()

    def box_state(self):
        return self.app.execute(
            f"const b = document.querySelector('{BOX}');"
            "return b && !b.closest('[hidden]') ? {text: b.querySelector('.sess-held-input').value,"
            " chips: [...b.querySelectorAll('.cf-chip')].map(c => ({name: c.querySelector('.cf-name')?.textContent ?? '',"
            " error: c.classList.contains('is-error')}))} : null;")

    def test_a_held_first_message_outlives_a_restart_and_is_sent_from_its_box(self):
        app = self.app
        self.block_copies(True)
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.click("#compose-agent [data-id='claude']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = 'Read the held notes';"
                    "const dt = new DataTransfer();"
                    "dt.items.add(new File([new TextEncoder().encode('held notes 42')], 'held.txt', {type: 'text/plain'}));"
                    "document.getElementById('compose-goal').dispatchEvent("
                    "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        app.wait_for("document.querySelectorAll('#compose-files .cf-chip').length === 1 && "
                     "!document.querySelector('#compose-files .cf-chip.is-loading')", timeout=30)
        app.click("#compose-start")
        app.wait_for(f"!!document.querySelector('{BOX}')", timeout=180)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        held = self.box_state()
        self.assertEqual(held["text"], "Read the held notes")
        self.assertEqual(len(held["chips"]), 1)
        self.assertTrue(held["chips"][0]["name"].endswith("-held.txt"), held)
        # The agent runs there without a first message.
        self.wait_live(sid)
        self.assertEqual(self.model.requests("turn"), [])
        running = self.tmux_session(sid)

        self.restart()
        app = self.app
        app.wait_for(f"!!document.querySelector('#side-sessions [data-session=\"{sid}\"]')", timeout=60)
        app.click(f"#side-sessions [data-session='{sid}']")
        app.wait_for(f"!!document.querySelector('{BOX}') && !document.querySelector('{BOX}').closest('[hidden]')",
                     timeout=120)
        self.assertEqual(self.box_state(), held)
        app.screenshot("host-held-first-after-restart")

        # Opened, its terminal attaches again to the agent still running there.
        app.wait_for("!document.querySelector('#sess-head .sess-sub')?.textContent.includes('ended')", timeout=120)
        # (Checked once its start has settled: a start that began anew
        # replaces the agent there only at its end.)
        self.wait_attached(sid)
        self.wait_live(sid)
        self.assertEqual(self.tmux_session(sid), running, "the agent there was started anew, not attached again")
        # The host still refuses the copy: everything stays, the file marked.
        app.click(f"{BOX} button[type='submit']")
        app.wait_for(f"!!document.querySelector('{BOX} .cf-chip.is-error')", timeout=60)
        self.assertEqual(self.box_state()["text"], "Read the held notes")
        self.assertEqual(self.model.requests("turn"), [])
        app.wait_for("document.getElementById('sess-held-said').textContent.includes('held.txt: Did not reach')",
                     timeout=30)
        # The box takes one more file, pasted into it.
        app.execute(f"const dt = new DataTransfer();"
                    "dt.items.add(new File([new TextEncoder().encode('more notes 77')], 'more.txt', {type: 'text/plain'}));"
                    f"document.querySelector('{BOX} .sess-held-input').dispatchEvent("
                    "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        app.wait_for(f"document.querySelectorAll('{BOX} .cf-chip').length === 2 && "
                     f"!document.querySelector('{BOX} .cf-chip.is-loading')", timeout=30)
        # And one dropped on it from the desktop.
        drop_dir = tempfile.mkdtemp(prefix="ondrel-e2e-held-drop-")
        os.chmod(drop_dir, 0o755)
        self.addCleanup(shutil.rmtree, drop_dir, True)
        dropped = os.path.join(drop_dir, "dropped.txt")
        with open(dropped, "w") as f:
            f.write("dropped notes 55\n")
        os.chmod(dropped, 0o644)
        test_terminal.FileDropTest.drag(self, [dropped], f"{BOX} .sess-held-input")
        app.wait_for(f"document.querySelectorAll('{BOX} .cf-chip').length === 3 && "
                     f"!document.querySelector('{BOX} .cf-chip.is-loading')", timeout=30)

        # Once it works, the message goes with its file.
        self.block_copies(False)
        app.click(f"{BOX} button[type='submit']")
        # The box goes (not only out of sight) once the message is sent.
        try:
            app.wait_for("!document.querySelector('#sess-held-box form')", timeout=120)
        except AssertionError as e:
            toasts = app.execute("return [...document.querySelectorAll('.ui-toast')].map(t => t.textContent);")
            ps = subprocess.run(["ps", "-o", "pid,etime,args", "-u", self.user], capture_output=True, text=True).stdout
            servers = self.as_user("ls -la --time-style=full-iso /tmp/tmux-$(id -u)/ 2>&1; tmux -L cloud ls 2>&1; "
                                   "/usr/bin/tmux -S /tmp/tmux-$(id -u)/cloud ls 2>&1; true")
            raise AssertionError(f"{e}; the box: {self.box_state()}; toasts: {toasts}; the terminal: "
                                 f"{self.output()[-1500:]}; the account runs:\n{ps}\ntmux there:\n{servers}") from None
        self.wait_said("Held message read.", timeout=180)
        # Claude Code's banner comes through as it is drawn (the host's account has no UTF-8 locale).
        app.wait_for("document.querySelector(arguments[0] + ' .xterm-rows')?.textContent.includes('\u2590\u259b')"
                     .replace("arguments[0]", json.dumps(host.TERM)), timeout=30)
        first = json.dumps(self.model.requests("turn")[0]["body"])
        self.assertIn("Read the held notes", first)
        self.assertIn("held notes 42", first)  # Claude Code read the copied file on the host
        self.assertIn("-more.txt", first)
        self.assertIn("dropped.txt", first)
        app.screenshot("host-held-first-sent")


if __name__ == "__main__":
    unittest.main()
