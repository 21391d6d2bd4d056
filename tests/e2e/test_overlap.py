"""The check before an agent's edit, end to end: three Claude Code sessions
of the application (the main checkout and two linked worktrees of one
repository) and the real Claude Code, run with the application's hook
settings against the scripted model. The first edit of a file goes through
at once; the second session's edit of the same file raises a card in its
session view and lands after "Go ahead"; the third session's edit is
refused after "Pause this one" and Claude Code hands the refusal to the
model; an edit nobody answers gets "ask" once the (shortened) wait ends;
Bash and Read are answered at once with no decision."""
import itertools
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest

import harness
from base import _Display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

# The window is elsewhere, and desktop notices are recorded instead of shown.
AWAY = """
window.__notices = [];
window.Notification = class {
  constructor(title, o) { window.__notices.push([title, (o && o.body) || '']); }
  static get permission() { return 'granted'; }
  static requestPermission() { return Promise.resolve('granted'); }
};
window.__hasFocus = Document.prototype.hasFocus;
Document.prototype.hasFocus = () => false;
"""
WAIT_SECONDS = 6


def write_turns(path, text):
    return [{"text": "Writing.", "tool_use": {"name": "Write", "input": {"file_path": path, "content": text}}},
            {"text": "Finished."}]


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class OverlapTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-overlap-")
        cls.addClassCleanup(shutil.rmtree, cls.root, ignore_errors=True)
        cls.repo = os.path.join(cls.root, "repo")
        os.makedirs(cls.repo)
        git = lambda *a: subprocess.run(["git", "-C", cls.repo, *a], check=True, capture_output=True)  # noqa: E731
        git("init", "-q")
        with open(os.path.join(cls.repo, "README"), "w") as f:
            f.write("one\n")
        git("add", ".")
        git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "one")
        cls.wt1 = os.path.join(cls.root, "wt1")
        cls.wt2 = os.path.join(cls.root, "wt2")
        git("worktree", "add", "-q", "-b", "b1", cls.wt1)
        git("worktree", "add", "-q", "-b", "b2", cls.wt2)
        cls.script = (write_turns(os.path.join(cls.repo, "shared.txt"), "from main\n")
                      + write_turns(os.path.join(cls.wt1, "shared.txt"), "from wt1\n")
                      + write_turns(os.path.join(cls.wt2, "shared.txt"), "from wt2\n"))
        cls.model = rig.start_model(cls.script, cls.root)
        cls.addClassCleanup(cls.model.stop)
        cls.claude_home = rig.ClaudeHome(cls.model, root=cls.root, exports={"CLAUDE_CODE_MAX_RETRIES": "1"})
        cls.addClassCleanup(cls.claude_home.close)
        # The application's own sessions find no Claude Code: their terminals
        # stay open in a shell and their agents never end, so they are live
        # sessions that take no turn of the model. The edits come from Claude Code runs of this test
        # typed into the sessions' terminals.
        app_home = os.path.join(cls.root, "apphome")
        os.makedirs(app_home)
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(app_home, name), "w") as f:
                f.write("PS1='$ '\n")
        cls.app = harness.App(_Display(), home=app_home,
                              env={"SHELL": "/bin/bash", "ONDREL_OVERLAP_WAIT_SECONDS": str(WAIT_SECONDS)})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.runs = itertools.count()
        cls.sessions = {}
        for key, folder in (("main", cls.repo), ("wt1", cls.wt1), ("wt2", cls.wt2)):
            cls.sessions[key] = cls.compose(folder, f"Edit shared in {key}")
        # Their terminals take input once they run.
        for sid in cls.sessions.values():
            deadline = time.monotonic() + 60
            while "ok" not in cls.app.invoke("write_pty", {"id": sid, "data": ""}):
                assert time.monotonic() < deadline, f"the terminal of {sid} did not start"
                time.sleep(0.1)

    @classmethod
    def compose(cls, folder, goal):
        app = cls.app
        # The sidebar redraws as the sessions started before come up, which
        # can take the click: it is repeated until the composer shows.
        if app.execute("return document.getElementById('view-compose').hidden;"):
            app.click_until("#side-compose", "!document.getElementById('view-compose').hidden", in_page=True)
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
        app.click("#compose-agent [data-id='claude']")
        before = set(app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')]"
                                 ".map(r => r.dataset.session);"))
        app.click("#compose-start")
        app.wait_for("!document.getElementById('view-session').hidden")
        return app.wait_for("[...document.querySelectorAll('#side-sessions [data-session]')]"
                            f".map(r => r.dataset.session).find(id => !{json.dumps(sorted(before))}.includes(id))")

    def settings(self):
        return os.path.join(self.app.data_dir, "claude-hooks.json")

    def run_settings(self):
        """The application's hook settings without SessionEnd: each `claude
        -p` run stands for one turn of a session that goes on, so its end
        does not end the session (an ended session is not live and does not
        clash)."""
        with open(self.settings()) as f:
            settings = json.load(f)
        settings.get("hooks", {}).pop("SessionEnd", None)
        path = os.path.join(self.root, "run-settings.json")
        with open(path, "w") as f:
            json.dump(settings, f)
        return path

    def in_session(self, session, folder, command, timeout=300):
        """Runs a shell command in the session's own terminal, in `folder`, as
        its agent's hooks run there (the application hears a session only
        from its own processes): returncode, stdout, stderr and seconds."""
        tag = os.path.join(self.root, f"run-{next(self.runs)}")
        line = (f"cd {shlex.quote(folder)}; s=$(date +%s.%N); ( {command} ) > {tag}.out 2> {tag}.err; "
                f"echo $? $s $(date +%s.%N) > {tag}.tmp; mv {tag}.tmp {tag}.rc\r")
        self.assertIn("ok", self.app.invoke("write_pty", {"id": session, "data": line}))
        deadline = time.monotonic() + timeout
        while not os.path.exists(f"{tag}.rc"):
            self.assertLess(time.monotonic(), deadline, command)
            time.sleep(0.05)
        code, began, ended = open(f"{tag}.rc").read().split()
        return types.SimpleNamespace(returncode=int(code), stdout=open(f"{tag}.out").read(),
                                     stderr=open(f"{tag}.err").read(), seconds=float(ended) - float(began))

    def claude(self, folder, session):
        """One `claude -p` run in the folder in the application's session."""
        env = " ".join(shlex.quote(f"{k}={v}") for k, v in self.claude_home.env().items())
        return self.in_session(session, folder, f"env {env} {shlex.quote(rig.claude_binary())} -p 'Write the file.' "
                                                f"--settings {shlex.quote(self.run_settings())} --allowedTools Write")

    def in_background(self, folder, session):
        out = {}
        t = threading.Thread(target=lambda: out.update(r=self.claude(folder, session)))
        t.start()
        return t, out

    def open_session(self, sid):
        self.app.click(f"#side-sessions [data-session='{sid}']")
        self.app.wait_for("!document.getElementById('view-session').hidden")

    def wait_card(self, sid, timeout=120):
        self.open_session(sid)
        return self.app.wait_for("document.querySelector('#ctx-clashes .ctx-clash') !== null", timeout=timeout)

    def click_card(self, label):
        # The card may first be drawn for the session shown before and then
        # again for this one, whose own wording the button takes.
        find = f"[...document.querySelectorAll('#ctx-clashes .ctx-clash button')].find(b => b.textContent.trim() === {label!r})"
        self.app.wait_for(f"!!{find}", timeout=30)
        self.app.execute(f"{find}.click();")

    def hook(self, session, payload):
        """The overlap hook line as Claude Code runs it in the session: (output, seconds)."""
        with open(self.settings()) as f:
            line = json.load(f)["hooks"]["PreToolUse"][1]["hooks"][0]["command"]
        tag = os.path.join(self.root, f"payload-{next(self.runs)}.json")
        with open(tag, "w") as f:
            json.dump(payload, f)
        r = self.in_session(session, self.root, f"bash -c {shlex.quote(line)} < {shlex.quote(tag)}", timeout=700)
        self.assertEqual(r.returncode, 0)
        return r.stdout, r.seconds

    def test_overlapping_edits(self):
        main, wt1, wt2 = (self.sessions[k] for k in ("main", "wt1", "wt2"))

        # The first edit of the file goes through at once.
        r = self.claude(self.repo, main)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(open(os.path.join(self.repo, "shared.txt")).read(), "from main\n")

        # The linked worktree's session edits the same file: a card, then Go
        # ahead; with the window elsewhere, a desktop notice names both.
        self.app.execute(AWAY)
        t, out = self.in_background(self.wt1, wt1)
        self.wait_card(wt1)
        notices = self.app.execute("Document.prototype.hasFocus = window.__hasFocus; return window.__notices;")
        self.assertEqual(len(notices), 1, notices)
        (title, body), = notices
        self.assertRegex(title, r"^(?!A session ).+ waits before an edit$")
        self.assertRegex(body, r"^shared\.txt was changed by (?!another session).+\.$")
        text = self.app.execute("return document.querySelector('#ctx-clashes .ctx-clash').textContent;")
        self.assertIn("This session is about to edit shared.txt", text)
        self.assertIn("The edit waits for you.", text)
        self.assertFalse(os.path.exists(os.path.join(self.wt1, "shared.txt")))
        # Both sessions carry the "Clash" badge in the session list.
        for sid, title in ((wt1, "shared.txt: starting to edit what another session changed"),
                           (main, "shared.txt: another session is starting to edit it")):
            find = f"document.querySelector(\"#side-sessions [data-session='{sid}'] .ui-badge\")"
            self.app.wait_for(f"{find}?.textContent.trim() === 'Clash' && {find}.title === {title!r}")
        self.app.screenshot("overlap-card")
        self.click_card("Go ahead")
        t.join(300)
        self.assertEqual(out["r"].returncode, 0, out["r"].stderr)
        self.assertTrue(os.path.exists(os.path.join(self.wt1, "shared.txt")),
                        f"{out['r'].stdout}\n{json.dumps(self.model.requests('turn')[-1]['body']['messages'][-1])[-1500:]}")
        self.assertEqual(open(os.path.join(self.wt1, "shared.txt")).read(), "from wt1\n")
        self.app.wait_for("document.querySelector('#ctx-clashes .ctx-clash') === null")
        self.app.wait_for("document.querySelector('#side-sessions .ui-badge') === null")

        # The third session's edit clashes with both; Pause refuses it.
        t, out = self.in_background(self.wt2, wt2)
        self.wait_card(wt2)
        self.click_card("Pause this one")
        t.join(300)
        self.assertEqual(out["r"].returncode, 0, out["r"].stderr)
        self.assertFalse(os.path.exists(os.path.join(self.wt2, "shared.txt")))
        last = self.model.requests("turn")[-1]
        self.assertIn("The person paused this session", json.dumps(last["body"]))

        # Nobody answers: "ask" once the wait ends.
        edit = {"hook_event_name": "PreToolUse", "session_id": "c-1", "cwd": self.repo, "tool_name": "Edit",
                "tool_input": {"file_path": "other.txt", "old_string": "a", "new_string": "b"}}
        said, _ = self.hook(main, edit)
        self.assertEqual(said, "")
        said, seconds = self.hook(wt1, dict(edit, cwd=self.wt1, session_id="c-2"))
        answer = json.loads(said)["hookSpecificOutput"]
        self.assertEqual((answer["permissionDecision"], answer["permissionDecisionReason"]),
                         ("ask", "Ondrel: another session changed this file lately and nobody answered the card yet."))
        self.assertGreaterEqual(seconds, WAIT_SECONDS - 1)

        # The session's details carry its context card; with no companion
        # tool here it says what is not offered.
        self.app.click("#tb-insp")
        self.app.wait_for("document.querySelector('#ctx-card .ctx-note') !== null", timeout=90)
        self.app.screenshot("overlap-context-card")
        self.app.click("#tb-insp")

        # Bash and Read are not edits: no decision, at once.
        for tool, tool_input in (("Bash", {"command": "ls"}), ("Read", {"file_path": "shared.txt"})):
            said, seconds = self.hook(wt2, dict(edit, tool_name=tool, tool_input=tool_input))
            self.assertEqual(said, "", tool)
            self.assertLess(seconds, 5, tool)


if __name__ == "__main__":
    unittest.main()
