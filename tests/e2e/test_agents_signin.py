"""Agent programs and their sign-in end to end: the real Claude Code listed
by the application's own probe when the companion has no agent list, the
companion stand-in's list, a sign-in run in a terminal (a stand-in sign-in
program that prints a local callback, the vendor's page and a code prompt)
with the page handed to a recording opener, and the model costs."""
import json
import os
import shutil
import stat
import sys
import tempfile
import time
import unittest

import harness
from base import SessionTerminal, _Display

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

STANDIN = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel", "ondrel")

# A Claude Code stand-in for the sign-in: its own version and status, and a
# login that prints a local callback first, then the vendor's page, and asks
# for the code from that page.
FAKE_CLAUDE = r"""#!/usr/bin/env python3
import json, os, sys
creds = os.path.join(os.environ["HOME"], ".claude", ".credentials.json")
args = sys.argv[1:]
if args == ["--version"]:
    print("2.1.349 (Claude Code)")
elif args[:2] == ["auth", "status"]:
    if os.path.exists(creds):
        print(json.dumps({"loggedIn": True, "email": "ada@example.org", "subscriptionType": " max "}))
    else:
        print(json.dumps({"loggedIn": False}))
        sys.exit(1)
elif args[:2] == ["auth", "login"]:
    print("Listening for the browser on http://localhost:54545/callback")
    print("Browser didn't open? Use the url below to sign in:\n")
    print("\x1b[4mhttps://claude.ai/oauth/authorize?code=true&client_id=e2e&redirect_uri=http%3A%2F%2Flocalhost%3A54545%2Fcallback\x1b[0m.\n")
    sys.stdout.write("Paste code here if prompted > ")
    sys.stdout.flush()
    code = sys.stdin.readline().strip()
    if code != "E2E-CODE-1234":
        print("Invalid code: " + code)
        sys.exit(1)
    os.makedirs(os.path.dirname(creds), exist_ok=True)
    with open(creds, "w") as f:
        json.dump({"claudeAiOauth": {"accessToken": "t"}}, f)
    print("Login successful.")
else:
    sys.exit(2)
"""

RECORDING_OPENER = """#!/bin/sh
printf '%s\\n' "$1" >> "$HOME/opened.txt"
"""


def write_program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def write_scenario(data_dir, doc):
    path = os.path.join(data_dir, "standin-scenario.json")
    with open(path + ".tmp", "w") as f:
        json.dump(doc, f)
    os.replace(path + ".tmp", path)


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is missing")
class RealClaudeProbeTest(SessionTerminal, unittest.TestCase):
    """No companion list: the real Claude Code, probed here."""

    @classmethod
    def setUpClass(cls):
        if not rig.claude_binary():
            raise unittest.SkipTest("Claude Code is not installed (scripts/setup.sh installs it)")
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-agents-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        # No key in the shell, so Claude Code's own status decides.
        cls.home = rig.ClaudeHome("http://127.0.0.1:9", root=cls.tmp, exports={"ANTHROPIC_API_KEY": ""})
        cls.addClassCleanup(cls.home.close)
        os.symlink(STANDIN, os.path.join(cls.home.bin, "ondrel"))
        data = os.path.join(cls.home.path, ".ondrel")
        os.makedirs(data)
        write_scenario(data, {"no_agents_cli": True})
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash"})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def test_provisional_list_with_the_real_version_and_status(self):
        answer = self.app.invoke("access_agents")["ok"]
        self.assertTrue(answer["provisional"])
        claude = next(a for a in answer["agents"] if a["id"] == "claude")
        self.assertTrue(claude["installed"], claude)
        self.assertEqual(claude["version"], "2.1.349")
        self.assertEqual(claude["sign_in"]["state"], "signed_out", claude)
        self.assertEqual(self.app.invoke("access_account", {"agent": "claude"}), {"ok": None})
        self.app.open_settings_tab("agents")
        self.app.wait_for("document.getElementById('ag-note')?.textContent.startsWith('Provisional:')", timeout=60)
        row = self.app.text_content("#ma-agent-claude")
        self.assertIn("2.1.349", row)
        self.assertIn("Not signed in", row)
        self.app.screenshot("agents-provisional")

    def test_signed_out_orchestrator_does_not_start(self):
        self.app.click("#side-new")
        try:
            self.app.wait_for("document.querySelector('.shell-term:not([hidden]) .signin-fail h3')?.textContent"
                              " === 'Sign-in to the model failed'", timeout=60)
        finally:
            self.app.screenshot("orchestrator-signed-out")
        self.assertIn("Claude Code is not signed in on this computer", self.app.text_content(".shell-term:not([hidden]) .signin-fail"))
        self.assertEqual(self.app.execute(
            "return [...document.querySelectorAll('.shell-term:not([hidden]) .signin-fail button')].map(b => b.textContent.trim());"),
            ["Sign in to Claude Code", "Run the Orchestrator on another agent"])
        self.app.click(".shell-term:not([hidden]) .signin-fail button[data-fail-act='1']")
        self.app.wait_for("!document.getElementById('view-settings').hidden && !!document.getElementById('ma-agents')", timeout=30)

    def start_claude_session(self, folder):
        """A Claude Code session with the goal "Say hello", started from New session."""
        self.app.click_until("#side-compose", "!document.getElementById('view-compose').hidden")
        self.app.execute("document.getElementById('compose-folder').value = arguments[0];"
                         "document.getElementById('compose-goal').value = 'Say hello';", folder)
        self.app.click("#compose-agent [data-id='claude']")
        self.app.click("#compose-start")
        self.app.wait_for("!document.getElementById('view-session').hidden", timeout=30)

    def test_signed_out_session_shows_the_sign_in_bar_at_its_login_prompt(self):
        folder = os.path.join(self.home.path, "login")
        os.makedirs(folder, exist_ok=True)
        self.home.trust(folder)
        self.start_claude_session(folder)
        sid = self.app.execute("return document.querySelector('.shell-term:not([hidden])')?.dataset.id;")
        self.app.execute("window.__pty = window.__pty || {};")  # the rows on screen are read
        self.wait_output(sid, "Please run /login")
        # The login screen: how the person pays, answered from the bar.
        self.app.invoke("write_pty", {"id": sid, "data": "/login"})
        self.wait_output(sid, "❯ /login")
        self.app.invoke("write_pty", {"id": sid, "data": "\r"})
        bar = f".shell-term[data-id='{sid}'] .login-bar"
        try:
            self.app.wait_for(f"document.querySelector(\"{bar}\")?.textContent.includes('How do you pay for Claude Code?')", timeout=60)
        finally:
            self.app.screenshot("login-bar-choose")
        # The failed turn's sign-in card gave way to the bar.
        self.assertFalse(self.app.execute("return !!document.querySelector(arguments[0]);", f".shell-term[data-id='{sid}'] .signin-fail"))
        self.app.click(f"{bar} [data-lb='subscription']")
        # Claude Code prints its sign-in page: the bar offers it and a code field.
        try:
            self.app.wait_for(f"!!document.querySelector(\"{bar} [data-lb='open']\")", timeout=60)
        finally:
            self.app.screenshot("login-bar-link")
        self.assertIn("This chat goes on by itself once you are signed in.",
                      self.app.execute("return document.querySelector(arguments[0]).textContent;", bar))
        self.app.execute(f"document.querySelector(\"{bar} input\").value = 'E2E-CODE-42';"
                         f"document.querySelector(\"{bar} [data-lb='send']\").click();")
        # Claude Code read the code from its prompt (and finds it too short).
        self.wait_output(sid, "That doesn't look like the full code")

    def test_signed_out_session_warns_in_the_inspector(self):
        folder = os.path.join(self.home.path, "shop")
        os.makedirs(folder, exist_ok=True)
        self.start_claude_session(folder)
        self.app.click("#tb-insp")
        try:
            self.app.wait_for("document.querySelector('#insp-access:not([hidden]) .acc-warn-reason') !== null", timeout=60)
        finally:
            self.app.screenshot("access-warning-signed-out")
        self.assertEqual(self.app.text_content("#insp-access .acc-warn-reason"),
                         "The agent is not signed in, so this session cannot work.")
        # The rig's shell exports the model server's address.
        self.assertEqual(self.app.execute("return document.querySelector('#insp-access .acc-warn-body').title;"),
                         "Not signed in\nEndpoint set outside Ondrel: ANTHROPIC_BASE_URL in your shell.")
        self.app.click("#insp-access button[data-acc-warn='signin']")
        # Claude Code's own sign-in starts in a terminal of its own.
        try:
            self.app.wait_for("document.body.innerText.includes('Sign in \u00b7 Claude Code')", timeout=30)
        finally:
            self.app.screenshot("access-warning-sign-in")


@unittest.skipUnless(os.path.exists(STANDIN), "the stand-in is missing")
class SignInTest(unittest.TestCase):
    """The companion's list, a Claude Code sign-in in a terminal, and costs."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="ondrel-e2e-signin-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.home_dir = os.path.join(cls.tmp, "home")
        cls.bin = os.path.join(cls.home_dir, "bin")
        os.makedirs(cls.bin)
        write_program(cls.bin, "claude", FAKE_CLAUDE)
        write_program(cls.bin, "xdg-open", RECORDING_OPENER)
        os.symlink(STANDIN, os.path.join(cls.bin, "ondrel"))
        for name in (".bash_profile", ".profile", ".bashrc"):
            with open(os.path.join(cls.home_dir, name), "w") as f:
                f.write('export PATH="$HOME/bin:$PATH"\n')
        cls.data = os.path.join(cls.home_dir, ".ondrel")
        os.makedirs(cls.data)
        write_scenario(cls.data, {
            "agents_cli": {"json": {"kind": "agents.list", "agents": [
                {"id": "claude", "name": "Claude Code", "installed": True,
                 "binary": os.path.join(cls.bin, "claude"), "version": "2.1.349",
                 "sign_in": {"state": "unknown", "api_key_env": []},
                 "ondrel": {"mcp": "configured", "hooks": "installed", "proxy": "wired"}},
                {"id": "codex", "name": "Codex <b>CLI</b>", "installed": False,
                 "sign_in": {"state": "signed_out"}}]}},
            "spend_cli": {"json": {"available": True, "total_usd": 12.5, "per_model": [
                {"model": "claude-haiku", "requests": 3, "cost_usd": 0.5},
                {"model": "claude-<i>opus</i>", "requests": 1200, "cost_usd": 12.0, "measured_cost_usd": 11.5}]}},
        })
        env = {"SHELL": "/bin/bash", "PATH": f"{cls.bin}:{os.environ.get('PATH', '/usr/bin:/bin')}"}
        cls.app = harness.App(_Display(), home=cls.home_dir, env=env)
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'", timeout=40)

    def opened(self):
        try:
            with open(os.path.join(self.home_dir, "opened.txt")) as f:
                return f.read().split()
        except FileNotFoundError:
            return []

    def test_1_companion_list_and_costs(self):
        answer = self.app.invoke("access_agents")["ok"]
        self.assertFalse(answer["provisional"])
        self.app.open_settings_tab("agents")
        # The note reads the same while the list loads: wait for the row too.
        self.app.wait_for(
            "document.getElementById('ma-agent-claude') &&"
            " document.getElementById('ag-note')?.textContent.startsWith('From Ondrel on this computer.')",
            timeout=60,
        )
        row = self.app.text_content("#ma-agent-claude")
        self.assertIn("Sign-in not checked · Ondrel: MCP, hooks, proxy", row)
        # Outside names are shown as text, never as markup.
        missing = self.app.text_content("#ag-missing")
        self.assertIn("Codex <b>CLI</b>", missing)
        self.assertIn("Each name opens its install page in the browser.", missing)
        self.app.screenshot("agents-card")
        # A missing agent's name opens its install page.
        self.app.click("#ag-missing [data-ag-install=codex]")
        deadline = time.time() + 30
        while not self.opened() and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.opened(), ["https://developers.openai.com/codex/cli"])
        os.remove(os.path.join(self.home_dir, "opened.txt"))
        self.app.show_settings_tab("ondrel")
        self.app.wait_for("document.getElementById('co-costs')?.textContent.includes('All time')", timeout=60)
        costs = self.app.text_content("#co-costs")
        self.assertIn("$12.50", costs)
        self.assertIn("claude-<i>opus</i>", costs)
        self.assertIn("1,200 requests · $11.50 billed by the provider", costs)
        self.assertLess(costs.index("claude-<i>opus</i>"), costs.index("claude-haiku"))
        with open(os.path.join(self.app.data_dir, "spend-days.json")) as f:
            self.assertEqual(list(json.load(f).values()), [12.5])
        self.app.screenshot("account-costs")

    def test_2_sign_in_in_a_terminal(self):
        self.app.open_settings_tab("agents")
        self.app.wait_for("!!document.querySelector('[data-ag-signin=claude]')", timeout=60)
        # The agents card may be redrawing as the click lands: click again
        # while no sign-in card shows.
        self.app.click_until("[data-ag-signin=claude]", "!!document.querySelector('.si-card')", timeout=20)
        try:
            self.app.wait_for("!!document.getElementById('si-open')", timeout=90)
        except AssertionError as e:
            raise AssertionError(f"{e}; the card said {self.app.text_content('.si-card')!r}") from None
        self.app.wait_for("!!document.getElementById('si-code')", timeout=30)
        # The link card covers the terminal rather than sitting above it.
        self.assertTrue(self.app.execute(
            "const h = document.getElementById('si-holder'), a = document.getElementById('shell-area');"
            "const r = h.getBoundingClientRect(), t = a.getBoundingClientRect();"
            "return h.parentElement === a && r.top <= t.top + 1 && r.bottom >= t.bottom - 1;"))
        self.app.screenshot("signin-card")
        # A wrong code ends the sign-in; Enter in its terminal starts a new one.
        first = self.app.execute("return document.querySelector('.shell-term:not([hidden])').dataset.id;")
        self.app.send_keys("#si-code", "WRONG")
        self.app.click("#si-send")
        self.app.wait_for("document.querySelector('.si-card')?.textContent.includes('Claude Code is not signed in')",
                          timeout=60)
        self.app.send_keys(".shell-term:not([hidden]) .xterm-helper-textarea", "\ue007")
        self.app.wait_for(f"document.querySelector('.shell-term:not([hidden])')?.dataset.id !== '{first}'"
                          " && !!document.getElementById('si-code')", timeout=90)
        self.app.click("#si-open")
        deadline = time.time() + 30
        while not self.opened() and time.time() < deadline:
            time.sleep(0.2)
        opened = self.opened()
        self.assertEqual(len(opened), 1, opened)
        self.assertTrue(opened[0].startswith("https://claude.ai/oauth/authorize?code=true"), opened)
        self.assertFalse(opened[0].endswith("."), opened)
        self.app.send_keys("#si-code", "  E2E-CODE-1234 ")
        self.app.click("#si-send")
        self.app.wait_for("document.body.innerText.includes('Claude Code: signed in as ada@example.org (Max)')", timeout=60)
        self.app.screenshot("signin-done")
        # Signed in while watching: the Orchestrator opens next.
        self.app.wait_for("!!document.querySelector('[data-queen-session]')", timeout=30)
        self.assertTrue(os.path.exists(os.path.join(self.home_dir, ".claude", ".credentials.json")))
        agents = self.app.invoke("access_agents")["ok"]["agents"]
        claude = next(a for a in agents if a["id"] == "claude")
        self.assertEqual(claude["sign_in"]["state"], "signed_in")
        self.assertEqual(claude["sign_in"]["evidence"], "credentials_file")

    def test_3_open_sign_in_refuses_other_links(self):
        before = self.opened()
        answer = self.app.invoke("access_open_sign_in", {"agent": "claude", "url": "https://claude.ai.example.org/x"})
        self.assertIn("This link is not a sign-in page the app knows.", answer.get("err", ""))
        self.assertEqual(self.opened(), before)


if __name__ == "__main__":
    unittest.main()
