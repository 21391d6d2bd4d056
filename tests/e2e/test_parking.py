"""Resting sessions are parked: a Claude Code session (the real program
against the scripted model) that has been done for longer than the chosen
rest time, and is not on screen, loses its program but keeps its place in
the sidebar; opening it starts it again on its conversation. Its program
was told the session's name at the start."""
import json
import os
import subprocess
import sys
import time
import unittest

from base import _Display, start_claude_world
import harness

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

SDK_CLIENT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mcp", "client.mjs")
TERM = ".shell-term:not([hidden])"
ROW = "#side-sessions [data-session='{}']"


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class ParkingTest(unittest.TestCase):
    SCRIPT = [{"text": "Resting answer one."}, {"text": "Resting answer two."}]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-parking-")
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=60)

    def wait_text(self, sid, text, timeout=90):
        app = self.app
        want = json.dumps("".join(text.split()))
        deadline = time.time() + timeout
        while time.time() < deadline:
            app.click(ROW.format(sid))
            if app.execute(f"return !!document.querySelector('{TERM} .xterm-rows')?.textContent"
                           f".replace(/\\s+/g, '').includes({want});"):
                return
            time.sleep(0.5)
        self.fail(f"{text!r} did not show: {app.execute(f'return document.querySelector(`{TERM} .xterm-rows`)?.textContent;')}")

    def overview(self):
        r = subprocess.run(["node", SDK_CLIENT, "stdio", harness.APP, "cloud_overview", "{}"], env=dict(self.app.env),
                           capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        call = json.loads(r.stdout)["call"]
        self.assertFalse(call.get("isError"), call)
        return json.loads(call["content"][0]["text"])

    def kept(self):
        return {m["id"]: m for m in self.app.kept_sessions()}

    def test_a_resting_session_is_parked_and_resumes_when_opened(self):
        app = self.app
        folder = os.path.join(self.home.path, "project")
        os.makedirs(folder, exist_ok=True)
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("document.getElementById('compose-folder').value = arguments[0];"
                    "document.getElementById('compose-goal').value = arguments[1];", folder, "Say something restful")
        app.click("#compose-agent [data-id='claude']")
        app.click("#compose-start")
        app.wait_for("document.querySelectorAll('#side-sessions [data-session]').length === 1")
        sid = app.execute("return document.querySelector('#side-sessions [data-session]').dataset.session;")
        self.wait_text(sid, "Resting answer one.")

        # The program was told the session's name before it started.
        child = self.kept()[sid]["child"]
        with open(f"/proc/{child}/environ", "rb") as f:
            env = dict(kv.split("=", 1) for kv in f.read().decode(errors="replace").split("\0") if "=" in kv)
        name = env.get("ONDREL_SESSION_NAME", "")
        self.assertTrue(name)
        self.assertIn(name, app.execute(f"return document.querySelector(\"{ROW.format(sid)}\").textContent;"))

        # Done, off screen, and 31 minutes later by the page's clock (30 is
        # the default rest time): the next round parks it.
        app.wait_for(f"document.querySelector(\"{ROW.format(sid)}\")?.textContent.includes('idle') ?? false", timeout=60)
        app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        app.execute("const real = Date.now; Date.now = () => real.call(Date) + 31 * 60000;")
        # Rounds come once a minute.
        deadline = time.time() + 150
        while sid in self.kept() and time.time() < deadline:
            time.sleep(0.5)
        self.assertNotIn(sid, self.kept())
        # Its program ends with its keeper.
        while os.path.exists(f"/proc/{child}") and time.time() < deadline:
            time.sleep(0.2)
        self.assertFalse(os.path.exists(f"/proc/{child}"))
        # It keeps its place in the sidebar, resting.
        self.assertIn("idle", app.execute(f"return document.querySelector(\"{ROW.format(sid)}\").textContent;"))
        app.screenshot("parking-parked")
        # The Orchestrator reads it as its agent left it, not as ended.
        if os.path.isdir(os.path.join(os.path.dirname(SDK_CLIENT), "node_modules", "@modelcontextprotocol")):
            rows = self.overview()["sessions"]
            self.assertEqual(len(rows), 1, rows)
            self.assertIn(rows[0]["state"], ("Done", "Ready"), rows[0])

        # Opened, it starts again on its conversation.
        self.wait_text(sid, "Resting answer one.")
        deadline = time.time() + 60
        while sid not in self.kept() and time.time() < deadline:
            time.sleep(0.5)
        self.assertIn(sid, self.kept())
        app.screenshot("parking-resumed")

        # The rest time is chosen in Settings › Agents & models; "Never"
        # parks nothing.
        app.open_settings_tab("agents")
        app.wait_for("!!document.getElementById('set-park-after')", timeout=30)
        app.click("#set-park-after")
        app.wait_for("!!document.querySelector('.ui-menu')")
        app.execute("[...document.querySelectorAll('.ui-menu .ui-menu-i')]"
                    ".find(b => b.querySelector('.ui-menu-l').firstChild.textContent === 'Never').click();")
        app.wait_for("localStorage.getItem('cloud.lazy.suspendMin') === '0'")
        app.screenshot("parking-setting")


if __name__ == "__main__":
    unittest.main()
