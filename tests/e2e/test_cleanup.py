"""Ending a session well in the real application: a shell session in its
own worktree runs a web server; the session's processes are recorded, and
its clean-up keeps the worktree while another terminal or an ignored .env
is there, then removes it and stops the server on its port; a worktree
deleted by hand cleans up to nothing. Marking the current session done
with the shortcut shows the toast with Undo, records it in the lifecycle
file and ends its shell; Undo starts the session again from its record."""
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest

import harness
from base import _Display

ENTER = "\ue007"
TERM = ".shell-term:not([hidden])"
GIT_ENV = {"GIT_AUTHOR_NAME": "T", "GIT_AUTHOR_EMAIL": "t@example.invalid", "GIT_COMMITTER_NAME": "T",
           "GIT_COMMITTER_EMAIL": "t@example.invalid", "GIT_CONFIG_NOSYSTEM": "1"}


def sh(script, cwd):
    env = dict(os.environ, **GIT_ENV, HOME=cwd)
    return subprocess.run(["bash", "-ec", script], cwd=cwd, env=env, check=True, capture_output=True,
                          text=True).stdout


def shell_of(sid):
    """Whether a process of the session runs (its terminal's environment names it)."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if f"ONDREL_WS_SESSION={sid}".encode() in f.read().split(b"\0"):
                    return True
        except OSError:
            pass
    return False


class CleanupTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-cleanup-")
        home = os.path.join(cls.root, "home")
        os.makedirs(home)
        with open(os.path.join(home, ".bash_profile"), "w") as f:
            f.write("PS1='$ '\n")
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        # origin.git, the main checkout and the worktree wt on branch feat.
        cls.proj = os.path.join(home, "proj")
        os.makedirs(cls.proj)
        sh("git init -q --bare -b main origin.git && git clone -q origin.git main 2>/dev/null && cd main && "
           "printf '.env\\n' > .gitignore && git add .gitignore && git commit -qm one && git push -q origin main && "
           "git remote set-head origin main && git worktree add -q -b feat ../wt", cls.proj)
        cls.wt = os.path.join(cls.proj, "wt")

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def hold(self, sid):
        sh(f"printf 'session=%s\\nmade=%s\\n' '{sid}' \"$(git rev-parse HEAD)\" > "
           "\"$(git rev-parse --git-dir)/ondrel-holder\"", self.wt)

    def start_shell(self, folder):
        if self.app.execute("return document.getElementById('view-compose').hidden;"):
            self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];", folder)
        self.app.click("#compose-agent [data-id='shell']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        return self.app.execute("return document.querySelector('#side-sessions [aria-current]').dataset.session;")

    def type(self, text):
        self.app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))

    def cleanup(self, sid, own, folder=None):
        r = self.app.invoke("session_cleanup", {"path": folder or self.wt, "host": None, "id": sid,
                                                "worktree": True, "keepBranch": False, "ports": True,
                                                "own": own})
        self.assertIn("ok", r, f"session_cleanup failed: {r}")
        return r

    def test_1_cleanup_keeps_then_removes_the_worktree_and_stops_the_server(self):
        sid = self.start_shell(self.wt)
        self.hold(sid)
        self.type("python3 -m http.server 0 --bind 127.0.0.1\n")
        # Read in the look that finds it: the rows may be drawn again (or
        # the line wrapped) by the next look.
        port = int(self.app.wait_for(
            f"(document.querySelector('{TERM} .xterm-rows')?.textContent.match(/Serving HTTP.*?port (\\d+)/) || [])[1]",
            timeout=60))

        own = self.app.invoke("lifecycle_own", {"id": sid})["ok"]
        self.assertGreaterEqual(len(own), 2)
        server = [p for p in own if b"http.server" in open(f"/proc/{p}/cmdline", "rb").read()]
        self.assertEqual(len(server), 1)
        self.app.screenshot("cleanup-server-running")

        # A second terminal in the folder keeps the worktree.
        other = subprocess.Popen(["sleep", "600"], cwd=self.wt)
        try:
            out = self.cleanup(sid, own)["ok"]
        finally:
            other.kill()
            other.wait()
        self.assertEqual(out["kept"], f"another session or terminal works in it (sleep {other.pid})")
        self.assertFalse(out["removed"])
        self.assertEqual(out["ports_note"], "the worktree was kept")

        # So does an ignored .env.
        self.hold(sid)
        with open(os.path.join(self.wt, ".env"), "w") as f:
            f.write("TOKEN=x\n")
        self.assertEqual(self.cleanup(sid, own)["ok"]["kept"], "it has local files git ignores: .env")
        os.remove(os.path.join(self.wt, ".env"))

        # Removed: the server is sent TERM and its port reported.
        self.hold(sid)
        out = self.cleanup(sid, own)["ok"]
        self.assertTrue(out["removed"], out)
        self.assertEqual(out["branch"], "feat")
        self.assertEqual(out["freed"], [{"pid": server[0], "ports": [port]}])
        self.assertFalse(os.path.exists(self.wt))
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and os.path.exists(f"/proc/{server[0]}"):
            time.sleep(0.1)
        self.assertFalse(os.path.exists(f"/proc/{server[0]}"))
        self.app.screenshot("cleanup-server-stopped")

        # A worktree deleted by hand: an empty outcome, for an empty id too
        # (its scan runs all the same).
        for who in (sid, ""):
            self.assertEqual(self.cleanup(who, own)["ok"],
                             {"freed": [], "ports_note": "", "removed": False, "branch": "", "branch_kept": False,
                              "kept": "", "main": "", "tip": "", "made": ""}, who)

    def test_2_the_shortcut_marks_the_session_done_with_undo(self):
        folder = os.path.join(self.proj, "main")
        sid = self.start_shell(folder)
        self.type("MARK=kept-$((40+2))\n")
        self.app.execute("document.activeElement && document.activeElement.blur();")
        self.app.key("ctrl+shift+m")
        self.app.wait_for("document.querySelector('.ui-toast .ui-toast-t')?.textContent.includes('is done.')")
        self.assertEqual(self.app.text(".ui-toast .ui-toast-t"),
                         "main is done. Restore it any time from Done and snoozed.")
        self.app.wait_for(f"!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")
        self.app.screenshot("cleanup-done-toast")
        path = os.path.join(self.app.data_dir, "sessions-lifecycle.json")
        doc = {}
        for _ in range(100):
            try:
                with open(path) as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                pass
            if doc.get("done"):
                break
            time.sleep(0.1)
        self.assertEqual([e["id"] for e in doc["done"]], [sid])
        self.assertEqual(doc["done"][0]["why"], "hand")
        self.assertNotIn("own", doc["done"][0])
        self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        # The session is closed with the mark: its shell ends while the
        # toast still shows.
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline and shell_of(sid):
            time.sleep(0.1)
        self.assertFalse(shell_of(sid))
        self.assertTrue(self.app.execute("return !!document.querySelector('.ui-toast [data-act]');"))

        row = f'#side-sessions [data-session="{sid}"]'
        self.app.pointer_click(".ui-toast [data-act]")
        self.app.wait_for(f"!!document.querySelector({json.dumps(row)})")
        self.app.wait_for("document.querySelector('.ui-toast .ui-toast-t')?.textContent === 'main restored'")
        # Started again from its record: a new shell, without what was set
        # in the old one.
        self.app.wait_for(f"document.querySelector({json.dumps(row)})?.textContent.includes('Shell · running')", timeout=30)
        self.app.pointer_click(row)
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        self.type('echo "[$MARK]"\n')
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes('[]')", timeout=30)
        self.assertTrue(shell_of(sid))
        for _ in range(100):
            with open(path) as f:
                doc = json.load(f)
            if not doc["done"]:
                break
            time.sleep(0.1)
        self.assertEqual(doc["done"], [])
        self.app.screenshot("cleanup-restored")

        # Done again and restored from the sheet, it starts again (and the
        # sheet is empty for the tests after).
        self.app.execute("document.activeElement && document.activeElement.blur();")
        self.app.key("ctrl+shift+m")
        self.app.wait_for(f"!document.querySelector({json.dumps(row)})")
        # The pointer resting on its toast keeps it past its 8 seconds; it
        # closes once the pointer has gone.
        self.app.pointer_rest(".ui-toast [data-act]")
        time.sleep(9)
        self.assertEqual(self.app.text(".ui-toast .ui-toast-t"),
                         "main is done. Restore it any time from Done and snoozed.")
        self.app.pointer_rest("#side-compose")
        self.app.wait_for("!document.querySelector('.ui-toast')", timeout=30)
        # Its clean-up follows (a redraw of the sheet that could take the click).
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            with open(path) as f:
                doc = json.load(f)
            if doc["done"] and doc["done"][0].get("cleaned"):
                break
            time.sleep(0.1)
        self.assertTrue(doc["done"][0].get("cleaned"), doc)
        self.start_shell(folder)
        self.choose("Done and snoozed…")
        self.app.pointer_click(f"#life-sheet [data-life-restore='{sid}']")
        self.app.wait_for(f"document.querySelector({json.dumps(row)})?.textContent.includes('Shell · running')", timeout=30)
        self.app.key("Escape")
        self.app.wait_for("!document.getElementById('life-sheet')")

    def choose(self, label):
        self.app.click_until("#sess-life", "!!document.querySelector('.ui-menu')")
        self.app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === arguments[0]).click();",
                         label)

    def test_3_snooze_from_the_session_menu_and_wake_it_from_the_sheet(self):
        sid = self.start_shell(os.path.join(self.proj, "main"))
        # The head redraws as the new shell's first reads land; a click then can be lost.
        self.assertEqual(self.app.text("#sess-life"), "Done, snooze, cleanup")
        self.app.click_until("#sess-life", "!!document.querySelector('.ui-menu')")
        labels = self.app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-l')]"
                                  ".map(l => l.firstChild.textContent);")
        self.assertEqual(labels, ["Mark done", "Snooze", "Done and snoozed…", "Cleanup rule for main…"])
        # Snooze opens its presets beside it; Escape closes only them.
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.ui-menu')")
        self.choose("Snooze")
        self.app.wait_for("!!document.querySelector('.ui-menu.is-sub')")
        presets = self.app.execute("return [...document.querySelectorAll('.ui-menu.is-sub .ui-menu-l')]"
                                   ".map(l => l.firstChild.textContent);")
        self.assertEqual(presets[0], "In 1 hour")
        self.assertEqual(presets[-1], "Custom…")
        self.assertIn("Tomorrow", presets)
        self.app.screenshot("cleanup-session-menu")
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.ui-menu.is-sub') && !!document.querySelector('.ui-menu')")
        self.app.key("Escape")
        self.app.wait_for("!document.querySelector('.ui-menu')")
        self.choose("Snooze")
        self.app.wait_for("!!document.querySelector('.ui-menu.is-sub')")
        self.app.execute("[...document.querySelectorAll('.ui-menu.is-sub .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === 'In 1 hour').click();")
        self.app.wait_for("document.querySelector('.ui-toast .ui-toast-t')?.textContent.startsWith('main snoozed until ')")
        self.app.wait_for(f"!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")

        # The sheet lists it with its time; Wake now brings it back.
        other = self.start_shell(os.path.join(self.proj, "main"))
        self.choose("Done and snoozed…")
        self.app.wait_for("!!document.querySelector('#life-sheet [data-life-wake]')")
        self.assertIn("Until ", self.app.text("#life-sheet"))
        self.assertIn("No done sessions.", self.app.text("#life-sheet"))
        self.app.screenshot("cleanup-sheet")
        self.app.click("#life-sheet [data-life-wake]")
        self.app.wait_for("document.querySelector('#life-sheet').textContent.includes('No snoozed sessions.')")
        self.app.wait_for(f"!!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")
        self.assertNotEqual(other, sid)
        # Back on its own record, it is logged as resumed, once.
        deadline = time.time() + 30
        resumed = []
        while time.time() < deadline and not resumed:
            events = self.app.invoke("logbook_query", {"kind": "session.started", "limit": 100})["ok"]["events"]
            resumed = [e for e in events if e.get("key") == sid and e.get("state") == "Resumed"]
            time.sleep(0.3)
        time.sleep(1)
        events = self.app.invoke("logbook_query", {"kind": "session.started", "limit": 100})["ok"]["events"]
        states = [e.get("state") for e in events if e.get("key") == sid]
        self.assertEqual((len(states), states.count("Resumed")), (2, 1), events)


    def test_4_a_woken_session_that_cannot_start_is_snoozed_again(self):
        # The sheet of the test before is closed first.
        if self.app.execute("return !!document.getElementById('life-sheet');"):
            self.app.key("Escape")
            self.app.wait_for("!document.getElementById('life-sheet')")
        folder = os.path.join(self.root, "home", "gone")
        os.makedirs(folder)
        sid = self.start_shell(folder)
        self.choose("Snooze")
        self.app.wait_for("!!document.querySelector('.ui-menu.is-sub')")
        self.app.execute("[...document.querySelectorAll('.ui-menu.is-sub .ui-menu-i')]"
                         ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === 'In 1 hour').click();")
        self.app.wait_for(f"!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")
        # Its folder goes while it sleeps: woken, it cannot start there.
        shutil.rmtree(folder)
        self.start_shell(os.path.join(self.proj, "main"))
        self.choose("Done and snoozed…")
        self.app.wait_for("!!document.querySelector('#life-sheet [data-life-wake]')")
        self.app.click("#life-sheet [data-life-wake]")
        self.app.wait_for(harness.toast_shown("gone could not start again; it is snoozed for another hour."), timeout=30)
        self.app.wait_for("!!document.querySelector('#life-sheet [data-life-wake]')")
        self.assertIn("Until ", self.app.text("#life-sheet"))
        self.app.wait_for(f"!document.querySelector('#side-sessions [data-session=\"{sid}\"]')")
        self.assertFalse(shell_of(sid))


class BackFromSnoozeTest(unittest.TestCase):
    """A snooze that fell due while the app was closed brings its session
    back at start, with the Back badge on its row until it is shown; one
    whose session is listed already is snoozed again without the badge."""

    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-back-")
        home = os.path.join(cls.root, "home")
        cls.folder = os.path.join(home, "napping")
        os.makedirs(cls.folder)
        with open(os.path.join(home, ".bash_profile"), "w") as f:
            f.write("PS1='$ '\n")
        now = int(time.time() * 1000)
        rec = {"id": "napper-1", "name": "napper", "kind": "shell", "cwd": cls.folder}
        twin = {"id": "twin-1", "name": "twin", "kind": "shell", "cwd": cls.folder}
        doc = {"v": 1, "done": [], "snoozed": {"napper-1": {"id": "napper-1", "rec": rec, "at": now - 7200000,
                                                            "until": now - 60000},
                                               "twin-1": {"id": "twin-1", "rec": twin, "at": now - 7200000,
                                                          "until": now - 60000}},
               "back": {}, "rules": {}, "active": {}}
        cls.data = os.path.join(home, ".local", "share", "com.ondrel.workspace")
        os.makedirs(cls.data)
        with open(os.path.join(cls.data, "sessions-lifecycle.json"), "w") as f:
            json.dump(doc, f)
        with open(os.path.join(cls.data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "sessions": [twin]}, f)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def test_the_row_shows_back_until_the_session_is_shown(self):
        row = "#side-sessions [data-session=\"napper-1\"]"
        self.app.wait_for(harness.toast_shown("napper is back"), timeout=30)
        self.app.wait_for(f"[...document.querySelectorAll('{row} .ui-badge')].some(b => b.textContent === 'Back')")
        self.assertEqual(self.app.execute(
            f"return [...document.querySelectorAll('{row} .ui-badge')].find(b => b.textContent === 'Back').title;"),
            "Back from a snooze")
        self.app.screenshot("cleanup-back-badge")
        self.app.click(row)
        self.app.wait_for(f"![...document.querySelectorAll('{row} .ui-badge')].some(b => b.textContent === 'Back')")

    def test_the_twin_listed_already_is_snoozed_again_without_the_mark(self):
        # Runs after the test above, so napper has come back by now.
        path = os.path.join(self.data, "sessions-lifecycle.json")
        deadline = time.time() + 20
        while True:
            with open(path) as f:
                doc = json.load(f)
            if doc["snoozed"].get("twin-1", {}).get("until", 0) > time.time() * 1000 or time.time() > deadline:
                break
            time.sleep(0.2)
        self.assertGreater(doc["snoozed"]["twin-1"]["until"], time.time() * 1000)
        self.assertNotIn("twin-1", doc["back"])
        twin = "#side-sessions [data-session=\"twin-1\"]"
        self.app.wait_for(f"!!document.querySelector('{twin}')")
        self.assertFalse(self.app.execute(
            f"return [...document.querySelectorAll('{twin} .ui-badge')].some(b => b.textContent === 'Back');"))


if __name__ == "__main__":
    unittest.main()
