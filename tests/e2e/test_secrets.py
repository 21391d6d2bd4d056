"""Secrets for agents in the running application: the Orchestrator, run by
the real Claude Code against the scripted model, asks for a secret with
cloud_request_secret; the card opens with Allow disabled until four
characters are pasted, Escape denies it, and an Allow gives her the path of
a one-read file whose first read gives the value and whose second gives
nothing. The value never reaches her model. (A password field drops line
breaks, so the value pasted here has none; the core's tests cover them.)
A 1Password reference whose field ends in "/" can be allowed, and the
reason op gives for a failed read stands in an error notice, even where it
mentions "offline:"."""
import json
import os
import re
import subprocess
import sys
import time
import unittest

from base import STANDIN_DIR, SessionTerminal, _Display, start_claude_world
import harness
from test_claude_launch import LISTEN_OUTPUT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "claude"))
import rig  # noqa: E402

NAME = "DEPLOY_TOKEN"
VALUE = "tok'en \\ with \"quotes\" $HOME"
ASK = {"name": NAME, "purpose": "Deploy  the site\tto staging."}
DENIED = f"The person denied {NAME}. Do not ask for it again in this task unless they say so."
REFERENCE = "op://Work/Deploy/token/"
OP_SAYS = "[ERROR] offline: the vault could not be reached"
OP_FAILED = "1Password could not read the source the person picked. They see why in the app; ask them before you ask again."


@unittest.skipUnless(rig.claude_binary(), "Claude Code is not installed (scripts/setup.sh installs it)")
class SecretsTest(SessionTerminal, unittest.TestCase):
    SCRIPT = [
        {"text": "Asking for the token.", "tool_use": {"name": "mcp__cloud__cloud_request_secret", "input": ASK}},
        {"text": "Understood, no token."},
        {"text": "Asking again.", "tool_use": {"name": "mcp__cloud__cloud_request_secret", "input": ASK}},
        {"text": "Thanks, deploying."},
        {"text": "From 1Password now.", "tool_use": {"name": "mcp__cloud__cloud_request_secret", "input": ASK}},
        {"text": "Done."},
    ]

    @classmethod
    def setUpClass(cls):
        start_claude_world(cls, cls.SCRIPT, "ondrel-e2e-secrets-")
        data = os.path.join(cls.home.path, ".local", "share", "com.ondrel.workspace")
        os.makedirs(data, exist_ok=True)
        with open(os.path.join(data, "workspace.json"), "w") as f:
            json.dump({"version": 1, "onboarded": True}, f)
        # The op stand-in on the login shell's PATH, failing for the reference.
        op = os.path.join(os.path.dirname(STANDIN_DIR), "op", "op")
        os.symlink(op, os.path.join(cls.home.bin, "op"))
        scenario = os.path.join(cls.tmp, "op.json")
        with open(scenario, "w") as f:
            json.dump({"references": {REFERENCE: {"fail": OP_SAYS}}}, f)
        cls.app = harness.App(_Display(), home=cls.home.path, env={"SHELL": "/bin/bash", "OP_STANDIN_SCENARIO": scenario})
        cls.addClassCleanup(cls.app.close)
        cls.app.wait_for("document.documentElement.dataset.booted === '1'")
        cls.app.execute_async(LISTEN_OUTPUT)

    def turns(self):
        return self.model.requests("turn")

    def say(self, sid, text):
        before = len(self.turns())
        self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": text}))
        try:
            self.wait_output(sid, text, timeout=30)
        except AssertionError:
            # A notice written into the terminal meanwhile can scramble the
            # drawn input line; the model's new turn below is what counts.
            pass
        deadline = time.time() + 90
        while time.time() < deadline and len(self.turns()) == before:
            self.assertIn("ok", self.app.invoke("write_pty", {"id": sid, "data": "\r"}))
            for _ in range(25):
                if len(self.turns()) > before:
                    break
                time.sleep(0.2)
        self.assertGreater(len(self.turns()), before, self.output(sid)[-2000:])

    def wait_turn_with(self, text, timeout=120):
        deadline = time.time() + timeout
        while time.time() < deadline:
            for r in self.turns():
                if text in json.dumps(r["body"]):
                    return json.dumps(r["body"])
            time.sleep(0.3)
        self.fail(f"no model turn holds {text!r}: {[str(r['body'])[-400:] for r in self.turns()]}")

    def open_card(self):
        title = self.app.wait_for("document.querySelector('.ui-dialog .secret-card') && "
                                  "document.querySelector('.ui-dialog h2')?.textContent", timeout=120)
        self.assertEqual(title, f"Allow {NAME}?")
        self.app.click('#secret-source [data-id="paste"]')
        self.app.wait_for("!!document.getElementById('secret-value')")
        # The paste field stands under its hint alone, and Deny is marked dangerous.
        part = self.app.text_content(".ui-dialog #secret-source-part")
        self.assertEqual(part, "Used for this request only, never saved.")
        self.assertTrue(self.app.execute(
            "return document.querySelector('.ui-dialog [data-action=\"deny\"]').classList.contains('is-armed');"))

    def allow_disabled(self):
        return self.app.execute("return document.querySelector('.ui-dialog [data-action=\"allow\"]').disabled;")

    def test_the_card_denies_and_allows_a_one_read_file(self):
        self.app.click("#side-new")
        queen = self.app.wait_for("document.querySelector('[data-queen-session]')?.dataset.queenSession", timeout=30)
        self.wait_prompt(queen)

        self.say(queen, "Deploy the site.")
        self.open_card()
        lead = self.app.text_content(".ui-dialog .ui-dialog-lead")
        self.assertTrue(lead.startswith(f"Orchestrator asks for {NAME}. The value goes to the session as a file"), lead)
        rows = self.app.text_content(".ui-dialog .secret-rows")
        self.assertIn("\u201cDeploy the site to staging.\u201d", rows)
        # The Orchestrator has no project: nothing can be kept for one.
        scopes = self.app.execute("return [...document.querySelectorAll('#secret-scope [data-id]')].map(b => b.dataset.id);")
        self.assertEqual(scopes, ["once", "session"])
        self.app.send_keys("#secret-value", "abc")
        self.assertTrue(self.allow_disabled())
        self.app.send_keys("#secret-value", "d")
        self.assertFalse(self.allow_disabled())
        self.app.screenshot("secret-card")
        self.app.send_keys("#secret-value", "\ue00c")  # Escape
        self.app.wait_for("!document.querySelector('.ui-dialog .secret-card')")
        self.wait_turn_with(DENIED)

        self.say(queen, "Try once more.")
        self.open_card()
        self.app.execute("const i = document.getElementById('secret-value'); i.value = arguments[0];"
                         "i.dispatchEvent(new Event('input'));", VALUE)
        self.assertFalse(self.allow_disabled())
        # A click on the card's text leaves the focus on the card; Enter there allows.
        self.app.pointer_click(".ui-dialog .ui-dialog-lead")
        self.assertTrue(self.app.execute("return document.activeElement?.classList.contains('ui-dialog');"))
        self.app.key("Return")
        body = self.wait_turn_with(f"Allowed. {NAME} is ready for one read at ")
        path = re.search(r"ready for one read at (\S+) \(gone after", body).group(1)
        self.assertTrue(path.startswith(os.path.join(self.app.data_dir, "secrets", "ondrel-secret.")), path)
        first = subprocess.run(["cat", path], capture_output=True, timeout=60)
        self.assertEqual(first.stdout.decode(), VALUE)
        deadline = time.time() + 60
        while time.time() < deadline and os.path.exists(os.path.dirname(path)):
            time.sleep(0.1)
        second = subprocess.run(["cat", path], capture_output=True, timeout=60)
        self.assertEqual((second.returncode != 0, second.stdout), (True, b""))
        for r in self.turns():
            self.assertNotIn("tok'en", json.dumps(r["body"]))

        kinds = []
        deadline = time.time() + 60
        while time.time() < deadline and "secret.read" not in kinds:
            events = self.app.invoke("logbook_query", {})["ok"]["events"]
            kinds = [e["kind"] for e in events if e["kind"].startswith("secret.")]
            time.sleep(0.3)
        self.assertEqual(kinds, ["secret.requested", "secret.denied", "secret.requested", "secret.allowed", "secret.read"])

        self.say(queen, "Take it from 1Password.")
        self.app.wait_for("!!document.querySelector('.ui-dialog #secret-ref')", timeout=120)
        self.app.send_keys("#secret-ref", REFERENCE[:-1])
        self.assertFalse(self.allow_disabled())
        self.app.send_keys("#secret-ref", "/")
        self.assertFalse(self.allow_disabled())
        self.app.click('.ui-dialog [data-action="allow"]')
        note = self.app.wait_for("[...document.querySelectorAll('.ui-toast.is-error')].map(t => t.textContent).join('|')",
                                 timeout=60)
        self.assertIn(f"1Password: op could not read that reference: {OP_SAYS}", note)
        self.app.screenshot("secret-op-note")
        self.wait_turn_with(OP_FAILED)


if __name__ == "__main__":
    unittest.main()
