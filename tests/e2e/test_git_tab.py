"""The project's Git tab and the request sheet, on a real repository whose
origin looks like GitHub (pushes go to a bare repository) and with
the gh stand-in on the login PATH: the tab's count, staging with S, the
commit button, typing through a refresh, the guarded delete confirmation,
the sheet's run with a rejected push and "Try again", the request button,
and a push the core refuses because the upstream has another name."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

import harness
from base import _Display

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FORGE_CLI = os.path.join(SOURCE, "standins", "forge_cli", "forge_cli.py")
ORIGIN_URL = "https://github.com/o/proj.git"


def git(cwd, *args, env=None):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True, text=True, env=env).stdout.strip()


class GitTab(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-git-")
        cls.home = os.path.join(cls.root, "home")
        cls.bin = os.path.join(cls.root, "bin")
        os.makedirs(cls.home)
        os.makedirs(cls.bin)
        for name in ("gh", "glab"):
            os.symlink(FORGE_CLI, os.path.join(cls.bin, name))
        cls.answer({"gh pr view": {"stderr": "no pull requests found", "code": 1}})
        profile = f"export PATH='{cls.bin}':\"$PATH\"\n"
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "w") as f:
                f.write(profile)
        cls.origin = os.path.join(cls.root, "origin.git")
        with open(os.path.join(cls.home, ".gitconfig"), "w") as f:
            f.write("[init]\n\tdefaultBranch = main\n[user]\n\tname = Test\n\temail = test@example.org\n"
                    "[protocol \"file\"]\n\tallow = always\n")
        cls.genv = dict(os.environ, HOME=cls.home, GIT_CONFIG_NOSYSTEM="1")
        cls.project = os.path.join(cls.home, "work", "proj")
        cls.plain = os.path.join(cls.home, "work", "plain")
        os.makedirs(cls.plain)
        subprocess.run(["git", "init", "-q", "--bare", cls.origin], check=True, env=cls.genv)
        subprocess.run(["git", "clone", "-q", cls.origin, cls.project], check=True, env=cls.genv, capture_output=True)
        # The remote reads as GitHub's; pushes go to the bare repository.
        cls.git("remote", "set-url", "origin", ORIGIN_URL)
        cls.git("remote", "set-url", "--push", "origin", cls.origin)
        cls.write("a.txt", "one\n")
        cls.write("b.txt", "two\n")
        cls.git("add", ".")
        cls.git("commit", "-qm", "first")
        cls.git("push", "-q", "origin", "HEAD:main")
        cls.git("checkout", "-q", "-b", "work")
        cls.git("push", "-q", "-u", "origin", "work")
        cls.write("a.txt", "one changed\n")
        cls.write("new.txt", "new\n")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "proj"},
                                                                     {"root": cls.plain, "name": "plain"}]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "ONDREL_DATA_DIR": os.path.join(cls.root, "ondrel")},
                              home=cls.home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.open_git_tab()

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def git(cls, *args):
        return git(cls.project, *args, env=cls.genv)

    @classmethod
    def write(cls, rel, text):
        with open(os.path.join(cls.project, rel), "w") as f:
            f.write(text)

    @classmethod
    def answer(cls, scenario):
        with open(os.path.join(cls.bin, "forge-cli.json"), "w") as f:
            json.dump(scenario, f)

    def cli_log(self):
        try:
            with open(os.path.join(self.bin, "forge-cli-log.jsonl")) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    @classmethod
    def open_git_tab(cls, name="proj", ready=".gt-file"):
        app = cls.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", name)
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     f".find(e => e.textContent.includes('{name}')); if (o) o.click(); return !!o; }})()")
        app.wait_for("document.getElementById('app').dataset.view === 'project'")
        app.wait_for("(() => { const t = document.querySelector('[data-project-tab=\"git\"]'); if (t) t.click();"
                     f" return !!document.querySelector('{ready}'); }})()", timeout=40)

    def wait_text(self, css, text, timeout=30):
        self.app.wait_for(f"document.querySelector({json.dumps(css)})?.textContent.includes({json.dumps(text)})", timeout)

    def commit_button(self):
        return self.app.execute("const b = document.getElementById('gt-commit'); return [b.textContent, b.disabled];")

    def test_1_count_stage_and_typing_through_a_refresh(self):
        app = self.app
        self.wait_text(".gt-strip [data-project-tab='git']", "2")
        self.assertEqual(self.commit_button(), ["Commit", True])
        app.send_keys(".gt-file[data-sel='w:a.txt']", "s")
        app.wait_for("!!document.querySelector(\".gt-file[data-sel='s:a.txt']\")")
        self.assertEqual(self.git("diff", "--cached", "--name-only"), "a.txt")
        self.assertEqual(self.commit_button(), ["Commit 1 file", False])

        # Typing in the commit field while a refresh finds a change outside.
        app.send_keys("#gt-msg", "Change a")
        app.execute("document.getElementById('gt-msg').dataset.mark = 'kept';")
        self.write("c.txt", "c\n")
        self.wait_text(".gt-strip [data-project-tab='git']", "3", timeout=40)
        self.assertEqual(app.execute("const f = document.getElementById('gt-msg');"
                                     " return [f.value, f.dataset.mark, document.activeElement === f];"),
                         ["Change a", "kept", True])
        app.screenshot("git-tab-typing")
        app.click("#gt-commit")
        app.wait_for("document.getElementById('gt-msg')?.value === ''", timeout=40)
        self.assertEqual(self.git("log", "-1", "--format=%s"), "Change a")
        os.remove(os.path.join(self.project, "c.txt"))

    def test_2_delete_confirmation_ignores_an_early_click(self):
        app = self.app
        app.wait_for("!!document.querySelector(\".gt-file[data-sel='w:new.txt']\")", timeout=40)
        # The file the last test removed leaves the list first (a refresh
        # after the click would redraw the panel with another selection).
        app.wait_for("!document.querySelector(\".gt-file[data-sel='w:c.txt']\")", timeout=40)
        app.click(".gt-file[data-sel='w:new.txt']")
        app.wait_for("!!document.querySelector(\".gt-file.is-sel[data-sel='w:new.txt']\")")
        app.wait_for("!!document.querySelector(\"[data-git='discard']\")")
        # The second click of a double click lands on the dialog's button.
        title = app.execute("document.querySelector(\"[data-git='discard']\").click();"
                            "document.querySelector('.ui-veil [data-action=ok]').click();"
                            "return document.querySelector('.ui-veil h2')?.textContent;")
        self.assertEqual(title, "Delete the new file new.txt?")
        self.assertTrue(os.path.exists(os.path.join(self.project, "new.txt")))
        self.assertEqual(app.text_content(".ui-veil [data-action=ok]"), "Delete")
        app.wait_for("(() => { const b = document.querySelector('.ui-veil [data-action=ok]'); if (b) b.click();"
                     " return !document.querySelector('.ui-veil'); })()")
        app.wait_for("!document.querySelector(\".gt-file[data-sel='w:new.txt']\")", timeout=40)
        self.assertFalse(os.path.exists(os.path.join(self.project, "new.txt")))

    def test_3_request_sheet_retries_a_rejected_push_without_committing_again(self):
        app = self.app
        self.write("b.txt", "two changed\n")
        hook = os.path.join(self.origin, "hooks", "pre-receive")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\necho 'protected branch' >&2\nexit 1\n")
        os.chmod(hook, 0o755)
        commits_before = int(self.git("rev-list", "--count", "HEAD"))
        app.wait_for("!!document.querySelector(\".gt-file[data-sel='w:b.txt']\")", timeout=40)
        app.click("[data-git='pr-sheet']")
        app.wait_for("!!document.querySelector('.gp-sheet #gp-title')", timeout=30)
        steps = app.execute("return [...document.querySelectorAll('.gp-step')].map(e => e.textContent);")
        self.assertEqual(steps, ["Commit 1 file", "Push to origin/work", "Open the pull request"])
        # The title holds 250 characters, letters outside the first plane counted once.
        kept = app.execute("const t = document.getElementById('gp-title');"
                           "t.value = '\\u{1D49C}'.repeat(300); t.setSelectionRange(t.value.length, t.value.length);"
                           "t.dispatchEvent(new InputEvent('input', {bubbles: true}));"
                           "return [...t.value].length;")
        self.assertEqual(kept, 250)
        app.execute("document.getElementById('gp-title').value = \"It's the work\";"
                    "document.getElementById('gp-base').value = ' main ';"
                    "document.getElementById('gp-draft').checked = true;")
        app.click("#gp-main")
        self.wait_text(".gp-sheet", "The push was rejected", timeout=60)
        self.assertEqual(int(self.git("rev-list", "--count", "HEAD")), commits_before + 1)
        app.screenshot("git-sheet-push-rejected")

        os.remove(hook)
        self.answer({"gh pr create": {"stdout": "https://github.com/o/proj/pull/7\n"},
                     "gh pr view": {"json": {"number": 7, "state": "MERGED", "title": "It's the work",
                                             "url": "https://github.com/o/proj/pull/7", "isDraft": True}}})
        app.click(".gp-sheet [data-act='run']")
        self.wait_text(".gp-sheet", "Pull request opened", timeout=60)
        self.assertIn("https://github.com/o/proj/pull/7", app.text_content(".gp-sheet"))
        self.assertEqual(int(self.git("rev-list", "--count", "HEAD")), commits_before + 1)
        self.assertEqual(self.git("rev-parse", "HEAD"), self.git("rev-parse", "origin/work"))
        create = [e for e in self.cli_log() if e["argv"][:3] == ["gh", "pr", "create"]][-1]
        self.assertEqual(create["argv"][3:5], ["--title", "It's the work"])
        self.assertEqual(create["argv"][-3:], ["--base", "main", "--draft"])
        self.assertTrue(create["stdin_empty"])
        self.assertEqual(create["vars"]["GH_PROMPT_DISABLED"], "1")
        body = create["argv"][create["argv"].index("--body") + 1]
        self.assertIn("## Changes\n\n- b.txt", body)
        app.screenshot("git-sheet-done")
        app.click(".gp-sheet [data-act='close']")
        self.wait_text("[data-git='pr-link']", "PR #7 · merged", timeout=60)
        app.screenshot("git-tab-request")

    def test_4_push_refused_for_an_upstream_of_another_name(self):
        app = self.app
        self.git("push", "-q", "origin", "HEAD:refs/heads/x/work")
        self.git("branch", "-q", "-u", "origin/x/work")
        self.write("b.txt", "ahead\n")
        self.git("commit", "-qam", "ahead")
        app.wait_for("(() => { const b = document.querySelector(\"[data-git='push']\"); return b && !b.disabled; })()", timeout=40)
        app.click("[data-git='push']")
        self.wait_text(".gt-out", "Not pushed: this branch tracks origin/x/work", timeout=60)
        self.assertNotEqual(self.git("rev-parse", "HEAD"), self.git("rev-parse", "origin/x/work"))
        app.screenshot("git-tab-push-refused")

    def test_5_a_worktree_row_starts_a_session_there(self):
        app = self.app
        tree = os.path.join(self.home, "work", "proj-side")
        self.git("worktree", "add", "-q", "-b", "side", tree)
        self.wait_text(".gt-wts", "proj-side", timeout=40)
        app.screenshot("git-tab-worktrees")
        app.click(f"[data-git='new-session'][data-path={json.dumps(tree)}]")
        app.wait_for("!document.getElementById('view-compose').hidden", timeout=20)
        self.assertEqual(app.execute("return document.getElementById('compose-folder').value;"), tree)

    def test_6_enter_on_a_changed_file_opens_it_in_the_files_tab(self):
        app = self.app
        os.makedirs(os.path.join(self.project, "sub"), exist_ok=True)
        self.write("sub/c.txt", "sub text\n")
        self.open_git_tab()
        app.wait_for("!!document.querySelector(\".gt-file[data-sel='w:sub/c.txt']\")", timeout=40)
        # A refresh may replace the row between a lookup and a key press, so
        # the press is repeated until the file opens.
        app.wait_for("(() => { if (document.querySelector(\".code-tab button[data-tab='sub/c.txt']\")) return true;"
                     " document.querySelector(\".gt-file[data-sel='w:sub/c.txt']\")?.dispatchEvent("
                     "new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })); return false; })()", timeout=30)
        # Without the companion tool here the editor names the file but does
        # not show it; the path is the project's own.
        self.wait_text(".code-status", "sub/c.txt")

    def test_7_a_folder_without_git_leaves_out_the_views_that_need_it(self):
        app = self.app
        self.open_git_tab("plain", ".gt-page")
        self.wait_text(".gt-host", "Not a git repository", timeout=40)
        app.wait_for("!document.querySelector('.gt-page [data-project-tab=\"review\"]')"
                     " && !document.querySelector('.gt-page .pl-host')", timeout=20)
        self.open_git_tab()
        app.wait_for("!!document.querySelector('.gt-page [data-project-tab=\"review\"]')", timeout=20)

    def test_8_commit_with_the_pointer_and_ctrl_enter_with_and_without_a_name(self):
        app = self.app
        gitconfig = os.path.join(self.home, ".gitconfig")
        with open(gitconfig) as f:
            kept = f.read()
        self.addCleanup(lambda: open(gitconfig, "w").write(kept))
        # Nobody git knows commits here.
        with open(gitconfig, "w") as f:
            f.write("[init]\n\tdefaultBranch = main\n[protocol \"file\"]\n\tallow = always\n")
        self.open_git_tab()

        def by_pointer():
            app.pointer_click("#gt-commit")

        def by_keys():
            app.key("ctrl+Return")

        # Without a name git refuses the commit and says why in the output
        # box; with Ctrl+Enter the box waits until the message is left.
        for way, commit in (("pointer", by_pointer), ("keys", by_keys)):
            with self.subTest(way):
                subprocess.run(["git", "config", "--unset-all", "user.name"], cwd=self.project, env=self.genv)
                subprocess.run(["git", "config", "--unset-all", "user.email"], cwd=self.project, env=self.genv)
                self.write("a.txt", f"by the {way}\n")
                app.wait_for("!!document.querySelector(\".gt-file[data-sel='w:a.txt']\")", timeout=40)
                app.pointer_click(".gt-file[data-sel='w:a.txt']")
                app.wait_for("!!document.querySelector(\".gt-file.is-sel[data-sel='w:a.txt']\")"
                             " && !!document.querySelector(\"[data-git='stage']\")")
                app.pointer_click("[data-git='stage']")
                app.wait_for("(() => { const b = document.getElementById('gt-commit'); return b && !b.disabled; })()",
                             timeout=40)
                commits = self.git("rev-list", "--count", "HEAD")
                app.pointer_click("#gt-msg")
                app.send_keys("#gt-msg", f"By the {way}")
                commit()
                if way == "keys":
                    app.wait_for("!document.querySelector('#gt-commit')?.textContent.includes('…')"
                                 " && document.activeElement?.id === 'gt-msg'", timeout=40)
                    app.pointer_click(".gt-diffpane")
                self.wait_text(".gt-out.is-error", "Please tell me who you are", timeout=40)
                self.assertIsNone(app.execute("return document.getElementById('gt-author');"))
                self.assertEqual(app.execute("return document.getElementById('gt-msg').value;"), f"By the {way}")
                self.assertEqual(self.git("rev-list", "--count", "HEAD"), commits)
                local = subprocess.run(["git", "config", "--local", "--get-regexp", "^user\\."], cwd=self.project,
                                       env=self.genv, capture_output=True, text=True).stdout
                self.assertEqual(local, "")
                app.execute("document.getElementById('gt-msg').value = '';")

        # Once git knows the name, Ctrl+Enter in the message commits, and the
        # field being typed in is never rebuilt under the cursor.
        subprocess.run(["git", "config", "user.name", "Ada Lovelace"], cwd=self.project, env=self.genv, check=True)
        subprocess.run(["git", "config", "user.email", "ada@example.com"], cwd=self.project, env=self.genv, check=True)
        self.write("a.txt", "by the keys again\n")
        app.pointer_click(".gt-diffpane")
        app.wait_for("!!document.querySelector(\".gt-file[data-sel='w:a.txt']\")", timeout=40)
        app.pointer_click("[data-git='stage-all']")
        app.wait_for("(() => { const b = document.getElementById('gt-commit'); return b && !b.disabled; })()", timeout=40)
        app.pointer_click("#gt-msg")
        app.send_keys("#gt-msg", "By the keys again")
        app.execute("document.getElementById('gt-msg').dataset.kept = '1';")
        app.key("ctrl+Return")
        app.wait_for(harness.toast_shown("Committed"), timeout=40)
        app.wait_for("document.getElementById('gt-msg')?.value === ''", timeout=40)
        self.assertEqual(self.git("log", "-1", "--format=%an %s"), "Ada Lovelace By the keys again")
        app.send_keys("#gt-msg", "Next")
        app.wait_for("!document.querySelector('#gt-commit')?.textContent.includes('…')", timeout=40)
        self.assertEqual(app.execute("const f = document.getElementById('gt-msg');"
                                     " return [f.dataset.kept, document.activeElement === f, f.value];"),
                         ["1", True, "Next"])
        app.screenshot("git-tab-committed")

    def test_9_the_project_row_is_reached_with_tab_and_opened_with_enter(self):
        app = self.app
        app.pointer_click("#side-compose")
        app.wait_for("document.getElementById('app').dataset.view === 'compose'")
        app.execute("document.getElementById('side-add-project').focus();")
        app.key("Tab")
        row = f"#side-projects [data-project={json.dumps(self.project)}] .ui-row-btn"
        app.wait_for(f"document.activeElement === document.querySelector({json.dumps(row)})")
        box = app.execute(f"const r = document.querySelector({json.dumps(row)}).getBoundingClientRect(); return [r.width > 100, r.height > 20];")
        self.assertEqual(box, [True, True])
        app.key("Return")
        app.wait_for("document.getElementById('app').dataset.view === 'project' && document.title.includes('proj')")
        # The palette offers the project by its name.
        app.pointer_click("#side-compose")
        app.wait_for("document.getElementById('app').dataset.view === 'compose'")
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", "plain")
        app.wait_for("document.querySelector('#pal-list [role=group][aria-label=Projects] [role=option][aria-selected=true]')"
                     "?.textContent.startsWith('plain')")
        app.key("Return")
        app.wait_for("document.getElementById('app').dataset.view === 'project' && document.title.includes('plain')", timeout=20)


if __name__ == "__main__":
    unittest.main()
