"""The sidebar's groups and context menus in the real window, with the
application running as a throwaway account that is also the host's account
(a private sshd on loopback, reached as the alias "box"): sessions drawn
under their project and folder, the folder name editor, filing sessions,
and every entry of the project's, a folder's and a conversation's menu run
once. Runs only as root (it adds the account)."""
import json
import os
import subprocess
import time
import unittest

import harness
import test_add_computer_account as account
from harness import toast_shown

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")
CONV = "0b7c2d1e-1111-4222-8333-944455556666"

# Claude Code as far as the host's probe asks: its version and signed in.
CLAUDE = """#!/bin/sh
case "$1" in
  auth) echo '{"loggedIn":true,"authMethod":"apiKey"}';;
  --version) echo '2.1.0 (Claude Code)';;
esac
"""

MENU = ".ui-menu.is-actions"


@unittest.skipUnless(os.geteuid() == 0 and os.path.exists(account.SSHD), "needs root and openssh-server")
class SideMenus(account.AddComputerAsAccount):
    test_from_an_unknown_host_to_a_written_alias = None

    @classmethod
    def setUpClass(cls):
        cls.start_world("ondrel-e2e-menus-", cls.prepare)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    @classmethod
    def as_user(cls, script):
        return subprocess.run(["runuser", "-u", cls.user, "--", "env", f"HOME={cls.home}", "bash", "-c", script],
                              check=True, capture_output=True, text=True).stdout

    @classmethod
    def prepare(cls):
        cls.project = os.path.join(cls.home, "Documents", "Privat", "Projects", "app")
        cls.worktree = os.path.join(cls.home, "Documents", "Privat", "Projects", "app-fix")
        cls.tool = os.path.join(cls.home, "Documents", "Privat", "Projects", "tool")
        # Two projects for starts on the host: one already there, one not.
        cls.docs = os.path.join(cls.home, "Documents", "Privat", "Projects", "docs")
        cls.lib = os.path.join(cls.home, "Documents", "Privat", "Projects", "lib")
        git = "git -c user.email=a@b -c user.name=a"
        cls.as_user(
            "set -e; mkdir -p ~/.ssh ~/.local/bin && chmod 700 ~/.ssh; ssh-keygen -q -t ed25519 -N '' -f ~/.ssh/id_ed25519;"
            f"ssh-keyscan -p {cls.port} 127.0.0.1 > ~/.ssh/known_hosts 2>/dev/null;"
            f"printf 'Host box\\n  HostName 127.0.0.1\\n  Port {cls.port}\\n  User {cls.user}\\n"
            "  IdentityFile ~/.ssh/id_ed25519\\n  IdentitiesOnly yes\\n' > ~/.ssh/config; chmod 600 ~/.ssh/config;"
            f"git init -q --bare -b main ~/repo.git; mkdir -p {cls.project} ~/src; cd {cls.project}; git init -q -b main;"
            f"echo hello > README; git add README; {git} commit -qm one; git remote add origin ~/repo.git;"
            f"git push -q origin main; git clone -q ~/repo.git ~/src/app; git worktree add -q -b fix {cls.worktree};"
            f"git init -q --bare -b main ~/tool.git; mkdir -p {cls.tool}; cd {cls.tool}; git init -q -b main;"
            f"echo tool > README; git add README; {git} commit -qm one; git remote add origin ~/tool.git; git push -q origin main;"
            f"for p in docs lib; do git init -q --bare -b main ~/$p.git; mkdir -p ~/Documents/Privat/Projects/$p;"
            f" cd ~/Documents/Privat/Projects/$p; git init -q -b main; echo $p > README; git add README; {git} commit -qm one;"
            f" git remote add origin ~/$p.git; git push -q origin main; done; git clone -q ~/docs.git ~/src/docs")
        with open(os.path.join(cls.home, ".ssh", "id_ed25519.pub")) as f, open(cls.authorized, "w") as out:
            out.write(f.read())
        bin_dir = os.path.join(cls.home, ".local", "bin")
        with open(os.path.join(bin_dir, "claude"), "w") as f:
            f.write(CLAUDE)
        os.chmod(os.path.join(bin_dir, "claude"), 0o755)
        # On the host only: this computer's login PATH has no ondrel.
        os.makedirs(os.path.join(cls.home, "hostbin"), exist_ok=True)
        subprocess.run(["cp", STANDIN, os.path.join(cls.home, "hostbin", "ondrel")], check=True)
        # Before the rc file's early return for shells that are not interactive.
        rc = os.path.join(cls.home, ".bashrc")
        with open(rc) as f:
            rest = f.read()
        with open(rc, "w") as f:
            f.write('[ -n "$SSH_CONNECTION" ] && export PATH="$HOME/hostbin:$HOME/.local/bin:$PATH"\n' + rest)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        cls.data = data
        with open(os.path.join(data, "remote-hosts.json"), "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Box"}], "default": "box"}, f)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({
                "version": 1, "onboarded": True,
                "projects": [{"root": cls.project, "added": 1}, {"root": cls.tool, "added": 2},
                             {"root": cls.docs, "added": 3}, {"root": cls.lib, "added": 4}],
                "sessions": [
                    {"id": "s-notes", "name": "Notes", "kind": "shell", "cwd": cls.project},
                    {"id": "s-fixer", "name": "Fixer", "kind": "agent", "agent": "claude", "cwd": cls.project,
                     "claudeSessionId": CONV},
                    {"id": "s-remote", "name": "Remote", "kind": "shell", "cwd": cls.project, "host": "box",
                     "rcwd": "~/src/app"},
                    {"id": "s-loose", "name": "Loose", "kind": "shell", "cwd": "/tmp"},
                    {"id": "s-tool", "name": "Tooling", "kind": "shell", "cwd": cls.tool},
                    {"id": "s-queen", "name": "Orchestrator · General", "kind": "agent", "agent": "claude", "cwd": "",
                     "queen": True, "conv": "cloud", "claudeSessionId": "0b7c2d1e-9999-4222-8333-944455556666"},
                ],
                "folders": [{"id": "f-fix", "name": "Fixes", "project": cls.project}],
                "assign": {CONV: "f-fix"},
                "queenConvs": [{"id": "cloud", "title": "General", "named": "queen", "created": 1, "used": 1}],
            }, f)
        subprocess.run(["chown", "-R", f"{cls.user}:", cls.home], check=True)
        return None

    # ---------------------------------------------------------------- helpers

    def open_menu(self, css):
        app = self.app
        app.wait_for(f"!!document.querySelector({json.dumps(css)})", timeout=30)
        app.execute("const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
                    "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                    " clientX: r.left + 20, clientY: r.top + 8}));", css)
        app.wait_for(f"!!document.querySelector('{MENU}')", timeout=30)
        return app.execute(
            f"return [...document.querySelectorAll('{MENU} .ui-menu-i')].map(b => {{"
            " const h = b.previousElementSibling?.classList.contains('ui-menu-h') ? b.previousElementSibling.textContent : '';"
            " return [h, b.querySelector('.ui-menu-l').firstChild.textContent, b.querySelector('.ui-menu-n')?.textContent ?? '',"
            " b.disabled, b.getAttribute('aria-checked')]; });")

    def choose(self, css, label):
        entries = self.open_menu(css)
        labels = [e[1] for e in entries]
        self.assertIn(label, labels, f"{label!r} not in the menu of {css}: {entries}")
        self.app.execute(f"[...document.querySelectorAll('{MENU} .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();", label)
        self.app.wait_for(f"!document.querySelector('{MENU}')")

    def close_menu(self):
        self.app.execute("document.body.click();")
        self.app.wait_for(f"!document.querySelector('{MENU}')")

    def sidebar(self):
        """The session groups as drawn: group → folders with their sessions, then its own sessions."""
        return self.app.execute(
            "return [...document.querySelectorAll('#side-sessions [data-group]')].map(g => [g.dataset.group,"
            " [...g.querySelectorAll('.side-folder')].map(f => [f.querySelector('[data-folder-row] .ui-row-t')?.textContent,"
            "   [...f.querySelectorAll('[data-session] .ui-row-t')].map(t => t.textContent)]),"
            " [...g.querySelectorAll(':scope > .ui-list [data-session] .ui-row-t')].map(t => t.textContent)]);")

    def saved(self):
        with open(os.path.join(self.data, "workspace.json")) as f:
            return json.load(f)

    def wait_saved(self, test, what):
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                ws = self.saved()
                if test(ws):
                    return ws
            except (OSError, ValueError):
                pass
            time.sleep(0.2)
        self.fail(f"the workspace never held {what}: {self.saved()}")

    def type_keys(self, text):
        """Types `text` into the focused field as keys from the X server."""
        subprocess.run(["xdotool", "windowfocus", "--sync", self.app.window_id()], env=self.app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.app.env, check=True)

    def project_entry(self, root=None):
        return f"#side-projects [data-project={json.dumps(root or self.project)}]"

    # ---------------------------------------------------------------- tests

    def test_a_groups_folders_and_filing(self):
        app = self.app
        p = f"p:{self.project}"
        app.wait_for("document.querySelectorAll('#side-sessions [data-group]').length === 3", timeout=30)
        self.assertEqual(self.sidebar(), [[p, [["Fixes", ["Fixer"]]], ["Notes", "Remote"]],
                                          [f"p:{self.tool}", [], ["Tooling"]], ["p:-", [], ["Loose"]]])
        self.assertTrue(app.execute("return document.getElementById('side-needs').hidden;"))
        app.screenshot("side-groups")

        # The folder name editor: Rename, typed, Enter.
        self.choose("#side-sessions [data-folder='f-fix'] [data-folder-row]", "Rename")
        app.wait_for("document.activeElement?.dataset.folderEdit === 'f-fix'")
        app.execute("document.activeElement.value = 'Bug fixes';")
        app.send_keys("[data-folder-edit='f-fix']", "\ue007")
        app.wait_for("document.querySelector(\"[data-folder='f-fix'] [data-folder-row] .ui-row-t\")?.textContent === 'Bug fixes'")
        self.wait_saved(lambda ws: ws["folders"][0]["name"] == "Bug fixes", "the new name")

        # Filing: a new folder (its editor open), into another, out of it.
        self.choose("#side-sessions [data-session='s-notes']", "New folder")
        app.wait_for("document.activeElement?.matches('[data-folder-edit]')")
        app.execute("document.activeElement.value = 'Notes folder';")
        app.send_keys("[data-folder-edit]:focus", "\ue007")
        app.wait_for("!document.querySelector('[data-folder-edit]')")
        self.assertEqual(self.sidebar()[0], [p, [["Bug fixes", ["Fixer"]], ["Notes folder", ["Notes"]]], ["Remote"]])
        entries = self.open_menu("#side-sessions [data-session='s-notes']")
        self.assertEqual([e[1:] for e in entries if e[1] in ("Bug fixes", "Notes folder", "Out of folder")],
                         [["Bug fixes", "", False, "false"], ["Notes folder", "", False, "true"],
                          ["Out of folder", "", False, None]])
        self.close_menu()
        self.choose("#side-sessions [data-session='s-notes']", "Bug fixes")
        app.wait_for("document.querySelectorAll(\"[data-folder='f-fix'] [data-session]\").length === 2")
        self.choose("#side-sessions [data-session='s-notes']", "Out of folder")
        app.wait_for("!document.querySelector(\"[data-folder='f-fix'] [data-session='s-notes']\")")
        self.assertEqual(self.sidebar()[0][2], ["Notes", "Remote"])
        self.wait_saved(lambda ws: [f["name"] for f in ws["folders"]] == ["Bug fixes", "Notes folder"]
                        and ws["assign"] == {CONV: "f-fix"}, "the new folder, with Fixer alone in its own")

        # A fold is kept.
        app.click(f"#side-sessions [data-group={json.dumps(p)}] .ui-sec-btn")
        app.wait_for(f"!document.querySelector('#side-sessions [data-group={json.dumps(p)}] [data-session]')")
        self.wait_saved(lambda ws: ws["collapsed"].get(p) is True, "the fold")
        app.click(f"#side-sessions [data-group={json.dumps(p)}] .ui-sec-btn")
        app.wait_for("!!document.querySelector(\"#side-sessions [data-session='s-notes']\")")

    def test_b_conversation_entries(self):
        app = self.app
        # Without a file, the conversation file is not shown, and says why.
        self.choose("#side-sessions [data-session='s-fixer']", "Reveal conversation file")
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Could not show the transcript'", timeout=30)
        self.assertIn("no file", app.text_content(".ui-dialog-b"))
        app.click(".ui-dialog [data-action='cancel']")
        app.wait_for("!document.querySelector('.ui-dialog')")
        # The Orchestrator's main conversation: its move, its file the same
        # way, and a fresh start.
        queen = "#side-queen [data-queen-session='s-queen']"
        self.assertEqual([e[1] for e in self.open_menu(queen)], ["Move to Box", "Reveal conversation file", "Start afresh"])
        self.close_menu()
        self.choose(queen, "Reveal conversation file")
        app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'Could not show the transcript'", timeout=30)
        app.click(".ui-dialog [data-action='cancel']")
        app.wait_for("!document.querySelector('.ui-dialog')")
        # A shell has no conversation file to show.
        self.assertNotIn("Reveal conversation file", [e[1] for e in self.open_menu("#side-sessions [data-session='s-notes']")])
        self.close_menu()

        # The remote computer's set-up opens from its session.
        entries = self.open_menu("#side-sessions [data-session='s-remote']")
        ssh = [e for e in entries if e[1] in ("SSH setup…", "Fix SSH setup…")]
        self.assertEqual([e[2] for e in ssh], ["Box"])
        # The host's probe may land between two openings and turn "SSH setup…" into "Fix SSH setup…"
        # (or back): either opens the same sheet.
        app.execute(f"[...document.querySelectorAll('{MENU} .ui-menu-i')].find(b => /SSH setup…$/"
                    ".test(b.querySelector('.ui-menu-l').firstChild.textContent)).click();")
        app.wait_for(f"!document.querySelector('{MENU}')")
        app.wait_for("!!document.querySelector('.rs-sheet')", timeout=30)
        app.screenshot("side-ssh-setup")
        app.click('.rs-head [data-act="close"]')
        app.wait_for("!document.querySelector('.rs-sheet')")

    def test_c_moves_to_the_host(self):
        app = self.app
        # A session on the host has nothing that moves there.
        remote = self.open_menu("#side-sessions [data-session='s-remote']")
        self.assertIn(["", "Move to Box", "Nothing here can move to Box.", True, None], remote)
        self.close_menu()
        # The conversation's, the folder's and the project's entry each plan a move in the sheet.
        for css, title in [("#side-sessions [data-session='s-notes']", "Move to Box"),
                           ("#side-sessions [data-folder='f-fix'] [data-folder-row]", "Move to Box"),
                           (self.project_entry(), "Move to Box")]:
            with self.subTest(css=css):
                self.choose(css, "Move to Box")
                app.wait_for("!document.getElementById('move-sheet').hidden && "
                             "!!document.querySelector(\"#move-sheet [data-act='run']\")", timeout=120)
                self.assertIn("can move", app.text_content("#move-sheet .move-lead"))
                self.assertEqual(app.text_content("#move-sheet-t"), title)
                app.screenshot("side-move-plan")
                app.click("#move-sheet [data-act='close']")
                app.wait_for("document.getElementById('move-sheet').hidden")

    def test_d_project_entries(self):
        app = self.app
        entries = self.open_menu(self.project_entry())
        self.assertEqual([e[:2] for e in entries], [
            ["", "Project settings…"], ["", "Show in Files"], ["", "Move to Box"], ["", "Clone onto Box…"],
            ["", "Folder on Box…"], ["Ondrel", "Hybrid"], ["", "Replace"],
            ["Worktrees of app", "Main checkout"], ["", "app-fix"]])
        # Without the companion tool here, Replace is closed and says why.
        self.assertEqual(entries[6][2:], ["Install Ondrel on this computer to use Replace.", True, "false"])
        self.assertEqual(entries[5][4], "true")
        self.assertEqual(entries[8][2], self.worktree)
        self.close_menu()

        # The project's settings sheet opens from its menu.
        self.choose(self.project_entry(), "Project settings…")
        app.wait_for("document.querySelector('.ui-veil')?.textContent.includes('Project settings · app')")
        # Its Ondrel mode is locked to Hybrid there, for the same reason.
        app.wait_for("document.querySelector('.ui-veil #ondrel-mode')?.textContent.includes("
                     "'Install Ondrel on this computer to use Replace.')")
        self.assertEqual(app.execute("const row = document.querySelector('.ui-veil #ondrel-mode');"
                                     "return [row.querySelector('.ui-setrow-c').textContent, !!row.querySelector('.ui-seg')];"),
                         ["Hybrid", False])
        app.execute("document.querySelector(\".ui-veil [data-action='cancel']\")?.click();")
        app.wait_for("!document.querySelector('.ui-veil')")

        # Ondrel › Hybrid is kept on the project.
        self.choose(self.project_entry(), "Hybrid")
        self.wait_saved(lambda ws: ws["projects"][0].get("ondrel") == "hybrid", "the Hybrid choice")

        # Worktrees: each opens the composer in its folder, here once this
        # computer is chosen over the default one.
        for label, folder in [("app-fix", self.worktree), ("Main checkout", self.project)]:
            with self.subTest(worktree=label):
                self.choose(self.project_entry(), label)
                app.wait_for("!document.getElementById('view-compose').hidden")
                app.wait_for("document.querySelector('#compose-host .is-on')?.dataset.id === 'box'", timeout=30)
                app.pointer_click("#compose-host [data-id='local']")
                app.wait_for(f"document.getElementById('compose-folder')?.value === {json.dumps(folder)}")

        # Folder on Box…: an empty one (the home folder) and one that is not
        # there, then the clone there.
        for typed, words in [("", "~/ is not a folder on Box inside ~/src. Clone the repository there first."),
                             ("src/nothing", "~/src/nothing is not a folder on Box inside ~/src. Clone the repository there first."),
                             ("src/app", "“app” runs on Box in ~/src/app from its next new session.")]:
            with self.subTest(folder=typed):
                self.choose(self.project_entry(), "Folder on Box…")
                app.wait_for("!!document.querySelector('#host-folder')")
                self.assertEqual(app.execute("return document.querySelector('#host-folder').value;"), "~/src/app")
                app.execute("document.querySelector('#host-folder').value = arguments[0];", typed)
                app.execute("document.querySelector(\".ui-dialog [data-action='go']\").click();")
                app.wait_for(toast_shown(words), timeout=60)
                app.wait_for("!document.querySelector('.ui-dialog')")
        ws = self.wait_saved(lambda ws: ws["projects"][0].get("remoteRoot") == "~/src/app", "the host folder")
        self.assertEqual(ws["projects"][0]["runsOn"], "box")
        # Its row names the host with the folder there.
        app.wait_for(f"document.querySelector({json.dumps(self.project_entry() + ' .ui-row-s')})?.textContent"
                     " === 'box: ~/src/app'", timeout=10)

        # Clone onto Box…: the origin filled in, a folder of its own; no URL
        # fails with the host's word on it, a repository that is not there
        # with git's reason.
        nothing = os.path.join(self.home, "nothing.git")
        earlier = []
        for url, words in [("", "The repository was not cloned. invalid repository URL"),
                           (nothing, f"The repository was not cloned. fatal: repository '{nothing}' does not exist"),
                           (None, "“app” is on Box in ")]:
            with self.subTest(url=url):
                self.choose(self.project_entry(), "Clone onto Box…")
                app.wait_for("!!document.querySelector('#clone-url')")
                self.assertEqual(app.execute("return document.querySelector('#clone-url').value;"),
                                 os.path.join(self.home, "repo.git"))
                app.screenshot("side-clone")
                if url == "":
                    app.execute("document.querySelector('#clone-url').value = '';")
                elif url:
                    app.pointer_click("#clone-url")
                    app.key("ctrl+a")
                    self.type_keys(url)
                    app.wait_for(f"document.querySelector('#clone-url').value === {json.dumps(url)}")
                app.execute("document.querySelector('#clone-dest').value = '~/src/app-copy';")
                app.pointer_click(".ui-dialog [data-action='go']")
                said = app.wait_for("[...document.querySelectorAll('.ui-toast-t')].map(t => t.textContent)"
                                    ".find(t => (t.startsWith('The repository') || t.includes(' is on Box in '))"
                                    f" && !{json.dumps(earlier)}.includes(t))",
                                    timeout=120)
                earlier.append(said)
                self.assertIn(words, said)
        self.assertTrue(os.path.isfile(os.path.join(self.home, "src", "app-copy", "README")))
        self.wait_saved(lambda ws: ws["projects"][0].get("remoteRoot", "").endswith("src/app-copy"), "the clone's folder")


    def test_e_a_missing_folder_offers_the_clone(self):
        """The session head's move of a session whose project is not on the
        host offers the clone, then plans the move."""
        app = self.app
        app.open_session("s-tool", inspector=False)
        app.wait_for("!!document.querySelector('#sess-move')", timeout=30)
        app.click("#sess-move")
        app.wait_for("!!document.querySelector('.ui-menu')")
        app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                    ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === 'Box').click();")
        app.wait_for(toast_shown("~/src/tool is not on Box. Set the project up there first, then move it."), timeout=60)
        app.execute("[...document.querySelectorAll('.ui-toast button')].find(b => b.textContent === 'Clone onto Box…').click();")
        app.wait_for("!!document.querySelector('#clone-url')")
        self.assertEqual(app.execute("return document.querySelector('#clone-url').value;"),
                         os.path.join(self.home, "tool.git"))
        app.execute("document.querySelector(\".ui-dialog [data-action='go']\").click();")
        app.wait_for(toast_shown("“tool” is on Box in "), timeout=120)
        app.wait_for("!document.getElementById('move-sheet')?.hidden && "
                     "!!document.querySelector(\"#move-sheet [data-act='run']\")", timeout=120)
        self.assertTrue(os.path.isfile(os.path.join(self.home, "src", "tool", "README")))
        app.click("#move-sheet [data-act='close']")

    def test_f_a_start_on_the_host_checks_the_project_folder(self):
        """A session started on the host from the composer runs in its
        project's folder there: found, the folder is recorded for the
        project; missing, the clone is offered and the session starts in
        the clone."""
        app = self.app

        def compose_on_box(root, folder):
            # The default computer, in the project's folder there.
            app.click(self.project_entry(root) + " .ui-iconbtn")
            app.wait_for("!document.getElementById('view-compose').hidden")
            app.wait_for("document.querySelector('#compose-host .is-on')?.dataset.id === 'box'", timeout=30)
            app.wait_for(f"document.getElementById('compose-folder')?.value === {json.dumps(folder)}")
            app.click("#compose-agent [data-id='shell']")

        def started(folder):
            return self.wait_saved(lambda ws: any(s.get("host") == "box" and s.get("rcwd") == folder and s["kind"] == "shell"
                                                  for s in ws["sessions"]), f"a shell on the host in {folder}")

        def project(ws, root):
            return next(p for p in ws["projects"] if p["root"] == root)

        # Found there: recorded as the project's folder on the host.
        compose_on_box(self.docs, "~/src/docs")
        app.click("#compose-start")
        app.wait_for(toast_shown("“docs” uses ~/src/docs on Box."), timeout=60)
        ws = started("~/src/docs")
        self.assertEqual({k: project(ws, self.docs).get(k) for k in ("runsOn", "remoteRoot")},
                         {"runsOn": "box", "remoteRoot": "~/src/docs"})

        # Missing there: the question, first declined, then the clone.
        compose_on_box(self.lib, "~/src/lib")
        for answer in ("cancel", "clone"):
            with self.subTest(answer=answer):
                app.click("#compose-start")
                app.wait_for("document.querySelector('.ui-dialog h2')?.textContent === 'lib is not on Box'", timeout=60)
                self.assertIn("There is no ~/src/lib on Box. Clone the repository there (with Box's own git access)",
                              app.text_content(".ui-dialog-b"))
                app.click(f".ui-dialog [data-action='{answer}']")
                if answer == "cancel":
                    # Declined: no session and nothing more said; the composer stays.
                    app.wait_for("!document.querySelector('.ui-dialog')")
                    self.assertFalse(app.execute("return document.getElementById('view-compose').hidden;"))
                    self.assertTrue(app.execute("return document.getElementById('compose-error').hidden;"))
                    self.assertFalse(any(s.get("rcwd") == "~/src/lib" for s in self.saved()["sessions"]))
                    self.assertFalse(os.path.exists(os.path.join(self.home, "src", "lib")))
        app.wait_for("!!document.querySelector('#clone-url')")
        self.assertEqual(app.execute("return document.querySelector('#clone-url').value;"),
                         os.path.join(self.home, "lib.git"))
        self.assertEqual(app.execute("return document.querySelector('#clone-dest').value;"), "~/src/lib")
        app.execute("document.querySelector(\".ui-dialog [data-action='go']\").click();")
        app.wait_for(toast_shown("“lib” is on Box in "), timeout=120)
        clone = os.path.join(self.home, "src", "lib")
        self.assertTrue(os.path.isfile(os.path.join(clone, "README")))
        ws = started(clone)
        self.assertEqual(project(ws, self.lib)["remoteRoot"], clone)


if __name__ == "__main__":
    unittest.main()
