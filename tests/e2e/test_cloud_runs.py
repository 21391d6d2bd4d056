"""Cloud runs, CI runners and the team exchange against the companion
stand-in: "Run in the cloud" on a shared task with its price confirmation
(the task text goes on standard input), the runs sheet following the run's
events by seq, fetching its branch and stopping it; a CI runner added with
its token on standard input only and removed again in Settings › Remote
computers; the "Team exchange" card in Settings › Ondrel; and on the account
page the month's savings under "Plans" and the lease renewed when the window
comes back from the billing page."""
import datetime
import json
import os
import time
import unittest

import harness
from base import StandinWorld

STANDIN_DIR = os.path.join(os.path.dirname(harness.APP), "standins", "ondrel")
TOKEN = "AAAAbbbbCCCCdddd1234567890"


def write_json(path, doc):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        json.dump(doc, f)


@unittest.skipUnless(os.path.exists(os.path.join(STANDIN_DIR, "ondrel")), "the stand-in is not built")
class CloudRunsTest(StandinWorld, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.make_standin_home("ondrel-e2e-cloud-runs-")
        cls.project = os.path.join(cls.home, "work", "app")
        os.makedirs(cls.project)
        write_json(os.path.join(cls.home, ".local", "share", "com.ondrel.workspace", "workspace.json"), {
            "version": 1, "onboarded": True, "projects": [{"root": cls.project, "name": "app"}]})
        write_json(os.path.join(cls.data, "standin-tasks.json"), {cls.project: [{
            "number": 1, "state": "open", "title": "Fix login", "goal": "Sign-in works", "acceptance": "A test covers it",
            "priority": "normal", "labels": [], "origin": "agent", "updated": "2026-01-01T00:00:00Z"}]})
        commands = {"run": ["list", "status", "events", "stop", "fetch"],
                    "cloud.computer.runner": ["list", "add", "remove"],
                    "cloud.exchange": ["audit"], "gain": [{"verb": "daily", "via": ["cli"]}]}
        today = datetime.date.today().isoformat()
        cls.write_standin_scenario({
            "routes": [{"kind": "cloud.computers", "method": "GET", "path": "/v1/local/cloud/computers"}],
            "commands": commands, "cli_commands": commands,
            "computers": [{"id": "cmp_box1", "name": "devbox", "state": "running", "role": "general",
                           "scope": {"kind": "team", "team": "acme"}}],
            "cloud_json": {"ok": True, "connected": True, "user": {"id": "ada@example.org"}, "plan": "team",
                           "org": {"id": "acme", "name": "Acme"}, "role": "owner", "org_slug": "acme",
                           "instance": {"id": "inst-1"}, "web_url": "https://ondrel.example"},
            "cloud_projects": {cls.project: {"shared": True, "vault": "team/app"}},
            "run_price": 2.5,
            "gain": {"kind": "gain.daily", "days": [{"date": today, "input_tokens": 5000, "tokens_saved": 1500,
                                                      "commands": 12, "saved_usd": 0.42}]},
            "exchange_entries": [
                {"at": "2024-05-01T10:00Z", "direction": "out", "outcome": "refused", "kind": "task_offer",
                 "rule": "content", "agent": "claude-1"},
                {"at": "2024-05-02T09:30:00Z", "direction": "in", "outcome": "delivered", "kind": "message",
                 "peer": "mia <b>"}],
        })
        cls.start_standin_app()

    def log(self, key):
        out = []
        try:
            with open(os.path.join(self.data, "standin.log")) as f:
                for line in f:
                    e = json.loads(line)
                    if key in e:
                        out.append(e)
        except FileNotFoundError:
            pass
        return out

    def sheet(self):
        return self.app.text_content("#cr-sheet")

    def click_js(self, css):
        self.app.execute("document.querySelector(arguments[0]).click();", css)

    def refresh_until(self, text):
        """Refreshes the open run until its events show `text` (the status and
        events reads run side by side, so one may show a step before the other)."""
        has = f"document.querySelector('#cr-sheet')?.textContent.includes({json.dumps(text)})"
        for _ in range(10):
            self.app.wait_for("!!document.querySelector('#cr-sheet [data-crs=\"refresh-run\"]:not([disabled])')", timeout=40)
            if self.app.execute(f"return {has};"):
                return
            self.click_js("#cr-sheet [data-crs='refresh-run']")
            time.sleep(1)
        self.app.wait_for(has, timeout=5)

    def dialog_action(self, title, action):
        self.app.wait_for(f"[...document.querySelectorAll('.ui-dialog')].some(d => d.textContent.includes({json.dumps(title)}))", timeout=40)
        self.click_js(f".ui-dialog [data-action='{action}']")

    def test_1_run_in_the_cloud_and_follow_it(self):
        self.app.execute("document.querySelector('#side-nav [data-view=\"tasks\"]').click();")
        self.app.wait_for("!!document.querySelector('#view-tasks .tk-card')", timeout=90)
        self.app.execute("document.querySelector('#view-tasks .tk-card .tk-card-h').click();")
        self.app.wait_for("!!document.querySelector('[data-cr-act=\"start\"]')", timeout=90)
        self.click_js("[data-cr-act='start']")
        self.app.wait_for("!!document.querySelector('.ui-dialog input[name=\"cr-agent\"][value=\"codex\"]')")
        self.assertIn("Task #1: Fix login", self.app.text_content(".ui-dialog"))
        self.click_js(".ui-dialog input[name='cr-agent'][value='codex']")
        self.click_js(".ui-dialog [data-action='continue']")
        self.app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Start this run?')", timeout=40)
        self.assertIn("Price: $2.50 per hour", self.app.text_content(".ui-dialog"))
        self.assertIn("Balance: $5.00", self.app.text_content(".ui-dialog"))
        self.click_js(".ui-dialog [data-action='start']")
        self.app.wait_for("document.querySelector('#cr-sheet')?.textContent.includes('Codex · run_')", timeout=60)

        starts = self.log("run_start")
        self.assertEqual(len(starts), 2)  # the priced refusal, then the confirmed start
        self.assertEqual(starts[1]["stdin"], "Task #1: Fix login\n\nGoal:\nSign-in works\n\nAcceptance:\nA test covers it")
        self.assertIn("--yes", starts[1]["run_start"])
        self.assertNotIn("--yes", starts[0]["run_start"])
        self.assertFalse(any("Fix login" in a for a in starts[1]["run_start"]))

        # Each refresh reads the status and the events from the last position.
        self.app.wait_for("document.querySelector('#cr-sheet')?.textContent.includes('Started Codex')", timeout=40)
        for expected in ("3 tool calls", "Commit abcdef01"):
            self.refresh_until(expected)
        self.app.wait_for("!!document.querySelector('#cr-sheet [data-crs=\"fetch\"]')", timeout=40)
        events = [e["run"] for e in self.log("run") if e["run"][1] == "events"]
        self.assertIn("--since", events[-1])
        self.assertEqual(self.app.execute("return document.querySelectorAll('#cr-sheet .cr-event').length;"), 3)

        self.click_js("#cr-sheet [data-crs='fetch']")
        self.app.wait_for("document.body.textContent.includes('Fetched ondrel/run-1 into the project.')", timeout=40)
        self.app.wait_for("!!document.querySelector('#cr-sheet [data-crs=\"stop\"]:not([disabled])')", timeout=40)
        self.click_js("#cr-sheet [data-crs='stop']")
        self.dialog_action("Stop this run?", "stop")
        self.app.wait_for("document.querySelector('#cr-sheet')?.textContent.includes('Stopped · stopped by you')", timeout=40)
        self.assertIsNone(self.app.execute("return document.querySelector('#cr-sheet [data-crs=\"stop\"]');"))

        self.click_js("#cr-sheet [data-crs='back']")
        self.app.wait_for("document.querySelector('#cr-sheet')?.textContent.includes('Runs in the cloud')")
        self.click_js("#cr-sheet [data-crs='close']")
        self.app.wait_for("!document.querySelector('#cr-sheet')")

    def test_2_ci_runner_added_and_removed(self):
        self.app.open_settings_tab("hosts")
        self.app.wait_for("document.querySelector('#set-runners')?.textContent.includes('No runners yet')", timeout=60)
        self.app.wait_for("!!document.querySelector('[data-cr-runners=\"add\"]:not([disabled])')", timeout=40)
        self.click_js("[data-cr-runners='add']")
        self.app.wait_for("!!document.querySelector('#cr-f-token')", timeout=40)
        self.app.send_keys("#cr-f-target", "acme/web")
        self.app.send_keys("#cr-f-labels", "linux, x64")
        self.app.send_keys("#cr-f-token", "short")
        self.click_js(".ui-dialog [data-action='continue']")
        self.app.wait_for("document.querySelector('[data-err=\"token\"]')?.textContent.includes('20 to 255 letters and digits')")
        self.app.execute("document.querySelector('#cr-f-token').value = arguments[0];", TOKEN)
        self.click_js(".ui-dialog [data-action='continue']")
        self.app.wait_for("document.querySelector('.ui-dialog')?.textContent.includes('Add this CI runner?')", timeout=40)
        self.assertIn("It runs the CI jobs of GitHub acme/web on devbox, the acme team computer.", self.app.text_content(".ui-dialog"))
        self.click_js(".ui-dialog [data-action='add']")
        self.app.wait_for("document.body.textContent.includes('Adding ci-runner on devbox.')", timeout=60)
        self.app.wait_for("document.querySelector('#set-runners')?.textContent.includes('GitHub acme/web')", timeout=60)

        add = [e for e in self.log("runner") if e["runner"][3] == "add"][-1]
        self.assertEqual(add["token_length"], len(TOKEN))
        self.assertFalse(add["enrol_var"])
        self.assertTrue(add["update_check_off"])
        self.assertNotIn(TOKEN, json.dumps(add))
        self.assertEqual(add["runner"][4:], ["--github", "acme/web", "--label", "linux", "--label", "x64", "--team", "acme",
                                             "--request-id", add["runner"][13], "--token-stdin", "--yes", "--json"])
        self.assertNotIn(TOKEN, self.app.execute("return document.body.innerHTML;"))

        self.click_js("[data-cr-runners='remove']")
        self.dialog_action("Remove ci-runner?", "remove")
        self.app.wait_for("document.body.textContent.includes('Removing ci-runner. Its computer stays.')", timeout=60)
        self.app.wait_for("document.querySelector('#set-runners')?.textContent.includes('No runners yet')", timeout=60)

    def test_3_team_exchange_card(self):
        self.app.open_settings_tab("ondrel")
        self.app.wait_for("document.querySelector('#set-exchange')?.textContent.includes('2 records.')", timeout=60)
        text = self.app.text_content("#set-exchange")
        self.assertIn("Received message", text)
        self.assertIn("from mia <b>", text)  # shown as text
        self.assertIn("Sent task offer", text)
        self.assertIn("Stopped: it looked like something that must not be shared, such as a secret.", text)
        self.assertIn("2024-05-01 10:00 UTC", text)
        rows = self.app.execute("return [...document.querySelectorAll('#set-exchange .cr-audit-row')].map(r => r.dataset.outcome);")
        self.assertEqual(rows, ["delivered", "refused"])
        before = len(self.log("exchange_audit"))
        self.click_js("#set-exchange [data-cr-audit='refresh']")
        deadline = time.time() + 40
        while len(self.log("exchange_audit")) == before and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.log("exchange_audit")), before + 1)

    def test_4_account_plans_and_back_from_billing(self):
        self.app.open_settings_tab("account")
        # "Plans": what Ondrel saved this month, from the companion's daily figures.
        self.app.wait_for("document.querySelector('#plans')?.textContent.includes('1.5k tokens · $0.42')", timeout=60)
        month = datetime.date.today().strftime("%B %Y")
        self.assertIn(f"Saved in {month}", self.app.text_content("#plans"))
        self.app.screenshot("account-plans")
        self.app.wait_for("!!document.querySelector('#model-credit [data-ac-billing]')", timeout=60)
        focus = "window.dispatchEvent(new Event('focus'));"
        self.app.execute(focus)  # no visit yet: nothing is renewed
        self.click_js("#model-credit [data-ac-billing]")
        self.app.execute(focus)
        deadline = time.time() + 40
        while not self.log("lease") and time.time() < deadline:
            time.sleep(0.2)
        self.assertEqual(len(self.log("lease")), 1)
        # At most one renewal every 10 seconds.
        self.app.execute(focus)
        time.sleep(1)
        self.assertEqual(len(self.log("lease")), 1)
        self.assertEqual(self.app.invoke("lease_refresh"), {"ok": None})


if __name__ == "__main__":
    unittest.main()
