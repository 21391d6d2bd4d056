"""The companion tool in Settings › Ondrel and on the start screen: the
stand-in `ondrel` first on the login PATH of the test's HOME, or no
companion tool at all. No installation gets past its checksum here."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")


def make_home(path_dir=None):
    """A HOME whose login shell puts `path_dir` first on PATH (when given)."""
    root = tempfile.mkdtemp(prefix="ondrel-e2e-home-")
    home = os.path.join(root, "home")
    os.makedirs(home)
    profile = f"export PATH='{path_dir}':\"$PATH\"\n" if path_dir else ""
    for name in (".bash_profile", ".profile"):
        with open(os.path.join(home, name), "w") as f:
            f.write(profile)
    return root, home


class CompanionCase(unittest.TestCase):
    path_dir = None
    start_without_ondrel = True

    @classmethod
    def prepare_home(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.root, cls.home = make_home(cls.path_dir)
        cls.prepare_home()
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash", "GIT_CONFIG_NOSYSTEM": "1"}, home=cls.home,
                              start_without_ondrel=cls.start_without_ondrel)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        # A daemon of the stand-in that outlived the application.
        try:
            with open(os.path.join(cls.home, ".ondrel", "daemon.pid")) as f:
                os.kill(int(f.read().strip()), signal.SIGTERM)
        except (OSError, ValueError):
            pass
        shutil.rmtree(cls.root, ignore_errors=True)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class StandinCompanion(CompanionCase):
    path_dir = STANDIN_DIR

    def test_settings_show_the_version_and_a_live_connection(self):
        self.app.open_settings_tab("ondrel")
        self.app.wait_for("document.querySelector('#set-ondrel-tool')?.textContent.includes('3.12.17')", timeout=40)
        row = self.app.text_content("#set-ondrel-tool")
        self.assertIn("Context, agent bus and hooks for every session.", row)
        self.assertNotIn("Older than this app needs", row)
        # A current tool wants no installation anywhere.
        self.assertIsNone(self.app.execute("return document.querySelector('[data-qv-install]');"))
        self.assertEqual(self.app.execute("return document.getElementById('compose-ondrel').hidden;"), True)
        # Watching the HOME folder opens an event stream to the stand-in's daemon.
        self.assertEqual(self.app.invoke("ondrel_watch", {"roots": [self.home]}), {"ok": None})
        self.app.wait_for("document.querySelector('#set-connection')?.textContent.includes('Live')", timeout=60)
        conn = self.app.text_content("#set-connection")
        self.assertIn("Changes arrive from this computer's local service as they happen.", conn)
        self.assertIn("Live · 3.12.17", conn)
        answer = self.app.invoke("ondrel_channel")["ok"]
        self.assertEqual(answer["live"]["live"], True)
        self.app.screenshot("ondrel-settings-standin")


class MissingCompanion(CompanionCase):
    """A fresh install: no companion tool, one project with a git repository
    and a shell session in it, and no git identity on the machine."""
    start_without_ondrel = False

    @classmethod
    def prepare_home(cls):
        cls.project = os.path.join(cls.home, "proj")
        os.makedirs(cls.project)
        with open(os.path.join(cls.project, "a.txt"), "w") as f:
            f.write("hello\n")
        subprocess.run(["git", "init", "-q", cls.project], check=True)
        # Git may not guess an author from the host's name, and the person's
        # environment names none.
        with open(os.path.join(cls.home, ".gitconfig"), "w") as f:
            f.write("[user]\n\tuseConfigOnly = true\n")
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(cls.home, name), "a") as f:
                f.write("unset GIT_AUTHOR_NAME GIT_AUTHOR_EMAIL GIT_COMMITTER_NAME GIT_COMMITTER_EMAIL EMAIL\n")
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "proj"}],
                       "sessions": [{"id": "w1", "kind": "shell", "name": "work", "cwd": cls.project}]}, f)

    def palette(self, query, match):
        """Runs the palette entry for `query` whose option element `e` passes `match`."""
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", query)
        app.wait_for(f"(() => {{ const o = [...document.querySelectorAll('#pal-list [role=option]')].find(e => {match});"
                     " if (o) o.click(); return !!o; })()", timeout=30)

    def test_messages_say_the_companion_is_not_installed(self):
        app = self.app
        app.execute("document.querySelector('#side-nav [data-view=\"bus\"]').click();")
        app.wait_for("!!document.querySelector('#view-bus [data-qv-install]')", timeout=40)
        text = app.text_content("#view-bus .bus-scroll")
        self.assertIn("Ondrel is not installed on this computer.", text)
        self.assertNotIn("could not be loaded", text)
        self.assertNotIn("os error", app.text_content("#view-bus"))
        app.screenshot("fresh-messages")

    def test_details_say_once_that_the_companion_is_missing(self):
        app = self.app
        app.open_session("w1")
        app.wait_for("!!document.querySelector('#qv-card [data-qv-install]')", timeout=40)
        text = app.text_content("#insp")
        self.assertEqual(text.count("Ondrel is not installed on this computer."), 1)
        self.assertNotIn("did not answer", text)
        # Nothing that needs the tool is offered.
        self.assertEqual(app.execute("return ['qv-save', 'qv-restore', 'qv-merge', 'qv-create', 'qv-import']"
                                     ".filter(id => document.getElementById(id));"), [])
        self.assertTrue(app.execute("return !document.querySelector('#insp-tasks') || document.querySelector('#insp-tasks').hidden;"))
        app.screenshot("fresh-details")

    def test_editor_says_not_installed(self):
        app = self.app
        # The login shell does not find the tool; the read is refused with its word.
        answer = app.invoke("code_read", {"cwd": self.project, "path": "a.txt"})["ok"]
        self.assertTrue(answer["refused"])
        self.assertIn("ondrel", answer["note"])
        self.assertNotIn("text", answer)  # every read is still the tool's to allow
        app.click_project_file("a.txt")
        app.wait_for("!!document.querySelector('.code-empty [data-qv-install]')", timeout=30)
        self.assertIn("Ondrel is not installed", app.text_content(".code-empty"))
        self.assertIn("Not shown: Ondrel is not installed", app.text_content(".code-status"))
        self.assertNotIn("not found", app.text_content(".code-empty"))
        app.screenshot("fresh-editor")
        # The other tabs that need the tool say the same, not why a run failed.
        app.execute("document.querySelector('[data-project-tab=\"knowledge\"]').click();")
        app.wait_for("!!document.querySelector('#view-project [data-qv-caller=\"knowledge\"]')", timeout=30)
        self.assertNotIn("was not found", app.text_content("#view-project"))

    def test_first_commit_without_a_name_says_gits_words(self):
        app = self.app
        with open(os.path.join(self.project, "b.txt"), "w") as f:
            f.write("b\n")
        subprocess.run(["git", "-C", self.project, "add", "a.txt", "b.txt"], check=True)
        self.palette("proj", "e.textContent.includes('proj')")
        app.wait_for("document.getElementById('app').dataset.view === 'project'", timeout=30)
        app.wait_for("(() => { const t = document.querySelector('[data-project-tab=\"git\"]'); t && t.click(); return !!document.querySelector('#gt-commit:not([disabled])'); })()", timeout=40)
        app.execute("document.getElementById('gt-msg').value = 'First';")
        app.click("#gt-commit")
        app.wait_for("document.querySelector('.gt-out.is-error')?.textContent.includes('Please tell me who you are')",
                     timeout=40)
        self.assertIsNone(app.execute("return document.getElementById('gt-author');"))
        self.assertNotIn("not installed", app.text_content(".gt-out"))
        app.screenshot("fresh-commit-refused")
        local = subprocess.run(["git", "-C", self.project, "config", "--local", "--get-regexp", "^user\\."],
                               capture_output=True, text=True).stdout
        self.assertEqual(local, "")
        # Once the person has told git who they are, the same commit goes through.
        subprocess.run(["git", "-C", self.project, "config", "user.name", "Ada Lovelace"], check=True)
        subprocess.run(["git", "-C", self.project, "config", "user.email", "ada@example.com"], check=True)
        app.click("#gt-commit")
        app.wait_for("document.getElementById('gt-msg')?.value === ''", timeout=40)
        log = subprocess.run(["git", "-C", self.project, "log", "--format=%an <%ae> %s"], capture_output=True, text=True).stdout
        self.assertEqual(log.strip(), "Ada Lovelace <ada@example.com> First")

    def start_screen_tried(self):
        """Opens Get started, whose first showing installs the tool by itself;
        this build knows no release checksum, so that attempt fails without a
        download. Its lock file is removed, so later jobs show."""
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden", timeout=20)
        app.wait_for("document.querySelector('#compose-ondrel')?.textContent.includes('Ondrel was not installed')",
                     timeout=60)
        lock = os.path.join(app.data_dir, "ondrel-install.lock")
        if os.path.exists(lock):
            os.remove(lock)

    def test_missing_tool_offers_the_installation(self):
        status = self.app.invoke("ondrel_local_status")["ok"]
        self.assertEqual(status["state"], "missing")
        self.start_screen_tried()
        start = self.app.text_content("#compose-ondrel")
        self.assertIn("Nothing was changed. No checksum is known for ", start)
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#compose-ondrel button')]"
                                          ".map(b => b.textContent.trim());"), ["Install Ondrel", "Try again"])
        self.app.screenshot("ondrel-start-failed")
        # Try again reads the status again; the screen offers the button and
        # does not install by itself a second time.
        self.app.click("#ondrel-start-again")
        self.app.wait_for("!!document.querySelector('#compose-ondrel #ondrel-start-install')"
                          " && !document.querySelector('#compose-ondrel #ondrel-start-again')", timeout=40)
        self.assertEqual(self.app.text_content("#compose-ondrel").strip(), "Install Ondrel")
        time.sleep(1)
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "ondrel-install.lock")))
        self.app.screenshot("ondrel-start-missing")

        self.app.open_settings_tab("ondrel")
        self.app.wait_for("!!document.querySelector('#set-ondrel-tool [data-qv-install=\"install\"]')", timeout=40)
        row = self.app.text_content("#set-ondrel-tool")
        self.assertIn("Unreachable", row)
        self.assertIn("ondrel not found on the login PATH", row)
        button = self.app.execute("const b = document.querySelector('#set-ondrel-tool [data-qv-install]');"
                                  "return [b.textContent, b.dataset.qvCaller];")
        self.assertEqual(button, ["Install Ondrel", "settings"])
        # Without the tool nothing below its row is offered but the
        # Connection row, which says the app asks the command line.
        conn = self.app.text_content("#set-connection")
        self.assertIn("This Ondrel has no local service for the app yet, so it asks the command line", conn)
        self.assertIn("Command line", conn)
        self.app.screenshot("ondrel-settings-missing")

        # The button asks first; Cancel installs nothing.
        self.app.click("#set-ondrel-tool [data-qv-install]")
        self.app.wait_for("!!document.querySelector('.ui-dialog')")
        dialog = self.app.text_content(".ui-dialog")
        self.assertIn("Install Ondrel first?", dialog)
        self.assertIn("The app installs Ondrel 3.12.17 for your user (no administrator rights)", dialog)
        self.assertNotIn("Start without Ondrel", dialog)
        self.app.screenshot("ondrel-install-confirm")
        self.app.click(".ui-dialog [data-action=\"cancel\"]")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "ondrel-install.lock")))
        self.assertEqual(self.app.invoke("ondrel_local_status")["ok"]["state"], "missing")

    def compose_claude(self, goal):
        """Starts a Claude Code session in the project from the composer
        (opened again should a session that was opening cover it)."""
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden", timeout=20)
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", self.project, goal)
        # The toast of a refused start sits at the foot of the window: bring
        # the choices up past it, as a person scrolls to them.
        self.app.execute("document.getElementById('compose-agent').scrollIntoView({block: 'center'});")
        self.app.click("#compose-agent [data-id='claude']")
        self.app.execute("document.getElementById('compose-start').scrollIntoView({block: 'center'});")
        self.app.click("#compose-start")

    def test_a_new_agent_session_asks_about_ondrel_first(self):
        self.start_screen_tried()
        self.compose_claude("first")
        self.app.wait_for("!!document.querySelector('.ui-dialog [data-action=\"without\"]')", timeout=40)
        dialog = self.app.text_content(".ui-dialog")
        self.assertIn("Install Ondrel first?", dialog)
        self.assertIn("It is not installed yet.", dialog)
        self.app.screenshot("ondrel-start-check")
        # Cancel: the session does not start, and the toast offers the install.
        self.app.click(".ui-dialog [data-action=\"cancel\"]")
        self.app.wait_for(harness.toast_shown("The agent did not start: Ondrel is not installed on this computer. "
                                              "Install Ondrel to start it, or choose Start without Ondrel."), timeout=20)
        self.assertEqual(self.app.execute(
            "return [...document.querySelectorAll('.ui-toast button')].map(b => b.textContent.trim())"
            ".filter(t => t === 'Install Ondrel').length;"), 1)
        self.assertFalse(os.path.exists(os.path.join(self.app.data_dir, "ondrel-install.lock")))

        # An installation that fails asks again, still offering to start
        # without it; "Start without Ondrel" lets it start, and holds for
        # the next starts.
        self.compose_claude("second")
        self.app.wait_for("!!document.querySelector('.ui-dialog [data-action=\"go\"]')", timeout=40)
        self.app.click(".ui-dialog [data-action=\"go\"]")
        self.app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Ondrel is not installed')"
                          " && !!document.querySelector('.ui-dialog [data-action=\"without\"]')", timeout=60)
        dialog = self.app.text_content(".ui-dialog")
        self.assertIn("Try again", dialog)
        self.assertIn("No checksum is known for ", dialog)
        self.app.screenshot("ondrel-start-check-failed")
        self.app.click(".ui-dialog [data-action=\"without\"]")
        self.app.wait_for("!document.querySelector('.ui-dialog')")
        # The start opens its session; compose again once it shows, or the
        # opening would cover the composer.
        self.app.wait_for("!document.getElementById('view-session').hidden", timeout=30)
        self.compose_claude("third")
        time.sleep(3)
        self.assertIsNone(self.app.execute("return document.querySelector('.ui-dialog');"))


if __name__ == "__main__":
    unittest.main()
