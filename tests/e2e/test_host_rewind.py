"""Turn checkpoints of a Claude Code session on an SSH host (a private sshd
on loopback, reached as the alias "box", the app's own throwaway account
on both sides), with the real Claude Code against the scripted model: each
prompt keeps a turn point in the host's repository; "Edit from here" under
the second message puts the host's folder back to before it, cuts the
conversation there on the host and starts Claude Code again on the cut
copy; "Undo restore" brings the folder and the conversation back. Runs
only as root (it adds the account)."""
import glob
import os
import sys
import time
import unittest

from base import saved_claude_id
import test_add_computer_account as account
import test_host_session as host_session
import test_move_sheet as move

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

SCRIPT = [{"text": "First answer here."}, {"text": "Second answer here."}]
MINE = ("[...document.querySelectorAll('#conv-pane .conv-turn.is-user')]"
        ".find(e => e.querySelector('.conv-text')?.textContent.includes({words!r}))")


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class HostRewind(move.ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-host-rewind-"
    SCRIPT = SCRIPT
    wait_said = host_session.HostSession.wait_said
    type_until_turn = host_session.HostSession.type_until_turn

    @classmethod
    def prepare(cls):
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin ~/src/app && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null; cd ~/src/app; git init -q -b main;"
            "echo hello > readme.txt && git add -A && git -c user.name=t -c user.email=t@e.org commit -qm one")
        cls.write_alias(cls.port)
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        cls.install_claude(())
        cls.finish_home()
        return None

    def in_app(self, script):
        return self.as_user(f"cd ~/src/app && {script}")

    def points(self, sid):
        answer = self.app.invoke("rewind_points", {"id": sid})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def claude_id(self, sid, until=lambda got: True):
        return saved_claude_id(self, self.home, sid, until)

    def keep_toasts(self):
        self.app.execute("window.__toasts = []; new MutationObserver((ms) => { for (const m of ms) for (const n of m.addedNodes)"
                         " if (n.classList?.contains('ui-toast')) window.__toasts.push(n.textContent); })"
                         ".observe(document.body, { childList: true });")

    def wait_toast(self, words):
        try:
            self.app.wait_for(f"window.__toasts.some(t => t.includes({words!r}))", timeout=120)
        except Exception:
            self.app.screenshot("host-rewind-failed")
            self.fail(f"{words!r} did not show; the toasts were {self.app.execute('return window.__toasts;')!r}")

    def test_edit_from_here_and_undo_on_the_host(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.wait_for("!!document.querySelector('#compose-host [data-id=\"box\"]')", timeout=30)
        app.click("#compose-host [data-id='box']")
        app.execute("document.getElementById('compose-folder').value = '~/src/app';"
                    "document.getElementById('compose-goal').value = 'First ask';")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait_said("First answer here.", timeout=180)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        # The point before the first prompt lies in the host's repository.
        self.assertEqual(len(self.points(sid)), 1)
        self.assertEqual(self.in_app("git for-each-ref --format='%(refname)' refs/ondrel/").split(),
                         [f"refs/ondrel/turns/{sid}/1"])
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)

        # The person's note between the turns stays; the second turn's file
        # goes. (A message within 1.5 s of the last point would belong to it.)
        self.in_app("echo note > notes.txt")
        time.sleep(2)
        self.type_until_turn("Second ask")
        self.wait_said("Second answer here.")
        self.assertEqual([p["n"] for p in self.points(sid)], [1, 2])
        self.in_app("echo third > third.txt")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Claude Code · idle')", timeout=60)

        self.keep_toasts()
        mine = MINE.format(words="Second ask")
        app.wait_for(f"!!{mine}?.querySelector('[data-efh]')", timeout=60)
        before = self.claude_id(sid)
        app.execute(f"{mine}.querySelector('[data-efh]').click();")
        app.wait_for("!!document.querySelector('.ui-dialog')", timeout=60)
        lines = app.execute("return [...document.querySelectorAll('.ui-dialog-b p')].map(p => p.textContent);")
        self.assertIn("third.txt (removed)", lines)
        self.assertFalse([x for x in lines if "notes.txt" in x], lines)
        app.screenshot("host-rewind-dialog")
        app.click(".ui-dialog [data-action='edit']")
        self.wait_toast("Back to before your message. 1 file restored.")
        self.assertEqual(self.in_app("ls"), "notes.txt\nreadme.txt\n")
        # The conversation was cut on the host, and Claude Code goes on from
        # the cut copy there.
        forked = self.claude_id(sid, lambda got: got != before)
        [copy] = glob.glob(os.path.join(self.home, ".claude", "projects", "*", forked + ".jsonl"))
        with open(copy) as f:
            text = f.read()
        self.assertIn("First answer here.", text)
        self.assertNotIn("Second ask", text)
        app.wait_for(f"!!{MINE.format(words='First ask')}"
                     f" && !{mine}", timeout=120)
        app.screenshot("host-rewind-back")

        # Undo restore under the last message brings both back.
        app.wait_for("!!document.querySelector('#conv-pane [data-efh-undo]')", timeout=60)
        app.execute("document.querySelector('#conv-pane [data-efh-undo]').click();")
        self.wait_toast("The folder and the conversation are back. 1 file restored.")
        self.assertEqual(self.in_app("cat third.txt notes.txt"), "third\nnote\n")
        self.claude_id(sid, lambda got: got == before)
        self.assertEqual(self.in_app("ls .git | grep -c ondrel-rewind || true"), "0\n")


if __name__ == "__main__":
    unittest.main()
