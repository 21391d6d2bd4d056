"""Desktop notices and the launcher badge in the real window, with the real
Claude Code against the scripted model: while the window is not in front,
a session that asks for a permission sends its notice (a recording
Notification in the page), lists in both "Needs you" groups (the sidebar's
and the palette's) and raises the launcher badge (seen on a private session
bus); allowed, the badge goes. The Orchestrator's approval card sends
"<who> asks for your approval", and the session's and the project's menus
show their folders in the file manager (a recording xdg-open). A refused
call shows its card over the terminal. A program
in a shell session tells its state with the terminal status sequence."""
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

from base import SessionTerminal, _Display, start_asking_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

RECORDER = """#!/bin/sh
printf '%s\\n' "$(basename "$0") $*" >> "$OPENED"
"""
MENU = ".ui-menu.is-actions"
PALETTE = ("return [...document.querySelectorAll('.ui-palette-g')].map(g => [g.getAttribute('aria-label'),"
           " [...g.querySelectorAll('.ui-palette-o')].map(o => [o.querySelector('.ui-palette-t').textContent,"
           " o.querySelector('.ui-palette-n')?.textContent ?? ''])]);")
# The window is elsewhere, and notices are recorded instead of shown.
AWAY = """
window.__notices = [];
window.Notification = class {
  constructor(title, o) { window.__notices.push([title, (o && o.body) || '']); }
  static get permission() { return 'granted'; }
  static requestPermission() { return Promise.resolve('granted'); }
};
Document.prototype.hasFocus = () => false;
"""


def start_bus():
    """A private session bus: (process, address); it ends with its input."""
    p = subprocess.Popen(["dbus-run-session", "--", "/bin/sh", "-c", 'echo "$DBUS_SESSION_BUS_ADDRESS"; cat >/dev/null'],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return p, p.stdout.readline().decode().strip()


def stop_bus(p):
    p.stdin.close()
    try:
        p.wait(timeout=20)
    except subprocess.TimeoutExpired:
        p.kill()


@unittest.skipUnless(rig.claude_binary() and shutil.which("dbus-run-session") and shutil.which("dbus-monitor"),
                     "Claude Code or D-Bus is missing")
class NoticesTest(SessionTerminal, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start_asking_world(cls, "ondrel-e2e-notices-")
        # A project is a repository; its sessions are filed under it.
        subprocess.run(["git", "init", "-q", cls.project], check=True)
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "shop"}]}, f)
        cls.bin = os.path.join(cls.tmp, "bin")
        os.makedirs(cls.bin)
        cls.opened = os.path.join(cls.tmp, "opened.txt")
        path = os.path.join(cls.bin, "xdg-open")
        with open(path, "w") as f:
            f.write(RECORDER)
        os.chmod(path, 0o755)
        cls.bus, address = start_bus()
        cls.addClassCleanup(stop_bus, cls.bus)
        cls.badges = os.path.join(cls.tmp, "badges.txt")
        cls.monitor = subprocess.Popen(
            ["dbus-monitor", "--session", "type='signal',interface='com.canonical.Unity.LauncherEntry'"],
            env=dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address), stdout=open(cls.badges, "w"),
            stderr=subprocess.DEVNULL)
        cls.addClassCleanup(cls.monitor.kill)
        cls.app = harness.App(_Display(), home=cls.home.path,
                              env={"SHELL": "/bin/bash", "DBUS_SESSION_BUS_ADDRESS": address, "OPENED": cls.opened,
                                   "PATH": cls.bin + ":" + os.environ.get("PATH", "")})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)
        cls.app.execute_async(LISTEN_OUTPUT)

    def wait(self, expr, timeout=60, shot="notices-failed"):
        try:
            return self.app.wait_for(expr, timeout=timeout)
        except Exception:
            self.app.screenshot(shot)
            raise

    def badge_counts(self):
        """The counts the launcher badge was given, in order."""
        with open(self.badges) as f:
            text = f.read()
        counts = []
        for part in text.split("member=Update")[1:]:
            at = part.find('string "count"')
            if at >= 0:
                counts.append(int(part[at:].split("int64", 1)[1].split()[0]))
        return counts

    def wait_badge(self, count, timeout=30):
        deadline = time.time() + timeout
        while time.time() < deadline:
            if self.badge_counts()[-1:] == [count]:
                return
            time.sleep(0.2)
        self.fail(f"the badge was given {self.badge_counts()}, not {count} last")

    def menu(self, css, label_start):
        """Opens the menu of the sidebar row `css` and picks the entry whose
        label begins with `label_start`; gives that label."""
        app = self.app
        self.wait(f"!!document.querySelector({json.dumps(css)})", timeout=30)
        app.execute("const el = document.querySelector(arguments[0]); const r = el.getBoundingClientRect();"
                    "el.dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, cancelable: true,"
                    " clientX: r.left + 20, clientY: r.top + 8}));", css)
        self.wait(f"!!document.querySelector('{MENU}')", timeout=30)
        return app.execute(
            f"const b = [...document.querySelectorAll('{MENU} .ui-menu-i')]"
            ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent.startsWith(arguments[0]));"
            "if (!b) return null; const t = b.querySelector('.ui-menu-l').firstChild.textContent; b.click(); return t;",
            label_start)

    def opened_lines(self, count, timeout=20):
        deadline = time.time() + timeout
        lines = []
        while time.time() < deadline:
            lines = open(self.opened).read().splitlines() if os.path.exists(self.opened) else []
            if len(lines) >= count:
                return lines
            time.sleep(0.1)
        self.fail(f"only {lines} were opened")

    def test_a_permission_while_away_sends_its_notice_lists_it_and_badges_it(self):
        app = self.app
        app.execute(AWAY)
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.wait("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", self.project, "Make the file")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        worker = self.wait("document.querySelector('#side-sessions [data-session]')?.dataset.session", timeout=30)
        name = app.execute("return document.querySelector(`#side-sessions [data-session]`).querySelector('.ui-row-t')"
                           ".textContent;")
        self.wait_output(worker, "Do you want to proceed?", timeout=150)

        # The sidebar's "Needs you" group lists it with what it asks.
        needs = f"#needs-list [data-session={json.dumps(worker)}]"
        self.wait(f"!!document.querySelector({json.dumps(needs)})", timeout=30)
        self.assertIn("asks permission: Bash", app.text_content(needs))
        # One notice for the batch, 1.5 s after the change.
        notices = self.wait("window.__notices.length ? window.__notices : null", timeout=30)
        self.assertEqual(notices[0][0], f"{name} · Needs approval")
        self.assertIn("Bash", notices[0][1])
        self.wait_badge(1)
        app.screenshot("notices-needs-you")

        # The palette's "Needs you" section too.
        app.execute("document.activeElement?.blur?.();")
        app.key("ctrl+k")
        self.wait("!!document.querySelector('.ui-palette')")
        groups = dict(app.execute(PALETTE))
        self.assertEqual(list(groups)[0], "Needs you")
        self.assertEqual(groups["Needs you"][0][0], name)
        self.assertTrue(groups["Needs you"][0][1].startswith("Bash"), groups["Needs you"])
        app.key("Escape")
        self.wait("!document.querySelector('.ui-palette')")

        # The session's and the project's menus show their folders.
        shown = self.menu(f"#side-sessions [data-session={json.dumps(worker)}]", "Show folder in ")
        self.assertIsNotNone(shown)
        self.assertEqual(self.opened_lines(1)[-1], f"xdg-open {self.project}")
        shown = self.menu("#side-sessions [data-group-project] > .ui-sec", "Show in ")
        self.assertIsNotNone(shown)
        self.assertEqual(self.opened_lines(2)[-1], f"xdg-open {self.project}")

        # Allowed in the terminal: nothing needs the person, the badge goes.
        app.invoke("write_pty", {"id": worker, "data": "\r"})
        self.wait(f"!document.querySelector({json.dumps(needs)})", timeout=90)
        self.wait_badge(0)
        self.wait_output(worker, "Left it.", timeout=90)
        self.assertTrue(os.path.exists(os.path.join(self.project, "made.txt")))

        # A call the permission hook refused shows its card over the
        # terminal until the next turn.
        card = f"document.querySelector('.shell-term[data-id={json.dumps(worker)}] .term-refusal')?.textContent ?? ''"
        app.execute("window.__ondrel_ipc_deliver([['agent-event', arguments[0]]]);", {
            "ws_session": worker, "agent_session_id": None, "agent": "claude", "driver": "claude-pty",
            "event": {"type": "tool_end", "id": "t9", "name": "Bash", "ok": False, "output": "denied"},
            "raw": {"hook_event_name": "PermissionDenied", "tool_name": "Bash",
                    "tool_input": {"command": "rm -rf build"}, "reason": "Outside the project"}})
        self.wait(f"({card}).includes('Bash was refused') && ({card}).includes('Outside the project')", timeout=30)
        app.screenshot("notices-refused-call")
        app.execute("window.__ondrel_ipc_deliver([['agent-event', arguments[0]]]);", {
            "ws_session": worker, "agent_session_id": None, "agent": "claude", "driver": "claude-pty",
            "event": {"type": "turn_start", "prompt": "again"}, "raw": None})
        self.wait(f"({card}) === ''", timeout=30)

    def test_b_a_program_in_a_terminal_tells_its_state(self):
        app = self.app
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.wait("!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];", self.project)
        app.click("#compose-agent [data-id='shell']")
        before = app.execute("return [...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session);")
        app.click("#compose-start")
        shell = self.wait("[...document.querySelectorAll('#side-sessions [data-session]')].map(r => r.dataset.session)"
                          f".find(id => !{json.dumps(before)}.includes(id))", timeout=30)
        row = f"document.querySelector('#side-sessions [data-session={json.dumps(shell)}] .ui-row-s')?.textContent ?? ''"
        needs = f"!!document.querySelector('#needs-list [data-session={json.dumps(shell)}]')"
        self.wait(f"({row}).includes('running')", timeout=30)

        def status(body):
            app.invoke("write_pty", {"id": shell, "data": f"printf '\\033]7501;v=1;{body}\\007'\r"})

        rows = [
            # (what the program says, what the session's row then says, whether it needs you)
            ("state=waiting;msg=Pick%%20a%%20colour", "asks you: Pick a colour", True),
            ("state=error", "stopped with an error: The program reported an error", True),
            ("state=working;msg=Building;progress=40", "running", False),
            ("state=waiting", "asks you: The program needs you", True),
        ]
        for body, says, waits in rows:
            with self.subTest(body):
                status(body)
                self.wait(f"({row}).includes({json.dumps(says)}) && ({needs}) === {json.dumps(waits)}", timeout=30)
        app.screenshot("notices-terminal-status")

    def test_the_orchestrators_approval_tells_the_desktop_who_asks(self):
        app = self.app
        app.execute(AWAY)
        app.execute("window.__ondrel_ipc_deliver([['queen-tool', arguments[0]]]);",
                    {"id": 990001, "tool": "cloud_budget", "args": {"action": "set", "total": 3}, "agent": True})
        self.wait("document.querySelector('#queen-approval .queen-approval-head')?.textContent === "
                  "'An agent asks for approval'", timeout=30)
        title = app.text_content("#queen-approval .queen-approval-title")
        notices = app.execute("return window.__notices;")
        self.assertIn(["An agent asks for your approval", title], notices)
        app.click("#queen-approval [data-approval='deny']")
        self.wait("!document.getElementById('queen-approval')")


if __name__ == "__main__":
    unittest.main()
