"""A new user's first hour with the real Claude Code against the scripted
model: a start in a folder that is not there is refused without a row; a
session snoozed from its keys keeps its own toast, is listed by its name in
Done and snoozed, and once woken there, also after a restart, continues its
conversation; Undo after Done brings it back running; the palette opens
right after a snooze is undone; a double click renames it, and the name,
emoji and quotes as typed, outlives a restart."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

PANE = "document.getElementById('conv-pane')"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class FirstHourTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-first-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "project")
        cls.model = rig.start_model([
            {"text": "First turn done."},
            {"text": "Second turn done."},
        ], cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        os.makedirs(cls.folder)
        with open(os.path.join(cls.folder, "readme.txt"), "w") as f:
            f.write("hello\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=cls.folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=cls.folder, check=True)
        cls.home.trust(cls.folder)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def compose(self, folder, goal):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")

    def wait_pane(self, words, timeout=120):
        try:
            self.app.wait_for(f"({PANE}?.innerText || '').includes({words!r})", timeout=timeout)
        except AssertionError:
            self.app.screenshot("first-hour-failed")
            raise

    def screen(self):
        return self.app.execute("return document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent || '';")

    def row(self, sid):
        return f'#side-sessions [data-session="{sid}"]'

    def press_undo(self, words):
        """Presses Undo on the toast that says `words`, with the pointer."""
        self.app.wait_for(harness.toast_shown(words))
        self.app.execute("const t = [...document.querySelectorAll('.ui-toast')].find(t => t.textContent.includes(arguments[0]));"
                         "t.querySelector('[data-act]').dataset.undo = '1';", words)
        self.app.pointer_click(".ui-toast [data-undo]")

    def type_keys(self, text):
        """Types `text` into the focused field as keys from the X server."""
        wid = self.app.window_id()
        subprocess.run(["xdotool", "windowfocus", "--sync", wid], env=self.app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=self.app.env, check=True)

    def rows(self):
        return self.app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                                ".map(e => e.dataset.session);")

    def test_1_a_missing_folder_is_refused_without_a_row(self):
        missing = os.path.join(self.tmp, "home", "not-there")
        self.compose(missing, "Look around.")
        self.app.wait_for("!document.getElementById('compose-error').hidden")
        self.assertEqual(self.app.text("#compose-error"),
                         f"{missing} is not a folder on this computer, so the session was not started.")
        self.assertEqual(self.rows(), [])
        # The goal stays to start again.
        self.assertEqual(self.app.execute("return document.getElementById('compose-goal').value;"), "Look around.")

    def test_2_snooze_and_wake_continue_the_conversation(self):
        app = self.app
        self.compose(self.folder, "First message.")
        app.wait_for("!document.getElementById('view-session').hidden")
        sid = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session")
        self.wait_pane("First turn done.")
        app.wait_for(f"{PANE}.querySelector('.conv-state')?.classList.contains('is-idle')", timeout=60)
        name = app.execute("return document.querySelector('#side-sessions [data-session] .ui-row-t').textContent;")

        # Its keys, outside the terminal, open the snooze menu.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+shift+h")
        app.wait_for("!!document.querySelector('.ui-menu .ui-menu-i')")
        app.execute("document.querySelector('.ui-menu .ui-menu-i').click();")
        app.wait_for(harness.toast_shown("snoozed until"))
        app.wait_for("!document.querySelector(`#side-sessions [data-session]`)")
        time.sleep(1.5)  # the closing steps have run by now
        toasts = app.execute("return [...document.querySelectorAll('.ui-toast')].map(t => t.textContent);")
        self.assertTrue(any("snoozed until" in t for t in toasts), toasts)
        self.assertFalse(any("closed" in t for t in toasts), toasts)

        # The application starts again while it sleeps.
        app.close()
        app = type(self).app = harness.App(_Display(), home=self.home.path, env={"SHELL": "/bin/bash"})
        self.addClassCleanup(app.close)
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

        # Another session's menu leads to Done and snoozed, which lists it by
        # its name; Wake now brings it back.
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];", self.folder)
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        shell = app.wait_for("document.querySelector('#side-sessions [aria-current]')?.dataset.session")
        app.wait_for(f"document.getElementById('sess-life')?.dataset.session === {json.dumps(shell)}")
        item = "[...document.querySelectorAll('.ui-menu .ui-menu-i')].find(e => e.textContent.includes('Done and snoozed'))"
        app.click_until("#sess-life", f"!!{item}")
        app.execute(f"{item}.click();")
        wake = f'#life-sheet [data-life-wake="{sid}"]'
        app.wait_for(f"!!document.querySelector({json.dumps(wake)})")
        self.assertIn(name, app.text_content("#life-sheet"))
        app.click(wake)
        app.wait_for(f"!!document.querySelector({json.dumps(self.row(sid))})")
        app.execute("document.querySelector('.ui-dialog.is-sheet [data-action=\"cancel\"]').click();")
        app.wait_for("!document.querySelector('.ui-dialog.is-sheet')")
        # The shell goes again; the woken session is opened from its row.
        app.click_until("#sess-close", f"!document.querySelector({json.dumps(self.row(shell))})")
        app.pointer_click(self.row(sid))
        app.wait_for(f"document.querySelector({json.dumps(self.row(sid))})?.classList.contains('is-on')")

        # Woken, it starts again on its conversation by itself: the next
        # turn carries the first one.
        app.wait_for(f"(document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent || '').includes('First turn done.')",
                     timeout=90)
        self.assertNotIn("press Enter to start", self.screen())
        asked = len(self.model.requests("turn"))
        deadline = time.time() + 90
        while len(self.model.requests("turn")) == asked and time.time() < deadline:
            app.invoke("write_pty", {"id": sid, "data": "Second message."})
            time.sleep(0.5)
            app.invoke("write_pty", {"id": sid, "data": "\r"})
            time.sleep(1.5)
        screen = app.execute("return document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent || '';")
        self.assertNotIn("already in use", screen)
        self.assertGreater(len(self.model.requests("turn")), asked, f"the model was not asked; the terminal shows {screen!r}")
        body = json.dumps(self.model.requests("turn")[-1]["body"])
        self.assertIn("First message.", body)
        self.assertIn("First turn done.", body)
        self.wait_pane("Second turn done.")
        app.screenshot("first-hour-woken")

    def test_3_undo_after_done_brings_the_session_back_running(self):
        app = self.app
        sid = self.rows()[0]
        app.pointer_click(self.row(sid))
        app.wait_for("!document.getElementById('view-session').hidden")
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+shift+m")
        app.wait_for(f"!document.querySelector({json.dumps(self.row(sid))})")
        self.press_undo("is done.")
        app.wait_for(f"!!document.querySelector({json.dumps(self.row(sid))})")
        # It runs again on its conversation, as it was before Done.
        app.wait_for(f"!/ended|starting/.test(document.querySelector({json.dumps(self.row(sid))})?.textContent || 'ended')",
                     timeout=90)
        app.pointer_click(self.row(sid))
        app.wait_for("(document.querySelector('.shell-term:not([hidden]) .xterm-rows')?.textContent || '').includes('Second turn done.')",
                     timeout=90)
        self.assertNotIn("press Enter to start", self.screen())
        self.wait_pane("Second turn done.")
        app.screenshot("first-hour-done-undone")

    def test_4_the_palette_opens_right_after_a_snooze_is_undone(self):
        app = self.app
        sid = self.rows()[0]
        for _ in range(3):
            # Its key brings it up (Ctrl+1: the first session).
            app.execute("document.activeElement?.blur?.();")
            app.key("ctrl+1")
            app.wait_for(f"!document.getElementById('view-session').hidden && document.querySelector({json.dumps(self.row(sid))})?.classList.contains('is-on')")
            app.wait_for(f"!/ended|starting/.test(document.querySelector({json.dumps(self.row(sid))})?.textContent || 'ended')",
                         timeout=90)
            app.execute("document.activeElement?.blur?.();")
            app.key("ctrl+shift+h")
            app.wait_for("document.activeElement?.matches('.ui-menu .ui-menu-i')")
            app.key("Return")
            self.press_undo("snoozed until")
            # At once: the session coming back does not take the keys.
            app.key("ctrl+k")
            app.wait_for("!!document.querySelector('#pal-q')", timeout=10)
            app.key("Escape")
            app.wait_for("!document.querySelector('#pal-q')")
            app.wait_for(f"!!document.querySelector({json.dumps(self.row(sid))})")

    def test_5_a_double_click_renames_the_session_and_the_name_stays(self):
        app = self.app
        sid = self.rows()[0]
        name = "Shop \U0001F680 \"quoted\" it's"
        # The session shown, its row is double-clicked.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+1")
        app.wait_for(f"document.querySelector({json.dumps(self.row(sid))})?.classList.contains('is-on')")
        field = f'[data-session-edit="{sid}"]'
        app.double_click_until(self.row(sid), f"document.activeElement?.matches({json.dumps('#side-sessions ' + field)})")
        # A character typed through a key the X server maps for it can be
        # lost on a busy machine (the field reads the key before the map):
        # typed again, as a person would, until the field holds the name.
        for _ in range(3):
            app.key("ctrl+a")
            self.type_keys(name)
            try:
                app.wait_for(f"document.querySelector({json.dumps(field)})?.value === {json.dumps(name)}", timeout=10)
                break
            except AssertionError:
                continue
        app.key("Return")
        app.wait_for(f"document.querySelector({json.dumps(self.row(sid))})?.querySelector('.ui-row-t')?.textContent === {json.dumps(name)}")
        # And in the session's head, where Escape leaves the name as it was.
        app.pointer_click(self.row(sid))
        app.wait_for("!!document.querySelector('#sess-head .sess-name')")
        self.assertEqual(app.text_content("#sess-head .sess-name"), name)
        app.double_click_until("#sess-head .sess-name", f"document.activeElement?.matches('#sess-head {field}')")
        app.send_keys(f"#sess-head {field}", " typed")
        app.key("Escape")
        app.wait_for("!!document.querySelector('#sess-head .sess-name')")
        self.assertEqual(app.text_content("#sess-head .sess-name"), name)
        app.screenshot("first-hour-renamed")

        app.close()
        app = type(self).app = harness.App(_Display(), home=self.home.path, env={"SHELL": "/bin/bash"})
        self.addClassCleanup(app.close)
        app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        app.wait_for(f"document.querySelector({json.dumps(self.row(sid))})?.querySelector('.ui-row-t')?.textContent === {json.dumps(name)}")


TERM = ".shell-term:not([hidden])"


def running(pid):
    """Whether the process is there and has not ended (a zombie has)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return not f.read().rsplit(") ", 1)[-1].startswith("Z")
    except OSError:
        return False
FOCUS_IN_SHEET = "!!document.activeElement?.closest('.rs-veil')"


class FirstHourWithoutOndrel(unittest.TestCase):
    """The same first hour's window without the companion tool, typed and
    clicked as a person does: a folder written from "~" starts a session
    there; the "New remote computer" sheet keeps Tab inside it and closes
    with Escape; a project's Tasks tab ends its wait; its rules say Ondrel
    is not installed."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-first-plain-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.home = os.path.join(cls.tmp, "home")
        cls.folder = os.path.join(cls.home, "work", "shop")
        os.makedirs(cls.folder)
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        data = os.path.join(cls.home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.folder, "name": "shop"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def type_keys(self, text):
        """Types `text` into the focused field as keys from the X server."""
        app = self.app
        subprocess.run(["xdotool", "windowfocus", "--sync", app.window_id()], env=app.env, check=False)
        subprocess.run(["xdotool", "type", "--delay", "20", text], env=app.env, check=True)

    def test_a_folder_written_from_home_starts_there(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.click("#compose-folder")
        app.wait_for("document.activeElement?.id === 'compose-folder'")
        app.key("ctrl+a")
        self.type_keys("~/work/shop")
        app.wait_for("document.getElementById('compose-folder').value === '~/work/shop'")
        app.click("#compose-agent [data-id='shell']")
        app.click("#compose-start")
        try:
            app.wait_for("!document.getElementById('view-session').hidden", timeout=60)
        finally:
            app.screenshot("first-plain-home-folder")
        self.assertTrue(app.execute("return document.getElementById('compose-error').hidden;"))
        # The session is in the folder itself; its head writes it from "~"
        # as the sidebar does, with the whole path as its tip.
        app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        app.wait_for("document.querySelector('#sess-head .sess-cwd')?.textContent === '~/work/shop'")
        self.assertEqual(app.execute("return document.querySelector('#sess-head .sess-cwd').title;"), self.folder)
        app.send_keys(f"{TERM} .xterm-helper-textarea", "echo \"at:$PWD\"\ue007")
        app.wait_for(f"(document.querySelector('{TERM} .xterm-rows')?.textContent || '').includes('at:{self.folder}')",
                     timeout=60)

    def test_the_new_remote_computer_sheet_holds_the_focus(self):
        app = self.app
        app.open_settings_tab("hosts")
        app.click("#rs-add-computer")
        app.wait_for("!!document.querySelector('.rs-sheet') && " + FOCUS_IN_SHEET, timeout=30)
        app.screenshot("first-plain-remote-sheet")
        count = app.execute("return document.querySelectorAll('.rs-sheet button:not([disabled]), .rs-sheet input').length;")
        # Round the sheet and past its end: the focus never leaves it. (It is
        # read once the key has moved it: before, it is in the sheet anyway.)
        moved = "document.activeElement !== window.__tabFrom"
        for i in range(count + 2):
            app.execute("window.__tabFrom = document.activeElement;")
            app.key("Tab")
            app.wait_for(moved, timeout=10)
            self.assertTrue(app.execute(f"return {FOCUS_IN_SHEET};"), f"Tab {i + 1} left the sheet")
        app.execute("window.__tabFrom = document.activeElement;")
        app.key("shift+Tab")
        app.wait_for(f"{moved} && {FOCUS_IN_SHEET}", timeout=10)
        # A click on the sheet's own words leaves the focus on no control:
        # Escape still closes it, and the focus is back where it was.
        app.click(".rs-head h2")
        app.key("Escape")
        app.wait_for("!document.querySelector('.rs-sheet')", timeout=10)
        app.wait_for("document.activeElement?.id === 'rs-add-computer'", timeout=10)

    def test_the_tasks_tab_ends_its_wait(self):
        app = self.app
        app.click_until(f"#project-list [data-project={json.dumps(self.folder)}]",
                        "document.getElementById('app').dataset.view === 'project'")
        app.click_until("[data-project-tab='tasks']", "!!document.querySelector('.tk-ptab')")
        try:
            app.wait_for("(document.querySelector('.tk-ptab')?.textContent || '').includes('Tasks unknown: Ondrel did not answer.')",
                         timeout=60)
        finally:
            app.screenshot("first-plain-tasks-tab")
        self.assertNotIn("Checking…", app.text_content(".tk-ptab"))

    def test_the_rules_ask_for_the_update_without_ondrel(self):
        app = self.app
        app.click_until(f"#project-list [data-project={json.dumps(self.folder)}]",
                        "document.getElementById('app').dataset.view === 'project'")
        app.pointer_click("#view-project [data-project-settings]")
        sheet = ".ui-dialog.is-sheet"
        rules = f"(document.querySelector('{sheet} #pl-rules')?.textContent || '')"
        app.wait_for(f"{rules}.includes('Update Ondrel to edit rules here.')", timeout=60)
        app.screenshot("first-plain-rules")
        said = app.text_content(f"{sheet} #pl-rules")
        # Without Ondrel its capabilities lack the layers: the same notice as
        # for an old Ondrel, and the list under it gives its own update hint.
        self.assertIn("The update is in Settings › Ondrel. After it, you can add, change and remove project and "
                      "personal rules here; until then the rules below are read-only.", said)
        self.assertIn("Update to Ondrel 3.12.6 or newer to see the project's policies here.", said)
        self.assertTrue(app.execute(f"return !!document.querySelector('{sheet} #pl-rules [data-pl-act=\"update\"]');"))
        self.assertNotIn("Install Ondrel to edit rules here.", said)
        app.key("Escape")
        app.wait_for(f"!document.querySelector('{sheet}')")

    def test_y_a_palette_choice_leaves_the_focus_in_the_view_it_opened(self):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("document.activeElement?.id === 'pal-q'")
        self.type_keys("Tasks")
        app.wait_for("[...document.querySelectorAll('#pal-list [role=option]')].some(e => e.textContent.includes('Tasks'))")
        app.key("Return")
        app.wait_for("document.getElementById('app').dataset.view === 'tasks'")
        app.wait_for("!!document.activeElement?.closest('#view-tasks')", timeout=10)

    def test_z_ctrl_q_quits(self):
        app = self.app
        pid = app.app_pid()
        self.assertIsNotNone(pid)
        # The window may be gone before the key's release reaches it (the
        # press quit it): that ends xdotool with an error, and the check
        # below says whether the press did its work.
        try:
            app.key("ctrl+q")
        except subprocess.CalledProcessError:
            pass
        deadline = time.time() + 30
        while running(pid) and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(running(pid), "Ctrl+Q left the application running")


if __name__ == "__main__":
    unittest.main()
