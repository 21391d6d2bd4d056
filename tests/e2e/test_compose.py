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
from base import SIZE_MARK, SIZE_PROBE, _Display, assert_started_at_grid, saved_workspace

ENTER = "\ue007"
STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
TERM = ".shell-term:not([hidden])"

class ComposeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="ondrel-e2e-compose-")
        home = os.path.join(cls.root, "home")
        os.makedirs(home)
        # The login shell finds the stand-in companion tool first on PATH.
        for name in (".bash_profile", ".profile"):
            with open(os.path.join(home, name), "w") as f:
                f.write(f"export PATH='{STANDIN_DIR}':\"$PATH\"\nPS1='$ '\n" + SIZE_PROBE)
        cls.app = harness.App(_Display(), env={"SHELL": "/bin/bash"}, home=home)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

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
            self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = arguments[1];", folder, goal)
        self.app.click(f"#compose-agent [data-id='{agent}']")

    def sidebar_rows(self):
        return self.app.execute(
            "return [...document.querySelectorAll('#side-sessions [data-session]')]"
            ".map(r => [r.dataset.session, r.querySelector('.ui-row-t').textContent, r.getAttribute('aria-current')]);")

    def test_0_check_your_tools_until_the_first_session(self):
        app = self.app
        app.wait_for("!document.getElementById('view-compose').hidden")
        app.wait_for("[...document.querySelectorAll('#compose-tools [data-tool]')].every(r => !r.textContent.includes('Checking'))",
                     timeout=40)
        self.assertEqual(app.text_content("#compose-tools .tools-t"), "Check your tools")
        rows = app.execute("return Object.fromEntries([...document.querySelectorAll('#compose-tools [data-tool]')]"
                           ".map(r => [r.dataset.tool, r.querySelector('.ui-badge').textContent]));")
        self.assertEqual(sorted(rows), ["Claude Code", "Ondrel"])
        self.assertEqual(rows["Ondrel"], "Ready")
        if rows["Claude Code"] == "Not found":
            row = '#compose-tools [data-tool="Claude Code"]'
            self.assertIn("Install it in Terminal:", app.text_content(row))
            self.assertIn("Copy the Claude Code install command", app.text_content(row))
            self.assertIn("Open a new Terminal window and run claude --version.", app.text_content("#compose-tools details"))
        app.screenshot("compose-check-tools")
        app.click("#tools-again")
        app.wait_for("[...document.querySelectorAll('#compose-tools [data-tool]')].every(r => !r.textContent.includes('Checking'))",
                     timeout=40)

    def test_1_a_shell_session_runs_ends_and_starts_again(self):
        folder = self.project("shop", {SIZE_MARK: ""})
        self.compose(folder, "shell")
        # A file attached before the shell was chosen leaves the composer
        # with the start, as it does for an agent (a shell gets no message).
        self.app.execute("const dt = new DataTransfer();"
                         "dt.items.add(new File(['notes'], 'notes.txt', {type: 'text/plain'}));"
                         "document.getElementById('compose-goal').dispatchEvent("
                         "new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true}));")
        chip = "document.querySelectorAll('#compose-files .cf-chip:not(.is-loading)').length === 1"
        self.app.wait_for(chip, timeout=30)
        self.app.screenshot("compose-shell")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        self.app.wait_for("document.querySelectorAll('#side-sessions [data-session]').length === 1")
        self.assertFalse(self.app.execute("return !!document.querySelector('#compose-files .cf-chip');"))
        sid, name, current = self.sidebar_rows()[0]
        self.assertEqual((name, current), ("shop", "page"))
        self.app.wait_for(f"document.querySelector('{TERM} .xterm-helper-textarea') !== null")
        # Opened before its view shows, the terminal starts at the view's size.
        assert_started_at_grid(self, TERM)
        self.type("echo hel''lo; pwd\n")
        self.wait_terminal("hello")
        # The folder's line may come in a later chunk than the greeting.
        self.wait_terminal(folder)
        self.app.wait_for("document.title === 'Ondrel Code — shop'")
        self.assertEqual(self.app.execute("return document.getElementById('view-session').getAttribute('aria-label');"), "shop")
        # Back from Settings, and from another page by the sidebar row, the
        # terminal has the keys again.
        keys = f"!document.getElementById('view-session').hidden && !!document.activeElement?.closest('{TERM}')"
        self.app.click("#me-row")
        self.app.wait_for("!document.getElementById('view-settings').hidden")
        self.app.execute("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));")
        self.app.wait_for(keys)
        self.app.click('#side-nav [data-view="tasks"]')
        self.app.click(f'#side-sessions [data-session="{sid}"]')
        self.app.wait_for(keys)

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
        # (When it was last active is kept too, once the shell has shown output.)
        kept = [{k: v for k, v in s.items() if k != "lastAt"} for s in doc.get("sessions", [])]
        self.assertIn({"id": sid, "name": "shop", "kind": "shell", "cwd": folder, "claudeSessionId": None}, kept)
        self.assertEqual(doc.get("recentCwds", [None])[0], folder)
        self.assertTrue(doc.get("onboarded"))
        # The name's mark, shown on its row, is kept with the workspace.
        self.app.wait_for("document.querySelector('#side-sessions .side-mark') !== null")
        mark = saved_workspace(self, self.app, lambda d: "shop" in d.get("ident", {}))["ident"]["shop"]
        self.assertTrue(0 <= mark[0] < 16 and 0 <= mark[1] < 12, mark)
        # With the first session the checklist is gone from Get started.
        self.app.execute("document.querySelector('#side-nav [data-view=\"compose\"]')?.click();")
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.wait_for("document.getElementById('compose-tools').hidden")

    def test_1a_the_sessions_page_by_state_and_by_task(self):
        app = self.app
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+e")
        app.wait_for("!document.getElementById('view-overview').hidden", timeout=10)
        app.wait_for("!!document.querySelector('#overview-layout')")
        labels = app.execute("return [...document.querySelectorAll('#overview-layout .ui-seg-i')].map(b => b.textContent);")
        self.assertEqual(labels, ["List", "By task", "By state"])
        app.click("#overview-layout [data-id='state']")
        app.wait_for("!!document.querySelector('#overview-list [data-layout-group^=\"state:\"]')")
        headings = app.execute("return [...document.querySelectorAll('#overview-list .ui-sec')].map(h => h.textContent);")
        self.assertTrue(any(h.startswith("Running") for h in headings), headings)
        app.click("#overview-layout [data-id='tasks']")
        app.wait_for("!!document.querySelector('#overview-list [data-layout-group=\"task:none\"]')")
        self.assertEqual(app.execute("return localStorage.getItem('cloud.sessions.layout');"), "tasks")
        app.screenshot("sessions-by-task")
        app.click("#overview-layout [data-id='list']")

    def test_1b_the_folder_picker_offers_the_folders_used_last(self):
        # The shell of the test before ran in shop: Browse offers it under
        # "Last used", and a click there takes it.
        shop = os.path.join(self.app.home, "shop")
        self.compose(self.app.home, "shell")
        self.app.click("#compose-browse")
        self.app.wait_for("!!document.querySelector('#dir-pop [data-dir=\"shop\"]')")
        self.assertEqual(self.app.execute("return [...document.querySelectorAll('#dir-pop [data-choose]')].map(b => [b.dataset.choose, b.textContent]);"),
                         [[shop, "~/shop"]])
        self.app.click("#dir-pop [data-choose]")
        self.app.wait_for("!document.getElementById('dir-pop')")
        self.assertEqual(self.app.execute("return document.getElementById('compose-folder').value;"), shop)
        # From the keys: the arrows move from the filter field through the
        # folders and back, and Ctrl+Enter uses the folder shown.
        self.app.click("#compose-browse")
        self.app.wait_for("document.activeElement?.id === 'dir-pop-q' && !document.getElementById('dir-pop-use').disabled")
        self.app.key("Down")
        self.app.wait_for("document.activeElement?.matches('#dir-pop [data-choose]')")
        self.app.key("Up")
        self.app.wait_for("document.activeElement?.id === 'dir-pop-q'")
        self.app.key("ctrl+Return")
        self.app.wait_for("!document.getElementById('dir-pop')")
        self.assertEqual(self.app.execute("return document.getElementById('compose-folder').value;"), os.path.realpath(shop))

    def test_1c_a_start_answered_after_the_person_moved_on_leaves_the_view(self):
        folder = self.project("later")
        self.compose(folder, "shell")
        before = len(self.sidebar_rows())
        # Tasks opens while the start still waits on its checks.
        self.app.execute("document.getElementById('compose-start').click();"
                         "document.querySelector('#side-nav [data-view=\"tasks\"]').click();")
        self.app.wait_for(f"document.querySelectorAll('#side-sessions [data-session]').length === {before + 1}")
        self.assertFalse(self.app.execute("return document.getElementById('view-tasks').hidden;"))

    def test_2_claude_code_session_and_resume(self):
        folder = self.project("shop2")
        goal = "Fix it's $(login) `now` !! \"quoted\"\nand then the rest"
        self.compose(folder, "claude", goal)
        before = {r[0] for r in self.sidebar_rows()}
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden")
        rows = [r for r in self.sidebar_rows() if r[0] not in before]
        self.assertEqual([(r[1], r[2]) for r in rows], [("Fix it's $(login) `now` !! \"quoted\"", "page")])
        name = json.dumps("Fix it's $(login) `now` !! \"quoted\"")
        self.app.wait_for(f"document.querySelector('#sess-head .sess-name')?.textContent === {name}"
                          " && document.querySelector('#sess-head .sess-sub').textContent.startsWith('Claude Code')")
        # This computer has no Claude Code for the application here: the
        # start is refused, or the launch script's shell says the program is
        # not found and stays open. Ending the session lets Resume start it
        # again, which runs the launch once more.
        tries = (f"(document.querySelector('{TERM} .xterm-rows').textContent"
                 ".match(/Could not start:|claude: command not found/g) || []).length")
        try:
            self.app.wait_for(f"{tries} >= 1", timeout=60)
        finally:
            self.app.screenshot("compose-claude-session")
        first = self.app.execute(f"return {tries};")
        # The inspector tells how the app attached the companion tool.
        self.app.click("#tb-insp")
        # The block asks again every 15 s, so an answer from before the plan
        # was made ("At next start") is replaced.
        self.app.wait_for("[...document.querySelectorAll('#insp-attached .att-k')].some(k => k.textContent === 'Mode')", timeout=60)
        attached = self.app.execute(
            "return [...document.querySelectorAll('#insp-attached .att-row')].map(r => r.querySelector('.att-k').textContent);")
        self.assertEqual(attached[:2], ["Mode", "MCP"])
        self.assertIn("Proxy", attached)
        self.app.screenshot("compose-claude-attached")
        self.app.click("#tb-insp")
        if self.app.execute("return document.getElementById('sess-resume').disabled;"):
            self.app.click("#sess-kill")
        self.app.wait_for("!document.getElementById('sess-resume').disabled", timeout=60)
        self.app.click("#sess-resume")
        self.app.wait_for(f"{tries} > {first}", timeout=60)

        # Closing the session records it in the token ledger.
        sid = rows[0][0]
        self.app.click("#sess-close")
        ledger = os.path.join(self.app.data_dir, "token-ledger.json")
        deadline = time.time() + 30
        text = ""
        while time.time() < deadline:
            try:
                with open(ledger) as f:
                    text = f.read()
            except FileNotFoundError:
                pass
            if sid in text:
                break
            time.sleep(0.2)
        self.assertIn(sid, text)
        self.assertIn(folder, text)

    def test_3_pool_refusal_while_a_remote_computer_is_the_default(self):
        folder = self.project("pooled")
        path = os.path.join(self.app.data_dir, "remote-hosts.json")
        with open(path, "w") as f:
            json.dump({"hosts": [{"alias": "box", "label": "Build box"}], "default": "box"}, f)
        try:
            before = len(self.sidebar_rows())
            self.app.click_until("#side-compose", "!!document.querySelector('#compose-host .is-on')")
            # It starts on Build box; the person chooses this computer.
            self.assertEqual(self.app.execute("return document.querySelector('#compose-host .is-on').dataset.id;"), "box")
            self.app.pointer_click("#compose-host [data-id='local']")
            self.app.wait_for("document.querySelector('#compose-host .is-on')?.dataset.id === 'local'")
            self.compose(folder, "claude", "Anything")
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
        self.app.wait_for("document.querySelector('#sess-head .sess-name')?.textContent === 'runnable'"
                          " && !document.getElementById('sess-kill').disabled", timeout=30)
        # The palette opens the Run menu under the session's head.
        self.app.execute("document.activeElement?.blur?.();")
        self.app.key("ctrl+k")
        self.app.wait_for("!!document.querySelector('#pal-q')")
        self.app.send_keys("#pal-q", "Run a test")
        self.app.wait_for("(() => { const o = [...document.querySelectorAll('#pal-list [role=option]')]"
                          ".find(e => e.textContent.includes('Run a test or script')); if (o) o.click(); return !!o; })()")
        self.app.wait_for("document.querySelectorAll('.ui-menu .ui-menu-i').length === 2")
        items = self.app.execute("return [...document.querySelectorAll('.ui-menu > *')].map(i => i.className + ':' + i.textContent);")
        self.assertEqual(items, ["ui-menu-h:Make · Makefile", "ui-menu-i:make check", "ui-menu-i:make broken"])
        self.app.screenshot("compose-run-menu")
        self.app.click(".ui-menu .ui-menu-i[data-i='0']")
        self.app.wait_for("[...document.querySelectorAll('.ui-toast, [role=status], [role=alert]')]"
                          ".some(t => t.textContent.includes('make check: Passed'))", timeout=60)
        self.wait_terminal("checked-42")
        self.app.screenshot("compose-run-passed")

    def test_5_an_agent_started_by_hand_in_a_shell_is_named(self):
        folder = self.project("byhand", {"aider": "import time\nfor i in range(120):\n    print('working', i, flush=True)\n    time.sleep(1)\n"})
        self.compose(folder, "shell")
        self.app.click("#compose-start")
        self.app.wait_for("document.querySelector('#sess-head .sess-name')?.textContent === 'byhand'"
                          " && !document.getElementById('sess-kill').disabled", timeout=30)
        self.type("python3 ./aider\n")
        self.app.wait_for("document.querySelector('#sess-head .sess-sub').textContent.startsWith('Shell · aider')",
                          timeout=60)
        self.app.screenshot("compose-agent-in-shell")
        # Once it has ended, the shell is a plain shell again.
        self.app.execute("window.__ondrel_ipc.invoke('write_pty', {id: document.querySelector('#sess-head').dataset.id, data: '\\u0003'});")
        self.type("echo done''here\n")
        self.wait_terminal("donehere")
        self.app.wait_for("document.querySelector('#sess-head .sess-sub').textContent.startsWith('Shell · running')",
                          timeout=60)

    def test_6_a_question_on_a_shell_agents_screen_waits_for_permission(self):
        asks = ("import time\nprint('Aider v0', flush=True)\n"
                "answer = input('Run shell command? (Y)es/(N)o [Yes]: ')\n"
                "for i in range(120):\n    print('ran', answer, i, flush=True)\n    time.sleep(1)\n")
        folder = self.project("asks", {"aider": asks})
        self.compose(folder, "shell")
        self.app.click("#compose-start")
        self.app.wait_for("document.querySelector('#sess-head .sess-name')?.textContent === 'asks'"
                          " && !document.getElementById('sess-kill').disabled", timeout=30)
        self.type("python3 ./aider\n")
        sub = "document.querySelector('#sess-head .sess-sub').textContent"
        self.app.wait_for(f"{sub}.startsWith('Shell · aider · asks permission: Aider: Run shell command?')", timeout=60)
        self.app.screenshot("compose-shell-agent-asks")
        # Answered in the terminal, the question is gone and so is the wait.
        self.type("y\n")
        self.wait_terminal("ran y 0")
        self.app.wait_for(f"{sub}.startsWith('Shell · aider · running')", timeout=60)
        self.app.execute("window.__ondrel_ipc.invoke('write_pty', {id: document.querySelector('#sess-head').dataset.id, data: '\\u0003'});")


if __name__ == "__main__":
    unittest.main()
