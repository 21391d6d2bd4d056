"""A Claude Code session on an SSH host, started from the new-session
composer, with the application running as a throwaway account that is also
the host's account (a private sshd on loopback, reached as the alias "box"):
the real Claude Code (against the scripted model) runs in the host's private
tmux server, its answer shows in the terminal and, read through the host's
transcript, in the conversation view; its hook commands there post to the
app through the host's forwarded socket; typing in the terminal and the app's
own typing (tmux buffer and paste) reach it; when the link drops and the
host cannot be reached the session shows as offline, and once the host is
back the terminal attaches again to the same running agent; after the
application quits, or is killed, and starts again, the idle session's row
reads idle from the first moment, also while its terminal attaches again
to that agent. Runs only as root (it adds the account)."""
import glob
import json
import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

import test_add_computer_account as account
import test_move_sheet as move
from base import _Display, row_texts, watch_row

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"
GIT = "git -c user.email=a@b -c user.name=a"
SCRIPT = [{"text": "First answer here."}, {"text": "Typed answer."}, {"text": "Submitted answer."},
          {"text": "Answer after the drop."}]


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class HostSession(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-host-"
    SCRIPT = SCRIPT

    @classmethod
    def prepare(cls):
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin ~/src/app && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null;"
            # The host's copy is one commit behind its origin.
            f"git init -q --bare -b main ~/repo.git; git clone -q ~/repo.git ~/src/app 2>/dev/null; cd ~/src/app;"
            f"echo one > README; git add README; {GIT} commit -qm one; git push -q origin main;"
            f"git clone -q ~/repo.git ~/ahead; cd ~/ahead; echo two > TWO; git add TWO; {GIT} commit -qm two;"
            "git push -q origin main")
        cls.write_alias(cls.port)
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        cls.install_claude(())
        cls.finish_home()
        return None

    def wait_said(self, words, timeout=120):
        """The answer in the conversation view, read from the transcript on
        the host (the terminal's screen is Claude Code's own drawing, which
        a resize of the view may leave untidy)."""
        self.app.wait_for("[...(document.getElementById('conv-pane')?.querySelectorAll('.conv-turn .conv-text') ?? [])]"
                          ".some(e => e.textContent.includes(arguments[0]))".replace("arguments[0]", json.dumps(words)),
                          timeout=timeout)

    def head(self, css):
        return self.app.execute(f"return document.querySelector('#sess-head {css}')?.textContent ?? '';")

    def type_until_turn(self, text):
        """Claude Code may not take input yet: the line is typed again until
        the model gets the next turn."""
        turns = len(self.model.requests("turn"))
        deadline = time.time() + 120
        while len(self.model.requests("turn")) == turns and time.time() < deadline:
            self.app.send_keys(f"{TERM} .xterm-helper-textarea", text + ENTER)
            for _ in range(30):
                if len(self.model.requests("turn")) > turns:
                    break
                time.sleep(0.5)
        self.assertGreater(len(self.model.requests("turn")), turns, f"{text!r} did not reach the model")

    def agent_env(self, sid):
        """The environment of the agent the session started on the host."""
        for environ in glob.glob("/proc/[0-9]*/environ"):
            try:
                with open(environ, "rb") as f:
                    pairs = dict(p.split(b"=", 1) for p in f.read().split(b"\0") if b"=" in p)
            except OSError:
                continue
            if pairs.get(b"ONDREL_SESSION_ID") == sid.encode():
                return {k.decode(): v.decode(errors="replace") for k, v in pairs.items()}
        return {}

    def restart(self, sid, kill):
        """The application quits (or is killed) and starts again with the
        same home, the texts of the row of `sid` noted from its first moments."""
        old = self.app
        old.tmp = tempfile.mkdtemp(prefix=self.PREFIX + "old-")  # close() removes it, not the home
        if kill:
            os.kill(old.app_pid(), signal.SIGKILL)
        old.close()
        app = type(self).app = account.AccountApp(_Display(), self.user, self.home, self.tmp)
        watch_row(app, sid)
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)
        return app

    def wait_attached(self, sid, timeout=120):
        """Until the terminal of `sid` takes keys: its start has settled."""
        deadline = time.time() + timeout
        while "ok" not in self.app.invoke("write_pty", {"id": sid, "data": ""}):
            self.assertLess(time.time(), deadline, "the terminal did not attach again")
            time.sleep(0.2)

    def check_host_tokens(self, sid):
        """The token account reads the session's transcript on the host; a
        copy of it under a conversation id the app did not start there is
        read the same way by the account and by the conversation view."""
        [transcript] = glob.glob(os.path.join(self.home, ".claude", "projects", "*", "*.jsonl"))
        conv = os.path.basename(transcript)[:-len(".jsonl")]
        stranger = "0a1b2c3d-0000-4000-8000-00000000beef"
        shutil.copy(transcript, os.path.join(os.path.dirname(transcript), stranger + ".jsonl"))
        shutil.chown(os.path.join(os.path.dirname(transcript), stranger + ".jsonl"), self.user)

        def row(conversation):
            session = {"key": sid, "name": "On the host", "cwd": "~/src/app", "id": conversation, "host": "box"}
            return self.app.invoke("token_account", {"list": [session], "merges": []})["ok"]["sessions"][0]
        mine = row(conv)
        self.assertTrue(mine["transcript"], mine)
        self.assertGreater(mine["total"], 0)
        theirs = row(stranger)
        self.assertTrue(theirs["transcript"], theirs)
        self.assertEqual(theirs["total"], mine["total"])
        view = self.app.invoke("transcript", {"cwd": "~/src/app", "id": stranger, "host": "box"})["ok"]
        self.assertTrue(view and view["items"], view)

    def check_ondrel_card(self):
        """The session's details show its context, counted from the host's
        transcript, and its receipts row; the project's overlays and
        checkpoints stay on the host, and the card says so."""
        app = self.app
        app.show_inspector()
        rows = "[...document.querySelectorAll('#ctx-card .ctx-row')]"
        app.wait_for(f"{rows}.find(r => r.textContent.startsWith('Context'))"
                     "?.title.includes('as the conversation\\'s transcript counts them')", timeout=60)
        shown = app.execute(f"return [{rows}.map(r => r.querySelector('.ctx-k').textContent), "
                            "document.getElementById('ctx-card').textContent];")
        self.assertEqual([k for k in shown[0] if k in ("Context", "Receipts", "Pinned", "Checkpoints")], ["Context", "Receipts"])
        self.assertIn("This project runs on a remote computer: its context and checkpoints are that computer's and are "
                      "not offered here yet.", shown[1])
        app.screenshot("host-session-ondrel-card")
        app.click("#tb-insp")

    def test_claude_code_on_the_host_from_the_composer(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        # The host choice: this computer first, then the registered host.
        app.wait_for("!!document.querySelector('#compose-host')", timeout=30)
        self.assertEqual(app.execute("return [...document.querySelectorAll('#compose-host .ui-seg-i')].map(b => b.textContent);"),
                         ["This computer", "Box"])
        app.click("#compose-host [data-id='box']")
        app.wait_for("document.querySelector('#compose-host .is-on')?.dataset.id === 'box'")
        # On a host only Claude Code in a terminal and a shell are offered.
        self.assertEqual(app.execute("return [...document.querySelectorAll('#compose-agent .ui-seg-i')].map(b => b.dataset.id);"),
                         ["claude", "shell"])

        # A folder outside the allowed ones is refused in the composer.
        app.execute("document.getElementById('compose-folder').value = '~/work/app';"
                    "document.getElementById('compose-goal').value = 'Say hello first';")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('compose-error').hidden", timeout=60)
        self.assertEqual(app.text("#compose-error"), "~/work/app is not a folder on Box, so the session was not started.")
        # It did not start: no row, and its goal stays in the composer.
        self.assertIsNone(app.execute("return document.querySelector('#side-sessions [data-session]');"))
        self.assertEqual(app.execute("return document.getElementById('compose-goal').value;"), "Say hello first")

        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = 'Say hello first';")
        # A file pasted into the goal: stored here, copied to the host with the start.
        app.execute("const dt = new DataTransfer();"
                    "dt.items.add(new File([new TextEncoder().encode('composer notes 42')], 'notes.txt', {type: 'text/plain'}));"
                    "document.getElementById('compose-goal').dispatchEvent("
                    "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        app.wait_for("document.querySelectorAll('#compose-files .cf-chip').length === 1 && "
                     "!document.querySelector('#compose-files .cf-chip.is-loading')", timeout=30)
        self.assertTrue(app.text_content("#compose-files .cf-name").endswith("-notes.txt"))
        app.screenshot("host-composer")
        # A file pasted the moment Start is pressed, while the start checks
        # the host, is not part of that start: it stays in the composer
        # (behind the session now shown) for the next one.
        app.execute("document.getElementById('compose-start').click();"
                    "const dt = new DataTransfer();"
                    "dt.items.add(new File([new TextEncoder().encode('late notes 77')], 'late.txt', {type: 'text/plain'}));"
                    "document.getElementById('compose-goal').dispatchEvent("
                    "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        self.wait_words("First answer here.", timeout=180)
        first = json.dumps(self.model.requests("turn")[0]["body"])
        self.assertIn("composer notes 42", first)  # Claude Code read the file on the host
        self.assertRegex(first, r"@/\S*notes\.txt")
        self.assertNotIn("late.txt", first)
        app.wait_for("document.querySelectorAll('#compose-files .cf-chip:not(.is-loading)').length === 1", timeout=30)
        self.assertTrue(app.text_content("#compose-files .cf-name").endswith("-late.txt"))
        app.execute("document.querySelector('#compose-files [data-remove-file]').click();")
        app.wait_for("!document.querySelector('#compose-files .cf-chip')")
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        self.assertEqual(self.head(".sess-cwd"), "box: ~/src/app")
        # Before it started, the host's copy came up to origin and the
        # session's name went to its agent.
        self.assertEqual(self.as_user("git -C ~/src/app rev-parse HEAD"), self.as_user("git -C ~/ahead rev-parse HEAD"))
        name = app.execute("return document.querySelector('#sess-head .sess-name')?.textContent ?? '';")
        self.assertEqual(self.agent_env(sid).get("ONDREL_SESSION_NAME"), name)
        # The turn read from the host's transcript is over: the session is idle.
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        self.assertIn("Say hello first", json.dumps(self.model.requests("turn")[0]["body"]))
        # Its hook commands there read the run folder, whose socket leads
        # back to this app: a post through it is answered here.
        run = "~/.local/share/reror-oradod/run"
        settings = self.as_user(f"cat ~/.local/share/reror-oradod/settings-{sid}.json")
        self.assertIn("/.local/share/reror-oradod/run/hook.curl", settings)
        self.assertNotIn("127.0.0.1", settings)
        self.assertEqual(self.as_user(f"curl -s -o /dev/null -w '%{{http_code}}' -K {run}/hook.curl -X POST -d '{{}}'"), "204")

        # The conversation view reads the transcript on the host.
        self.wait_said("First answer here.")
        self.check_host_tokens(sid)
        self.check_ondrel_card()
        # The link is up: the badge reads its round trip.
        app.wait_for("/^\\d+ ms round trip$/.test(document.querySelector('#sess-head .sess-ssh')?.textContent ?? '')",
                     timeout=30)
        app.screenshot("host-session-running")

        # Typed in the terminal, and typed by the app through tmux.
        self.type_until_turn("Go on")
        self.wait_said("Typed answer.")
        self.assertEqual(app.invoke("remote_submit", {"host": "box", "id": sid, "text": "Sent by the app", "delayMs": 150}),
                         {"ok": None})
        self.wait_said("Submitted answer.")
        self.assertIn("Sent by the app", json.dumps(self.model.requests("turn")[-1]["body"]))

        # The host goes away: the link drops and new connections are refused.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            refusing = s.getsockname()[1]
        self.write_alias(refusing)
        app.invoke("remote_disconnect", {"alias": "box"})
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.includes('offline, attaching again')",
                     timeout=60)
        self.wait_words("The connection to box dropped; the agent keeps running there.", timeout=30)
        self.assertTrue(self.head(".sess-sub").startswith("Claude Code · offline"), self.head(".sess-sub"))
        app.screenshot("host-session-offline")

        # Back: the terminal attaches again to the agent that kept running.
        self.write_alias(self.port)
        app.wait_for("!document.querySelector('#sess-head .sess-sub')?.textContent.includes('offline')", timeout=120)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        self.type_until_turn("Back again")
        self.wait_said("Answer after the drop.")
        app.screenshot("host-session-back")
        last = json.dumps(self.model.requests("turn")[-1]["body"])
        for said in ("Say hello first", "Typed answer.", "Submitted answer.", "Back again"):
            self.assertIn(said, last)
        self.assertTrue(re.match(r"Claude Code · (running|working|idle)", self.head(".sess-sub")), self.head(".sess-sub"))

        # Quit, then killed: the agent goes on there. Started again, the idle
        # session's row reads idle from the first moment, and still while
        # its terminal, started by opening it, attaches again to that agent.
        app.wait_for(f"document.querySelector('#side-sessions [data-session=\"{sid}\"] .ui-row-s')?.textContent"
                     " === 'Claude Code · idle'", timeout=60)
        for kill in (False, True):
            app = self.restart(sid, kill)
            app.pointer_click(f'#side-sessions [data-session="{sid}"]')
            self.wait_attached(sid)
            self.wait_words("Answer after the drop.")
            self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
            self.assertEqual(row_texts(app), ["Claude Code · idle"], "killed" if kill else "quit")
        app.screenshot("host-session-restarted")


if __name__ == "__main__":
    unittest.main()
