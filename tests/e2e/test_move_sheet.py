"""Moving a session to a host and back in the interface, with the
application running as a throwaway account that is also the host's account
(a private sshd on loopback, reached as the alias "box"): a shell started in
a project with uncommitted work is moved from its "Move to" menu through the
move sheet, resumes in the host's folder with the work there, and comes back
to this computer, after which its tmux session on the host is gone (its
terminal never says its program ended, as one runs on); the real
Claude Code (against the scripted model) answers a turn here, moves with its
conversation and answers the next turn on the host with the whole history.
Runs only as root (it adds the account)."""
import json
import os
import shlex
import shutil
import subprocess
import sys
import time
import unittest

import harness
import test_add_computer_account as account
from base import compose_shell, plain

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
TERM = ".shell-term:not([hidden])"
ENTER = "\ue007"

# Claude Code for the account, here and on the host alike: the real program
# pointed at the scripted model (a host's pane does not read the profile, so
# the variables travel in this launcher); its sign-in check answers signed in
# with the rig's key.
CLAUDE = """#!/bin/sh
if [ "$1" = auth ]; then echo '{{"loggedIn":true,"authMethod":"apiKey"}}'; exit 0; fi
{exports}
exec {binary} "$@"
"""

SCRIPT = [{"text": "First answer here."}, {"text": "Resumed on the host."}]


class ClaudeAccountWorld(account.AddComputerAsAccount):
    """The throwaway account's world with the scripted model (SCRIPT of the
    class) and Claude Code pointed at it, here and on the host alike."""
    test_from_an_unknown_host_to_a_written_alias = None
    PREFIX = "ondrel-e2e-claude-"

    @classmethod
    def setUpClass(cls):
        cls.model = None
        cls.start_world(cls.PREFIX, cls.prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        if cls.model:
            cls.model.stop()

    @classmethod
    def as_user(cls, script):
        return subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                              check=True, capture_output=True, text=True).stdout

    @classmethod
    def install_claude(cls, trusted):
        """The model, Claude Code's launcher and settings, and the stand-in
        companion in the account's ~/.local/bin."""
        bin_dir = os.path.join(cls.home, ".local", "bin")
        os.makedirs(bin_dir, exist_ok=True)
        cls.model = rig.start_model(cls.SCRIPT, cls.tmp)
        variables = {"ANTHROPIC_BASE_URL": cls.model.base_url, "ANTHROPIC_API_KEY": rig.API_KEY,
                     "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC": "1", "DISABLE_AUTOUPDATER": "1",
                     "CLAUDE_CODE_MAX_RETRIES": "1"}
        exports = "\n".join(f"export {k}={shlex.quote(v)}" for k, v in variables.items())
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(CLAUDE.format(exports=exports, binary=shlex.quote(rig.claude_binary() or "/bin/false")))
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        os.makedirs(os.path.join(cls.home, ".claude"), exist_ok=True)
        with open(os.path.join(cls.home, ".claude.json"), "w") as f:
            json.dump({"hasCompletedOnboarding": True,
                       "customApiKeyResponses": {"approved": [rig.API_KEY[-20:]], "rejected": []},
                       "projects": {p: {"hasTrustDialogAccepted": True} for p in trusted}}, f)
        with open(os.path.join(cls.home, ".claude", "settings.json"), "w") as f:
            json.dump({"permissions": {"defaultMode": "default", "disableAutoMode": "disable"}}, f)
        shutil.copy(STANDIN, os.path.join(bin_dir, "ondrel"))

    @classmethod
    def finish_home(cls):
        """The host "box" in the app's host list, an onboarded workspace,
        and the whole home the account's."""
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "local"}, f)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True}, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", cls.home], check=True)

    @classmethod
    def host_account(cls):
        """The account reaches itself as "box" with a key of its own, with
        Claude Code and the host in the app's list."""
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin && chmod 700 ~/.ssh;"
            "ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null")
        cls.write_alias(cls.port)
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        cls.install_claude(())
        cls.finish_home()

    def output(self):
        return self.app.execute(f"return document.querySelector('{TERM} .xterm-rows')?.textContent ?? '';")

    def wait_words(self, words, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if plain(words) in plain(self.output()):
                return
            time.sleep(0.3)
        asked = [(r["kind"], r["turn"]) for r in self.model.requests(None)]
        self.fail(f"{words!r} did not show:\n{self.output()[-1500:]}\nmodel requests: {asked}")


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class MoveSheet(ClaudeAccountWorld):
    PREFIX = "ondrel-e2e-move-"
    SCRIPT = SCRIPT

    @classmethod
    def prepare(cls):
        cls.project = os.path.join(cls.home, "Documents", "Privat", "Projects", "app")
        cls.there = os.path.join(cls.home, "src", "app")
        cls.tool = os.path.join(cls.home, "Documents", "Privat", "Projects", "tool")
        cls.tool_there = os.path.join(cls.home, "src", "tool")
        git = "git -c user.email=a@b -c user.name=a"
        cls.as_user(
            f"set -e; git init -q --bare -b main ~/tool.git; mkdir -p {cls.tool}; cd {cls.tool}; git init -q -b main;"
            f"echo tool > README; git add README; {git} commit -qm one; git remote add origin ~/tool.git;"
            f"git push -q origin main; git clone -q ~/tool.git {cls.tool_there}")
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
        cls.shop = os.path.join(cls.home, "Documents", "Privat", "Projects", "shop")
        cls.shop_there = os.path.join(cls.home, "src", "shop")
        cls.as_user(
            f"set -e; git init -q --bare -b main ~/shop.git; mkdir -p {cls.shop}; cd {cls.shop}; git init -q -b main;"
            f"echo shop > README; git add README; {git} commit -qm one; git remote add origin ~/shop.git;"
            f"git push -q origin main; git clone -q ~/shop.git {cls.shop_there}; echo note > notes.txt")
        cls.install_claude((cls.tool, cls.tool_there))
        with open(os.path.join(cls.home, ".profile"), "a") as f:
            f.write("PS1='$ '\n")
        cls.finish_home()
        return None

    def wait_terminal(self, text, timeout=60):
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes({text!r})",
                          timeout=timeout)

    def type(self, text):
        self.app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))

    def choose_move(self, label):
        self.app.wait_for("!!document.querySelector('#sess-move')", timeout=30)
        # The header redraws as reads land and can take a click with it.
        self.app.click_until("#sess-move", "!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();",
                         label)

    def menu_notes(self):
        self.app.click_until("#sess-move", "!!document.querySelector('.ui-menu')")
        notes = self.app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                                 ".map(b => [b.querySelector('.ui-menu-l').firstChild.textContent,"
                                 " b.querySelector('.ui-menu-n')?.textContent, b.disabled]);")
        self.app.execute("document.body.click();")
        self.app.wait_for("!document.querySelector('.ui-menu')")
        return notes

    def pointer_move(self, label, then):
        """Opens the session's "Move to" menu and chooses `label` with the
        pointer, until `then` holds (the header redraws as reads land, and
        a redrawn menu loses the click)."""
        app = self.app
        app.wait_for("!!document.querySelector('#sess-move')", timeout=30)
        for attempt in range(3):
            if not app.execute("return !!document.querySelector('.ui-menu');"):
                app.pointer_click("#sess-move")
                app.wait_for("!!document.querySelector('.ui-menu')", timeout=10)
            app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                        ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0])"
                        ".dataset.chosen = '1';", label)
            app.pointer_click(".ui-menu [data-chosen]")
            try:
                return app.wait_for(then, timeout=10)
            except AssertionError:
                if attempt == 2:
                    raise

    def move_out_with_the_pointer(self):
        app = self.app
        self.pointer_move("Box", "!document.getElementById('move-sheet')?.hidden")
        sheet = app.wait_for("!document.getElementById('move-sheet')?.hidden && /can move|below/"
                             ".test(document.querySelector('#move-sheet .move-lead')?.textContent ?? '')"
                             " && document.getElementById('move-sheet').textContent", timeout=120)
        self.assertIn("can move", sheet)
        app.pointer_click("#move-sheet [data-act='run']")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.startsWith('1 of 1 on Box.')",
                     timeout=240)
        app.pointer_click("#move-sheet [data-act='close']")
        app.wait_for("document.getElementById('move-sheet').hidden")
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')"
                     " && document.querySelector('#sess-head .sess-cwd')?.textContent.startsWith('box: ')",
                     timeout=120)

    def start_shell(self, folder):
        app = self.app
        compose_shell(app, folder)
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=60)

    def lead(self):
        return self.app.execute("return document.querySelector('#move-sheet .move-lead')?.textContent ?? '';")

    def test_a_shell_goes_to_the_host_and_comes_back(self):
        app = self.app
        self.start_shell(self.project)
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
        # The shell there runs on in the same terminal: none ended in it.
        self.assertNotIn("process ended", self.output())
        with open(os.path.join(self.there, "README")) as f:
            self.assertEqual(f.read(), "hello\nmoved work\n")
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": [sid]})
        notes = self.menu_notes()
        self.assertEqual(notes[0], ["Box", "Runs here now.", True])
        self.assertEqual(notes[1], ["This computer", "A new shell starts there.", False])

        # Back to this computer: it starts here and its tmux session there ends.
        self.choose_move("This computer")
        said = app.wait_for("document.querySelector('.ui-toast-t')?.textContent.includes('is on this computer now')"
                            " && document.querySelector('.ui-toast-t').textContent", timeout=180)
        app.screenshot("move-back-done")
        self.assertEqual(said, "“app” is on this computer now.")
        app.wait_for("document.querySelector('#sess-head .sess-cwd')?.title === arguments[0]"
                     .replace("arguments[0]", json.dumps(self.project)), timeout=30)
        self.assertEqual(app.invoke("remote_live_sessions", {"alias": "box", "ids": [sid]}), {"ok": []})
        self.assertEqual(app.invoke("remote_back_pending"), {"ok": []})
        app.wait_for("document.querySelector('#sess-head .sess-sub')?.textContent.startsWith('Shell · running')",
                     timeout=60)
        self.type(f"[ \"$PWD\" = '{self.project}' ] && echo home-$((2+3))\n")
        self.wait_terminal("home-5", timeout=60)
        self.assertNotIn("process ended", self.output())

    def test_a2_a_round_trip_brings_the_hosts_work_back(self):
        """A shell in a project with an untracked file goes to the host, where
        the file changes: the way back is refused while this computer's copy
        still holds uncommitted work of its own, and brings the host's work
        once that is discarded here."""
        app = self.app
        notes_here = os.path.join(self.shop, "notes.txt")
        self.start_shell(self.shop)
        self.move_out_with_the_pointer()
        self.type("echo there 1 >> notes.txt && echo wrote-41\n")
        self.wait_terminal("wrote-41")
        rows = [
            # (discarded here first, what the move back says, notes.txt here after it)
            (False, f"Couldn't move “shop”: this computer's {self.shop} has uncommitted changes of its own. "
                    "Commit or discard them there first. It stays where it was.", "note\n"),
            (True, "“shop” is on this computer now.", "note\nthere 1\n"),
        ]
        for n, (discarded, said, after) in enumerate(rows, 1):
            with self.subTest(discarded=discarded):
                if discarded:
                    self.as_user(f"rm {shlex.quote(notes_here)}")
                app.execute("document.querySelectorAll('.ui-toast').forEach(t => t.remove());")
                moving = " || ".join(harness.toast_shown(w) for w in ("to this computer…", "“shop”"))
                self.pointer_move("This computer", moving)
                got = app.wait_for("[...document.querySelectorAll('.ui-toast-t')].map(t => t.textContent)"
                                   ".find(t => t.includes('on this computer now') || t.startsWith('Couldn'))",
                                   timeout=180)
                app.screenshot(f"move-round-trip-{n}")
                self.assertEqual(got, said)
                with open(notes_here) as f:
                    self.assertEqual(f.read(), after)
        # Closed, for the tests after it.
        app.execute("document.querySelectorAll('.ui-toast').forEach(t => t.remove());")
        app.pointer_click("#sess-close")
        app.wait_for("!document.querySelector('#side-sessions [data-session] .ui-row-t')?.textContent.includes('shop')",
                     timeout=30)

    @unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
    def test_b_claude_code_moves_with_its_conversation(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = 'Say hello first';", self.tool)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        self.wait_words("First answer here.")

        self.choose_move("Box")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.includes('can move')", timeout=180)
        text = app.execute("return document.querySelector('#move-sheet .move-group-b').textContent;")
        self.assertIn("1 conversation", text)
        app.click("#move-sheet [data-act='run']")
        app.wait_for("document.querySelector('#move-sheet .move-lead')?.textContent.startsWith('1 of 1 on Box.')",
                     timeout=300)
        app.screenshot("move-sheet-claude-done")
        self.assertEqual(self.lead(), "1 of 1 on Box.")
        app.click("#move-sheet [data-act='close']")
        app.wait_for("document.querySelector('#sess-head .sess-cwd')?.textContent === arguments[0]"
                     .replace("arguments[0]", json.dumps("box: " + self.tool_there)), timeout=30)

        # The next turn runs on the host and carries the conversation so far.
        turns = len(self.model.requests("turn"))
        deadline = time.time() + 120
        while len(self.model.requests("turn")) == turns and time.time() < deadline:
            self.type("Go on\n")
            for _ in range(30):
                if len(self.model.requests("turn")) > turns:
                    break
                time.sleep(0.5)
        self.wait_words("Resumed on the host.")
        app.screenshot("claude-on-host")
        last = json.dumps(self.model.requests("turn")[-1]["body"])
        self.assertIn("Say hello first", last)
        self.assertIn("First answer here.", last)


    def test_c_move_everything_from_the_default_hosts_card(self):
        app = self.app
        app.invoke("remote_hosts_save", {"registry": {"hosts": [{"alias": "box", "label": "Box"}], "default": "box"}})
        app.reload()
        app.open_settings_tab("hosts")
        app.wait_for("!!document.querySelector('[data-act=\"move-everything-card\"]:not([disabled])')", timeout=60)
        card = app.text_content(".rs-card")
        self.assertIn("Move everything to Box", card)
        self.assertIn("of this app. You see the plan first;", card)
        app.click('[data-act="move-everything-card"]')
        app.wait_for("document.getElementById('move-sheet-t')?.textContent === 'Move everything to Box'", timeout=120)
        app.screenshot("move-everything-sheet")
        app.wait_for("!!document.querySelector('#move-sheet [data-act=\"close\"], #move-sheet [data-act=\"hide\"]')", timeout=120)
        app.execute("document.querySelector('#move-sheet [data-act=\"close\"], #move-sheet [data-act=\"hide\"]').click();")
        app.wait_for("document.getElementById('move-sheet').hidden")

if __name__ == "__main__":
    unittest.main()
