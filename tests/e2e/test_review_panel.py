"""The review panel, the project's "Changes per session" and the turn cards,
with the real Claude Code in a terminal against the scripted model: a turn
writes x.md with Write and makes y.txt with Bash while the test changes
z.txt; the panel shows the agent's own files and the outside one, keeps
its Split layout, undoes the turn and puts it back; a comment written
while the agent works reaches it once the turn ends; a turn of five files
made by one shell command gets a card whose Undo waits for the agent, asks
first and offers Restore; a turn changed only from outside gets no card; a
run started from the panel's Run menu shows under the turn it ran in."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from base import _Display
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
CONV = "document.getElementById('conv-pane')"
FIVE = ["f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt"]


def stop_standin_daemon(pid_file):
    try:
        with open(pid_file) as f:
            os.kill(int(f.read().strip()), signal.SIGTERM)
    except (OSError, ValueError):
        pass


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class ReviewPanelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-rpanel-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.folder = os.path.join(cls.tmp, "home", "panel-project")
        script = [
            {"text": "Hello there."},
            # The first request streams slowly, so the test changes z.txt
            # while the turn runs and well before the command starts.
            {"tool_use": {"name": "Write", "input": {"file_path": os.path.join(cls.folder, "x.md"), "content": "alpha\nbeta\n"}},
             "delay": 0.7},
            {"tool_use": {"name": "Bash", "input": {"command": "printf 'y\\n' > y.txt", "description": "Make y"}}},
            {"text": "Turn one done."},
            {"text": "Working on the second message for a while.", "delay": 2.5},
            {"text": "Comments noted."},
            # One command writes all five files.
            {"tool_use": {"name": "Bash", "input": {"command": "for f in f1 f2 f3 f4 f5; do echo $f > $f.txt; done",
                                                    "description": "Write five"}}},
            {"text": "Five written."},
            {"text": "Still thinking about the fourth message.", "delay": 1.5},
            {"text": "Nothing to change here.", "delay": 1.0},
            # A turn held open until the test lets it go.
            {"tool_use": {"name": "Bash", "input": {"command": f"printf 'r\\n' > run.txt; while [ ! -e {cls.tmp}/go.flag ]; do sleep 0.2; done",
                                                    "description": "Wait"}}},
            {"text": "Checked."},
        ]
        cls.model = rig.start_model(script, cls.tmp)
        cls.addClassCleanup(cls.model.stop)
        cls.home = rig.ClaudeHome(cls.model, root=cls.tmp, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.home.close)
        # The companion stand-in lets the review show file texts.
        os.symlink(os.path.join(STANDIN_DIR, "ondrel"), os.path.join(cls.home.bin, "ondrel"))
        cls.addClassCleanup(stop_standin_daemon, os.path.join(cls.home.path, ".ondrel", "daemon.pid"))
        os.makedirs(os.path.join(cls.folder, ".claude"))
        with open(os.path.join(cls.folder, "z.txt"), "w") as f:
            f.write("zed\n")
        with open(os.path.join(cls.folder, "Makefile"), "w") as f:
            f.write("check:\n\t@echo checked-$$((6*7))\n")
        git = ["git", "-c", "user.name=t", "-c", "user.email=t@t"]
        subprocess.run(["git", "init", "-q"], cwd=cls.folder, check=True)
        subprocess.run(git + ["add", "-A"], cwd=cls.folder, check=True)
        subprocess.run(git + ["commit", "-qm", "one"], cwd=cls.folder, check=True)
        with open(os.path.join(cls.folder, ".claude", "settings.local.json"), "w") as f:
            json.dump({"permissions": {"allow": ["Write", "Bash"]}}, f)
        cls.home.trust(cls.folder)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "projects": [{"root": cls.folder, "name": "panel-project"}]}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    # ------------------------------------------------------------------ helpers

    def path(self, name):
        return os.path.join(self.folder, name)

    def wait(self, expr, what, timeout=90):
        try:
            return self.app.wait_for(expr, timeout=timeout)
        except AssertionError:
            self.app.screenshot("rpanel-failed")
            turns = json.dumps(self.turns()) if getattr(self, "sid", None) else ""
            self.fail(f"{what}; the turns are {turns}; the conversation shows:\n{self.app.execute(f'return {CONV}?.innerText;')}")

    def send(self, text):
        asked = len(self.model.requests("turn"))
        self.assertIn("ok", self.app.invoke("write_pty", {"id": self.sid, "data": text}))
        deadline = time.time() + 60
        while len(self.model.requests("turn")) == asked and time.time() < deadline:
            self.app.invoke("write_pty", {"id": self.sid, "data": "\r"})
            time.sleep(1.5)
        self.assertGreater(len(self.model.requests("turn")), asked, f"{text!r} did not reach the model")

    def review(self):
        answer = self.app.invoke("review_turns", {"id": self.sid, "cwd": self.folder, "host": None})
        self.assertIn("ok", answer, answer)
        return answer["ok"]

    def turns(self):
        return self.review()["turns"]

    @staticmethod
    def turn(turns, n):
        """Turn `n` of `turns`, or {} once it is gone (a turn that changed
        none of the agent's files is dropped when its end is marked)."""
        return next((t for t in turns if t["n"] == n), {})

    def send_turn(self, text, what):
        """Sends `text` and answers the number of the turn it opened. The
        turn before may still be open in the core while its agent already
        shows idle (its end is marked once the page has handled the end's
        event): the new turn is the open one from the core's next number on."""
        after = self.review()["next"]
        self.send(text)
        turns = self.wait_turns(lambda t: any(x["n"] >= after and x["end"] is None for x in t), what)
        return next(x["n"] for x in turns if x["n"] >= after)

    def wait_ended(self, n, what):
        """Turn `n` has its end marked: it is counted, or gone."""
        return self.wait_turns(lambda t: self.turn(t, n).get("end") is not None or not self.turn(t, n), what)

    def wait_turns(self, test, what, timeout=90):
        deadline = time.time() + timeout
        while time.time() < deadline:
            turns = self.turns()
            if test(turns):
                return turns
            time.sleep(0.3)
        self.fail(f"{what}: {json.dumps(self.turns())}")

    def wait_idle(self):
        self.wait(f"{CONV}?.querySelector('.conv-state')?.classList.contains('is-idle')", "the agent did not finish", 90)

    def toast_has(self, words, timeout=60):
        self.wait(harness.toast_shown(words),
                  f"no toast {words!r}", timeout)

    def card(self, files):
        """The card whose header says it changed `files` files (a JS expression)."""
        words = f"Changed {files} file" + ("" if files == 1 else "s")
        return f"[...document.querySelectorAll('#conv-pane .rvc')].find(c => c.querySelector('.rvc-t')?.textContent === {json.dumps(words)})"

    def palette(self, query, label):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        app.wait_for("!!document.querySelector('#pal-q')")
        app.send_keys("#pal-q", query)
        app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                     f".find(e => e.textContent.includes({json.dumps(label)})); if (o) o.click(); return !!o; }})()")

    def show_project_changes(self):
        """The project's Git tab, then its Changes per session view."""
        self.palette("panel-project", "panel-project")
        self.app.wait_for("document.getElementById('app').dataset.view === 'project'")
        self.wait("(() => { const t = document.querySelector('[data-project-tab=\"review\"]')"
                  " || document.querySelector('[data-project-tab=\"git\"]'); if (t) t.click();"
                  " return !!document.querySelector('.rv-prow'); })()", "no rows in Changes per session", 40)

    def open_panel(self, turn):
        """Opens the panel on a turn from its row in the project's Changes per session."""
        self.show_project_changes()
        row = f"[...document.querySelectorAll('.rv-prow')].find(b => b.dataset.rvTurn === '{turn}')"
        self.wait(f"!!{row}", f"no row for turn {turn}")
        self.app.execute(f"{row}.click();")
        self.wait("!!document.querySelector('#rv .rv-file')", "the panel did not list the files")

    # ------------------------------------------------------------------ the test

    def test_panel_cards_and_comments(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.folder, "Hello.")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")
        self.sid = app.wait_for("document.querySelector('#side-sessions [data-session]')?.dataset.session")
        self.wait(f"({CONV}?.innerText || '').includes('Hello there.')", "the first answer did not show", 120)
        self.wait_idle()

        # A turn of Write and Bash while z.txt changes from outside.
        first = self.send_turn("Write x and y.", "no open turn")
        with open(self.path("z.txt"), "w") as f:
            f.write("changed by the test\n")
        self.wait(f"({CONV}?.innerText || '').includes('Turn one done.')", "the turn did not end", 120)
        turns = self.wait_turns(lambda t: self.turn(t, first).get("files") is not None, "the turn was not counted")
        counted = self.turn(turns, first)
        self.assertEqual((counted["files"], counted["outside"]), (2, 1), counted)
        self.wait_idle()

        # Its card, and the panel: own files and the outside one.
        self.wait(f"!!{self.card(2)}", "no card for the turn")
        self.open_panel(first)
        own = app.execute("return [...document.querySelectorAll('#rv .rv-own .rv-file')].map(b => b.dataset.rvPath);")
        outside = app.execute("return [...document.querySelectorAll('#rv .rv-outside .rv-file')].map(b => b.dataset.rvPath);")
        self.assertEqual(sorted(own), ["x.md", "y.txt"])
        self.assertEqual(outside, ["z.txt"])
        self.assertIn("Changed outside this agent", app.text_content("#rv .rv-outside .rv-h"))
        self.assertIn(f"Turn {first}", app.text_content("#rv .rv-turn-t"))

        # The diff view; Split is kept across a reopening.
        app.click("#rv .rv-file[data-rv-path='x.md']")
        self.wait("!!document.querySelector('#rv .rv-diff .cm-editor')", "no diff view")
        app.click("#rv-mode [data-id='split']")
        self.wait("!!document.querySelector('#rv .rv-diff .cm-mergeView')", "no split view")
        self.assertEqual(app.execute("return localStorage.getItem('cloud.review.mode');"), "split")
        app.click("#rv-back")
        app.wait_for("!document.getElementById('rv')")
        self.open_panel(first)
        self.wait("!!document.querySelector('#rv .rv-diff .cm-mergeView')", "Split was not kept")
        app.screenshot("rpanel-split")
        app.click("#rv-mode [data-id='unified']")
        self.wait("!document.querySelector('#rv .rv-diff .cm-mergeView') && !!document.querySelector('#rv .rv-diff .cm-editor')",
                  "no unified view")
        # The line break that ends the file's last line starts no numbered line.
        numbers = app.execute("return [...document.querySelectorAll('#rv .rv-diff .cm-lineNumbers .cm-gutterElement')]"
                              ".filter(e => e.style.visibility !== 'hidden').map(e => e.textContent);")
        self.assertEqual(numbers, ["1", "2", ""])

        # Undo this turn and put it back: the files on disk follow.
        app.click("#rv-undo")
        self.toast_has("2 files put back to before the turn.")
        self.assertFalse(os.path.exists(self.path("x.md")))
        self.assertFalse(os.path.exists(self.path("y.txt")))
        self.assertEqual(open(self.path("z.txt")).read(), "changed by the test\n")
        self.wait("!!document.getElementById('rv-putback')", "no Put the turn back")
        app.click("#rv-putback")
        self.toast_has("2 files put back.")
        self.assertEqual(open(self.path("x.md")).read(), "alpha\nbeta\n")
        self.assertEqual(open(self.path("y.txt")).read(), "y\n")
        app.click("#rv-back")
        app.wait_for("!document.getElementById('rv')")

        # A comment written while the agent works goes once its turn ended.
        self.send_turn("Take your time.", "the slow turn did not open")
        self.open_panel(first)
        app.click("#rv .rv-file[data-rv-path='x.md']")
        self.wait("!!document.querySelector('#rv .rv-diff .cm-line')", "no lines in the diff")
        app.click("#rv .rv-diff .cm-content .cm-line")
        self.wait("!!document.getElementById('rv-comment')", "no composer")
        self.assertIn("Comment on line 1", app.text_content("#rv .rv-composer-h"))
        # The key named is the one that adds it here.
        self.assertIn("Ctrl+↩ adds it", app.text_content("#rv .rv-composer-f"))
        app.send_keys("#rv-comment", "Use a title here.")
        # The project's changes shown meanwhile, the session shown again
        # finds its panel with the comment being written.
        self.show_project_changes()
        app.open_session(self.sid, inspector=False)
        self.wait("document.getElementById('rv')?.hidden === false"
                  " && document.getElementById('rv-comment')?.value === 'Use a title here.'", "the panel did not come back")
        app.click("#rv-add")
        self.wait("document.getElementById('rv-send')?.textContent.includes('Send 1 comment')", "the comment was not added")
        self.wait("!!document.querySelector('#rv .rv-diff .rv-commented')", "the commented line is not marked")
        app.click("#rv-send")
        self.toast_has("The comments go to ")
        self.assertIn("Waits · 1 comment", app.text_content("#rv-send"))
        self.wait(f"({CONV}?.innerText || '').includes('Comments noted.')", "the comments did not reach the agent", 120)
        body = json.dumps(self.model.requests("turn")[-1]["body"], ensure_ascii=False)
        for words in (f"Review comments on your changes in turn {first} — please address each one:",
                      "x.md:1\\n  > alpha\\n  Use a title here."):
            self.assertIn(words, body)
        app.click("#rv-back")
        self.wait_idle()

        # Five files: three rows and "Show 2 more files".
        self.send("Write five files.")
        self.wait(f"({CONV}?.innerText || '').includes('Five written.')", "the five files were not written", 120)
        self.wait_idle()
        five = self.card(5)
        self.wait(f"!!{five} && {five}.querySelectorAll('.rvc-row').length === 3", "no card of five files")
        self.assertEqual(app.execute(f"return {five}.querySelector('.rvc-more').textContent;"), "Show 2 more files")
        app.execute(f"{five}.querySelector('.rvc-more').click();")
        self.wait(f"{five}.querySelectorAll('.rvc-row').length === 5", "the other files did not show")
        # The conversation, longer than its pane by now, follows the newest
        # turn down to its card.
        items = "document.querySelector('#conv-pane .conv-items')"
        self.wait(f"(() => {{ const l = {items}, c = {five}; if (!l || !c || l.scrollHeight <= l.clientHeight) return false;"
                  " const a = l.getBoundingClientRect(), b = c.getBoundingClientRect();"
                  " return b.top >= a.top - 1 && b.bottom <= a.bottom + 1; })()", "the card of five files is not in view")

        # While the agent works, Undo waits; the person scrolled up to read
        # stays where she is as the next turn comes in.
        app.execute(f"{items}.scrollTop = 40;")
        think = self.send_turn("Think a little.", "the thinking turn did not open")
        self.wait(f"{five}?.querySelector('[data-rvc-act=undo]')?.disabled === true", "Undo was not disabled")
        self.assertEqual(app.execute(f"return {five}.querySelector('[data-rvc-act=undo]').title;"), "Available when the turn ends")
        self.wait(f"({CONV}?.innerText || '').includes('Still thinking about the fourth message.')", "the slow answer did not show")
        self.assertEqual(app.execute(f"return {items}.scrollTop;"), 40)
        self.wait_idle()
        self.wait_ended(think, "the turn did not end")

        # Undo asks first, then offers Restore; Restore brings the files back.
        self.wait(f"{five}?.querySelector('[data-rvc-act=undo]')?.disabled === false", "Undo stayed disabled")
        app.execute(f"{five}.querySelector('[data-rvc-act=undo]').click();")
        self.wait("!!document.querySelector('.ui-dialog')", "Undo did not ask")
        self.assertIn("Undo the changes of this turn?", app.text_content(".ui-dialog h2"))
        app.click(".ui-dialog [data-action='undo']")
        self.toast_has("5 files put back to before the turn.")
        for name in FIVE:
            self.assertFalse(os.path.exists(self.path(name)), name)
        self.wait(f"{five}?.querySelector('.rvc-m')?.textContent === 'Undone' && !!{five}.querySelector('[data-rvc-act=restore]')",
                  "no Restore after the undo")
        app.screenshot("rpanel-card-undone")
        app.execute(f"{five}.querySelector('[data-rvc-act=restore]').click();")
        self.toast_has("5 files put back in.")
        for name in FIVE:
            self.assertTrue(os.path.exists(self.path(name)), name)

        # A turn changed only from outside gets no card.
        cards = app.execute("return document.querySelectorAll('#conv-pane .rvc').length;")
        quiet = self.send_turn("Nothing to do.", "the last turn did not open")
        with open(self.path("z.txt"), "w") as f:
            f.write("changed again\n")
        self.wait(f"({CONV}?.innerText || '').includes('Nothing to change here.')", "the last turn did not end", 120)
        self.wait_idle()
        # The core keeps no turn that changed none of the agent's files.
        turns = self.wait_ended(quiet, "the last turn's end was not marked")
        five_n = max(t["n"] for t in turns if t["files"] == 5)
        self.assertFalse([t for t in turns if t["n"] > five_n and t["files"]], json.dumps(turns))
        self.assertEqual(app.execute("return document.querySelectorAll('#conv-pane .rvc').length;"), cards)

        # The project's "Changes per session" lists the turns and opens one.
        self.show_project_changes()
        titles = app.execute("return [...document.querySelectorAll('.rv-prow .rv-prow-t')].map(e => e.textContent);")
        self.assertIn(f"Turn {first} · 2 files changed", titles)
        app.screenshot("rpanel-project")
        app.execute(f"[...document.querySelectorAll('.rv-prow')].find(b => b.dataset.rvTurn === '{first}').click();")
        self.wait(f"!!document.querySelector('#rv .rv-file') && document.querySelector('#rv .rv-turn-t').textContent.startsWith('Turn {first}')",
                  "the row did not open the panel")

        # A run from the panel's Run menu shows under the turn it ran in, and
        # its Output opens the Shell view.
        held = self.send_turn("Run the checks.", "the held turn did not open")
        self.wait("(() => { const t = document.querySelector('#rv .rv-turn-t'); if (!t) return false;"
                  " if (t.textContent.endsWith('· running')) return true; document.getElementById('rv-later')?.click(); return false; })()",
                  "the panel did not reach the running turn")
        self.assertEqual(app.execute("return document.querySelector('#rv .rv-runs').hidden;"), True)
        app.click("#rv-run")
        app.wait_for("document.querySelectorAll('.ui-menu .ui-menu-i').length === 1")
        app.click(".ui-menu .ui-menu-i[data-i='0']")
        self.wait("(document.querySelector('#rv .rv-runs')?.textContent || '').includes('Passed')", "no run under the turn", 90)
        self.assertIn("make check", app.text_content("#rv .rv-runs"))
        # Opened again, the menu marks no target as chosen and starts at its first.
        app.click("#rv-run")
        app.wait_for("document.querySelectorAll('.ui-menu .ui-menu-i').length === 1")
        self.assertEqual(app.execute("return [document.querySelectorAll('.ui-menu [aria-checked], .ui-menu .ui-menu-check svg').length,"
                                     " document.activeElement?.dataset.i];"), [0, "0"])
        app.key("Escape")
        app.wait_for("!document.querySelector('.ui-menu')")
        with open(os.path.join(self.tmp, "go.flag"), "w"):
            pass
        self.wait_turns(lambda t: self.turn(t, held).get("end") is not None and self.turn(t, held)["files"] == 1,
                        "the held turn did not end")
        self.wait("!document.querySelector('#rv .rv-turn-t')?.textContent.endsWith('· running')"
                  " && (document.querySelector('#rv .rv-runs')?.textContent || '').includes('Passed')", "the run left its ended turn")
        app.screenshot("rpanel-runs")

        app.click("#rv .rv-runs [data-run-output]")
        self.wait("!document.getElementById('rv') && (document.querySelector('#shell-tablist .ui-tab.is-on')?.textContent || '').startsWith('Shell · ')",
                  "Output did not show the Shell view")


if __name__ == "__main__":
    unittest.main()
