"""The composer in the real application: a session started from a project
folder, a first goal and the agent chosen, listed in the sidebar with its
terminal, ended, started again and resumed; the pool refusal while a
remote computer is the default; a project's run targets run in the
session's Shell view through the stand-in companion tool."""
import json
import os
import shutil
import tempfile
import time
import unittest

import harness
from base import _Display

ENTER = "\ue007"
STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
TERM = ".shell-term:not([hidden])"

# Every spawn_session request the page sends, kept for the test to read.
RECORD_SPAWNS = """
window.__spawns = [];
const ipc = window.__ondrel_ipc, invoke = ipc.invoke.bind(ipc);
ipc.invoke = (cmd, args) => { if (cmd === 'spawn_session') window.__spawns.push(args); return invoke(cmd, args); };
"""


class ComposeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-compose-")
        home = os.path.join(cls.root, "home")
        os.makedirs(home)
        # The login shell finds the stand-in companion tool first on PATH.
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\nPS1='$ '\n")
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.app.execute(RECORD_SPAWNS)

    @classmethod
    def tearDownClass(cls):
        cls.app.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    def project(self, name, files=None):
        folder = os.path.join(self.app.home, name)
        os.makedirs(folder, exist_ok=True)
        for rel, text in (files or {}).items():
            with open(os.path.join(folder, rel), "w") as f:
                f.write(text)
        return folder

    def terminal_text(self):
        return self.app.execute(
            f"const r = document.querySelector('{TERM} .xterm-rows');"
            "return r ? [...r.children].map(l => l.textContent).join('\\n') : '';")

    def wait_terminal(self, text, timeout=30):
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-rows')?.textContent.includes({text!r})",
                          timeout=timeout)

    def type(self, text):
        self.app.send_keys(f"{TERM} .xterm-helper-textarea", text.replace("\n", ENTER))

    def compose(self, folder, agent, goal=""):
        if self.app.execute("return document.getElementById('view-compose').hidden;"):
            self.app.click("#side-compose")
        self.app.wait_for("!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
        self.app.click(f"#compose-agent [data-id='{agent}']")

    def sidebar_rows(self):
        return self.app.execute(
            "return [...document.querySelectorAll('#side-sessions [data-session]')]"
            ".map(r => [r.dataset.session, r.querySelector('.ui-row-t').textContent, r.getAttribute('aria-current')]);")

    def test_1_a_shell_session_runs_ends_and_starts_again(self):
        folder = self.project("shop")
        self.compose(folder, "shell")
        self.app.screenshot("compose-shell")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.app.wait_for("document.querySelectorAll('#side-sessions [data-session]').length === 1")
        sid, name, current = self.sidebar_rows()[0]
        self.assertEqual((name, current), ("shop", "page"))
        self.assertEqual(self.app.execute("return window.__spawns.at(-1);"),
                         {"id": sid, "kind": "shell", "cwd": folder, "resume": False,
                          "cols": self.app.execute("return window.__spawns.at(-1).cols;"),
                          "rows": self.app.execute("return window.__spawns.at(-1).rows;")})
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        self.type("echo hel''lo; pwd\n")
        self.wait_terminal("hello")
        self.assertIn(folder, self.terminal_text())
        self.app.wait_for("document.title === 'Ondrel Code — shop'")

        # End from the head: the terminal says so once; Enter starts it again.
        self.app.wait_for("!document.getElementById('sess-kill').disabled")
        self.app.click("#sess-kill")
        self.wait_terminal("[process ended")
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s').textContent === 'Shell · ended'")
        self.type("\n")
        self.app.wait_for("document.querySelector('#side-sessions .ui-row-s').textContent === 'Shell · running'")
        self.type("echo again''$((40+2))\n")
        self.wait_terminal("again42")
        self.assertEqual(self.terminal_text().count("[process ended"), 1)
        self.app.screenshot("compose-shell-session")

        # The workspace keeps the session and the folder.
        doc = {}
        path = os.path.join(self.app.data_dir, "workspace.json")
        for _ in range(100):
            try:
                with open(path) as f:
                    doc = json.load(f)
            except (OSError, ValueError):
                pass
            if any(s.get("id") == sid for s in doc.get("sessions", [])):
                break
            time.sleep(0.1)
        self.assertIn({"id": sid, "name": "shop", "kind": "shell", "cwd": folder}, doc.get("sessions"))
        self.assertEqual(doc.get("recentCwds", [None])[0], folder)
        self.assertTrue(doc.get("onboarded"))

    def test_2_claude_code_request_and_resume(self):
        folder = self.project("shop2")
        goal = "Fix it's $(login) `now` !! \"quoted\""
        self.compose(folder, "claude", goal)
        self.app.execute("window.__spawns = [];")
        self.app.click("#compose-start")
        self.app.wait_for("window.__spawns.length === 1")
        first = self.app.execute("return window.__spawns[0];")
        self.assertEqual(first["kind"], "claude")
        self.assertEqual(first["cwd"], folder)
        self.assertEqual(first["prompt"], goal)
        self.assertFalse(first["resume"])
        self.assertRegex(first["claudeSessionId"], r"^[0-9a-f-]{36}$")
        self.assertEqual(sorted(first), ["claudeSessionId", "cols", "cwd", "id", "kind", "prompt", "resume", "rows"])
        rows = self.sidebar_rows()
        self.assertIn((first["id"], "Fix it's $(login) `now` !! \"quoted\"", "page"), [tuple(r) for r in rows])
        self.app.screenshot("compose-claude-session")

        # Whether or not this build runs Claude Code, Resume (once the program
        # has ended) asks for the same conversation, with no first message.
        self.app.wait_for("!document.getElementById('sess-kill').disabled || !document.getElementById('sess-resume').disabled",
                          timeout=60)
        if not self.app.execute("return document.getElementById('sess-kill').disabled;"):
            self.app.click("#sess-kill")
        self.app.wait_for("!document.getElementById('sess-resume').disabled", timeout=30)
        self.app.click("#sess-resume")
        self.app.wait_for("window.__spawns.length === 2")
        again = self.app.execute("return window.__spawns[1];")
        # It resumes when the transcript exists, or when this build cannot tell.
        found = self.app.invoke("transcript_exists", {"cwd": folder, "id": first["claudeSessionId"]})
        self.assertEqual(again["resume"], found.get("ok", True) is not False)
        if again["resume"]:
            self.assertNotIn("prompt", again)
        self.assertEqual((again["id"], again["claudeSessionId"]), (first["id"], first["claudeSessionId"]))

    def test_3_pool_refusal_while_a_remote_computer_is_the_default(self):
        folder = self.project("pooled")
        path = os.path.join(self.app.data_dir, "remote-hosts.json")
        with open(path, "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Build box"}], "default": "box"}, f)
        try:
            before = len(self.sidebar_rows())
            self.compose(folder, "shell")
            self.app.click("#compose-start")
            self.app.wait_for("!document.getElementById('compose-error').hidden")
            self.assertEqual(self.app.text("#compose-error"),
                             "This computer takes no agent sessions: Settings › Remote computers › Also use this "
                             "computer is off. Turn it on first, or start it on Build box.")
            self.assertEqual(len(self.sidebar_rows()), before)
            self.app.screenshot("compose-pool-refusal")
        finally:
            os.remove(path)

    def test_4_run_targets_run_in_the_shell_view(self):
        folder = self.project("runnable", {
            "Makefile": "check:\n\t@echo checked-$$((6*7))\nbroken:\n\t@echo '---- it::fails stdout ----'; exit 2\n",
        })
        self.compose(folder, "shell")
        self.app.click("#compose-start")
        self.app.wait_for(f"document.querySelector('#side-sessions [data-session] .ui-row-t')?.textContent === 'runnable'"
                          " && !document.getElementById('sess-kill').disabled")
        self.app.click("#sess-run")
        self.app.wait_for("document.querySelectorAll('.ui-menu .ui-menu-i').length === 2")
        items = self.app.execute("return [...document.querySelectorAll('.ui-menu .ui-menu-i')].map(i => i.textContent);")
        self.assertEqual(items, ["make checkMake · Makefile", "make brokenMake · Makefile"])
        self.app.screenshot("compose-run-menu")
        self.app.click(".ui-menu .ui-menu-i[data-i='0']")
        self.app.wait_for("[...document.querySelectorAll('.ui-toast, [role=status], [role=alert]')]"
                          ".some(t => t.textContent.includes('make check: Passed'))", timeout=60)
        self.wait_terminal("checked-42")
        self.app.screenshot("compose-run-passed")


if __name__ == "__main__":
    unittest.main()
