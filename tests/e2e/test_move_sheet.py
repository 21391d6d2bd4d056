"""Moving a session to a host and back in the interface, with the
application running as a throwaway account that is also the host's account
(a private sshd on loopback, reached as the alias "box"): a shell started in
a project with uncommitted work is moved from its "Move to" menu through the
move sheet, resumes in the host's folder with the work there, and comes back
to this computer, after which its tmux session on the host is gone. Runs
only as root (it adds the account)."""
import json
import os
import shutil
import subprocess
import unittest

import harness
import test_add_computer_account as account

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"

# Claude Code on the host, as far as the host check asks it: installed and
# signed in. The moved session is a shell, so nothing else is asked of it.
FAKE_CLAUDE = """#!/bin/sh
case "$1" in
  --version) echo "2.1.349 (Claude Code)";;
  auth) echo '{"loggedIn":true,"authMethod":"apiKey"}';;
  *) exit 1;;
esac
"""


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class MoveSheet(account.AddComputerAsAccount):
    test_from_an_unknown_host_to_a_written_alias = None

    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-move-", cls.prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def as_user(cls, script):
        return subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                              check=True, capture_output=True, text=True).stdout

    @classmethod
    def prepare(cls):
        cls.project = os.path.join(cls.home, "Documents", "Privat", "Projects", "app")
        cls.there = os.path.join(cls.home, "src", "app")
        git = "git -c user.email=a@b -c user.name=a"
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin && chmod 700 ~/.ssh; ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null;"
            f"printf 'Host box\\n  HostName 127.0.0.1\\n  Port {cls.port}\\n  User {cls.user}\\n"
            "  IdentityFile ~/.ssh/id_ed25519\\n  IdentitiesOnly yes\\n' > ~/.ssh/config; chmod 600 ~/.ssh/config;"
            f"git init -q --bare -b main ~/repo.git; mkdir -p {cls.project}; cd {cls.project}; git init -q -b main;"
            f"echo hello > README; git add README; {git} commit -qm one; git remote add origin ~/repo.git;"
            f"git push -q origin main; git clone -q ~/repo.git {cls.there};"
            "echo 'moved work' >> README")
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        bin_dir = os.path.join(cls.home, ".local", "bin")
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(FAKE_CLAUDE)
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        shutil.copy(STANDIN, os.path.join(bin_dir, "ondrel"))
        with open(os.path.join(cls.home, ".profile"), "a") as f:
            f.write("PS1='$ '\n")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "local"}, f)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", cls.home], check=True)
        return None

    def wait_terminal(self, text, timeout=60):
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes({text!r})",
                          timeout=timeout)

    def type(self, text):
        self.app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))

    def choose_move(self, label):
        self.app.wait_for("!!document.querySelector('#sess-move')", timeout=30)
        self.app.click("#sess-move")
        self.app.wait_for("!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();",
                         label)

    def menu_notes(self):
        self.app.click("#sess-move")
        self.app.wait_for("!!document.querySelector('.ui-menu')")
        notes = self.app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                                 ".map(b => [b.querySelector('.ui-menu-l').firstChild.textContent,"
                                 " b.querySelector('.ui-menu-n')?.textContent, b.disabled]);")
        self.app.execute("document.body.click();")
        self.app.wait_for("!document.querySelector('.ui-menu')")
        return notes

    def lead(self):
        return self.app.execute("return document.querySelector('#move-sheet .move-lead')?.textContent ?? '';")

    def test_a_shell_goes_to_the_host_and_comes_back(self):
        app = self.app
        app.click("#side-compose")
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];", self.project)
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=60)
        sid = app.execute("return document.querySelector('#sess-head').dataset.id;")
        self.type("echo here-$((40+2))\n")
        self.wait_terminal("here-42")
        self.assertEqual(self.menu_notes(), [["Box", "A new shell starts there.", False],
                                             ["This computer", "Runs here now.", True]])

        # The sheet plans the move: one group, its changed file, its folder there.
        self.choose_move("Box")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.includes('can move')", timeout=120)
        app.screenshot("move-sheet-plan")
        self.assertEqual(self.lead(), "1 session and conversations in 1 group can move. "
                                      "Each finishes its turn first; nothing on this computer is deleted.")
        text = app.execute("return document.querySelector('#move-sheet .move-group-b').textContent;")
        self.assertIn("1 changed file", text)
        self.assertIn(f"→ {self.there}", text)  # a home outside /home is shown as it is

        app.click("#move-sheet [data-act='run']")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.startsWith('1 of 1 on Box.')",
                     timeout=240)
        app.screenshot("move-sheet-done")
        self.assertEqual(self.lead(), "1 of 1 on Box.")
        app.click("#move-sheet [data-act='close']")
        app.wait_for("document.getElementById('move-sheet').hidden")

        # It runs on the host now, in the host's folder, with the work there.
        app.wait_for("document.querySelector('#sess-head .sess-cwd')?.textContent.startsWith('box: ')", timeout=30)
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=120)
        self.type(f"[ \"$PWD\" = '{self.there}' ] && echo there-$((1+1))\n")
        self.wait_terminal("there-2", timeout=60)
        with open(os.path.join(self.there, "README")) as f:
            self.assertEqual(f.read(), "hello\nmoved work\n")
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        notes = self.menu_notes()
        self.assertEqual(notes[0], ["Box", "Runs here now.", True])
        self.assertEqual(notes[1], ["This computer", "A new shell starts there.", False])

        # Back to this computer: it starts here and its tmux session there ends.
        self.choose_move("This computer")
        app.wait_for("document.querySelector('.ui-toast-t')?.textContent.includes('is on this computer now')",
                     timeout=180)
        app.screenshot("move-back-done")
        self.assertEqual(app.text_content(".ui-toast-t"), "“app” is on this computer now.")
        app.wait_for("document.querySelector('#sess-head .sess-cwd')?.textContent === arguments[0]"
                     .replace("arguments[0]", json.dumps(self.project)), timeout=30)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": []})
        self.assertEqual(app.invoke("remote_back_pending"), {"ok": []})
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=60)
        self.type(f"[ \"$PWD\" = '{self.project}' ] && echo home-$((2+3))\n")
        self.wait_terminal("home-5", timeout=60)


if __name__ == "__main__":
    unittest.main()
